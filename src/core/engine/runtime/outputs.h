// The outputs a run writes through, passed in when the experiment is made: the event and
// decision log writers (with their per-partition part files and the join of those into the
// experiment's logs) and the held-open Parquet writer set of a flushing run. The packages
// that write those files implement these interfaces; the engine only calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/store.h"
#include "core/engine/telemetry/decisionlog.h"
#include "core/engine/telemetry/eventlog.h"
#include "platform/arrow/array.h"
#include "platform/errors/errors.h"

namespace fen::runtime {

// One open event-log writer: the experiment's own file or a partition's part file. Used by
// one thread at a time.
class EventLogWriter {
 public:
  virtual ~EventLogWriter() = default;
  // Writes the entity-created entry of h at turn (built from the store and the scenario).
  [[nodiscard]] virtual Status LogEntityCreated(store::ArchetypeEntityStore& store,
                                                model::EntityHandle h, int64_t turn,
                                                const model::Config& cfg) = 0;
  // Writes one entry the engine built (the writer stamps partition, sequence and time). A
  // writer that records only creations may ignore it.
  [[nodiscard]] virtual Status Log(telemetry::EventLogEntry& entry) {
    (void)entry;
    return Ok();
  }
  // Closes the file; a writer without a file gives the invalid-argument error.
  [[nodiscard]] virtual Status Close() = 0;
};

// One open decision-log writer.
class DecisionLogWriter {
 public:
  virtual ~DecisionLogWriter() = default;
  // Writes one entry as one line. A writer that records nothing may ignore it.
  [[nodiscard]] virtual Status WriteEntry(const telemetry::DecisionLogEntry& entry) {
    (void)entry;
    return Ok();
  }
  [[nodiscard]] virtual Status Close() = 0;
};

// How the logs are opened and joined.
class LogBackend {
 public:
  virtual ~LogBackend() = default;
  // The experiment-level writer on dir/name (the directory is made; appends; sequence numbers
  // resume after the file's last entry).
  [[nodiscard]] virtual Result<std::unique_ptr<EventLogWriter>> OpenEventLog(
      const std::string& dir, const std::string& name, const model::Config& cfg) = 0;
  // The part file "event_log.part%d.jsonl" of partition part in dir.
  [[nodiscard]] virtual Result<std::unique_ptr<EventLogWriter>> OpenEventPart(
      const std::string& dir, int64_t part, const model::Config& cfg) = 0;
  [[nodiscard]] virtual Result<std::unique_ptr<DecisionLogWriter>> OpenDecisionLog(
      const std::string& dir, const std::string& name) = 0;
  // The part file "decision_log.part%d.jsonl".
  [[nodiscard]] virtual Result<std::unique_ptr<DecisionLogWriter>> OpenDecisionPart(
      const std::string& dir, int64_t part) = 0;
  // Joins the parts 0 .. parts-1, in order, into dir/name (truncated first), then removes them.
  [[nodiscard]] virtual Status ConcatenateEventLogs(const std::string& dir, const std::string& name,
                                                    int64_t parts) = 0;
  [[nodiscard]] virtual Status ConcatenateDecisionLogs(const std::string& dir,
                                                       const std::string& name, int64_t parts) = 0;
};

// Per-entity-type Parquet files in one directory, opened on first append, appended by row
// ranges, closed together. Appends for different types may run on different threads at
// once; each type only ever from one.
class ParquetWriters {
 public:
  virtual ~ParquetWriters() = default;
  // Appends rows [lo, hi) of the archetype of type machineIdx.
  [[nodiscard]] virtual Status AppendArchetypeRange(int64_t machineIdx, const store::Archetype& a,
                                                    int64_t lo, int64_t hi) = 0;
  // Finishes every opened file; the paths in entity-type order and the first error. A
  // second close returns no paths.
  [[nodiscard]] virtual Result<std::vector<std::string>> Close() = 0;
};

// NewParquetWriters(config, allocator, outputDir, prefix, includeSystem).
using ParquetWritersFactory = std::function<Result<std::unique_ptr<ParquetWriters>>(
    const std::shared_ptr<const model::Config>& cfg, arrow::MemoryPool* mem,
    const std::string& outputDir, const std::string& prefix, bool includeSystem)>;

// What NewExperiment is given. Logs may be null (OpenEventLog and OpenDecisionLog then fail
// with "no log writers configured"); NewParquetWriters may be empty (a flushing run then
// fails before any turn with "open held-open parquet writers: no parquet writer set").
struct Outputs {
  std::shared_ptr<LogBackend> Logs;
  ParquetWritersFactory NewParquetWriters;
};

}  // namespace fen::runtime
