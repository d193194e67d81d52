// Event-log files read back: a line parsed into an entry (one that parses encodes to a line
// that parses to the same encoding), and the sequence number a writer resumes from, found in
// the input as a file's tail.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engine/telemetry/eventlog.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto entry = fen::telemetry::ParseEventLogLine(input)) {
    std::string line;
    fen::telemetry::AppendEventLogLine(&line, *entry);
    auto back = fen::telemetry::ParseEventLogLine(line);
    Check(back.has_value());
    std::string again;
    fen::telemetry::AppendEventLogLine(&again, *back);
    Check(again == line);
  }
  static const std::string path = "/tmp/fen_eventlog_fuzz_" + std::to_string(::getpid());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(input.data(), 1, input.size(), f);
  std::fclose(f);
  auto seq = fen::telemetry::lastEventSeq(path);
  Check(seq.has_value());
  std::remove(path.c_str());
  return 0;
}
