// Checkpoint archives through the facade, as a caller uses them: build an experiment from a
// compiled scenario, run it, persist it, load the archive into a fresh facade and run on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <semaphore>
#include <set>
#include <sstream>

#include "core/engine/checkpoint/zipmeta.h"
#include "core/engine/runtime/checkpoint.h"
#include "core/engine/store/checkpoint/manifest.h"
#include "core/experiment/testutil_test.h"
#include "data/filesystem/fsutil/fsutil.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/testing/peer.h"
#include "platform/text/text.h"

namespace fen::experiment {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Customers open tickets; a ticket closes on its first step and tells its customer three
// turns later (a delayed message with a payload). Lamps flip on their own, in a partition of
// their own.
std::string Scenario(std::string_view clock) {
  std::string s = Sprintf("scheduling: {clock: %s, work: %s}\n", clock,
                          clock == "event" ? "event" : "turn");
  const std::string dwell = clock == "event" ? "        dwell: {dist: fixed, value: 1}\n" : "";
  s += R"(state_machines:
  Customer:
    init_state: active
    fields:
      counters: [{name: got}]
    states:
      active:
)" + dwell + R"(        events:
          - name: wait
          - name: open_ticket
            actions: [{type: new_entity, entity: Ticket, state: open, references: {customer: self}}]
        probabilities: [[0.0, 0.5, 0.5]]
    messages_accepted:
      - message: done
        handlers: [{name: count, actions: [{type: update, field: got, operator: add, value: 1}]}]
  Ticket:
    init_state: open
    reference: [customer]
    states:
      open:
)" + dwell + R"(        events:
          - name: close
            actions:
              - {type: emit_message, target: customer, message: done, delay: 3, payload: {level: 3}}
              - {type: transition, state: closed}
        probabilities: [[0.0, 1.0]]
      closed: {terminal: true}
  Lamp:
    init_state: dark
    fields:
      counters: [{name: flips}]
    states:
      dark:
)" + dwell + R"(        events: [{name: light, actions: [{type: update, field: flips, operator: add, value: 1}, {type: transition, state: lit}]}]
        probabilities: [[0.5, 0.5]]
      lit:
)" + dwell + R"(        events: [{name: douse, actions: [{type: transition, state: dark}]}]
        probabilities: [[0.5, 0.5]]
)";
  return s;
}

const std::string kHeader = "type: fenwold_scenario\nname: t\n";

// A private system temporary directory, so staging directories can be counted.
class PrivateTmp {
 public:
  PrivateTmp() : old_(getenv("TMPDIR") ? getenv("TMPDIR") : "") {
    fs::create_directories(dir_.path() + "/tmp");
    setenv("TMPDIR", (dir_.path() + "/tmp").c_str(), 1);
  }
  ~PrivateTmp() {
    if (old_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_.c_str(), 1);
    }
  }
  // The staging directories in it.
  int64_t Entries() const {
    int64_t n = 0;
    for (const auto& e : fs::directory_iterator(dir_.path() + "/tmp")) {
      n += e.path().filename().string().rfind("fen-checkpoint-", 0) == 0 ? 1 : 0;
    }
    return n;
  }

 private:
  TempDir dir_;
  std::string old_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct Fixture {
  std::string text;
  std::shared_ptr<const model::Config> cfg;
  TempDir root;
  std::unique_ptr<Experiment> e;

  Fixture(std::string_view clock, bool flush, int64_t seeds = 4) : text(Scenario(clock)) {
    cfg = testutil::Compile(text);
    e = Make(flush, seeds);
    // The caller places the scenario text where Persist reads it.
    WriteAll(e->Dir() + "/t.yaml", kHeader + text);
  }
  std::unique_ptr<Experiment> Make(bool flush, int64_t seeds) {
    ExperimentOptions o = testutil::Options(cfg, root.path(), seeds);
    o.Flush = flush;
    auto x = Experiment::New(o);
    EXPECT_TRUE(x) << x.error().Message();
    return std::move(*x);
  }
  // A fresh facade over a freshly compiled scenario of the same text.
  std::unique_ptr<Experiment> Fresh(bool flush) {
    ExperimentOptions o = testutil::Options(testutil::Compile(text), root.path(), 1);
    o.Flush = flush;
    auto x = Experiment::New(o);
    EXPECT_TRUE(x) << x.error().Message();
    return std::move(*x);
  }
};

void RunTurns(Experiment& e, int64_t turns, const runtime::Request* req = nullptr) {
  ASSERT_TRUE(e.Run({}, turns, req));
  ASSERT_TRUE(e.Wait({}));
  ASSERT_FALSE(e.Err()) << e.Err().Message();
}

int64_t FutureEnvelopes(const Experiment& e) {
  int64_t n = 0;
  for (const auto& p : e.Sim().partitions) n += p->futureQueue->Len();
  return n;
}

std::vector<std::string> ZipNames(const std::string& archive) {
  auto r = testing::RunCommand({"bsdtar", "-tf", archive});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  std::vector<std::string> names;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);) names.push_back(line);
  return names;
}

// The "ID" values of a type's active rows.
std::vector<int64_t> IDs(Experiment& e, std::string_view type) {
  std::vector<int64_t> ids;
  e.Store().ForEach(type, [&](model::EntityHandle h, store::ArchetypeView) {
    ids.push_back(e.Store().EntityIDOf(h));
  });
  return ids;
}

struct Combo {
  std::string clock;
  bool flush;
};

class RoundTrip : public ::testing::TestWithParam<Combo> {};

// Load then persist without running gives the same archive, byte for byte; the restored run
// continues turns, entity and message identifiers, and delivers the delayed messages.
TEST_P(RoundTrip, PersistLoadPersistRunOn) {
  PrivateTmp tmp;
  const Combo c = GetParam();
  Fixture f(c.clock, c.flush);
  RunTurns(*f.e, 6);
  ASSERT_GT(FutureEnvelopes(*f.e), 0) << "the fixture should have delayed messages in flight";
  auto saved = f.e->Persist();
  ASSERT_TRUE(saved) << saved.error().Message();
  EXPECT_EQ(saved->Turn, f.e->Turn());
  EXPECT_TRUE(fs::exists(saved->Location));
  EXPECT_EQ(tmp.Entries(), 0) << "staging directory left behind";

  const int64_t savedTurn = f.e->Turn();
  const int64_t savedMsgID = f.e->Sim().msgIDCounter.load();
  const std::vector<int64_t> ticketsBefore = IDs(*f.e, "Ticket");
  const int64_t maxTicket =
      ticketsBefore.empty() ? 0 : *std::max_element(ticketsBefore.begin(), ticketsBefore.end());

  std::unique_ptr<Experiment> g = f.Fresh(c.flush);
  ASSERT_TRUE(g->LoadCheckpoint(saved->CheckpointID));
  EXPECT_EQ(g->Turn(), savedTurn);
  EXPECT_EQ(g->Flushing(), c.flush);
  EXPECT_EQ(g->Sim().msgIDCounter.load(), savedMsgID);
  EXPECT_EQ(FutureEnvelopes(*g), FutureEnvelopes(*f.e));
  for (size_t i = 0; i < f.e->Sim().partitions.size(); i++) {
    const auto& a = f.e->Sim().partitions[i]->futureQueue->items;
    const auto& b = g->Sim().partitions[i]->futureQueue->items;
    ASSERT_EQ(a.size(), b.size());
    for (size_t k = 0; k < a.size(); k++) {
      EXPECT_EQ(runtime::checkpoint_internal::envelopeToJSON(a[k]),
                runtime::checkpoint_internal::envelopeToJSON(b[k]));
    }
  }
  EXPECT_EQ(IDs(*g, "Ticket"), ticketsBefore);

  auto again = g->Persist();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_NE(again->CheckpointID, saved->CheckpointID);
  EXPECT_EQ(ReadAll(again->Location), ReadAll(saved->Location))
      << "load then persist changed the archive";

  RunTurns(*g, 5);
  EXPECT_GE(g->Turn(), savedTurn + 5);
  EXPECT_EQ(g->Status(), kReady);
  const std::vector<int64_t> ticketsAfter = IDs(*g, "Ticket");
  const std::set<int64_t> unique(ticketsAfter.begin(), ticketsAfter.end());
  EXPECT_EQ(unique.size(), ticketsAfter.size()) << "entity identifiers repeat after restore";
  EXPECT_GT(ticketsAfter.size(), ticketsBefore.size());
  EXPECT_GT(*std::max_element(ticketsAfter.begin(), ticketsAfter.end()), maxTicket);
  EXPECT_GT(g->Sim().msgIDCounter.load(), savedMsgID);
  // Every message still waiting was sent after the save or is one of the saved ones.
  int64_t got = 0;
  g->Store().ForEach("Customer", [&](model::EntityHandle h, store::ArchetypeView) {
    got += std::get<int64_t>(*g->Store().ExportField(h, g->Config().StateMachines[0]->FieldIndex.at("got")));
  });
  EXPECT_GT(got, 0) << "no delayed message was delivered after the restore";
}

INSTANTIATE_TEST_SUITE_P(Layouts, RoundTrip,
                         ::testing::Values(Combo{"tick", false}, Combo{"event", false},
                                           Combo{"tick", true}, Combo{"event", true}),
                         [](const auto& info) {
                           return info.param.clock + (info.param.flush ? "_flushing" : "_flat");
                         });

// A checkpoint taken with a single-step turn still open restores as a closed boundary at the
// saved partition turn, and a further save of it is stable.
TEST(CheckpointFacade, OpenSingleStepTurn) {
  PrivateTmp tmp;
  for (std::string clock : {"tick", "event"}) {
    SCOPED_TRACE(clock);
    Fixture f(clock, false);
    RunTurns(*f.e, 3);
    auto h = f.e->ActiveInstance("Lamp");
    ASSERT_TRUE(h.second);
    runtime::Request req{h.first, "", true};
    RunTurns(*f.e, 1, &req);
    const runtime::partitionRuntime& lampPart = *f.e->Sim().partitions.back();
    ASSERT_TRUE(lampPart.turnOpen);
    auto saved = f.e->Persist();
    ASSERT_TRUE(saved) << saved.error().Message();
    auto g = f.Fresh(false);
    log::log_internal::LineCapture logs;
    ASSERT_TRUE(g->LoadCheckpoint(saved->CheckpointID));
    const runtime::partitionRuntime& restored = *g->Sim().partitions.back();
    EXPECT_FALSE(restored.turnOpen);
    EXPECT_EQ(restored.turn, lampPart.turn);
    EXPECT_EQ(restored.prevTurn, lampPart.turn);
    auto second = g->Persist();
    ASSERT_TRUE(second);
    if (clock == "tick") {
      EXPECT_EQ(ReadAll(second->Location), ReadAll(saved->Location));
    } else {
      // The lamps not yet stepped in the open turn held a wake equal to it: healed to the
      // next turn, each with a warning, so the store differs once, then stays.
      bool healed = false;
      for (const std::string& l : logs.Lines()) {
        healed = healed || l.find("healing to next turn") != std::string::npos;
      }
      EXPECT_TRUE(healed);
      auto k = f.Fresh(false);
      ASSERT_TRUE(k->LoadCheckpoint(second->CheckpointID));
      auto third = k->Persist();
      ASSERT_TRUE(third);
      EXPECT_EQ(ReadAll(third->Location), ReadAll(second->Location));
    }
    RunTurns(*g, 2);
  }
}

// Real readers accept the archive and its members: unzip, bsdtar and Python's zipfile test
// the archive, apache-arrow reads every Arrow member, DuckDB and hyparquet read the retired
// Parquet files and find the rows of the dropped segments.
TEST(CheckpointFacade, RealReadersAcceptTheArchive) {
  PrivateTmp tmp;
  // 70,000 archived rows: the first 65,536 form a fully passive segment that the first turn
  // retires into Parquet.
  const std::string text = R"(state_machines:
  Archive:
    init_state: kept
    fields:
      counters: [{name: n, init: 7}]
    states:
      kept: {passive_on_entry: true, terminal: true}
)";
  auto cfg = testutil::Compile(text);
  TempDir root;
  ExperimentOptions o = testutil::Options(cfg, root.path(), 70000);
  o.Flush = true;
  o.EventLog = false;
  auto e = Experiment::New(o);
  ASSERT_TRUE(e) << e.error().Message();
  WriteAll((*e)->Dir() + "/t.yaml", kHeader + text);
  RunTurns(**e, 2);
  ASSERT_EQ((*e)->Sim().DropCount(), 1);
  auto saved = (*e)->Persist();
  ASSERT_TRUE(saved) << saved.error().Message();

  auto r = testing::RunCommand({"unzip", "-t", saved->Location});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  r = testing::RunCommand(
      {"python3", "-c",
       "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nsys.exit(1 if z.testzip() else 0)",
       saved->Location});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  const std::vector<std::string> names = ZipNames(saved->Location);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  for (const char* want : {"checkpoint-zip.json", "config.yaml", "manifest.json", "scheduling.json",
                           "archive.arrow", "archive.strings.arrow"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
  }

  TempDir out;
  ASSERT_TRUE(fsutil::UnzipToDir(saved->Location, out.path()));
  EXPECT_EQ(ReadAll(out.path() + "/config.yaml"), kHeader + text);
  for (const std::string& n : names) {
    if (n.size() < 6 || n.substr(n.size() - 6) != ".arrow") continue;
    r = testing::RunCommand({"node", testing::ToolsDir() + "/check/arrow_read.js", out.path() + "/" + n});
    EXPECT_EQ(r.exit_code, 0) << n << ": " << r.output;
  }
  std::vector<std::string> retired;
  for (const std::string& n : names) {
    if (n.rfind("retired/", 0) == 0) retired.push_back(out.path() + "/" + n);
  }
  ASSERT_FALSE(retired.empty());
  int64_t rows = 0;
  for (const std::string& p : retired) {
    r = testing::RunCommand({"node", testing::ToolsDir() + "/check/parquet_read.mjs", p});
    EXPECT_EQ(r.exit_code, 0) << p << ": " << r.output;
    r = testing::RunCommand({"duckdb", "-json", out.path() + "/q.duckdb", "-c",
                             "SELECT count(*) AS n FROM read_parquet('" + p + "') WHERE n = 7"});
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const size_t at = r.output.find("\"n\":");
    ASSERT_NE(at, std::string::npos) << r.output;
    rows += std::stoll(r.output.substr(at + 4));
  }
  // The retired segment's 65,536 rows are in the files (the live tail rows too, as each run
  // writes them).
  EXPECT_GE(rows, 65536);

  // The restored experiment carries them, and its next checkpoint copies them again.
  auto g = Experiment::New(o);
  ASSERT_TRUE(g);
  ASSERT_TRUE((*g)->LoadCheckpoint(saved->CheckpointID));
  EXPECT_EQ((*g)->Sim().CarriedRetiredPaths().size(), retired.size());
  RunTurns(**g, 1);
  auto next = (*g)->Persist();
  ASSERT_TRUE(next) << next.error().Message();
  const std::vector<std::string> names2 = ZipNames(next->Location);
  for (const std::string& n : names) {
    if (n.rfind("retired/", 0) == 0) {
      EXPECT_NE(std::find(names2.begin(), names2.end(), n), names2.end()) << n;
    }
  }
  EXPECT_GT(names2.size(), names.size()) << "the restored run's own files are carried too";
}

// Two flushing runs: both runs' files go into the next checkpoint (none is lost when the
// second run's files replace the first's as the last flush).
TEST(CheckpointFacade, EveryFlushingRunsFilesAreCarried) {
  PrivateTmp tmp;
  Fixture f("tick", true);
  RunTurns(*f.e, 2);
  const std::vector<std::string> first = f.e->Sim().FlushPaths();
  RunTurns(*f.e, 2);
  ASSERT_FALSE(first.empty());
  ASSERT_NE(f.e->Sim().FlushPaths(), first);
  auto saved = f.e->Persist();
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::vector<std::string> names = ZipNames(saved->Location);
  for (const std::vector<std::string>* run : {&first, &f.e->Sim().FlushPaths()}) {
    for (const std::string& p : *run) {
      const std::string want = "retired/" + fs::path(p).filename().string();
      EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    }
  }
  // A flat archive never holds a retired directory.
  Fixture flat("tick", false);
  RunTurns(*flat.e, 2);
  auto fa = flat.e->Persist();
  ASSERT_TRUE(fa);
  for (const std::string& n : ZipNames(fa->Location)) EXPECT_NE(n.rfind("retired", 0), 0u) << n;
}

TEST(CheckpointFacade, IdentifiersAndPaths) {
  PrivateTmp tmp;
  Fixture f("tick", false);
  auto a = f.e->Persist();
  auto b = f.e->Persist();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->CheckpointID, b->CheckpointID);
  EXPECT_TRUE(fs::exists(a->Location) && fs::exists(b->Location));
  EXPECT_EQ(a->Location, f.e->Dir() + "/checkpoints/" + a->CheckpointID + ".zip");
  for (auto [turn, token] : {std::pair<int64_t, std::string>{42, "-t0000042-"},
                             {123456789, "-t123456789-"}}) {
    f.e->SetTurn(turn);
    auto p = f.e->Persist();
    ASSERT_TRUE(p);
    EXPECT_NE(p->CheckpointID.find(token), std::string::npos) << p->CheckpointID;
    EXPECT_EQ(p->Turn, turn);
  }
  // Nothing but the archives is left in the checkpoints directory.
  for (const auto& ent : fs::directory_iterator(f.e->Dir() + "/checkpoints")) {
    EXPECT_EQ(ent.path().extension(), ".zip") << ent.path();
  }
  // The metadata names the scenario, its fingerprint and the turn.
  TempDir out;
  ASSERT_TRUE(fsutil::UnzipToDir(a->Location, out.path()));
  EXPECT_EQ(ReadAll(out.path() + "/checkpoint-zip.json"),
            Sprintf("{\n  \"zip_format_version\": 1,\n  \"scenario_name\": \"t\",\n  "
                    "\"config_fingerprint\": %q,\n  \"turn\": 0,\n  \"config_file\": "
                    "\"config.yaml\"\n}",
                    f.cfg->ConfigFingerprint));
}

// Persist's refusals and failures leave no archive, staging directory or temporary file.
TEST(CheckpointFacade, PersistFailures) {
  PrivateTmp tmp;
  {
    Fixture f("tick", false);
    f.e->MarkReadOnly();
    const auto before = std::distance(fs::recursive_directory_iterator(f.root.path()), {});
    auto r = f.e->Persist();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().SameAs(ErrReadOnly())) << "not the sentinel itself";
    EXPECT_TRUE(f.e->CheckpointExperiment(f.root.path() + "/x").error().SameAs(ErrReadOnly()));
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(f.root.path()), {}), before);
  }
  {
    Fixture f("tick", false);
    fs::remove(f.e->Dir() + "/t.yaml");
    auto r = f.e->Persist();
    ASSERT_FALSE(r);
    const std::string path = f.e->Dir() + "/t.yaml";
    EXPECT_EQ(r.error().Message(),
              Sprintf("persist: writing checkpoint: reading experiment config YAML %q: open %s: "
                      "no such file or directory",
                      path, path));
    EXPECT_EQ(tmp.Entries(), 0);
  }
  {
    Fixture f("tick", false);
    RunTurns(*f.e, 1);
    f.e->Sim().partitions[0]->cascade->push(runtime::Envelope{});
    auto r = f.e->Persist();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "persist: writing checkpoint: checkpoint experiment: checkpoint: partition 0 "
              "cascade is not empty; not at a closed turn boundary");
    EXPECT_EQ(tmp.Entries(), 0);
    EXPECT_FALSE(fs::exists(f.e->Dir() + "/checkpoints"));
    (void)f.e->Sim().partitions[0]->cascade->pop();
  }
  {
    // The checkpoints directory cannot be made: the staging directory goes, nothing is left.
    Fixture f("tick", false);
    WriteAll(f.e->Dir() + "/checkpoints", "a file in the way");
    auto r = f.e->Persist();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Message().find("persist: writing checkpoint: creating checkpoint directory: "),
              std::string::npos)
        << r.error().Message();
    EXPECT_EQ(tmp.Entries(), 0);
    EXPECT_EQ(ReadAll(f.e->Dir() + "/checkpoints"), "a file in the way");
  }
  {
    // No system temporary directory to stage in.
    Fixture f("tick", false);
    const std::string gone = f.root.path() + "/no-such-tmp";
    const std::string keep = getenv("TMPDIR");
    setenv("TMPDIR", gone.c_str(), 1);
    auto r = f.e->Persist();
    setenv("TMPDIR", keep.c_str(), 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(
                  "persist: writing checkpoint: creating checkpoint staging directory: mkdir " +
                      gone + "/fen-checkpoint-",
                  0),
              0u)
        << r.error().Message();
    EXPECT_FALSE(fs::exists(f.e->Dir() + "/checkpoints"));
  }
  // Scenario names that would read outside the experiment directory.
  for (std::string name : {std::string("a/b"), std::string(".."), std::string("."), std::string("x\0y", 3)}) {
    TempDir root;
    ExperimentOptions o = testutil::Options(testutil::Compile(Scenario("tick")), root.path(), 1);
    o.ScenarioName = name;
    auto e = Experiment::New(o);
    ASSERT_TRUE(e);
    auto r = (*e)->Persist();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              Sprintf("persist: writing checkpoint: reading experiment config YAML: unsafe "
                      "scenario name %q",
                      name));
  }
}

// LoadCheckpoint's failures leave the facade's engine and marks as they were.
TEST(CheckpointFacade, LoadFailures) {
  PrivateTmp tmp;
  Fixture f("tick", false);
  RunTurns(*f.e, 2);
  auto saved = f.e->Persist();
  ASSERT_TRUE(saved) << saved.error().Message();
  const std::string cpDir = f.e->Dir() + "/checkpoints";

  auto g = f.Fresh(false);
  g->MarkBrowseOnly();
  runtime::Experiment* before = &g->Sim();
  auto unchanged = [&] {
    EXPECT_EQ(&g->Sim(), before);
    EXPECT_FALSE(g->Runnable());
  };

  // No archive of that identifier.
  fen::Status st = g->LoadCheckpoint("20240101-000000-t0000001-000000000000");
  ASSERT_FALSE(st);
  const std::string missing = cpDir + "/20240101-000000-t0000001-000000000000";
  EXPECT_EQ(st.error().Message().rfind(
                Sprintf("load checkpoint %q: extracting zip: unzip: opening %q: ",
                        "20240101-000000-t0000001-000000000000", missing + ".zip"),
                0),
            0u)
      << st.error().Message();
  EXPECT_FALSE(fs::exists(missing));
  unchanged();

  // Identifiers that are not one path segment: nothing is read or created.
  for (std::string id : {"", ".", "..", "a/b", "../../x", "nul"}) {
    const auto entries = std::distance(fs::recursive_directory_iterator(f.root.path()), {});
    fen::Status bad = g->LoadCheckpoint(id);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrCheckpointNotFound())) << id;
    EXPECT_EQ(bad.error().Message(), Sprintf("load checkpoint %q: checkpoint not found", id));
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(f.root.path()), {}), entries) << id;
    unchanged();
  }

  // A metadata file of another version.
  {
    TempDir work;
    ASSERT_TRUE(fsutil::UnzipToDir(saved->Location, work.path()));
    WriteAll(work.path() + "/checkpoint-zip.json", R"({"zip_format_version": 2})");
    const std::string id = "20240101-000000-t0000002-0000000000aa";
    ASSERT_TRUE(fsutil::ZipDir(work.path(), cpDir + "/" + id + ".zip"));
    fen::Status v = g->LoadCheckpoint(id);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(),
              Sprintf("load checkpoint %q: invalid checkpoint zip meta %q: checkpoint zip format "
                      "version 2 is not supported by this reader (want 1)",
                      id, cpDir + "/" + id + "/checkpoint-zip.json"));
    const auto* m = As<checkpoint::CheckpointZipFormatMismatchError>(v.error());
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->Want, 1);
    EXPECT_EQ(m->Got, 2);
    unchanged();
  }

  // A scenario whose text has changed since: the store reader's fingerprint check refuses.
  {
    std::string changed = f.text + "# edited\n";
    ExperimentOptions o = testutil::Options(testutil::Compile(changed), f.root.path(), 1);
    auto h = Experiment::New(o);
    ASSERT_TRUE(h);
    fen::Status fp = (*h)->LoadCheckpoint(saved->CheckpointID);
    ASSERT_FALSE(fp);
    EXPECT_NE(As<store::checkpoint::FingerprintMismatchError>(fp.error()), nullptr)
        << fp.error().Message();
    EXPECT_EQ(fp.error().Message().rfind(
                  Sprintf("load checkpoint %q: checkpoint: reading entity store: ",
                          saved->CheckpointID),
                  0),
              0u)
        << fp.error().Message();
  }

  // A good archive: a browse-only facade becomes runnable, a read-only one stays read-only.
  ASSERT_TRUE(g->LoadCheckpoint(saved->CheckpointID));
  EXPECT_TRUE(g->Runnable());
  EXPECT_EQ(g->Turn(), 2);
  auto r = f.Fresh(false);
  r->MarkReadOnly();
  ASSERT_TRUE(r->LoadCheckpoint(saved->CheckpointID));
  EXPECT_TRUE(r->ReadOnly());
  EXPECT_EQ(r->Status(), kReady);
}

// The checkpoint operations wait for no run: while one is in progress they are refused.
TEST(CheckpointFacade, RefusedWhileARunIsInProgress) {
  PrivateTmp tmp;
  Fixture f("tick", false);
  std::binary_semaphore go{0};
  f.e->SetRunGate([&] { go.acquire(); });
  ASSERT_TRUE(f.e->Run({}, 1));
  auto p = f.e->Persist();
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().SameAs(ErrRunInProgress()));
  EXPECT_TRUE(f.e->CheckpointExperiment(f.root.path() + "/x").error().SameAs(ErrRunInProgress()));
  EXPECT_TRUE(f.e->LoadCheckpoint("20240101-000000-t0000001-000000000000")
                  .error()
                  .SameAs(ErrRunInProgress()));
  EXPECT_FALSE(fs::exists(f.root.path() + "/x"));
  go.release();
  ASSERT_TRUE(f.e->Wait({}));
  f.e->SetRunGate(nullptr);
  auto after = f.e->Persist();
  EXPECT_TRUE(after) << after.error().Message();
}

// A flushing restored experiment streams into the experiment directory as New would have it.
TEST(CheckpointFacade, RestoredFlushingExperimentGetsTheFlushOutput) {
  PrivateTmp tmp;
  Fixture f("tick", true);
  RunTurns(*f.e, 2);
  auto saved = f.e->Persist();
  ASSERT_TRUE(saved);
  auto g = f.Fresh(true);
  g->ConfigureFlushOutput("/dev/null/nowhere", "x");
  ASSERT_TRUE(g->LoadCheckpoint(saved->CheckpointID));
  ASSERT_TRUE(g->Flushing());
  EXPECT_EQ(g->Sim().flushOutputDir, g->Dir());
  EXPECT_EQ(g->Sim().flushPrefix, "");
  RunTurns(*g, 1);
  for (const std::string& p : g->Sim().FlushPaths()) {
    EXPECT_EQ(fs::path(p).parent_path(), fs::path(g->Dir())) << p;
  }
}

}  // namespace
}  // namespace fen::experiment
