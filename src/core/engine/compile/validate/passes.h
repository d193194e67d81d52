// The checks of ValidateConfig that look across elements: state reachability (pass 5),
// message names and messaging contracts (passes 8, 9, 16), scheduling and dwell (pass 10),
// spawn and reference wiring (pass 11), taxonomy inheritance and lookups (passes 12, 13),
// fake-data templates and asset albums (passes 14, 15). For this package and its tests.
//
// Each pass is a function of the Config alone that returns its findings with unresolved
// paths. None fails, changes the Config or follows an index before testing it against the
// list it selects from. Where a check walks a set or a map, it walks it in declaration order
// (ascending index, or the order the names were declared), so two runs give the same list.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/compile/issue/issue.h"
#include "core/engine/compile/validate/reachability.h"
#include "core/engine/compile/validate/validate.h"
#include "core/engine/model/config.h"

namespace fen::validate {

// (entity type index, reference slot index).
using SlotPair = std::pair<int64_t, int64_t>;
using SlotSet = std::set<SlotPair>;

// ---------------------------------------------------------------------------------------------
// Pass 5: state reachability.

struct StateGraph {
  std::vector<std::set<int64_t>> successors;  // per state
  std::vector<bool> transitions;              // per state: some transition leaves it
};

// The graph of sm's states from its transitions (events, state-level handlers; a
// machine-level handler's transition leaves every state). Invalid targets add nothing.
StateGraph reachBuildStateGraph(const model::StateMachine& sm);
// Per entity type, the states that some new_entity action starts its entities in.
std::vector<std::set<int64_t>> reachSpawnRootsByMachine(const model::Config& cfg);
// The states reachable from the initial state and the spawn roots.
std::set<int64_t> reachReachableStates(const model::StateMachine& sm, const StateGraph& g,
                                       const std::set<int64_t>& roots);
// The unreachable states other than the initial one, ascending.
std::vector<int64_t> reachUnreachableIndices(const model::StateMachine& sm, const StateGraph& g,
                                             const std::set<int64_t>& roots);
issue::IssueList validateReachability(const model::Config& cfg);

// ---------------------------------------------------------------------------------------------
// Passes 8, 9 and 16: message names, messaging contracts, for_each messages.

issue::IssueList validateMessages(const model::Config& cfg);
// A reference slot whose entity type the loader reported unresolved (its key in
// unresolvedKeys) gets no F4.
issue::IssueList validateMessagingContracts(const model::Config& cfg,
                                            const KeySet* unresolvedKeys = nullptr);
issue::IssueList validateForEachMessages(const model::Config& cfg);

// Whether sm, or one of its states, has a group for message m.
bool machineAccepts(const model::StateMachine& sm, model::MessageIdx m);
// Per message index, the entity types (ascending) with an emit_message action for it.
std::map<int64_t, std::set<int64_t>> messagingEmitterIndex(const model::Config& cfg);
// The reference slots something fills: every slot of a type with a seed file, the slots
// set_reference actions name, the child slots new_entity actions wire. Shared with pass 11.
SlotSet referenceSlotsWritten(const model::Config& cfg);

// Called with each emit_message action of sm and the message its handler answers (-1 for an
// event's action): states in order (events, then state-level handlers), then the type's own
// handlers.
void messagingWalkEmits(const model::StateMachine& sm,
                        const std::function<void(const model::Action&, model::MessageIdx)>& visit);
// The distinct field names a handler reads from its sender through brackets ("sender.f"),
// first seen first: its conditions, then its actions.
std::vector<std::string> messagingHandlerSenderFields(const model::Handler& h);

// ---------------------------------------------------------------------------------------------
// Pass 10: scheduling and dwell.

struct WakeSources {
  bool setNextWake = false;  // some set_next_wake action
  bool delayedEmit = false;  // some emit_message with a delay
  bool dwell = false;        // some state with a dwell
};
WakeSources configWakeSources(const model::Config& cfg);
issue::IssueList validateScheduling(const model::Config& cfg);

// ---------------------------------------------------------------------------------------------
// Pass 11: spawn, reference and orphan checks.

// The (type, slot) pairs that some path of a condition or action dereferences.
SlotSet spawnSlotsUsedInPath(const model::Config& cfg);
issue::IssueList validateSpawnAndReferences(const model::Config& cfg);

// ---------------------------------------------------------------------------------------------
// Passes 12 to 15: taxonomies, fake-data templates, asset albums.

issue::IssueList validateInheritance(const model::Config& cfg);
issue::IssueList validateLookupValueTypes(const model::Config& cfg);
// The taxonomy's lookup keys as written, or sorted by bytes when that order is not known.
std::vector<std::string> lookupKeysInOrder(const model::TaxonomyDefinition& t);
issue::IssueList validateFakerTemplates(const model::Config& cfg);
issue::IssueList validateAssetAlbums(const model::Config& cfg);

// The path of field f of sm: segments sm, field; displayed "machine %q field %q".
provenance::ConfigPath fieldPath(const model::StateMachine& sm, const model::Field& f);

// The field of sm named name (through its field index when it has one), or nullptr.
const model::Field* fieldNamed(const model::StateMachine& sm, std::string_view name);

}  // namespace fen::validate
