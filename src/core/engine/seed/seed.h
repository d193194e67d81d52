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
// type is seeded by count instead. Memory beyond the created rows: the handles in file order,
// the set of identifiers, one compact record per reference cell, one CSV record and the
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

// One reference cell read from a seed file, resolved after every file: the entity whose
// slot is set, the slot, and the target as parsed (type index, none when the text is no
// Entity[row] or names no type; the 0-based row). Where it was read (file, data row from 1,
// column) is kept as numbers, so the cell's text is read again only to report it.
struct seedRefCell {
  model::EntityHandle Handle;
  model::ReferenceSlotIdx SlotIdx;
  model::EntityTypeIdx TargetType;  // none: see Fault
  int64_t TargetRow = 0;
  int64_t Row = 0;   // the data row of the cell, from 1
  int32_t File = 0;  // index into the files read
  int32_t Col = 0;   // column in that file's header
  uint8_t Fault = 0;  // 0: parsed; else the text does not parse or names no type
};

// What a seed file gave: the entities' handles in file order and its reference cells.
struct SeedFileResult {
  std::vector<model::EntityHandle> Handles;
  std::vector<seedRefCell> Refs;
};

// Reads a seed file of type sm (checking every row before creating any entity) and creates
// its entities. fileIndex is stored in the reference cells. Errors: the open error
// unchanged, "reading CSV: %w", "seed file has no data rows", "row %d: %w",
// "row %d: ID %q must be a positive number", "duplicate ID %s", "row %d field %q: %w".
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
