/*
 * Tests condition conversion from the outside: a case's condition text is placed into one fixed
 * scenario, the scenario is loaded, and the test inspects either the compiled Condition or the
 * single reported issue. Table-driven tests cover the accepted forms and the refused ones, and
 * smaller tests cover the operator kind, the choice of the first fault, the logged warnings and
 * path recognition. Because a whole load runs, expected messages carry the machine, state and
 * event in front, and some results, such as the linked path, come from steps after conversion.
 */
#include "core/engine/compile/load/conditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/compile/load/convert_testutil.h"

namespace fen::load {
namespace {

using testutil::Load;
using testutil::OnlyIssue;

// One entity type with a field of every kind; the event's conditions are the case's.
std::string Scenario(const std::string& conditions) {
  // The text is spliced into a flow list, so a case may pass several conditions separated by
  // commas. Details of the scenario matter to the tables: n keeps three past values while plain
  // keeps none, the taxonomy has values that look like numbers but are quoted, and a second
  // catalog exists so that a bracket source can come from the wrong one. Renaming or reordering
  // these changes expected indices and messages.
  return R"(
taxonomy:
  tier:
    distribution: {bronze: 0.5, "12.5": 0.25, "01": 0.25}
catalog:
  warehouses: [{name: north}, {name: south}]
  other: [{name: x}]
state_machines:
  A:
    init_state: s
    reference: [{name: owner, entity: A}]
    fields:
      taxonomy: [{name: tier}]
      catalog:
        - {name: wh, func: random, source: warehouses}
        - {name: oth, func: random, source: other}
      counters: [{name: n, history: 3}, {name: plain}]
      measures: [{name: m}]
      dimensions: [{name: d}]
      families: [{name: stock, family: warehouses, init: 0}]
    states:
      s:
        events:
          - name: e
            conditions: [)" +
         conditions + "]\n";
}

// Every conversion fault in these tests starts with this text, because Scenario puts the
// conditions on one event of one state.
const char* kWhere = "machine \"A\", state \"s\", event \"e\": ";

// What a compiled condition should hold; fields left at their defaults are not compared.
struct Want {
  // The defaults describe an int condition with value 0, no lag and no bracket, so a case names
  // just what differs. The loop does compare the defaulted members as well, which catches a form
  // that fills something it should leave alone.
  std::string field = "";  // the tested field's name; "" for none
  model::ValueTypeEnum type = model::ValueTypeEnum::kInt;
  int64_t i = 0;
  double f = 0;
  std::string dim = "";  // the text of DimValue
  int64_t lag = 0;
  int64_t histK = 0;
  bool bracket = false;
  std::string payload = "";
  bool path = false;  // reached through references (typed by path linking)
};

// Checks that each form fills its own members and leaves the others at their defaults.
TEST(ConditionsTest, FormsAndTyping) {
  struct Case {
    const char* name;
    std::string cond;
    Want want;
  };
  using VT = model::ValueTypeEnum;
  // Several rows pin a boundary: 2.7 and -2.7 show truncation toward zero, lag 3 equals the
  // declared depth, and lag 0 must look exactly like no lag. The payload row uses an unknown field
  // and an odd operator to show that conversion looks at neither. The bracket rows expect stock[0]
  // because Field holds the family's first member, whichever member the source selects at run
  // time.
  const Case cases[] = {
      {"int as is", "{field: plain, operator: atLeast, value: 4}", {.field = "plain", .i = 4}},
      {"int truncates a float",
       "{field: plain, operator: is, value: 2.7}",
       {.field = "plain", .i = 2}},
      {"toward zero", "{field: plain, operator: is, value: -2.7}", {.field = "plain", .i = -2}},
      {"bool is 0", "{field: plain, operator: is, value: true}", {.field = "plain", .i = 0}},
      {"float from int",
       "{field: m, operator: atMost, value: 3}",
       {.field = "m", .type = VT::kFloat, .f = 3.0}},
      {"dimension text",
       "{field: d, operator: is_not, value: 7}",
       {.field = "d", .type = VT::kDimension, .dim = "7"}},
      {"taxonomy name",
       "{field: tier, operator: atLeast, value: bronze}",
       {.field = "tier", .i = 0}},
      {"taxonomy as written: 12.5",
       "{field: tier, operator: is, value: 12.5}",
       {.field = "tier", .i = 1}},
      {"taxonomy as written: 01",
       "{field: tier, operator: is, value: 01}",
       {.field = "tier", .i = 2}},
      {"catalog field compares its row",
       "{field: wh, operator: is, value: 1}",
       {.field = "wh", .i = 1}},
      {"lag below depth",
       "{field: n, operator: is, value: 1, lag: 2}",
       {.field = "n", .i = 1, .lag = 2, .histK = 3}},
      {"lag at depth",
       "{field: n, operator: is, value: 1, lag: 3}",
       {.field = "n", .i = 1, .lag = 3, .histK = 3}},
      {"lag 0 is plain", "{field: n, operator: is, value: 1, lag: 0}", {.field = "n", .i = 1}},
      {"payload form ignores field",
       "{field: nope, value_from_payload: k, operator: odd}",
       {.payload = "k"}},
      {"bracket on self",
       "{field: 'stock[self.wh]', operator: atLeast, value: 2.9}",
       {.field = "stock[0]", .i = 2, .bracket = true}},
      {"bracket source without catalog",
       "{field: 'stock[self.plain]', operator: is, value: 1}",
       {.field = "stock[0]", .i = 1, .bracket = true}},
      // Conversion leaves Field at none; path linking types the value.
      {"path", "{field: self.owner.n, operator: is, value: 1}", {.i = 1, .path = true}},
  };
  for (const Case& c : cases) {
    // Names the row in any failure below, since all the rows share the same assertions.
    SCOPED_TRACE(c.name);
    LoadResult r = Load(Scenario(c.cond));
    // Converted as written; the build's later cross-check refuses a payload test in an event.
    ASSERT_EQ(OnlyIssue(r), c.want.payload.empty()
                                ? ""
                                : "handler-only field validation found 1 error(s):\n  machine "
                                  "\"A\", state \"s\", event \"e\": value_from_payload "
                                  "condition is only valid in handler conditions");
    const model::StateMachine& a = *r.Config->GetStateMachine("A");
    const model::Condition& got = a.GetState("s")->Events[0].Conditions.at(0);
    // An index of none gives a null field here, which the next line turns into "" to match the
    // default of Want; the payload and path rows rely on this.
    const model::Field* f = a.FieldAt(got.Field);
    EXPECT_EQ(f != nullptr ? f->Name : "", c.want.field);
    EXPECT_EQ(got.ValueType, c.want.type);
    EXPECT_EQ(got.IntValue, c.want.i);
    EXPECT_EQ(got.FloatValue, c.want.f);
    // A DimValue left untouched must resolve to "". An index that resolves to nothing becomes "?"
    // instead, which no row expects, so it fails.
    EXPECT_EQ(r.Config->Dimensions->Resolve(got.DimValue).value_or("?"), c.want.dim);
    EXPECT_EQ(got.Lag, c.want.lag);
    EXPECT_EQ(got.HistK, c.want.histK);
    // HistBase is meaningful just for lagged rows. It must point at the first history column of n,
    // named n@h0, and not at n itself.
    if (c.want.lag > 0) {
      ASSERT_NE(a.FieldAt(got.HistBase), nullptr);
      EXPECT_EQ(a.FieldAt(got.HistBase)->Name, "n@h0");
    }
    EXPECT_EQ(got.Bracket != nullptr, c.want.bracket);
    EXPECT_EQ(got.ValueFromPayload, c.want.payload);
    // Linking has already run by the time the load returns, so the path row has a Path here
    // although parseCondition left it unset.
    EXPECT_EQ(got.Path != nullptr, c.want.path);
    // Not part of Want, because the expectation is the same for all rows: no payload slot is
    // assigned and no taxonomy is expected, not even for the payload form in an event.
    EXPECT_EQ(got.PayloadIdx, model::PayloadSlotIdx{-1});
    EXPECT_TRUE(got.ExpectTaxonomy.IsNone());
  }
}

// SetOperator must keep the written word and also derive the enum from it; the two are checked
// together so that they cannot drift apart.
TEST(ConditionsTest, OperatorKindBesideTheWord) {
  LoadResult r = Load(Scenario("{field: plain, operator: is_not, value: 1}"));
  ASSERT_EQ(OnlyIssue(r), "");
  const model::Condition& c =
      r.Config->GetStateMachine("A")->GetState("s")->Events[0].Conditions[0];
  EXPECT_EQ(c.Operator, "is_not");
  EXPECT_EQ(c.OpKind, model::CondOp::kIsNot);
}

// Each row breaks one rule and expects the complete message, so a reworded error in the conversion
// code has to be changed here too.
TEST(ConditionsTest, Faults) {
  struct Case {
    const char* name;
    std::string cond;
    std::string field;  // the authored field the wrapping names
    std::string want;
  };
  // The order of the checks shows in some rows. The lag rows for payload, bracket and path omit
  // the operator or the value, which is harmless because lag is refused before either is read. The
  // other bracket faults use a valid operator, so the message must come from parsing the
  // expression, and the operator row uses a valid expression for the opposite reason. The taxonomy
  // row with value 1 fails because matching is on text, and "1" is not "01".
  const Case cases[] = {
      {"negative lag", "{field: n, operator: is, value: 1, lag: -1}", "n",
       "lag -1 on field \"n\" must be positive"},
      {"lag over depth", "{field: n, operator: is, value: 1, lag: 4}", "n",
       "lag 4 on field \"n\" exceeds its declared history depth 3"},
      {"lag without history", "{field: plain, operator: is, value: 1, lag: 1}", "plain",
       "lag condition on field \"plain\" requires the field to declare history: K (machine "
       "\"A\")"},
      {"lag on unknown field", "{field: nope, operator: is, value: 1, lag: 1}", "nope",
       "lag condition on field \"nope\" references an unknown field (machine \"A\")"},
      {"lag on payload", "{field: n, value_from_payload: k, lag: 1}", "n",
       "lag is only supported on a direct field of this machine, not on payload, bracket, or "
       "indirect-path conditions (field \"n\")"},
      {"lag on bracket", "{field: 'stock[self.wh]', operator: is, lag: 1}", "stock[self.wh]",
       "lag is only supported on a direct field of this machine, not on payload, bracket, or "
       "indirect-path conditions (field \"stock[self.wh]\")"},
      {"lag on path", "{field: self.owner.n, operator: is, lag: 1}", "self.owner.n",
       "lag is only supported on a direct field of this machine, not on payload, bracket, or "
       "indirect-path conditions (field \"self.owner.n\")"},
      {"unknown field", "{field: nope, operator: is, value: 1}", "nope",
       "unsupported value type in condition for: nope"},
      {"two segments are no path", "{field: self.owner, operator: is, value: 1}", "self.owner",
       "unsupported value type in condition for: self.owner"},
      {"taxonomy operator", "{field: tier, operator: above, value: bronze}", "tier",
       "unsupported operator \"above\" for taxonomy field \"tier\""},
      {"taxonomy value", "{field: tier, operator: is, value: gold}", "tier",
       "taxonomy \"tier\" has no value \"gold\""},
      {"taxonomy value reformatted is not matched", "{field: tier, operator: is, value: 1}", "tier",
       "taxonomy \"tier\" has no value \"1\""},
      {"int operator", "{field: plain, operator: '>', value: 1}", "plain",
       "unsupported operator \">\" for int field \"plain\""},
      {"float operator", "{field: m, operator: '', value: 1}", "m",
       "unsupported operator \"\" for float field \"m\""},
      {"dimension operator", "{field: d, operator: atLeast, value: x}", "d",
       "dimension field \"d\" supports only is/is_not, not \"atLeast\""},
      {"NaN into an int field", "{field: plain, operator: is, value: .nan}", "plain",
       "condition value NaN on field \"plain\" is not a finite number"},
      {"infinity into a float field", "{field: m, operator: atMost, value: .inf}", "m",
       "condition value +Inf on field \"m\" is not a finite number"},
      {"bracket payload in an event", "{field: 'stock[payload.k]', operator: is, value: 1}",
       "stock[payload.k]",
       "bracket expression \"stock[payload.k]\": payload.* is only valid in handler conditions"},
      {"bracket sender in an event", "{field: 'stock[sender.k]', operator: is, value: 1}",
       "stock[sender.k]",
       "bracket expression \"stock[sender.k]\": sender.* is only valid in handler conditions"},
      {"bracket without a dot", "{field: 'stock[wh]', operator: is, value: 1}", "stock[wh]",
       "bracket expression \"stock[wh]\": source \"wh\" must be prefix.key"},
      {"bracket prefix", "{field: 'stock[row.wh]', operator: is, value: 1}", "stock[row.wh]",
       "bracket expression \"stock[row.wh]\": unknown source prefix \"row\""},
      {"bracket family", "{field: 'plain[self.wh]', operator: is, value: 1}", "plain[self.wh]",
       "bracket expression \"plain[self.wh]\": \"plain\" is not a field family on machine \"A\""},
      {"bracket source field", "{field: 'stock[self.zz]', operator: is, value: 1}",
       "stock[self.zz]",
       "bracket expression \"stock[self.zz]\": field \"zz\" not found on machine \"A\""},
      {"bracket other catalog", "{field: 'stock[self.oth]', operator: is, value: 1}",
       "stock[self.oth]",
       "bracket expression \"stock[self.oth]\": source field \"oth\" is from catalog \"other\" "
       "but family \"stock\" is from catalog \"warehouses\""},
      // A bracket member holds an integer: any other operator would never hold.
      {"bracket operator", "{field: 'stock[self.wh]', operator: over, value: 1}", "stock[self.wh]",
       "unknown operator \"over\" in bracket condition on field \"stock[self.wh]\" of machine "
       "\"A\" (expected is, is_not, atLeast or atMost)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The full message is built from three layers: the site, the wrapping added by
    // convertConditions with the authored field name, and the bare error of parseCondition.
    EXPECT_EQ(OnlyIssue(Load(Scenario(c.cond))),
              kWhere + Sprintf("condition on field %q: ", c.field) + c.want);
  }
}

// The first failing condition of the list is the one reported.
TEST(ConditionsTest, FirstFaultOfTheList) {
  // Both x and y are unknown fields. Only x may appear, since the walk returns at the first
  // failure, and the valid condition in front shows that earlier successes do not hide it.
  EXPECT_EQ(
      OnlyIssue(Load(Scenario("{field: plain, operator: is, value: 1}, "
                              "{field: x, operator: is}, {field: y, operator: is}"))),
      std::string(kWhere) + "condition on field \"x\": unsupported value type in condition for: x");
}

TEST(ConditionsTest, TextLiteralOnANumericFieldWarns) {
  // Must exist before Load is called, because the warnings are logged during conversion and reach
  // the capture through the process-wide logger, which is restored when this object goes out of
  // scope.
  testutil::LogCapture logs;
  LoadResult r =
      Load(Scenario("{field: plain, operator: is, value: many}, "
                    "{field: m, operator: is, value: lots}, "
                    "{field: plain, operator: is, value: true}"));
  ASSERT_EQ(OnlyIssue(r), "");
  // Records are selected by their exact message, so the wording in warnNonNumericComparison and
  // this text have to change together.
  std::vector<testutil::Captured> w = logs.Warnings(
      "condition compares a numeric field against a non-numeric literal; value coerces to 0");
  // An assertion that stops the test, because the lines below index the first two records. They
  // arrive in the order of the conditions.
  ASSERT_EQ(w.size(), 2u);  // the boolean logs nothing
  EXPECT_EQ(w[0].Attr("context"), "machine \"A\", state \"s\", event \"e\"");
  EXPECT_EQ(w[0].Attr("field"), "plain");
  EXPECT_EQ(w[0].Attr("operator"), "is");
  EXPECT_EQ(w[0].Attr("field_type"), "int");
  EXPECT_EQ(w[0].Attr("value"), "many");
  EXPECT_EQ(w[1].Attr("field_type"), "float");
  // The warning does not refuse the condition: both literals still compile, and compare as 0.
  const auto& conds = r.Config->GetStateMachine("A")->GetState("s")->Events[0].Conditions;
  EXPECT_EQ(conds[0].IntValue, 0);
  EXPECT_EQ(conds[1].FloatValue, 0);
}

TEST(ConditionsTest, IndirectPathRecognition) {
  struct Case {
    const char* text;
    bool want;
  };
  // "self..name" passes because an empty segment still adds a dot, "self." has the prefix but just
  // one dot, and the prefix match is case-sensitive.
  const Case cases[] = {
      {"self.owner.name", true},  {"self.order.customer.owner", true},
      {"self..name", true},       {"self.owner", false},
      {"Self.owner.name", false}, {"owner.name", false},
      {"self.", false},           {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isIndirectPath(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace fen::load
