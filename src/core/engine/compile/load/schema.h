// A static description of the authoring records: for every record of the scenario YAML,
// its fields in declaration order with their YAML tags and the shape of each field's type.
// The source walker (capture.h) follows it alongside the node tree to learn the declared
// type of every node it visits.
//
// The tables are constants, made at compile time and only read; any number of threads may
// read them. They mirror core/engine/model/authoring/authoring.h field for field (the test
// beside this file checks them against the decoders' key tables and the records' sizes).
//
//   const SchemaType* t = &schema::RawState;
//   const SchemaField* f = FindField(*t, "events");   // the field bound to key "events"
//   LookThrough(f->type)->shape == TypeShape::kList;  // []authoring.RawEvent
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace fen::load {

enum class TypeShape : uint8_t {
  kScalar,    // text, integer, number or boolean
  kAny,       // any YAML value, kept as decoded
  kRecord,    // named fields
  kList,      // a list of elem
  kArray,     // a fixed-size array of elem
  kMap,       // names to elem
  kOptional,  // a presence-kept elem (looked through wherever a type is examined)
};

struct SchemaType;

// One field of a record.
struct SchemaField {
  std::string_view name;  // the record field's name ("MessagesAccepted")
  // Its YAML tag: the key, optionally followed by ",options". "-" excludes the field from
  // every match; a tag without a name ("" or ",flow") stands for the lower-cased field name.
  std::string_view tag;
  const SchemaType* type = nullptr;
};

struct SchemaType {
  std::string_view name;  // "authoring.RawState", "[]authoring.RawEvent", "string"
  TypeShape shape = TypeShape::kScalar;
  const SchemaType* elem = nullptr;     // kList, kArray, kMap, kOptional
  std::span<const SchemaField> fields;  // kRecord
};

// The type with optional wrappers looked through; nullptr stays nullptr.
const SchemaType* LookThrough(const SchemaType* t);

// Whether the field is bound to YAML key `key`: the name part of its tag (before any
// comma) equals the key, or, when the tag gives no name, the field's name in lower case
// does. A field tagged "-" matches nothing.
bool FieldMatchesKey(const SchemaField& field, std::string_view key);

// The first field of record `t` bound to `key`, or nullptr (also when t is no record).
const SchemaField* FindField(const SchemaType& t, std::string_view key);

// The records of the schema. The document root is schema::RawConfig.
namespace schema {
extern const SchemaType RawConfig;
extern const SchemaType RawStateMachine;
extern const SchemaType RawSpawnPolicy;
extern const SchemaType RawReference;
extern const SchemaType RawReferences;  // a list of RawReference
extern const SchemaType RawCollectionSlot;
extern const SchemaType RawFields;
extern const SchemaType RawTaxonomyField;
extern const SchemaType RawCatalogField;
extern const SchemaType RawFamilyField;
extern const SchemaType RawField;
extern const SchemaType RawTimestampField;
extern const SchemaType RawMessagesAccepted;
extern const SchemaType RawHandler;
extern const SchemaType RawState;
extern const SchemaType RawEvent;
extern const SchemaType RawCondition;
extern const SchemaType RawAction;
extern const SchemaType RawDwell;
extern const SchemaType RawReferenceSpec;
extern const SchemaType RawScheduling;
extern const SchemaType RawTimingConfig;
extern const SchemaType Metadata;  // model.Metadata
extern const SchemaType RawAssetSpec;
extern const SchemaType TaxonomyDefinition;
extern const SchemaType RawCatalogDef;
extern const SchemaType RawCatalogEntry;  // attribute name to any value
extern const SchemaType RawProbabilityMatrix;
extern const SchemaType RawPolicyTable;

// Every record type above (RawReferences and RawCatalogEntry, which are a list and a map,
// excepted), in the order declared here.
std::span<const SchemaType* const> Records();
}  // namespace schema

}  // namespace fen::load
