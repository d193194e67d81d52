// The authoring records: one record per block of the scenario YAML, each field bound to one
// key, exactly as authored. Only the loader reads them (and desugaring rewrites them in
// place before the entity types are converted); what the values mean is up to the
// conversion of each block.
//
// Decoding is strict: every key a block does not declare is rejected.
//   * Plain blocks are decoded field by field. Undeclared keys, repeated keys and values of
//     the wrong form are gathered for the whole document, one "line N: ..." text each.
//   * Eight blocks accept more than one form or keep the authored order of their keys and
//     have decoders of their own (UnmarshalYAML): TaxonomyDefinition, RawReferences,
//     RawDwell, RawAction, RawReferenceSpec, RawCatalogDef, RawProbabilityMatrix and
//     RawPolicyTable. Each first checks its keys against its known-key table
//     ("%s: unknown field %q (line %d)"). Their own messages end decoding at once and are
//     then the only error; values of the wrong form inside them join the gathered list.
//
// Maps keyed by name are ordered by name; the authored order, where the loader needs it, is
// kept beside them (the order accessors below; declared names of taxonomies, entity types,
// states and policy tables come from the source capture).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/authoring/decode.h"
#include "core/engine/model/authoring/text.h"
#include "core/engine/model/authoring/value.h"
#include "core/engine/model/config.h"
#include "core/engine/model/distribution.h"
#include "platform/errors/errors.h"
#include "platform/yaml/yaml.h"

namespace fen::authoring {

template <class V>
using NameMap = model::NameMap<V>;

// The metadata block is the model's own record.
template <>
struct GoType<model::Metadata> {
  static std::string Name() { return "model.Metadata"; }
};

// ---------------------------------------------------------------------------------------------
// Blocks with their own decoders.

// A dwell: the scalar "forever", or a mapping of a distribution and its parameters.
struct RawDwell {
  static constexpr std::string_view kGoTypeName = "authoring.RawDwell";
  Text Dist;
  std::optional<int64_t> Value;
  std::optional<int64_t> Min;
  std::optional<int64_t> Max;
  std::optional<double> Mean;
  std::optional<double> StdDev;

  Status UnmarshalYAML(const yaml::Node& node);
};

// One entry of an action's references mapping: a scalar (taken as the source) or a mapping.
struct RawReferenceSpec {
  static constexpr std::string_view kGoTypeName = "authoring.RawReferenceSpec";
  Text Source;
  Text Entity;
  Text MatchField;
  Text MatchState;
  Text Bound;

  Status UnmarshalYAML(const yaml::Node& node);
};

// An update_reference action as written. The loader's rewrite of update_reference leaves it
// on the emit_message action that takes the update_reference's place; never decoded.
struct UpdateReferenceAnnotation {
  Text Target;
  Text Field;
  Text Operator;
  authoring::Value Value;
};

// One action of an event or a handler.
struct RawAction {
  static constexpr std::string_view kGoTypeName = "authoring.RawAction";
  Text Type;
  Text State;
  Text Field;
  Text Operator;
  authoring::Value Value;
  Text Entity;
  Text Reference;
  Text MatchField;
  Text MatchState;
  Text Source;
  Text Target;
  Text Message;
  SparseMap<authoring::Value> Payload;
  Text ValueFromPayload;
  Text ValueFromSender;
  int64_t Delay = 0;
  Text Apply;
  Text Visibility;
  Text Bind;
  Text Collection;
  Text ChildField;
  Box<RawDwell> Dwell;
  SparseMap<RawReferenceSpec> References;

  Status UnmarshalYAML(const yaml::Node& node);
  // The keys of payload in authored order (empty when absent or not a mapping).
  const std::vector<std::string>& PayloadOrder() const { return payloadOrder.get(); }

  SparseVector<std::string> payloadOrder;

  // Marks the rewrite of update_reference sets; the decoder never does.
  // On the emit_message made from an update_reference: the action as written. Held by
  // reference: few actions carry one, and every action of a scenario is decoded into this
  // record.
  std::shared_ptr<const UpdateReferenceAnnotation> updateReferenceAnnotation;
  // On the update action of the handler made for it.
  bool syntheticUpdateReferenceHandler = false;
  // Payload keys whose value is a text to intern as a free dimension value.
  SparseVector<std::string> dimensionLiteralKeys;
};

// One slot of an entity type's reference list.
struct RawReference {
  static constexpr std::string_view kGoTypeName = "authoring.RawReference";
  Text Name;
  Text Entity;  // empty when the item named the slot only
};

// An entity type's reference list: items are a slot name or a mapping {name, entity}.
struct RawReferences : std::vector<RawReference> {
  static constexpr std::string_view kGoTypeName = "authoring.RawReferences";
  using std::vector<RawReference>::vector;

  Status UnmarshalYAML(const yaml::Node& node);
  // The slot names in list order (a repeated name appears twice).
  std::vector<std::string> Names() const;
};

// One inline catalog entry: attribute name to value.
struct RawCatalogEntry : NameMap<authoring::Value> {
  static constexpr std::string_view kGoTypeName = "authoring.RawCatalogEntry";
  using NameMap<authoring::Value>::NameMap;
};

// A catalog: a list of inline entries, or a mapping {file: path}.
struct RawCatalogDef {
  static constexpr std::string_view kGoTypeName = "authoring.RawCatalogDef";
  std::string File;
  std::vector<RawCatalogEntry> Entries;

  Status UnmarshalYAML(const yaml::Node& node);
  // The keys of each inline entry as written, parallel to Entries (an entry that is no
  // mapping has none); empty for the file form.
  const std::vector<std::vector<std::string>>& EntryKeyOrder() const { return entryKeyOrder; }

  std::vector<std::vector<std::string>> entryKeyOrder;
};

// Probability rows: a list of rows, or a mapping from age key to row. Rows of the keyed form
// are sorted by age key (stably, so equal keys keep their authored order).
struct RawProbabilityMatrix {
  static constexpr std::string_view kGoTypeName = "authoring.RawProbabilityMatrix";
  std::vector<model::ProbabilityDistribution> Rows;
  // One key per row, ascending; absent for the list form, present (maybe empty) for the
  // keyed form.
  std::optional<std::vector<int64_t>> AgeKeys;

  Status UnmarshalYAML(const yaml::Node& node);
  // The matrix's YAML form for writing back: the list of rows, or with age keys a mapping
  // from age key to row (the i-th key with the i-th row, for every i below both lengths).
  authoring::Value MarshalYAML() const;
};

// A policy table: policy name to probability rows.
struct RawPolicyTable {
  static constexpr std::string_view kGoTypeName = "authoring.RawPolicyTable";
  NameMap<RawProbabilityMatrix> Policies;

  Status UnmarshalYAML(const yaml::Node& node);
  // The keys of policies in authored order.
  const std::vector<std::string>& PolicyOrder() const { return policyOrder; }

  std::vector<std::string> policyOrder;
};

// A taxonomy.
struct TaxonomyDefinition {
  static constexpr std::string_view kGoTypeName = "authoring.TaxonomyDefinition";
  std::string Dependency;  // the parent taxonomy
  std::string Type;        // free text, copied to the compiled taxonomy
  model::CategoricalDistribution Distribution;
  model::ConditionalDistributions ConditionalDistributions;  // key nested_distributions
  // Integers kept, numbers truncated toward zero, anything else 0; empty when the mapping was
  // absent or empty.
  NameMap<int64_t> Weights;
  NameMap<authoring::Value> Lookups;
  std::vector<std::string> Options;

  Status UnmarshalYAML(const yaml::Node& node);
  // Each value text once, at its first occurrence: the keys of distribution, the keys of
  // each nested distribution (in authored order), the text of each lookup value (a list or
  // mapping gives an empty text), the keys of weights. Options are not part of it.
  const std::vector<std::string>& ValueOrder() const { return valueOrder; }
  // The keys of nested_distributions and of lookups in authored order.
  const std::vector<std::string>& ConditionalKeyOrder() const { return condKeyOrder; }
  const std::vector<std::string>& LookupKeyOrder() const { return lookupKeyOrder; }
  // Each lookup key's value as written (the text ValueOrder holds for it).
  const NameMap<std::string>& LookupTexts() const { return lookupTexts; }

  std::vector<std::string> valueOrder;
  NameMap<std::string> lookupTexts;
  std::vector<std::string> condKeyOrder;
  std::vector<std::string> lookupKeyOrder;
};

// ---------------------------------------------------------------------------------------------
// Plain blocks.

struct RawCondition {
  static constexpr std::string_view kGoTypeName = "authoring.RawCondition";
  Text Field;
  Text Operator;
  authoring::Value Value;
  Text ValueFromPayload;
  int64_t Lag = 0;
};

struct RawEvent {
  static constexpr std::string_view kGoTypeName = "authoring.RawEvent";
  Text Name;
  std::vector<RawCondition> Conditions;
  std::vector<RawAction> Actions;
};

struct RawHandler {
  static constexpr std::string_view kGoTypeName = "authoring.RawHandler";
  // A null entry of a handlers list stays as a handler without a name, which the handler
  // conversion refuses.
  static constexpr bool kKeepNullListItems = true;
  Text Name;
  std::vector<RawCondition> Conditions;
  std::vector<RawAction> Actions;
};

struct RawMessagesAccepted {
  static constexpr std::string_view kGoTypeName = "authoring.RawMessagesAccepted";
  // A null entry of a messages_accepted list stays as a group without a message, which the
  // handler conversion refuses at its position.
  static constexpr bool kKeepNullListItems = true;
  Text Message;
  Text Decision;
  std::vector<RawHandler> Handlers;
  RawProbabilityMatrix Probabilities;
};

struct RawState {
  static constexpr std::string_view kGoTypeName = "authoring.RawState";
  Text Description;
  Text Decision;
  std::vector<RawEvent> Events;
  RawProbabilityMatrix Probabilities;
  std::vector<RawMessagesAccepted> MessagesAccepted;
  Text PolicyTable;
  Text PolicyField;
  bool PassiveOnEntry = false;
  bool Terminal = false;
  Box<RawDwell> Dwell;
};

struct RawSpawnPolicy {
  static constexpr std::string_view kGoTypeName = "authoring.RawSpawnPolicy";
  int64_t Seed = 0;
  int64_t MinActive = 0;
  std::optional<double> Probability;
  int64_t Count = 0;
};

struct RawCollectionSlot {
  static constexpr std::string_view kGoTypeName = "authoring.RawCollectionSlot";
  Text Name;
  Text Entity;
};

struct RawTaxonomyField {
  static constexpr std::string_view kGoTypeName = "authoring.RawTaxonomyField";
  Text Name;
  Text Func;
  int64_t History = 0;
};

struct RawCatalogField {
  static constexpr std::string_view kGoTypeName = "authoring.RawCatalogField";
  Text Name;
  Text Func;
  Text Source;
  Text Field;
};

struct RawFamilyField {
  static constexpr std::string_view kGoTypeName = "authoring.RawFamilyField";
  Text Name;
  Text Family;
  authoring::Value Init;
};

struct RawField {
  static constexpr std::string_view kGoTypeName = "authoring.RawField";
  Text Name;
  Text Func;
  authoring::Value Init;
  Text Template;
  Text Album;
  int64_t History = 0;
};

struct RawTimestampField {
  static constexpr std::string_view kGoTypeName = "authoring.RawTimestampField";
  Text Name;
  Text On;
  Text State;
};

struct RawFields {
  static constexpr std::string_view kGoTypeName = "authoring.RawFields";
  std::vector<RawTaxonomyField> Taxonomy;
  std::vector<RawCatalogField> Catalog;
  std::vector<RawFamilyField> Families;
  std::vector<RawField> Counters;
  std::vector<RawField> Dimensions;
  std::vector<RawField> Measures;
  std::vector<RawTimestampField> Timestamp;
};

struct RawStateMachine {
  static constexpr std::string_view kGoTypeName = "authoring.RawStateMachine";
  Text LoadFile;
  std::optional<RawSpawnPolicy> Spawn;
  RawReferences References;  // key reference
  std::vector<RawCollectionSlot> Collections;
  bool Passive = false;
  Text InitState;
  RawFields Fields;
  std::vector<RawMessagesAccepted> MessagesAccepted;
  NameMap<RawState> States;
};

struct RawScheduling {
  static constexpr std::string_view kGoTypeName = "authoring.RawScheduling";
  std::string Clock;
  std::string Work;
  std::string Update;
  std::string Order;
  std::string WakeQueue;
};

struct RawTimingConfig {
  static constexpr std::string_view kGoTypeName = "authoring.RawTimingConfig";
  std::string TurnDuration;
  std::string StartTime;
};

struct RawAssetSpec {
  static constexpr std::string_view kGoTypeName = "authoring.RawAssetSpec";
  std::string Prefix;
  std::string Format;
  int64_t Width = 0;
  int64_t Height = 0;
  int64_t Duration = 0;
  int64_t Count = 0;
  std::string BaseURL;
};

// The whole scenario document.
struct RawConfig {
  static constexpr std::string_view kGoTypeName = "authoring.RawConfig";
  std::string Type;
  std::string Name;
  NameMap<TaxonomyDefinition> Taxonomy;
  NameMap<RawCatalogDef> Catalog;
  NameMap<RawPolicyTable> PolicyTables;
  std::optional<RawScheduling> Scheduling;
  std::optional<RawTimingConfig> Timing;
  std::optional<model::Metadata> Metadata;
  NameMap<RawStateMachine> StateMachines;
  NameMap<RawAssetSpec> Assets;
  int64_t MessageCascadeDepth = 0;
  int64_t DefaultTurns = 0;
};

// ---------------------------------------------------------------------------------------------
// Known-key tables of the blocks with their own decoders.

inline constexpr std::array<std::string_view, 7> taxonomyKeys = {
    "dependency", "type", "distribution", "nested_distributions", "weights", "lookups", "options"};
inline constexpr std::array<std::string_view, 2> referenceEntryKeys = {"name", "entity"};
inline constexpr std::array<std::string_view, 6> dwellKeys = {"dist", "value", "min",
                                                              "max",  "mean",  "stddev"};
// clang-format off
inline constexpr std::array<std::string_view, 23> actionKeys = {
    "type", "state", "field", "operator", "value", "entity", "reference", "match_field",
    "match_state", "source", "target", "message", "payload", "value_from_payload",
    "value_from_sender", "delay", "apply", "visibility", "bind", "collection", "child_field",
    "dwell", "references"};
// clang-format on
inline constexpr std::array<std::string_view, 5> referenceSpecKeys = {
    "source", "entity", "match_field", "match_state", "bound"};
inline constexpr std::array<std::string_view, 1> catalogKeys = {"file"};
inline constexpr std::array<std::string_view, 1> policyTableKeys = {"policies"};

// ---------------------------------------------------------------------------------------------
// Decoding.

// Decode overloads of the records, for the decoder's templates and for DecodeNode.
bool Decode(Decoder& d, const yaml::Node* n, RawConfig* out);
bool Decode(Decoder& d, const yaml::Node* n, RawStateMachine* out);
bool Decode(Decoder& d, const yaml::Node* n, RawSpawnPolicy* out);
bool Decode(Decoder& d, const yaml::Node* n, RawCollectionSlot* out);
bool Decode(Decoder& d, const yaml::Node* n, RawFields* out);
bool Decode(Decoder& d, const yaml::Node* n, RawTaxonomyField* out);
bool Decode(Decoder& d, const yaml::Node* n, RawCatalogField* out);
bool Decode(Decoder& d, const yaml::Node* n, RawFamilyField* out);
bool Decode(Decoder& d, const yaml::Node* n, RawField* out);
bool Decode(Decoder& d, const yaml::Node* n, RawTimestampField* out);
bool Decode(Decoder& d, const yaml::Node* n, RawMessagesAccepted* out);
bool Decode(Decoder& d, const yaml::Node* n, RawHandler* out);
bool Decode(Decoder& d, const yaml::Node* n, RawState* out);
bool Decode(Decoder& d, const yaml::Node* n, RawEvent* out);
bool Decode(Decoder& d, const yaml::Node* n, RawCondition* out);
bool Decode(Decoder& d, const yaml::Node* n, RawScheduling* out);
bool Decode(Decoder& d, const yaml::Node* n, RawTimingConfig* out);
bool Decode(Decoder& d, const yaml::Node* n, RawAssetSpec* out);
bool Decode(Decoder& d, const yaml::Node* n, RawReference* out);
bool Decode(Decoder& d, const yaml::Node* n, RawCatalogEntry* out);
bool Decode(Decoder& d, const yaml::Node* n, model::Metadata* out);
bool Decode(Decoder& d, const yaml::Node* n, TaxonomyDefinition* out);
bool Decode(Decoder& d, const yaml::Node* n, RawReferences* out);
bool Decode(Decoder& d, const yaml::Node* n, RawDwell* out);
bool Decode(Decoder& d, const yaml::Node* n, RawAction* out);
bool Decode(Decoder& d, const yaml::Node* n, RawReferenceSpec* out);
bool Decode(Decoder& d, const yaml::Node* n, RawCatalogDef* out);
bool Decode(Decoder& d, const yaml::Node* n, RawProbabilityMatrix* out);
bool Decode(Decoder& d, const yaml::Node* n, RawPolicyTable* out);

// A scenario document decoded strictly: the record and the gathered problems (each
// "line N: ..."); decoding failed when problems is not empty.
struct DecodedConfig {
  RawConfig config;
  std::vector<std::string> problems;
};

// Decodes a document node (or a root node) strictly into a RawConfig. Fails only where
// decoding stops (a block decoder's own message, an explicitly tagged scalar its tag cannot
// hold, an alias that contains itself, excessive aliasing or nesting); the problems of
// single nodes come back gathered. A null node, or a document without a root, decodes to
// the empty record.
Result<DecodedConfig> DecodeRawConfig(const yaml::Node* node);

// "EOF": the text holds no YAML document at all.
const Error& ErrEOF();

// Parses text (its first document) and decodes it strictly, as the loader reads a scenario:
// a text with no document fails with "EOF"; a YAML syntax error fails with the parser's
// "yaml: line N: ..." text; gathered problems fail with a model::YAMLTypeError
// ("yaml: unmarshal errors:\n  line 3: ...\n  line 7: ...").
Result<RawConfig> UnmarshalRawConfig(std::string_view text);

}  // namespace fen::authoring
