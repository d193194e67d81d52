// The compiled records of what entities do: the events of a state, the conditions that
// guard events and handlers, the actions they carry out, and the handlers that answer
// messages; and the fixed words of the scenario language for action types, operators,
// strategies, timestamp triggers and decision names.
//
// The loader builds these records and fills the indices that start at -1 in its later
// passes; after loading they never change and every thread reads them without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/model/distribution.h"
#include "core/engine/model/runtime.h"

namespace fen::json {
class Writer;
}

namespace fen::model {

// A family member chosen by a key at run time, written family[prefix.key].
struct BracketExpr {
  FieldIdx FamilyBaseIdx = -1;  // the family's first member
  int64_t FamilySize = 0;       // the number of members
  // Where the key comes from: "self", or "payload." or "sender." followed by the key or
  // field name.
  std::string Source;
  // "self": the entity's own field holding the key; "payload.": the key's payload slot (-1
  // until the handler loader sets it); "sender.": -1.
  int64_t SourceIdx = -1;
  std::string CatalogName;  // the family's catalog; its entry row is the member number
};

// One reference followed by a path.
struct PathHop {
  int64_t RefSlotIdx = -1;        // the slot followed, in the entity type reached so far
  int64_t TargetMachineIdx = -1;  // the entity type that slot points to
};

// A field read or written through references: "self." followed by reference slot names and
// a terminal field (or reference slot) name.
struct PathExpr {
  std::string Raw;                // the path as written
  std::vector<PathHop> Hops;      // the references followed, in order
  model::FieldIdx FieldIdx = -1;  // the terminal field in the last hop's type; -1 at a slot
  int64_t RefSlotIdx = -1;        // the terminal reference slot, when the path ends at one
  ValueTypeEnum ValueType = ValueTypeEnum::kInt;  // the terminal field's value type

  // True when the path ends at a reference slot, so that an action writes a reference.
  bool IsRefTarget() const { return RefSlotIdx >= 0; }
};

// One test of a field (or payload key, bracket member or path) against a typed value.
struct Condition {
  // The tested field; for a bracket condition the family's first member; -1 for payload
  // and indirect-path conditions.
  FieldIdx Field = -1;
  model::Operator Operator;
  ValueTypeEnum ValueType = ValueTypeEnum::kInt;  // how the comparison value is held
  int64_t IntValue = 0;  // integers; for a taxonomy field the ValueIdx of the written value
  double FloatValue = 0;
  DimensionIdx DimValue = 0;  // interned in the configuration's registry
  std::optional<BracketExpr> Bracket;
  std::optional<PathExpr> Path;
  std::string ValueFromPayload;     // the payload key tested, in handler conditions
  int64_t PayloadIdx = -1;          // payload conditions: the key's slot, -1 until resolved
  TaxonomyIdx ExpectTaxonomy = -1;  // payload conditions: the key's kind code, -1 until resolved
  int64_t Lag = 0;                  // compare the value this many stepped turns ago; 0 for now
  FieldIdx HistBase = -1;           // the first history slot of the field when Lag > 0
  int64_t HistK = 0;                // the field's history depth when Lag > 0
};

// How one reference slot of an entity created by new_entity is filled. Exactly one source
// is set; the integer members the chosen source does not need stay -1.
struct ReferenceSpec {
  std::string BoundName;        // the entity bound under this name earlier in the action list
  bool SourceIsSender = false;  // the sender of the message being handled
  bool SourceIsSelf = false;    // the creating entity
  int64_t SourceRefIdx = -1;    // the entity held in this slot of the creating entity
  int64_t EntityIdx = -1;       // an entity of this type, optionally matched:
  FieldIdx MatchField = -1;     //   the creating entity's field the candidate's must equal
  int64_t MatchStateIdx = -1;   //   the state the candidate must be in
};

// A payload cell taken from the sending entity's own field when the message is sent.
struct PayloadSelfRef {
  int64_t PayloadSlot = -1;
  model::FieldIdx FieldIdx = -1;
  // The payload kind code of the copied value: PayloadKindDimension for a dimension field,
  // the field's taxonomy for a taxonomy field, else -1.
  TaxonomyIdx Taxonomy = -1;
};

// The update_reference action as written, kept on the emit_message action it became.
struct AuthoredUpdateRef {
  std::string Target;
  std::string Field;
  std::string Operator;
  Scalar Value;
};

// {"target": ..., "field": ..., "operator": ..., "value": ...}; "operator" is left out when
// empty and "value" when absent.
void WriteJSON(json::Writer& w, const AuthoredUpdateRef& ref);

// One action of an event or handler. Every index starts at -1 (none).
struct Action {
  std::string Type;       // the action type word; "update_within_state" is stored as "update"
  int64_t StateIdx = -1;  // transition: target state; new_entity: the created entity's state
  std::shared_ptr<DwellSpec> Dwell;  // set_next_wake: the dwell drawn for the next wake
  // update, aggregate: the written field; for a bracket target or apply all the family's
  // first member; -1 when the target is a path or no field is named.
  FieldIdx Field = -1;
  std::string Operator;  // update: "set", "add" or "subtract"
  // update, set_next_wake: the literal value (a DimensionIdx for dimension fields); for
  // value_from_payload or value_from_sender the key or field name as text until resolved;
  // none when the value comes from a distribution.
  Scalar Value;
  int64_t EntityIdx = -1;       // new_entity: the type created; set_reference: the type searched
  int64_t ReferenceIdx = -1;    // set_reference: the slot written
  FieldIdx MatchField = -1;     // set_reference: own field a candidate's same-named field equals
  int64_t MatchStateIdx = -1;   // set_reference: the state a candidate must be in
  bool SourceIsSender = false;  // set_reference: the slot takes the sender
  int64_t TargetRefIdx = -1;    // emit_message: the slot whose entity receives the message
  bool TargetIsSender = false;  // emit_message: the message goes back to the sender
  model::MessageIdx MessageIdx = -1;  // emit_message, for_each: the message sent
  // emit_message, for_each: the literal payload in the message's key order.
  std::vector<PayloadValue> Payload;
  std::vector<PayloadSelfRef> PayloadSelfRefs;  // cells taken from the sender's fields
  int64_t PayloadIdx = -1;        // update, set_next_wake: the slot read by value_from_payload
  FieldIdx ValueFromSender = -1;  // update, set_next_wake: the sender's field read
  std::map<int64_t, ReferenceSpec> References;  // new_entity: by slot index in the created type
  int64_t Delay = 0;                   // emit_message, for_each: turns before delivery; 0 or more
  std::optional<BracketExpr> Bracket;  // update: the written member is chosen at run time
  std::optional<PathExpr> Path;        // update, set_reference, set_next_wake: through references
  std::optional<PathExpr> ValuePath;   // set_reference: the stored entity read through references
  bool ApplyAll = false;               // update: applied to every member of the family
  SpawnVisibility Visibility = SpawnVisibility::kDeferred;  // new_entity
  std::string BindName;        // new_entity: name for later reference specs of the same list
  int64_t CollectionIdx = -1;  // for_each, aggregate: the collection slot walked
  FieldIdx ChildField = -1;    // aggregate: the member field folded, in the member type
  std::string AggOp;           // aggregate: "sum", "count", "max" or "min"
  std::optional<ValueDistribution> ValueDist;  // update: the value is drawn from this
  std::optional<model::AuthoredUpdateRef> AuthoredUpdateRef;  // emit_message made by desugaring
};

// A named transition candidate of a state.
struct Event {
  std::string Name;                                    // unique within its state
  std::vector<std::shared_ptr<Condition>> Conditions;  // all must hold
  std::vector<std::shared_ptr<Action>> Actions;        // carried out in order
};

// One handler of a message.
struct Handler {
  std::string Name;
  std::vector<std::shared_ptr<Condition>> Conditions;
  std::vector<std::shared_ptr<Action>> Actions;
  model::MessageIdx MessageIdx = -1;  // the handled message
  bool Synthetic = false;             // made by the loader when it rewrote an update_reference
};

// The handlers of one message on an entity type or one state.
struct MessagesAccepted {
  std::string Message;  // the message name
  model::MessageIdx MessageIdx = -1;
  model::SelectorKind SelectorKind = model::SelectorKind::kUnset;  // how a handler is chosen
  std::vector<std::shared_ptr<Handler>> Handlers;                  // in written order
  AgeMatrix Probabilities;  // handler probability rows for the probabilistic selectors
  bool Synthetic = false;   // made by the loader when it rewrote an update_reference
};

// A payload condition whose typing waits until every message's payload keys are known.
struct PendingPayloadCondition {
  std::shared_ptr<Condition> Cond;
  std::string MessageName;  // the handled message
  Scalar RawValue;          // the comparison value as written
};

// ---------------------------------------------------------------------------------------------
// The scenario vocabulary. The order of each table is the order in which the editor offers
// the words; membership tests are exact, case-sensitive text equality.

template <size_t N>
struct WordSet {
  std::array<std::string_view, N> words;

  constexpr bool contains(std::string_view w) const {
    for (std::string_view x : words) {
      if (x == w) return true;
    }
    return false;
  }
  constexpr size_t size() const { return N; }
  constexpr auto begin() const { return words.begin(); }
  constexpr auto end() const { return words.end(); }
};

template <class V, size_t N>
struct WordMap {
  std::array<std::pair<std::string_view, V>, N> entries;

  constexpr std::optional<V> find(std::string_view w) const {
    for (const auto& [k, v] : entries) {
      if (k == w) return v;
    }
    return std::nullopt;
  }
  constexpr bool contains(std::string_view w) const { return find(w).has_value(); }
  constexpr size_t size() const { return N; }
};

inline constexpr std::array<std::string_view, 9> ActionTypes{
    "transition",    "update",   "new_entity", "set_reference", "emit_message",
    "set_next_wake", "for_each", "aggregate",  "passivate"};
inline constexpr std::array<std::string_view, 4> ConditionOperators{"is", "is_not", "atLeast",
                                                                    "atMost"};
inline constexpr std::array<std::string_view, 2> DimensionConditionOperators{"is", "is_not"};
inline constexpr std::array<std::string_view, 3> UpdateOperators{"set", "add", "subtract"};
inline constexpr std::array<std::string_view, 6> FieldStrategies{
    "default", "random", "faker", "inherit", "from_catalog", "asset"};
inline constexpr std::array<std::string_view, 2> TimestampTriggers{"create", "enter"};

namespace vocabulary_internal {
template <size_t N, size_t M>
constexpr WordSet<N + M> Concat(const std::array<std::string_view, N>& a,
                                const std::array<std::string_view, M>& b) {
  WordSet<N + M> out{};
  for (size_t i = 0; i < N; ++i) out.words[i] = a[i];
  for (size_t i = 0; i < M; ++i) out.words[N + i] = b[i];
  return out;
}
}  // namespace vocabulary_internal

// The action types the converter accepts: the nine ActionTypes and "update_within_state".
inline constexpr WordSet<10> knownActionTypes = vocabulary_internal::Concat(
    ActionTypes, std::array<std::string_view, 1>{"update_within_state"});
// Operators of conditions on integer and taxonomy fields and on numeric payload keys.
inline constexpr WordSet<4> intOperators{ConditionOperators};
// Operators of conditions on float fields.
inline constexpr WordSet<4> floatOperators{ConditionOperators};
// Operators of conditions on dimension fields.
inline constexpr WordSet<2> dimensionOperators{DimensionConditionOperators};
// Decision words naming a selector, for states and handler blocks.
inline constexpr WordMap<SelectorKind, 3> selectorKindByName{{{
    {"first_valid_wins", SelectorKind::kFirstValidWins},
    {"probabilistic_with_stay", SelectorKind::kProbabilisticWithStay},
    {"stayless_probabilistic", SelectorKind::kStaylessProbabilistic},
}}};

}  // namespace fen::model
