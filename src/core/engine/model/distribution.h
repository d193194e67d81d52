// Probability records of a scenario and the routines that check, normalise and sample them:
// categorical distributions of taxonomy values, rows of event or handler probabilities
// (optionally one row per age bracket), value distributions an update may draw from, and
// dwell specifications (how many turns an entity waits before it is due again).
//
// The loader decodes and normalises these records; the engine samples them. Every record is
// read-only while a run shares it, and sampling draws from the process-wide generator, so
// all of it is safe to use from any thread.
//
// Sampling is written once as a template over a source of draws (see `ProcessDraws` for the
// members it needs) so that tests can feed fixed draws; `Sample()` uses the process-wide
// generator.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::json {
class Writer;
}
namespace fen::yaml {
struct Node;
}

namespace fen::model {

// ---------------------------------------------------------------------------------------------
// Draws and conversions shared by the samplers.

// The draws of the process-wide generator, as the samplers use them.
struct ProcessDraws {
  double Float64() const;           // uniform in [0, 1)
  double NormFloat64() const;       // standard normal
  double ExpFloat64() const;        // standard exponential (rate 1)
  int64_t Int63n(int64_t n) const;  // uniform in [0, n), n > 0
};

// The nearest int64 to a float that is already integral or is to be truncated: values at or
// above 2^63 (and +Inf) give the largest int64, values below -2^63 (and -Inf) the smallest,
// NaN gives 0. Never a bare cast of an out-of-range value.
int64_t SaturatingInt64(double v);

// Stops the program on an internal fault with the given message (exit status 2).
[[noreturn]] void FatalFault(const std::string& message);

// ---------------------------------------------------------------------------------------------
// Distributions and rows.

// Errors of the YAML decoders for a node of the wrong form, as the strict decoder gathers
// them: each entry begins with "line N: ". The loader merges the entries into its own list.
struct YAMLTypeError {
  std::vector<std::string> Errors;
  std::string Error() const;  // "yaml: unmarshal errors:\n  " + entries joined the same way
};

// A map from value text to probability. Used for a taxonomy's distribution. An empty map
// stands for an absent distribution.
struct CategoricalDistribution : std::map<std::string, double> {
  using std::map<std::string, double>::map;

  // Normalises in place (see NormalizeDistribution), walking the values in key order; a tie
  // for the largest probability gives a deficit to the first such key. context names the
  // distribution in the records written to logger.
  void Normalize(std::string_view context, const log::Logger& logger);
  // A deep copy; an empty distribution copies to an empty (absent) one.
  CategoricalDistribution Clone() const { return *this; }
  // Decodes a YAML mapping of value to number. Integer and float scalars are taken as their
  // value; any other value (text, boolean, null, a collection) counts as 0. Merge keys
  // ("<<: *shared", or a list of such) fill in the values the mapping does not name itself.
  // A node of another shape, a key that is no scalar or a key given twice fails with a
  // YAMLTypeError; a merge of something that is no mapping fails with a plain error. On
  // failure the distribution is left unchanged.
  Status UnmarshalYAML(const yaml::Node& node);
};

// A map from a parent taxonomy value to a distribution. Used for nested distributions.
struct ConditionalDistributions : std::map<std::string, CategoricalDistribution> {
  using std::map<std::string, CategoricalDistribution>::map;
  // A deep copy; empty inner distributions stay empty (absent).
  ConditionalDistributions Clone() const { return *this; }
};

// One row of probabilities.
struct ProbabilityDistribution : std::vector<double> {
  using std::vector<double>::vector;

  // Warns about anomalies and normalises the row in place (see NormalizeDistribution).
  // context names the row in the records written to logger.
  void Normalize(std::string_view context, const log::Logger& logger);
  // A deep copy; an empty row copies to an empty (absent) one.
  ProbabilityDistribution Clone() const { return *this; }
  // Decodes a YAML sequence of numbers, with the scalar rules of CategoricalDistribution.
  // A node of another shape fails with a YAMLTypeError and leaves the row unchanged.
  Status UnmarshalYAML(const yaml::Node& node);
};

// The normalised copy of probs, or none when probs is empty or already sums to 1 within
// 1e-9. A sum above 1 divides every entry by the sum; a deficit (a sum of 0 included) is
// added to the largest entry, the first of equal largest entries.
std::optional<std::vector<double>> NormalizeDistribution(std::span<const double> probs);

// An error naming the first negative entry (-Inf included), scanning from the start; when no
// entry is negative, one naming the first NaN or +Inf; nothing when every entry is a finite
// number >= 0.
Status CheckNonNegative(std::span<const double> probs, std::string_view context);

// Warns logger about a row that is far from summing to 1 or that has a single non-zero
// entry among several. Changes nothing.
void warnDistributionAnomalies(std::span<const double> probs, std::string_view context,
                               const log::Logger& logger);

// Probability rows held as one flat array with a stride: row i takes Stride() entries from
// position i * Stride(), of which its first Width(i) are its columns. Rows are as wide as
// the widest row so far; a narrower one (an authored mistake validation reports) is padded
// with zeros but keeps its own width. Reading a row is two loads and allocates nothing.
class ProbabilityRows {
 public:
  ProbabilityRows() = default;
  // Row by row, for tests and hand-built records.
  ProbabilityRows(std::initializer_list<std::initializer_list<double>> rows);

  int64_t size() const { return static_cast<int64_t>(widths_.size()); }
  bool empty() const { return widths_.empty(); }
  int64_t Stride() const { return stride_; }
  // The columns of row i; i must be a position of the rows.
  int64_t Width(int64_t i) const { return widths_[static_cast<size_t>(i)]; }
  // Row i; i must be a position of the rows.
  std::span<const double> operator[](int64_t i) const {
    return {data_.data() + static_cast<size_t>(i * stride_), static_cast<size_t>(Width(i))};
  }
  // The whole array, padding included.
  std::span<const double> Flat() const { return data_; }

  // Appends one row (the loader, while building). A row wider than the stride re-strides the
  // array.
  void Append(std::span<const double> row);
  void Clear();

  friend bool operator==(const ProbabilityRows&, const ProbabilityRows&) = default;

  // Iteration over the rows, each a span.
  class Iterator {
   public:
    using value_type = std::span<const double>;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const ProbabilityRows* rows, int64_t i) : rows_(rows), i_(i) {}
    value_type operator*() const { return (*rows_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++i_;
      return old;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    const ProbabilityRows* rows_ = nullptr;
    int64_t i_ = 0;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, size()); }

 private:
  std::vector<double> data_;     // size() * stride_ entries
  std::vector<int64_t> widths_;  // per row
  int64_t stride_ = 0;
};

// The probability rows of a state, a handler block or a policy. In the dense form (no age
// keys) row i belongs to age i and the last row to every greater age; in the sparse form row
// i belongs to the ages from AgeKeys[i] up to the next key.
struct AgeMatrix {
  ProbabilityRows Rows;                           // normalised, one flat array
  std::vector<int64_t> AgeKeys;                   // sparse form only: first 0, strictly increasing
  std::vector<ProbabilityDistribution> Authored;  // the rows as written

  int64_t Len() const { return Rows.size(); }
  bool Empty() const { return Rows.empty(); }
  bool Sparse() const { return !AgeKeys.empty(); }

  // The row that applies at an age, with its index; (-1, empty) when there are no rows.
  // Sparse: the last key not above the age (index 0 for an age below the first key).
  // Dense: the age clamped to 0 .. Len()-1. The index never passes the last row. Allocates
  // nothing.
  std::pair<int64_t, std::span<const double>> RowForAge(int64_t age) const;

  // Sparse: the i-th age key, or -1 when i is no position of AgeKeys. Dense: i itself.
  int64_t AgeKeyAt(int64_t i) const;

  // {"rows": [[...], ...], "age_keys": [...]} with "age_keys" left out when empty.
  void WriteJSON(json::Writer& w) const;
};

// ---------------------------------------------------------------------------------------------
// Value distributions.

enum class ValueDistKind : int {
  kNormal = 0,
  kUniform = 1,
  kExponential = 2,
};

// "normal", "uniform", "exponential"; "unknown" for any other number.
std::string_view String(ValueDistKind kind);

// The distribution an update may draw its value from. Only the members of its kind are
// meaningful.
struct ValueDistribution {
  ValueDistKind Kind = ValueDistKind::kNormal;
  double Mean = 0;  // normal
  double Std = 0;   // normal
  double Min = 0;   // uniform
  double Max = 0;   // uniform
  double Rate = 0;  // exponential

  // One draw, neither clamped nor rounded. A kind the loader does not accept stops the
  // program as an internal fault.
  double Sample() const;
  template <class Draws>
  double Sample(Draws& draws) const;
};

// ---------------------------------------------------------------------------------------------
// Dwell.

enum class DwellKind : int {
  kFixed = 0,
  kUniform = 1,
  kNormal = 2,
  kExponential = 3,
  kForever = 4,
};

// "fixed", "uniform", "normal", "exponential", "forever"; "unknown" for any other number.
std::string_view String(DwellKind kind);

// The number of turns a forever dwell waits.
inline constexpr int64_t kDwellForever = std::numeric_limits<int64_t>::max();

// How many turns an entity stays before it is due again.
struct DwellSpec {
  DwellKind Kind = DwellKind::kFixed;
  int64_t Value = 0;  // fixed
  int64_t Min = 0;    // uniform: lower bound; normal: floor
  int64_t Max = 0;    // uniform: upper bound; normal, exponential: ceiling when above 0
  double Mean = 0;    // normal, exponential
  double Std = 0;     // normal

  // A number of turns:
  //   fixed        Value
  //   uniform      uniform integer in [Min, Max]
  //   normal       round(N(0,1) * Std + Mean), halves away from zero, raised to Min, then
  //                lowered to Max when Max > 0
  //   exponential  ceil(Exp(1) * Mean), at least 1, then lowered to Max when Max > 0
  //   forever      kDwellForever
  //   other kinds  1
  // Draws too large for an int64 saturate (a huge or infinite mean reads as forever).
  int64_t Sample() const;
  template <class Draws>
  int64_t Sample(Draws& draws) const;

  // One object: "dist" (always), then "value", "min", "max", "mean", "stddev" for the kinds
  // that use them, each left out when 0.
  void WriteJSON(json::Writer& w) const;
  Result<std::string> MarshalJSON() const;
};

// ---------------------------------------------------------------------------------------------
// Implementation of the sampling templates.

template <class Draws>
double ValueDistribution::Sample(Draws& draws) const {
  switch (Kind) {
    case ValueDistKind::kNormal:
      return draws.NormFloat64() * Std + Mean;
    case ValueDistKind::kUniform:
      return Min + (Max - Min) * draws.Float64();
    case ValueDistKind::kExponential:
      return draws.ExpFloat64() / Rate;
  }
  FatalFault(Sprintf(
      "ValueDistribution.Sample: unhandled kind %d (%s); the loader should have rejected it",
      static_cast<int>(Kind), String(Kind)));
}

template <class Draws>
int64_t DwellSpec::Sample(Draws& draws) const {
  switch (Kind) {
    case DwellKind::kFixed:
      return Value;
    case DwellKind::kUniform: {
      // The loader guarantees 1 <= Min <= Max; stay defined if that was bypassed.
      if (Max <= Min) return Min;
      uint64_t span = static_cast<uint64_t>(Max) - static_cast<uint64_t>(Min) + 1;
      if (span == 0 || span > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        span = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
      }
      return static_cast<int64_t>(static_cast<uint64_t>(Min) +
                                  static_cast<uint64_t>(draws.Int63n(static_cast<int64_t>(span))));
    }
    case DwellKind::kNormal: {
      int64_t d = SaturatingInt64(std::round(draws.NormFloat64() * Std + Mean));
      if (d < Min) d = Min;
      if (Max > 0 && d > Max) d = Max;
      return d;
    }
    case DwellKind::kExponential: {
      int64_t d = SaturatingInt64(std::ceil(draws.ExpFloat64() * Mean));
      if (d <= 0) d = 1;
      if (Max > 0 && d > Max) d = Max;
      return d;
    }
    case DwellKind::kForever:
      return kDwellForever;
  }
  return 1;
}

}  // namespace fen::model
