// The decision log: why each stepped entity did what it did, one JSON object per line (the
// probability row, which candidates passed their conditions, the roll, the chosen column
// and the outcome). Written only when it is turned on; nothing reads it back.
//
//   auto w = telemetry::NewPartitionDecisionLogWriter(dir, p);
//   telemetry::DecisionLogEntry d; ...; (*w)->WriteEntry(d);
//   (*w)->Close();  ConcatenateDecisionLogs(dir, "decision.log", partitions);
//
// Keys in the record's order; every key but partition, turn, entity_type, instance_id,
// state and outcome left out when empty (0, false, "", no elements). Threads: a writer
// belongs to one partition's thread. Allocation: encoding reuses the writer's buffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace fen::telemetry {

// One candidate of a decision.
struct ConditionEvalResult {
  std::string EventName;
  bool Passed = false;
  std::string FailedField;  // left out when empty
};

// One line of the decision log.
struct DecisionLogEntry {
  int64_t Partition = 0;
  int64_t Turn = 0;
  std::string EntityType;
  std::string InstanceID;
  std::string State;
  int64_t Age = 0;
  int64_t AgeKey = 0;
  std::vector<double> OriginalProbabilityRow;
  std::vector<bool> ConditionMask;
  std::vector<ConditionEvalResult> ConditionResults;
  std::vector<double> ProbabilityRow;
  double RngRoll = 0;
  int64_t SelectedColumn = 0;
  std::string SelectedEvent;
  bool ConditionsPassed = false;
  bool FallbackToStay = false;
  std::string Outcome;
  std::string MessageName;
  std::string SelectorKind;
};

// Appends the entry as one JSON line to out. Fails ("json: unsupported value: NaN") when a
// float is NaN or infinite; out is then left as it was.
[[nodiscard]] Status AppendDecisionLogLine(std::string* out, const DecisionLogEntry& entry);

// One open decision-log file.
class DecisionLogWriter {
 public:
  ~DecisionLogWriter();
  DecisionLogWriter(const DecisionLogWriter&) = delete;
  DecisionLogWriter& operator=(const DecisionLogWriter&) = delete;

  // Writes the entry as one line with a single write.
  [[nodiscard]] Status WriteEntry(const DecisionLogEntry& entry);
  [[nodiscard]] Status Close();
  const std::string& Path() const { return path_; }

 private:
  friend Result<std::unique_ptr<DecisionLogWriter>> openDecisionLogWriter(
      std::string_view dir, std::string_view fileName, std::string_view openWords);
  DecisionLogWriter() = default;

  int fd_ = -1;
  std::string path_;
  std::string buf_;
};

// The part file of a partition: "decision_log.part%d.jsonl".
std::string PartitionDecisionLogName(int64_t partition);

// Opens (creating, mode 0644; the directory 0755 when missing) a log file for appending.
// Errors: "creating output directory: %w", "opening decision log: %w".
Result<std::unique_ptr<DecisionLogWriter>> NewDecisionLogWriter(std::string_view dir,
                                                                std::string_view fileName);
// The same on the partition's part file; "opening partition decision log: %w".
Result<std::unique_ptr<DecisionLogWriter>> NewPartitionDecisionLogWriter(std::string_view dir,
                                                                         int64_t partition);
Result<std::unique_ptr<DecisionLogWriter>> openDecisionLogWriter(std::string_view dir,
                                                                 std::string_view fileName,
                                                                 std::string_view openWords);

// As ConcatenateEventLogs, with "decision log" in its messages.
[[nodiscard]] Status ConcatenateDecisionLogs(std::string_view dir, std::string_view combinedName,
                                             int64_t partitions);

}  // namespace fen::telemetry
