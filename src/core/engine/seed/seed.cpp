#include "core/engine/seed/seed.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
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

// What a header column holds.
enum class ColumnKind : uint8_t { kIgnored, kState, kID, kReference, kField };
struct Column {
  ColumnKind Kind = ColumnKind::kIgnored;
  int64_t Index = -1;  // the field
  model::ReferenceSlotIdx Slot;  // the reference slot
  const model::TaxonomyDefinition* Taxonomy = nullptr;  // a taxonomy field's, when declared
};

struct Layout {
  std::vector<Column> Columns;
  int64_t StateCol = -1;
  int64_t IDCol = -1;
};

Layout Classify(const csv::Record& header, const model::StateMachine& sm,
               const model::Config& cfg) {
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
    } else if (auto f = sm.FieldIndex.find(h); f != sm.FieldIndex.end()) {
      const model::Field* field = sm.FieldAt(f->second);
      if (field != nullptr && !field->IsTimestamp &&
          model::At(sm.FieldMapping, f->second) != nullptr) {
        c.Kind = ColumnKind::kField;
        c.Index = f->second.value();
        if (auto t = cfg.Taxonomy.find(field->TaxonomyName); t != cfg.Taxonomy.end()) {
          c.Taxonomy = &t->second;
        }
      }
    }
  }
  return out;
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
  if (PlainDecimal(s, false)) {
    int64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  return ParseInt(s, 10, 64);
}

Result<double> ReadFloat(std::string_view s) {
  if (PlainDecimal(s, true)) {
    double v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (r.ec == std::errc() && r.ptr == s.data() + s.size()) return v;
  }
  return ParseFloat(s, 64);
}

// A field cell read by the field's kind.
struct CellValue {
  model::ValueTypeEnum Kind = model::ValueTypeEnum::kInt;
  int64_t Int = 0;
  double Float = 0;
};

Result<CellValue> ParseFieldCell(const model::StateMachine& sm, int64_t f, std::string_view cell,
                                 const model::Config& cfg,
                                 const model::TaxonomyDefinition* taxonomy) {
  const model::Field& field = sm.Fields[static_cast<size_t>(f)];
  CellValue out;
  out.Kind = sm.FieldMapping[static_cast<size_t>(f)].ValueType;
  switch (out.Kind) {
    case model::ValueTypeEnum::kFloat: {
      Result<double> v = ReadFloat(cell);
      if (!v) return Fail(Errorf("invalid float %q: %w", cell, v.error()));
      if (!std::isfinite(*v)) {
        return Fail(Errorf("invalid float %q: %w", cell, NewError("not a finite number")));
      }
      out.Float = *v;
      return out;
    }
    case model::ValueTypeEnum::kDimension:
      return out;  // any text; interned when written
    case model::ValueTypeEnum::kInt:
      break;
  }
  if (!field.TaxonomyName.empty()) {
    if (taxonomy == nullptr) return Fail(Errorf("unknown taxonomy %q", field.TaxonomyName));
    auto v = taxonomy->ValueIndex.find(cell);
    if (v == taxonomy->ValueIndex.end()) {
      return Fail(Errorf("unknown taxonomy value %q for taxonomy %q", cell, field.TaxonomyName));
    }
    out.Int = v->second.value();
    return out;
  }
  if (!field.CatalogName.empty() && field.Func == "random") {
    const auto [row, ok] = model::ResolveCatalogIndex(cfg.Catalogs, cell, field);
    if (!ok) {
      return Fail(Errorf("unknown catalog label %q for catalog %q", cell, field.CatalogName));
    }
    out.Int = row.value();
    return out;
  }
  Result<int64_t> v = ReadInt(cell);
  if (!v) return Fail(Errorf("invalid int %q: %w", cell, v.error()));
  out.Int = *v;
  return out;
}

// Writes a parsed cell into the entity's field.
void WriteFieldCell(const store::ArchetypeView& view, int64_t f, std::string_view cell,
                    const CellValue& value) {
  const model::FieldIdx idx(f);
  switch (value.Kind) {
    case model::ValueTypeEnum::kInt:
      view.SetInt(idx, value.Int);
      return;
    case model::ValueTypeEnum::kFloat:
      view.SetFloat(idx, value.Float);
      return;
    case model::ValueTypeEnum::kDimension:
      view.SetDimension(idx, view.InternDimension(cell));
      return;
  }
}

// The type's identifier counter: the highest identifier handed out or raised to.
int64_t NextIDOf(store::EntityStore& st, const model::StateMachine& sm) {
  if (auto* a = dynamic_cast<store::ArchetypeEntityStore*>(&st)) {
    auto it = a->machineIndex().find(sm.Name);
    if (it != a->machineIndex().end()) {
      if (const store::Archetype* arch = a->archetype(it->second)) return arch->NextID();
    }
  }
  // Another store: the largest identifier among the type's entities.
  int64_t top = 0;
  auto id = sm.FieldIndex.find(std::string_view("ID"));
  if (id == sm.FieldIndex.end()) return 0;
  auto visit = [&](model::EntityHandle, store::ArchetypeView v) {
    top = std::max(top, v.GetInt(id->second));
  };
  st.ForEach(sm.Name, visit);
  st.ForEachPending(sm.Name, visit);
  return top;
}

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
  std::string_view digits = cell.substr(std::min(prefix.size(), cell.size()));
  int64_t plain = 0;
  std::from_chars_result r{};
  if (cell.starts_with(prefix) && PlainDecimal(digits, false) && digits[0] != '-' &&
      (r = std::from_chars(digits.data(), digits.data() + digits.size(), plain)).ec ==
          std::errc() &&
      r.ptr == digits.data() + digits.size()) {
    if (plain < 1) return Fail(Errorf("row %d: ID %q must be a positive number", row, cell));
    return plain;
  }
  Result<model::EntityID> id = store::ParseID(sm.Name, cell);
  if (!id) return Fail(Errorf("row %d: %w", row, id.error()));
  if (*id < 1) return Fail(Errorf("row %d: ID %q must be a positive number", row, cell));
  return *id;
}

enum RefFault : uint8_t { kRefParsed = 0, kRefBadText = 1, kRefUnknownType = 2 };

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
  csv::Record record;
  const std::string prefix = IDPrefix(sm.Name);
  // First pass: every row is read and checked; nothing is created.
  Layout layout;
  int64_t rows = 0;
  size_t refCells = 0;
  {
    Result<std::unique_ptr<RecordReader>> in = RecordReader::Open(path, files);
    if (!in) return Fail(in.error());
    Result<bool> more = (*in)->Next(&record);
    if (!more) return Fail(more.error());
    if (*more) layout = Classify(record, sm, cfg);
    IDSet ids(NextIDOf(st, sm));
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
      for (size_t j = 0; j < record.size(); ++j) {
        const Column& c = layout.Columns[j];
        if (record[j].empty()) continue;
        if (c.Kind == ColumnKind::kReference) ++refCells;
        if (c.Kind != ColumnKind::kField) continue;
        Result<CellValue> v = ParseFieldCell(sm, c.Index, record[j], cfg, c.Taxonomy);
        if (!v) {
          return Fail(Errorf("row %d field %q: %w", row,
                             sm.Fields[static_cast<size_t>(c.Index)].Name, v.error()));
        }
      }
    }
  }
  if (rows == 0) return Fail("seed file has no data rows");

  // Second pass: the checked rows become pending entities.
  SeedFileResult out;
  out.Handles.reserve(static_cast<size_t>(rows));
  out.Refs.reserve(refCells);
  // Consecutive rows mostly name the same state and target type: the last lookup is kept.
  std::string_view lastState;
  const model::State* lastStatePtr = nullptr;
  std::string lastType;
  model::EntityTypeIdx lastTypeIdx;
  Result<std::unique_ptr<RecordReader>> in = RecordReader::Open(path, files);
  if (!in) return Fail(in.error());
  Result<bool> more = (*in)->Next(&record);
  if (!more) return Fail(more.error());
  for (int64_t row = 1; *more; ++row) {
    more = (*in)->Next(&record);
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (row > rows) return Fail(Sprintf("row %d: the seed file changed while it was read", row));
    const model::State* state = sm.InitState.get();
    if (layout.StateCol >= 0) {
      const std::string& cell = record[static_cast<size_t>(layout.StateCol)];
      if (!cell.empty()) {
        if (lastStatePtr == nullptr || cell != lastState) {
          lastStatePtr = sm.GetState(cell);
          lastState = lastStatePtr != nullptr ? std::string_view(lastStatePtr->Name) : "";
        }
        if (lastStatePtr != nullptr) state = lastStatePtr;
      }
    }
    int64_t explicitID = 0;
    if (layout.IDCol >= 0) {
      Result<int64_t> id =
            ExplicitID(sm, prefix, record[static_cast<size_t>(layout.IDCol)], row);
      if (!id) return Fail(id.error());
      explicitID = *id;
    }
    Result<store::EntityRef> created =
        st.CreateEntity(nullptr, sm, state, store::CreateOpts{{}, /*Pending=*/true, explicitID});
    if (!created) return Fail(Errorf("row %d: %w", row, created.error()));
    for (size_t j = 0; j < record.size(); ++j) {
      const Column& c = layout.Columns[j];
      const std::string& cell = record[j];
      if (cell.empty()) continue;
      switch (c.Kind) {
        case ColumnKind::kIgnored:
        case ColumnKind::kState:
        case ColumnKind::kID:
          break;
        case ColumnKind::kReference: {
          seedRefCell ref;
          ref.Handle = created->Handle;
          ref.SlotIdx = c.Slot;
          ref.Row = row;
          ref.File = fileIndex;
          ref.Col = static_cast<int32_t>(j);
          Result<SeedReference> parsed = parseSeedReference(cell);
          if (!parsed) {
            ref.Fault = kRefBadText;
          } else {
            if (lastTypeIdx.IsNone() || parsed->Type != lastType) {
              auto t = cfg.StateMachineIndex.find(parsed->Type);
              lastTypeIdx = t == cfg.StateMachineIndex.end() ? model::kNoEntityType : t->second;
              lastType.assign(parsed->Type);
            }
            if (lastTypeIdx.IsNone()) {
              ref.Fault = kRefUnknownType;
            } else {
              ref.TargetType = lastTypeIdx;
              ref.TargetRow = parsed->Row;
            }
          }
          out.Refs.push_back(ref);
          break;
        }
        case ColumnKind::kField: {
          Result<CellValue> v = ParseFieldCell(sm, c.Index, cell, cfg, c.Taxonomy);
          if (!v) {
            return Fail(Errorf("row %d field %q: %w", row,
                               sm.Fields[static_cast<size_t>(c.Index)].Name, v.error()));
          }
          WriteFieldCell(created->View, c.Index, cell, *v);
          break;
        }
      }
    }
    out.Handles.push_back(created->Handle);
  }
  if (static_cast<int64_t>(out.Handles.size()) != rows) {
    return Fail("the seed file changed while it was read");
  }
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
  std::vector<std::vector<model::EntityHandle>> Handles;  // by type index
  std::vector<bool> FromFile;                              // by type index
  std::vector<std::string> Files;                          // by file index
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
    // The cell's texts are read again only to report it.
    auto fail = [&](auto&& message) -> Status {
      const CellText text = ReadCellText(file, ref, files);
      return Fail(Errorf("%s row %d column %q: %w", file, ref.Row, text.Col,
                         NewError(message(text))));
    };
    if (ref.Fault == kRefBadText) {
      return fail([&](const CellText& t) {
        Result<SeedReference> parsed = parseSeedReference(t.Raw);
        return parsed ? std::string("invalid seed reference") : parsed.error().Message();
      });
    }
    const bool known = ref.Fault == kRefParsed && !ref.TargetType.IsNone();
    const size_t target = known ? ref.TargetType.pos() : 0;
    if (!known || target >= loaded.FromFile.size() || !loaded.FromFile[target]) {
      return fail([&](const CellText& t) {
        Result<SeedReference> parsed = parseSeedReference(t.Raw);
        return Sprintf(
            "reference %q targets %q which is not file-loaded (row order is non-deterministic "
            "for seedCount-generated entities)",
            t.Raw, parsed ? parsed->Type : std::string_view());
      });
    }
    const model::StateMachine* targetType = cfg.StateMachineAt(ref.TargetType);
    const std::vector<model::EntityHandle>& rows = loaded.Handles[target];
    if (rows.empty()) {
      return fail([&](const CellText& t) {
        return Sprintf("reference %q targets %q which has no loaded instances", t.Raw,
                       targetType->Name);
      });
    }
    // The slot's declared type, in the referring type's partition: anything else would let
    // one partition's thread write into another's archetypes.
    const model::StateMachine* owner = cfg.StateMachineAt(ref.Handle.MachineIdx);
    const model::ReferenceSlot* slot =
        owner != nullptr ? model::At(owner->ReferenceSlots, ref.SlotIdx) : nullptr;
    if (slot == nullptr || slot->EntityIdx != ref.TargetType) {
      const model::StateMachine* declared =
          slot != nullptr ? cfg.StateMachineAt(slot->EntityIdx) : nullptr;
      return fail([&](const CellText& t) {
        return Sprintf("reference %q targets %q, but slot %q refers to %q", t.Raw,
                       targetType->Name, slot != nullptr ? slot->Name : std::string(),
                       declared != nullptr ? declared->Name : std::string());
      });
    }
    if (partitionOf(ref.Handle.MachineIdx) != partitionOf(ref.TargetType)) {
      return fail([&](const CellText& t) {
        return Sprintf("reference %q targets %q, which runs in another partition", t.Raw,
                       targetType->Name);
      });
    }
    if (ref.TargetRow < 0 || ref.TargetRow >= static_cast<int64_t>(rows.size())) {
      return fail([&](const CellText& t) {
        return Sprintf("reference %q row index %d out of range (type %q has %d rows)", t.Raw,
                       ref.TargetRow, targetType->Name, static_cast<int64_t>(rows.size()));
      });
    }
    st.SetReference(ref.Handle, ref.SlotIdx, rows[static_cast<size_t>(ref.TargetRow)]);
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
  loaded.Handles.resize(cfg.StateMachines.size());
  loaded.FromFile.assign(cfg.StateMachines.size(), false);
  std::vector<seedRefCell> refs;
  for (const std::string& name : cfg.Plan.SeedTypes) {
    const model::StateMachine* sm = cfg.GetStateMachine(name);
    if (sm == nullptr) return Fail(Errorf("seed type %q not found in config", name));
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
    Result<SeedFileResult> res = seedFromFile(st, cfg, *sm, file.Path, fileIndex, reader);
    if (!res) {
      log::Warn("seed file failed validation, falling back to count", "machine", name, "file",
                sm->LoadFile, "error", res.error());
      if (Status s = byCount(); !s) return s;
      continue;
    }
    loaded.Files.push_back(file.Path);
    const size_t t = cfg.StateMachineIndex.find(name)->second.pos();
    const int64_t rows = static_cast<int64_t>(res->Handles.size());
    loaded.Handles[t] = std::move(res->Handles);
    loaded.FromFile[t] = true;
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
