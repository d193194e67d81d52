#include "core/engine/compile/validate/validate.h"

#include <iterator>

namespace fen::validate {

namespace {

// The entry of every pass whose checks are not built yet: it finds nothing. Each such pass
// is marked `built = false` in the table below; fill in its run function (and flip the mark)
// when its checks land.
void notBuilt(const model::Config&, const KeySet*, issue::IssueList*) {}

// clang-format off
constexpr Pass kPasses[] = {
  { 1, "validateConfigRoot",          notBuilt, false},
  // The only pass that reads the skip set (S3a, S6b, S7b, S9b, S9c).
  { 2, "validateStateMachines",       notBuilt, false},
  { 3, "validateFilterReservedNames", notBuilt, false},
  { 4, "validatePassivation",         notBuilt, false},
  { 5, "validateReachability",        notBuilt, false},
  { 6, "validatePlan",                notBuilt, false},
  // Ends with validatePolicyBoundWrites.
  { 7, "validatePolicyTables",        notBuilt, false},
  { 8, "validateMessages",            notBuilt, false},
  { 9, "validateMessagingContracts",  notBuilt, false},
  {10, "validateScheduling",          notBuilt, false},
  {11, "validateSpawnAndReferences",  notBuilt, false},
  {12, "validateInheritance",         notBuilt, false},
  {13, "validateLookupValueTypes",    notBuilt, false},
  {14, "validateFakerTemplates",      notBuilt, false},
  {15, "validateAssetAlbums",         notBuilt, false},
  {16, "validateForEachMessages",     notBuilt, false},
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
