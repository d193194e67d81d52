// Seeding: the initial population of an experiment. Every seed-root entity type of the plan
// is seeded from its CSV seed file (exact rows: states, identifiers, field values and
// Entity[row] references between seeded entities) or, without a usable file, by creating a
// number of entities in its initial state. Every seeded entity is created pending.
//
//   if (Status st = seed::SeedAll(store, *cfg, seedCount, scenarioDir, noSeedFiles); !st)
//     return Fail(Errorf("new experiment: seeding: %w", st.error()));
//
// A seed file is read twice, record by record, never held whole: the first pass checks every
// row, the second creates the entities, so a file that fails leaves no entity behind and the
// type is seeded by count instead; should the file change between the readings, what the
// second created is taken back before counting. Memory beyond the created rows: the
// entities' first handle (a list should the store hand out rows apart), the set of
// identifiers, one compact record per reference cell not set at once, one CSV record and the
// reader's buffer. References are resolved after every type is seeded; a bad reference stops
// seeding. A reference must name the slot's own type, in the referring type's partition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/store.h"
#include "platform/errors/errors.h"
#include "platform/files/files.h"

namespace fen::seed {

// Seeds every seed type of the plan, in plan order. defaultCount is used for a type whose
// spawn policy gives no positive seed count; dir locates seed files; with noSeedFiles set
// every type is seeded by count. Errors: "no seed types found (every machine is spawned by
// another)", "seed type %q not found in config", "seeding %q: %w", and the reference errors.
[[nodiscard]] Status SeedAll(store::EntityStore& st, const model::Config& cfg,
                             int64_t defaultCount, std::string_view dir, bool noSeedFiles,
                             const files::Reader& reader = files::Disk());

// Creates count pending entities of the type in its initial state, their fields sampled
// from cfg. The engine's SeedInstances calls this. "seed type %q not found in config" for an
// unknown name.
[[nodiscard]] Status seedInstances(store::EntityStore& st, const model::Config& cfg,
                                   std::string_view typeName, int64_t count);

// The entities a seed file created, in file order. The store hands out consecutive rows, kept
// as the first handle and their number; a list is made only should the rows lie apart.
class SeedRows {
 public:
  void Add(model::EntityHandle h) {
    if (list_.empty() && count_ > 0 && h.MachineIdx == first_.MachineIdx &&
        h.Row == first_.Row + count_) {
      ++count_;
    } else {
      AddApart(h);
    }
  }
  // The i-th entity, i from 0 to size() - 1.
  model::EntityHandle At(int64_t i) const {
    return list_.empty() ? model::EntityHandle{first_.MachineIdx, first_.Row + i}
                         : list_[static_cast<size_t>(i)];
  }
  int64_t size() const {
    return list_.empty() ? count_ : static_cast<int64_t>(list_.size());
  }

 private:
  void AddApart(model::EntityHandle h);
  model::EntityHandle first_;
  int64_t count_ = 0;
  std::vector<model::EntityHandle> list_;
};

// TargetType codes of a reference cell whose text gave no type.
inline constexpr int32_t kRefBadText = -1;      // not Entity[row]
inline constexpr int32_t kRefUnknownType = -2;  // names no entity type

// One reference cell read from a seed file and resolved after every file, in 32 bytes: the
// referring entity (data row Row, from 1, of file File: its entity is row Row - 1 of that
// file's SeedRows), the slot, and the target as parsed (type index, or a code above; the
// 0-based row). The column is kept, so the cell's texts are read again only to report it.
struct seedRefCell {
  int64_t Row = 0;
  int64_t TargetRow = 0;
  int32_t Slot = 0;
  int32_t TargetType = kRefBadText;
  int32_t File = 0;  // index into the files read
  int32_t Col = 0;   // column in that file's header

  model::ReferenceSlotIdx SlotIdx() const { return model::ReferenceSlotIdx(Slot); }
  // None for a code.
  model::EntityTypeIdx Target() const {
    return TargetType >= 0 ? model::EntityTypeIdx(TargetType) : model::kNoEntityType;
  }
};

// What a seed file gave: its entities in file order and the reference cells left for after
// every file. A reference to an entity of the same file created before it, through a slot
// aimed at the file's own type, passes every test and is set at once instead.
struct SeedFileResult {
  SeedRows Handles;
  std::vector<seedRefCell> Refs;
};

// Reads a seed file of type sm (checking every row before creating any entity) and creates
// its entities. Should the second reading fail (a file that changed in between), the entities
// it created are taken back: a failed file leaves the population it found. fileIndex is
// stored in the reference cells. Errors: the open error unchanged, "reading CSV: %w", "seed
// file has no data rows", "row %d: %w", "row %d: ID %q must be a positive number",
// "duplicate ID %s", "row %d field %q: %w", "the seed file changed while it was read".
Result<SeedFileResult> seedFromFile(store::EntityStore& st, const model::Config& cfg,
                                    const model::StateMachine& sm, const std::string& path,
                                    int32_t fileIndex,
                                    const files::Reader& reader = files::Disk());

// Parses "Entity[row]": the type name and the row. Errors: "invalid seed reference %q:
// expected Entity[row] format", "... empty entity type", "... row index %q is not an
// integer".
struct SeedReference {
  std::string_view Type;
  int64_t Row = 0;
};
Result<SeedReference> parseSeedReference(std::string_view text);

}  // namespace fen::seed
