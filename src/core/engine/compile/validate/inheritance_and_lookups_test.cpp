// Passes 12 and 13: inherited taxonomy and catalog fields, lookup value types.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/compile/validate/passes.h"
#include "core/engine/compile/validate/fixture_test.h"
#include "platform/json/json.h"

namespace fen::validate {
namespace {

using namespace fen::validate::testing;

// Adds a reference slot, keeping the name index, the name list and the slot list in step. The
// index entry is made first because the new slot's position is the list's size before the push.
// The target is stored unchecked, so a case can pass one that names no entity type.
void AddSlot(model::StateMachine& sm, const std::string& name, int64_t target) {
  sm.ReferenceIndex.emplace(
      name, model::ReferenceSlotIdx(static_cast<int64_t>(sm.ReferenceSlots.size())));
  sm.References.push_back(name);
  sm.ReferenceSlots.push_back({name, model::EntityTypeIdx(target)});
}
// Appends a field through AddField and sets what the inheritance pass reads from it. The result
// refers into sm.Fields, so use it before adding another field to the same type.
model::Field& AddOf(model::StateMachine& sm, const std::string& name, const std::string& func,
                    const std::string& taxonomy = "", const std::string& catalog = "") {
  model::Field& f = sm.Fields[static_cast<size_t>(AddField(sm, name, taxonomy))];
  f.SetFunc(func);
  f.CatalogName = catalog;
  return f;
}

// The full expected K1 text, written out here so that a change in the rule's wording or argument
// order fails the test.
std::string k1(const std::string& m, const std::string& f, const std::string& t) {
  return Sprintf(
      "machine %q: taxonomy field %q declares func: inherit but no reference slot's target "
      "declares taxonomy %q to inherit from; the value would stay at its default on every spawn",
      m, f, t);
}
// Arguments follow the message: inheriting type, its field, the slot, the parent's field, the
// parent type, the catalog. The two field names agree in these cases because the pass looks the
// parent's field up by the inheriting field's name.
std::string k4(const std::string& m, const std::string& f, const std::string& r,
               const std::string& pf, const std::string& p, const std::string& cat) {
  return Sprintf(
      "machine %q field %q declares func: inherit, but reference %q resolves to catalog-backed "
      "field %q on machine %q (catalog %q); catalog-backed fields cannot be inherited",
      m, f, r, pf, p, cat);
}

// Kid (index 0) inherits from parents Mom (1) and Dad (2) through its slots.
TEST(InheritanceTest, Rules) {
  // One wiring of the three types and the whole list of findings it must give, in order; an empty
  // list means the pass finds nothing.
  struct Case {
    const char* name;
    std::function<void(model::StateMachine& kid, model::StateMachine& mom,
                       model::StateMachine& dad)>
        wire;
    std::vector<Found> want;
  };
  const Case cases[] = {
      {"no reference slots",
       [](model::StateMachine& kid, model::StateMachine&, model::StateMachine&) {
         // With no slots the loop over them never runs, so no match is found and K1 follows.
         AddOf(kid, "tier", "inherit", "tiers");
       },
       {{"K1", k1("Kid", "tier", "tiers")}}},
      {"a namesake of another taxonomy, then one of the same: cleared",
       [](model::StateMachine& kid, model::StateMachine& mom, model::StateMachine& dad) {
         AddSlot(kid, "mom", 1);
         AddSlot(kid, "dad", 2);
         AddOf(kid, "tier", "inherit", "tiers");
         // "levels" differs from "tiers", so this slot settles nothing and the search goes on to
         // Dad. One matching parent is enough to clear the field.
         AddOf(mom, "tier", "random", "levels");
         AddOf(dad, "tier", "random", "tiers");
       },
       {}},
      {"a namesake of another taxonomy only; an unresolved slot is skipped",
       [](model::StateMachine& kid, model::StateMachine& mom, model::StateMachine&) {
         // The scenario holds three types, so valid targets are 0 to 2. Both -1 and 9 fail the
         // range test and are passed over before they can select a type.
         AddSlot(kid, "lost", -1);
         AddSlot(kid, "far", 9);
         AddSlot(kid, "mom", 1);
         AddOf(kid, "tier", "inherit", "tiers");
         AddOf(mom, "tier", "random", "levels");
       },
       {{"K1", k1("Kid", "tier", "tiers")}}},
      {"a plain inherited field from two catalog-backed namesakes: K4 per slot, no K1",
       [](model::StateMachine& kid, model::StateMachine& mom, model::StateMachine& dad) {
         AddSlot(kid, "mom", 1);
         AddSlot(kid, "dad", 2);
         // No taxonomy is given, which rules out K1 whatever the parents hold and leaves just the
         // catalog findings, in slot order.
         AddOf(kid, "sku", "inherit");
         AddOf(mom, "sku", "from_catalog", "", "goods");
         AddOf(dad, "sku", "from_catalog", "", "parts");
       },
       {{"K4", k4("Kid", "sku", "mom", "sku", "Mom", "goods")},
        {"K4", k4("Kid", "sku", "dad", "sku", "Dad", "parts")}}},
      {"a taxonomy field whose only namesake is catalog-backed: K4 before K1",
       [](model::StateMachine& kid, model::StateMachine& mom, model::StateMachine&) {
         AddSlot(kid, "mom", 1);
         AddOf(kid, "tier", "inherit", "tiers");
         // The empty taxonomy does not match "tiers", so K1 is due as well. K4 comes first because
         // it is appended inside the slot loop and K1 after it.
         AddOf(mom, "tier", "from_catalog", "", "goods");
       },
       {{"K4", k4("Kid", "tier", "mom", "tier", "Mom", "goods")},
        {"K1", k1("Kid", "tier", "tiers")}}},
      {"a parent without a field index is searched by name",
       [](model::StateMachine& kid, model::StateMachine& mom, model::StateMachine&) {
         AddSlot(kid, "mom", 1);
         AddOf(kid, "tier", "inherit", "tiers");
         AddOf(mom, "tier", "random", "tiers");
         // Leaves the Fields list intact, so the parent's field can still be found there.
         mom.FieldIndex.clear();
       },
       {}},
      {"fields that do not inherit are not examined",
       [](model::StateMachine& kid, model::StateMachine&, model::StateMachine&) {
         AddOf(kid, "tier", "random", "tiers");
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, since wire changes the types in place.
    auto kid = Machine("Kid", {"s"});
    auto mom = Machine("Mom", {"s"});
    auto dad = Machine("Dad", {"s"});
    c.wire(*kid, *mom, *dad);
    // This order fixes the positions 0, 1 and 2 that the slot targets refer to.
    auto cfg = Scenario({kid, mom, dad});
    const issue::IssueList got = validateInheritance(*cfg);
    EXPECT_EQ(Summary(got), c.want);
    for (const issue::ValidationIssue& is : got) {
      // Findings are placed on the inheriting field of Kid, even K4, whose cause is a field of the
      // parent.
      EXPECT_TRUE(is.path.Key() == "sm=Kid|field=tier" || is.path.Key() == "sm=Kid|field=sku")
          << is.path.Key();
    }
  }
}

// Wraps parsed JSON text as a lookup value. Text that does not parse is recorded as a test failure
// and replaced by a default value, so the failed result is not dereferenced.
model::Scalar JSONOf(const std::string& text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return model::Scalar(std::make_shared<const json::Value>(v ? *v : json::Value()));
}

TEST(LookupValueTypesTest, Rules) {
  // The lookups and their key order are given apart, so a case can list keys in another order than
  // the map's or leave the order out.
  struct Case {
    const char* name;
    model::ValueTypeEnum type;
    std::vector<std::pair<std::string, model::Scalar>> lookups;
    std::vector<std::string> order;  // LookupKeyOrder
    std::vector<Found> want;
  };
  using VT = model::ValueTypeEnum;
  const Case cases[] = {
      {"numbers for a measure",
       VT::kFloat,
       {{"a", model::Scalar(1.5)}, {"b", model::Scalar(int64_t{2})}},
       {"a", "b"},
       {}},
      {"quoted text, a truth value and a list for a measure",
       VT::kFloat,
       {{"a", model::Scalar(std::string("1.5"))},
        {"b", model::Scalar(true)},
        {"c", JSONOf("[1,\"x\"]")},
        {"d", model::Scalar()}},
       {"a", "b", "c", "d"},
       {{"K3a",
         "machine \"Shop\", field \"tier\": a float measure consumes lookups taxonomy "
         "\"tier\", so every lookup value must be a number; \"a\" -> 1.5 (string) is not"},
        {"K3a",
         "machine \"Shop\", field \"tier\": a float measure consumes lookups taxonomy "
         "\"tier\", so every lookup value must be a number; \"b\" -> true (bool) is not"},
        {"K3a",
         "machine \"Shop\", field \"tier\": a float measure consumes lookups taxonomy "
         "\"tier\", so every lookup value must be a number; \"c\" -> [1 x] ([]interface "
         "{}) is not"},
        {"K3a",
         "machine \"Shop\", field \"tier\": a float measure consumes lookups taxonomy "
         "\"tier\", so every lookup value must be a number; \"d\" -> <nil> (<nil>) is "
         "not"}}},
      {"numbers for an int field, in written order; a truth value passes",
       VT::kInt,
       {{"a", model::Scalar(2.5)}, {"b", model::Scalar(true)}, {"z", model::Scalar(int64_t{3})}},
       {"z", "b", "a"},
       {{"K3b",
         "machine \"Shop\", field \"tier\": a categorical field consumes lookups taxonomy "
         "\"tier\", so every lookup value must be a string; \"z\" -> 3 (int) is a number"},
        {"K3b",
         "machine \"Shop\", field \"tier\": a categorical field consumes lookups taxonomy "
         "\"tier\", so every lookup value must be a string; \"a\" -> 2.5 (float64) is a "
         "number"}}},
      {"a dimension field, key order not captured: sorted",
       VT::kDimension,
       {{"b", model::Scalar(int64_t{1})}, {"a", model::Scalar(int64_t{2})}},
       {},
       {{"K3b",
         "machine \"Shop\", field \"tier\": a categorical field consumes lookups taxonomy "
         "\"tier\", so every lookup value must be a string; \"a\" -> 2 (int) is a number"},
        {"K3b",
         "machine \"Shop\", field \"tier\": a categorical field consumes lookups taxonomy "
         "\"tier\", so every lookup value must be a string; \"b\" -> 1 (int) is a number"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shop = Machine("Shop", {"s"});
    // The name matters: the pass finds the taxonomy by the field's own name, not by its
    // TaxonomyName.
    const int64_t f = AddField(*shop, "tier");
    shop->Fields[static_cast<size_t>(f)].ValueType = c.type;
    // A field drawing from the taxonomy under another name is not examined.
    const int64_t g = AddField(*shop, "grade", "tier");
    // Given the same value type as "tier", this field would add findings of its own if the pass
    // went by TaxonomyName.
    shop->Fields[static_cast<size_t>(g)].ValueType = c.type;
    auto cfg = Scenario({shop});
    AddTaxonomy(*cfg, "tier", {"a", "b"});
    // The entry must already exist, as at() throws for a missing key.
    model::TaxonomyDefinition& t = cfg->Taxonomy.at("tier");
    // Keys such as "c", "d" and "z" are not among the taxonomy's values; this pass looks at the
    // lookup values' types alone.
    for (const auto& [k, v] : c.lookups) t.Lookups.emplace(k, v);
    // A non-empty order is followed as it stands: "z", "b", "a" reports z before a. An empty one
    // falls back to the map's order.
    t.LookupKeyOrder = c.order;
    const issue::IssueList got = validateLookupValueTypes(*cfg);
    EXPECT_EQ(Summary(got), c.want);
    for (const issue::ValidationIssue& is : got) EXPECT_EQ(is.path.Key(), "sm=Shop|field=tier");
  }
}

}  // namespace
}  // namespace fen::validate
