/*
 * Feeds small scenario texts through LoadConfig and checks the compiled entity type: its ordered
 * field list, columns, initial values, families, history rings and timestamp triggers, or the
 * exact message of the issue that refuses it. Many of the tests give only the body of one entity
 * type, which a helper wraps in a minimal valid scenario; the last two write out the whole text,
 * because they need other blocks or several types. Since the complete load runs each time, a case
 * passes only if the phases around field conversion accept its text too. Expected positions are
 * plain numbers, so adding a system field or reordering the groups shifts them throughout.
 */
#include "core/engine/compile/load/fields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/compile/load/loadconfig.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/log/log.h"
#include "platform/timeutil/timeutil.h"

namespace fen::load {
namespace {

using model::Scalar;
using model::ValueTypeEnum;
using VT = ValueTypeEnum;

// The text of a scenario whose only entity type T has the given body (indented by four),
// after the top-level blocks given (taxonomies, catalogs, albums). T starts in its one
// terminal state s.
std::string Scenario(const std::string& body, const std::string& blocks = "") {
  // The blocks must come before state_machines because body is appended last and continues the
  // mapping of T. A body with the wrong indentation would end that mapping or make the text
  // malformed.
  return "type: fenwold_scenario\nname: t\n" + blocks +
         "state_machines:\n  T:\n    init_state: s\n    states: {s: {terminal: true}}\n" + body;
}

// A refused scenario comes back as entries in Issues rather than as a failure of this call, so a
// test has to look at Issues before it reads the compiled types.
LoadResult Load(const std::string& body, const std::string& blocks = "") {
  return LoadConfig(BytesSource{NewSourceBuffer(Scenario(body, blocks), "")});
}

// The message of the one issue a failed build gives, or "" when there is none.
std::string OnlyIssue(const LoadResult& r) {
  // Returning "" here keeps Issues[0] from being read on an empty list; a caller that compares
  // with an expected message then fails with a plain text difference. The two checks below are
  // EXPECT, not ASSERT, so the message is still returned when the count or the rule code is off.
  if (r.Issues.empty()) return "";
  EXPECT_EQ(r.Issues.size(), 1u);
  EXPECT_EQ(r.Issues[0].Rule.Code, "reference");
  return r.Issues[0].Message;
}

// FieldIdx is a type of its own, so expected positions are wrapped before they are compared with
// the indices the loader stores.
model::FieldIdx F(int64_t i) { return model::FieldIdx{i}; }

// Comparing this list with a literal one checks the names, their order and their number together,
// since the position in the list is the field's index.
std::vector<std::string> FieldNames(const model::StateMachine& sm) {
  std::vector<std::string> out;
  for (const model::Field& f : sm.Fields) out.push_back(f.Name);
  return out;
}

using LogCapture = log::log_internal::LineCapture;

TEST(FieldsTest, NoFieldsBlockGivesTheSystemFields) {
  LoadResult r = Load("    spawn: {seed: 1}\n");
  // The streamed message is evaluated only when the assertion fails, so Issues[0] is not touched
  // while the list is empty. The other tests rely on the same behaviour.
  ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
  const model::StateMachine& sm = *r.Config->StateMachines[0];
  EXPECT_EQ(FieldNames(sm), (std::vector<std::string>{"ID", "TurnNumber", "Age"}));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(sm.Fields[i].IsSystem);
    EXPECT_EQ(sm.Fields[i].Category, "system");
    EXPECT_EQ(sm.Fields[i].InitInt, 0);
    EXPECT_EQ(sm.FieldMapping[i].ValueType, VT::kInt);
    // The three system fields come first and are all integers, so here the column number happens
    // to equal the field index. That ends as soon as a float or dimension field comes before
    // another integer field.
    EXPECT_EQ(sm.FieldMapping[i].SliceIndex, model::SlotIdx{static_cast<int64_t>(i)});
  }
  EXPECT_EQ(sm.IntCount, 3);
  EXPECT_EQ(sm.FloatCount, 0);
  EXPECT_EQ(sm.DimensionCount, 0);
  EXPECT_EQ(sm.TurnIdx, F(1));
  EXPECT_EQ(sm.AgeIdx, F(2));
  EXPECT_EQ(sm.HistoryHeadIdx, model::kNoField);
  EXPECT_TRUE(sm.Families.empty());
  EXPECT_TRUE(sm.FamilyIndex.empty());
  EXPECT_TRUE(sm.Histories.empty());
  EXPECT_TRUE(sm.CreateTimestampFields.empty());
  // No timestamp field, no timing block: no timing.
  EXPECT_EQ(r.Config->Timing, nullptr);
}

// Every kind of field in one type: the order of the lists, whatever order the block
// names them in, and columns numbered per value type.
TEST(FieldsTest, FieldOrderAndColumns) {
  // The lists are written in nearly the reverse of the required order: timestamp first and
  // taxonomy last. A conversion that followed the text would put created_at at index 3, where
  // region has to be.
  LoadResult r = Load(R"(
    fields:
      timestamp:
        - {name: created_at, on: create}
      measures:
        - {name: spend, init: 2, func: normal, template: "{x}", album: pics}
        - {name: basket_size}
      families:
        - {name: stock, family: bins, init: 2.7}
      dimensions:
        - {name: note, init: hello, func: faker, template: "{word}", album: pics}
        - {name: code, init: 3.5}
      counters:
        - {name: visits, init: 4, func: sequence, album: pics, history: 2}
      catalog:
        - {name: item, func: random, source: products}
        - {name: price, func: from_catalog, source: products, field: price}
        - {name: weight, func: from_catalog, source: products, field: weight}
      taxonomy:
        - {name: region, history: 1}
)",
                      R"(taxonomy:
  region: {options: [north, south]}
  basket_size: {options: [small, large]}
catalog:
  products:
    - {sku: p1, price: 3, weight: 1.5}
    - {sku: p2, price: 4, weight: 2.0}
  bins:
    - {label: a}
    - {label: b}
)");
  ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
  const model::Config& cfg = *r.Config;
  const model::StateMachine& sm = *cfg.StateMachines[0];
  // Nineteen names: 0-2 system, 3-12 the declared fields, 13-14 the two members of stock, 15-17
  // the rings, 18 the head. The rings follow field order, so region (index 3) has its ring before
  // visits (index 7).
  EXPECT_EQ(FieldNames(sm),
            (std::vector<std::string>{"ID", "TurnNumber", "Age", "region", "item", "price",
                                      "weight", "visits", "note", "code", "spend", "basket_size",
                                      "created_at", "stock[0]", "stock[1]", "region@h0",
                                      "visits@h0", "visits@h1", "HistoryHead"}));
  struct Slot {
    VT type;
    int64_t column;
  };
  // Columns count up separately for each value type. The field weight takes float column 0 because
  // its first catalog value is 1.5, so visits after it gets integer column 6 although its field
  // index is 7. The last used columns 13, 2 and 1 give the counts 14, 3 and 2 checked below, which
  // add up to the 19 fields.
  const std::vector<Slot> slots = {
      {VT::kInt, 0},   {VT::kInt, 1},   {VT::kInt, 2},  {VT::kInt, 3},       {VT::kInt, 4},
      {VT::kInt, 5},   {VT::kFloat, 0}, {VT::kInt, 6},  {VT::kDimension, 0}, {VT::kDimension, 1},
      {VT::kFloat, 1}, {VT::kFloat, 2}, {VT::kInt, 7},  {VT::kInt, 8},       {VT::kInt, 9},
      {VT::kInt, 10},  {VT::kInt, 11},  {VT::kInt, 12}, {VT::kInt, 13},
  };
  ASSERT_EQ(sm.FieldMapping.size(), slots.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    SCOPED_TRACE(sm.Fields[i].Name);
    EXPECT_EQ(sm.Fields[i].ValueType, slots[i].type);
    EXPECT_EQ(sm.FieldMapping[i].ValueType, slots[i].type);
    EXPECT_EQ(sm.FieldMapping[i].SliceIndex, model::SlotIdx{slots[i].column});
    EXPECT_EQ(sm.FieldIndex.at(sm.Fields[i].Name), F(static_cast<int64_t>(i)));
  }
  EXPECT_EQ(sm.IntCount, 14);
  EXPECT_EQ(sm.FloatCount, 3);
  EXPECT_EQ(sm.DimensionCount, 2);
  EXPECT_EQ(sm.HistoryHeadIdx, F(18));

  const model::Field& region = sm.Fields[3];
  EXPECT_EQ(region.Func, "random");
  EXPECT_EQ(region.Strategy, model::FieldStrategy::kRandom);
  EXPECT_EQ(region.TaxonomyName, "region");
  // A taxonomy field starts at -1, not 0, and its ring field at index 15 must start at the same
  // -1.
  EXPECT_EQ(region.InitInt, -1);
  EXPECT_EQ(region.Category, "taxonomy");
  EXPECT_EQ(region.History, 1);

  const model::Field& item = sm.Fields[4];
  EXPECT_EQ(item.Func, "random");
  EXPECT_EQ(item.CatalogName, "products");
  // With func random the field refers to a whole catalog entry, so no attribute is stored; the two
  // from_catalog fields name the one they read.
  EXPECT_EQ(item.CatalogAttr, "");
  EXPECT_EQ(item.Category, "catalog");
  EXPECT_EQ(sm.Fields[5].CatalogAttr, "price");
  EXPECT_EQ(sm.Fields[5].Strategy, model::FieldStrategy::kFromCatalog);

  const model::Field& visits = sm.Fields[7];
  EXPECT_EQ(visits.Func, "sequence");
  // Func keeps the authored name beside the Strategy, so a func that maps to kOther can still be
  // told from others by its text.
  EXPECT_EQ(visits.Strategy, model::FieldStrategy::kOther);
  EXPECT_EQ(visits.Album, "pics");
  EXPECT_EQ(visits.InitInt, 4);
  EXPECT_EQ(visits.InitAuthored, Scalar(int64_t{4}));
  EXPECT_EQ(visits.Category, "counter");

  const model::Field& note = sm.Fields[8];
  EXPECT_EQ(note.Func, "faker");
  EXPECT_EQ(note.Strategy, model::FieldStrategy::kFaker);
  EXPECT_EQ(note.Template, "{word}");
  EXPECT_EQ(note.Album, "pics");
  // InitDim is an index into the Config's shared registry, so the text has to be resolved before
  // it is compared. A float init for a dimension is written with six decimals: 3.5 becomes
  // "3.500000".
  EXPECT_EQ(cfg.Dimensions->Resolve(note.InitDim), "hello");
  EXPECT_EQ(cfg.Dimensions->Resolve(sm.Fields[9].InitDim), "3.500000");

  const model::Field& spend = sm.Fields[10];
  EXPECT_EQ(spend.Func, "normal");
  EXPECT_EQ(spend.Template, "{x}");
  EXPECT_EQ(spend.Album, "");  // a measure carries no album
  EXPECT_EQ(spend.InitFloat, 2.0);
  EXPECT_EQ(spend.Category, "measure");
  // A measure named like a taxonomy draws from it.
  EXPECT_EQ(sm.Fields[11].Func, "random");
  // The draw strategy comes from the taxonomy of the same name, but the field stays a measure: it
  // still occupies float column 2 in the table above.
  EXPECT_EQ(sm.Fields[11].Strategy, model::FieldStrategy::kRandom);
  EXPECT_EQ(sm.Fields[12].Strategy, model::FieldStrategy::kNone);

  const model::Field& created = sm.Fields[12];
  EXPECT_TRUE(created.IsTimestamp);
  EXPECT_EQ(created.InitInt, -1);
  EXPECT_EQ(created.Category, "timestamp");
  EXPECT_EQ(sm.CreateTimestampFields, (std::vector<model::FieldIdx>{F(12)}));

  ASSERT_EQ(sm.Families.size(), 1u);
  const model::FieldFamily& stock = sm.Families[0];
  EXPECT_EQ(stock.Name, "stock");
  EXPECT_EQ(stock.CatalogName, "bins");
  // Member i of a family is the field at BaseIdx + i: stock[0] is 13, right after created_at at
  // 12, and stock[1] is 14.
  EXPECT_EQ(stock.BaseIdx, F(13));
  EXPECT_EQ(stock.Size, 2);
  EXPECT_EQ(stock.Init, Scalar(2.7));
  EXPECT_EQ(sm.FamilyIndex, (model::NameMap<int64_t>{{"stock", 0}}));
  for (size_t i : {13u, 14u}) {
    EXPECT_TRUE(sm.Fields[i].IsFamily);
    EXPECT_FALSE(sm.Fields[i].IsSystem);
    // The family keeps the authored 2.7 in Init, while its members are integer fields and start at
    // the truncated 2.
    EXPECT_EQ(sm.Fields[i].InitInt, 2);
    EXPECT_EQ(sm.Fields[i].Category, "");
  }

  ASSERT_EQ(sm.Histories.size(), 2u);
  // SrcIdx is the field whose past is kept and BaseIdx the first field of its ring, which runs for
  // K fields: region has 15 alone, visits has 16 and 17.
  EXPECT_EQ(sm.Histories[0].SrcIdx, F(3));
  EXPECT_EQ(sm.Histories[0].BaseIdx, F(15));
  EXPECT_EQ(sm.Histories[0].K, 1);
  EXPECT_EQ(sm.Histories[1].SrcIdx, F(7));
  EXPECT_EQ(sm.Histories[1].BaseIdx, F(16));
  EXPECT_EQ(sm.Histories[1].K, 2);
  // Ring fields are system fields with their source's initial value.
  EXPECT_EQ(sm.Fields[15].InitInt, -1);
  EXPECT_EQ(sm.Fields[16].InitInt, 4);
  EXPECT_EQ(sm.Fields[17].InitInt, 4);
  for (size_t i : {15u, 16u, 17u, 18u}) {
    EXPECT_TRUE(sm.Fields[i].IsSystem);
    EXPECT_EQ(sm.Fields[i].Category, "");
  }
  EXPECT_EQ(sm.Fields[18].InitInt, 0);
}

TEST(FieldsTest, InitialValues) {
  struct Case {
    std::string list;  // counters, dimensions or measures
    std::string init;
    int64_t wantInt = 0;
    double wantFloat = 0;
    std::string wantDim;
    Scalar authored;
  };
  // The two limits are what out-of-range counters must saturate to. The row with
  // 18446744073709551615 is 2^64 - 1, above the int64 maximum of 2^63 - 1, so it ends at kMax just
  // as 1e300 does.
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const int64_t kMin = std::numeric_limits<int64_t>::min();
  const Case cases[] = {
      {"counters", "2.9", 2, 0, "", 2.9},
      {"counters", "-2.9", -2, 0, "", -2.9},
      {"counters", "7", 7, 0, "", int64_t{7}},
      {"counters", "x", 0, 0, "", std::string("x")},
      {"counters", "true", 0, 0, "", true},
      {"counters", "[1, 2]", 0, 0, "", Scalar{}},
      {"counters", "~", 0, 0, "", Scalar{}},
      // Beyond the int64 range: saturated, never a bare cast.
      {"counters", "1.0e300", kMax, 0, "", 1e300},
      {"counters", "-1.0e300", kMin, 0, "", -1e300},
      {"counters", "18446744073709551615", kMax, 0, "", Scalar{}},
      {"measures", "3", 0, 3.0, "", int64_t{3}},
      {"measures", "2.5", 0, 2.5, "", 2.5},
      {"measures", "abc", 0, 0, "", std::string("abc")},
      {"dimensions", "3.5", 0, 0, "3.500000", 3.5},
      {"dimensions", "12", 0, 0, "12", int64_t{12}},
      {"dimensions", "gold", 0, 0, "gold", std::string("gold")},
      {"dimensions", "true", 0, 0, "", true},
      {"dimensions", "~", 0, 0, "", Scalar{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.list + " " + c.init);
    LoadResult r =
        Load("    fields:\n      " + c.list + ":\n        - {name: f, init: " + c.init + "}\n");
    ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
    // Index 3 is the first place after ID, TurnNumber and Age, so f is there whichever list
    // declares it.
    const model::Field& f = r.Config->StateMachines[0]->Fields[3];
    EXPECT_EQ(f.InitInt, c.wantInt);
    EXPECT_EQ(f.InitFloat, c.wantFloat);
    EXPECT_EQ(r.Config->Dimensions->Resolve(f.InitDim), c.wantDim);
    // A list and an integer too large for int64 are kept as a JSON value instead of a plain
    // scalar. For these two rows the table's authored column is not compared; only the kind of
    // value held is checked.
    if (c.init != "[1, 2]" && c.init != "18446744073709551615") {
      EXPECT_EQ(f.InitAuthored, c.authored);
    } else {
      EXPECT_TRUE(std::holds_alternative<model::JSONValuePtr>(f.InitAuthored));
    }
    // The empty text is always index 0.
    if (c.wantDim.empty()) {
      EXPECT_EQ(f.InitDim, model::kEmptyDimension);
    }
  }
}

// The three kinds of list that take an init are tried with NaN and both infinities, since none of
// these has an integer to truncate to or a sensible text to intern.
TEST(FieldsTest, NonFiniteInitsAreRefused) {
  struct Case {
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"      counters:\n        - {name: n, init: .nan}\n",
       "state machine \"T\": field \"n\": init must be a finite number, got NaN"},
      {"      measures:\n        - {name: m, init: .inf}\n",
       "state machine \"T\": field \"m\": init must be a finite number, got +Inf"},
      {"      dimensions:\n        - {name: d, init: -.inf}\n",
       "state machine \"T\": field \"d\": init must be a finite number, got -Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LoadResult r = Load("    fields:\n" + c.body);
    ASSERT_EQ(r.Issues.size(), 1u);
    EXPECT_EQ(r.Issues[0].Message, c.error);
    // Even after a refusal Config is not null; it just holds no entity types, so this line may
    // dereference it.
    EXPECT_TRUE(r.Config->StateMachines.empty());
  }

  // A family's init is checked in expandFamilies rather than in convertFields, which is why this
  // message begins with "machine" and the ones above with "state machine".
  EXPECT_EQ(
      OnlyIssue(Load("    fields:\n      families: [{name: stock, family: bins, init: .inf}]\n",
                     "catalog:\n  bins: [{label: a}]\n")),
      "machine \"T\": family \"stock\": init must be a finite number, got +Inf");
}

TEST(FieldsTest, FamilyErrorsAndBound) {
  EXPECT_EQ(OnlyIssue(Load("    fields:\n      families: [{name: stock, family: nope}]\n")),
            "machine \"T\": family \"stock\" references unknown catalog \"nope\"");

  // Two catalogs of half the bound each, and one of a single entry.
  std::string catalogs = "catalog:\n  one: [{n: 1}]\n  half:\n";
  // This makes 5000 entries, so the two families over the same catalog reach exactly 10000
  // members, the largest number accepted. It also shows that the bound counts members, not catalog
  // entries: the catalog is expanded once for each family that names it.
  for (int64_t i = 0; i < kMaxFamilyFields / 2; ++i) catalogs += "    - {n: 1}\n";
  LoadResult full = Load(R"(
    fields:
      families:
        - {name: a, family: half}
        - {name: b, family: half}
)",
                         catalogs);
  ASSERT_TRUE(full.Issues.empty()) << full.Issues[0].Message;
  const model::StateMachine& sm = *full.Config->StateMachines[0];
  EXPECT_EQ(sm.Fields.size(), 3u + kMaxFamilyFields);
  // The second family starts after 3 system fields and the 5000 members of a, at 5003, and ends
  // with b[4999] at 10002.
  EXPECT_EQ(sm.Families[1].BaseIdx, F(3 + kMaxFamilyFields / 2));
  EXPECT_EQ(sm.Fields.back().Name, "b[4999]");

  // One member more than the bound.
  EXPECT_EQ(OnlyIssue(Load(R"(
    fields:
      families:
        - {name: a, family: half}
        - {name: b, family: half}
        - {name: c, family: one}
)",
                           catalogs)),
            "machine \"T\": family \"c\": catalog \"one\" has 1 entries, which would bring the "
            "entity type's family fields to 10001, above the limit of 10000");
}

// The depths on both sides of the upper limit are tried, then a negative one, then the rule that a
// passive machine may keep no history. The second half checks that a ring takes over the type of
// its source, so it lands in that type's columns.
TEST(FieldsTest, HistoryDepths) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string ranges = "machine \"T\": field \"level\": history depth ";
  const Case cases[] = {
      {"    fields:\n      counters: [{name: level, history: 64}]\n", ""},
      {"    fields:\n      counters: [{name: level, history: 65}]\n",
       ranges + "65 out of range [1, 64]"},
      {"    fields:\n      counters: [{name: level, history: -1}]\n",
       ranges + "-1 out of range [1, 64]"},
      {"    passive: true\n    fields:\n      measures: [{name: level, history: 3}]\n",
       "machine \"T\": field \"level\" declares history: 3, but the machine is passive (never "
       "stepped), so its history would never advance"},
      // Out of range is named before passive.
      {"    passive: true\n    fields:\n      counters: [{name: level, history: 99}]\n",
       ranges + "99 out of range [1, 64]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    LoadResult r = Load(c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
      const model::StateMachine& sm = *r.Config->StateMachines[0];
      // 3 system fields, level itself, 64 ring fields and HistoryHead make 69. The ring starts at
      // index 4, so its last field, level@h63, is at 4 + 63 = 67 and the head at 68.
      EXPECT_EQ(sm.Fields.size(), 3u + 1 + 64 + 1);
      EXPECT_EQ(sm.Fields[4 + 63].Name, "level@h63");
      continue;
    }
    ASSERT_EQ(r.Issues.size(), 1u);
    EXPECT_EQ(r.Issues[0].Message, c.error);
  }

  // Rings keep their source's value type and initial value.
  LoadResult r = Load(R"(
    fields:
      dimensions: [{name: tier, init: gold, history: 1}]
      measures: [{name: temp, init: 1.5, history: 1}]
)");
  ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
  const model::StateMachine& sm = *r.Config->StateMachines[0];
  EXPECT_EQ(FieldNames(sm), (std::vector<std::string>{"ID", "TurnNumber", "Age", "tier", "temp",
                                                      "tier@h0", "temp@h0", "HistoryHead"}));
  EXPECT_EQ(sm.Fields[5].ValueType, VT::kDimension);
  // The ring shares the registry index of its source, so keeping history adds no second copy of
  // the text "gold".
  EXPECT_EQ(sm.Fields[5].InitDim, sm.Fields[3].InitDim);
  EXPECT_EQ(sm.Fields[6].ValueType, VT::kFloat);
  EXPECT_EQ(sm.Fields[6].InitFloat, 1.5);
  EXPECT_EQ(sm.Histories[1].ValueType, VT::kFloat);
  // Each count includes the ring: tier and tier@h0 for dimensions, temp and temp@h0 for floats.
  EXPECT_EQ(sm.DimensionCount, 2);
  EXPECT_EQ(sm.FloatCount, 2);
}

// Except for x declared in two lists, these cases set an authored name against one the loader
// generates. The generated names are ordinary names to the index, so clashes show up only once
// families and rings have been appended. HistoryHead clashes only because x keeps history: without
// a ring that field is not added.
TEST(FieldsTest, DuplicateNames) {
  struct Case {
    std::string body;
    std::string field;
  };
  const Case cases[] = {
      {"      counters: [{name: Age}]\n", "Age"},
      {"      counters: [{name: HistoryHead}, {name: x, history: 1}]\n", "HistoryHead"},
      {"      counters: [{name: x}]\n      measures: [{name: x}]\n", "x"},
      {"      counters: [{name: x@h0}, {name: x, history: 1}]\n", "x@h0"},
      {"      counters: [{name: \"stock[0]\"}]\n      families: [{name: stock, family: bins}]\n",
       "stock[0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The catalog is supplied to every case, though only the family case uses it; the others show
    // that an unused catalog adds no issue of its own.
    EXPECT_EQ(OnlyIssue(Load("    fields:\n" + c.body, "catalog:\n  bins: [{label: a}]\n")),
              "duplicate field name \"" + c.field + "\" in state machine \"T\"");
  }
}

TEST(FieldsTest, TaxonomyAndCatalogFieldErrors) {
  // Entry 1's empty sku is a label; entry 2 holds numbers only.
  const std::string catalog =
      "catalog:\n  products:\n    - {sku: p1, price: 1}\n    - {sku: \"\", price: 2}\n"
      "    - {price: 3}\n";
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string pre = "state machine \"T\": ";
  // The same catalog serves both funcs, but they ask different things of it. from_catalog needs
  // the named attribute, whereas random needs a text label in every entry; so products is fine as
  // a source until the last case, where entry 2, counted from 0, has only a price.
  const Case cases[] = {
      {"      taxonomy: [{name: colour}]\n",
       pre + "taxonomy field \"colour\" references undefined taxonomy \"colour\""},
      {"      catalog: [{name: item, func: random, source: nope}]\n",
       pre + "catalog field \"item\": source catalog \"nope\" not found"},
      {"      catalog: [{name: item, func: from_catalog, source: nope, field: price}]\n",
       pre + "catalog field \"item\": source catalog \"nope\" not found"},
      {"      catalog: [{name: item, func: from_catalog, source: products, field: colour}]\n",
       pre + "catalog field \"item\": attribute \"colour\" not found in catalog \"products\""},
      {"      catalog: [{name: item, func: sample, source: products}]\n",
       pre + "catalog field \"item\": unknown func \"sample\" (must be \"random\" or "
             "\"from_catalog\")"},
      {"      catalog: [{name: item, source: products}]\n",
       pre + "catalog field \"item\": unknown func \"\" (must be \"random\" or \"from_catalog\")"},
      {"      catalog: [{name: item, func: random, source: products}]\n",
       pre + "catalog field \"item\": source catalog \"products\" entry 2 has no string attribute "
             "to use as a display label; a func:random catalog needs a per-entry label (e.g. an "
             "sku or name) so its value round-trips through export and import"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(OnlyIssue(Load("    fields:\n" + c.body, catalog)), c.error);
  }
}

TEST(FieldsTest, FromCatalogValueType) {
  // The capture has to exist before Load runs, because the line checked at the end is written
  // during loading.
  LogCapture logs;
  LoadResult r = Load(R"(
    fields:
      catalog:
        - {name: mixed, func: from_catalog, source: c, field: mixed}
        - {name: none, func: from_catalog, source: c, field: none}
        - {name: flag, func: from_catalog, source: c, field: flag}
        - {name: sku, func: from_catalog, source: c, field: sku}
)",
                      R"(catalog:
  c:
    - {sku: a, mixed: ~, none: ~, flag: true}
    - {sku: b, mixed: 3, flag: false}
    - {sku: c, mixed: 2.5, flag: true}
)");
  ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
  const model::StateMachine& sm = *r.Config->StateMachines[0];
  // For mixed, the null of the first entry is passed over, 3 makes the field an integer, and 2.5
  // then disagrees, which is logged but does not fail the load.
  EXPECT_EQ(sm.Fields[3].ValueType, VT::kInt);  // the first present value decides
  // With no value present in any entry the type falls back to dimension. Booleans and texts are
  // dimensions as well.
  EXPECT_EQ(sm.Fields[4].ValueType, VT::kDimension);
  EXPECT_EQ(sm.Fields[5].ValueType, VT::kDimension);
  EXPECT_EQ(sm.Fields[6].ValueType, VT::kDimension);
  const std::vector<std::string> lines = logs.Lines();
  // Only mixed may log. Nulls and missing attributes, as in none, do not count as a disagreement.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("catalog attribute has inconsistent value types across entries"),
            std::string::npos);
  EXPECT_NE(lines[0].find("field=mixed catalog=c attribute=mixed derived_type=0"),
            std::string::npos)
      << lines[0];
}

TEST(FieldsTest, TimestampTriggers) {
  struct Case {
    std::string entry;
    std::string error;
  };
  // The state named open does not exist on T, yet the last two cases must complain about something
  // else: the trigger's spelling, which is case-sensitive, and a state given with create. Both are
  // therefore decided before the state is looked up.
  const Case cases[] = {
      {"{name: ts}", "timestamp field \"ts\": `on` is required (\"create\" or \"enter\")"},
      {"{name: ts, on: enter}", "timestamp field \"ts\": `on: enter` requires a `state`"},
      {"{name: ts, on: enter, state: elsewhere}",
       "timestamp field \"ts\": `on: enter` state \"elsewhere\" not found on machine \"T\""},
      {"{name: ts, on: Enter, state: open}",
       "timestamp field \"ts\": unknown trigger `on: Enter` (want \"create\" or \"enter\")"},
      {"{name: ts, on: create, state: open}",
       "timestamp field \"ts\": `state` is not valid with `on: create`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    LoadResult r = Load("    fields:\n      timestamp:\n        - " + c.entry + "\n");
    ASSERT_EQ(r.Issues.size(), 1u);
    EXPECT_EQ(r.Issues[0].Message, c.error);
  }

  // Two create triggers, in declaration order.
  LoadResult r = Load(R"(
    fields:
      timestamp: [{name: a, on: create}, {name: b, on: create}]
      counters: [{name: n}]
)");
  ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
  // The counter n takes index 3 although it is written after the timestamps, because counters are
  // an earlier group; a and b follow at 4 and 5.
  EXPECT_EQ(r.Config->StateMachines[0]->CreateTimestampFields,
            (std::vector<model::FieldIdx>{F(4), F(5)}));
}

// Counterpart of the null Timing in the first test: one timestamp field is enough to make the
// loader supply timing when the scenario gives none.
TEST(FieldsTest, TimestampFieldBringsDefaultTiming) {
  LoadResult r = Load("    fields:\n      timestamp: [{name: born, on: create}]\n");
  ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
  ASSERT_NE(r.Config->Timing, nullptr);
  // One day in nanoseconds, 86,400,000,000,000. Starting the product with int64_t keeps every step
  // in 64 bits; as plain int it would overflow.
  EXPECT_EQ(r.Config->Timing->TurnDuration, int64_t{24} * 3600 * 1000 * 1000 * 1000);
  EXPECT_EQ(timeutil::FormatRFC3339(r.Config->Timing->StartTime), "2024-01-01T00:00:00Z");
  EXPECT_FALSE(r.Config->ConfigFingerprint.empty());
}

// The whole pipeline: fields over the taxonomies, catalogs and albums the earlier phases
// compiled.
TEST(FieldsTest, FieldsOverCompiledBlocks) {
  LoadResult r = LoadConfig(BytesSource{NewSourceBuffer(R"(type: fenwold_scenario
name: t
taxonomy:
  tier:
    options: [gold, silver]
  region:
    distribution: {north: 1}
catalog:
  bins:
    - {sku: b1, size: 2}
    - {sku: b2, size: 3}
    - {sku: b3, size: 4.5}
assets:
  pics: {format: pdf, count: 2}
state_machines:
  Shelf:
    fields:
      taxonomy: [{name: region}, {name: tier, func: inherit}]
      catalog:
        - {name: bin, func: random, source: bins}
        - {name: size, func: from_catalog, source: bins, field: size}
      dimensions: [{name: photo, func: asset, album: pics}]
      families: [{name: stock, family: bins, init: 1}]
    init_state: s
    states: {s: {terminal: true}}
)",
                                                        "")});
  ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
  const model::StateMachine& sm = *r.Config->StateMachines[0];
  // The taxonomy block names tier before region, but the entity type lists region first, and it is
  // the type's own list that sets the field order.
  EXPECT_EQ(FieldNames(sm),
            (std::vector<std::string>{"ID", "TurnNumber", "Age", "region", "tier", "bin", "size",
                                      "photo", "stock[0]", "stock[1]", "stock[2]"}));
  EXPECT_EQ(sm.Fields[4].Func, "inherit");
  EXPECT_EQ(sm.Fields[4].Strategy, model::FieldStrategy::kInherit);
  EXPECT_EQ(sm.Fields[4].TaxonomyName, "tier");
  EXPECT_EQ(sm.Fields[6].ValueType, VT::kInt);  // 2 decides; 4.5 is logged
  EXPECT_EQ(sm.Fields[7].Album, "pics");
  ASSERT_EQ(sm.Families.size(), 1u);
  EXPECT_EQ(sm.Families[0].BaseIdx, F(8));
  EXPECT_EQ(sm.Families[0].Size, 3);
  // Of the eleven fields only photo is a dimension. The other ten are integers, size among them,
  // because its first value 2 is whole.
  EXPECT_EQ(sm.IntCount, 10);
  EXPECT_EQ(sm.DimensionCount, 1);
}

// Dimension texts are numbered in the order the types are converted, then field order.
TEST(FieldsTest, DimensionRegistryFollowsConversionOrder) {
  // Zed comes first in the text and is converted first, giving "" 0, zz 1, shared 2 and aa 3.
  // Converting by name would start with Abe and number shared as 1. The second type reuses index 2
  // for shared, which shows that the registry spans all types and stores a text once.
  LoadResult r = LoadConfig(BytesSource{NewSourceBuffer(R"(type: fenwold_scenario
name: t
state_machines:
  Zed:
    init_state: s
    states: {s: {terminal: true}}
    fields:
      dimensions: [{name: a, init: zz}, {name: b, init: shared}]
  Abe:
    init_state: s
    states: {s: {terminal: true}}
    fields:
      dimensions: [{name: a, init: shared}, {name: b, init: aa}]
)",
                                                        "")});
  ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
  EXPECT_EQ(r.Config->Dimensions->Values(), (std::deque<std::string>{"", "zz", "shared", "aa"}));
  EXPECT_EQ(r.Config->StateMachines[1]->Fields[3].InitDim, model::DimensionIdx{2});
}

}  // namespace
}  // namespace fen::load
