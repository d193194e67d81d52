// Policy tables: named sets of probability matrices, one per value of a taxonomy. A state
// that names a table and one of its entity type's taxonomy fields takes its rows, for each
// entity, from the policy of the value that field holds.
//
//   convertPolicyTables(raw.PolicyTables, order.PolicyTables, cfg);  // before entity types
//   linkPolicyTables(raw.StateMachines, cfg, key);                    // after their states
//
// Both gather every problem of the scenario into one error. Linking lays each bound table
// out in its taxonomy's value order, the order of the value index a taxonomy field stores.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::load {

// Checks and normalises every declared table's policies and fills PolicyTables (declared
// names first, then the others sorted) and PolicyTableIndex. Rows are kept as written in
// Authored; a row must be non-negative and sum to at least 0.5. Normalisation warnings go to
// logger (the process-wide logger when null).
[[nodiscard]] Status convertPolicyTables(
    const authoring::NameMap<authoring::RawPolicyTable>& tables,
    const std::optional<std::vector<std::string>>& declared, model::Config* cfg,
    const log::Logger* logger = nullptr);

// Binds every state that names a policy table, checks that the table covers the field's
// taxonomy exactly and that every row fits the state's events, and lays the bound tables
// out. A table bound through two taxonomies whose values are ordered differently is refused
// (one layout cannot serve both). Writes states and tables through key.
[[nodiscard]] Status linkPolicyTables(
    const authoring::NameMap<authoring::RawStateMachine>& machines, model::Config* cfg,
    model::WriteKey key);

}  // namespace fen::load
