/*
 * Turns authored conditions and actions into step records, and maps authored words to enums.
 * BuildStepRecords fills the StepConditions and StepActions of an Event or Handler from its
 * Conditions and Actions, index for index. The records borrow raw pointers into those authored
 * objects, so they must be rebuilt whenever the source elements move or are replaced. Words that
 * match nothing become kOther instead of raising an error. StepResult::UpdatesOf separately picks
 * out the resolved updates of one action.
 */
#include "core/engine/model/event.h"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include "platform/json/json.h"

namespace fen::model {

// Target and field are written even when empty; operator and value appear only when set.
void WriteJSON(json::Writer& w, const AuthoredUpdateRef& ref) {
  w.BeginObject();
  w.Key("target").String(ref.Target);
  w.Key("field").String(ref.Field);
  if (!ref.Operator.empty()) w.Key("operator").String(ref.Operator);
  if (!IsNone(ref.Value)) {
    w.Key("value");
    WriteScalarJSON(w, ref.Value);
  }
  w.EndObject();
}

// ---------------------------------------------------------------------------------------------
// Step records.

namespace {

// A position of 32 bits or less as it is; a larger one (never made by the loader) as none.
int32_t narrow(int64_t v, int32_t none = -1) {
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return none;
  }
  return static_cast<int32_t>(v);
}

}  // namespace

// Source records which member of ref_ was set, so readers must check it before touching ref_. The
// pointers refer into c, which has to outlive the result.
StepCondition StepCondition::Of(const Condition& c) {
  StepCondition s;
  s.Op = c.OpKind;
  s.Type = c.ValueType;
  s.IntValue = c.IntValue;
  s.FloatValue = c.FloatValue;
  s.DimValue = c.DimValue;
  s.field_ = narrow(c.Field.value());
  s.payloadSlot_ = narrow(c.PayloadIdx.value());
  s.expectTaxonomy_ = narrow(c.ExpectTaxonomy.value());
  // Lag and HistK fall back to 0, unlike the positions around them, which fall back to -1.
  s.lag_ = narrow(c.Lag, 0);
  s.histBase_ = narrow(c.HistBase.value());
  s.histK_ = narrow(c.HistK, 0);
  // The payload wins over a path, and a path over the entity's own field.
  if (!c.ValueFromPayload.empty()) {
    s.Source = CondSource::kPayload;
    s.ref_.key = &c.ValueFromPayload;
  } else if (c.Path != nullptr) {
    s.Source = CondSource::kPath;
    s.ref_.path = c.Path.get();
  } else {
    s.Source = CondSource::kField;
    s.ref_.bracket = c.Bracket.get();
  }
  return s;
}

// Copies the plain members and borrows the owned ones through get(), so an unset one becomes a
// null pointer. Authored points back to the action itself, which must stay at its address.
StepAction StepAction::Of(const Action& a) {
  StepAction s;
  s.Kind = a.Kind;
  s.Op = a.OpKind;
  s.Agg = a.AggKind;
  s.Instant = a.Visibility == SpawnVisibility::kInstant;
  s.SourceIsSender = a.SourceIsSender;
  s.TargetIsSender = a.TargetIsSender;
  s.ApplyAll = a.ApplyAll;
  s.Literal = RunValue::OfLiteral(a.Value, a.ValueIsDimension);
  s.Field = a.Field;
  s.PayloadIdx = a.PayloadIdx;
  s.ValueFromSender = a.ValueFromSender;
  s.StateIdx = a.StateIdx;
  s.EntityIdx = a.EntityIdx;
  s.ReferenceIdx = a.ReferenceIdx;
  s.MatchField = a.MatchField;
  s.MatchStateIdx = a.MatchStateIdx;
  s.TargetRefIdx = a.TargetRefIdx;
  s.MessageIdx = a.MessageIdx;
  s.Delay = a.Delay;
  s.CollectionIdx = a.CollectionIdx;
  s.ChildField = a.ChildField;
  s.Bracket = a.Bracket.get();
  s.Path = a.Path.get();
  s.ValuePath = a.ValuePath.get();
  s.Dwell = a.Dwell.get();
  s.ValueDist = a.ValueDist.get();
  s.Authored = &a;
  return s;
}

// Each record points into the elements behind the span, so passing a temporary container would
// leave dangling pointers.
std::vector<StepCondition> StepConditionsOf(std::span<const Condition> conds) {
  std::vector<StepCondition> out;
  out.reserve(conds.size());
  for (const Condition& c : conds) out.push_back(StepCondition::Of(c));
  return out;
}

namespace {

// Serves Event and Handler alike, as both have these four members. Clearing first lets a second
// call replace the records instead of appending duplicates.
template <class R>
void buildStepRecords(R& r) {
  r.StepConditions = StepConditionsOf(r.Conditions);
  r.StepActions.clear();
  r.StepActions.reserve(r.Actions.size());
  for (const Action& a : r.Actions) r.StepActions.push_back(StepAction::Of(a));
}

}  // namespace

void BuildStepRecords(Event& ev) { buildStepRecords(ev); }
void BuildStepRecords(Handler& h) { buildStepRecords(h); }

}  // namespace fen::model

namespace fen::model {

// One extra word also means kUpdate and is tested before the table. An empty word returns early,
// so it cannot match a table row.
ActionKind ActionKindOf(std::string_view word) {
  if (word == kUpdateWithinStateWord) return ActionKind::kUpdate;
  if (word.empty()) return ActionKind::kOther;
  for (const ActionKindRow& row : kActionKinds) {
    if (row.Word == word) return row.Kind;
  }
  return ActionKind::kOther;
}

// Inverse of CondOpOf for the four named operators; kOther and values outside the enum give an
// empty view.
std::string_view WordOf(CondOp op) {
  switch (op) {
    case CondOp::kIs:
      return "is";
    case CondOp::kIsNot:
      return "is_not";
    case CondOp::kAtLeast:
      return "atLeast";
    case CondOp::kAtMost:
      return "atMost";
    case CondOp::kOther:
      return {};
  }
  return {};
}

CondOp CondOpOf(std::string_view word) {
  if (word == "is") return CondOp::kIs;
  if (word == "is_not") return CondOp::kIsNot;
  if (word == "atLeast") return CondOp::kAtLeast;
  if (word == "atMost") return CondOp::kAtMost;
  return CondOp::kOther;
}

UpdateOp UpdateOpOf(std::string_view word) {
  if (word == "set") return UpdateOp::kSet;
  if (word == "add") return UpdateOp::kAdd;
  if (word == "subtract") return UpdateOp::kSubtract;
  return UpdateOp::kOther;
}

Aggregation AggregationOf(std::string_view word) {
  if (word == "sum") return Aggregation::kSum;
  if (word == "count") return Aggregation::kCount;
  if (word == "max") return Aggregation::kMax;
  if (word == "min") return Aggregation::kMin;
  return Aggregation::kOther;
}

// Only "self" must match whole; the others need their dot, so a bare "payload" gives kOther.
BracketSource BracketSourceOf(std::string_view source) {
  if (source == "self") return BracketSource::kSelf;
  if (source.starts_with("payload.")) return BracketSource::kPayload;
  if (source.starts_with("sender.")) return BracketSource::kSender;
  return BracketSource::kOther;
}

// Relies on Updates being sorted by Action. With actions 0, 2, 2, 5, asking for 2 gives the middle
// two entries, and asking for 3 gives an empty span. The span views Updates and becomes invalid if
// that vector reallocates.
std::span<const ResolvedUpdate> StepResult::UpdatesOf(int64_t i) const {
  auto first = std::lower_bound(Updates.begin(), Updates.end(), i,
                                [](const ResolvedUpdate& u, int64_t a) { return u.Action < a; });
  auto last = first;
  while (last != Updates.end() && last->Action == i) ++last;
  return {first, last};
}

}  // namespace fen::model
