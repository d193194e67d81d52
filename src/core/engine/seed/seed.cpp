#include "core/engine/seed/seed.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/engine/model/lookup.h"
#include "core/engine/seed/seedcheck.h"
#include "platform/csv/csv.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::seed {

namespace {

constexpr size_t kPiece = 64 * 1024;

// A seed file read record by record, through one reused piece buffer.
class RecordReader {
 public:
  static Result<std::unique_ptr<RecordReader>> Open(const std::string& path,
                                                    const files::Reader& files) {
    Result<std::unique_ptr<files::Stream>> stream = files.Open(path, {.regular_only = true});
    if (!stream) return Fail(stream.error());
    return std::unique_ptr<RecordReader>(new RecordReader(std::move(*stream)));
  }
  // The next record; false at the end. Errors read "reading CSV: %w".
  Result<bool> Next(csv::Record* record) {
    Result<bool> more = reader_.Read(record);
    if (!more) return Fail(Errorf("reading CSV: %w", more.error()));
    return *more;
  }

 private:
  explicit RecordReader(std::unique_ptr<files::Stream> stream)
      : stream_(std::move(stream)),
        piece_(kPiece),
        reader_([this]() -> Result<std::string_view> {
          Result<size_t> n = stream_->Read(piece_);
          if (!n) return Fail(n.error());
          return std::string_view(piece_.data(), *n);
        }) {}

  std::unique_ptr<files::Stream> stream_;
  std::vector<char> piece_;
  csv::Reader reader_;
};

// Whether two short texts are equal, compared in place a word at a time (the library's
// compare is a call).
inline uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (size_t i = 0; i + 8 <= n; i += 8) {
      if (Load64(p + i) != Load64(q + i)) return false;
    }
    return Load64(p + n - 8) == Load64(q + n - 8);
  }
  if (n >= 4) return Load32(p) == Load32(q) && Load32(p + n - 4) == Load32(q + n - 4);
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != q[i]) return false;
  }
  return true;
}

// A few names looked up by their text: compared one by one while there are few, else hashed.
// The names must outlive the table.
template <class V>
class NameTable {
 public:
  void Add(std::string_view name, V value) {
    entries_.emplace_back(name, value);
    if (entries_.size() == kLinear + 1) {
      for (const auto& [n, v] : entries_) hashed_.try_emplace(n, v);
    } else if (entries_.size() > kLinear + 1) {
      hashed_.try_emplace(name, value);
    }
  }
  // The value of the first name equal to text, or nullptr.
  const V* Find(std::string_view text) const {
    if (entries_.size() <= kLinear) {
      for (const auto& e : entries_) {
        if (SameText(e.first, text)) return &e.second;
      }
      return nullptr;
    }
    auto it = hashed_.find(text);
    return it == hashed_.end() ? nullptr : &it->second;
  }

 private:
  static constexpr size_t kLinear = 8;
  std::vector<std::pair<std::string_view, V>> entries_;
  std::unordered_map<std::string_view, V> hashed_;
};

// What a header column holds.
enum class ColumnKind : uint8_t { kIgnored, kState, kID, kReference, kField };
// How a field cell is read: by the field's value type, an integer field further by whether
// it draws from a taxonomy or a catalog.
enum class CellKind : uint8_t { kInt, kFloat, kDimension, kTaxonomy, kCatalog };

struct Column {
  ColumnKind Kind = ColumnKind::kIgnored;
  CellKind Cell = CellKind::kInt;
  model::FieldIdx Field;          // a field's
  model::ReferenceSlotIdx Slot;   // a reference's
  bool SelfSlot = false;          // a reference slot aimed at the file's own type
  // A taxonomy field's value table in Layout::Values (-1: the taxonomy is not declared); a
  // dimension field's cache in the creating pass.
  int32_t Aux = -1;
};

struct Layout {
  std::vector<Column> Columns;
  int64_t StateCol = -1;
  int64_t IDCol = -1;
  int32_t Dimensions = 0;                  // dimension columns
  std::vector<NameTable<int64_t>> Values;  // per taxonomy column: value text -> value index
  NameTable<const model::State*> States;   // state name -> state, when a state column exists
};

Layout Classify(const csv::Record& header, const model::StateMachine& sm,
                const model::Config& cfg, model::EntityTypeIdx self) {
  Layout out;
  out.Columns.resize(header.size());
  for (size_t j = 0; j < header.size(); ++j) {
    const std::string& h = header[j];
    Column& c = out.Columns[j];
    if (h == "current_state" || h == "state") {
      // The later of the two counts.
      if (out.StateCol >= 0) out.Columns[static_cast<size_t>(out.StateCol)] = Column{};
      c.Kind = ColumnKind::kState;
      out.StateCol = static_cast<int64_t>(j);
    } else if (h == "ID") {
      // Only the first: a later "ID" column would rewrite the identifier.
      if (out.IDCol < 0) {
        c.Kind = ColumnKind::kID;
        out.IDCol = static_cast<int64_t>(j);
      }
    } else if (auto r = sm.ReferenceIndex.find(h); r != sm.ReferenceIndex.end()) {
      c.Kind = ColumnKind::kReference;
      c.Slot = r->second;
      const model::ReferenceSlot* slot = model::At(sm.ReferenceSlots, c.Slot);
      c.SelfSlot = slot != nullptr && slot->EntityIdx == self;
    } else if (auto f = sm.FieldIndex.find(h); f != sm.FieldIndex.end()) {
      const model::Field* field = sm.FieldAt(f->second);
      const model::FieldSlot* mapping = model::At(sm.FieldMapping, f->second);
      if (field == nullptr || field->IsTimestamp || mapping == nullptr) continue;
      c.Kind = ColumnKind::kField;
      c.Field = f->second;
      switch (mapping->ValueType) {
        case model::ValueTypeEnum::kFloat:
          c.Cell = CellKind::kFloat;
          break;
        case model::ValueTypeEnum::kDimension:
          c.Cell = CellKind::kDimension;
          c.Aux = out.Dimensions++;
          break;
        case model::ValueTypeEnum::kInt:
          if (!field->TaxonomyName.empty()) {
            c.Cell = CellKind::kTaxonomy;
            if (auto t = cfg.Taxonomy.find(field->TaxonomyName); t != cfg.Taxonomy.end()) {
              c.Aux = static_cast<int32_t>(out.Values.size());
              NameTable<int64_t>& values = out.Values.emplace_back();
              for (const auto& [text, idx] : t->second.ValueIndex) values.Add(text, idx.value());
            }
          } else if (!field->CatalogName.empty() && field->Func == "random") {
            c.Cell = CellKind::kCatalog;
          } else {
            c.Cell = CellKind::kInt;
          }
          break;
      }
    }
  }
  if (out.StateCol >= 0) {
    for (const auto& [name, idx] : sm.StateIndex) out.States.Add(name, sm.StateAt(idx));
  }
  return out;
}

// -?[0-9]{1,18}: an integer read without an overflow test, as every reader reads it.
bool ShortInt(std::string_view s, int64_t* v) {
  const bool negative = !s.empty() && s[0] == '-';
  const size_t from = negative ? 1 : 0;
  if (s.size() == from || s.size() - from > 18) return false;
  int64_t x = 0;
  for (size_t i = from; i < s.size(); ++i) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(s[i]) - '0');
    if (d > 9) return false;
    x = x * 10 + static_cast<int64_t>(d);
  }
  *v = negative ? -x : x;
  return true;
}

// -?[0-9]+(\.[0-9]+)? with at most 308 digits before the point: a decimal that every float
// reader accepts and that is finite, recognised without converting it.
bool PlainFiniteFloat(std::string_view s) {
  size_t i = !s.empty() && s[0] == '-' ? 1 : 0;
  const size_t from = i;
  auto digit = [&](size_t k) { return s[k] >= '0' && s[k] <= '9'; };
  while (i < s.size() && digit(i)) ++i;
  if (i == from || i - from > 308) return false;
  if (i == s.size()) return true;
  if (s[i] != '.') return false;
  const size_t fraction = ++i;
  while (i < s.size() && digit(i)) ++i;
  return i == s.size() && i > fraction;
}

// Plain decimal texts are read by std::from_chars, which gives the same value; anything
// else (signs, special words, other bases, errors) goes through the Go-compatible parsers,
// which also give the error texts.
bool PlainDecimal(std::string_view s, bool allowFloat) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9';
    if (!digit && !(allowFloat && (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) &&
        !(!allowFloat && c == '-')) {
      return false;
    }
  }
  return s[0] != '+';
}

Result<int64_t> ReadInt(std::string_view s) {
  int64_t v = 0;
  if (ShortInt(s, &v)) return v;
  if (PlainDecimal(s, false)) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  return ParseInt(s, 10, 64);
}

// -?[0-9]+(\.[0-9]+)? with at most 15 digits: m / 10^k with both exact, which the division
// rounds correctly, so the value is the one every reader gives.
bool ShortFloat(std::string_view s, double* v) {
  static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                      1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
  const bool negative = !s.empty() && s[0] == '-';
  size_t i = negative ? 1 : 0;
  uint64_t m = 0;
  int digits = 0;
  int fraction = -1;  // digits after the point; -1 before it
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      m = m * 10 + static_cast<uint64_t>(c - '0');
      ++digits;
      if (fraction >= 0) ++fraction;
    } else if (c == '.' && fraction < 0 && digits > 0) {
      fraction = 0;
    } else {
      return false;
    }
  }
  if (digits == 0 || digits > 15 || fraction == 0) return false;
  const double x = static_cast<double>(m) / kPow10[fraction < 0 ? 0 : fraction];
  *v = negative ? -x : x;
  return true;
}

Result<double> ReadFloat(std::string_view s) {
  if (double v = 0; ShortFloat(s, &v)) return v;
  if (PlainDecimal(s, true)) {
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  return ParseFloat(s, 64);
}

// A field cell's value (an integer, a taxonomy value or catalog row, or a float), with the
// errors of a bad cell. A dimension cell is any text: interned when written.
union CellValue {
  int64_t Int;
  double Float;
};

Result<CellValue> ParseCell(const Column& c, const Layout& layout, const model::StateMachine& sm,
                            const model::Config& cfg, std::string_view cell) {
  const model::Field& field = sm.Fields[c.Field.pos()];
  CellValue out{0};
  switch (c.Cell) {
    case CellKind::kFloat: {
      Result<double> v = ReadFloat(cell);
      if (!v) return Fail(Errorf("invalid float %q: %w", cell, v.error()));
      if (!std::isfinite(*v)) {
        return Fail(Errorf("invalid float %q: %w", cell, NewError("not a finite number")));
      }
      out.Float = *v;
      return out;
    }
    case CellKind::kDimension:
      return out;
    case CellKind::kTaxonomy: {
      if (c.Aux < 0) return Fail(Errorf("unknown taxonomy %q", field.TaxonomyName));
      const int64_t* v = layout.Values[static_cast<size_t>(c.Aux)].Find(cell);
      if (v == nullptr) {
        return Fail(
            Errorf("unknown taxonomy value %q for taxonomy %q", cell, field.TaxonomyName));
      }
      out.Int = *v;
      return out;
    }
    case CellKind::kCatalog: {
      const auto [row, ok] = model::ResolveCatalogIndex(cfg.Catalogs, cell, field);
      if (!ok) {
        return Fail(Errorf("unknown catalog label %q for catalog %q", cell, field.CatalogName));
      }
      out.Int = row.value();
      return out;
    }
    case CellKind::kInt: {
      Result<int64_t> v = ReadInt(cell);
      if (!v) return Fail(Errorf("invalid int %q: %w", cell, v.error()));
      out.Int = *v;
      return out;
    }
  }
  return out;
}

// Whether the cell reads without error (ParseCell's errors otherwise). Plain integers and
// decimals and known taxonomy values are recognised without being converted.
Status CheckCell(const Column& c, const Layout& layout, const model::StateMachine& sm,
                 const model::Config& cfg, std::string_view cell) {
  int64_t scratch = 0;
  switch (c.Cell) {
    case CellKind::kInt:
      if (ShortInt(cell, &scratch)) return Ok();
      break;
    case CellKind::kFloat:
      if (PlainFiniteFloat(cell)) return Ok();
      break;
    case CellKind::kDimension:
      return Ok();
    case CellKind::kTaxonomy:
      if (c.Aux >= 0 && layout.Values[static_cast<size_t>(c.Aux)].Find(cell) != nullptr) {
        return Ok();
      }
      break;
    case CellKind::kCatalog:
      break;
  }
  Result<CellValue> v = ParseCell(c, layout, sm, cfg, cell);
  if (!v) return Fail(v.error());
  return Ok();
}

// The texts of one dimension column met lately, so that a repeated text is not looked up in
// the registry again: a direct-mapped table of views of the texts the registry holds (which
// never move).
class DimensionCache {
 public:
  model::DimensionIdx Intern(const store::ArchetypeView& view, std::string_view text) {
    Entry& e = entries_[Hash(text) & (kEntries - 1)];
    if (e.Held && e.Text == text) return e.Idx;
    const model::DimensionIdx idx = view.InternDimension(text);
    if (const auto& reg = view.arch()->DimensionRegistry()) {
      if (std::optional<std::string_view> held = reg->Resolve(idx)) e = Entry{*held, idx, true};
    }
    return idx;
  }

 private:
  static constexpr size_t kEntries = 128;
  static size_t Hash(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (char c : s) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
  struct Entry {
    std::string_view Text;
    model::DimensionIdx Idx;
    bool Held = false;
  };
  std::array<Entry, kEntries> entries_{};
};

// The identifiers of one file, checked for repeats as rows are read. Automatic identifiers
// only ever rise above everything before them, so a run of them needs no set: only once an
// explicit identifier appears is every later one remembered.
class IDSet {
 public:
  explicit IDSet(int64_t counter) : counter_(counter), autoFrom_(counter) {}
  // The identifier a row takes: explicit (above 0), or 0 for the next automatic one.
  // False when it was taken already in this file.
  bool Take(int64_t explicitID, int64_t* id) {
    if (explicitID == 0) {
      *id = static_cast<int64_t>(static_cast<uint64_t>(counter_) + 1);
      counter_ = *id;
      if (!explicitSeen_) {
        autoTo_ = *id;
        return true;
      }
      return Insert(*id);
    }
    *id = explicitID;
    if (counter_ < explicitID) counter_ = explicitID;
    if (explicitID > autoFrom_ && explicitID <= autoTo_) return false;
    explicitSeen_ = true;
    return Insert(explicitID);
  }

 private:
  // Identifiers below kDense in a bitmap (at most 16 MiB), the rest in a hash set.
  static constexpr int64_t kDense = int64_t{1} << 27;
  bool Insert(int64_t id) {
    if (id < 0 || id >= kDense) return ids_.insert(id).second;
    const auto word = static_cast<size_t>(id >> 6);
    if (word >= bits_.size()) bits_.resize(std::max(word + 1, bits_.size() * 2), 0);
    const uint64_t bit = uint64_t{1} << (id & 63);
    if ((bits_[word] & bit) != 0) return false;
    bits_[word] |= bit;
    return true;
  }
  std::vector<uint64_t> bits_;
  int64_t counter_;
  int64_t autoFrom_;  // automatic identifiers before the first explicit one: (autoFrom_, autoTo_]
  int64_t autoTo_ = std::numeric_limits<int64_t>::min();
  bool explicitSeen_ = false;
  std::unordered_set<int64_t> ids_;
};

// The display-ID prefix of a type: its name without blanks, and "-".
std::string IDPrefix(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c != ' ') out.push_back(c);
  }
  out.push_back('-');
  return out;
}

// The explicit identifier of a row's "ID" cell, 0 for an empty cell. prefix is IDPrefix of
// the type; the store's ParseID reads what the plain form does not, and gives the errors.
Result<int64_t> ExplicitID(const model::StateMachine& sm, std::string_view prefix,
                           std::string_view cell, int64_t row) {
  if (cell.empty()) return int64_t{0};
  int64_t plain = 0;
  if (cell.size() > prefix.size() && SameText(cell.substr(0, prefix.size()), prefix) &&
      cell[prefix.size()] != '-' && ShortInt(cell.substr(prefix.size()), &plain)) {
    if (plain < 1) return Fail(Errorf("row %d: ID %q must be a positive number", row, cell));
    return plain;
  }
  Result<model::EntityID> id = store::ParseID(sm.Name, cell);
  if (!id) return Fail(Errorf("row %d: %w", row, id.error()));
  if (*id < 1) return Fail(Errorf("row %d: ID %q must be a positive number", row, cell));
  return *id;
}

// "Type[n]" with n plain digits (at most 18) and no other bracket before them: what
// parseSeedReference reads, read in place. False for anything else.
bool PlainReference(std::string_view text, SeedReference* out) {
  if (text.size() < 4 || text.back() != ']') return false;
  size_t open = 0;
  while (open < text.size() && text[open] != '[') ++open;
  if (open == 0 || open >= text.size() - 2) return false;
  int64_t row = 0;
  const std::string_view digits = text.substr(open + 1, text.size() - open - 2);
  if (digits[0] == '-' || !ShortInt(digits, &row)) return false;
  out->Type = text.substr(0, open);
  out->Row = row;
  return true;
}

// PlainReference of a text that begins with name (which holds no bracket), "[".
bool ReferenceTo(std::string_view text, std::string_view name, SeedReference* out) {
  const size_t n = name.size();
  if (text.size() < n + 3 || text[n] != '[' || text.back() != ']' ||
      !SameText(text.substr(0, n), name)) {
    return false;
  }
  int64_t row = 0;
  const std::string_view digits = text.substr(n + 1, text.size() - n - 2);
  if (digits[0] == '-' || !ShortInt(digits, &row)) return false;
  out->Type = text.substr(0, n);
  out->Row = row;
  return true;
}

// The last target type a reference column named, by its name as the scenario holds it:
// consecutive rows mostly name the same one.
struct TargetCache {
  std::string_view Name;
  model::EntityTypeIdx Type;
  bool Held = false;
};

}  // namespace

Result<SeedReference> parseSeedReference(std::string_view text) {
  const size_t open = text.find('[');
  if (open == std::string_view::npos || text.empty() || text.back() != ']') {
    return Fail(Errorf("invalid seed reference %q: expected Entity[row] format", text));
  }
  SeedReference out;
  out.Type = text.substr(0, open);
  if (out.Type.empty()) return Fail(Errorf("invalid seed reference %q: empty entity type", text));
  const std::string_view row =
      open + 1 <= text.size() - 1 ? text.substr(open + 1, text.size() - 1 - (open + 1))
                                  : std::string_view();
  Result<int64_t> n = ReadInt(row);
  if (!n) {
    return Fail(Errorf("invalid seed reference %q: row index %q is not an integer", text, row));
  }
  out.Row = *n;
  return out;
}

void SeedRows::AddApart(model::EntityHandle h) {
  if (list_.empty()) {
    if (count_ == 0) {
      first_ = h;
      count_ = 1;
      return;
    }
    list_.reserve(static_cast<size_t>(count_) + 1);
    for (int64_t i = 0; i < count_; ++i) list_.push_back(At(i));
  }
  list_.push_back(h);
}

Status seedInstances(store::EntityStore& st, const model::Config& cfg, std::string_view typeName,
                     int64_t count) {
  const model::StateMachine* sm = cfg.GetStateMachine(typeName);
  if (sm == nullptr) return Fail(Errorf("seed type %q not found in config", typeName));
  const store::CreateOpts opts{{}, /*Pending=*/true, 0};
  for (int64_t i = 0; i < count; ++i) {
    Result<store::EntityRef> r = st.CreateEntity(&cfg, *sm, sm->InitState.get(), opts);
    if (!r) return Fail(r.error());
  }
  return Ok();
}

Result<SeedFileResult> seedFromFile(store::EntityStore& st, const model::Config& cfg,
                                    const model::StateMachine& sm, const std::string& path,
                                    int32_t fileIndex, const files::Reader& files) {
  const auto known = cfg.StateMachineIndex.find(sm.Name);
  const model::EntityTypeIdx self =
      known == cfg.StateMachineIndex.end() ? model::kNoEntityType : known->second;
  const store::CreationMark mark = st.MarkCreation(self);
  if (mark.Type.IsNone()) {
    return Fail(Sprintf("creating %s entity: the store has no such entity type", sm.Name));
  }
  csv::Record record;
  const std::string prefix = IDPrefix(sm.Name);
  // First pass: every row is read and checked; nothing is created.
  csv::Record header;
  Layout layout;
  int64_t rows = 0;
  {
    Result<std::unique_ptr<RecordReader>> in = RecordReader::Open(path, files);
    if (!in) return Fail(in.error());
    Result<bool> more = (*in)->Next(&header);
    if (!more) return Fail(more.error());
    if (*more) layout = Classify(header, sm, cfg, self);
    IDSet ids(mark.NextID);
    while (*more) {
      more = (*in)->Next(&record);
      if (!more) return Fail(more.error());
      if (!*more) break;
      const int64_t row = ++rows;
      int64_t explicitID = 0;
      if (layout.IDCol >= 0) {
        Result<int64_t> id =
            ExplicitID(sm, prefix, record[static_cast<size_t>(layout.IDCol)], row);
        if (!id) return Fail(id.error());
        explicitID = *id;
      }
      int64_t id = 0;
      if (!ids.Take(explicitID, &id)) {
        return Fail(Errorf("duplicate ID %s", store::FormatID(sm.Name, id)));
      }
      const std::string* cells = record.data();
      const Column* columns = layout.Columns.data();
      const size_t width = record.size();
      for (size_t j = 0; j < width; ++j) {
        const Column& c = columns[j];
        if (c.Kind != ColumnKind::kField || cells[j].empty()) continue;
        if (Status ok = CheckCell(c, layout, sm, cfg, cells[j]); !ok) {
          return Fail(Errorf("row %d field %q: %w", row, sm.Fields[c.Field.pos()].Name,
                             ok.error()));
        }
      }
    }
  }
  if (rows == 0) return Fail("seed file has no data rows");

  // Second pass: the checked rows become pending entities. Should the file turn out to have
  // changed since the first pass, the rows created so far are taken back.
  auto fail = [&](Error err) -> Result<SeedFileResult> {
    if (Status back = st.TakeBackCreated(mark); !back) {
      return Fail(Errorf("%w; taking back its entities: %w", err, back.error()));
    }
    return Fail(std::move(err));
  };
  const Error changed = NewError("the seed file changed while it was read");
  SeedFileResult out;
  st.ReserveRows(self, rows);
  std::vector<DimensionCache> dims(static_cast<size_t>(layout.Dimensions));
  std::vector<TargetCache> targets(layout.Columns.size());
  Result<std::unique_ptr<RecordReader>> in = RecordReader::Open(path, files);
  if (!in) return Fail(in.error());
  Result<bool> more = (*in)->Next(&record);
  if (!more) return Fail(more.error());
  if (!*more || record != header) return fail(changed);
  for (int64_t row = 1;; ++row) {
    more = (*in)->Next(&record);
    if (!more) return fail(more.error());
    if (!*more) break;
    if (row > rows) return fail(Errorf("row %d: %w", row, changed));
    const model::State* state = sm.InitState.get();
    if (layout.StateCol >= 0) {
      const std::string& cell = record[static_cast<size_t>(layout.StateCol)];
      if (!cell.empty()) {
        if (const model::State* const* found = layout.States.Find(cell)) state = *found;
      }
    }
    int64_t explicitID = 0;
    if (layout.IDCol >= 0) {
      Result<int64_t> id =
          ExplicitID(sm, prefix, record[static_cast<size_t>(layout.IDCol)], row);
      if (!id) return fail(id.error());
      explicitID = *id;
    }
    Result<store::EntityRef> created =
        st.CreateEntity(nullptr, self, state, {}, /*pending=*/true, explicitID);
    if (!created) return fail(Errorf("row %d: %w", row, created.error()));
    // The handle and the view are read field by field: one wide load of the record that the
    // call just wrote in narrower stores would wait for them to retire.
    const model::EntityHandle handle{created->Handle.MachineIdx, created->Handle.Row};
    const store::ArchetypeView view(created->View.arch(), handle.Row);
    out.Handles.Add(handle);
    const std::string* cells = record.data();
    const Column* columns = layout.Columns.data();
    const size_t width = record.size();
    for (size_t j = 0; j < width; ++j) {
      const Column& c = columns[j];
      const std::string_view cell = cells[j];
      if (cell.empty()) continue;
      switch (c.Kind) {
        case ColumnKind::kIgnored:
        case ColumnKind::kState:
        case ColumnKind::kID:
          break;
        case ColumnKind::kReference: {
          seedRefCell ref;
          ref.Row = row;
          ref.Slot = static_cast<int32_t>(c.Slot.value());
          ref.File = fileIndex;
          ref.Col = static_cast<int32_t>(j);
          SeedReference parsed;
          TargetCache& target = targets[j];
          if (!(target.Held && ReferenceTo(cell, target.Name, &parsed)) &&
              !PlainReference(cell, &parsed)) {
            Result<SeedReference> read = parseSeedReference(cell);
            if (!read) {
              ref.TargetType = kRefBadText;
              out.Refs.push_back(ref);
              break;
            }
            parsed = *read;
          }
          if (!target.Held || !SameText(parsed.Type, target.Name)) {
            auto t = cfg.StateMachineIndex.find(parsed.Type);
            target.Held = t != cfg.StateMachineIndex.end();
            // A name holding a bracket is never matched in place (ReferenceTo).
            target.Held = target.Held && t->first.find('[') == std::string::npos;
            if (target.Held) {
              target.Name = t->first;
              target.Type = t->second;
            }
          }
          if (!target.Held) {
            ref.TargetType = kRefUnknownType;
            out.Refs.push_back(ref);
            break;
          }
          // A reference to an entity of this file already created, through a slot aimed at
          // this type, passes every test: set at once. Any other waits for every file.
          if (target.Type == self && c.SelfSlot && parsed.Row >= 0 && parsed.Row < row) {
            st.SetReference(handle, c.Slot, out.Handles.At(parsed.Row));
            break;
          }
          ref.TargetType = static_cast<int32_t>(target.Type.value());
          ref.TargetRow = parsed.Row;
          out.Refs.push_back(ref);
          break;
        }
        case ColumnKind::kField: {
          switch (c.Cell) {
            case CellKind::kDimension:
              view.SetDimension(c.Field, dims[static_cast<size_t>(c.Aux)].Intern(view, cell));
              continue;
            case CellKind::kInt:
              if (int64_t v = 0; ShortInt(cell, &v)) {
                view.SetInt(c.Field, v);
                continue;
              }
              break;
            case CellKind::kFloat:
              if (double v = 0; ShortFloat(cell, &v)) {
                view.SetFloat(c.Field, v);
                continue;
              }
              break;
            case CellKind::kTaxonomy:
              if (c.Aux >= 0) {
                if (const int64_t* v = layout.Values[static_cast<size_t>(c.Aux)].Find(cell)) {
                  view.SetInt(c.Field, *v);
                  continue;
                }
              }
              break;
            case CellKind::kCatalog:
              break;
          }
          Result<CellValue> v = ParseCell(c, layout, sm, cfg, cell);
          if (!v) {
            return fail(Errorf("row %d field %q: %w", row, sm.Fields[c.Field.pos()].Name,
                               v.error()));
          }
          if (c.Cell == CellKind::kFloat) {
            view.SetFloat(c.Field, v->Float);
          } else {
            view.SetInt(c.Field, v->Int);
          }
          break;
        }
      }
    }
  }
  if (out.Handles.size() != rows) return fail(changed);
  return out;
}

namespace {

// The header text and the cell text of a reference cell, read again from its file.
struct CellText {
  std::string Col;
  std::string Raw;
};
CellText ReadCellText(const std::string& path, const seedRefCell& ref,
                      const files::Reader& files) {
  CellText out;
  Result<std::unique_ptr<RecordReader>> in = RecordReader::Open(path, files);
  if (!in) return out;
  csv::Record record;
  for (int64_t row = 0; row <= ref.Row; ++row) {
    Result<bool> more = (*in)->Next(&record);
    if (!more || !*more) return out;
    if (static_cast<size_t>(ref.Col) >= record.size()) return out;
    if (row == 0) out.Col = record[static_cast<size_t>(ref.Col)];
    if (row == ref.Row) out.Raw = record[static_cast<size_t>(ref.Col)];
  }
  return out;
}

// The partition of every entity type (-1 for a type in none).
std::vector<int64_t> PartitionsOf(const model::Config& cfg) {
  std::vector<int64_t> out(cfg.StateMachines.size(), -1);
  for (size_t p = 0; p < cfg.Plan.Partitions.size(); ++p) {
    for (model::EntityTypeIdx t : cfg.Plan.Partitions[p]) {
      if (!t.IsNone() && t.pos() < out.size()) out[t.pos()] = static_cast<int64_t>(p);
    }
  }
  return out;
}

struct Loaded {
  std::vector<SeedRows> Rows;            // by type index
  std::vector<bool> FromFile;            // by type index
  std::vector<std::string> Files;        // by file index
  std::vector<model::EntityTypeIdx> FileTypes;  // by file index
};

Status resolveSeedReferences(store::EntityStore& st, const model::Config& cfg,
                             const std::vector<seedRefCell>& refs, const Loaded& loaded,
                             const files::Reader& files) {
  const std::vector<int64_t> partitions = PartitionsOf(cfg);
  auto partitionOf = [&](model::EntityTypeIdx t) {
    return !t.IsNone() && t.pos() < partitions.size() ? partitions[t.pos()] : int64_t{-1};
  };
  for (const seedRefCell& ref : refs) {
    const std::string& file = loaded.Files[static_cast<size_t>(ref.File)];
    const model::EntityTypeIdx ownerType = loaded.FileTypes[static_cast<size_t>(ref.File)];
    const model::EntityHandle handle = loaded.Rows[ownerType.pos()].At(ref.Row - 1);
    const model::ReferenceSlotIdx slotIdx = ref.SlotIdx();
    // The cell's texts are read again only to report it.
    auto fail = [&](auto&& message) -> Status {
      const CellText text = ReadCellText(file, ref, files);
      return Fail(Errorf("%s row %d column %q: %w", file, ref.Row, text.Col,
                         NewError(message(text))));
    };
    if (ref.TargetType == kRefBadText) {
      return fail([&](const CellText& t) {
        Result<SeedReference> parsed = parseSeedReference(t.Raw);
        return parsed ? std::string("invalid seed reference") : parsed.error().Message();
      });
    }
    const model::EntityTypeIdx targetIdx = ref.Target();
    const size_t target = targetIdx.IsNone() ? 0 : targetIdx.pos();
    if (targetIdx.IsNone() || target >= loaded.FromFile.size() || !loaded.FromFile[target]) {
      return fail([&](const CellText& t) {
        Result<SeedReference> parsed = parseSeedReference(t.Raw);
        return Sprintf(
            "reference %q targets %q which is not file-loaded (row order is non-deterministic "
            "for seedCount-generated entities)",
            t.Raw, parsed ? parsed->Type : std::string_view());
      });
    }
    const model::StateMachine* targetType = cfg.StateMachineAt(targetIdx);
    const SeedRows& rows = loaded.Rows[target];
    if (rows.size() == 0) {
      return fail([&](const CellText& t) {
        return Sprintf("reference %q targets %q which has no loaded instances", t.Raw,
                       targetType->Name);
      });
    }
    // The slot's declared type, in the referring type's partition: anything else would let
    // one partition's thread write into another's archetypes.
    const model::StateMachine* owner = cfg.StateMachineAt(ownerType);
    const model::ReferenceSlot* slot =
        owner != nullptr ? model::At(owner->ReferenceSlots, slotIdx) : nullptr;
    if (slot == nullptr || slot->EntityIdx != targetIdx) {
      const model::StateMachine* declared =
          slot != nullptr ? cfg.StateMachineAt(slot->EntityIdx) : nullptr;
      return fail([&](const CellText& t) {
        return Sprintf("reference %q targets %q, but slot %q refers to %q", t.Raw,
                       targetType->Name, slot != nullptr ? slot->Name : std::string(),
                       declared != nullptr ? declared->Name : std::string());
      });
    }
    if (partitionOf(ownerType) != partitionOf(targetIdx)) {
      return fail([&](const CellText& t) {
        return Sprintf("reference %q targets %q, which runs in another partition", t.Raw,
                       targetType->Name);
      });
    }
    if (ref.TargetRow < 0 || ref.TargetRow >= rows.size()) {
      return fail([&](const CellText& t) {
        return Sprintf("reference %q row index %d out of range (type %q has %d rows)", t.Raw,
                       ref.TargetRow, targetType->Name, rows.size());
      });
    }
    st.SetReference(handle, slotIdx, rows.At(ref.TargetRow));
  }
  return Ok();
}

}  // namespace

Status SeedAll(store::EntityStore& st, const model::Config& cfg, int64_t defaultCount,
               std::string_view dir, bool noSeedFiles, const files::Reader& reader) {
  if (cfg.Plan.SeedTypes.empty()) {
    return Fail("no seed types found (every machine is spawned by another)");
  }
  Loaded loaded;
  loaded.Rows.resize(cfg.StateMachines.size());
  loaded.FromFile.assign(cfg.StateMachines.size(), false);
  std::vector<seedRefCell> refs;
  for (const std::string& name : cfg.Plan.SeedTypes) {
    const model::StateMachine* sm = cfg.GetStateMachine(name);
    if (sm == nullptr) return Fail(Errorf("seed type %q not found in config", name));
    const model::EntityTypeIdx t = cfg.StateMachineIndex.find(name)->second;
    const int64_t count = sm->Spawn && sm->Spawn->Seed > 0 ? sm->Spawn->Seed : defaultCount;
    const SeedFile file = ValidSeedFile(sm->LoadFile, dir, reader);
    auto byCount = [&]() -> Status {
      if (Status s = seedInstances(st, cfg, name, count); !s) {
        return Fail(Errorf("seeding %q: %w", name, s.error()));
      }
      log::Info("seeded instances", "machine", name, "count", count);
      return Ok();
    };
    if (!file.Valid || noSeedFiles) {
      if (!sm->LoadFile.empty() && !noSeedFiles) {
        log::Warn("load_file declared but not found, falling back to count", "machine", name,
                  "file", sm->LoadFile);
      }
      if (Status s = byCount(); !s) return s;
      continue;
    }
    const auto fileIndex = static_cast<int32_t>(loaded.Files.size());
    const int64_t before = st.MarkCreation(t).Rows;
    Result<SeedFileResult> res = seedFromFile(st, cfg, *sm, file.Path, fileIndex, reader);
    if (!res) {
      // Counting starts from the population the file found, or not at all.
      if (st.MarkCreation(t).Rows != before) {
        return Fail(Errorf("seeding %q: %w", name, res.error()));
      }
      log::Warn("seed file failed validation, falling back to count", "machine", name, "file",
                sm->LoadFile, "error", res.error());
      if (Status s = byCount(); !s) return s;
      continue;
    }
    loaded.Files.push_back(file.Path);
    loaded.FileTypes.push_back(t);
    const int64_t rows = res->Handles.size();
    loaded.Rows[t.pos()] = std::move(res->Handles);
    loaded.FromFile[t.pos()] = true;
    if (refs.empty()) {
      refs = std::move(res->Refs);
    } else {
      refs.insert(refs.end(), res->Refs.begin(), res->Refs.end());
    }
    log::Info("seeded from file", "machine", name, "count", rows, "file", sm->LoadFile);
  }
  return resolveSeedReferences(st, cfg, refs, loaded, reader);
}

}  // namespace fen::seed
