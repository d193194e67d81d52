// The duckdb program's -json output: parsing never crashes, and every row it gives is as
// long as the column list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "data/duckdb/duckdb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto rows = fen::duckdb::duckdb_internal::parseJSONRows(text)) {
    for (const auto& r : rows->Rows) {
      if (r.size() != rows->Columns.size()) std::abort();
    }
  }
  return 0;
}
