/*
 * Tests that turn small scenario texts into scenario models and their JSON, and compare both with
 * written-out expectations. ViewOf loads a text, builds the model in the authored form (as
 * written) or the compiled form (as run) and prints it; the tests then pick entities, states and
 * events by position, in the order of the text. Positions come from the source map that loading
 * leaves beside the config, so a model built without one has none. The last test compares the
 * bundled examples with golden files, or rewrites those files.
 */
#include "core/engine/compile/view/view.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/compile/load/convert_testutil.h"

namespace fen::load {
namespace {

using testutil::Load;

// One loaded scenario with its model and the model's JSON, kept together so that references taken
// into the model stay valid while the View lives. m stays null when building fails, and json stays
// empty when building or printing fails.
struct View {
  LoadResult r;
  std::shared_ptr<const ScenarioModel> m;
  std::string json;
};

// The view of a scenario text in the given form, with its source map unless told otherwise.
View ViewOf(const std::string& text, ModelForm form, bool with_source = true) {
  View v{Load(text), nullptr, ""};
  Result<std::shared_ptr<const ScenarioModel>> m =
      BuildScenarioModel(v.r.Config, form, with_source ? &v.r.Source : nullptr);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and this function has to
  // return a View. The message is read from the error just when the check fails.
  EXPECT_TRUE(m) << m.error().Message();
  if (!m) return v;
  v.m = *m;
  Result<std::string> json = ScenarioModelJSON(*v.m);
  EXPECT_TRUE(json) << json.error().Message();
  if (json) v.json = *json;
  return v;
}

bool Has(const std::string& json, const std::string& part) {
  return json.find(part) != std::string::npos;
}

// A null config is an error with its own message, while an empty scenario is valid: it shows a
// full scheduling block, and its lists are present but empty rather than left out.
TEST(ScenarioViewTest, NoConfigAndNoEntityTypes) {
  Result<std::shared_ptr<const ScenarioModel>> none = BuildScenarioModel(nullptr, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "building scenario model: nil config");

  View v = ViewOf("", ModelFormAuthored);
  EXPECT_EQ(v.json, R"({"name":"t","scheduling":{"clock":"tick","order":"random","update":"async",)"
                    R"("wake_queue":"heap","work":"turn"},"relations":[],"entities":[]})");
}

// Root has no reference slot and is shown as kind root; Kid has one and is shown as child, even
// though the slot names a type that does not exist. Such a slot stays in the model with an empty
// entity and the unresolved mark.
TEST(ScenarioViewTest, EntityTypesSlotsAndFields) {
  View v = ViewOf(R"(taxonomy:
  tier: {distribution: {silver: 0.5, gold: 0.5}}
state_machines:
  Root:
    init_state: s
    fields:
      timestamp: [{name: made, on: create}, {name: paid_at, on: enter, state: paid}]
    states:
      s: {events: [{name: pay, actions: [{type: transition, state: paid}]}]}
      paid: {terminal: true}
  Kid:
    init_state: k
    reference: [{name: parent, entity: Nobody}]
    fields:
      taxonomy: [{name: tier, func: inherit}]
      counters: [{name: n, init: 4}]
    states: {k: {}}
)",
                  ModelFormCompiled);
  ASSERT_EQ(v.r.Issues.size(), 1u);  // the slot's type is unknown
  ASSERT_EQ(v.m->Entities.size(), 2u) << v.r.Issues[0].Message;
  const ModelEntity& root = v.m->Entities[0];
  EXPECT_EQ(root.Kind, "root");
  EXPECT_TRUE(root.References.empty());
  // Only the declared fields, each timestamp with its trigger.
  ASSERT_EQ(root.Fields.size(), 2u);
  EXPECT_EQ(root.Fields[0].Func, "create");
  EXPECT_EQ(root.Fields[1].Func, "enter: paid");
  EXPECT_EQ(root.Fields[0].Type, "timestamp");
  // "action_types" of a type whose events only transition.
  EXPECT_EQ(root.ActionTypes, (std::vector<std::string>{"entity_created", "transition"}));
  EXPECT_EQ(root.EventNames, (std::vector<std::string>{"pay"}));

  const ModelEntity& kid = v.m->Entities[1];
  EXPECT_EQ(kid.Kind, "child");
  ASSERT_EQ(kid.References.size(), 1u);
  EXPECT_TRUE(kid.References[0].Unresolved);
  EXPECT_EQ(kid.References[0].Entity, "");
  ASSERT_EQ(kid.Fields.size(), 2u);
  EXPECT_EQ(kid.Fields[0].Name, "tier");  // taxonomy fields first
  // Listed as gold, silver although the text gives silver first.
  EXPECT_EQ(kid.Fields[0].Values, (std::vector<std::string>{"gold", "silver"}));
  EXPECT_EQ(kid.Fields[0].Func, "inherit");
  EXPECT_EQ(kid.Fields[0].FilterType, "string");
  EXPECT_EQ(kid.Fields[1].Init, "4");
  EXPECT_EQ(kid.Fields[1].Type, "int");
  EXPECT_EQ(kid.ActionTypes, (std::vector<std::string>{"entity_created"}));
  EXPECT_TRUE(Has(v.json, R"({"name":"parent","entity":"","unresolved":true})"));
}

// A condition's value is shown as text whatever the field's type is: a taxonomy value by its name,
// a measure as a short number (2.0 becomes 2), a dimension as its text.
TEST(ScenarioViewTest, ConditionValuesByType) {
  View v = ViewOf(R"(taxonomy:
  tier: {distribution: {silver: 0.5, gold: 0.5}}
state_machines:
  A:
    init_state: s
    fields:
      taxonomy: [{name: tier}]
      measures: [{name: m}]
      dimensions: [{name: d}]
    states:
      s:
        events:
          - name: e
            conditions:
              - {field: tier, operator: is, value: gold}
              - {field: m, operator: atLeast, value: 2.0}
              - {field: d, operator: is, value: blue}
)",
                  ModelFormCompiled);
  const auto& conds = v.m->Entities.at(0).States.at(0).Events.at(0).Conditions;
  ASSERT_EQ(conds.size(), 3u);
  EXPECT_EQ(conds[0].Value, "gold");  // the value index 1 shown as the taxonomy's value
  EXPECT_EQ(conds[1].Value, "2");
  EXPECT_EQ(conds[2].Value, "blue");
}

// The authored form keeps the weights as written; the compiled form divides each row by its sum,
// so [1, 3] becomes 1/4 and 3/4. State s gives its rows as a list and t gives them under keys,
// where the keys 0 and 5 go to AgeKeys and the rows keep the same order.
TEST(ScenarioViewTest, RowsInBothForms) {
  const std::string text = R"(state_machines:
  A:
    init_state: s
    states:
      s:
        events: [{name: e}]
        probabilities: [[1, 3]]
      t:
        events: [{name: e}]
        probabilities: {0: [2, 2], 5: [1, 0]}
)";
  View authored = ViewOf(text, ModelFormAuthored);
  View compiled = ViewOf(text, ModelFormCompiled);
  auto rows = [](const View& v, size_t state) {
    std::vector<std::vector<double>> out;
    for (auto r : v.m->Entities.at(0).States.at(state).Probabilities)
      out.emplace_back(r.begin(), r.end());
    return out;
  };
  EXPECT_EQ(rows(authored, 0), (std::vector<std::vector<double>>{{1, 3}}));
  EXPECT_EQ(rows(compiled, 0), (std::vector<std::vector<double>>{{0.25, 0.75}}));
  EXPECT_EQ(rows(authored, 1), (std::vector<std::vector<double>>{{2, 2}, {1, 0}}));
  const ModelState& t = compiled.m->Entities.at(0).States.at(1);
  EXPECT_EQ(std::vector<int64_t>(t.AgeKeys.begin(), t.AgeKeys.end()), (std::vector<int64_t>{0, 5}));
  // Positions: the list form records each row; the keyed form has no row keys, so each row
  // shows its state's position.
  ASSERT_TRUE(authored.m->Entities[0].States[0].ProbabilityPositions.has_value());
  EXPECT_EQ(authored.m->Entities[0].States[0].ProbabilityPositions->at(0)->Line, 9);
  EXPECT_EQ(authored.m->Entities[0].States[1].ProbabilityPositions->at(1)->Line, 10);
}

// One written action in two forms. Authored, it is the update_reference with its field, operator
// and value. Compiled, it is an emit_message to the same slot, whose message name joins slot and
// field; its own field is empty, as the update moves to a handler on Agent.
TEST(ScenarioViewTest, UpdateReferenceAsWrittenAndAsRun) {
  const std::string text = R"(state_machines:
  Ticket:
    init_state: open
    reference: [{name: owner, entity: Agent}]
    states:
      open:
        events:
          - name: assign
            actions: [{type: update_reference, target: owner, field: load, operator: add, value: 1}]
  Agent:
    init_state: idle
    fields:
      counters: [{name: load}]
    states: {idle: {}}
)";
  View authored = ViewOf(text, ModelFormAuthored);
  View compiled = ViewOf(text, ModelFormCompiled);
  ASSERT_EQ(authored.r.Issues.size(), 0u);
  const ModelAction& a = authored.m->Entities.at(0).States.at(0).Events.at(0).Actions.at(0);
  EXPECT_EQ(a.Type, "update_reference");
  EXPECT_EQ(a.Target, "owner");
  EXPECT_EQ(a.TargetEntity, "Agent");
  EXPECT_EQ(a.Field, "load");
  EXPECT_EQ(a.Operator, "add");
  EXPECT_EQ(a.Value, "1");
  EXPECT_EQ(a.Message, "");
  ASSERT_TRUE(a.Position.has_value());
  EXPECT_EQ(a.Position->Line, 11);

  const ModelAction& c = compiled.m->Entities.at(0).States.at(0).Events.at(0).Actions.at(0);
  EXPECT_EQ(c.Type, "emit_message");
  EXPECT_EQ(c.Target, "owner");
  EXPECT_EQ(c.TargetEntity, "Agent");
  EXPECT_EQ(c.Message, "__update_owner_load");
  EXPECT_EQ(c.Field, "");
  // The synthetic group and handler the rewrite added to Agent show in both forms, but its
  // message is no event name of either type.
  for (const View* v : {&authored, &compiled}) {
    const ModelEntity& ticket = v->m->Entities[0];
    const ModelEntity& agent = v->m->Entities[1];
    EXPECT_EQ(ticket.ActionTypes,
              (std::vector<std::string>{"emit_message", "entity_created", "message_sent"}));
    EXPECT_EQ(ticket.EventNames, (std::vector<std::string>{"assign"}));
    EXPECT_EQ(agent.ActionTypes, (std::vector<std::string>{"entity_created", "handler_selected",
                                                           "message_delivered", "update"}));
    EXPECT_TRUE(agent.EventNames.empty());
  }
}

// Without a source map the position keys are left out of the JSON rather than written empty.
TEST(ScenarioViewTest, PositionsOnlyWithASourceMap) {
  const std::string text =
      "state_machines:\n  A:\n    init_state: s\n    states:\n      s:\n"
      "        events: [{name: e, actions: [{type: transition, state: s}]}]\n"
      "        probabilities: [[1, 1]]\n";
  View without = ViewOf(text, ModelFormAuthored, /*with_source=*/false);
  EXPECT_FALSE(Has(without.json, "\"position\""));
  EXPECT_FALSE(Has(without.json, "probability_positions"));
  View with = ViewOf(text, ModelFormAuthored);
  EXPECT_TRUE(Has(with.json, "\"probability_positions\":[{\"line\":9,\"col\":25}]")) << with.json;

  // A source map that lacks the state's key shows the entity type's position.
  provenance::SourceMap partial;
  // Just the entity type A is recorded, so state s has no entry of its own and must fall back to
  // the position of A.
  partial.Record(provenance::MachinePath("A"), {2, 3});
  Result<std::shared_ptr<const ScenarioModel>> m =
      BuildScenarioModel(with.r.Config, ModelFormAuthored, &partial);
  ASSERT_TRUE(m);
  const ModelState& s = (*m)->Entities.at(0).States.at(0);
  ASSERT_TRUE(s.Position.has_value());
  EXPECT_EQ(*s.Position, (provenance::Position{2, 3}));
}

// Golden views of the bundled examples, in both forms, with positions from the source map.
// FEN_UPDATE_GOLDEN=1 rewrites the files.
TEST(ScenarioViewTest, GoldenViewsOfTheExamples) {
  // Paths are relative, so the test has to run in its own source directory: five steps up from
  // there lies the directory that holds src and examples.
  for (const char* example : {"shop", "delivery", "support"}) {
    const std::string path =
        std::string("../../../../../examples/") + example + "/" + example + ".yaml";
    LoadResult r = LoadConfig(FileSource{path});
    ASSERT_NE(r.Config, nullptr) << example;
    for (ModelForm form : {ModelFormAuthored, ModelFormCompiled}) {
      const std::string golden = std::string("testdata/") + example +
                                 (form == ModelFormAuthored ? ".authored" : ".compiled") + ".json";
      SCOPED_TRACE(golden);
      Result<std::shared_ptr<const ScenarioModel>> m =
          BuildScenarioModel(r.Config, form, &r.Source);
      ASSERT_TRUE(m);
      Result<std::string> json = ScenarioModelJSON(**m, "  ");
      ASSERT_TRUE(json) << json.error().Message();
      const std::string got = *json + "\n";
      // A value that begins with 1 turns rewriting on. The continue skips the comparison, so a
      // rewriting run checks nothing against the golden files; a run without the variable does
      // that.
      if (const char* update = std::getenv("FEN_UPDATE_GOLDEN"); update && *update == '1') {
        std::ofstream(golden) << got;
        continue;
      }
      std::ifstream in(golden);
      ASSERT_TRUE(in.good()) << "missing golden file";
      std::stringstream want;
      want << in.rdbuf();
      EXPECT_EQ(got, want.str());
    }
  }
}

}  // namespace
}  // namespace fen::load
