/*
 * Builds the message texts of the typed step errors and checks whether a requested event is open
 * to an entity in its current state. The check fills one of these errors and returns it wrapped,
 * so that callers can tell an unknown event from one that belongs to another state.
 */
#include "core/engine/runtime/eval/errors.h"

#include "platform/text/text.h"

namespace fen::eval {

namespace {
std::string JoinTexts(const std::vector<std::string>& list) {
  std::string out;
  for (size_t i = 0; i < list.size(); i++) {
    if (i > 0) out += ", ";
    out += list[i];
  }
  return out;
}
}  // namespace

std::string EventNotFoundError::Error() const {
  return Sprintf("event %q does not exist on state machine %q", EventName, MachineName);
}

std::string EventWrongStateError::Error() const {
  return Sprintf("event %q is not available in state %q; available in states: [%s]", EventName,
                 CurrentState, JoinTexts(AvailableInStates));
}

std::string EventConditionsError::Error() const {
  // Results holds passed conditions too, so the failures are counted: two results with one failed
  // give "1 unmet condition(s)".
  int64_t unmet = 0;
  for (const model::ConditionResult& r : Results) {
    if (!r.Passed) unmet++;
  }
  return Sprintf("event %q blocked by %d unmet condition(s)", EventName, unmet);
}

std::string TargetNotSteppableError::Error() const {
  return Sprintf("machine type %q is non-steppable (passive); its instances never take a turn",
                 MachineName);
}

std::string TargetPassivatedError::Error() const {
  return Sprintf("target instance of %q has passivated (retired); it can no longer be stepped",
                 MachineName);
}

std::string TargetWakeDeferredError::Error() const {
  return Sprintf(
      "target instance of %q is wake-deferred until turn %d (now turn %d); it cannot be stepped "
      "yet",
      MachineName, WakeTime, Turn);
}

std::string TargetAlreadyActedError::Error() const {
  return Sprintf(
      "target instance of %q has already acted this turn; one move per turn already used",
      MachineName);
}

std::string TargetUnpartitionedError::Error() const {
  return Sprintf(
      "machine type %q belongs to no partition; the engine has no world in which to step its "
      "instances",
      MachineName);
}

// The value is built once, on the first call, and later calls return it again.
Error ErrTargetNotInWorklist() {
  static const Error err = NewError("requested target is not in any active worklist");
  return err;
}

Status ValidateEventState(const model::StateMachine& machine, const model::State* current,
                          std::string_view event) {
  if (current != nullptr) {
    for (const model::Event& e : current->Events) {
      if (e.Name == event) return Ok();
    }
  }
  // From here on the current state lacks the event or is null. The search over the type's states
  // decides which of the two errors applies.
  EventWrongStateError wrong;
  wrong.EventName = std::string(event);
  for (const auto& s : machine.States) {
    if (s == nullptr) continue;
    for (const model::Event& e : s->Events) {
      if (e.Name == event) {
        wrong.AvailableInStates.push_back(s->Name);
        // One entry per state, even if the state lists the event twice.
        break;
      }
    }
  }
  if (wrong.AvailableInStates.empty()) {
    return Fail(Error::Typed(EventNotFoundError{std::string(event), machine.Name}));
  }
  // Without a current state, CurrentState and CurrentStateEvents stay empty and the message shows
  // an empty state name.
  if (current != nullptr) {
    wrong.CurrentState = current->Name;
    for (const model::Event& e : current->Events) wrong.CurrentStateEvents.push_back(e.Name);
  }
  return Fail(Error::Typed(std::move(wrong)));
}

}  // namespace fen::eval
