// Cross-checks that look at the authored entity types and the compiled model side by side,
// after linking and handler conversion: fields only a handler may use, the entity types a
// new_entity's bound references hold, and what a handler reads from or stores about the
// sender of its message. Each check gathers every finding into one error and never stops at
// the first, except for an authored entity type or state missing from the model ("BUG: ").
//
//   Status a = validateHandlerOnlyFields(raw.StateMachines);
//   Status b = validateValueFromSender(raw.StateMachines, *cfg, key);  // also fills indices
#pragma once

#include <map>
#include <set>
#include <string>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::load {

// Message name to the names of the entity types that send it: an emit_message action in an
// event or handler of any of their states, or in one of their own handlers. With
// include_for_each, a for_each action sends too. Actions naming no message are skipped.
using SenderTypeIndex = std::map<std::string, std::set<std::string>, std::less<>>;
SenderTypeIndex buildSenderTypeIndex(const model::Config& cfg, bool include_for_each = false);

// Event conditions and actions that name a value_from_payload key, a value_from_sender
// field, target: sender or source: sender.
[[nodiscard]] Status validateHandlerOnlyFields(
    const authoring::NameMap<authoring::RawStateMachine>& machines);

// Every handler action that reads a sender's field by value_from_sender: each sender type of
// its message must have the field, an update must not truncate a float into an integer
// field, and every sender (for_each senders included) must hold the field at one position,
// which is then stored in the action's ValueFromSender (its Value cleared). A message no
// type sends by emit_message leaves the action unresolved. Writes actions through key.
[[nodiscard]] Status validateValueFromSender(
    const authoring::NameMap<authoring::RawStateMachine>& machines, model::Config& cfg,
    model::WriteKey key);

// Every handler's set_reference with source: sender: each sender type of the message must
// be the type the written slot points to. Reads only.
[[nodiscard]] Status validateSourceSender(
    const authoring::NameMap<authoring::RawStateMachine>& machines, const model::Config& cfg);

// In every action list, a new_entity's bound references must name an entity bound by an
// earlier new_entity of the same list, of the type the created entity's slot expects.
// Reads only.
[[nodiscard]] Status validateBindings(
    const authoring::NameMap<authoring::RawStateMachine>& machines, const model::Config& cfg);

}  // namespace fen::load
