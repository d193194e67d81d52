/*
 * Turns the scheduling words of a scenario into a regime, rejects combinations the engine cannot
 * run, and adapts states to the event clock. Conversion treats each word by itself; whether the
 * words fit together is checked separately, so that a later change of clock can go through the
 * same check. The history check and the state defaults do nothing unless the Config's clock is
 * already the event clock, so the regime must be stored before they run. No state is kept between
 * calls; the results live in the Config.
 */
#include "core/engine/compile/load/scheduling.h"

#include <set>

#include "core/engine/compile/load/build.h"
#include "platform/text/text.h"

namespace fen::load {

// An empty word counts as an absent one and selects the default. Each later key is looked at only
// if the earlier ones were accepted, which fixes which error is reported when several words are
// bad.
std::pair<model::Regime, Status> convertScheduling(
    const std::optional<authoring::RawScheduling>& block, const log::Logger& logger) {
  if (!block.has_value()) return {model::Regime{}, Ok()};
  const authoring::RawScheduling& b = *block;
  // Returns a fresh regime rather than r, so a caller never sees a half-converted one: with a
  // valid clock and a bad update, the clock comes back as the default too.
  auto refuse = [](Error err) { return std::pair<model::Regime, Status>{{}, Fail(err)}; };
  model::Regime r;

  if (b.Clock.empty() || b.Clock == "tick") {
    r.Clock = model::ClockMode::kTick;
  } else if (b.Clock == "event") {
    r.Clock = model::ClockMode::kEvent;
  } else {
    return refuse(Errorf("scheduling.clock: unknown value %q (valid: tick, event)", b.Clock));
  }

  if (b.Work.empty() || b.Work == "turn") {
    r.Work = model::WorkMode::kTurn;
  } else if (b.Work == "frame") {
    r.Work = model::WorkMode::kFrame;
  } else if (b.Work == "event") {
    r.Work = model::WorkMode::kEvent;
  } else {
    return refuse(Errorf("scheduling.work: unknown value %q (valid: turn, frame, event)", b.Work));
  }

  if (b.Update.empty() || b.Update == "async") {
    r.Update = model::UpdateMode::kAsync;
  } else if (b.Update == "sync") {
    r.Update = model::UpdateMode::kSync;
  } else {
    return refuse(Errorf("scheduling.update: unknown value %q (valid: async, sync)", b.Update));
  }

  if (b.Order.empty() || b.Order == "random") {
    r.Order = model::OrderMode::kRandom;
  } else if (b.Order == "fixed") {
    r.Order = model::OrderMode::kFixed;
  } else {
    return refuse(Errorf("scheduling.order: unknown value %q (valid: random, fixed)", b.Order));
  }

  // Tested ahead of the general check so that a known but unavailable kind gets its own message
  // instead of being called unknown.
  if (b.WakeQueue == "wheel") {
    return refuse(
        Errorf("scheduling.wake_queue: %q is not implemented yet (available: heap)", b.WakeQueue));
  }
  if (!b.WakeQueue.empty() && b.WakeQueue != "heap") {
    return refuse(Errorf("scheduling.wake_queue: unknown value %q (valid: heap)", b.WakeQueue));
  }
  // Set whatever the word was, since heap is the one kind that gets this far.
  r.WakeQueue = model::WakeQueueKind::kHeap;
  // Needs r.Clock, so it must stay after the clock conversion. It tests the written word and not
  // r.WakeQueue, which is the heap even when the scenario says nothing; otherwise each tick
  // scenario would warn.
  if (b.WakeQueue == "heap" && r.Clock != model::ClockMode::kEvent) {
    logger.Warn(
        "scheduling.wake_queue is ignored under clock: tick (the tick clock needs no "
        "wake queue)",
        "context", "scheduling", "wake_queue", b.WakeQueue);
  }
  return {r, Ok()};
}

// Work defaults to turn, so a block that sets just clock: event is refused here; it must also set
// work to frame or event. The tick clock goes with each work mode.
Status validateRegime(const model::Regime& regime) {
  if (regime.Clock == model::ClockMode::kEvent && regime.Work == model::WorkMode::kTurn) {
    return Fail(
        "scheduling: clock: event is incompatible with work: turn (every entity acts every "
        "turn, so there are no empty ticks to skip)");
  }
  return Ok();
}

namespace {

// The first entity type (compiled order) that keeps field history, or nullptr.
const model::StateMachine* firstWithHistory(const model::Config& cfg) {
  // Empty slots in the list are skipped rather than dereferenced.
  for (const auto& sm : cfg.StateMachines) {
    if (sm != nullptr && !sm->Histories.empty()) return sm.get();
  }
  return nullptr;
}

// Requires at least one history, which firstWithHistory ensures for its result. The view points
// into the field's own name, so it must not outlive the machine.
std::string_view historyFieldName(const model::StateMachine& sm) {
  const model::Field* f = sm.FieldAt(sm.Histories.front().SrcIdx);
  return f == nullptr ? std::string_view() : std::string_view(f->Name);
}

bool anyTransition(const model::MessagesAccepted& group) {
  for (const model::Handler& h : group.Handlers) {
    for (const model::Action& a : h.Actions) {
      if (a.Kind == model::ActionKind::kTransition) return true;
    }
  }
  return false;
}

}  // namespace

// The message names just one field of one machine, so a scenario with several histories may need
// several rounds of edits.
Status validateEventClockHistory(const model::Config& cfg) {
  if (cfg.Regime.Clock != model::ClockMode::kEvent) return Ok();
  const model::StateMachine* sm = firstWithHistory(cfg);
  if (sm == nullptr) return Ok();
  const model::Field* src = sm->FieldAt(sm->Histories.front().SrcIdx);
  // Prefers the depth declared on the source field and falls back to the history record's own K
  // when the index leads to no field.
  const int64_t depth = src != nullptr ? src->History : sm->Histories.front().K;
  return Fail(Errorf(
      "scheduling: clock: event is incompatible with bounded field history (machine %q field "
      "%q declares history: %d): a history ring advances once per stepped turn, but the event "
      "clock steps an entity only when it is due, so a lag: k read would no longer align to "
      "turns; use clock: tick or remove the history declaration",
      sm->Name, historyFieldName(*sm), depth));
}

// A state's own group hides the machine's group for the same message even if it does not
// transition. If the state merely updates on message 1 and the machine transitions on message 1,
// the result is false; with the machine's group on message 2 it is true.
bool handlersCanTransition(const model::StateMachine& sm, const model::State& st) {
  // Collected in full before the machine's groups are examined, because the shadowing test below
  // needs every message the state handles.
  std::set<model::MessageIdx> own;
  for (const model::MessagesAccepted& g : st.MessagesAccepted) own.insert(g.MessageIdx);
  for (const model::MessagesAccepted& g : st.MessagesAccepted) {
    if (anyTransition(g)) return true;
  }
  for (const model::MessagesAccepted& g : sm.MessagesAccepted) {
    if (own.contains(g.MessageIdx)) continue;
    if (anyTransition(g)) return true;
  }
  return false;
}

Status applyEventClockStateDefaults(model::Config& cfg, model::WriteKey key,
                                    const log::Logger& logger) {
  if (cfg.Regime.Clock != model::ClockMode::kEvent) return Ok();
  for (const auto& sm : cfg.StateMachines) {
    // States of a passive type are left alone, even those with events and no dwell.
    if (sm == nullptr || sm->Passive) continue;
    for (const auto& stp : sm->States) {
      // Skipping states already passive on entry is what makes a repeated run harmless: a state
      // defaulted earlier is neither changed nor warned about again.
      if (stp == nullptr || stp->Dwell != nullptr || stp->PassiveOnEntry) continue;
      const model::State& st = *stp;
      // Comes before the handler check, so a state with both events and a handler that transitions
      // is told about its events first.
      if (!st.Events.empty()) {
        return Fail(Errorf(
            "machine %q, state %q: declares events but no dwell under clock: event — events "
            "need a rate under event time; declare dwell: (e.g. { dist: fixed, value: 1 } to "
            "step every executed turn) or remove the events",
            sm->Name, st.Name));
      }
      if (handlersCanTransition(*sm, st)) {
        return Fail(Errorf(
            "machine %q, state %q: a message-wait state (handlers transition out) with no "
            "dwell under clock: event — defaulting it passive would dead-end revival; declare "
            "dwell: forever (sleep until a message revives it) or a finite dwell",
            sm->Name, st.Name));
      }
      // Reached after both refusals, so a refused state is never modified. DwellDefaulted tells a
      // state made passive here from one that was passive already.
      model::State& w = model::Mutable(stp, key);
      w.PassiveOnEntry = true;
      w.DwellDefaulted = true;
      // Still accepted, with a warning, since instances that start in this state become passive at
      // once.
      if (sm->InitState != nullptr && sm->InitState->Name == st.Name) {
        logger.Warn(
            "event-clock dwell default applied to an init state: every instance "
            "retires immediately",
            "context", "scheduling", "machine", sm->Name, "state", st.Name);
      }
    }
  }
  return Ok();
}

Status ApplyClockOverride(const std::shared_ptr<const model::Config>& cfg, std::string_view word,
                          const log::Logger* logger) {
  const log::LoggerOrDefault log_to(logger);
  logger = log_to.get();
  // The word is judged before the null check on cfg, so a misspelt word fails even when there is
  // no Config to change.
  model::ClockMode clock;
  if (word == "tick") {
    clock = model::ClockMode::kTick;
  } else if (word == "event") {
    clock = model::ClockMode::kEvent;
  } else {
    return Fail(Errorf("clock override: unknown value %q (valid: tick, event)", word));
  }
  if (cfg == nullptr) return Ok();
  // Comes before the regime check, so a scenario with both history and turn work gets the warning
  // and success, not a refusal.
  if (clock == model::ClockMode::kEvent) {
    if (const model::StateMachine* sm = firstWithHistory(*cfg); sm != nullptr) {
      logger->Warn(
          "--clock event ignored: this scenario declares bounded field history, which "
          "requires the tick clock; running under the declared tick clock",
          "context", "clock_override", "machine", sm->Name, "field", historyFieldName(*sm));
      return Ok();
    }
  }
  // The check runs on a copy, so a refused combination leaves the Config's own regime as it was.
  model::Regime next = cfg->Regime;
  next.Clock = clock;
  if (Status ok = validateRegime(next); !ok) return ok;
  return ConfigRewrites::ClockOverride(cfg, clock, logger);
}

}  // namespace fen::load
