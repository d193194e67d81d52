/*
 * Writes actions as YAML inside one small fixed machine, compiles them and compares the converted
 * fields, or the exact text of the error, with what each case expects. The table tests go through
 * Scenario and Load, look at OnlyIssue first and then read the action back by OnlyAction and
 * FieldName. Since Load runs the build's later passes too, these tests also see linked indices,
 * and their errors carry a location in front. The handler and logger tests call
 * convertActionsInner directly with machine A of a loaded config, which leaves later indices
 * unfilled and messages bare. Every table case loads its own config, so message and dimension
 * indices start over each time.
 */
#include "core/engine/compile/load/actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/compile/load/convert_testutil.h"

namespace fen::load {
namespace {

using testutil::Load;
using testutil::OnlyIssue;

// Entity type A refers to itself in reference and collection, so no second type is needed and
// slot, entity and state indices in the expectations are 0. The stock family runs over the two
// warehouses, which is why its targets read as stock[0], its first member. The text must end
// inside A, after a full line, because Scenario continues the same mapping. Adding a field of
// another kind is harmless to cases that compare names, but a new slot, state or type placed first
// would shift the expected indices.
constexpr const char* kFields = R"(
taxonomy:
  tier: {distribution: {bronze: 1}}
catalog:
  warehouses: [{name: north}, {name: south}]
state_machines:
  A:
    init_state: s
    reference: [{name: owner, entity: A}]
    collections: [{name: kids, entity: A}]
    fields:
      taxonomy: [{name: tier}]
      catalog: [{name: wh, func: random, source: warehouses}]
      counters: [{name: n}]
      measures: [{name: m}]
      dimensions: [{name: d}]
      families: [{name: stock, family: warehouses, init: 0}]
)";

// Entity type A with a field of every kind; its one event carries the given actions.
std::string Scenario(const std::string& actions) {
  // The four spaces put states beside fields, as a further key of A. The actions land inside a
  // flow list, so a caller can pass several mappings separated by commas, but not block-style
  // YAML.
  return std::string(kFields) +
         "    states:\n      s:\n        events:\n          - name: e\n            actions: [" +
         actions + "]\n";
}

// The location that the load puts before an action's own message. Converting directly, as the
// handler tests do, gives the message without it.
const std::string kWhere = "machine \"A\", state \"s\", event \"e\": ";

// Call it only after the load's issue has been checked: the machine and state pointers are
// followed unchecked, and at(0) throws on an empty list. The reference points into the config of
// r, so keep the LoadResult in a named variable for as long as the action is read.
const model::Action& OnlyAction(const LoadResult& r) {
  return r.Config->GetStateMachine("A")->GetState("s")->Events.at(0).Actions.at(0);
}

// Turns an index into a name so that the cases need not depend on the order in which fields are
// numbered. An index that leads to no field gives "", which is how the cases spell an unresolved
// target.
std::string FieldName(const LoadResult& r, model::FieldIdx idx) {
  const model::Field* f = r.Config->GetStateMachine("A")->FieldAt(idx);
  return f != nullptr ? f->Name : "";
}

// Checks three things for each accepted update: which field the target resolves to, which operator
// applies when none is written, and in what form the literal is stored.
TEST(ActionsTest, UpdatesTargetsAndOperators) {
  struct Case {
    const char* name;
    std::string action;
    std::string field;  // the target's name, "" for none
    // The operator as text, after defaulting. It can hold a word with no meaning of its own: "odd"
    // on a path target is kept as written while kind is kOther.
    std::string op;
    model::UpdateOp kind;
    // The stored literal, including its type: 3 written into the float field m is expected as an
    // integer, not as 3.0. A dimension literal is expected as its interned index, so gold becomes
    // 1, the first index handed out in that case's fresh registry. A missing value is monostate.
    model::Scalar value;
  };
  using U = model::UpdateOp;
  // The defaults follow the target: add for the int n, the float m and the family stock, set for
  // the dimension d. Without a resolved field there is nothing to derive a default from, so "no
  // field" keeps an empty operator, and the path target keeps a word that would be refused on n,
  // as the "times" case in Faults shows. Both apply: all and a bracket point Field at the family's
  // first member, stock[0].
  const Case cases[] = {
      {"int defaults to add", "{type: update, field: n, value: 2}", "n", "add", U::kAdd,
       int64_t{2}},
      {"update_within_state is update", "{type: update_within_state, field: n, value: 1}", "n",
       "add", U::kAdd, int64_t{1}},
      {"float defaults to add", "{type: update, field: m, value: 2.5}", "m", "add", U::kAdd, 2.5},
      {"int literal into a float", "{type: update, field: m, operator: set, value: 3}", "m", "set",
       U::kSet, int64_t{3}},
      {"dimension defaults to set", "{type: update, field: d, value: gold}", "d", "set", U::kSet,
       int64_t{1}},
      {"dimension of a float", "{type: update, field: d, value: 1.5}", "d", "set", U::kSet,
       int64_t{1}},
      {"apply all", "{type: update, field: stock, apply: all, value: 1}", "stock[0]", "add",
       U::kAdd, int64_t{1}},
      {"other apply words are ignored", "{type: update, field: n, apply: each, value: 1}", "n",
       "add", U::kAdd, int64_t{1}},
      {"bracket target", "{type: update, field: 'stock[self.wh]', operator: subtract, value: 1}",
       "stock[0]", "subtract", U::kSubtract, int64_t{1}},
      {"path target is left for linking", "{type: update, field: self.owner.n, operator: odd}", "",
       "odd", U::kOther, std::monostate{}},
      {"no field", "{type: update, value: 1}", "", "", U::kOther, int64_t{1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadResult r = Load(Scenario(c.action));
    // OnlyAction reads the config next, so a case that fails to load must stop here. ASSERT_EQ
    // returns from the whole test, which means the cases after it do not run either.
    ASSERT_EQ(OnlyIssue(r), "");
    const model::Action& a = OnlyAction(r);
    // One fixed word serves all cases, because update_within_state is expected to come out with
    // its type rewritten to update.
    EXPECT_EQ(a.Type, "update");
    EXPECT_EQ(a.Kind, model::ActionKind::kUpdate);
    EXPECT_EQ(FieldName(r, a.Field), c.field);
    EXPECT_EQ(a.Operator, c.op);
    EXPECT_EQ(a.OpKind, c.kind);
    EXPECT_EQ(a.Value, c.value);
  }
  // Dimension literals are interned as their text: 1.5 as "1.500000".
  LoadResult r = Load(Scenario("{type: update, field: d, value: 1.5}"));
  ASSERT_EQ(OnlyIssue(r), "");
  EXPECT_EQ(r.Config->Dimensions->Resolve(model::DimensionIdx{1}), "1.500000");
  // A bracket target and apply: all both leave Field at stock[0], so later code can tell them
  // apart only by ApplyAll and Bracket. Leaving out the value is accepted here as well.
  LoadResult all = Load(Scenario("{type: update, field: stock, apply: all}"));
  ASSERT_EQ(OnlyIssue(all), "");
  EXPECT_TRUE(OnlyAction(all).ApplyAll);
  EXPECT_EQ(OnlyAction(all).Bracket, nullptr);
}

// A mapping as value has to become a distribution or an error; it must not pass as a plain
// literal. The first part looks at the parsed result, the table at the limits of each kind.
TEST(ActionsTest, ValueDistributions) {
  LoadResult r =
      Load(Scenario("{type: update, field: m, value: {distribution: normal, mean: 5, std: 1}}"));
  ASSERT_EQ(OnlyIssue(r), "");
  const model::Action& a = OnlyAction(r);
  ASSERT_NE(a.ValueDist, nullptr);
  EXPECT_EQ(a.ValueDist->Kind, model::ValueDistKind::kNormal);
  EXPECT_EQ(a.ValueDist->Mean, 5);
  EXPECT_EQ(a.ValueDist->Std, 1);
  // The drawn value takes the place of a literal, so Value stays empty, while the operator still
  // gets the default of a float field.
  EXPECT_TRUE(model::IsNone(a.Value));
  EXPECT_EQ(a.Operator, "add");

  struct Case {
    const char* value;
    std::string want;  // "" when it converts
  };
  // The limits differ by kind: a uniform range may shrink to one point (min 2, max 2), but an
  // exponential rate of 0 is refused. NaN and infinity are numbers to YAML, so they need a message
  // of their own, apart from the text x. Where scale and bias are both unknown, only bias is
  // named, though scale is written first. The misspelled key shows that a map without
  // "distribution" is an error and lists the keys it did have.
  const Case cases[] = {
      {"{distribution: uniform, min: 2, max: 2}", ""},
      {"{distribution: exponential, rate: 0.5}", ""},
      {"{distribution: normal, mean: 5}",
       "normal distribution: missing required parameter \"std\""},
      {"{distribution: normal, mean: 5, std: -1}", "normal distribution: std -1 must be >= 0"},
      {"{distribution: uniform, min: 3, max: 2}", "uniform distribution: max 2 must be >= min 3"},
      {"{distribution: exponential, rate: 0}", "exponential distribution: rate 0 must be > 0"},
      {"{distribution: exponential, rate: x}",
       "exponential distribution: parameter \"rate\" must be a number, got x (string)"},
      {"{distribution: normal, mean: .nan, std: 1}",
       "normal distribution: parameter \"mean\" must be a finite number, got NaN"},
      {"{distribution: uniform, min: 0, max: .inf}",
       "uniform distribution: parameter \"max\" must be a finite number, got +Inf"},
      {"{distribution: normal, mean: 1, std: 1, scale: 2, bias: 1}",
       "normal distribution: unknown parameter \"bias\""},
      {"{distribution: poisson, rate: 1}",
       "unknown distribution kind \"poisson\" (expected normal, uniform or exponential)"},
      {"{distrbution: normal, mean: 1}",
       "update value is a map but has no \"distribution\" key (keys: [distrbution mean]); did "
       "you misspell \"distribution\"?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const std::string issue =
        OnlyIssue(Load(Scenario(std::string("{type: update, field: m, value: ") + c.value + "}")));
    // The prefixes belong to errors only, so a case that converts must compare with a bare "". For
    // std -1 the full text is: machine "A", state "s", event "e": update action on "m" (machine
    // "A"): normal distribution: std -1 must be >= 0.
    EXPECT_EQ(issue,
              c.want.empty() ? "" : kWhere + "update action on \"m\" (machine \"A\"): " + c.want);
  }
}

// Puts ten actions in one list so that they share a message table, then checks each by its
// authored position. Inserting an action in the middle shifts every index after it.
TEST(ActionsTest, OtherTypes) {
  {
    LoadResult r = Load(
        Scenario("{type: emit_message, target: owner, message: ping, delay: 3}, "
                 "{type: emit_message, target: sender, message: pong}, "
                 "{type: for_each, collection: kids, message: ping, delay: 0}, "
                 "{type: aggregate, collection: kids, operator: max, field: n, child_field: n}, "
                 "{type: new_entity, entity: A, visibility: instant, bind: kid}, "
                 "{type: set_next_wake, value: 3.0}, "
                 "{type: set_next_wake, dwell: {dist: uniform, min: 1, max: 4}}, "
                 "{type: transition, state: s}, {type: passivate}, "
                 "{type: set_reference, reference: owner, entity: A}"));
    // Converted as written; the build's later cross-check refuses the event's target: sender.
    ASSERT_EQ(OnlyIssue(r),
              "handler-only field validation found 1 error(s):\n  machine \"A\", state \"s\", "
              "event \"e\": target: sender is only valid in handler actions");
    // The reported error comes from a check that runs after conversion, so the config can still be
    // read here even though the load had an issue.
    const auto& acts = r.Config->GetStateMachine("A")->GetState("s")->Events[0].Actions;
    // The entries below are indexed without a bounds check, so a wrong count has to end the test
    // first.
    ASSERT_EQ(acts.size(), 10u);
    const model::Config& cfg = *r.Config;
    EXPECT_EQ(acts[0].Kind, model::ActionKind::kEmitMessage);
    EXPECT_EQ(acts[0].TargetRefIdx, model::ReferenceSlotIdx{0});
    EXPECT_FALSE(acts[0].TargetIsSender);
    EXPECT_EQ(acts[0].Delay, 3);
    EXPECT_EQ(cfg.MessageNameAt(acts[0].MessageIdx), "ping");
    EXPECT_TRUE(acts[1].TargetIsSender);
    // The sender is known only when a message is handled, so it has no reference slot; the flag
    // replaces the index, which stays -1.
    EXPECT_EQ(acts[1].TargetRefIdx, model::ReferenceSlotIdx{-1});
    // The whole table is compared: ping is used by two actions but appears once, and the order is
    // that of first use. A duplicate entry would give one message two indices.
    EXPECT_EQ(cfg.MessageNames, (std::vector<std::string>{"ping", "pong"}));
    EXPECT_EQ(acts[2].MessageIdx, acts[0].MessageIdx);  // one index per message name
    EXPECT_EQ(acts[2].CollectionIdx, model::CollectionSlotIdx{0});  // kids, by reference linking
    EXPECT_EQ(acts[3].AggOp, "max");
    EXPECT_EQ(acts[3].AggKind, model::Aggregation::kMax);
    EXPECT_EQ(acts[4].Visibility, model::SpawnVisibility::kInstant);
    EXPECT_EQ(acts[4].BindName, "kid");
    EXPECT_EQ(acts[4].EntityIdx, model::EntityTypeIdx{0});  // linked
    // A float passes as a wake value when it is whole and positive, and it is stored as the float
    // it was. In Faults, 2.5 fails for not being whole and -2.0 for its sign.
    EXPECT_EQ(acts[5].Value, model::Scalar(3.0));
    ASSERT_NE(acts[6].Dwell, nullptr);
    // With a dwell the action needs no value; giving both is refused, as Faults shows.
    EXPECT_EQ(acts[6].Dwell->Kind, model::DwellKind::kUniform);
    EXPECT_EQ(acts[6].Dwell->Max, 4);
    EXPECT_EQ(acts[7].StateIdx, model::MachineStateIdx{0});  // linked
    EXPECT_EQ(acts[8].Kind, model::ActionKind::kPassivate);
    // The slot is named by reference, not by field, so no field index is set.
    EXPECT_TRUE(acts[9].Field.IsNone());
    EXPECT_FALSE(acts[9].SourceIsSender);
  }
  // An emit_message naming no message and sending no payload passes with no message.
  LoadResult r = Load(Scenario("{type: emit_message, target: owner}"));
  // The same action with a payload is refused, since a payload has to belong to a named message;
  // Faults holds that case.
  ASSERT_EQ(OnlyIssue(r), "");
  EXPECT_TRUE(OnlyAction(r).MessageIdx.IsNone());
}

// Compares whole messages, so changing the wording of an error means changing its case here.
TEST(ActionsTest, Faults) {
  struct Case {
    const char* name;
    std::string action;
    std::string want;
  };
  // Several actions carry two faults, and the expected text fixes which check comes first. The
  // type comes before the field (jump with nope), the field before value_from_payload, a negative
  // delay before an unknown target or a missing collection, the payload's missing message before
  // the missing target, and the distribution before the operator (poisson with times). Moving a
  // check in the converter breaks these cases even if each check still works. The bracket on a
  // transition shows that field expressions are parsed for other types than update too.
  const Case cases[] = {
      {"unknown type", "{type: jump, field: nope}",
       "unknown action type \"jump\" on machine \"A\""},
      {"type words are case-sensitive", "{type: Update}",
       "unknown action type \"Update\" on machine \"A\""},
      {"unknown field", "{type: update, field: nope, value_from_payload: k}",
       "unknown field \"nope\" in update action"},
      {"a leading bracket is a plain name", "{type: update, field: '[x]'}",
       "unknown field \"[x]\" in update action"},
      {"bracket in an action", "{type: update, field: 'stock[payload.k]'}",
       "bracket expression in update action: bracket expression \"stock[payload.k]\": payload.* "
       "is only valid in handler actions"},
      {"bracket prefix", "{type: update, field: 'stock[row.k]'}",
       "bracket expression in update action: bracket expression \"stock[row.k]\": unknown source "
       "prefix \"row\" (expected payload, self, or sender)"},
      {"bracket without a dot", "{type: transition, field: 'stock[k]'}",
       "bracket expression in transition action: bracket expression \"stock[k]\": source \"k\" "
       "must be prefix.key (e.g., payload.product)"},
      {"apply all off a family", "{type: update, field: n, apply: all}",
       "apply: all on non-family field \"n\" in update action on machine \"A\""},
      {"distribution on an int",
       "{type: update, field: n, value: {distribution: exponential, rate: 1}}",
       "update action on \"n\" (machine \"A\"): only float (measure) fields can draw their value "
       "from a distribution"},
      {"distribution on a bracket",
       "{type: update, field: 'stock[self.wh]', value: {distribution: exponential, rate: 1}}",
       "update action on \"stock[self.wh]\" (machine \"A\"): value: {distribution: ...} is only "
       "supported on a direct field of this machine"},
      {"the distribution before the operator",
       "{type: update, field: m, operator: times, value: {distribution: poisson}}",
       "update action on \"m\" (machine \"A\"): unknown distribution kind \"poisson\" (expected "
       "normal, uniform or exponential)"},
      {"unknown operator", "{type: update, field: n, operator: times, value: 2}",
       "unknown operator \"times\" in update action on machine \"A\""},
      {"unknown operator with apply all", "{type: update, field: stock, apply: all, operator: x}",
       "unknown operator \"x\" in update action on machine \"A\""},
      {"add on a dimension", "{type: update, field: d, operator: add, value: x}",
       "operator \"add\" is not valid for dimension field \"d\" in update action on machine \"A\""},
      {"float literal into an int", "{type: update, field: n, value: 2.0}",
       "machine \"A\", update action on \"n\": update writes float literal 2 into int field \"n\" "
       "and would silently truncate; use an int literal or widen the field to a float measure"},
      {"float literal into a family", "{type: update, field: stock, apply: all, value: 0.5}",
       "machine \"A\", update action on \"stock\" (apply: all): update writes float literal 0.5 "
       "into int field \"stock\" and would silently truncate; use an int literal or widen the "
       "field to a float measure"},
      {"wake 0", "{type: set_next_wake, value: 0}",
       "set_next_wake value must be a positive integer on machine \"A\", got 0"},
      {"wake -1", "{type: set_next_wake, value: -1}",
       "set_next_wake value must be a positive integer on machine \"A\", got -1"},
      {"wake 2.5", "{type: set_next_wake, value: 2.5}",
       "set_next_wake value must be a positive integer on machine \"A\", got non-integer 2.5"},
      {"wake -2.0", "{type: set_next_wake, value: -2.0}",
       "set_next_wake value must be a positive integer on machine \"A\", got -2"},
      {"wake NaN", "{type: set_next_wake, value: .nan}",
       "set_next_wake value must be a positive integer on machine \"A\", got non-integer NaN"},
      {"wake infinity", "{type: set_next_wake, value: .inf}",
       "set_next_wake value must be a positive integer on machine \"A\", got non-integer +Inf"},
      {"wake text", "{type: set_next_wake, value: soon}",
       "set_next_wake value must be a positive integer on machine \"A\", got soon (string)"},
      {"wake absent", "{type: set_next_wake}",
       "set_next_wake value must be a positive integer on machine \"A\", got <nil> (<nil>)"},
      {"wake with dwell and value", "{type: set_next_wake, value: 1, dwell: forever}",
       "set_next_wake on machine \"A\": dwell cannot be combined with "
       "value/value_from_payload/value_from_sender"},
      {"wake dwell fault", "{type: set_next_wake, dwell: {dist: fixed}}",
       "machine \"A\", set_next_wake: dwell dist \"fixed\" requires value"},
      {"dwell elsewhere", "{type: update, field: n, value: 1, dwell: forever}",
       "machine \"A\": dwell is only valid on set_next_wake actions, not \"update\""},
      {"negative emit delay", "{type: emit_message, target: nowhere, delay: -1}",
       "emit_message delay must be >= 0 on machine \"A\", got -1"},
      {"unknown target slot", "{type: emit_message, target: nowhere, message: m}",
       "emit_message references unknown reference slot \"nowhere\" on machine \"A\""},
      {"payload without message", "{type: emit_message, payload: {k: 1}}",
       "emit_message on machine \"A\" has a payload but no message name"},
      {"for_each payload without message", "{type: for_each, collection: kids, payload: {k: 1}}",
       "emit_message on machine \"A\" has a payload but no message name"},
      {"no target after the payload", "{type: emit_message, message: m, payload: {k: 1}}",
       "emit_message on machine \"A\" has no target (specify target: sender or a reference slot "
       "name)"},
      {"negative for_each delay", "{type: for_each, message: m, delay: -2}",
       "for_each delay must be >= 0 on machine \"A\", got -2"},
      {"for_each collection", "{type: for_each, message: m}",
       "for_each on machine \"A\" requires a collection"},
      {"for_each message", "{type: for_each, collection: kids}",
       "for_each on machine \"A\" requires a message"},
      {"aggregate collection", "{type: aggregate, operator: sum}",
       "aggregate on machine \"A\" requires a collection"},
      {"aggregate operator", "{type: aggregate, collection: kids}",
       "aggregate on machine \"A\" requires an operator (sum, count, max or min)"},
      {"aggregate unknown operator", "{type: aggregate, collection: kids, operator: avg}",
       "aggregate on machine \"A\": unknown operator \"avg\" (expected sum, count, max or min)"},
      {"visibility case", "{type: new_entity, entity: A, visibility: Instant}",
       "new_entity on machine \"A\": unknown visibility \"Instant\" (expected \"deferred\" or "
       "\"instant\")"},
      {"sender source in an event", "{type: set_reference, reference: owner, source: sender}",
       "source: sender is only valid in handler actions, found in event action on machine \"A\""},
      {"other source", "{type: set_reference, reference: owner, source: self}",
       "set_reference on machine \"A\": unknown source value \"self\" (only \"sender\" is "
       "supported)"},
      {"value_from_payload in an event", "{type: update, field: n, value_from_payload: k}",
       "value_from_payload is only valid in handler actions, found in event action on machine "
       "\"A\""},
      {"value_from_sender in an event", "{type: set_next_wake, value_from_sender: n}",
       "value_from_sender is only valid in handler actions, found in event action on machine "
       "\"A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The location is part of the comparison, so an error reported for the wrong state or event
    // also fails.
    EXPECT_EQ(OnlyIssue(Load(Scenario(c.action))), kWhere + c.want);
  }
  // The first failing action of the list is reported; the ones before it were fine.
  EXPECT_EQ(OnlyIssue(Load(Scenario("{type: passivate}, {type: jump}, {type: hop}"))),
            kWhere + "unknown action type \"jump\" on machine \"A\"");
}

// A literal of the wrong kind only warns: the load must succeed and leave one record for each
// doubtful value.
TEST(ActionsTest, LiteralWarnings) {
  // Has to exist before the load, because the warnings are logged while the actions are converted.
  testutil::LogCapture logs;
  LoadResult r =
      Load(Scenario("{type: update, field: n, value: many}, "
                    "{type: update, field: tier, operator: set, value: bronze}, "
                    "{type: update, field: m, value: 2}"));
  ASSERT_EQ(OnlyIssue(r), "");
  std::vector<testutil::Captured> num = logs.Warnings(
      "update value type does not match target field type; value silently coerces (0/0.0/\"\")");
  // One record out of three actions: the integer 2 fits the float m and stays silent, and bronze
  // is reported under the other text only.
  ASSERT_EQ(num.size(), 1u);
  EXPECT_EQ(num[0].Attr("context"), "machine \"A\", update action on \"n\"");
  EXPECT_EQ(num[0].Attr("field"), "n");
  EXPECT_EQ(num[0].Attr("field_type"), "0");
  EXPECT_EQ(num[0].Attr("value"), "many");
  std::vector<testutil::Captured> tax = logs.Warnings(
      "update sets a taxonomy-bound field from a string literal; value coerces to index 0 (use "
      "H3-guarded numeric index)");
  // bronze is declared in the taxonomy tier and still warns, because the text is not looked up
  // there: any such literal would end up as index 0.
  ASSERT_EQ(tax.size(), 1u);
  EXPECT_EQ(tax[0].Attr("taxonomy"), "tier");
  EXPECT_EQ(tax[0].Attr("value"), "bronze");
}

// Handler actions read the handled message: the forms an event refuses pass here, with the
// key or field name held until the handler loader resolves it.
TEST(ActionsTest, HandlerForms) {
  // This load only supplies machine A, with its fields and slots, to resolve names against. The
  // reference a points into it, so loaded must stay alive to the end of the test.
  LoadResult loaded = Load(Scenario("{type: passivate}"));
  ASSERT_EQ(OnlyIssue(loaded), "");
  const model::StateMachine& a = *loaded.Config->GetStateMachine("A");

  // X merely carries the handler's YAML and is never compiled; names such as n, stock and owner
  // are resolved in A, not in X.
  Result<authoring::RawConfig> raw = authoring::UnmarshalRawConfig(R"(
state_machines:
  X:
    messages_accepted:
      - message: m
        handlers:
          - name: h
            actions:
              - {type: update, field: n, value_from_payload: amount}
              - {type: set_next_wake, value_from_sender: n}
              - {type: update, field: 'stock[payload.wh]', value: 1}
              - {type: update, field: 'stock[sender.wh]', value: 1}
              - {type: set_reference, reference: owner, source: sender}
              - {type: emit_message, target: sender, message: back}
              - {type: update, field: n, value_from_payload: k, value_from_sender: n}
)");
  ASSERT_TRUE(raw) << raw.error().Message();
  const auto& actions = raw->StateMachines.at("X").MessagesAccepted[0].Handlers[0].Actions;
  // Conversion writes messages and dimension literals here, so it gets an empty config and
  // registry of its own and leaves the loaded one unchanged.
  model::Config cfg;
  model::DimensionRegistry dims;
  // The final true marks the actions as a handler's. With false the first action would already be
  // refused, as value_from_payload is in Faults.
  Result<std::vector<model::Action>> got = convertActionsInner(actions, a, cfg, dims, true);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 7u);
  // The payload key is kept as text in Value, so until it is resolved it looks just like a string
  // literal.
  EXPECT_EQ((*got)[0].Value, model::Scalar(std::string("amount")));
  EXPECT_EQ((*got)[1].Value, model::Scalar(std::string("n")));
  ASSERT_NE((*got)[2].Bracket, nullptr);
  EXPECT_EQ((*got)[2].Bracket->Source, "payload.wh");
  EXPECT_EQ((*got)[2].Bracket->SourceKind, model::BracketSource::kPayload);
  // Only the source kind is known after this pass; the position of wh in the payload is still
  // open. Source keeps the full prefix.key text for that later step.
  EXPECT_EQ((*got)[2].Bracket->SourceIdx, -1);
  EXPECT_EQ((*got)[3].Bracket->SourceKind, model::BracketSource::kSender);
  EXPECT_TRUE((*got)[4].SourceIsSender);
  EXPECT_TRUE((*got)[5].TargetIsSender);
  EXPECT_EQ((*got)[6].Value, model::Scalar(std::string("n")));  // the sender field wins

  // update_reference is rewritten among event actions only; here it is an unknown type.
  std::vector<authoring::RawAction> ur(1);
  ur[0].Type = "update_reference";
  Result<std::vector<model::Action>> refused = convertActionsInner(ur, a, cfg, dims, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown action type \"update_reference\" on machine \"A\"");

  // set_reference: source sender and entity together.
  Result<authoring::RawConfig> both = authoring::UnmarshalRawConfig(
      "state_machines:\n  X:\n    messages_accepted:\n      - message: m\n        handlers:\n"
      "          - {name: h, actions: [{type: set_reference, source: sender, entity: A}]}\n");
  ASSERT_TRUE(both);
  Result<std::vector<model::Action>> bad = convertActionsInner(
      both->StateMachines.at("X").MessagesAccepted[0].Handlers[0].Actions, a, cfg, dims, true);
  ASSERT_FALSE(bad);
  // Being a handler action, it gets past the rule that refuses source: sender in events, and so
  // reaches the check for the two together.
  EXPECT_EQ(bad.error().Message(),
            "set_reference on machine \"A\": source and entity are mutually exclusive");
}

}  // namespace
}  // namespace fen::load

namespace fen::load {
namespace {

// A compile's notices go to the logger it was given, not to the process-wide one.
TEST(ActionsTest, WarningsGoToTheGivenLogger) {
  // Loaded before either capture is set up, so nothing logged by this load can count in the checks
  // below.
  LoadResult loaded = Load(Scenario("{type: passivate}"));
  ASSERT_EQ(OnlyIssue(loaded), "");
  const model::StateMachine& a = *loaded.Config->GetStateMachine("A");
  // The handler keeps a pointer to this vector, so it is declared before the logger and outlives
  // it.
  std::vector<testutil::Captured> mine;
  const log::Logger logger(std::make_shared<testutil::CaptureHandler>(&mine));
  testutil::LogCapture global;
  std::vector<authoring::RawAction> acts(1);
  acts[0].Type = "update";
  acts[0].Field = "n";
  // Text for the int field n, the same mismatch that LiteralWarnings provokes, is enough to cause
  // exactly one warning.
  acts[0].Value = authoring::Value::String("many");
  model::Config cfg;
  model::DimensionRegistry dims;
  ASSERT_TRUE(convertActionsInner(acts, a, cfg, dims, false, &logger));
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].level, log::Level::kWarn);
  // Finding the record in mine is not enough: a warning sent to both loggers would pass that check
  // and fail only here.
  EXPECT_TRUE(global.records.empty());
}

}  // namespace
}  // namespace fen::load
