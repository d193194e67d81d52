// The entity step: one decision of one entity (probability row, conditions, selector,
// actions, wake arming, decision entry), the wake-arming operations it shares with actions,
// delivery and activation, and the event-log entries of a fired event.
#include <algorithm>
#include <string>

#include "core/engine/runtime/arith.h"
#include "core/engine/runtime/eval/eval.h"
#include "core/engine/runtime/experiment.h"
#include "core/engine/telemetry/entries.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace fen::runtime {

namespace {

// Takes one entity through one decision: conditions give a mask of events, a selector picks one,
// its actions run and the next wake is armed. There are two routes to this. stepPlanned works from
// flat plans made once by buildPlans, while stepEntityAs reads the model directly and also handles
// logs, update details, policy tables and forced events. stepUnlogged and stepEntity choose
// between them, and both routes must keep the same order of writes. They share the partition's
// StepScratch, so a returned result holds only until that partition's next step. Types outside the
// Stepped table count as not stepped.
bool stepped(const model::Config& cfg, model::EntityTypeIdx ti) {
  const int64_t t = ti.value();
  return t >= 0 && t < static_cast<int64_t>(cfg.Stepped.size()) &&
         cfg.Stepped[static_cast<size_t>(t)];
}

// The step's writes of the age and turn fields (none when the type lacks the field).
[[gnu::always_inline]] inline void setAgeAndTurn(store::Archetype& a, int64_t row, int64_t age,
                                                 int64_t turn) {
  if (const model::SlotIdx c = a.AgeColumn(); !c.IsNone()) a.intColumn(c).Set(row, age);
  if (const model::SlotIdx c = a.TurnColumn(); !c.IsNone()) a.intColumn(c).Set(row, turn);
}

// The policy matrix of a state bound to a policy table, or null (logged) to fall back.
const model::AgeMatrix* resolvePolicyProbs(const model::State& st, store::ArchetypeView v,
                                           const model::Config& cfg) {
  // The caller must have checked that the state has a policy.
  const model::PolicyBinding& b = *st.Policy;
  const model::StateMachine& m = v.GetMachine();
  const model::PolicyTable* table = nullptr;
  if (const auto* t = model::At(cfg.PolicyTables, b.TableIdx)) table = t->get();
  if (table == nullptr || table->Policies.empty()) {
    log::Warn("policy table has no policies; falling back to state probabilities", "context",
              Sprintf("machine %q, state %q", m.Name, st.Name), "policy_table",
              table == nullptr ? std::string() : table->Name);
    return nullptr;
  }
  const model::Field* fd = model::At(m.Fields, b.FieldIdx);
  // A missing field or one that is not an int reads as 0, which selects the first policy.
  const int64_t value =
      fd != nullptr && fd->ValueType == model::ValueTypeEnum::kInt ? v.GetInt(b.FieldIdx) : 0;
  const int64_t n = static_cast<int64_t>(table->Policies.size());
  // The value is clamped into the table: with 3 policies, 5 becomes 2 and -1 becomes 0. The step
  // then goes on with a valid matrix, and the warning below tells of the change.
  int64_t idx = value;
  if (idx < 0) idx = 0;
  if (idx >= n) idx = n - 1;
  if (idx != value) {
    log::Warn(
        "policy index out of range; clamped to keep it valid (a write drove the policy-bound "
        "taxonomy field off its value range)",
        "context", Sprintf("machine %q, state %q", m.Name, st.Name), "policy_table", table->Name,
        "value_idx", value, "value_count", n, "clamped_to", idx);
  }
  return &table->Policies[static_cast<size_t>(idx)];
}

}  // namespace

// Sets the row's next wake and, where a wake heap is in use, pushes a matching entry. Older heap
// entries are not removed: they no longer agree with the row and are skipped when they reach the
// top.
void Experiment::setWake(partitionRuntime& p, store::ArchetypeView v, int64_t turn) {
  if (v.IsZero()) return;
  // The row is written even for kForever, which gets no heap entry. That write is what turns
  // earlier entries stale and parks the entity.
  v.SetNextWake(turn);
  // Entities of unstepped types never go on the heap: they are never stepped.
  if (p.wakeQ != nullptr && turn != kForever && stepped(*Config, v.arch()->Index())) {
    p.wakeQ->Push(EntityHandle{v.arch()->Index(), v.row()}, turn);
  }
}

// Samples the state's dwell and arms the wake from it. Returns false, having armed nothing, when
// wakes are not gated, the state has no dwell or the type is not stepped, so the caller can arm
// some other way.
bool Experiment::armDwellState(partitionRuntime& p, store::Archetype& a, int64_t row,
                               const model::State* st) {
  if (!wakeGated || st == nullptr || st->Dwell == nullptr) return false;
  if (!stepped(*Config, a.Index())) return false;
  const int64_t d = st->Dwell->Sample();
  // At turn 10 a dwell of 3 wakes the entity at 13. Forever is passed on as it is, not added to
  // the turn, and still counts as armed.
  setWake(p, store::ArchetypeView(&a, row),
          d == model::kDwellForever ? kForever : SatAdd(p.turn, d));
  return true;
}

// Settles the wake after a step. If an action already armed one, the dwell is not sampled, since
// that would overwrite the action's choice.
void Experiment::armAfterStep(partitionRuntime& p, store::Archetype& a, int64_t row,
                              const model::State* st, bool armed) {
  // An entity that its own actions made passive must not be armed again.
  if (a.PassiveAt(row) || !stepped(*Config, a.Index())) return;
  if (!armed) armed = armDwell(p, a, row, st);
  // Under the event clock an entity without a wake might never be stepped again, so it is set to
  // the next turn: unarmed at 41, it wakes at 42.
  if (!armed && eventClock) {
    log::Warn(
        "step ended unarmed under clock: event (W6 should make this unreachable); arming next "
        "turn as a backstop",
        "context", "scheduling", "machine", a.Machine().Name, "turn", p.turn);
    setWake(p, store::ArchetypeView(&a, row), SatAdd(p.turn, 1));
  }
}

void Experiment::logDecision(partitionRuntime& p, const telemetry::DecisionLogEntry& e) {
  if (p.decisionLog == nullptr) return;
  if (Status st = p.decisionLog->WriteEntry(e); !st) {
    log::Error("failed to write decision log entry", "entity_type", e.EntityType, "error",
               st.error());
  }
}

namespace {

// Cells of the acting row: straight from the flat live columns (kFlat), else through the
// archetype's reads (snapshot, segments) and its cells (null in a dropped segment).
template <bool kFlat>
[[gnu::always_inline]] inline int64_t readIntAt(store::Archetype& a, model::SlotIdx c,
                                                int64_t row) {
  // The flat read goes straight to the array, with no check of snapshot or segment, so kFlat may
  // be true only while FlatLive holds for the archetype.
  if constexpr (kFlat) return a.intColumn(c).data()[row];
  return a.readInt(c, row);
}
template <bool kFlat>
[[gnu::always_inline]] inline double readFloatAt(store::Archetype& a, model::SlotIdx c,
                                                 int64_t row) {
  if constexpr (kFlat) return a.floatColumn(c).data()[row];
  return a.readFloat(c, row);
}
template <bool kFlat>
[[gnu::always_inline]] inline model::DimensionIdx readDimensionAt(store::Archetype& a,
                                                                  model::SlotIdx c, int64_t row) {
  if constexpr (kFlat) return a.dimensionColumn(c).data()[row];
  return a.readDimension(c, row);
}
template <bool kFlat, class T>
[[gnu::always_inline]] inline T* cellAt(store::Column<T>& c, int64_t row) {
  // The flat form always yields a cell; the other may yield null, which is why the writers test
  // the pointer.
  if constexpr (kFlat) return c.data() + row;
  return c.Cell(row);
}

// A planned condition of the entity at row (age: its derived age), as eval's comparisons
// find it.
template <bool kFlat>
[[gnu::always_inline]] inline bool plannedPasses(store::Archetype& a, int64_t row, int64_t age,
                                                 const planCond& c) {
  switch (c.read) {
    case planCond::Read::kInt:
      return eval::CompareInt(c.op, readIntAt<kFlat>(a, c.col, row), c.i);
    // Age is compared from the value derived for this step, not from the stored column, which has
    // not been refreshed yet when conditions run.
    case planCond::Read::kAge:
      return eval::CompareInt(c.op, age, c.i);
    case planCond::Read::kFloat:
      return eval::CompareFloat(c.op, readFloatAt<kFlat>(a, c.col, row), c.f);
    case planCond::Read::kDimension:
      return eval::CompareDimension(c.op, readDimensionAt<kFlat>(a, c.col, row), c.d);
  }
  return false;
}

}  // namespace

// Steps a row through its plan. kFlat picks direct column access, and kResult says whether the
// outcome is written to the scratch result. The caller has already checked plan.ok, counted the
// step and, for kResult, reset the result.
template <bool kFlat, bool kResult>
void Experiment::stepPlanned(partitionRuntime& p, store::Archetype& a, int64_t row, int64_t age,
                             const statePlan& plan) {
  StepScratch& sc = p.stepScratch;
  const EntityHandle h{a.Index(), row};
  const size_t nev = plan.events.size();
  // The mask buffer only grows, so after a state with more events it is longer than needed; the
  // span limits it to this state's events.
  if (sc.condMask.size() < nev) sc.condMask.resize(nev);
  std::span<uint8_t> mask(sc.condMask.data(), nev);
  bool all = true;
  bool any = false;
  for (size_t i = 0; i < nev; i++) {
    const planEvent& pe = plan.events[i];
    bool pass = true;
    // An event with an empty condition range passes. After the first failure the rest are not
    // read.
    for (uint32_t k = pe.condBegin; k < pe.condEnd; k++) {
      pass = pass && plannedPasses<kFlat>(a, row, age, plan.conds[k]);
    }
    mask[i] = pass ? 1 : 0;
    all = all && pass;
    any = any || pass;
  }

  int64_t index;
  if (plan.fullCum && all) {
    // Every candidate passed: the running sums are those of the row itself.
    const double roll = random::Float64();
    // Column 0 stands for staying and column i+1 for event i, hence the 1 taken off below. With
    // sums {0.5, 1.0}, a roll of 0.7 picks column 1 and so event 0, while 0.3 picks column 0 and
    // gives -1, no event.
    const size_t n = plan.cum.size();
    size_t chosen = n;
    for (size_t i = 0; i < n; i++) {
      if (plan.cum[i] > roll) {
        chosen = i;
        break;
      }
    }
    // Rounding can leave the last sum at or below the roll. Then no column is found and the plan's
    // fallback column is taken.
    index = (chosen == n ? plan.fallback : static_cast<int64_t>(chosen)) - 1;
  } else {
    // With an event filtered out, the prepared sums no longer apply, so the selector works from
    // the row and the mask. Bucket -1 tells it that there is no row.
    index = eval::Select(sc.probRow, plan.kind, mask, plan.row.empty() ? -1 : 0, plan.row).Index;
  }

  // Comes after the conditions and before the actions. Actions thus see this step's age and turn,
  // and a transition's reset of the age to 0 is not overwritten.
  setAgeAndTurn(a, row, age, p.turn);

  if (index >= 0 && static_cast<size_t>(index) < nev) {
    const planEvent& pe = plan.events[static_cast<size_t>(index)];
    // Bindings, spawned handles and the wake flag belong to a single event; left over from the
    // last one they would affect this one's actions and arming.
    sc.bindings.clear();
    sc.spawned.clear();
    sc.selfWakeArmed = false;
    for (uint32_t k = pe.actBegin; k < pe.actEnd; k++) {
      const planAction& pa = plan.acts[k];
      switch (pa.what) {
        case planAction::Do::kInt:
          // A dropped segment ignores writes.
          if (int64_t* c = cellAt<kFlat>(a.intColumn(pa.col), row)) ApplyArithmetic(c, pa.op, pa.i);
          break;
        case planAction::Do::kFloat:
          if (double* c = cellAt<kFlat>(a.floatColumn(pa.col), row))
            ApplyArithmetic(c, pa.op, pa.f);
          break;
        case planAction::Do::kDimension:
          if (model::DimensionIdx* c = cellAt<kFlat>(a.dimensionColumn(pa.col), row)) *c = pa.d;
          break;
        case planAction::Do::kTransition:
          // The acting row exists and is live: it is being stepped.
          a.setState(row, pa.to);
          // The new state counts from the next turn: a transition at turn 7 records entry turn 8.
          a.entryTurnColumn().Set(row, SatAdd(p.turn, 1));
          if (const model::SlotIdx c = a.AgeColumn(); !c.IsNone()) a.intColumn(c).Set(row, 0);
          break;
        case planAction::Do::kEmit: {
          const EntityHandle to =
              kFlat ? a.refColumn(pa.target).data()[row] : a.refAt(pa.target, row);
          if (to.IsZero()) {
            // An unset reference is warned about and logged the general way.
            (void)executeAction(p, h, a, row, *pa.act, nullptr, 0, sc, nullptr,
                                static_cast<int64_t>(k - pe.actBegin));
            break;
          }
          std::span<const model::PayloadValue> cells(plan.cells.data() + pa.cellBegin,
                                                     pa.cellEnd - pa.cellBegin);
          // The plan's cells are shared by every row in the state, so they are never edited. When
          // some cells depend on the acting row, the constants are copied to scratch and those
          // cells are filled in there.
          if (pa.refBegin != pa.refEnd) {
            std::vector<model::PayloadValue>& pl = sc.payload;
            pl.assign(cells.begin(), cells.end());
            for (uint32_t j = pa.refBegin; j < pa.refEnd; j++) {
              const planSelfRef& sr = plan.selfRefs[j];
              model::PayloadValue& c = pl[sr.cell];
              switch (sr.type) {
                case model::ValueTypeEnum::kInt:
                  c = IntSelfCell(sr.taxonomy, readIntAt<kFlat>(a, sr.col, row));
                  break;
                case model::ValueTypeEnum::kFloat:
                  c = FloatSelfCell(readFloatAt<kFlat>(a, sr.col, row));
                  break;
                case model::ValueTypeEnum::kDimension:
                  c = DimensionSelfCell(sr.taxonomy, readDimensionAt<kFlat>(a, sr.col, row));
                  break;
              }
            }
            cells = pl;
          }
          // A message sent from a step starts at depth 0, since no other message caused it.
          // Scratch cells may be passed because enqueueMessage copies them.
          enqueueMessage(p, h, to, pa.act->MessageIdx, 0, pa.act->Delay, cells);
          break;
        }
        case planAction::Do::kNothing:
          break;
        case planAction::Do::kGeneral:
          (void)executeAction(p, h, a, row, *pa.act, nullptr, 0, sc, nullptr,
                              static_cast<int64_t>(k - pe.actBegin));
          break;
      }
    }
    // Arms by pe.final, the plan's final state for this event, unless an action has already armed
    // the entity.
    finishStepArming(p, a, row, pe.final, sc.selfWakeArmed);
    if constexpr (kResult) {
      sc.result.Kind = model::OutcomeKind::kEventFired;
      sc.result.EventName = pe.ev->Name;
    }
    return;
  }
  if constexpr (kResult) {
    // Stay means that at least one event passed its conditions and none was chosen;
    // StayAllFiltered means that none passed. No action runs in either case, and the present
    // state's dwell is armed below.
    sc.result.Kind = any ? model::OutcomeKind::kStay : model::OutcomeKind::kStayAllFiltered;
  }
  finishStepArming(p, a, row, plan.st, false);
}

// Steps an entity with no result for the caller. On flat live storage it reads the columns
// directly and skips stepEntity when the state has a usable plan.
void Experiment::stepUnlogged(partitionRuntime& p, entitySnap s) {
  const EntityHandle h = s.handle();
  store::Archetype* a = Store->archetype(h.MachineIdx);
  const int64_t row = h.Row;
  // A handle to a missing type or a row past the end goes on with a zero view, which the general
  // step turns into NoState.
  if (a == nullptr || row >= a->TotalCount()) {
    (void)stepEntity(p, h, store::ArchetypeView(), false, -1);
    return;
  }
  if (a->FlatLive()) {
    // A row whose wake lies in the future is not due: at turn 10 a next wake of 12 returns here,
    // and 10 goes on. It uses no random draw and does not count as a step.
    if (wakeGated && a->nextWakeColumn().data()[row] > p.turn) return;
    if (const statePlan* plan = planAt(*a, a->stateIdxColumn().data()[row]);
        plan != nullptr && plan->ok) {
      // Counted here because stepPlanned does not count. The general step counts for itself, so
      // the path below must not add one.
      p.steps++;
      stepPlanned<true, false>(p, *a, row, a->AgeSince(a->entryTurnColumn().data()[row]), *plan);
      return;
    }
    (void)stepEntity(p, h, store::ArchetypeView(a, row), false, -1);
    return;
  }
  // Snapshot reads or segments: stepEntity takes the plan through the archetype's reads.
  const store::ArchetypeView acc(a, row);
  if (wakeGated && acc.GetNextWake() > p.turn) return;
  (void)stepEntity(p, h, acc, false, -1);
}

// Steps one entity and reports what happened. keep asks for the updates, and an eventIdx of 0 or
// more forces that event. The result lives in the partition's scratch, so copy it before stepping
// again.
const model::StepResult& Experiment::stepEntity(partitionRuntime& p, EntityHandle h,
                                                store::ArchetypeView acc, bool keep,
                                                int64_t eventIdx) {
  // Without logs, details or a forced event a state with a plan steps through it.
  if (p.decisionLog == nullptr && p.eventLog == nullptr && !keep && eventIdx < 0 && !acc.IsZero()) {
    store::Archetype& a = *acc.arch();
    const int64_t row = acc.row();
    // A null state falls through to the general step, which reports NoState.
    if (const model::State* st = a.readState(row); st != nullptr) {
      if (const statePlan* plan = planOf(a, st); plan != nullptr && plan->ok) {
        model::StepResult& r = p.stepScratch.result;
        r.Reset();
        p.steps++;
        r.FromState = st->Name;
        // kFlat is false because the view may read from a snapshot or from segments.
        stepPlanned<false, true>(p, a, row, acc.DerivedAge(), *plan);
        return r;
      }
    }
  }
  // The choice about the decision log is made once here, so the unlogged version carries none of
  // its work.
  return p.decisionLog != nullptr ? stepEntityAs<true>(p, h, acc, keep, eventIdx)
                                  : stepEntityAs<false>(p, h, acc, keep, eventIdx);
}

// The general step, which handles whatever a plan does not. With kLog it also gathers every
// condition's outcome, the working row and the roll for the decision entry.
template <bool kLog>
const model::StepResult& Experiment::stepEntityAs(partitionRuntime& p, EntityHandle h,
                                                  store::ArchetypeView acc, bool keep,
                                                  int64_t eventIdx) {
  StepScratch& sc = p.stepScratch;
  model::StepResult& r = sc.result;
  r.Reset();
  // The state is read through the view the caller made for h (the same row of the same
  // type), not looked up by handle again.
  const model::State* st = acc.IsZero() ? nullptr : acc.arch()->readState(acc.row());
  if (st == nullptr) {
    r.Kind = model::OutcomeKind::kNoState;
    return r;
  }
  p.steps++;
  store::Archetype& a = *acc.arch();
  const int64_t row = acc.row();
  const model::StateMachine& m = a.Machine();
  const int64_t age = acc.DerivedAge();
  r.FromState = st->Name;

  const model::AgeMatrix* probs = &st->Probabilities;
  // A null from the policy lookup keeps the state's own probabilities.
  if (st->Policy != nullptr) {
    if (const model::AgeMatrix* pm = resolvePolicyProbs(*st, acc, *Config)) probs = pm;
  }
  constexpr bool dlog = kLog;
  telemetry::DecisionLogEntry& d = sc.decision;
  // Clears the whole entry, so it must run before other fields are set. It uses sc.displayID,
  // which therefore has to be assigned first.
  auto startDecision = [&](model::OutcomeKind k) {
    d = telemetry::DecisionLogEntry{};
    d.Partition = p.id;
    d.Turn = p.turn;
    d.EntityType = m.Name;
    d.InstanceID = sc.displayID;
    d.State = st->Name;
    d.Outcome = model::String(k);
    d.Age = age;
  };
  if constexpr (dlog) telemetry::AssignEntityDisplayID(*Store, h, &sc.displayID);

  // Nothing can be chosen: there are no events, or there is no row for a selector that needs one.
  // FirstValidWins goes on, as it can pick by the mask alone. Age, turn and wake are still brought
  // up to date, and no random number is drawn.
  if (st->Events.empty() ||
      (probs->Empty() && st->EventSelectorKind != model::SelectorKind::kFirstValidWins)) {
    setAgeAndTurn(a, row, age, p.turn);
    if constexpr (dlog) {
      startDecision(model::OutcomeKind::kStayNoEvent);
      logDecision(p, d);
    }
    finishStepArming(p, a, row, st, false);
    r.Kind = model::OutcomeKind::kStayNoEvent;
    return r;
  }

  // The row for the entity's age.
  int64_t bucket = -1;
  // For a dense single row both bucket and key are 0 whatever the age. An empty matrix leaves
  // bucket -1 and an empty row, which is the case FirstValidWins can reach.
  int64_t ageKey = age;
  std::span<const double> probRow;
  if (probs->Len() == 1 && !probs->Sparse()) {
    // One dense row holds at every age: row 0, age key 0.
    bucket = 0;
    probRow = probs->Rows[0];
    ageKey = 0;
  } else if (!probs->Empty()) {
    auto [b, rw] = probs->RowForAge(age);
    bucket = b;
    probRow = rw;
    ageKey = probs->AgeKeyAt(b);
  }

  // Conditions, event by event.
  const size_t nev = st->Events.size();
  if (sc.condMask.size() < nev) sc.condMask.resize(nev);
  std::span<uint8_t> mask(sc.condMask.data(), nev);
  if constexpr (dlog) d.ConditionResults.clear();
  std::vector<telemetry::ConditionEvalResult> condEval;
  for (size_t i = 0; i < nev; i++) {
    const model::Event& ev = st->Events[i];
    // Without a log a yes or no is enough. The logged form below goes through each result so that
    // it can name a failing field.
    if constexpr (!dlog) {
      mask[i] = ev.StepConditions.empty() ||
                        eval::ConditionsPass(acc, ev.StepConditions, nullptr, Store.get())
                    ? 1
                    : 0;
      continue;
    }
    bool pass = true;
    std::string_view failed;
    if (!ev.StepConditions.empty()) {
      auto res = eval::CheckConditionsInto(sc.condResults, acc, ev.StepConditions, nullptr,
                                           Store.get(), dlog);
      for (size_t k = 0; k < res.size(); k++) {
        if (!res[k].Passed) {
          // Only the first failure is named; if its field is empty, the raw text of its path is
          // used instead.
          if (pass) {
            failed = res[k].Field;
            if (failed.empty() && ev.StepConditions[k].Path() != nullptr)
              failed = ev.StepConditions[k].Path()->Raw;
          }
          pass = false;
        }
      }
    }
    mask[i] = pass ? 1 : 0;
    condEval.push_back(telemetry::ConditionEvalResult{ev.Name, pass, std::string(failed)});
  }

  // A forced event: only it may fire, and it holds the whole weight.
  const model::SelectorKind kind = st->EventSelectorKind;
  // An index past the last event is ignored, and the step then chooses as usual.
  if (eventIdx >= 0 && static_cast<size_t>(eventIdx) < nev) {
    for (size_t i = 0; i < nev; i++) {
      // The forced event's own mask bit stays as computed, so its conditions still count.
      if (static_cast<int64_t>(i) != eventIdx) mask[i] = 0;
    }
    sc.forcedRow.assign(probRow.size(), 0.0);
    // Where staying has a column it comes first, so forcing event 2 puts the weight in column 3;
    // for the other selectors it is column 2.
    const size_t col = static_cast<size_t>(
        kind == model::SelectorKind::kProbabilisticWithStay ? eventIdx + 1 : eventIdx);
    if (col < sc.forcedRow.size()) sc.forcedRow[col] = 1;
    // From here on the decision log's original row is this forced row, not the one from the
    // matrix.
    probRow = sc.forcedRow;
  }

  // The working row is kept only for the decision log.
  const eval::Selection sel = dlog ? eval::SelectInto(sc.probRow, kind, mask, bucket, probRow)
                                   : eval::Select(sc.probRow, kind, mask, bucket, probRow);

  // Must stand between the selection and the actions, as in stepPlanned: a transition resets the
  // age afterwards.
  setAgeAndTurn(a, row, age, p.turn);

  auto fillDecision = [&](model::OutcomeKind k) {
    startDecision(k);
    d.OriginalProbabilityRow.assign(probRow.begin(), probRow.end());
    d.ConditionMask.assign(mask.begin(), mask.end());
    // Moves the results out, so this may run only once per step; the fired path returns before the
    // second use.
    d.ConditionResults = std::move(condEval);
    d.ProbabilityRow.assign(sel.WorkingRow.begin(), sel.WorkingRow.end());
    d.RngRoll = sel.Roll;
    d.SelectedColumn = sel.Column;
  };

  if (sel.Index >= 0 && static_cast<size_t>(sel.Index) < nev) {
    const model::Event& ev = st->Events[static_cast<size_t>(sel.Index)];
    // Updates are collected only if the caller asked for them or the event log will need them.
    const bool details = keep || p.eventLog != nullptr;
    sc.bindings.clear();
    sc.spawned.clear();
    sc.selfWakeArmed = false;
    // Follows the transitions in order, so the last one with a known target decides whose dwell is
    // armed. With none it stays the state the step began in.
    const model::State* final = st;
    for (size_t i = 0; i < ev.StepActions.size(); i++) {
      const model::StepAction& act = ev.StepActions[i];
      (void)executeAction(p, h, a, row, act, nullptr, 0, sc, details ? &r.Updates : nullptr,
                          static_cast<int64_t>(i));
      if (act.Kind == model::ActionKind::kTransition && !act.StateIdx.IsNone()) {
        if (const model::State* t = m.StateAt(act.StateIdx)) final = t;
      }
    }
    // Arming waits until all actions have run, since any of them may change the state, make the
    // entity passive or arm a wake.
    finishStepArming(p, a, row, final, sc.selfWakeArmed);
    if constexpr (dlog) {
      fillDecision(model::OutcomeKind::kEventFired);
      d.AgeKey = ageKey;
      d.SelectedEvent = ev.Name;
      d.ConditionsPassed = true;
      logDecision(p, d);
    }
    r.Kind = model::OutcomeKind::kEventFired;
    r.EventName = ev.Name;
    if (details) {
      // A view of the model's own action list, not a copy, whereas the spawned handles are copied
      // out of scratch.
      r.Actions = std::span<const model::Action>(ev.Actions);
      r.Spawned.assign(sc.spawned.begin(), sc.spawned.end());
    }
    return r;
  }

  // Tells a real stay from one forced by the filters. After a forced event the other bits are 0,
  // so only that event's conditions matter here.
  bool any = false;
  for (uint8_t f : mask) any = any || f != 0;
  r.Kind = any ? model::OutcomeKind::kStay : model::OutcomeKind::kStayAllFiltered;
  if constexpr (dlog) {
    fillDecision(r.Kind);
    d.FallbackToStay = !any;
    logDecision(p, d);
  }
  finishStepArming(p, a, row, st, false);
  return r;
}

// Builds the plans for every type once; later runs return at once and keep them. All plans sit in
// one vector, and each type gets a span into it.
void Experiment::buildPlans() {
  if (plansBuilt_) return;
  plansBuilt_ = true;
  const size_t types = Config->StateMachines.size();
  std::vector<size_t> first(types + 1, 0);  // where each type's plans begin in plans_
  plans_.clear();
  for (size_t t = 0; t < types; t++) {
    // Recorded before the skip below, so a type without an archetype gets an empty span. For types
    // with 2 states, no archetype and 3 states, the offsets are 0, 2, 2 and 5.
    first[t] = plans_.size();
    const store::Archetype* a = Store->archetype(model::EntityTypeIdx(static_cast<int64_t>(t)));
    if (a == nullptr) continue;
    const model::StateMachine& m = a->Machine();
    for (size_t s = 0; s < m.States.size(); s++) {
      // Each state takes a place even if it gets only an empty plan, so that position within a
      // type's span equals the state index.
      const model::State* st = m.States[s].get();
      // A state whose index is not its place is left to the general step.
      plans_.push_back(st != nullptr && st->Index.value() == static_cast<int64_t>(s)
                           ? BuildStatePlan(*a, *st)
                           : statePlan{});
    }
  }
  first[types] = plans_.size();
  // Every stepped type prefetches as many lines as the widest of them (up to the table's
  // limit), so that the prefetch is the same whichever type steps next.
  size_t lines = 0;
  for (size_t t = 0; t < types; t++) {
    const model::EntityTypeIdx ti(static_cast<int64_t>(t));
    const store::Archetype* a = Store->archetype(ti);
    // Only stepped types count towards the widest, though the loop below gives the result to every
    // archetype.
    if (a != nullptr && t < Config->Stepped.size() && Config->Stepped[t]) {
      lines = std::max(lines, a->StepLineCount());
    }
  }
  for (size_t t = 0; t < types; t++) {
    if (store::Archetype* a = Store->archetype(model::EntityTypeIdx(static_cast<int64_t>(t)))) {
      a->SetStepLinePadding(lines);
    }
  }
  // The spans hold raw pointers into plans_, so they are made only after the last push_back;
  // growth of the vector would leave earlier ones dangling.
  planSpans_.clear();
  for (size_t t = 0; t < types; t++) {
    planSpans_.push_back(planSpan{plans_.data() + first[t], first[t + 1] - first[t]});
  }
}

// Writes one event-log entry for each action entry of a fired event; other outcomes write nothing
// here.
void Experiment::logStepResultEntries(partitionRuntime& p, EntityHandle h,
                                      const model::StepResult& r) {
  if (p.eventLog == nullptr || r.Kind != model::OutcomeKind::kEventFired) return;
  std::vector<telemetry::EventLogEntry>& es = p.stepScratch.entries;
  // The entry buffer is reused between steps and may be longer than this step needs, so only the
  // first n are written.
  const size_t n = telemetry::BuildActionEntries(*Store, h, p.turn, r, *Config, &es);
  for (size_t i = 0; i < n; i++) {
    // A failed write is logged and the remaining entries are still tried.
    if (Status st = p.eventLog->Log(es[i]); !st) {
      log::Error("failed to write event log entry", "action", es[i].ActionType, "entity",
                 es[i].EntityType, "error", st.error());
    }
  }
}

}  // namespace fen::runtime
