// The entity step, actions, sending, delivery and spawn policies through Run, with the real
// event and decision logs read back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/runtime/arith.h"
#include "core/engine/runtime/experiment.h"
#include "core/engine/runtime/testutil_test.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/random/random.h"
#include "platform/testing/peer.h"
#include "platform/text/text.h"

namespace fen::runtime {
namespace {

using ::testing::HasSubstr;
using testutil::Compile;

// Blank lines are skipped, so an index into the result counts log entries. A path that cannot be
// opened gives an empty vector and no error, which is why the tests check the size of a result
// before they index it.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Drops the "seq" key so expected lines stay short; everything else stays.
std::string NoSeq(std::string l) {
  // The search starts at the comma before the key and the cut ends at the comma after its value,
  // which stays: {"a":1,"seq":7,"b":2} becomes {"a":1,"b":2}. This relies on another key following
  // "seq"; a line without the key comes back unchanged.
  const size_t at = l.find(",\"seq\":");
  if (at == std::string::npos) return l;
  const size_t end = l.find(',', at + 1);
  return l.erase(at, end - at);
}

// Builds a whole experiment from YAML text, runs it with its logs in a private directory and reads
// back both the logs and the stored rows. The constructor seeds the entities, Run opens, runs and
// closes, and after that Events, Decisions, View and Int look at the result. Rows exist as soon as
// the constructor returns, so a test may also change a cell before the first turn.
struct Harness {
  explicit Harness(const std::string& text, uint64_t seed = 1) {
    cfg = Compile(text);
    e = Experiment::NewExperiment(cfg, false);
    // The run seed is set before any entity is seeded, so whatever seeding draws already comes
    // from the chosen seed. Two harnesses with the same text and seed therefore start alike, which
    // the Repeatable tests build on.
    runtime_internal::SetRunSeed(*e, seed);
    // Spawn is null for a type without a spawn policy, and Seed is above 0 just for types that ask
    // for starting entities. A type with only min_active or probability starts empty here and is
    // filled by the turns themselves.
    for (const auto& m : cfg->StateMachines) {
      if (m->Spawn != nullptr && m->Spawn->Seed > 0) Seed(m->Name, m->Spawn->Seed);
    }
  }
  // The fatal gtest assertions return from the enclosing function, so they need a void one and
  // cannot stand in the constructor. A failure is recorded and ends this helper, but the
  // constructor and the test go on.
  void Seed(const std::string& type, int64_t n) { ASSERT_TRUE(e->SeedInstances(type, n)); }
  // decisions: whether the decision log is open too; events: whether the event log is.
  void Run(int64_t turns, bool decisions = true, bool events = true) {
    // Both logs are opened before the turns and closed after them, because Events and Decisions
    // read the files by path and need every line written out. With a flag false the file is not
    // created, and reading it gives no lines. An assertion that fails in here leaves this method,
    // not the calling test.
    if (events) {
      ASSERT_TRUE(e->OpenEventLog(dir.path(), "event.log"));
    }
    if (decisions) {
      ASSERT_TRUE(e->OpenDecisionLog(dir.path(), "decision.log"));
    }
    auto r = e->Run(turns);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    if (events) {
      ASSERT_TRUE(e->CloseEventLog());
    }
    if (decisions) {
      ASSERT_TRUE(e->CloseDecisionLog());
    }
  }
  // Filters by the quoted "action_type" value, closing quote included, so a kind that is merely
  // the start of a longer kind does not match. An empty filter keeps every line. The order is that
  // of the file, and "seq" is removed so that whole lines can be compared.
  std::vector<std::string> Events(std::string_view onlyAction = "") const {
    std::vector<std::string> out;
    for (auto& l : ReadLines(dir.File("event.log"))) {
      if (!onlyAction.empty() &&
          l.find("\"action_type\":\"" + std::string(onlyAction) + "\"") == std::string::npos) {
        continue;
      }
      out.push_back(NoSeq(l));
    }
    return out;
  }
  // Unlike Events, this leaves each line as written, so the tests match it against the full text
  // or a part of it.
  std::vector<std::string> Decisions() const { return ReadLines(dir.File("decision.log")); }
  // The row is a position in the type's table and starts at 0, while identifiers start at 1: row 0
  // of a freshly seeded type is usually instance 1. After an instant spawn has moved a pending row
  // the two no longer go together, so tests of that case look entities up by their "ID" cell.
  store::ArchetypeView View(const std::string& type, int64_t row) {
    return e->Store->Access(EntityHandle{cfg->StateMachineIndex.at(type), row});
  }
  // Reads a cell by field name, built-in ones such as "ID", "Age" and "TurnNumber" included. A
  // missing row is reported with ADD_FAILURE, which unlike ASSERT works in a function that returns
  // a value; the -1 then lets the test run on and show its other mismatches.
  int64_t Int(const std::string& type, int64_t row, const std::string& field) {
    const model::StateMachine& m = *cfg->GetStateMachine(type);
    const store::ArchetypeView v = View(type, row);
    if (v.IsZero()) {
      ADD_FAILURE() << "no " << type << " row " << row;
      return -1;
    }
    return v.GetInt(m.FieldIndex.at(field));
  }

  // Members are destroyed in reverse order of declaration: first the experiment, then the
  // configuration, then the directory. The experiment is thus gone before the directory that holds
  // its log files.
  testing::TempDir dir;
  std::shared_ptr<const model::Config> cfg;
  std::unique_ptr<Experiment> e;
};

// --- arithmetic ---

TEST(Arith, SaturatesAtForever) {
  // A sum that would pass kForever stops there instead of wrapping round, so a far-off turn can
  // never turn into a past one.
  EXPECT_EQ(SatAdd(kForever - 1, 5), kForever);
  EXPECT_EQ(SatAdd(10, 3), 13);
  // The lower end holds too. Plain signed addition would overflow here, which is undefined
  // behaviour in C++.
  EXPECT_EQ(SatAdd(std::numeric_limits<int64_t>::min(), -1), std::numeric_limits<int64_t>::min());
  // Truncation goes toward zero, so -2.9 gives -2, where rounding down would give -3. A cast of
  // 1e30 or of a NaN to int64_t is undefined, so these two need answers of their own: kForever and
  // 0.
  EXPECT_EQ(SatTrunc(2.9), 2);
  EXPECT_EQ(SatTrunc(-2.9), -2);
  EXPECT_EQ(SatTrunc(1e30), kForever);
  EXPECT_EQ(SatTrunc(std::nan("")), 0);
}

TEST(BernoulliSuccesses, CertainImpossibleAndHuge) {
  // bernoulliSuccesses takes no generator as an argument, so a seeded one is put in place for the
  // length of the test. The fixed seed also makes the random counts below the same in every run,
  // so their bounds cannot fail by bad luck now and then.
  random::Rng rng(3);
  random::random_internal::ScopedSource src(&rng);
  // At p = 1 and p = 0 no chance is left, so the counts must be exact: every trial succeeds, or
  // none does.
  EXPECT_EQ(bernoulliSuccesses(3, 1.0), 3);
  EXPECT_EQ(bernoulliSuccesses(5, 0.0), 0);
  // A jump of 10^12 turns costs draws per success, not per trial: at p = 1e-9 about 1000.
  const int64_t n = bernoulliSuccesses(1000000000000LL, 1e-9);
  // The expected count is 10^12 * 1e-9 = 1000 with a standard deviation of about sqrt(1000), or
  // 32. The bounds lie more than six deviations away on either side, wide enough for any sound
  // seed and narrow enough to catch a wrong rate.
  EXPECT_GT(n, 800);
  EXPECT_LT(n, 1200);
}

TEST(BernoulliSuccesses, MeanAndSpread) {
  random::Rng rng(11);
  random::random_internal::ScopedSource src(&rng);
  // 20,000 runs of 10 trials at p = 0.3: mean 3, variance 2.1.
  double sum = 0, sq = 0;
  const int runs = 20000;
  for (int i = 0; i < runs; i++) {
    const double k = static_cast<double>(bernoulliSuccesses(10, 0.3));
    sum += k;
    sq += k * k;
  }
  const double mean = sum / runs;
  // Variance as the mean of the squares less the square of the mean. For 20,000 runs the standard
  // error is about 0.010 for the mean and 0.021 for the variance, so the tolerances below are each
  // a little under five errors wide.
  const double var = sq / runs - mean * mean;
  EXPECT_NEAR(mean, 3.0, 0.05);
  EXPECT_NEAR(var, 2.1, 0.1);
}

// A gap of 0 is a broken precondition that ends the process; it is not taken as "no trials, no
// successes". Callers must therefore skip the call when no time has passed, as on an event clock
// that stands still. EXPECT_DEATH runs the statement in a child process and matches the message on
// its stderr.
TEST(BernoulliSuccessesDeath, NonPositiveGap) {
  EXPECT_DEATH((void)bernoulliSuccesses(0, 0.5), "BUG: spawn-policy gap must be positive, got 0");
}

// --- spawn policies ---

TEST(SpawnPolicies, MinActiveAndProbability) {
  // Neither type has a seed, so the harness creates nothing and all entities come from the
  // policies during the run. Keep is topped up to its minimum, while Rain adds to its count each
  // turn whatever is there already.
  Harness h(R"(
state_machines:
  Keep:
    init_state: a
    spawn: {min_active: 5}
    states:
      a: {}
  Rain:
    init_state: a
    spawn: {probability: 1.0, count: 2}
    states:
      a: {}
)");
  h.Run(3);
  EXPECT_EQ(h.e->Store->Count("Keep"), 5);  // filled once, never more
  EXPECT_EQ(h.e->Store->Count("Rain"), 6);  // 2 per turn
  // Both policies log their creations: 5 for Keep and 3 * 2 = 6 for Rain.
  EXPECT_EQ(h.Events("entity_created").size(), 11u);
}

// --- the step ---

constexpr const char* kAges = R"(
state_machines:
  Ager:
    init_state: a
    spawn: {seed: 1}
    fields:
      counters: [{name: hits}]
    states:
      a:
        events:
          - {name: tick, actions: [{type: update, field: hits, value: 1}]}
        probabilities: {0: [1.0, 0.0], 10: [0.0, 1.0], 30: [1.0, 0.0]}
)";

// The probability table is sparse: an age uses the row of the largest key not above it, so key 0
// serves ages 0 to 9 and key 10 ages 10 to 29. Column 0 means stay and column 1 is tick. Turn t
// sees age t - 1, hence nothing fires until turn 11.
TEST(Step, SparseAgeRowsAndDecisionLines) {
  Harness h(kAges);
  h.Run(12);
  const auto ds = h.Decisions();
  // One entity gives one decision line a turn, stays included. The roll is the one value the test
  // cannot know beforehand, so the expected text takes it from the line itself; 11 is the length
  // of the key "rng_roll" with its quotes and colon.
  ASSERT_EQ(ds.size(), 12u);
  // Age 0 (turn 1): the first row, all stay.
  EXPECT_EQ(
      ds[0],
      R"({"partition":0,"turn":1,"entity_type":"Ager","instance_id":"Ager-00000001","state":"a","original_probability_row":[1,0],"condition_mask":[true],"condition_results":[{"event_name":"tick","passed":true}],"probability_row":[1,0],"rng_roll":)" +
          ds[0].substr(ds[0].find("\"rng_roll\":") + 11,
                       ds[0].find(",\"outcome\"") - ds[0].find("\"rng_roll\":") - 11) +
          R"(,"outcome":"stay"})");
  // Age 10 (turn 11) uses the row of key 10 and fires.
  EXPECT_THAT(ds[10], HasSubstr(R"("age":10,"age_key":10,"original_probability_row":[0,1])"));
  // The outcome is certain because the whole weight is on column 1. The age keys stand in this
  // line but are absent from the first one, where both would be 0.
  EXPECT_THAT(
      ds[10],
      HasSubstr(
          R"("selected_column":1,"selected_event":"tick","conditions_passed":true,"outcome":"event_fired")"));
  // Ages 10 and 11, in turns 11 and 12, both use the row of key 10, so tick fires twice. Staying
  // in the same state does not reset the age: it is 11 after twelve turns, counted from 0.
  EXPECT_EQ(h.Int("Ager", 0, "hits"), 2);
  EXPECT_EQ(h.Int("Ager", 0, "TurnNumber"), 12);
  EXPECT_EQ(h.Int("Ager", 0, "Age"), 11);
}

// --- messages and the cascade ---

constexpr const char* kPingPong = R"(
state_machines:
  Ping:
    init_state: serve
    spawn: {seed: 1}
    reference: [{name: peer, entity: Pong}]
    fields:
      counters: [{name: got}]
    states:
      serve:
        decision: first_valid_wins
        events:
          - name: hit
            actions:
              - {type: set_reference, reference: peer, entity: Pong}
              - {type: emit_message, target: peer, message: ball, payload: {n: 1}}
              - {type: transition, state: done}
      done: {}
    messages_accepted:
      - message: ball
        handlers:
          - name: back
            actions:
              - {type: update, field: got, value: 1}
              - {type: emit_message, target: sender, message: ball, payload: {n: 1}}
  Pong:
    init_state: wait
    spawn: {seed: 1}
    fields:
      counters: [{name: got}]
    states:
      wait: {}
    messages_accepted:
      - message: ball
        handlers:
          - name: back
            actions:
              - {type: update, field: got, value: 1}
              - {type: emit_message, target: sender, message: ball, payload: {n: 1}}
)";

// Both handlers answer their sender, so a single serve would bounce for ever. The text sets no
// message_cascade_depth, so the limit of 10 seen here is the default. All of it happens inside one
// turn.
TEST(Cascade, PingPongStopsAtTheDepthLimit) {
  log::log_internal::LineCapture cap;
  Harness h(kPingPong);
  h.Run(1);
  // Depths 1 to 10 are delivered (Pong gets 1, 3, ..., 9; Ping 2, 4, ..., 10).
  EXPECT_EQ(h.Int("Pong", 0, "got"), 5);
  // Ping answers the delivery of depth 10 with a message of depth 11, which is refused. That one
  // refusal accounts for the single cascade_depth_exceeded entry and for the partition's loop
  // count of 1 below.
  EXPECT_EQ(h.Int("Ping", 0, "got"), 5);
  EXPECT_EQ(h.Events("message_delivered").size(), 10u);
  const auto over = h.Events("cascade_depth_exceeded");
  ASSERT_EQ(over.size(), 1u);
  EXPECT_EQ(
      over[0],
      R"({"partition":0,"turn":1,"entity_type":"Pong","instance_id":"Pong-00000001","action_type":"cascade_depth_exceeded","fields":{"depth":11,"limit":10,"message":"ball","recipient_machine":"Pong","recipient_row":0}})");
  EXPECT_EQ(h.e->partitions[0]->loops, 1);
  // The captured lines are joined so that one substring check covers them all and a failure prints
  // the whole capture.
  std::string all;
  for (const auto& l : cap.Lines()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("cascade depth limit exceeded (backstop)"));
  // The order within the step: the sent message, then the step's action entries, then the
  // deliveries of the cascade.
  const auto ev = h.Events();
  std::vector<std::string> kinds;
  // The first eight entries take in one full serve and the start of the first delivery. The 15
  // below is the length of the text "action_type":" up to the value. The size check keeps a short
  // log from being read past its end; ElementsAre then reports what is missing.
  for (size_t i = 0; i < 8 && i < ev.size(); i++) {
    const size_t a = ev[i].find("\"action_type\":\"") + 15;
    kinds.push_back(ev[i].substr(a, ev[i].find('"', a) - a));
  }
  // The two creations are the seeded Ping and Pong. The send is logged while the action runs,
  // whereas the entries for the actions themselves follow together once the event is done; that is
  // why message_sent stands before set_reference, although the reference is set first.
  EXPECT_THAT(kinds, ::testing::ElementsAre("entity_created", "entity_created", "message_sent",
                                            "set_reference", "emit_message", "transition",
                                            "message_delivered", "handler_selected"));
  EXPECT_EQ(
      ev[2],
      R"({"partition":0,"turn":1,"entity_type":"Ping","instance_id":"Ping-00000001","action_type":"message_sent","message_name":"ball","fields":{"depth":1,"payload":{"n":1}},"target_entity_type":"Pong","target_instance_id":"Pong-00000001"})");
}

// Four equal messages go to the same Ear from one event, so each has depth 1 and the depth limit
// of 3 is not reached. What stops the fourth is the count of envelopes with the same recipient and
// message, which is held to the same configured number.
TEST(Cascade, CycleBackstopCountsPerSignature) {
  Harness h(std::string("message_cascade_depth: 3\n") + R"(
state_machines:
  Talker:
    init_state: go
    spawn: {seed: 1}
    reference: [{name: peer, entity: Ear}]
    states:
      go:
        decision: first_valid_wins
        events:
          - name: shout
            actions:
              - {type: set_reference, reference: peer, entity: Ear}
              - {type: emit_message, target: peer, message: hey}
              - {type: emit_message, target: peer, message: hey}
              - {type: emit_message, target: peer, message: hey}
              - {type: emit_message, target: peer, message: hey}
              - {type: transition, state: quiet}
      quiet: {}
  Ear:
    init_state: on
    spawn: {seed: 1}
    fields:
      counters: [{name: heard}]
    states:
      on: {}
    messages_accepted:
      - message: hey
        handlers:
          - {name: count, actions: [{type: update, field: heard, value: 1}]}
)");
  log::log_internal::LineCapture cap;
  h.Run(1);
  // Three are handled and the fourth is refused, giving one cascade_loop entry with
  // envelopes_processed 3. Both backstops raise the same loops counter.
  EXPECT_EQ(h.Int("Ear", 0, "heard"), 3);
  const auto loops = h.Events("cascade_loop");
  ASSERT_EQ(loops.size(), 1u);
  EXPECT_THAT(
      loops[0],
      HasSubstr(
          R"("fields":{"depth":1,"envelopes_processed":3,"message":"hey","recipient_machine":"Ear","recipient_row":0})"));
  EXPECT_EQ(h.e->partitions[0]->loops, 1);
  std::string all;
  for (const auto& l : cap.Lines()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("cascade cycle detected"));
}

// Three messages reach Dst in one turn: m has a group both in the state and on the type, gated has
// a handler whose condition fails as k is 1 and not at least 5, and nobody is accepted by another
// type but not by Dst. So the message being known somewhere is not enough; the recipient must
// accept it.
TEST(Cascade, DropReasonsAndStateGroupWins) {
  Harness h(R"(
state_machines:
  Src:
    init_state: go
    spawn: {seed: 1}
    reference: [{name: to, entity: Dst}]
    fields:
      counters: [{name: k, init: 1}]
    states:
      go:
        decision: first_valid_wins
        events:
          - name: send
            actions:
              - {type: set_reference, reference: to, entity: Dst}
              - {type: emit_message, target: to, message: m, payload: {k: self.k}}
              - {type: emit_message, target: to, message: gated, payload: {k: self.k}}
              - {type: emit_message, target: to, message: nobody}
              - {type: transition, state: idle}
      idle: {}
  Dst:
    init_state: s
    spawn: {seed: 1}
    fields:
      counters: [{name: via}]
    states:
      s:
        messages_accepted:
          - message: m
            handlers:
              - {name: state_level, actions: [{type: update, field: via, operator: set, value: 1}]}
    messages_accepted:
      - message: m
        handlers:
          - {name: type_level, actions: [{type: update, field: via, operator: set, value: 2}]}
      - message: gated
        handlers:
          - name: big
            conditions: [{value_from_payload: k, operator: atLeast, value: 5}]
            actions: [{type: update, field: via, value: 10}]
  Other:
    init_state: s
    spawn: {seed: 1}
    states:
      s: {}
    messages_accepted:
      - message: nobody
        handlers:
          - {name: x}
)");
  h.Run(1);
  // The handlers leave different marks: the type's handler for m would set 2, and the gated one
  // would add 10. A value of 1 means that the state's handler had the message and neither of the
  // others acted after it.
  EXPECT_EQ(h.Int("Dst", 0, "via"), 1);
  const auto drops = h.Events("message_dropped");
  // The drops come in the order of sending: gated first, then nobody.
  ASSERT_EQ(drops.size(), 2u);
  EXPECT_THAT(
      drops[0],
      HasSubstr(
          R"("fields":{"depth":1,"message":"gated","payload":{"k":1},"reason":"all_conditions_failed"})"));
  EXPECT_THAT(drops[1], HasSubstr(R"("reason":"no_handler")"));
  // Delivery decisions carry the message and selector, never an age.
  const auto ds = h.Decisions();
  // Delivery lines are told from step lines by their "message_name" key. There are two, not three,
  // because a message without any handler group leaves a drop event but no decision: there was
  // nothing to choose from.
  std::vector<std::string> handlerLines;
  for (const auto& l : ds) {
    if (l.find("\"message_name\"") != std::string::npos) handlerLines.push_back(l);
  }
  ASSERT_EQ(handlerLines.size(), 2u);
  EXPECT_EQ(
      handlerLines[0],
      R"({"partition":0,"turn":1,"entity_type":"Dst","instance_id":"Dst-00000001","state":"s","condition_mask":[true],"condition_results":[{"event_name":"state_level","passed":true}],"selected_event":"state_level","conditions_passed":true,"outcome":"handler_selected","message_name":"m","selector_kind":"first_valid_wins"})");
  EXPECT_EQ(
      handlerLines[1],
      R"({"partition":0,"turn":1,"entity_type":"Dst","instance_id":"Dst-00000001","state":"s","condition_mask":[false],"condition_results":[{"event_name":"big","passed":false,"failed_field":"payload.k"}],"outcome":"handler_dropped","message_name":"gated","selector_kind":"first_valid_wins"})");
}

// A type with many handler groups finds them through its table: the state's group still
// comes first, a message of no group is dropped, with and without logs.
TEST(Cascade, ManyGroupsKeepTheirPrecedence) {
  // Each handler adds its own amount, so the sum tells which ones ran. Taking m5 at type level
  // instead of in the state would give 3 + 5 + 9 = 17, and running both would give 50017; the
  // right answer is 50012.
  const std::string text = R"(
state_machines:
  Src:
    init_state: go
    spawn: {seed: 1}
    reference: [{name: to, entity: Dst}]
    states:
      go:
        decision: first_valid_wins
        events:
          - name: send
            actions:
              - {type: set_reference, reference: to, entity: Dst}
              - {type: emit_message, target: to, message: m3}
              - {type: emit_message, target: to, message: m5}
              - {type: emit_message, target: to, message: m9}
              - {type: emit_message, target: to, message: nobody}
              - {type: transition, state: idle}
      idle: {}
  Dst:
    init_state: s
    spawn: {seed: 1}
    fields:
      counters: [{name: via}]
    states:
      s:
        messages_accepted:
          - message: m5
            handlers:
              - {name: state_level, actions: [{type: update, field: via, value: 50000}]}
    messages_accepted:
      - message: m0
        handlers:
          - {name: t0, actions: [{type: update, field: via, value: 0}]}
      - message: m1
        handlers:
          - {name: t1, actions: [{type: update, field: via, value: 1}]}
      - message: m2
        handlers:
          - {name: t2, actions: [{type: update, field: via, value: 2}]}
      - message: m3
        handlers:
          - {name: t3, actions: [{type: update, field: via, value: 3}]}
      - message: m4
        handlers:
          - {name: t4, actions: [{type: update, field: via, value: 4}]}
      - message: m5
        handlers:
          - {name: t5, actions: [{type: update, field: via, value: 5}]}
      - message: m6
        handlers:
          - {name: t6, actions: [{type: update, field: via, value: 6}]}
      - message: m7
        handlers:
          - {name: t7, actions: [{type: update, field: via, value: 7}]}
      - message: m8
        handlers:
          - {name: t8, actions: [{type: update, field: via, value: 8}]}
      - message: m9
        handlers:
          - {name: t9, actions: [{type: update, field: via, value: 9}]}
  Other:
    init_state: s
    spawn: {seed: 1}
    states:
      s: {}
    messages_accepted:
      - message: nobody
        handlers:
          - {name: x}
)";
  // The run without logs is checked by the cell alone, since there are no files to read. It shows
  // that the choice of a handler does not depend on the logs being open.
  for (const bool logs : {true, false}) {
    Harness h(text);
    h.Run(1, logs, logs);
    EXPECT_EQ(h.Int("Dst", 0, "via"), 3 + 50000 + 9) << "logs " << logs;
    if (!logs) continue;
    const auto drops = h.Events("message_dropped");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_THAT(drops[0], HasSubstr(R"("message":"nobody")"));
    EXPECT_THAT(drops[0], HasSubstr(R"("reason":"no_handler")"));
    const auto chosen = h.Events("handler_selected");
    ASSERT_EQ(chosen.size(), 3u);
    // Deliveries follow the order of sending, m3, m5, m9, so index 1 is the message that both the
    // state and the type accept.
    EXPECT_THAT(chosen[1], HasSubstr(R"("handler":"state_level")"));
  }
}

// --- mends ---

TEST(Actions, InstantSpawnRepointsTheDeferredChildEverywhere) {
  // A deferred child gets its identifier at once but holds only a pending row until it is made
  // visible. The instant spawn takes that row, so every handle already given out for the first
  // child must be moved along: the bound name, the references built from it and the entry in the
  // log.
  Harness h(R"(
state_machines:
  Maker:
    init_state: go
    spawn: {seed: 1}
    states:
      go:
        decision: first_valid_wins
        events:
          - name: make
            actions:
              - {type: new_entity, entity: Kid, bind: first}
              - {type: new_entity, entity: Kid, visibility: instant, references: {sib: {bound: first}}}
              - {type: new_entity, entity: Tag, references: {kid: {bound: first}}}
              - {type: transition, state: rest}
      rest: {}
  Kid:
    init_state: k
    passive: true
    reference: [{name: sib, entity: Kid}]
    collections: [{name: sibs, entity: Kid}]
    fields:
      counters: [{name: n}]
    states:
      k: {}
  Tag:
    init_state: t
    passive: true
    reference: [{name: kid, entity: Kid}]
    states:
      t: {}
)");
  h.Run(1);
  const auto made = h.Events("new_entity");
  ASSERT_EQ(made.size(), 3u);
  // The deferred child is Kid 1 (created first), the instant one Kid 2, although the instant
  // one took the deferred child's row.
  EXPECT_THAT(made[0], HasSubstr(R"("target_instance_id":"Kid-00000001")"));
  EXPECT_THAT(made[1], HasSubstr(R"("target_instance_id":"Kid-00000002")"));
  // The test finds Kid 1 by following the Tag's reference and does not assume a row for it. Slot 0
  // is the first declared reference of a type.
  const EntityHandle tag{h.cfg->StateMachineIndex.at("Tag"), 0};
  const EntityHandle kidRef = h.e->Store->GetReference(tag, model::ReferenceSlotIdx(0)).first;
  EXPECT_EQ(h.e->Store->Access(kidRef).GetInt(model::FieldIdx(0)), 1);  // "ID" of Kid 1
  // The instant child refers to Kid 1 and joined Kid 1's collection, not its own.
  EXPECT_TRUE(h.e->Store->GetReference(kidRef, model::ReferenceSlotIdx(0)).first.IsZero());
  // A Kid whose sib points at another Kid is a member of that one's sibs collection. Had the bound
  // name kept the old row, the instant child would now refer to itself and sit in its own
  // collection, which the checks below rule out from both ends.
  const std::vector<EntityHandle> sibs =
      h.e->Store->GetCollection(kidRef, model::CollectionSlotIdx(0));
  ASSERT_EQ(sibs.size(), 1u);
  EXPECT_EQ(h.e->Store->Access(sibs[0]).GetInt(model::FieldIdx(0)), 2);  // "ID" of Kid 2
  EXPECT_TRUE(h.e->Store->GetCollection(sibs[0], model::CollectionSlotIdx(0)).empty());
  EXPECT_EQ(h.e->Store->GetReference(sibs[0], model::ReferenceSlotIdx(0)).first, kidRef);
}

// An instant spawn moves the pending row of an earlier deferred child; a delivery queued for
// that child (here due next turn) goes to it, not to the instant child now in its row.
TEST(Actions, InstantSpawnRepointsQueuedDeliveries) {
  // Each P binds a deferred child, spawns an instant one with sib set to it and then sends go to
  // its kids. The instant child passes hi on to its sibling with a delay of 1, so the envelope is
  // still waiting in the queue when the second P spawns and moves rows again.
  Harness h(R"(
scheduling: {update: async, order: fixed}
state_machines:
  P:
    init_state: s
    spawn: {seed: 2}
    collections: [{name: kids, entity: C}]
    states:
      s:
        decision: first_valid_wins
        events:
          - name: mk
            actions:
              - {type: new_entity, entity: C, bind: a, state: later}
              - {type: new_entity, entity: C, visibility: instant, references: {parent: self, sib: {bound: a}}}
              - {type: for_each, collection: kids, message: go}
              - {type: transition, state: done}
      done: {}
  C:
    init_state: c
    reference: [{name: parent, entity: P}, {name: sib, entity: C}]
    fields:
      counters: [{name: hello}]
    states:
      c: {}
      later: {}
    messages_accepted:
      - message: go
        handlers:
          - {name: g, actions: [{type: emit_message, target: sib, message: hi, delay: 1}]}
      - message: hi
        handlers:
          - {name: h, actions: [{type: update, field: hello, value: 1}]}
)");
  h.Run(3);
  // Each P made deferred child 2k-1 and instant child 2k, which greets its deferred sibling.
  std::map<int64_t, int64_t> hello;
  // The map is keyed by identifier because the rows have moved. A missing row would add a key of
  // -1 and fail the comparison, so this also checks that all four children exist. Turn 2 is when
  // the delayed messages arrive.
  for (int64_t row = 0; row < 4; row++) hello[h.Int("C", row, "ID")] = h.Int("C", row, "hello");
  EXPECT_EQ(hello, (std::map<int64_t, int64_t>{{1, 1}, {2, 0}, {3, 1}, {4, 0}}));
}

// A wake just below the forever turn takes the event clock to its last turn, where it stays:
// turns there pass no time, so the spawn policy runs no trials (and the run goes on).
TEST(Wakes, TheEventClockStaysAtItsLastTurn) {
  // The jump covers about 9.2e18 turns, so at p = 1e-19 the policy expects roughly one spawn on
  // the way; the test makes no claim about that number. Once the clock stands still the gap is 0,
  // which bernoulliSuccesses answers by ending the process, so merely coming back from Run is part
  // of the check.
  Harness h(R"(
scheduling: {clock: event, work: event, order: fixed}
state_machines:
  W:
    init_state: s
    spawn: {seed: 1}
    reference: [{name: s, entity: S}]  # one partition for both types
    fields:
      counters: [{name: n}]
    states:
      s:
        decision: first_valid_wins
        dwell: {dist: fixed, value: 1}
        events:
          - name: far
            actions:
              - {type: update, field: n, value: 1}
              - {type: set_next_wake, value: 9223372036854775804}
  S:
    init_state: idle
    spawn: {probability: 1.0e-19, count: 1}
    states:
      idle: {}
)");
  h.Run(5);
  // Each partition has its own clock, so the turn below speaks for W and S together only while
  // they share one.
  ASSERT_EQ(h.e->partitions.size(), 1u);
  EXPECT_EQ(h.e->partitions[0]->turn, kForever - 1);
  EXPECT_EQ(h.Int("W", 0, "n"), 2);  // stepped at turn 1 and at its far wake, then never
}

// A pending C 1 handles a message; an instant spawn in its own handler, and another in the
// handler of its request, move its row twice. Its handler goes on acting on it, and the
// request's handler reads, references and answers it as the sender.
TEST(Actions, InstantSpawnRepointsTheActingEntityAndTheSender) {
  Harness h(R"(
scheduling: {update: async, order: fixed}
state_machines:
  P:
    init_state: s
    spawn: {seed: 1}
    collections: [{name: kids, entity: C}]
    reference: [{name: last, entity: C}]
    fields:
      counters: [{name: got}]
    states:
      s:
        decision: first_valid_wins
        events:
          - name: mk
            actions:
              - {type: new_entity, entity: C, bind: a, state: later, references: {parent: self}}
              - {type: new_entity, entity: C, visibility: instant, references: {parent: self, sib: {bound: a}}}
              - {type: for_each, collection: kids, message: go}
              - {type: transition, state: done}
      done: {}
    messages_accepted:
      - message: req
        handlers:
          - name: hr
            actions:
              - {type: new_entity, entity: C, visibility: instant, state: fresh}
              - {type: update, field: got, operator: set, value_from_sender: mark}
              - {type: set_reference, reference: last, source: sender}
              - {type: emit_message, target: sender, message: ping}
  C:
    init_state: c
    reference: [{name: parent, entity: P}, {name: sib, entity: C}]
    fields:
      counters: [{name: mark}, {name: hits}]
    states:
      c: {}
      later: {}
      fresh: {}
      handled: {}
    messages_accepted:
      - message: go
        handlers:
          - {name: g, actions: [{type: emit_message, target: sib, message: hi}]}
      - message: hi
        handlers:
          - name: h
            actions:
              - {type: new_entity, entity: C, visibility: instant, state: fresh}
              - {type: update, field: mark, operator: set, value: 42}
              - {type: transition, state: handled}
              - {type: emit_message, target: parent, message: req}
      - message: ping
        handlers:
          - {name: p, actions: [{type: update, field: hits, value: 1}]}
)");
  // All in one turn: P makes C 1 (deferred) and C 2 (instant). C 2 gets go and sends hi to C 1. C
  // 1 spawns C 3, marks itself 42, moves to handled and sends req to P. P spawns C 4, copies the
  // sender's mark, keeps the sender as last and pings it back.
  h.Run(1);
  const model::EntityTypeIdx c = h.cfg->StateMachineIndex.at("C");
  // Keyed by identifier, since the rows have moved twice. An action that followed the old row
  // would show up as a mark, a hit or the state handled on one of the fresh children instead of on
  // C 1.
  std::map<int64_t, std::string> byID;
  for (int64_t row = 0; row < 4; row++) {
    const model::State* st = h.e->Store->GetState(EntityHandle{c, row});
    byID[h.Int("C", row, "ID")] = Sprintf("%s mark=%d hits=%d", st == nullptr ? "" : st->Name,
                                          h.Int("C", row, "mark"), h.Int("C", row, "hits"));
  }
  EXPECT_EQ(byID, (std::map<int64_t, std::string>{{1, "handled mark=42 hits=1"},
                                                   {2, "c mark=0 hits=0"},
                                                   {3, "fresh mark=0 hits=0"},
                                                   {4, "fresh mark=0 hits=0"}}));
  // Only C 1 carries a mark other than 0, so 42 shows that value_from_sender read the right entity
  // after P's own spawn had moved it.
  EXPECT_EQ(h.Int("P", 0, "got"), 42);
  const EntityHandle last =
      h.e->Store->GetReference(EntityHandle{h.cfg->StateMachineIndex.at("P"), 0},
                               model::ReferenceSlotIdx(0))
          .first;
  // Field 0 is the "ID" cell: the reference set from the sender names C 1, not the child that took
  // its row.
  EXPECT_EQ(h.e->Store->Access(last).GetInt(model::FieldIdx(0)), 1);
}

// Under sync updates a step reads the turn's snapshot, yet the set_reference entry names the
// entity the reference holds now, as the table does.
TEST(Actions, SetReferenceEntryNamesTheNewTargetUnderSync) {
  // With sync updates the snapshot lags one action behind: in turn 2 it shows no target and in
  // turn 3 still B 1. An entry filled from it would be wrong both times, so the two modes must
  // give the same lines. A rests for one turn first, so that B 2 has already left x when A picks.
  for (const char* update : {"sync", "async"}) {
    Harness h(Sprintf(R"(
scheduling: {update: %s, order: fixed}
state_machines:
  A:
    init_state: wait
    spawn: {seed: 1}
    reference: [{name: b, entity: B}]
    states:
      wait:
        decision: first_valid_wins
        events:
          - {name: rest, actions: [{type: transition, state: s0}]}
      s0:
        decision: first_valid_wins
        events:
          - {name: pickx, actions: [{type: set_reference, reference: b, entity: B, match_state: x}, {type: transition, state: s1}]}
      s1:
        decision: first_valid_wins
        events:
          - {name: picky, actions: [{type: set_reference, reference: b, entity: B, match_state: y}, {type: transition, state: s2}]}
      s2: {}
  B:
    init_state: x
    spawn: {seed: 2}
    states:
      x:
        decision: first_valid_wins
        events:
          - name: tox
            conditions: [{field: ID, operator: atLeast, value: 2}]
            actions: [{type: transition, state: y}]
      y: {}
)",
                      update));
    h.Run(4);  // B 2 is in y from turn 1 on: A picks B 1 in turn 2, B 2 in turn 3
    const auto set = h.Events("set_reference");
    // The mode is added to each message, as a failure inside the loop would otherwise not say
    // which run it came from.
    ASSERT_EQ(set.size(), 2u) << update;
    EXPECT_THAT(set[0], HasSubstr(R"("target_instance_id":"B-00000001")")) << update;
    EXPECT_THAT(set[1], HasSubstr(R"("target_instance_id":"B-00000002")")) << update;
  }
}

// Box has a dwell in both states, is spawned instantly and changes state through a message. Any of
// these would arm a wake for an ordinary type; a passive one must stay off the heap all the same.
TEST(Wakes, PassiveTypesNeverGoOnTheWakeHeap) {
  Harness h(R"(
scheduling: {clock: event, work: event}
state_machines:
  Boss:
    init_state: go
    spawn: {seed: 1}
    reference: [{name: box, entity: Box}]
    states:
      go:
        dwell: {dist: fixed, value: 1}
        decision: first_valid_wins
        events:
          - name: poke
            actions:
              - {type: new_entity, entity: Box, visibility: instant, bind: b}
              - {type: set_reference, reference: box, entity: Box}
              - {type: emit_message, target: box, message: flip}
  Box:
    init_state: closed
    passive: true
    states:
      closed:
        dwell: {dist: fixed, value: 1}
        messages_accepted:
          - message: flip
            handlers:
              - {name: open, actions: [{type: transition, state: open}]}
      open:
        dwell: {dist: fixed, value: 1}
)");
  log::log_internal::LineCapture cap;
  h.Run(3);
  const model::EntityTypeIdx box = h.cfg->StateMachineIndex.at("Box");
  // The whole heap is searched, not just its top, as a stray entry could lie anywhere in it.
  for (const auto& w : h.e->partitions[0]->wakeQ->items) EXPECT_NE(w.h.MachineIdx, box);
  // Having no wake is the normal state of a passive entity, so it must not set off the warning
  // meant for steps that end without one. The next wake of 0 below shows that the cell was left
  // alone as well.
  for (const auto& l : cap.Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("step ended unarmed")));
  EXPECT_EQ(h.View("Box", 0).GetNextWake(), 0);
}

// The wake comes from a payload value of 1e300, far outside int64_t. It has to end at kForever, as
// SatTrunc does with 1e30; an unchecked conversion could give a negative turn, and the wake would
// then count as one in the past.
TEST(Wakes, HugeWakesSaturateAtForever) {
  Harness h(R"(
scheduling: {work: frame}
state_machines:
  A:
    init_state: s
    spawn: {seed: 1}
    reference: [{name: b, entity: B}]
    states:
      s:
        decision: first_valid_wins
        events:
          - name: tell
            actions:
              - {type: set_reference, reference: b, entity: B}
              - {type: emit_message, target: b, message: later, payload: {t: 1.0e300}}
              - {type: transition, state: t}
      t: {}
  B:
    init_state: s
    spawn: {seed: 1}
    states:
      s:
    messages_accepted:
      - message: later
        handlers:
          - {name: sleep, actions: [{type: set_next_wake, value_from_payload: t}]}
)");
  log::log_internal::LineCapture cap;
  h.Run(1);
  EXPECT_EQ(h.View("B", 0).GetNextWake(), kForever);
  for (const auto& l : cap.Lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("non-future wake")));
}

// The two sends share the name m but not the same payload keys. The first leaves y out, and its
// log line must do so too and not show a 0 that nobody sent.
TEST(Messages, AbsentCellsAreLeftOutOfTheLog) {
  Harness h(R"(
state_machines:
  A:
    init_state: s
    spawn: {seed: 1}
    reference: [{name: b, entity: B}]
    states:
      s:
        decision: first_valid_wins
        events:
          - name: tell
            actions:
              - {type: set_reference, reference: b, entity: B}
              - {type: emit_message, target: b, message: m, payload: {x: 1}}
              - {type: emit_message, target: b, message: m, payload: {x: 2, y: 3}}
              - {type: transition, state: t}
      t: {}
  B:
    init_state: s
    spawn: {seed: 1}
    states:
      s: {}
    messages_accepted:
      - message: m
        handlers:
          - {name: h}
)");
  h.Run(1);
  const auto sent = h.Events("message_sent");
  ASSERT_EQ(sent.size(), 2u);
  // The closing braces are part of the match: they pin the end of the payload, so an extra key
  // after x would fail.
  EXPECT_THAT(sent[0], HasSubstr(R"("payload":{"x":1}})"));
  EXPECT_THAT(sent[1], HasSubstr(R"("payload":{"x":2,"y":3}})"));
  // Identifiers start at 1; each message lives only while its envelope does, so the pool
  // of message storage stays at what one turn needs.
  EXPECT_EQ(h.e->msgIDCounter.load(), 2);
  EXPECT_LE(h.e->partitions[0]->messagePool.size(), 2u);
  // A count of 1 means that the pool alone still holds the message. Binding by reference matters
  // here, since a copy of the shared pointer would itself raise the count to 2.
  for (const auto& m : h.e->partitions[0]->messagePool) EXPECT_EQ(m.use_count(), 1);
}

// --- repeatable runs ---

std::string Group(int g) {
  // One self-contained pair of types, numbered by g in all six places. No reference crosses from
  // one group to another, so each group can form a partition of its own. The text begins with a
  // line break and can be appended straight after "state_machines:". The Walker's rows have a stay
  // column first; the Ear's stayless row has one column for each handler.
  return Sprintf(R"(
  Walker%d:
    init_state: s0
    spawn: {seed: 20}
    reference: [{name: peer, entity: Ear%d}]
    fields:
      counters: [{name: c}]
      measures: [{name: x, init: 1.5}]
    states:
      s0:
        events:
          - name: pair
            actions:
              - {type: set_reference, reference: peer, entity: Ear%d}
              - {type: transition, state: s1}
        probabilities: [[0.5, 0.5]]
      s1:
        events:
          - name: go
            conditions: [{field: c, operator: atMost, value: 100}]
            actions:
              - {type: update, field: c, value: 1}
              - {type: emit_message, target: peer, message: hi%d, payload: {v: self.c}}
          - name: back
            conditions: [{field: x, operator: atLeast, value: 1.0}]
            actions: [{type: transition, state: s0}]
        probabilities: [[0.2, 0.5, 0.3]]
  Ear%d:
    init_state: on
    spawn: {seed: 5}
    fields:
      counters: [{name: n}]
    states:
      on: {}
    messages_accepted:
      - message: hi%d
        decision: stayless_probabilistic
        handlers:
          - name: small
            conditions: [{value_from_payload: v, operator: atMost, value: 3}]
            actions: [{type: update, field: n, value: 1}]
          - {name: any, actions: [{type: update, field: n, value: 2}]}
        probabilities: [[0.5, 0.5]]
)",
                 g, g, g, g, g, g);
}

// The files are compared line by line as they are, "seq" included, so the numbering and the order
// in which two partitions write must repeat too, not just the content. The lower bound on the size
// keeps two empty files from passing as equal.
TEST(Repeatable, SameSeedSameLogsOnOneAndTwoPartitions) {
  for (int groups : {1, 2}) {
    std::string text = "state_machines:";
    for (int g = 0; g < groups; g++) text += Group(g);
    std::vector<std::string> ev[2], dec[2];
    for (int run = 0; run < 2; run++) {
      Harness h(text, 42);
      h.Run(8);
      ev[run] = ReadLines(h.dir.File("event.log"));
      dec[run] = ReadLines(h.dir.File("decision.log"));
      EXPECT_GT(ev[run].size(), 20u);
    }
    EXPECT_EQ(ev[0], ev[1]) << groups << " groups";
    EXPECT_EQ(dec[0], dec[1]) << groups << " groups";
  }
}

// Every cell and state of every row of the type, as text.
std::vector<std::string> Cells(Harness& h, const std::string& type, int64_t rows) {
  // A missing row becomes "none" and a row without a state starts with "-", so the result has one
  // entry for each row asked for and two results can be compared by position. Dimension values are
  // printed as their number after a d, which sets them apart from counters.
  std::vector<std::string> out;
  const model::StateMachine& m = *h.cfg->GetStateMachine(type);
  for (int64_t row = 0; row < rows; row++) {
    const store::ArchetypeView v = h.View(type, row);
    if (v.IsZero()) {
      out.push_back("none");
      continue;
    }
    const model::State* st = h.e->Store->GetState(EntityHandle{h.cfg->StateMachineIndex.at(type), row});
    std::string line = st == nullptr ? "-" : st->Name;
    for (size_t f = 0; f < m.Fields.size(); f++) {
      const model::FieldIdx fi(static_cast<int64_t>(f));
      switch (m.Fields[f].ValueType) {
        case model::ValueTypeEnum::kInt:
          line += Sprintf(" %d", v.GetInt(fi));
          break;
        case model::ValueTypeEnum::kFloat:
          line += Sprintf(" %v", v.GetFloat(fi));
          break;
        case model::ValueTypeEnum::kDimension:
          line += Sprintf(" d%d", v.GetDimension(fi).value());
          break;
      }
    }
    out.push_back(line);
  }
  return out;
}

// A step without the decision log checks conditions and picks without keeping their details:
// the same seed must give the same events and cells as a run that logs every decision, over
// rows that sum to 1, rows that need dividing once masked, rows masked to nothing (the stay
// column takes the whole weight), age, integer, float and dimension conditions, and a
// history lag. With no log at all the step goes its shortest way: the cells and states must
// still be the same.
TEST(Repeatable, DecisionLogChangesNoOutcome) {
  // An example of a row that needs dividing: in state a, x starts at 0.25, so grow fails and [0.2,
  // 0.5, 0.3] keeps 0.2 + 0.5 = 0.7, by which the rest is divided. In state b the stay column is
  // 0, so with both events masked nothing is left to divide and the entity stays.
  const std::string text = R"(state_machines:
  W:
    init_state: a
    spawn: {seed: 40}
    fields:
      counters: [{name: c, history: 2}]
      measures: [{name: x, init: 0.25}]
      dimensions: [{name: d}]
    states:
      a:
        events:
          - name: up
            conditions: [{field: c, operator: atMost, value: 3}]
            actions: [{type: update, field: c, value: 1}, {type: transition, state: b}]
          - name: grow
            conditions: [{field: x, operator: atLeast, value: 0.5}]
            actions: [{type: update, field: x, value: 0.5}, {type: transition, state: c}]
        probabilities: [[0.2, 0.5, 0.3]]
      b:
        events:
          - name: mark
            conditions: [{field: d, operator: is_not, value: busy}]
            actions: [{type: update, field: d, operator: set, value: busy}, {type: transition, state: c}]
          - name: old
            conditions: [{field: Age, operator: atLeast, value: 2}]
            actions: [{type: update, field: x, value: 0.25}, {type: transition, state: a}]
        probabilities: [[0.0, 0.6, 0.4]]
      c:
        events:
          - name: lagged
            conditions: [{field: c, lag: 1, operator: atLeast, value: 1}]
            actions: [{type: update, field: d, operator: set, value: idle}, {type: transition, state: a}]
          - {name: back, actions: [{type: transition, state: b}]}
        probabilities: [[0.5, 0.25, 0.25]]
)";
  std::vector<std::string> ev[2];
  std::vector<int64_t> cells[3];
  std::vector<std::string> all[3];
  for (int run = 0; run < 3; run++) {
    Harness h(text, 9);
    // Run 0 has both logs, run 1 the event log alone and run 2 neither. Events can thus be
    // compared for the first two runs, and cells for all three.
    h.Run(12, run == 0, run < 2);
    all[run] = Cells(h, "W", 40);
    if (run == 2) continue;
    ev[run] = ReadLines(h.dir.File("event.log"));
    for (int64_t row = 0; row < 40; row++) {
      for (const char* f : {"c", "Age", "TurnNumber"}) cells[run].push_back(h.Int("W", row, f));
      const model::FieldIdx x = h.cfg->GetStateMachine("W")->FieldIndex.at("x");
      // Scaling puts the float into the integer list. Nothing is lost, as x starts at 0.25 and
      // grows by 0.25 or 0.5, all exact in binary: 0.75 becomes 750.
      cells[run].push_back(static_cast<int64_t>(1000 * h.View("W", row).GetFloat(x)));
    }
    // Well above the 40 creation lines, so the comparison covers steps that really fired.
    EXPECT_GT(ev[run].size(), 200u);
  }
  EXPECT_EQ(ev[0], ev[1]);
  EXPECT_EQ(cells[0], cells[1]);
  EXPECT_EQ(all[0], all[1]);
  EXPECT_EQ(all[0], all[2]);
}

// The same for messages, references, first_valid_wins and stayless handlers: two groups of
// Walkers and Ears, with and without logs, updates applied at once and at the turn's end
// (the step then reads a snapshot).
TEST(Repeatable, LogsChangeNoCellOfAMessagingRun) {
  // Both modes are run since they read differently: async steps see earlier changes of the same
  // turn, sync steps the snapshot. In each mode a fully logged run is set against one with no
  // logs.
  for (const char* update : {"async", "sync"}) {
    const std::string text = Sprintf("scheduling: {update: %s}\nstate_machines:", update) +
                             Group(0) + Group(1);
    std::vector<std::string> all[2];
    for (int run = 0; run < 2; run++) {
      Harness h(text, 5);
      h.Run(10, run == 0, run == 0);
      for (const char* t : {"Walker0", "Ear0", "Walker1", "Ear1"}) {
        // Twenty rows are asked of every type although each Ear type is seeded with 5; the rest
        // come back as "none" in both runs. The brackets are needed: t is a plain C string, and t
        // + " " would add two pointers.
        for (std::string& l : Cells(h, t, 20)) all[run].push_back(t + (" " + l));
      }
    }
    EXPECT_EQ(all[0], all[1]) << update;
  }
}

TEST(Step, ForcedEventAndPolicyClamp) {
  Harness h(R"(
taxonomy:
  tier:
    distribution: {a: 0.5, b: 0.5}
policy_tables:
  pace:
    policies:
      a: [[1.0, 0.0, 0.0]]
      b: [[0.0, 0.0, 1.0]]
state_machines:
  P:
    init_state: s
    spawn: {seed: 1}
    fields:
      taxonomy: [{name: tier}]
      counters: [{name: k}]
    states:
      s:
        policy_table: pace
        policy_field: tier
        events:
          - {name: one, actions: [{type: update, field: k, value: 1}]}
          - {name: two, actions: [{type: update, field: k, value: 10}]}
)");
  log::log_internal::LineCapture cap;
  // The harness has already seeded P, so its drawn tier can be overwritten before the first turn.
  // Clamping to index 1 selects policy b, whose whole weight is on the third column, the event
  // two, and k therefore grows by 10.
  const model::StateMachine& m = *h.cfg->GetStateMachine("P");
  h.View("P", 0).SetInt(m.FieldIndex.at("tier"), 7);  // beyond the 2 policies: the last one
  h.Run(1);
  EXPECT_EQ(h.Int("P", 0, "k"), 10);
  std::string all;
  for (const auto& l : cap.Lines()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("policy index out of range; clamped"));
  EXPECT_THAT(all, HasSubstr("clamped_to=1"));
  // A requested event holds the whole weight.
  Request req;
  req.Target = EntityHandle{h.cfg->StateMachineIndex.at("P"), 0};
  req.Event = "one";
  // Called on the experiment itself, as Harness::Run takes no request; the logs stay closed for
  // this turn. The result has two layers, an error or a pointer to the outcome, so both are
  // checked before the outcome is read.
  auto r = h.e->Run(1, &req);
  ASSERT_TRUE(r.has_value());
  ASSERT_NE(*r, nullptr);
  EXPECT_EQ((*r)->Kind, model::OutcomeKind::kEventFired);
  EXPECT_EQ((*r)->EventName, "one");
  // Policy b gives the event one no weight at all, yet the request fires it: 10 from the first
  // turn plus 1.
  EXPECT_EQ(h.Int("P", 0, "k"), 11);
}

TEST(Actions, VisibilityAggregateAndUnsetTarget) {
  Harness h(R"(
state_machines:
  Mom:
    init_state: go
    spawn: {seed: 1}
    reference: [{name: nobody, entity: Mom}]
    collections: [{name: kids, entity: Kid}]
    fields:
      counters: [{name: seen}, {name: top}]
    states:
      go:
        decision: first_valid_wins
        events:
          - name: make
            actions:
              - {type: new_entity, entity: Kid, visibility: instant, references: {mom: self}}
              - {type: new_entity, entity: Kid, references: {mom: self}}
              - {type: for_each, collection: kids, message: hello}
              - {type: aggregate, collection: kids, child_field: v, operator: max, field: top}
              - {type: emit_message, target: nobody, message: hello}
              - {type: transition, state: rest}
      rest: {}
  Kid:
    init_state: k
    passive: true
    reference: [{name: mom, entity: Mom}]
    fields:
      counters: [{name: v, init: 7}, {name: got}]
    states:
      k: {}
    messages_accepted:
      - message: hello
        handlers:
          - {name: h, actions: [{type: update, field: got, value: 1}]}
)");
  log::log_internal::LineCapture cap;
  h.Run(1);
  // Only the instant child is visible to the for_each and the aggregate of the same event.
  EXPECT_EQ(h.Events("message_delivered").size(), 1u);
  // Both children start with v at 7, so the maximum is 7 as soon as the aggregate sees a child
  // made in the same event.
  EXPECT_EQ(h.Int("Mom", 0, "top"), 7);
  const auto drops = h.Events("message_dropped");
  // The reference nobody is declared but never set. The send then ends before any envelope exists,
  // hence depth 0 in the entry, and the event carries on with its transition.
  ASSERT_EQ(drops.size(), 1u);
  EXPECT_THAT(drops[0],
              HasSubstr(R"("fields":{"depth":0,"message":"hello","reason":"unset_reference"})"));
  EXPECT_EQ(h.e->msgIDCounter.load(), 1);  // the dropped send drew no identifier
  std::string all;
  for (const auto& l : cap.Lines()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("emit_message: target reference is unset"));
}

// The row [0.0, 1.0] makes nap certain at the first wake, so both entities are in b well within
// the three turns. From then on nothing is left to do, and the run must still finish its turns.
TEST(Wakes, ForeverDwellStaysOffTheHeap) {
  Harness h(R"(
scheduling: {clock: event, work: event}
state_machines:
  Sleeper:
    init_state: a
    spawn: {seed: 2}
    states:
      a:
        dwell: {dist: fixed, value: 1}
        events:
          - {name: nap, actions: [{type: transition, state: b}]}
        probabilities: [[0.0, 1.0]]
      b:
        dwell: forever
)");
  h.Run(3);
  EXPECT_EQ(h.View("Sleeper", 0).GetNextWake(), kForever);
  EXPECT_EQ(h.View("Sleeper", 1).GetNextWake(), kForever);
  // The cells keep kForever, but the heap holds no entry for it: -1 says that nothing is due. An
  // entry at kForever would otherwise give the event clock a turn to jump to.
  EXPECT_EQ(h.e->partitions[0]->wakeQ->NextDue(h.e->partitions[0]->turn), -1);
}

}  // namespace
}  // namespace fen::runtime
