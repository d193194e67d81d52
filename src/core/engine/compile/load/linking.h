// Reference linking: once every entity type with its slots, fields, states, events and
// actions exists, the names by which one element points at another entity type, state,
// slot or field are resolved, and the indices are written into the compiled records in
// place. Nothing here stops at a problem: each becomes a message (and, for the scenario-wide
// pass, a finding at its place in the text), the index stays unresolved and linking goes on.
//
//   KeySet keys;
//   Status st = linkReferences(raw.StateMachines, cfg, source_map, &keys, key);
//   // on failure st.error() holds a LinkError with every finding
//
// Runs on the compiling thread over a Config no other thread sees yet.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/compile/load/build.h"
#include "core/engine/compile/provenance/provenance.h"
#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::load {

// Resolves the target type of every reference and collection slot, every entity type's
// initial state, and the targets of the transition, new_entity, set_reference, for_each and
// aggregate actions of every event. Entity types and states are visited in declared order.
// Fails with a LinkError (as a typed error) holding every finding in the order recorded;
// each finding's path key joins unresolved when it is given.
[[nodiscard]] Status linkReferences(const model::NameMap<authoring::RawStateMachine>& machines,
                                    model::Config& cfg, const provenance::SourceMap& source,
                                    KeySet* unresolved, model::WriteKey key);

// The collection of a for_each or aggregate action and, for aggregate, its child field:
// sets CollectionIdx and ChildField and returns the problems found (empty when none), each
// beginning with context.
std::vector<std::string> resolveCollectionAction(model::Action& action,
                                                 const model::StateMachine& machine,
                                                 const model::Config& cfg, std::string_view context,
                                                 const authoring::RawAction& raw);

// The entity type a reference slot name names, tried by casing (the name, its title case,
// with underscores read as spaces, then without spaces); empty when none exists.
std::string resolveReferenceName(std::string_view slot, const model::Config& cfg);

// The wiring block of a new_entity action whose created type is child (-1 when unknown):
// one ReferenceSpec per good entry, by slot index in the child type, and the problems of the
// others (at most one per entry, each beginning with context). The source "sender" is valid
// only in a handler's action.
struct ResolvedReferences {
  std::map<model::ReferenceSlotIdx, model::ReferenceSpec> References;  // empty when none resolved
  std::vector<std::string> Problems;
};
ResolvedReferences resolveRawReferences(const model::StateMachine& machine,
                                        const model::Config& cfg, model::EntityTypeIdx child,
                                        bool handler, std::string_view context,
                                        const authoring::RawAction& raw);

// The cross-references of a handler's actions (new_entity, transition, set_reference and the
// collection actions), action i paired with raw action i; returns every problem, each
// beginning with context.
std::vector<std::string> linkActionSlice(std::vector<model::Action>& actions,
                                         const std::vector<authoring::RawAction>& raw,
                                         const model::StateMachine& machine,
                                         const model::Config& cfg, std::string_view context);

// linkActionSlice over one handler; its problems joined by "\n  " as one error.
[[nodiscard]] Status linkHandlerActions(model::Handler& handler, const authoring::RawHandler& raw,
                                        const model::StateMachine& machine,
                                        const model::Config& cfg, std::string_view context);

}  // namespace fen::load
