/*
 * Pins down the scenario model from three sides. At run time, lookups by name and by index must
 * answer null or empty text instead of reading past a list, and a Config must keep its by-index
 * taxonomy table valid when it is moved. At compile time, static_asserts refuse writes through
 * shared records and mixing of index types, so a broken rule stops the build before a test runs.
 * The JSON tests compare exact strings, which fixes key order, number format and what is left out.
 * Every test builds its own records, so they share no state and may run in any order.
 */
#include "core/engine/model/config.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::model {
namespace {

// The writer reports trouble through its status rather than through WriteJSON, so the status is
// checked once the value is complete. The check is an EXPECT because a fatal ASSERT needs a
// function returning void.
template <class T>
std::string Compact(const T& v) {
  std::string out;
  json::Writer w(&out);
  WriteJSON(w, v);
  EXPECT_TRUE(w.status().has_value()) << out;
  return out;
}

// Returns a State that can still be written. Once its machine sits in a Config the same record is
// reached as const, so a test has to fill it before then. Callers pass the position the state will
// take in States.
std::shared_ptr<State> MakeState(std::string name, int64_t idx) {
  auto s = std::make_shared<State>();
  s->Name = std::move(name);
  s->Index = model::MachineStateIdx(idx);
  return s;
}

TEST(ConfigLookupTest, NamesAndIndices) {
  auto order = std::make_shared<StateMachine>();
  order->Name = "Order";
  order->States = {MakeState("open", 0), MakeState("shipped", 1)};
  // The third entry points at position 7 while only two states exist, so a name lookup has to
  // check the range of the index it finds and not just that the name is there.
  order->StateIndex = {{"open", model::MachineStateIdx{0}},
                       {"shipped", model::MachineStateIdx{1}},
                       {"stale", model::MachineStateIdx{7}}};  // "stale" disagrees
  order->Fields.resize(3);
  // Only the last of the three fields gets a name, so a lookup that is off by one cannot pass by
  // accident.
  order->Fields[2].Name = "Age";

  Config cfg;
  cfg.StateMachines = {order};
  cfg.StateMachineIndex = {{"Order", model::EntityTypeIdx{0}}, {"Broken", model::EntityTypeIdx{3}}};
  cfg.MessageNames = {"ship"};

  // Compares addresses: the lookup must hand out the record the Config holds, not a copy of it.
  EXPECT_EQ(cfg.GetStateMachine("Order"), order.get());
  EXPECT_EQ(cfg.GetStateMachine("order"), nullptr);  // exact names only
  EXPECT_EQ(cfg.GetStateMachine("Nope"), nullptr);
  EXPECT_EQ(cfg.GetStateMachine("Broken"), nullptr);  // an index past the list
  EXPECT_EQ(cfg.StateMachineAt(model::EntityTypeIdx(0)), order.get());
  EXPECT_EQ(cfg.StateMachineAt(model::EntityTypeIdx(-1)), nullptr);
  EXPECT_EQ(cfg.StateMachineAt(model::EntityTypeIdx(1)), nullptr);

  EXPECT_EQ(order->GetState("shipped"), order->States[1].get());
  EXPECT_EQ(order->GetState("lost"), nullptr);
  EXPECT_EQ(order->GetState("stale"), nullptr);
  EXPECT_EQ(order->StateAt(model::MachineStateIdx(-1)), nullptr);
  EXPECT_EQ(order->StateAt(model::MachineStateIdx(2)), nullptr);

  // Fatal on failure, because the next line dereferences the result.
  ASSERT_NE(order->FieldAt(FieldIdx{2}), nullptr);
  EXPECT_EQ(order->FieldAt(FieldIdx{2})->Name, "Age");
  EXPECT_EQ(order->FieldAt(FieldIdx{3}), nullptr);
  EXPECT_EQ(order->FieldAt(kNoField), nullptr);

  EXPECT_EQ(cfg.MessageNameAt(MessageIdx{0}), "ship");
  // A message lookup has no null to return, so an index out of range reads the same as an empty
  // name.
  EXPECT_EQ(cfg.MessageNameAt(MessageIdx{1}), "");
  EXPECT_EQ(cfg.MessageNameAt(kNoMessage), "");
}

TEST(ConfigLookupTest, TaxonomyAtAndValueAt) {
  Config cfg;
  TaxonomyDefinition tier;
  tier.Name = "tier";
  tier.Values = {"gold", "silver"};
  TaxonomyDefinition region;
  region.Name = "region";
  // The order of the two calls decides the indices used below: tier gets 0 and region gets 1.
  ASSERT_NE(cfg.AddTaxonomy(tier), nullptr);
  ASSERT_NE(cfg.AddTaxonomy(region), nullptr);
  EXPECT_EQ(cfg.AddTaxonomy(tier), nullptr);  // a name is added once

  // The add function keeps the name list, both maps and Idx in step.
  EXPECT_EQ(cfg.TaxonomyNames, (std::vector<std::string>{"tier", "region"}));
  EXPECT_EQ(cfg.TaxonomyIdxByName.at("region"), TaxonomyIdx{1});
  EXPECT_EQ(cfg.Taxonomy.at("region").Idx, TaxonomyIdx{1});
  // Also shows that the refused second "tier" left nothing behind.
  EXPECT_EQ(cfg.Taxonomy.size(), 2u);

  ASSERT_NE(cfg.TaxonomyAt(TaxonomyIdx{0}), nullptr);
  // The index lookup must give the address of the record in the name map, so a change made through
  // one is seen through the other.
  EXPECT_EQ(cfg.TaxonomyAt(TaxonomyIdx{0}), &cfg.Taxonomy.at("tier"));
  EXPECT_EQ(cfg.TaxonomyAt(TaxonomyIdx{1})->Name, "region");
  EXPECT_EQ(*cfg.TaxonomyAt(TaxonomyIdx{0})->ValueAt(ValueIdx{1}), "silver");
  EXPECT_EQ(cfg.TaxonomyAt(TaxonomyIdx{0})->ValueAt(ValueIdx{2}), nullptr);
  EXPECT_EQ(cfg.TaxonomyAt(TaxonomyIdx{0})->ValueAt(kNoValue), nullptr);
  EXPECT_EQ(cfg.TaxonomyAt(TaxonomyIdx{2}), nullptr);
  EXPECT_EQ(cfg.TaxonomyAt(kNoTaxonomy), nullptr);
  // This constant is -3, not the usual -1, so the range check must refuse negative numbers in
  // general and not only the "none" index.
  EXPECT_EQ(cfg.TaxonomyAt(PayloadKindDimension), nullptr);

  // Moving the Config (as a builder hands it on) keeps the by-index table valid.
  Config moved = std::move(cfg);
  // Compares with the record inside the new Config's own map. A table still pointing at records
  // elsewhere would fail here.
  EXPECT_EQ(moved.TaxonomyAt(TaxonomyIdx{1}), &moved.Taxonomy.at("region"));
}

// ---------------------------------------------------------------------------------------------
// Immutability: nothing writes through a Config shared as const, or through the records it
// holds, and only the loader's builder and rewrites can ask for write access.

// Each check is a concept over the type it writes through, so that a write that does not
// compile makes it false; the non-const forms show that each write is otherwise well formed.
template <class C>
concept CanAssignName = requires(C& c) {
  // C is deduced with its constness: for const Config the parameter is a const reference, so one
  // body serves both the shared and the builder's form.
  c.Name = std::string();
};
template <class C>
concept CanSetClock = requires(C& c) {
  // Regime is a plain member, so the constness of the Config reaches it without further help.
  c.Regime.Clock = ClockMode::kEvent;
};
template <class C>
concept CanStorePlan = requires(C& c) {
  c.Plan.SeedTypes.push_back("");
};
template <class C>
concept CanAddTaxonomy = requires(C& c) {
  c.AddTaxonomy(TaxonomyDefinition());
};
template <class C>
concept CanInternDimension = requires(C& c) {
  // Dimensions is reached through a pointer, and a const pointer member does not make its target
  // const. The record behind it has to be declared const itself, which is why this check must be
  // false for both forms of Config.
  c.Dimensions->Intern("x");
};
template <class C>
concept CanRenameMachine = requires(C& c) {
  c.StateMachines[0]->Name = "";
};
template <class C>
concept CanWriteState = requires(C& c) {
  c.StateMachines[0]->States[0]->Terminal = true;
};
template <class C>
concept CanClearPolicies = requires(C& c) {
  c.PolicyTables[0]->Policies.clear();
};
template <class C>
concept CanClearCatalog = requires(C& c) {
  c.Catalogs.at("c")->Entries.clear();
};
template <class C>
concept CanWriteTiming = requires(C& c) {
  c.Timing->TurnDuration = 1;
};
template <class C>
concept CanWriteLookedUpMachine = requires(C& c) {
  c.GetStateMachine("a")->Passive = true;
};
template <class C>
concept CanWriteLookedUpState = requires(C& c) {
  c.StateMachineAt(0)->StateAt(0)->Events.clear();
};
template <class S>
concept CanWriteAction = requires(S& sm) {
  sm.States[0]->Events[0].Actions[0].StateIdx = 1;
};
template <class S>
concept CanWriteCondition = requires(S& st) {
  // Events and their conditions follow the constness of the State, so the check is false for a
  // const State and true for one still being built.
  st.Events[0].Conditions[0].IntValue = 1;
};
template <class S>
concept CanClearHandlerActions = requires(S& st) {
  st.MessagesAccepted[0].Handlers[0].Actions.clear();
};
template <class R>
concept CanWriteStepAction = requires(R& r) {
  r.Actions[0].Field = FieldIdx{1};
};
// K{} can also succeed by aggregate initialisation, which is_default_constructible does not see.
// The assertion on WriteKey therefore asks both questions.
template <class K>
concept CanMakeKey = requires {
  K{};
};
// Asks for write access with the Config alone, so the assertion would break if the key ever became
// optional.
template <class C>
concept CanAskWriteAccess = requires(const C& c) {
  Mutable(c);
};

// Nothing writes through a const Config...
static_assert(!CanAssignName<const Config> && CanAssignName<Config>);
static_assert(!CanSetClock<const Config> && CanSetClock<Config>);
static_assert(!CanStorePlan<const Config> && CanStorePlan<Config>);
static_assert(!CanAddTaxonomy<const Config> && CanAddTaxonomy<Config>);
// ...and the records reached from a Config are const even from the builder's own Config.
static_assert(!CanInternDimension<Config> && !CanInternDimension<const Config>);
static_assert(!CanRenameMachine<Config> && !CanRenameMachine<const Config>);
static_assert(!CanWriteState<Config>);
static_assert(!CanClearPolicies<Config>);
static_assert(!CanClearCatalog<Config>);
static_assert(!CanWriteTiming<Config>);
static_assert(!CanWriteLookedUpMachine<Config>);
static_assert(!CanWriteLookedUpState<Config>);
static_assert(!CanWriteAction<const StateMachine> && !CanWriteAction<StateMachine>);
static_assert(!CanWriteCondition<const State> && CanWriteCondition<State>);
static_assert(!CanClearHandlerActions<const State> && CanClearHandlerActions<State>);
// A step result views the actions; it cannot write them.
static_assert(!CanWriteStepAction<StepResult> && !CanWriteStepAction<const StepResult>);
// A scenario holds an action for every one written and a relation for most of them: their
// words and names are one-word texts.
static_assert(sizeof(Action) <= 384);
// An upper bound rather than an exact size: a new member passes as long as the record stays within
// 128 bytes.
static_assert(sizeof(Relation) <= 128);
// Write access needs a WriteKey, which only the loader's builder and rewrites can make.
static_assert(!CanMakeKey<WriteKey> && !std::is_default_constructible_v<WriteKey>);
static_assert(!CanAskWriteAccess<Config>);

// ---------------------------------------------------------------------------------------------
// Strong index types.

template <class To, class From>
concept Converts = requires(From f, void (*sink)(To)) {
  // Passing f to a function parameter allows implicit conversions only. An explicit constructor
  // does not satisfy it, whereas is_constructible would accept one.
  sink(f);
};
template <class A, class B>
concept Comparable = requires(A a, B b) {
  a == b;
};
template <class A, class B>
concept Addable = requires(A a, B b) {
  a + b;
};

static_assert(!Converts<FieldIdx, SlotIdx>);  // a slot index never passes for a field index
static_assert(!Converts<SlotIdx, FieldIdx>);
static_assert(!Converts<TaxonomyIdx, ValueIdx>);
static_assert(!Converts<MessageIdx, int64_t>);  // made from a number only explicitly
static_assert(!Converts<int64_t, MessageIdx>);  // and read back only through value()
// The positive case, without which a concept that is false for every pair would go unnoticed.
static_assert(Converts<FieldIdx, FieldIdx>);
static_assert(!Comparable<FieldIdx, SlotIdx> && Comparable<FieldIdx, FieldIdx>);
// Adding two positions has no meaning, while a position plus a plain count gives another position.
static_assert(!Addable<FieldIdx, FieldIdx> && Addable<FieldIdx, int64_t>);
static_assert(std::is_same_v<DimensionIdx::rep_type, int32_t>);
// Shows that the wrapper adds no bytes to its number: 4 for the 32-bit index, 8 for the 64-bit
// one.
static_assert(sizeof(DimensionIdx) == 4 && sizeof(FieldIdx) == 8);

TEST(FieldStrategyTest, WordsAndOther) {
  // Runs over the whole word list, so a word added there without an enumerator of its own fails
  // here.
  for (std::string_view w : FieldStrategies) {
    EXPECT_NE(FieldStrategyOf(w), FieldStrategy::kOther) << w;
    EXPECT_NE(FieldStrategyOf(w), FieldStrategy::kNone) << w;
  }
  EXPECT_EQ(FieldStrategyOf("from_catalog"), FieldStrategy::kFromCatalog);
  EXPECT_EQ(FieldStrategyOf(""), FieldStrategy::kNone);
  // An unknown word gives kOther, kept apart from kNone, which stands for no word at all.
  EXPECT_EQ(FieldStrategyOf("Random"), FieldStrategy::kOther);
  Field f;
  // One call must set both the word and its parsed form, so both are checked after it.
  f.SetFunc("faker");
  EXPECT_EQ(f.Func, "faker");
  EXPECT_EQ(f.Strategy, FieldStrategy::kFaker);
}

TEST(IndexTest, SentinelsAndArithmetic) {
  EXPECT_EQ(FieldIdx(), kNoField);  // a default index is none
  EXPECT_TRUE(kNoField.IsNone());
  EXPECT_EQ(kNoField.value(), -1);
  EXPECT_TRUE(PayloadKindUnseen.IsNone());
  EXPECT_EQ(PayloadKindDimension.value(), -3);
  EXPECT_FALSE(kEmptyDimension.IsNone());
  EXPECT_EQ(FieldIdx{4} + 3, FieldIdx{7});  // family members follow their base
  EXPECT_LT(FieldIdx{2}, FieldIdx{3});
  // Index types print as their bare number under either verb, the "none" index as -1.
  EXPECT_EQ(Sprintf("%d %v", FieldIdx{12}, kNoMessage), "12 -1");
  std::vector<int> list{10, 20};
  EXPECT_EQ(At(list, SlotIdx{1}), &list[1]);
  // Position 2 equals the size of the list, the first one out of range.
  EXPECT_EQ(At(list, SlotIdx{2}), nullptr);
  EXPECT_EQ(At(list, kNoSlot), nullptr);
}

TEST(ConfigJSONTest, Metadata) {
  Metadata m;
  // Empty members are left out altogether, so a record with nothing set is an empty object.
  EXPECT_EQ(Compact(m), "{}");
  m.DisplayName = "Shop";
  m.Tags = {"retail", "demo"};
  m.Version = "2";
  EXPECT_EQ(Compact(m), R"({"display_name":"Shop","tags":["retail","demo"],"version":"2"})");
}

TEST(ConfigJSONTest, Timing) {
  TimingConfig t;
  // Durations are written in nanoseconds: 90 minutes are 5400 seconds, hence 5400000000000.
  t.TurnDuration = 90 * timeutil::kMinute;
  // The offset and the fraction must come back as given: no shift to UTC, and .25 is not padded
  // with zeros.
  auto start = timeutil::ParseRFC3339("2024-03-01T08:30:00.25+02:00");
  ASSERT_TRUE(start.has_value());
  t.StartTime = *start;
  EXPECT_EQ(Compact(t),
            R"({"turn_duration":5400000000000,"start_time":"2024-03-01T08:30:00.25+02:00"})");
  // A time made from Unix seconds is in UTC and prints Z, and with no fraction the decimal point
  // goes too.
  t.StartTime = timeutil::FromUnix(1704067200, 0);
  EXPECT_EQ(Compact(t), R"({"turn_duration":5400000000000,"start_time":"2024-01-01T00:00:00Z"})");
}

TEST(ConfigJSONTest, TaxonomyKeepsWeightsAndLookupsAlways) {
  TaxonomyDefinition t;
  t.Name = "tier";  // not written
  t.Values = {"gold"};
  // Weights and lookups appear even when empty, unlike the other members.
  EXPECT_EQ(Compact(t), R"({"weights":{},"lookups":{}})");

  t.Dependency = "region";
  t.Type = "categorical";
  // Entered with silver first but written with gold first, since a map is walked in key order.
  t.Distribution = {{"silver", 0.75}, {"gold", 0.25}};
  t.ConditionalDistributions = {{"north", {{"gold", 1.0}}}};
  t.AuthoredDistribution = {{"gold", 5}};  // not written
  t.Weights = {{"gold", 3}};
  t.Lookups = {{"north", Scalar(std::string("gold"))}, {"east", Scalar(2)}};
  t.Options = {"bronze"};
  EXPECT_EQ(Compact(t),
            R"({"dependency":"region","type":"categorical",)"
            R"("distribution":{"gold":0.25,"silver":0.75},)"
            R"("nested_distributions":{"north":{"gold":1}},)"
            R"("weights":{"gold":3},"lookups":{"east":2,"north":"gold"},"options":["bronze"]})");
}

TEST(ConfigJSONTest, CatalogAssetAndSpawn) {
  Catalog c;
  c.Name = "products";
  c.AttrNames = {"sku", "price", "tags"};
  auto tags = std::make_shared<json::Value>();
  tags->kind = json::Value::Kind::kArray;
  json::Value n;
  n.kind = json::Value::Kind::kNumber;
  // The number is kept as its source text and written unchanged as 1.50. Going through a double
  // would give 1.5.
  n.text = "1.50";
  tags->items.push_back(n);
  // Attribute values carry no names of their own: each one belongs to the AttrNames entry at the
  // same position.
  c.Entries.push_back({{Scalar(std::string("A-1")), Scalar(9.5), Scalar(JSONValuePtr(tags))}});
  c.Entries.push_back({{Scalar(std::string("A-2")), Scalar(int64_t{3}), Scalar()}});
  c.SourceFile = "products.jsonl";  // not written
  EXPECT_EQ(Compact(c), R"({"name":"products","entries":[{"attrs":["A-1",9.5,[1.50]]},)"
                        R"({"attrs":["A-2",3,null]}],"attr_names":["sku","price","tags"]})");
  Catalog empty;
  // A catalog writes its empty lists as [] instead of dropping the keys.
  EXPECT_EQ(Compact(empty), R"({"name":"","entries":[],"attr_names":[]})");

  AssetSpec a;
  a.Name = "cats";
  a.Format = "png";
  a.Width = 64;
  a.Height = 48;
  a.Count = 120;
  // Here the keys are capitalised and zero or empty members are still written.
  EXPECT_EQ(Compact(a), R"({"Name":"cats","Prefix":"","Format":"png","Width":64,"Height":48,)"
                        R"("Duration":0,"Count":120,"BaseURL":""})");

  SpawnPolicy s;
  EXPECT_EQ(Compact(s), "{}");
  s.Strategy = SpawnStrategy::kProbability;  // not written
  s.Probability = 0.5;
  s.Count = 1;
  EXPECT_EQ(Compact(s), R"({"probability":0.5,"count":1})");
  // Seed is set after Probability yet written before it: the key order is fixed and does not
  // follow assignment.
  s.Seed = 10;
  s.MinActive = 4;
  EXPECT_EQ(Compact(s), R"({"seed":10,"min_active":4,"probability":0.5,"count":1})");
}

TEST(ConfigJSONTest, PolicyTable) {
  PolicyTable p;
  p.Name = "pricing";
  AgeMatrix dense;
  dense.Rows = {{0.5, 0.5}};
  AgeMatrix sparse;
  // The first row is narrower than the second, so it is stored padded to two columns. The JSON
  // must show its own width, [1] and not [1,0].
  sparse.Rows = {{1}, {0.25, 0.75}};
  // With these keys the first row covers ages 0 to 9 and the second covers 10 and above. The dense
  // matrix has no keys, so its "age_keys" is left out.
  sparse.AgeKeys = {0, 10};
  p.Policies = {dense, sparse};
  p.PolicyNames = {"low", "high"};
  EXPECT_EQ(Compact(p),
            R"({"name":"pricing","policies":[{"rows":[[0.5,0.5]]},)"
            R"({"rows":[[1],[0.25,0.75]],"age_keys":[0,10]}],"policy_names":["low","high"]})");
}

}  // namespace
}  // namespace fen::model
