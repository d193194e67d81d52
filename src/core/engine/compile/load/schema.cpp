/*
 * Builds, as compile-time constants, a linked graph of type descriptions and answers which record
 * field a YAML key is bound to. Scalars, wrappers and field tables come first, then the records
 * that tie each table to a type name; these point at one another by address, so no description is
 * copied. A reader starts at schema::RawConfig, finds a key's row with FindField, strips optional
 * wrappers with LookThrough and goes on through elem or fields. A table's row order is data too,
 * since the test beside this code compares it with the decoders' key tables and member counts.
 */
#include "core/engine/compile/load/schema.h"

namespace fen::load {

namespace {

// Builders of the type descriptions.
constexpr SchemaType Leaf(std::string_view name, TypeShape shape) {
  // The braces fill SchemaType by position: name, shape, elem, fields. Reordering the struct's
  // members means changing all three builders. A leaf has a null elem and an empty span, so a walk
  // that follows either one ends here.
  return SchemaType{name, shape, nullptr, {}};
}
// Only the address of elem is stored. It must therefore name an object that lasts as long as the
// description, which the namespace-scope constants used below do.
constexpr SchemaType Wrap(std::string_view name, TypeShape shape, const SchemaType* elem) {
  return SchemaType{name, shape, elem, {}};
}
// The span takes its length from the array passed in, so a new row needs no count to be updated.
// It does not own the rows; an array local to a function would leave it dangling.
constexpr SchemaType Record(std::string_view name, std::span<const SchemaField> fields) {
  return SchemaType{name, TypeShape::kRecord, nullptr, fields};
}

// Scalars and free values.
constexpr SchemaType kString = Leaf("string", TypeShape::kScalar);
// The scalars share one shape and are told apart only by name. The test's Sample compares these
// spellings and writes 1 for a scalar that is not string, bool or float64, so a renamed scalar
// would get the wrong sample text.
constexpr SchemaType kInt64 = Leaf("int64", TypeShape::kScalar);
constexpr SchemaType kFloat64 = Leaf("float64", TypeShape::kScalar);
constexpr SchemaType kBool = Leaf("bool", TypeShape::kScalar);
// With no elem and no fields, the description stops here: whatever is nested below such a value
// has no declared type of its own.
constexpr SchemaType kAnyValue = Leaf("interface {}", TypeShape::kAny);

// Composite types that fields use.
constexpr SchemaType kStringList = Wrap("[]string", TypeShape::kList, &kString);
constexpr SchemaType kInt64List = Wrap("[]int64", TypeShape::kList, &kInt64);
constexpr SchemaType kStringListList = Wrap("[][]string", TypeShape::kList, &kStringList);
// An optional number lets an absent key be told from a written 0, which a plain int64 cannot show.
constexpr SchemaType kOptInt64 = Wrap("*int64", TypeShape::kOptional, &kInt64);
constexpr SchemaType kOptFloat64 = Wrap("*float64", TypeShape::kOptional, &kFloat64);
constexpr SchemaType kAnyMap = Wrap("map[string]interface {}", TypeShape::kMap, &kAnyValue);
constexpr SchemaType kInt64Map = Wrap("map[string]int64", TypeShape::kMap, &kInt64);
constexpr SchemaType kStringMap = Wrap("map[string]string", TypeShape::kMap, &kString);
constexpr SchemaType kCategorical =
    Wrap("model.CategoricalDistribution", TypeShape::kMap, &kFloat64);
// Two map levels, outer name to inner name to float64. Following elem twice from here reaches
// kFloat64.
constexpr SchemaType kConditional =
    Wrap("model.ConditionalDistributions", TypeShape::kMap, &kCategorical);
constexpr SchemaType kProbRow = Wrap("model.ProbabilityDistribution", TypeShape::kList, &kFloat64);
constexpr SchemaType kProbRows =
    Wrap("[]model.ProbabilityDistribution", TypeShape::kList, &kProbRow);

// From here on, wrappers point at records defined further down. That works because the header
// declares them extern and only their addresses are taken, which is a constant expression before
// the definition is seen. Reading a member of such a record here, for example its name, would not
// compile.
constexpr SchemaType kTaxonomyMap =
    Wrap("map[string]authoring.TaxonomyDefinition", TypeShape::kMap, &schema::TaxonomyDefinition);
constexpr SchemaType kCatalogMap =
    Wrap("map[string]authoring.RawCatalogDef", TypeShape::kMap, &schema::RawCatalogDef);
constexpr SchemaType kPolicyTableMap =
    Wrap("map[string]authoring.RawPolicyTable", TypeShape::kMap, &schema::RawPolicyTable);
constexpr SchemaType kOptScheduling =
    Wrap("*authoring.RawScheduling", TypeShape::kOptional, &schema::RawScheduling);
constexpr SchemaType kOptTiming =
    Wrap("*authoring.RawTimingConfig", TypeShape::kOptional, &schema::RawTimingConfig);
constexpr SchemaType kOptMetadata =
    Wrap("*model.Metadata", TypeShape::kOptional, &schema::Metadata);
constexpr SchemaType kStateMachineMap =
    Wrap("map[string]authoring.RawStateMachine", TypeShape::kMap, &schema::RawStateMachine);
constexpr SchemaType kAssetMap =
    Wrap("map[string]authoring.RawAssetSpec", TypeShape::kMap, &schema::RawAssetSpec);
constexpr SchemaType kOptSpawn =
    Wrap("*authoring.RawSpawnPolicy", TypeShape::kOptional, &schema::RawSpawnPolicy);
constexpr SchemaType kCollectionList =
    Wrap("[]authoring.RawCollectionSlot", TypeShape::kList, &schema::RawCollectionSlot);
constexpr SchemaType kMessagesList =
    Wrap("[]authoring.RawMessagesAccepted", TypeShape::kList, &schema::RawMessagesAccepted);
constexpr SchemaType kStateMap =
    Wrap("map[string]authoring.RawState", TypeShape::kMap, &schema::RawState);
constexpr SchemaType kTaxonomyFieldList =
    Wrap("[]authoring.RawTaxonomyField", TypeShape::kList, &schema::RawTaxonomyField);
constexpr SchemaType kCatalogFieldList =
    Wrap("[]authoring.RawCatalogField", TypeShape::kList, &schema::RawCatalogField);
constexpr SchemaType kFamilyFieldList =
    Wrap("[]authoring.RawFamilyField", TypeShape::kList, &schema::RawFamilyField);
// One list type serves the counters, dimensions and measures rows of RawFields, so a change to
// RawField affects all three.
constexpr SchemaType kFieldList = Wrap("[]authoring.RawField", TypeShape::kList, &schema::RawField);
constexpr SchemaType kTimestampFieldList =
    Wrap("[]authoring.RawTimestampField", TypeShape::kList, &schema::RawTimestampField);
constexpr SchemaType kHandlerList =
    Wrap("[]authoring.RawHandler", TypeShape::kList, &schema::RawHandler);
constexpr SchemaType kConditionList =
    Wrap("[]authoring.RawCondition", TypeShape::kList, &schema::RawCondition);
constexpr SchemaType kActionList =
    Wrap("[]authoring.RawAction", TypeShape::kList, &schema::RawAction);
constexpr SchemaType kEventList = Wrap("[]authoring.RawEvent", TypeShape::kList, &schema::RawEvent);
// The element is the free value, not a record, so the annotation's own members are not described.
// Its one use is a row tagged "-", which no key lookup returns.
constexpr SchemaType kAnnotation =
    Wrap("*authoring.UpdateReferenceAnnotation", TypeShape::kOptional, &kAnyValue);
// Used by both RawState and RawAction. FindField on this type gives nullptr because its shape is
// kOptional; pass it through LookThrough first to reach RawDwell.
constexpr SchemaType kOptDwell =
    Wrap("*authoring.RawDwell", TypeShape::kOptional, &schema::RawDwell);
constexpr SchemaType kReferenceSpecMap =
    Wrap("map[string]authoring.RawReferenceSpec", TypeShape::kMap, &schema::RawReferenceSpec);
constexpr SchemaType kCatalogEntryList =
    Wrap("[]authoring.RawCatalogEntry", TypeShape::kList, &schema::RawCatalogEntry);
// Map values are matrices, whose rows are all tagged "-". A walk by key finds the policy's name
// here but no field inside the matrix.
constexpr SchemaType kMatrixMap = Wrap("map[string]authoring.RawProbabilityMatrix", TypeShape::kMap,
                                       &schema::RawProbabilityMatrix);

// Fields of each record, in the records' declaration order. Members that no key is bound
// to (the authored orders the custom decoders keep, the forms a custom decoder fills) are
// listed too, tagged "-", so that every member of a record has its row.

constexpr SchemaField kRawConfigFields[] = {
    {"Type", "type", &kString},
    {"Name", "name", &kString},
    {"Taxonomy", "taxonomy", &kTaxonomyMap},
    {"Catalog", "catalog", &kCatalogMap},
    {"PolicyTables", "policy_tables", &kPolicyTableMap},
    {"Scheduling", "scheduling", &kOptScheduling},
    {"Timing", "timing", &kOptTiming},
    {"Metadata", "metadata", &kOptMetadata},
    {"StateMachines", "state_machines", &kStateMachineMap},
    {"Assets", "assets", &kAssetMap},
    {"MessageCascadeDepth", "message_cascade_depth", &kInt64},
    {"DefaultTurns", "default_turns", &kInt64},
};

// The member References is bound to the singular key "reference", and its type is a list, so
// neither the member name nor the key can be derived from the other.
constexpr SchemaField kRawStateMachineFields[] = {
    {"LoadFile", "load_file", &kString},
    {"Spawn", "spawn", &kOptSpawn},
    {"References", "reference", &schema::RawReferences},
    {"Collections", "collections", &kCollectionList},
    {"Passive", "passive", &kBool},
    {"InitState", "init_state", &kString},
    {"Fields", "fields", &schema::RawFields},
    {"MessagesAccepted", "messages_accepted", &kMessagesList},
    {"States", "states", &kStateMap},
};

// Probability alone is optional here, so an absent probability stays distinct from 0.0.
constexpr SchemaField kRawSpawnPolicyFields[] = {
    {"Seed", "seed", &kInt64},
    {"MinActive", "min_active", &kInt64},
    {"Probability", "probability", &kOptFloat64},
    {"Count", "count", &kInt64},
};

constexpr SchemaField kRawReferenceFields[] = {
    {"Name", "name", &kString},
    {"Entity", "entity", &kString},
};

constexpr SchemaField kRawCollectionSlotFields[] = {
    {"Name", "name", &kString},
    {"Entity", "entity", &kString},
};

// Where rows share a line, declaration order runs left to right, then down: taxonomy, catalog,
// families, counters and so on.
constexpr SchemaField kRawFieldsFields[] = {
    {"Taxonomy", "taxonomy", &kTaxonomyFieldList},    {"Catalog", "catalog", &kCatalogFieldList},
    {"Families", "families", &kFamilyFieldList},      {"Counters", "counters", &kFieldList},
    {"Dimensions", "dimensions", &kFieldList},        {"Measures", "measures", &kFieldList},
    {"Timestamp", "timestamp", &kTimestampFieldList},
};

constexpr SchemaField kRawTaxonomyFieldFields[] = {
    {"Name", "name", &kString},
    {"Func", "func", &kString},
    {"History", "history", &kInt64},
};

constexpr SchemaField kRawCatalogFieldFields[] = {
    {"Name", "name", &kString},
    {"Func", "func", &kString},
    {"Source", "source", &kString},
    {"Field", "field", &kString},
};

constexpr SchemaField kRawFamilyFieldFields[] = {
    {"Name", "name", &kString},
    {"Family", "family", &kString},
    {"Init", "init", &kAnyValue},
};

constexpr SchemaField kRawFieldFields[] = {
    {"Name", "name", &kString},   {"Func", "func", &kString},
    {"Init", "init", &kAnyValue}, {"Template", "template", &kString},
    {"Album", "album", &kString}, {"History", "history", &kInt64},
};

constexpr SchemaField kRawTimestampFieldFields[] = {
    {"Name", "name", &kString},
    {"On", "on", &kString},
    {"State", "state", &kString},
};

// Probabilities is held directly, not through an optional, so its type is already the matrix
// record and LookThrough returns it unchanged.
constexpr SchemaField kRawMessagesAcceptedFields[] = {
    {"Message", "message", &kString},
    {"Decision", "decision", &kString},
    {"Handlers", "handlers", &kHandlerList},
    {"Probabilities", "probabilities", &schema::RawProbabilityMatrix},
};

constexpr SchemaField kRawHandlerFields[] = {
    {"Name", "name", &kString},
    {"Conditions", "conditions", &kConditionList},
    {"Actions", "actions", &kActionList},
};

// messages_accepted uses the same list type as in RawStateMachine, so handlers at state level and
// at machine level follow one description.
constexpr SchemaField kRawStateFields[] = {
    {"Description", "description", &kString},
    {"Decision", "decision", &kString},
    {"Events", "events", &kEventList},
    {"Probabilities", "probabilities", &schema::RawProbabilityMatrix},
    {"MessagesAccepted", "messages_accepted", &kMessagesList},
    {"PolicyTable", "policy_table", &kString},
    {"PolicyField", "policy_field", &kString},
    {"PassiveOnEntry", "passive_on_entry", &kBool},
    {"Terminal", "terminal", &kBool},
    {"Dwell", "dwell", &kOptDwell},
};

constexpr SchemaField kRawEventFields[] = {
    {"Name", "name", &kString},
    {"Conditions", "conditions", &kConditionList},
    {"Actions", "actions", &kActionList},
};

constexpr SchemaField kRawConditionFields[] = {
    {"Field", "field", &kString},   {"Operator", "operator", &kString},
    {"Value", "value", &kAnyValue}, {"ValueFromPayload", "value_from_payload", &kString},
    {"Lag", "lag", &kInt64},
};

// There are 27 rows, of which 23 carry a key and the last four are tagged "-". The member count
// test expects all 27, while the key table test expects just the 23 in this order. "reference" is
// a string and "references" a map; matching compares whole keys, so the two do not collide.
constexpr SchemaField kRawActionFields[] = {
    {"Type", "type", &kString},
    {"State", "state", &kString},
    {"Field", "field", &kString},
    {"Operator", "operator", &kString},
    {"Value", "value", &kAnyValue},
    {"Entity", "entity", &kString},
    {"Reference", "reference", &kString},
    {"MatchField", "match_field", &kString},
    {"MatchState", "match_state", &kString},
    {"Source", "source", &kString},
    {"Target", "target", &kString},
    {"Message", "message", &kString},
    {"Payload", "payload", &kAnyMap},
    {"ValueFromPayload", "value_from_payload", &kString},
    {"ValueFromSender", "value_from_sender", &kString},
    {"Delay", "delay", &kInt64},
    {"Apply", "apply", &kString},
    {"Visibility", "visibility", &kString},
    {"Bind", "bind", &kString},
    {"Collection", "collection", &kString},
    {"ChildField", "child_field", &kString},
    {"Dwell", "dwell", &kOptDwell},
    {"References", "references", &kReferenceSpecMap},
    {"payloadOrder", "-", &kStringList},
    // Marks of the update_reference rewrite, never decoded.
    {"updateReferenceAnnotation", "-", &kAnnotation},
    {"syntheticUpdateReferenceHandler", "-", &kBool},
    {"dimensionLiteralKeys", "-", &kStringList},
};

// All numbers are optional, so a written 0 differs from a missing key. The order dist, value, min,
// max, mean, stddev is checked against the decoder's table.
constexpr SchemaField kRawDwellFields[] = {
    {"Dist", "dist", &kString}, {"Value", "value", &kOptInt64}, {"Min", "min", &kOptInt64},
    {"Max", "max", &kOptInt64}, {"Mean", "mean", &kOptFloat64}, {"StdDev", "stddev", &kOptFloat64},
};

constexpr SchemaField kRawReferenceSpecFields[] = {
    {"Source", "source", &kString},
    {"Entity", "entity", &kString},
    {"MatchField", "match_field", &kString},
    {"MatchState", "match_state", &kString},
    {"Bound", "bound", &kString},
};

constexpr SchemaField kRawSchedulingFields[] = {
    {"Clock", "clock", &kString},          {"Work", "work", &kString},
    {"Update", "update", &kString},        {"Order", "order", &kString},
    {"WakeQueue", "wake_queue", &kString},
};

constexpr SchemaField kRawTimingConfigFields[] = {
    {"TurnDuration", "turn_duration", &kString},
    {"StartTime", "start_time", &kString},
};

constexpr SchemaField kMetadataFields[] = {
    {"DisplayName", "display_name", &kString},
    {"Tagline", "tagline", &kString},
    {"Description", "description", &kString},
    {"Context", "context", &kString},
    {"Category", "category", &kString},
    {"Tags", "tags", &kStringList},
    {"Domain", "domain", &kString},
    {"Author", "author", &kString},
    {"Version", "version", &kString},
};

// BaseURL needs its explicit tag: the lower-case fallback would give "baseurl", without the
// underscore.
constexpr SchemaField kRawAssetSpecFields[] = {
    {"Prefix", "prefix", &kString},    {"Format", "format", &kString},
    {"Width", "width", &kInt64},       {"Height", "height", &kInt64},
    {"Duration", "duration", &kInt64}, {"Count", "count", &kInt64},
    {"BaseURL", "base_url", &kString},
};

// ConditionalDistributions is bound to "nested_distributions", so searching by member name would
// miss the key. Seven of the eleven rows carry keys; the other four count only as members.
constexpr SchemaField kTaxonomyDefinitionFields[] = {
    {"Dependency", "dependency", &kString},
    {"Type", "type", &kString},
    {"Distribution", "distribution", &kCategorical},
    {"ConditionalDistributions", "nested_distributions", &kConditional},
    {"Weights", "weights", &kInt64Map},
    {"Lookups", "lookups", &kAnyMap},
    {"Options", "options", &kStringList},
    {"valueOrder", "-", &kStringList},
    {"condKeyOrder", "-", &kStringList},
    {"lookupKeyOrder", "-", &kStringList},
    {"lookupTexts", "-", &kStringMap},
};

// The list form's entries are filled by the catalog's own decoder; no key is bound to them.
constexpr SchemaField kRawCatalogDefFields[] = {
    {"File", "file", &kString},
    {"Entries", "-", &kCatalogEntryList},
    {"entryKeyOrder", "-", &kStringListList},
};

// Both forms of a matrix are read by its own decoder; no key is bound to its members.
constexpr SchemaField kRawProbabilityMatrixFields[] = {
    {"Rows", "-", &kProbRows},
    {"AgeKeys", "-", &kInt64List},
};

// policyOrder is listed for the member count alone; "policies" is the one key that matches.
constexpr SchemaField kRawPolicyTableFields[] = {
    {"Policies", "policies", &kMatrixMap},
    {"policyOrder", "-", &kStringList},
};

}  // namespace

namespace schema {

// These definitions have external linkage only because the included header declares them extern
// first. A namespace-scope constexpr without such a declaration would be internal, and other
// sources using the name would fail to link.
constexpr SchemaType RawConfig = Record("authoring.RawConfig", kRawConfigFields);
constexpr SchemaType RawStateMachine = Record("authoring.RawStateMachine", kRawStateMachineFields);
constexpr SchemaType RawSpawnPolicy = Record("authoring.RawSpawnPolicy", kRawSpawnPolicyFields);
constexpr SchemaType RawReference = Record("authoring.RawReference", kRawReferenceFields);
// A list, not a record: FindField on it returns nullptr, and the keys "name" and "entity" are
// found on its elem.
constexpr SchemaType RawReferences =
    Wrap("authoring.RawReferences", TypeShape::kList, &RawReference);
constexpr SchemaType RawCollectionSlot =
    Record("authoring.RawCollectionSlot", kRawCollectionSlotFields);
constexpr SchemaType RawFields = Record("authoring.RawFields", kRawFieldsFields);
constexpr SchemaType RawTaxonomyField =
    Record("authoring.RawTaxonomyField", kRawTaxonomyFieldFields);
constexpr SchemaType RawCatalogField = Record("authoring.RawCatalogField", kRawCatalogFieldFields);
constexpr SchemaType RawFamilyField = Record("authoring.RawFamilyField", kRawFamilyFieldFields);
constexpr SchemaType RawField = Record("authoring.RawField", kRawFieldFields);
constexpr SchemaType RawTimestampField =
    Record("authoring.RawTimestampField", kRawTimestampFieldFields);
constexpr SchemaType RawMessagesAccepted =
    Record("authoring.RawMessagesAccepted", kRawMessagesAcceptedFields);
constexpr SchemaType RawHandler = Record("authoring.RawHandler", kRawHandlerFields);
constexpr SchemaType RawState = Record("authoring.RawState", kRawStateFields);
constexpr SchemaType RawEvent = Record("authoring.RawEvent", kRawEventFields);
constexpr SchemaType RawCondition = Record("authoring.RawCondition", kRawConditionFields);
constexpr SchemaType RawAction = Record("authoring.RawAction", kRawActionFields);
constexpr SchemaType RawDwell = Record("authoring.RawDwell", kRawDwellFields);
constexpr SchemaType RawReferenceSpec =
    Record("authoring.RawReferenceSpec", kRawReferenceSpecFields);
constexpr SchemaType RawScheduling = Record("authoring.RawScheduling", kRawSchedulingFields);
constexpr SchemaType RawTimingConfig = Record("authoring.RawTimingConfig", kRawTimingConfigFields);
constexpr SchemaType Metadata = Record("model.Metadata", kMetadataFields);
constexpr SchemaType RawAssetSpec = Record("authoring.RawAssetSpec", kRawAssetSpecFields);
constexpr SchemaType TaxonomyDefinition =
    Record("authoring.TaxonomyDefinition", kTaxonomyDefinitionFields);
constexpr SchemaType RawCatalogDef = Record("authoring.RawCatalogDef", kRawCatalogDefFields);
// Attribute names are free, so this is a map without a field table, which is why it is left out of
// kRecords.
constexpr SchemaType RawCatalogEntry =
    Wrap("authoring.RawCatalogEntry", TypeShape::kMap, &kAnyValue);
constexpr SchemaType RawProbabilityMatrix =
    Record("authoring.RawProbabilityMatrix", kRawProbabilityMatrixFields);
constexpr SchemaType RawPolicyTable = Record("authoring.RawPolicyTable", kRawPolicyTableFields);

namespace {
// A new record must be added here by hand as well as in the header. The test compares this list's
// size, now 27, with its own list of cases.
constexpr const SchemaType* kRecords[] = {
    &RawConfig,         &RawStateMachine,
    &RawSpawnPolicy,    &RawReference,
    &RawCollectionSlot, &RawFields,
    &RawTaxonomyField,  &RawCatalogField,
    &RawFamilyField,    &RawField,
    &RawTimestampField, &RawMessagesAccepted,
    &RawHandler,        &RawState,
    &RawEvent,          &RawCondition,
    &RawAction,         &RawDwell,
    &RawReferenceSpec,  &RawScheduling,
    &RawTimingConfig,   &Metadata,
    &RawAssetSpec,      &TaxonomyDefinition,
    &RawCatalogDef,     &RawProbabilityMatrix,
    &RawPolicyTable,
};
}  // namespace

// The span views a static array, so it stays valid for the whole run and callers must not free
// anything.
std::span<const SchemaType* const> Records() { return kRecords; }

}  // namespace schema

// The loop removes nested optionals too, and a null elem ends it with nullptr. Lists and maps are
// not unwrapped: kOptDwell gives RawDwell, but kEventList gives itself.
const SchemaType* LookThrough(const SchemaType* t) {
  while (t != nullptr && t->shape == TypeShape::kOptional) t = t->elem;
  return t;
}

// The tag decides in three steps: exclusion, explicit name, then the lower-cased member name.
// Comparison is exact and case-sensitive on the key's side.
bool FieldMatchesKey(const SchemaField& field, std::string_view key) {
  std::string_view tag = field.tag;
  // This must come before the name comparison, or a key spelled "-" would match an excluded field.
  if (tag == "-") return false;
  // For "init_state,omitempty" the comma is at index 10, leaving "init_state". Without a comma,
  // find returns npos and substr keeps the whole tag.
  std::string_view name = tag.substr(0, tag.find(','));
  // An explicit name settles the answer either way; the member name is not tried as a second
  // chance, so "InitState" does not match a field tagged "init_state".
  if (!name.empty()) return name == key;
  // No name in the tag: the field's own name in lower case (field names are ASCII).
  if (field.name.size() != key.size()) return false;
  // The equal lengths checked above keep field.name[i] in range.
  for (size_t i = 0; i < key.size(); ++i) {
    char c = field.name[i];
    // Only the field's letter is lowered, not the key's: member "Passive" matches "passive" but
    // not "Passive". No underscores are inserted, so an untagged InitState would match
    // "initstate".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != key[i]) return false;
  }
  return true;
}

// Scans the rows in order, so if two rows were bound to one key the earlier would win. The cost
// grows with the record's row count.
const SchemaField* FindField(const SchemaType& t, std::string_view key) {
  // Optionals are refused here as well as lists and maps, so callers holding a field's type should
  // apply LookThrough first.
  if (t.shape != TypeShape::kRecord) return nullptr;
  for (const SchemaField& f : t.fields) {
    // The address is that of the row in the static table, because f is a reference. Taking f by
    // value would return a pointer to a dead local.
    if (FieldMatchesKey(f, key)) return &f;
  }
  // Reached for an unknown key and also for a member that has a row tagged "-", such as
  // payloadOrder; the caller cannot tell the two apart from the result.
  return nullptr;
}

}  // namespace fen::load
