#include "core/engine/compile/load/schema.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/model/authoring/authoring.h"

namespace fen::load {
namespace {

// The YAML keys of a record in field order (fields tagged "-" left out).
std::vector<std::string_view> KeysOf(const SchemaType& t) {
  std::vector<std::string_view> keys;
  for (const SchemaField& f : t.fields) {
    std::string_view tag = f.tag;
    if (tag == "-") continue;
    keys.push_back(tag.substr(0, tag.find(',')));
  }
  return keys;
}

template <size_t N>
std::vector<std::string_view> Keys(const std::array<std::string_view, N>& table) {
  return {table.begin(), table.end()};
}

// The blocks with their own decoders expose their known-key tables: the schema must name
// exactly those keys, in the same order.
TEST(SchemaTest, CustomBlocksMatchTheirKnownKeyTables) {
  const std::pair<const SchemaType*, std::vector<std::string_view>> cases[] = {
      {&schema::TaxonomyDefinition, Keys(authoring::taxonomyKeys)},
      {&schema::RawReference, Keys(authoring::referenceEntryKeys)},
      {&schema::RawDwell, Keys(authoring::dwellKeys)},
      {&schema::RawAction, Keys(authoring::actionKeys)},
      {&schema::RawReferenceSpec, Keys(authoring::referenceSpecKeys)},
      {&schema::RawCatalogDef, Keys(authoring::catalogKeys)},
      {&schema::RawPolicyTable, Keys(authoring::policyTableKeys)},
  };
  for (const auto& [type, keys] : cases) {
    SCOPED_TRACE(type->name);
    EXPECT_EQ(KeysOf(*type), keys);
  }
}

// A YAML value of the given type in which every key of every record appears, with values
// of the declared forms.
void Sample(const SchemaType* t, std::string* out) {
  t = LookThrough(t);
  switch (t->shape) {
    case TypeShape::kScalar:
      if (t->name == "string") {
        *out += "x";
      } else if (t->name == "bool") {
        *out += "true";
      } else if (t->name == "float64") {
        *out += "1.5";
      } else {
        *out += "1";
      }
      return;
    case TypeShape::kAny:
      *out += "~";
      return;
    case TypeShape::kList:
    case TypeShape::kArray:
      *out += "[";
      Sample(t->elem, out);
      *out += "]";
      return;
    case TypeShape::kMap:
      *out += "{k: ";
      Sample(t->elem, out);
      *out += "}";
      return;
    case TypeShape::kRecord: {
      *out += "{";
      bool first = true;
      for (const SchemaField& f : t->fields) {
        if (f.tag == "-") continue;
        if (!first) *out += ", ";
        first = false;
        *out += f.tag.substr(0, f.tag.find(','));
        *out += ": ";
        Sample(f.type, out);
      }
      *out += "}";
      return;
    }
    case TypeShape::kOptional:
      break;
  }
}

// Every key the schema names is one the strict decoder accepts, in the form the schema
// gives it: a document built from the schema alone decodes without a problem.
TEST(SchemaTest, EveryKeyOfTheSchemaDecodesStrictly) {
  std::string doc;
  Sample(&schema::RawConfig, &doc);
  Result<authoring::RawConfig> got = authoring::UnmarshalRawConfig(doc);
  ASSERT_TRUE(got.has_value()) << got.error().Message() << "\n" << doc;
  // Spot checks that the values landed where the schema says.
  const authoring::RawConfig& c = *got;
  ASSERT_EQ(c.StateMachines.count("k"), 1u);
  const authoring::RawStateMachine& m = c.StateMachines.at("k");
  ASSERT_EQ(m.States.count("k"), 1u);
  const authoring::RawState& s = m.States.at("k");
  ASSERT_EQ(s.MessagesAccepted.size(), 1u);
  ASSERT_EQ(s.MessagesAccepted[0].Handlers.size(), 1u);
  ASSERT_EQ(s.MessagesAccepted[0].Handlers[0].Actions.size(), 1u);
  const authoring::RawAction& a = s.MessagesAccepted[0].Handlers[0].Actions[0];
  EXPECT_EQ(a.ChildField, "x");
  EXPECT_EQ(a.References.at("k").Bound, "x");
  EXPECT_EQ(m.Fields.Timestamp.at(0).On, "x");
  EXPECT_EQ(c.Metadata->Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(c.Assets.at("k").BaseURL, "x");
}

// The number of members of an aggregate, found by brace-initialising it from ever more
// values that convert to anything.
struct AnyValue {
  template <class T>
  operator T&() const&&;  // only named in unevaluated operands
};

template <class T, size_t... I>
constexpr bool InitializableFrom(std::index_sequence<I...>) {
  return requires { T{(static_cast<void>(I), AnyValue{})...}; };
}

template <class T, size_t N = 0>
constexpr size_t MemberCount() {
  if constexpr (N > 64) {
    return N;
  } else if constexpr (InitializableFrom<T>(std::make_index_sequence<N + 1>{})) {
    return MemberCount<T, N + 1>();
  } else {
    return N;
  }
}

// A member added to an authoring record without its row here is caught: each record has
// exactly as many members as the schema lists fields.
TEST(SchemaTest, EveryRecordMemberHasARow) {
  const std::pair<const SchemaType*, size_t> cases[] = {
      {&schema::RawConfig, MemberCount<authoring::RawConfig>()},
      {&schema::RawStateMachine, MemberCount<authoring::RawStateMachine>()},
      {&schema::RawSpawnPolicy, MemberCount<authoring::RawSpawnPolicy>()},
      {&schema::RawReference, MemberCount<authoring::RawReference>()},
      {&schema::RawCollectionSlot, MemberCount<authoring::RawCollectionSlot>()},
      {&schema::RawFields, MemberCount<authoring::RawFields>()},
      {&schema::RawTaxonomyField, MemberCount<authoring::RawTaxonomyField>()},
      {&schema::RawCatalogField, MemberCount<authoring::RawCatalogField>()},
      {&schema::RawFamilyField, MemberCount<authoring::RawFamilyField>()},
      {&schema::RawField, MemberCount<authoring::RawField>()},
      {&schema::RawTimestampField, MemberCount<authoring::RawTimestampField>()},
      {&schema::RawMessagesAccepted, MemberCount<authoring::RawMessagesAccepted>()},
      {&schema::RawHandler, MemberCount<authoring::RawHandler>()},
      {&schema::RawState, MemberCount<authoring::RawState>()},
      {&schema::RawEvent, MemberCount<authoring::RawEvent>()},
      {&schema::RawCondition, MemberCount<authoring::RawCondition>()},
      {&schema::RawAction, MemberCount<authoring::RawAction>()},
      {&schema::RawDwell, MemberCount<authoring::RawDwell>()},
      {&schema::RawReferenceSpec, MemberCount<authoring::RawReferenceSpec>()},
      {&schema::RawScheduling, MemberCount<authoring::RawScheduling>()},
      {&schema::RawTimingConfig, MemberCount<authoring::RawTimingConfig>()},
      {&schema::Metadata, MemberCount<model::Metadata>()},
      {&schema::RawAssetSpec, MemberCount<authoring::RawAssetSpec>()},
      {&schema::TaxonomyDefinition, MemberCount<authoring::TaxonomyDefinition>()},
      {&schema::RawCatalogDef, MemberCount<authoring::RawCatalogDef>()},
      {&schema::RawProbabilityMatrix, MemberCount<authoring::RawProbabilityMatrix>()},
      {&schema::RawPolicyTable, MemberCount<authoring::RawPolicyTable>()},
  };
  EXPECT_EQ(std::size(cases), schema::Records().size());
  for (const auto& [type, members] : cases) {
    SCOPED_TRACE(type->name);
    EXPECT_EQ(type->fields.size(), members);
  }
}

TEST(SchemaTest, FieldMatching) {
  const SchemaType field_type{"string", TypeShape::kScalar, nullptr, {}};
  struct Case {
    SchemaField field;
    std::string_view key;
    bool match;
  };
  const Case cases[] = {
      {{"InitState", "init_state", &field_type}, "init_state", true},
      {{"InitState", "init_state", &field_type}, "InitState", false},
      {{"InitState", "init_state,omitempty", &field_type}, "init_state", true},
      {{"Passive", "", &field_type}, "passive", true},  // no name: the lower-cased field name
      {{"Passive", ",flow", &field_type}, "passive", true},
      {{"Passive", "", &field_type}, "Passive", false},
      {{"Order", "-", &field_type}, "order", false},
      {{"Order", "-", &field_type}, "-", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.field.tag) + " / " + std::string(c.key));
    EXPECT_EQ(FieldMatchesKey(c.field, c.key), c.match);
  }

  ASSERT_NE(FindField(schema::RawState, "events"), nullptr);
  EXPECT_EQ(FindField(schema::RawState, "events")->name, "Events");
  EXPECT_EQ(FindField(schema::RawAction, "payloadOrder"), nullptr);  // tagged "-"
  EXPECT_EQ(FindField(schema::RawReferences, "name"), nullptr);      // not a record
  EXPECT_EQ(LookThrough(FindField(schema::RawState, "dwell")->type), &schema::RawDwell);
}

}  // namespace
}  // namespace fen::load
