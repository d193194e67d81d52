/*
 * Tests the evaluator at three levels: the comparison helpers alone, the selectors on hand-written
 * masks and rows, and conditions read from a small compiled shop configuration. Selector tests
 * pass a mask of passed candidates and a probability row, and check the choice and its bookkeeping
 * fields. Where the roll matters, a scoped generator replaces the process-wide random source, so
 * that a draw can be foreseen or replayed. Fixture tests share one Shop entity that refers to one
 * Owner, and run its conditions with and without a store. Two pairs of functions that must agree,
 * Select with SelectInto and ConditionsPass with CheckConditionsInto, are compared on the same
 * inputs.
 */
#include "core/engine/runtime/eval/eval.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/engine/runtime/testutil_test.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/random/random.h"

namespace fen::eval {
namespace {

using model::CondOp;

// Pins the tolerance of 1e-9 from both sides, the failure of an unknown operator even on equal
// values, and NaN against three of the operators.
TEST(Compare, OperatorTable) {
  struct Case {
    CondOp op;
    double a, b;
    bool want;
  };
  // Gaps of 5e-10 lie inside the tolerance: 4.9999999995 counts as at least 5.0 because the bound
  // is really 4.999999999, while 4.9 falls below it.
  for (const Case& c : std::vector<Case>{
           {CondOp::kIs, 1.0, 1.0 + 5e-10, true},
           {CondOp::kIsNot, 1.0, 1.0 + 5e-10, false},
           {CondOp::kAtLeast, 4.9999999995, 5.0, true},
           {CondOp::kAtMost, 5.0000000005, 5.0, true},
           {CondOp::kAtLeast, 4.9, 5.0, false},
           {CondOp::kOther, 1.0, 1.0, false},
           {CondOp::kIs, std::nan(""), 1.0, false},
           {CondOp::kAtLeast, std::nan(""), 1.0, false},
           {CondOp::kAtMost, std::nan(""), 1.0, false},
       }) {
    EXPECT_EQ(CompareFloat(c.op, c.a, c.b), c.want) << static_cast<int>(c.op) << " " << c.a;
  }
  EXPECT_TRUE(CompareInt(CondOp::kAtLeast, 3, 3));
  EXPECT_FALSE(CompareInt(CondOp::kOther, 3, 3));
  EXPECT_TRUE(CompareDimension(CondOp::kIs, model::DimensionIdx(2), model::DimensionIdx(2)));
  // Dimensions have no order, so both ordering operators fail even where the raw indices, 2
  // against 1 and 1 against 2, would satisfy them.
  EXPECT_FALSE(CompareDimension(CondOp::kAtLeast, model::DimensionIdx(2), model::DimensionIdx(1)));
  EXPECT_FALSE(CompareDimension(CondOp::kAtMost, model::DimensionIdx(1), model::DimensionIdx(2)));
}

// Builds the byte flags the selectors take, so that cases can be written as plain 0 and 1. A
// temporary result may be passed straight in, since the returned Selection views the scratch row
// and not the mask.
std::vector<uint8_t> Mask(std::initializer_list<int> v) {
  std::vector<uint8_t> m;
  for (int x : v) m.push_back(static_cast<uint8_t>(x));
  return m;
}

// The row puts its whole weight on column 0, yet the lowest passing candidate, index 1, is chosen.
// This selector still hands the bucket back, but leaves the working row empty and the column at 0.
TEST(SelectInto, FirstValidWinsIgnoresRow) {
  std::vector<double> scratch;
  auto m = Mask({0, 1, 1});
  const std::vector<double> row{1, 0, 0};
  Selection s = SelectInto(scratch, model::SelectorKind::kFirstValidWins, m, 4, row);
  EXPECT_EQ(s.Index, 1);
  EXPECT_EQ(s.Bucket, 4);
  EXPECT_TRUE(s.WorkingRow.empty());
  EXPECT_EQ(s.Column, 0);
}

TEST(SelectInto, WithStayMasksNormalisesAndDraws) {
  random::Rng rng(7);
  random::random_internal::ScopedSource src(&rng);
  std::vector<double> scratch;
  const std::vector<double> row{0.2, 0.3, 0.5};
  auto m = Mask({1, 0});
  // Find a roll of about 0.5 by replaying the generator.
  for (int tries = 0; tries < 1000; tries++) {
    // The probe is a copy, so looking at the next value does not advance rng; the selector will
    // draw exactly the value seen here.
    random::Rng probe = rng;
    // The low 53 bits scaled by 2^-53 give a double in [0, 1), since 53 bits is the precision of a
    // double.
    const double u = static_cast<double>(probe.Uint64() & ((uint64_t(1) << 53) - 1)) * 0x1p-53;
    // Stay covers rolls below 0.4 and event 0 the rest up to 1. The narrower window keeps the roll
    // clear of both edges, so rounding in the normalised row cannot change the outcome.
    if (u > 0.41 && u < 0.99) break;
    (void)rng.Uint64();
  }
  Selection s = SelectInto(scratch, model::SelectorKind::kProbabilisticWithStay, m, 2, row);
  ASSERT_EQ(s.WorkingRow.size(), 3u);
  EXPECT_NEAR(s.WorkingRow[0], 0.4, 1e-12);
  EXPECT_NEAR(s.WorkingRow[1], 0.6, 1e-12);
  EXPECT_EQ(s.WorkingRow[2], 0.0);
  EXPECT_EQ(s.Column, 1);
  EXPECT_EQ(s.Index, 0);
  EXPECT_EQ(s.Bucket, 2);
  EXPECT_EQ(row[1], 0.3);  // the caller's row is untouched
}

// No generator is installed here, so the rolls are unpredictable and the expectations must hold
// for whichever value is drawn.
TEST(SelectInto, WithStayEdgeCases) {
  std::vector<double> scratch;
  const std::vector<double> row{0.2, 0.3, 0.5};
  // With both events masked only the stay weight is left, and 0.2 / 0.2 makes it 1.0. The working
  // row must be checked before the next call, because it views scratch, which that call may
  // overwrite.
  Selection all =
      SelectInto(scratch, model::SelectorKind::kProbabilisticWithStay, Mask({0, 0}), 0, row);
  EXPECT_EQ(all.Index, -1);
  EXPECT_EQ(all.Column, 0);
  EXPECT_EQ(all.WorkingRow[0], 1.0);
  EXPECT_GE(all.Roll, 0.0);

  Selection empty = SelectInto(scratch, model::SelectorKind::kProbabilisticWithStay, Mask({1}), 0,
                               std::span<const double>());
  EXPECT_EQ(empty.Index, -1);
  // An empty row gives column -1, which tells "nothing to choose from" apart from a real stay at
  // column 0; the index is -1 in both cases.
  EXPECT_EQ(empty.Column, -1);

  // A masked event is never chosen, whatever the roll.
  for (int i = 0; i < 200; i++) {
    // Masking leaves 0, 0.5, 0, which normalises to 0, 1, 0: stay has no weight either, so event 0
    // is the only possible result.
    Selection s = SelectInto(scratch, model::SelectorKind::kProbabilisticWithStay, Mask({1, 0}), 0,
                             std::vector<double>{0, 0.5, 0.5});
    EXPECT_EQ(s.Index, 0);
  }
}

// Without a stay column, column i of the row belongs to handler i directly. No passing handler, an
// empty mask, or passing handlers whose weights are all 0 give index -1.
TEST(SelectInto, Stayless) {
  std::vector<double> scratch;
  const std::vector<double> row{0.5, 0.5};
  EXPECT_EQ(
      SelectInto(scratch, model::SelectorKind::kStaylessProbabilistic, Mask({0, 0}), 3, row).Index,
      -1);
  EXPECT_EQ(
      SelectInto(scratch, model::SelectorKind::kStaylessProbabilistic, Mask({}), 3, row).Index, -1);
  Selection s =
      SelectInto(scratch, model::SelectorKind::kStaylessProbabilistic, Mask({0, 1}), 3, row);
  EXPECT_EQ(s.Index, 1);
  // This selector reports only the index. Roll, column, bucket and working row keep their
  // defaults, so the bucket of 3 passed in comes back as 0.
  EXPECT_EQ(s.Roll, 0.0);
  EXPECT_EQ(s.Column, 0);
  EXPECT_EQ(s.Bucket, 0);
  EXPECT_TRUE(s.WorkingRow.empty());
  // Passing handlers of weight 0 only: none.
  EXPECT_EQ(SelectInto(scratch, model::SelectorKind::kStaylessProbabilistic, Mask({1, 0}), 0,
                       std::vector<double>{0, 1})
                .Index,
            -1);
}

// Select picks what SelectInto picks from the same draws, without a working copy: rows that
// sum to 1, that need dividing once masked, masked to nothing, with negative or extra
// columns, empty; for both probabilistic selectors.
TEST(Select, SameChoiceAsSelectInto) {
  struct Case {
    std::vector<double> row;
    std::vector<uint8_t> mask;
  };
  // Besides ordinary rows, the cases include a row shorter than its mask, a row with more columns
  // than candidates, a sum of zero through a negative weight, a total of only 1e-300, and an empty
  // mask.
  const std::vector<Case> cases{
      {{0.4, 0.3, 0.3}, {1, 1}},
      {{0.4, 0.3, 0.3}, {0, 1}},
      {{0.4, 0.3, 0.3}, {1, 0}},
      {{0.0, 0.5, 0.5}, {0, 0}},
      {{0.2, 0.5, 0.3}, {1, 0}},
      {{0.5, -0.5}, {1}},
      {{0.1, 0.2}, {1, 1, 1}},
      {{0.3, 0.3, 0.3, 0.1}, {1}},
      {{}, {1}},
      {{0.0, 0.0, 1e-300}, {1, 1}},
      {{1.0}, {}},
  };
  for (model::SelectorKind kind :
       {model::SelectorKind::kProbabilisticWithStay, model::SelectorKind::kStaylessProbabilistic,
        model::SelectorKind::kFirstValidWins}) {
    for (size_t c = 0; c < cases.size(); c++) {
      // Two generators with the same seed feed the two functions separately, so that each sees the
      // same sequence. They are made anew for each case, which keeps a mismatch in one case from
      // spreading to the next.
      random::Rng a(11), b(11);
      std::vector<double> sa, sb;
      // Repeating the draw moves the roll across the row's columns; a single roll could agree by
      // chance.
      for (int i = 0; i < 50; i++) {
        Selection x, y;
        {
          // Each source is installed in its own block, so it is gone before the other function
          // draws.
          random::random_internal::ScopedSource src(&a);
          x = SelectInto(sa, kind, cases[c].mask, 5, cases[c].row);
        }
        {
          random::random_internal::ScopedSource src(&b);
          y = Select(sb, kind, cases[c].mask, 5, cases[c].row);
        }
        ASSERT_EQ(x.Index, y.Index) << "case " << c << " kind " << model::String(kind);
        ASSERT_EQ(x.Column, y.Column) << "case " << c;
        ASSERT_EQ(x.Bucket, y.Bucket) << "case " << c;
        // Rolls are compared exactly, without a tolerance, because both must come from the same
        // bits.
        ASSERT_EQ(x.Roll, y.Roll) << "case " << c;
      }
      // The same number of draws: the generators stay in step.
      EXPECT_EQ(a.Uint64(), b.Uint64()) << "case " << c;
    }
  }
}

// The order of the conditions of "go" matters, since tests address them by position: integer,
// float, dimension, age, path, bracket. The event "shut" exists in three states with different
// conditions and actions, so a lookup must use the one of the current state. Probability rows hold
// stay first, then one column per event, as in 0.2, 0.4, 0.4 for the two events of "open".
constexpr const char* kShop = R"(
taxonomy:
  tier:
    distribution: {gold: 0.5, basic: 0.5}
catalog:
  slots: [{name: a}, {name: b}, {name: c}, {name: d}]
state_machines:
  Shop:
    init_state: open
    spawn: {seed: 1}
    reference:
      - {name: owner, entity: Owner}
    fields:
      counters:
        - name: n
          init: 2
        - name: pick
          init: 1
      measures:
        - name: x
          init: 4.9999999995
      dimensions:
        - name: label
      taxonomy:
        - name: tier
      families: [{name: stock, family: slots, init: 0}]
    states:
      open:
        events:
          - name: go
            conditions:
              - {field: n, operator: is, value: 2}
              - {field: x, operator: atLeast, value: 5.0}
              - {field: label, operator: is_not, value: foo}
              - {field: Age, operator: is, value: 3}
              - {field: self.owner.k, operator: is, value: 7}
              - {field: "stock[self.pick]", operator: is, value: 0}
            actions: [{type: transition, state: closed}]
          - name: shut
            conditions:
              - {field: n, operator: is, value: 3}
              - {field: n, operator: is, value: 2}
              - {field: n, operator: atLeast, value: 0}
            actions: [{type: transition, state: other}]
        probabilities: [[0.2, 0.4, 0.4]]
      closed:
        events:
          - {name: shut, actions: [{type: set_reference, reference: owner, entity: Owner}]}
          - {name: reopen, actions: [{type: transition, state: open}]}
        probabilities: [[0.4, 0.3, 0.3]]
      other:
        events: [{name: shut, actions: [{type: transition, state: open}]}]
        probabilities: [[0.5, 0.5]]
  Owner:
    init_state: here
    spawn: {seed: 1}
    fields:
      counters:
        - {name: k, init: 7}
    states:
      here: {}
)";

// Builds a fresh store for each test, holding one Owner and one Shop in its initial state "open".
// With these values the six conditions of "go" hold when a store is given, so a test can break one
// of them and see just that one fail.
struct ShopFixture : ::testing::Test {
  void SetUp() override {
    cfg = runtime::testutil::Compile(kShop);
    ASSERT_NE(cfg, nullptr);
    st = store::ArchetypeEntityStore::FromConfig(cfg, false);
    const model::StateMachine& owner = *cfg->GetStateMachine("Owner");
    // The Owner must come first, because its handle is needed to fill the Shop's reference at
    // creation.
    auto o = st->CreateEntity(cfg.get(), owner, owner.InitState.get(), {});
    ASSERT_TRUE(o.has_value());
    ownerH = o->Handle;
    const model::StateMachine& shop = *cfg->GetStateMachine("Shop");
    store::CreateOpts opts;
    opts.Refs = {ownerH};
    auto s = st->CreateEntity(cfg.get(), shop, shop.InitState.get(), opts);
    ASSERT_TRUE(s.has_value());
    shopH = s->Handle;
    view = s->View;
    // Age is derived as current turn minus entry turn, 10 - 7 = 3. The stored age field is set to
    // 99 on purpose: code that read it instead would fail the condition "Age is 3".
    view.arch()->SetCurrentTurn(10);
    view.SetEntryTurn(7);  // derived age 3
    view.SetInt(shop.AgeIdx, 99);
  }
  std::shared_ptr<const model::Config> cfg;
  std::unique_ptr<store::ArchetypeEntityStore> st;
  model::EntityHandle ownerH, shopH;
  store::ArchetypeView view;
  const model::State& Open() { return *cfg->GetStateMachine("Shop")->GetState("open"); }
};

TEST_F(ShopFixture, PlainPathBracketAndAge) {
  std::vector<model::ConditionResult> scratch;
  const auto& conds = Open().Events[0].StepConditions;
  auto r = CheckConditionsInto(scratch, view, conds, nullptr, st.get(), true);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_TRUE(r[0].Passed);
  EXPECT_EQ(r[0].Field, "n");
  EXPECT_EQ(r[0].Actual, model::RunValue::Int(2));
  EXPECT_TRUE(r[1].Passed);  // 4.9999999995 atLeast 5.0
  EXPECT_TRUE(r[2].Passed);
  EXPECT_TRUE(r[3].Passed);  // derived age 3, not the stored 99
  EXPECT_TRUE(r[4].Passed);  // through the owner reference
  // A path condition leaves the field name empty even when values are collected.
  EXPECT_EQ(r[4].Field, "");
  EXPECT_TRUE(r[5].Passed);  // stock[1] is 0
  EXPECT_EQ(r[5].Field, "stock[0]");

  // Without a store the path condition fails; without collecting no values are boxed.
  auto r2 = CheckConditionsInto(scratch, view, conds, nullptr, nullptr, false);
  // The path needs the store to reach the Owner, so the same condition that passed above fails
  // without one.
  EXPECT_FALSE(r2[4].Passed);
  EXPECT_TRUE(r2[0].Actual.IsNone());
  EXPECT_EQ(CheckConditions(view, std::span<const model::Condition>()).size(), 0u);
}

// ConditionsPass agrees with CheckConditionsInto, condition by condition and for the whole
// list: plain, float tolerance, dimension, derived age (not the stored age), path, bracket.
TEST_F(ShopFixture, ConditionsPassAgrees) {
  std::vector<model::ConditionResult> scratch;
  // The events of "closed" have no conditions, which covers the empty list: it passes in both
  // functions.
  for (const model::State* state : {&Open(), cfg->GetStateMachine("Shop")->GetState("closed")}) {
    for (const model::Event& ev : state->Events) {
      const auto& conds = ev.StepConditions;
      // The bound is inclusive: k below the size picks one condition, and k equal to the size
      // stands for the whole list.
      for (size_t k = 0; k <= conds.size(); k++) {
        // Each condition alone, then the whole list.
        const std::span<const model::StepCondition> some =
            k < conds.size() ? std::span(conds).subspan(k, 1) : std::span(conds);
        // The null store makes the path condition fail, so agreement is checked for a failing path
        // as well as a passing one.
        for (store::EntityStore* s : {static_cast<store::EntityStore*>(st.get()),
                                      static_cast<store::EntityStore*>(nullptr)}) {
          bool all = true;
          for (const auto& r : CheckConditionsInto(scratch, view, some, nullptr, s, false)) {
            all = all && r.Passed;
          }
          EXPECT_EQ(ConditionsPass(view, some, nullptr, s), all) << ev.Name << " " << k;
        }
      }
    }
  }
  view.SetEntryTurn(8);  // derived age 2: the age condition fails now
  EXPECT_FALSE(ConditionsPass(view, std::span(Open().Events[0].StepConditions).subspan(3, 1),
                              nullptr, st.get()));
}

TEST_F(ShopFixture, BracketOutOfBoundsWarns) {
  log::log_internal::LineCapture cap;
  // Valid members are 0 to 3, so 4 is the first index past the end and catches a bound that is off
  // by one.
  view.SetInt(cfg->GetStateMachine("Shop")->FieldIndex.at("pick"), 4);  // == family size
  std::vector<model::ConditionResult> scratch;
  auto r =
      CheckConditionsInto(scratch, view, Open().Events[0].StepConditions, nullptr, st.get(), true);
  EXPECT_FALSE(r[5].Passed);
  EXPECT_TRUE(r[5].Actual.IsNone());
  std::string all;
  for (const auto& l : cap.Lines()) all += l;
  EXPECT_NE(all.find("bracket expression: index out of bounds"), std::string::npos);
}

// The key of a bracket can come from a message slot. The resolved field is the family base plus
// the key, here 10 plus a key from 0 to 3.
TEST_F(ShopFixture, BracketFromPayload) {
  model::BracketExpr b;
  b.FamilyBaseIdx = model::FieldIdx(10);
  b.FamilySize = 4;
  b.SetSource("payload.k");
  b.SourceIdx = 0;
  model::Message msg;
  msg.Payload.push_back(model::PayloadValue{
      model::ValueTypeEnum::kDimension, model::PayloadKindDimension, 0, 0, model::DimensionIdx(3)});
  // For a dimension payload the key is taken from the integer part, 0, and not from the dimension
  // index 3, so the base field itself results.
  EXPECT_EQ(ResolveBracketIdx(view, b, &msg, st.get()), model::FieldIdx(10));
  msg.Payload[0] = model::PayloadValue{model::ValueTypeEnum::kFloat, model::PayloadKindNumeric, 0,
                                       2.9, model::kEmptyDimension};
  // Float keys are truncated, not rounded: 2.9 selects member 2, which is field 12.
  EXPECT_EQ(ResolveBracketIdx(view, b, &msg, st.get()), model::FieldIdx(12));
  // Float keys go through the saturating conversion: NaN is member 0, and keys past the
  // integer range are out of bounds at the range's ends.
  msg.Payload[0].F = std::nan("");
  EXPECT_EQ(ResolveBracketIdx(view, b, &msg, st.get()), model::FieldIdx(10));
  for (const auto& [f, index] : {std::pair{1e300, "index=9223372036854775807"},
                                 std::pair{-1e300, "index=-9223372036854775808"}}) {
    // A new capture for each key keeps the count at exactly one line, which also shows that a bad
    // key is logged once.
    log::log_internal::LineCapture cap;
    msg.Payload[0].F = f;
    EXPECT_EQ(ResolveBracketIdx(view, b, &msg, st.get()), model::kNoField);
    ASSERT_EQ(cap.Lines().size(), 1u);
    EXPECT_NE(cap.Lines()[0].find("bracket expression: index out of bounds"), std::string::npos);
    EXPECT_NE(cap.Lines()[0].find(index), std::string::npos) << cap.Lines()[0];
  }
  // With no message there is no payload to read a key from, so no field is resolved.
  EXPECT_EQ(ResolveBracketIdx(view, b, nullptr, st.get()), model::kNoField);
}

// A payload condition reads only the message, so a zero view and a null store are enough here.
TEST(PayloadCondition, KindsAndMissingMessage) {
  model::Condition c;
  c.ValueFromPayload = "qty";
  c.PayloadIdx = model::PayloadSlotIdx(0);
  c.ExpectTaxonomy = model::PayloadKindNumeric;
  c.SetOperator("atLeast");
  c.IntValue = 2;
  std::vector<model::ConditionResult> scratch;
  std::vector<model::StepCondition> conds{model::StepCondition::Of(c)};
  auto r = CheckConditionsInto(scratch, store::ArchetypeView{}, conds, nullptr, nullptr, true);
  EXPECT_FALSE(r[0].Passed);
  EXPECT_EQ(r[0].Field, "payload.qty");
  // The operand is reported even though the missing message left nothing to compare it with.
  EXPECT_EQ(r[0].Expected, model::RunValue::Int(2));

  model::Message m;
  m.Payload.push_back(model::PayloadValue{model::ValueTypeEnum::kInt, model::PayloadKindNumeric, 3,
                                          0, model::kEmptyDimension});
  r = CheckConditionsInto(scratch, store::ArchetypeView{}, conds, &m, nullptr, false);
  EXPECT_TRUE(r[0].Passed);
  EXPECT_EQ(r[0].Field, "");
  // Same number, other kind code: fails.
  m.Payload[0].Taxonomy = model::TaxonomyIdx(0);
  // 3 is still at least 2, but the kind code must match the expected one before the values count.
  r = CheckConditionsInto(scratch, store::ArchetypeView{}, conds, &m, nullptr, false);
  EXPECT_FALSE(r[0].Passed);
  // A NaN float fails the comparison.
  m.Payload[0] = model::PayloadValue{model::ValueTypeEnum::kFloat, model::PayloadKindNumeric, 0,
                                     std::nan(""), model::kEmptyDimension};
  c.ValueType = model::ValueTypeEnum::kFloat;
  c.FloatValue = 2;
  // The step condition was built from c while it was still an integer condition, so it is built
  // again after the type and operand change.
  conds[0] = model::StepCondition::Of(c);
  r = CheckConditionsInto(scratch, store::ArchetypeView{}, conds, &m, nullptr, false);
  EXPECT_FALSE(r[0].Passed);
}

// Covers the three errors in turn: unmet conditions, an event of another state, and an unknown
// event. The check only reads, so the Shop stays in "open" throughout.
TEST_F(ShopFixture, ValidateEvent) {
  // "go" has a path condition: it fails the pre-check whatever the reference holds.
  auto go = ValidateEvent(*st, shopH, "go");
  ASSERT_FALSE(go.has_value());
  const auto* ce = As<EventConditionsError>(go.error());
  ASSERT_NE(ce, nullptr);

  auto shut = ValidateEvent(*st, shopH, "shut");
  ASSERT_FALSE(shut.has_value());
  ce = As<EventConditionsError>(shut.error());
  ASSERT_NE(ce, nullptr);
  // All three results are returned, passed ones included, while the message counts only failures.
  // With n at 2, "is 3" fails and "is 2" and "at least 0" pass, hence 1 unmet.
  EXPECT_EQ(ce->Results.size(), 3u);
  EXPECT_EQ(shut.error().Message(), "event \"shut\" blocked by 1 unmet condition(s)");

  // The event exists on the machine but only in "closed", so the error names the states that have
  // it instead of reporting it as unknown.
  auto reopen = ValidateEvent(*st, shopH, "reopen");
  ASSERT_FALSE(reopen.has_value());
  EXPECT_EQ(reopen.error().Message(),
            "event \"reopen\" is not available in state \"open\"; available in states: [closed]");

  // A default handle names no entity, so there is no machine to name and the placeholder type
  // appears, although "go" does exist on Shop.
  auto none = ValidateEvent(*st, model::EntityHandle{}, "go");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "event \"go\" does not exist on state machine \"<unknown>\"");
}

}  // namespace
}  // namespace fen::eval
