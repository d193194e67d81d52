// Shared by the engine's tests: scenarios compiled from text, recording stand-ins for the
// log writers, the Parquet writer set and the step seams.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/compile/compile.h"
#include "core/engine/compile/load/capture.h"
#include "core/engine/runtime/experiment.h"

namespace fen::runtime::testutil {

// The compiled scenario of text (a header naming the scenario is put in front); fails the
// test when the compile reports errors.
inline std::shared_ptr<const model::Config> Compile(const std::string& text) {
  compile::CompileResult r = compile::Compile(
      load::BytesSource{load::NewSourceBuffer("type: fenwold_scenario\nname: t\n" + text, "")});
  if (r.hasErrors || r.Config == nullptr) {
    std::string all;
    for (const auto& i : r.Issues) all += i.Message + "\n";
    ADD_FAILURE() << "scenario does not compile:\n" << all;
  }
  return r.Config;
}

// Everything the recording stand-ins saw, in order; shared by every writer of one backend.
struct Record {
  std::mutex mu;
  std::vector<std::string> lines;  // "open event part 1", "created 0 0 3 @1", ...
  void Add(std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu);
    return lines;
  }
};

class RecordingEventLog final : public EventLogWriter {
 public:
  RecordingEventLog(std::shared_ptr<Record> rec, std::string name)
      : rec_(std::move(rec)), name_(std::move(name)) {}
  Status LogEntityCreated(store::ArchetypeEntityStore&, model::EntityHandle h, int64_t turn,
                          const model::Config&) override {
    rec_->Add(name_ + " created " + std::to_string(h.MachineIdx) + ":" + std::to_string(h.Row) +
              " @" + std::to_string(turn));
    return Ok();
  }
  Status Close() override {
    rec_->Add("close " + name_);
    return Ok();
  }

 private:
  std::shared_ptr<Record> rec_;
  std::string name_;
};

class RecordingDecisionLog final : public DecisionLogWriter {
 public:
  RecordingDecisionLog(std::shared_ptr<Record> rec, std::string name)
      : rec_(std::move(rec)), name_(std::move(name)) {}
  Status Close() override {
    rec_->Add("close " + name_);
    return Ok();
  }

 private:
  std::shared_ptr<Record> rec_;
  std::string name_;
};

class RecordingLogs final : public LogBackend {
 public:
  explicit RecordingLogs(std::shared_ptr<Record> rec) : rec(std::move(rec)) {}
  Result<std::unique_ptr<EventLogWriter>> OpenEventLog(const std::string&, const std::string& name,
                                                       const model::Config&) override {
    rec->Add("open " + name);
    return std::unique_ptr<EventLogWriter>(std::make_unique<RecordingEventLog>(rec, name));
  }
  Result<std::unique_ptr<EventLogWriter>> OpenEventPart(const std::string&, int64_t part,
                                                        const model::Config&) override {
    if (part == failEventPart) return Fail("boom");
    const std::string name = "event_log.part" + std::to_string(part);
    rec->Add("open " + name);
    return std::unique_ptr<EventLogWriter>(std::make_unique<RecordingEventLog>(rec, name));
  }
  Result<std::unique_ptr<DecisionLogWriter>> OpenDecisionLog(const std::string&,
                                                             const std::string& name) override {
    rec->Add("open " + name);
    return std::unique_ptr<DecisionLogWriter>(std::make_unique<RecordingDecisionLog>(rec, name));
  }
  Result<std::unique_ptr<DecisionLogWriter>> OpenDecisionPart(const std::string&,
                                                              int64_t part) override {
    const std::string name = "decision_log.part" + std::to_string(part);
    rec->Add("open " + name);
    return std::unique_ptr<DecisionLogWriter>(std::make_unique<RecordingDecisionLog>(rec, name));
  }
  Status ConcatenateEventLogs(const std::string&, const std::string& name, int64_t parts) override {
    rec->Add("join " + std::to_string(parts) + " into " + name);
    return Ok();
  }
  Status ConcatenateDecisionLogs(const std::string&, const std::string& name,
                                 int64_t parts) override {
    rec->Add("join " + std::to_string(parts) + " into " + name);
    return Ok();
  }

  std::shared_ptr<Record> rec;
  int64_t failEventPart = -1;
};

// A Parquet writer set that records its appends ("append T lo hi") and can fail on one.
struct ParquetRecord {
  std::mutex mu;
  std::vector<std::string> lines;
  std::string token;
  std::string dir;
  int64_t failAt = -1;  // the append (counted from 0) that fails
  int64_t appends = 0;
};

class RecordingParquet final : public ParquetWriters {
 public:
  explicit RecordingParquet(std::shared_ptr<ParquetRecord> rec) : rec_(std::move(rec)) {}
  Status AppendArchetypeRange(int64_t machineIdx, const store::Archetype&, int64_t lo,
                              int64_t hi) override {
    std::lock_guard<std::mutex> lock(rec_->mu);
    if (rec_->appends++ == rec_->failAt) return Fail("disk full");
    rec_->lines.push_back("append " + std::to_string(machineIdx) + " " + std::to_string(lo) + " " +
                          std::to_string(hi));
    return Ok();
  }
  Result<std::vector<std::string>> Close() override {
    std::lock_guard<std::mutex> lock(rec_->mu);
    rec_->lines.push_back("close");
    return std::vector<std::string>{rec_->dir + "/" + rec_->token + ".parquet"};
  }

 private:
  std::shared_ptr<ParquetRecord> rec_;
};

inline ParquetWritersFactory RecordingParquetFactory(std::shared_ptr<ParquetRecord> rec) {
  return
      [rec](const std::shared_ptr<const model::Config>&, arrow::MemoryPool*, const std::string& dir,
            const std::string& token, bool) -> Result<std::unique_ptr<ParquetWriters>> {
        rec->dir = dir;
        rec->token = token;
        return std::unique_ptr<ParquetWriters>(std::make_unique<RecordingParquet>(rec));
      };
}

// Installs seams for the life of the scope.
struct SeamsScope {
  explicit SeamsScope(runtime_internal::Seams s) { runtime_internal::SetSeams(std::move(s)); }
  ~SeamsScope() { runtime_internal::SetSeams({}); }
};

}  // namespace fen::runtime::testutil
