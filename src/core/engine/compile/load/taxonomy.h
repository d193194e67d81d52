// Taxonomies: the named sets of categorical values that fields, conditions, payloads and
// policy tables draw from and compare with. The build runs these steps in order, the first
// failure ending it:
//
//   cfg->Taxonomy = lowerTaxonomy(raw.Taxonomy);            // when the Config is made
//   finalizeTaxonomy(cfg, declared);                        // names, indices, value registries
//   cfg->TaxonomyOrder = TaxonomyOrder(cfg->Taxonomy);      // parents before dependents
//   validateTaxonomyCompleteness(cfg->Taxonomy);            // every taxonomy can be sampled
//
// Each step works on the records of one build only and keeps no state.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "core/engine/model/runtime.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::load {

using TaxonomyMap = model::NameMap<model::TaxonomyDefinition>;

// The compiled records of the authored taxonomy block, sharing nothing with it: dependency,
// type, distributions (empty ones left absent), weights and lookups (always present),
// options and the three authored orders. Allocates; never fails.
TaxonomyMap lowerTaxonomy(const model::NameMap<authoring::TaxonomyDefinition>& raw);

// Numbers the taxonomies (declared names that exist first, in declared order, then the rest
// sorted: TaxonomyNames, TaxonomyIdxByName and each Idx), keeps the authored distributions,
// normalises the working ones and builds each value registry (ValueOrder, then the options).
// Fails at the first negative or non-finite probability, leaving the taxonomies after it in
// TaxonomyNames order numbered but otherwise untouched. cfg->Taxonomy holds the lowered
// records, none of them added with AddTaxonomy yet. Normalisation warnings go to logger (the
// process-wide logger when null).
[[nodiscard]] Status finalizeTaxonomy(model::Config* cfg, std::span<const std::string> declared,
                                      const log::Logger* logger = nullptr);

// The taxonomy names with every parent ahead of its dependents: the roots sorted by name,
// then, breadth first, the dependents of each placed taxonomy in name order. Fails
// with "taxonomy %q: dependency %q not found" for a dependency that names no taxonomy, and
// with "circular taxonomy dependency involving: [a b]" naming, sorted, every taxonomy that
// no root reaches (those on a cycle and their dependents). Linear in the taxonomies.
[[nodiscard]] Result<std::vector<std::string>> TaxonomyOrder(const TaxonomyMap& taxonomies);

// Every taxonomy has a sampling strategy, and a dependent taxonomy's nested distributions
// and lookups cover exactly its parent's values. Taxonomies are checked in name order; the
// first failure is returned. Run after TaxonomyOrder, which makes sure parents exist.
[[nodiscard]] Status validateTaxonomyCompleteness(const TaxonomyMap& taxonomies);

// A free authored value as the model keeps it: null, a boolean, an integer, a float or a
// text as such; a larger unsigned integer as its JSON number; a list or mapping as its JSON
// value (mapping keys as their text). Allocates.
model::Scalar scalarFromAuthored(const authoring::Value& v);

}  // namespace fen::load
