// The scheduling regime: how the engine advances time and steps entities. The scenario's
// scheduling block becomes the Config's Regime; combinations that cannot work are refused;
// the clock override of a finished Config is ApplyClockOverride. Also the event-clock state
// defaults, which give every state without a dwell a meaning under the event clock.
//
//   auto [regime, st] = convertScheduling(raw.Scheduling, logger);  // all-default on error
//   if (Status ok = validateRegime(regime); !ok) ...
//   Status ok = ApplyClockOverride(cfg, "event");   // before any engine thread reads cfg
//
// Nothing here keeps state; everything but ApplyClockOverride and
// applyEventClockStateDefaults only reads its arguments.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::load {

// The Regime of a scheduling block (absent: every field at its default). Words match
// exactly; the first bad word, in the order clock, work, update, order, wake_queue, is the
// error, and the regime returned with an error is the all-default one. An explicit heap
// wake queue under the tick clock is accepted with a warning to logger.
[[nodiscard]] std::pair<model::Regime, Status> convertScheduling(
    const std::optional<authoring::RawScheduling>& block, const log::Logger& logger);

// Refuses the one combination that cannot work: the event clock with turn work.
[[nodiscard]] Status validateRegime(const model::Regime& regime);

// Under the event clock, refuses a Config whose entity types keep field history, naming the
// first such type (compiled order), its first history's field and depth. Reads only.
[[nodiscard]] Status validateEventClockHistory(const model::Config& cfg);

// True when a message the state receives can move it out: a transition action in one of
// the state's own handler groups, or in one of the entity type's groups for a message the
// state does not handle itself. Reads only; allocates the set of the state's messages.
bool handlersCanTransition(const model::StateMachine& sm, const model::State& st);

// Under the event clock, each state of a non-passive entity type that has no dwell and is
// not passive on entry becomes passive on entry (DwellDefaulted), or is refused when it has
// events or a handler that can move it out; the first refusal ends the pass (states before
// it keep their defaults). Never clears a flag, so a second run changes nothing. No-op under
// the tick clock. Writes the states through key; warnings go to logger.
[[nodiscard]] Status applyEventClockStateDefaults(model::Config& cfg, model::WriteKey key,
                                                  const log::Logger& logger);

// The command line's clock override, before the engine is built: "tick" or "event" (any
// other word fails, changing nothing). "event" over a scenario with field history is
// ignored with a warning. Otherwise the new regime must pass validateRegime (a refused one
// changes nothing), and the clock is set through ConfigRewrites::ClockOverride, which
// re-applies the event-clock state defaults and returns their error. Must run before any
// other thread reads cfg. Warnings go to logger (the process-wide one when null).
[[nodiscard]] Status ApplyClockOverride(const std::shared_ptr<const model::Config>& cfg,
                                        std::string_view word, const log::Logger* logger = nullptr);

}  // namespace fen::load
