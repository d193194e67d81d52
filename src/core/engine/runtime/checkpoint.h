// Engine checkpoints: everything an engine experiment needs to continue later, in one
// directory, and the experiment rebuilt from it.
//
//   dir/manifest.json, dir/<type>.arrow, dir/<type>.strings.arrow   the entity store
//   dir/scheduling.json    turns, loop counts, the message-id counter, the future queues
//   dir/retired/*.parquet  copies of the retired Parquet files (segmented stores only)
//
// WriteCheckpoint refuses unless every partition's cascade is empty; ReadCheckpoint restores
// the store through the store readers, assembles the engine around it, restores the
// scheduling state, rebuilds the wake heaps (event clock) or worklists (tick clock) and
// checks every handle of the restored state.
//
// Both run on the caller's thread while no run of the experiment is in progress; neither
// takes a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/runtime/experiment.h"
#include "platform/errors/errors.h"

namespace fen::runtime {

inline constexpr int64_t kSchedulingFormatVersion = 2;
inline constexpr const char* kSchedulingFile = "scheduling.json";
inline constexpr const char* kRetiredDir = "retired";

// --- "scheduling.json", fields in file order ---

struct handleJSON {
  int64_t MachineIdx = 0;
  int64_t Row = 0;
  friend bool operator==(const handleJSON&, const handleJSON&) = default;
};

struct payloadValueJSON {
  int64_t Kind = 0;
  int64_t Taxonomy = 0;
  int64_t I = 0;
  double F = 0;
  uint64_t D = 0;
  friend bool operator==(const payloadValueJSON&, const payloadValueJSON&) = default;
};

struct messageJSON {
  int64_t ID = 0;
  int64_t NameIdx = 0;
  handleJSON Sender;
  std::vector<payloadValueJSON> Payload;
  bool PayloadNull = true;  // written as null (an envelope without a message)
  friend bool operator==(const messageJSON&, const messageJSON&) = default;
};

struct envelopeJSON {
  handleJSON Recipient;
  int64_t Depth = 0;
  int64_t When = 0;
  messageJSON Message;
  friend bool operator==(const envelopeJSON&, const envelopeJSON&) = default;
};

struct partitionState {
  int64_t ID = 0;
  int64_t Turn = 0;
  int64_t Loops = 0;
  std::vector<envelopeJSON> FutureQueue;  // the heap's array order
  friend bool operator==(const partitionState&, const partitionState&) = default;
};

struct schedulingState {
  int64_t FormatVersion = 0;
  int64_t Turn = 0;
  int64_t CascadeLoopsDetected = 0;
  int64_t MessageIDCounter = 0;
  std::vector<partitionState> Partitions;
  friend bool operator==(const schedulingState&, const schedulingState&) = default;
};

// --- typed errors ---

// A "scheduling.json" of a format version this reader does not know.
struct SchedulingFormatMismatchError {
  int64_t Want = 0;
  int64_t Got = 0;
  std::string Error() const;
};

// A restored handle that points outside the store. RowCount is -1 when the handle's type
// index names no archetype.
struct RestoredHandleRangeError {
  std::string Source;
  EntityHandle Handle;
  int64_t MachineCount = 0;
  int64_t RowCount = 0;
  std::string Error() const;
};

// A saved partition whose id differs from the plan's partition in the same position.
struct PartitionIdentityMismatchError {
  int64_t Index = 0;
  int64_t Want = 0;
  int64_t Got = 0;
  std::string Error() const;
};

// Writes the store, "scheduling.json" and (segmented) the retired Parquet copies into dir,
// creating it. Removes an earlier "manifest.json" and "scheduling.json" of dir before writing
// anything, so a rewrite cut short never pairs new files with old ones. Changes nothing in
// the experiment; on failure the files already written stay.
[[nodiscard]] Status WriteCheckpoint(const Experiment* e, const std::string& dir);

// A new engine experiment from dir, restored into cfg (a plan is computed and stored in cfg
// first when it has none). outputs is what a flushing restored experiment streams through.
[[nodiscard]] Result<std::unique_ptr<Experiment>> ReadCheckpoint(
    const std::string& dir, const std::shared_ptr<const model::Config>& cfg, Outputs outputs = {});

namespace checkpoint_internal {

// The JSON text of a scheduling state: two-space indent, keys in field order, no final
// newline. Fails for a payload float that is not finite.
[[nodiscard]] Result<std::string> encodeSchedulingState(const schedulingState& s);
// Decodes the text (unknown keys ignored, missing ones zero, null lists empty); does not
// check the version.
[[nodiscard]] Result<schedulingState> decodeSchedulingState(std::string_view text);

envelopeJSON envelopeToJSON(const Envelope& env);
Envelope envelopeFromJSON(const envelopeJSON& j);

}  // namespace checkpoint_internal

}  // namespace fen::runtime
