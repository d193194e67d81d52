/*
 * Checks the scheduling regime from its words in a scenario to its effect on states, then the
 * clock override on a finished Config. Most tests load a small scenario and compare exact error
 * text, captured warnings and the Config that results; the handler test builds its records by hand
 * instead, to control which messages overlap. Override tests load first and override afterwards,
 * and read the regime again to show whether a refusal or an ignored request left it alone. The
 * order of steps within such a test matters, since the override changes the Config that the load
 * returned.
 */
#include "core/engine/compile/load/scheduling.h"

#include <gtest/gtest.h>

#include <string>

#include "core/engine/compile/load/convert_testutil.h"

namespace fen::load {
namespace {

using testutil::Load;
using testutil::LogCapture;

// Shared by the cases that expect the warning and those that expect none, so both look for the
// same text.
constexpr std::string_view kHeapIgnored =
    "scheduling.wake_queue is ignored under clock: tick (the tick clock needs no wake queue)";

// The build's error text ("" on success) for a scenario with one plain entity type and the
// given scheduling block.
struct Built {
  // Kept whole, because tests read the Config as well as the messages, and on a refused block too.
  LoadResult r;
  std::string Messages() const {
    std::string out;
    for (const issue::ValidationIssue& i : r.Issues) out += (out.empty() ? "" : "\n") + i.Message;
    return out;
  }
};

// The fixed dwell lets state s pass under the event clock, where events without a dwell are
// refused; the scheduling block is then the one thing that can fail. The text in machine_extra
// lands between init_state and states, so it needs four spaces of indentation and a final newline.
Built WithScheduling(const std::string& block, const std::string& machine_extra = "") {
  return Built{Load(block + "state_machines:\n  A:\n    init_state: s\n" + machine_extra +
                    "    states:\n      s:\n        dwell: {dist: fixed, value: 1}\n"
                    "        events: [{name: e}]\n")};
}

// Covers defaults, accepted words, refusals and the regime left behind by each, with the same set
// of checks for all cases.
TEST(SchedulingTest, WordsAndTheirErrors) {
  struct Case {
    std::string block;
    std::string want;  // "" when accepted
    model::Regime regime;
  };
  using model::ClockMode, model::WorkMode, model::UpdateMode, model::OrderMode;
  // Two kinds of failure leave different regimes. A bad word leaves the default one, so a regime
  // of {} is expected even where other words were valid. A bad combination is found after
  // conversion, so the last case still expects the event clock in the Config. Matching is exact,
  // which is why Tick and a leading space are refused.
  const std::vector<Case> cases = {
      {"", "", {}},
      {"scheduling: {}\n", "", {}},
      {"scheduling: {clock: \"\", work: \"\", update: \"\", order: \"\", wake_queue: \"\"}\n",
       "",
       {}},
      {"scheduling: {clock: event, work: frame, update: sync, order: fixed}\n",
       "",
       {ClockMode::kEvent, WorkMode::kFrame, UpdateMode::kSync, OrderMode::kFixed}},
      {"scheduling: {clock: event, work: event, wake_queue: heap}\n",
       "",
       {ClockMode::kEvent, WorkMode::kEvent}},
      {"scheduling: {clock: Tick}\n",
       "converting scheduling: scheduling.clock: unknown value \"Tick\" (valid: tick, event)",
       {}},
      {"scheduling: {clock: \" tick\"}\n",
       "converting scheduling: scheduling.clock: unknown value \" tick\" (valid: tick, event)",
       {}},
      {"scheduling: {work: turns}\n",
       "converting scheduling: scheduling.work: unknown value \"turns\" (valid: turn, frame, "
       "event)",
       {}},
      {"scheduling: {update: both}\n",
       "converting scheduling: scheduling.update: unknown value \"both\" (valid: async, sync)",
       {}},
      {"scheduling: {order: sorted}\n",
       "converting scheduling: scheduling.order: unknown value \"sorted\" (valid: random, "
       "fixed)",
       {}},
      {"scheduling: {wake_queue: wheel}\n",
       "converting scheduling: scheduling.wake_queue: \"wheel\" is not implemented yet "
       "(available: heap)",
       {}},
      {"scheduling: {wake_queue: list}\n",
       "converting scheduling: scheduling.wake_queue: unknown value \"list\" (valid: heap)",
       {}},
      // Only the first bad key (in the fixed key order) is reported; the regime stored is
      // the all-default one, not the part that converted.
      {"scheduling: {order: x, work: frame, clock: event, update: y}\n",
       "converting scheduling: scheduling.update: unknown value \"y\" (valid: async, sync)",
       {}},
      // The event clock needs a work mode with empty ticks to skip; work defaults to turn.
      {"scheduling: {clock: event}\n",
       "scheduling: clock: event is incompatible with work: turn (every entity acts every "
       "turn, so there are no empty ticks to skip)",
       {ClockMode::kEvent}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    Built b = WithScheduling(c.block);
    EXPECT_EQ(b.Messages(), c.want);
    // A Config is expected even when the load reports an error; without one the regime checks
    // below could not run.
    ASSERT_NE(b.r.Config, nullptr);
    const model::Regime& got = b.r.Config->Regime;
    EXPECT_EQ(got.Clock, c.regime.Clock);
    EXPECT_EQ(got.Work, c.regime.Work);
    EXPECT_EQ(got.Update, c.regime.Update);
    EXPECT_EQ(got.Order, c.regime.Order);
    // The heap is expected in each case, including those where the wake queue word itself was
    // refused, because it is also the default.
    EXPECT_EQ(got.WakeQueue, model::WakeQueueKind::kHeap);
  }
}

TEST(SchedulingTest, AnExplicitHeapUnderTheTickClockWarns) {
  {
    // The inner scope ends this capture before the loop below starts its own, so the warning
    // expected here cannot be counted there.
    LogCapture logs;
    EXPECT_EQ(WithScheduling("scheduling: {wake_queue: heap}\n").Messages(), "");
    auto w = logs.Warnings(kHeapIgnored);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].Attr("context"), "scheduling");
    EXPECT_EQ(w[0].Attr("wake_queue"), "heap");
  }
  // Three ways to stay silent: no block at all, a block that leaves the wake queue out, and a heap
  // that the event clock does use.
  for (const char* block : {"", "scheduling: {clock: tick}\n",
                            "scheduling: {clock: event, work: frame, wake_queue: heap}\n"}) {
    LogCapture logs;
    EXPECT_EQ(WithScheduling(block).Messages(), "") << block;
    EXPECT_TRUE(logs.Warnings(kHeapIgnored).empty()) << block;
  }
}

TEST(SchedulingTest, TheEventClockRefusesFieldHistory) {
  // Field plain keeps no history and other keeps a shorter one, so the expected message, with
  // level and 3, shows that the first field with a history is named, not the first field or the
  // last history.
  const std::string fields =
      "    fields:\n      counters: [{name: plain}, {name: level, history: 3}, {name: other, "
      "history: 2}]\n";
  Built b = WithScheduling("scheduling: {clock: event, work: frame}\n", fields);
  EXPECT_EQ(b.Messages(),
            "scheduling: clock: event is incompatible with bounded field history (machine \"A\" "
            "field \"level\" declares history: 3): a history ring advances once per stepped "
            "turn, but the event clock steps an entity only when it is due, so a lag: k read "
            "would no longer align to turns; use clock: tick or remove the history declaration");
  // The same fields load under the tick clock, so it is the combination that is refused and not
  // the history.
  EXPECT_EQ(WithScheduling("scheduling: {clock: tick}\n", fields).Messages(), "");
}

// A scenario under the event clock whose states are given.
Built EventClock(const std::string& states, const std::string& extra = "    init_state: s\n") {
  // Nothing is added to the states here, unlike in WithScheduling, so a state without a dwell
  // stays that way. Work is frame because the event clock is refused with turn work.
  return Built{Load("scheduling: {clock: event, work: frame}\nstate_machines:\n  A:\n" + extra +
                    "    states:\n" + states)};
}

// Goes through the outcomes for a state without a dwell: made passive, already passive, refused
// for its events, or left alone because its entity type is passive.
TEST(EventClockDefaultsTest, StatesWithoutDwellBecomePassiveOrAreRefused) {
  LogCapture logs;
  // State start has a dwell and is left alone; waiting has no dwell, events or handlers, so the
  // default applies. As start is also the init state, no warning about an init state is due.
  Built b = EventClock(R"(
      start:
        dwell: {dist: fixed, value: 2}
        events: [{name: go, actions: [{type: transition, state: waiting}]}]
      waiting: {}
      done: {terminal: true}
)",
                       "    init_state: start\n");
  ASSERT_EQ(b.Messages(), "");
  const model::StateMachine& a = *b.r.Config->GetStateMachine("A");
  const model::State& start = *a.GetState("start");
  const model::State& waiting = *a.GetState("waiting");
  const model::State& done = *a.GetState("done");
  EXPECT_FALSE(start.PassiveOnEntry);
  EXPECT_TRUE(waiting.PassiveOnEntry);
  // This flag, and not PassiveOnEntry, separates waiting from done, as both end up passive on
  // entry.
  EXPECT_TRUE(waiting.DwellDefaulted);
  EXPECT_TRUE(done.PassiveOnEntry);  // terminal: already passive, not defaulted
  EXPECT_FALSE(done.DwellDefaulted);
  EXPECT_TRUE(logs.Warnings("event-clock dwell default applied to an init state: every "
                            "instance retires immediately")
                  .empty());

  EXPECT_EQ(EventClock("      s:\n        events: [{name: e}]\n").Messages(),
            "machine \"A\", state \"s\": declares events but no dwell under clock: event — "
            "events need a rate under event time; declare dwell: (e.g. { dist: fixed, value: 1 "
            "} to step every executed turn) or remove the events");
  // A passive entity type is never stepped, so its states need no dwell.
  Built passive{Load(R"(scheduling: {clock: event, work: frame}
state_machines:
  A:
    init_state: s
    states:
      s:
        dwell: {dist: fixed, value: 1}
        events: [{name: e, actions: [{type: new_entity, entity: B, state: t}]}]
  B:
    passive: true
    init_state: t
    states:
      t:
        events: [{name: f}]
)")};
  // State t has events and no dwell, which is refused in an active type, so an empty message shows
  // that the whole type was skipped.
  EXPECT_EQ(passive.Messages(), "");
}

TEST(EventClockDefaultsTest, AnInitStateDefaultWarnsOnceAndTheOverrideReappliesIt) {
  LogCapture logs;
  // State idle gives the pass nothing to refuse and is the init state, so it is both defaulted and
  // warned about.
  Built b = EventClock("      idle: {}\n", "    init_state: idle\n");
  ASSERT_EQ(b.Messages(), "");
  const std::string_view warning =
      "event-clock dwell default applied to an init state: every instance retires immediately";
  auto w = logs.Warnings(warning);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Attr("context"), "scheduling");
  EXPECT_EQ(w[0].Attr("machine"), "A");
  EXPECT_EQ(w[0].Attr("state"), "idle");

  // Running the pass again (the override to event) changes nothing and warns no more.
  std::shared_ptr<const model::Config> cfg = b.r.Config;
  // The override runs the state defaults again, but idle is already passive on entry and is passed
  // over. The capture is still the one from the load, so a count of 1 means that no second warning
  // was added.
  EXPECT_TRUE(ApplyClockOverride(cfg, "event"));
  EXPECT_EQ(logs.Warnings(warning).size(), 1u);
  // Back to tick: the defaults stay.
  EXPECT_TRUE(ApplyClockOverride(cfg, "tick"));
  EXPECT_EQ(cfg->Regime.Clock, model::ClockMode::kTick);
  // The override to tick sets the clock and does not undo what the event clock did to the states.
  EXPECT_TRUE(cfg->GetStateMachine("A")->GetState("idle")->DwellDefaulted);
}

// handlersCanTransition on hand-made records: the state's own groups first, then the entity
// type's groups for messages the state does not handle itself.
TEST(EventClockDefaultsTest, HandlersThatCanTransition) {
  // Builds a group with one handler holding one action, which either transitions or merely
  // updates, so a case is described by a message number and a flag.
  auto group = [](int64_t msg, bool transition) {
    model::MessagesAccepted g;
    g.MessageIdx = model::MessageIdx(msg);
    model::Handler h;
    model::Action a;
    // The type goes through SetType because handlersCanTransition looks at the action's Kind and
    // not at the word.
    a.SetType(transition ? "transition" : "update");
    h.Actions.push_back(a);
    g.Handlers.push_back(h);
    return g;
  };
  struct Case {
    const char* name;
    std::vector<model::MessagesAccepted> state_groups, machine_groups;
    bool want;
  };
  // The last two cases differ in the message the state handles. With message 1 on both sides the
  // state's update hides the machine's transition; with message 0 on the state's side the
  // machine's group for message 1 still counts.
  const std::vector<Case> cases = {
      {"no handlers", {}, {}, false},
      {"state handler transitions", {group(0, true)}, {}, true},
      {"state handler updates only", {group(0, false)}, {}, false},
      {"machine handler transitions", {}, {group(1, true)}, true},
      {"machine handler shadowed by the state's", {group(1, false)}, {group(1, true)}, false},
      {"machine handler of another message", {group(0, false)}, {group(1, true)}, true},
  };
  for (const Case& c : cases) {
    model::StateMachine sm;
    sm.MessagesAccepted = c.machine_groups;
    model::State st;
    st.MessagesAccepted = c.state_groups;
    EXPECT_EQ(handlersCanTransition(sm, st), c.want) << c.name;
  }
}

// Each part starts from a newly loaded scenario, since a successful override changes the Config it
// is given.
TEST(ClockOverrideTest, WordsHistoryAndRegime) {
  // Work frame: the event clock is allowed.
  Built frame = WithScheduling("scheduling: {work: frame}\n");
  ASSERT_EQ(frame.Messages(), "");
  std::shared_ptr<const model::Config> cfg = frame.r.Config;
  // The capital letter is enough to fail, as the override matches words as strictly as the
  // scenario block does.
  Status bad = ApplyClockOverride(cfg, "Event");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "clock override: unknown value \"Event\" (valid: tick, event)");
  EXPECT_EQ(cfg->Regime.Clock, model::ClockMode::kTick);
  // Succeeds for two reasons: frame work fits the event clock, and the state has a dwell, so the
  // defaults that are applied again find nothing to refuse.
  ASSERT_TRUE(ApplyClockOverride(cfg, "event"));
  EXPECT_EQ(cfg->Regime.Clock, model::ClockMode::kEvent);
  EXPECT_EQ(cfg->Regime.Work, model::WorkMode::kFrame);

  // Work turn: refused, and the Config keeps its clock.
  Built turn = WithScheduling("");
  // An empty block means turn work, the mode that the event clock cannot be combined with.
  std::shared_ptr<const model::Config> t = turn.r.Config;
  Status refused = ApplyClockOverride(t, "event");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("incompatible with work: turn"), std::string::npos);
  EXPECT_EQ(t->Regime.Clock, model::ClockMode::kTick);

  // Field history: ignored with a warning, nothing changes.
  Built hist = WithScheduling("scheduling: {work: frame}\n",
                              "    fields:\n      counters: [{name: level, history: 2}]\n");
  // The history is no problem at load, because the scenario leaves the clock at tick.
  ASSERT_EQ(hist.Messages(), "");
  LogCapture logs;
  std::shared_ptr<const model::Config> h = hist.r.Config;
  // An ignored request counts as success, so the clock and the warning have to be checked to tell
  // it from one that was carried out.
  EXPECT_TRUE(ApplyClockOverride(h, "event"));
  EXPECT_EQ(h->Regime.Clock, model::ClockMode::kTick);
  auto w = logs.Warnings(
      "--clock event ignored: this scenario declares bounded field history, which requires the "
      "tick clock; running under the declared tick clock");
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Attr("context"), "clock_override");
  EXPECT_EQ(w[0].Attr("machine"), "A");
  EXPECT_EQ(w[0].Attr("field"), "level");

  // An event-clock scenario switched to tick.
  Built ev = WithScheduling("scheduling: {clock: event, work: event}\n");
  ASSERT_EQ(ev.Messages(), "");
  std::shared_ptr<const model::Config> e = ev.r.Config;
  // Event work is allowed with the tick clock, so just the clock changes and the work mode stays
  // as declared.
  EXPECT_TRUE(ApplyClockOverride(e, "tick"));
  EXPECT_EQ(e->Regime.Clock, model::ClockMode::kTick);
  EXPECT_EQ(e->Regime.Work, model::WorkMode::kEvent);
}

// Shows that a scenario which loads without error can still fail at the override, and not just
// because of its regime: frame work passes the regime check, and the refusal comes from a state.
TEST(ClockOverrideTest, TheOverrideRefusesStatesThatNeedADwell) {
  // Compiled under tick, a state with events and no dwell is fine; the override to event
  // re-runs the defaults and reports it.
  Built b =
      Built{Load("scheduling: {work: frame}\nstate_machines:\n  A:\n    init_state: s\n    "
                 "states:\n      s:\n        "
                 "events: [{name: e}]\n")};
  // Must hold first, as it shows that the later failure comes from the override and not from the
  // load.
  ASSERT_EQ(b.Messages(), "");
  Status st = ApplyClockOverride(b.r.Config, "event");
  ASSERT_FALSE(st);
  // Looks for the start of the message only; its full text is compared in the test of the
  // defaults.
  EXPECT_NE(st.error().Message().find("machine \"A\", state \"s\": declares events but no dwell"),
            std::string::npos);
}

}  // namespace
}  // namespace fen::load
