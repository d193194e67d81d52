// The compiled scenario: one Config, built by the loader from the scenario YAML and read by
// every later subsystem.
//
// Parts point at one another by integer index into lists that the Config or an entity type
// owns (-1 means none; the named index types of runtime.h are distinct types); names survive
// beside the indices, each list with a name-to-index map built beside it that always agrees
// with it. Entity types, states, catalogs, asset albums, policy tables and the optional
// records are held by shared_ptr<const T> (one object each, shared by every list that names
// it); events, handlers, conditions and actions are held by value in flat vectors, and the
// small records, taxonomies, the regime and the plan are values too. Closed vocabularies are
// enums resolved at load, each beside the word as authored.
//
// Immutability. Compile hands out shared_ptr<const Config>, and every record reached from a
// Config is const: nothing can write through it. A Config is read-only once the loader's
// build returns, with two exceptions made before any engine thread starts, each through one
// function of load::ConfigRewrites: the clock override rewrites Regime.Clock (and re-applies
// the event-clock state defaults), and a checkpoint restore stores a rebuilt Plan in a
// Config that has none. The dimension registry is cloned per engine partition before a run.
//
// How a builder fills records. The builder owns a non-const Config while it builds, so its
// own members (names, lists, maps, the regime) are written directly; the lists whose index
// map must agree with them are filled through their add functions (AddTaxonomy). A nested
// record is made as a non-const object (make_shared<T>, never make_shared<const T>: write
// access later casts const away, which is sound only for an object made non-const), filled,
// and then stored:
//
//   auto sm = std::make_shared<model::StateMachine>();
//   sm->Name = "Order";
//   sm->States.push_back(std::make_shared<model::State>(std::move(state)));
//   cfg->StateMachineIndex.emplace(sm->Name, model::EntityTypeIdx(cfg->StateMachines.size()));
//   cfg->StateMachines.push_back(std::move(sm));
//
// A later phase that fills an index into a record already stored (linking) asks for write
// access with the builder's WriteKey, which only load::ConfigBuilder and load::ConfigRewrites
// can make:
//
//   model::State& st = model::Mutable(sm->States[i], key);
//   st.Events[e].Actions[a].StateIdx = target;
//   model::DimensionIdx d = model::Mutable(cfg->Dimensions, key).Intern(text);
//
// Words with a kind beside them are set through the record's setter, which keeps the two in
// step (Action::SetType, Condition::SetOperator, Field::SetFunc, ...).
//
// Vectors of records held by value (events, actions, conditions) are filled whole before
// anything keeps a pointer into them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/model/distribution.h"
#include "core/engine/model/event.h"
#include "core/engine/model/runtime.h"
#include "core/engine/model/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::json {
class Writer;
}
namespace fen::load {
struct ConfigBuilder;
struct ConfigRewrites;
}  // namespace fen::load

namespace fen::model {

// ---------------------------------------------------------------------------------------------
// Write access.

// Proof that the caller is one of the Config's writers: the loader's build and the two
// rewrites. Only they can make one.
class WriteKey {
 private:
  constexpr WriteKey() = default;
  friend struct fen::load::ConfigBuilder;
  friend struct fen::load::ConfigRewrites;
};

// Write access to a record behind a shared_ptr<const T>, for a writer. Every record is made
// as a non-const object and only stored as const, so writing through the result is sound
// while no other thread reads it (a record made const would not be).
template <class T>
T& Mutable(const std::shared_ptr<const T>& record, WriteKey) {
  return const_cast<T&>(*record);
}
// Write access to a Config shared as const, for a writer.
struct Config;
Config& Mutable(const Config& cfg, WriteKey);

// A map keyed by name, ordered by name (byte order), searchable by string_view.
template <class V>
using NameMap = std::map<std::string, V, std::less<>>;

// ---------------------------------------------------------------------------------------------
// Relations between entity types (built by the relations package, kept in the plan).

// The kind of a relation. The loader makes only the four kinds; kOther exists for a record
// read from elsewhere.
enum class RelationKind : uint8_t { kReference, kSpawn, kMessage, kUpdateReference, kOther };
// "reference", "spawn", "message", "update_reference"; any other value "unknown".
std::string_view String(RelationKind k);

// One edge of the scenario's graph of entity types: a reference slot, a spawn, a message or
// an update of a reference. Unresolved and same-type relations are recorded too.
// The names are compact texts: a scenario has a relation for most of its actions.
struct Relation {
  RelationKind Kind = RelationKind::kOther;
  Text SourceEntity;   // the entity type the relation starts from
  Text TargetEntity;   // the type it points to; empty when unresolved or to the sender
  Text Target;         // the slot's name; "sender"; the authored target of an update
  Text SourceState;    // the state whose event or handler holds the action
  Text SourceEvent;    // the event that holds the action
  Text SourceMessage;  // the message of the handler group that holds the action
  Text SourceHandler;  // the handler that holds the action
  // The action's position in its list, from 0; present for every action relation, absent
  // for reference relations.
  std::optional<int64_t> ActionIndex;
  Text TargetState;  // the state a spawned entity starts in
  Text Message;      // the message sent
  Text Field;        // authored field of an update of a reference
  Text Operator;     // authored operator of an update of a reference
  Text Value;        // authored value of an update of a reference, as text
  bool Unresolved = false;  // the target could not be resolved
  bool Synthetic = false;   // the action belongs to a handler made by desugaring
};

// ---------------------------------------------------------------------------------------------
// Scenario-wide records.

// The scenario's descriptive block, as decoded.
struct Metadata {
  std::string DisplayName;
  std::string Tagline;
  std::string Description;
  std::string Context;
  std::string Category;
  std::vector<std::string> Tags;
  std::string Domain;
  std::string Author;
  std::string Version;
};

// Keys "display_name", "tagline", "description", "context", "category", "tags", "domain",
// "author", "version", each left out when empty.
void WriteJSON(json::Writer& w, const Metadata& m);

// Turn duration and the instant of turn 0.
struct TimingConfig {
  int64_t TurnDuration = 0;  // nanoseconds, always above 0 once built
  timeutil::Time StartTime;  // keeps the zone offset it was written with
};

// {"turn_duration": nanoseconds, "start_time": RFC 3339 with fractional seconds if any}.
void WriteJSON(json::Writer& w, const TimingConfig& t);

// The scheduling regime.
struct Regime {
  ClockMode Clock = ClockMode::kTick;
  WorkMode Work = WorkMode::kTurn;
  UpdateMode Update = UpdateMode::kAsync;
  OrderMode Order = OrderMode::kRandom;
  WakeQueueKind WakeQueue = WakeQueueKind::kHeap;
};

// The schedule plan, filled by the planner.
struct ExecutionPlan {
  // The entity types no other type spawns (spawning itself does not count), in
  // StateMachines order.
  std::vector<std::string> SeedTypes;
  // Groups of entity type indices that must run together; each runs on its own thread.
  std::vector<std::vector<EntityTypeIdx>> Partitions;
  // The members of the partitions that hold exactly one entity type.
  std::vector<EntityTypeIdx> Independent;
  // Every relation the plan was made from.
  std::vector<Relation> Relations;
};

// One taxonomy.
struct TaxonomyDefinition {
  std::string Name;
  std::string Dependency;                // the parent taxonomy; empty when independent
  std::string Type;                      // the authored type word, unchanged
  CategoricalDistribution Distribution;  // normalised
  model::ConditionalDistributions ConditionalDistributions;  // parent value -> normalised
  CategoricalDistribution AuthoredDistribution;              // as written; empty when absent
  model::ConditionalDistributions AuthoredConditionalDistributions;
  NameMap<int64_t> Weights;  // per-value integer weights; present, possibly empty
  NameMap<Scalar> Lookups;   // the fixed value for each parent value; present, possibly empty
  std::vector<std::string> Options;  // values offered without probabilities
  TaxonomyIdx Idx;                   // position in TaxonomyNames of Config
  // Every value: ValueOrder, then the options not already present; the position is the
  // ValueIdx.
  std::vector<std::string> Values;
  NameMap<ValueIdx> ValueIndex;             // inverse of Values
  std::vector<std::string> ValueOrder;      // the values as the author named them, each once
  std::vector<std::string> CondKeyOrder;    // parent values of the conditional distributions
  std::vector<std::string> LookupKeyOrder;  // parent values of Lookups, as authored
  // Parent value -> the text of its lookup value as written ("12.50", not 12.5 reformatted):
  // the one text Values holds and sampling yields for it.
  NameMap<std::string> LookupTexts;

  // The value at idx, or nullptr when idx is not a position of Values.
  const std::string* ValueAt(ValueIdx idx) const;
  // The value a lookup yields for a parent value: its written text, or for a record made
  // without one the value's own text; nullptr when there is no lookup for parent.
  std::optional<std::string> LookupText(std::string_view parent) const;
};

// Keys "dependency", "type", "distribution", "nested_distributions", "weights", "lookups",
// "options" in that order; a text, distribution or list is left out when empty, while
// "weights" and "lookups" are always written (possibly as {}).
void WriteJSON(json::Writer& w, const TaxonomyDefinition& t);

// One entry of a catalog: one value per attribute, in AttrNames order; none where the entry
// lacks the attribute.
struct CatalogEntry {
  std::vector<Scalar> Attrs;
};

// The reverse index of a catalog's text attributes: each text to the first row holding it
// (rows in order, each row's attributes in order), made once, on first use, from the entries
// of the catalog it belongs to. A copy or a move starts unmade. Safe to use from many threads.
class CatalogTextIndex {
 public:
  CatalogTextIndex() = default;
  CatalogTextIndex(const CatalogTextIndex&) {}
  CatalogTextIndex& operator=(const CatalogTextIndex&) {
    state_ = std::make_shared<State>();
    return *this;
  }
  // The index over entries, which must be the owning catalog's and unchanged since first use.
  const std::unordered_map<std::string_view, CatalogIdx>& Of(
      const std::vector<CatalogEntry>& entries) const;

 private:
  struct State {
    std::once_flag once;
    std::unordered_map<std::string_view, CatalogIdx> first;  // views into the entries
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A named table of entries.
struct Catalog {
  std::string Name;
  std::vector<CatalogEntry> Entries;
  std::vector<std::string> AttrNames;  // the position is the attribute's column
  NameMap<int64_t> AttrIndex;          // inverse of AttrNames
  NameMap<CatalogIdx> SKUIndex;        // text value of "sku" -> row; empty without that attribute
  std::string SourceFile;              // the file read; empty for inline entries
  CatalogTextIndex TextIndex;          // for ResolveCatalogIndex
};

// {"name", "entries": [{"attrs": [...]}, ...], "attr_names"}.
void WriteJSON(json::Writer& w, const Catalog& c);

// An asset album: a numbered series of media files of one format.
struct AssetSpec {
  std::string Name;
  std::string Prefix;  // file names use Name when empty
  std::string Format;  // png, svg, mp4, pdf or wav
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Duration = 0;
  int64_t Count = 0;    // the number of assets; above 0 once loaded
  std::string BaseURL;  // empty: the local "assets/" folder
};

// Written under its field names as they stand: "Name", "Prefix", "Format", "Width",
// "Height", "Duration", "Count", "BaseURL".
void WriteJSON(json::Writer& w, const AssetSpec& a);

// A named set of probability matrices chosen by a taxonomy value.
struct PolicyTable {
  std::string Name;
  // One matrix per policy, parallel to PolicyNames; once a state binds the table, in the
  // binding taxonomy's Values order.
  std::vector<AgeMatrix> Policies;
  std::vector<std::string> PolicyNames;
};

// {"name", "policies": [matrix, ...], "policy_names"}.
void WriteJSON(json::Writer& w, const PolicyTable& p);

// ---------------------------------------------------------------------------------------------
// Entity types.

// A reference slot of an entity type.
struct ReferenceSlot {
  std::string Name;
  EntityTypeIdx EntityIdx;  // the entity type the slot points to; none until (unless) resolved
};

// A collection slot of an entity type.
struct CollectionSlot {
  std::string Name;
  // The entity types whose entities the collection may hold; created as {none}, and linking
  // replaces that element with the member type's index.
  std::vector<EntityTypeIdx> AllowedEntityIdxs;
};

// Where one field's value is stored.
struct FieldSlot {
  ValueTypeEnum ValueType = ValueTypeEnum::kInt;
  SlotIdx SliceIndex;  // the column among the columns of this value type
};

// How a field's value is produced when an entity is created: the strategy words, kNone for
// no word, kOther for a word outside them (kept in Func for validation to report).
enum class FieldStrategy : uint8_t {
  kNone,
  kDefault,
  kRandom,
  kFaker,
  kInherit,
  kFromCatalog,
  kAsset,
  kOther,
};
// The kind of a strategy word: "" kNone, one of FieldStrategies, else kOther.
FieldStrategy FieldStrategyOf(std::string_view word);

// One field of an entity type.
struct Field {
  std::string Name;  // unique in the type; family members "%s[%d]", history slots "%s@h%d"
  ValueTypeEnum ValueType = ValueTypeEnum::kInt;
  FieldStrategy Strategy = FieldStrategy::kNone;  // the kind of Func
  std::string Func;          // the strategy word used when an entity is created
  std::string TaxonomyName;  // taxonomy fields
  std::string CatalogName;   // catalog fields
  std::string CatalogAttr;   // the attribute a from_catalog field copies
  std::string Template;      // the fake-data template of a faker field
  std::string Album;         // the asset album of an asset field
  int64_t InitInt = 0;       // -1 (no initial value) for taxonomy and timestamp fields
  double InitFloat = 0;
  DimensionIdx InitDim = kEmptyDimension;  // interned
  bool IsSystem = false;     // "ID", "TurnNumber", "Age", "HistoryHead", history slots
  bool IsFamily = false;     // a member of a field family
  bool IsTimestamp = false;  // stores a turn number
  int64_t History = 0;       // the declared history depth; 0 when none
  // "system" (empty for "HistoryHead"), "taxonomy", "catalog", "counter", "dimension",
  // "measure" or "timestamp"; empty for family members and history slots.
  std::string Category;
  Scalar InitAuthored;  // the initial value exactly as written; none when not written

  // Sets Func and Strategy together.
  void SetFunc(std::string_view word) {
    Func = word;
    Strategy = FieldStrategyOf(word);
  }
};

// A field family: integer members numbered by the entries of a catalog.
struct FieldFamily {
  std::string Name;
  std::string CatalogName;
  FieldIdx BaseIdx;  // the first member; members occupy Size consecutive fields
  int64_t Size = 0;
  Scalar Init;  // the initial value written for the family, or none
};

// A bounded history ring of one field.
struct HistorySpec {
  FieldIdx SrcIdx;   // the recorded field
  FieldIdx BaseIdx;  // the first of K consecutive slot fields "%s@h%d"
  int64_t K = 0;     // the depth, 1 to 64
  ValueTypeEnum ValueType = ValueTypeEnum::kInt;
};

// The policy table that supplies a state's rows.
struct PolicyBinding {
  PolicyTableIdx TableIdx;
  // The taxonomy field whose value index selects the policy of the table.
  model::FieldIdx FieldIdx;
};

// How new entities of a type come into being.
struct SpawnPolicy {
  int64_t Seed = 0;  // created at the start of a run
  SpawnStrategy Strategy = SpawnStrategy::kSeedOnly;
  int64_t MinActive = 0;   // strategy kMinActive
  double Probability = 0;  // strategy kProbability: in (0, 1]
  int64_t Count = 0;       // strategy kProbability: spawned on success (1 when not written)
};

// "seed", "min_active", "probability", "count", each left out when 0.
void WriteJSON(json::Writer& w, const SpawnPolicy& s);

// One state of an entity type.
struct State {
  std::string Name;
  MachineStateIdx Index;  // its position in States of the entity type
  std::string Description;
  SelectorKind EventSelectorKind = SelectorKind::kUnset;
  std::string DecisionAuthored;  // the authored decision word; empty when not written
  std::vector<Event> Events;     // in authored order
  // Under "probabilistic_with_stay" column 0 is staying and column i + 1 event i; under
  // "stayless_probabilistic" column i is event i.
  AgeMatrix Probabilities;
  std::vector<model::MessagesAccepted> MessagesAccepted;  // handlers for this state only
  std::shared_ptr<const PolicyBinding> Policy;            // when the state names a policy table
  bool PassiveOnEntry = false;
  bool Terminal = false;                   // absorbing: one row [1], passive on entry
  std::shared_ptr<const DwellSpec> Dwell;  // how long an entity stays before its next step
  bool DwellDefaulted = false;  // made passive on entry under the event clock for want of dwell
  std::vector<FieldIdx> EnterTimestampFields;  // stamped when an entity enters this state
};

// One entity type.
struct StateMachine {
  std::string Name;
  std::string LoadFile;                       // the seed file, relative to the scenario's directory
  std::shared_ptr<const SpawnPolicy> Spawn;   // absent when no spawn block is declared
  std::vector<std::string> References;        // declared reference slot names
  std::vector<ReferenceSlot> ReferenceSlots;  // the position is the slot index
  NameMap<ReferenceSlotIdx> ReferenceIndex;
  std::vector<CollectionSlot> CollectionSlots;
  NameMap<CollectionSlotIdx> CollectionIndex;
  bool Passive = false;                    // never stepped, never seeded
  std::shared_ptr<const State> InitState;  // one of States; absent when the name is unknown
  // System fields "ID", "TurnNumber", "Age", then declared fields by kind, family members,
  // history slots and "HistoryHead"; the position is the FieldIdx.
  std::vector<Field> Fields;
  std::vector<FieldFamily> Families;
  NameMap<int64_t> FamilyIndex;
  // Declared names first in declaration order, then any others sorted by name; the
  // position is the state index.
  std::vector<std::shared_ptr<const State>> States;
  NameMap<MachineStateIdx> StateIndex;
  std::vector<model::MessagesAccepted> MessagesAccepted;  // handlers for the whole type
  NameMap<FieldIdx> FieldIndex;
  std::vector<FieldSlot> FieldMapping;  // parallel to Fields
  int64_t IntCount = 0;
  int64_t FloatCount = 0;
  int64_t DimensionCount = 0;
  FieldIdx IDIdx;  // "ID"; none in a type built without it
  FieldIdx AgeIdx;
  FieldIdx TurnIdx;
  std::vector<HistorySpec> Histories;  // one per field keeping history, in field order
  FieldIdx HistoryHeadIdx;
  std::vector<FieldIdx> CreateTimestampFields;  // stamped when an entity is created

  // The state named name, or nullptr when the name is unknown.
  const State* GetState(std::string_view name) const;
  // The state at idx, or nullptr when idx is not a position of States.
  const State* StateAt(MachineStateIdx idx) const;
  // The field at idx, or nullptr when idx is not a position of Fields.
  const Field* FieldAt(FieldIdx idx) const;
};

// ---------------------------------------------------------------------------------------------
// The compiled scenario.

// Not copyable (one Config is shared, never copied); movable while it is built.
struct Config {
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;
  Config(Config&&) = default;
  Config& operator=(Config&&) = default;

  std::string Name;
  // Every declared taxonomy, by name. Filled with AddTaxonomy, which keeps TaxonomyNames,
  // TaxonomyIdxByName and the by-index table in step with it.
  NameMap<TaxonomyDefinition> Taxonomy;
  std::vector<std::string> TaxonomyOrder;  // dependency order: parents first
  std::vector<std::string> TaxonomyNames;  // declared order; the position is the TaxonomyIdx
  NameMap<TaxonomyIdx> TaxonomyIdxByName;
  // Interned dimension texts; created holding the empty text at 0. May be null in a Config
  // built by hand. The loader interns into it while it builds (through its WriteKey).
  std::shared_ptr<const DimensionRegistry> Dimensions = NewDimensionRegistry();
  ExecutionPlan Plan;
  std::vector<bool> Stepped;  // per entity type: stepped (not passive)
  model::Regime Regime;
  // From the timing block; a 24-hour turn from 2024-01-01T00:00:00Z when the block is absent
  // and some type has a timestamp field; otherwise absent.
  std::shared_ptr<const TimingConfig> Timing;
  std::shared_ptr<const model::Metadata> Metadata;  // absent when the block is absent
  // Declared names first in declaration order, then any others sorted by name; the
  // position is the entity type's index.
  std::vector<std::shared_ptr<const StateMachine>> StateMachines;
  NameMap<EntityTypeIdx> StateMachineIndex;
  std::vector<std::string> MessageNames;  // in the order the loader first met them
  NameMap<MessageIdx> MessageNameIndex;
  // Per message, by MessageIdx: its payload keys (the position is the slot) and the kind code
  // of each key, in step. A message without keys has empty lists or lies past the end; read
  // them through PayloadKeysOf and PayloadDimsOf.
  std::vector<std::vector<std::string>> MessagePayloadKeys;
  std::vector<std::vector<TaxonomyIdx>> MessagePayloadDims;
  int64_t MessageCascadeDepth = 10;                  // the deepest cascade the engine follows
  int64_t DefaultTurns = 100;                        // clamped to 1 .. 10,000
  NameMap<std::shared_ptr<const Catalog>> Catalogs;  // empty when none is declared
  NameMap<std::shared_ptr<const AssetSpec>> Assets;  // empty when none is declared
  std::vector<std::shared_ptr<const PolicyTable>> PolicyTables;  // declared order
  NameMap<PolicyTableIdx> PolicyTableIndex;
  std::string ConfigFingerprint;                             // of the raw scenario bytes
  NameMap<std::string> CatalogFingerprints;

  // The entity type named name, or nullptr when the name is unknown.
  const StateMachine* GetStateMachine(std::string_view name) const;
  // The entity type at idx, or nullptr when idx is not a position of StateMachines.
  const StateMachine* StateMachineAt(EntityTypeIdx idx) const;
  // The message name at idx, or the empty text when idx names no message.
  std::string_view MessageNameAt(MessageIdx idx) const;
  // The payload keys and their kind codes of message m; empty lists for a message without
  // keys or for none. Allocates nothing.
  const std::vector<std::string>& PayloadKeysOf(MessageIdx m) const;
  const std::vector<TaxonomyIdx>& PayloadDimsOf(MessageIdx m) const;
  // The builder's: the lists of message m (not none), made empty when missing.
  std::vector<std::string>& PayloadKeysFor(MessageIdx m);
  std::vector<TaxonomyIdx>& PayloadDimsFor(MessageIdx m);
  // The taxonomy at idx of TaxonomyNames, or nullptr when there is none: a vector access.
  // Allocates nothing.
  const TaxonomyDefinition* TaxonomyAt(TaxonomyIdx idx) const;

  // Adds a taxonomy at the next TaxonomyIdx (setting its Idx) to Taxonomy, TaxonomyNames,
  // TaxonomyIdxByName and the by-index table. nullptr, changing nothing, when a taxonomy of
  // that name exists. The builder's; a shared Config is const.
  TaxonomyDefinition* AddTaxonomy(TaxonomyDefinition t);

  // A payload cell as a plain value for logs: a dimension cell as its text in Dimensions
  // ("dim#%d" when the registry is absent or lacks the index); a cell of a taxonomy as the
  // value's text when the taxonomy and value index exist; otherwise AsInterface of the cell.
  Scalar DecodePayloadValue(const PayloadValue& cell) const;

 private:
  // Taxonomy's definitions by TaxonomyIdx (map nodes never move, moves of Config included).
  std::vector<const TaxonomyDefinition*> taxonomy_at_;
};

}  // namespace fen::model
