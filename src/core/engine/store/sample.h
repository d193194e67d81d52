// The draws of field sampling at creation (ArchetypeEntityStore::SampleTaxonomies and
// sampleFakerFields fill a new row with them). Every draw comes from the process-wide random
// source: a unit draw is the low 53 bits of one 64-bit draw times 2^-53, a bounded draw of n
// a uniform integer in [0, n).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::store {

// One value of the taxonomy, by its first strategy of: distribution, conditional
// distributions (the one under parent), lookups (the text of the value under parent, no
// draw), weights (independent: a weighted draw; dependent: parent itself when it is a key,
// no draw), options (a uniform pick). Fails with "taxonomy %q: no conditional distribution
// for parent value %q", "taxonomy %q: no lookup for parent value %q", "taxonomy %q: no weight
// for parent value %q", "taxonomy %q: no sampling strategy defined", or, for independent
// weights whose sum is negative or beyond 64 bits, a text naming the taxonomy and the sum.
[[nodiscard]] Result<std::string> SampleTaxonomy(const model::TaxonomyDefinition& def,
                                                 std::string_view parent);

// One unit draw u; the first value, in key order, at which the running sum of probabilities
// passes u; the last value when none does; the empty text for an empty distribution.
std::string_view sampleCategoricalDistribution(const model::CategoricalDistribution& dist);

// A key drawn with chance proportional to its weight (a key of weight 0 never, unless all
// are 0: then a uniform pick of the keys). The sum must be positive, or all weights 0: a
// negative or too large sum fails with "taxonomy %q: ...", naming the taxonomy. The empty
// text for no weights.
[[nodiscard]] Result<std::string_view> sampleWeights(std::string_view taxonomy,
                                                     const model::NameMap<int64_t>& weights);

}  // namespace fen::store
