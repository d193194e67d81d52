#include "core/engine/runtime/plan.h"

namespace fen::runtime {

namespace {

using model::ValueTypeEnum;

// The condition as a column read, or false when the step must evaluate it the general way.
bool planCondition(const store::Archetype& a, const model::StepCondition& c, planCond& out) {
  if (c.Source != model::CondSource::kField || c.Lag() > 0 || c.Bracket() != nullptr) {
    return false;
  }
  const model::StateMachine& m = a.Machine();
  const model::Field* fd = model::At(m.Fields, c.Field());
  if (fd == nullptr || fd->ValueType != c.Type) return false;
  out.op = c.Op;
  switch (c.Type) {
    case ValueTypeEnum::kInt:
      // An integer condition on "Age" reads the derived age.
      out.read =
          c.Field() == m.AgeIdx && fd->Name == "Age" ? planCond::Read::kAge : planCond::Read::kInt;
      out.i = c.IntValue;
      break;
    case ValueTypeEnum::kFloat:
      out.read = planCond::Read::kFloat;
      out.f = c.FloatValue;
      break;
    case ValueTypeEnum::kDimension:
      out.read = planCond::Read::kDimension;
      out.d = c.DimValue;
      break;
  }
  if (out.read != planCond::Read::kAge) out.col = a.columnOf(c.Field());
  return true;
}

// A message to the entity a reference names, its payload resolved: the cells as written,
// then the sender's fields copied in (the list grown to the highest slot copied, as the
// general way grows it).
planAction planEmit(const store::Archetype& a, const model::StepAction& act, statePlan& sp) {
  planAction out;
  out.act = &act;
  const model::StateMachine& m = a.Machine();
  const model::Action* au = act.Authored;
  if (act.TargetRefIdx.IsNone() || au == nullptr ||
      act.TargetRefIdx.value() >= static_cast<int64_t>(m.ReferenceSlots.size())) {
    return out;
  }
  std::vector<model::PayloadValue> cells(au->Payload.begin(), au->Payload.end());
  std::vector<planSelfRef> refs;
  for (const model::PayloadSelfRef& ref : au->PayloadSelfRefs) {
    if (ref.PayloadSlot.IsNone()) continue;
    const size_t slot = static_cast<size_t>(ref.PayloadSlot.value());
    if (slot >= cells.size()) cells.resize(slot + 1);
    const model::Field* fd = model::At(m.Fields, ref.FieldIdx);
    if (fd == nullptr) continue;
    planSelfRef r;
    r.cell = static_cast<uint32_t>(slot);
    r.type = fd->ValueType;
    r.col = a.columnOf(ref.FieldIdx);
    r.taxonomy = ref.Taxonomy;
    refs.push_back(r);
  }
  out.what = planAction::Do::kEmit;
  out.target = act.TargetRefIdx;
  out.cellBegin = static_cast<uint32_t>(sp.cells.size());
  sp.cells.insert(sp.cells.end(), cells.begin(), cells.end());
  out.cellEnd = static_cast<uint32_t>(sp.cells.size());
  out.refBegin = static_cast<uint32_t>(sp.selfRefs.size());
  sp.selfRefs.insert(sp.selfRefs.end(), refs.begin(), refs.end());
  out.refEnd = static_cast<uint32_t>(sp.selfRefs.size());
  return out;
}

// What the step's run of the action comes to with no message: a literal written into a
// cell, a transition, a message, nothing, or the action as written.
planAction planStepAction(const store::Archetype& a, const model::StepAction& act, statePlan& sp) {
  planAction out;
  out.act = &act;
  const model::StateMachine& m = a.Machine();
  switch (act.Kind) {
    case model::ActionKind::kUpdate: {
      if (act.Path != nullptr || act.ApplyAll || act.Bracket != nullptr ||
          act.ValueDist != nullptr) {
        return out;
      }
      const model::Field* fd = model::At(m.Fields, act.Field);
      if (fd == nullptr) {
        out.what = planAction::Do::kNothing;
        return out;
      }
      const model::RunValue& v = act.Literal;
      out.op = act.Op;
      out.col = a.columnOf(act.Field);
      switch (fd->ValueType) {
        case ValueTypeEnum::kInt:
          // A float into an integer field is refused with a log line: the general way.
          if (v.kind() == model::RunValue::Kind::kFloat) return out;
          out.what = planAction::Do::kInt;
          out.i = v.AsInt();
          return out;
        case ValueTypeEnum::kFloat:
          out.what = planAction::Do::kFloat;
          out.f = v.kind() == model::RunValue::Kind::kInt ? static_cast<double>(v.AsInt())
                                                          : v.AsFloat();
          return out;
        case ValueTypeEnum::kDimension:
          if (act.Op == model::UpdateOp::kSet && v.kind() == model::RunValue::Kind::kDimension) {
            out.what = planAction::Do::kDimension;
            out.d = v.AsDimension();
          } else {
            out.what = planAction::Do::kNothing;
          }
          return out;
      }
      return out;
    }
    case model::ActionKind::kTransition: {
      const model::State* to = m.StateAt(act.StateIdx);
      if (act.StateIdx.IsNone() || to == nullptr) {
        out.what = planAction::Do::kNothing;
      } else if (to->EnterTimestampFields.empty()) {
        out.what = planAction::Do::kTransition;
        out.to = to;
      }
      return out;
    }
    case model::ActionKind::kEmitMessage:
      return planEmit(a, act, sp);
    case model::ActionKind::kNewEntity:
    case model::ActionKind::kSetReference:
    case model::ActionKind::kSetNextWake:
    case model::ActionKind::kForEach:
    case model::ActionKind::kAggregate:
    case model::ActionKind::kPassivate:
    case model::ActionKind::kOther:
      return out;
  }
  return out;
}

// The running sums of the with-stay selection over the row with every candidate passing,
// computed by the same operations in the same order as eval::Select, and the column taken
// when the roll is not below any of them.
bool planFullSelection(statePlan& sp) {
  constexpr size_t kSmallRow = 16;  // eval::Select's own limit for its in-place path
  const size_t n = sp.row.size();
  if (n == 0 || n > kSmallRow) return false;
  double w[kSmallRow];
  double sum = 0;
  for (size_t i = 0; i < n; i++) {
    w[i] = sp.row[i];
    sum += w[i];
  }
  if (sum == 0) {
    w[0] = 1;
  } else if (sum != 1) {
    for (size_t i = 0; i < n; i++) w[i] /= sum;
  }
  sp.cum.assign(n, 0);
  double run = 0;
  for (size_t i = 0; i < n; i++) {
    run += w[i];
    sp.cum[i] = run;
  }
  sp.fallback = 0;
  for (size_t i = n; i-- > 0;) {
    if (w[i] > 0) {
      sp.fallback = static_cast<int64_t>(i);
      break;
    }
  }
  return true;
}

}  // namespace

statePlan BuildStatePlan(const store::Archetype& a, const model::State& st) {
  statePlan sp;
  const model::AgeMatrix& probs = st.Probabilities;
  const model::SelectorKind kind = st.EventSelectorKind;
  if (st.Policy != nullptr || st.Events.empty()) return sp;
  if (probs.Len() == 1 && !probs.Sparse()) {
    sp.row = probs.Rows[0];
  } else if (!(probs.Empty() && kind == model::SelectorKind::kFirstValidWins)) {
    return sp;
  }
  sp.kind = kind;
  const model::StateMachine& m = a.Machine();
  for (const model::Event& ev : st.Events) {
    planEvent pe;
    pe.ev = &ev;
    pe.condBegin = static_cast<uint32_t>(sp.conds.size());
    for (const model::StepCondition& c : ev.StepConditions) {
      planCond pc;
      if (!planCondition(a, c, pc)) return statePlan{};
      sp.conds.push_back(pc);
    }
    pe.condEnd = static_cast<uint32_t>(sp.conds.size());
    pe.actBegin = static_cast<uint32_t>(sp.acts.size());
    pe.final = &st;
    for (const model::StepAction& act : ev.StepActions) {
      sp.acts.push_back(planStepAction(a, act, sp));
      if (act.Kind == model::ActionKind::kTransition && !act.StateIdx.IsNone()) {
        if (const model::State* t = m.StateAt(act.StateIdx)) pe.final = t;
      }
    }
    pe.actEnd = static_cast<uint32_t>(sp.acts.size());
    sp.events.push_back(pe);
  }
  if (kind == model::SelectorKind::kProbabilisticWithStay) sp.fullCum = planFullSelection(sp);
  sp.st = &st;
  sp.ok = true;
  return sp;
}

}  // namespace fen::runtime
