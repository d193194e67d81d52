// The scenario root (pass 1), the entity type's own lists and reference slots (the start of
// pass 2) and the reserved field names (pass 3).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/fixture_test.h"

namespace fen::validate {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using namespace fen::validate::testing;

// Each case builds a fresh config with Order at index 0, Customer at index 1 and one taxonomy of
// two values, damages one part of it and compares the whole list of findings. A rule that fires
// when it should not therefore fails the case just as a missing one does.
TEST(ConfigRootTest, EachRule) {
  struct Case {
    const char* name;
    std::function<void(model::Config&)> damage;
    // The codes and messages are compared in order, so a case that breaks two rules also pins
    // which one is reported first.
    std::vector<Found> want;
  };
  // Ghost is a third index entry for two machines, which gives S1c, and its value 0 is in range
  // but leads to Order, which gives S1e as well. An entry of 2 is one past the end, because the
  // range excludes its upper bound; S1d then stands alone, as there is no machine whose name could
  // be compared.
  const Case cases[] = {
      {"well formed", [](model::Config&) {}, {}},
      {"no name", [](model::Config& c) { c.Name.clear(); }, {{"S1a", "config: name is empty"}}},
      {"index longer than list",
       [](model::Config& c) { c.StateMachineIndex.emplace("Ghost", 0); },
       {{"S1c", "config: StateMachineIndex length (3) != StateMachines length (2)"},
        {"S1e", "config: StateMachineIndex[\"Ghost\"] -> machine named \"Order\""}}},
      {"entry past the end: S1d, no S1e",
       [](model::Config& c) { c.StateMachineIndex["Customer"] = model::EntityTypeIdx(2); },
       {{"S1d", "config: StateMachineIndex[\"Customer\"] = 2, out of range [0, 2)"}}},
      {"negative entry",
       [](model::Config& c) { c.StateMachineIndex["Customer"] = model::EntityTypeIdx(-1); },
       {{"S1d", "config: StateMachineIndex[\"Customer\"] = -1, out of range [0, 2)"}}},
      {"entry names another type",
       [](model::Config& c) { c.StateMachineIndex["Customer"] = model::EntityTypeIdx(0); },
       {{"S1e", "config: StateMachineIndex[\"Customer\"] -> machine named \"Order\""}}},
      {"taxonomy under another name",
       [](model::Config& c) { c.Taxonomy.begin()->second.Name = "Region"; },
       {{"S1f", "taxonomy \"region\": Name field is \"Region\""}}},
      {"taxonomy with no values but an index: S1g then S1h",
       [](model::Config& c) { c.Taxonomy.begin()->second.Values.clear(); },
       {{"S1g", "taxonomy \"region\": empty value registry"},
        {"S1h", "taxonomy \"region\": ValueIndex length (2) != Values length (0)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = Scenario({Machine("Order", {"open"}), Machine("Customer", {"active"})});
    // The taxonomy cases reach their target through Taxonomy.begin(), which relies on this being
    // the single taxonomy in the config.
    AddTaxonomy(*cfg, "region", {"north", "south"});
    c.damage(*cfg);
    EXPECT_EQ(Summary(validateConfigRoot(*cfg)), c.want);
  }
}

// An empty index agrees with an empty machine list, 0 against 0, so the length rule S1c stays
// quiet and the missing entity types are reported once.
TEST(ConfigRootTest, NoEntityTypesAndEmptyIndexGivesS1bOnly) {
  model::Config cfg;
  // Without a name S1a would fire too and the expected list would no longer hold one code.
  cfg.Name = "x";
  EXPECT_THAT(Codes(validateConfigRoot(cfg)), ElementsAre("S1b"));
}

// Neither taxonomy has values, so each yields one finding. The matcher ignores order but not
// count, so a second finding for either name would fail the test.
TEST(ConfigRootTest, TaxonomyFindingsCarryTheTaxonomyPath) {
  auto cfg = Scenario({Machine("Order", {"open"})});
  AddTaxonomy(*cfg, "region", {});
  AddTaxonomy(*cfg, "tier", {});
  // Resolve turns the structured path of a finding into the text in Path, which is what the loop
  // below reads.
  const issue::IssueList got = issue::Resolve(validateConfigRoot(*cfg), nullptr);
  std::vector<std::string> paths;
  for (const auto& is : got) paths.push_back(is.Path);
  EXPECT_THAT(paths, UnorderedElementsAre("taxonomy=region", "taxonomy=tier"));
}

// The undamaged machine has two states and three fields, with TurnIdx 1 and AgeIdx 2. The lengths
// and ranges in the expected messages follow from those numbers.
TEST(MachineShapeTest, EachRule) {
  struct Case {
    const char* name;
    std::function<void(model::StateMachine&)> damage;
    std::vector<Found> want;
  };
  const std::string m = "machine \"Order\"";
  const Case cases[] = {
      {"well formed", [](model::StateMachine&) {}, {}},
      {"no initial state",
       [](model::StateMachine& sm) { sm.InitState = nullptr; },
       {{"S2a", m + ": InitState is nil"}}},
      {"state index short",
       [](model::StateMachine& sm) { sm.StateIndex.erase("open"); },
       {{"S2c", m + ": StateIndex length (1) != States length (2)"}}},
      {"field index and mapping short",
       [](model::StateMachine& sm) {
         // The field index and the field mapping are each compared with Fields on their own, so
         // shortening both from 3 to 2 gives two S2c findings rather than one.
         sm.FieldIndex.erase("Age");
         sm.FieldMapping.pop_back();
       },
       {{"S2c", m + ": FieldIndex length (2) != Fields length (3)"},
        {"S2c", m + ": FieldMapping length (2) != Fields length (3)"}}},
      {"system field indices out of range",
       [](model::StateMachine& sm) {
         // With three fields the valid positions are 0 to 2, so 3 and -1 test both ends of the
         // range.
         sm.AgeIdx = model::FieldIdx{3};
         sm.TurnIdx = model::FieldIdx{-1};
       },
       {{"S2d", m + ": AgeIdx 3 out of range [0, 3)"},
        {"S2d", m + ": TurnIdx -1 out of range [0, 3)"}}},
      {"no states and no fields",
       [](model::StateMachine& sm) {
         // Each list is cleared together with its index, so the lengths still agree and no S2c
         // appears. AgeIdx and TurnIdx keep their old values 2 and 1, which cannot lie in the
         // empty range [0, 0).
         sm.States.clear();
         sm.StateIndex.clear();
         sm.InitState = nullptr;
         sm.Fields.clear();
         sm.FieldIndex.clear();
         sm.FieldMapping.clear();
       },
       {{"S2a", m + ": InitState is nil"},
        {"S2b", m + ": no states defined"},
        {"S2b", m + ": no fields defined"},
        {"S2d", m + ": AgeIdx 2 out of range [0, 0)"},
        {"S2d", m + ": TurnIdx 1 out of range [0, 0)"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sm = Machine("Order", {"open", "done"});
    c.damage(*sm);
    auto cfg = Scenario({sm});
    // The null second argument means there is no skip set, so no finding is suppressed.
    const issue::IssueList got = issue::Resolve(validateStateMachines(*cfg, nullptr), nullptr);
    EXPECT_EQ(Summary(got), c.want);
    // Findings about the shape of a machine stop at the machine in their path, even when the
    // message concerns a state or field index.
    for (const auto& is : got) EXPECT_EQ(is.Path, "sm=Order");
  }
}

TEST(ReferenceSlotsTest, UnresolvedSlotsAndIndex) {
  auto order = Machine("Order", {"open"});
  // There are two machines, so customer with 1 resolves, while courier with -1 and depot with 7
  // lie on either side of the range [0, 2).
  order->ReferenceSlots = {{"customer", model::EntityTypeIdx{1}},
                           {"courier", model::EntityTypeIdx{-1}},
                           {"depot", model::EntityTypeIdx{7}}};
  // The depot slot is left out of the index, which makes the 2 against 3 mismatch behind S3b.
  order->ReferenceIndex = {{"customer", model::ReferenceSlotIdx{0}},
                           {"courier", model::ReferenceSlotIdx{1}}};
  auto cfg = Scenario({order, Machine("Customer", {"active"})});
  const std::string m = "machine \"Order\"";

  issue::IssueList got = issue::Resolve(validateStateMachines(*cfg, nullptr), nullptr);
  EXPECT_EQ(Summary(got),
            (std::vector<Found>{
                {"S3a", m + ": reference slot \"courier\" (index 1) has unresolved EntityIdx -1"},
                {"S3a", m + ": reference slot \"depot\" (index 2) has unresolved EntityIdx 7"},
                {"S3b", m + ": ReferenceIndex length (2) != ReferenceSlots length (3)"}}));
  // A finding about one slot adds the slot name to its path, while the length mismatch belongs to
  // the machine as a whole.
  EXPECT_EQ(got[0].Path, "sm=Order|reference=courier");
  EXPECT_EQ(got[2].Path, "sm=Order");

  // A slot the loader reported is skipped by its own key; the entity type's key skips nothing.
  const KeySet skip = {"sm=Order|reference=courier", "sm=Order"};
  got = validateStateMachines(*cfg, &skip);
  EXPECT_THAT(Codes(got), ElementsAre("S3a", "S3b"));
  // One S3a is left after skipping; this shows that it belongs to depot and that courier was the
  // one dropped.
  EXPECT_NE(got[0].Message.find("depot"), std::string::npos);
}

TEST(ReservedNamesTest, ExactNamesOnly) {
  auto order = Machine("Order", {"open"});
  // Only _state and _from match a reserved name exactly. The others differ in case, lack the
  // leading underscore or carry a trailing one, and must pass.
  for (const char* name : {"_state", "_State", "state", "_from", "limit", "_limit_"}) {
    AddField(*order, name);
  }
  auto cfg = Scenario({order, Machine("Customer", {"active"})});
  // Customer was created inside the Scenario call and the config hands out its machines as const,
  // so the cast is how this test reaches it.
  AddField(const_cast<model::StateMachine&>(*cfg->StateMachines[1]), "_limit");
  const issue::IssueList got = issue::Resolve(validateFilterReservedNames(*cfg), nullptr);
  const char* fmt =
      "machine %q: field name %q is reserved as a query control key ([_from _limit _state]) and "
      "may not name a field";
  // Findings come by machine and then in the order the fields were added, so _state precedes _from
  // although the message lists the reserved names alphabetically.
  EXPECT_EQ(Summary(got), (std::vector<Found>{{"S13", Sprintf(fmt, "Order", "_state")},
                                              {"S13", Sprintf(fmt, "Order", "_from")},
                                              {"S13", Sprintf(fmt, "Customer", "_limit")}}));
  EXPECT_EQ(got[0].Path, "sm=Order|field=_state");
  // Once resolved, the location lives in the text Path and the structured path is empty.
  EXPECT_EQ(got[0].path.String(), "");
}

}  // namespace
}  // namespace fen::validate
