// Pass 2 below the entity type: event selectors and rows, conditions, actions, brackets,
// reference paths, accepted-message groups and selector agreement across levels.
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
using model::SelectorKind;

// The display text that begins the expected messages. It must match the machine and state names
// built in World.
const std::string kState = "machine \"Order\".open";
// Tests that expect this prefix must name their event "ship".
const std::string kEvent = kState + ".ship";

// Order (states open, done; a reference slot to Customer; a collection of Customer) and
// Customer (one field beyond the system fields, one reference slot); one message "ping".
struct World {
  // Entity indices follow the order given to Scenario: Order is 0 and Customer is 1. Order has
  // three fields and Customer four, which gives the bounds [0, 3) and [0, 4) in the expected
  // messages.
  std::shared_ptr<model::StateMachine> order = Machine("Order", {"open", "done"});
  std::shared_ptr<model::StateMachine> customer = Machine("Customer", {"active"});
  std::shared_ptr<model::Config> cfg;

  World() {
    // Each machine has a single reference slot, so slot 0 is valid and slot 1 is the first one out
    // of range.
    order->ReferenceSlots = {{"customer", model::EntityTypeIdx{1}}};
    order->ReferenceIndex = {{"customer", model::ReferenceSlotIdx{0}}};
    order->CollectionSlots = {{"members", {model::EntityTypeIdx{1}}}};
    order->CollectionIndex = {{"members", model::CollectionSlotIdx{0}}};
    AddField(*customer, "tier");
    customer->ReferenceSlots = {{"order", model::EntityTypeIdx{0}}};
    customer->ReferenceIndex = {{"order", model::ReferenceSlotIdx{0}}};
    // The config shares the two machines, so a test can still change them through order or open()
    // before calling Run.
    cfg = Scenario({order, customer});
    AddMessage(*cfg, "ping");
  }
  // State 0 of Order, the one that kState names.
  model::State& open() { return StateOf(*order, 0); }
  // Validates the whole config, not one check, so a case also fails if its setup sets off an
  // unrelated issue. Passing null leaves the index checks unsilenced.
  issue::IssueList Run(const KeySet* skip = nullptr) {
    return issue::Resolve(validateStateMachines(*cfg, skip), nullptr);
  }
};

// Covers the selector, the row widths and the policy binding together, because the outcome depends
// on their combination.
TEST(EventProbabilitiesTest, SelectorsRowsAndBindings) {
  struct Case {
    const char* name;
    SelectorKind kind;
    int events;
    std::vector<int> widths;  // one row per entry, of that many columns
    bool bound;
    // The full list of code and message pairs in order. An empty list means the config must pass
    // without an issue.
    std::vector<Found> want;
  };
  const auto stay = SelectorKind::kProbabilisticWithStay;
  const auto stayless = SelectorKind::kStaylessProbabilistic;
  const auto first = SelectorKind::kFirstValidWins;
  // Expected widths are the event count plus one: 3 for two events, 2 for one. The bound cases use
  // widths such as 1 and 7 to show that they are not compared.
  const Case cases[] = {
      {"first_valid_wins without rows", first, 2, {}, false, {}},
      {"stay with rows of the right width", stay, 2, {3, 3}, false, {}},
      {"stayless without rows: S4a only",
       stayless,
       2,
       {},
       false,
       {{"S4a", kState + ": selector_kind \"stayless_probabilistic\" is not valid for events "
                         "(use \"probabilistic_with_stay\" or \"first_valid_wins\")"}}},
      {"stay without rows",
       stay,
       2,
       {},
       false,
       {{"S4b", kState + ": selector_kind is \"probabilistic_with_stay\" but no probabilities "
                         "defined for events"}}},
      {"stay without rows, no events", stay, 0, {}, false, {}},
      {"stay without rows, bound", stay, 2, {}, true, {}},
      {"row one short: stay + 2 events",
       stay,
       2,
       {2},
       false,
       {{"S4d", kState + ": probability row 0 has 2 columns, expected 3 (stay + 2 events)"}}},
      {"first_valid_wins with rows: S4c then S4d per bad row",
       first,
       1,
       {2, 3, 1},
       false,
       {{"S4c", kState + ": selector_kind \"first_valid_wins\" and probabilities are mutually "
                         "exclusive"},
        {"S4d", kState + ": probability row 1 has 3 columns, expected 2 (stay + 1 events)"},
        {"S4d", kState + ": probability row 2 has 1 columns, expected 2 (stay + 1 events)"}}},
      {"bound with rows of any width", stay, 2, {1, 7}, true, {}},
      {"bound first_valid_wins with rows still S4c",
       first,
       1,
       {5},
       true,
       {{"S4c", kState + ": selector_kind \"first_valid_wins\" and probabilities are mutually "
                         "exclusive"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh World for each case keeps the events and rows of one case out of the next.
    World w;
    model::State& st = w.open();
    st.EventSelectorKind = c.kind;
    // The events have no actions or conditions, so they change the count without adding issues of
    // their own.
    for (int e = 0; e < c.events; ++e) st.Events.push_back(EventOf("e" + std::to_string(e), {}));
    // The values are all zero because these checks read the number of columns, not the
    // probabilities.
    for (int width : c.widths) st.Probabilities.Rows.Append(std::vector<double>(width, 0.0));
    if (c.bound) {
      // An empty binding is enough, since the row check asks just whether the pointer is set.
      st.Policy = std::make_shared<model::PolicyBinding>();
    }
    const issue::IssueList got = w.Run();
    EXPECT_EQ(Summary(got), c.want);
    // Even an issue about one row is filed under the state. The row number appears in the message
    // alone.
    for (const auto& is : got) EXPECT_EQ(is.Path, "sm=Order|state=open");
  }
}

// Builds a plain field condition. The tests pass -1 for no field, which is an error unless a
// bracket, path or payload key takes its place.
model::Condition FieldCond(int64_t field) {
  model::Condition c;
  c.Field = model::FieldIdx{field};
  return c;
}

// Takes each operand source in turn, with values on both sides of each limit.
TEST(ConditionsTest, PayloadFieldBracketAndPath) {
  // Takes any two numbers, including a zero or negative size, so that the bracket checks can be
  // set off one by one.
  auto bracket = [](int64_t base, int64_t size) {
    auto b = std::make_shared<model::BracketExpr>();
    b->FamilyBaseIdx = model::FieldIdx{base};
    b->FamilySize = size;
    return b;
  };
  // Builds a path with one hop per target. For the terminal field and slot, -1 means that the path
  // does not end there.
  auto path = [](std::vector<int64_t> targets, int64_t field, int64_t slot) {
    auto p = std::make_shared<model::PathExpr>();
    p->Raw = "self.customer.tier";
    // The slot each hop leaves through is fixed at 0, because the path check reads just the target
    // machine.
    for (int64_t t : targets)
      p->Hops.push_back(model::PathHop{model::ReferenceSlotIdx(0), model::EntityTypeIdx(t)});
    p->FieldIdx = model::FieldIdx{field};
    p->RefSlotIdx = model::ReferenceSlotIdx(slot);
    return p;
  };
  const std::string c0 = kEvent + " condition[0]";
  struct Case {
    const char* name;
    // Each case holds a function, so its condition is built when the case runs, using the bracket
    // and path helpers above.
    std::function<model::Condition()> make;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"valid field", [] { return FieldCond(2); }, {}},
      {"field out of range",
       [] { return FieldCond(3); },
       {{"S5b", c0 + ": field index 3 out of range [0, 3)"}}},
      {"no field",
       [] { return FieldCond(-1); },
       {{"S5b", c0 + ": field index -1 out of range [0, 3)"}}},
      {"unresolved payload key, nothing else examined",
       [&] {
         // Field 99 and the bracket with base 50 and size 0 would each report an issue if they
         // were read. The single S5a shows that a payload condition stops the checks early.
         model::Condition c = FieldCond(99);
         c.ValueFromPayload = "amount";
         c.Bracket = bracket(50, 0);
         return c;
       },
       {{"S5a", c0 + ": value_from_payload \"amount\" has an unresolved payload key index"}}},
      {"resolved payload key",
       [] {
         // A resolved payload slot is enough on its own, so the field index of -1 goes unreported.
         model::Condition c = FieldCond(-1);
         c.ValueFromPayload = "amount";
         c.PayloadIdx = model::PayloadSlotIdx(0);
         return c;
       },
       {}},
      {"bracket instead of field: base 1 size 2 fits",
       [&] {
         model::Condition c = FieldCond(-1);
         // The range ends at 1 + 2 = 3, equal to the field count, which is the largest end
         // allowed.
         c.Bracket = bracket(1, 2);
         return c;
       },
       {}},
      {"bracket range past the fields",
       [&] {
         model::Condition c = FieldCond(-1);
         // Base 2 is valid by itself, but the range ends at 4, one past the three fields.
         c.Bracket = bracket(2, 2);
         return c;
       },
       {{"J3c", c0 + ": bracket family range [2, 4) exceeds field count 3"}}},
      {"bracket of size 0 at a valid base: J3b only",
       [&] {
         model::Condition c = FieldCond(-1);
         // The end is 1, well within the fields, so the size alone is at fault.
         c.Bracket = bracket(1, 0);
         return c;
       },
       {{"J3b", c0 + ": bracket FamilySize 0 must be > 0"}}},
      {"bracket base and size bad, range within the fields",
       [&] {
         model::Condition c = FieldCond(-1);
         // Base 3 is just out of range and the size is negative. Their sum of 2 stays below the
         // field count, so no J3c follows.
         c.Bracket = bracket(3, -1);
         return c;
       },
       {{"J3a", c0 + ": bracket FamilyBaseIdx 3 out of range [0, 3)"},
        {"J3b", c0 + ": bracket FamilySize -1 must be > 0"}}},
      {"path without hops",
       [&] {
         model::Condition c = FieldCond(-1);
         c.Path = path({}, 0, -1);
         return c;
       },
       {{"S9a", c0 + ": path \"self.customer.tier\" has no hops"}}},
      {"path to a valid field",
       [&] {
         model::Condition c = FieldCond(-1);
         // Field 3 is the last of Customer's four fields. It would be out of range on Order, so
         // this case shows that the bound comes from the target machine.
         c.Path = path({1}, 3, -1);
         return c;
       },
       {}},
      {"path terminal field past the target's fields",
       [&] {
         model::Condition c = FieldCond(-1);
         c.Path = path({1}, 4, -1);
         return c;
       },
       {{"S9c", c0 + ": path \"self.customer.tier\" terminal FieldIdx 4 out of range [0, 4) on "
                     "machine \"Customer\""}}},
      {"path terminal slot past the target's slots",
       [&] {
         model::Condition c = FieldCond(-1);
         // The path goes through Order and ends at Customer. Field -1 is passed over, and slot 1
         // is measured against Customer's single slot.
         c.Path = path({0, 1}, -1, 1);
         return c;
       },
       {{"S9c", c0 + ": path \"self.customer.tier\" terminal RefSlotIdx 1 out of range [0, 1) on "
                     "machine \"Customer\""}}},
      {"bad last hop: S9b, no S9c",
       [&] {
         model::Condition c = FieldCond(-1);
         // Both hops are bad and both are reported. Field 40 brings no further issue, because
         // there is no last machine to measure it on.
         c.Path = path({-1, 5}, 40, -1);
         return c;
       },
       {{"S9b", c0 + ": path \"self.customer.tier\" hop[0] TargetMachineIdx -1 out of range "
                     "[0, 2)"},
        {"S9b", c0 + ": path \"self.customer.tier\" hop[1] TargetMachineIdx 5 out of range "
                     "[0, 2)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The condition sits alone on the event, which is why the expected messages say condition[0].
    w.open().Events.push_back(EventOf("ship", {}, {c.make()}));
    EXPECT_EQ(Summary(w.Run()), c.want);
  }
}

// The first condition is valid and must stay silent, so the index in the message is the position
// in the list and not a count of issues.
TEST(ConditionsTest, SecondConditionCountsFromZero) {
  World w;
  w.open().Events.push_back(EventOf("ship", {}, {FieldCond(0), FieldCond(8)}));
  EXPECT_THAT(
      Summary(w.Run()),
      ElementsAre(Found{"S5b", kEvent + " condition[1]: field index 8 out of range [0, 3)"}));
}

// Puts issues that the skip set can silence beside ones it cannot, then runs the same config with
// and without the set.
TEST(ConditionsTest, SkipSetSilencesPathIndexChecksButNotS9aOrS5) {
  World w;
  auto hopless = std::make_shared<model::PathExpr>();
  hopless->Raw = "self.x";
  auto bad = std::make_shared<model::PathExpr>();
  bad->Raw = "self.y";
  bad->Hops = {model::PathHop{model::ReferenceSlotIdx(0), model::EntityTypeIdx(9)}};
  // The three share field -1, which is not reported because each is given a path or a payload key
  // below.
  model::Condition a = FieldCond(-1), b = FieldCond(-1), c = FieldCond(-1);
  a.Path = hopless;
  b.Path = bad;
  c.ValueFromPayload = "k";
  w.open().Events.push_back(EventOf("ship", {}, {a, b, c, FieldCond(12)}));
  // The key names the event, yet it also covers the conditions beneath it, whose paths are the
  // ones looked up.
  const KeySet skip = {"sm=Order|state=open|event=ship"};
  EXPECT_THAT(Codes(w.Run(&skip)), ElementsAre("S9a", "S5a", "S5b"));
  // The second run shows that S9b, the bad hop target, is the one issue that the set had hidden.
  EXPECT_THAT(Codes(w.Run()), ElementsAre("S9a", "S9b", "S5a", "S5b"));
}

// Takes the action by value and returns the changed copy, so a case can adjust an action inside
// the table's initializer.
model::Action With(model::Action a, const std::function<void(model::Action&)>& f) {
  f(a);
  return a;
}

// Goes through the branches of the action check, including words it does not know. Act leaves
// unset indices at -1, so an action without further setup reports them as out of range.
TEST(ActionsTest, EachTypeWord) {
  // A single hop that ends at slot 0, which is valid on both machines, so the target is the one
  // thing that can fail.
  const auto path = [](int64_t target) {
    auto p = std::make_shared<model::PathExpr>();
    p->Raw = "self.customer.order";
    p->Hops = {model::PathHop{model::ReferenceSlotIdx(0), model::EntityTypeIdx(target)}};
    p->RefSlotIdx = model::ReferenceSlotIdx(0);
    return p;
  };
  // The display holds the action's position and its type word, so each case must pass the word it
  // was built with.
  auto at = [](int k, const char* type) { return Sprintf("%s action[%d](%s)", kEvent, k, type); };
  struct Case {
    const char* name;
    model::Action action;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"transition in range", Transition(1), {}},
      {"transition unresolved",
       Transition(-1),
       {{"S6b", at(0, "transition") + ": StateIdx -1 out of range [0, 2)"}}},
      {"update",
       With(Act("update"),
            [](model::Action& a) {
              a.SetOperator("add");
              a.Field = model::FieldIdx{2};
            }),
       {}},
      {"update with unknown operator and field",
       With(Act("update"),
            [](model::Action& a) {
              // The capital letter makes the operator unknown. The operator is checked before the
              // field, so S6c precedes S6b.
              a.SetOperator("Set");
              a.Field = model::FieldIdx{3};
            }),
       {{"S6c", at(0, "update") + ": unknown operator \"Set\""},
        {"S6b", at(0, "update") + ": field index 3 out of range [0, 3)"}}},
      {"update with empty operator",
       With(Act("update"), [](model::Action& a) { a.Field = model::FieldIdx{0}; }),
       {{"S6c", at(0, "update") + ": unknown operator \"\""}}},
      {"update through a bracket: no field check",
       With(Act("update"),
            [](model::Action& a) {
              a.SetOperator("set");
              // Field 30 is far out of range but must not be reported, since the bracket takes its
              // place.
              a.Field = model::FieldIdx{30};
              auto b = std::make_shared<model::BracketExpr>();
              b->FamilyBaseIdx = model::FieldIdx{0};
              // The range from 0 to 9 exceeds the three fields, which shows that the bracket of an
              // action is checked too.
              b->FamilySize = 9;
              a.Bracket = b;
            }),
       {{"J3c", at(0, "update") + ": bracket family range [0, 9) exceeds field count 3"}}},
      {"update through a path",
       With(Act("update"),
            [&](model::Action& a) {
              a.SetOperator("subtract");
              // Machine 4 does not exist among the two, so the hop fails and the slot at the end
              // of the path is not looked at.
              a.Path = path(4);
            }),
       {{"S9b", at(0, "update") + ": path \"self.customer.order\" hop[0] TargetMachineIdx 4 out "
                                  "of range [0, 2)"}}},
      {"update_within_state word",
       With(Act("update"),
            [](model::Action& a) {
              // The type word is changed after the action is built, and the new word still leads
              // to the same checks as "update".
              a.Type = "update_within_state";
              a.SetOperator("set");
              a.Field = model::FieldIdx{5};
            }),
       {{"S6b", at(0, "update_within_state") + ": field index 5 out of range [0, 3)"}}},
      {"new_entity",
       With(Act("new_entity"), [](model::Action& a) { a.EntityIdx = model::EntityTypeIdx(2); }),
       {{"S6b", at(0, "new_entity") + ": EntityIdx 2 out of range [0, 2)"}}},
      {"set_reference with a value path",
       With(Act("set_reference"),
            [&](model::Action& a) {
              a.ReferenceIdx = model::ReferenceSlotIdx(1);
              auto p = std::make_shared<model::PathExpr>(*path(1));
              // The hop to Customer is valid, so the check reaches the terminal slot: 3 is past
              // Customer's one slot. The message carries "value_path" to set it apart from the bad
              // ReferenceIdx.
              p->RefSlotIdx = model::ReferenceSlotIdx(3);
              a.ValuePath = p;
            }),
       {{"S6b", at(0, "set_reference") + ": ReferenceIdx 1 out of range [0, 1)"},
        {"S9c", at(0, "set_reference") + " value_path: path \"self.customer.order\" terminal "
                                         "RefSlotIdx 3 out of range [0, 1) on machine "
                                         "\"Customer\""}}},
      {"emit_message unresolved",
       Act("emit_message"),
       {{"S6b", at(0, "emit_message") + ": MessageIdx -1 out of range [0, 1)"}}},
      {"emit_message resolved",
       With(Act("emit_message"), [](model::Action& a) { a.MessageIdx = model::MessageIdx{0}; }),
       {}},
      {"set_next_wake through a path",
       With(Act("set_next_wake"),
            [](model::Action& a) { a.Path = std::make_shared<model::PathExpr>(); }),
       {{"S9a", at(0, "set_next_wake") + ": path \"\" has no hops"}}},
      {"for_each",
       With(Act("for_each"),
            [](model::Action& a) { a.CollectionIdx = model::CollectionSlotIdx(1); }),
       {{"S6b", at(0, "for_each") + ": CollectionIdx 1 out of range [0, 1)"},
        {"S6b", at(0, "for_each") + ": MessageIdx -1 out of range [0, 1)"}}},
      {"aggregate, every fault in order",
       With(Act("aggregate"),
            [](model::Action& a) {
              // Three faults at once fix the order of checking: collection, then operator, then
              // target field.
              a.SetAggOp("avg");
              a.Field = model::FieldIdx{-1};
            }),
       {{"S6b", at(0, "aggregate") + ": CollectionIdx -1 out of range [0, 1)"},
        {"S6c", at(0, "aggregate") + ": unknown aggregate operator \"avg\""},
        {"S6b", at(0, "aggregate") + ": target field index -1 out of range [0, 3)"}}},
      {"aggregate valid",
       With(Act("aggregate"),
            [](model::Action& a) {
              a.SetAggOp("max");
              a.CollectionIdx = model::CollectionSlotIdx(0);
              // Field 2 is Order's last field, so this valid case also marks the upper limit of
              // the target field.
              a.Field = model::FieldIdx{2};
            }),
       {}},
      {"passivate", Act("passivate"), {}},
      {"unknown word",
       Act("teleport"),
       {{"S6c", at(0, "teleport") + ": unknown action type \"teleport\""}}},
      {"case matters",
       Act("Transition"),
       {{"S6c", at(0, "Transition") + ": unknown action type \"Transition\""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Each case has one action in an otherwise empty event, so the expected text says action[0].
    w.open().Events.push_back(EventOf("ship", {c.action}));
    EXPECT_EQ(Summary(w.Run()), c.want);
  }
}

// Two transitions with another action between them show that they need not be adjacent to be
// counted, and that the action index is the place in the whole list.
TEST(ActionsTest, TwoTransitionsReportTheCountFirst) {
  World w;
  // The last transition is unresolved and still counts towards the two. Its own S6b comes second,
  // because the count is taken before the actions are examined one by one.
  w.open().Events.push_back(EventOf("ship", {Transition(1), Act("passivate"), Transition(-1)}));
  EXPECT_EQ(Summary(w.Run()),
            (std::vector<Found>{
                {"S6a", kEvent + ": an action list may contain at most one transition action, "
                                 "found 2"},
                {"S6b", kEvent + " action[2](transition): StateIdx -1 out of range [0, 2)"}}));
}

// Tests the group rules at machine level, where the reported path is the machine's own.
TEST(MessagesAcceptedTest, GroupRules) {
  // The prefix names the group by position and message, so each case uses one group for "ping" at
  // index 0.
  const std::string g = "machine \"Order\" machine-level messages_accepted[0](ping)";
  struct Case {
    const char* name;
    SelectorKind kind;
    int handlers;
    std::vector<int> widths;
    // When false, the group is built for a message the config does not have, so its index stays at
    // -1.
    bool resolved;
    std::vector<Found> want;
  };
  const auto stay = SelectorKind::kProbabilisticWithStay;
  const auto stayless = SelectorKind::kStaylessProbabilistic;
  const auto first = SelectorKind::kFirstValidWins;
  // Row widths are compared with the handler count, without the extra stay column that event rows
  // need. Two handlers accept {2, 2}, while a row of 3 is too wide.
  const Case cases[] = {
      {"first_valid_wins", first, 2, {}, true, {}},
      {"stayless with rows", stayless, 2, {2, 2}, true, {}},
      {"no handlers", first, 0, {}, true, {{"S7c", g + ": must have at least 1 handler"}}},
      {"unresolved message",
       first,
       1,
       {},
       false,
       {{"S7b", g + ": MessageIdx -1 out of range [0, 1)"}}},
      {"stay is for events; rows still compared",
       stay,
       2,
       {3},
       true,
       {{"S7a", g + ": selector_kind \"probabilistic_with_stay\" is not valid for handlers (use "
                    "\"stayless_probabilistic\" or \"first_valid_wins\")"},
        {"S7f", g + ": probability row 0 has 3 columns, expected 2 (one per handler)"}}},
      {"first_valid_wins with rows",
       first,
       1,
       {1},
       true,
       {{"S7d", g + ": selector_kind \"first_valid_wins\" and probabilities are mutually "
                    "exclusive"}}},
      {"stayless without rows",
       stayless,
       2,
       {},
       true,
       {{"S7e", g + ": selector_kind is \"stayless_probabilistic\" but no probabilities defined "
                    "for handlers"}}},
      {"stayless row too wide",
       stayless,
       2,
       {2, 3},
       true,
       {{"S7f", g + ": probability row 1 has 3 columns, expected 2 (one per handler)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    std::vector<model::Handler> hs;
    // The handlers have no actions or conditions, so the issues come from the group rules alone.
    for (int h = 0; h < c.handlers; ++h) hs.push_back(HandlerOf("h" + std::to_string(h), {}));
    model::MessagesAccepted group = Group(*w.cfg, c.resolved ? "ping" : "pong", hs, c.kind);
    // Puts the display name back to "ping" for the unresolved case, so all cases can share one
    // expected prefix.
    group.Message = "ping";
    for (int width : c.widths) group.Probabilities.Rows.Append(std::vector<double>(width, 0.5));
    w.order->MessagesAccepted.push_back(group);
    const issue::IssueList got = w.Run();
    EXPECT_EQ(Summary(got), c.want);
    // Group issues are filed under the machine. The group's position appears in the message, not
    // in the path.
    for (const auto& is : got) EXPECT_EQ(is.Path, "sm=Order");
  }
}

// Shows that handlers get the same checks as events at both levels, and that the messages name the
// group and handler they came from.
TEST(MessagesAcceptedTest, HandlersRunConditionAndActionChecksWithTheirOwnDisplay) {
  World w;
  // A state-level group whose second handler has a bad condition and two transitions.
  w.open().MessagesAccepted.push_back(Group(
      *w.cfg, "ping",
      {HandlerOf("fine", {}), HandlerOf("busy", {Transition(1), Transition(0)}, {FieldCond(9)})}));
  // A machine-level group for a message the loader reported unresolved at Order.
  model::MessagesAccepted lost = Group(*w.cfg, "lost", {HandlerOf("m", {Transition(4)})});
  // "lost" is not in the config, so its index is -1 and gives S7b. Its handler aims at state 4 of
  // two, which gives S6b.
  w.order->MessagesAccepted.push_back(lost);

  // The handler at position 1 is the faulty one. The first is empty and must not appear in the
  // result.
  const std::string h = kState + " state-level messages_accepted[0](ping) handler[1](busy)";
  const std::string m = "machine \"Order\" machine-level messages_accepted[0](lost)";
  const issue::IssueList got = w.Run();
  EXPECT_EQ(Summary(got),
            (std::vector<Found>{
                {"S5b", h + " condition[0]: field index 9 out of range [0, 3)"},
                {"S6a", h + ": an action list may contain at most one transition action, found 2"},
                {"S7b", m + ": MessageIdx -1 out of range [0, 1)"},
                {"S6b", m + " handler[0](m) action[0](transition): StateIdx 4 out of range [0, 2)"},
            }));
  // Issue 1 comes from the state's handler and issue 3 from the machine's. Each path stops at the
  // level that owns the group, without the handler.
  EXPECT_EQ(got[1].Path, "sm=Order|state=open");
  EXPECT_EQ(got[3].Path, "sm=Order");

  // The machine's key silences the two index issues of the machine-level group. The state's S5b
  // and S6a stay, since neither check consults the set.
  const KeySet skip = {"sm=Order"};
  EXPECT_THAT(Codes(w.Run(&skip)), ElementsAre("S5b", "S6a"));
}

// Calls the agreement check directly, so the expected lists need no entries from the other group
// checks.
TEST(DecisionConsistencyTest, StateAndMachineSelectorsAgree) {
  const auto first = SelectorKind::kFirstValidWins;
  const auto stayless = SelectorKind::kStaylessProbabilistic;
  struct Case {
    const char* name;
    // Pairs stay in list order and may repeat a message, which the cases about the last
    // machine-level group depend on.
    std::vector<std::pair<std::string, SelectorKind>> machine;  // message, kind
    std::vector<std::pair<std::string, SelectorKind>> state;
    std::vector<Found> want;
  };
  // Both conflict cases expect this same text: the state uses first_valid_wins and the deciding
  // machine-level group is stayless.
  const std::string conflict =
      kState +
      " messages_accepted \"ping\": state-level selector_kind \"first_valid_wins\" "
      "conflicts with machine-level selector_kind \"stayless_probabilistic\"";
  // The two cases with a repeated "ping" hold the same groups in opposite order. One conflicts and
  // the other does not, so a search that stopped at the first match would fail both.
  const Case cases[] = {
      {"same kind", {{"ping", first}}, {{"ping", first}}, {}},
      {"conflict", {{"ping", stayless}}, {{"ping", first}}, {{"S8", conflict}}},
      {"the last machine-level group counts",
       {{"ping", first}, {"ping", stayless}},
       {{"ping", first}},
       {{"S8", conflict}}},
      {"the last machine-level group agrees",
       {{"ping", stayless}, {"ping", first}},
       {{"ping", first}},
       {}},
      {"other message", {{"pong", stayless}}, {{"ping", first}}, {}},
      {"no state-level groups", {{"ping", stayless}}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Adds the second message so that groups for "pong" can be built like those for "ping".
    AddMessage(*w.cfg, "pong");
    // The groups are added to copies, and these are passed straight to the check, so the config in
    // World is left as it was.
    model::StateMachine sm = *w.order;
    model::State st = w.open();
    for (const auto& [msg, kind] : c.machine) {
      sm.MessagesAccepted.push_back(Group(*w.cfg, msg, {HandlerOf("h", {})}, kind));
    }
    for (const auto& [msg, kind] : c.state) {
      st.MessagesAccepted.push_back(Group(*w.cfg, msg, {HandlerOf("h", {})}, kind));
    }
    issue::IssueList got;
    // The path is built by hand here because no state loop runs to provide it. It has to name
    // Order and open to match kState.
    validateDecisionConsistency(*w.cfg, sm, st, provenance::MachinePath("Order").State("open"),
                                &got);
    EXPECT_EQ(Summary(got), c.want);
  }
}

// Plants at least one fault for each stage, so that moving a call in the validator changes the
// list of codes.
TEST(StatesTest, OrderWithinAState) {
  // Probabilities, then events (conditions before actions), then the state's groups, then
  // S8; after all states, the machine-level groups.
  World w;
  model::State& st = w.open();
  // Gives S4a, and the check goes on to measure the rows as well.
  st.EventSelectorKind = SelectorKind::kStaylessProbabilistic;
  // One faulty condition and one faulty action on the same event show that S5b comes before S6b.
  st.Events.push_back(EventOf("a", {Transition(-1)}, {FieldCond(-1)}));
  // An unknown action word gives S6c, marking the second event after both issues of the first.
  st.Events.push_back(EventOf("b", {Act("x")}));
  // A group without handlers gives S7c. Its selector differs from the machine-level one added
  // below, which then gives S8.
  st.MessagesAccepted.push_back(Group(*w.cfg, "ping", {}, SelectorKind::kFirstValidWins));
  // Two events need three columns, so this row of two gives S4d.
  st.Probabilities.Rows.Append(std::vector<double>{1, 0});
  // Stayless with a handler but no rows gives S7e. It comes last because the machine's groups are
  // checked after its states.
  w.order->MessagesAccepted.push_back(
      Group(*w.cfg, "ping", {HandlerOf("h", {})}, SelectorKind::kStaylessProbabilistic));
  // The second state's S6b falls between S8 and S7e, which shows that one state is finished before
  // the next begins.
  StateOf(*w.order, 1).Events.push_back(EventOf("c", {Transition(7)}));
  EXPECT_THAT(Codes(w.Run()),
              ElementsAre("S4a", "S4d", "S5b", "S6b", "S6c", "S7c", "S8", "S6b", "S7e"));
}

}  // namespace
}  // namespace fen::validate
