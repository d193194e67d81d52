// Why a requested step cannot happen: the typed errors the engine returns for a requested
// target or event, identified by their type with As<T>(err).
//
// Every record builds its message on demand (Error()); none of them is on the step path.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::eval {

// "event %q does not exist on state machine %q"
struct EventNotFoundError {
  std::string EventName;
  std::string MachineName;
  std::string Error() const;
};

// "event %q is not available in state %q; available in states: [%s]"
struct EventWrongStateError {
  std::string EventName;
  std::string CurrentState;
  std::vector<std::string> AvailableInStates;
  std::vector<std::string> CurrentStateEvents;
  std::string Error() const;
};

// "event %q blocked by %d unmet condition(s)"
struct EventConditionsError {
  std::string EventName;
  std::vector<model::ConditionResult> Results;  // every result of the event, passed or not
  std::string Error() const;
};

// "machine type %q is non-steppable (passive); its instances never take a turn"
struct TargetNotSteppableError {
  std::string MachineName;
  std::string Error() const;
};

// "target instance of %q has passivated (retired); it can no longer be stepped"
struct TargetPassivatedError {
  std::string MachineName;
  std::string Error() const;
};

// "target instance of %q is wake-deferred until turn %d (now turn %d); it cannot be stepped yet"
struct TargetWakeDeferredError {
  std::string MachineName;
  int64_t WakeTime = 0;
  int64_t Turn = 0;
  std::string Error() const;
};

// "target instance of %q has already acted this turn; one move per turn already used"
struct TargetAlreadyActedError {
  std::string MachineName;
  std::string Error() const;
};

// "machine type %q belongs to no partition; the engine has no world in which to step its
// instances"
struct TargetUnpartitionedError {
  std::string MachineName;
  std::string Error() const;
};

// "requested target is not in any active worklist"
Error ErrTargetNotInWorklist();

// The pre-check of a requested event on an entity in state current of type machine:
// EventNotFoundError when no state of the type has the event, EventWrongStateError when
// only other states have it, no error when the current state has it. (The conditions test
// that follows, EventConditionsError, comes with condition evaluation.) current may be null
// (an entity without state). Allocates only an error.
[[nodiscard]] Status ValidateEventState(const model::StateMachine& machine,
                                        const model::State* current, std::string_view event);

}  // namespace fen::eval
