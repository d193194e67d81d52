/*
 * Pins down the two authoring rewrites and the tolerant name lookup. Decode turns a YAML body into
 * raw records plus their declared order; the update_reference tests rewrite those records in place
 * and then inspect them. Two tests go through testutil::Load instead, to show that a rewritten
 * action survives conversion and that a fault comes out as a load issue. The probability tests
 * mostly build their input with Rows and read it back with Plain, so that the expected matrices
 * can be written as nested lists of doubles.
 */
#include "core/engine/compile/load/desugar.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/compile/load/capture.h"
#include "core/engine/compile/load/convert_testutil.h"

namespace fen::load {
namespace {

using authoring::RawAction;
using authoring::RawConfig;
using authoring::RawMessagesAccepted;
using authoring::RawProbabilityMatrix;

// The authored records of a scenario and the order captured from its text.
struct Raw {
  RawConfig cfg;
  DeclOrder order;
};

// Puts the scenario header in front of the text, so a test writes just the body. A text that does
// not decode is reported as a test failure and leaves cfg default-constructed. The error is
// streamed only when the expectation fails, so error() is not read from a successful result.
Raw Decode(const std::string& text) {
  const std::string doc = "type: fenwold_scenario\nname: t\n" + text;
  Result<RawConfig> cfg = authoring::UnmarshalRawConfig(doc);
  EXPECT_TRUE(cfg.has_value()) << cfg.error().Message();
  Raw out;
  // The order is captured from the same doc, header included, so that both halves of Raw describe
  // one text.
  if (cfg) out.cfg = std::move(*cfg);
  (void)captureSource(doc, &out.order);
  return out;
}

// Three sites over two slots. The two through owner share field and operator but carry different
// values, 1 and 2. The slot owner is a bare name and needs the casing lookup to find Owner, while
// store names its entity type outright.
constexpr const char* kShop = R"(
state_machines:
  Order:
    reference: [owner, {name: store, entity: Shop}]
    fields:
      counters: [{name: count}]
    states:
      open:
        events:
          - name: bump
            actions:
              - {type: transition, state: open}
              - {type: update_reference, target: owner, field: count, operator: add, value: 1}
          - name: again
            actions:
              - {type: update_reference, target: owner, field: count, operator: add, value: 2}
          - name: tag
            actions:
              - {type: update_reference, target: store, field: label, value: vip}
  Owner:
    fields:
      counters: [{name: count}]
  Shop:
    fields:
      dimensions: [{name: label}]
)";

// Follows one site from the sending side to the receiving side, then checks that a second site
// through the same slot adds no further group.
TEST(DesugarUpdateReferenceTest, BecomesEmitMessageAndOneSyntheticGroup) {
  Raw raw = Decode(kShop);
  ASSERT_TRUE(desugarUpdateReference(raw.cfg.StateMachines, raw.order));

  const auto& events = raw.cfg.StateMachines.at("Order").States.at("open").Events;
  // The emit_message takes the update_reference's place; the transition before it stays.
  ASSERT_EQ(events[0].Actions.size(), 2u);
  EXPECT_EQ(events[0].Actions[0].Type, "transition");
  const RawAction& emit = events[0].Actions[1];
  EXPECT_EQ(emit.Type, "emit_message");
  EXPECT_EQ(emit.Target, "owner");
  EXPECT_EQ(emit.Message, "__update_owner_count");
  // The payload key "value" has to equal the handler's ValueFromPayload further down; that pairing
  // is how the number gets from the sender to the update.
  ASSERT_EQ(emit.Payload.size(), 1u);
  EXPECT_EQ(emit.Payload.at("value"), authoring::Value::Int(1));
  EXPECT_TRUE(emit.dimensionLiteralKeys.empty());  // count is a counter
  EXPECT_TRUE(emit.PayloadOrder().empty());
  // The value has moved into the payload, so the action's own Value is cleared. The authored form
  // survives in the annotation checked next.
  EXPECT_TRUE(emit.Value.IsNull());
  ASSERT_NE(emit.updateReferenceAnnotation, nullptr);
  EXPECT_EQ(emit.updateReferenceAnnotation->Target, "owner");
  EXPECT_EQ(emit.updateReferenceAnnotation->Field, "count");
  EXPECT_EQ(emit.updateReferenceAnnotation->Operator, "add");
  EXPECT_EQ(emit.updateReferenceAnnotation->Value, authoring::Value::Int(1));

  // Two sites of one slot and field give Owner a single group (owner resolves to Owner by
  // the casing rule).
  const std::vector<RawMessagesAccepted>& owner =
      raw.cfg.StateMachines.at("Owner").MessagesAccepted;
  ASSERT_EQ(owner.size(), 1u);
  EXPECT_EQ(owner[0].Message, "__update_owner_count");
  EXPECT_EQ(owner[0].Decision, "");
  EXPECT_TRUE(owner[0].Probabilities.Rows.empty());
  // One handler can serve the sites with value 1 and value 2 because it holds neither number: it
  // reads the value from the message it receives.
  ASSERT_EQ(owner[0].Handlers.size(), 1u);
  EXPECT_EQ(owner[0].Handlers[0].Name, "auto___update_owner_count");
  EXPECT_TRUE(owner[0].Handlers[0].Conditions.empty());
  ASSERT_EQ(owner[0].Handlers[0].Actions.size(), 1u);
  const RawAction& update = owner[0].Handlers[0].Actions[0];
  EXPECT_EQ(update.Type, "update");
  EXPECT_EQ(update.Field, "count");
  EXPECT_EQ(update.Operator, "add");
  EXPECT_EQ(update.ValueFromPayload, "value");
  EXPECT_TRUE(update.syntheticUpdateReferenceHandler);

  // A slot with an explicit entity, to a dimension field: the value is a dimension literal.
  const RawAction& tag = events[2].Actions[0];
  EXPECT_EQ(tag.Message, "__update_store_label");
  // The field label is listed under the dimensions of Shop, so the payload key is marked as a
  // dimension literal. For the counter count the same list was empty.
  EXPECT_EQ(tag.dimensionLiteralKeys, std::vector<std::string>{"value"});
  const auto& shop = raw.cfg.StateMachines.at("Shop").MessagesAccepted;
  ASSERT_EQ(shop.size(), 1u);
  EXPECT_EQ(shop[0].Handlers[0].Actions[0].Operator, "");  // the default is the update's
}

// Node declares no field n and the rewrite still succeeds, so it does not check that the field
// exists on the target type.
TEST(DesugarUpdateReferenceTest, SelfTargetAndUndeclaredTarget) {
  Raw raw = Decode(R"(
state_machines:
  Node:
    reference: [{name: parent, entity: Node}, {name: ghost, entity: Missing}]
    states:
      s:
        events:
          - name: e
            actions:
              - {type: update_reference, target: parent, field: n, value: 1}
              - {type: update_reference, target: ghost, field: n, value: 1}
)");
  ASSERT_TRUE(desugarUpdateReference(raw.cfg.StateMachines, raw.order));
  const auto& node = raw.cfg.StateMachines.at("Node");
  // The slot pointing back at its own type adds the group there; an undeclared target type
  // gets nothing (reference linking reports the slot), but the emit_message is made.
  ASSERT_EQ(node.MessagesAccepted.size(), 1u);
  // The message is named after the slot, parent, and not after the entity type Node that the slot
  // points to.
  EXPECT_EQ(node.MessagesAccepted[0].Message, "__update_parent_n");
  EXPECT_EQ(node.States.at("s").Events[0].Actions.size(), 2u);
  EXPECT_EQ(node.States.at("s").Events[0].Actions[1].Message, "__update_ghost_n");
}

// One event holds five faulty actions with five different causes, followed by a sound one, to show
// that a fault does not end the walk.
TEST(DesugarUpdateReferenceTest, EveryFaultIsCollected) {
  Raw raw = Decode(R"(
state_machines:
  A:
    reference: [owner, item]
    states:
      s:
        events:
          - name: e
            actions:
              - {type: update_reference, field: n}
              - {type: update_reference, target: sender, field: n}
              - {type: update_reference, target: owner}
              - {type: update_reference, target: nope, field: n}
              - {type: update_reference, target: item, field: n}
              - {type: transition, state: s}
)");
  Status st = desugarUpdateReference(raw.cfg.StateMachines, raw.order);
  ASSERT_FALSE(st);
  // The lines come in the order of the actions. The third action yields one line, for its missing
  // field, although owner has no matching entity type either: the field is checked before the type
  // is resolved. The slot nope is not declared at all, while item is declared but neither item nor
  // Item is an entity type, hence the two different texts. The target sender has its own text and
  // is not reported as an unknown slot.
  EXPECT_EQ(st.error().Message(),
            "update_reference desugaring found 5 error(s):\n"
            "  machine \"A\", state \"s\", event \"e\": update_reference missing target\n"
            "  machine \"A\", state \"s\", event \"e\": update_reference does not support target: "
            "sender (use emit_message in handlers)\n"
            "  machine \"A\", state \"s\", event \"e\": update_reference missing field\n"
            "  machine \"A\", state \"s\", event \"e\": unknown reference slot \"nope\"\n"
            "  machine \"A\", state \"s\", event \"e\": cannot resolve entity type for reference "
            "slot \"item\"");
  // The walk went on: the failing actions left, the other one kept.
  EXPECT_EQ(raw.cfg.StateMachines.at("A").States.at("s").Events[0].Actions.size(), 1u);
}

// Sites that reach one group must agree on the operator, or an "add" would silently become
// a "set"; an omitted operator is the update's default and agrees with it.
TEST(DesugarUpdateReferenceTest, DifferentOperatorsOnOneMessageAreRefused) {
  // The %s stands inside a YAML flow mapping, so the inserted text brings its own trailing comma.
  // Inserting nothing leaves a valid mapping without an operator.
  const std::string base = R"(
state_machines:
  A:
    reference: [{name: owner, entity: B}]
    states:
      s:
        events:
          - name: first
            actions: [{type: update_reference, target: owner, field: n, operator: add, value: 1}]
      t:
        events:
          - name: second
            actions: [{type: update_reference, target: owner, field: n, %s value: 5}]
  B:
    fields:
      counters: [{name: n}]
)";
  {
    // State s is declared before t, so the site in "first" settles the operator as add and the one
    // in "second" is refused. The error is placed at the later site and names the earlier one, so
    // that both can be found.
    Raw raw = Decode(Sprintf(base, "operator: set,"));
    Status st = desugarUpdateReference(raw.cfg.StateMachines, raw.order);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "update_reference desugaring found 1 error(s):\n"
              "  machine \"A\", state \"t\", event \"second\": update_reference of field \"n\" "
              "through slot \"owner\" uses operator \"set\", but machine \"A\", state \"s\", event "
              "\"first\" updates it through message \"__update_owner_n\" with operator \"add\"");
  }
  {
    // Here the second site leaves the operator out. That agrees with add, and both sites share the
    // one group on B.
    Raw raw = Decode(Sprintf(base, ""));
    EXPECT_TRUE(desugarUpdateReference(raw.cfg.StateMachines, raw.order));
    EXPECT_EQ(raw.cfg.StateMachines.at("B").MessagesAccepted.size(), 1u);
  }
}

// The rewrite covers the actions of state events, not those of message handlers. The slot points
// back at A, so a synthetic group would have landed in the very list checked here; a size of one
// shows that none was made.
TEST(DesugarUpdateReferenceTest, HandlerActionsAreNotRewritten) {
  Raw raw = Decode(R"(
state_machines:
  A:
    reference: [{name: owner, entity: A}]
    messages_accepted:
      - message: ping
        handlers:
          - name: h
            actions: [{type: update_reference, target: owner, field: n}]
)");
  ASSERT_TRUE(desugarUpdateReference(raw.cfg.StateMachines, raw.order));
  const auto& groups = raw.cfg.StateMachines.at("A").MessagesAccepted;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].Handlers[0].Actions[0].Type, "update_reference");
}

// Through the whole compile: the rewritten action keeps the authored form and the payload
// is typed as the target field needs.
TEST(DesugarUpdateReferenceTest, CompilesIntoAnnotatedEmitMessage) {
  LoadResult r = testutil::Load(R"(
state_machines:
  Order:
    init_state: open
    reference: [{name: store, entity: Shop}]
    states:
      open:
        events:
          - name: tag
            actions: [{type: update_reference, target: store, field: label, value: vip}]
  Shop:
    init_state: s
    states: {s: {terminal: true}}
    fields:
      dimensions: [{name: label}]
)");
  ASSERT_EQ(testutil::OnlyIssue(r), "");
  const model::Config& cfg = *r.Config;
  const model::Action& a = cfg.GetStateMachine("Order")->GetState("open")->Events[0].Actions[0];
  EXPECT_EQ(a.Type, "emit_message");
  // The model refers to a message by index, so the name is looked up again to compare it.
  EXPECT_EQ(cfg.MessageNameAt(a.MessageIdx), "__update_store_label");
  EXPECT_TRUE(model::IsNone(a.Value));
  ASSERT_NE(a.AuthoredUpdateRef, nullptr);
  EXPECT_EQ(a.AuthoredUpdateRef->Target, "store");
  EXPECT_EQ(a.AuthoredUpdateRef->Field, "label");
  // The annotation keeps the operator empty, as authored, and does not fill in the default.
  EXPECT_EQ(a.AuthoredUpdateRef->Operator, "");
  EXPECT_EQ(a.AuthoredUpdateRef->Value, model::Scalar(std::string("vip")));
  ASSERT_EQ(a.Payload.size(), 1u);
  // The same value is held in two forms: the annotation has the plain text "vip", while the
  // payload has a dimension id that must be resolved through the registry to give the text back.
  EXPECT_EQ(a.Payload[0].Kind, model::ValueTypeEnum::kDimension);
  EXPECT_EQ(a.Payload[0].Taxonomy, model::PayloadKindDimension);
  EXPECT_EQ(cfg.Dimensions->Resolve(a.Payload[0].D), "vip");
  EXPECT_EQ(cfg.PayloadDimsOf(a.MessageIdx),
            std::vector<model::TaxonomyIdx>{model::PayloadKindDimension});
}

// Machine A declares no reference slots, so owner is unknown. The load puts its own prefix before
// the joined message and keeps the rest of the text whole, line breaks included.
TEST(DesugarUpdateReferenceTest, FaultStopsTheBuildWrapped) {
  LoadResult r = testutil::Load(R"(
state_machines:
  A:
    states:
      s:
        events:
          - name: e
            actions: [{type: update_reference, target: owner, field: n}]
)");
  EXPECT_EQ(testutil::OnlyIssue(r),
            "desugaring update_reference: update_reference desugaring found 1 error(s):\n"
            "  machine \"A\", state \"s\", event \"e\": unknown reference slot \"owner\"");
}

// Builds a matrix from plain numbers. Leaving keys out means no age keys at all, which differs
// from passing an empty list: then the keys are present but hold nothing, a case GroupRule relies
// on.
RawProbabilityMatrix Rows(std::vector<std::vector<double>> rows,
                          std::optional<std::vector<int64_t>> keys = std::nullopt) {
  RawProbabilityMatrix m;
  for (auto& r : rows) m.Rows.emplace_back(r.begin(), r.end());
  m.AgeKeys = std::move(keys);
  return m;
}

// Copies the rows back to plain doubles. Age keys are not part of the result, so the tests compare
// those separately.
std::vector<std::vector<double>> Plain(const RawProbabilityMatrix& m) {
  std::vector<std::vector<double>> out;
  for (const auto& r : m.Rows) out.emplace_back(r.begin(), r.end());
  return out;
}

// Covers both the matrices that collapse and the ones that must stay as they are.
TEST(DesugarProbabilitiesTest, ColumnRule) {
  struct Case {
    const char* name;
    RawProbabilityMatrix in;
    std::vector<std::vector<double>> want;
    bool keyed;
  };
  // Three rows of one entry become the row [0.2, 0.3, 0.5], and a 1x1 matrix reads the same before
  // and after. One row of two entries, or of none, is enough to block the rule. With age keys a
  // row belongs to its key, so joining rows would lose that pairing. A matrix without rows must
  // stay without rows and not turn into one empty row.
  const Case cases[] = {
      {"column", Rows({{0.2}, {0.3}, {0.5}}), {{0.2, 0.3, 0.5}}, false},
      {"one single-entry row", Rows({{1}}), {{1}}, false},
      {"mixed widths", Rows({{0.2}, {0.3, 0.5}}), {{0.2}, {0.3, 0.5}}, false},
      {"keyed stays keyed", Rows({{0.2}, {0.8}}, std::vector<int64_t>{0, 5}), {{0.2}, {0.8}}, true},
      {"empty", Rows({}), {}, false},
      {"an empty row", Rows({{0.5}, {}}), {{0.5}, {}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rule changes its argument in place and the cases are const, so it works on a copy.
    RawProbabilityMatrix m = c.in;
    desugarColumnRows(m);
    EXPECT_EQ(Plain(m), c.want);
    EXPECT_EQ(m.AgeKeys.has_value(), c.keyed);
  }
}

// Varies decision, handler count and matrix one at a time around the case that gets the row [1].
TEST(DesugarProbabilitiesTest, GroupRule) {
  struct Case {
    const char* name;
    std::string decision;
    int handlers;
    RawProbabilityMatrix in;
    std::vector<std::vector<double>> want;
    bool keyed;
  };
  // The keyed case has no rows and an empty key list; the keys must go, or one row would stand
  // beside zero keys. In the last case the authored rows are not replaced by [1], although
  // decision and handler count fit; the column rule then joins them into [0.4, 0.6].
  const Case cases[] = {
      {"stochastic, one handler, no rows", "stochastic", 1, Rows({}), {{1}}, false},
      {"empty keyed matrix loses its keys",
       "stochastic",
       1,
       Rows({}, std::vector<int64_t>{}),
       {{1}},
       false},
      {"two handlers", "stochastic", 2, Rows({}), {}, false},
      {"another decision", "first_wins", 1, Rows({}), {}, false},
      {"rows given stay, then the column rule",
       "stochastic",
       1,
       Rows({{0.4}, {0.6}}),
       {{0.4, 0.6}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawMessagesAccepted g;
    g.Decision = c.decision;
    // Default-constructed handlers are enough, as the rule depends on their number.
    g.Handlers.resize(static_cast<size_t>(c.handlers));
    g.Probabilities = c.in;
    desugarGroupProbabilities(g);
    EXPECT_EQ(Plain(g.Probabilities), c.want);
    EXPECT_EQ(g.Probabilities.AgeKeys.has_value(), c.keyed);
  }
}

// Places one shorthand at each of the three spots the walk must reach: an entity-level group, a
// state's matrix and a state-level group. The last has no decision and two handlers, which shows
// that the column rule does not depend on "stochastic".
TEST(DesugarProbabilitiesTest, EveryStateAndGroupIsVisited) {
  Raw raw = Decode(R"(
state_machines:
  A:
    messages_accepted:
      - {message: m, decision: stochastic, handlers: [{name: h}]}
    states:
      s:
        probabilities: [[0.2], [0.8]]
        messages_accepted:
          - {message: n, probabilities: [[0.5], [0.5]], handlers: [{name: h}, {name: i}]}
)");
  desugarRawProbabilities(raw.cfg.StateMachines);
  const auto& a = raw.cfg.StateMachines.at("A");
  EXPECT_EQ(Plain(a.MessagesAccepted[0].Probabilities), (std::vector<std::vector<double>>{{1}}));
  EXPECT_EQ(Plain(a.States.at("s").Probabilities), (std::vector<std::vector<double>>{{0.2, 0.8}}));
  EXPECT_EQ(Plain(a.States.at("s").MessagesAccepted[0].Probabilities),
            (std::vector<std::vector<double>>{{0.5, 0.5}}));
}

// For order_item the candidates are order_item, Order_item, Order Item and OrderItem, in that
// order; where two of them exist, the earlier one wins. CUSTOMER finds nothing because title case
// leaves the letters after the first unchanged. The last case starts with a character of more than
// one byte, which a byte-wise upper-casing would miss.
TEST(NameByCasingTest, CandidatesInOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> types;
    std::string want;
  };
  const Case cases[] = {
      {"order_item", {"OrderItem"}, "OrderItem"},
      {"order_item", {"Order Item", "OrderItem"}, "Order Item"},
      {"order_item", {"Order_item", "OrderItem"}, "Order_item"},
      {"owner", {"owner", "Owner"}, "owner"},
      {"CUSTOMER", {"Customer"}, ""},
      {"élan", {"Élan"}, "Élan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exists = [&](std::string_view n) {
      return std::find(c.types.begin(), c.types.end(), n) != c.types.end();
    };
    EXPECT_EQ(resolveNameByCasing(c.name, exists), c.want);
  }
  // White space at both ends is dropped and a run of spaces inside becomes one.
  EXPECT_EQ(titleCase("  two   words "), "Two Words");
}

}  // namespace
}  // namespace fen::load
