// The event log: what happened in a run, one JSON object per line. The record
// (EventLogEntry), its line encoding, the writer of one log file (EventLogWriter) that
// stamps every entry with its partition, sequence number and time, the per-partition part
// files and their join into the experiment's combined log.
//
//   auto w = telemetry::NewPartitionEventLogWriter(dir, p, cfg->Timing.get());
//   telemetry::EventLogEntry e;                 // reused: Reset keeps every buffer
//   e.ActionType = "transition"; ...
//   if (Status st = (*w)->Log(e); !st) log::Error(...);   // a lost entry never stops a run
//   ...
//   (*w)->Close();  ConcatenateEventLogs(dir, "event.log", partitions);
//
// Encoding: keys in the record's order, the optional ones left out when empty; "fields",
// "reference_ids" and nested objects in ascending byte order of their keys; no HTML
// escaping (<, > and & as they are); floats in their shortest round-trip form; a float that
// JSON cannot hold (NaN, an infinity) inside "fields" is written as null and the entry kept.
//
// Threads: a writer belongs to one partition's thread and takes no lock. Allocation: once
// the entry's and the writer's buffers have grown, encoding and writing allocate nothing
// (the timestamp text is made once per turn).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/model/runtime.h"
#include "platform/errors/errors.h"

namespace fen::telemetry {

class FieldMap;

// One member of a FieldMap: a key and a plain value, or (Object set) a nested object.
struct FieldItem {
  std::string Key;
  model::Scalar Value;              // none is written as null
  std::unique_ptr<FieldMap> Object;  // kept (emptied) when the item is reused
  bool IsObject = false;
};

// An object of "fields" or "reference_ids": members kept in ascending byte order of their
// keys, a key set twice keeping the last value. Clear empties it but keeps every member's
// storage, so a map refilled with keys and values of the same sizes allocates nothing.
class FieldMap {
 public:
  FieldMap() = default;
  FieldMap(const FieldMap& other);
  FieldMap& operator=(const FieldMap& other);
  FieldMap(FieldMap&&) noexcept = default;
  FieldMap& operator=(FieldMap&&) noexcept = default;

  void Clear() { n_ = 0; }
  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  // Members in key order.
  const FieldItem& operator[](size_t i) const { return items_[i]; }
  const FieldItem* begin() const { return items_.data(); }
  const FieldItem* end() const { return items_.data() + n_; }
  // The member of that key, or nullptr.
  const FieldItem* Find(std::string_view key) const;

  void SetNull(std::string_view key);
  void SetBool(std::string_view key, bool v);
  void SetInt(std::string_view key, int64_t v);
  void SetFloat(std::string_view key, double v);
  void SetString(std::string_view key, std::string_view v);
  void Set(std::string_view key, const model::Scalar& v);
  // The nested object under key (emptied), made when missing.
  FieldMap& SetObject(std::string_view key);

 private:
  // The member for key, inserted in order when missing; its value is left to the caller.
  FieldItem& slot(std::string_view key);

  std::vector<FieldItem> items_;  // [0, n_) in use, sorted by key; the rest spare storage
  size_t n_ = 0;
};

// One line of the event log. The engine keeps one per partition and refills it; Reset
// empties every member and keeps the storage.
struct EventLogEntry {
  int64_t Partition = 0;    // stamped by the writer
  int64_t Turn = 0;
  uint64_t Seq = 0;         // stamped by the writer
  std::string Timestamp;    // stamped by a writer with timing; left out when empty
  std::string EntityType;
  std::string InstanceID;
  std::string ActionType;
  std::string Operator;
  std::string EventName;
  std::string MessageName;
  std::string FromState;
  std::string ToState;
  FieldMap Fields;
  FieldMap ReferenceIDs;  // slot name -> display ID (text values)
  std::string TargetEntityType;
  std::string TargetInstanceID;

  void Reset();
};

// Appends the entry as one JSON line (with its line feed) to out. Allocates only when out
// must grow.
void AppendEventLogLine(std::string* out, const EventLogEntry& entry);

// Reads one line of the log back (the line feed optional). Unknown keys are skipped;
// "fields" values come back as integers, floats, texts, booleans, null or (objects, lists)
// decoded JSON values.
Result<EventLogEntry> ParseEventLogLine(std::string_view line);

// One open event-log file.
class EventLogWriter {
 public:
  ~EventLogWriter();
  EventLogWriter(const EventLogWriter&) = delete;
  EventLogWriter& operator=(const EventLogWriter&) = delete;

  // Stamps the entry (partition, the next sequence number, taken even when the write fails,
  // and with timing the turn's time) and writes it with one write. Returns the write's error.
  [[nodiscard]] Status Log(EventLogEntry& entry);
  // Closes the file; later Logs fail. Returns the close's error.
  [[nodiscard]] Status Close();

  uint64_t LastSeq() const { return seq_; }
  int64_t Partition() const { return partition_; }
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<EventLogWriter>> openEventLogWriter(
      std::string_view dir, std::string_view fileName, const model::TimingConfig* timing,
      int64_t partition);
  EventLogWriter() = default;

  int fd_ = -1;
  std::string path_;
  std::optional<model::TimingConfig> timing_;
  int64_t partition_ = 0;
  uint64_t seq_ = 0;
  std::string buf_;  // the encoded line, reused
  // The last turn whose time was formatted, and its text (empty: the time overflows).
  int64_t stampTurn_ = 0;
  bool stampValid_ = false;
  std::string stamp_;
};

// The part file of a partition: "event_log.part%d.jsonl".
std::string PartitionEventLogName(int64_t partition);

// Opens (creating, mode 0644; the directory 0755 when missing) a log file for appending and
// continues its numbering after lastEventSeq. timing may be null (no "timestamp").
// Errors: "creating output directory: %w", "reading last event seq of %s: %w",
// "opening event log: %w".
Result<std::unique_ptr<EventLogWriter>> openEventLogWriter(std::string_view dir,
                                                           std::string_view fileName,
                                                           const model::TimingConfig* timing,
                                                           int64_t partition);
// openEventLogWriter on the partition's part file; errors wrapped in
// "opening partition event log: %w".
Result<std::unique_ptr<EventLogWriter>> NewPartitionEventLogWriter(
    std::string_view dir, int64_t partition, const model::TimingConfig* timing);

// Rewrites the combined log from the part files of partitions 0 .. n-1 in order, closes it
// and checks the close, then removes the parts. A failure leaves every part file in place:
// "creating %s: %w", "opening partition %d event log: %w", "copying partition %d event
// log: %w", "closing %s: %w", "removing partition %d event log: %w".
[[nodiscard]] Status ConcatenateEventLogs(std::string_view dir, std::string_view combinedName,
                                          int64_t partitions);

// The "seq" of the last complete line of the file that parses (0 for a missing or empty
// file, or none that parses). Reads the last 64 KiB, and further back, doubling, only while
// the part read holds no complete line that parses.
Result<uint64_t> lastEventSeq(const std::string& path);

namespace telemetry_internal {
// Test hook: when set, called in place of close(2) on the combined file of a
// concatenation; a non-zero result is the errno of a failed close. Not thread-safe.
void SetCombinedCloseHook(int (*hook)(int fd));
}  // namespace telemetry_internal

}  // namespace fen::telemetry
