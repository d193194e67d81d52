// Rewrites of two shorthand forms, made on the authoring records in place before the entity
// types are converted, so that no later step has to know them:
//
//   * update_reference among the actions of a state's events becomes an emit_message to the
//     entity the named reference slot points to, plus a message group on the target entity
//     type whose one handler applies the update when the message arrives;
//   * a probability matrix written as a column (one single-entry row per line) becomes one
//     row, and a "stochastic" message group with one handler and no rows gets the row [1].
//
// Both run on the compiling thread over records no other thread sees.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/engine/compile/load/capture.h"
#include "core/engine/model/authoring/authoring.h"
#include "platform/errors/errors.h"

namespace fen::load {

// The message an update_reference of field through the slot target sends: "__update_%s_%s".
std::string updateReferenceMessageName(std::string_view target, std::string_view field);
// The name of the handler made for that message: "auto_" followed by the message name.
std::string updateReferenceHandlerName(std::string_view message);

// Rewrites every update_reference of every event, visiting entity types and states in
// declared order (declared names first, then the rest sorted). Every event is visited; the
// problems found are joined into "update_reference desugaring found %d error(s):\n  %s".
// Sites that reach one target entity type with one message must agree on the operator.
[[nodiscard]] Status desugarUpdateReference(
    authoring::NameMap<authoring::RawStateMachine>& machines, const DeclOrder& order);

// Applies the column rule to every state's matrix and the group rule to every message
// group, entity-level and state-level. Cannot fail.
void desugarRawProbabilities(authoring::NameMap<authoring::RawStateMachine>& machines);

// The group rule: a group with decision "stochastic", exactly one handler and no rows gets
// the single row [1] without age keys; then the column rule.
void desugarGroupProbabilities(authoring::RawMessagesAccepted& group);

// The column rule: a matrix without age keys whose one or more rows each hold exactly one
// entry becomes a single row of those entries; any other matrix stays as it is.
void desugarColumnRows(authoring::RawProbabilityMatrix& matrix);

// The tolerant lookup of an entity type from a reference slot name: the name, its title
// case, the title case with underscores read as spaces, then that without spaces. The first
// candidate for which exists holds, or the empty text when none does.
std::string resolveNameByCasing(std::string_view name,
                                const std::function<bool(std::string_view)>& exists);

// Each white-space separated word with its first character upper-cased (Unicode mapping),
// the rest unchanged, joined by single spaces.
std::string titleCase(std::string_view s);

}  // namespace fen::load
