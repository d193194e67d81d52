// Policy tables: named sets of probability matrices, one per value of a taxonomy. A state
// that names a table and one of its entity type's taxonomy fields takes its rows, for each
// entity, from the policy of the value that field holds.
//
//   UnboundPolicyTables unbound;  // the build's own
//   convertPolicyTables(raw.PolicyTables, order.PolicyTables, cfg, &unbound);  // first
//   linkPolicyTables(raw.StateMachines, cfg, &unbound, key);        // after the states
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

// One table's converted policies while they wait for a state to bind the table: by name, and
// the names in declared order. The build keeps them; the Config never holds them.
struct UnboundPolicies {
  model::NameMap<model::AgeMatrix> ByName;
  std::vector<std::string> Order;
};
// Parallel to PolicyTables of the Config being built.
using UnboundPolicyTables = std::vector<UnboundPolicies>;

// Checks and normalises every declared table's policies and fills PolicyTables (declared
// names first, then the others sorted) and PolicyTableIndex; each table's policies go to
// unbound at the table's position. Rows are kept as written in Authored; a row must be
// non-negative and sum to at least 0.5. Normalisation warnings go to logger (the
// process-wide logger when null).
[[nodiscard]] Status convertPolicyTables(
    const authoring::NameMap<authoring::RawPolicyTable>& tables,
    const std::optional<std::vector<std::string>>& declared, model::Config* cfg,
    UnboundPolicyTables* unbound, const log::Logger* logger = nullptr);

// Binds every state that names a policy table, checks that the table covers the field's
// taxonomy exactly and that every row fits the state's events, and lays the bound tables
// out (their policies move from unbound into the table). A table bound through two
// taxonomies whose values are ordered differently is refused (one layout cannot serve both).
// Writes states and tables through key.
[[nodiscard]] Status linkPolicyTables(
    const authoring::NameMap<authoring::RawStateMachine>& machines, model::Config* cfg,
    UnboundPolicyTables* unbound, model::WriteKey key);

}  // namespace fen::load
