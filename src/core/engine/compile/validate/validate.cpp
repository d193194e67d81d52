/*
 * Runs the validation passes over a compiled config and returns their findings in pass order.
 * Small adapters give the passes one common signature, so that a constant table can hold them and
 * ValidateConfig can walk it, collecting into a single list. When the build stopped early,
 * findings whose rule needs more than was built are then filtered out, with RuleNeeds as the
 * judge. What is left is resolved last, which adds path keys and positions. The code keeps no
 * mutable state of its own, and a new pass needs an adapter, a table row and a new count in the
 * assertion.
 */
#include "core/engine/compile/validate/validate.h"

#include <iterator>
#include <vector>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/passes.h"

namespace fen::validate {

namespace {

// Takes the findings by value and moves them out, so issue texts need not be copied. Adding at the
// end is what keeps the findings in pass order.
void append(issue::IssueList* out, issue::IssueList found) {
  out->insert(out->end(), std::make_move_iterator(found.begin()),
              std::make_move_iterator(found.end()));
}

// In this adapter and those like it the skip set is left unnamed, because the pass behind it takes
// no keys.
void configRoot(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateConfigRoot(cfg));
}
// Passes the skip set on; it may be null, which means that nothing is skipped.
void stateMachines(const model::Config& cfg, const KeySet* keys, issue::IssueList* out) {
  append(out, validateStateMachines(cfg, keys));
}
void filterReservedNames(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateFilterReservedNames(cfg));
}
void passivation(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validatePassivation(cfg));
}
void plan(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validatePlan(cfg));
}
void policyTables(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validatePolicyTables(cfg));
}
void reachability(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateReachability(cfg));
}
void messages(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateMessages(cfg));
}
void messagingContracts(const model::Config& cfg, const KeySet* keys, issue::IssueList* out) {
  append(out, validateMessagingContracts(cfg, keys));
}
void scheduling(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateScheduling(cfg));
}
void spawnAndReferences(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateSpawnAndReferences(cfg));
}
void inheritance(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateInheritance(cfg));
}
void lookupValueTypes(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateLookupValueTypes(cfg));
}
void fakerTemplates(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateFakerTemplates(cfg));
}
void assetAlbums(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateAssetAlbums(cfg));
}
void forEachMessages(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateForEachMessages(cfg));
}

// clang-format off
constexpr Pass kPasses[] = {
  { 1, "validateConfigRoot",          configRoot,          true},
  // Reads the skip set (S2a, S3a, S6b, S7b, S9b, S9c).
  { 2, "validateStateMachines",       stateMachines,       true},
  { 3, "validateFilterReservedNames", filterReservedNames, true},
  { 4, "validatePassivation",         passivation,         true},
  { 5, "validateReachability",        reachability,        true},
  { 6, "validatePlan",                plan,                true},
  // Ends with validatePolicyBoundWrites.
  { 7, "validatePolicyTables",        policyTables,        true},
  { 8, "validateMessages",            messages,            true},
  // Reads the skip set (F4).
  { 9, "validateMessagingContracts",  messagingContracts,  true},
  {10, "validateScheduling",          scheduling,          true},
  {11, "validateSpawnAndReferences",  spawnAndReferences,  true},
  {12, "validateInheritance",         inheritance,         true},
  {13, "validateLookupValueTypes",    lookupValueTypes,    true},
  {14, "validateFakerTemplates",      fakerTemplates,      true},
  {15, "validateAssetAlbums",         assetAlbums,         true},
  {16, "validateForEachMessages",     forEachMessages,     true},
};
// clang-format on

static_assert(std::size(kPasses) == 16);

}  // namespace

// The span views a table with static storage, so it stays valid for the whole run of the program.
std::span<const Pass> ValidationPasses() { return kPasses; }

// A code that is not in the table falls through to kAll. For a new rule this is the cautious
// answer: until it is listed, its findings are dropped on a partial build instead of being
// reported about parts that were never made.
model::BuildExtent RuleNeeds(std::string_view code) {
  using E = model::BuildExtent;
  // Rules that judge only what the entity types' conversion makes, or less. Every other rule
  // reads something that linking (of references, paths, handlers, policy bindings) or the
  // schedule plan fills, and needs the whole build.
  struct Need {
    std::string_view code;
    E extent;
  };
  static constexpr Need kNeeds[] = {
      {"S1a", E::kRoot},        {"S1f", E::kTaxonomies},  {"S1g", E::kTaxonomies},
      {"S1h", E::kTaxonomies},  {"S1b", E::kEntityTypes}, {"S1c", E::kEntityTypes},
      {"S1d", E::kEntityTypes}, {"S1e", E::kEntityTypes}, {"S4a", E::kEntityTypes},
      {"S4b", E::kEntityTypes}, {"S4c", E::kEntityTypes}, {"S4d", E::kEntityTypes},
      {"S6a", E::kEntityTypes}, {"S6c", E::kEntityTypes}, {"S13", E::kEntityTypes},
      {"A7a", E::kEntityTypes}, {"A7b", E::kEntityTypes}, {"A7c", E::kEntityTypes},
      {"A7d", E::kEntityTypes}, {"A8a", E::kEntityTypes}, {"A8b", E::kEntityTypes},
      {"A8c", E::kEntityTypes}, {"A8d", E::kEntityTypes}, {"K3a", E::kEntityTypes},
      {"K3b", E::kEntityTypes},
  };
  // A linear search is enough for so short a table, and the rows need no particular order.
  for (const Need& n : kNeeds) {
    if (n.code == code) return n.extent;
  }
  return E::kAll;
}

issue::IssueList ValidateConfig(const model::Config& cfg, const provenance::SourceMap* source,
                                const KeySet* unresolvedKeys, model::BuildExtent extent) {
  issue::IssueList found;
  // Every pass runs even on a partial config, so passes must cope with null records and bad
  // indexes; the extent matters only afterwards.
  for (const Pass& p : kPasses) p.run(cfg, unresolvedKeys, &found);
  // For a full build nothing could be dropped, since no rule needs more than kAll.
  if (extent != model::BuildExtent::kAll) {
    std::erase_if(found, [extent](const issue::ValidationIssue& i) {
      // Relies on the values of BuildExtent rising with the amount built. With an extent of
      // kEntityTypes, an A7a finding stays because its need is equal, while an S6b finding goes
      // because it is unlisted and so needs kAll.
      return RuleNeeds(i.Rule.Code) > extent;
    });
  }
  // Resolving after the filter means that dropped findings are never looked up. A null source is
  // allowed and leaves positions unknown.
  return issue::Resolve(found, source);
}

}  // namespace fen::validate
