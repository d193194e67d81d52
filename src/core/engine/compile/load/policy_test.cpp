/*
 * Runs scenario text through the whole load and compares the resulting error text, or the finished
 * Config, with what policy table conversion and linking should produce. A small scenario builder
 * wraps each table and binding under test, so a case supplies just the part that varies.
 * Conversion problems are provoked with no state bound to the table, linking problems with tables
 * that convert without error, so each group sees errors from one step. One test also calls the
 * conversion step directly, because the policies of an unbound table cannot be seen in the
 * finished Config.
 */
#include "core/engine/compile/load/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/compile/load/convert_testutil.h"
#include "core/engine/compile/load/loadconfig.h"

namespace fen::load {
namespace {

using testutil::Load;
using testutil::LogCapture;

// Joins the issues with a newline between them and none at the end, so a load without issues gives
// the empty string and one equality check covers text, number and order of the problems.
std::string Messages(const LoadResult& r) {
  std::string out;
  for (const issue::ValidationIssue& i : r.Issues) out += (out.empty() ? "" : "\n") + i.Message;
  return out;
}

// A scenario with taxonomy tier (values low, high), the given policy tables, and entity
// type A whose state s (two events) takes the given extra keys.
LoadResult Scenario(
    const std::string& tables, const std::string& state_keys,
    const std::string& taxonomy = "  tier: {distribution: {low: 0.5, high: 0.5}}\n") {
  // The pieces are spliced as plain text, so indentation matters: taxonomy entries need two
  // spaces, tables start at column zero, and state_keys need eight spaces and a final newline to
  // sit beside the events key of state s.
  return Load("taxonomy:\n" + taxonomy + tables + R"(state_machines:
  A:
    init_state: s
    fields:
      taxonomy: [{name: tier}]
      counters: [{name: n}]
    states:
      s:
)" + state_keys +
              R"(        events: [{name: a}, {name: b}]
)");
}

// Ends in a newline so that more state keys can be appended, as the case with its own rows does.
const std::string kBound = "        policy_table: pt\n        policy_field: tier\n";

// No state names a table in these scenarios, so the messages come from conversion alone and the
// policies need not cover the taxonomy.
TEST(PolicyTablesTest, ConversionProblems) {
  struct Case {
    const char* name;
    std::string tables;
    std::string want;
  };
  // The count is part of the expected text, so each case must hold exactly one problem; a second
  // one would change the header as well as the list.
  const std::string head =
      "converting policy tables: policy table conversion found 1 error(s):\n  ";
  // The sign and the sum are separate checks: 0.5 + 0.9 - 0.1 is 1.3, which passes the 0.5
  // minimum, so just the sign check can refuse that row. In the sum case, 0.3 + 0.1 gives 0.4 with
  // no negative entry.
  const std::vector<Case> cases = {
      {"empty policies", "policy_tables:\n  pt: {policies: {}}\n",
       head + "policy_table \"pt\": no policies defined"},
      {"no rows", "policy_tables:\n  pt: {policies: {low: []}}\n",
       head + "policy_table \"pt\", policy \"low\": no probability rows"},
      {"row sums below half", "policy_tables:\n  pt: {policies: {low: [[0.3, 0.1]]}}\n",
       head + "policy_table \"pt\", policy \"low\": row 0 sums to 0.4 (must be >= 0.5)"},
      {"negative entry with a large sum",
       "policy_tables:\n  pt: {policies: {low: [[0.5, 0.9, -0.1]]}}\n",
       head + "policy_table \"pt\", policy \"low\", row 0: entry 2 is negative (-0.1); "
              "probabilities must be >= 0"},
      {"age keys without 0",
       "policy_tables:\n  pt: {policies: {low: {5: [1, 0, 0], 10: [1, 0, 0]}}}\n",
       head + "policy_table \"pt\", policy \"low\": keyed probabilities must include age key 0 "
              "(the row that applies from age 0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Messages(Scenario(c.tables, "")), c.want);
  }
  // Every problem of every table is gathered.
  EXPECT_EQ(
      Messages(Scenario("policy_tables:\n  a: {policies: {}}\n  b: {policies: {x: []}}\n", "")),
      "converting policy tables: policy table conversion found 2 error(s):\n"
      "  policy_table \"a\": no policies defined\n"
      "  policy_table \"b\", policy \"x\": no probability rows");
  // Every row of a policy is examined, not only up to the first bad one; a row reports its
  // first problem only.
  EXPECT_EQ(Messages(Scenario("policy_tables:\n  pt: {policies: {low: [[0.3, 0.1], [0.5, 0.5], "
                              "[0.1, 0.1], [0.2, -1]]}}\n",
                              "")),
            "converting policy tables: policy table conversion found 3 error(s):\n"
            "  policy_table \"pt\", policy \"low\": row 0 sums to 0.4 (must be >= 0.5)\n"
            "  policy_table \"pt\", policy \"low\": row 2 sums to 0.2 (must be >= 0.5)\n"
            "  policy_table \"pt\", policy \"low\", row 3: entry 1 is negative (-1); "
            "probabilities must be >= 0");
}

// Follows one bound and one unbound table from the text to the Config, covering both ways a row is
// normalised, the layout order and the index.
TEST(PolicyTablesTest, RowsAreNormalisedAndTablesKeepTheirDeclaredOrder) {
  LogCapture logs;
  // Policy high is written before low, the reverse of the taxonomy, so a layout that kept the
  // written order would be noticed. The rows of x have one and two columns, which would not fit a
  // state with two events; this passes because widths are checked against a state when it binds
  // the table.
  LoadResult r = Scenario(R"(policy_tables:
  pt:
    policies:
      high: [[0.6, 0.2, 0]]
      low: [[0.5, 0, 0], [1, 1, 2]]
  unused:
    policies:
      x: {0: [1], 3: [0.5, 0.5]}
)",
                          kBound);
  ASSERT_EQ(Messages(r), "");
  const model::Config& cfg = *r.Config;
  ASSERT_EQ(cfg.PolicyTables.size(), 2u);
  EXPECT_EQ(cfg.PolicyTables[0]->Name, "pt");
  EXPECT_EQ(cfg.PolicyTables[1]->Name, "unused");
  // The index must agree with the position in PolicyTables, since states store the position and
  // not the name.
  EXPECT_EQ(cfg.PolicyTableIndex.at("unused"), model::PolicyTableIdx(1));

  // The bound table is laid out in the taxonomy's value order (low, high), whatever the
  // order written.
  const model::PolicyTable& pt = *cfg.PolicyTables[0];
  EXPECT_EQ(pt.PolicyNames, (std::vector<std::string>{"low", "high"}));
  ASSERT_EQ(pt.Policies.size(), 2u);
  const model::AgeMatrix& low = pt.Policies[0];
  ASSERT_EQ(low.Rows.size(), 2);
  // The row 1, 1, 2 sums to 4, so each entry is divided by 4. The quotients are exact in binary,
  // which allows an exact comparison.
  EXPECT_EQ(std::vector<double>(low.Rows[1].begin(), low.Rows[1].end()),
            (std::vector<double>{0.25, 0.25, 0.5}));
  // The row as written survives normalisation here, next to the 0.25, 0.25, 0.5 that Rows holds.
  EXPECT_EQ(low.Authored.at(1), (model::ProbabilityDistribution{1, 1, 2}));
  const model::AgeMatrix& high = pt.Policies[1];
  // The row 0.6, 0.2, 0 is 0.2 short of 1, and 0.6 + 0.2 gives 0.8. Scaling the row instead would
  // give 0.75, so the check tells the two treatments apart.
  EXPECT_NEAR(high.Rows[0][0], 0.8, 1e-12);  // the deficit goes to the largest entry

  // The state is bound to table 0 through its taxonomy field.
  const model::StateMachine& a = *cfg.GetStateMachine("A");
  const model::State& s = *a.GetState("s");
  ASSERT_NE(s.Policy, nullptr);
  EXPECT_EQ(s.Policy->TableIdx, model::PolicyTableIdx(0));
  EXPECT_EQ(a.FieldAt(s.Policy->FieldIdx)->Name, "tier");

  // A table no state binds keeps an empty layout; its converted policies stayed with the
  // build, which is what conversion hands linking.
  const model::PolicyTable& unused = *cfg.PolicyTables[1];
  EXPECT_TRUE(unused.Policies.empty());
  Resolved resolved = ResolveSource(
      "type: fenwold_scenario\nname: t\npolicy_tables:\n  unused:\n    policies:\n"
      "      x: {0: [1], 3: [0.5, 0.5]}\n",
      "");
  ASSERT_TRUE(resolved.Builder.has_value());
  model::Config converted;
  UnboundPolicyTables unbound;
  // Linking is not run here, so the converted policies are still in unbound and can be inspected.
  ASSERT_TRUE(convertPolicyTables(resolved.Builder->raw.PolicyTables,
                                  resolved.Builder->order.PolicyTables, &converted, &unbound));
  // One entry per declared table, at the table's position in PolicyTables; linking relies on that
  // pairing.
  ASSERT_EQ(unbound.size(), 1u);
  EXPECT_EQ(unbound[0].ByName.at("x").AgeKeys, (std::vector<int64_t>{0, 3}));
  EXPECT_EQ(unbound[0].Order, (std::vector<std::string>{"x"}));
}

// The tables here convert without error, so what is reported comes from binding a state to them.
TEST(PolicyTablesTest, LinkingProblems) {
  // Three columns per row: staying plus the two events of state s.
  const std::string pt =
      "policy_tables:\n  pt: {policies: {low: [[1, 0, 0]], high: [[1, 0, 0]]}}\n";
  const std::string head =
      "linking policy tables: policy table linking found 1 error(s):\n  "
      "machine \"A\", state \"s\": ";
  struct Case {
    const char* name;
    std::string tables, keys, want;
  };
  // The case without any declared table also shows the order of checks: its state names no field
  // either, yet the unknown table is what gets reported. The extra and missing policy cases each
  // break the match with the taxonomy in one direction, so just one message results.
  const std::vector<Case> cases = {
      {"field without table", pt, "        policy_field: tier\n",
       head + "policy_field specified without policy_table"},
      {"unknown table", pt, "        policy_table: nope\n        policy_field: tier\n",
       head + "policy_table \"nope\" not found"},
      {"unknown table, none declared", "", "        policy_table: pt\n",
       head + "policy_table \"pt\" not found"},
      {"table without field", pt, "        policy_table: pt\n",
       head + "policy_table specified without policy_field"},
      {"unknown field", pt, "        policy_table: pt\n        policy_field: nope\n",
       head + "policy_field \"nope\" not found"},
      {"counter field", pt, "        policy_table: pt\n        policy_field: n\n",
       head + "policy_field \"n\" must be a taxonomy field"},
      {"own rows too", pt, kBound + "        probabilities: [[1, 0, 0]]\n",
       head + "cannot specify both probabilities and policy_table"},
      {"extra policy",
       "policy_tables:\n  pt: {policies: {low: [[1, 0, 0]], high: [[1, 0, 0]], mid: [[1, 0, "
       "0]]}}\n",
       kBound,
       head + "policy_table \"pt\" has a policy for \"mid\", which is not a value of taxonomy "
              "\"tier\""},
      {"missing policy", "policy_tables:\n  pt: {policies: {low: [[1, 0, 0]]}}\n", kBound,
       head + "policy_table \"pt\" has no policy for taxonomy value \"high\" (from taxonomy "
              "\"tier\")"},
      {"row width", "policy_tables:\n  pt: {policies: {low: [[1, 0, 0]], high: [[1, 0]]}}\n",
       kBound,
       head +
           "policy_table \"pt\", policy \"high\", row 0 has 2 columns, want 3 (stay + 2 events)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Messages(Scenario(c.tables, c.keys)), c.want);
  }
}

// Two states bind one table through taxonomies with the same values: in the same order the
// layout serves both; in another order one layout would pick the wrong policy for one of
// them, so the scenario is refused.
TEST(PolicyTablesTest, ATableBoundThroughTwoTaxonomiesNeedsOneValueOrder) {
  // Each state has one event, so the rows have two columns: staying and that event. Just the
  // definition of grade varies between the calls.
  auto scenario = [](const std::string& second) {
    return Load("taxonomy:\n  tier: {distribution: {low: 0.5, high: 0.5}}\n  grade: " + second +
                R"(
policy_tables:
  pt: {policies: {low: [[1, 0]], high: [[0.5, 0.5]]}}
state_machines:
  A:
    init_state: s
    fields:
      taxonomy: [{name: tier}, {name: grade}]
    states:
      s:
        policy_table: pt
        policy_field: tier
        events: [{name: a, actions: [{type: transition, state: t}]}]
      t:
        policy_table: pt
        policy_field: grade
        events: [{name: b, actions: [{type: transition, state: s}]}]
)");
  };
  // The weights differ from those of tier but the values come in the same order, so the stored
  // index means the same policy through either field.
  LoadResult same = scenario("{distribution: {low: 0.1, high: 0.9}}");
  EXPECT_EQ(Messages(same), "");
  // With high first, index 0 of grade means high while index 0 of tier means low. A layout made
  // for tier would give the low row to an entity whose grade is high.
  LoadResult swapped = scenario("{distribution: {high: 0.9, low: 0.1}}");
  EXPECT_EQ(
      Messages(swapped),
      "linking policy tables: policy table linking found 1 error(s):\n"
      "  machine \"A\", state \"t\": policy_table \"pt\" is bound through taxonomy \"grade\", "
      "whose values are ordered differently from taxonomy \"tier\" that machine \"A\", "
      "state \"s\" binds it through");
}

}  // namespace
}  // namespace fen::load
