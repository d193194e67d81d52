#include "core/engine/model/event.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "platform/json/json.h"

namespace fen::model {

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

}  // namespace fen::model

namespace fen::model {

ActionKind ActionKindOf(std::string_view word) {
  if (word == kUpdateWithinStateWord) return ActionKind::kUpdate;
  if (word.empty()) return ActionKind::kOther;
  for (const ActionKindRow& row : kActionKinds) {
    if (row.Word == word) return row.Kind;
  }
  return ActionKind::kOther;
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

BracketSource BracketSourceOf(std::string_view source) {
  if (source == "self") return BracketSource::kSelf;
  if (source.starts_with("payload.")) return BracketSource::kPayload;
  if (source.starts_with("sender.")) return BracketSource::kSender;
  return BracketSource::kOther;
}

std::span<const ResolvedUpdate> StepResult::UpdatesOf(int64_t i) const {
  auto first = std::lower_bound(Updates.begin(), Updates.end(), i,
                                [](const ResolvedUpdate& u, int64_t a) { return u.Action < a; });
  auto last = first;
  while (last != Updates.end() && last->Action == i) ++last;
  return {first, last};
}

void StepResult::Reset() {
  Kind = OutcomeKind::kStay;
  EventName = {};
  FromState = {};
  Actions = {};
  Spawned.clear();
  Updates.clear();
}

}  // namespace fen::model
