/*
 * Checks the model's runtime value types: index and handle layout at compile time, then text
 * forms, JSON output, payload decoding and the text registry at run time. Wide input ranges are
 * written as tables of input and expected result, while the registry tests run as sequences, since
 * the index a text receives depends on what was interned before it. Payload cells made by Cell are
 * decoded against the config from PayloadConfig, so the expected values follow from the order in
 * which that helper fills it. Each test builds its own objects, so tests can run in any order.
 */
#include "core/engine/model/runtime.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/model/config.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::model {
namespace {

// Positions of different kinds never stand in for one another, nor for a plain number.
template <class A, class B>
constexpr bool kInterchangeable =
    std::is_convertible_v<A, B> || std::is_constructible_v<B, A> || std::is_assignable_v<B&, A>;
// The check runs one way, from A into B, so this pair is listed in both orders.
static_assert(!kInterchangeable<CollectionSlotIdx, ReferenceSlotIdx>);
static_assert(!kInterchangeable<ReferenceSlotIdx, CollectionSlotIdx>);
static_assert(!kInterchangeable<PayloadSlotIdx, ReferenceSlotIdx>);
static_assert(!kInterchangeable<MachineStateIdx, EntityTypeIdx>);
static_assert(!kInterchangeable<EntityTypeIdx, FieldIdx>);
static_assert(!kInterchangeable<SlotIdx, CollectionSlotIdx>);
// Only implicit conversion is ruled out here. The tests still build indexes explicitly, as in
// EntityTypeIdx(0), and read a registry index back through value().
static_assert(!std::is_convertible_v<int64_t, EntityTypeIdx>);
static_assert(!std::is_convertible_v<MachineStateIdx, int64_t>);
// A new field that changes the 16 bytes, or a member with its own copy logic, stops the build
// here.
static_assert(std::is_trivially_copyable_v<EntityHandle> && sizeof(EntityHandle) == 16);
// Being a static assertion, this also requires that a default handle and IsZero stay usable in
// constant expressions.
static_assert(EntityHandle{}.IsZero() && EntityHandle{}.MachineIdx == kNoEntityType);

// Two fallbacks exist for values without a name. ClockMode, WorkMode, UpdateMode, OrderMode and
// OutcomeKind print the type and number, as in "ClockMode(5)", while WakeQueueKind and
// SelectorKind print a bare "unknown", which kUnset shares.
TEST(EnumTextTest, KnownAndUnknownValues) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {String(ClockMode::kTick), "tick"},
      {String(ClockMode::kEvent), "event"},
      {String(static_cast<ClockMode>(5)), "ClockMode(5)"},
      {String(static_cast<ClockMode>(-1)), "ClockMode(-1)"},
      {String(WorkMode::kTurn), "turn"},
      {String(WorkMode::kFrame), "frame"},
      {String(WorkMode::kEvent), "event"},
      {String(static_cast<WorkMode>(3)), "WorkMode(3)"},
      {String(UpdateMode::kAsync), "async"},
      {String(UpdateMode::kSync), "sync"},
      {String(static_cast<UpdateMode>(2)), "UpdateMode(2)"},
      {String(OrderMode::kRandom), "random"},
      {String(OrderMode::kFixed), "fixed"},
      {String(static_cast<OrderMode>(9)), "OrderMode(9)"},
      {std::string(String(WakeQueueKind::kHeap)), "heap"},
      {std::string(String(static_cast<WakeQueueKind>(1))), "unknown"},
      {std::string(String(SelectorKind::kUnset)), "unknown"},
      {std::string(String(SelectorKind::kFirstValidWins)), "first_valid_wins"},
      {std::string(String(SelectorKind::kProbabilisticWithStay)), "probabilistic_with_stay"},
      {std::string(String(SelectorKind::kStaylessProbabilistic)), "stayless_probabilistic"},
      {std::string(String(static_cast<SelectorKind>(4))), "unknown"},
      {String(OutcomeKind::kStay), "stay"},
      {String(OutcomeKind::kStayAllFiltered), "stay_all_filtered"},
      {String(OutcomeKind::kStayNoEvent), "stay_no_event"},
      {String(OutcomeKind::kEventFired), "event_fired"},
      {String(OutcomeKind::kNoState), "no_state"},
      {String(static_cast<OutcomeKind>(5)), "OutcomeKind(5)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// The verb decides the form: %s and %v take the text, %q puts it in quotes, and %d goes past the
// text to the number.
TEST(EnumTextTest, SprintfPrintsTheTextForm) {
  EXPECT_EQ(Sprintf("%s", ClockMode::kEvent), "event");
  EXPECT_EQ(Sprintf("%v", static_cast<ClockMode>(5)), "ClockMode(5)");
  EXPECT_EQ(Sprintf("%q", SelectorKind::kFirstValidWins), "\"first_valid_wins\"");
  EXPECT_EQ(Sprintf("%s/%s/%s", WorkMode::kFrame, UpdateMode::kSync, OrderMode::kFixed),
            "frame/sync/fixed");
  EXPECT_EQ(Sprintf("%v", OutcomeKind::kStayNoEvent), "stay_no_event");
  EXPECT_EQ(Sprintf("%s", WakeQueueKind::kHeap), "heap");
  EXPECT_EQ(Sprintf("%s %s", DwellKind::kForever, ValueDistKind::kUniform), "forever uniform");
  EXPECT_EQ(Sprintf("%d", ClockMode::kEvent), "1");  // %d keeps the number
  // Enumerations without a text form print their number.
  EXPECT_EQ(Sprintf("%v %d", ValueTypeEnum::kDimension, SpawnStrategy::kProbability), "2 2");
  EXPECT_EQ(Sprintf("%v", SpawnVisibility::kInstant), "1");
}

TEST(EnumTextTest, FiredOnlyForEventFired) {
  // The loop includes 5, which has no name in the table above, and -1, so stray values must not
  // count as fired either.
  for (int k = -1; k <= 5; ++k) {
    EXPECT_EQ(Fired(static_cast<OutcomeKind>(k)), k == 3) << k;
  }
}

// Floating-point values use six fixed decimals, so 1e-7 loses its digits and becomes "0.000000",
// while 1e20 is written out in full without an exponent. Booleans, the empty scalar and JSON
// values all give empty text, so that result does not tell them apart from an empty string.
TEST(ToStringTest, Scalars) {
  // A real, non-null JSON value, so the empty text expected for it is not merely the result of a
  // null pointer.
  auto json_list = std::make_shared<json::Value>();
  json_list->kind = json::Value::Kind::kArray;
  struct Case {
    Scalar in;
    std::string want;
  };
  const Case cases[] = {
      {Scalar(int64_t{42}), "42"},
      {Scalar(-7), "-7"},
      {Scalar(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Scalar(2.5), "2.500000"},
      {Scalar(-0.125), "-0.125000"},
      {Scalar(1e-7), "0.000000"},
      {Scalar(3.0), "3.000000"},
      {Scalar(1e20), "100000000000000000000.000000"},
      {Scalar(std::string("north")), "north"},
      {Scalar(std::string()), ""},
      {Scalar(true), ""},
      {Scalar(false), ""},
      {Scalar(), ""},
      {Scalar(JSONValuePtr(json_list)), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ToString(c.in), c.want) << c.want;
  EXPECT_EQ(ToString(2.5), "2.500000");
}

// Unlike ToString, this form keeps booleans, writes 0.25 without padding, and turns both an empty
// scalar and a null JSON pointer into null.
TEST(ScalarJSONTest, EveryAlternative) {
  auto nested = std::make_shared<json::Value>();
  nested->kind = json::Value::Kind::kNumber;
  // 1e999 is beyond the range of a double, so getting the same characters back shows that the
  // number's text is written as it stands rather than parsed and reformatted.
  nested->text = "1e999";
  struct Case {
    Scalar in;
    std::string want;
  };
  const Case cases[] = {
      {Scalar(), "null"},
      {Scalar(true), "true"},
      {Scalar(-3), "-3"},
      {Scalar(0.25), "0.25"},
      {Scalar(std::string("a<b")), R"("a\u003cb")"},
      {Scalar(JSONValuePtr(nested)), "1e999"},
      {Scalar(JSONValuePtr()), "null"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::Writer w(&out);
    WriteScalarJSON(w, c.in);
    EXPECT_TRUE(w.status().has_value());
    EXPECT_EQ(out, c.want);
  }
  std::string out;
  json::Writer w(&out);
  // NaN has no JSON form. The failure is reported through the writer's status, so callers have to
  // check it after writing.
  WriteScalarJSON(w, Scalar(std::nan("")));
  EXPECT_FALSE(w.status().has_value());
}

// Emptiness depends on the sign of the type index alone: 0 is a real type, so {0, 0} is a handle,
// while {-5, 3} is empty despite its second number.
TEST(EntityHandleTest, EmptyHandleIsNegativeMachine) {
  EXPECT_FALSE((EntityHandle{model::EntityTypeIdx(0), 0}.IsZero()));
  EXPECT_TRUE((EntityHandle{model::EntityTypeIdx(-1), 0}.IsZero()));
  EXPECT_TRUE((EntityHandle{model::EntityTypeIdx(-5), 3}.IsZero()));
  EXPECT_TRUE(EntityHandle{}.IsZero());
  EXPECT_TRUE(kNoEntity.IsZero());
  EXPECT_TRUE(Message{}.Sender.IsZero());
}

TEST(PayloadValueTest, AsInterfaceByKind) {
  // All three value slots are filled with different numbers, so each result shows which slot Kind
  // selected.
  PayloadValue v;
  v.I = 11;
  v.F = 1.5;
  v.D = DimensionIdx{4};
  v.Kind = ValueTypeEnum::kInt;
  EXPECT_EQ(v.AsInterface(), Scalar(int64_t{11}));
  v.Kind = ValueTypeEnum::kFloat;
  EXPECT_EQ(v.AsInterface(), Scalar(1.5));
  // A dimension comes out as its raw index, 4, because the cell has no registry. Turning it into
  // text is left to Config::DecodePayloadValue.
  v.Kind = ValueTypeEnum::kDimension;
  EXPECT_EQ(v.AsInterface(), Scalar(int64_t{4}));
  // An unknown kind falls back to the integer slot.
  v.Kind = static_cast<ValueTypeEnum>(7);
  EXPECT_EQ(v.AsInterface(), Scalar(int64_t{11}));
}

TEST(DimensionRegistryTest, InternResolveLookup) {
  DimensionRegistry r;
  // Index 0 belongs to the empty text from the start, so the first new text gets 1 and the length
  // is one more than the number of non-empty texts.
  EXPECT_EQ(r.Len(), 1);
  EXPECT_EQ(r.Intern("a").value(), 1);
  EXPECT_EQ(r.Intern("b").value(), 2);
  EXPECT_EQ(r.Intern("a").value(), 1);
  EXPECT_EQ(r.Intern("").value(), 0);
  EXPECT_EQ(r.Len(), 3);
  EXPECT_EQ(r.Resolve(DimensionIdx{0}), std::optional<std::string_view>(""));
  EXPECT_EQ(r.Resolve(DimensionIdx{2}), std::optional<std::string_view>("b"));
  // Valid indexes run from 0 to Len() - 1, so 3 is already outside with three entries.
  EXPECT_EQ(r.Resolve(DimensionIdx{3}), std::nullopt);
  EXPECT_EQ(r.Resolve(DimensionIdx{-1}), std::nullopt);
  EXPECT_EQ(r.Lookup("b"), std::optional<DimensionIdx>(DimensionIdx{2}));
  EXPECT_EQ(r.Lookup("c"), std::nullopt);
  EXPECT_EQ(r.Lookup(""), std::optional<DimensionIdx>(DimensionIdx{0}));
  // Stops the test before the next line could read past the end. A size of 3 also shows that
  // looking up "c" did not add it.
  ASSERT_EQ(r.Values().size(), 3u);
  EXPECT_EQ(r.Values()[1], "a");
}

TEST(DimensionRegistryTest, ResolvedTextsSurviveLaterInterns) {
  // Short texts live inside the string object; a registry that moved its strings while
  // growing would leave earlier views and its own index dangling.
  DimensionRegistry r;
  std::vector<std::string_view> views;
  for (int i = 0; i < 2000; ++i) {
    DimensionIdx idx = r.Intern("v" + std::to_string(i));
    views.push_back(*r.Resolve(idx));
  }
  // Checking starts only after the last intern, so every view has lived through all later growth.
  // Index 0 is taken by the empty text, so "v0" is at 1 and "v1999" at 2000.
  for (int i = 0; i < 2000; ++i) {
    const std::string want = "v" + std::to_string(i);
    EXPECT_EQ(views[static_cast<size_t>(i)], want);
    EXPECT_EQ(r.Lookup(want), std::optional<DimensionIdx>(DimensionIdx{i + 1}));
  }
}

TEST(DimensionRegistryTest, ClonesAndCopiesAreIndependent) {
  DimensionRegistry r;
  r.Intern("x");
  DimensionRegistry c = r.Clone();
  EXPECT_EQ(c.Intern("y").value(), 2);
  EXPECT_EQ(r.Len(), 2);
  EXPECT_EQ(r.Lookup("y"), std::nullopt);
  // Both registries hand out 2 next, here for "z" and in the clone for "y", so an index has
  // meaning only together with the registry that issued it.
  EXPECT_EQ(r.Intern("z").value(), 2);
  EXPECT_EQ(c.Resolve(DimensionIdx{2}), std::optional<std::string_view>("y"));

  // The copy's index must point at its own texts: destroy the source and use the copy.
  auto src = std::make_unique<DimensionRegistry>();
  src->Intern("kept");
  DimensionRegistry copy = *src;
  // Copy construction and copy assignment are separate paths, and each has to rebuild the index.
  DimensionRegistry assigned;
  assigned = *src;
  src.reset();
  EXPECT_EQ(copy.Lookup("kept"), std::optional<DimensionIdx>(DimensionIdx{1}));
  EXPECT_EQ(assigned.Lookup("kept"), std::optional<DimensionIdx>(DimensionIdx{1}));
  EXPECT_EQ(copy.Intern("kept").value(), 1);

  // A move keeps the index valid in the destination.
  DimensionRegistry moved = std::move(copy);
  EXPECT_EQ(moved.Lookup("kept"), std::optional<DimensionIdx>(DimensionIdx{1}));
  EXPECT_EQ(moved.Intern("new").value(), 2);
}

TEST(DimensionRegistryTest, BlankAndAbsentRegistries) {
  DimensionRegistry r;
  r.Intern("a");
  DimensionRegistry taken = std::move(r);
  // The moved-from registry is blank; interning sets it up with the empty text first.
  EXPECT_EQ(r.Intern("").value(), 0);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(r.Len(), 1);
  DimensionRegistry blank2 = std::move(taken);
  // Index 0 goes to the empty text before "q" is added, so a blank registry numbers texts just
  // like a new one.
  EXPECT_EQ(taken.Intern("q").value(), 1);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(taken.Resolve(DimensionIdx{0}), std::optional<std::string_view>(""));

  // A null registry finds nothing, not even the empty text that a real one holds at 0.
  EXPECT_EQ(Lookup(nullptr, ""), std::nullopt);
  EXPECT_EQ(Lookup(&blank2, "a"), std::optional<DimensionIdx>(DimensionIdx{1}));
  // Cloning a null registry gives a usable one that already holds the empty text.
  DimensionRegistry fresh = Clone(nullptr);
  EXPECT_EQ(fresh.Len(), 1);
  EXPECT_EQ(fresh.Intern("a").value(), 1);
  EXPECT_EQ(Clone(&blank2).Len(), 2);
}

// The order of the calls fixes the indexes used in the cell table: "region" is taxonomy 0, with
// "north" at 0 and "south" at 1, and "ghost" is taxonomy 1.
Config PayloadConfig() {
  Config cfg;
  auto dims = NewDimensionRegistry();
  dims->Intern("red");  // 1
  cfg.Dimensions = dims;
  TaxonomyDefinition region;
  region.Name = "region";
  region.Values = {"north", "south"};
  cfg.AddTaxonomy(region);
  cfg.TaxonomyNames.push_back("ghost");  // a name without a definition
  return cfg;
}

// The tax argument carries either a real taxonomy index or one of the PayloadKind markers, as a
// plain number.
PayloadValue Cell(ValueTypeEnum kind, int64_t tax, int64_t i, double f, int32_t d) {
  PayloadValue v;
  v.Kind = kind;
  v.Taxonomy = TaxonomyIdx{tax};
  v.I = i;
  v.F = f;
  v.D = DimensionIdx{d};
  return v;
}

TEST(DecodePayloadValueTest, Cells) {
  const Config cfg = PayloadConfig();
  using VT = ValueTypeEnum;
  struct Case {
    PayloadValue cell;
    Scalar want;
  };
  // What cannot be resolved still yields a value: an unknown dimension becomes "dim#" with its
  // index, and an unknown taxonomy value stays an integer. With taxonomy 0, I = 1 gives "south",
  // but I = 2 is past the two values and comes back as 2.
  const Case cases[] = {
      {Cell(VT::kDimension, PayloadKindDimension.value(), 0, 0, 1), Scalar(std::string("red"))},
      {Cell(VT::kDimension, PayloadKindDimension.value(), 0, 0, 0), Scalar(std::string(""))},
      {Cell(VT::kDimension, PayloadKindDimension.value(), 0, 0, 7), Scalar(std::string("dim#7"))},
      {Cell(VT::kDimension, PayloadKindDimension.value(), 0, 0, -2), Scalar(std::string("dim#-2"))},
      {Cell(VT::kInt, 0, 1, 0, 0), Scalar(std::string("south"))},
      {Cell(VT::kInt, 0, 2, 0, 0), Scalar(int64_t{2})},    // value index out of range
      {Cell(VT::kInt, 0, -1, 0, 0), Scalar(int64_t{-1})},  // value index out of range
      {Cell(VT::kInt, 1, 0, 0, 0), Scalar(int64_t{0})},    // taxonomy without definition
      {Cell(VT::kInt, 5, 0, 0, 0), Scalar(int64_t{0})},    // taxonomy index out of range
      {Cell(VT::kInt, PayloadKindNumeric.value(), 9, 0, 0), Scalar(int64_t{9})},
      {Cell(VT::kFloat, PayloadKindNumeric.value(), 9, 2.5, 0), Scalar(2.5)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cfg.DecodePayloadValue(c.cell), c.want)
        << "kind " << static_cast<int>(c.cell.Kind) << " tax " << c.cell.Taxonomy;
  }

  // Without a registry even index 0 prints as "dim#0", whereas with one it resolves to the empty
  // text.
  Config no_registry;
  no_registry.Dimensions = nullptr;
  EXPECT_EQ(no_registry.DecodePayloadValue(Cell(VT::kDimension, -3, 0, 0, 0)),
            Scalar(std::string("dim#0")));
}

TEST(FilterTypeOfTest, DecisionOrder) {
  auto field = [](ValueTypeEnum vt, bool ts, std::string tax, std::string cat, std::string attr) {
    Field f;
    f.ValueType = vt;
    f.IsTimestamp = ts;
    f.TaxonomyName = std::move(tax);
    f.CatalogName = std::move(cat);
    f.CatalogAttr = std::move(attr);
    return f;
  };
  using VT = ValueTypeEnum;
  struct Case {
    Field f;
    std::string_view want;
  };
  // The first match wins: the timestamp flag, then a taxonomy, then a catalog, then the value
  // type. The second row has both a taxonomy and a catalog attribute on an integer field and still
  // gives "string". A catalog without an attribute also gives "string", and an unknown value type
  // gives empty text.
  const Case cases[] = {
      {field(VT::kInt, true, "region", "", ""), "timestamp"},
      {field(VT::kInt, false, "region", "products", "price"), "string"},
      {field(VT::kInt, false, "", "products", "units"), "int"},
      {field(VT::kFloat, false, "", "products", "price"), "float"},
      {field(VT::kDimension, false, "", "products", "label"), "string"},
      {field(VT::kInt, false, "", "products", ""), "string"},
      {field(VT::kInt, false, "", "", ""), "int"},
      {field(VT::kFloat, false, "", "", ""), "float"},
      {field(VT::kDimension, false, "", "", ""), "string"},
      {field(static_cast<VT>(3), false, "", "", ""), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterTypeOf(c.f), c.want) << c.f.CatalogAttr;
}

}  // namespace
}  // namespace fen::model
