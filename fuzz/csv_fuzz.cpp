// The CSV reader, as a seed file is read. The first byte picks the reader's options, the rest
// is the text. Besides not crashing: records read with the default options and written back
// read back the same (for fields without a carriage return, which the reader folds, and
// records other than a single empty field, which writes as a blank line).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/csv/csv.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool RoundTrips(const fen::csv::Record& record) {
  if (record.size() == 1 && record[0].empty()) return false;
  for (const std::string& field : record) {
    if (field.find('\r') != std::string::npos) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  fen::csv::ReaderOptions options;
  static constexpr char kCommas[] = {',', ';', '\t', '|'};
  options.comma = kCommas[pick & 3];
  options.comment = (pick & 4) != 0 ? '#' : 0;
  options.fields_per_record = (pick & 8) != 0 ? -1 : 0;
  options.lazy_quotes = (pick & 16) != 0;
  options.trim_leading_space = (pick & 32) != 0;

  // Record by record, asking for every field's position.
  fen::csv::Reader reader(text, options);
  fen::csv::Record record;
  size_t consumed = 0;
  while (true) {
    auto more = reader.Read(&record);
    if (!more.has_value() || !*more) break;
    Check(reader.InputOffset() > consumed && reader.InputOffset() <= text.size());
    consumed = reader.InputOffset();
    for (size_t i = 0; i <= record.size(); ++i) (void)reader.FieldPos(i);
  }

  auto rows = fen::csv::ReadAll(text);
  if (!rows.has_value()) return 0;
  std::vector<fen::csv::Record> kept;
  for (fen::csv::Record& row : *rows) {
    if (RoundTrips(row)) kept.push_back(std::move(row));
  }
  std::string out;
  fen::csv::StringSink sink(&out);
  fen::csv::Writer writer(&sink);
  Check(writer.WriteAll(kept).has_value());
  auto back = fen::csv::ReadAll(out);
  Check(back.has_value() && *back == kept);
  return 0;
}
