/*
 * Decodes a scenario's YAML node tree into Raw structs. Constexpr tables pair each key with a
 * member, and a Decode overload per type hands its table to the Decoder. Blocks that accept
 * several shapes or must remember key order go through Decoder::Custom and have an UnmarshalYAML,
 * which may walk the node again for what a table cannot give. Each UnmarshalYAML builds its result
 * in locals and assigns it last, so a failure leaves the target as it was. UnmarshalRawConfig
 * parses text and calls DecodeRawConfig, which starts the descent.
 */
#include "core/engine/model/authoring/authoring.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

namespace fen::authoring {

namespace {

template <class R>
using Table = std::span<const FieldDef<R>>;

// ---------------------------------------------------------------------------------------------
// Field tables of the plain blocks.

constexpr FieldDef<RawConfig> kRawConfigFields[] = {
    {"type", DecodeMember<&RawConfig::Type>},
    {"name", DecodeMember<&RawConfig::Name>},
    {"taxonomy", DecodeMember<&RawConfig::Taxonomy>},
    {"catalog", DecodeMember<&RawConfig::Catalog>},
    {"policy_tables", DecodeMember<&RawConfig::PolicyTables>},
    {"scheduling", DecodeMember<&RawConfig::Scheduling>},
    {"timing", DecodeMember<&RawConfig::Timing>},
    {"metadata", DecodeMember<&RawConfig::Metadata>},
    {"state_machines", DecodeMember<&RawConfig::StateMachines>},
    {"assets", DecodeMember<&RawConfig::Assets>},
    {"message_cascade_depth", DecodeMember<&RawConfig::MessageCascadeDepth>},
    {"default_turns", DecodeMember<&RawConfig::DefaultTurns>},
};

// The key is the singular reference although it fills References. An action has both a reference
// and a references key, and those two fill different members.
constexpr FieldDef<RawStateMachine> kRawStateMachineFields[] = {
    {"load_file", DecodeMember<&RawStateMachine::LoadFile>},
    {"spawn", DecodeMember<&RawStateMachine::Spawn>},
    {"reference", DecodeMember<&RawStateMachine::References>},
    {"collections", DecodeMember<&RawStateMachine::Collections>},
    {"passive", DecodeMember<&RawStateMachine::Passive>},
    {"init_state", DecodeMember<&RawStateMachine::InitState>},
    {"fields", DecodeMember<&RawStateMachine::Fields>},
    {"messages_accepted", DecodeMember<&RawStateMachine::MessagesAccepted>},
    {"states", DecodeMember<&RawStateMachine::States>},
};

constexpr FieldDef<RawSpawnPolicy> kRawSpawnPolicyFields[] = {
    {"seed", DecodeMember<&RawSpawnPolicy::Seed>},
    {"min_active", DecodeMember<&RawSpawnPolicy::MinActive>},
    {"probability", DecodeMember<&RawSpawnPolicy::Probability>},
    {"count", DecodeMember<&RawSpawnPolicy::Count>},
};

constexpr FieldDef<RawCollectionSlot> kRawCollectionSlotFields[] = {
    {"name", DecodeMember<&RawCollectionSlot::Name>},
    {"entity", DecodeMember<&RawCollectionSlot::Entity>},
};

constexpr FieldDef<RawFields> kRawFieldsFields[] = {
    {"taxonomy", DecodeMember<&RawFields::Taxonomy>},
    {"catalog", DecodeMember<&RawFields::Catalog>},
    {"families", DecodeMember<&RawFields::Families>},
    {"counters", DecodeMember<&RawFields::Counters>},
    {"dimensions", DecodeMember<&RawFields::Dimensions>},
    {"measures", DecodeMember<&RawFields::Measures>},
    {"timestamp", DecodeMember<&RawFields::Timestamp>},
};

constexpr FieldDef<RawTaxonomyField> kRawTaxonomyFieldFields[] = {
    {"name", DecodeMember<&RawTaxonomyField::Name>},
    {"func", DecodeMember<&RawTaxonomyField::Func>},
    {"history", DecodeMember<&RawTaxonomyField::History>},
};

constexpr FieldDef<RawCatalogField> kRawCatalogFieldFields[] = {
    {"name", DecodeMember<&RawCatalogField::Name>},
    {"func", DecodeMember<&RawCatalogField::Func>},
    {"source", DecodeMember<&RawCatalogField::Source>},
    {"field", DecodeMember<&RawCatalogField::Field>},
};

constexpr FieldDef<RawFamilyField> kRawFamilyFieldFields[] = {
    {"name", DecodeMember<&RawFamilyField::Name>},
    {"family", DecodeMember<&RawFamilyField::Family>},
    {"init", DecodeMember<&RawFamilyField::Init>},
};

constexpr FieldDef<RawField> kRawFieldFields[] = {
    {"name", DecodeMember<&RawField::Name>},   {"func", DecodeMember<&RawField::Func>},
    {"init", DecodeMember<&RawField::Init>},   {"template", DecodeMember<&RawField::Template>},
    {"album", DecodeMember<&RawField::Album>}, {"history", DecodeMember<&RawField::History>},
};

constexpr FieldDef<RawTimestampField> kRawTimestampFieldFields[] = {
    {"name", DecodeMember<&RawTimestampField::Name>},
    {"on", DecodeMember<&RawTimestampField::On>},
    {"state", DecodeMember<&RawTimestampField::State>},
};

constexpr FieldDef<RawMessagesAccepted> kRawMessagesAcceptedFields[] = {
    {"message", DecodeMember<&RawMessagesAccepted::Message>},
    {"decision", DecodeMember<&RawMessagesAccepted::Decision>},
    {"handlers", DecodeMember<&RawMessagesAccepted::Handlers>},
    {"probabilities", DecodeMember<&RawMessagesAccepted::Probabilities>},
};

constexpr FieldDef<RawHandler> kRawHandlerFields[] = {
    {"name", DecodeMember<&RawHandler::Name>},
    {"conditions", DecodeMember<&RawHandler::Conditions>},
    {"actions", DecodeMember<&RawHandler::Actions>},
};

constexpr FieldDef<RawState> kRawStateFields[] = {
    {"description", DecodeMember<&RawState::Description>},
    {"decision", DecodeMember<&RawState::Decision>},
    {"events", DecodeMember<&RawState::Events>},
    {"probabilities", DecodeMember<&RawState::Probabilities>},
    {"messages_accepted", DecodeMember<&RawState::MessagesAccepted>},
    {"policy_table", DecodeMember<&RawState::PolicyTable>},
    {"policy_field", DecodeMember<&RawState::PolicyField>},
    {"passive_on_entry", DecodeMember<&RawState::PassiveOnEntry>},
    {"terminal", DecodeMember<&RawState::Terminal>},
    {"dwell", DecodeMember<&RawState::Dwell>},
};

constexpr FieldDef<RawEvent> kRawEventFields[] = {
    {"name", DecodeMember<&RawEvent::Name>},
    {"conditions", DecodeMember<&RawEvent::Conditions>},
    {"actions", DecodeMember<&RawEvent::Actions>},
};

constexpr FieldDef<RawCondition> kRawConditionFields[] = {
    {"field", DecodeMember<&RawCondition::Field>},
    {"operator", DecodeMember<&RawCondition::Operator>},
    {"value", DecodeMember<&RawCondition::Value>},
    {"value_from_payload", DecodeMember<&RawCondition::ValueFromPayload>},
    {"lag", DecodeMember<&RawCondition::Lag>},
};

constexpr FieldDef<RawScheduling> kRawSchedulingFields[] = {
    {"clock", DecodeMember<&RawScheduling::Clock>},
    {"work", DecodeMember<&RawScheduling::Work>},
    {"update", DecodeMember<&RawScheduling::Update>},
    {"order", DecodeMember<&RawScheduling::Order>},
    {"wake_queue", DecodeMember<&RawScheduling::WakeQueue>},
};

constexpr FieldDef<RawTimingConfig> kRawTimingConfigFields[] = {
    {"turn_duration", DecodeMember<&RawTimingConfig::TurnDuration>},
    {"start_time", DecodeMember<&RawTimingConfig::StartTime>},
};

constexpr FieldDef<model::Metadata> kMetadataFields[] = {
    {"display_name", DecodeMember<&model::Metadata::DisplayName>},
    {"tagline", DecodeMember<&model::Metadata::Tagline>},
    {"description", DecodeMember<&model::Metadata::Description>},
    {"context", DecodeMember<&model::Metadata::Context>},
    {"category", DecodeMember<&model::Metadata::Category>},
    {"domain", DecodeMember<&model::Metadata::Domain>},
    {"author", DecodeMember<&model::Metadata::Author>},
    {"version", DecodeMember<&model::Metadata::Version>},
    {"tags", DecodeMember<&model::Metadata::Tags>},
};

constexpr FieldDef<RawAssetSpec> kRawAssetSpecFields[] = {
    {"prefix", DecodeMember<&RawAssetSpec::Prefix>},
    {"format", DecodeMember<&RawAssetSpec::Format>},
    {"width", DecodeMember<&RawAssetSpec::Width>},
    {"height", DecodeMember<&RawAssetSpec::Height>},
    {"duration", DecodeMember<&RawAssetSpec::Duration>},
    {"count", DecodeMember<&RawAssetSpec::Count>},
    {"base_url", DecodeMember<&RawAssetSpec::BaseURL>},
};

// Used for the mapping form of an entry; a plain string entry becomes a RawReference without this
// table.
constexpr FieldDef<RawReference> kRawReferenceFields[] = {
    {"name", DecodeMember<&RawReference::Name>},
    {"entity", DecodeMember<&RawReference::Entity>},
};

// ---------------------------------------------------------------------------------------------
// The keys that the blocks with their own decoders decode from their nodes.

constexpr FieldDef<RawDwell> kRawDwellFields[] = {
    {"dist", DecodeMember<&RawDwell::Dist>}, {"value", DecodeMember<&RawDwell::Value>},
    {"min", DecodeMember<&RawDwell::Min>},   {"max", DecodeMember<&RawDwell::Max>},
    {"mean", DecodeMember<&RawDwell::Mean>}, {"stddev", DecodeMember<&RawDwell::StdDev>},
};

// Applies to the mapping form of a reference; the scalar shorthand sets Source alone and is
// handled in RawAction::UnmarshalYAML.
constexpr FieldDef<RawReferenceSpec> kRawReferenceSpecFields[] = {
    {"source", DecodeMember<&RawReferenceSpec::Source>},
    {"entity", DecodeMember<&RawReferenceSpec::Entity>},
    {"match_field", DecodeMember<&RawReferenceSpec::MatchField>},
    {"match_state", DecodeMember<&RawReferenceSpec::MatchState>},
    {"bound", DecodeMember<&RawReferenceSpec::Bound>},
};

// Every action key but references, which the action decoder walks itself.
constexpr FieldDef<RawAction> kRawActionFields[] = {
    {"type", DecodeMember<&RawAction::Type>},
    {"state", DecodeMember<&RawAction::State>},
    {"field", DecodeMember<&RawAction::Field>},
    {"operator", DecodeMember<&RawAction::Operator>},
    {"value", DecodeMember<&RawAction::Value>},
    {"entity", DecodeMember<&RawAction::Entity>},
    {"reference", DecodeMember<&RawAction::Reference>},
    {"match_field", DecodeMember<&RawAction::MatchField>},
    {"match_state", DecodeMember<&RawAction::MatchState>},
    {"source", DecodeMember<&RawAction::Source>},
    {"target", DecodeMember<&RawAction::Target>},
    {"message", DecodeMember<&RawAction::Message>},
    {"payload", DecodeMember<&RawAction::Payload>},
    {"value_from_payload", DecodeMember<&RawAction::ValueFromPayload>},
    {"value_from_sender", DecodeMember<&RawAction::ValueFromSender>},
    {"delay", DecodeMember<&RawAction::Delay>},
    {"apply", DecodeMember<&RawAction::Apply>},
    {"visibility", DecodeMember<&RawAction::Visibility>},
    {"bind", DecodeMember<&RawAction::Bind>},
    {"collection", DecodeMember<&RawAction::Collection>},
    {"child_field", DecodeMember<&RawAction::ChildField>},
    {"dwell", DecodeMember<&RawAction::Dwell>},
};

// The taxonomy keys as decoded, before the weights are settled.
struct TaxonomyKeys {
  static constexpr std::string_view kGoTypeName = "authoring.TaxonomyDefinition";
  std::string Dependency;
  std::string Type;
  model::CategoricalDistribution Distribution;
  model::ConditionalDistributions ConditionalDistributions;
  // Held as Value because a weight may be written as an integer or a decimal; WeightOf turns each
  // into an int64 afterwards.
  NameMap<Value> Weights;
  NameMap<Value> Lookups;
  std::vector<std::string> Options;
};

// The key nested_distributions fills ConditionalDistributions. A key added here must also be in
// taxonomyKeys, against which the block is checked first.
constexpr FieldDef<TaxonomyKeys> kTaxonomyKeysFields[] = {
    {"dependency", DecodeMember<&TaxonomyKeys::Dependency>},
    {"type", DecodeMember<&TaxonomyKeys::Type>},
    {"distribution", DecodeMember<&TaxonomyKeys::Distribution>},
    {"nested_distributions", DecodeMember<&TaxonomyKeys::ConditionalDistributions>},
    {"weights", DecodeMember<&TaxonomyKeys::Weights>},
    {"lookups", DecodeMember<&TaxonomyKeys::Lookups>},
    {"options", DecodeMember<&TaxonomyKeys::Options>},
};

// Serves only the mapping form of a catalog, {file: path}; inline entries are decoded straight
// into RawCatalogDef::Entries.
struct CatalogFileKeys {
  static constexpr std::string_view kGoTypeName = "authoring.RawCatalogDef";
  std::string File;
};

constexpr FieldDef<CatalogFileKeys> kCatalogFileKeysFields[] = {
    {"file", DecodeMember<&CatalogFileKeys::File>},
};

// Carries the decoded policies only; their authored order is read from the node afterwards.
struct PolicyTableKeys {
  static constexpr std::string_view kGoTypeName = "authoring.RawPolicyTable";
  NameMap<RawProbabilityMatrix> Policies;
};

constexpr FieldDef<PolicyTableKeys> kPolicyTableKeysFields[] = {
    {"policies", DecodeMember<&PolicyTableKeys::Policies>},
};

// ---------------------------------------------------------------------------------------------
// Walks of the nodes that the block decoders make themselves.

// The text of a key (an alias key reads as its anchored key).
std::string_view KeyText(const yaml::Node* key) {
  // If FollowAlias yields nothing, the key's own text is used, so key itself must not be null. The
  // view points at the node's text; KeysOf copies it into strings for its result.
  const yaml::Node* k = FollowAlias(key);
  return k != nullptr ? std::string_view(k->value) : std::string_view(key->value);
}

// The value of mapping's first key with the given text, or nullptr; raw: as written (an
// alias stays an alias).
const yaml::Node* RawValueOf(const yaml::Node& mapping, std::string_view key) {
  if (mapping.kind != yaml::Kind::kMapping) return nullptr;
  // Keys sit at even indexes with their values right after them; i + 1 in the bound keeps a lone
  // last key from causing a read past the end.
  for (size_t i = 0; i + 1 < mapping.content.size(); i += 2) {
    if (KeyText(mapping.content[i]) == key) return mapping.content[i + 1];
  }
  return nullptr;
}

// The same with aliases followed, so that a walk sees what the decode of the key saw.
const yaml::Node* ValueOf(const yaml::Node& mapping, std::string_view key) {
  return FollowAlias(RawValueOf(mapping, key));
}

// A null node counts as no mapping, and KeysOf relies on that. Callers can therefore pass on
// ValueOf's result without testing whether the key was present.
bool IsMapping(const yaml::Node* n) { return n != nullptr && n->kind == yaml::Kind::kMapping; }

// The key texts of a mapping node in authored order after merging, as its decode sees them
// (empty for anything else).
std::vector<std::string> KeysOf(const yaml::Node* n) {
  std::vector<std::string> keys;
  if (!IsMapping(n)) return keys;
  // Taken from the merged pairs, so keys pulled in by a << merge are listed too.
  const auto pairs = yaml::MergedPairs(*n);
  keys.reserve(pairs.size());
  for (const yaml::Pair& p : pairs) keys.emplace_back(KeyText(p.key));
  return keys;
}

// A taxonomy weight: integers kept, numbers truncated toward zero (out of range saturates),
// anything else 0.
int64_t WeightOf(const Value& v) {
  // For example, 3 stays 3, 2.9 gives 2, -2.9 gives -2, and the string "3" gives 0 because it is
  // neither an integer nor a float.
  if (v.IsInt()) return v.AsInt();
  if (v.IsFloat()) return model::SaturatingInt64(std::trunc(v.AsFloat()));
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Decode overloads.

bool Decode(Decoder& d, const yaml::Node* n, RawConfig* out) {
  // The type of out selects the overload and with it the field table. A new plain block therefore
  // takes a table, an overload here and a declaration that the tables above can see.
  return d.Record<RawConfig>(n, kRawConfigFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawStateMachine* out) {
  return d.Record<RawStateMachine>(n, kRawStateMachineFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawSpawnPolicy* out) {
  return d.Record<RawSpawnPolicy>(n, kRawSpawnPolicyFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawCollectionSlot* out) {
  return d.Record<RawCollectionSlot>(n, kRawCollectionSlotFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawFields* out) {
  return d.Record<RawFields>(n, kRawFieldsFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawTaxonomyField* out) {
  return d.Record<RawTaxonomyField>(n, kRawTaxonomyFieldFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawCatalogField* out) {
  return d.Record<RawCatalogField>(n, kRawCatalogFieldFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawFamilyField* out) {
  return d.Record<RawFamilyField>(n, kRawFamilyFieldFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawField* out) {
  return d.Record<RawField>(n, kRawFieldFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawTimestampField* out) {
  return d.Record<RawTimestampField>(n, kRawTimestampFieldFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawMessagesAccepted* out) {
  return d.Record<RawMessagesAccepted>(n, kRawMessagesAcceptedFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawHandler* out) {
  return d.Record<RawHandler>(n, kRawHandlerFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawState* out) {
  return d.Record<RawState>(n, kRawStateFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawEvent* out) {
  return d.Record<RawEvent>(n, kRawEventFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawCondition* out) {
  return d.Record<RawCondition>(n, kRawConditionFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawScheduling* out) {
  return d.Record<RawScheduling>(n, kRawSchedulingFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawTimingConfig* out) {
  return d.Record<RawTimingConfig>(n, kRawTimingConfigFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawAssetSpec* out) {
  return d.Record<RawAssetSpec>(n, kRawAssetSpecFields, out);
}
bool Decode(Decoder& d, const yaml::Node* n, RawReference* out) {
  return d.Record<RawReference>(n, kRawReferenceFields, out);
}
// Entries have no fixed set of keys, so they are read as a map and there is no table for them.
bool Decode(Decoder& d, const yaml::Node* n, RawCatalogEntry* out) { return d.Map(n, out); }
bool Decode(Decoder& d, const yaml::Node* n, model::Metadata* out) {
  // The type name is passed explicitly here, which the other Record calls do not do.
  return d.Record<model::Metadata>(n, kMetadataFields, out, "model.Metadata");
}
bool Decode(Decoder& d, const yaml::Node* n, TaxonomyDefinition* out) {
  return d.Custom(n, out, /*null_resets=*/false);
}
bool Decode(Decoder& d, const yaml::Node* n, RawReferences* out) {
  // RawReferences is the one custom block that passes true for null_resets. RawProbabilityMatrix
  // passes false and deals with a null scalar in its own UnmarshalYAML.
  return d.Custom(n, out, /*null_resets=*/true);
}
bool Decode(Decoder& d, const yaml::Node* n, RawDwell* out) {
  return d.Custom(n, out, /*null_resets=*/false);
}
bool Decode(Decoder& d, const yaml::Node* n, RawAction* out) {
  return d.Custom(n, out, /*null_resets=*/false);
}
bool Decode(Decoder& d, const yaml::Node* n, RawReferenceSpec* out) {
  return d.Custom(n, out, /*null_resets=*/false);
}
bool Decode(Decoder& d, const yaml::Node* n, RawCatalogDef* out) {
  return d.Custom(n, out, /*null_resets=*/false);
}
bool Decode(Decoder& d, const yaml::Node* n, RawProbabilityMatrix* out) {
  return d.Custom(n, out, /*null_resets=*/false);
}
bool Decode(Decoder& d, const yaml::Node* n, RawPolicyTable* out) {
  return d.Custom(n, out, /*null_resets=*/false);
}

// ---------------------------------------------------------------------------------------------
// Block decoders.

Status TaxonomyDefinition::UnmarshalYAML(const yaml::Node& node) {
  // Runs before the decode, so an unknown key is reported ahead of a bad value in the same block.
  if (Status st = checkKnownFields(&node, "taxonomy", taxonomyKeys); !st) return st;
  TaxonomyKeys keys;
  if (Status st = DecodeRecordNode<TaxonomyKeys>(node, kTaxonomyKeysFields, &keys); !st) {
    return st;
  }
  TaxonomyDefinition out;
  out.Dependency = std::move(keys.Dependency);
  out.Type = std::move(keys.Type);
  out.Distribution = std::move(keys.Distribution);
  out.ConditionalDistributions = std::move(keys.ConditionalDistributions);
  // Truncation happens here: weights {a: 2.9, b: 1} are stored as a = 2 and b = 1.
  for (const auto& [value, weight] : keys.Weights) out.Weights.emplace(value, WeightOf(weight));
  out.Lookups = std::move(keys.Lookups);
  out.Options = std::move(keys.Options);

  // valueOrder collects each value once, by first appearance: keys of distribution, keys of the
  // nested rows, lookup texts, then keys of weights. With distribution {a, b}, a nested row {b, c}
  // and weights {a, d} it ends as a, b, c, d. The options are not added. For a node that is no
  // mapping, the order lists stay empty.
  if (node.kind == yaml::Kind::kMapping) {
    std::unordered_set<std::string> seen;
    auto add = [&](std::string_view text) {
      if (seen.emplace(text).second) out.valueOrder.emplace_back(text);
    };
    const yaml::Node* distribution = ValueOf(node, "distribution");
    for (const std::string& k : KeysOf(distribution)) add(k);
    const yaml::Node* nested = ValueOf(node, "nested_distributions");
    // The outer keys are conditions, not values: they go to condKeyOrder, and only the keys of the
    // rows beneath them reach valueOrder.
    out.condKeyOrder = KeysOf(nested);
    if (IsMapping(nested)) {
      for (const yaml::Pair& p : yaml::MergedPairs(*nested)) {
        // A row may be an alias of a shared row; if it were not followed, KeysOf would see no
        // mapping and drop its keys.
        for (const std::string& k : KeysOf(FollowAlias(p.value))) add(k);
      }
    }
    const yaml::Node* lookups = ValueOf(node, "lookups");
    out.lookupKeyOrder = KeysOf(lookups);
    if (IsMapping(lookups)) {
      for (const yaml::Pair& p : yaml::MergedPairs(*lookups)) {
        const yaml::Node* v = FollowAlias(p.value);
        // Keeps the text as written, not the decoded value: a lookup of 1.50 is recorded as
        // "1.50", where a float would lose the zero. A lookup that is not a scalar counts as empty
        // text.
        const std::string_view text = v != nullptr && v->kind == yaml::Kind::kScalar
                                          ? std::string_view(v->value)
                                          : std::string_view();
        add(text);
        out.lookupTexts.emplace(KeyText(p.key), text);
      }
    }
    for (const std::string& k : KeysOf(ValueOf(node, "weights"))) add(k);
  }
  *this = std::move(out);
  return Ok();
}

Status RawReferences::UnmarshalYAML(const yaml::Node& node) {
  // Even a single reference must be written as a list, such as [customer].
  if (node.kind != yaml::Kind::kSequence) {
    return Fail(Errorf("reference: expected a sequence, got a %s node", yamlKindName(node.kind)));
  }
  RawReferences out;
  out.reserve(node.content.size());
  for (const yaml::Node* item : node.content) {
    // The kind is tested as written: an alias entry is not followed and ends in the default branch
    // as an error.
    switch (item->kind) {
      case yaml::Kind::kScalar:
        // The short form gives only a name; Entity stays empty and nothing is derived from the
        // name here.
        out.push_back(RawReference{std::string(item->value), ""});
        break;
      case yaml::Kind::kMapping: {
        // RawReference is a plain table block with no UnmarshalYAML of its own, so its keys are
        // checked here, under the block name reference.
        if (Status st = checkKnownFields(item, "reference", referenceEntryKeys); !st) return st;
        RawReference ref;
        if (Status st = DecodeNode(*item, &ref); !st) {
          return Fail(Errorf("reference: decoding map entry: %w", st.error()));
        }
        // Covers both an absent name and one written as an empty string, which look the same after
        // decoding.
        if (ref.Name.empty()) return Fail(NewError("reference: map entry missing 'name' field"));
        out.push_back(std::move(ref));
        break;
      }
      default:
        return Fail(Errorf("reference: expected a string or a mapping, got a %s node",
                           yamlKindName(item->kind)));
    }
  }
  *this = std::move(out);
  return Ok();
}

std::vector<std::string> RawReferences::Names() const {
  std::vector<std::string> names;
  names.reserve(size());
  for (const RawReference& r : *this) names.push_back(r.Name);
  return names;
}

Status RawDwell::UnmarshalYAML(const yaml::Node& node) {
  // The scalar form accepts the exact word forever and nothing else, so "dwell: 5" is an error;
  // numbers belong in the mapping form.
  if (node.kind == yaml::Kind::kScalar) {
    if (node.value != "forever") {
      return Fail(
          Errorf("dwell: scalar form must be 'forever', got %q (use a mapping for distributions)",
                 node.value));
    }
    *this = RawDwell{};
    // Has to follow the reset above, which would otherwise clear it; the other members keep their
    // defaults.
    Dist = "forever";
    return Ok();
  }
  if (Status st = checkKnownFields(&node, "dwell", dwellKeys); !st) return st;
  RawDwell out;
  // Settles keys and value types only; whether value, min, max, mean or stddev suit the chosen
  // dist is not tested here.
  if (Status st = DecodeRecordNode<RawDwell>(node, kRawDwellFields, &out); !st) return st;
  *this = std::move(out);
  return Ok();
}

Status RawReferenceSpec::UnmarshalYAML(const yaml::Node& node) {
  if (Status st = checkKnownFields(&node, "reference spec", referenceSpecKeys); !st) return st;
  // Starts from defaults, so a key left out of the node does not keep a value from an earlier
  // decode.
  RawReferenceSpec out;
  if (Status st = DecodeRecordNode<RawReferenceSpec>(node, kRawReferenceSpecFields, &out); !st) {
    return st;
  }
  *this = std::move(out);
  return Ok();
}

Status RawAction::UnmarshalYAML(const yaml::Node& node) {
  if (Status st = checkKnownFields(&node, "action", actionKeys); !st) return st;
  RawAction out;
  // The table has no entry for references, so out.References is still empty after this step and is
  // filled by the walk below.
  if (Status st = DecodeRecordNode<RawAction>(node, kRawActionFields, &out); !st) return st;
  if (node.kind == yaml::Kind::kMapping) {
    // ValueOf follows an alias, so an aliased payload still gives its keys; without a payload the
    // order is empty.
    out.payloadOrder = KeysOf(ValueOf(node, "payload"));
    // Unlike payload, references is looked up as written, so an alias in its place is refused as
    // not being a mapping. The message shows the node kind as a number.
    if (const yaml::Node* refs = RawValueOf(node, "references")) {
      if (refs->kind != yaml::Kind::kMapping) {
        return Fail(Errorf("references: expected a mapping, got %v", static_cast<int>(refs->kind)));
      }
      for (size_t i = 0; i + 1 < refs->content.size(); i += 2) {
        std::string slot(KeyText(refs->content[i]));
        const yaml::Node* v = refs->content[i + 1];
        RawReferenceSpec spec;
        // The shorthand "slot: abc" sets Source to abc and leaves the rest at defaults, while a
        // mapping is decoded as a full spec. Sequences and aliases are refused, with the slot
        // named in the message.
        switch (v->kind) {
          case yaml::Kind::kScalar:
            spec.Source = v->value;
            break;
          case yaml::Kind::kMapping:
            if (Status st = DecodeNode(*v, &spec); !st) {
              return Fail(Errorf("references[%s]: %w", slot, st.error()));
            }
            break;
          default:
            return Fail(Errorf("references[%s]: unexpected YAML node kind %v", slot,
                               static_cast<int>(v->kind)));
        }
        // If a slot comes up twice in this walk, the later spec replaces the earlier one.
        out.References.insert_or_assign(std::move(slot), std::move(spec));
      }
    }
  }
  *this = std::move(out);
  return Ok();
}

Status RawCatalogDef::UnmarshalYAML(const yaml::Node& node) {
  switch (node.kind) {
    case yaml::Kind::kSequence: {
      RawCatalogDef out;
      if (Status st = DecodeNode(node, &out.Entries); !st) return st;
      // Gets one key list per item, in the order of the sequence, so that index i here goes with
      // entry i. An item that is not a mapping adds an empty list, which keeps the later indexes
      // in step.
      out.entryKeyOrder.reserve(node.content.size());
      for (const yaml::Node* item : node.content) {
        out.entryKeyOrder.push_back(KeysOf(FollowAlias(item)));
      }
      *this = std::move(out);
      return Ok();
    }
    case yaml::Kind::kMapping: {
      // The file form stores only the path; nothing is opened here and Entries ends up empty.
      if (Status st = checkKnownFields(&node, "catalog", catalogKeys); !st) return st;
      CatalogFileKeys keys;
      if (Status st = DecodeRecordNode<CatalogFileKeys>(node, kCatalogFileKeysFields, &keys); !st) {
        return Fail(Errorf("catalog file reference: %w", st.error()));
      }
      if (keys.File.empty()) return Fail(NewError("catalog file reference: 'file' key is empty"));
      *this = RawCatalogDef{};
      // keys is separate from this object, so the path survives the reset just before.
      File = std::move(keys.File);
      return Ok();
    }
    // These kinds are refused by name; the default branch prints the number of the kind instead.
    case yaml::Kind::kDocument:
    case yaml::Kind::kScalar:
    case yaml::Kind::kAlias:
      return Fail(Errorf(
          "catalog: expected a sequence (inline entries) or a mapping ({file: path}), got a %s "
          "node",
          yamlKindName(node.kind)));
    default:
      return Fail(Errorf("catalog: unsupported YAML node kind %v", static_cast<int>(node.kind)));
  }
}

Status RawProbabilityMatrix::UnmarshalYAML(const yaml::Node& node) {
  switch (node.kind) {
    case yaml::Kind::kSequence: {
      std::vector<model::ProbabilityDistribution> rows;
      if (Status st = DecodeNode(node, &rows); !st) return st;
      Rows = std::move(rows);
      // No value here marks the positional form, which MarshalYAML relies on to write a plain
      // list. An empty mapping is different: it leaves AgeKeys set, but with no elements.
      AgeKeys.reset();
      return Ok();
    }
    case yaml::Kind::kMapping: {
      std::vector<std::pair<int64_t, model::ProbabilityDistribution>> keyed;
      keyed.reserve(node.content.size() / 2);
      for (size_t i = 0; i + 1 < node.content.size(); i += 2) {
        std::string_view text = KeyText(node.content[i]);
        // The text is trimmed and read as a decimal 64-bit integer, so " 3 " is accepted while
        // "1.5" and "x" are not. Negative ages and gaps between ages are not refused here.
        Result<int64_t> age = ParseInt(TrimSpace(text), 10, 64);
        if (!age) return Fail(Errorf("probabilities: age key %q is not an integer", text));
        model::ProbabilityDistribution row;
        if (Status st = DecodeNode(*node.content[i + 1], &row); !st) {
          return Fail(Errorf("probabilities: row for age key %d: %w", *age, st.error()));
        }
        keyed.emplace_back(*age, std::move(row));
      }
      // Keys 5, 0, 5 with rows a, b, c become ages 0, 5, 5 with rows b, a, c: the stable sort
      // keeps rows of equal age in authored order. The split below then keeps AgeKeys[i] the age
      // of Rows[i].
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      std::vector<model::ProbabilityDistribution> rows;
      std::vector<int64_t> keys;
      rows.reserve(keyed.size());
      keys.reserve(keyed.size());
      for (auto& [age, row] : keyed) {
        keys.push_back(age);
        rows.push_back(std::move(row));
      }
      Rows = std::move(rows);
      AgeKeys = std::move(keys);
      return Ok();
    }
    default:
      // A null is a scalar, so it arrives in this branch; it empties the matrix instead of
      // failing.
      if (node.IsNullScalar()) {
        Rows.clear();
        AgeKeys.reset();
        return Ok();
      }
      return Fail(Errorf(
          "probabilities: expected a sequence of rows or a mapping of {age: row}, got a %s node",
          yamlKindName(node.kind)));
  }
}

// Goes the opposite way to UnmarshalYAML and keeps the form: a list of rows when AgeKeys has no
// value, otherwise a map from age to row.
Value RawProbabilityMatrix::MarshalYAML() const {
  auto row_value = [](const model::ProbabilityDistribution& row) {
    Value::List items;
    items.reserve(row.size());
    for (double p : row) items.push_back(Value::Float(p));
    return Value::MakeList(std::move(items));
  };
  if (!AgeKeys.has_value()) {
    Value::List rows;
    rows.reserve(Rows.size());
    for (const auto& row : Rows) rows.push_back(row_value(row));
    return Value::MakeList(std::move(rows));
  }
  Value keyed = Value::MakeMap();
  // The shorter of the two members limits the loop, so no index runs past an end if their lengths
  // differ; surplus rows or ages are left out.
  const size_t n = std::min(AgeKeys->size(), Rows.size());
  for (size_t i = 0; i < n; ++i) keyed.Set(Value::Int((*AgeKeys)[i]), row_value(Rows[i]));
  return keyed;
}

Status RawPolicyTable::UnmarshalYAML(const yaml::Node& node) {
  if (Status st = checkKnownFields(&node, "policy_table", policyTableKeys); !st) return st;
  PolicyTableKeys keys;
  if (Status st = DecodeRecordNode<PolicyTableKeys>(node, kPolicyTableKeysFields, &keys); !st) {
    return st;
  }
  RawPolicyTable out;
  out.Policies = std::move(keys.Policies);
  // The order is taken after merging and with an alias for policies followed; an absent key gives
  // an empty order.
  if (node.kind == yaml::Kind::kMapping) out.policyOrder = KeysOf(ValueOf(node, "policies"));
  *this = std::move(out);
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Entry points.

Result<DecodedConfig> DecodeRawConfig(const yaml::Node* node) {
  DecodedConfig out;
  Decoder d(/*known_fields=*/true);
  // The bool result is not used because d tells the outcomes apart. An error that stopped the
  // decoder fails the call, while problems that did not stop it are returned beside config.
  // Callers must therefore look at problems before relying on config.
  Decode(d, node, &out.config);
  if (!d.ok()) return Fail(d.stopped());
  out.problems = d.TakeProblems();
  return out;
}

Result<RawConfig> UnmarshalRawConfig(std::string_view text) {
  // doc is held until the function ends because the nodes that DecodeRawConfig reads belong to it.
  Result<std::shared_ptr<const yaml::Document>> doc = yaml::Parse(text);
  if (!doc) return Fail(doc.error());
  // Text that parses but holds no document is reported as ErrEOF rather than as an empty config.
  if ((*doc)->document() == nullptr) return Fail(ErrEOF());
  Result<DecodedConfig> decoded = DecodeRawConfig((*doc)->document());
  if (!decoded) return Fail(decoded.error());
  // Any collected problem is fatal here: all of them go into one typed error and the partly
  // decoded config is dropped.
  if (!decoded->problems.empty()) {
    return Fail(Error::Typed(model::YAMLTypeError{std::move(decoded->problems)}));
  }
  // The move is explicit because config is a member of a local object, which a plain return would
  // copy.
  return std::move(decoded->config);
}

const Error& ErrEOF() {
  // Created on the first call and never destroyed, so the reference stays valid even during
  // program exit. Initialisation of a function-local static is thread-safe.
  static const Error* err = new Error(NewError("EOF"));
  return *err;
}

}  // namespace fen::authoring
