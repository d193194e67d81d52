// Passes 6 and 7: the schedule plan, the policy tables and writes to policy-bound fields.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/fixture_test.h"

namespace fen::validate {
namespace {

using ::testing::ElementsAre;
using namespace fen::validate::testing;

// Each case gets a new scenario of three active machines A, B and C, applies its damage and
// compares the codes and messages of the findings, in order. The two checks after the loop body's
// summary cover the path, which the summary leaves out of the comparison.
TEST(PlanTest, EachRule) {
  struct Case {
    const char* name;
    std::function<void(model::Config&)> damage;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"well formed",
       [](model::Config& c) {
         // Both lists hold machine indices, here 0 to 2, the whole valid range for three machines.
         c.Plan.Partitions = {{model::EntityTypeIdx{0}, model::EntityTypeIdx{1}},
                              {model::EntityTypeIdx{2}}};
         c.Plan.Independent = {model::EntityTypeIdx{2}};
       },
       {}},
      {"partition entry past the end",
       [](model::Config& c) {
         // One entry lies above the range and one below it. The message numbers the partition
         // first and the position inside it second, so 5 is partition[0][1] and -1 is
         // partition[1][0].
         c.Plan.Partitions = {{model::EntityTypeIdx{0}, model::EntityTypeIdx{5}},
                              {model::EntityTypeIdx{-1}}};
       },
       {{"S10a", "plan: partition[0][1] machine index 5 out of range [0, 3)"},
        {"S10a", "plan: partition[1][0] machine index -1 out of range [0, 3)"}}},
      {"independent entry past the end",
       [](model::Config& c) {
         c.Plan.Independent = {model::EntityTypeIdx{1}, model::EntityTypeIdx{3}};
       },
       {{"S10b", "plan: independent[1] machine index 3 out of range [0, 3)"}}},
      {"stepped one short: no S10d",
       [](model::Config& c) {
         // A is active, so this lone false would contradict it and give S10d if the flags were
         // compared. With one flag for three machines only the lengths are reported.
         c.Stepped = {false};
         // The bad index shows that the partition check still runs when Stepped has the wrong
         // length, and that S10a comes before S10c.
         c.Plan.Partitions = {{model::EntityTypeIdx{7}}};
       },
       {{"S10a", "plan: partition[0][0] machine index 7 out of range [0, 3)"},
        {"S10c", "plan: Stepped length (1) != StateMachines length (3)"}}},
      {"passive type marked stepped, active type not",
       [](model::Config& c) {
         // B becomes passive while its flag stays true, and the next line clears the flag of A,
         // which is active. C is active with a true flag and so adds no third finding.
         const_cast<model::StateMachine&>(*c.StateMachines[1]).Passive = true;
         c.Stepped = {false, true, true};
       },
       {{"S10d",
         "plan: Stepped[0] = false for machine \"A\" but Passive = false (Stepped must "
         "equal !Passive)"},
        {"S10d",
         "plan: Stepped[1] = true for machine \"B\" but Passive = true (Stepped must "
         "equal !Passive)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Scenario({Machine("A", {"s"}), Machine("B", {"s"}), Machine("C", {"s"})});
    c.damage(*cfg);
    const issue::IssueList got = issue::Resolve(validatePlan(*cfg), nullptr);
    EXPECT_EQ(Summary(got), c.want);
    for (const auto& is : got) {
      // S10d concerns one machine and carries its path, which is checked separately after the
      // loop. The other plan rules concern the plan as a whole and must have an empty path.
      if (is.Rule.Code != "S10d") {
        EXPECT_EQ(is.Path, "");
      }
    }
  }
  auto cfg = Scenario({Machine("A", {"s"})});
  cfg->Stepped = {false};
  // The single flag matches the single machine in length, so the flags are compared. at(0) throws
  // if the list is empty, which fails the test instead of reading past the end.
  EXPECT_EQ(issue::Resolve(validatePlan(*cfg), nullptr).at(0).Path, "sm=A");
}

// Order binds its state "open" to table "risk" through field "tier" of taxonomy "tier"
// (values low, mid, high).
struct World {
  // Keep this member declared before tier: members are initialized in declaration order, and the
  // initializer of tier dereferences order.
  std::shared_ptr<model::StateMachine> order = Machine("Order", {"open", "done"});
  std::shared_ptr<model::Config> cfg;
  std::shared_ptr<model::PolicyTable> table = std::make_shared<model::PolicyTable>();
  int64_t tier = AddField(*order, "tier", "tier");

  World() {
    cfg = Scenario({order});
    AddTaxonomy(*cfg, "tier", {"low", "mid", "high"});
    table->Name = "risk";
    // Three policies match the three names below and the three values of the taxonomy, so neither
    // H1b nor H1e fires until a case changes one of these counts.
    table->Policies.resize(3);
    table->PolicyNames = {"low", "mid", "high"};
    cfg->PolicyTables.push_back(table);
    // One index entry for one table keeps the lengths equal, which H1c compares.
    cfg->PolicyTableIndex.emplace("risk", model::PolicyTableIdx{0});
    Bind(StateOf(*order, 0), 0, tier);
  }
  static void Bind(model::State& st, int64_t table, int64_t field) {
    // A second call for the same state replaces its binding altogether. The plain integers let a
    // case pass indices such as -1 that no table or field has.
    st.Policy = std::make_shared<model::PolicyBinding>(
        model::PolicyBinding{model::PolicyTableIdx{table}, model::FieldIdx{field}});
  }
};

// Every case damages one aspect of a well-formed World and expects nothing beyond the listed
// findings, so a change that must not trigger a second rule also has to keep that rule's counts in
// step.
TEST(PolicyTablesTest, EachRule) {
  const std::string label = "machine \"Order\" state \"open\" policy binding";
  struct Case {
    const char* name;
    std::function<void(World&)> damage;
    std::vector<Found> want;
  };
  // The binding cases rely on World having one table and four fields: table 1 and field 4 are each
  // the first index past the end. An index entry that points to a missing table, such as "ghost"
  // at 4, shows up only through the differing lengths.
  const Case cases[] = {
      {"well formed", [](World&) {}, {}},
      {"more policies than values",
       [](World& w) {
         // Four policies for three values are enough, as H1e only objects to too few. The name
         // added below keeps H1b quiet.
         w.table->Policies.resize(4);
         w.table->PolicyNames.push_back("extra");
       },
       {}},
      {"a table nobody binds: H1a, not H1b",
       [](World& w) {
         auto t = std::make_shared<model::PolicyTable>();
         t->Name = "spare";
         w.cfg->PolicyTables.push_back(t);
         // Without this entry there would be two tables but one index entry, and H1c would join
         // the expected H1a.
         w.cfg->PolicyTableIndex.emplace("spare", model::PolicyTableIdx{1});
       },
       {{"H1a",
         "policy_table \"spare\" (index 1): Policies slice is nil (defined but never bound "
         "to a state?)"}}},
      {"names out of step",
       [](World& w) { w.table->PolicyNames.pop_back(); },
       {{"H1b", "policy_table \"risk\" (index 0): Policies length (3) != PolicyNames length (2)"}}},
      {"index out of step",
       [](World& w) { w.cfg->PolicyTableIndex.emplace("ghost", model::PolicyTableIdx{4}); },
       {{"H1c", "config: PolicyTableIndex length (2) != PolicyTables length (1)"}}},
      {"table index out of range: H1d, no H1e",
       [](World& w) { World::Bind(StateOf(*w.order, 0), 1, w.tier); },
       {{"H1d", label + ": TableIdx 1 out of range [0, 1)"}}},
      {"both indices out of range: TableIdx first",
       [](World& w) { World::Bind(StateOf(*w.order, 0), -1, 4); },
       {{"H1d", label + ": TableIdx -1 out of range [0, 1)"},
        {"H1d", label + ": FieldIdx 4 out of range [0, 4)"}}},
      {"undersized table",
       [](World& w) {
         // The value "high" has index 2, which a table of two policies cannot serve. The names
         // shrink too, so that H1e stands alone.
         w.table->Policies.resize(2);
         w.table->PolicyNames.resize(2);
       },
       {{"H1e", label + ": policy table has 2 policies but taxonomy \"tier\" has 3 values"}}},
      {"unknown taxonomy: nothing",
       [](World& w) {
         // The table is as short as in the case before, but the field now names a taxonomy the
         // config lacks, so there is no value count to compare it with.
         w.table->Policies.resize(2);
         w.table->PolicyNames.resize(2);
         const_cast<model::Field&>(w.order->Fields[static_cast<size_t>(w.tier)]).TaxonomyName =
             "nope";
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage edits the World in place, so each case needs its own.
    World w;
    c.damage(w);
    const issue::IssueList got = issue::Resolve(validatePolicyTables(*w.cfg), nullptr);
    EXPECT_EQ(Summary(got), c.want);
    for (const auto& is : got) {
      // H1d and H1e arise from a state's binding and point to that state. The rules about the
      // tables themselves leave the path empty.
      EXPECT_EQ(is.Path,
                is.Rule.Code == "H1d" || is.Rule.Code == "H1e" ? "sm=Order|state=open" : "");
    }
  }
}

// Gives an update action that writes a literal to the field. Cases that take the value from
// elsewhere add that source afterwards and leave the literal in place.
model::Action SetTier(int64_t field, model::Scalar value, const char* op = "set") {
  model::Action a = Act("update");
  a.SetOperator(op);
  a.Field = model::FieldIdx{field};
  a.Value = std::move(value);
  return a;
}

// Each case places one action in an otherwise well-formed World and expects either one H3 with the
// given value or nothing.
TEST(PolicyBoundWritesTest, LiteralsOutsideTheTaxonomy) {
  const std::string h3 =
      "machine \"Order\": update set of %d into policy-bound taxonomy field \"tier\" is out of "
      "range [0, 3) for taxonomy \"tier\" (would drive the policy index out of bounds at "
      "runtime)";
  struct Case {
    const char* name;
    std::function<model::Action(int64_t tier)> make;
    std::optional<int64_t> want;  // the value H3 reports, if any
  };
  // This is 2^63, one more than the largest int64, and a double holds it exactly. Its negative is
  // the lowest int64, so the same magnitude converts with one sign and not with the other.
  const double big = std::ldexp(1.0, 63);
  // A float counts only when it equals an int64: 3.0 is reported as 3, while 4.5, NaN, infinity
  // and 2^63 are passed over. Text, operators other than set and writes to other fields give
  // nothing either, even with a 9 that would be out of range.
  const Case cases[] = {
      {"last value", [](int64_t t) { return SetTier(t, int64_t{2}); }, std::nullopt},
      {"one past", [](int64_t t) { return SetTier(t, int64_t{3}); }, 3},
      {"negative", [](int64_t t) { return SetTier(t, int64_t{-1}); }, -1},
      {"whole float in range", [](int64_t t) { return SetTier(t, 2.0); }, std::nullopt},
      {"whole float past", [](int64_t t) { return SetTier(t, 3.0); }, 3},
      {"float with a fraction", [](int64_t t) { return SetTier(t, 4.5); }, std::nullopt},
      {"not a number",
       [](int64_t t) { return SetTier(t, std::numeric_limits<double>::quiet_NaN()); },
       std::nullopt},
      {"infinity", [](int64_t t) { return SetTier(t, -HUGE_VAL); }, std::nullopt},
      {"beyond int64", [big](int64_t t) { return SetTier(t, big); }, std::nullopt},
      {"lowest int64 as float", [big](int64_t t) { return SetTier(t, -big); },
       std::numeric_limits<int64_t>::min()},
      {"text", [](int64_t t) { return SetTier(t, std::string("9")); }, std::nullopt},
      {"add", [](int64_t t) { return SetTier(t, int64_t{9}, "add"); }, std::nullopt},
      {"other field", [](int64_t) { return SetTier(0, int64_t{9}); }, std::nullopt},
      {"update_within_state word",
       [](int64_t t) {
         // The literal 5 is out of range, so the finding proves that this action type is examined
         // just like update.
         model::Action a = SetTier(t, int64_t{5});
         a.Type = "update_within_state";
         return a;
       },
       5},
      {"from a payload key",
       [](int64_t t) {
         // The literal 9 alone would be reported. That nothing is expected here, or in the cases
         // below with another source, shows that the literal is ignored once such a source is set.
         model::Action a = SetTier(t, int64_t{9});
         a.PayloadIdx = model::PayloadSlotIdx(0);
         return a;
       },
       std::nullopt},
      {"from the sender",
       [](int64_t t) {
         model::Action a = SetTier(t, int64_t{9});
         a.ValueFromSender = model::FieldIdx{0};
         return a;
       },
       std::nullopt},
      {"through a bracket",
       [](int64_t t) {
         model::Action a = SetTier(t, int64_t{9});
         // An empty expression will do, since its presence alone must stop the literal check. The
         // same holds for the path in the next case.
         a.Bracket = std::make_shared<model::BracketExpr>();
         return a;
       },
       std::nullopt},
      {"through a path",
       [](int64_t t) {
         model::Action a = SetTier(t, int64_t{9});
         a.Path = std::make_shared<model::PathExpr>();
         return a;
       },
       std::nullopt},
      {"apply all",
       [](int64_t t) {
         model::Action a = SetTier(t, int64_t{9});
         a.ApplyAll = true;
         return a;
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The action goes into "done", which has no binding of its own. A finding therefore depends on
    // the field being bound somewhere in the machine, not on the state that holds the action.
    StateOf(*w.order, 1).Events.push_back(EventOf("e", {c.make(w.tier)}));
    const issue::IssueList got = issue::Resolve(validatePolicyBoundWrites(*w.cfg), nullptr);
    if (!c.want.has_value()) {
      EXPECT_THAT(got, ElementsAre());
      continue;
    }
    // The assertion stops the test before got[0] is read from an empty list.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Rule.Code, "H3");
    EXPECT_EQ(got[0].Message, Sprintf(h3, *c.want));
    // The path names the machine only, although the action sits in a state.
    EXPECT_EQ(got[0].Path, "sm=Order");
  }
}

TEST(PolicyBoundWritesTest, ActionOrderAndPlaceInThePass) {
  World w;
  // The bound field is bound by two states: still examined once.
  World::Bind(StateOf(*w.order, 1), 0, w.tier);
  w.table->PolicyNames.pop_back();  // H1b, reported before any H3
  // The values are added in the order 7, 8, 6 but expected as 6, 7, 8: the findings follow the
  // walk through the states by index and then the machine-level handlers, not the order of
  // insertion.
  StateOf(*w.order, 1).Events.push_back(EventOf("e", {SetTier(w.tier, int64_t{7})}));
  w.order->MessagesAccepted.push_back(
      Group(*w.cfg, "ping", {HandlerOf("h", {SetTier(w.tier, int64_t{8})})}));
  StateOf(*w.order, 0).Events.push_back(EventOf("e", {SetTier(w.tier, int64_t{6})}));
  const issue::IssueList got = validatePolicyTables(*w.cfg);
  // Exactly three H3 findings for three writes show that the second binding of the field does not
  // repeat them. The call goes through validatePolicyTables, so the test also fixes that the write
  // check runs at the end of that pass.
  ASSERT_THAT(Codes(got), ElementsAre("H1b", "H3", "H3", "H3"));
  EXPECT_NE(got[1].Message.find("set of 6"), std::string::npos);
  EXPECT_NE(got[2].Message.find("set of 7"), std::string::npos);
  EXPECT_NE(got[3].Message.find("set of 8"), std::string::npos);
}

}  // namespace
}  // namespace fen::validate
