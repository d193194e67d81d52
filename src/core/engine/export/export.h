// Whole-experiment exports: every entity type's table as CSV or Parquet files, the DuckDB
// database "dataset.duckdb" built from the Parquet tables and the event log by the
// `duckdb` program, and the event log as Arrow IPC, Parquet, CSV or JSON lines.
//
// Namespace fen::exports (the folder's own name is a C++ keyword).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/store.h"
#include "platform/arrow/array.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/json/json.h"

namespace fen::exports {

// The DuckDB client's sentinel, the very same value: "duckdb CLI not found on PATH".
const Error& ErrDuckDBNotFound();

// One CSV (or Parquet) file per entity type with rows, in dir; the paths in configuration
// order. The store must be the archetype store.
[[nodiscard]] Result<std::vector<std::string>> WriteCSV(const store::EntityStore* s,
                                                        const model::Config* cfg,
                                                        const std::string& dir,
                                                        bool includeSystem);
[[nodiscard]] Result<std::vector<std::string>> WriteParquet(const store::EntityStore* s,
                                                            const model::Config* cfg,
                                                            const std::string& dir,
                                                            bool includeSystem);

// Builds dbPath anew from the Parquet files WriteParquet wrote (deleted once imported) and
// the event log (when it exists), one `duckdb` process per statement. A failed import stops
// nothing; all failures come back together. progress null: standard output.
[[nodiscard]] Status ConvertToDuckDB(std::stop_token stop, const model::Config* cfg,
                                     const std::vector<std::string>& parquetPaths,
                                     const std::string& eventLogPath, bool includeSystem,
                                     const std::string& dbPath, io::Writer* progress = nullptr);

// --- the event log ---

// One decoded line of the event log.
struct EventLogEntry {
  int64_t Partition = 0;
  int64_t Turn = 0;
  uint64_t Seq = 0;
  std::string Timestamp;
  std::string EntityType;
  std::string InstanceID;
  std::string ActionType;
  std::string Operator;
  std::string EventName;
  std::string MessageName;
  std::string FromState;
  std::string ToState;
  std::vector<std::pair<std::string, json::Value>> Fields;  // as in the line
  std::vector<std::pair<std::string, std::string>> ReferenceIDs;
  std::string TargetEntityType;
  std::string TargetInstanceID;
};

// Whether an entry goes into the output; empty: every entry.
using EventPredicate = std::function<bool(const EventLogEntry&)>;

// The fifteen-column table of the log (an absent log is an empty table): Arrow and Parquet
// in batches of at most 65,536 entries, CSV entry by entry. A missing log writes the empty
// table; output written before a failure stays in the destination, which is never closed.
[[nodiscard]] Status WriteEventLogArrow(const std::string& logPath, const EventPredicate& pred,
                                        arrow::MemoryPool* mem, io::Writer* w);
[[nodiscard]] Status WriteEventLogParquet(const std::string& logPath, const EventPredicate& pred,
                                          arrow::MemoryPool* mem, io::Writer* w);
[[nodiscard]] Status WriteEventLogCSV(const std::string& logPath, const EventPredicate& pred,
                                      io::Writer* w);
// The log's own lines: all bytes unchanged without a predicate, else each selected line
// followed by one line feed. A missing log writes nothing.
[[nodiscard]] Status WriteEventLogJSONL(const std::string& logPath, const EventPredicate& pred,
                                        io::Writer* w);

// The event-log table's schema: fifteen non-nullable columns.
arrow::SchemaPtr eventLogSchema();
// The entries of the log that pass the predicate, in file order (the whole log in memory;
// the writers above stream instead).
[[nodiscard]] Result<std::vector<EventLogEntry>> readEventLog(const std::string& logPath,
                                                              const EventPredicate& pred);
// A map column's JSON text: keys in byte order, numbers through 64-bit floats, "<>&"
// escaped; the empty text for an empty map.
[[nodiscard]] Result<std::string> marshalEventMap(
    const std::vector<std::pair<std::string, json::Value>>& m);

namespace exports_internal {
// Decodes one non-empty line of the event log (for the fuzz target).
[[nodiscard]] Status decodeEventLogLine(std::string_view line, EventLogEntry* e);
}  // namespace exports_internal

}  // namespace fen::exports
