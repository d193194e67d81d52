// Saving an entity store into a checkpoint directory and rebuilding it from one.
//
//   dir/manifest.json             the index (manifest.h), written last, read first
//   dir/<type>.arrow              every column of the type's archetype
//   dir/<type>.strings.arrow      the type's dimension registry
//
// Write handles a flat store (one record batch per type), WriteSegmented a segmented one
// (one record batch per live segment; retired segments are carried by the manifest alone).
// Read and ReadSegmented check the manifest against the scenario (version, layout,
// fingerprints, entity types in order) and return a fresh store, or no store and an error.
//
// Everything runs on the caller's thread; the store must not change while it is written.
// Writers delete nothing on failure except an earlier manifest.json, which they remove before
// writing any file, so a directory left by a failed rewrite never reads as a checkpoint.
#pragma once

#include <memory>
#include <string>

#include "core/engine/model/config.h"
#include "core/engine/store/checkpoint/manifest.h"
#include "core/engine/store/store.h"
#include "platform/errors/errors.h"

namespace fen::store::checkpoint {

[[nodiscard]] Status Write(const ArchetypeEntityStore* store, const model::Config* cfg,
                           const std::string& dir);
[[nodiscard]] Status WriteSegmented(const ArchetypeEntityStore* store, const model::Config* cfg,
                                    const std::string& dir);

// The restored store holds cfg's entity types (kept alive by the store) and catalogs.
[[nodiscard]] Result<std::unique_ptr<EntityStore>> Read(
    const std::string& dir, const std::shared_ptr<const model::Config>& cfg);
[[nodiscard]] Result<std::unique_ptr<EntityStore>> ReadSegmented(
    const std::string& dir, const std::shared_ptr<const model::Config>& cfg);

}  // namespace fen::store::checkpoint
