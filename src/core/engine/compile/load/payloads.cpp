/*
 * Turns authored payload values into typed cells and assembles them for each emit site, next to
 * the text and scalar conversions that loading uses for authored values. The keys of a payload get
 * slots in a key list shared by all sites of the message, and that list grows as sites are built.
 * Each value becomes a cell by its shape: dimension literal, taxonomy map, self reference or
 * number. The kind of each slot is recorded per message as well, and a later site that disagrees
 * with it fails.
 */
#include "core/engine/compile/load/payloads.h"

#include <algorithm>
#include <utility>

#include "core/engine/compile/load/capture.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::load {

using authoring::Value;
using model::PayloadKindDimension;
using model::PayloadKindNumeric;
using model::PayloadKindUnseen;
using model::TaxonomyIdx;

// Floats are printed with six decimals, so 1.5 becomes "1.500000". Dimension texts are interned
// from this form in conditions, updates and payloads alike, and a change in only one of them would
// stop equal literals from matching. Bools, nulls, lists and maps give empty text.
std::string valueText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return FormatInt(v.AsInt());
    case Value::Kind::kUint:
      return FormatUint(v.AsUint());
    case Value::Kind::kFloat:
      return Sprintf("%f", v.AsFloat());
    case Value::Kind::kString:
      return v.AsString();
    default:
      return "";
  }
}

// Taxonomy values are looked up by text, so the author's spelling is preferred: 1.50 stays "1.50",
// where valueText would give "1.500000". A number without stored source text falls back to
// valueText.
std::string authoredText(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat:
      return !v.ScalarText().empty() ? std::string(v.ScalarText()) : valueText(v);
    case Value::Kind::kBool:
      if (!v.ScalarText().empty()) return v.ScalarText();
      return v.AsBool() ? "true" : "false";
    default:
      return "";
  }
}

namespace {

json::Value toJSON(const Value& v) {
  json::Value out;
  switch (v.kind()) {
    case Value::Kind::kNull:
      // Null returns out as it was constructed.
      break;
    case Value::Kind::kBool:
      out.kind = json::Value::Kind::kBool;
      out.b = v.AsBool();
      break;
    case Value::Kind::kInt:
    case Value::Kind::kUint:
    case Value::Kind::kFloat:
      out.kind = json::Value::Kind::kNumber;
      // Numbers are carried as text. Floats don't go through valueText, whose six decimals would
      // turn 0.0000001 into 0.000000.
      out.text = v.IsFloat() ? FormatFloat(v.AsFloat(), 'g', -1) : valueText(v);
      break;
    case Value::Kind::kString:
      out.kind = json::Value::Kind::kString;
      out.text = v.AsString();
      break;
    case Value::Kind::kList:
      out.kind = json::Value::Kind::kArray;
      for (const Value& item : v.items()) out.items.push_back(toJSON(item));
      break;
    case Value::Kind::kMap:
      out.kind = json::Value::Kind::kObject;
      // Keys are turned into text because the member names of a JSON object are strings.
      for (const auto& [k, val] : v.entries()) out.members.emplace_back(Sprint(k), toJSON(val));
      break;
  }
  return out;
}

}  // namespace

model::Scalar toScalar(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return std::monostate{};
    case Value::Kind::kBool:
      return v.AsBool();
    case Value::Kind::kInt:
      return v.AsInt();
    case Value::Kind::kUint:
      // An unsigned value is stored as a double, which holds each integer exactly only up to 2^53.
      return static_cast<double>(v.AsUint());
    case Value::Kind::kFloat:
      return v.AsFloat();
    case Value::Kind::kString:
      return v.AsString();
    case Value::Kind::kList:
    case Value::Kind::kMap:
      // The whole tree is converted once and then shared as a read-only object.
      return std::make_shared<const json::Value>(toJSON(v));
  }
  return std::monostate{};
}

Result<TypedCell> categoricalPayloadCell(const model::Config& cfg, const Value& mapping) {
  const Value* tax = mapping.Find("taxonomy");
  const Value* val = mapping.Find("value");
  if (tax == nullptr || val == nullptr) {
    return Fail("map payload value must have both 'taxonomy' and 'value' keys");
  }
  if (!tax->IsString() || tax->AsString().empty()) {
    return Fail(Errorf("payload taxonomy must be a non-empty dimension name, got %v", *tax));
  }
  const std::string& name = tax->AsString();
  auto def = cfg.Taxonomy.find(name);
  if (def == cfg.Taxonomy.end())
    return Fail(Errorf("payload references unknown taxonomy %q", name));
  const std::string text = authoredText(*val);
  auto vi = def->second.ValueIndex.find(text);
  if (vi == def->second.ValueIndex.end()) {
    return Fail(Errorf("taxonomy %q has no value %q", name, text));
  }
  // The index from TaxonomyIdxByName wins; the definition's own Idx serves only when the name is
  // missing there.
  TaxonomyIdx idx = def->second.Idx;
  if (auto it = cfg.TaxonomyIdxByName.find(name); it != cfg.TaxonomyIdxByName.end()) {
    idx = it->second;
  }
  TypedCell out;
  out.Cell.Kind = model::ValueTypeEnum::kInt;
  out.Cell.Taxonomy = idx;
  // The cell holds the index of the value within its taxonomy. The taxonomy's index doubles as the
  // kind, so two sites that send different taxonomies under one key are caught in
  // recordPayloadDim.
  out.Cell.I = vi->second.value();
  out.Kind = idx;
  return out;
}

Result<TypedCell> literalPayloadCell(const Value& value) {
  TypedCell out;
  out.Kind = PayloadKindNumeric;
  out.Cell.Taxonomy = PayloadKindNumeric;
  if (value.IsInt()) {
    out.Cell.Kind = model::ValueTypeEnum::kInt;
    out.Cell.I = value.AsInt();
    return out;
  }
  if (value.IsFloat()) {
    out.Cell.Kind = model::ValueTypeEnum::kFloat;
    out.Cell.F = value.AsFloat();
    return out;
  }
  return Fail(Errorf("unsupported payload value type %T", value));
}

Result<TypedCell> payloadCell(const model::Config& cfg, model::DimensionRegistry& dims,
                              const Value& value, const model::StateMachine& machine,
                              bool dimension_literal) {
  // This must be decided first. Otherwise a text such as gold would be refused as an unsupported
  // string, and one that begins with "self." would be read as a field.
  if (dimension_literal) {
    TypedCell out;
    out.Cell.Kind = model::ValueTypeEnum::kDimension;
    out.Cell.Taxonomy = PayloadKindDimension;
    out.Cell.D = dims.Intern(valueText(value));
    out.Kind = PayloadKindDimension;
    return out;
  }
  if (value.IsMap()) return categoricalPayloadCell(cfg, value);
  if (value.IsString()) {
    const std::string& s = value.AsString();
    if (s.size() >= 5 && s.starts_with("self.")) {
      // The whole rest is taken as one field name, so "self.order.total" looks for a field called
      // "order.total". A payload reaches fields of the sending machine only and follows no
      // reference slots.
      const std::string rest = s.substr(5);
      auto fi = machine.FieldIndex.find(rest);
      const model::Field* f =
          fi != machine.FieldIndex.end() ? machine.FieldAt(fi->second) : nullptr;
      if (f == nullptr) {
        return Fail(Errorf("self.%s: field %q not found on machine %q", rest, rest, machine.Name));
      }
      TypedCell out;
      // The field's value is not known at load time. The cell carries its type, and SelfField says
      // which field to read.
      out.Cell.Kind = f->ValueType;
      out.Cell.Taxonomy = PayloadKindNumeric;
      out.SelfField = fi->second;
      if (f->ValueType == model::ValueTypeEnum::kDimension) {
        out.Kind = PayloadKindDimension;
      } else if (!f->TaxonomyName.empty()) {
        auto ti = cfg.TaxonomyIdxByName.find(f->TaxonomyName);
        // A taxonomy field counts as its taxonomy, so it agrees with another site that sends a
        // taxonomy and value map under the same key.
        out.Kind = ti != cfg.TaxonomyIdxByName.end() ? ti->second : PayloadKindNumeric;
      } else {
        out.Kind = PayloadKindNumeric;
      }
      return out;
    }
    return Fail(Errorf("unsupported payload value type string %q", s));
  }
  return literalPayloadCell(value);
}

Status recordPayloadDim(model::Config& cfg, model::MessageIdx m, size_t p, std::string_view key,
                        TaxonomyIdx n) {
  std::vector<TaxonomyIdx>& kinds = cfg.PayloadDimsFor(m);
  // The list has to grow before the reference below is taken, since a resize may move its
  // elements.
  if (p >= kinds.size()) kinds.resize(p + 1, PayloadKindUnseen);
  TaxonomyIdx& r = kinds[p];
  // The first site that fills a slot fixes its kind, and later sites have to match it.
  if (r == PayloadKindUnseen) {
    r = n;
    return Ok();
  }
  if (r == n) return Ok();
  const std::string_view message = cfg.MessageNameAt(m);
  if (r == PayloadKindDimension || n == PayloadKindDimension) {
    return Fail(Errorf(
        "payload key %q for message %q is a dimension at one emit site but a different type at "
        "another",
        key, message));
  }
  auto taxonomyName = [&](TaxonomyIdx t) -> std::string {
    const std::string* name = model::At(cfg.TaxonomyNames, t);
    return name != nullptr ? *name : std::string();
  };
  if (r == PayloadKindNumeric || n == PayloadKindNumeric) {
    // Equal kinds returned earlier, so exactly one side is numeric here and the other is the
    // taxonomy to name.
    const TaxonomyIdx cat = r == PayloadKindNumeric ? n : r;
    return Fail(
        Errorf("payload key %q for message %q is categorical (dimension %q) at one emit site but "
               "numeric/non-categorical at another",
               key, message, taxonomyName(cat)));
  }
  // With dimension and numeric ruled out, two different taxonomies remain, and the message can
  // name both.
  return Fail(
      Errorf("payload key %q for message %q has conflicting dimensions across emit sites: %q vs %q",
             key, message, taxonomyName(r), taxonomyName(n)));
}

Result<BuiltPayload> buildPayload(model::Config& cfg, model::DimensionRegistry& dims,
                                  model::MessageIdx m, const authoring::NameMap<Value>& payload,
                                  std::span<const std::string> declared_order,
                                  const model::StateMachine& machine,
                                  std::span<const std::string> dimension_keys) {
  std::vector<std::string> sorted;
  sorted.reserve(payload.size());
  for (const auto& [k, v] : payload) sorted.push_back(k);
  // Keys not seen before get their slots in this order, so it decides the slot numbering for the
  // message.
  const std::vector<std::string> keys = declaredOrder(declared_order, sorted);

  std::vector<std::string>& known = cfg.PayloadKeysFor(m);
  std::vector<TaxonomyIdx>& kinds = cfg.PayloadDimsFor(m);
  for (const std::string& k : keys) {
    // Both lists grow together, so that position p means the same key in each.
    if (std::find(known.begin(), known.end(), k) == known.end()) {
      known.push_back(k);
      kinds.push_back(PayloadKindUnseen);
    }
  }

  model::PayloadValue absent;
  absent.Taxonomy = model::kPayloadCellAbsent;
  BuiltPayload out;
  // The cells cover the keys known so far, not just those sent here. If the message knows a and b
  // and this site sends b and c, then c becomes slot 2 and three cells are made, with slot 0 left
  // marked absent instead of reading as 0.
  out.Cells.assign(known.size(), absent);
  std::vector<std::pair<size_t, model::PayloadSelfRef>> self_refs;
  for (const std::string& k : keys) {
    const size_t p = static_cast<size_t>(std::find(known.begin(), known.end(), k) - known.begin());
    const bool dim_literal =
        std::find(dimension_keys.begin(), dimension_keys.end(), k) != dimension_keys.end();
    Result<TypedCell> cell = payloadCell(cfg, dims, payload.find(k)->second, machine, dim_literal);
    if (!cell) return Fail(Errorf("payload key %q: %w", k, cell.error()));
    out.Cells[p] = cell->Cell;
    if (!cell->SelfField.IsNone()) {
      self_refs.push_back({p, model::PayloadSelfRef{model::PayloadSlotIdx(static_cast<int64_t>(p)),
                                                    cell->SelfField, cell->Kind}});
    }
    // Kinds recorded before a failure stay in cfg, as do the keys added above.
    if (Status st = recordPayloadDim(cfg, m, p, k, cell->Kind); !st) return Fail(st.error());
  }
  // Keys are visited in this site's order, while an earlier site may have numbered their slots
  // differently, so the references are put into slot order here.
  std::sort(self_refs.begin(), self_refs.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [p, ref] : self_refs) out.SelfRefs.push_back(ref);
  return out;
}

}  // namespace fen::load
