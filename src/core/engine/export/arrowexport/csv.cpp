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

enum class csvColumnKind : int {
  csvDisplayID = 1,
  csvInt = 2,
  csvFloat = 3,
  csvDict = 4,
  csvTimestamp = 5
};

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

Result<csvProjection> newCSVProjection(const plan& p) {
  csvProjection pr;
  for (const column& c : p.columns) {
    pr.header.push_back(c.field->name);
    csvColumn cc;
    switch (c.kind) {
      case columnKind::kindInt:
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
      for (char ch : c.idMachine) {
        if (ch != ' ') cc.idPrefix += ch;
      }
      cc.idPrefix += '-';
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

void Append2(std::string* out, int v) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

void AppendTimestamp(std::string* out, int64_t sec) {
  int64_t days = sec / 86400;
  int64_t rem = sec % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  timeutil::CivilDate d = timeutil::CivilFromDays(days);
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

void AppendFloat(std::string* out, double v) {
  if (std::isnan(v)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out->append(v > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}

// Appends the cell of column c at row i in its CSV form.
void renderInto(std::string* out, csvColumn& c, const arrow::Array& a, int64_t i) {
  if (a.IsNull(i)) return;
  switch (c.kind) {
    case csvColumnKind::csvDisplayID: {
      int64_t v = static_cast<const arrow::Int64Array&>(a).Value(i);
      if (!c.idQuoted) {
        out->append(c.idPrefix);
        AppendPadded(out, v);
      } else {
        std::string id = c.idPrefix;
        AppendPadded(&id, v);
        csv::AppendField(out, id);
      }
      return;
    }
    case csvColumnKind::csvInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, static_cast<const arrow::Int64Array&>(a).Value(i));
      out->append(buf, static_cast<size_t>(r.ptr - buf));
      return;
    }
    case csvColumnKind::csvFloat:
      AppendFloat(out, static_cast<const arrow::Float64Array&>(a).Value(i));
      return;
    case csvColumnKind::csvDict: {
      const auto& d = static_cast<const arrow::DictionaryArray&>(a);
      if (c.renderedFor != d.dictionary()->data().get()) {
        const arrow::StringArray& values = *d.dictionary();
        c.rendered.assign(static_cast<size_t>(values.length()), std::string());
        for (int64_t k = 0; k < values.length(); ++k) {
          csv::AppendField(&c.rendered[static_cast<size_t>(k)], values.Value(k));
        }
        c.renderedFor = d.dictionary()->data().get();
      }
      out->append(c.rendered[static_cast<size_t>(d.GetIndex(i))]);
      return;
    }
    case csvColumnKind::csvTimestamp:
      AppendTimestamp(out, static_cast<const arrow::TimestampArray&>(a).Value(i));
      return;
  }
}

// Rows are gathered in a block of this size before they go to the destination.
constexpr size_t kBlock = 64 * 1024;

Status writeCSV(const plan& p, RecordReaderPtr reader, io::Writer* w) {
  auto pr = newCSVProjection(p);
  if (!pr) return Fail(pr.error());
  std::string block;
  block.reserve(kBlock + 4096);
  for (size_t j = 0; j < pr->header.size(); ++j) {
    if (j > 0) block.push_back(',');
    csv::AppendField(&block, pr->header[j]);
  }
  if (pr->header.size() == 1 && pr->header[0].empty()) block.append("\"\"");
  block.push_back('\n');
  w->Write(block);
  block.clear();
  if (!w->ok()) return Fail(Errorf("arrowexport: writing CSV header: %w", w->err()));
  const size_t width = pr->cols.size();
  while (reader->Next()) {
    const arrow::RecordBatch& b = *reader->RecordBatch();
    const int64_t n = b.num_rows();
    for (int64_t i = 0; i < n; ++i) {
      size_t start = block.size();
      for (size_t j = 0; j < width; ++j) {
        if (j > 0) block.push_back(',');
        renderInto(&block, pr->cols[j], *b.column(static_cast<int>(j)), i);
      }
      // A record whose only field is empty is written "" so that it does not read back as
      // an empty line, which readers skip.
      if (width == 1 && block.size() == start) block.append("\"\"");
      block.push_back('\n');
      if (block.size() >= kBlock) {
        w->Write(block);
        block.clear();
        if (!w->ok()) return Fail(Errorf("arrowexport: writing CSV row: %w", w->err()));
      }
    }
  }
  if (!block.empty()) {
    w->Write(block);
    if (!w->ok()) return Fail(Errorf("arrowexport: writing CSV row: %w", w->err()));
  }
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
  const plan* p = internal::planOf(**r);
  return writeCSV(*p, std::move(*r), w);
}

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
