/*
 * Decodes, checks, normalises and writes probability records, and ties their samplers to the
 * process-wide generator. Decoding only reads numbers; CheckNonNegative belongs before Normalize,
 * which warns about a row and rescales it but refuses nothing. Rows are then held in
 * ProbabilityRows, one flat array from which AgeMatrix picks the row for an age. The YAML decoders
 * build a local value and move it into place last, so a failed decode leaves the target as it was.
 * The sampling formulas are templates in the header; the Sample functions here only supply
 * ProcessDraws.
 */
#include "core/engine/model/distribution.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <unordered_map>

#include "platform/json/json.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/yaml/yaml.h"

namespace fen::model {

// ---------------------------------------------------------------------------------------------
// Draws, conversions, faults.

double ProcessDraws::Float64() const { return random::Float64(); }
double ProcessDraws::NormFloat64() const { return random::NormFloat64(); }
double ProcessDraws::ExpFloat64() const { return random::ExpFloat64(); }
// n must be above 0. The uniform dwell sampler ensures this by returning early when Max <= Min and
// by capping its span at the largest int64.
int64_t ProcessDraws::Int63n(int64_t n) const { return random::Int63n(n); }

int64_t SaturatingInt64(double v) {
  constexpr double kTwo63 = 9223372036854775808.0;  // 2^63, exact in a double
  // NaN fails both comparisons below and would reach the cast, which is undefined for a value no
  // int64 can hold.
  if (std::isnan(v)) return 0;
  // The largest int64, 2^63 - 1, has no exact double, so the test is against 2^63 itself and
  // includes it.
  if (v >= kTwo63) return std::numeric_limits<int64_t>::max();
  // Strictly below: -2^63 is a valid int64 and may go through the cast.
  if (v < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

void FatalFault(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // Ends the process without running destructors or exit handlers, so objects that other threads
  // may still be using are not torn down. Nothing is flushed on this path either, hence the
  // explicit flush above.
  std::_Exit(2);
}

// ---------------------------------------------------------------------------------------------
// Normalisation and checks.

std::optional<std::vector<double>> NormalizeDistribution(std::span<const double> probs) {
  // No result means "leave the values as they are", here and for a sum that is already close
  // enough to 1.
  if (probs.empty()) return std::nullopt;
  double sum = 0;
  for (double p : probs) sum += p;
  // The band absorbs rounding, so a row such as ten times 0.1 keeps its exact values.
  if (sum > 0.999999999 && sum < 1.000000001) return std::nullopt;

  std::vector<double> out(probs.begin(), probs.end());
  // For example, {1e308, 1.5e308} sums to +Inf. Dividing by the largest gives about {0.667, 1}
  // with sum 1.667, and the division below then gives {0.4, 0.6}. A row holding a real +Inf does
  // not take this path.
  if (std::isinf(sum) &&
      std::all_of(out.begin(), out.end(), [](double p) { return std::isfinite(p); })) {
    // Finite entries whose sum overflows: scale by the largest first so the division below
    // keeps their proportions instead of turning every entry into 0.
    double largest = *std::max_element(out.begin(), out.end());
    sum = 0;
    for (double& p : out) {
      p /= largest;
      sum += p;
    }
  }
  // A surplus keeps proportions: {2, 1, 1} becomes {0.5, 0.25, 0.25}.
  if (sum > 1) {
    for (double& p : out) p /= sum;
  } else {
    // A deficit goes to one entry and leaves the others alone: {0.2, 0.5, 0.1} lacks 0.2 and
    // becomes {0.2, 0.7, 0.1}. The strict comparison picks the first of equals, so {0, 0} becomes
    // {1, 0}.
    size_t best = 0;
    for (size_t i = 1; i < out.size(); ++i) {
      if (out[i] > out[best]) best = i;
    }
    out[best] += 1 - sum;
  }
  return out;
}

Status CheckNonNegative(std::span<const double> probs, std::string_view context) {
  // The first negative entry (-Inf included) wins; only a row with none is then checked for
  // NaN and +Inf, which no normalisation can turn into probabilities.
  for (size_t i = 0; i < probs.size(); ++i) {
    // NaN compares false here and waits for the second loop, so {NaN, -1} reports entry 1. Entries
    // are counted from 0.
    if (probs[i] < 0) {
      return Fail(Errorf("%s: entry %d is negative (%g); probabilities must be >= 0", context, i,
                         probs[i]));
    }
  }
  for (size_t i = 0; i < probs.size(); ++i) {
    if (!std::isfinite(probs[i])) {
      return Fail(Errorf("%s: entry %d is not a finite number (%g); probabilities must be finite",
                         context, i, probs[i]));
    }
  }
  return Ok();
}

void warnDistributionAnomalies(std::span<const double> probs, std::string_view context,
                               const log::Logger& logger) {
  if (probs.empty()) return;
  // Much wider than the 1e-9 band of NormalizeDistribution: a sum of 0.995 is corrected with only
  // a debug record, a sum of 0.95 also gets this warning.
  constexpr double kThreshold = 0.01;
  double sum = 0;
  int64_t non_zero = 0;
  int64_t column = -1;
  for (size_t i = 0; i < probs.size(); ++i) {
    sum += probs[i];
    if (probs[i] != 0) {
      ++non_zero;
      // Holds the last non-zero position, which is the one sought whenever non_zero is 1, the only
      // case that reads it.
      column = static_cast<int64_t>(i);
    }
  }
  // Written as a negated <= so that a NaN sum, for which each comparison is false, also warns.
  if (!(std::fabs(sum - 1) <= kThreshold)) {
    logger.Warn("distribution sum deviates from 1.0; will be renormalized", "context", context,
                "sum", sum, "threshold", kThreshold);
  }
  // A row with one column has no other outcome to lose, so it is not reported.
  if (probs.size() > 1 && non_zero == 1) {
    logger.Warn("degenerate distribution normalizes to a single outcome", "context", context,
                "column", column);
  }
}

void ProbabilityDistribution::Normalize(std::string_view context, const log::Logger& logger) {
  // Must see the values before they change; afterwards the sum would look right and the warning
  // would be lost.
  warnDistributionAnomalies(*this, context, logger);
  std::optional<std::vector<double>> out = NormalizeDistribution(*this);
  if (!out) return;
  logger.Debug("normalizing probability distribution", "state", context);
  // The result has as many entries as the row, so the values are overwritten in place without
  // reallocating.
  std::copy(out->begin(), out->end(), begin());
}

void CategoricalDistribution::Normalize(std::string_view context, const log::Logger& logger) {
  std::vector<double> values;
  values.reserve(size());
  for (const auto& entry : *this) values.push_back(entry.second);
  warnDistributionAnomalies(values, context, logger);
  std::optional<std::vector<double>> out = NormalizeDistribution(values);
  if (!out) return;
  logger.Debug("normalizing categorical distribution", "name", context);
  size_t i = 0;
  // Relies on the map being walked in the same key order as when values was filled. No key is
  // added or removed in between, so position i still belongs to the same entry.
  for (auto& entry : *this) entry.second = (*out)[i++];
}

// ---------------------------------------------------------------------------------------------
// YAML decoding.

std::string YAMLTypeError::Error() const {
  std::string text = "yaml: unmarshal errors:";
  for (const std::string& e : Errors) {
    text += "\n  ";
    text += e;
  }
  return text;
}

namespace {

std::string CannotUnmarshal(const yaml::Node& n, std::string_view into) {
  std::string_view tag = n.tag;
  // A node without a tag is described by the standard tag for its kind, so the message still names
  // what was found.
  if (tag.empty()) {
    tag = n.kind == yaml::Kind::kSequence  ? yaml::kSeqTag
          : n.kind == yaml::Kind::kMapping ? yaml::kMapTag
                                           : yaml::kStrTag;
  }
  return yaml::CannotUnmarshalText(n, tag, into);
}

// The number a YAML value stands for in a probability: integers and floats as their value,
// anything else 0.
double NumberOf(const yaml::Node* n) {
  if (n == nullptr) return 0;
  n = n->Resolve();
  if (n == nullptr || n->kind != yaml::Kind::kScalar) return 0;
  if (n->tag == yaml::kIntTag) {
    // Tried from narrow to wide: a number from 2^63 up does not fit the signed parse, and one from
    // 2^64 up fits neither integer, so it is read as a double with some loss of precision.
    if (Result<int64_t> i = ParseInt(n->value, 0, 64)) return static_cast<double>(*i);
    if (Result<uint64_t> u = ParseUint(n->value, 0, 64)) return static_cast<double>(*u);
    if (Result<double> f = ParseFloat(n->value, 64)) return *f;
    return 0;
  }
  if (n->tag == yaml::kFloatTag) {
    // Infinity and NaN are let through as values; CheckNonNegative is the one that refuses them.
    if (std::optional<double> special = yaml::SpecialFloat(n->value)) return *special;
    if (Result<double> f = ParseFloat(n->value, 64)) return *f;
    return 0;
  }
  // A quoted number is tagged as text, so "0.5" in quotes counts as 0 with no error.
  return 0;
}

}  // namespace

Status ProbabilityDistribution::UnmarshalYAML(const yaml::Node& node) {
  const yaml::Node* n = node.Resolve();
  // A null empties the row and succeeds, which reads as an absent distribution.
  if (n->IsNullScalar()) {
    clear();
    return Ok();
  }
  if (n->kind != yaml::Kind::kSequence) {
    return Fail(Error::Typed(YAMLTypeError{{CannotUnmarshal(*n, "[]float64")}}));
  }
  ProbabilityDistribution row;
  row.reserve(n->content.size());
  // An item that is no number still takes its place as 0, so later columns do not shift.
  for (const yaml::Node* item : n->content) row.push_back(NumberOf(item));
  *this = std::move(row);
  return Ok();
}

namespace {

// Reports the problems of mapping m's own keys (a key that is no scalar, a key given twice)
// and then those of every mapping its merges bring in, nested merges too. A merge value that
// is no mapping (or list of mappings) stops the decode with the returned error.
Error CheckKeys(const yaml::Node& m, YAMLTypeError& problems, int depth) {
  // The keys are views into the node texts, so the map must not outlive the tree; it lives only
  // for this call.
  std::unordered_map<std::string_view, int> first_line;  // key text -> line of its first use
  const yaml::NodeList& c = m.content;
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    const yaml::Node* raw_key = c[i];
    if (yaml::IsMergeKey(*raw_key)) continue;
    if (raw_key->Resolve()->kind != yaml::Kind::kScalar) {
      problems.Errors.push_back(CannotUnmarshal(*raw_key->Resolve(), "string"));
      continue;
    }
    // The first use of a key stays in the map, so a third use also reports the line of the first.
    auto [it, inserted] = first_line.emplace(raw_key->value, raw_key->line);
    if (!inserted && raw_key->kind == yaml::Kind::kScalar) {
      problems.Errors.push_back(Sprintf("line %d: mapping key %s already defined at line %d",
                                        raw_key->line, Quote(raw_key->value), it->second));
    }
  }
  // Merges nest only through anchors, which cannot loop; the bound guards odd trees.
  if (depth >= 64) return Error();
  // A second pass, so problems of the mapping's own keys are listed ahead of those found in its
  // merge sources.
  for (size_t i = 0; i + 1 < c.size(); i += 2) {
    if (!yaml::IsMergeKey(*c[i])) continue;
    const yaml::Node* merge = c[i + 1];
    const Error want_map =
        NewError("yaml: map merge requires map or sequence of maps as the value");
    std::vector<const yaml::Node*> sources;
    const yaml::Node* target = merge->Resolve();
    if (target->kind == yaml::Kind::kMapping) {
      sources.push_back(target);
    } else if (merge->kind == yaml::Kind::kSequence) {
      // Tests the merge value itself and not what it resolves to: a list of sources has to be
      // written in place, and an alias to a list ends in the error below.
      for (const yaml::Node* item : merge->content) {
        const yaml::Node* source = item->Resolve();
        if (source->kind != yaml::Kind::kMapping) return want_map;
        sources.push_back(source);
      }
    } else {
      return want_map;
    }
    for (const yaml::Node* source : sources) {
      if (Error stop = CheckKeys(*source, problems, depth + 1)) return stop;
    }
  }
  // An empty error means only that the walk was not stopped; problems may still hold entries, and
  // the caller has to look at both.
  return Error();
}

// Reads the entries of mapping m into dist: its pairs after merging, so explicit keys win
// over merged ones and earlier merge sources over later ones. A key that is no scalar is
// skipped (CheckKeys reports it); a null key names the empty value.
void ReadEntries(const yaml::Node& m, CategoricalDistribution& dist) {
  for (const yaml::Pair& p : yaml::MergedPairs(m)) {
    const yaml::Node* key = p.key->Resolve();
    if (key->kind != yaml::Kind::kScalar) continue;
    std::string name = key->IsNullScalar() ? std::string() : std::string(key->value);
    // emplace keeps the first entry. A null key and an empty text key both give the empty name,
    // and the earlier of the two stays.
    dist.emplace(std::move(name), NumberOf(p.value));
  }
}

}  // namespace

Status CategoricalDistribution::UnmarshalYAML(const yaml::Node& node) {
  const yaml::Node* n = node.Resolve();
  if (n->IsNullScalar()) {
    clear();
    return Ok();
  }
  if (n->kind != yaml::Kind::kMapping) {
    return Fail(Error::Typed(YAMLTypeError{{CannotUnmarshal(*n, "map[string]float64")}}));
  }
  YAMLTypeError problems;
  // A stopping error wins over the gathered problems, which are then dropped. Checking comes
  // before reading because ReadEntries skips bad keys in silence.
  if (Error stop = CheckKeys(*n, problems, 0)) return Fail(stop);
  if (!problems.Errors.empty()) return Fail(Error::Typed(std::move(problems)));
  CategoricalDistribution dist;
  ReadEntries(*n, dist);
  *this = std::move(dist);
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Age matrices.

ProbabilityRows::ProbabilityRows(std::initializer_list<std::initializer_list<double>> rows) {
  for (std::initializer_list<double> row : rows)
    Append(std::span<const double>(row.begin(), row.size()));
}

// Trace: with the single row {1} the stride is 1. Appending {0.25, 0.75} first widens the array to
// {1, 0}, then adds the row, giving {1, 0, 0.25, 0.75} with widths 1 and 2. The row must not be a
// view of this same object, since its storage is replaced or may move before the copy.
void ProbabilityRows::Append(std::span<const double> row) {
  const auto width = static_cast<int64_t>(row.size());
  if (width > stride_) {
    std::vector<double> wider(widths_.size() * static_cast<size_t>(width), 0.0);
    for (size_t r = 0; r < widths_.size(); ++r) {
      std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(r * static_cast<size_t>(stride_)),
                  widths_[r],
                  wider.begin() + static_cast<std::ptrdiff_t>(r * static_cast<size_t>(width)));
    }
    data_ = std::move(wider);
    stride_ = width;
  }
  // Equals the row count times the stride, because every row takes a full stride. This is what
  // lets row i be found at i * stride_.
  const size_t at = data_.size();
  data_.resize(at + static_cast<size_t>(stride_), 0.0);
  std::copy(row.begin(), row.end(), data_.begin() + static_cast<std::ptrdiff_t>(at));
  widths_.push_back(width);
}

void ProbabilityRows::Clear() {
  data_.clear();
  widths_.clear();
  // Without this, new rows would still be padded to the old widest width.
  stride_ = 0;
}

std::pair<int64_t, std::span<const double>> AgeMatrix::RowForAge(int64_t age) const {
  if (Rows.empty()) return {-1, {}};
  int64_t last = Len() - 1;
  int64_t idx = 0;
  if (Sparse()) {
    for (size_t i = 0; i < AgeKeys.size(); ++i) {
      // Keys increase strictly, so the first one above the age ends the search. With keys {0, 10},
      // age 9 gives row 0, and ages 10 and 50 give row 1.
      if (AgeKeys[i] > age) break;
      idx = static_cast<int64_t>(i);
    }
  } else {
    // With three rows, age 7 uses row 2 and a negative age uses row 0.
    idx = std::clamp<int64_t>(age, 0, last);
  }
  // Matters for the sparse form, where a key list longer than the rows could otherwise point past
  // the last one.
  idx = std::min(idx, last);
  return {idx, Rows[idx]};
}

int64_t AgeMatrix::AgeKeyAt(int64_t i) const {
  if (!Sparse()) return i;
  if (i < 0 || i >= static_cast<int64_t>(AgeKeys.size())) return -1;
  return AgeKeys[static_cast<size_t>(i)];
}

void AgeMatrix::WriteJSON(json::Writer& w) const {
  w.BeginObject();
  w.Key("rows").BeginArray();
  // Each span has the row's own width, so the zeros that pad narrow rows are not written.
  for (std::span<const double> row : Rows) {
    w.BeginArray();
    for (double p : row) w.Float(p);
    w.EndArray();
  }
  w.EndArray();
  if (!AgeKeys.empty()) {
    w.Key("age_keys").BeginArray();
    for (int64_t k : AgeKeys) w.Int(k);
    w.EndArray();
  }
  w.EndObject();
}

// ---------------------------------------------------------------------------------------------
// Value distributions and dwell.

std::string_view String(ValueDistKind kind) {
  switch (kind) {
    case ValueDistKind::kNormal:
      return "normal";
    case ValueDistKind::kUniform:
      return "uniform";
    case ValueDistKind::kExponential:
      return "exponential";
  }
  return "unknown";
}

double ValueDistribution::Sample() const {
  // ProcessDraws holds no state, so a fresh one continues the shared generator's sequence. It
  // needs a name because the template takes its source by non-const reference.
  ProcessDraws draws;
  return Sample(draws);
}

std::string_view String(DwellKind kind) {
  switch (kind) {
    case DwellKind::kFixed:
      return "fixed";
    case DwellKind::kUniform:
      return "uniform";
    case DwellKind::kNormal:
      return "normal";
    case DwellKind::kExponential:
      return "exponential";
    case DwellKind::kForever:
      return "forever";
  }
  return "unknown";
}

// A fixed or forever dwell takes no draw, and neither does a uniform one with Max <= Min, so these
// do not advance the generator.
int64_t DwellSpec::Sample() const {
  ProcessDraws draws;
  return Sample(draws);
}

void DwellSpec::WriteJSON(json::Writer& w) const {
  // Marks the members the kind uses, so a value left in an unrelated member is not written.
  bool value = false, min = false, max = false, mean = false, stddev = false;
  switch (Kind) {
    case DwellKind::kFixed:
      value = true;
      break;
    case DwellKind::kUniform:
      min = max = true;
      break;
    case DwellKind::kNormal:
      min = max = mean = stddev = true;
      break;
    case DwellKind::kExponential:
      max = mean = true;
      break;
    case DwellKind::kForever:
      break;
  }
  w.BeginObject();
  w.Key("dist").String(String(Kind));
  // Zero members are dropped even when the kind uses them. A normal dwell with Min 1, Max 0, Mean
  // 3 and Std 0.5 writes "dist", "min", "mean" and "stddev", with no "max", which fits Max 0
  // meaning no ceiling.
  if (value && Value != 0) w.Key("value").Int(Value);
  if (min && Min != 0) w.Key("min").Int(Min);
  if (max && Max != 0) w.Key("max").Int(Max);
  if (mean && Mean != 0) w.Key("mean").Float(Mean);
  if (stddev && Std != 0) w.Key("stddev").Float(Std);
  w.EndObject();
}

Result<std::string> DwellSpec::MarshalJSON() const {
  std::string out;
  json::Writer w(&out);
  WriteJSON(w);
  // The writer keeps its error until asked, so it is checked after the whole object; on failure
  // the partial text is discarded.
  if (w.error()) return Fail(w.error());
  return out;
}

}  // namespace fen::model
