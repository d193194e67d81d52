// ExportFields of one entity type laid out once, for readers that write many rows (a page of
// a listing) and want no map per row.
//
//   store::ExportLayout lay(s, t, includeSystem);
//   for (int64_t row : rows)
//     for (size_t k = 0; k < lay.Keys().size(); ++k) {
//       const store::ExportLayout::Cell c = lay.Read(k, row);   // kAbsent: no such entry
//       ...                                                      // lay.Keys()[k].Name
//     }
//
// The keys come in the map's order (bytewise), and a row's cells are the entries that
// ExportFields(EntityHandle{t, row}, includeSystem) holds, with the same values: the display ID
// for "ID" and for a reference slot's "<slot>_id", a taxonomy value's or catalog row's text,
// a dimension's text. Every lookup by name is done when the layout is made; reading a cell
// allocates nothing but the first use of a catalog row's text, and a text made for a cell (a
// display ID) lives in the layout until the same key is read again.
//
// A layout reads the store it was made from, which must outlive it and must not change while
// it reads (as for ExportFields). One layout serves one thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/store.h"

namespace fen::store {

class ExportLayout {
 public:
  struct Cell {
    enum class Kind : uint8_t { kAbsent, kInt, kFloat, kText };
    Kind kind = Kind::kAbsent;
    int64_t i = 0;
    double d = 0;
    std::string_view text;
    // For a text taken from a fixed list (a taxonomy's values, a catalog's rows, the type's
    // name), its place in that list, the same for every row showing that text under this
    // key: a reader may keep its own form of each. -1 for a text made for the row.
    int64_t ordinal = -1;
  };
  struct Key {
    std::string Name;
    // Where the entry may come from, in the order ExportFields writes them: the last one that
    // gives a value for a row holds (a field and a reference slot can share a name).
    std::vector<int32_t> Sources;
  };

  // A layout of type t (no keys for a bad index).
  ExportLayout(const ArchetypeEntityStore& s, model::EntityTypeIdx t, bool includeSystem);

  const std::vector<Key>& Keys() const { return keys_; }
  // Key k of the row. The row must be one of the type's rows and not in a retired segment
  // (ExportFields answers nothing there).
  // Every key of the row at once: cells[k] for key k (cells holds Keys().size() cells).
  void ReadRow(int64_t row, std::span<Cell> cells);
  Cell Read(size_t k, int64_t row);

 private:
  // One place a value comes from.
  struct source {
    enum class Kind : uint8_t {
      kMachine,
      kInt,
      kID,
      kTaxonomy,
      kCatalog,
      kFloat,
      kDimension,
      kRef
    };
    Kind kind = Kind::kInt;
    model::SlotIdx col;                                // the column, for the field kinds
    const std::vector<std::string>* values = nullptr;  // kTaxonomy: the taxonomy's values
    const model::Field* field = nullptr;               // kCatalog
    size_t slot = 0;                                   // kRef
  };
  bool readSource(const source& src, int64_t row, Cell& out);
  std::string_view catalogLabel(const source& src, int64_t v);
  std::string_view displayID(std::string_view prefix, int64_t id, std::string& out);

  const ArchetypeEntityStore* s_ = nullptr;
  const Archetype* a_ = nullptr;
  std::vector<source> sources_;
  std::vector<Key> keys_;
  std::string prefix_;  // the display ID's prefix of the type: its name without spaces, "-"
  std::vector<std::string> targetPrefixes_;  // per type of the store, made on first use
  std::vector<uint8_t> targetPrefixMade_;
  // Per catalog source, the catalog rows' texts met so far (empty: no text, the number shows).
  std::vector<std::vector<std::string>> labels_;
  std::vector<std::vector<uint8_t>> labelMade_;
  std::vector<size_t> labelOf_;       // per source: its index in labels_
  std::vector<std::string> scratch_;  // per source: the text last made for it
};

}  // namespace fen::store
