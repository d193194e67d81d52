/*
 * Builds small scenarios of three entity types and checks how paths starting at Shipment are
 * linked. A shared YAML prefix ends inside Shipment's only event, and each test completes it with
 * conditions or actions. Successful cases read the linked event back from the loaded Config, while
 * failing cases look at the text of the build error, which pins the wording and the place named in
 * it. The last test adds a handler to show that the event and handler passes report side by side.
 */
#include "core/engine/compile/load/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/compile/load/convert_testutil.h"

namespace fen::load {
namespace {

using model::ValueTypeEnum;

// Customer <- Order <- Shipment; Order.customer and Shipment.order are references. Order's
// field "customer_note" and its slot "customer" differ; "both" is a field of Customer and a
// slot of Customer at once.
const char* kTypes = R"(
taxonomy:
  region: {distribution: {north: 0.5, "1.50": 0.5}}
state_machines:
  Customer:
    init_state: s
    reference: [{name: both, entity: Customer}, {name: friend, entity: Customer}]
    fields:
      taxonomy: [{name: region}]
      counters: [{name: visits}, {name: both}]
      measures: [{name: spend}]
      dimensions: [{name: tier}]
    states: {s: {terminal: true}}
  Order:
    init_state: s
    reference: [customer]
    states: {s: {terminal: true}}
  Shipment:
    init_state: s
    reference: [order]
    states:
      s:
        events:
          - name: e
)";

// The prefix stops after the event's name, so the body must be indented by twelve spaces for its
// keys to belong to that event.
std::string WithEvent(const std::string& event_body) { return std::string(kTypes) + event_body; }

// The error of the build of a scenario, or "".
std::string BuildError(const std::string& text) {
  // A source that doesn't decode gives a text of its own and a clean build gives "", so a case
  // that expects a linking problem fails on either.
  Resolved res = ResolveSource("type: fenwold_scenario\nname: t\n" + text, "");
  if (!res.Builder) return "does not decode";
  BuildResult b = res.Builder->Build();
  return b.Err ? b.Err.Message() : "";
}

const model::Event& TheEvent(const LoadResult& r) {
  // The lookups are dereferenced without a null check, so a test first asserts that the load had
  // no issue. The returned reference points into r.Config and must not outlive it.
  return r.Config->GetStateMachine("Shipment")->GetState("s")->Events.at(0);
}

TEST(PathExpressionsTest, ConditionsAreTypedAgainstTheTerminal) {
  // Expectations left out stay 0 or empty and are compared all the same. A case thus also checks
  // that the value fields of the other types were not written.
  struct Case {
    std::string name;
    std::string cond;
    ValueTypeEnum type;
    int64_t i = 0;
    double f = 0;
    std::string dim = "";
  };
  // In region, north is expected at index 0 and 1.50 at index 1. The literal 1.50 is unquoted on
  // purpose: formatted from its number by valueText it would read 1.500000 and miss the taxonomy
  // value.
  const Case cases[] = {
      {"taxonomy takes the integer operators",
       "{field: self.order.customer.region, operator: "
       "atLeast, value: north}",
       ValueTypeEnum::kInt, 0},
      // A taxonomy value is matched as the author wrote it.
      {"taxonomy value as written",
       "{field: self.order.customer.region, operator: is, value: 1.50}", ValueTypeEnum::kInt, 1},
      {"int truncates a float", "{field: self.order.customer.visits, operator: is, value: 2.9}",
       ValueTypeEnum::kInt, 2},
      {"int from text is 0", "{field: self.order.customer.visits, operator: is, value: many}",
       ValueTypeEnum::kInt, 0},
      {"float from int", "{field: self.order.customer.spend, operator: atMost, value: 3}",
       ValueTypeEnum::kFloat, 0, 3.0},
      {"dimension text is interned", "{field: self.order.customer.tier, operator: is, value: gold}",
       ValueTypeEnum::kDimension, 0, 0, "gold"},
      {"dimension without a text form",
       "{field: self.order.customer.tier, operator: is_not, "
       "value: true}",
       ValueTypeEnum::kDimension, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    LoadResult r = testutil::Load(WithEvent("            conditions: [" + c.cond + "]\n"));
    ASSERT_EQ(testutil::OnlyIssue(r), "");
    const model::Condition& got = TheEvent(r).Conditions.at(0);
    ASSERT_NE(got.Path, nullptr);
    // Field would name a field of Shipment itself, so it stays none and Path alone says what is
    // compared.
    EXPECT_TRUE(got.Field.IsNone());
    // Shipment to Order and Order to Customer make two hops. The last one targets index 0, as
    // Customer is declared first.
    EXPECT_EQ(got.Path->Hops.size(), 2u);
    EXPECT_EQ(got.Path->Hops[1].TargetMachineIdx, model::EntityTypeIdx{0});
    EXPECT_EQ(got.ValueType, c.type);
    EXPECT_EQ(got.IntValue, c.i);
    EXPECT_EQ(got.FloatValue, c.f);
    // The "?" makes an index that doesn't resolve differ from one that resolves to empty text.
    EXPECT_EQ(r.Config->Dimensions->Resolve(got.DimValue).value_or("?"), c.dim);
    // The warning is counted in each case, so the others are shown to stay silent. Taxonomy and
    // dimension conditions hold text as well, but they are settled without the numeric check.
    const bool text_into_number = c.name == "int from text is 0";
    EXPECT_EQ(logs.Warnings("condition compares a numeric field against a non-numeric literal; "
                            "value coerces to 0")
                  .size(),
              text_into_number ? 1u : 0u);
  }
}

TEST(PathExpressionsTest, Problems) {
  // Each body in the table causes exactly one problem at the same event, so the count and the
  // place can be fixed here.
  const std::string head =
      "linking path expressions: path expression linking found 1 error(s):\n  machine "
      "\"Shipment\", state \"s\", event \"e\", ";
  struct Case {
    std::string name;
    std::string body;
    std::string want;  // after head
  };
  // "self..visits" splits into self, an empty name and visits. It has its three segments and fails
  // only when the empty name is looked up as a slot. The two condition cases on operators leave
  // out the value, because the operator is refused before the value is read.
  const Case cases[] = {
      {"empty middle segment", "conditions: [{field: self..visits, operator: is, value: 1}]",
       "condition on \"self..visits\": path expression \"self..visits\": reference slot \"\" not "
       "found on machine \"Shipment\""},
      {"unknown terminal",
       "conditions: [{field: self.order.customer.rank, operator: is, value: 1}]",
       "condition on \"self.order.customer.rank\": path expression "
       "\"self.order.customer.rank\": terminal \"rank\" is not a field or reference slot on "
       "machine \"Customer\""},
      {"condition on a slot", "conditions: [{field: self.order.customer, operator: is, value: 1}]",
       "condition on \"self.order.customer\": conditions cannot target reference slots"},
      {"unknown taxonomy value",
       "conditions: [{field: self.order.customer.region, operator: is, value: west}]",
       "condition on \"self.order.customer.region\": taxonomy \"region\" has no value \"west\" "
       "(path \"self.order.customer.region\")"},
      {"dimension operator", "conditions: [{field: self.order.customer.tier, operator: atLeast}]",
       "condition on \"self.order.customer.tier\": dimension field in path "
       "\"self.order.customer.tier\" supports only is/is_not, not \"atLeast\""},
      {"int operator", "conditions: [{field: self.order.customer.visits, operator: over}]",
       "condition on \"self.order.customer.visits\": unsupported operator \"over\" for int field "
       "in path \"self.order.customer.visits\""},
      {"update of a slot", "actions: [{type: update, field: self.order.customer, value: 1}]",
       "update action on \"self.order.customer\": update action cannot target a reference slot"},
      {"subtract on a dimension",
       "actions: [{type: update, field: self.order.customer.tier, operator: subtract, value: a}]",
       "update action on \"self.order.customer.tier\": operator \"subtract\" is not valid for "
       "dimension field (indirect path)"},
      // The terminal names a field and a slot: it is the field.
      {"set_reference through a field",
       "actions: [{type: set_reference, field: self.order.customer.both}]",
       "set_reference action on \"self.order.customer.both\": set_reference path must resolve to "
       "a reference slot, not a field"},
      {"value path to a field",
       "actions: [{type: set_reference, reference: order, value: self.order.customer.visits}]",
       "set_reference value \"self.order.customer.visits\": value path must resolve to a "
       "reference slot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildError(WithEvent("            " + c.body + "\n")), head + c.want);
  }
  // A hop through a slot whose type did not resolve: reference linking's finding is the one
  // reported, and path linking names the slot too.
  std::string text =
      WithEvent("            conditions: [{field: self.order.lost.x, operator: is}]\n");
  // 21 is the length of the searched text, so exactly that text is replaced. If Order's reference
  // line in kTypes changes, the search text and the length have to follow.
  text.replace(text.find("reference: [customer]"), 21,
               "reference: [customer, {name: lost, entity: Nowhere}]");
  Resolved res = ResolveSource("type: fenwold_scenario\nname: t\n" + text, "");
  ASSERT_TRUE(res.Builder);
  BuildResult b = res.Builder->Build();
  EXPECT_EQ(b.Err.Message(),
            "linking references: linkReferences found 1 error(s):\n  reference \"lost\" on "
            "machine \"Order\": entity type \"Nowhere\" not found\n"
            "linking path expressions: path expression linking found 1 error(s):\n  machine "
            "\"Shipment\", state \"s\", event \"e\", condition on \"self.order.lost.x\": path "
            "expression \"self.order.lost.x\": reference slot \"lost\" on machine \"Order\" has "
            "unresolved entity type");
}

TEST(PathExpressionsTest, ActionTargets) {
  // The actions are checked by their position in this list, so a new one belongs at the end.
  LoadResult r = testutil::Load(WithEvent(R"(            actions:
              - {type: update, field: self.order.customer.visits, value: 2}
              - {type: update_within_state, field: self.order.customer.tier, value: gold}
              - {type: update, field: self.order.customer.visits, operator: odd, value: 1}
              - {type: set_reference, field: self.order.customer.friend}
              - {type: set_reference, reference: order, value: self.order.customer.friend}
              - {type: set_next_wake, field: self.order.customer.visits, value: 2}
)"));
  ASSERT_EQ(testutil::OnlyIssue(r), "");
  const std::vector<model::Action>& a = TheEvent(r).Actions;
  ASSERT_NE(a[0].Path, nullptr);
  EXPECT_EQ(a[0].Operator, "add");
  // The default operator has to reach OpKind as well as the text in Operator.
  EXPECT_EQ(a[0].OpKind, model::UpdateOp::kAdd);
  EXPECT_EQ(a[0].Path->FieldIdx, model::FieldIdx(4));
  EXPECT_EQ(a[1].Operator, "set");  // a dimension terminal
  // The value holds the registry index and no longer the text. std::get would throw if the variant
  // still held a string, so this also proves the replacement.
  EXPECT_EQ(r.Config->Dimensions->Resolve(
                model::DimensionIdx(static_cast<int32_t>(std::get<int64_t>(a[1].Value)))),
            "gold");
  EXPECT_EQ(a[2].Operator, "odd");  // left for validation
  // The slot written is Customer's friend (1), not a slot of Shipment.
  EXPECT_EQ(a[3].ReferenceIdx, model::ReferenceSlotIdx{1});
  EXPECT_TRUE(a[3].Path->IsRefTarget());
  ASSERT_NE(a[4].ValuePath, nullptr);
  EXPECT_EQ(a[4].ValuePath->RefSlotIdx, model::ReferenceSlotIdx{1});
  // The slot written is Shipment's own order, at index 0; the value path only says where the new
  // reference is read from.
  EXPECT_EQ(a[4].ReferenceIdx, model::ReferenceSlotIdx{0});
  // set_next_wake is neither an update nor a set_reference, so linking gives it the path and
  // nothing else.
  ASSERT_NE(a[5].Path, nullptr);

  // A float literal into an int terminal is refused as for direct fields.
  EXPECT_NE(BuildError(WithEvent("            actions: [{type: update, field: "
                                 "self.order.customer.visits, value: 1.5}]\n"))
                .find("self.order.customer.visits"),
            std::string::npos);
}

TEST(PathExpressionsTest, EventAndHandlerLinkersReportSeparately) {
  // The event's path breaks at a hop, on the missing slot x, and the handler's at its terminal
  // nope. Both blocks appear in one error, so a failed event pass doesn't hold back the handler
  // pass. The handler group sits at machine level, which is why its context names no state.
  const std::string text =
      std::string(kTypes) + R"(            conditions: [{field: self.order.x.y, operator: is}]
    messages_accepted:
      - message: ping
        handlers:
          - name: h
            conditions: [{field: self.order.customer.nope, operator: is}]
)";
  EXPECT_EQ(BuildError(text),
            "linking path expressions: path expression linking found 1 error(s):\n  machine "
            "\"Shipment\", state \"s\", event \"e\", condition on \"self.order.x.y\": path "
            "expression \"self.order.x.y\": reference slot \"x\" not found on machine \"Order\"\n"
            "linking handler path expressions: handler path expression linking found 1 "
            "error(s):\n  machine \"Shipment\", message \"ping\", handler \"h\", condition on "
            "\"self.order.customer.nope\": path expression \"self.order.customer.nope\": terminal "
            "\"nope\" is not a field or reference slot on machine \"Customer\"");
}

}  // namespace
}  // namespace fen::load
