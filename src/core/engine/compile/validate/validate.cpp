#include "core/engine/compile/validate/validate.h"

#include <iterator>

#include "core/engine/compile/validate/checks.h"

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

// The entry of every pass whose checks are not built yet: it finds nothing. Each such pass
// is marked `built = false` in the table below; fill in its run function (and flip the mark)
// when its checks land.
void notBuilt(const model::Config&, const KeySet*, issue::IssueList*) {}

// clang-format off
constexpr Pass kPasses[] = {
  { 1, "validateConfigRoot",          configRoot,          true},
  // The only pass that reads the skip set (S3a, S6b, S7b, S9b, S9c).
  { 2, "validateStateMachines",       stateMachines,       true},
  { 3, "validateFilterReservedNames", filterReservedNames, true},
  { 4, "validatePassivation",         passivation,         true},
  // Not built yet: state reachability (B1, B3).
  { 5, "validateReachability",        notBuilt,            false},
  { 6, "validatePlan",                plan,                true},
  // Ends with validatePolicyBoundWrites.
  { 7, "validatePolicyTables",        policyTables,        true},
  // Not built yet, passes 8 to 16: message names and messaging contracts, scheduling and
  // dwell, spawn and references, taxonomy inheritance and lookups, fake-data templates and
  // asset albums, for_each messages.
  { 8, "validateMessages",            notBuilt,            false},
  { 9, "validateMessagingContracts",  notBuilt,            false},
  {10, "validateScheduling",          notBuilt,            false},
  {11, "validateSpawnAndReferences",  notBuilt,            false},
  {12, "validateInheritance",         notBuilt,            false},
  {13, "validateLookupValueTypes",    notBuilt,            false},
  {14, "validateFakerTemplates",      notBuilt,            false},
  {15, "validateAssetAlbums",         notBuilt,            false},
  {16, "validateForEachMessages",     notBuilt,            false},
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
