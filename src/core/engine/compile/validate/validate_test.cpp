// The driver: the pass table, how findings are built and resolved, the skip set, the
// display texts every check prints, and the action walker.
#include "core/engine/compile/validate/validate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/fixture_test.h"

namespace fen::validate {
namespace {

using ::testing::ElementsAre;
using namespace fen::validate::testing;
using provenance::ConfigPath;
using provenance::MachinePath;
using provenance::Position;

// Pins the names, numbers and order of the table, so moving, renaming or adding a pass has to be
// repeated here.
TEST(ValidatePassesTest, SixteenPassesInOrder) {
  const std::vector<std::pair<std::string, bool>> want = {
      {"validateConfigRoot", true},          {"validateStateMachines", true},
      {"validateFilterReservedNames", true}, {"validatePassivation", true},
      {"validateReachability", true},        {"validatePlan", true},
      {"validatePolicyTables", true},        {"validateMessages", true},
      {"validateMessagingContracts", true},  {"validateScheduling", true},
      {"validateSpawnAndReferences", true},  {"validateInheritance", true},
      {"validateLookupValueTypes", true},    {"validateFakerTemplates", true},
      {"validateAssetAlbums", true},         {"validateForEachMessages", true},
  };

  std::span<const Pass> passes = ValidationPasses();
  // Has to be an ASSERT: the loop indexes want by the table's size and would read past its end if
  // the table were longer.
  ASSERT_EQ(passes.size(), want.size());
  for (size_t i = 0; i < passes.size(); ++i) {
    EXPECT_EQ(passes[i].number, static_cast<int>(i) + 1);
    EXPECT_EQ(passes[i].name, want[i].first);
    EXPECT_EQ(passes[i].built, want[i].second) << passes[i].name;
  }
}

TEST(ValidateConfigTest, WellFormedScenarioHasNoFinding) {
  auto order = Machine("Order", {"open", "shipped"});
  // Target 1 is the state shipped, so the transition resolves and the event is sound.
  StateOf(*order, 0).Events.push_back(EventOf("ship", {Transition(1)}));
  auto cfg = Scenario({order, Machine("Customer", {"active"})});
  EXPECT_THAT(ValidateConfig(*cfg, nullptr, nullptr), ElementsAre());
}

TEST(ValidateConfigTest, EmptyConfigGivesRootFindingsWithoutPathOrLine) {
  model::Config cfg;
  provenance::SourceMap source;
  // An entry for some unrelated machine. It must not lend its position to findings on the root,
  // whose path is empty.
  source.Record("sm=x", Position{3, 1});
  const issue::IssueList got = ValidateConfig(cfg, &source, nullptr);
  ASSERT_EQ(Codes(got), (std::vector<std::string>{"S1a", "S1b"}));
  for (const issue::ValidationIssue& is : got) {
    EXPECT_EQ(is.Path, "");
    EXPECT_FALSE(is.Position.Known());
    EXPECT_EQ(is.Stage, issue::Stage::kValidation);
    // Compares the whole rule with the catalogue's entry, not just its code.
    EXPECT_EQ(is.Rule, is.Rule.Code == "S1a" ? issue::rules::S1a.rule() : issue::rules::S1b.rule());
  }
  // With no known position the text starts at the message, without a line prefix.
  EXPECT_EQ(got[0].String(), "config: name is empty");
  EXPECT_EQ(got[1].String(), "config: no state machines defined");
}

// One finding per level of the element tree, resolved against source maps that know more
// or less of the scenario.
TEST(ValidateConfigTest, ResolutionFillsKeysAndNearestKnownPositions) {
  auto order = Machine("Order", {"open"});
  // An event with an unresolved transition (S6b on sm=Order|state=open|event=ship) and a
  // machine-level handler with another (S6b on sm=Order).
  StateOf(*order, 0).Events.push_back(EventOf("ship", {Transition(-1)}));
  auto cfg = Scenario({order});
  // The message must be in the config before Group is called for it. The machine is changed after
  // Scenario took it, which works because both share the same object.
  AddMessage(*cfg, "ping");
  order->MessagesAccepted.push_back(Group(*cfg, "ping", {HandlerOf("h", {Transition(7)})}));

  const std::string eventKey = "sm=Order|state=open|event=ship";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Position>> entries;
    bool withMap;
    Position event, machine;
  };
  // Each row gives the recorded keys and the positions expected for the two findings. The event's
  // finding climbs from its own key to the state and then to the machine, taking the first
  // position it meets: with entries for the machine at 2:3 and the state at 5:7 it gets 5:7. The
  // handler's finding has the key sm=Order, so it stays at 2:3 whatever is recorded further down.
  const Case cases[] = {
      {"no map", {}, false, {}, {}},
      {"empty map", {}, true, {}, {}},
      {"machine only", {{"sm=Order", {2, 3}}}, true, {2, 3}, {2, 3}},
      {"state beats machine",
       {{"sm=Order", {2, 3}}, {"sm=Order|state=open", {5, 7}}},
       true,
       {5, 7},
       {2, 3}},
      {"full key",
       {{"sm=Order", {2, 3}}, {"sm=Order|state=open", {5, 7}}, {eventKey, {6, 9}}},
       true,
       {6, 9},
       {2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh map for each row, so that entries of an earlier row cannot supply a position.
    provenance::SourceMap source;
    for (const auto& [k, p] : c.entries) source.Record(k, p);
    const issue::IssueList got = ValidateConfig(*cfg, c.withMap ? &source : nullptr, nullptr);
    // Nothing sends ping, so pass 9 adds F2 on the entity type.
    ASSERT_EQ(Codes(got), (std::vector<std::string>{"S6b", "S6b", "F2"}));
    // The path key is filled in every row, even with no source map; the map affects positions
    // only.
    EXPECT_EQ(got[0].Path, eventKey);
    EXPECT_EQ(got[0].Position, c.event);
    EXPECT_EQ(got[1].Path, "sm=Order");
    EXPECT_EQ(got[1].Position, c.machine);
    // A default Position counts as unknown, so the first two rows take the branch without a line
    // prefix.
    if (c.event.Known()) {
      EXPECT_EQ(got[0].String(), Sprintf("line %d: %s", c.event.Line, got[0].Message));
    } else {
      EXPECT_EQ(got[0].String(), got[0].Message);
    }
  }
}

// Gives two events the same unresolved message index and lists only one of them in the skip set,
// so the test shows both what is silenced and how far the silence reaches.
TEST(ValidateConfigTest, SkipSetSilencesIndexChecksOfTheReportedEventOnly) {
  auto order = Machine("Order", {"open"});
  model::Condition badField;
  badField.Field = model::FieldIdx{42};
  model::Action mystery = Act("teleport");
  model::Action emit = Act("emit_message");  // message index unresolved
  StateOf(*order, 0).Events.push_back(
      EventOf("ship", {Transition(-1), Transition(5), emit, mystery}, {badField}));
  StateOf(*order, 0).Events.push_back(EventOf("hold", {emit}));
  auto cfg = Scenario({order});

  // The key ends at the event, so it covers whatever actions and conditions lie within that event.
  const KeySet skip = {"sm=Order|state=open|event=ship"};
  // Against the run without a skip set below, three S6b findings are gone: the two transitions and
  // the message of ship. S5b, S6a and S6c stay, since the skip set does not silence them.
  EXPECT_THAT(Codes(ValidateConfig(*cfg, nullptr, &skip)), ElementsAre("S5b", "S6a", "S6c", "S6b"));
  // The S6b left is the other event's.
  EXPECT_EQ(ValidateConfig(*cfg, nullptr, &skip).back().Path, "sm=Order|state=open|event=hold");
  EXPECT_THAT(Codes(ValidateConfig(*cfg, nullptr, nullptr)),
              ElementsAre("S5b", "S6a", "S6b", "S6b", "S6b", "S6c", "S6b"));
  const KeySet empty;
  // An empty set must behave like a null one: the same seven findings as above.
  EXPECT_EQ(ValidateConfig(*cfg, nullptr, &empty).size(), 7u);
}

// Breaks rules of several passes in one config and checks the sequence of codes, which shows that
// findings are neither sorted nor grouped afterwards.
TEST(ValidateConfigTest, FindingsComeInPassOrder) {
  // A passive entity type that is stepped (pass 6, S10d) whose state passivates outside a
  // terminal state (pass 4, S12b); pass 2 finds the bad transition first; pass 1 the name.
  auto order = Machine("Order", {"open", "done"});
  order->Passive = true;
  StateOf(*order, 0).Events.push_back(EventOf("close", {Act("passivate"), Transition(1)}));
  StateOf(*order, 0).Events.push_back(EventOf("bad", {Transition(9)}));
  auto cfg = Scenario({order});
  // Stepped is indexed by entity type, so this one entry stands for Order.
  cfg->Stepped = {true};
  model::Field reserved;
  reserved.Name = "_limit";
  order->Fields.push_back(reserved);
  // Clearing the name last changes nothing about the order: S1a still comes first because pass 1
  // runs first.
  cfg->Name.clear();
  EXPECT_THAT(Codes(ValidateConfig(*cfg, nullptr, nullptr)),
              ElementsAre("S1a", "S2c", "S2c", "S6b", "S13", "S12b", "S10d"));
}

// Asks only that the passes come back, with some finding and with no empty message. Exact codes
// are left open, so rules can change without touching this test.
TEST(ValidateConfigTest, PartialConfigsAreReadSafely) {
  // Null records, indices far out of range and empty lists everywhere.
  auto sm = std::make_shared<model::StateMachine>();
  sm->Name = "Broken";
  // Far beyond the end of Fields, which is empty here, so reading through it without a range check
  // would go out of bounds.
  sm->AgeIdx = model::FieldIdx{1 << 30};
  sm->States.push_back(nullptr);
  auto st = std::make_shared<model::State>();
  st->Name = "s";
  st->Policy = std::make_shared<model::PolicyBinding>(
      model::PolicyBinding{model::PolicyTableIdx{5}, model::FieldIdx{-9}});
  model::Action a = Act("update");
  // The bracket and the paths exist but hold nothing, which is a different case from a null
  // pointer. Path and ValuePath share one object.
  a.Bracket = std::make_shared<model::BracketExpr>();
  a.Path = std::make_shared<model::PathExpr>();
  a.ValuePath = a.Path;
  // The machine has two state entries, the first of them null, so target 3 is out of range.
  st->Events.push_back(EventOf("e", {a, Act("passivate"), Transition(3)}));
  sm->States.push_back(st);
  model::Config cfg;
  cfg.StateMachines = {nullptr, sm};
  // Covers three kinds of bad entry: a name that leads to a null machine, a sound one, and a
  // negative index.
  cfg.StateMachineIndex = {{"gone", model::EntityTypeIdx{0}},
                           {"Broken", model::EntityTypeIdx{1}},
                           {"far", model::EntityTypeIdx{-4}}};
  cfg.PolicyTables = {nullptr};
  // The partition mixes a null machine, a real one and an index past the end.
  cfg.Plan.Partitions = {
      {model::EntityTypeIdx{0}, model::EntityTypeIdx{1}, model::EntityTypeIdx{99}}};
  const issue::IssueList got = ValidateConfig(cfg, nullptr, nullptr);
  EXPECT_FALSE(got.empty());
  for (const issue::ValidationIssue& is : got) EXPECT_FALSE(is.Message.empty());
}

// The display texts of every element kind, as the checks print them.
TEST(ValidateDisplayTest, EveryElementKind) {
  const ConfigPath m = MachinePath("Order");
  const ConfigPath s = m.State("open");
  const ConfigPath e = s.Event("ship");
  struct Case {
    ConfigPath path;
    std::string display;
    std::string key;
  };
  // Two forms are compared for each path. The display goes down to the single condition, action or
  // handler, while the key stops at the machine, state or event: condition[1] and action[2] of
  // ship share one key, and a handler takes the key of its state or machine. The last row shows
  // that the display escapes quotes and newlines, while the key keeps the name raw.
  const Case cases[] = {
      {m, "machine \"Order\"", "sm=Order"},
      {s, "machine \"Order\".open", "sm=Order|state=open"},
      {e, "machine \"Order\".open.ship", "sm=Order|state=open|event=ship"},
      {conditionPath(e, 1), "machine \"Order\".open.ship condition[1]",
       "sm=Order|state=open|event=ship"},
      {actionPath(e, 2, "transition"), "machine \"Order\".open.ship action[2](transition)",
       "sm=Order|state=open|event=ship"},
      {valuePathOf(actionPath(e, 0, "set_reference")),
       "machine \"Order\".open.ship action[0](set_reference) value_path",
       "sm=Order|state=open|event=ship"},
      {groupPath(m, kMachineLevel, 0, "ping"),
       "machine \"Order\" machine-level messages_accepted[0](ping)", "sm=Order"},
      {groupPath(s, kStateLevel, 3, "pong"),
       "machine \"Order\".open state-level messages_accepted[3](pong)", "sm=Order|state=open"},
      {handlerPath(groupPath(s, kStateLevel, 3, "pong"), 1, "answer"),
       "machine \"Order\".open state-level messages_accepted[3](pong) handler[1](answer)",
       "sm=Order|state=open"},
      {conditionPath(handlerPath(groupPath(m, kMachineLevel, 0, "ping"), 0, "h"), 0),
       "machine \"Order\" machine-level messages_accepted[0](ping) handler[0](h) condition[0]",
       "sm=Order"},
      {MachinePath("say \"hi\"\n"), "machine \"say \\\"hi\\\"\\n\"", "sm=say \"hi\"\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.path.String(), c.display);
    EXPECT_EQ(c.path.Key(), c.key);
  }
}

TEST(ValidateWalkerTest, VisitsEveryActionOnceInWalkerOrder) {
  auto sm = Machine("Order", {"open", "done"});
  model::Config cfg;
  // Uses Delay as a tag to tell the actions apart. The tags are numbered in the order the walker
  // is expected to visit them.
  auto tagged = [](const char* type, int64_t tag) {
    model::Action a = Act(type);
    a.Delay = tag;
    return a;
  };
  StateOf(*sm, 0).Events.push_back(EventOf("a", {tagged("update", 0), tagged("transition", 1)}));
  // An event without actions, like handler h2 below, must add no visit and must not stop the walk.
  StateOf(*sm, 0).Events.push_back(EventOf("b", {}));
  StateOf(*sm, 0).Events.push_back(EventOf("c", {tagged("passivate", 2)}));
  StateOf(*sm, 0).MessagesAccepted.push_back(
      Group(cfg, "ping", {HandlerOf("h1", {tagged("update", 3)}), HandlerOf("h2", {})}));
  StateOf(*sm, 1).Events.push_back(EventOf("d", {tagged("update", 4)}));
  // Machine-level handlers come after all the states, so this action has the highest tag.
  sm->MessagesAccepted.push_back(Group(cfg, "pong", {HandlerOf("m", {tagged("update", 5)})}));

  std::vector<std::pair<int64_t, std::string>> seen;
  // The walk goes state by state, with a state's events before its message handlers. The text
  // passed as where has the same form as the location at the end of the spawn and reference
  // messages.
  forEachActionInMachine(*sm, [&](const model::Action& a, const std::string& where) {
    seen.emplace_back(a.Delay, where);
  });
  EXPECT_THAT(
      seen,
      ElementsAre(
          std::pair<int64_t, std::string>{0, "state \"open\" event \"a\""},
          std::pair<int64_t, std::string>{1, "state \"open\" event \"a\""},
          std::pair<int64_t, std::string>{2, "state \"open\" event \"c\""},
          std::pair<int64_t, std::string>{3, "state \"open\" message \"ping\" handler \"h1\""},
          std::pair<int64_t, std::string>{4, "state \"done\" event \"d\""},
          std::pair<int64_t, std::string>{5, "machine-level message \"pong\" handler \"m\""}));
  const std::vector<const model::Action*> all = collectMachineActions(*sm);
  ASSERT_EQ(all.size(), seen.size());
  // Since the tags equal the expected positions, comparing each with its index proves the same
  // order for the collected list.
  for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]->Delay, static_cast<int64_t>(i));
  // The collected pointers are not copies, so they are good only while the machine lives and its
  // action lists are not changed.
  EXPECT_EQ(all[0], &sm->States[0]->Events[0].Actions[0]);  // points into the entity type
}

}  // namespace
}  // namespace fen::validate
