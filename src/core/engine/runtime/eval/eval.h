// Condition evaluation and selection for one entity at one moment: which candidate events of
// its state (or handlers of a delivered message) may fire, and which of them is picked.
//
//   std::vector<model::ConditionResult> scratch;   // owned by the caller, reused
//   auto results =
//       eval::CheckConditionsInto(scratch, view, ev.StepConditions, msg, &store, false);
//   std::vector<double> row;                        // reused working row
//   eval::Selection s = eval::SelectInto(row, kind, mask, bucket, probs);
//
// Nothing here keeps state: everything comes in as arguments. The probabilistic selectors
// draw their roll from the process-wide random source; bracket and path resolution log
// through the process-wide logger. Nothing returns an error: a condition that cannot be
// evaluated fails. Once the caller's lists have grown nothing allocates unless values are
// collected.
#pragma once

#include <cmath>
#include <cstdint>
#include <span>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/runtime/eval/errors.h"
#include "core/engine/store/store.h"
#include "platform/errors/errors.h"

namespace fen::eval {

// The result of SelectInto.
struct Selection {
  int64_t Index = -1;                  // the chosen event or handler; -1 for none or stay
  int64_t Bucket = 0;                  // the age-matrix row the caller passed in
  std::span<const double> WorkingRow;  // the masked, normalised row (a view of the scratch)
  double Roll = 0;                     // the uniform draw
  int64_t Column = 0;                  // the chosen column; 0 = stay
};

// How far apart two floats may be and still compare equal.
inline constexpr double kTolerance = 1e-9;

// The comparison of a read value a with the operand b (inline: the step's plans compare in
// their loop).
inline bool CompareInt(model::CondOp op, int64_t a, int64_t b) {
  switch (op) {
    case model::CondOp::kIs:
      return a == b;
    case model::CondOp::kIsNot:
      return a != b;
    case model::CondOp::kAtLeast:
      return a >= b;
    case model::CondOp::kAtMost:
      return a <= b;
    case model::CondOp::kOther:
      return false;
  }
  return false;
}

// NaN fails every comparison, "is_not" included (|a - b| >= tolerance is false for NaN): a
// NaN from a payload or a field is never equal, unequal, at least or at most anything.
inline bool CompareFloat(model::CondOp op, double a, double b) {
  switch (op) {
    case model::CondOp::kIs:
      return std::fabs(a - b) < kTolerance;
    case model::CondOp::kIsNot:
      return std::fabs(a - b) >= kTolerance;
    case model::CondOp::kAtLeast:
      return a >= b - kTolerance;
    case model::CondOp::kAtMost:
      return a <= b + kTolerance;
    case model::CondOp::kOther:
      return false;
  }
  return false;
}

inline bool CompareDimension(model::CondOp op, model::DimensionIdx a, model::DimensionIdx b) {
  switch (op) {
    case model::CondOp::kIs:
      return a == b;
    case model::CondOp::kIsNot:
      return a != b;
    case model::CondOp::kAtLeast:
    case model::CondOp::kAtMost:
    case model::CondOp::kOther:
      return false;
  }
  return false;
}

// One result per condition, in order, every condition evaluated. scratch's storage is reused
// when large enough; the returned span views it. msg and st may be null. A result's Operator
// is the operator's word (empty for a word outside the four). Allocates nothing once scratch
// has grown.
std::span<model::ConditionResult> CheckConditionsInto(std::vector<model::ConditionResult>& scratch,
                                                      store::ArchetypeView v,
                                                      std::span<const model::StepCondition> conds,
                                                      const model::Message* msg,
                                                      store::EntityStore* st, bool collect);
// The authored conditions, evaluated with no message and no store, values collected (so
// every path condition fails). Allocates.
std::vector<model::ConditionResult> CheckConditions(store::ArchetypeView v,
                                                    std::span<const model::Condition> conds);

// The field index of the family member the bracket selects, or kNoField (logged at warn).
model::FieldIdx ResolveBracketIdx(store::ArchetypeView v, const model::BracketExpr& b,
                                  const model::Message* msg, store::EntityStore* st);

// The entity reached by following the path's hops from start: its handle, its view and true;
// {-1, 0}, the zero view and false when a hop is unset. A path without hops gives start.
std::tuple<model::EntityHandle, store::ArchetypeView, bool> ResolvePathTarget(
    model::EntityHandle start, const model::PathExpr& path, store::EntityStore& st);

// The choice among candidates: kind picks the selector; a mask flag is non-zero when all the
// candidate's conditions passed; bucket is passed through; row is the probability row (may
// be empty); scratch receives the working copy of the row (the caller's row is never
// changed) and WorkingRow views it.
Selection SelectInto(std::vector<double>& scratch, model::SelectorKind kind,
                     std::span<const uint8_t> mask, int64_t bucket, std::span<const double> row);
// SelectInto without the working copy when nobody reads it: the same choice, roll and column
// from the same draws, WorkingRow left empty (the probabilistic selectors read the row in
// place and copy nothing).
Selection Select(std::vector<double>& scratch, model::SelectorKind kind,
                 std::span<const uint8_t> mask, int64_t bucket, std::span<const double> row);

// Whether every condition passes, as CheckConditionsInto would find it, without collecting
// results: a plain field condition is read and compared in place.
bool ConditionsPass(store::ArchetypeView v, std::span<const model::StepCondition> conds,
                    const model::Message* msg, store::EntityStore* st);

// The event named name of the entity's current state when it may fire now; otherwise
// EventNotFoundError (also for a handle that names no entity, with the type "<unknown>"),
// EventWrongStateError or EventConditionsError. Path conditions fail here (no store is
// passed to the condition check). Allocates only an error.
[[nodiscard]] Result<const model::Event*> ValidateEvent(store::EntityStore& st,
                                                        model::EntityHandle h,
                                                        std::string_view name);

}  // namespace fen::eval
