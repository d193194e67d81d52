// An event-log line read back for the exports: decoding never crashes, and a decoded entry's
// map columns always encode (as compact JSON objects, or empty).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/engine/export/export.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  fen::exports::EventLogEntry e;
  if (fen::exports::exports_internal::decodeEventLogLine(line, &e)) {
    auto f = fen::exports::marshalEventMap(e.Fields);
    if (!f) std::abort();
    if (!f->empty() && (f->front() != '{' || f->back() != '}')) std::abort();
  }
  return 0;
}
