/*
 * Checks the three outcomes of the event check on a small compiled machine, and the exact message
 * texts its errors give.
 */
#include "core/engine/runtime/eval/errors.h"

#include <gtest/gtest.h>

#include "core/engine/runtime/testutil_test.h"

namespace fen::eval {
namespace {

TEST(ValidateEventState, NotFoundWrongStateOrFine) {
  auto cfg = runtime::testutil::Compile(R"(
state_machines:
  Door:
    init_state: shut
    states:
      shut:
        events: [{name: open}, {name: knock}]
        probabilities: [[0.5, 0.25, 0.25]]
      ajar:
        events: [{name: close}, {name: knock}]
        probabilities: [[0.5, 0.25, 0.25]]
      gone:
        events: [{name: close}]
        probabilities: [[0.5, 0.5]]
)");
  const model::StateMachine& m = *cfg->StateMachines[0];
  const model::State* shut = m.GetState("shut");
  EXPECT_TRUE(ValidateEventState(m, shut, "knock").has_value());

  // Two other states have the event, so the error names both, in the order the machine declares
  // them.
  Status wrong = ValidateEventState(m, shut, "close");
  ASSERT_FALSE(wrong.has_value());
  const auto* w = As<EventWrongStateError>(wrong.error());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->AvailableInStates, (std::vector<std::string>{"ajar", "gone"}));
  EXPECT_EQ(
      wrong.error().Message(),
      "event \"close\" is not available in state \"shut\"; available in states: [ajar, gone]");

  // A null state is allowed, and since no state has this event the answer is the unknown-event
  // error, not the wrong-state one.
  Status none = ValidateEventState(m, nullptr, "fly");
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(As<EventNotFoundError>(none.error()), nullptr);
  EXPECT_EQ(none.error().Message(), "event \"fly\" does not exist on state machine \"Door\"");

  // One of the two results has passed, so the message counts just the other.
  EventConditionsError c{"open", {{"n", "is", {}, {}, true}, {"m", "is", {}, {}, false}}};
  EXPECT_EQ(c.Error(), "event \"open\" blocked by 1 unmet condition(s)");
}

}  // namespace
}  // namespace fen::eval
