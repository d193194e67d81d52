// The values an action writes: what the loader leaves on the step records and what a field
// write does with each kind of value.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/runtime/experiment.h"
#include "core/engine/runtime/testutil_test.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/testing/peer.h"

namespace fen::runtime {
namespace {

using model::RunValue;
using ::testing::HasSubstr;

constexpr const char* kTag = R"(
state_machines:
  Tag:
    init_state: on
    spawn: {seed: 1}
    fields:
      counters: [{name: n, init: 5}]
      measures: [{name: x, init: 1.5}]
      dimensions: [{name: label}]
    states:
      on:
        decision: first_valid_wins
        events:
          - name: paint
            actions:
              - {type: update, field: label, value: blue}
              - {type: update, field: n, operator: set, value: 7}
              - {type: update, field: x, operator: set, value: abc}
              - {type: transition, state: off}
      off: {}
)";

struct Tag {
  Tag() {
    cfg = testutil::Compile(kTag);
    e = Experiment::NewExperiment(cfg, false);
    EXPECT_TRUE(e->SeedInstances("Tag", 1));
    m = cfg->GetStateMachine("Tag");
  }
  const model::Event& Paint() const { return m->GetState("on")->Events[0]; }
  store::ArchetypeView View() const {
    return e->Store->Access(EntityHandle{cfg->StateMachineIndex.at("Tag"), 0});
  }
  model::FieldIdx F(const std::string& name) const { return m->FieldIndex.at(name); }

  std::shared_ptr<const model::Config> cfg;
  std::unique_ptr<Experiment> e;
  const model::StateMachine* m = nullptr;
};

TEST(StepRecords, LiteralsKeepTheirKindFromLoad) {
  Tag t;
  const model::Event& ev = t.Paint();
  ASSERT_EQ(ev.StepActions.size(), ev.Actions.size());
  // A dimension field's literal is a dimension index, told apart from an integer.
  const RunValue blue = ev.StepActions[0].Literal;
  ASSERT_EQ(blue.kind(), RunValue::Kind::kDimension);
  EXPECT_EQ(t.cfg->Dimensions->Resolve(blue.AsDimension()), "blue");
  EXPECT_EQ(ev.StepActions[1].Literal, RunValue::Int(7));
  // A text literal views the authored record's text rather than copying it.
  const RunValue abc = ev.StepActions[2].Literal;
  ASSERT_EQ(abc.kind(), RunValue::Kind::kText);
  EXPECT_EQ(abc.AsText().data(), std::get<std::string>(ev.Actions[2].Value).data());
  for (size_t i = 0; i < ev.Actions.size(); i++) {
    EXPECT_EQ(ev.StepActions[i].Authored, &ev.Actions[i]);
    EXPECT_EQ(ev.StepActions[i].Kind, ev.Actions[i].Kind);
  }
}

TEST(StepRecords, AStepWritesAndReportsTheTypedValues) {
  Tag t;
  testing::TempDir dir;
  ASSERT_TRUE(t.e->OpenEventLog(dir.path(), "event.log"));
  auto r = t.e->Run(1);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_TRUE(t.e->CloseEventLog());
  const store::ArchetypeView v = t.View();
  EXPECT_EQ(v.GetInt(t.F("n")), 7);
  EXPECT_EQ(v.GetFloat(t.F("x")), 0.0);  // a text sets a number field to 0
  EXPECT_NE(v.GetDimension(t.F("label")), model::kEmptyDimension);
  std::string log;
  for (const std::string& l : testutil::ReadLines(dir.File("event.log"))) log += l + "\n";
  EXPECT_THAT(log, HasSubstr(R"("fields":{"label":"blue"})"));
  EXPECT_THAT(log, HasSubstr(R"("fields":{"n":7})"));
  // The report carries the value handed to the write, a text included.
  EXPECT_THAT(log, HasSubstr(R"("fields":{"x":"abc"})"));
}

// One update through executeAction, with the value and operator given.
std::vector<model::ResolvedUpdate> Write(Tag& t, const std::string& field, RunValue value,
                                         model::UpdateOp op = model::UpdateOp::kSet) {
  model::StepAction act = t.Paint().StepActions[1];  // an update: its authored words serve
  act.Field = t.F(field);
  act.Op = op;
  act.Literal = value;
  partitionRuntime& p = *t.e->partitions[0];
  const store::ArchetypeView v = t.View();
  std::vector<model::ResolvedUpdate> ups;
  (void)t.e->executeAction(p, EntityHandle{t.cfg->StateMachineIndex.at("Tag"), 0}, *v.arch(),
                           v.row(), act, nullptr, 0, p.stepScratch, &ups, 0);
  return ups;
}

TEST(StepRecords, AWriteDecidesFromTheValuesKind) {
  Tag t;
  const store::ArchetypeView v = t.View();
  const model::DimensionIdx red = t.e->Store->DimensionRegistryOf(v.arch()->Index())->Intern("red");
  v.SetDimension(t.F("label"), red);

  // A dimension index into an integer or a float field writes 0.
  EXPECT_EQ(v.GetInt(t.F("n")), 5);
  Write(t, "n", RunValue::Dimension(model::DimensionIdx(2)));
  EXPECT_EQ(v.GetInt(t.F("n")), 0);
  Write(t, "x", RunValue::Dimension(model::DimensionIdx(2)));
  EXPECT_EQ(v.GetFloat(t.F("x")), 0.0);

  // An integer into a dimension field writes nothing; a dimension index does.
  Write(t, "label", RunValue::Int(0));
  EXPECT_EQ(v.GetDimension(t.F("label")), red);
  Write(t, "label", RunValue::Dimension(model::kEmptyDimension));
  EXPECT_EQ(v.GetDimension(t.F("label")), model::kEmptyDimension);

  // Integers add into both number fields; a float into an integer field is refused.
  Write(t, "n", RunValue::Int(4), model::UpdateOp::kAdd);
  Write(t, "x", RunValue::Int(4), model::UpdateOp::kAdd);
  EXPECT_EQ(v.GetInt(t.F("n")), 4);
  EXPECT_EQ(v.GetFloat(t.F("x")), 4.0);
  log::log_internal::LineCapture cap;
  const auto ups = Write(t, "n", RunValue::Float(2.5), model::UpdateOp::kAdd);
  EXPECT_EQ(v.GetInt(t.F("n")), 4);
  std::string all;
  for (const auto& l : cap.Lines()) all += l + "\n";
  EXPECT_THAT(all, HasSubstr("float value into int field would silently truncate"));
  // The refused write is still reported with its value.
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].FieldName, "n");
  EXPECT_EQ(ups[0].Value, RunValue::Float(2.5));
}

}  // namespace
}  // namespace fen::runtime
