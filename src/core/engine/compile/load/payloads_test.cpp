/*
 * Checks how emit_message payloads become typed cells, by loading small scenarios and reading the
 * built Config back. Scenario and Emit assemble the scenario text, and ActionOf, Keys and Kinds
 * pick out the compiled action, the message's key list and the kind code per key. The cases cover
 * cell types, the key list that emit sites of one message share, the errors for bad or conflicting
 * values, and the numbering of messages, keys and dimension literals. One test calls buildPayload
 * directly on a bare Config, because a failed call must be inspected for the keys it left behind.
 */
#include "core/engine/compile/load/payloads.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/compile/load/convert_testutil.h"
#include "core/engine/model/timing.h"

namespace fen::load {
namespace {

using testutil::Load;
using testutil::OnlyIssue;

// Entity type A sends from state s; each entry of events is one event's action list.
std::string Scenario(const std::vector<std::string>& events) {
  // Machine A refers to itself through owner, so one machine is enough to send and receive. The
  // taxonomies are numbered tier 0 and color 1, and "01" is quoted so that it stays text and
  // differs from the number 1. The field d is a dimension, tier a taxonomy field and n a counter,
  // which gives self references one field of each kind.
  std::string out = R"(
taxonomy:
  tier: {distribution: {bronze: 0.5, "01": 0.5}}
  color: {options: [red, blue]}
state_machines:
  A:
    init_state: s
    reference: [{name: owner, entity: A}]
    fields:
      taxonomy: [{name: tier}]
      counters: [{name: n}]
      dimensions: [{name: d}]
    states:
      s:
        events:
)";
  // Events are named by position, e0, e1 and so on, and the expected error texts rely on these
  // names. The literal indentation must match the depth of the events key above, or the text no
  // longer parses as its list.
  for (size_t i = 0; i < events.size(); ++i) {
    out +=
        "          - name: e" + std::to_string(i) + "\n            actions: [" + events[i] + "]\n";
  }
  return out;
}

// Builds one action as a flow mapping on a single line, so it fits between the brackets that
// Scenario writes. The payload is pasted in unquoted, so its text is read as YAML.
std::string Emit(const std::string& payload, const std::string& message = "m") {
  return "{type: emit_message, target: owner, message: " + message + ", payload: " + payload + "}";
}

// The first action of the event at that position in state s. The at calls throw on a missing event
// or action instead of reading past the end.
const model::Action& ActionOf(const LoadResult& r, size_t event) {
  return r.Config->GetStateMachine("A")->GetState("s")->Events.at(event).Actions.at(0);
}

// The message must be registered in the loaded Config, since the find result is used without a
// check for a miss.
std::vector<std::string> Keys(const LoadResult& r, std::string_view message = "m") {
  return r.Config->PayloadKeysOf(r.Config->MessageNameIndex.find(message)->second);
}

// Kind codes as plain numbers, parallel to Keys: -1 is numeric, -3 is a dimension, and 0 or more
// is the index of a taxonomy. The same precondition on the message holds as for Keys.
std::vector<int64_t> Kinds(const LoadResult& r, std::string_view message = "m") {
  std::vector<int64_t> out;
  for (model::TaxonomyIdx k :
       r.Config->PayloadDimsOf(r.Config->MessageNameIndex.find(message)->second)) {
    out.push_back(k.value());
  }
  return out;
}

TEST(PayloadsTest, KeysInAuthoredOrderAndCellsByType) {
  // The keys are deliberately not in alphabetical order, so a sorted key list would fail the first
  // check. The unquoted 01 would become 1 if it were read as a number, and tier has no such value.
  LoadResult r =
      Load(Scenario({Emit("{b: 3, a: 2.5, c: {taxonomy: tier, value: 01}, e: self.d, "
                          "f: self.tier, g: self.n}")}));
  ASSERT_EQ(OnlyIssue(r), "");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"b", "a", "c", "e", "f", "g"}));
  // tier is taxonomy 0; "01" is its second value, matched as written.
  EXPECT_EQ(Kinds(r), (std::vector<int64_t>{-1, -1, 0, -3, 0, -1}));
  const model::Action& a = ActionOf(r, 0);
  ASSERT_EQ(a.Payload.size(), 6u);
  using VT = model::ValueTypeEnum;
  // An integer and a float keep their own value types, though both carry the numeric kind code.
  EXPECT_EQ(a.Payload[0].Kind, VT::kInt);
  EXPECT_EQ(a.Payload[0].I, 3);
  EXPECT_EQ(a.Payload[0].Taxonomy, model::PayloadKindNumeric);
  EXPECT_EQ(a.Payload[1].Kind, VT::kFloat);
  EXPECT_EQ(a.Payload[1].F, 2.5);
  EXPECT_EQ(a.Payload[2].Kind, VT::kInt);
  EXPECT_EQ(a.Payload[2].Taxonomy, model::TaxonomyIdx{0});
  EXPECT_EQ(a.Payload[2].I, 1);
  // Self references: the cell has the field's kind, filled when the message is sent.
  EXPECT_EQ(a.Payload[3].Kind, VT::kDimension);
  EXPECT_EQ(a.Payload[4].Kind, VT::kInt);
  ASSERT_EQ(a.PayloadSelfRefs.size(), 3u);
  const model::StateMachine& sm = *r.Config->GetStateMachine("A");
  // Slots are positions in the message's key list. The literals b, a and c take 0 to 2, so the
  // self references e, f and g are 3, 4 and 5, listed in that order.
  const int64_t slots[] = {3, 4, 5};
  const char* fields[] = {"d", "tier", "n"};
  const int64_t kinds[] = {-3, 0, -1};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a.PayloadSelfRefs[i].PayloadSlot.value(), slots[i]);
    EXPECT_EQ(sm.FieldAt(a.PayloadSelfRefs[i].FieldIdx)->Name, fields[i]);
    EXPECT_EQ(a.PayloadSelfRefs[i].Taxonomy.value(), kinds[i]);
  }
}

// A key that an earlier site does not send has a cell there, but one that no condition
// reads as a value: not taxonomy 0, which is a real value.
TEST(PayloadsTest, SitesShareOneKeyListAndUnsentCellsReadAsNothing) {
  // The sites are converted in event order and the key list grows with them: x after the first, x
  // and y after the second, then x, y and z. The second site writes y before x, yet x keeps
  // position 0 because it was registered earlier.
  LoadResult r = Load(Scenario(
      {Emit("{x: 1}"), Emit("{y: {taxonomy: tier, value: bronze}, x: 2}"), Emit("{z: 4}")}));
  ASSERT_EQ(OnlyIssue(r), "");
  EXPECT_EQ(Keys(r), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(Kinds(r), (std::vector<int64_t>{-1, 0, -1}));
  // A payload is as long as the key list was when its site was built. The first site therefore
  // keeps one cell although the message ends with three keys.
  EXPECT_EQ(ActionOf(r, 0).Payload.size(), 1u);
  ASSERT_EQ(ActionOf(r, 1).Payload.size(), 2u);
  const model::Action& third = ActionOf(r, 2);
  ASSERT_EQ(third.Payload.size(), 3u);
  // The third site sends only z, so positions 0 and 1 are filled with the absent marker to keep z
  // at its shared position 2.
  for (size_t unsent : {0u, 1u}) {
    EXPECT_EQ(third.Payload[unsent].Taxonomy, model::kPayloadCellAbsent);
    EXPECT_NE(third.Payload[unsent].Taxonomy, model::TaxonomyIdx{0});
  }
  EXPECT_EQ(third.Payload[2].I, 4);
  EXPECT_EQ(third.Payload[2].Taxonomy, model::PayloadKindNumeric);
}

// The first site to type a key fixes its kind, and a later site must match it. Each case has two
// events, so a conflict is found while e1 is converted and the error names e1.
TEST(PayloadsTest, EmitSitesMustAgree) {
  struct Case {
    const char* name;
    std::vector<std::string> events;
    std::string want;  // the later site's error after its location; "" when they agree
  };
  // For a clash between number and category the message names the category first whichever site
  // came first, so both orders are tried. For two taxonomies the earlier one is named first.
  const Case cases[] = {
      {"int and float are both numeric", {Emit("{k: 3}"), Emit("{k: 3.5}")}, ""},
      {"one taxonomy twice",
       {Emit("{k: {taxonomy: tier, value: bronze}}"), Emit("{k: self.tier}")},
       ""},
      {"number then category",
       {Emit("{k: 1}"), Emit("{k: {taxonomy: color, value: red}}")},
       "payload key \"k\" for message \"m\" is categorical (dimension \"color\") at one emit "
       "site but numeric/non-categorical at another"},
      {"category then number",
       {Emit("{k: {taxonomy: tier, value: bronze}}"), Emit("{k: 1}")},
       "payload key \"k\" for message \"m\" is categorical (dimension \"tier\") at one emit site "
       "but numeric/non-categorical at another"},
      {"two taxonomies",
       {Emit("{k: {taxonomy: tier, value: bronze}}"), Emit("{k: {taxonomy: color, value: red}}")},
       "payload key \"k\" for message \"m\" has conflicting dimensions across emit sites: \"tier\" "
       "vs \"color\""},
      {"dimension and number",
       {Emit("{k: self.d}"), Emit("{k: 1}")},
       "payload key \"k\" for message \"m\" is a dimension at one emit site but a different type "
       "at another"},
      {"other messages do not meet", {Emit("{k: self.d}", "m"), Emit("{k: 1}", "other")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string issue = OnlyIssue(Load(Scenario(c.events)));
    // The machine name appears twice because the location prefix and the inner error both carry
    // it.
    EXPECT_EQ(issue, c.want.empty()
                         ? ""
                         : "machine \"A\", state \"s\", event \"e1\": machine \"A\": " + c.want);
  }
}

// Each value is the only payload entry of the only event, so every error has the same prefix,
// ending in the key k, and the table needs only the tail.
TEST(PayloadsTest, ValueFaults) {
  struct Case {
    std::string value;
    std::string want;
  };
  // A text counts as a self reference only with the dot: "self." looks up an empty field name,
  // while "self" is an ordinary unsupported string. All that follows the first dot is one field
  // name, so "self.a.b" looks for "a.b". In the last case the number 1 is matched as the text "1",
  // which is not the declared value "01".
  const Case cases[] = {
      {"hello", "unsupported payload value type string \"hello\""},
      {"self.", "self.: field \"\" not found on machine \"A\""},
      {"self", "unsupported payload value type string \"self\""},
      {"true", "unsupported payload value type bool"},
      {"[1, 2]", "unsupported payload value type []interface {}"},
      {"~", "unsupported payload value type <nil>"},
      {"self.nope", "self.nope: field \"nope\" not found on machine \"A\""},
      {"self.a.b", "self.a.b: field \"a.b\" not found on machine \"A\""},
      {"{taxonomy: tier}", "map payload value must have both 'taxonomy' and 'value' keys"},
      {"{taxonomy: '', value: x}", "payload taxonomy must be a non-empty dimension name, got "},
      {"{taxonomy: 3, value: x}", "payload taxonomy must be a non-empty dimension name, got 3"},
      {"{taxonomy: size, value: x}", "payload references unknown taxonomy \"size\""},
      {"{taxonomy: tier, value: gold}", "taxonomy \"tier\" has no value \"gold\""},
      {"{taxonomy: tier, value: 1}", "taxonomy \"tier\" has no value \"1\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(
        OnlyIssue(Load(Scenario({Emit("{k: " + c.value + "}")}))),
        "machine \"A\", state \"s\", event \"e0\": machine \"A\": payload key \"k\": " + c.want);
  }
  // Other keys of a categorical mapping are ignored.
  EXPECT_EQ(OnlyIssue(Load(Scenario({Emit("{k: {taxonomy: tier, value: bronze, note: x}}")}))), "");
}

// Keys registered before a failing key stay registered: the build stops anyway, but the
// tables stay consistent (one kind per key).
TEST(PayloadsTest, BuildPayloadRegistersKeysBeforeTyping) {
  // The loaded scenario only supplies a state machine to pass in. The payload is built into the
  // separate empty Config below, so its key tables start with nothing registered.
  LoadResult loaded = Load(Scenario({Emit("{k: 1}")}));
  ASSERT_EQ(OnlyIssue(loaded), "");
  const model::StateMachine& a = *loaded.Config->GetStateMachine("A");
  model::Config cfg;
  model::DimensionRegistry dims;
  const model::MessageIdx m{0};
  // Gives message index 0 a name, since buildPayload is called here without the loading steps that
  // would register it.
  cfg.MessageNames = {"m"};
  authoring::NameMap<authoring::Value> payload{{"a", authoring::Value::Int(1)},
                                               {"b", authoring::Value::String("bad")}};
  Result<BuiltPayload> got = buildPayload(cfg, dims, m, payload, {}, a);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "payload key \"b\": unsupported payload value type string \"bad\"");
  EXPECT_EQ(cfg.PayloadKeysOf(m), (std::vector<std::string>{"a", "b"}));
  // Key a was typed before b failed, so it has its numeric code. Key b has been registered but not
  // typed, so its code is still the unseen one, and the two lists stay equally long.
  EXPECT_EQ(cfg.PayloadDimsOf(m),
            (std::vector<model::TaxonomyIdx>{model::PayloadKindNumeric, model::PayloadKindUnseen}));

  // Without a declared order the keys come sorted; a dimension literal is interned.
  model::Config fresh;
  fresh.MessageNames = {"m"};
  authoring::NameMap<authoring::Value> lit{{"value", authoring::Value::Int(7)},
                                           {"a", authoring::Value::Int(1)}};
  // Naming the key "value" here makes its integer 7 a dimension literal, interned as the text "7".
  // Without this it would be a numeric cell like a.
  const std::vector<std::string> dim_keys{"value"};
  Result<BuiltPayload> ok = buildPayload(fresh, dims, m, lit, {}, a, dim_keys);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(fresh.PayloadKeysOf(m), (std::vector<std::string>{"a", "value"}));
  // Sorting puts a at 0 and value at 1, so the interned cell is at position 1.
  EXPECT_EQ(ok->Cells[1].Kind, model::ValueTypeEnum::kDimension);
  EXPECT_EQ(dims.Resolve(ok->Cells[1].D), "7");
}

// Across entity types and handlers: message numbers follow first mention with every event
// converted before any handler, entity types in declared order (Zed before Abe); a key that
// only a handler's bracket reads is registered last and settles as numeric; literals enter the
// dimension registry in conversion order, conditions before actions.
TEST(PayloadsTest, NumberingAcrossEntityTypesAndHandlers) {
  // Three orders are set against each other here: Zed is declared before Abe though it sorts after
  // it, the handler is written above the states though it is converted after them, and Abe's reply
  // lists c before b though b is already registered.
  const std::string text = R"(type: fenwold_scenario
name: t
taxonomy:
  tier: {options: [bronze, silver]}
catalog:
  bins: [{label: a}, {label: b}]
state_machines:
  Zed:
    init_state: wait
    reference: [{name: peer, entity: Abe}]
    fields:
      dimensions: [{name: tag}]
    states:
      wait:
        events:
          - name: send
            conditions: [{field: tag, operator: is, value: blue}]
            actions:
              - {type: emit_message, target: peer, message: beta, payload: {b: 1, a: {taxonomy: tier, value: silver}}}
              - {type: update, field: tag, value: red}
  Abe:
    init_state: idle
    reference: [{name: peer, entity: Zed}]
    fields:
      catalog: [{name: bin, func: random, source: bins}]
      families: [{name: stock, family: bins, init: 0}]
    messages_accepted:
      - message: beta
        handlers:
          - name: h
            actions: [{type: update, field: 'stock[payload.q]', value: 1}]
    states:
      idle:
        events:
          - name: reply
            actions:
              - {type: emit_message, target: peer, message: alpha}
              - {type: emit_message, target: peer, message: beta, payload: {c: 2.5, b: 3}}
)";
  LoadResult r = LoadConfig(BytesSource{NewSourceBuffer(text, "")});
  ASSERT_EQ(OnlyIssue(r), "");
  const model::Config& cfg = *r.Config;
  EXPECT_EQ(cfg.StateMachines[0]->Name, "Zed");
  // Zed's event mentions beta first, so beta is 0. Abe's reply then adds alpha as 1, and its own
  // beta action reuses 0.
  EXPECT_EQ(cfg.MessageNames, (std::vector<std::string>{"beta", "alpha"}));
  // Zed's send registers b and a, Abe's reply adds c, and the handler's stock[payload.q] adds q.
  // No site sends q, so nothing else gives it a kind.
  EXPECT_EQ(Keys(r, "beta"), (std::vector<std::string>{"b", "a", "c", "q"}));
  EXPECT_EQ(Kinds(r, "beta"), (std::vector<int64_t>{-1, 0, -1, -1}));

  const auto& zed = cfg.GetStateMachine("Zed")->GetState("wait")->Events[0];
  const auto& abe = cfg.GetStateMachine("Abe")->GetState("idle")->Events[0];
  EXPECT_EQ(zed.Actions[0].Payload.size(), 2u);
  // Abe's cells follow the shared order b, a, c rather than its own text. The handler's q comes
  // later and does not lengthen them.
  ASSERT_EQ(abe.Actions[1].Payload.size(), 3u);
  EXPECT_EQ(abe.Actions[1].Payload[1].Taxonomy, model::kPayloadCellAbsent);  // a: not sent here
  EXPECT_EQ(abe.Actions[1].Payload[2].F, 2.5);

  EXPECT_EQ(cfg.Dimensions->Resolve(zed.Conditions[0].DimValue), "blue");
  // The literal blue comes from the condition and red from an action of the same event, so blue
  // must get the lower number.
  EXPECT_EQ(cfg.Dimensions->Lookup("blue"), model::DimensionIdx{1});
  EXPECT_EQ(cfg.Dimensions->Lookup("red"), model::DimensionIdx{2});
  // The fingerprint must match the one computed from the exact source text, not from the converted
  // model.
  EXPECT_EQ(cfg.ConfigFingerprint, model::ConfigFingerprint(text));
}

}  // namespace
}  // namespace fen::load
