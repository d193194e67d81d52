/*
 * Writes an archetype's rows as CSV text and forms the names of export files. Both entry points
 * check their arguments, open a record reader, borrow the column plan held inside that reader and
 * pass both to writeCSV. There newCSVProjection settles once how each column prints, and every
 * batch's raw Arrow buffers are then turned into text in one reusable block, which goes to the
 * writer whenever it reaches 64 KiB. The plan lives only as long as the reader, so writeCSV takes
 * the reader over and keeps it to the end.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/engine/export/arrowexport/plan_internal.h"
#include "platform/csv/csv.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::arrowexport {

namespace {

using internal::column;
using internal::columnKind;
using internal::plan;

// Differs from the plan's kinds in that an ID field (an integer there) and a reference both print
// as display IDs.
enum class csvColumnKind : int {
  csvDisplayID = 1,
  csvInt = 2,
  csvFloat = 3,
  csvDict = 4,
  csvTimestamp = 5
};

// Lives for the whole export, so dictionary entries rendered for one batch serve the next.
struct csvColumn {
  csvColumnKind kind = csvColumnKind::csvInt;
  std::string machineName;
  // Display IDs: the type name without spaces and "-"; whether an ID of it needs quotes.
  std::string idPrefix;
  bool idQuoted = false;
  // Dictionary columns: each entry already in its CSV form, for the dictionary it was made of.
  const arrow::ArrayData* renderedFor = nullptr;
  std::vector<std::string> rendered;
};

struct csvProjection {
  std::vector<std::string> header;
  std::vector<csvColumn> cols;
};

// Keeps the plan's column order, which is also the order of the arrays in a batch; writeCSV pairs
// the two by position.
Result<csvProjection> newCSVProjection(const plan& p) {
  csvProjection pr;
  for (const column& c : p.columns) {
    pr.header.push_back(c.field->name);
    csvColumn cc;
    switch (c.kind) {
      case columnKind::kindInt:
        // Only the ID field carries a machine name among the integer columns, so that name tells a
        // display ID from a plain number.
        cc.kind = c.idMachine.empty() ? csvColumnKind::csvInt : csvColumnKind::csvDisplayID;
        break;
      case columnKind::kindFloat:
        cc.kind = csvColumnKind::csvFloat;
        break;
      case columnKind::kindDict:
        cc.kind = csvColumnKind::csvDict;
        break;
      case columnKind::kindRef:
        cc.kind = csvColumnKind::csvDisplayID;
        break;
      case columnKind::kindTimestamp:
        cc.kind = csvColumnKind::csvTimestamp;
        break;
      default:
        return Fail(Sprintf("arrowexport: column %q has unknown kind %d", c.field->name,
                            static_cast<int>(c.kind)));
    }
    if (cc.kind == csvColumnKind::csvDisplayID) {
      cc.machineName = c.idMachine;
      // With the machine name "Sales Order" the prefix becomes "SalesOrder-", and ID 42 prints as
      // SalesOrder-00000042.
      for (char ch : c.idMachine) {
        if (ch != ' ') cc.idPrefix += ch;
      }
      cc.idPrefix += '-';
      // One sample decides for the column: IDs differ only in their digits and sign, and these do
      // not call for quotes.
      cc.idQuoted = csv::FieldNeedsQuotes(cc.idPrefix + "0");
    }
    pr.cols.push_back(std::move(cc));
  }
  return pr;
}

// "%08d": at least eight characters, zeros after the sign.
void AppendPadded(std::string* out, int64_t v) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  size_t len = static_cast<size_t>(r.ptr - digits);
  if (v < 0) {
    out->push_back('-');
    if (len < 8) out->append(8 - len, '0');
    out->append(digits + 1, len - 1);
  } else {
    if (len < 8) out->append(8 - len, '0');
    out->append(digits, len);
  }
}

// Needs v in 0 to 99; a larger value would give a first character past '9'.
void Append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

void AppendTimestamp(std::string* out, int64_t sec) {
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  // Division truncates toward zero, so times before 1970 need a step back: -1 gives day 0 and
  // remainder -1, corrected to day -1 and 86399, which is 1969-12-31T23:59:59Z.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  timeutil::CivilDate d = timeutil::CivilFromDays(days);
  // The code below writes the year as two pairs of digits, so a year that does not fit in four
  // goes to the general formatter.
  if (d.year < 0 || d.year > 9999) {
    out->append(timeutil::FormatRFC3339(timeutil::FromUnix(sec, 0)));
    return;
  }
  int y = static_cast<int>(d.year);
  Append2(out, y / 100);
  Append2(out, y % 100);
  out->push_back('-');
  Append2(out, d.month);
  out->push_back('-');
  Append2(out, d.day);
  out->push_back('T');
  Append2(out, static_cast<int>(rem / 3600));
  out->push_back(':');
  Append2(out, static_cast<int>(rem / 60 % 60));
  out->push_back(':');
  Append2(out, static_cast<int>(rem % 60));
  out->push_back('Z');
}

// Rows are gathered in a block of this size before they go to the destination.
constexpr size_t kBlock = 64 * 1024;

// One column of the current batch, its buffers taken out once per batch.
struct cellSource {
  csvColumn* col = nullptr;
  const arrow::Array* array = nullptr;
  const uint8_t* valid = nullptr;  // null when the batch's column has no null
  // Which of i64, f64 and idx is set follows from the column's kind. They point into the current
  // batch, so they must be taken anew after each Next.
  const int64_t* i64 = nullptr;
  const double* f64 = nullptr;
  const int32_t* idx = nullptr;
  const std::string* rendered = nullptr;  // dictionary columns: the entries' CSV forms
};

// Writes v with at least eight digits ("%08d") at p; returns the end.
inline char* PutPadded(char* p, int64_t v) {
  uint64_t u = static_cast<uint64_t>(v);
  if (v < 0) {
    *p++ = '-';
    // Negating as unsigned gives the right magnitude even for the smallest int64, whose positive
    // value does not fit in the signed type.
    u = 0 - u;
  }
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  // The digits were collected lowest first, so zeros go out before the reversed copy. A negative
  // number gets seven digits because its sign is already written.
  for (int k = n; k < (v < 0 ? 7 : 8); ++k) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

// The most bytes one cell of the column can take, for its kind (dictionary cells: their
// longest entry; quoted display IDs are rendered apart).
size_t MaxCell(const csvColumn& c) {
  switch (c.kind) {
    case csvColumnKind::csvDisplayID:
      // The number takes at most 20 characters. Doubling the prefix covers quotes inside it that
      // are themselves doubled, and the rest covers the outer pair.
      return 2 * c.idPrefix.size() + 48;
    case csvColumnKind::csvInt:
      return 24;
    case csvColumnKind::csvFloat:
      // Fixed notation is long at both ends of the range: 1e308 takes 309 digits and 5e-324 takes
      // 326 characters.
      return 400;
    case csvColumnKind::csvDict: {
      // Reads the rendered entries, so it has to run after they are brought up to date for the
      // batch.
      size_t m = 0;
      for (const auto& r : c.rendered) m = std::max(m, r.size());
      return m;
    }
    case csvColumnKind::csvTimestamp:
      return 64;
  }
  return 0;
}

// Takes ownership of the reader, which must be the one that p came from. On failure, text already
// handed to the writer stays there.
Status writeCSV(const plan& p, RecordReaderPtr reader, io::Writer* w) {
  auto pr = newCSVProjection(p);
  if (!pr) return Fail(pr.error());
  std::string header;
  for (size_t j = 0; j < pr->header.size(); ++j) {
    if (j > 0) header.push_back(',');
    csv::AppendField(&header, pr->header[j]);
  }
  // A lone empty column name would leave the header line blank, so it gets the same treatment as a
  // lone empty cell below.
  if (pr->header.size() == 1 && pr->header[0].empty()) header.append("\"\"");
  header.push_back('\n');
  w->Write(header);
  if (!w->ok()) return Fail(Errorf("arrowexport: writing CSV header: %w", w->err()));
  const size_t width = pr->cols.size();
  std::vector<cellSource> cells(width);
  std::string block;
  std::string scratch;
  size_t used = 0;
  // Sends only the filled part of the block, which is usually larger than that, and starts again
  // at its front.
  auto flush = [&]() -> bool {
    w->Write(std::string_view(block.data(), used));
    used = 0;
    return w->ok();
  };
  while (reader->Next()) {
    const arrow::RecordBatch& b = *reader->RecordBatch();
    const int64_t n = b.num_rows();
    // Room for the commas and the newline; the loop adds each column's widest cell.
    size_t maxRow = width + 1;
    for (size_t j = 0; j < width; ++j) {
      cellSource& c = cells[j];
      c.col = &pr->cols[j];
      c.array = b.column(static_cast<int>(j)).get();
      c.valid = c.array->null_bitmap();
      const auto& bufs = c.array->data()->buffers;
      switch (c.col->kind) {
        case csvColumnKind::csvDisplayID:
        case csvColumnKind::csvInt:
        case csvColumnKind::csvTimestamp:
          // Arrow keeps validity in buffer 0 and values in buffer 1. Cells are read at i with no
          // array offset added, which fits arrays that start at the front of their buffers, as
          // buildColumn makes them.
          c.i64 = bufs[1]->data_as<int64_t>();
          break;
        case csvColumnKind::csvFloat:
          c.f64 = bufs[1]->data_as<double>();
          break;
        case csvColumnKind::csvDict: {
          const auto& d = static_cast<const arrow::DictionaryArray&>(*c.array);
          // Batches of one plan share their dictionary data, so comparing the address is enough to
          // render the entries once instead of once per batch.
          if (c.col->renderedFor != d.dictionary()->data().get()) {
            const arrow::StringArray& values = *d.dictionary();
            c.col->rendered.assign(static_cast<size_t>(values.length()), std::string());
            for (int64_t k = 0; k < values.length(); ++k) {
              csv::AppendField(&c.col->rendered[static_cast<size_t>(k)], values.Value(k));
            }
            c.col->renderedFor = d.dictionary()->data().get();
          }
          c.idx = bufs[1]->data_as<int32_t>();
          c.rendered = c.col->rendered.data();
          break;
        }
      }
      maxRow += MaxCell(*c.col);
    }
    // A row starts with used below kBlock, so this size holds the longest row wherever it begins;
    // the extra two bytes are for the "" of an empty record. Resizing keeps rows left over from
    // the previous batch.
    if (block.size() < kBlock + maxRow + 2) block.resize(kBlock + maxRow + 2);
    for (int64_t i = 0; i < n; ++i) {
      char* const rowStart = block.data() + used;
      char* q = rowStart;
      for (size_t j = 0; j < width; ++j) {
        if (j > 0) *q++ = ',';
        const cellSource& c = cells[j];
        // A null leaves the field empty, but its comma is already out, so later columns keep their
        // place.
        if (c.valid != nullptr && !arrow::GetBit(c.valid, i)) continue;
        switch (c.col->kind) {
          case csvColumnKind::csvDisplayID:
            if (!c.col->idQuoted) {
              std::memcpy(q, c.col->idPrefix.data(), c.col->idPrefix.size());
              q = PutPadded(q + c.col->idPrefix.size(), c.i64[i]);
            } else {
              std::string id = c.col->idPrefix;
              AppendPadded(&id, c.i64[i]);
              scratch.clear();
              csv::AppendField(&scratch, id);
              std::memcpy(q, scratch.data(), scratch.size());
              q += scratch.size();
            }
            break;
          case csvColumnKind::csvInt:
            q = std::to_chars(q, q + 24, c.i64[i]).ptr;
            break;
          case csvColumnKind::csvFloat: {
            double v = c.f64[i];
            // std::to_chars would spell these "nan" and "inf", so they are written by hand.
            if (std::isnan(v)) {
              std::memcpy(q, "NaN", 3);
              q += 3;
            } else if (std::isinf(v)) {
              std::memcpy(q, v > 0 ? "+Inf" : "-Inf", 4);
              q += 4;
            } else {
              // Gives the shortest digits that read back as the same double, without an exponent:
              // 1e6 becomes 1000000.
              q = std::to_chars(q, q + 400, v, std::chars_format::fixed).ptr;
            }
            break;
          }
          case csvColumnKind::csvDict: {
            // Valid cells hold an index checked against the dictionary by buildColumn; null cells
            // were skipped above.
            const std::string& r = c.rendered[c.idx[i]];
            std::memcpy(q, r.data(), r.size());
            q += r.size();
            break;
          }
          case csvColumnKind::csvTimestamp:
            scratch.clear();
            AppendTimestamp(&scratch, c.i64[i]);
            std::memcpy(q, scratch.data(), scratch.size());
            q += scratch.size();
            break;
        }
      }
      // A record whose only field is empty is written "" so that it does not read back as
      // an empty line, which readers skip.
      if (width == 1 && q == rowStart) {
        *q++ = '"';
        *q++ = '"';
      }
      *q++ = '\n';
      used = static_cast<size_t>(q - block.data());
      // Tested only after a whole row, so each block handed to the writer ends at a row boundary.
      if (used >= kBlock && !flush()) {
        return Fail(Errorf("arrowexport: writing CSV row: %w", w->err()));
      }
    }
  }
  if (used > 0 && !flush()) return Fail(Errorf("arrowexport: writing CSV row: %w", w->err()));
  // Next returns false both at the end of the rows and on an error, so only Err tells a complete
  // export from one cut short.
  if (reader->Err()) return Fail(Errorf("arrowexport: reading record batches: %w", reader->Err()));
  if (auto st = w->Flush(); !st) return Fail(Errorf("arrowexport: flushing CSV: %w", st.error()));
  return Ok();
}

Status csvArgs(io::Writer* w, const store::Archetype* arch, const model::Config* cfg) {
  if (w == nullptr) return Fail("arrowexport: nil writer");
  if (arch == nullptr) return Fail("arrowexport: nil archetype");
  if (cfg == nullptr) return Fail("arrowexport: nil config");
  return Ok();
}

// Lower-cases the name and prefix and turns spaces into underscores: "Sales Order" with prefix "Q1
// Run" and ".csv" gives q1_run_sales_order.csv. Slashes pass through; checkFileName is the one to
// refuse them.
std::string FileName(std::string_view machineName, std::string_view prefix, std::string_view ext) {
  auto change = [](std::string_view s) {
    std::string out = ToLower(s);
    for (char& c : out) {
      if (c == ' ') c = '_';
    }
    return out;
  };
  std::string name = change(machineName) + std::string(ext);
  if (prefix.empty()) return name;
  return change(prefix) + "_" + name;
}

}  // namespace

Status WriteArchetypeCSV(const store::Archetype* arch, const model::Config* cfg,
                         arrow::MemoryPool* mem, io::Writer* w, bool includeSystem) {
  if (auto st = csvArgs(w, arch, cfg); !st) return st;
  auto r = ArchetypeReader(arch, cfg, mem, kDefaultChunk, includeSystem);
  if (!r) return Fail(r.error());
  // Borrowed from the reader. Moving the reader pointer into writeCSV does not move the object
  // behind it, so p stays valid during the call.
  const plan* p = internal::planOf(**r);
  return writeCSV(*p, std::move(*r), w);
}

// Writes the given rows in their given order, repeats included. The reader checks every row number
// before the header goes out, so a bad selection leaves the writer untouched.
Status WriteArchetypeCSVFiltered(const store::Archetype* arch, const model::Config* cfg,
                                 arrow::MemoryPool* mem, io::Writer* w,
                                 std::span<const int64_t> rows, bool includeSystem) {
  if (auto st = csvArgs(w, arch, cfg); !st) return st;
  auto r = ArchetypeSelectionReader(arch, rows, cfg, mem, kDefaultChunk, includeSystem);
  if (!r) return Fail(r.error());
  const plan* p = internal::planOf(**r);
  return writeCSV(*p, std::move(*r), w);
}

std::string CSVFileName(std::string_view machineName, std::string_view prefix) {
  return FileName(machineName, prefix, ".csv");
}

std::string ParquetFileName(std::string_view machineName, std::string_view prefix) {
  return FileName(machineName, prefix, ".parquet");
}

// Accepts a name only if it stays one path segment: "a/b.csv" and ".." fail, "a..b" passes. A zero
// byte is refused because C path functions would end the name there.
Status checkFileName(std::string_view machineName, std::string_view fileName) {
  if (fileName.empty() || fileName == "." || fileName == ".." ||
      fileName.find('/') != std::string_view::npos ||
      fileName.find('\0') != std::string_view::npos) {
    return Fail(Sprintf("arrowexport: entity type %q: file name %q is not a single path segment",
                        machineName, fileName));
  }
  return Ok();
}

}  // namespace fen::arrowexport
