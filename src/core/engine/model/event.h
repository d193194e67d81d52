// The compiled records of what entities do: the events of a state, the conditions that
// guard events and handlers, the actions they carry out, and the handlers that answer
// messages; the kinds their words resolve to; the step result that views them; and the fixed
// words of the scenario language for action types, operators, strategies, timestamp
// triggers and decision names.
//
// Conditions and actions are held by value in flat vectors of their event or handler;
// their rare parts (bracket, paths, dwell, value distribution) are shared const records.
// The loader builds these records and fills the indices that start at none in its later
// passes; after loading they never change and every thread reads them without a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/model/distribution.h"
#include "core/engine/model/runtime.h"
#include "core/engine/model/text.h"

namespace fen::json {
class Writer;
}

namespace fen::model {

// ---------------------------------------------------------------------------------------------
// Closed vocabularies, resolved once at load. Each keeps an "other" value for a word outside
// its table: the loader lets some of those through (a bracket condition's operator, an
// update's operator) for validation and the engine to judge, so every record that holds one
// of these keeps the authored word beside it for views, JSON and messages.

// The action type ("update_within_state" is an update).
enum class ActionKind : uint8_t {
  kTransition,
  kUpdate,
  kNewEntity,
  kSetReference,
  kEmitMessage,
  kSetNextWake,
  kForEach,
  kAggregate,
  kPassivate,
  kOther,
};
// The kind of an action type word: one of knownActionTypes, else kOther.
ActionKind ActionKindOf(std::string_view word);

// What the loader links for a kind of action, by name, in its later passes.
enum class ActionLinks : uint8_t {
  kNothing,     // update, emit_message, set_next_wake, passivate: linked elsewhere or not at all
  kState,       // transition: a state of its own machine
  kEntity,      // new_entity: a machine and a state of it, and the reference specs
  kReference,   // set_reference: a reference slot, a machine searched, match field and state
  kCollection,  // for_each, aggregate: a collection slot and what is read from its members
};

// One row per action kind: its word, what it links, whether it sends a message or creates an
// entity. Rows are in the order of ActionKind, so a kind's row is kActionKinds[kind].
struct ActionKindRow {
  ActionKind Kind;
  std::string_view Word;  // the canonical type word; empty for kOther
  ActionLinks Links;
  bool Sends;   // sends a message (emit_message, for_each)
  bool Spawns;  // creates an entity (new_entity)
};
inline constexpr std::array<ActionKindRow, 10> kActionKinds{{
    {ActionKind::kTransition, "transition", ActionLinks::kState, false, false},
    {ActionKind::kUpdate, "update", ActionLinks::kNothing, false, false},
    {ActionKind::kNewEntity, "new_entity", ActionLinks::kEntity, false, true},
    {ActionKind::kSetReference, "set_reference", ActionLinks::kReference, false, false},
    {ActionKind::kEmitMessage, "emit_message", ActionLinks::kNothing, true, false},
    {ActionKind::kSetNextWake, "set_next_wake", ActionLinks::kNothing, false, false},
    {ActionKind::kForEach, "for_each", ActionLinks::kCollection, true, false},
    {ActionKind::kAggregate, "aggregate", ActionLinks::kCollection, false, false},
    {ActionKind::kPassivate, "passivate", ActionLinks::kNothing, false, false},
    {ActionKind::kOther, "", ActionLinks::kNothing, false, false},
}};
static_assert(
    [] {
      for (size_t i = 0; i < kActionKinds.size(); ++i) {
        if (static_cast<size_t>(kActionKinds[i].Kind) != i) return false;
      }
      return true;
    }(),
    "kActionKinds rows follow the order of ActionKind");
// The row of a kind.
constexpr const ActionKindRow& RowOf(ActionKind kind) {
  return kActionKinds[static_cast<size_t>(kind)];
}
// The authoring action rewritten into an emit_message and a handler before conversion.
inline constexpr std::string_view kUpdateReferenceWord = "update_reference";
// The authored alias of update.
inline constexpr std::string_view kUpdateWithinStateWord = "update_within_state";

// A condition operator.
enum class CondOp : uint8_t { kIs, kIsNot, kAtLeast, kAtMost, kOther };
// "is", "is_not", "atLeast", "atMost"; any other word kOther.
CondOp CondOpOf(std::string_view word);
// The word of an operator; the empty text for kOther.
std::string_view WordOf(CondOp op);

// An update operator.
enum class UpdateOp : uint8_t { kSet, kAdd, kSubtract, kOther };
// "set", "add", "subtract"; any other word (the empty one included) kOther.
UpdateOp UpdateOpOf(std::string_view word);

// The fold of an aggregate action.
enum class Aggregation : uint8_t { kSum, kCount, kMax, kMin, kOther };
// "sum", "count", "max", "min"; any other word kOther.
Aggregation AggregationOf(std::string_view word);

// Where a bracket expression's key comes from.
enum class BracketSource : uint8_t { kSelf, kPayload, kSender, kOther };
// "self"; a source beginning "payload." or "sender."; anything else kOther.
BracketSource BracketSourceOf(std::string_view source);

// ---------------------------------------------------------------------------------------------
// Records.

// A family member chosen by a key at run time, written family[prefix.key].
struct BracketExpr {
  FieldIdx FamilyBaseIdx;  // the family's first member
  int64_t FamilySize = 0;  // the number of members
  // Where the key comes from: "self", or "payload." or "sender." followed by the key or
  // field name; SourceKind is its kind.
  std::string Source;
  BracketSource SourceKind = BracketSource::kOther;
  // "self": the entity's own field holding the key; "payload.": the key's payload slot (-1
  // until the handler loader sets it); "sender.": -1.
  int64_t SourceIdx = kNoIndex;
  std::string CatalogName;  // the family's catalog; its entry row is the member number

  // Sets Source and SourceKind together.
  void SetSource(std::string_view source) {
    Source = source;
    SourceKind = BracketSourceOf(source);
  }
};

// One reference followed by a path.
struct PathHop {
  ReferenceSlotIdx RefSlotIdx;     // the slot followed, in the entity type reached so far
  EntityTypeIdx TargetMachineIdx;  // the entity type that slot points to
};

// A field read or written through references: "self." followed by reference slot names and
// a terminal field (or reference slot) name.
struct PathExpr {
  std::string Raw;                // the path as written
  std::vector<PathHop> Hops;      // the references followed, in order
  model::FieldIdx FieldIdx;       // the terminal field in the last hop's type; none at a slot
  ReferenceSlotIdx RefSlotIdx;    // the terminal reference slot, when the path ends at one
  ValueTypeEnum ValueType = ValueTypeEnum::kInt;  // the terminal field's value type

  // True when the path ends at a reference slot, so that an action writes a reference.
  bool IsRefTarget() const { return !RefSlotIdx.IsNone(); }
};

// One test of a field (or payload key, bracket member or path) against a typed value. Held
// by value in the condition lists; the rare parts (bracket, path) are shared records.
struct Condition {
  // The tested field; for a bracket condition the family's first member; none for payload
  // and indirect-path conditions.
  FieldIdx Field;
  model::Operator Operator;                       // the operator as written
  CondOp OpKind = CondOp::kOther;                 // its kind
  ValueTypeEnum ValueType = ValueTypeEnum::kInt;  // how the comparison value is held
  int64_t IntValue = 0;  // integers; for a taxonomy field the ValueIdx of the written value
  double FloatValue = 0;
  DimensionIdx DimValue = kEmptyDimension;     // interned in the configuration's registry
  std::shared_ptr<const BracketExpr> Bracket;  // absent unless the member is chosen at run time
  std::shared_ptr<const PathExpr> Path;        // absent unless reached through references
  std::string ValueFromPayload;                // the payload key tested, in handler conditions
  PayloadSlotIdx PayloadIdx;      // payload conditions: the key's slot, none until resolved
  TaxonomyIdx ExpectTaxonomy;     // payload conditions: the key's kind code, none until resolved
  int64_t Lag = 0;                // compare the value this many stepped turns ago; 0 for now
  FieldIdx HistBase;              // the first history slot of the field when Lag > 0
  int64_t HistK = 0;              // the field's history depth when Lag > 0

  // Sets Operator and OpKind together; a word outside the operators is kept as written.
  void SetOperator(std::string_view word) {
    Operator = word;
    OpKind = CondOpOf(word);
  }
};

// How one reference slot of an entity created by new_entity is filled. Exactly one source
// is set; the integer members the chosen source does not need stay -1.
struct ReferenceSpec {
  std::string BoundName;             // the entity bound under this name earlier in the action list
  bool SourceIsSender = false;       // the sender of the message being handled
  bool SourceIsSelf = false;         // the creating entity
  ReferenceSlotIdx SourceRefIdx;     // the entity held in this slot of the creating entity
  EntityTypeIdx EntityIdx;           // an entity of this type, optionally matched:
  FieldIdx MatchField;               //   the creating entity's field the candidate's must equal
  MachineStateIdx MatchStateIdx;     //   the state the candidate must be in
};

// A payload cell taken from the sending entity's own field when the message is sent.
struct PayloadSelfRef {
  PayloadSlotIdx PayloadSlot;
  model::FieldIdx FieldIdx;
  // The payload kind code of the copied value: PayloadKindDimension for a dimension field,
  // the field's taxonomy for a taxonomy field, else PayloadKindNumeric.
  TaxonomyIdx Taxonomy = PayloadKindNumeric;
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

// One action of an event or handler, held by value in the action lists. Every index starts
// at none. The members the engine reads on every action come first; the rare optional parts
// (dwell, bracket, paths, value distribution, authored form) are shared records, absent
// when unused.
struct Action {
  ActionKind Kind = ActionKind::kOther;                     // the kind of Type
  UpdateOp OpKind = UpdateOp::kOther;                       // update: the kind of Operator
  Aggregation AggKind = Aggregation::kOther;                // aggregate: the kind of AggOp
  SpawnVisibility Visibility = SpawnVisibility::kDeferred;  // new_entity
  bool SourceIsSender = false;  // set_reference: the slot takes the sender
  bool TargetIsSender = false;  // emit_message: the message goes back to the sender
  bool ApplyAll = false;        // update: applied to every member of the family
  // update: Value holds a DimensionIdx number (the loader interned a dimension field's literal)
  bool ValueIsDimension = false;
  MachineStateIdx StateIdx;     // transition: target state; new_entity: the created entity's state
  // update, aggregate: the written field; for a bracket target or apply all the family's
  // first member; none when the target is a path or no field is named.
  FieldIdx Field;
  EntityTypeIdx EntityIdx;        // new_entity: the type created; set_reference: the type searched
  ReferenceSlotIdx ReferenceIdx;  // set_reference: the slot written
  FieldIdx MatchField;  // set_reference: own field a candidate's same-named field equals
  MachineStateIdx MatchStateIdx;     // set_reference: the state a candidate must be in
  ReferenceSlotIdx TargetRefIdx;     // emit_message: the slot whose entity receives the message
  model::MessageIdx MessageIdx;      // emit_message, for_each: the message sent
  PayloadSlotIdx PayloadIdx;         // update, set_next_wake: the slot read by value_from_payload
  FieldIdx ValueFromSender;          // update, set_next_wake: the sender's field read
  int64_t Delay = 0;                 // emit_message, for_each: turns before delivery; 0 or more
  CollectionSlotIdx CollectionIdx;   // for_each, aggregate: the collection slot walked
  FieldIdx ChildField;               // aggregate: the member field folded, in the member type
  // update, set_next_wake: the literal value (a DimensionIdx number for dimension fields);
  // for value_from_payload or value_from_sender the key or field name as text until
  // resolved; none when the value comes from a distribution.
  Scalar Value;
  Text Type;             // the action type word; "update_within_state" is stored as "update"
  Text Operator;         // update: "set", "add" or "subtract" as written
  Text AggOp;            // aggregate: "sum", "count", "max" or "min" as written
  // emit_message, for_each: the literal payload in the message's key order.
  std::vector<PayloadValue> Payload;
  std::vector<PayloadSelfRef> PayloadSelfRefs;  // cells taken from the sender's fields
  std::map<ReferenceSlotIdx, ReferenceSpec> References;  // new_entity: by slot of the created type
  Text BindName;  // new_entity: name for later reference specs of the same list
  std::shared_ptr<const DwellSpec> Dwell;      // set_next_wake: the dwell drawn for the next wake
  std::shared_ptr<const BracketExpr> Bracket;  // update: the written member is chosen at run time
  std::shared_ptr<const PathExpr> Path;  // update, set_reference, set_next_wake: through references
  std::shared_ptr<const PathExpr>
      ValuePath;  // set_reference: the stored entity read through references
  std::shared_ptr<const ValueDistribution> ValueDist;  // update: the value is drawn from this
  std::shared_ptr<const model::AuthoredUpdateRef>
      AuthoredUpdateRef;  // emit_message made by desugaring

  // Set a word and its kind together. SetType stores "update_within_state" as "update".
  void SetType(std::string_view word) {
    Kind = ActionKindOf(word);
    Type = Kind == ActionKind::kUpdate ? std::string_view("update") : word;
  }
  void SetOperator(std::string_view word) {
    Operator = word;
    OpKind = UpdateOpOf(word);
  }
  void SetAggOp(std::string_view word) {
    AggOp = word;
    AggKind = AggregationOf(word);
  }
};

// ---------------------------------------------------------------------------------------------
// Step records: conditions and actions as the engine reads them on every step, built at load
// beside the authored records (which stay for views, JSON and the dump) and in their order.
// They hold kinds, indices, typed values and views of the authored records' shared parts,
// so they live exactly as long as the records they were built from; the loader builds them
// once the records are final (BuildStepRecords), and copying an event or handler copies
// views of the original's parts.

// Where a condition reads the value it tests.
enum class CondSource : uint8_t {
  kField,    // a field of the entity; with Lag a history slot, with a bracket a family member
  kPayload,  // a key of the message being handled
  kPath,     // a field of an entity reached through references
};

// One condition, in 64 bytes: the operand in the three forms a comparison may take, positions
// held in 32 bits (read through the typed accessors), and one view: the bracket (field
// source), the path (path source) or the payload key (payload source).
struct StepCondition {
  CondOp Op = CondOp::kOther;
  CondSource Source = CondSource::kField;
  ValueTypeEnum Type = ValueTypeEnum::kInt;  // how the operand is held and the value read
  int64_t IntValue = 0;
  double FloatValue = 0;
  DimensionIdx DimValue = kEmptyDimension;

  // The tested field (for a bracket the family's first member); none for payload and path.
  FieldIdx Field() const { return FieldIdx(field_); }
  PayloadSlotIdx PayloadIdx() const { return PayloadSlotIdx(payloadSlot_); }
  TaxonomyIdx ExpectTaxonomy() const { return TaxonomyIdx(expectTaxonomy_); }
  int64_t Lag() const { return lag_; }
  FieldIdx HistBase() const { return FieldIdx(histBase_); }
  int64_t HistK() const { return histK_; }
  const BracketExpr* Bracket() const {
    return Source == CondSource::kField ? ref_.bracket : nullptr;
  }
  const PathExpr* Path() const { return Source == CondSource::kPath ? ref_.path : nullptr; }
  // The payload key tested; empty unless the source is the payload.
  std::string_view PayloadKey() const {
    return Source == CondSource::kPayload && ref_.key != nullptr ? std::string_view(*ref_.key)
                                                                 : std::string_view();
  }

  // The step form of c, viewing its bracket, path and payload key. Positions beyond 32 bits
  // (none the loader makes) become none.
  static StepCondition Of(const Condition& c);

 private:
  int32_t field_ = -1;
  int32_t payloadSlot_ = -1;
  int32_t expectTaxonomy_ = -1;
  int32_t lag_ = 0;
  int32_t histBase_ = -1;
  int32_t histK_ = 0;
  union Ref {
    const BracketExpr* bracket;
    const PathExpr* path;
    const std::string* key;
  } ref_{nullptr};
};
static_assert(sizeof(StepCondition) <= 64, "a condition stays within one cache line");
static_assert(std::is_trivially_copyable_v<StepCondition>);

// One action: its kind, the indices its kind reads, the literal as a run value, and views of
// the shared parts; the rare members (payload cells, creation references, bind name,
// operator word) are read through Authored.
struct StepAction {
  ActionKind Kind = ActionKind::kOther;
  UpdateOp Op = UpdateOp::kOther;         // update
  Aggregation Agg = Aggregation::kOther;  // aggregate
  bool Instant = false;                   // new_entity: visible at once
  bool SourceIsSender = false;            // set_reference
  bool TargetIsSender = false;            // emit_message
  bool ApplyAll = false;                  // update
  // update, set_next_wake: the literal; a dimension field's literal is a dimension index,
  // so the write can tell it from an integer.
  RunValue Literal;
  FieldIdx Field;                   // update, aggregate: the written field (a family's first)
  PayloadSlotIdx PayloadIdx;        // update, set_next_wake: the payload slot read
  FieldIdx ValueFromSender;         // update, set_next_wake: the sender's field read
  MachineStateIdx StateIdx;         // transition, new_entity
  EntityTypeIdx EntityIdx;          // new_entity, set_reference
  ReferenceSlotIdx ReferenceIdx;    // set_reference
  FieldIdx MatchField;              // set_reference
  MachineStateIdx MatchStateIdx;    // set_reference
  ReferenceSlotIdx TargetRefIdx;    // emit_message
  model::MessageIdx MessageIdx;     // emit_message, for_each
  int64_t Delay = 0;                // emit_message, for_each
  CollectionSlotIdx CollectionIdx;  // for_each, aggregate
  FieldIdx ChildField;              // aggregate
  const BracketExpr* Bracket = nullptr;
  const PathExpr* Path = nullptr;
  const PathExpr* ValuePath = nullptr;
  const DwellSpec* Dwell = nullptr;
  const ValueDistribution* ValueDist = nullptr;
  const Action* Authored = nullptr;  // the record this was built from

  // The step form of a, viewing its parts.
  static StepAction Of(const Action& a);
};
static_assert(sizeof(StepAction) <= 192);
static_assert(std::is_trivially_copyable_v<StepAction>);

// A named transition candidate of a state.
struct Event {
  std::string Name;                   // unique within its state
  std::vector<Condition> Conditions;  // all must hold
  std::vector<Action> Actions;        // carried out in order
  // The step forms of Conditions and Actions, in their order (BuildStepRecords).
  std::vector<StepCondition> StepConditions;
  std::vector<StepAction> StepActions;
};

// One handler of a message.
struct Handler {
  std::string Name;
  std::vector<Condition> Conditions;
  std::vector<Action> Actions;
  model::MessageIdx MessageIdx;  // the handled message
  bool Synthetic = false;        // made by the loader when it rewrote an update_reference
  // The step forms of Conditions and Actions, in their order (BuildStepRecords).
  std::vector<StepCondition> StepConditions;
  std::vector<StepAction> StepActions;
};

// The step forms of a list of conditions, in order. Allocates the list.
std::vector<StepCondition> StepConditionsOf(std::span<const Condition> conds);
// Rebuilds StepConditions and StepActions from the authored lists. Allocates them.
void BuildStepRecords(Event& ev);
void BuildStepRecords(Handler& h);

// The handlers of one message on an entity type or one state.
struct MessagesAccepted {
  std::string Message;  // the message name
  model::MessageIdx MessageIdx;
  model::SelectorKind SelectorKind = model::SelectorKind::kUnset;  // how a handler is chosen
  std::vector<Handler> Handlers;                                   // in written order
  AgeMatrix Probabilities;  // handler probability rows for the probabilistic selectors
  bool Synthetic = false;   // made by the loader when it rewrote an update_reference
};

// ---------------------------------------------------------------------------------------------
// Per-step records.

// One update as carried out, for step results and logs. The texts are views into the shared
// Config (the field's name, the action's operator word), so recording one builds no string.
struct ResolvedUpdate {
  int64_t Action = 0;          // the position in Actions of the StepResult it belongs to
  std::string_view FieldName;  // the written field's name
  std::string_view Operator;   // the update's operator word
  RunValue Value;              // the value handed to the write (also when it wrote nothing)
};

// The outcome of one entity step. It holds only views, indices and handles into the shared
// Config and the store, never a copy of a record: the engine keeps one per thread and reuses
// its vectors, so that a step allocates nothing once they have grown.
struct StepResult {
  OutcomeKind Kind = OutcomeKind::kStay;
  std::string_view EventName;  // the event that fired; empty otherwise
  std::string_view FromState;  // the state the entity was in
  // The actions carried out, in order: a prefix of the action list of the event or handler
  // (held by value in the Config, so this is a view into it).
  std::span<const Action> Actions;
  std::vector<EntityHandle> Spawned;  // entities created
  // Every update carried out, in action order; those of action i have Action == i.
  std::vector<ResolvedUpdate> Updates;

  // The updates of action i (contiguous, since updates are recorded in action order).
  std::span<const ResolvedUpdate> UpdatesOf(int64_t i) const;
  // Empties the result for the next step, keeping the vectors' storage. Allocates nothing.
  void Reset() {
    Kind = OutcomeKind::kStay;
    EventName = {};
    FromState = {};
    Actions = {};
    Spawned.clear();
    Updates.clear();
  }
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

// The action type words, from the rows of kActionKinds (kOther has none).
inline constexpr std::array<std::string_view, 9> ActionTypes = [] {
  std::array<std::string_view, 9> out{};
  for (size_t i = 0; i < out.size(); ++i) out[i] = kActionKinds[i].Word;
  return out;
}();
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
    ActionTypes, std::array<std::string_view, 1>{kUpdateWithinStateWord});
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
