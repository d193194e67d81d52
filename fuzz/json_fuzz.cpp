// The JSON reader: the generic tree, the value stream a catalog file is read with, and the
// re-formatters. Besides not crashing, what is read must write back stably: writing a parsed
// value, parsing that and writing it again gives the same text, and Compact is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace {

std::string Write(const fen::json::Value& v) {
  std::string out;
  fen::json::Writer w(&out);
  fen::json::WriteValue(w, v);
  return out;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto v = fen::json::Parse(text)) {
    const std::string once = Write(*v);
    auto again = fen::json::Parse(once);
    Check(again.has_value());
    Check(Write(*again) == once);
  }

  // A stream of values: every value read moves the reader on, and the end comes.
  fen::json::Decoder decoder(text);
  int64_t offset = -1;
  while (true) {
    auto next = decoder.Next();
    if (!next.has_value() || !next->has_value()) break;
    Check(decoder.InputOffset() > offset);
    offset = decoder.InputOffset();
  }

  if (auto compact = fen::json::Compact(text)) {
    auto twice = fen::json::Compact(*compact);
    Check(twice.has_value() && *twice == *compact);
    auto indented = fen::json::Indent(*compact, "", "  ");
    Check(indented.has_value());
    auto back = fen::json::Compact(*indented);
    Check(back.has_value() && *back == *compact);
  }
  return 0;
}
