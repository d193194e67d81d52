/*
 * Feeds YAML text to the scenario decoder and checks either the decoded record or the exact error
 * text. One large scenario covers the successful forms, and tables of small documents cover the
 * failures. Two outcomes of a bad document are kept apart throughout: problems that are gathered
 * and listed together with their lines, and a message from a block's own decoder that ends the
 * decoding and stands alone. Further tests pin the authored key orders under aliases and merge
 * keys, call the decoder directly on a parsed tree or a hand-built node, and cap the size of the
 * records.
 */
#include "core/engine/model/authoring/authoring.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fen::authoring {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// The error text of decoding text, or "" when it decodes.
std::string DecodeError(std::string_view text) {
  Result<RawConfig> got = UnmarshalRawConfig(text);
  return got ? "" : got.error().Message();
}

// EXPECT is used because ASSERT needs a function that returns void. A failed decode is recorded
// and the test goes on with an empty RawConfig. The streamed error() is evaluated just when the
// check fails, so it is not called on a good result.
RawConfig MustDecode(std::string_view text) {
  Result<RawConfig> got = UnmarshalRawConfig(text);
  EXPECT_TRUE(got.has_value()) << got.error().Message();
  return got ? *std::move(got) : RawConfig{};
}

// Many values here are chosen to make a shortcut visible. Keys stand out of alphabetical order (b
// before a, late before early, zeta before alpha) so that an authored order differs from a sorted
// one. Several blocks appear in both their short and their long form, such as the references store
// and {name: friend, entity: Customer}. Changing a value means tracing it to its check in
// EveryBlock.
constexpr std::string_view kScenario = R"(type: fenwold_scenario
name: shop
message_cascade_depth: 4
default_turns: 50
metadata:
  display_name: Shop
  tags: [retail, demo]
timing:
  turn_duration: 1h
scheduling:
  clock: event
taxonomy:
  color:
    distribution: {b: 0.5, a: 0.5}
    lookups: {x: c, y: a, z: [1]}
    weights: {a: 2.9, d: text}
    options: [o1]
  size:
    dependency: color
    weights: {}
    nested_distributions:
      b: {s: 1}
      a: {m: 1}
catalog:
  items:
    - {sku: 1, label: one}
  remote: {file: items.jsonl}
policy_tables:
  churn:
    policies:
      late: [[1, 0]]
      early: {3: [0, 1], 0: [1, 0], 1: [0.5, 0.5], 01: [0.2, 0.8]}
assets:
  photos: {prefix: p, format: png, width: 10, height: 20, count: 3}
state_machines:
  Customer:
    load_file: customers.csv
    spawn: {seed: 5, probability: 0}
    reference: [store, {name: friend, entity: Customer}]
    collections: [{name: orders, entity: Order}]
    passive: true
    init_state: idle
    fields:
      counters: [{name: visits, init: 0}]
      measures: [{name: spend, func: normal, init: [1, 2]}]
      timestamp: [{name: seen, on: enter, state: idle}]
    messages_accepted:
      - message: ping
        handlers:
          - name: reply
            actions: [{type: send, message: pong, references: {origin: sender}}]
    states:
      idle:
        description: waiting
        dwell: forever
        probabilities: [[0.5, 0.5]]
        events:
          - name: buy
            conditions: [{field: visits, operator: gt, value: 2, lag: 1}]
            actions:
              - type: send
                message: order
                delay: 2
                payload: {zeta: 1, alpha: two}
                dwell: {dist: uniform, min: 1, max: 3}
                references:
                  shop: {source: self.store, bound: strict}
                  buyer: sender
      gone:
        terminal: true
        dwell:
)";

// Reads the whole of kScenario once. The ASSERT before an optional is opened matters:
// dereferencing an empty one is undefined, so the test has to stop there instead of going on.
TEST(DecodeScenario, EveryBlock) {
  RawConfig c = MustDecode(kScenario);
  EXPECT_EQ(c.Type, "fenwold_scenario");
  EXPECT_EQ(c.MessageCascadeDepth, 4);
  EXPECT_EQ(c.DefaultTurns, 50);
  ASSERT_TRUE(c.Metadata.has_value());
  EXPECT_EQ(c.Metadata->DisplayName, "Shop");
  EXPECT_THAT(c.Metadata->Tags, ElementsAre("retail", "demo"));
  ASSERT_TRUE(c.Timing.has_value());
  EXPECT_EQ(c.Timing->TurnDuration, "1h");
  ASSERT_TRUE(c.Scheduling.has_value());
  EXPECT_EQ(c.Scheduling->Clock, "event");

  // color names a three times: in the distribution, as the value of lookup y and as a weight key.
  // ValueOrder() lists it once, at its first place, so the later two add nothing.
  const TaxonomyDefinition& color = c.Taxonomy.at("color");
  // The decoded map iterates by key, a before b, although the text has b first. The authored order
  // can be had from ValueOrder() alone.
  EXPECT_THAT(color.Distribution, ElementsAre(Pair("a", 0.5), Pair("b", 0.5)));
  // Weights are whole numbers: 2.9 is cut to 2, and a text such as the one under d counts as 0.
  // Neither is reported as a problem, since MustDecode expects a clean decode.
  EXPECT_THAT(color.Weights, ElementsAre(Pair("a", 2), Pair("d", 0)));
  EXPECT_THAT(color.Options, ElementsAre("o1"));
  // Distribution keys, then lookup values (a list gives an empty text), then weight keys.
  EXPECT_THAT(color.ValueOrder(), ElementsAre("b", "a", "c", "", "d"));
  EXPECT_THAT(color.LookupKeyOrder(), ElementsAre("x", "y", "z"));
  EXPECT_EQ(color.Lookups.at("x").AsString(), "c");
  const TaxonomyDefinition& size = c.Taxonomy.at("size");
  EXPECT_EQ(size.Dependency, "color");
  // The outer keys keep their authored order, b then a, and ValueOrder() walks the inner
  // distributions in that same order. That is why s, found under b, comes before m.
  EXPECT_THAT(size.ConditionalKeyOrder(), ElementsAre("b", "a"));
  EXPECT_THAT(size.ValueOrder(), ElementsAre("s", "m"));
  EXPECT_TRUE(size.Weights.empty());

  // The two catalog forms fill different fields. An inline list goes to Entries, where sku stays
  // an integer, and a {file: ...} mapping goes to File.
  ASSERT_EQ(c.Catalog.at("items").Entries.size(), 1u);
  EXPECT_EQ(c.Catalog.at("items").Entries[0].at("sku").AsInt(), 1);
  EXPECT_EQ(c.Catalog.at("remote").File, "items.jsonl");

  const RawPolicyTable& churn = c.PolicyTables.at("churn");
  EXPECT_THAT(churn.PolicyOrder(), ElementsAre("late", "early"));
  // A matrix written as a plain list of rows has no age keys at all, which is different from
  // having an empty list of them.
  EXPECT_FALSE(churn.Policies.at("late").AgeKeys.has_value());
  const RawProbabilityMatrix& early = churn.Policies.at("early");
  // Sorted by age key; 1 and 01 are equal keys and keep their authored order.
  ASSERT_TRUE(early.AgeKeys.has_value());
  EXPECT_THAT(*early.AgeKeys, ElementsAre(0, 1, 1, 3));
  // Rows move together with their keys. The text has 3, 0, 1, 01, so the row written first ends up
  // last, and the differing rows at positions 1 and 2 show that key 1 still comes before 01.
  ASSERT_EQ(early.Rows.size(), 4u);
  EXPECT_THAT(early.Rows[1], ElementsAre(0.5, 0.5));
  EXPECT_THAT(early.Rows[2], ElementsAre(0.2, 0.8));
  EXPECT_THAT(early.Rows[3], ElementsAre(0, 1));

  EXPECT_EQ(c.Assets.at("photos").Count, 3);

  const RawStateMachine& m = c.StateMachines.at("Customer");
  EXPECT_EQ(m.LoadFile, "customers.csv");
  ASSERT_TRUE(m.Spawn.has_value());
  EXPECT_EQ(m.Spawn->Seed, 5);
  ASSERT_TRUE(m.Spawn->Probability.has_value());  // an explicit 0 is kept
  // A bare string in a reference list is short for a slot with just a name, so store has an empty
  // Entity while friend has the one written in its mapping.
  EXPECT_THAT(m.References.Names(), ElementsAre("store", "friend"));
  EXPECT_EQ(m.References[0].Entity, "");
  EXPECT_EQ(m.References[1].Entity, "Customer");
  EXPECT_EQ(m.Collections.at(0).Entity, "Order");
  EXPECT_TRUE(m.Passive);
  EXPECT_EQ(m.Fields.Counters.at(0).Init.AsInt(), 0);
  // Init accepts a value of any form: a number for the counter above, a list here, which Sprint
  // prints with blanks between its items.
  EXPECT_EQ(Sprint(m.Fields.Measures.at(0).Init), "[1 2]");
  EXPECT_EQ(m.Fields.Timestamp.at(0).On, "enter");
  const RawAction& reply = m.MessagesAccepted.at(0).Handlers.at(0).Actions.at(0);
  // The reference is written as the plain text sender. That short form fills Source, the same
  // field that the mapping form sets with its source key.
  EXPECT_EQ(reply.References.at("origin").Source, "sender");

  const RawState& idle = m.States.at("idle");
  ASSERT_TRUE(idle.Dwell.has_value());
  // The scalar form of dwell has no parameters, and its word is stored as the name of the
  // distribution. The mapping form further down fills the same Dist field from its dist key.
  EXPECT_EQ(idle.Dwell->Dist, "forever");
  EXPECT_THAT(idle.Probabilities.Rows, ElementsAre(ElementsAre(0.5, 0.5)));
  const RawEvent& buy = idle.Events.at(0);
  EXPECT_EQ(buy.Conditions.at(0).Value.AsInt(), 2);
  EXPECT_EQ(buy.Conditions.at(0).Lag, 1);
  const RawAction& send = buy.Actions.at(0);
  EXPECT_EQ(send.Delay, 2);
  // The payload's own order is checked here, because a lookup by key, as on the next line, would
  // also pass if zeta and alpha had changed places.
  EXPECT_THAT(send.PayloadOrder(), ElementsAre("zeta", "alpha"));
  EXPECT_EQ(send.Payload.at("alpha").AsString(), "two");
  ASSERT_TRUE(send.Dwell.has_value());
  EXPECT_EQ(send.Dwell->Dist, "uniform");
  EXPECT_EQ(send.Dwell->Min, 1);
  // mean is not in the dwell mapping, so it has no value. An optional tells this apart from a mean
  // that was written as 0.
  EXPECT_FALSE(send.Dwell->Mean.has_value());
  EXPECT_EQ(send.References.at("shop").Source, "self.store");
  EXPECT_EQ(send.References.at("shop").Bound, "strict");
  EXPECT_EQ(send.References.at("buyer").Source, "sender");

  const RawState& gone = m.States.at("gone");
  EXPECT_TRUE(gone.Terminal);
  EXPECT_FALSE(gone.Dwell.has_value());  // a dwell key with no value
}

// In blocks without a decoder of their own, an unknown key, a wrong form or a repeated key adds
// one line to a list and decoding goes on. The list is joined under one header at the end. The
// lines count from 1 within the case's text: in the first case the misspelt key is the fifth line.
TEST(DecodeScenario, ProblemsOfPlainBlocksAreGatheredWithTheirLines) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  const Case cases[] = {
      {"state_machines:\n  A:\n    states:\n      s:\n        descripton: x\n",
       "yaml: unmarshal errors:\n  line 5: field descripton not found in type authoring.RawState"},
      {"metadata:\n  title: x\n",
       "yaml: unmarshal errors:\n  line 2: field title not found in type model.Metadata"},
      {"Name: x\n",
       "yaml: unmarshal errors:\n  line 1: field Name not found in type authoring.RawConfig"},
      {"default_turns: many\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `many` into int64"},
      {"state_machines: [a]\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into "
       "map[string]authoring.RawStateMachine"},
      {"state_machines:\n  A:\n    states:\n      s: {}\n      s: {}\n",
       "yaml: unmarshal errors:\n  line 5: mapping key \"s\" already defined at line 4"},
      {"hello\n",
       "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `hello` into "
       "authoring.RawConfig"},
      // Several problems of one document, in document order; a wrong form inside an action
      // (a block with its own decoder) joins the list.
      {"name: [x]\n"
       "state_machines:\n"
       "  A:\n"
       "    spawn: {seed: x}\n"
       "    states:\n"
       "      s:\n"
       "        events:\n"
       "          - name: e\n"
       "            actions: [{type: set, delay: soon}]\n"
       "        wat: 1\n",
       "yaml: unmarshal errors:\n"
       "  line 1: cannot unmarshal !!seq into string\n"
       "  line 4: cannot unmarshal !!str `x` into int64\n"
       "  line 9: cannot unmarshal !!str `soon` into int64\n"
       "  line 10: field wat not found in type authoring.RawState"},
      {"taxonomy:\n  t:\n    distribution: [a]\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!seq into map[string]float64"},
      {"policy_tables:\n  p:\n    policies: {a: [x]}\n",
       "yaml: unmarshal errors:\n  line 3: cannot unmarshal !!str `x` into []float64"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.yaml), c.want) << c.yaml;
}

// A block with its own decoder words its errors itself, and such an error ends the decoding. The
// text has no common header in front. Where the header does show up, it comes from an inner decode
// whose message was wrapped, as in "reference: decoding map entry: ...".
TEST(DecodeScenario, BlockDecoderMessagesStopDecoding) {
  struct Case {
    std::string yaml;  // placed under an entity type A, or at the root when it starts so
    std::string want;
  };
  const std::string sm = "state_machines:\n  A:\n";
  const std::string action = sm + "    states:\n      s:\n        events:\n          - actions:\n";
  // Some cases rest on details of the single decoders. In the alias case the root key x is unknown
  // too, but that gathered problem gives way to the reference message. With both mode and kind
  // unknown, the first one is named. The references of an action print the node kind as a number,
  // 8 for a scalar and 2 for a sequence, and reject an empty value, whereas an empty reference
  // list of a state machine is accepted in NullBlocksAndKeyCase.
  const Case cases[] = {
      // Reference lists.
      {sm + "    reference: store\n", "reference: expected a sequence, got a scalar node"},
      {sm + "    reference: {a: b}\n", "reference: expected a sequence, got a mapping node"},
      {"x: &s store\n" + sm + "    reference: [*s]\n",
       "reference: expected a string or a mapping, got a alias node"},
      {sm + "    reference: [[a]]\n",
       "reference: expected a string or a mapping, got a sequence node"},
      {sm +
           "    reference:\n      - name: a\n        entity: B\n        mode: x\n        kind: y\n",
       "reference: unknown field \"mode\" (line 6)"},
      {sm + "    reference: [{entity: B}]\n", "reference: map entry missing 'name' field"},
      {sm + "    reference: [{name: [a]}]\n",
       "reference: decoding map entry: yaml: unmarshal errors:\n"
       "  line 3: cannot unmarshal !!seq into string"},
      // Dwell blocks.
      {sm + "    states:\n      s:\n        dwell: 5\n",
       "dwell: scalar form must be 'forever', got \"5\" (use a mapping for distributions)"},
      {sm + "    states:\n      s:\n        dwell: {dist: fixed, Value: 1}\n",
       "dwell: unknown field \"Value\" (line 5)"},
      // Actions and their references.
      {action + "              - {type: set, valu: 1}\n",
       "action: unknown field \"valu\" (line 7)"},
      {action + "              - type: send\n                references:\n",
       "references: expected a mapping, got 8"},
      {action + "              - type: send\n                references: [a]\n",
       "references: expected a mapping, got 2"},
      {action + "              - type: send\n                references: {a: [x]}\n",
       "references[a]: unexpected YAML node kind 2"},
      {action + "              - type: send\n                references: {a: {src: x}}\n",
       "references[a]: reference spec: unknown field \"src\" (line 8)"},
      {action + "              - type: send\n                references: {a: {bound: [x]}}\n",
       "references[a]: yaml: unmarshal errors:\n  line 8: cannot unmarshal !!seq into string"},
      // Catalogs.
      {"catalog:\n  c: items.jsonl\n",
       "catalog: expected a sequence (inline entries) or a mapping ({file: path}), got a scalar "
       "node"},
      {"catalog:\n  c: {file: ''}\n", "catalog file reference: 'file' key is empty"},
      {"catalog:\n  c: {path: x}\n", "catalog: unknown field \"path\" (line 2)"},
      {"catalog:\n  c: {file: [x]}\n",
       "catalog file reference: yaml: unmarshal errors:\n"
       "  line 2: cannot unmarshal !!seq into string"},
      // Probability matrices.
      {sm + "    states:\n      s:\n        probabilities: {1.5: [1]}\n",
       "probabilities: age key \"1.5\" is not an integer"},
      {sm + "    states:\n      s:\n        probabilities: {2: {a: 1}}\n",
       "probabilities: row for age key 2: yaml: unmarshal errors:\n"
       "  line 5: cannot unmarshal !!map into []float64"},
      {sm + "    states:\n      s:\n        probabilities: uniform\n",
       "probabilities: expected a sequence of rows or a mapping of {age: row}, got a scalar node"},
      // Taxonomies and policy tables.
      {"taxonomy:\n  t:\n    distribution: {a: 1}\n    Type: x\n",
       "taxonomy: unknown field \"Type\" (line 4)"},
      {"policy_tables:\n  p:\n    rows: []\n", "policy_table: unknown field \"rows\" (line 3)"},
      // Problems gathered before a block decoder's message are not reported.
      {"name: [x]\nwat: 1\n" + sm + "    reference: store\n",
       "reference: expected a sequence, got a scalar node"},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeError(c.yaml), c.want) << c.yaml;
}

// The form decides whether AgeKeys has a value: a list leaves it unset and a mapping sets it, even
// when the mapping is empty. Keys are sorted as numbers and blanks around them are ignored, so ' 7
// ' and -1 become -1, 7.
TEST(DecodeBlocks, ProbabilityMatrixForms) {
  struct Case {
    std::string yaml;
    bool keyed;
    std::vector<int64_t> keys;
    size_t rows;
  };
  const Case cases[] = {
      {"[[1], [0.5, 0.5]]", false, {}, 2},
      {"[]", false, {}, 0},
      {"{3: [1], 0: [1], 1: [1]}", true, {0, 1, 3}, 3},
      {"{' 7 ': [1], -1: [1]}", true, {-1, 7}, 2},
      {"{}", true, {}, 0},
  };
  for (const Case& c : cases) {
    RawConfig cfg = MustDecode(
        "state_machines:\n  A:\n    states:\n      s:\n        probabilities: " + c.yaml + "\n");
    const RawProbabilityMatrix& m = cfg.StateMachines["A"].States["s"].Probabilities;
    EXPECT_EQ(m.AgeKeys.has_value(), c.keyed) << c.yaml;
    // The EXPECT above does not end the test, so this guard keeps an unset optional from being
    // dereferenced after a mismatch.
    if (m.AgeKeys) {
      EXPECT_EQ(*m.AgeKeys, c.keys) << c.yaml;
    }
    EXPECT_EQ(m.Rows.size(), c.rows) << c.yaml;
  }
  // A probabilities key with no value is neither form: AgeKeys stays unset, while the empty
  // mapping in the table sets it.
  RawConfig null_rows =
      MustDecode("state_machines:\n  A:\n    states:\n      s:\n        probabilities:\n");
  EXPECT_FALSE(null_rows.StateMachines["A"].States["s"].Probabilities.AgeKeys.has_value());

  RawProbabilityMatrix keyed;
  keyed.Rows = {{1, 0}, {0.5, 0.5}, {0, 1}};
  // There are three rows but two keys. The keyed form is written by key, so the output pairs 0 and
  // 10 with the first two rows and the third does not appear. Once the keys are reset, the list
  // form writes all three.
  keyed.AgeKeys = std::vector<int64_t>{0, 10};
  EXPECT_EQ(Sprint(keyed.MarshalYAML()), "map[0:[1 0] 10:[0.5 0.5]]");
  keyed.AgeKeys.reset();
  EXPECT_EQ(Sprint(keyed.MarshalYAML()), "[[1 0] [0.5 0.5] [0 1]]");
}

TEST(DecodeBlocks, NullBlocksAndKeyCase) {
  // A null block is not handed to its decoder: the entry exists with nothing in it.
  RawConfig c =
      MustDecode("taxonomy:\n  t:\ncatalog:\n  c: ~\nstate_machines:\n  A:\n    reference:\n");
  EXPECT_TRUE(c.Taxonomy.at("t").ValueOrder().empty());
  EXPECT_TRUE(c.Catalog.at("c").File.empty());
  EXPECT_TRUE(c.StateMachines.at("A").References.empty());

  // A key spelled with another case is unknown in every kind of block.
  EXPECT_EQ(DecodeError("state_machines:\n  A:\n    reference: [{Name: a}]\n"),
            "reference: unknown field \"Name\" (line 3)");
  // The same misspelling gives two wordings. The reference list has its own decoder and stops with
  // its message, while collections is a plain block whose problem is gathered and names the record
  // type.
  EXPECT_EQ(DecodeError("state_machines:\n  A:\n    collections: [{Name: a}]\n"),
            "yaml: unmarshal errors:\n"
            "  line 3: field Name not found in type authoring.RawCollectionSlot");
}

TEST(DecodeBlocks, RepeatedNamesInTheCustomWalks) {
  // The walks these decoders make themselves see no "already defined" check: a reference
  // list keeps a repeated slot twice, an action's references keep the later entry.
  RawConfig c = MustDecode(
      "state_machines:\n"
      "  A:\n"
      "    reference: [owner, {name: owner, entity: B}]\n"
      "    states:\n"
      "      s:\n"
      "        events:\n"
      "          - actions:\n"
      "              - {type: send, references: {to: first, to: {source: second}}}\n");
  const RawStateMachine& m = c.StateMachines.at("A");
  // Two slots share one name, so a search by name cannot tell them apart. The index can: the
  // second slot is the one with an entity.
  EXPECT_THAT(m.References.Names(), ElementsAre("owner", "owner"));
  EXPECT_EQ(m.References[1].Entity, "B");
  const RawAction& a = m.States.at("s").Events.at(0).Actions.at(0);
  ASSERT_EQ(a.References.size(), 1u);
  EXPECT_EQ(a.References.at("to").Source, "second");
}

TEST(DecodeBlocks, CatalogNodeKindsOutsideTheDocument) {
  // Kinds a parsed document never hands to the decoder directly.
  yaml::Node document;
  document.kind = yaml::Kind::kDocument;
  yaml::Node odd;
  odd.kind = yaml::Kind::kNone;
  RawCatalogDef def;
  EXPECT_EQ(def.UnmarshalYAML(document).error().Message(),
            "catalog: expected a sequence (inline entries) or a mapping ({file: path}), got a "
            "document node");
  // A kind that has no case of its own is reported by number, unlike the document node above,
  // which is reported by name.
  EXPECT_EQ(def.UnmarshalYAML(odd).error().Message(), "catalog: unsupported YAML node kind 0");
}

// copy has no keys of its own, just aliases to the distribution and to a lookup value of base. An
// order taken without following them would miss b, a and red although the decoded maps hold them.
TEST(DecodeBlocks, OrdersFollowAliasesLikeTheDecodedValues) {
  RawConfig c = MustDecode(
      "taxonomy:\n"
      "  base:\n"
      "    distribution: &dist {b: 1, a: 1}\n"
      "    lookups: {x: &r red}\n"
      "  copy:\n"
      "    distribution: *dist\n"
      "    lookups: {x: *r}\n");
  const TaxonomyDefinition& copy = c.Taxonomy.at("copy");
  EXPECT_THAT(copy.Distribution, ElementsAre(Pair("a", 1), Pair("b", 1)));
  EXPECT_EQ(copy.Lookups.at("x").AsString(), "red");
  EXPECT_THAT(copy.ValueOrder(), ElementsAre("b", "a", "red"));
  EXPECT_EQ(copy.ValueOrder(), c.Taxonomy.at("base").ValueOrder());
}

TEST(DecodeBlocks, OrdersListMergedKeysLikeTheDecodedValues) {
  // Merges at each level an order is taken from: the order names every key the decoded
  // value has, once, and never the merge key itself.
  RawConfig c = MustDecode(
      "taxonomy:\n"
      "  region:\n"
      "    distribution:\n"
      "      <<: &base {east: 1, north: 1}\n"
      "      west: 1\n"
      "    nested_distributions:\n"
      "      <<: {hot: {<<: *base, south: 1}}\n"
      "      cold: {up: 1}\n"
      "    lookups: {<<: {x: red}, y: blue}\n"
      "    weights: {<<: {heavy: 2}, light: 1}\n");
  const TaxonomyDefinition& region = c.Taxonomy.at("region");
  EXPECT_THAT(region.Distribution, ElementsAre(Pair("east", 1), Pair("north", 1), Pair("west", 1)));
  // Traced through the text: the distribution gives east and north from the merge, then west. The
  // nested hot repeats east and north and adds south, and cold adds up. The lookup values red and
  // blue follow, then the weight keys heavy and light. Merged keys take the place where the merge
  // key stands, which is first in these mappings.
  EXPECT_THAT(region.ValueOrder(),
              ElementsAre("east", "north", "west", "south", "up", "red", "blue", "heavy", "light"));
  EXPECT_THAT(region.ConditionalKeyOrder(), ElementsAre("hot", "cold"));
  // Two entries, hot and cold, show that the merge key was not decoded as a third one.
  EXPECT_EQ(region.ConditionalDistributions.size(), 2u);
  EXPECT_THAT(region.LookupKeyOrder(), ElementsAre("x", "y"));
  EXPECT_EQ(region.Lookups.size(), 2u);
}

// An empty text and one with just a comment both hold no document. They give the ErrEOF() error,
// so a caller can tell such input from a faulty one.
TEST(Unmarshal, DocumentLevelFailures) {
  Result<RawConfig> empty = UnmarshalRawConfig("");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(Is(empty.error(), ErrEOF()));
  EXPECT_EQ(empty.error().Message(), "EOF");
  EXPECT_EQ(DecodeError("# only a comment\n"), "EOF");

  std::string syntax = DecodeError("name: [a\n");
  // Just the start of a syntax message is pinned, so the line number and the parser's wording may
  // change without breaking this test.
  EXPECT_TRUE(syntax.starts_with("yaml: line ")) << syntax;

  // The gathered problems stay available to the loader as a typed record.
  Result<RawConfig> bad = UnmarshalRawConfig("a: 1\nb: 2\n");
  ASSERT_FALSE(bad);
  const auto* te = As<model::YAMLTypeError>(bad.error());
  ASSERT_NE(te, nullptr);
  // The entries of the record carry neither the header nor the indent that Message() puts in front
  // of them.
  EXPECT_THAT(te->Errors, ElementsAre("line 1: field a not found in type authoring.RawConfig",
                                      "line 2: field b not found in type authoring.RawConfig"));

  // The entry the loader calls with a parsed tree returns the problems as a list.
  Result<std::shared_ptr<const yaml::Document>> doc = yaml::Parse("name: x\nzz: 1\n");
  ASSERT_TRUE(doc.has_value());
  // doc holds the shared pointer to the parsed tree and so keeps it alive during this call.
  Result<DecodedConfig> decoded = DecodeRawConfig((*doc)->document());
  // Problems do not make this entry fail. The record comes back with what could be read, here the
  // name x, and the caller decides what the list means. UnmarshalRawConfig turns the same kind of
  // list into an error.
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->config.Name, "x");
  EXPECT_THAT(decoded->problems,
              ElementsAre("line 2: field zz not found in type authoring.RawConfig"));
  // No tree at all is a success with no problems here, whereas empty text given to
  // UnmarshalRawConfig is an error.
  Result<DecodedConfig> nothing = DecodeRawConfig(nullptr);
  ASSERT_TRUE(nothing.has_value());
  EXPECT_THAT(nothing->problems, IsEmpty());
}

// Every action of a scenario is decoded into one of these and held until the build is
// done: the record stays a fraction of its one-string-per-key size.
TEST(RecordSizes, StayCompact) {
  // sizeof counts the record alone and not the heap memory its fields own. The first three are
  // upper limits, so a record may shrink freely, but Text must be exactly 8 bytes.
  EXPECT_LE(sizeof(RawAction), 240u);
  EXPECT_LE(sizeof(RawCondition), 56u);
  EXPECT_LE(sizeof(Value), 24u);
  EXPECT_EQ(sizeof(Text), 8u);
}

}  // namespace
}  // namespace fen::authoring
