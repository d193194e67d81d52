// Assembly, the clocks, the log writers and the small operations between runs.
#include "core/engine/runtime/experiment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "core/engine/runtime/testutil_test.h"
#include "platform/testing/peer.h"

namespace fen::runtime {
namespace {

using testutil::Compile;

// Two machines that never refer to each other, which the plan splits into two partitions. Only
// Depot has a spawn block, so exactly one spawn policy exists between them.
constexpr const char* kPair = R"(
state_machines:
  Shop:
    init_state: open
    fields:
      dimensions: [{name: city}]
    states:
      open: {events: [{name: sell}], probabilities: [[0.5, 0.5]]}
  Depot:
    init_state: open
    spawn: {min_active: 2}
    fields:
      dimensions: [{name: city}]
    states:
      open: {events: [{name: ship}], probabilities: [[0.5, 0.5]]}
)";

// The cycle counter against a plain map: short drains stay in its list, long ones spill
// into its table (and grow it), and a clear forgets every count either way.
TEST(SigCounter, CountsLikeAMapAcrossSpillsAndClears) {
  sigCounter c;
  std::map<std::tuple<int64_t, int64_t, int64_t, int64_t, int64_t, int64_t>, int64_t> want;
  uint64_t x = 12345;
  // A linear congruential generator with a fixed seed, so a failure repeats exactly. The shift
  // drops the low bits, which have short periods in a generator modulo 2^64.
  auto next = [&x](uint64_t n) {
    x = x * 6364136223846793005ULL + 1442695040888963407ULL;
    return (x >> 33) % n;
  };
  for (int drain = 0; drain < 300; drain++) {
    // Both sides are cleared before each drain, so a count that survived Clear would make Add
    // return more than the map does.
    c.Clear();
    want.clear();
    // Drains of every length: none, a few (the list), many (the table, grown past 64 slots).
    const uint64_t len = drain % 3 == 0 ? next(4) : next(drain % 7 == 0 ? 400 : 40);
    // Few kinds over many adds force repeats, many kinds force distinct entries. Drain 35 allows
    // up to 399 adds over up to 200 kinds, while drain 9 makes at most 3 adds. The 1 keeps next
    // from dividing by zero later.
    const uint64_t kinds = 1 + next(drain % 5 == 0 ? 200 : 12);
    for (uint64_t k = 0; k < len; k++) {
      const int64_t v = static_cast<int64_t>(next(kinds));
      // Every field follows from v, and v is itself one of them, so two signatures are equal
      // exactly when their v is. For v = 7 the values are 1, 7, sender (1, 3), 2 and 4.
      const cascadeSig sig{v % 3, v, EntityHandle{model::EntityTypeIdx(v % 2), v / 2}, v % 5,
                           1 + v % 4};
      // Add returns the count including this add, so the first sight of a signature gives 1, just
      // as the pre-increment on the map does.
      const int64_t got = c.Add(sig);
      const int64_t n = ++want[{sig.machineIdx, sig.row, sig.sender.MachineIdx.value(),
                                sig.sender.Row, sig.messageIdx, sig.depth}];
      ASSERT_EQ(got, n) << "drain " << drain << " add " << k;
    }
  }
}

// Partition 0 works on the experiment's own cascade and future queue, while later partitions get
// their own. The second half drops the planned partitions to reach the fallback layout.
TEST(Assemble, PartitionsRegistriesAndQueues) {
  auto cfg = Compile(kPair);
  auto e = Experiment::NewExperiment(cfg, false);
  ASSERT_EQ(e->partitions.size(), 2u);
  const auto& p0 = *e->partitions[0];
  const auto& p1 = *e->partitions[1];
  EXPECT_EQ(p0.cascade, &e->cascade);
  EXPECT_EQ(p0.futureQueue, &e->futureQueue);
  EXPECT_NE(p1.cascade, &e->cascade);
  EXPECT_EQ(p1.cascade->Capacity(), 64);
  EXPECT_EQ(p0.wakeQ, nullptr);  // tick clock: no wake heap
  // Two partitions never share a registry.
  EXPECT_NE(e->Store->DimensionRegistryOf(p0.machines[0]),
            e->Store->DimensionRegistryOf(p1.machines[0]));
  int64_t policies = 0;
  for (const auto& p : e->partitions) {
    // The enrolment marks run parallel to stepMachines and are read with the same index, so the
    // two sizes must agree.
    EXPECT_EQ(p->enrolled.size(), p->stepMachines.size());
    policies += static_cast<int64_t>(p->spawnPolicies.size());
  }
  EXPECT_EQ(policies, 1);
  EXPECT_EQ(e->StepCount(), 0);
  EXPECT_EQ(e->DropCount(), 0);
  EXPECT_EQ(e->InstanceCount(), 0);
  ASSERT_TRUE(e->SeedInstances("Shop", 2).has_value());
  EXPECT_EQ(e->InstanceCount(), 0);  // still pending
  EXPECT_FALSE(e->SeedInstances("Nope", 1).has_value());

  // Without plan partitions: one partition of every type in scenario order; event clock:
  // every partition has a wake heap; one registry for all.
  auto evCfg = Compile(std::string("scheduling: {clock: event, work: event}\n") + R"(
state_machines:
  A:
    init_state: s
    states:
      s: {events: [{name: e}], probabilities: [[0.5, 0.5]], dwell: {dist: fixed, value: 1}}
)");
  auto st = store::ArchetypeEntityStore::FromConfig(evCfg, false);
  auto& mut = const_cast<model::Config&>(*evCfg);
  // The plan has to be emptied before assembly reads it. The store was already built from the same
  // config and is handed over ready made.
  mut.Plan.Partitions.clear();
  auto ev = Experiment::assembleExperiment(evCfg, std::move(st), false);
  ASSERT_EQ(ev->partitions.size(), 1u);
  EXPECT_THAT(std::vector<model::EntityTypeIdx>(ev->partitions[0]->machines.begin(),
                                                ev->partitions[0]->machines.end()),
              ::testing::ElementsAre(model::EntityTypeIdx(0)));
  EXPECT_NE(ev->partitions[0]->wakeQ, nullptr);
}

// The clock rules, each from a fresh partition at turn 5.
TEST(Clocks, AdvanceTurn) {
  // The order matters: the cases address A as type 0 and B as type 1. B is passive, which makes it
  // the type that is never stepped.
  const std::string events = R"(
state_machines:
  A:
    init_state: s
    states:
      s: {events: [{name: e}], probabilities: [[0.5, 0.5]], dwell: {dist: fixed, value: 1}}
  B:
    init_state: s
    passive: true
    states:
      s: {}
  Maker:
    init_state: s
    states:
      s:
        events: [{name: make, actions: [{type: new_entity, entity: B}]}]
        probabilities: [[0.5, 0.5]]
        dwell: {dist: fixed, value: 1}
)";
  // An empty setup leaves the partition with nothing scheduled. The wanted value is the turn
  // reached by one advance from turn 5.
  struct Case {
    std::string name;
    bool eventClock;
    std::function<void(Experiment&, partitionRuntime&)> setup;
    int64_t want;
  };
  auto armed = [](int64_t when) {
    // Captures the turn by value because the returned setup runs long after armed has returned. It
    // activates row 0 of A, then writes the same wake turn to the row and to the heap: a heap
    // entry counts only while the row still agrees with it.
    return [when](Experiment& e, partitionRuntime& p) {
      ASSERT_TRUE(e.SeedInstances("A", 1).has_value());
      (void)e.Store->ActivatePending();
      e.Store->Access({model::EntityTypeIdx(0), 0}).SetNextWake(when);
      p.wakeQ->Push({model::EntityTypeIdx(0), 0}, when);
    };
  };
  auto message = [](int64_t when) {
    return [when](Experiment&, partitionRuntime& p) {
      p.futureQueue->Push(Envelope{{model::EntityTypeIdx(0), 0}, 1, when, nullptr});
    };
  };
  const std::vector<Case> cases = {
      {"tick, whatever is queued", false, message(20), 6},
      {"event, nothing scheduled", true, nullptr, 6},
      {"event, message at 9", true, message(9), 9},
      {"event, wake at 7 and message at 9", true,
       [&](Experiment& e, partitionRuntime& p) {
         armed(7)(e, p);
         message(9)(e, p);
       },
       7},
      {"event, wake at 12 re-armed for 8 beats message at 9", true,
       [&](Experiment& e, partitionRuntime& p) {
         armed(12)(e, p);
         // The heap now holds entries for 12 and 8, but the row says 8, so the clock takes the
         // smaller of 8 and 9.
         e.Store->Access({model::EntityTypeIdx(0), 0}).SetNextWake(8);
         p.wakeQ->Push({model::EntityTypeIdx(0), 0}, 8);
         message(9)(e, p);
       },
       8},
      {"event, stale wake at 7 does not stop the clock", true,
       [&](Experiment& e, partitionRuntime& p) {
         armed(7)(e, p);
         // Moving the row's wake to 12 leaves the heap entry for 7 behind. It no longer matches
         // the row, so the clock must pass over it.
         e.Store->Access({model::EntityTypeIdx(0), 0}).SetNextWake(12);
         p.wakeQ->Push({model::EntityTypeIdx(0), 0}, 12);
       },
       12},
      {"event, waiting cascade holds the clock", true,
       [&](Experiment& e, partitionRuntime& p) {
         armed(20)(e, p);
         // A delivery left in the cascade is work for the very next turn, so the clock goes to 6
         // although the only wake is at 20.
         p.cascade->push(Envelope{{model::EntityTypeIdx(0), 0}, 1, 5, nullptr});
       },
       6},
      {"event, pending stepped entity holds the clock", true,
       [&](Experiment& e, partitionRuntime& p) {
         armed(20)(e, p);
         // The setup above activated the first A already, so this second one stays pending and
         // needs turn 6 to be activated.
         ASSERT_TRUE(e.SeedInstances("A", 1).has_value());
       },
       6},
      {"event, pending unstepped entity does not", true,
       [&](Experiment& e, partitionRuntime& p) {
         armed(20)(e, p);
         const model::StateMachine& b = *e.Config->StateMachines[1];
         store::CreateOpts o;
         o.Pending = true;
         // Created straight in the store as a pending B. Nothing would step it, so the clock may
         // still jump to the wake at 20.
         ASSERT_TRUE(e.Store->CreateEntity(nullptr, b, b.InitState.get(), o).has_value());
       },
       20},
      {"event, forever message and wake never move the clock", true,
       [&](Experiment& e, partitionRuntime& p) {
         // Turns at kForever count as never, so this ends like the case with nothing scheduled:
         // one turn on, at 6.
         armed(kForever)(e, p);
         message(kForever)(e, p);
       },
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Compile(
        std::string(c.eventClock ? "scheduling: {clock: event, work: event}\n" : "") + events);
    auto& mut = const_cast<model::Config&>(*cfg);
    mut.Plan.Partitions.clear();  // one partition of every type, so A is type 0 in it
    auto e = Experiment::NewExperiment(cfg, false);
    partitionRuntime& p = *e->partitions[0];
    // Set before the setup runs, so every case starts from the same turn whatever it queues.
    p.turn = 5;
    if (c.setup) c.setup(*e, p);
    e->advanceTurn(p);
    EXPECT_EQ(p.turn, c.want);
    EXPECT_EQ(p.prevTurn, 5);
    // The gap is the distance covered, not the number of advances: a wake at 7 gives a gap of 2.
    EXPECT_EQ(p.gap, c.want - 5);
  }

  // The clock saturates below the forever turn instead of overflowing.
  auto cfg = Compile(events);
  auto e = Experiment::NewExperiment(cfg, false);
  partitionRuntime& p = *e->partitions[0];
  // The last turn the clock can hold. One more step would reach kForever itself, so the turn stays
  // and the gap is 0.
  p.turn = kForever - 1;
  e->advanceTurn(p);
  EXPECT_EQ(p.turn, kForever - 1);
  EXPECT_EQ(p.gap, 0);
}

TEST(Logs, OpenCloseAndPartitionZero) {
  testing::TempDir dir;
  auto cfg = Compile(kPair);
  auto e = Experiment::NewExperiment(cfg, false);
  EXPECT_TRUE(e->CloseEventLog().has_value());  // nothing open
  ASSERT_TRUE(e->OpenEventLog(dir.path(), "event.log").has_value());
  ASSERT_TRUE(e->OpenDecisionLog(dir.path(), "decision.log").has_value());
  // The experiment owns the writers and partition 0 only borrows a pointer. The turn loop logs
  // whenever that pointer is not null, so closing must reset it.
  EXPECT_EQ(e->partitions[0]->eventLog, e->EventLog.get());
  EXPECT_EQ(e->partitions[0]->decisionLog, e->DecisionLog.get());
  ASSERT_TRUE(e->CloseEventLog().has_value());
  ASSERT_TRUE(e->CloseDecisionLog().has_value());
  // Partition 0 forgets the closed writers at once.
  EXPECT_EQ(e->partitions[0]->eventLog, nullptr);
  EXPECT_EQ(e->partitions[0]->decisionLog, nullptr);
  EXPECT_TRUE(e->CloseEventLog().has_value());
  // Closing drops the writer but keeps the enabled flag and the directory.
  EXPECT_TRUE(e->eventLogEnabled);
  EXPECT_EQ(e->outputDir, dir.path());

  // A file where the directory belongs: nothing opens, only the names are recorded.
  testing::WriteFileOrDie(dir.File("blocked"), "x");
  // A new experiment, because the first one already has its flags and names set by the opens that
  // succeeded.
  auto bare = Experiment::NewExperiment(cfg, false);
  Status st = bare->OpenDecisionLog(dir.File("blocked"), "decision.log");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::StartsWith("opening decision log: "));
  EXPECT_FALSE(bare->decisionLogEnabled);
  EXPECT_EQ(bare->DecisionLog, nullptr);
  EXPECT_EQ(bare->decisionLogFilename, "decision.log");
  EXPECT_FALSE(bare->OpenEventLog(dir.File("blocked"), "event.log").has_value());
  EXPECT_FALSE(bare->eventLogEnabled);
}

TEST(FindInstanceByID, FoundAndAbsent) {
  auto cfg = Compile(kPair);
  auto e = Experiment::NewExperiment(cfg, false);
  ASSERT_TRUE(e->SeedInstances("Shop", 3).has_value());
  (void)e->Store->ActivatePending();
  store::EntityRef r = e->FindInstanceByID("Shop", 2);
  EXPECT_TRUE(r.Found);
  // IDs count from 1 and rows from 0, so ID 2 is row 1.
  EXPECT_EQ(r.Handle.Row, 1);
  EXPECT_FALSE(e->FindInstanceByID("Nope", 1).Found);
  EXPECT_EQ(e->FindInstanceByID("Nope", 1).Handle, EntityHandle{});
  EXPECT_FALSE(e->FindInstanceByID("Shop", 9).Found);
}

TEST(Assemble, EmptyAndUnsteppedPartitionsStillKeepTime) {
  auto cfg = Compile(R"(
state_machines:
  Maker:
    init_state: s
    states:
      s:
        events: [{name: make, actions: [{type: new_entity, entity: Part}]}]
        probabilities: [[0.5, 0.5]]
  Part:
    init_state: s
    passive: true
    states:
      s: {}
)");
  auto& mut = const_cast<model::Config&>(*cfg);
  // Set by hand to get one stepped partition, one holding only the passive type, and one with no
  // types at all.
  mut.Plan.Partitions = {{model::EntityTypeIdx(0)}, {model::EntityTypeIdx(1)}, {}};
  auto e = Experiment::NewExperiment(cfg, false);
  ASSERT_EQ(e->partitions.size(), 3u);
  const partitionRuntime& unstepped = *e->partitions[1];
  EXPECT_TRUE(unstepped.stepMachines.empty());
  EXPECT_FALSE(unstepped.hasHistory);
  ASSERT_TRUE(e->Run(3).has_value());
  for (const auto& p : e->partitions) {
    // A partition with nothing to step must still advance one turn at a time, so all three end on
    // turn 3.
    EXPECT_EQ(p->turn, 3);
    EXPECT_EQ(p->gap, 1);
  }
  EXPECT_TRUE(e->partitions[2]->machines.empty());
}

TEST(Enrol, MarksAtZeroRebuildTheWorklistFromEveryActiveRow) {
  auto cfg = Compile(kPair);
  auto e = Experiment::NewExperiment(cfg, false);
  ASSERT_TRUE(e->SeedInstances("Shop", 5).has_value());
  ASSERT_TRUE(e->Run(1).has_value());
  const model::EntityTypeIdx shop = cfg->StateMachineIndex.at("Shop");
  partitionRuntime& p = *e->partitions[static_cast<size_t>(e->partitionOf(shop))];
  // The first turn activated the five seeded rows and enrolled each of them once.
  EXPECT_EQ(p.snaps.size(), 5u);
  e->Store->Access({shop, 2}).SetPassive();
  // As a restore does: the marks start at 0 and the worklist empty.
  p.snaps.clear();
  std::fill(p.enrolled.begin(), p.enrolled.end(), 0);
  // Each mark says how many active rows of a type were already looked at. From 0 the scan covers
  // rows 0 to 4 again and leaves out row 2, which is passive.
  e->enrolNewlyActive(p);
  std::vector<int64_t> rows;
  for (const entitySnap& s : p.snaps) rows.push_back(s.row());
  EXPECT_EQ(rows, (std::vector<int64_t>{0, 1, 3, 4}));
  // The mark now stands at 5, so the scan is empty. Without it every row would enter the worklist
  // twice and step twice a turn.
  e->enrolNewlyActive(p);  // nothing new
  EXPECT_EQ(p.snaps.size(), 4u);
}

}  // namespace
}  // namespace fen::runtime
