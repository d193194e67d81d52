// The vocabulary every package passes around while a scenario runs: the index types of the
// compiled model, the scalar values authored in a scenario, the enumerations of the model
// with their text forms, entity handles, messages and their typed payload cells, condition
// results, and the registry of interned dimension texts. (Step results, which view the
// action records, are in event.h.)
//
// An enumeration with a text form declares String beside it, so fen::Sprintf prints that
// text for %v, %s and %q; one without a text form prints as its number.
//
// Everything here is a plain value. The only shared, growing structure is the
// DimensionRegistry, which has no lock: one thread at a time interns into it (the engine
// gives every partition its own Clone).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::model {

struct Action;
struct Config;
struct Field;

// ---------------------------------------------------------------------------------------------
// Index types. Every index is a position in a list that never changes order after loading;
// a negative index (always written -1) means none: no target, not resolved, not present.
//
// The named index types are distinct types, so that a slot index never passes where a field
// index belongs: an Index is made from its number only explicitly (FieldIdx{3}), gives it
// back with value(), compares only with its own kind, and a default one is none (-1).
// Entity types, states, reference slots, collection slots and payload slots are positions of
// their own kinds too, so a collection slot never passes where a reference slot belongs.

template <class Tag, class Rep = int64_t>
class Index {
 public:
  using rep_type = Rep;

  constexpr Index() = default;
  constexpr explicit Index(Rep v) : v_(v) {}

  constexpr Rep value() const { return v_; }
  // The position as a vector subscript; the index must not be none.
  constexpr size_t pos() const { return static_cast<size_t>(v_); }
  // True for a negative index: none.
  constexpr bool IsNone() const { return v_ < 0; }

  friend constexpr bool operator==(Index, Index) = default;
  friend constexpr auto operator<=>(Index, Index) = default;
  // The index n places further on (family members and history slots follow their base).
  friend constexpr Index operator+(Index a, Rep n) { return Index(static_cast<Rep>(a.v_ + n)); }
  // Printed as its number.
  friend FmtValue ToFmt(Index i) { return fen::ToFmt(i.v_); }
  template <class Stream>
  friend Stream& operator<<(Stream& os, Index i) requires requires {
    os << i.v_;
  }
  {
    os << i.v_;
    return os;
  }

 private:
  Rep v_ = -1;
};

struct FieldIdxTag {};
struct SlotIdxTag {};
struct TaxonomyIdxTag {};
struct ValueIdxTag {};
struct MessageIdxTag {};
struct PolicyTableIdxTag {};
struct CatalogIdxTag {};
struct DimensionIdxTag {};
struct EntityTypeIdxTag {};
struct MachineStateIdxTag {};
struct ReferenceSlotIdxTag {};
struct CollectionSlotIdxTag {};
struct PayloadSlotIdxTag {};

using FieldIdx = Index<FieldIdxTag>;                   // Fields of the entity type concerned
using SlotIdx = Index<SlotIdxTag>;                     // a field's column among its value type's
using TaxonomyIdx = Index<TaxonomyIdxTag>;             // TaxonomyNames of Config; a payload kind
using ValueIdx = Index<ValueIdxTag>;                   // Values of one taxonomy
using MessageIdx = Index<MessageIdxTag>;               // MessageNames of Config
using PolicyTableIdx = Index<PolicyTableIdxTag>;       // PolicyTables of Config
using CatalogIdx = Index<CatalogIdxTag>;               // a row of one catalog
using DimensionIdx = Index<DimensionIdxTag, int32_t>;  // the dimension registry
using EntityTypeIdx = Index<EntityTypeIdxTag>;         // StateMachines of Config
using MachineStateIdx = Index<MachineStateIdxTag>;     // States of one entity type
using ReferenceSlotIdx = Index<ReferenceSlotIdxTag>;   // ReferenceSlots of one entity type
using CollectionSlotIdx = Index<CollectionSlotIdxTag>;  // CollectionSlots of one entity type
using PayloadSlotIdx = Index<PayloadSlotIdxTag>;        // the payload keys of one message

// The sentinels.
inline constexpr FieldIdx kNoField{-1};
inline constexpr SlotIdx kNoSlot{-1};
inline constexpr TaxonomyIdx kNoTaxonomy{-1};
inline constexpr ValueIdx kNoValue{-1};
inline constexpr MessageIdx kNoMessage{-1};
inline constexpr PolicyTableIdx kNoPolicyTable{-1};
inline constexpr CatalogIdx kNoCatalogRow{-1};
inline constexpr DimensionIdx kNoDimension{-1};
inline constexpr DimensionIdx kEmptyDimension{0};  // the empty text, always index 0
inline constexpr EntityTypeIdx kNoEntityType{-1};
inline constexpr MachineStateIdx kNoState{-1};
inline constexpr ReferenceSlotIdx kNoReferenceSlot{-1};
inline constexpr CollectionSlotIdx kNoCollectionSlot{-1};
inline constexpr PayloadSlotIdx kNoPayloadSlot{-1};
// None for the plain integer positions that remain (a family, a bracket's source).
inline constexpr int64_t kNoIndex = -1;

// Payload kind codes: what a message payload key holds. A taxonomy index (0 or more) is a
// value of that taxonomy; the negative codes are these.
inline constexpr TaxonomyIdx PayloadKindNumeric{-1};    // a number
inline constexpr TaxonomyIdx PayloadKindUnseen{-2};     // not typed yet (only while loading)
inline constexpr TaxonomyIdx PayloadKindDimension{-3};  // free text interned as a dimension
// The code of a payload cell whose emit site does not send that key: no taxonomy, not
// numeric, not a dimension, so no condition or bracket reads the cell as a value. Never a
// key's kind in MessagePayloadDims.
inline constexpr TaxonomyIdx kPayloadCellAbsent{-4};

// The element of list at idx, or nullptr when idx is no position of it. Allocates nothing.
template <class T, class Tag, class Rep>
const T* At(const std::vector<T>& list, Index<Tag, Rep> idx) {
  const auto v = idx.value();
  if (v < 0 || static_cast<size_t>(v) >= list.size()) return nullptr;
  return &list[static_cast<size_t>(v)];
}
template <class T>
const T* At(const std::vector<T>& list, int64_t idx) {
  if (idx < 0 || static_cast<size_t>(idx) >= list.size()) return nullptr;
  return &list[static_cast<size_t>(idx)];
}

// ---------------------------------------------------------------------------------------------
// Scalars: a value as authored in the scenario or as shown in logs and views.
//
// The alternatives are none, a boolean, a 64-bit integer, a 64-bit float, a text, and a
// decoded JSON value for what a catalog entry may hold beyond plain scalars (a list, a nested
// object, or a number whose text fits neither an integer nor a float).
//
// Scalar(3) holds an integer, Scalar(2.5) a float, Scalar("x") a text. A dimension value is
// held as its DimensionIdx in the integer alternative.
using JSONValuePtr = std::shared_ptr<const json::Value>;
using Scalar = std::variant<std::monostate, bool, int64_t, double, std::string, JSONValuePtr>;

inline bool IsNone(const Scalar& v) { return std::holds_alternative<std::monostate>(v); }

// The text of a scalar: an integer in decimal, a float in fixed-point notation with six
// decimals (2.5 gives "2.500000"), a text as it is; anything else (none, a boolean, a JSON
// value) gives the empty text.
std::string ToString(const Scalar& v);

// Writes a scalar as one JSON value: none as null, a JSON value as it was decoded (numbers
// keep their text). A float that JSON cannot hold (NaN, infinities) fails the writer.
void WriteScalarJSON(json::Writer& w, const Scalar& v);

// ---------------------------------------------------------------------------------------------
// Run values: a value as the engine reads and writes it while it steps (an action's literal,
// a value read from a field, a payload cell or a sender, a condition's operand and the value
// it read).
//
// Unlike a Scalar, a run value tells a dimension index from an integer, so a write can decide
// from the value alone what an integer field or a dimension field does with it. It is sixteen
// bytes and trivially copyable: a text is a view of text held elsewhere (an action's literal
// in the Config), never a copy, and lives only as long as that text.
class RunValue {
 public:
  enum class Kind : uint8_t { kNone, kBool, kInt, kFloat, kDimension, kText };

  constexpr RunValue() = default;
  static constexpr RunValue Bool(bool b) {
    RunValue v(Kind::kBool);
    v.i_ = b ? 1 : 0;
    return v;
  }
  static constexpr RunValue Int(int64_t i) {
    RunValue v(Kind::kInt);
    v.i_ = i;
    return v;
  }
  static constexpr RunValue Float(double f) {
    RunValue v(Kind::kFloat);
    v.f_ = f;
    return v;
  }
  static constexpr RunValue Dimension(DimensionIdx d) {
    RunValue v(Kind::kDimension);
    v.i_ = d.value();
    return v;
  }
  // Views s, which must outlive the value and its copies; a text of 4 GiB or more is cut there.
  static RunValue Text(std::string_view s);
  // An authored literal: a boolean, an integer (a dimension index when dimension is set, as
  // the loader interns the literals of dimension fields), a float, or a text viewed in s;
  // none for none and for a JSON value.
  static RunValue OfLiteral(const Scalar& s, bool dimension);

  constexpr Kind kind() const { return kind_; }
  constexpr bool IsNone() const { return kind_ == Kind::kNone; }
  // The member of the value's kind; another kind gives 0, false or the empty text.
  constexpr bool AsBool() const { return kind_ == Kind::kBool && i_ != 0; }
  constexpr int64_t AsInt() const { return kind_ == Kind::kInt ? i_ : 0; }
  constexpr double AsFloat() const { return kind_ == Kind::kFloat ? f_ : 0; }
  constexpr DimensionIdx AsDimension() const {
    return kind_ == Kind::kDimension ? DimensionIdx(static_cast<int32_t>(i_)) : kEmptyDimension;
  }
  std::string_view AsText() const {
    return kind_ == Kind::kText ? std::string_view(s_, len_) : std::string_view();
  }
  // The value as logs and views show it: a dimension as its index number, a text copied,
  // none as none. Allocates only for a text.
  Scalar ToScalar() const;

  // Same kind and same value (texts by their characters, floats bit for bit).
  friend bool operator==(const RunValue& a, const RunValue& b);
  // "none", "true", "int 3", "float 2.5", "dimension 2", "text \"x\"": for test messages.
  std::string String() const;

 private:
  constexpr explicit RunValue(Kind k) : kind_(k) {}

  Kind kind_ = Kind::kNone;
  uint32_t len_ = 0;  // kText: the text's length
  union {
    int64_t i_ = 0;  // kBool, kInt, kDimension
    double f_;       // kFloat
    const char* s_;  // kText
  };
};
static_assert(sizeof(RunValue) == 16);
static_assert(std::is_trivially_copyable_v<RunValue>);

// ---------------------------------------------------------------------------------------------
// Enumerations. The number is what the records hold; String gives the text that logs,
// messages and views show.

// How a field's value is stored. No text form.
enum class ValueTypeEnum : int {
  kInt = 0,
  kFloat = 1,
  kDimension = 2,
};

// How new entities of a type come into being. No text form.
enum class SpawnStrategy : int {
  kSeedOnly = 0,
  kMinActive = 1,
  kProbability = 2,
};

// When an entity created by new_entity becomes visible. No text form.
enum class SpawnVisibility : int {
  kDeferred = 0,
  kInstant = 1,
};

enum class ClockMode : int {
  kTick = 0,
  kEvent = 1,
};

enum class WorkMode : int {
  kTurn = 0,
  kFrame = 1,
  kEvent = 2,
};

enum class UpdateMode : int {
  kAsync = 0,
  kSync = 1,
};

enum class OrderMode : int {
  kRandom = 0,
  kFixed = 1,
};

enum class WakeQueueKind : int {
  kHeap = 0,
};

// How one event (or handler) is chosen. 0 means not set.
enum class SelectorKind : int {
  kUnset = 0,
  kFirstValidWins = 1,
  kProbabilisticWithStay = 2,
  kStaylessProbabilistic = 3,
};

// The outcome of one entity step, as the decision log writes it.
enum class OutcomeKind : int {
  kStay = 0,
  kStayAllFiltered = 1,
  kStayNoEvent = 2,
  kEventFired = 3,
  kNoState = 4,
};

// "tick", "event"; any other number "ClockMode(%d)".
std::string String(ClockMode v);
// "turn", "frame", "event"; any other number "WorkMode(%d)".
std::string String(WorkMode v);
// "async", "sync"; any other number "UpdateMode(%d)".
std::string String(UpdateMode v);
// "random", "fixed"; any other number "OrderMode(%d)".
std::string String(OrderMode v);
// "heap"; any other number "unknown".
std::string_view String(WakeQueueKind v);
// "first_valid_wins", "probabilistic_with_stay", "stayless_probabilistic"; any other
// number, 0 included, "unknown".
std::string_view String(SelectorKind v);
// "stay", "stay_all_filtered", "stay_no_event", "event_fired", "no_state"; any other number
// "OutcomeKind(%d)".
std::string String(OutcomeKind v);

// True exactly for kEventFired.
inline bool Fired(OutcomeKind v) { return v == OutcomeKind::kEventFired; }

// ---------------------------------------------------------------------------------------------
// Entities and messages.

// The number of an entity within its type, counted from 1.
using EntityID = int64_t;
// The number of one message; the engine assigns it.
using MessageID = int64_t;

// The address of one entity in the entity store: its type's index and its row in that type's
// columns. A negative MachineIdx means no entity. A default handle is the empty handle; the
// handle {0, 0} addresses row 0 of entity type 0.
struct EntityHandle {
  EntityTypeIdx MachineIdx;  // none by default
  int64_t Row = 0;

  // True exactly when the handle addresses no entity.
  constexpr bool IsZero() const { return MachineIdx.IsNone(); }
  friend bool operator==(const EntityHandle&, const EntityHandle&) = default;
};

inline constexpr EntityHandle kNoEntity{};

// One typed payload cell of a message.
struct PayloadValue {
  ValueTypeEnum Kind = ValueTypeEnum::kInt;
  // The cell's payload kind code: a taxonomy index for an integer cell holding a value index
  // of it, PayloadKindNumeric for a number, PayloadKindDimension for a dimension cell.
  TaxonomyIdx Taxonomy = PayloadKindNumeric;
  int64_t I = 0;                     // integer cell
  double F = 0;                      // float cell
  DimensionIdx D = kEmptyDimension;  // dimension cell

  // The plain value: F for a float cell, D for a dimension cell, I for every other kind.
  Scalar AsInterface() const;
};

// A message in flight.
struct Message {
  MessageID ID = 0;
  MessageIdx NameIdx = kNoMessage;
  EntityHandle Sender;  // the empty handle when there is none
  // In the key order of the message's payload keys; may be shorter than the key list.
  std::vector<PayloadValue> Payload;
};

// ResolvedUpdate and StepResult, which view the action records, are in event.h.

// A condition operator, stored as its word ("is", "is_not", "atLeast", "atMost").
using Operator = std::string;

// One evaluated condition, for error reports and views. The texts view the shared Config
// (the tested field's name, the condition's operator word), so that an engine evaluating
// conditions builds no string; the operand and the value read are run values (none unless
// values were collected).
struct ConditionResult {
  std::string_view Field;
  std::string_view Operator;
  RunValue Expected;
  RunValue Actual;
  bool Passed = false;
};

// ---------------------------------------------------------------------------------------------
// Dimension registry.

// The interned texts of dimension values. Index 0 is always the empty text; indices are
// never reused or removed. Texts never move once interned, so a view returned by Resolve
// stays valid for the life of the registry, across later Interns.
//
// Copying makes an independent registry. A moved-from registry is blank (no texts at all);
// Intern sets a blank registry up with the empty text at 0 before anything else.
class DimensionRegistry {
 public:
  // A registry holding the empty text alone.
  DimensionRegistry();
  DimensionRegistry(const DimensionRegistry& other);
  DimensionRegistry& operator=(const DimensionRegistry& other);
  DimensionRegistry(DimensionRegistry&&) = default;
  DimensionRegistry& operator=(DimensionRegistry&&) = default;

  // The index of text, interning it first when it is new. Not for a shared registry.
  DimensionIdx Intern(std::string_view text);
  // The text at idx, or nothing when idx is not from 0 to Len() - 1.
  std::optional<std::string_view> Resolve(DimensionIdx idx) const;
  // The index of text, or nothing when it was never interned.
  std::optional<DimensionIdx> Lookup(std::string_view text) const;
  // The texts themselves, in index order (not a copy).
  const std::deque<std::string>& Values() const { return values_; }
  // The number of texts, the empty text included.
  int64_t Len() const { return static_cast<int64_t>(values_.size()); }
  // An independent copy.
  DimensionRegistry Clone() const { return *this; }
  // A registry holding exactly these texts in this order (a restore's saved table): a text
  // held twice maps to its later position; no text is the blank registry.
  static DimensionRegistry FromValues(std::vector<std::string> values);

 private:
  void Rebuild();
  std::deque<std::string> values_;  // a deque: interning never moves earlier texts
  std::unordered_map<std::string_view, DimensionIdx> index_;  // views into values_
};

// A new registry holding the empty text alone, to be shared by a Config.
std::shared_ptr<DimensionRegistry> NewDimensionRegistry();

// Lookup on a registry that may be absent (nullptr): an absent registry knows no text.
std::optional<DimensionIdx> Lookup(const DimensionRegistry* registry, std::string_view text);
// Clone of a registry that may be absent: an absent one clones to a registry holding the
// empty text alone.
DimensionRegistry Clone(const DimensionRegistry* registry);

// ---------------------------------------------------------------------------------------------
// Field filter types.

// The filter type the scenario view shows for a field: "timestamp" for a timestamp field;
// "string" for a taxonomy field; for a catalog field "int" or "float" when it copies an
// attribute of that value type, else "string"; otherwise by value type "int", "float",
// "string", or the empty text for any other value type.
std::string_view FilterTypeOf(const Field& field);

}  // namespace fen::model

template <class Tag, class Rep>
struct std::hash<fen::model::Index<Tag, Rep>> {
  size_t operator()(fen::model::Index<Tag, Rep> i) const noexcept {
    return std::hash<Rep>()(i.value());
  }
};
