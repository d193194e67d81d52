/*
 * Turns rows of one archetype into named cells of typed values for export. The constructor settles
 * once how each exported field and reference slot is read, and groups these sources under their
 * names, sorted. Reading a row then walks a name's sources from the last added to the first and
 * takes the first that yields a cell. Reads fill scratch strings, label memos and target prefixes
 * kept in the layout, so one layout must not be read by two threads at once.
 */
#include "core/engine/store/rowexport.h"

#include <algorithm>
#include <charconv>
#include <map>

namespace fen::store {

namespace {

// Drops the blanks of a type name and closes it with a dash: "Sales Order" gives "SalesOrder-".
std::string idPrefix(std::string_view typeName) {
  std::string p;
  p.reserve(typeName.size() + 1);
  for (char c : typeName) {
    if (c != ' ') p.push_back(c);
  }
  p.push_back('-');
  return p;
}

ExportLayout::Cell intCell(int64_t v) {
  ExportLayout::Cell c;
  c.kind = ExportLayout::Cell::Kind::kInt;
  c.i = v;
  return c;
}
ExportLayout::Cell floatCell(double v) {
  ExportLayout::Cell c;
  c.kind = ExportLayout::Cell::Kind::kFloat;
  c.d = v;
  return c;
}
// The ordinal is the number the text stands for within its source; -1 marks a text that has none
// to offer.
ExportLayout::Cell textCell(std::string_view v, int64_t ordinal = -1) {
  ExportLayout::Cell c;
  c.kind = ExportLayout::Cell::Kind::kText;
  c.text = v;
  c.ordinal = ordinal;
  return c;
}

// Catalog rows whose texts are kept; a number past it is resolved on every read.
constexpr int64_t kLabelMemo = int64_t{1} << 16;

}  // namespace

ExportLayout::ExportLayout(const ArchetypeEntityStore& s, model::EntityTypeIdx t,
                           bool includeSystem)
    : s_(&s), a_(s.archetype(t)) {
  // An unknown type leaves keys_ empty, so ReadRow then writes nothing.
  if (a_ == nullptr) return;
  const model::StateMachine& m = a_->Machine();
  prefix_ = idPrefix(m.Name);
  targetPrefixes_.resize(static_cast<size_t>(s.NumTypes()));
  targetPrefixMade_.assign(static_cast<size_t>(s.NumTypes()), 0);
  // The order ExportFields writes the entries in; the map then sorts them by name.
  std::map<std::string, std::vector<int32_t>, std::less<>> byName;
  // A name added twice keeps both sources in order of addition. With a field "owner_id" and a
  // reference slot "owner", the slot comes later and is tried first.
  auto add = [&](std::string name, source src) {
    sources_.push_back(src);
    byName[std::move(name)].push_back(static_cast<int32_t>(sources_.size() - 1));
  };
  if (includeSystem) add("StateMachine", source{source::Kind::kMachine, {}, nullptr, nullptr, 0});
  // Fields and their slots are matched by position, so the walk stops at the shorter of the two.
  const size_t n = std::min(m.Fields.size(), m.FieldMapping.size());
  const ArchetypeEntityStore::TaxonomyMap* taxonomy = s.taxonomy();
  for (size_t f = 0; f < n; ++f) {
    const model::Field& field = m.Fields[f];
    // The ID is exported even when system fields are left out.
    if (field.IsSystem && !includeSystem && field.Name != "ID") continue;
    const model::FieldSlot& slot = m.FieldMapping[f];
    source src;
    src.col = slot.SliceIndex;
    switch (slot.ValueType) {
      case model::ValueTypeEnum::kInt:
        if (field.Name == "ID") {
          src.kind = source::Kind::kID;
        } else if (!field.TaxonomyName.empty() && taxonomy != nullptr) {
          // A taxonomy that is not there leaves the number, as a value out of its range does.
          auto it = taxonomy->find(field.TaxonomyName);
          if (it != taxonomy->end()) {
            src.kind = source::Kind::kTaxonomy;
            // Points into the store's taxonomy map, which must stay in place as long as this
            // layout is used.
            src.values = &it->second.Values;
          }
        } else if (!field.CatalogName.empty() && field.Func == "random" &&
                   s.catalogs() != nullptr) {
          src.kind = source::Kind::kCatalog;
          src.field = &field;
        }
        break;
      case model::ValueTypeEnum::kFloat:
        src.kind = source::Kind::kFloat;
        break;
      case model::ValueTypeEnum::kDimension:
        src.kind = source::Kind::kDimension;
        break;
    }
    add(field.Name, src);
  }
  const auto& slots = m.ReferenceSlots;
  for (size_t sl = 0; sl < slots.size() && sl < a_->refs_.size(); ++sl) {
    add(slots[sl].Name + "_id", source{source::Kind::kRef, {}, nullptr, nullptr, sl});
  }
  // Maps a source to its label memo; only catalog sources have one. With catalog sources at 1 and
  // 4 of five, labelOf_ is {0, 0, 0, 0, 1}; the other zeros are not read.
  labelOf_.assign(sources_.size(), 0);
  // One string per source, so that a text made for one cell does not overwrite another of the same
  // row.
  scratch_.resize(sources_.size());
  for (size_t i = 0; i < sources_.size(); ++i) {
    if (sources_[i].kind != source::Kind::kCatalog) continue;
    labelOf_[i] = labels_.size();
    labels_.emplace_back();
    labelMade_.emplace_back();
  }
  keys_.reserve(byName.size());
  for (auto& [name, list] : byName) keys_.push_back(Key{name, std::move(list)});
}

// The prefix must end in its dash. Numbers are padded to eight digits and longer ones are kept
// whole: "Child-" with 42 gives "Child-00000042".
std::string_view ExportLayout::displayID(std::string_view prefix, int64_t id, std::string& out) {
  if (id < 0) {
    // The padded form of a negative number keeps its sign first: left to the formatter.
    out = FormatID(std::string_view(prefix).substr(0, prefix.size() - 1), id);
    return out;
  }
  out.assign(prefix);
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, id);
  const size_t digits = static_cast<size_t>(r.ptr - buf);
  if (digits < 8) out.append(8 - digits, '0');
  out.append(buf, digits);
  return out;
}

// The result may point into scratch or into a memo that moves when it grows, so it holds only
// until the next read of the same source.
std::string_view ExportLayout::catalogLabel(const source& src, int64_t v) {
  // The index comes from the address, so src must be the element of sources_ itself, not a copy.
  const auto si = static_cast<size_t>(&src - sources_.data());
  const size_t at = labelOf_[si];
  if (v < 0 || v >= kLabelMemo) {
    scratch_[si] = model::ResolveCatalogValue(*s_->catalogs(), model::CatalogIdx(v), *src.field);
    return scratch_[si];
  }
  std::vector<std::string>& labels = labels_[at];
  std::vector<uint8_t>& made = labelMade_[at];
  const auto i = static_cast<size_t>(v);
  // The memo grows to the highest number seen: a first read of 500 makes 501 places, of which one
  // is then filled.
  if (i >= made.size()) {
    made.resize(i + 1, 0);
    labels.resize(i + 1);
  }
  // A separate flag, because a label may itself be empty and should not be resolved again.
  if (made[i] == 0) {
    labels[i] = model::ResolveCatalogValue(*s_->catalogs(), model::CatalogIdx(v), *src.field);
    made[i] = 1;
  }
  return labels[i];
}

// Returns false when the source has no entry for this row, which lets the caller try an earlier
// source of the same name; out may have been written by then.
[[gnu::always_inline]] inline bool ExportLayout::readSource(const source& src, int64_t row,
                                                            Cell& out) {
  const Archetype& a = *a_;
  std::string& made = scratch_[static_cast<size_t>(&src - sources_.data())];
  switch (src.kind) {
    case source::Kind::kMachine:
      out = textCell(a.Machine().Name, 0);
      return true;
    case source::Kind::kInt:
      out = intCell(a.liveInt(src.col, row));
      return true;
    case source::Kind::kID:
      out = textCell(displayID(prefix_, a.liveInt(src.col, row), made));
      return true;
    case source::Kind::kTaxonomy: {
      const int64_t v = a.liveInt(src.col, row);
      // A number outside the taxonomy is exported as the plain number.
      if (v >= 0 && v < static_cast<int64_t>(src.values->size())) {
        out = textCell((*src.values)[static_cast<size_t>(v)], v);
      } else {
        out = intCell(v);
      }
      return true;
    }
    case source::Kind::kCatalog: {
      const int64_t v = a.liveInt(src.col, row);
      const std::string_view label = catalogLabel(src, v);
      if (label.empty()) {
        out = intCell(v);
      } else {
        // Only numbers within the memo's range are passed on as ordinals; 70000 still gets its
        // label, but with -1.
        out = textCell(label, v < kLabelMemo && v >= 0 ? v : -1);
      }
      return true;
    }
    case source::Kind::kFloat:
      out = floatCell(a.liveFloat(src.col, row));
      return true;
    case source::Kind::kDimension: {
      const model::DimensionIdx idx = a.liveDimension(src.col, row);
      std::optional<std::string_view> text;
      if (a.DimensionRegistry()) text = a.DimensionRegistry()->Resolve(idx);
      // Without a registry, or when it does not know the index, the archetype builds the text into
      // this source's scratch string.
      if (!text) {
        made = a.resolveDimension(idx);
        text = made;
      }
      out = textCell(*text);
      return true;
    }
    case source::Kind::kRef: {
      // Set first, so that the early returns below show an empty text.
      out = textCell(std::string_view());
      const EntityHandle cell =
          a.refAt(model::ReferenceSlotIdx(static_cast<int64_t>(src.slot)), row);
      if (cell.IsZero()) return true;
      const Archetype* target = s_->archetype(cell.MachineIdx);
      if (target == nullptr) return true;
      // A target type without identifiers leaves the entry out.
      if (target->IDColumn().IsNone()) return false;
      // A target that does not exist, or was retired with its segment, shows empty.
      if (s_->valid(cell) == nullptr || target->RowDropped(cell.Row)) return true;
      const size_t tp = cell.MachineIdx.pos();
      // Prefixes of target types are built when a reference first leads to them, then reused.
      if (targetPrefixMade_[tp] == 0) {
        targetPrefixes_[tp] = idPrefix(target->Machine().Name);
        targetPrefixMade_[tp] = 1;
      }
      out.text =
          displayID(targetPrefixes_[tp], target->liveInt(target->IDColumn(), cell.Row), made);
      return true;
    }
  }
  return false;
}

ExportLayout::Cell ExportLayout::Read(size_t k, int64_t row) {
  const std::vector<int32_t>& list = keys_[k].Sources;
  Cell out;
  // Counts down from the end, so the source added last wins.
  for (size_t i = list.size(); i-- > 0;) {
    if (readSource(sources_[static_cast<size_t>(list[i])], row, out)) return out;
  }
  return Cell{};
}

// cells needs room for at least one cell per key; cell k belongs to keys_[k].
void ExportLayout::ReadRow(int64_t row, std::span<Cell> cells) {
  for (size_t k = 0; k < keys_.size(); ++k) {
    const std::vector<int32_t>& list = keys_[k].Sources;
    Cell& out = cells[k];
    out = Cell{};
    for (size_t i = list.size(); i-- > 0;) {
      if (readSource(sources_[static_cast<size_t>(list[i])], row, out)) break;
      // Clears what a source wrote before it declined, such as the empty text of a reference, so a
      // name without any value ends as a default cell.
      out = Cell{};
    }
  }
}

}  // namespace fen::store
