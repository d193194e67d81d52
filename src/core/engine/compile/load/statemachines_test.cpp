/*
 * Exercises entity type conversion through the whole loader: scenario text goes into LoadConfig,
 * and the tests inspect the issues and the Config that come back. Because linking runs in the same
 * load, a scenario must be complete when a test expects no issues, and one test lists the linking
 * messages on purpose. A failed build still returns a Config, which lets the tests check what was
 * kept. The cases cover numbering and slots, the spawn rules, stopping at a failure, and YAML
 * anchors with merge keys.
 */
#include "core/engine/compile/load/statemachines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/compile/load/loadconfig.h"

namespace fen::load {
namespace {

// Puts the two header keys in front, so a test writes only the sections it is about. The text must
// start at the left margin, as its keys are siblings of type and name.
LoadResult Load(std::string text) {
  return LoadConfig(BytesSource{NewSourceBuffer("type: fenwold_scenario\nname: t\n" + text, "")});
}

// Reads the vector in storage order, so comparing the result also checks the position each type
// was given.
std::vector<std::string> MachineNames(const model::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& sm : cfg.StateMachines) out.push_back(sm->Name);
  return out;
}

// The one issue a failed build gives, or "" when there is none.
std::string OnlyIssue(const LoadResult& r) {
  if (r.Issues.empty()) return "";
  // EXPECT rather than ASSERT, since ASSERT macros need a function returning void; the early
  // return above keeps Issues[0] valid.
  EXPECT_EQ(r.Issues.size(), 1u);
  EXPECT_EQ(r.Issues[0].Rule.Code, "reference");
  EXPECT_EQ(r.Issues[0].Stage, issue::Stage::kReference);
  return r.Issues[0].Message;
}

// Cart has each slot form: a bare reference name, a reference with an entity, a repeated name, and
// collections with and without an entity. Aisle and Basket are empty blocks that only take up
// numbers 1 and 2.
TEST(StateMachinesTest, DeclaredOrderAndSlots) {
  LoadResult r = Load(R"(
state_machines:
  Cart:
    load_file: seeds/carts.csv
    passive: true
    reference: [owner, {name: shop, entity: Shop}, owner]
    collections:
      - {name: items, entity: Item}
      - {name: notes}
  Aisle: {}
  Basket: {}
)");
  // Conversion leaves every slot unresolved; linking then names what it cannot resolve here
  // (no Owner, Shop or Item type, no states), and the Config stays as converted.
  std::vector<std::string> issues;
  // Collecting every message lets one comparison check the number, wording and order of the
  // issues.
  for (const issue::ValidationIssue& i : r.Issues) issues.push_back(i.Message);
  // Linking goes on after a problem and works slot by slot, so the repeated owner is reported
  // twice. Each of the three types also lacks an initial state, which gives the last three lines.
  EXPECT_EQ(issues, (std::vector<std::string>{
                        "reference \"owner\" on machine \"Cart\": cannot resolve entity type",
                        "reference \"shop\" on machine \"Cart\": entity type \"Shop\" not found",
                        "reference \"owner\" on machine \"Cart\": cannot resolve entity type",
                        "collection \"items\" on machine \"Cart\": entity type \"Item\" not found",
                        "collection \"notes\" on machine \"Cart\": missing entity type",
                        "InitState '' not found in states for StateMachine 'Cart'",
                        "InitState '' not found in states for StateMachine 'Aisle'",
                        "InitState '' not found in states for StateMachine 'Basket'",
                    }));
  ASSERT_NE(r.Config, nullptr);
  const model::Config& cfg = *r.Config;
  // Written Cart, Aisle, Basket: that order, not the sorted one.
  EXPECT_EQ(MachineNames(cfg), (std::vector<std::string>{"Cart", "Aisle", "Basket"}));
  // Each index must equal the position in StateMachines, since other records refer to a type by
  // that number.
  EXPECT_EQ(cfg.StateMachineIndex,
            (model::NameMap<model::EntityTypeIdx>{{"Cart", model::EntityTypeIdx{0}},
                                                  {"Aisle", model::EntityTypeIdx{1}},
                                                  {"Basket", model::EntityTypeIdx{2}}}));

  const model::StateMachine& cart = *cfg.StateMachines[0];
  EXPECT_EQ(cart.LoadFile, "seeds/carts.csv");
  EXPECT_TRUE(cart.Passive);
  EXPECT_EQ(cart.Spawn, nullptr);
  EXPECT_EQ(cart.References, (std::vector<std::string>{"owner", "shop", "owner"}));
  ASSERT_EQ(cart.ReferenceSlots.size(), 3u);
  for (const model::ReferenceSlot& slot : cart.ReferenceSlots)
    EXPECT_EQ(slot.EntityIdx, model::EntityTypeIdx{-1});
  EXPECT_EQ(cart.ReferenceSlots[1].Name, "shop");
  // A name given twice: two slots, the index points at the later one.
  EXPECT_EQ(cart.ReferenceIndex,
            (model::NameMap<model::ReferenceSlotIdx>{{"owner", model::ReferenceSlotIdx{2}},
                                                     {"shop", model::ReferenceSlotIdx{1}}}));
  ASSERT_EQ(cart.CollectionSlots.size(), 2u);
  EXPECT_EQ(cart.CollectionSlots[0].Name, "items");
  // The list holds one placeholder rather than being empty, even for items, whose entity Item was
  // named but could not be found.
  EXPECT_EQ(cart.CollectionSlots[0].AllowedEntityIdxs,
            (std::vector<model::EntityTypeIdx>{model::kNoEntityType}));
  EXPECT_EQ(cart.CollectionSlots[1].AllowedEntityIdxs,
            (std::vector<model::EntityTypeIdx>{model::kNoEntityType}));
  EXPECT_EQ(cart.CollectionIndex,
            (model::NameMap<model::CollectionSlotIdx>{{"items", model::CollectionSlotIdx{0}},
                                                      {"notes", model::CollectionSlotIdx{1}}}));
  EXPECT_EQ(cart.InitState, nullptr);
}

// Runs a table of spawn blocks through the loader; accepted rows are compared field by field,
// refused ones by their exact message.
TEST(StateMachinesTest, SpawnPolicies) {
  // The members after error have defaults, so a refused row lists only its block and message, and
  // an accepted one stops at the last value that differs from the default.
  struct Case {
    std::string block;
    std::string error;  // empty: accepted
    int64_t seed = 0;
    model::SpawnStrategy strategy = model::SpawnStrategy::kSeedOnly;
    int64_t minActive = 0;
    double probability = 0;
    int64_t count = 0;
  };
  using S = model::SpawnStrategy;
  const std::string who = "state machine \"Order\": ";
  // The rows pin the edges of each rule: probability accepts 1 and 1e-300 but refuses 0 and NaN,
  // an omitted count becomes 1, and min_active: 0 counts as no strategy.
  const Case cases[] = {
      {"{seed: 10}", "", 10, S::kSeedOnly},
      {"{min_active: 5}", "", 0, S::kMinActive, 5},
      {"{seed: 3, min_active: 5}", "", 3, S::kMinActive, 5},
      {"{probability: 0.2}", "", 0, S::kProbability, 0, 0.2, 1},
      {"{probability: 0.2, count: 3}", "", 0, S::kProbability, 0, 0.2, 3},
      {"{probability: 1}", "", 0, S::kProbability, 0, 1, 1},
      {"{probability: 1.0e-300}", "", 0, S::kProbability, 0, 1e-300, 1},
      {"{seed: 1, min_active: 2, probability: 0.5}",
       who + "spawn block declares multiple strategies (min_active, probability are mutually "
             "exclusive)"},
      // Every other value wrong too: the strategy conflict is named first.
      {"{seed: -1, min_active: -1, probability: 7, count: -2}",
       who + "spawn block declares multiple strategies (min_active, probability are mutually "
             "exclusive)"},
      {"{}", who + "spawn block declares neither a seed nor a strategy (min_active, probability)"},
      {"{min_active: 0}",
       who + "spawn block declares neither a seed nor a strategy (min_active, probability)"},
      {"{seed: -1}", who + "spawn seed must be non-negative, got -1"},
      {"{min_active: -1}", who + "spawn min_active must be non-negative, got -1"},
      {"{probability: 0}", who + "spawn probability must be in (0, 1], got 0"},
      {"{probability: 2}", who + "spawn probability must be in (0, 1], got 2"},
      {"{probability: -0.5}", who + "spawn probability must be in (0, 1], got -0.5"},
      {"{probability: .nan}", who + "spawn probability must be in (0, 1], got NaN"},
      {"{seed: 5, count: 2}", who + "spawn count is only valid together with probability"},
      {"{probability: 0.5, count: -1}", who + "spawn count must be non-negative, got -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    // The surrounding type is complete, with an initial state that exists and is terminal, so the
    // only possible issue comes from the spawn block under test.
    LoadResult r = Load("state_machines:\n  Order:\n    init_state: s\n    states: {s: {terminal: "
                        "true}}\n    spawn: " +
                        c.block + "\n");
    ASSERT_NE(r.Config, nullptr);
    EXPECT_EQ(OnlyIssue(r), c.error);
    // A refused block keeps its whole type out of the Config, so there is no StateMachines[0] to
    // look at and the policy checks are skipped.
    if (!c.error.empty()) {
      EXPECT_TRUE(r.Config->StateMachines.empty());
      continue;
    }
    ASSERT_EQ(r.Config->StateMachines.size(), 1u);
    const std::shared_ptr<const model::SpawnPolicy>& p = r.Config->StateMachines[0]->Spawn;
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Seed, c.seed);
    EXPECT_EQ(p->Strategy, c.strategy);
    EXPECT_EQ(p->MinActive, c.minActive);
    // Exact comparison works because the value is stored as parsed, with no arithmetic on the way.
    EXPECT_EQ(p->Probability, c.probability);
    EXPECT_EQ(p->Count, c.count);
  }

  // A spawn key without a value is no spawn block.
  LoadResult none =
      Load("state_machines:\n  Order:\n    init_state: s\n    states: {s: {terminal: true}}\n"
           "    spawn:\n");
  // The streamed message is evaluated only when the assertion fails, so Issues[0] is not touched
  // while the list is empty.
  ASSERT_TRUE(none.Issues.empty()) << none.Issues[0].Message;
  EXPECT_EQ(none.Config->StateMachines[0]->Spawn, nullptr);
}

// The names are deliberately unsorted. In document order only b comes before the failing c; in
// sorted order a would have been converted too, so the expected list {b} checks both the stop and
// the order.
TEST(StateMachinesTest, FailureKeepsTheTypesBeforeIt) {
  LoadResult r = Load(R"(
state_machines:
  b: {}
  c: {spawn: {seed: -4}}
  a: {}
  d: {}
)");
  EXPECT_EQ(OnlyIssue(r), "state machine \"c\": spawn seed must be non-negative, got -4");
  ASSERT_NE(r.Config, nullptr);
  EXPECT_EQ(MachineNames(*r.Config), (std::vector<std::string>{"b"}));
  EXPECT_EQ(r.Config->StateMachineIndex,
            (model::NameMap<model::EntityTypeIdx>{{"b", model::EntityTypeIdx{0}}}));
  // A build that failed carries no fingerprint, although its Config holds a converted type.
  EXPECT_TRUE(r.Config->ConfigFingerprint.empty());

  // An empty key is valid YAML, so the converter itself has to refuse it.
  EXPECT_EQ(OnlyIssue(Load("state_machines:\n  \"\": {}\n")), "state machine name is empty");
}

// A scenario written with anchors, aliases and merge keys compiles like its expansion: the
// merged entity type gets the same columns as the one it copies, an aliased taxonomy the same
// values, and merged nested distributions add their child values where the merge stands.
TEST(StateMachinesTest, AnchorsAndMergesCompileLikeTheirExpansion) {
  // Each YAML device appears once: size_copy aliases a whole taxonomy, tier merges an inline map
  // ahead of its own keys, and Browser merges Shopper and then adds passive.
  LoadResult r = Load(R"(
taxonomy:
  size: &sizes {distribution: {small: 1.5, large: 0.5}, options: [medium]}
  size_copy: *sizes
  tier:
    dependency: size
    nested_distributions:
      <<: {small: {gold: 1}}
      large: {silver: 2}
      medium: {}
  färg: {options: [röd, 青]}
catalog:
  bins: [{sku: a}, {sku: b}, {sku: 3}, {sku: 3}]
state_machines:
  Shopper: &shopper
    init_state: browsing
    fields:
      taxonomy: [{name: size, history: 2}, {name: färg}]
      counters: [{name: visits, init: 2.9}]
      measures: [{name: spend, init: 4}]
      families: [{name: stock, family: bins, init: -2.9}]
    states:
      browsing: {}
  Browser:
    <<: *shopper
    passive: false
)");
  ASSERT_TRUE(r.Issues.empty()) << r.Issues[0].Message;
  const model::Config& cfg = *r.Config;
  EXPECT_EQ(cfg.TaxonomyNames, (std::vector<std::string>{"size", "size_copy", "tier", "färg"}));
  // Roots in byte order ("f" before "s"), then the dependent.
  EXPECT_EQ(cfg.TaxonomyOrder, (std::vector<std::string>{"färg", "size", "size_copy", "tier"}));
  EXPECT_EQ(cfg.Taxonomy.at("size_copy").Values, cfg.Taxonomy.at("size").Values);
  // Distribution keys come first in written order, then the extra option medium.
  EXPECT_EQ(cfg.Taxonomy.at("size").Values, (std::vector<std::string>{"small", "large", "medium"}));
  EXPECT_EQ(cfg.Taxonomy.at("tier").Values, (std::vector<std::string>{"gold", "silver"}));
  // medium has an empty nested distribution: it adds no value to tier, yet it still counts as a
  // condition key.
  EXPECT_EQ(cfg.Taxonomy.at("tier").CondKeyOrder,
            (std::vector<std::string>{"small", "large", "medium"}));
  // Only text SKUs are indexed, so the two numeric ones are no duplicate.
  EXPECT_EQ(cfg.Catalogs.at("bins")->SKUIndex.size(), 2u);

  ASSERT_EQ(MachineNames(cfg), (std::vector<std::string>{"Shopper", "Browser"}));
  const model::StateMachine& shopper = *cfg.StateMachines[0];
  const model::StateMachine& browser = *cfg.StateMachines[1];
  std::vector<std::string> names;
  for (const model::Field& f : shopper.Fields) names.push_back(f.Name);
  // Three built-in fields lead, then taxonomy, counters, measures and families, and the history
  // ring with its head comes last. bins has four rows, so stock gets four columns, the repeated
  // SKU included; history: 2 gives size@h0 and size@h1.
  EXPECT_EQ(names, (std::vector<std::string>{"ID", "TurnNumber", "Age", "size", "färg", "visits",
                                             "spend", "stock[0]", "stock[1]", "stock[2]",
                                             "stock[3]", "size@h0", "size@h1", "HistoryHead"}));
  // Field 5 is visits; its authored 2.9 loses the fraction on the way to an integer column.
  EXPECT_EQ(shopper.Fields[5].InitInt, 2);
  EXPECT_EQ(shopper.Fields[7].InitInt, -2);   // toward zero
  EXPECT_EQ(shopper.Fields[11].InitInt, -1);  // a taxonomy field's ring starts unset
  // Of the 14 fields only spend is a float, which leaves 13 integer columns.
  EXPECT_EQ(shopper.IntCount, 13);
  EXPECT_EQ(shopper.FloatCount, 1);
  EXPECT_EQ(shopper.FieldMapping[6].SliceIndex, model::SlotIdx{0});  // spend, the one float
  // Slots are counted per value type: stock[0] is field 7, but spend before it lives in the float
  // slice, so its integer slot is 6.
  EXPECT_EQ(shopper.FieldMapping[7].SliceIndex, model::SlotIdx{6});  // stock[0]
  // ASSERT, because the loop below indexes Browser's vectors by Shopper's size.
  ASSERT_EQ(browser.Fields.size(), shopper.Fields.size());
  for (size_t i = 0; i < shopper.Fields.size(); ++i) {
    EXPECT_EQ(browser.Fields[i].Name, shopper.Fields[i].Name);
    EXPECT_EQ(browser.FieldMapping[i].ValueType, shopper.FieldMapping[i].ValueType);
    EXPECT_EQ(browser.FieldMapping[i].SliceIndex, shopper.FieldMapping[i].SliceIndex);
  }
  EXPECT_EQ(browser.HistoryHeadIdx, shopper.HistoryHeadIdx);
}

}  // namespace
}  // namespace fen::load
