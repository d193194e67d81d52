// Pass 10: a scheduling regime or a dwell that would silently have no effect.
#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/passes.h"

namespace fen::validate {

namespace rules = issue::rules;
using issue::ForPath;
using provenance::ConfigPath;

// Reduces the whole config to three flags that validateScheduling tests. A flag is only ever set,
// so one source anywhere is enough and the walking order does not matter. Null machines and null
// states are passed over.
WakeSources configWakeSources(const model::Config& cfg) {
  WakeSources out;
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    forEachActionInMachine(*sm, [&out](const model::Action& a, const std::string&) {
      // A set_next_wake counts whatever entity it targets, with or without a path. An emit_message
      // counts only with a positive delay, so a delay of 2 sets the flag and 0 does not.
      switch (a.Kind) {
        case model::ActionKind::kSetNextWake:
          out.setNextWake = true;
          break;
        case model::ActionKind::kEmitMessage:
          if (a.Delay > 0) out.delayedEmit = true;
          break;
        case model::ActionKind::kTransition:
        case model::ActionKind::kUpdate:
        case model::ActionKind::kNewEntity:
        case model::ActionKind::kSetReference:
        case model::ActionKind::kForEach:
        case model::ActionKind::kAggregate:
        case model::ActionKind::kPassivate:
        case model::ActionKind::kOther:
          break;
      }
    });
    // A dwell is a property of the state and not an action, so it needs its own loop. It counts on
    // passive machines too.
    for (const auto& st : sm->States) {
      if (st != nullptr && st->Dwell != nullptr) out.dwell = true;
    }
  }
  return out;
}

// Reports config-wide findings first and then those of each state, in machine and state order. The
// tests compare this order.
issue::IssueList validateScheduling(const model::Config& cfg) {
  issue::IssueList out;
  const WakeSources wake = configWakeSources(cfg);
  const model::Regime& regime = cfg.Regime;
  // The empty path marks findings that concern the scenario as a whole.
  const ConfigPath none;
  const bool turnWork = regime.Work == model::WorkMode::kTurn;
  // A delayed emit does not satisfy the frame and event work modes; only a set_next_wake or a
  // dwell does.
  if ((regime.Work == model::WorkMode::kFrame || regime.Work == model::WorkMode::kEvent) &&
      !wake.setNextWake && !wake.dwell) {
    out.push_back(ForPath(rules::I2, none, model::String(regime.Work)));
  }
  // The event clock also accepts a delayed emit. With no source at all, work frame and clock event
  // together give I2 and then I5.
  if (regime.Clock == model::ClockMode::kEvent && !wake.setNextWake && !wake.delayedEmit &&
      !wake.dwell) {
    out.push_back(ForPath(rules::I5, none));
  }
  if (turnWork && wake.setNextWake) out.push_back(ForPath(rules::I6, none));
  if (turnWork && wake.dwell) out.push_back(ForPath(rules::W2, none));

  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    for (const auto& st : sm->States) {
      if (st == nullptr || st->Dwell == nullptr) continue;
      const ConfigPath state = provenance::MachinePath(sm->Name).State(st->Name);
      // The checks on a state are independent, so one dwell can give W3, W5 and W4 in that order.
      if (sm->Passive) out.push_back(ForPath(rules::W3, state, sm->Name, st->Name));
      if (st->Dwell->Kind == model::DwellKind::kForever && !st->Events.empty()) {
        out.push_back(ForPath(rules::W5, state, sm->Name, st->Name));
      }
      // Only actions listed directly on an event are examined here: handlers are not visited, and
      // a for_each is not entered.
      for (const model::Event& ev : st->Events) {
        for (const model::Action& a : ev.Actions) {
          switch (a.Kind) {
            case model::ActionKind::kSetNextWake:
              // A wake the event sets on the entity itself replaces the state's dwell.
              if (a.Path == nullptr) {
                // There is one finding per action, so an event with two such actions reports the
                // same message twice.
                out.push_back(
                    ForPath(rules::W4, state.Event(ev.Name), sm->Name, st->Name, ev.Name));
              }
              break;
            case model::ActionKind::kTransition:
            case model::ActionKind::kUpdate:
            case model::ActionKind::kNewEntity:
            case model::ActionKind::kSetReference:
            case model::ActionKind::kEmitMessage:
            case model::ActionKind::kForEach:
            case model::ActionKind::kAggregate:
            case model::ActionKind::kPassivate:
            case model::ActionKind::kOther:
              break;
          }
        }
      }
    }
  }
  return out;
}

}  // namespace fen::validate
