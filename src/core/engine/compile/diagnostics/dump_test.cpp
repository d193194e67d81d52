/*
 * Pins down the JSON form of the resolved-scenario dump: which keys appear and in what order,
 * which empty form each takes, and how indices turn into names. Most tests take a config through
 * BuildDump and EncodeDump, then parse the text back and walk it with At, Keys and Find. Raw text
 * is searched where parsing would hide the point, as with escapes, indentation and number
 * spelling. Two tests fill a DumpResult by hand instead, to reach the encoder and writer directly
 * with chosen numbers. Helper failures are non-fatal, so a test carries on and may report several
 * mismatches from one cause.
 */
#include "core/engine/compile/diagnostics/dump.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/compile/diagnostics/diagnostics_testutil.h"
#include "platform/json/json.h"

namespace fen::diagnostics {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using Kind = json::Value::Kind;

// The streamed error() is evaluated only when the expectation fails, so a successful result is not
// asked for its error.
std::string Encode(const model::Config& cfg) {
  Result<std::string> text = EncodeDump(BuildDump(cfg));
  EXPECT_TRUE(text.has_value()) << text.error().Message();
  return text.value_or("");
}

// Encodes afresh on each call, so a test that holds both Encode's text and this value has the
// products of two separate dumps of one config.
json::Value Parsed(const model::Config& cfg) {
  Result<json::Value> v = json::Parse(Encode(cfg));
  EXPECT_TRUE(v.has_value());
  return v.value_or(json::Value{});
}

// Names come out in the order the parsed value stores them, which lets callers compare key order
// as well as presence. Nested keys are not visited.
std::vector<std::string> Keys(const json::Value& obj) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : obj.members) keys.push_back(k);
  return keys;
}

// Use this for keys that must be present: a missing one records a failure and yields a static
// empty value, so chained lookups go on without a null dereference. Keys expected to be left out
// are tested with Find instead. The reference points into obj, so the parsed document must outlive
// it.
const json::Value& At(const json::Value& obj, std::string_view key) {
  static const json::Value kMissing;
  const json::Value* v = obj.Find(key);
  EXPECT_NE(v, nullptr) << key;
  return v == nullptr ? kMissing : *v;
}

// One machine with one state and no events, fields or messages, so nearly every optional section
// of the dump has nothing to show.
const char kPlain[] =
    "state_machines:\n"
    "  Order:\n"
    "    init_state: open\n"
    "    states:\n"
    "      open: {}\n";

// Fixes the empty form of each section: absent, null or []. Those three mean different things to a
// reader of the document, so swapping one for another counts as a change of format.
TEST(DumpTest, EmptySectionsOfAPlainScenario) {
  auto cfg = MustCompile(kPlain);
  const std::string text = Encode(*cfg);
  EXPECT_TRUE(text.ends_with("}\n")) << text;
  EXPECT_FALSE(text.ends_with("\n\n"));
  json::Value doc = Parsed(*cfg);
  // No timing, dwells or policy tables: those keys are left out altogether.
  EXPECT_THAT(
      Keys(doc),
      ElementsAre("config_name", "plan", "regime", "taxonomy_normalization", "taxonomy_order",
                  "field_mappings", "probability_matrices", "conditions", "actions",
                  "cross_references", "taxonomy_references", "message_names", "message_name_index",
                  "message_payload_keys", "message_payload_dims", "message_cascade_depth",
                  "default_turns", "catalogs", "state_machine_index", "policy_table_index"));
  // At also fails on a missing key, so this proves that the key is written and that its value is
  // null rather than [] or {}.
  for (const char* key :
       {"taxonomy_normalization", "probability_matrices", "conditions", "actions",
        "taxonomy_references", "message_names", "message_name_index", "message_payload_keys",
        "message_payload_dims", "catalogs", "policy_table_index"}) {
    EXPECT_TRUE(At(doc, key).IsNull()) << key;
  }
  // The kind is checked as well as the emptiness, because a null has no items either.
  EXPECT_EQ(At(doc, "taxonomy_order").kind, Kind::kArray);
  EXPECT_TRUE(At(doc, "taxonomy_order").items.empty());
  EXPECT_NE(text.find("\"taxonomy_order\": [],\n"), std::string::npos) << text;
  // The plan: no spawn policy and no passive type, so neither key.
  EXPECT_THAT(Keys(At(doc, "plan")), ElementsAre("seed_types", "partitions", "independent"));
  EXPECT_THAT(Keys(At(doc, "regime")), ElementsAre("clock", "work", "update", "order"));
  EXPECT_EQ(At(At(doc, "regime"), "clock").text, "tick");
  const json::Value& cross = At(doc, "cross_references");
  ASSERT_EQ(cross.items.size(), 1u);
  EXPECT_THAT(Keys(cross.items[0]),
              ElementsAre("machine_name", "reference_slots", "init_state_name", "linked_actions"));
  // The list is null rather than [] because the machine has no action to link, while the record
  // around it is still written.
  EXPECT_TRUE(At(cross.items[0], "linked_actions").IsNull());
  EXPECT_EQ(At(cross.items[0], "init_state_name").text, "open");
  // Numbers are compared through their literal text. Index 0 is written here, unlike in action
  // rows, where a zero integer key is dropped.
  EXPECT_EQ(At(At(doc, "state_machine_index"), "Order").text, "0");
  // The scenario sets no turn count; 100 is filled in before the dump is built.
  EXPECT_EQ(At(doc, "default_turns").text, "100");
}

// A default-constructed config that did not pass through the compiler: BuildDump has to cope with
// no machines at all, and the null and [] forms must still hold.
TEST(DumpTest, EmptyConfig) {
  model::Config cfg;
  json::Value doc = Parsed(cfg);
  EXPECT_TRUE(At(doc, "field_mappings").items.empty());
  EXPECT_EQ(At(doc, "field_mappings").kind, Kind::kArray);
  EXPECT_EQ(At(doc, "cross_references").kind, Kind::kArray);
  EXPECT_TRUE(At(At(doc, "plan"), "partitions").IsNull());
  EXPECT_TRUE(At(doc, "state_machine_index").IsNull());
}

// Names are written out of order on purpose of the checks below: policy b precedes a, and premium
// precedes budget, so sorted output cannot come from source order. The state open has index 0 and
// closed index 1, which exercises the rule that zero indices are left out of action rows.
const char kRich[] =
    "taxonomy:\n"
    "  segment:\n"
    "    distribution: {premium: 0.3, budget: 0.7}\n"
    "  basket:\n"
    "    dependency: segment\n"
    "    distribution: {small: 0.5, large: 0.5}\n"
    "    nested_distributions:\n"
    "      premium: {small: 0.4, large: 0.6}\n"
    "      budget: {small: 0.8, large: 0.2}\n"
    "  pick:\n"
    "    distribution: {b: 0.5, a: 0.5}\n"
    "catalog:\n"
    "  coupons:\n"
    "    - {code: SAVE10, percent: 10}\n"
    "    - {code: \"<b>\", percent: 20}\n"
    "policy_tables:\n"
    "  pace:\n"
    "    policies:\n"
    "      b: [[0.8, 0.1, 0.1]]\n"
    "      a: [[0.5, 0.25, 0.25]]\n"
    "state_machines:\n"
    "  Shop:\n"
    "    init_state: open\n"
    "    spawn: {seed: 3}\n"
    "    reference:\n"
    "      - {name: buddy, entity: Shop}\n"
    "    fields:\n"
    "      taxonomy:\n"
    "        - name: segment\n"
    "        - name: pick\n"
    "      counters:\n"
    "        - name: n\n"
    "      timestamp:\n"
    "        - {name: opened_at, on: create}\n"
    "    states:\n"
    "      open:\n"
    "        policy_table: pace\n"
    "        policy_field: pick\n"
    "        events:\n"
    "          - name: tick\n"
    "            conditions:\n"
    "              - {field: n, operator: atLeast, value: 2}\n"
    "            actions:\n"
    "              - {type: update, field: n, value: 0}\n"
    "              - {type: transition, state: closed}\n"
    "              - type: emit_message\n"
    "                target: buddy\n"
    "                message: sale\n"
    "                payload: {region: {taxonomy: segment, value: budget}, amount: 3}\n"
    "          - name: again\n"
    "            actions:\n"
    "              - {type: transition, state: open}\n"
    "      closed:\n"
    "        terminal: true\n"
    "    messages_accepted:\n"
    "      - message: sale\n"
    "        handlers:\n"
    "          - name: count\n"
    "            actions:\n"
    "              - {type: update, field: n, operator: add, value: 1}\n";

TEST(DumpTest, SectionsOfARichScenario) {
  auto cfg = MustCompile(kRich);
  const std::string text = Encode(*cfg);
  json::Value doc = Parsed(*cfg);

  // The loader's default timing.
  const json::Value& timing = At(doc, "timing");
  EXPECT_EQ(At(timing, "turn_duration").text, "24h0m0s");
  EXPECT_EQ(At(timing, "start_time").text, "2024-01-01T00:00:00Z");
  // Position 3 follows config_name, plan and regime; the optional section goes in its fixed place,
  // not at the end.
  EXPECT_THAT(Keys(doc)[3], "timing");

  // Taxonomies in name order; own distribution first, then parents in byte order.
  const json::Value& norm = At(doc, "taxonomy_normalization");
  // Five rows: basket gives its own distribution plus one for each of its two parent values, and
  // pick and segment give one each.
  ASSERT_EQ(norm.items.size(), 5u);
  std::vector<std::string> rows;
  for (const json::Value& r : norm.items) {
    // Find, not At, because the key is rightly absent on a taxonomy's own distribution; such rows
    // are shown as "-" in the summary strings.
    const json::Value* parent = r.Find("parent_value");
    rows.push_back(At(r, "taxonomy_name").text + "/" + (parent ? parent->text : "-"));
    EXPECT_EQ(At(r, "epsilon_applied").kind, Kind::kBool);
    EXPECT_FALSE(At(r, "epsilon_applied").b);
  }
  EXPECT_THAT(rows,
              ElementsAre("basket/-", "basket/budget", "basket/premium", "pick/-", "segment/-"));
  EXPECT_THAT(Keys(At(norm.items[4], "distribution")), ElementsAre("budget", "premium"));
  // The resolution order: parents first.
  const json::Value& order = At(doc, "taxonomy_order");
  std::vector<std::string> resolution;
  for (const json::Value& t : order.items) {
    resolution.push_back(At(t, "name").text);
    // Basket alone declares a dependency, so it is the one entry that is not a root and the one
    // that carries dependency_name.
    const bool root = At(t, "name").text != "basket";
    EXPECT_EQ(At(t, "is_root").b, root);
    EXPECT_EQ(t.Find("dependency_name") == nullptr, root);
  }
  ASSERT_EQ(resolution.size(), 3u);
  // Only the relative order of segment and basket is required. Pick depends on nothing, so it may
  // stand anywhere in the list.
  EXPECT_LT(std::find(resolution.begin(), resolution.end(), "segment"),
            std::find(resolution.begin(), resolution.end(), "basket"));

  // Policies sorted by name.
  const json::Value& tables = At(doc, "policy_tables");
  ASSERT_EQ(tables.items.size(), 1u);
  const json::Value& policies = At(tables.items[0], "policies");
  ASSERT_EQ(policies.items.size(), 2u);
  EXPECT_EQ(At(policies.items[0], "policy_name").text, "a");
  EXPECT_THAT(Keys(policies.items[0]), ElementsAre("policy_name", "rows"));
  EXPECT_NE(text.find("\"rows\": [\n"), std::string::npos);

  // The payload tables, keyed by message name.
  EXPECT_THAT(Keys(At(At(doc, "message_payload_keys"), "sale").items[0]), ElementsAre());
  std::vector<std::string> keys, dims;
  for (const json::Value& k : At(At(doc, "message_payload_keys"), "sale").items) {
    keys.push_back(k.text);
  }
  for (const json::Value& k : At(At(doc, "message_payload_dims"), "sale").items) {
    dims.push_back(k.text);
  }
  // Keys and dims are parallel lists, and the loop indexes both by i, so unequal lengths must stop
  // the test here. Region pairs with "segment"; amount has no taxonomy and pairs with "".
  ASSERT_EQ(keys.size(), dims.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(dims[i], keys[i] == "region" ? "segment" : "") << keys[i];
  }

  // The catalog: entries keyed by attribute, the HTML text escaped.
  const json::Value& catalogs = At(doc, "catalogs");
  ASSERT_EQ(catalogs.items.size(), 1u);
  EXPECT_THAT(Keys(At(catalogs.items[0], "entries").items[0]), ElementsAre("code", "percent"));
  // Checked in the raw text because parsing would turn the escapes back into angle brackets.
  EXPECT_NE(text.find("\"code\": \"\\u003cb\\u003e\""), std::string::npos) << text;

  // Spawn policy line and the field mapping of the system and taxonomy fields.
  EXPECT_THAT(At(At(doc, "plan"), "spawn_policies").items[0].text, "Shop: seed=3");
  const json::Value& fields = At(At(doc, "field_mappings").items[0], "fields");
  ASSERT_GE(fields.items.size(), 1u);
  EXPECT_TRUE(At(fields.items[0], "is_system").b);
  // Guards against a loop that matches no field, which would otherwise pass without checking
  // anything.
  bool saw_taxonomy = false;
  for (const json::Value& f : fields.items) {
    if (At(f, "name").text != "segment") continue;
    saw_taxonomy = true;
    EXPECT_EQ(At(f, "taxonomy_name").text, "segment");
    EXPECT_EQ(f.Find("is_system"), nullptr);
  }
  EXPECT_TRUE(saw_taxonomy);
  // One reference for each taxonomy field of Shop: segment and pick.
  ASSERT_EQ(At(doc, "taxonomy_references").items.size(), 2u);
  EXPECT_TRUE(At(At(doc, "taxonomy_references").items[0], "resolved").b);

  // Actions: the machine-level handler first, then the state's event.
  const json::Value& actions = At(doc, "actions");
  // Five rows: the sale handler's update at 0, then tick's update, transition and emit_message at
  // 1 to 3, then again's transition at 4. The indices used below rely on this order.
  ASSERT_EQ(actions.items.size(), 5u);
  const json::Value& handler = actions.items[0];
  EXPECT_EQ(At(handler, "handler_message").text, "sale");
  EXPECT_EQ(At(handler, "selector_kind").text, "first_valid_wins");
  // The handler belongs to the machine rather than to a state, so the row names a message and a
  // selector but no state.
  EXPECT_EQ(handler.Find("state_name"), nullptr);
  // Indices that an update does not use hold -1, not 0, so they survive the rule that drops zeros
  // and read plainly as "none".
  const json::Value& update = actions.items[1];
  EXPECT_EQ(At(update, "value").text, "0");  // a value of 0 is written
  EXPECT_EQ(At(update, "target_entity_idx").text, "-1");
  EXPECT_EQ(At(update, "target_state_idx").text, "-1");
  EXPECT_EQ(At(update, "reference_idx").text, "-1");
  EXPECT_EQ(At(update, "message_idx").text, "-1");
  EXPECT_EQ(update.Find("target_entity_name"), nullptr);
  EXPECT_EQ(update.Find("selector_kind"), nullptr);
  const json::Value& to_first = actions.items[4];
  EXPECT_EQ(At(to_first, "target_state_name").text, "open");
  EXPECT_EQ(At(to_first, "target_entity_name").text, "Shop");
  EXPECT_EQ(to_first.Find("target_state_idx"), nullptr);  // index 0 is left out
  EXPECT_EQ(At(to_first, "field_index").text, "-1");
  EXPECT_EQ(to_first.Find("field_name"), nullptr);
  // Closed is the second state, so its index 1 is written, whereas open's 0 is dropped and told
  // apart by the name beside it.
  EXPECT_EQ(At(actions.items[2], "target_state_idx").text, "1");
  const json::Value& emit = actions.items[3];
  EXPECT_EQ(At(emit, "message_name").text, "sale");
  // Sale is message 0, so the index is dropped and message_name identifies it. The buddy target
  // does not show up as a reference index, which stays -1.
  EXPECT_EQ(emit.Find("message_idx"), nullptr);
  EXPECT_EQ(emit.Find("reference_idx")->text, "-1");

  const json::Value& conditions = At(doc, "conditions");
  ASSERT_EQ(conditions.items.size(), 1u);
  // The threshold 2 appears as int_value, while the zero float_value and the absent bracket leave
  // no key.
  EXPECT_THAT(Keys(conditions.items[0]),
              ElementsAre("machine_name", "state_name", "event_name", "field_index", "field_name",
                          "operator", "value_type", "int_value"));
  EXPECT_EQ(At(conditions.items[0], "field_name").text, "n");

  // The state bound to the policy table has no rows of its own; the terminal one has [1].
  const json::Value& matrices = At(doc, "probability_matrices");
  ASSERT_EQ(matrices.items.size(), 1u);
  EXPECT_EQ(At(matrices.items[0], "state_name").text, "closed");
  EXPECT_EQ(At(matrices.items[0], "columns").items.at(0).text, "stay");
  EXPECT_EQ(matrices.items[0].Find("age_keys"), nullptr);
  // Pins the layout: each number on its own line, two spaces per level, and a whole double written
  // as 1 rather than 1.0.
  EXPECT_NE(text.find("\"rows\": [\n        [\n          1\n        ]\n      ]"), std::string::npos)
      << text;

  const json::Value& links = At(At(doc, "cross_references").items[0], "linked_actions");
  std::vector<std::string> linked;
  for (const json::Value& l : links.items) linked.push_back(l.text);
  // Updates and emitted messages are not linked actions; the two transitions are, in scenario
  // order, and the one to state 0 is listed like the other.
  EXPECT_THAT(linked, ElementsAre("transition -> closed", "transition -> open"));
  const json::Value& slot = At(At(doc, "cross_references").items[0], "reference_slots").items[0];
  // Slot and entity index are both 0 here, yet their keys stay: the zero rule of action rows does
  // not apply to reference slots.
  EXPECT_THAT(Keys(slot), ElementsAre("slot_index", "name", "entity_idx", "target_machine"));
  EXPECT_EQ(At(slot, "target_machine").text, "Shop");
}

// Validation refuses the stayless selector on events (S4a), but the dump still shows the
// Config it was given.
TEST(DumpTest, ProbabilityColumns) {
  auto cfg = CompileAny(
      "state_machines:\n"
      "  A:\n"
      "    init_state: s\n"
      "    states:\n"
      "      s:\n"
      "        decision: stayless_probabilistic\n"
      "        events: [{name: go}, {name: halt}]\n"
      "        probabilities: [[0.75, 0.25]]\n");
  json::Value doc = Parsed(*cfg);
  const json::Value& m = At(doc, "probability_matrices").items.at(0);
  EXPECT_EQ(At(m, "selector_kind").text, "stayless_probabilistic");
  std::vector<std::string> columns;
  for (const json::Value& c : At(m, "columns").items) columns.push_back(c.text);
  EXPECT_THAT(columns, ElementsAre("stay", "go", "halt"));  // "stay" even without a stay column
  // Three column names stand against two values per row, so for this selector value i belongs to
  // column i + 1: 0.75 to go and 0.25 to halt.
  EXPECT_EQ(At(m, "rows").items.at(0).items.size(), 2u);
}

// A Config built by hand, with indices no compiled scenario holds.
TEST(DumpTest, IndicesThatPointNowhere) {
  model::Config cfg;
  auto sm = std::make_shared<model::StateMachine>();
  sm->Name = "A";
  model::ReferenceSlot slot;
  slot.Name = "ghost";
  slot.EntityIdx = model::EntityTypeIdx(7);
  sm->ReferenceSlots.push_back(slot);
  model::CollectionSlot coll;
  coll.Name = "kids";
  // Without allowed types there is no child machine in which to look up a field name, so even
  // child field 0 stays nameless.
  sm->CollectionSlots.push_back(coll);  // no allowed types
  auto st = std::make_shared<model::State>();
  st->Name = "s";
  model::Event ev;
  ev.Name = "e";
  model::Condition c;
  c.Field = model::FieldIdx{42};
  c.SetOperator("is");
  ev.Conditions.push_back(c);
  model::Action t;
  t.SetType("transition");
  t.StateIdx = model::MachineStateIdx(9);
  model::Action n;
  n.SetType("new_entity");
  n.EntityIdx = model::EntityTypeIdx(5);
  model::Action r;
  r.SetType("set_reference");
  r.ReferenceIdx = model::ReferenceSlotIdx(3);
  model::Action agg;
  agg.SetType("aggregate");
  agg.SetAggOp("sum");
  agg.CollectionIdx = model::CollectionSlotIdx(0);
  agg.ChildField = model::FieldIdx{0};
  // This order fixes the positions read back below: transition 0, new_entity 1, set_reference 2,
  // aggregate 3.
  ev.Actions = {t, n, r, agg};
  st->Events.push_back(ev);
  sm->States.push_back(st);
  cfg.StateMachines.push_back(sm);

  json::Value doc = Parsed(cfg);
  const json::Value& cond = At(doc, "conditions").items.at(0);
  EXPECT_EQ(At(cond, "field_index").text, "42");
  // The kind check tells a written "" from null, whose text could be empty too.
  EXPECT_EQ(At(cond, "field_name").kind, Kind::kString);
  EXPECT_EQ(At(cond, "field_name").text, "");
  const json::Value& cross = At(doc, "cross_references").items.at(0);
  std::vector<std::string> linked;
  for (const json::Value& l : At(cross, "linked_actions").items) linked.push_back(l.text);
  // An unresolved target still gets its line, with nothing after the arrow. The aggregate adds
  // none.
  EXPECT_THAT(linked, ElementsAre("transition -> ", "new_entity -> ", "set_reference -> "));
  // No initial state was set on the machine, so the name is empty although state s exists.
  EXPECT_EQ(At(cross, "init_state_name").text, "");
  EXPECT_EQ(At(At(cross, "reference_slots").items.at(0), "target_machine").text, "");
  const json::Value& aggregate = At(doc, "actions").items.at(3);
  EXPECT_EQ(At(aggregate, "collection_name").text, "kids");
  // Collection 0 is real but drops its index like any zero in an action row; collection_name shows
  // that it was found.
  EXPECT_EQ(aggregate.Find("collection_idx"), nullptr);
  EXPECT_EQ(aggregate.Find("child_field_name"), nullptr);
  EXPECT_EQ(At(aggregate, "agg_op").text, "sum");
  const json::Value& spawn = At(doc, "actions").items.at(1);
  // The action sets no visibility of its own, so "deferred" is what a new_entity shows by default.
  EXPECT_EQ(At(spawn, "visibility").text, "deferred");
  // Keeping 5 without a name lets a reader see which index failed to resolve.
  EXPECT_EQ(At(spawn, "target_entity_idx").text, "5");
  EXPECT_EQ(spawn.Find("target_entity_name"), nullptr);
}

// Encoding must finish before the writer is touched, so a bad number leaves no partial output. The
// writer counts its calls and fails when reached.
TEST(DumpTest, UnencodableNumberWritesNothing) {
  DumpResult doc;
  TaxonomyNormalizationEntry e;
  e.TaxonomyName = "t";
  e.Distribution["x"] = std::nan("");
  doc.TaxonomyNormalization.push_back(e);
  FailingWriter w;
  Status st = WriteDump(doc, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(w.attempts, 0);

  doc.TaxonomyNormalization[0].Distribution["x"] = std::numeric_limits<double>::infinity();
  st = WriteDump(doc, w);
  // Stops the test here on success, since the next line reads the error.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: unsupported value: +Inf");

  // A good document reaches the writer in one piece, and the writer's error comes back.
  doc.TaxonomyNormalization.clear();
  st = WriteDump(doc, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk full");
  // The same writer served all three calls, so a count of 1 also shows that the infinity attempt
  // did not reach it.
  EXPECT_EQ(w.attempts, 1);
}

// Covers both sides of the switch to exponent form: 0.000001 stays plain while 1e-7 does not, and
// 1e21 gains a plus sign. Whole numbers lose their decimal point.
TEST(DumpTest, FloatForms) {
  DumpResult doc;
  TaxonomyNormalizationEntry e;
  e.TaxonomyName = "t";
  e.Distribution = {{"a", 1}, {"b", 0.5}, {"c", 1e-7}, {"d", 1e21}, {"e", 0.000001}};
  doc.TaxonomyNormalization.push_back(e);
  Result<std::string> text = EncodeDump(doc);
  ASSERT_TRUE(text);
  // Matched as raw text because the spelling of each number is what matters. The closing "}," also
  // shows that another key follows the distribution.
  EXPECT_NE(text->find("\"distribution\": {\n"
                       "        \"a\": 1,\n"
                       "        \"b\": 0.5,\n"
                       "        \"c\": 1e-7,\n"
                       "        \"d\": 1e+21,\n"
                       "        \"e\": 0.000001\n"
                       "      },\n"),
            std::string::npos)
      << *text;
}

}  // namespace
}  // namespace fen::diagnostics
