/*
 * Gives the text, JSON and run-time forms of the model's values, and interns the texts of
 * dimension values. A value authored in a scenario is a Scalar, becomes a RunValue through
 * OfLiteral, and can go back to a Scalar for logs and views. Dimension values travel as index
 * numbers; the registry turns a text into its index, and DecodePayloadValue asks it for the text
 * again. The registry's map views strings held in its own deque, so strings are stored first and
 * indexed after.
 */
#include "core/engine/model/runtime.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "core/engine/model/config.h"
#include "core/engine/model/distribution.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::model {

// ---------------------------------------------------------------------------------------------
// Scalars.

std::string ToString(const Scalar& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          return FormatInt(x);
        } else if constexpr (std::is_same_v<T, double>) {
          return FormatFloat(x, 'f', 6);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else {
          // None, booleans and JSON values share this branch, so true gives the empty text, not
          // the word.
          return std::string();
        }
      },
      v);
}

void WriteScalarJSON(json::Writer& w, const Scalar& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, bool>) {
          w.Bool(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Float(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.String(x);
        } else {
          // Only the JSON pointer is left here, and it may be empty, so it is tested before being
          // dereferenced.
          if (x == nullptr) {
            w.Null();
          } else {
            json::WriteValue(w, *x);
          }
        }
      },
      v);
}

// ---------------------------------------------------------------------------------------------
// Run values.

RunValue RunValue::Text(std::string_view s) {
  RunValue v(Kind::kText);
  v.s_ = s.data();
  // Clamps before narrowing: a bare cast would wrap, and a text of 2^32 + 5 bytes would be cut to
  // 5.
  v.len_ = static_cast<uint32_t>(std::min<size_t>(s.size(), std::numeric_limits<uint32_t>::max()));
  return v;
}

RunValue RunValue::OfLiteral(const Scalar& s, bool dimension) {
  if (const auto* i = std::get_if<int64_t>(&s)) {
    if (!dimension) return Int(*i);
    // An interned index always fits the registry's 32 bits; anything else names no text.
    if (*i < 0 || *i > std::numeric_limits<int32_t>::max()) return RunValue();
    return Dimension(DimensionIdx(static_cast<int32_t>(*i)));
  }
  if (const auto* f = std::get_if<double>(&s)) return Float(*f);
  if (const auto* b = std::get_if<bool>(&s)) return Bool(*b);
  if (const auto* t = std::get_if<std::string>(&s)) return Text(*t);
  return RunValue();
}

Scalar RunValue::ToScalar() const {
  switch (kind_) {
    case Kind::kNone:
      return Scalar{};
    case Kind::kBool:
      return i_ != 0;
    // Both become a plain integer, so the scalar no longer shows which it was; OfLiteral needs its
    // dimension flag to restore a dimension.
    case Kind::kInt:
    case Kind::kDimension:
      return i_;
    case Kind::kFloat:
      return f_;
    case Kind::kText:
      return std::string(s_, len_);
  }
  return Scalar{};
}

bool operator==(const RunValue& a, const RunValue& b) {
  // The kind says which union member is live, so it is compared before any of them is read. It
  // also keeps Int(2) and Dimension(2) unequal.
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case RunValue::Kind::kNone:
      return true;
    case RunValue::Kind::kBool:
    case RunValue::Kind::kInt:
    case RunValue::Kind::kDimension:
      return a.i_ == b.i_;
    case RunValue::Kind::kFloat:
      // Comparing bits makes a NaN equal to an identical NaN and keeps 0.0 and -0.0 apart; == on
      // doubles does the opposite in both cases.
      return std::bit_cast<uint64_t>(a.f_) == std::bit_cast<uint64_t>(b.f_);
    case RunValue::Kind::kText:
      return a.AsText() == b.AsText();
  }
  return false;
}

std::string RunValue::String() const {
  switch (kind_) {
    case Kind::kNone:
      return "none";
    case Kind::kBool:
      return i_ != 0 ? "true" : "false";
    case Kind::kInt:
      return Sprintf("int %d", i_);
    case Kind::kFloat:
      return Sprintf("float %v", f_);
    case Kind::kDimension:
      return Sprintf("dimension %d", i_);
    case Kind::kText:
      return Sprintf("text %q", AsText());
  }
  return "none";
}

// ---------------------------------------------------------------------------------------------
// Enumerations.

std::string String(ClockMode v) {
  switch (v) {
    case ClockMode::kTick:
      return "tick";
    case ClockMode::kEvent:
      return "event";
  }
  return Sprintf("ClockMode(%d)", static_cast<int>(v));
}

std::string String(WorkMode v) {
  switch (v) {
    case WorkMode::kTurn:
      return "turn";
    case WorkMode::kFrame:
      return "frame";
    case WorkMode::kEvent:
      return "event";
  }
  return Sprintf("WorkMode(%d)", static_cast<int>(v));
}

std::string String(UpdateMode v) {
  switch (v) {
    case UpdateMode::kAsync:
      return "async";
    case UpdateMode::kSync:
      return "sync";
  }
  return Sprintf("UpdateMode(%d)", static_cast<int>(v));
}

std::string String(OrderMode v) {
  switch (v) {
    case OrderMode::kRandom:
      return "random";
    case OrderMode::kFixed:
      return "fixed";
  }
  return Sprintf("OrderMode(%d)", static_cast<int>(v));
}

std::string_view String(WakeQueueKind v) {
  switch (v) {
    case WakeQueueKind::kHeap:
      return "heap";
  }
  return "unknown";
}

std::string_view String(SelectorKind v) {
  switch (v) {
    case SelectorKind::kFirstValidWins:
      return "first_valid_wins";
    case SelectorKind::kProbabilisticWithStay:
      return "probabilistic_with_stay";
    case SelectorKind::kStaylessProbabilistic:
      return "stayless_probabilistic";
    case SelectorKind::kUnset:
      break;
  }
  return "unknown";
}

std::string String(OutcomeKind v) {
  switch (v) {
    case OutcomeKind::kStay:
      return "stay";
    case OutcomeKind::kStayAllFiltered:
      return "stay_all_filtered";
    case OutcomeKind::kStayNoEvent:
      return "stay_no_event";
    case OutcomeKind::kEventFired:
      return "event_fired";
    case OutcomeKind::kNoState:
      return "no_state";
  }
  return Sprintf("OutcomeKind(%d)", static_cast<int>(v));
}

// ---------------------------------------------------------------------------------------------
// Payload cells.

Scalar PayloadValue::AsInterface() const {
  switch (Kind) {
    case ValueTypeEnum::kFloat:
      return F;
    case ValueTypeEnum::kDimension:
      return static_cast<int64_t>(D.value());
    // Leaves the switch so that an integer cell and a cell of an unlisted kind both return I.
    case ValueTypeEnum::kInt:
      break;
  }
  return I;
}

Scalar Config::DecodePayloadValue(const PayloadValue& cell) const {
  // Dimension cells are settled here and never reach the taxonomy lookup, as their value is in D,
  // not I. Without a registry, or with an index it does not hold, the number is shown: 12 gives
  // dim#12.
  if (cell.Kind == ValueTypeEnum::kDimension) {
    if (Dimensions != nullptr) {
      if (std::optional<std::string_view> text = Dimensions->Resolve(cell.D)) {
        return std::string(*text);
      }
    }
    return Sprintf("dim#%d", cell.D);
  }
  // A taxonomy cell holds a value index in I, which is swapped for that value's text. If the
  // taxonomy or the value is not found, the cell falls through to its plain value.
  if (cell.Taxonomy != PayloadKindNumeric) {
    if (const TaxonomyDefinition* tax = TaxonomyAt(cell.Taxonomy)) {
      if (const std::string* value = tax->ValueAt(ValueIdx(cell.I))) return *value;
    }
  }
  return cell.AsInterface();
}

// ---------------------------------------------------------------------------------------------
// Dimension registry.

DimensionRegistry::DimensionRegistry() {
  // The string goes into the deque first because the map key is a view of it. It lands at position
  // 0, which kEmptyDimension names.
  values_.emplace_back();
  index_.emplace(values_.back(), kEmptyDimension);
}

// Only the strings are copied. Copying index_ too would leave its keys viewing the other
// registry's strings, which dangle once that registry is gone.
DimensionRegistry::DimensionRegistry(const DimensionRegistry& other) : values_(other.values_) {
  Rebuild();
}

DimensionRegistry& DimensionRegistry::operator=(const DimensionRegistry& other) {
  if (this != &other) {
    // From here until Rebuild clears it, index_ still views the strings being replaced, so nothing
    // may look a text up in between.
    values_ = other.values_;
    Rebuild();
  }
  return *this;
}

void DimensionRegistry::Rebuild() {
  index_.clear();
  index_.reserve(values_.size());
  for (size_t i = 0; i < values_.size(); ++i) {
    index_.emplace(values_[i], DimensionIdx(static_cast<int32_t>(i)));
  }
}

DimensionRegistry DimensionRegistry::FromValues(std::vector<std::string> values) {
  DimensionRegistry r;
  // Drops the empty text that the constructor put in, since the given list brings its own position
  // 0.
  r.values_.clear();
  r.index_.clear();
  r.index_.reserve(values.size());
  // All strings reach their final place before any view is taken. A short string usually keeps its
  // characters inside the object, so a view made before the move would not follow them.
  for (auto& v : values) r.values_.push_back(std::move(v));
  for (size_t i = 0; i < r.values_.size(); ++i) {
    r.index_.insert_or_assign(std::string_view(r.values_[i]), DimensionIdx(static_cast<int32_t>(i)));
  }
  return r;
}

DimensionIdx DimensionRegistry::Intern(std::string_view text) {
  if (auto it = index_.find(text); it != index_.end()) return it->second;
  if (values_.empty()) {
    // A blank registry behaves as if it held the empty text alone.
    values_.emplace_back();
    index_.emplace(values_.back(), kEmptyDimension);
    // The empty text was just stored; going on would store it again at 1.
    if (text.empty()) return kEmptyDimension;
  }
  // The new index is the current size, so the size must be checked before the cast below. The
  // highest index given out is 2147483646.
  if (values_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    FatalFault("BUG: dimension registry is full: no DimensionIdx is left for a new text");
  }
  const DimensionIdx idx(static_cast<int32_t>(values_.size()));
  values_.emplace_back(text);
  // The key views the stored string, not the caller's text, which may be gone after the call.
  index_.emplace(values_.back(), idx);
  return idx;
}

std::optional<std::string_view> DimensionRegistry::Resolve(DimensionIdx idx) const {
  if (idx.IsNone() || static_cast<size_t>(idx.value()) >= values_.size()) return std::nullopt;
  return std::string_view(values_[static_cast<size_t>(idx.value())]);
}

std::optional<DimensionIdx> DimensionRegistry::Lookup(std::string_view text) const {
  // Nothing is added on a miss, so a blank registry does not even find the empty text until Intern
  // has run.
  auto it = index_.find(text);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::shared_ptr<DimensionRegistry> NewDimensionRegistry() {
  return std::make_shared<DimensionRegistry>();
}

std::optional<DimensionIdx> Lookup(const DimensionRegistry* registry, std::string_view text) {
  if (registry == nullptr) return std::nullopt;
  return registry->Lookup(text);
}

DimensionRegistry Clone(const DimensionRegistry* registry) {
  if (registry == nullptr) return DimensionRegistry();
  return registry->Clone();
}

// ---------------------------------------------------------------------------------------------
// Filter types.

std::string_view FilterTypeOf(const Field& field) {
  // The order of the tests decides. A timestamp wins over all else, and a taxonomy field whose
  // value type is int must be caught before the switch, which would call it int.
  if (field.IsTimestamp) return "timestamp";
  if (!field.TaxonomyName.empty()) return "string";
  if (!field.CatalogName.empty()) {
    // Without an attribute name the value type is ignored, so an int catalog field gives string.
    // With one, a dimension attribute also ends as string.
    if (!field.CatalogAttr.empty() && field.ValueType == ValueTypeEnum::kInt) return "int";
    if (!field.CatalogAttr.empty() && field.ValueType == ValueTypeEnum::kFloat) return "float";
    return "string";
  }
  switch (field.ValueType) {
    case ValueTypeEnum::kInt:
      return "int";
    case ValueTypeEnum::kFloat:
      return "float";
    case ValueTypeEnum::kDimension:
      return "string";
  }
  return "";
}

}  // namespace fen::model
