// Pass 5 and UnreachableStates: states no entity reaches, states no entity leaves.
#include "core/engine/compile/validate/reachability.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/compile/validate/passes.h"
#include "core/engine/compile/validate/fixture_test.h"

namespace fen::validate {
namespace {

using ::testing::ElementsAre;
using namespace fen::validate::testing;

// Builds the full expected message, so the cases fix its wording as well as the rule's code.
std::string unreachable(const std::string& m, const std::string& s) {
  return Sprintf(
      "machine %q state %q is unreachable: no transition or spawn-into-state edge leads to it from "
      "the init state or any spawn root",
      m, s);
}
std::string sink(const std::string& m, const std::string& s) {
  return Sprintf(
      "machine %q state %q is a structural sink: it has transition actions but every transition "
      "loops back to itself, so an entity can never leave",
      m, s);
}

// Takes plain integers so that a case can also name a type or state that does not exist.
model::Action Spawn(int64_t type, int64_t state) {
  model::Action a = Act("new_entity");
  a.EntityIdx = model::EntityTypeIdx(type);
  a.StateIdx = model::MachineStateIdx(state);
  return a;
}

// Order has states a (initial), b, c; Maker has one state m. Each case wires them.
TEST(ReachabilityTest, Rules) {
  struct Case {
    const char* name;
    std::function<void(model::Config&, model::StateMachine& order, model::StateMachine& maker)>
        wire;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"a leads to b, nothing to c",
       [](model::Config&, model::StateMachine& o, model::StateMachine&) {
         // Only a and b are reached. Neither b nor c has transitions, so B3 stays silent and c is
         // the one finding.
         StateOf(o, 0).Events.push_back(EventOf("go", {Transition(1)}));
       },
       {{"B1", unreachable("Order", "c")}}},
      {"every state reached, the chain ends in a state without transitions",
       [](model::Config&, model::StateMachine& o, model::StateMachine&) {
         StateOf(o, 0).Events.push_back(EventOf("go", {Transition(1)}));
         // The chain runs a, b, c. That c has no transitions makes it an end state, not a sink.
         StateOf(o, 1).Events.push_back(EventOf("on", {Transition(2)}));
       },
       {}},
      {"another type spawns into c: c and what follows it are reachable",
       [](model::Config&, model::StateMachine& o, model::StateMachine& m) {
         StateOf(o, 2).Events.push_back(EventOf("back", {Transition(1)}));
         // Order is type 0 and c is state 2, so this makes c a root of Order. The transition above
         // then leads on to b, and a is the initial state.
         StateOf(m, 0).Events.push_back(EventOf("make", {Spawn(0, 2)}));
       },
       {}},
      {"a spawn into a state out of range is no root",
       [](model::Config&, model::StateMachine& o, model::StateMachine& m) {
         StateOf(o, 0).Events.push_back(EventOf("go", {Transition(1)}));
         // The first spawn names a real type but state 9 of three, the second names type 7 of two.
         // Each fails a different range check, and c stays unreachable.
         StateOf(m, 0).Events.push_back(EventOf("make", {Spawn(0, 9), Spawn(7, 0)}));
       },
       {{"B1", unreachable("Order", "c")}}},
      {"a machine-level transition to c: reachable, and c's only way out is back to c",
       [](model::Config& cfg, model::StateMachine& o, model::StateMachine&) {
         StateOf(o, 0).Events.push_back(EventOf("go", {Transition(1)}));
         AddMessage(cfg, "cancel");
         // The handler adds an edge to c from all three states. That leaves a with {b, c}, b with
         // {c} and c with {c}, and only the last is a sink.
         o.MessagesAccepted.push_back(Group(cfg, "cancel", {HandlerOf("h", {Transition(2)})}));
       },
       {{"B3", sink("Order", "c")}}},
      // c takes cancel itself, so the machine-level handler never runs there: no edge from c
      // to c, and c is no sink. b's own cancel group shadows it too, so only a reaches c.
      {"a state's own group for the message shadows the machine-level transition",
       [](model::Config& cfg, model::StateMachine& o, model::StateMachine&) {
         StateOf(o, 0).Events.push_back(EventOf("go", {Transition(1)}));
         AddMessage(cfg, "cancel");
         o.MessagesAccepted.push_back(Group(cfg, "cancel", {HandlerOf("h", {Transition(2)})}));
         // The group holds an update and no transition, so it gives c no edge of its own; its
         // presence alone is what keeps the machine-level one away.
         StateOf(o, 2).MessagesAccepted.push_back(
             Group(cfg, "cancel", {HandlerOf("k", {Act("update")})}));
       },
       {}},
      {"self-transitions only: a sink; with one way out: none; without transitions: none",
       [](model::Config& cfg, model::StateMachine& o, model::StateMachine&) {
         // The two loops on a merge into one successor, and the transition to b makes the set {a,
         // b}, so a can be left. For b the only successor is b itself, and it comes from a handler
         // instead of an event.
         StateOf(o, 0).Events.push_back(EventOf("stay", {Transition(0)}));
         StateOf(o, 0).Events.push_back(EventOf("again", {Transition(0)}));
         StateOf(o, 0).Events.push_back(EventOf("leave", {Transition(1)}));
         AddMessage(cfg, "poke");
         StateOf(o, 1).MessagesAccepted.push_back(
             Group(cfg, "poke", {HandlerOf("h", {Transition(1)})}));
       },
       {{"B1", unreachable("Order", "c")}, {"B3", sink("Order", "b")}}},
      {"a transition out of range adds no edge and no flag",
       [](model::Config&, model::StateMachine& o, model::StateMachine&) {
         // The indices 3 and -1 lie just outside the three states. Were the flag set for them, a
         // would be marked as having transitions with no successors.
         StateOf(o, 0).Events.push_back(EventOf("go", {Transition(3), Transition(-1)}));
       },
       {{"B1", unreachable("Order", "b")}, {"B1", unreachable("Order", "c")}}},
      {"an unresolved initial state and no spawn: every state",
       [](model::Config&, model::StateMachine& o, model::StateMachine&) {
         // With no starting point the edge from a to b below counts for nothing, because the
         // search never begins.
         o.InitState = nullptr;
         StateOf(o, 0).Events.push_back(EventOf("go", {Transition(1)}));
       },
       {{"B1", unreachable("Order", "a")},
        {"B1", unreachable("Order", "b")},
        {"B1", unreachable("Order", "c")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto order = Machine("Order", {"a", "b", "c"});
    auto maker = Machine("Maker", {"m"});
    auto cfg = Scenario({order, maker});
    // The wiring happens after the scenario is built and is still seen by the checks, as the
    // config shares the machines.
    c.wire(*cfg, *order, *maker);
    // Maker's only state is its initial one, so all expected findings belong to Order.
    EXPECT_EQ(Summary(validateReachability(*cfg)), c.want);
    // The editor's query names the states B1 reports.
    std::vector<UnreachableState> want;
    for (const Found& f : c.want) {
      if (f.code != "B1") continue;
      // The 7 skips the characters of the search text itself, state, a space and a quote, so q is
      // the first character of the name. The name ends at the next quote: the message for "c"
      // yields c.
      const size_t q = f.message.find("state \"") + 7;
      want.push_back({"Order", f.message.substr(q, f.message.find('"', q) - q)});
    }
    // The comparison includes the order, which is ascending by state index in both lists.
    EXPECT_EQ(UnreachableStates(*cfg), want);
  }
}

TEST(ReachabilityTest, FindingsOfOneTypeComeTogetherOnTheStatePath) {
  auto first = Machine("First", {"a", "lost", "loop"});
  auto second = Machine("Second", {"x", "gone"});
  // Nothing leads to "loop" and its one transition returns to it, so the same state earns both a
  // B1 and a B3.
  StateOf(*first, 2).Events.push_back(EventOf("spin", {Transition(2)}));
  auto cfg = Scenario({first, second});
  const issue::IssueList got = validateReachability(*cfg);
  // Per type its B1 findings, then its B3 findings.
  ASSERT_THAT(Codes(got), ElementsAre("B1", "B1", "B3", "B1"));
  // Key() gives the compact form with machine and state, while String() further down gives the
  // form meant for display.
  EXPECT_EQ(got[0].path.Key(), "sm=First|state=lost");
  EXPECT_EQ(got[1].path.Key(), "sm=First|state=loop");
  EXPECT_EQ(got[2].path.Key(), "sm=First|state=loop");
  EXPECT_EQ(got[3].path.Key(), "sm=Second|state=gone");
  EXPECT_EQ(got[0].path.String(), "machine \"First\".lost");
  EXPECT_EQ(got[0].Rule.Severity, issue::Severity::kWarning);
}

TEST(ReachabilityTest, PartialConfigsAreReadSafely) {
  auto order = Machine("Order", {"a", "b"});
  // The null state counts as a third state. Nothing leads to it, so it is reported like the
  // others.
  order->States.push_back(nullptr);
  auto cfg = Scenario({order});
  // A null machine must be skipped without a finding.
  cfg->StateMachines.push_back(nullptr);
  // A state whose name the index does not know is no starting point.
  order->StateIndex.clear();
  // With the index cleared even a, the initial state, is not found, so all three states are
  // unreachable. The query below counts three as well, the null state included.
  EXPECT_THAT(Codes(validateReachability(*cfg)), ElementsAre("B1", "B1", "B1"));
  EXPECT_EQ(UnreachableStates(*cfg).size(), 3u);
}

}  // namespace
}  // namespace fen::validate
