/*
 * Moves a partition's clock forward and rebuilds its heap of wake times. A tick clock adds one
 * turn, while an event clock may jump to the earliest queued or waking work. Both leave the
 * previous turn and the gap beside the new turn. The rebuild takes its wake times from the active
 * rows' columns and may write back to them.
 */
#include <cstdio>
#include <cstdlib>

#include "core/engine/runtime/experiment.h"
#include "platform/text/text.h"

namespace fen::runtime {

namespace {

// t + 1, held below the forever turn so that the clock never overflows.
int64_t nextTurn(int64_t t) { return t < kForever - 1 ? t + 1 : kForever - 1; }

[[noreturn]] void Bug(const std::string& message) {
  std::fprintf(stderr, "BUG: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

}  // namespace

void Experiment::advanceTurn(partitionRuntime& p) {
  p.prevTurn = p.turn;
  bool known = false;
  switch (Config->Regime.Clock) {
    case model::ClockMode::kTick:
      p.turn = nextTurn(p.turn);
      known = true;
      break;
    case model::ClockMode::kEvent:
      advanceEventClock(p);
      known = true;
      break;
  }
  if (!known) {
    Bug(Sprintf("unimplemented clock mode %s passed validation",
                model::String(Config->Regime.Clock)));
  }
  p.gap = static_cast<int64_t>(static_cast<uint64_t>(p.turn) - static_cast<uint64_t>(p.prevTurn));
}

void Experiment::advanceEventClock(partitionRuntime& p) {
  const int64_t t = p.turn;
  const int64_t step = nextTurn(t);
  if (!p.cascade->Empty()) {
    p.turn = step;
    return;
  }
  for (model::EntityTypeIdx m : p.stepMachines) {
    const store::Archetype* a = Store->archetype(m);
    if (a != nullptr && a->ActiveCount() < a->TotalCount()) {
      p.turn = step;
      return;
    }
  }
  // A negative time from either queue means nothing is due. At turn 7, with 12 queued and a wake
  // at 10, the clock goes to 10; with both empty it goes to 8.
  int64_t next = p.futureQueue->peekWhen();
  if (p.wakeQ != nullptr) {
    const int64_t w = p.wakeQ->NextDue(t);
    if (w >= 0 && (next < 0 || w < next)) next = w;
  }
  p.turn = next > step ? next : step;
}

void Experiment::rebuildWakeHeap(partitionRuntime& p) {
  if (p.wakeQ == nullptr) return;
  p.wakeQ->Clear();
  const int64_t healed = nextTurn(p.turn);
  for (model::EntityTypeIdx m : p.stepMachines) {
    store::Archetype* a = Store->archetype(m);
    if (a == nullptr) continue;
    const int64_t n = a->ActiveCount();
    for (int64_t r = 0; r < n; r++) {
      if (a->RowDropped(r) || a->PassiveAt(r)) continue;
      int64_t wake = a->nextWakeColumn().Get(r);
      if (wake == kForever) continue;
      // An overdue wake moves to the next turn, in the column as well as in the heap, so that the
      // two agree.
      if (wake <= p.turn) {
        wake = healed;
        a->nextWakeColumn().Set(r, wake);
      }
      p.wakeQ->Push(EntityHandle{m, r}, wake);
    }
  }
  p.wakeQ->Rebuild();
}

}  // namespace fen::runtime
