// The catalog file reader: a stream of JSON objects read a piece at a time. Besides not
// crashing, every piece size must give what the text gives read whole (the same entries, or
// the same error at the same line), since a file is read in pieces whose edges fall anywhere.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/engine/compile/load/catalog.h"

namespace {

std::string Show(const fen::Result<std::vector<fen::load::JSONLEntry>>& r) {
  if (!r) return "error: " + r.error().Message();
  std::string out;
  for (const fen::load::JSONLEntry& e : *r) {
    for (const auto& [k, v] : e.Attrs) out += k + "=" + fen::model::ToString(v) + ",";
    out += ";";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the piece size; the rest is the file.
  const size_t piece = 1 + data[0] % 16;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = Show(fen::load::parseJSONLCatalog(text));
  if (Show(fen::load::parseJSONLCatalogInPieces(text, piece)) != whole) std::abort();
  return 0;
}
