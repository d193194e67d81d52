/*
 * Adapts the telemetry file writers to the log interfaces the runtime works with. An open call
 * creates a telemetry writer and either passes its error on or wraps the writer in an adapter that
 * owns it from then on. Entries then flow through the adapter to that writer, whether it serves a
 * whole log or one partition's part. The backend keeps no record of the writers it has handed out,
 * so joining the parts relies on the directory, name and part count given by the caller.
 */
#include "core/engine/runtime/filelogs.h"

#include <utility>

#include "core/engine/telemetry/entries.h"

namespace fen::runtime {

namespace {

// Holds one scratch entry without a lock, so two threads must not log created entities through the
// same object at once.
class FileEventLog final : public EventLogWriter {
 public:
  explicit FileEventLog(std::unique_ptr<telemetry::EventLogWriter> w) : w_(std::move(w)) {}
  Status LogEntityCreated(store::ArchetypeEntityStore& st, model::EntityHandle h, int64_t turn,
                          const model::Config& cfg) override {
    // Overwrites the scratch entry from the entity's row, which spares building a new entry for
    // each creation.
    telemetry::BuildEntityCreatedEntry(st, h, turn, &cfg, &entry_);
    return w_->Log(entry_);
  }
  Status Log(telemetry::EventLogEntry& e) override { return w_->Log(e); }
  Status Close() override { return w_->Close(); }

 private:
  std::unique_ptr<telemetry::EventLogWriter> w_;
  telemetry::EventLogEntry entry_;  // reused
};

// Needs no scratch entry, since callers bring finished entries.
class FileDecisionLog final : public DecisionLogWriter {
 public:
  explicit FileDecisionLog(std::unique_ptr<telemetry::DecisionLogWriter> w) : w_(std::move(w)) {}
  Status WriteEntry(const telemetry::DecisionLogEntry& e) override { return w_->WriteEntry(e); }
  Status Close() override { return w_->Close(); }

 private:
  std::unique_ptr<telemetry::DecisionLogWriter> w_;
};

class FileLogs final : public LogBackend {
 public:
  Result<std::unique_ptr<EventLogWriter>> OpenEventLog(const std::string& dir,
                                                       const std::string& name,
                                                       const model::Config& cfg) override {
    // The timing is lent as a raw pointer and stays owned by the config.
    auto w = telemetry::openEventLogWriter(dir, name, cfg.Timing.get(), 0);
    if (!w) return Fail(w.error());
    return std::unique_ptr<EventLogWriter>(std::make_unique<FileEventLog>(std::move(*w)));
  }
  Result<std::unique_ptr<EventLogWriter>> OpenEventPart(const std::string& dir, int64_t part,
                                                        const model::Config& cfg) override {
    auto w = telemetry::NewPartitionEventLogWriter(dir, part, cfg.Timing.get());
    if (!w) return Fail(w.error());
    return std::unique_ptr<EventLogWriter>(std::make_unique<FileEventLog>(std::move(*w)));
  }
  Result<std::unique_ptr<DecisionLogWriter>> OpenDecisionLog(const std::string& dir,
                                                             const std::string& name) override {
    auto w = telemetry::NewDecisionLogWriter(dir, name);
    // On failure no adapter is made, so the caller gets the error and never a half-open log.
    if (!w) return Fail(w.error());
    return std::unique_ptr<DecisionLogWriter>(std::make_unique<FileDecisionLog>(std::move(*w)));
  }
  Result<std::unique_ptr<DecisionLogWriter>> OpenDecisionPart(const std::string& dir,
                                                              int64_t part) override {
    auto w = telemetry::NewPartitionDecisionLogWriter(dir, part);
    if (!w) return Fail(w.error());
    return std::unique_ptr<DecisionLogWriter>(std::make_unique<FileDecisionLog>(std::move(*w)));
  }
  Status ConcatenateEventLogs(const std::string& dir, const std::string& name,
                              int64_t parts) override {
    return telemetry::ConcatenateEventLogs(dir, name, parts);
  }
  Status ConcatenateDecisionLogs(const std::string& dir, const std::string& name,
                                 int64_t parts) override {
    return telemetry::ConcatenateDecisionLogs(dir, name, parts);
  }
};

}  // namespace

std::shared_ptr<LogBackend> NewFileLogs() { return std::make_shared<FileLogs>(); }

}  // namespace fen::runtime
