// One partition's turn loop: open a turn (clock, due messages, spawning, activation, the
// worklist), step the worklist (a requested target first), close the turn (cascade, snapshot,
// flushing of retired segments).
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/engine/runtime/eval/errors.h"
#include "core/engine/runtime/experiment.h"
#include "core/engine/telemetry/entries.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::runtime {

namespace {

[[noreturn]] void Bug(const std::string& message) {
  std::fprintf(stderr, "BUG: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(2);
}

int64_t threadCPUNanos() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Adds the calling thread's CPU time since it was made to the partition's total.
struct CPUTimer {
  explicit CPUTimer(partitionRuntime& p) : p(p), start(threadCPUNanos()) {}
  ~CPUTimer() { p.cpuNanos += threadCPUNanos() - start; }
  partitionRuntime& p;
  int64_t start;
};

// Resets the thread's labels when the loop returns.
struct LabelsReset {
  ~LabelsReset() { SetThreadLabels(Labels{}); }
};

int64_t ageOf(store::Archetype& a, int64_t row) {
  const model::StateMachine& m = a.Machine();
  if (model::At(m.Fields, m.AgeIdx) == nullptr) return 0;
  return a.liveInt(a.columnOf(m.AgeIdx), row);
}

int64_t minus(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

// How many worklist entries ahead of the one stepping the rows are fetched.
constexpr int64_t kPrefetchAhead = 8;

// The worklist entry of h, a row of a stepped type.
entitySnap snapOf(EntityHandle h) {
  if (!entitySnap::Fits(h)) {
    Bug(Sprintf("worklist: entity (type %d, row %d) does not fit a worklist entry",
                h.MachineIdx.value(), h.Row));
  }
  return entitySnap::Of(h);
}

// The store's Count of type t: the snapshot count while one is held, else the active count.
int64_t countOf(const store::Archetype* a) {
  if (a == nullptr) return 0;
  return a->SnapshotCount() >= 0 ? a->SnapshotCount() : a->ActiveCount();
}

// The store's Access of h, inline (the store's own is a call per step).
store::ArchetypeView accessOf(const store::ArchetypeEntityStore& st, EntityHandle h) {
  store::Archetype* a = st.archetype(h.MachineIdx);
  if (a == nullptr || h.Row < 0 || h.Row >= a->TotalCount()) return store::ArchetypeView();
  return store::ArchetypeView(a, h.Row);
}

}  // namespace

Status Experiment::runPartitionLoop(partitionRuntime& p, int64_t turns, int64_t partIdx,
                                    partialRequest* req) {
  if (req != nullptr && turns != 1) {
    return Fail(Sprintf("partial turn requires numTurns == 1, got %d", turns));
  }
  CPUTimer cpu(p);
  // A repeatable run draws from the partition's own generator on whatever thread runs it.
  std::optional<random::random_internal::ScopedSource> source;
  if (p.rng != nullptr) source.emplace(p.rng.get());
  const phaseCtxs labels = newPhaseCtxs(partIdx);
  LabelsReset reset;
  SetThreadLabels(labels.base);
  for (int64_t i = 0; i < turns; i++) {
    if (!p.turnOpen) {
      advanceTurn(p);
      for (model::EntityTypeIdx t : p.machines) {
        if (store::Archetype* a = Store->archetype(t)) a->SetCurrentTurn(p.turn);
      }
      log::Debug("engine.runPartitionLoop", "turn", p.turn, "partition", p.id);
      drainCascadeIfDue(p, labels);
      compactWorklist(p);
      if (!p.spawnPolicies.empty()) {
        SetThreadLabels(labels.spawn);
        Status st = runSpawnPolicies(p);
        SetThreadLabels(labels.base);
        if (!st) return st;
      }
      activatePending(p, labels);
      assembleStepSet(p);
      p.stepped = 0;
      p.turnOpen = true;
    }
    if (req != nullptr) {
      if (Error err = stepConsumeTarget(p, *req, labels)) {
        req->targetErr = std::move(err);
        return Ok();
      }
      if (req->singleStep) return Ok();
    }
    stepRemaining(p, labels);
    if (Status st = closeTurn(p, partIdx, labels); !st) return st;
  }
  return Ok();
}

void Experiment::drainCascadeIfDue(partitionRuntime& p, const phaseCtxs& labels) {
  if (p.futureQueue->drainDue(p.turn, *p.cascade) > 0) {
    SetThreadLabels(labels.cascade);
    drainCascade(p);
    SetThreadLabels(labels.base);
  }
}

void Experiment::compactWorklist(partitionRuntime& p) {
  if (eventClock) return;
  // Only a row made passive leaves the worklist (a retired segment is wholly passive): when
  // no stepped type made one passive since the last pass, there is nothing to take out.
  p.compactedAt.resize(p.stepMachines.size(), -1);
  bool changed = false;
  for (size_t i = 0; i < p.stepMachines.size(); i++) {
    const store::Archetype* a = Store->archetype(p.stepMachines[i]);
    const int64_t n = a != nullptr ? a->Passivations() : 0;
    if (n != p.compactedAt[i]) changed = true;
    p.compactedAt[i] = n;
  }
  if (!changed) return;
  size_t keep = 0;
  store::Archetype* a = nullptr;
  model::EntityTypeIdx at;
  for (size_t i = 0; i < p.snaps.size(); i++) {
    const entitySnap s = p.snaps[i];
    if (a == nullptr || s.type() != at) {
      at = s.type();
      a = Store->archetype(at);
    }
    if (a == nullptr) continue;
    if (flushing && a->RowDropped(s.row())) continue;
    if (a->PassiveAt(s.row())) continue;
    p.snaps[keep++] = s;
  }
  p.snaps.resize(keep);
}

void Experiment::activatePending(partitionRuntime& p, const phaseCtxs& labels) {
  SetThreadLabels(labels.activate);
  const int64_t t = p.turn;
  // The activated rows of each type are contiguous, so no list of them is kept: the rows
  // [first, second) of activatedRows[i] for the type p.machines[i].
  p.activatedRows.resize(p.machines.size());
  int64_t promoted = 0;
  for (size_t i = 0; i < p.machines.size(); i++) {
    const model::EntityTypeIdx ty = p.machines[i];
    store::Archetype* a = Store->archetype(ty);
    const int64_t from = a != nullptr ? a->ActiveCount() : 0;
    Store->ActivateAllPending(std::span<const model::EntityTypeIdx>(&ty, 1));
    p.activatedRows[i] = {from, a != nullptr ? a->ActiveCount() : 0};
    promoted += p.activatedRows[i].second - from;
  }
  log::Debug("engine.runPartitionLoop: ActivatePendingPartition (pending \u2192 active)", "turn", t,
             "promoted", promoted);
  if (promoted > 0) {
    auto forEachActivated = [&](auto&& f) {
      for (size_t i = 0; i < p.machines.size(); i++) {
        store::Archetype* a = Store->archetype(p.machines[i]);
        if (a == nullptr) continue;
        for (int64_t r = p.activatedRows[i].first; r < p.activatedRows[i].second; r++) f(*a, r);
      }
    };
    forEachActivated([&](store::Archetype& a, int64_t r) {
      a.entryTurnColumn().Set(r, minus(t, ageOf(a, r)));
      if (!a.PassiveAt(r)) (void)armDwell(p, a, r, a.readState(r));
    });
    // Timestamps in batches of a bounded buffer, in the same order.
    constexpr size_t kBatch = 1024;
    if (p.activatedBatch.capacity() < kBatch) p.activatedBatch.reserve(kBatch);
    p.activatedBatch.clear();
    forEachActivated([&](store::Archetype& a, int64_t r) {
      p.activatedBatch.push_back(EntityHandle{a.Index(), r});
      if (p.activatedBatch.size() == kBatch) {
        stampCreateTimestamps(p, p.activatedBatch, t);
        p.activatedBatch.clear();
      }
    });
    if (!p.activatedBatch.empty()) stampCreateTimestamps(p, p.activatedBatch, t);
    p.activatedBatch.clear();
    if (p.eventLog != nullptr) {
      forEachActivated([&](store::Archetype& a, int64_t r) {
        const EntityHandle h{a.Index(), r};
        telemetry::BuildEntityCreatedEntry(*Store, h, t, Config.get(), &p.createdEntry);
        if (Status st = p.eventLog->Log(p.createdEntry); !st) {
          log::Error("failed to write entity_created log entry", "partition", p.id, "entity",
                     std::string(Store->MachineName(h)), "error", st.error());
        }
      });
    }
  }
  if (!eventClock) enrolNewlyActive(p);
  SetThreadLabels(labels.base);
}

void Experiment::enrolNewlyActive(partitionRuntime& p) {
  for (size_t i = 0; i < p.stepMachines.size(); i++) {
    store::Archetype* a = Store->archetype(p.stepMachines[i]);
    if (a == nullptr) continue;
    const int64_t active = a->ActiveCount();
    for (int64_t r = p.enrolled[i]; r < active; r++) {
      if (a->RowDropped(r) || a->PassiveAt(r)) continue;
      p.snaps.push_back(snapOf(EntityHandle{p.stepMachines[i], r}));
    }
    p.enrolled[i] = active;
  }
}

void Experiment::assembleStepSet(partitionRuntime& p) {
  if (eventClock && p.wakeQ != nullptr) {
    const std::span<const wakeEntry> due = p.wakeQ->PopDue(p.turn, p.dueBuf);
    p.snaps.clear();
    for (const wakeEntry& e : due) p.snaps.push_back(snapOf(e.h));
  }
  if (p.hasHistory) pushHistories(p);
  if (Config->Regime.Update == model::UpdateMode::kSync) Store->SnapshotPartition(p.machines);
  if (Config->Regime.Order != model::OrderMode::kFixed) {
    // The installed generator (the partition's own in a repeatable run) is the one the
    // process-wide draws would reach: taken once, not looked up per swap.
    if (random::Rng* g = random::random_internal::InstalledSource()) {
      g->Shuffle(std::span<entitySnap>(p.snaps));
    } else {
      random::Shuffle(std::span<entitySnap>(p.snaps));
    }
  }
}

void Experiment::pushHistories(partitionRuntime& p) {
  for (const entitySnap& s : p.snaps) {
    store::Archetype* a = Store->archetype(s.type());
    const int64_t row = s.row();
    if (a == nullptr || a->RowDropped(row)) continue;
    const model::StateMachine& m = a->Machine();
    if (m.Histories.empty()) continue;
    const model::SlotIdx headCol = a->columnOf(m.HistoryHeadIdx);
    const int64_t head = a->liveInt(headCol, row);
    for (const model::HistorySpec& h : m.Histories) {
      if (h.K <= 0) continue;
      // A seed file may write a negative head: the slot is brought into [0, K).
      int64_t slot = head % h.K;
      if (slot < 0) slot += h.K;
      const model::SlotIdx src = a->columnOf(h.SrcIdx);
      const model::SlotIdx dst = a->columnOf(h.BaseIdx + slot);
      bool known = false;
      switch (h.ValueType) {
        case model::ValueTypeEnum::kInt:
          a->intColumn(dst).Set(row, a->liveInt(src, row));
          known = true;
          break;
        case model::ValueTypeEnum::kFloat:
          a->floatColumn(dst).Set(row, a->liveFloat(src, row));
          known = true;
          break;
        case model::ValueTypeEnum::kDimension:
          a->dimensionColumn(dst).Set(row, a->liveDimension(src, row));
          known = true;
          break;
      }
      if (!known) {
        Bug(
            Sprintf("pushHistories: unhandled history ValueType %v (machine %q, src field %d); "
                    "expandHistories should have rejected it",
                    static_cast<int>(h.ValueType), m.Name, h.SrcIdx.value()));
      }
    }
    a->intColumn(headCol).Set(row, static_cast<int64_t>(static_cast<uint64_t>(head) + 1));
  }
}

Error Experiment::stepConsumeTarget(partitionRuntime& p, partialRequest& req,
                                    const phaseCtxs& labels) {
  int64_t found = -1;
  for (int64_t i = p.stepped; i < static_cast<int64_t>(p.snaps.size()); i++) {
    if (p.snaps[static_cast<size_t>(i)].handle() == req.target) {
      found = i;
      break;
    }
  }
  if (found < 0) return classifyUnsteppable(p, req.target);
  const EntityHandle h = req.target;
  const store::ArchetypeView acc = Store->Access(h);
  int64_t eventIdx = -1;
  if (!req.event.empty()) {
    const model::State* st = Store->GetState(h);
    if (st != nullptr) {
      for (size_t k = 0; k < st->Events.size(); k++) {
        if (st->Events[k].Name == req.event) {
          eventIdx = static_cast<int64_t>(k);
          break;
        }
      }
    }
    if (eventIdx < 0) {
      const auto& seams = runtime_internal::CurrentSeams();
      const model::StateMachine& m = acc.GetMachine();
      Status v = seams.ValidateEvent ? seams.ValidateEvent(m, st, req.event)
                                     : eval::ValidateEventState(m, st, req.event);
      if (!v) return v.error();
      // The state has no such event yet the check passed: nothing can be stepped for it.
      return Error::Typed(eval::EventNotFoundError{req.event, m.Name});
    }
  }
  if (wakeGated && acc.GetNextWake() > p.turn) {
    return Error::Typed(eval::TargetWakeDeferredError{std::string(acc.GetMachine().Name),
                                                      acc.GetNextWake(), p.turn});
  }
  std::swap(p.snaps[static_cast<size_t>(found)], p.snaps[static_cast<size_t>(p.stepped)]);
  SetThreadLabels(labels.step);
  const model::StepResult& r = Step(p, h, acc, true, eventIdx);
  logStepResult(p, h, r);
  req.result = r;
  SetThreadLabels(labels.base);
  drainAsync(p, labels);
  p.stepped++;
  return Error();
}

Error Experiment::classifyUnsteppable(partitionRuntime& p, EntityHandle target) {
  const model::EntityTypeIdx t = target.MachineIdx;
  std::string name;
  if (const model::StateMachine* m = Config->StateMachineAt(t)) name = m->Name;
  if (!t.IsNone() && t.pos() < Config->Stepped.size() && !Config->Stepped[t.pos()]) {
    return Error::Typed(eval::TargetNotSteppableError{name});
  }
  const store::ArchetypeView v = Store->Access(target);
  if (v.IsZero()) return eval::ErrTargetNotInWorklist();  // a row that does not exist
  if (v.Dropped() || v.arch()->PassiveAt(v.row())) {
    return Error::Typed(eval::TargetPassivatedError{name});
  }
  if (wakeGated && v.GetNextWake() > p.turn) {
    return Error::Typed(eval::TargetWakeDeferredError{name, v.GetNextWake(), p.turn});
  }
  for (int64_t i = 0; i < p.stepped && i < static_cast<int64_t>(p.snaps.size()); i++) {
    if (p.snaps[static_cast<size_t>(i)].handle() == target) {
      return Error::Typed(eval::TargetAlreadyActedError{name});
    }
  }
  return eval::ErrTargetNotInWorklist();
}

void Experiment::stepRemaining(partitionRuntime& p, const phaseCtxs& labels) {
  SetThreadLabels(labels.step);
  // Decided once per turn: whether a step goes straight to the built-in step (no seam), and
  // whether anything is logged after it (no seam, no event log), and whether deliveries are
  // drained after each step (async updates).
  const runtime_internal::Seams& seams = runtime_internal::CurrentSeams();
  const bool builtinStep = !seams.Step;
  const bool logResults = static_cast<bool>(seams.LogStepResult) || p.eventLog != nullptr;
  const bool drainEach = Config->Regime.Update != model::UpdateMode::kSync;
  // Nothing but the step itself: each entry goes through its state's plan.
  const bool unlogged = builtinStep && !logResults && p.decisionLog == nullptr;
  while (p.stepped < static_cast<int64_t>(p.snaps.size())) {
    // The rows a few entries ahead are fetched while this one steps: in random order every
    // step would otherwise wait on memory for each of its cells.
    if (p.stepped + kPrefetchAhead < static_cast<int64_t>(p.snaps.size())) {
      const entitySnap ahead = p.snaps[static_cast<size_t>(p.stepped + kPrefetchAhead)];
      if (const store::Archetype* a = Store->archetype(ahead.type())) {
        a->PrefetchRow(ahead.row(), wakeGated);
      }
    }
    const entitySnap s = p.snaps[static_cast<size_t>(p.stepped)];
    p.stepped++;
    if (unlogged) {
      stepUnlogged(p, s);
    } else {
      const EntityHandle h = s.handle();
      const store::ArchetypeView acc = accessOf(*Store, h);
      if (wakeGated && acc.GetNextWake() > p.turn) continue;
      const model::StepResult& r =
          builtinStep ? stepEntity(p, h, acc, false, -1) : Step(p, h, acc, false, -1);
      if (logResults) logStepResult(p, h, r);
    }
    if (drainEach && !p.cascade->Empty()) {
      SetThreadLabels(labels.cascade);
      drainCascade(p);
      SetThreadLabels(labels.step);
    }
  }
  SetThreadLabels(labels.base);
}

void Experiment::drainAsync(partitionRuntime& p, const phaseCtxs& labels) {
  if (Config->Regime.Update == model::UpdateMode::kSync || p.cascade->Empty()) return;
  SetThreadLabels(labels.cascade);
  drainCascade(p);
  SetThreadLabels(labels.base);
}

Status Experiment::closeTurn(partitionRuntime& p, int64_t partIdx, const phaseCtxs& labels) {
  SetThreadLabels(labels.cascade);
  drainCascade(p);
  SetThreadLabels(labels.base);
  if (Config->Regime.Update == model::UpdateMode::kSync) Store->CommitPartition(p.machines);
  if (writers != nullptr) {
    if (Status st = flushAndFreeSegments(p); !st) {
      return Fail(Errorf("partition %d turn %d: %w", partIdx, p.turn, st.error()));
    }
  }
  p.turnOpen = false;
  log::Debug("partition turn complete", "partition", p.id, "turn", p.turn, "entities",
             partitionEntityCount(p));
  return Ok();
}

Status Experiment::flushAndFreeSegments(partitionRuntime& p) {
  for (model::EntityTypeIdx t : p.machines) {
    store::Archetype* a = Store->archetype(t);
    if (a == nullptr || !a->Segmented()) continue;
    const int64_t segs = a->SegmentCount();
    for (int64_t j = 0; j < segs; j++) {
      const store::SegMeta meta = a->SegmentMetaForCheckpoint(j);
      const int64_t lo = j * store::kSegSize;
      const int64_t hi = lo + store::kSegSize;
      if (meta.frozen || meta.dropped || a->ActiveCount() < hi ||
          meta.passiveCount != store::kSegSize) {
        continue;
      }
      if (Status st = writers->AppendArchetypeRange(t, *a, lo, hi); !st) {
        return Fail(
            Errorf("flush passive segment (machine %s, partition %d, segment %d, rows "
                   "[%d,%d)): %w",
                   a->Machine().Name, p.id, j, lo, hi, st.error()));
      }
      a->DropSegment(j);
      p.drops++;
    }
  }
  return Ok();
}

int64_t Experiment::partitionEntityCount(const partitionRuntime& p) const {
  int64_t n = 0;
  for (model::EntityTypeIdx t : p.machines) n += countOf(Store->archetype(t));
  return n;
}

}  // namespace fen::runtime
