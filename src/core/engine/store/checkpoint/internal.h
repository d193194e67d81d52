// The file-level steps of the checkpoint writers and readers, for the package and its tests.
#pragma once

#include <string>
#include <vector>

#include "core/engine/store/checkpoint/files.h"
#include "core/engine/store/checkpoint/manifest.h"
#include "platform/arrow/array.h"

namespace fen::store::checkpoint {

// The schema comes as its own argument beside the batch. validateRecordSchema in files.h is the
// counterpart that compares a found schema with the wanted one.
[[nodiscard]] Status writeIPCFile(const std::string& path, arrow::MemoryPool* pool,
                                  const arrow::SchemaPtr& schema, const arrow::RecordBatch& batch);
[[nodiscard]] Status writeArchetypeFile(const Archetype* a, arrow::MemoryPool* pool,
                                        const std::string& path);
[[nodiscard]] Status writeStringsFile(const std::vector<std::string>& values,
                                      arrow::MemoryPool* pool, const std::string& path);

// The result has the type of MachineManifest::Segments. CheckpointManifest::Validate wants one
// entry per segment, dropped ones included, so this list must be complete before the manifest can
// be written.
[[nodiscard]] Result<std::vector<SegmentMeta>> writeSegmentedArchetypeFile(const Archetype* a,
                                                                           const std::string& path);
[[nodiscard]] Result<arrow::RecordBatchPtr> buildSegmentRecord(const Archetype& a,
                                                               const arrow::SchemaPtr& schema,
                                                               int64_t lo, int64_t hi,
                                                               arrow::MemoryPool* pool);

// Fails on a row's state_idx past the machine's states (a negative one means no state).
[[nodiscard]] Status checkStateIdx(std::span<const int32_t> stateIdx,
                                   const model::StateMachine& machine);
// mm is passed by value: whatever is done to it here does not reach the caller's manifest.
[[nodiscard]] Status restoreArchetypeFile(Archetype* arch, const model::StateMachine& machine,
                                          const std::string& path, arrow::MemoryPool* mem,
                                          MachineManifest mm);
[[nodiscard]] Result<std::vector<std::string>> readDimensionValues(const std::string& path,
                                                                   arrow::MemoryPool* mem);
// values is an in-out list, so one list can be carried through several batches.
[[nodiscard]] Status appendStringsRecord(const arrow::RecordBatch& batch,
                                         std::vector<std::string>& values);
// An mm from ReadManifest under the segmented layout has a SegShift of 1 to 31 and exactly as many
// Segments as TotalCount needs. One built by hand has only what its builder ensured.
[[nodiscard]] Status restoreSegmentedArchetype(Archetype* arch, const model::StateMachine& machine,
                                               const std::string& path, arrow::MemoryPool* mem,
                                               MachineManifest mm);
// cols owns its values, so the record batch they were decoded from need not be alive any more.
[[nodiscard]] Status fillLiveSegment(Archetype* arch, const model::StateMachine& machine,
                                     int64_t segment, const archetypeColumns& cols);

}  // namespace fen::store::checkpoint
