// Step plans: what the entity step of one state of one type reads and writes, resolved once
// per experiment so that the common step does no lookups. A plan holds each event's
// conditions as column reads with their operand, each action as a direct cell write (or a
// mark to run the action as written), the state's one probability row and, for the
// selector that may stay, the running sums a roll is compared with when every event's
// conditions pass.
//
// A plan covers a state only when every part of its step can be taken this way (no policy
// table, one dense row, field conditions without history or bracket, ...); the step of
// any other state goes the general way. The plan gives exactly the general step's outcome:
// the same reads, writes, draws and comparisons in the same order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/store.h"

namespace fen::runtime {

// One field condition read straight from its column.
struct planCond {
  enum class Read : uint8_t { kInt, kAge, kFloat, kDimension };
  Read read = Read::kInt;
  model::CondOp op = model::CondOp::kOther;
  model::SlotIdx col;  // the column within the field's value type (none for kAge)
  int64_t i = 0;
  double f = 0;
  model::DimensionIdx d = model::kEmptyDimension;
};

// A payload cell filled from one of the sender's fields when the message is sent.
struct planSelfRef {
  uint32_t cell = 0;  // the payload slot
  model::ValueTypeEnum type = model::ValueTypeEnum::kInt;
  model::SlotIdx col;
  model::TaxonomyIdx taxonomy = model::PayloadKindNumeric;
};

// One action: a cell write resolved to its column, a transition, a message to a referenced
// entity, or the action as written.
struct planAction {
  enum class Do : uint8_t { kInt, kFloat, kDimension, kTransition, kEmit, kNothing, kGeneral };
  Do what = Do::kGeneral;
  model::UpdateOp op = model::UpdateOp::kOther;
  model::SlotIdx col;
  int64_t i = 0;
  double f = 0;
  model::DimensionIdx d = model::kEmptyDimension;
  const model::State* to = nullptr;  // kTransition
  // kEmit: the reference slot of the recipient; the payload's cells as written are
  // statePlan::cells [cellBegin, cellEnd), the ones taken from the sender's fields
  // statePlan::selfRefs [refBegin, refEnd).
  model::ReferenceSlotIdx target;
  uint32_t cellBegin = 0, cellEnd = 0;
  uint32_t refBegin = 0, refEnd = 0;
  const model::StepAction* act = nullptr;  // the action (kGeneral runs it)
};

struct planEvent {
  uint32_t condBegin = 0, condEnd = 0;  // in statePlan::conds
  uint32_t actBegin = 0, actEnd = 0;    // in statePlan::acts
  const model::Event* ev = nullptr;
  const model::State* final = nullptr;  // the state after the event's last valid transition
};

struct statePlan {
  bool ok = false;  // false: the state steps the general way
  const model::State* st = nullptr;
  std::span<const double> row;
  model::SelectorKind kind = model::SelectorKind::kUnset;
  std::vector<planEvent> events;
  std::vector<planCond> conds;
  std::vector<planAction> acts;
  std::vector<model::PayloadValue> cells;
  std::vector<planSelfRef> selfRefs;
  // With-stay selection when every condition passed: cum[i] is the running sum of the
  // normalised row up to column i, fallback the column taken when the roll passes them all.
  bool fullCum = false;
  std::vector<double> cum;
  int64_t fallback = 0;
};

// The payload cell a sender's field value becomes when a message takes it (a float cell is
// numeric whatever the field's taxonomy).
inline model::PayloadValue IntSelfCell(model::TaxonomyIdx taxonomy, int64_t v) {
  return model::PayloadValue{model::ValueTypeEnum::kInt, taxonomy, v, 0, model::kEmptyDimension};
}
inline model::PayloadValue FloatSelfCell(double v) {
  return model::PayloadValue{model::ValueTypeEnum::kFloat, model::PayloadKindNumeric, 0, v,
                             model::kEmptyDimension};
}
inline model::PayloadValue DimensionSelfCell(model::TaxonomyIdx taxonomy, model::DimensionIdx v) {
  return model::PayloadValue{model::ValueTypeEnum::kDimension, taxonomy, 0, 0, v};
}

// The plan of state st of the type whose rows a holds.
statePlan BuildStatePlan(const store::Archetype& a, const model::State& st);

}  // namespace fen::runtime
