// The semantic checks of a compiled scenario: sixteen passes in a fixed order, each finding
// a coded issue about one element of the Config.
//
//   issue::IssueList found = validate::ValidateConfig(*cfg, &source_map, &unresolved_keys);
//
// ValidateConfig never fails, stops at no finding and changes nothing; it runs on a partial
// Config (after a failed build) as on a complete one. Findings carry stage validation and
// come back resolved: each with its path key and, through the source map, a position.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/engine/compile/issue/issue.h"
#include "core/engine/compile/provenance/provenance.h"
#include "core/engine/model/config.h"
#include "core/engine/model/extent.h"

namespace fen::validate {

// The path keys of sites the loader has already reported (its unresolved names); the
// out-of-range checks of those sites stay silent.
using KeySet = std::unordered_set<std::string>;

// Runs every pass in order and resolves the findings through source (either pointer may be
// null: no positions, nothing skipped). Only reads its inputs; calls on any number of threads
// share nothing but the read-only rule catalogue. Never fails.
//
// extent says how much of cfg its build filled: a finding whose rule judges a part the build
// never made is dropped (an entity type a stopped build never converted is not "missing").
issue::IssueList ValidateConfig(const model::Config& cfg, const provenance::SourceMap* source,
                                const KeySet* unresolvedKeys,
                                model::BuildExtent extent = model::BuildExtent::kAll);

// The least a Config must hold for the findings of the rule with this code to be sound.
model::BuildExtent RuleNeeds(std::string_view code);

// --- the pass table, offered for its tests ---

struct Pass {
  int number;
  std::string_view name;
  // Appends the pass's findings (with unresolved paths) to *out.
  void (*run)(const model::Config& cfg, const KeySet* unresolvedKeys, issue::IssueList* out);
  // False for a pass whose checks are not built yet: its entry finds nothing.
  bool built;
};

// The passes of ValidateConfig, in order.
std::span<const Pass> ValidationPasses();

}  // namespace fen::validate
