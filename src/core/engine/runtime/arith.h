// Turn arithmetic that never wraps: a turn plus a dwell, a delay or a requested wake
// saturates at the forever turn (and, for a negative amount, at the lowest turn), and a
// float becomes a turn count through one saturating conversion. Plus the count of successes
// of a run of Bernoulli trials, drawn at a cost that grows with the successes, and the
// arithmetic of an update into one cell.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "core/engine/model/event.h"

namespace fen::runtime {

// a + b, saturating at the ends of the signed 64-bit range.
inline int64_t SatAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// a * b for b >= 0 and a >= 0, saturating at the largest value.
inline int64_t SatMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
  return out;
}

// A float truncated toward zero to a whole number, saturating at the ends of the range; NaN
// gives 0.
inline int64_t SatTrunc(double f) {
  if (std::isnan(f)) return 0;
  if (f >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (f <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(f));
}

// set, add or subtract x into one cell; integers wrap as the counters' arithmetic does.
template <class T>
inline void ApplyArithmetic(T* cell, model::UpdateOp op, T x) {
  switch (op) {
    case model::UpdateOp::kSet:
      *cell = x;
      break;
    case model::UpdateOp::kAdd:
      if constexpr (std::is_integral_v<T>) {
        *cell = static_cast<T>(static_cast<uint64_t>(*cell) + static_cast<uint64_t>(x));
      } else {
        *cell += x;
      }
      break;
    case model::UpdateOp::kSubtract:
      if constexpr (std::is_integral_v<T>) {
        *cell = static_cast<T>(static_cast<uint64_t>(*cell) - static_cast<uint64_t>(x));
      } else {
        *cell -= x;
      }
      break;
    case model::UpdateOp::kOther:
      break;
  }
}

// The number of successes in trials independent trials of probability p, each a unit draw u
// of the process-wide source succeeding when p > u; drawn by geometric skips, so the cost
// grows with the successes, not the trials. trials <= 0 is an internal fault ("BUG: ").
int64_t bernoulliSuccesses(int64_t trials, double p);

}  // namespace fen::runtime
