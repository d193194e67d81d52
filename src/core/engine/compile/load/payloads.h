// Message payloads: the typed cells of an emit_message or for_each payload, the one list of
// payload keys per message that every emit site and handler shares, and the payload kind
// code per key on which every emit site must agree.
//
// All functions run on the compiling thread and write only the Config they are given.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::load {

// One typed cell and its payload kind code.
struct TypedCell {
  model::PayloadValue Cell;
  model::TaxonomyIdx Kind = model::PayloadKindNumeric;
  model::FieldIdx SelfField;  // for a "self." reference, the sender's field
};

// The cells of one emit site, in the message's key order, and the cells it fills from the
// sender's own fields at send time (in key position order).
struct BuiltPayload {
  std::vector<model::PayloadValue> Cells;
  std::vector<model::PayloadSelfRef> SelfRefs;
};

// The cells of one payload for message m: registers every key of the mapping (in
// declaredOrder of the declared key order against the sorted keys) before typing any, then
// types each value and records its kind code. The list is as long as the message's key list
// is then; cells of keys this payload does not send hold a kind code no key has
// (model::kPayloadCellAbsent), so they never read as a taxonomy value. The first failure ends it;
// keys registered stay registered. Dimension literals (dimension_keys) are interned into
// dims, the Config's registry.
[[nodiscard]] Result<BuiltPayload> buildPayload(model::Config& cfg, model::DimensionRegistry& dims,
                                                model::MessageIdx m,
                                                const authoring::NameMap<authoring::Value>& payload,
                                                std::span<const std::string> declared_order,
                                                const model::StateMachine& machine,
                                                std::span<const std::string> dimension_keys = {});

// Types one authored payload value (see buildPayload); dimension_literal marks a text to
// intern as a free dimension value.
[[nodiscard]] Result<TypedCell> payloadCell(const model::Config& cfg,
                                            model::DimensionRegistry& dims,
                                            const authoring::Value& value,
                                            const model::StateMachine& machine,
                                            bool dimension_literal = false);
// A mapping {taxonomy, value}: the value's index in that taxonomy.
[[nodiscard]] Result<TypedCell> categoricalPayloadCell(const model::Config& cfg,
                                                       const authoring::Value& mapping);
// An integer or float.
[[nodiscard]] Result<TypedCell> literalPayloadCell(const authoring::Value& value);

// Records kind code n for key position p of message m, or fails when another emit site
// typed the key differently.
[[nodiscard]] Status recordPayloadDim(model::Config& cfg, model::MessageIdx m, size_t p,
                                      std::string_view key, model::TaxonomyIdx n);

// The text of an authored scalar as the author wrote it: a string as it is, a number or
// boolean in its written form (falling back to the model's ToString form for values made in
// code), anything else the empty text. Taxonomy values are matched against this text.
std::string authoredText(const authoring::Value& v);

// The model's text of a value: an integer in decimal, a float with six decimals, a string
// as it is, anything else empty.
std::string valueText(const authoring::Value& v);

// The authored value as a model scalar (lists and mappings as JSON values).
model::Scalar toScalar(const authoring::Value& v);

}  // namespace fen::load
