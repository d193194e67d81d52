// Pass 10: regimes and dwells that would silently have no effect.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/compile/validate/passes.h"
#include "core/engine/compile/validate/fixture_test.h"

namespace fen::validate {
namespace {

using namespace fen::validate::testing;
using model::ClockMode;
using model::WorkMode;

// The value 3 is the same for each kind because validateScheduling looks only at the kind and at
// whether a dwell is present.
std::shared_ptr<const model::DwellSpec> Dwell(model::DwellKind kind) {
  auto d = std::make_shared<model::DwellSpec>();
  d->Kind = kind;
  d->Value = 3;
  return d;
}
// The positive delay is what makes this action a wake source; with a delay of 0 configWakeSources
// would pass it over.
model::Action DelayedEmit() {
  model::Action a = Act("emit_message");
  a.MessageIdx = model::MessageIdx{0};
  a.Delay = 2;
  return a;
}
// A set_next_wake aimed at another entity. The non-null path keeps it out of W4, while it still
// counts as a wake source.
model::Action WakeThrough() {
  model::Action a = Act("set_next_wake");
  auto p = std::make_shared<model::PathExpr>();
  p->Raw = "self.peer.x";
  // The check tests only whether the path is null, so the slot and type numbers have no effect on
  // the result.
  p->Hops.push_back({model::ReferenceSlotIdx(0), model::EntityTypeIdx(1)});
  a.Path = p;
  return a;
}

// This text is a format: each use fills %s with the word for the work mode, such as event or
// frame. The constants after it are compared as they stand.
const std::string kI2 =
    "scheduling: work: %s requires at least one wake source (a set_next_wake action or a state "
    "dwell:) \u2014 without one NextWake stays 0 for every entity, the wake filter never gates "
    "anything, and every entity runs every turn (silently degrading to work: turn, almost "
    "certainly not intended)";
const std::string kI5 =
    "clock: event has no wake sources (no dwell, no set_next_wake, no delayed emit_message); it "
    "will silently behave like clock: tick";
const std::string kI6 =
    "set_next_wake is a no-op under work: turn (every entity is processed each turn regardless of "
    "NextWake)";
const std::string kW2 =
    "dwell: is ignored under work: turn (every entity is processed each turn regardless of "
    "NextWake)";

// Entity types A (states s, t) and B (state u); each case sets the regime and wake sources.
TEST(SchedulingTest, Rules) {
  struct Case {
    const char* name;
    ClockMode clock;
    WorkMode work;
    // Receives both machines so that a case can place a source on either of them; a case that
    // needs only one leaves the other parameter unnamed.
    std::function<void(model::StateMachine& a, model::StateMachine& b)> wire;
    std::vector<Found> want;
  };
  const auto none = [](model::StateMachine&, model::StateMachine&) {};
  // The regime and the sources vary together because the same source can satisfy one setting and
  // not the other. A delayed emit alone gives I2 under work event but nothing under clock event
  // with work turn.
  const Case cases[] = {
      {"tick and turn without wake sources", ClockMode::kTick, WorkMode::kTurn, none, {}},
      {"work event with only a delayed emit",
       ClockMode::kTick,
       WorkMode::kEvent,
       [](model::StateMachine& a, model::StateMachine&) {
         StateOf(a, 0).Events.push_back(EventOf("e", {DelayedEmit()}));
       },
       {{"I2", Sprintf(kI2, "event")}}},
      {"clock event and work turn with only a delayed emit",
       ClockMode::kEvent,
       WorkMode::kTurn,
       [](model::StateMachine& a, model::StateMachine&) {
         StateOf(a, 0).Events.push_back(EventOf("e", {DelayedEmit()}));
       },
       {}},
      {"clock event, work frame, nothing: I2 then I5",
       ClockMode::kEvent,
       WorkMode::kFrame,
       none,
       {{"I2", Sprintf(kI2, "frame")}, {"I5", kI5}}},
      {"clock event, work turn, nothing", ClockMode::kEvent, WorkMode::kTurn, none, {{"I5", kI5}}},
      {"work turn with a dwell and a set_next_wake elsewhere: I6, W2, no W4",
       ClockMode::kTick,
       WorkMode::kTurn,
       [](model::StateMachine& a, model::StateMachine&) {
         // The dwell sits on state s and the action on state t. The config-wide rules I6 and W2
         // see both, but W4 needs them on the same state and stays silent.
         StateOf(a, 0).Dwell = Dwell(model::DwellKind::kFixed);
         StateOf(a, 1).Events.push_back(EventOf("e", {Act("set_next_wake")}));
       },
       {{"I6", kI6}, {"W2", kW2}}},
      {"a set_next_wake through a path is a wake source but no W4",
       ClockMode::kEvent,
       WorkMode::kEvent,
       [](model::StateMachine& a, model::StateMachine&) {
         // Here the dwell and the action do share a state, so the path on the action is all that
         // prevents W4.
         StateOf(a, 0).Dwell = Dwell(model::DwellKind::kFixed);
         StateOf(a, 0).Events.push_back(EventOf("e", {WakeThrough()}));
       },
       {}},
      {"a self-targeted set_next_wake beside a dwell: once per action, handlers not examined",
       ClockMode::kEvent,
       WorkMode::kEvent,
       [](model::StateMachine& a, model::StateMachine&) {
         StateOf(a, 0).Dwell = Dwell(model::DwellKind::kUniform);
         // The two wake actions in one event must give two equal findings, and the update between
         // them none.
         StateOf(a, 0).Events.push_back(
             EventOf("e", {Act("set_next_wake"), Act("update"), Act("set_next_wake")}));
         model::MessagesAccepted g;
         g.Message = "m";
         // The handler holds the same kind of action on the same state. A third W4 in the result
         // would mean that handlers had begun to be examined.
         g.Handlers.push_back(HandlerOf("h", {Act("set_next_wake")}));
         StateOf(a, 0).MessagesAccepted.push_back(g);
       },
       {{"W4",
         "machine \"A\" state \"s\" event \"e\": state declares both dwell: and a self-targeted "
         "set_next_wake action; the explicit action wins for steps that fire it"},
        {"W4",
         "machine \"A\" state \"s\" event \"e\": state declares both dwell: and a self-targeted "
         "set_next_wake action; the explicit action wins for steps that fire it"}}},
      {"a dwell on a passive type's state counts, and never arms",
       ClockMode::kEvent,
       WorkMode::kEvent,
       [](model::StateMachine&, model::StateMachine& b) {
         // This dwell is the only wake source in the config. The absence of I2 and I5 shows that
         // it counts even though W3 reports it.
         b.Passive = true;
         StateOf(b, 0).Dwell = Dwell(model::DwellKind::kFixed);
       },
       {{"W3",
         "machine \"B\" state \"u\": dwell: declared on a passive machine's state; passive "
         "entities never step, so the dwell never arms"}}},
      {"forever: with events W5, without none; a fixed dwell with events none",
       ClockMode::kEvent,
       WorkMode::kEvent,
       [](model::StateMachine& a, model::StateMachine& b) {
         // Of the three dwelling states only s combines forever with an event, so it alone gives
         // W5. Its event has no actions, since declaring one is enough.
         StateOf(a, 0).Dwell = Dwell(model::DwellKind::kForever);
         StateOf(a, 0).Events.push_back(EventOf("e", {}));
         StateOf(a, 1).Dwell = Dwell(model::DwellKind::kForever);
         StateOf(b, 0).Dwell = Dwell(model::DwellKind::kFixed);
         StateOf(b, 0).Events.push_back(EventOf("e", {}));
       },
       {{"W5",
         "machine \"A\" state \"s\": dwell: forever on a state that declares events \u2014 they "
         "can never self-fire (the entity sleeps until a message handler transitions it out)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = Machine("A", {"s", "t"});
    auto b = Machine("B", {"u"});
    auto cfg = Scenario({a, b});
    cfg->Regime.Clock = c.clock;
    cfg->Regime.Work = c.work;
    // The wiring runs after the config is built and still takes effect, because the config refers
    // to these same machine objects.
    c.wire(*a, *b);
    EXPECT_EQ(Summary(validateScheduling(*cfg)), c.want);
  }
}

// One state is set up to break several rules at once, which fixes the order of the findings, the
// path of each and the severity.
TEST(SchedulingTest, PathsAndSeverities) {
  auto a = Machine("A", {"s"});
  StateOf(*a, 0).Dwell = Dwell(model::DwellKind::kForever);
  StateOf(*a, 0).Events.push_back(EventOf("e", {Act("set_next_wake")}));
  a->Passive = true;
  auto cfg = Scenario({a});
  cfg->Regime.Work = WorkMode::kTurn;
  const issue::IssueList got = validateScheduling(*cfg);
  // The config-wide I6 and W2 come first, then W3 and W5 for the state, and W4 last, as it is
  // found while walking the events. This must be an assertion because the loop below indexes keys
  // by position in got.
  ASSERT_EQ(Codes(got), (std::vector<std::string>{"I6", "W2", "W3", "W5", "W4"}));
  // The key grows with the place of the finding: empty for the scenario, then the state, then the
  // event inside it.
  const std::vector<std::string> keys = {"", "", "sm=A|state=s", "sm=A|state=s",
                                         "sm=A|state=s|event=e"};
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].path.Key(), keys[i]) << got[i].Rule.Code;
    EXPECT_EQ(got[i].Rule.Severity, issue::Severity::kWarning);
  }
  cfg->Regime.Work = WorkMode::kFrame;
  // Removing the dwell and the events takes away both wake sources, so work frame now gives I2.
  // The machine is still passive, but W3 needs a dwell.
  StateOf(*a, 0).Dwell = nullptr;
  StateOf(*a, 0).Events.clear();
  const issue::IssueList i2 = validateScheduling(*cfg);
  ASSERT_EQ(Codes(i2), (std::vector<std::string>{"I2"}));
  // I2 is an error, unlike the five findings above, which are warnings.
  EXPECT_EQ(i2[0].Rule.Severity, issue::Severity::kError);
}

}  // namespace
}  // namespace fen::validate
