// States of one entity type: their order and indices, the terminal shorthand, the decision
// word that picks the event selector, the probability rows (plain, or keyed by age), the
// events with their conditions and actions, and the dwell. Also the dwell conversion that
// set_next_wake shares, and the decision words and age-key rule that handler groups share.
//
// Runs on the compiling thread inside the conversion of one entity type, after its fields
// and field mapping exist; the first error ends the conversion of the type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::load {

// Converts the states block of machine in stateOrder, appending each State to its States and
// StateIndex. declared holds the state names in declaration order. Messages the actions send
// are registered in cfg; dimension literals are interned into dims, cfg's registry; warnings
// go to logger (the process-wide logger when null).
[[nodiscard]] Status convertStates(const authoring::NameMap<authoring::RawState>& states,
                                   const std::vector<std::string>& declared,
                                   model::StateMachine& machine, model::Config& cfg,
                                   model::DimensionRegistry& dims,
                                   const log::Logger* logger = nullptr);

// The declared names present in states (each once), then the others in byte order.
std::vector<std::string> stateOrder(const authoring::NameMap<authoring::RawState>& states,
                                    const std::vector<std::string>& declared);

// Checks one authored probability row and appends it to m: kept as written in Authored,
// refused when an entry is negative or not finite (row_context names the row in that message)
// or when it sums below 0.5 ("<sum_context> %d sums to %g (must be >= 0.5)" with index j),
// else normalised into Rows, its warnings naming norm_context written to logger.
[[nodiscard]] Status appendProbabilityRow(model::AgeMatrix& m,
                                          const model::ProbabilityDistribution& authored, size_t j,
                                          std::string_view row_context,
                                          std::string_view sum_context,
                                          std::string_view norm_context,
                                          const log::Logger& logger);

// The selector of a decision word; holder is "event" or "handler". Unknown words fail with
// "invalid decision %q".
[[nodiscard]] Result<model::SelectorKind> resolveDecision(std::string_view word,
                                                          std::string_view holder);

// Keyed rows must start at age 0 and increase strictly; the list form (no keys) passes.
[[nodiscard]] Status validateAgeKeys(const std::optional<std::vector<int64_t>>& keys,
                                     std::string_view location);

// The DwellSpec of an authored dwell; every message begins with location. Refuses keys the
// distribution does not take, missing and out-of-range parameters, and means or deviations
// that are no finite numbers.
[[nodiscard]] Result<model::DwellSpec> convertDwell(const authoring::RawDwell& dwell,
                                                    std::string_view location);

}  // namespace fen::load
