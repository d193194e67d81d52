// The checks behind ValidateConfig, for this package and its tests; other packages include
// validate.h.
//
// Each pass is a function of the Config (pass 2 also takes the skip set) that returns its
// findings with unresolved paths, in the order the pass fixes. The checks a pass is made of
// append to the list they are given. None of them fails, changes the Config or follows an
// index before testing it against the list it selects from.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/compile/issue/issue.h"
#include "core/engine/compile/provenance/provenance.h"
#include "core/engine/compile/validate/validate.h"
#include "core/engine/model/config.h"

namespace fen::validate {

// ---------------------------------------------------------------------------------------------
// Element paths of the parts of an event or handler. None adds a segment: the key stays the
// owner's, only the display text changes.

// "%s condition[%d]" of the owner's display and i.
provenance::ConfigPath conditionPath(const provenance::ConfigPath& owner, int64_t i);
// "%s action[%d](%s)" of the owner's display, k and the action's type word.
provenance::ConfigPath actionPath(const provenance::ConfigPath& owner, int64_t k,
                                  std::string_view type);
// "%s %s messages_accepted[%d](%s)" of the base display, the level word ("machine-level" or
// "state-level"), i and the group's message name.
provenance::ConfigPath groupPath(const provenance::ConfigPath& base, std::string_view level,
                                 int64_t i, std::string_view message);
// "%s handler[%d](%s)" of the group's display, j and the handler's name.
provenance::ConfigPath handlerPath(const provenance::ConfigPath& group, int64_t j,
                                   std::string_view name);
// The action's display followed by " value_path".
provenance::ConfigPath valuePathOf(const provenance::ConfigPath& action);

inline constexpr std::string_view kMachineLevel = "machine-level";
inline constexpr std::string_view kStateLevel = "state-level";

// ---------------------------------------------------------------------------------------------
// The action walker.

// Called with each action and its location text: "state %q event %q", "state %q message %q
// handler %q", or "machine-level message %q handler %q".
using ActionVisitor = std::function<void(const model::Action&, const std::string& location)>;

// Visits every action of the entity type: per state in order, its events' actions, then the
// actions of the handlers of its own groups; then the actions of the handlers of the type's
// own groups. Each action once.
void forEachActionInMachine(const model::StateMachine& sm, const ActionVisitor& visit);
// Every action of the entity type in the walker's order. The pointers point into sm.
std::vector<const model::Action*> collectMachineActions(const model::StateMachine& sm);

// ---------------------------------------------------------------------------------------------
// Pass 1 and the start of pass 2 (entity types and reference slots), pass 3.

issue::IssueList validateConfigRoot(const model::Config& cfg);
// The whole of pass 2: per entity type the type checks, its reference slots, its states and
// its own accepted-message groups.
issue::IssueList validateStateMachines(const model::Config& cfg, const KeySet* unresolvedKeys);
void validateReferenceSlots(const model::Config& cfg, const model::StateMachine& sm,
                            const provenance::ConfigPath& machine, const KeySet* unresolvedKeys,
                            issue::IssueList* out);
issue::IssueList validateFilterReservedNames(const model::Config& cfg);

// ---------------------------------------------------------------------------------------------
// Pass 2: states, events, conditions, actions, handlers.

void validateStates(const model::Config& cfg, const model::StateMachine& sm,
                    const provenance::ConfigPath& machine, const KeySet* unresolvedKeys,
                    issue::IssueList* out);
void validateEventProbabilities(const model::StateMachine& sm, const model::State& st,
                                const provenance::ConfigPath& state, issue::IssueList* out);
void validateConditions(const model::Config& cfg, const model::StateMachine& sm,
                        std::span<const model::Condition> conditions, int64_t fieldCount,
                        const KeySet* unresolvedKeys, const provenance::ConfigPath& owner,
                        issue::IssueList* out);
void validateActions(const model::Config& cfg, const model::StateMachine& sm,
                     std::span<const model::Action> actions, int64_t fieldCount, int64_t stateCount,
                     const KeySet* unresolvedKeys, const provenance::ConfigPath& owner,
                     issue::IssueList* out);
void validateBracketExpr(const model::BracketExpr& bracket, const model::StateMachine& sm,
                         const provenance::ConfigPath& at, issue::IssueList* out);
void validatePathExpr(const model::PathExpr& path, const model::Config& cfg,
                      const provenance::ConfigPath& at, const KeySet* unresolvedKeys,
                      issue::IssueList* out);
void validateDecisionConsistency(const model::Config& cfg, const model::StateMachine& sm,
                                 const model::State& st, const provenance::ConfigPath& state,
                                 issue::IssueList* out);
void validateMessagesAccepted(const model::Config& cfg, const model::StateMachine& sm,
                              const provenance::ConfigPath& base, std::string_view level,
                              std::span<const model::MessagesAccepted> groups,
                              const KeySet* unresolvedKeys, issue::IssueList* out);

// ---------------------------------------------------------------------------------------------
// Pass 4: passivation.

// Whether state s of sm is terminal: no action of its events, of its own groups' handlers or
// of the type's own groups' handlers transitions to another (resolved) state. An index that
// names no state is not terminal.
bool stateIsTerminal(const model::StateMachine& sm, int64_t s);
// Whether the actions, run from state `start` (-1 for none known), passivate while the entity
// is not known to be in a terminal state.
bool passivateInNonTerminalState(const model::StateMachine& sm, int64_t start,
                                 std::span<const model::Action> actions);
issue::IssueList validatePassivation(const model::Config& cfg);

// ---------------------------------------------------------------------------------------------
// Passes 6 and 7: the plan and the policy tables.

issue::IssueList validatePlan(const model::Config& cfg);
// H1a to H1e, then the findings of validatePolicyBoundWrites.
issue::IssueList validatePolicyTables(const model::Config& cfg);
issue::IssueList validatePolicyBoundWrites(const model::Config& cfg);
// Appends H3 when `action` sets bound field `bound` to a literal integer outside
// [0, valueCount).
void appendPolicyWriteError(issue::IssueList* out, const provenance::ConfigPath& machine,
                            const model::Action& action, model::FieldIdx bound, int64_t valueCount,
                            std::string_view fieldName, std::string_view taxonomyName,
                            std::string_view machineName);

// ---------------------------------------------------------------------------------------------
// Small helpers shared by the checks.

// Whether i is a position of a list of n elements.
inline bool validIndex(int64_t i, int64_t n) { return i >= 0 && i < n; }
template <class Tag, class Rep>
bool validIndex(model::Index<Tag, Rep> i, int64_t n) {
  return validIndex(static_cast<int64_t>(i.value()), n);
}
template <class C>
int64_t length(const C& c) {
  return static_cast<int64_t>(c.size());
}
// Whether the key of `path` is in the skip set (an absent set skips nothing).
inline bool skipped(const KeySet* keys, const provenance::ConfigPath& path) {
  return keys != nullptr && !keys->empty() && keys->contains(path.Key());
}

}  // namespace fen::validate
