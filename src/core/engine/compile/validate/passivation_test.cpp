// Pass 4: passivation only in terminal states.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/fixture_test.h"

namespace fen::validate {
namespace {

using ::testing::ElementsAre;
using namespace fen::validate::testing;

// Order: open (0) -> closed (1); archived (2) has no way out.
struct World {
  // The states' positions are the indices used throughout the tests: Transition(2) targets
  // archived, and w.st(2) edits it.
  std::shared_ptr<model::StateMachine> order = Machine("Order", {"open", "closed", "archived"});
  std::shared_ptr<model::Config> cfg;
  // Builds the chain in which only archived is terminal. Tests go on editing the machine through
  // order and then validate cfg, so both must refer to the same StateMachine object.
  World() {
    StateOf(*order, 0).Events.push_back(EventOf("close", {Transition(1)}));
    StateOf(*order, 1).Events.push_back(EventOf("archive", {Transition(2)}));
    cfg = Scenario({order});
    // Groups for ping are built against this cfg, so a state's group and a machine-level one carry
    // the same MessageIdx, which is what shadowing compares.
    AddMessage(*cfg, "ping");
  }
  model::State& st(size_t i) { return StateOf(*order, i); }
};

TEST(StateIsTerminalTest, ComputedFromTransitions) {
  World w;
  // archived loops to itself and has an unresolved transition: both do not count.
  w.st(2).Events.push_back(EventOf("stay", {Transition(2), Transition(-1)}));
  // The close event targets 1, which differs from 0, so one such transition is enough to make open
  // non-terminal.
  EXPECT_FALSE(stateIsTerminal(*w.order, 0));
  EXPECT_FALSE(stateIsTerminal(*w.order, 1));
  EXPECT_TRUE(stateIsTerminal(*w.order, 2));
  // Indices 3 and -1 select no state. The answer is then false, so a passivate in an unknown state
  // counts as a violation.
  EXPECT_FALSE(stateIsTerminal(*w.order, 3));
  EXPECT_FALSE(stateIsTerminal(*w.order, -1));

  // A state-level handler's transition leaves its state only.
  w.st(2).MessagesAccepted.push_back(Group(*w.cfg, "ping", {HandlerOf("h", {Transition(0)})}));
  EXPECT_FALSE(stateIsTerminal(*w.order, 2));
  // Emptied so that the results below depend on the machine-level group alone; a leftover
  // transition to open would keep archived non-terminal.
  w.st(2).MessagesAccepted.clear();

  // A machine-level transition to closed leaves every other state, closed itself not.
  w.st(1).Events.clear();
  // The transition comes second in the list, so the search must look past the update to find it.
  w.order->MessagesAccepted.push_back(
      Group(*w.cfg, "ping", {HandlerOf("h", {Act("update"), Transition(1)})}));
  EXPECT_FALSE(stateIsTerminal(*w.order, 2));
  EXPECT_TRUE(stateIsTerminal(*w.order, 1));

  // A state's own group for that message shadows the machine-level one: ping is delivered to
  // archived's handler (which stays), so the machine-level transition never runs there.
  w.st(2).MessagesAccepted.push_back(Group(*w.cfg, "ping", {HandlerOf("h", {Act("update")})}));
  // Only the machine-level group moves archived to closed, and it is skipped here because archived
  // has its own ping group, whose handler holds no transition.
  EXPECT_TRUE(stateIsTerminal(*w.order, 2));
  // A group for another message shadows nothing.
  AddMessage(*w.cfg, "pong");
  // Replaces the ping group rather than adding to it. With only pong taken by the state, ping
  // reaches the machine-level handler again and its transition to closed counts.
  w.st(2).MessagesAccepted.front() = Group(*w.cfg, "pong", {HandlerOf("h", {Act("update")})});
  EXPECT_FALSE(stateIsTerminal(*w.order, 2));
}

TEST(PassivateTest, WalkOfAnActionList) {
  World w;
  struct Case {
    const char* name;
    // State index the walk begins in. Each resolved transition replaces it, so it matters only
    // until the first one.
    int64_t start;
    std::vector<model::Action> actions;
    // True means that some passivate runs where the current state is not terminal.
    bool want;
  };
  // For example, from -1 the list Transition(2), Transition(-1), passivate sets the current state
  // to 2, leaves it at 2, and passivates in archived, giving false.
  const Case cases[] = {
      {"in a terminal state", 2, {Act("passivate")}, false},
      {"in a non-terminal state", 0, {Act("passivate")}, true},
      {"no state known", -1, {Act("passivate")}, true},
      {"state index past the end", 9, {Act("passivate")}, true},
      {"after a transition into a terminal state", 0, {Transition(2), Act("passivate")}, false},
      {"before that transition", 0, {Act("passivate"), Transition(2)}, true},
      {"unresolved transition keeps the state", 0, {Transition(-1), Act("passivate")}, true},
      {"unresolved transition after a terminal one",
       -1,
       {Transition(2), Transition(-1), Act("passivate")},
       false},
      {"walk goes on after an accepted passivate",
       2,
       {Act("passivate"), Transition(0), Act("passivate")},
       true},
      {"no passivate", 0, {Transition(1), Act("update")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passivateInNonTerminalState(*w.order, c.start, c.actions), c.want) << c.name;
  }
}

TEST(PassivationTest, EachRule) {
  // Still holds a %q, so the case that uses it passes the joined text through Sprintf with the
  // state name.
  const char* kTail12b =
      " — either %q is terminal, or a preceding transition action must move the entity into a "
      "terminal state";
  struct Case {
    const char* name;
    std::function<void(World&)> damage;
    std::vector<Found> want;
    // Expected resolved paths, in the same order as want.
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"passive on entry in a terminal state",
       [](World& w) { w.st(2).PassiveOnEntry = true; },
       {},
       {}},
      {"passive on entry on a state that only loops",
       [](World& w) {
         w.st(2).PassiveOnEntry = true;
         w.st(2).Events.push_back(EventOf("loop", {Transition(2)}));
       },
       {},
       {}},
      {"passive on entry in a non-terminal state",
       [](World& w) { w.st(1).PassiveOnEntry = true; },
       {{"S12a",
         "machine \"Order\", state \"closed\": passive_on_entry is only allowed on a terminal "
         "state (one with no transition to another state)"}},
       {"sm=Order|state=closed"}},
      {"a machine-level transition makes other states non-terminal",
       [](World& w) {
         // Only archived is passive on entry, so it alone is reported, although the transition to
         // open also leaves closed.
         w.st(2).PassiveOnEntry = true;
         w.order->MessagesAccepted.push_back(
             Group(*w.cfg, "ping", {HandlerOf("reopen", {Transition(0)})}));
       },
       {{"S12a",
         "machine \"Order\", state \"archived\": passive_on_entry is only allowed on a terminal "
         "state (one with no transition to another state)"}},
       {"sm=Order|state=archived"}},
      {"event passivates before its transition, twice: one finding",
       [](World& w) {
         // The walk stops at the first bad passivate and returns a bool, so two of them in one
         // event still give one finding.
         w.st(0).Events.push_back(
             EventOf("quit", {Act("passivate"), Act("passivate"), Transition(2)}));
         // Must add no finding: the walk has reached archived before the passivate.
         w.st(0).Events.push_back(EventOf("retire", {Transition(2), Act("passivate")}));
       },
       {{"S12b", Sprintf(std::string("machine \"Order\", state \"open\", event \"quit\": a "
                                     "passivate action must run in a terminal state") +
                             kTail12b,
                         "open")}},
       {"sm=Order|state=open|event=quit"}},
      {"event passivates in a terminal state",
       [](World& w) { w.st(2).Events.push_back(EventOf("sleep", {Act("passivate")})); },
       {},
       {}},
      {"state-level handler passivates in a non-terminal state",
       [](World& w) {
         // Handlers are judged one by one: ok reaches archived first and passes, stop does not.
         // The path ends at the state, so only the message text names the handler.
         w.st(1).MessagesAccepted.push_back(
             Group(*w.cfg, "ping",
                   {HandlerOf("ok", {Transition(2), Act("passivate")}),
                    HandlerOf("stop", {Act("passivate")})}));
       },
       {{"S12c",
         "machine \"Order\", state \"closed\", handler \"stop\" (message \"ping\"): a passivate "
         "action must run in a terminal state — a handler on a non-terminal state may only "
         "passivate after a transition to a terminal state"}},
       {"sm=Order|state=closed"}},
      {"machine-level handler passivates before any transition",
       [](World& w) {
         // The walk for die starts with no state, so its first passivate fails. Both transitions
         // target archived itself and so do not leave it, which keeps archived terminal and lets
         // rest pass.
         w.order->MessagesAccepted.push_back(
             Group(*w.cfg, "ping",
                   {HandlerOf("die", {Act("passivate"), Transition(2)}),
                    HandlerOf("rest", {Transition(2), Act("passivate")})}));
       },
       {{"S12d",
         "machine \"Order\", machine-level handler \"die\" (message \"ping\"): a passivate "
         "action must run in a terminal state — a machine-level handler can fire in any state, "
         "so it may only passivate after a transition to a terminal state"}},
       {"sm=Order"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World per case, since damage edits the machine in place.
    World w;
    c.damage(w);
    // The pass returns unresolved paths; they must be resolved before Path can be compared as
    // text.
    const issue::IssueList got = issue::Resolve(validatePassivation(*w.cfg), nullptr);
    EXPECT_EQ(Summary(got), c.want);
    std::vector<std::string> paths;
    for (const auto& is : got) paths.push_back(is.Path);
    EXPECT_EQ(paths, c.paths);
  }
}

// Findings come state by state, each with entry, events, then handlers; machine-level handlers
// follow all states.
TEST(PassivationTest, OrderAcrossStatesAndLevels) {
  World w;
  w.st(0).PassiveOnEntry = true;
  w.st(0).Events.push_back(EventOf("e", {Act("passivate")}));
  w.st(0).MessagesAccepted.push_back(Group(*w.cfg, "ping", {HandlerOf("h", {Act("passivate")})}));
  // The second S12a must come after the first state's S12c, which shows that rules are not grouped
  // across states.
  w.st(1).PassiveOnEntry = true;
  // Holds no transition, so it adds its own S12d without changing which states are terminal.
  w.order->MessagesAccepted.push_back(Group(*w.cfg, "ping", {HandlerOf("m", {Act("passivate")})}));
  EXPECT_THAT(Codes(validatePassivation(*w.cfg)),
              ElementsAre("S12a", "S12b", "S12c", "S12a", "S12d"));
}

}  // namespace
}  // namespace fen::validate
