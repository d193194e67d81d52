/*
 * Checks how the scenario's words resolve to kinds, how setters keep a word and its kind in step,
 * and how step records and literals are built from authored ones. Several tests run a table of
 * cases through one loop and print the word or value that failed. Where a record should view its
 * source and not copy it, the test compares data pointers as well as contents. The tests share no
 * mutable state, so they can run in any order.
 */
#include "core/engine/model/event.h"

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace fen::model {
namespace {

TEST(VocabularyTest, Membership) {
  struct Case {
    std::string_view word;
    bool action, int_op, float_op, dim_op;
  };
  // Each row gives a word and whether the action, integer, float and dimension sets contain it.
  // "atLeast" is in the integer and float sets but not the dimension set, which holds just "is"
  // and "is_not".
  const Case cases[] = {
      {"transition", true, false, false, false},
      {"update", true, false, false, false},
      {"update_within_state", true, false, false, false},
      {"passivate", true, false, false, false},
      {"update_reference", false, false, false, false},
      {"Transition", false, false, false, false},
      {"is", false, true, true, true},
      {"is_not", false, true, true, true},
      {"atLeast", false, true, true, false},
      {"atMost", false, true, true, false},
      {"atleast", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(knownActionTypes.contains(c.word), c.action) << c.word;
    EXPECT_EQ(intOperators.contains(c.word), c.int_op) << c.word;
    EXPECT_EQ(floatOperators.contains(c.word), c.float_op) << c.word;
    EXPECT_EQ(dimensionOperators.contains(c.word), c.dim_op) << c.word;
  }
  // Every offered action type is accepted, and only one more word besides.
  for (std::string_view t : ActionTypes) EXPECT_TRUE(knownActionTypes.contains(t)) << t;
  EXPECT_EQ(knownActionTypes.size(), ActionTypes.size() + 1);
  // ActionTypes copies the words of rows 0 to 8 of kActionKinds, so the empty word of kOther at
  // row 9 stays out. A kind inserted after passivate would also be left out until the array size 9
  // is raised.
  EXPECT_EQ(ActionTypes.front(), "transition");
  EXPECT_EQ(ActionTypes.back(), "passivate");
}

TEST(VocabularyTest, SelectorKindByName) {
  // find returns an optional, and comparing it with a plain kind makes a missing name fail the
  // check without reading an empty optional.
  EXPECT_EQ(selectorKindByName.find("first_valid_wins"), SelectorKind::kFirstValidWins);
  EXPECT_EQ(selectorKindByName.find("probabilistic_with_stay"),
            SelectorKind::kProbabilisticWithStay);
  EXPECT_EQ(selectorKindByName.find("stayless_probabilistic"),
            SelectorKind::kStaylessProbabilistic);
  EXPECT_EQ(selectorKindByName.find("unknown"), std::nullopt);
  EXPECT_EQ(selectorKindByName.find("First_Valid_Wins"), std::nullopt);
  // The names of the table are the text forms of the kinds.
  for (const auto& [name, kind] : selectorKindByName.entries) EXPECT_EQ(String(kind), name);
}

TEST(VocabularyTest, WordsResolveToKindsAndOther) {
  // Every action type word the converter accepts has its own kind.
  for (std::string_view w : knownActionTypes) {
    // The ten accepted words cover nine kinds, since "update" and "update_within_state" both give
    // kUpdate. So the loop asks just that none falls through to kOther.
    EXPECT_NE(ActionKindOf(w), ActionKind::kOther) << w;
  }
  struct Case {
    std::string_view word;
    ActionKind want;
  };
  // The first row must name Case: the element type of the braced list is deduced from it, and the
  // bare rows then convert to that type.
  for (const Case& c : {Case{"transition", ActionKind::kTransition},
                        {"update_within_state", ActionKind::kUpdate},
                        {"update", ActionKind::kUpdate},
                        {"for_each", ActionKind::kForEach},
                        {"passivate", ActionKind::kPassivate},
                        {"update_reference", ActionKind::kOther},  // desugared, never compiled
                        {"Transition", ActionKind::kOther},        // exact words only
                        {"", ActionKind::kOther}}) {
    EXPECT_EQ(ActionKindOf(c.word), c.want) << c.word;
  }
  EXPECT_EQ(CondOpOf("is"), CondOp::kIs);
  EXPECT_EQ(CondOpOf("is_not"), CondOp::kIsNot);
  EXPECT_EQ(CondOpOf("atLeast"), CondOp::kAtLeast);
  EXPECT_EQ(CondOpOf("atMost"), CondOp::kAtMost);
  EXPECT_EQ(CondOpOf(">="), CondOp::kOther);  // a bracket condition may carry one through
  EXPECT_EQ(UpdateOpOf("set"), UpdateOp::kSet);
  EXPECT_EQ(UpdateOpOf("add"), UpdateOp::kAdd);
  EXPECT_EQ(UpdateOpOf("subtract"), UpdateOp::kSubtract);
  EXPECT_EQ(UpdateOpOf(""), UpdateOp::kOther);  // validation reports these (S6c)
  EXPECT_EQ(UpdateOpOf("multiply"), UpdateOp::kOther);
  EXPECT_EQ(AggregationOf("sum"), Aggregation::kSum);
  EXPECT_EQ(AggregationOf("count"), Aggregation::kCount);
  EXPECT_EQ(AggregationOf("max"), Aggregation::kMax);
  EXPECT_EQ(AggregationOf("min"), Aggregation::kMin);
  EXPECT_EQ(AggregationOf("avg"), Aggregation::kOther);
  // "self" must match whole, while the other two sources match by a prefix that includes the dot.
  // That is why "self.region" and a bare "payload" both give kOther.
  EXPECT_EQ(BracketSourceOf("self"), BracketSource::kSelf);
  EXPECT_EQ(BracketSourceOf("payload.sku"), BracketSource::kPayload);
  EXPECT_EQ(BracketSourceOf("sender.region"), BracketSource::kSender);
  EXPECT_EQ(BracketSourceOf("self.region"), BracketSource::kOther);
  EXPECT_EQ(BracketSourceOf("payload"), BracketSource::kOther);
}

TEST(VocabularyTest, SettersKeepTheWordBesideItsKind) {
  Action a;
  a.SetType("update_within_state");
  EXPECT_EQ(a.Type, "update");  // stored as an update
  EXPECT_EQ(a.Kind, ActionKind::kUpdate);
  a.SetType("emit_message");
  EXPECT_EQ(a.Type, "emit_message");
  EXPECT_EQ(a.Kind, ActionKind::kEmitMessage);
  // The setter does not look at the action's type: the record is an emit_message here and still
  // takes an update operator.
  a.SetOperator("multiply");  // let through for validation, which reads the word
  EXPECT_EQ(a.Operator, "multiply");
  EXPECT_EQ(a.OpKind, UpdateOp::kOther);
  a.SetAggOp("max");
  EXPECT_EQ(a.AggOp, "max");
  EXPECT_EQ(a.AggKind, Aggregation::kMax);

  Condition c;
  c.SetOperator(">=");
  EXPECT_EQ(c.Operator, ">=");
  EXPECT_EQ(c.OpKind, CondOp::kOther);
  // A second call derives the kind again, so the earlier kOther does not linger beside a valid
  // word.
  c.SetOperator("is_not");
  EXPECT_EQ(c.OpKind, CondOp::kIsNot);

  BracketExpr b;
  b.SetSource("payload.sku");
  EXPECT_EQ(b.Source, "payload.sku");
  EXPECT_EQ(b.SourceKind, BracketSource::kPayload);
}

TEST(StepResultTest, ViewsIntoTheRecordsAndReuse) {
  Event ev;
  ev.Name = "ship";
  // The list gets its final size before any view is taken. Growing it later could move the actions
  // and leave the span in r dangling.
  ev.Actions.resize(3);
  StepResult r;
  r.Kind = OutcomeKind::kEventFired;
  r.EventName = ev.Name;
  r.Actions = std::span<const Action>(ev.Actions).first(2);  // the third was not carried out
  // Rows with the same Action stand next to each other, as UpdatesOf requires. Here action 0 owns
  // the first two rows and action 1 the third.
  r.Updates.push_back({0, "stock", "subtract", RunValue::Int(1)});
  r.Updates.push_back({0, "sold", "add", RunValue::Int(1)});
  r.Updates.push_back({1, "price", "set", RunValue::Float(2.5)});
  EXPECT_EQ(r.Actions.data(), ev.Actions.data());
  EXPECT_EQ(r.EventName.data(), ev.Name.data());
  // ASSERT stops the test on a wrong size, before the next line could index past the end of the
  // span.
  ASSERT_EQ(r.UpdatesOf(0).size(), 2u);
  EXPECT_EQ(r.UpdatesOf(0)[1].FieldName, "sold");
  ASSERT_EQ(r.UpdatesOf(1).size(), 1u);
  EXPECT_EQ(r.UpdatesOf(1)[0].Operator, "set");
  // Action 2 has no recorded updates and -1 is not a position; both give an empty span and not an
  // error.
  EXPECT_TRUE(r.UpdatesOf(2).empty());
  EXPECT_TRUE(r.UpdatesOf(-1).empty());

  const size_t capacity = r.Updates.capacity();
  r.Reset();
  EXPECT_EQ(r.Kind, OutcomeKind::kStay);
  EXPECT_TRUE(r.EventName.empty());
  EXPECT_TRUE(r.Actions.empty());
  EXPECT_TRUE(r.Updates.empty());
  EXPECT_EQ(r.Updates.capacity(), capacity);  // storage kept for the next step
}

TEST(PathExprTest, RefTarget) {
  PathExpr p;
  p.Raw = "self.owner.account";
  EXPECT_FALSE(p.IsRefTarget());
  EXPECT_EQ(p.FieldIdx, kNoField);
  // Slot 0 is a real slot, so none must stay distinct from zero.
  p.RefSlotIdx = model::ReferenceSlotIdx(0);
  EXPECT_TRUE(p.IsRefTarget());
  p.FieldIdx = FieldIdx{4};
  p.RefSlotIdx = {};
  EXPECT_FALSE(p.IsRefTarget());
}

TEST(AuthoredUpdateRefTest, JSON) {
  struct Case {
    AuthoredUpdateRef ref;
    std::string want;
  };
  // Just the operator and the value can be left out; an empty target or field is still written as
  // "".
  const Case cases[] = {
      {{"owner", "balance", "add", Scalar(3.0)},
       R"({"target":"owner","field":"balance","operator":"add","value":3})"},
      {{"owner", "balance", "", Scalar()}, R"({"target":"owner","field":"balance"})"},
      {{"", "", "set", Scalar(true)}, R"({"target":"","field":"","operator":"set","value":true})"},
      {{"owner", "note", "set", Scalar(std::string("x"))},
       R"({"target":"owner","field":"note","operator":"set","value":"x"})"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::Writer w(&out);
    WriteJSON(w, c.ref);
    EXPECT_EQ(out, c.want);
  }
}

TEST(RunValueTest, LiteralsByKind) {
  const std::string text = "blue";
  struct Case {
    Scalar literal;
    bool dimension;
    RunValue want;
  };
  // The dimension flag changes how an integer literal is read: 3 becomes the integer 3 or the
  // dimension index 3. Text and floats ignore it.
  const Case cases[] = {
      {Scalar(int64_t{3}), false, RunValue::Int(3)},
      {Scalar(int64_t{3}), true, RunValue::Dimension(DimensionIdx(3))},
      {Scalar(int64_t{-1}), true, RunValue()},       // names no interned text
      {Scalar(int64_t{1} << 40), true, RunValue()},  // beyond the registry's 32 bits
      {Scalar(2.5), true, RunValue::Float(2.5)},     // only an integer is an index
      {Scalar(true), false, RunValue::Bool(true)},
      {Scalar(text), true, RunValue::Text("blue")},
      {Scalar{}, false, RunValue()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunValue::OfLiteral(c.literal, c.dimension), c.want) << c.want.String();
  }
  // A dimension is not an integer of the same number, and the accessors keep to their kind.
  EXPECT_NE(RunValue::Dimension(DimensionIdx(3)), RunValue::Int(3));
  EXPECT_EQ(RunValue::Dimension(DimensionIdx(3)).AsInt(), 0);
  EXPECT_EQ(RunValue::Int(3).AsDimension(), kEmptyDimension);
  // ToScalar drops the kind, so reading the 3 back as a dimension needs the flag of OfLiteral
  // again.
  EXPECT_EQ(RunValue::Dimension(DimensionIdx(3)).ToScalar(), Scalar(int64_t{3}));
  // A text views its source.
  const Scalar held(std::string("a longer text than any inline buffer"));
  // held must outlive v, which points at its characters; a copy would show a different address.
  const RunValue v = RunValue::OfLiteral(held, false);
  EXPECT_EQ(v.AsText().data(), std::get<std::string>(held).data());
}

TEST(StepRecordsTest, ConditionSourceAndViews) {
  auto bracket = std::make_shared<BracketExpr>();
  auto path = std::make_shared<PathExpr>();
  Condition c;
  c.Field = FieldIdx(4);
  c.SetOperator("atLeast");
  c.Bracket = bracket;
  c.Lag = 2;
  c.HistBase = FieldIdx(9);
  c.HistK = 3;
  StepCondition s = StepCondition::Of(c);
  EXPECT_EQ(s.Source, CondSource::kField);
  EXPECT_EQ(s.Op, CondOp::kAtLeast);
  EXPECT_EQ(s.Field(), FieldIdx(4));
  EXPECT_EQ(s.Bracket(), bracket.get());
  // Bracket, path and payload key share one union, so each accessor checks Source first and gives
  // null or empty for the others.
  EXPECT_EQ(s.Path(), nullptr);
  EXPECT_EQ(s.Lag(), 2);
  EXPECT_EQ(s.HistBase(), FieldIdx(9));
  EXPECT_EQ(s.HistK(), 3);

  // A path wins over the entity's own field, the payload over both.
  c.Path = path;
  // The step form is a snapshot and must be rebuilt after c changes. c.Bracket is still set, but
  // the path now takes the single view.
  s = StepCondition::Of(c);
  EXPECT_EQ(s.Source, CondSource::kPath);
  EXPECT_EQ(s.Path(), path.get());
  EXPECT_EQ(s.Bracket(), nullptr);
  c.ValueFromPayload = "qty";
  c.PayloadIdx = PayloadSlotIdx(1);
  c.ExpectTaxonomy = PayloadKindNumeric;
  s = StepCondition::Of(c);
  EXPECT_EQ(s.Source, CondSource::kPayload);
  // The key is viewed inside c, so c must outlive s and keep this string unchanged.
  EXPECT_EQ(s.PayloadKey().data(), c.ValueFromPayload.data());
  EXPECT_EQ(s.PayloadIdx(), PayloadSlotIdx(1));
  EXPECT_EQ(s.ExpectTaxonomy(), PayloadKindNumeric);
  EXPECT_EQ(s.Path(), nullptr);
}

}  // namespace
}  // namespace fen::model
