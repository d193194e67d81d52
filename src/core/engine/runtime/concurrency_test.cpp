// Partitions running at once, each on its own thread: own archetypes, a shared log sink and
// the shared message counter. Run under ThreadSanitizer by `make tsan`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "core/engine/runtime/experiment.h"
#include "core/engine/runtime/testutil_test.h"
#include "platform/testing/peer.h"

namespace fen::runtime {
namespace {

using testutil::Compile;

std::string Types(int64_t n) {
  std::string s = "state_machines:\n";
  for (int64_t i = 0; i < n; i++) {
    s += "  T" + std::to_string(i) + R"(:
    init_state: s
    fields:
      counters: [{name: n}]
      dimensions: [{name: code, func: faker, template: "??-####"}]
    states:
      s: {events: [{name: e}], probabilities: [[0.5, 0.5]]}
)";
  }
  return s;
}

constexpr int64_t kTypes = 4;
constexpr int64_t kPerType = 50;
constexpr int64_t kTurns = 30;

// Steps count themselves on the shared counter, write their own row, create one entity of
// their own type every few turns and send a message to themselves (delivered by the drain).
struct Stepper {
  std::vector<std::vector<std::string>> order;  // per partition, written by its thread only
  std::vector<std::set<std::thread::id>> threads;
  explicit Stepper(size_t parts) : order(parts), threads(parts) {}

  runtime_internal::Seams Seams() {
    runtime_internal::Seams s;
    s.Step = [this](Experiment& e, partitionRuntime& p, EntityHandle h, store::ArchetypeView v,
                    bool, int64_t) {
      e.msgIDCounter.fetch_add(1, std::memory_order_relaxed);
      EXPECT_EQ(ThreadLabels().partition, p.id);
      const model::StateMachine& m = v.GetMachine();
      v.AddInt(m.FieldIndex.at("n"), 1);
      order[static_cast<size_t>(p.id)].push_back(std::to_string(p.turn) + ":" +
                                                 std::to_string(h.Row));
      threads[static_cast<size_t>(p.id)].insert(std::this_thread::get_id());
      if (h.Row == 0 && p.turn % 5 == 0) {
        store::CreateOpts o;
        o.Pending = true;
        EXPECT_TRUE(e.Store->CreateEntity(e.Config.get(), m, m.InitState.get(), o).has_value());
      }
      p.cascade->push(Envelope{h, 1, p.turn, nullptr});
    };
    s.DrainCascade = [](Experiment&, partitionRuntime& p) {
      while (!p.cascade->Empty()) (void)p.cascade->pop();
    };
    return s;
  }
};

TEST(Concurrency, PartitionsRunAtOnce) {
  testing::TempDir dir;
  auto cfg = Compile(Types(kTypes));
  auto e = Experiment::NewExperiment(cfg, false);
  ASSERT_EQ(e->partitions.size(), static_cast<size_t>(kTypes));
  for (int64_t t = 0; t < kTypes; t++) {
    ASSERT_TRUE(e->SeedInstances("T" + std::to_string(t), kPerType).has_value());
  }
  ASSERT_TRUE(e->OpenEventLog(dir.path(), "event.log").has_value());
  Stepper stepper(e->partitions.size());
  testutil::SeamsScope seams(stepper.Seams());
  ASSERT_TRUE(e->Run(kTurns).has_value());

  EXPECT_EQ(e->msgIDCounter.load(), e->StepCount());
  // Per type: 50 seeded plus one created at turns 5, 10, ..., 30 (the last still pending).
  EXPECT_EQ(e->InstanceCount(), kTypes * (kPerType + kTurns / 5 - 1));
  std::set<std::thread::id> all;
  for (const auto& p : e->partitions) {
    EXPECT_EQ(p->turn, kTurns);
    const auto& ids = stepper.threads[static_cast<size_t>(p->id)];
    EXPECT_EQ(ids.size(), 1u);
    all.insert(ids.begin(), ids.end());
    const model::EntityTypeIdx t = p->machines[0];
    EXPECT_EQ(e->Store->Access({t, 0}).GetInt(cfg->StateMachines[t.pos()]->FieldIndex.at("n")),
              kTurns);
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kTypes));  // one thread per partition
  EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
  // Every partition's entries, joined in partition order: partition by partition, each with
  // its own sequence numbers from 1.
  int64_t created = 0;
  int64_t lastPart = 0;
  uint64_t lastSeq = 0;
  for (const std::string& line : testutil::ReadLines(dir.File("event.log"))) {
    auto entry = telemetry::ParseEventLogLine(line);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->ActionType, "entity_created");
    if (entry->Partition != lastPart) {
      EXPECT_EQ(entry->Partition, lastPart + 1);
      lastPart = entry->Partition;
      lastSeq = 0;
    }
    EXPECT_EQ(entry->Seq, lastSeq + 1);
    lastSeq = entry->Seq;
    created++;
  }
  EXPECT_EQ(created, kTypes * (kPerType + kTurns / 5 - 1));
  EXPECT_EQ(lastPart, kTypes - 1);
}

// Message identifiers drawn by every step: unique across partitions running at once (which
// take them in blocks), increasing within a partition, and 1, 2, 3 ... for a lone partition;
// the counter never falls behind an identifier handed out.
TEST(Concurrency, MessageIdentifiersStayUnique) {
  for (const int64_t types : {int64_t{1}, kTypes}) {
    auto cfg = Compile(Types(types));
    auto e = Experiment::NewExperiment(cfg, false);
    ASSERT_EQ(e->partitions.size(), static_cast<size_t>(types));
    for (int64_t t = 0; t < types; t++) {
      ASSERT_TRUE(e->SeedInstances("T" + std::to_string(t), kPerType).has_value());
    }
    std::vector<std::vector<int64_t>> ids(e->partitions.size());
    runtime_internal::Seams s;
    s.Step = [&](Experiment& ex, partitionRuntime& p, EntityHandle, store::ArchetypeView, bool,
                 int64_t) { ids[static_cast<size_t>(p.id)].push_back(ex.nextMessageID(p)); };
    testutil::SeamsScope seams(s);
    ASSERT_TRUE(e->Run(kTurns).has_value());
    ASSERT_TRUE(e->Run(2).has_value());  // a second run goes on from the partitions' blocks
    std::set<int64_t> all;
    int64_t n = 0;
    for (const auto& part : ids) {
      EXPECT_TRUE(std::is_sorted(part.begin(), part.end()));
      all.insert(part.begin(), part.end());
      n += static_cast<int64_t>(part.size());
      if (!part.empty()) {
        EXPECT_LE(part.back(), e->msgIDCounter.load());
      }
    }
    EXPECT_EQ(static_cast<int64_t>(all.size()), n);
    EXPECT_EQ(n, e->StepCount());
    if (types == 1) {
      EXPECT_EQ(*all.begin(), 1);
      EXPECT_EQ(*all.rbegin(), n);
      EXPECT_EQ(e->msgIDCounter.load(), n);
    }
  }
}

// The whole observable outcome of a seeded run: every partition's step order and every
// entity's exported fields.
std::string Outcome(uint64_t seed) {
  auto cfg = Compile(Types(kTypes));
  auto e = Experiment::NewExperiment(cfg, false);
  runtime_internal::SetRunSeed(*e, seed);
  {
    random::Rng seeding(seed);
    random::random_internal::ScopedSource source(&seeding);
    for (int64_t t = 0; t < kTypes; t++) {
      EXPECT_TRUE(e->SeedInstances("T" + std::to_string(t), 10).has_value());
    }
  }
  Stepper stepper(e->partitions.size());
  testutil::SeamsScope seams(stepper.Seams());
  EXPECT_TRUE(e->Run(12).has_value());
  std::string out;
  for (const auto& o : stepper.order) {
    for (const auto& s : o) out += s + " ";
    out += "\n";
  }
  for (const auto& m : cfg->StateMachines) {
    e->Store->ForEach(m->Name, [&](EntityHandle h, store::ArchetypeView) {
      auto fields = e->Store->ExportFields(h, true);
      for (const auto& [k, v] : *fields) out += k + "=" + model::ToString(v) + " ";
      out += "\n";
    });
  }
  return out;
}

TEST(Concurrency, ASeededRunRepeatsExactly) {
  const std::string a = Outcome(42);
  EXPECT_EQ(a, Outcome(42));
  EXPECT_NE(a, Outcome(43));
}

}  // namespace
}  // namespace fen::runtime
