// Shared by the facade's tests: scenarios compiled from text and facades made in a fresh
// directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "core/engine/compile/compile.h"
#include "core/experiment/experiment.h"

namespace fen::experiment::testutil {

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

// A fresh directory under the system's temporary directory, removed with the object.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fen_exp_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

inline ExperimentOptions Options(std::shared_ptr<const model::Config> cfg, const std::string& root,
                                 int64_t seedCount = 3) {
  ExperimentOptions o;
  o.Config = std::move(cfg);
  o.SeedCount = seedCount;
  o.ConfigDir = ".";
  o.NoSeedFiles = true;
  o.Root = root;
  o.ScenarioID = "run";
  o.ExperimentID = "1";
  o.ScenarioName = "t";
  o.EventLog = true;
  return o;
}

// A facade from o; a failure fails the test and gives nullptr.
inline std::unique_ptr<Experiment> Make(ExperimentOptions o) {
  auto e = Experiment::New(std::move(o));
  if (!e) {
    ADD_FAILURE() << e.error().Message();
    return nullptr;
  }
  return std::move(*e);
}

// Runs turns more turns and waits for them; any error fails the test.
inline void RunTo(Experiment& e, int64_t turns) {
  ASSERT_TRUE(e.Run({}, turns));
  ASSERT_TRUE(e.Wait({}));
  ASSERT_FALSE(e.Err()) << e.Err().Message();
}

// One type, seeded entities stepping between two states.
inline const char* kTwoStates = R"(state_machines:
  Order:
    init_state: open
    fields:
      counters: [{name: n, init: 4}]
    states:
      open: {events: [{name: close, actions: [{type: transition, state: closed}]}], probabilities: [[0.5, 0.5]]}
      closed: {terminal: true}
)";

}  // namespace fen::experiment::testutil
