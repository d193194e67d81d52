// Shared by the engine's tests: scenarios compiled from text, file reading, recording
// stand-ins for the Parquet writer set and the step seams.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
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

// The lines of a file, without their line feeds; none for a missing file.
inline std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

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
  Status AppendArchetypeRange(model::EntityTypeIdx machineIdx, const store::Archetype&, int64_t lo,
                              int64_t hi) override {
    std::lock_guard<std::mutex> lock(rec_->mu);
    if (rec_->appends++ == rec_->failAt) return Fail("disk full");
    rec_->lines.push_back("append " + std::to_string(machineIdx.value()) + " " +
                          std::to_string(lo) + " " + std::to_string(hi));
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
