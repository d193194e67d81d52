#include "core/engine/compile/validate/validate.h"

#include <iterator>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/crosschecks.h"

namespace fen::validate {

namespace {

void append(issue::IssueList* out, issue::IssueList found) {
  out->insert(out->end(), std::make_move_iterator(found.begin()),
              std::make_move_iterator(found.end()));
}

void configRoot(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateConfigRoot(cfg));
}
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
void messagingContracts(const model::Config& cfg, const KeySet*, issue::IssueList* out) {
  append(out, validateMessagingContracts(cfg));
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
  // The only pass that reads the skip set (S3a, S6b, S7b, S9b, S9c).
  { 2, "validateStateMachines",       stateMachines,       true},
  { 3, "validateFilterReservedNames", filterReservedNames, true},
  { 4, "validatePassivation",         passivation,         true},
  { 5, "validateReachability",        reachability,        true},
  { 6, "validatePlan",                plan,                true},
  // Ends with validatePolicyBoundWrites.
  { 7, "validatePolicyTables",        policyTables,        true},
  { 8, "validateMessages",            messages,            true},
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

std::span<const Pass> ValidationPasses() { return kPasses; }

issue::IssueList ValidateConfig(const model::Config& cfg, const provenance::SourceMap* source,
                                const KeySet* unresolvedKeys) {
  issue::IssueList found;
  for (const Pass& p : kPasses) p.run(cfg, unresolvedKeys, &found);
  return issue::Resolve(found, source);
}

}  // namespace fen::validate
