// The turn loop and Run through recording stand-ins of the step, the cascade and the spawn
// policies.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/runtime/eval/errors.h"
#include "core/engine/runtime/experiment.h"
#include "core/engine/runtime/testutil_test.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/testing/peer.h"

namespace fen::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testutil::Compile;
using testutil::SeamsScope;

// Drives real experiments built from small YAML scenarios and checks which entities act, in which
// turn and in what order. Most tests follow one path: Make compiles a scenario and seeds pending
// Workers, a Seams value replaces chosen engine hooks, a SeamsScope local installs it, and Run
// fires the hooks, which append to a local log compared at the end. Hooks capture those locals by
// reference or pointer, so the log has to be declared before the scope and outlive it. In this
// scenario Worker creates Ledger, and Ledger is passive, so it holds rows but takes no turns.
constexpr const char* kWorkers = R"(
state_machines:
  Worker:
    init_state: busy
    spawn: {seed: 3}
    fields:
      counters:
        - name: n
        - name: m
    states:
      busy:
        events:
          - {name: work, actions: [{type: new_entity, entity: Ledger}]}
          - {name: rest, actions: [{type: transition, state: idle}]}
        probabilities: [[0.5, 0.25, 0.25]]
        dwell: {dist: fixed, value: 1}
      idle:
        events: [{name: wake, actions: [{type: transition, state: busy}]}]
        probabilities: [[0.5, 0.5]]
        dwell: {dist: fixed, value: 1}
  Ledger:
    init_state: open
    passive: true
    states:
      open: {}
)";

// Yields one top-level YAML line, so it has to be joined in front of a scenario that has no
// scheduling key of its own, such as kWorkers; kHistory and kThree carry theirs inline.
std::string Scheduling(const std::string& s) { return "scheduling: " + s + "\n"; }

// An experiment of the scenario with n Workers seeded (pending).
std::unique_ptr<Experiment> Make(const std::string& text, int64_t n, Outputs out = {},
                                 bool flushing = false) {
  auto cfg = Compile(text);
  auto e = Experiment::NewExperiment(cfg, flushing, std::move(out));
  if (n > 0) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so do
    // not compile in a function that returns one. A failed seeding is therefore reported while the
    // test goes on.
    EXPECT_TRUE(e->SeedInstances("Worker", n).has_value());
  }
  return e;
}

// Records "turn:row" of every step (from any partition's thread).
struct StepLog {
  // Needed as soon as a scenario has several partitions: their steps can append to the same vector
  // at the same time.
  std::mutex mu;
  std::vector<std::string> steps;  // guarded by mu while a run goes on
  // Optional extra behaviour for a step, run on the stepping thread after the entry has been
  // logged. It runs outside the lock, so a hook that touches data shared between partitions has to
  // guard it itself.
  std::function<void(Experiment&, partitionRuntime&, EntityHandle)> also;
  runtime_internal::Seams Seams() {
    runtime_internal::Seams s;
    // The lambda holds a pointer to this StepLog, so the object must not move or be destroyed
    // while the seams are installed.
    s.Step = [this](Experiment& e, partitionRuntime& p, EntityHandle h, store::ArchetypeView, bool,
                    int64_t) {
      p.stepScratch.result.Reset();
      {
        std::lock_guard<std::mutex> lock(mu);
        steps.push_back(std::to_string(p.turn) + ":" + std::to_string(h.Row));
      }
      if (also) also(e, p, h);
    };
    return s;
  }
};

// The lookup uses at(), so a misspelt field name throws and fails the test instead of yielding a
// wrong index.
model::FieldIdx Field(const Experiment& e, int64_t type, const std::string& name) {
  return e.Config->StateMachines[static_cast<size_t>(type)]->FieldIndex.at(name);
}

TEST(TurnLoop, TickEnrolsInRowOrderAndNewEntitiesNextTurn) {
  testing::TempDir dir;
  auto e = Make(Scheduling("{order: fixed}") + kWorkers, 3);
  ASSERT_TRUE(e->OpenEventLog(dir.path(), "event.log").has_value());
  StepLog log;
  log.also = [](Experiment& ex, partitionRuntime& p, EntityHandle h) {
    // One extra Worker is created in the middle of turn 1, while the worklist is being walked. It
    // lands in row 3, is not stepped in that turn, and first appears as "2:3".
    if (p.turn == 1 && h.Row == 0) {
      const model::StateMachine& m = *ex.Config->StateMachines[0];
      store::CreateOpts o;
      o.Pending = true;
      EXPECT_TRUE(ex.Store->CreateEntity(ex.Config.get(), m, m.InitState.get(), o).has_value());
    }
  };
  SeamsScope seams(log.Seams());
  EXPECT_EQ(e->InstanceCount(), 0);  // seeded entities are pending
  ASSERT_TRUE(e->Run(2).has_value());
  EXPECT_THAT(log.steps, ElementsAre("1:0", "1:1", "1:2", "2:0", "2:1", "2:2", "2:3"));
  // Three steps in turn 1 and four in turn 2.
  EXPECT_EQ(e->StepCount(), 7);
  EXPECT_EQ(e->InstanceCount(), 4);
  EXPECT_EQ(e->Turn, 2);
  // One entity_created entry per activation, in activation order, joined into event.log.
  std::vector<std::string> created;
  for (const std::string& line : testutil::ReadLines(dir.File("event.log"))) {
    auto entry = telemetry::ParseEventLogLine(line);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->ActionType, "entity_created");
    created.push_back(entry->InstanceID + "@" + std::to_string(entry->Turn));
  }
  EXPECT_THAT(created, ElementsAre("Worker-00000001@1", "Worker-00000002@1", "Worker-00000003@1",
                                   "Worker-00000004@2"));
  // A successful join removes the partition's part file, leaving the entries in event.log alone.
  EXPECT_FALSE(std::filesystem::exists(dir.File("event_log.part0.jsonl")));
}

// Row 1 retires during its own step of turn 1. That step still counts, and turns 2 and 3 pass over
// the row because compaction has removed it from the worklist, whose size drops from 3 to 2.
TEST(TurnLoop, PassiveEntitiesLeaveTheWorklistForGood) {
  auto e = Make(Scheduling("{order: fixed}") + kWorkers, 3);
  StepLog log;
  log.also = [](Experiment& ex, partitionRuntime& p, EntityHandle h) {
    if (p.turn == 1 && h.Row == 1) ex.Store->Access(h).SetPassive();
  };
  SeamsScope seams(log.Seams());
  ASSERT_TRUE(e->Run(3).has_value());
  EXPECT_THAT(log.steps, ElementsAre("1:0", "1:1", "1:2", "2:0", "2:2", "3:0", "3:2"));
  EXPECT_EQ(e->partitions[0]->snaps.size(), 2u);
}

TEST(TurnLoop, FrameWorkPassesOverEntitiesNotYetAwake) {
  auto e = Make(Scheduling("{order: fixed, work: frame}") + kWorkers, 2);
  StepLog log;
  log.also = [](Experiment& ex, partitionRuntime& p, EntityHandle h) {
    // Row 0 sleeps from turn 1 until turn 5, so turns 2 to 4 step row 1 alone. At turn 5 row 0 is
    // back in front of row 1: it kept its place in the worklist while it slept.
    if (p.turn == 1 && h.Row == 0) ex.Store->Access(h).SetNextWake(5);
  };
  // Activation arms no dwell here, so both entities are due on their first turn.
  runtime_internal::Seams s = log.Seams();
  s.ArmDwell = [](Experiment&, partitionRuntime&, store::Archetype&, int64_t,
                  const model::State*) { return false; };
  SeamsScope seams(std::move(s));
  ASSERT_TRUE(e->Run(5).has_value());
  EXPECT_THAT(log.steps, ElementsAre("1:0", "1:1", "2:1", "3:1", "4:1", "5:0", "5:1"));
}

// Event clock: the step re-arms each entity by a per-row period and pushes its wake.
TEST(TurnLoop, EventClockStepsDueEntitiesAndJumpsAhead) {
  auto e = Make(Scheduling("{clock: event, work: event, order: fixed}") + kWorkers, 2);
  runtime_internal::Seams s;
  std::vector<std::string> steps;
  s.ArmDwell = [](Experiment&, partitionRuntime& p, store::Archetype& a, int64_t row,
                  const model::State*) {
    // A wake lives in two places that have to agree: the entity's column holds the valid turn, and
    // the queue tells the event clock where to jump. Setting just the column would leave the clock
    // nothing to find.
    a.nextWakeColumn().Set(row, p.turn + 3);
    p.wakeQ->Push({a.Index(), row}, p.turn + 3);
    return true;
  };
  s.Step = [&](Experiment& ex, partitionRuntime& p, EntityHandle h, store::ArchetypeView v, bool,
               int64_t) {
    steps.push_back(std::to_string(p.turn) + ":" + std::to_string(h.Row));
    // Row 1 is re-armed twice: only the last wake counts.
    const int64_t period = h.Row == 0 ? 4 : 10;
    // At turn 4 row 0 is armed for 8. Row 1 is armed for 14 and then again for 6, which leaves an
    // outdated queue entry for 14 behind; the column value 6 is the one that counts.
    v.SetNextWake(p.turn + period);
    p.wakeQ->Push(h, p.turn + period);
    if (h.Row == 1 && p.turn == 4) {
      v.SetNextWake(p.turn + 2);
      p.wakeQ->Push(h, p.turn + 2);
    }
    (void)ex;
  };
  SeamsScope seams(s);
  // Turn 1 activates (pending entities hold the clock to one turn) and arms for 4.
  ASSERT_TRUE(e->Run(4).has_value());
  // Run(4) counts turns that are executed, not turns on the clock. The four are 1 (activation, no
  // steps), 4, 6 and 8, and the clock skips the numbers between them, so Turn ends at 8.
  EXPECT_THAT(steps, ElementsAre("4:0", "4:1", "6:1", "8:0"));
  EXPECT_EQ(e->Turn, 8);
}

// Row 0 writes 99 into row 1 before row 1 steps. Under sync update row 1 still reads 0 for its own
// field, because reads during the steps come from the values frozen at the start of the turn. The
// 99 becomes visible once the turn has closed and the snapshot is gone.
TEST(TurnLoop, SyncStepsReadTheSnapshotAndMessagesWaitForTheClose) {
  auto e = Make(Scheduling("{update: sync, order: fixed}") + kWorkers, 2);
  runtime_internal::Seams s;
  std::vector<std::string> seen;
  s.Step = [&](Experiment& ex, partitionRuntime& p, EntityHandle h, store::ArchetypeView v, bool,
               int64_t) {
    const model::FieldIdx n = Field(ex, 0, "n");
    if (h.Row == 0) {
      ex.Store->Access({model::EntityTypeIdx(0), 1}).SetInt(n, 99);
      p.cascade->push(Envelope{{model::EntityTypeIdx(0), 1}, 1, p.turn, nullptr});
    } else {
      seen.push_back("read " +
                     std::to_string(ex.Store->Access({model::EntityTypeIdx(0), 0}).GetInt(n)) +
                     " " + std::to_string(v.GetInt(n)));
    }
  };
  // Takes over delivery and has to empty the cascade itself. The recorded text shows that the
  // drain comes once, after both steps, with the one message waiting and the snapshot still in
  // place.
  s.DrainCascade = [&](Experiment& ex, partitionRuntime& p) {
    seen.push_back("drain " + std::to_string(p.cascade->Len()) + " snapshot " +
                   std::to_string(ex.Store->archetype(model::EntityTypeIdx(0))->HasSnapshot()));
    while (!p.cascade->Empty()) (void)p.cascade->pop();
  };
  SeamsScope seams(s);
  ASSERT_TRUE(e->Run(1).has_value());
  EXPECT_THAT(seen, ElementsAre("read 0 0", "drain 1 snapshot 1"));
  EXPECT_FALSE(e->Store->archetype(model::EntityTypeIdx(0))->HasSnapshot());
  EXPECT_EQ(e->Store->Access({model::EntityTypeIdx(0), 1}).GetInt(Field(*e, 0, "n")), 99);
}

// Contrast with sync update: here the cascade is drained after each step, so row 1 gets row 0's
// message before it takes its own step. The closing "drain 0" shows that the drain is also called
// when a step sent nothing.
TEST(TurnLoop, AsyncDeliversRightAfterTheSendingStep) {
  auto e = Make(Scheduling("{order: fixed}") + kWorkers, 2);
  StepLog log;
  log.also = [](Experiment&, partitionRuntime& p, EntityHandle h) {
    if (h.Row == 0) p.cascade->push(Envelope{{model::EntityTypeIdx(0), 1}, 1, p.turn, nullptr});
  };
  runtime_internal::Seams s = log.Seams();
  s.DrainCascade = [&](Experiment&, partitionRuntime& p) {
    log.steps.push_back("drain " + std::to_string(p.cascade->Len()));
    while (!p.cascade->Empty()) (void)p.cascade->pop();
  };
  SeamsScope seams(s);
  ASSERT_TRUE(e->Run(1).has_value());
  EXPECT_THAT(log.steps, ElementsAre("1:0", "drain 1", "1:1", "drain 0"));
}

TEST(TurnLoop, DelayedMessagesAreDeliveredBeforeSpawningAndActivation) {
  auto e = Make(
      Scheduling("{order: fixed}") +
          std::string(kWorkers).replace(std::string(kWorkers).find("seed: 3"), 7, "min_active: 1"),
      0);
  auto msg = std::make_shared<model::Message>();
  e->futureQueue.Push(Envelope{{model::EntityTypeIdx(0), 0}, 1, 7, msg});
  e->futureQueue.Push(Envelope{{model::EntityTypeIdx(0), 0}, 1, kForever, msg});  // never due
  // Two envelopes share one message, and it is counted once.
  EXPECT_EQ(e->RetainedMessages().size(), 1u);
  std::vector<std::string> seen;
  runtime_internal::Seams s;
  s.RunSpawnPolicies = [&](Experiment& ex, partitionRuntime& p) -> Status {
    if (p.turn == 7) {
      seen.push_back("spawn");
      EXPECT_EQ(ThreadLabels().phase, "spawn");
      const model::StateMachine& m = *ex.Config->StateMachines[0];
      store::CreateOpts o;
      // Created pending in the spawn phase of turn 7 and stepped in that same turn as "7:0", which
      // proves that activation comes after spawning.
      o.Pending = true;
      auto r = ex.Store->CreateEntity(ex.Config.get(), m, m.InitState.get(), o);
      if (!r) return Fail(r.error());
    }
    return Ok();
  };
  s.DrainCascade = [&](Experiment&, partitionRuntime& p) {
    // Guarded because the drain also runs when nothing is queued; logging those calls would bury
    // the one delivery the test is about.
    if (!p.cascade->Empty()) {
      seen.push_back("deliver at " + std::to_string(p.turn) + " " +
                     std::to_string(p.cascade->Len()));
      EXPECT_EQ(ThreadLabels().phase, "cascade");
    }
    while (!p.cascade->Empty()) (void)p.cascade->pop();
  };
  s.Step = [&](Experiment&, partitionRuntime& p, EntityHandle h, store::ArchetypeView, bool,
               int64_t) {
    seen.push_back("step " + std::to_string(p.turn) + ":" + std::to_string(h.Row));
    EXPECT_EQ(ThreadLabels().phase, "step");
    EXPECT_EQ(ThreadLabels().partition, 0);
  };
  SeamsScope seams(s);
  ASSERT_TRUE(e->Run(7).has_value());
  EXPECT_THAT(seen, ElementsAre("deliver at 7 1", "spawn", "step 7:0"));
  // The kForever envelope pointed to the same message, and it does not keep it retained either.
  EXPECT_TRUE(e->RetainedMessages().empty());  // the delivered message is not kept
  EXPECT_EQ(ThreadLabels().partition, -1);     // labels reset when the loop returns
}

// A field with history 3 gets three consecutive slots plus a head counter, and each slot starts at
// the field's initial value of 25.
constexpr const char* kHistory = R"(
scheduling: {order: fixed}
state_machines:
  Worker:
    init_state: busy
    fields:
      measures:
        - name: amount
          init: 25.0
          history: 3
    states:
      busy:
        events: [{name: work}]
        probabilities: [[0.5, 0.5]]
)";

TEST(TurnLoop, HistoryRingsShiftBeforeTheSteps) {
  auto e = Make(kHistory, 1);
  StepLog log;
  log.also = [](Experiment& ex, partitionRuntime& p, EntityHandle h) {
    // Each step sets the field to ten times the turn, so a value found in a slot tells which turn
    // wrote it.
    ex.Store->Access(h).SetFloat(Field(ex, 0, "amount"), 10.0 * static_cast<double>(p.turn));
  };
  SeamsScope seams(log.Seams());
  const model::StateMachine& m = *e->Config->StateMachines[0];
  ASSERT_EQ(m.Histories.size(), 1u);
  // Reads the three slots in storage order, not by age, and appends the head as a fourth number.
  auto slots = [&] {
    std::vector<double> out;
    const store::ArchetypeView v = e->Store->Access({model::EntityTypeIdx(0), 0});
    for (int64_t k = 0; k < 3; k++) out.push_back(v.GetFloat(m.Histories[0].BaseIdx + k));
    out.push_back(static_cast<double>(v.GetInt(m.HistoryHeadIdx)));
    return out;
  };
  ASSERT_TRUE(e->Run(1).has_value());
  EXPECT_THAT(slots(), ElementsAre(25, 25, 25, 1));  // slots start at the field's value
  ASSERT_TRUE(e->Run(3).has_value());
  // The shift stores the value left by the previous turn at slot head mod 3 and then adds one to
  // the head. Turn 2 puts 10 in slot 1, turn 3 puts 20 in slot 2, and turn 4 wraps round to put 30
  // in slot 0. The head itself keeps counting and stands at 4; the 40 set by turn 4's step is not
  // in the ring yet.
  EXPECT_THAT(slots(), ElementsAre(30, 10, 20, 4));
  // A negative head (a seed file may write one) still lands in [0, K): -1 mod 3 is slot 2.
  e->Store->Access({model::EntityTypeIdx(0), 0}).SetInt(m.HistoryHeadIdx, -1);
  ASSERT_TRUE(e->Run(1).has_value());
  // Turn 5 stores the 40 left by turn 4 in slot 2, and the head goes from -1 to 0.
  EXPECT_THAT(slots(), ElementsAre(30, 10, 40, 0));
}

// --- requests ---

TEST(Requests, TypedRefusals) {
  // The cases share one experiment and build on each other: the first refusal opens turn 2, and
  // the requests up to the plain Run(1) act inside that open turn. Reordering them changes which
  // refusal applies.
  auto e = Make(Scheduling("{order: fixed, work: frame}") + kWorkers, 3);
  ASSERT_TRUE(e->SeedInstances("Ledger", 1).has_value());
  StepLog log;
  SeamsScope seams(log.Seams());
  ASSERT_TRUE(e->Run(1).has_value());  // activates everything
  log.steps.clear();
  // The Request is a local of the lambda, and its address is passed to a Run that finishes before
  // the lambda returns. With single set, the turn stays open after the target's step.
  auto req = [&](EntityHandle h, std::string event = "", bool single = true) {
    Request r{h, std::move(event), single};
    return e->Run(1, &r);
  };

  // An event of another state: the turn stays open and nothing of the partition steps.
  auto wrong = req({model::EntityTypeIdx(0), 0}, "wake");
  ASSERT_FALSE(wrong.has_value());
  const auto* ws = As<eval::EventWrongStateError>(wrong.error());
  ASSERT_NE(ws, nullptr);
  EXPECT_EQ(wrong.error().Message(),
            "event \"wake\" is not available in state \"busy\"; available in states: [idle]");
  EXPECT_THAT(ws->CurrentStateEvents, ElementsAre("work", "rest"));
  EXPECT_TRUE(e->partitions[0]->turnOpen);
  EXPECT_TRUE(log.steps.empty());
  EXPECT_EQ(e->Turn, 1);  // partition 0's turn is open: its previous turn

  auto missing = req({model::EntityTypeIdx(0), 0}, "fly");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "event \"fly\" does not exist on state machine \"Worker\"");

  // A single step, then the same entity again.
  auto first = req({model::EntityTypeIdx(0), 1}, "rest");
  ASSERT_TRUE(first.has_value());
  ASSERT_NE(*first, nullptr);
  auto again = req({model::EntityTypeIdx(0), 1});
  ASSERT_FALSE(again.has_value());
  EXPECT_NE(As<eval::TargetAlreadyActedError>(again.error()), nullptr);
  EXPECT_EQ(again.error().Message(),
            "target instance of \"Worker\" has already acted this turn; one move per turn "
            "already used");

  auto ledger = req({model::EntityTypeIdx(1), 0});
  ASSERT_FALSE(ledger.has_value());
  EXPECT_EQ(ledger.error().Message(),
            "machine type \"Ledger\" is non-steppable (passive); its instances never take a turn");

  // An index below the range has no machine name to show, hence "<unknown>". The index past the
  // end, tried next, gives the same kind of typed error.
  auto unknown = req({model::EntityTypeIdx(-1), 0});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().Message(),
            "machine type \"<unknown>\" belongs to no partition; the engine has no world in which "
            "to step its instances");
  auto beyond = req({model::EntityTypeIdx(7), 0});
  EXPECT_NE(As<eval::TargetUnpartitionedError>(beyond.error()), nullptr);

  // The type is valid but the row does not exist. This refusal is a sentinel matched with Is, not
  // a typed error with fields to read through As.
  auto noRow = req({model::EntityTypeIdx(0), 1000});
  ASSERT_FALSE(noRow.has_value());
  EXPECT_TRUE(Is(noRow.error(), eval::ErrTargetNotInWorklist()));

  // Wake-deferred, in the worklist and out of it.
  e->Store->Access({model::EntityTypeIdx(0), 2}).SetNextWake(9);
  auto deferred = req({model::EntityTypeIdx(0), 2});
  ASSERT_FALSE(deferred.has_value());
  const auto* wd = As<eval::TargetWakeDeferredError>(deferred.error());
  ASSERT_NE(wd, nullptr);
  EXPECT_EQ(wd->WakeTime, 9);
  EXPECT_EQ(wd->Turn, 2);
  EXPECT_EQ(deferred.error().Message(),
            "target instance of \"Worker\" is wake-deferred until turn 9 (now turn 2); it cannot "
            "be stepped yet");

  e->Store->Access({model::EntityTypeIdx(0), 0}).SetPassive();
  // Still in the untaken worklist entries this turn: it is stepped (passivity is checked
  // when the worklist is compacted). A fresh turn refuses it.
  ASSERT_TRUE(e->Run(1).has_value());  // finishes the open turn
  // Row 1 comes from the single request and row 0 from finishing the turn. Row 1 is not stepped a
  // second time, and row 2 sleeps until turn 9.
  EXPECT_THAT(log.steps, ElementsAre("2:1", "2:0"));
  auto passive = req({model::EntityTypeIdx(0), 0});
  ASSERT_FALSE(passive.has_value());
  EXPECT_EQ(passive.error().Message(),
            "target instance of \"Worker\" has passivated (retired); it can no longer be stepped");
}

// Five turns are asked for together with a request: one turn is run, and the completion line still
// reports 5. With single off, the remaining worklist is stepped after the target and the turn
// closes.
TEST(Requests, ARequestRunsExactlyOneTurnAndReportsTheTurnsAsked) {
  auto e = Make(Scheduling("{order: fixed}") + kWorkers, 2);
  StepLog log;
  SeamsScope seams(log.Seams());
  log::log_internal::LineCapture capture;
  Request r{{model::EntityTypeIdx(0), 1}, "", false};
  auto got = e->Run(5, &r);
  ASSERT_TRUE(got.has_value());
  // The target first, then the rest of the worklist.
  EXPECT_THAT(log.steps, ElementsAre("1:1", "1:0"));
  EXPECT_EQ(e->Turn, 1);
  bool found = false;
  for (const auto& l : capture.Lines()) {
    if (l.find("experiment complete") != std::string::npos) {
      EXPECT_THAT(l, HasSubstr("turns=5"));
      found = true;
    }
  }
  EXPECT_TRUE(found);

  partitionRuntime& p = *e->partitions[0];
  partialRequest pr;
  // Calls the partition loop directly, since Run with a request goes through as a single turn even
  // when asked for more. The loop itself refuses a partial turn combined with a count other than
  // 1.
  Status st = e->runPartitionLoop(p, 2, 0, &pr);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "partial turn requires numTurns == 1, got 2");
}

// Three independent types: three partitions.
constexpr const char* kThree = R"(
scheduling: {order: fixed}
state_machines:
  A:
    init_state: s
    states:
      s: {events: [{name: e}], probabilities: [[0.5, 0.5]]}
  B:
    init_state: s
    states:
      s: {events: [{name: e}], probabilities: [[0.5, 0.5]]}
  C:
    init_state: s
    states:
      s: {events: [{name: e}], probabilities: [[0.5, 0.5]]}
)";

TEST(Requests, ASingleStepRunsOnlyItsPartition) {
  auto e = Make(kThree, 0);
  ASSERT_EQ(e->partitions.size(), 3u);
  for (const char* n : {"A", "B", "C"}) ASSERT_TRUE(e->SeedInstances(n, 1).has_value());
  StepLog log;
  SeamsScope seams(log.Seams());
  ASSERT_TRUE(e->Run(1).has_value());
  const model::EntityTypeIdx b = e->Config->StateMachineIndex.at("B");
  // The partition is looked up, not assumed, so the test holds whichever number B's partition has
  // been given.
  const int64_t pb = e->partitionOf(b);
  Request r{{b, 0}, "", true};
  ASSERT_TRUE(e->Run(1, &r).has_value());
  for (const auto& p : e->partitions) {
    EXPECT_EQ(p->turn, p->id == pb ? 2 : 1);
    EXPECT_EQ(p->turnOpen, p->id == pb);
  }
  EXPECT_EQ(e->Turn, 1);  // partition 0's turn is closed, or open at 2 with 1 before it
}

TEST(Run, TheFirstFailingPartitionIsReported) {
  testing::TempDir dir;
  auto e = Make(kThree, 0);
  runtime_internal::Seams s;
  s.Step = [](Experiment&, partitionRuntime&, EntityHandle, store::ArchetypeView, bool, int64_t) {};
  s.RunSpawnPolicies = [](Experiment&, partitionRuntime& p) -> Status {
    // Partitions 1 and 2 both fail, so the expected message shows that the lowest partition number
    // decides which error is returned, not the order in which the partitions happen to finish.
    if (p.id >= 1) return Fail(Sprintf("policy of partition %d", p.id));
    return Ok();
  };
  SeamsScope seams(s);
  // Spawn policies only run for partitions that have some: give each one.
  for (auto& p : e->partitions) {
    p->spawnPolicies.push_back(spawnPolicyRef{p->machines[0], nullptr, nullptr});
  }
  ASSERT_TRUE(e->OpenEventLog(dir.path(), "event.log").has_value());
  auto got = e->Run(3);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "partition loop: policy of partition 1");
  // Partition 0's policy succeeded, yet the experiment's own turn does not advance when the run
  // fails.
  EXPECT_EQ(e->Turn, 0);
  // Part files are closed, not joined.
  for (int part = 0; part < 3; part++) {
    EXPECT_TRUE(std::filesystem::exists(dir.File(telemetry::PartitionEventLogName(part))));
  }
}

TEST(Run, AFailedEventPartLeavesThatPartitionWithoutDecisionLogToo) {
  testing::TempDir dir;
  // A directory where partition 2's event part file belongs: that file cannot be opened.
  std::filesystem::create_directory(dir.File("event_log.part2.jsonl"));
  auto e = Make(kThree, 0);
  ASSERT_TRUE(e->OpenEventLog(dir.path(), "event.log").has_value());
  ASSERT_TRUE(e->OpenDecisionLog(dir.path(), "decision.log").has_value());
  log::log_internal::LineCapture capture;
  // Run(0) executes no turn but still opens the part files, tries to join them and logs
  // completion, which is all this test needs.
  ASSERT_TRUE(e->Run(0).has_value());  // the join fails too, and the run still succeeds
  // Partition 1's part file is still there because the decision logs could not be joined; a
  // successful join would have removed it.
  EXPECT_TRUE(std::filesystem::exists(dir.File("decision_log.part1.jsonl")));
  EXPECT_FALSE(std::filesystem::exists(dir.File("decision_log.part2.jsonl")));
  std::string all;
  for (const auto& l : capture.Lines()) all += l + "\n";
  // The quote inside the pattern is the end of the quoted log message, so the match ties the
  // partition number to this very message.
  EXPECT_THAT(all, HasSubstr("failed to open partition event log\" partition=2"));
  EXPECT_THAT(all, HasSubstr("failed to concatenate decision logs"));
  EXPECT_THAT(all, HasSubstr("experiment complete\" turns=0"));
}

// --- flushing ---

TEST(Flushing, FullPassiveSegmentsAreWrittenAndFreedAtTurnClose) {
  // The record is shared with the parquet factory, so the test can read the calls and clear them
  // between runs.
  auto prec = std::make_shared<testutil::ParquetRecord>();
  auto e = Make(Scheduling("{order: fixed}") + kWorkers, 0,
                Outputs{testutil::RecordingParquetFactory(prec)}, true);
  e->ConfigureFlushOutput("/flush", "run2");
  // The turn is held by the experiment and by each partition, and both are moved to 40 here. The
  // output name is built from the turn before the run, zero-padded to seven digits.
  e->Turn = 40;
  for (auto& p : e->partitions) p->turn = 40;
  const int64_t S = store::kSegSize;
  // One full segment of 65,536 rows plus a tail of 10, so rows 65536 to 65545 fall in segment 1.
  ASSERT_TRUE(e->SeedInstances("Worker", S + 10).has_value());
  runtime_internal::Seams s;
  s.Step = [&](Experiment&, partitionRuntime& p, EntityHandle h, store::ArchetypeView v, bool,
               int64_t) {
    // The last row of segment 0 turns passive at turn 42; row S stays active.
    if (h.Row < S - 1 || (h.Row == S - 1 && p.turn == 42)) v.SetPassive();
  };
  SeamsScope seams(s);
  ASSERT_TRUE(e->Run(1).has_value());  // turn 41: 65,535 passive rows: nothing dropped
  EXPECT_EQ(prec->token, "run2-t0000040");
  EXPECT_EQ(prec->dir, "/flush");
  EXPECT_EQ(e->DropCount(), 0);
  // Nothing was dropped, so both ranges come from the tail flush at the end of the run, which
  // writes rows whether they are passive or not.
  EXPECT_THAT(prec->lines, ElementsAre("append 0 0 65536", "append 0 65536 65546", "close"));
  EXPECT_THAT(e->FlushPaths(), ElementsAre("/flush/run2-t0000040.parquet"));
  prec->lines.clear();
  ASSERT_TRUE(e->Run(1).has_value());  // turn 42: segment 0 is full and passive
  EXPECT_EQ(e->DropCount(), 1);
  EXPECT_TRUE(e->Store->archetype(model::EntityTypeIdx(0))->SegmentDropped(0));
  // The same lines as after turn 41, but the first append now belongs to the flush of the full
  // passive segment at turn close, and the tail adds just the last 10 rows. The segment is written
  // before it is freed.
  EXPECT_THAT(prec->lines, ElementsAre("append 0 0 65536", "append 0 65536 65546", "close"));
  EXPECT_EQ(prec->token, "run2-t0000041");
  prec->lines.clear();
  ASSERT_TRUE(e->Run(1).has_value());  // the tail skips the dropped segment
  EXPECT_THAT(prec->lines, ElementsAre("append 0 65536 65546", "close"));
  EXPECT_EQ(e->partitions[0]->snaps.size(), 10u);  // dropped rows left the worklist
}

TEST(Flushing, FailuresAndMissingDirectory) {
  auto prec = std::make_shared<testutil::ParquetRecord>();
  auto e = Make(Scheduling("{order: fixed}") + kWorkers, 0,
                Outputs{testutil::RecordingParquetFactory(prec)}, true);
  // Neither a flush nor a log directory: refused before any turn.
  auto none = e->Run(1);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "open held-open parquet writers: no output directory");
  EXPECT_EQ(e->partitions[0]->turn, 0);

  e->ConfigureFlushOutput("/flush", "");
  const int64_t S = store::kSegSize;
  // Exactly one segment of rows, and each turns passive in its first step, so segment 0 is already
  // due for flushing when turn 1 closes.
  ASSERT_TRUE(e->SeedInstances("Worker", S).has_value());
  runtime_internal::Seams s;
  s.Step = [](Experiment&, partitionRuntime&, EntityHandle, store::ArchetypeView v, bool, int64_t) {
    v.SetPassive();
  };
  SeamsScope seams(s);
  // Makes the very first append fail with "disk full".
  prec->failAt = 0;
  auto got = e->Run(1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "partition loop: partition 0 turn 1: flush passive segment (machine Worker, "
            "partition 0, segment 0, rows [0,65536)): disk full");
  // The flush is part of closing the turn, so a failed flush leaves turn 1 open.
  EXPECT_TRUE(e->partitions[0]->turnOpen);
  EXPECT_EQ(prec->token, "t0000000");

  // Three rows do not fill a segment, so nothing is flushed at turn close even though they turn
  // passive. The failure comes from the tail flush after the loop, and its message lacks the
  // "partition loop" prefix.
  auto tail = Make(Scheduling("{order: fixed}") + kWorkers, 3,
                   Outputs{testutil::RecordingParquetFactory(prec)}, true);
  tail->ConfigureFlushOutput("/flush", "");
  prec->failAt = 0;
  // The record is shared with the first experiment, so its append count is reset to let the
  // failure hit the first append again.
  prec->appends = 0;
  auto t = tail->Run(1);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().Message(), "flush tail (machine Worker, segment 0, rows [0,3)): disk full");
}

// --- SetTurn ---

TEST(SetTurn, AbandonsOpenTurnsAndRebasesEntryTurns) {
  auto e = Make(Scheduling("{order: fixed, update: sync}") + kWorkers, 3);
  StepLog log;
  SeamsScope seams(log.Seams());
  ASSERT_TRUE(e->Run(1).has_value());
  const model::StateMachine& m = *e->Config->StateMachines[0];
  // Gives row 2 an age that can be told apart from the others. SetTurn(10) has to preserve it by
  // moving the entry turn to 10 - 3 = 7.
  e->Store->Access({model::EntityTypeIdx(0), 2}).SetInt(m.AgeIdx, 3);
  Request r{{model::EntityTypeIdx(0), 0}, "", true};
  ASSERT_TRUE(e->Run(1, &r).has_value());
  // These two checks make sure there really is an open turn with a snapshot to abandon; otherwise
  // the checks after SetTurn would prove nothing.
  ASSERT_TRUE(e->partitions[0]->turnOpen);
  ASSERT_TRUE(e->Store->archetype(model::EntityTypeIdx(0))->HasSnapshot());
  e->SetTurn(10);
  // The open turn's snapshot is dropped with it, so counts and entry turns are live again.
  EXPECT_FALSE(e->Store->archetype(model::EntityTypeIdx(0))->HasSnapshot());
  EXPECT_EQ(e->Store->archetype(model::EntityTypeIdx(0))->SnapshotCount(), -1);
  EXPECT_FALSE(e->partitions[0]->turnOpen);
  EXPECT_EQ(e->Store->Access({model::EntityTypeIdx(0), 2}).GetEntryTurn(), 7);
  EXPECT_EQ(e->Store->Access({model::EntityTypeIdx(0), 2}).DerivedAge(), 3);
  log.steps.clear();
  ASSERT_TRUE(e->Run(1).has_value());
  // The rest of the abandoned turn never stepped; turn 11 steps everyone.
  EXPECT_THAT(log.steps, ElementsAre("11:0", "11:1", "11:2"));
}

TEST(SetTurn, EventClockWakesAtOrBeforeTheTurnStepAgain) {
  auto e = Make(Scheduling("{clock: event, work: event, order: fixed}") + kWorkers, 2);
  runtime_internal::Seams s;
  std::vector<std::string> steps;
  s.ArmDwell = [](Experiment&, partitionRuntime& p, store::Archetype& a, int64_t row,
                  const model::State*) {
    // Adding the row gives the two entities different wakes: 1 + 2 + 0 = 3 and 1 + 2 + 1 = 4.
    a.nextWakeColumn().Set(row, p.turn + 2 + row);
    p.wakeQ->Push({a.Index(), row}, p.turn + 2 + row);
    return true;
  };
  s.Step = [&](Experiment&, partitionRuntime& p, EntityHandle h, store::ArchetypeView v, bool,
               int64_t) {
    steps.push_back(std::to_string(p.turn) + ":" + std::to_string(h.Row));
    v.SetNextWake(p.turn + 5);
    p.wakeQ->Push(h, p.turn + 5);
  };
  SeamsScope seams(s);
  ASSERT_TRUE(e->Run(1).has_value());  // turn 1: activation, wakes at 3 and 4
  e->SetTurn(20);                      // past both wakes
  ASSERT_TRUE(e->Run(1).has_value());
  // Both wakes lie before turn 20, yet neither is lost: the entities are due at the next turn, 21,
  // in row order.
  EXPECT_THAT(steps, ElementsAre("21:0", "21:1"));
  // A forever wake stays off the heap.
  e->Store->Access({model::EntityTypeIdx(0), 0}).SetNextWake(kForever);
  e->SetTurn(30);
  // Turn 21 armed both rows for 26. Setting row 0 to kForever changed its column without touching
  // the queue, so a length of 1 shows that SetTurn rebuilds the queue from the columns and leaves
  // out wakes that will not come.
  EXPECT_EQ(e->partitions[0]->wakeQ->Len(), 1);
}

}  // namespace
}  // namespace fen::runtime
