/*
 * Encodes decision entries as JSON lines and appends them to a file held open by a writer. The
 * encoder builds each line by hand in a string, using small helpers that put the comma and key
 * before a value and skip values that are empty. A writer encodes into its own buffer first and
 * passes the text to the file only when the whole entry could be encoded. Both public openers go
 * through one function that makes the directory, opens the file and hands the descriptor to a new
 * writer. Part files get their names from one function, which the joining step uses as well.
 */
#include "core/engine/telemetry/decisionlog.h"

#include <unistd.h>

#include <cmath>
#include <utility>

#include "core/engine/telemetry/logfile.h"
#include "platform/text/text.h"

namespace fen::telemetry {

namespace {

// The leading comma means a member must already stand before this one, which is why the encoder
// writes partition by hand at the start. The key is not escaped, so it has to be plain text.
void Key(std::string* out, std::string_view key) {
  out->push_back(',');
  out->push_back('"');
  out->append(key);
  out->append("\":");
}

void Text(std::string* out, std::string_view key, std::string_view v) {
  Key(out, key);
  logfile::AppendString(out, v);
}

void OptionalText(std::string* out, std::string_view key, std::string_view v) {
  if (!v.empty()) Text(out, key, v);
}

void OptionalInt(std::string* out, std::string_view key, int64_t v) {
  if (v == 0) return;
  Key(out, key);
  logfile::AppendInt(out, v);
}

void OptionalTrue(std::string* out, std::string_view key, bool v) {
  if (!v) return;
  Key(out, key);
  out->append("true");
}

// False for a float JSON cannot hold.
bool OptionalFloats(std::string* out, std::string_view key, const std::vector<double>& row) {
  // An empty row counts as success and writes no key, so false is left to mean a number that could
  // not be written.
  if (row.empty()) return true;
  Key(out, key);
  out->push_back('[');
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) out->push_back(',');
    // On failure the key, the bracket and the earlier numbers stay in out. The caller has to cut
    // them off.
    if (!logfile::AppendFloat(out, row[i])) return false;
  }
  out->push_back(']');
  return true;
}

Error Unsupported(double v) {
  return NewError("json: unsupported value: " + fen::FormatFloat(v, 'g', -1, 64));
}

// Searches in the order in which the encoder writes the floats, so the error names the value that
// stopped it. It is called only after a failure, so when both rows are finite the roll must be the
// cause and is returned without a test.
double FirstNonFinite(const DecisionLogEntry& e) {
  for (double v : e.OriginalProbabilityRow) {
    if (!std::isfinite(v)) return v;
  }
  for (double v : e.ProbabilityRow) {
    if (!std::isfinite(v)) return v;
  }
  return e.RngRoll;
}

}  // namespace

Status AppendDecisionLogLine(std::string* out, const DecisionLogEntry& e) {
  // The string may already hold earlier text. Its length is kept so that a failure can cut back to
  // exactly this point.
  const size_t start = out->size();
  out->append("{\"partition\":");
  logfile::AppendInt(out, e.Partition);
  Key(out, "turn");
  logfile::AppendInt(out, e.Turn);
  Text(out, "entity_type", e.EntityType);
  Text(out, "instance_id", e.InstanceID);
  Text(out, "state", e.State);
  OptionalInt(out, "age", e.Age);
  OptionalInt(out, "age_key", e.AgeKey);
  // Once ok is false, the array sections and the roll below are skipped, and the check after them
  // undoes the partial line.
  bool ok = OptionalFloats(out, "original_probability_row", e.OriginalProbabilityRow);
  if (ok && !e.ConditionMask.empty()) {
    Key(out, "condition_mask");
    out->push_back('[');
    for (size_t i = 0; i < e.ConditionMask.size(); ++i) {
      if (i > 0) out->push_back(',');
      out->append(e.ConditionMask[i] ? "true" : "false");
    }
    out->push_back(']');
  }
  if (ok && !e.ConditionResults.empty()) {
    Key(out, "condition_results");
    out->push_back('[');
    for (size_t i = 0; i < e.ConditionResults.size(); ++i) {
      const ConditionEvalResult& r = e.ConditionResults[i];
      if (i > 0) out->push_back(',');
      out->append("{\"event_name\":");
      logfile::AppendString(out, r.EventName);
      out->append(r.Passed ? ",\"passed\":true" : ",\"passed\":false");
      OptionalText(out, "failed_field", r.FailedField);
      out->push_back('}');
    }
    out->push_back(']');
  }
  ok = ok && OptionalFloats(out, "probability_row", e.ProbabilityRow);
  // NaN compares unequal to 0, so a NaN roll enters this branch and is refused instead of being
  // left out like a zero.
  if (ok && e.RngRoll != 0) {
    Key(out, "rng_roll");
    ok = logfile::AppendFloat(out, e.RngRoll);
  }
  if (!ok) {
    out->resize(start);
    return Fail(Unsupported(FirstNonFinite(e)));
  }
  OptionalInt(out, "selected_column", e.SelectedColumn);
  OptionalText(out, "selected_event", e.SelectedEvent);
  OptionalTrue(out, "conditions_passed", e.ConditionsPassed);
  OptionalTrue(out, "fallback_to_stay", e.FallbackToStay);
  Text(out, "outcome", e.Outcome);
  OptionalText(out, "message_name", e.MessageName);
  OptionalText(out, "selector_kind", e.SelectorKind);
  // The newline belongs to the line itself, so appended entries need no separator between them.
  out->append("}\n");
  return Ok();
}

DecisionLogWriter::~DecisionLogWriter() {
  // Covers a writer that was never closed. The result of this close is lost, so a caller that
  // wants to see the error has to call Close.
  if (fd_ >= 0) ::close(fd_);
}

Status DecisionLogWriter::WriteEntry(const DecisionLogEntry& entry) {
  buf_.clear();
  // Encoding ends before the write begins, so an entry that fails here adds nothing to the file.
  if (Status st = AppendDecisionLogLine(&buf_, entry); !st) return st;
  return logfile::WriteAll(fd_, buf_, path_);
}

Status DecisionLogWriter::Close() {
  if (fd_ < 0) return Ok();
  // The member is reset before the close, so even when closing fails, a second Close returns Ok
  // and the destructor does not close a descriptor number that may by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  return logfile::CloseFile(fd, path_);
}

std::string PartitionDecisionLogName(int64_t partition) {
  return Sprintf("decision_log.part%d.jsonl", partition);
}

Result<std::unique_ptr<DecisionLogWriter>> openDecisionLogWriter(std::string_view dir,
                                                                 std::string_view fileName,
                                                                 std::string_view openWords) {
  // The directory has to exist before the open below can create a file in it.
  if (Status st = logfile::MakeDirAll(dir); !st) {
    return Fail(Errorf("creating output directory: %w", st.error()));
  }
  const std::string path = logfile::JoinPath(dir, fileName);
  Result<int> fd = logfile::OpenAppend(path);
  if (!fd) return Fail(Errorf("%s: %w", openWords, fd.error()));
  // The constructor is private, so the writer is made with new inside this friend function;
  // std::make_unique could not reach it.
  std::unique_ptr<DecisionLogWriter> w(new DecisionLogWriter());
  w->fd_ = *fd;
  w->path_ = path;
  return w;
}

Result<std::unique_ptr<DecisionLogWriter>> NewDecisionLogWriter(std::string_view dir,
                                                                std::string_view fileName) {
  return openDecisionLogWriter(dir, fileName, "opening decision log");
}

Result<std::unique_ptr<DecisionLogWriter>> NewPartitionDecisionLogWriter(std::string_view dir,
                                                                         int64_t partition) {
  return openDecisionLogWriter(dir, PartitionDecisionLogName(partition),
                               "opening partition decision log");
}

Status ConcatenateDecisionLogs(std::string_view dir, std::string_view combinedName,
                               int64_t partitions) {
  // The name function lets the joining code work out each part's file name from its number, and
  // the last word goes into its messages, as in "opening partition 0 decision log".
  return logfile::Concatenate(dir, combinedName, partitions, &PartitionDecisionLogName,
                              "decision");
}

}  // namespace fen::telemetry
