// Passes 12 and 13: inherited fields need a parent of the same taxonomy and no catalog
// behind them; a taxonomy's lookup values must suit the field that consumes it.
#include <algorithm>
#include <string>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/passes.h"
#include "platform/json/json.h"

namespace fen::validate {

namespace rules = issue::rules;
using issue::ForPath;

namespace {

// A decoded JSON value in the plain text form: lists "[a b]", mappings "map[k:v]" (keys in
// written order), null "<nil>", numbers as written.
std::string jsonText(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      return "<nil>";
    case json::Value::Kind::kBool:
      return v.b ? "true" : "false";
    case json::Value::Kind::kNumber:
    case json::Value::Kind::kString:
      return v.text;
    case json::Value::Kind::kArray: {
      std::string out = "[";
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += " ";
        out += jsonText(v.items[i]);
      }
      return out + "]";
    }
    case json::Value::Kind::kObject: {
      std::string out = "map[";
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += " ";
        out += v.members[i].first + ":" + jsonText(v.members[i].second);
      }
      return out + "]";
    }
  }
  return "";
}

// A lookup value as %v prints it, with the type name %T prints: "int", "float64", "string",
// "bool"; "[]interface {}" for a list, "map[string]interface {}" for a mapping, "uint64" for
// an integer too large for a signed 64-bit one, "<nil>" for an absent value.
FmtValue lookupFmt(const model::Scalar& v) {
  if (const auto* b = std::get_if<bool>(&v)) return ToFmt(*b);
  if (const auto* i = std::get_if<int64_t>(&v)) {
    FmtValue out = ToFmt(*i);
    out.type_name = "int";  // a decoded scenario integer
    return out;
  }
  if (const auto* d = std::get_if<double>(&v)) return ToFmt(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return ToFmt(*s);
  FmtValue out;
  out.kind = FmtValue::Kind::kString;
  out.s = "<nil>";
  out.type_name = "<nil>";
  if (const auto* j = std::get_if<model::JSONValuePtr>(&v); j != nullptr && *j != nullptr) {
    const json::Value& value = **j;
    out.s = jsonText(value);
    switch (value.kind) {
      case json::Value::Kind::kArray:
        out.type_name = "[]interface {}";
        break;
      case json::Value::Kind::kObject:
        out.type_name = "map[string]interface {}";
        break;
      case json::Value::Kind::kNumber:
        out.type_name = "uint64";
        break;
      case json::Value::Kind::kString:
        out.type_name = "string";
        break;
      case json::Value::Kind::kBool:
        out.type_name = "bool";
        break;
      case json::Value::Kind::kNull:
        break;
    }
  }
  return out;
}

// An integer or a real number; text, truth values, lists, mappings and absent values are not.
bool isNumber(const model::Scalar& v) {
  return std::holds_alternative<int64_t>(v) || std::holds_alternative<double>(v);
}

}  // namespace

std::vector<std::string> lookupKeysInOrder(const model::TaxonomyDefinition& t) {
  if (!t.LookupKeyOrder.empty()) return t.LookupKeyOrder;
  std::vector<std::string> out;
  out.reserve(t.Lookups.size());
  for (const auto& [k, v] : t.Lookups) out.push_back(k);  // a NameMap: byte order
  return out;
}

issue::IssueList validateInheritance(const model::Config& cfg) {
  issue::IssueList out;
  const int64_t types = length(cfg.StateMachines);
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    for (const model::Field& f : sm->Fields) {
      if (f.Func != "inherit") continue;
      bool found = false;
      for (const model::ReferenceSlot& r : sm->ReferenceSlots) {
        if (!validIndex(r.EntityIdx, types)) continue;
        const auto& parent = cfg.StateMachines[r.EntityIdx.pos()];
        if (parent == nullptr) continue;
        const model::Field* pf = fieldNamed(*parent, f.Name);
        if (pf == nullptr) continue;
        if (!f.TaxonomyName.empty() && pf->TaxonomyName == f.TaxonomyName) found = true;
        if (!pf->CatalogName.empty()) {
          out.push_back(ForPath(rules::K4, fieldPath(*sm, f), sm->Name, f.Name, r.Name, pf->Name,
                                parent->Name, pf->CatalogName));
        }
      }
      if (!f.TaxonomyName.empty() && !found) {
        out.push_back(ForPath(rules::K1, fieldPath(*sm, f), sm->Name, f.Name, f.TaxonomyName));
      }
    }
  }
  return out;
}

issue::IssueList validateLookupValueTypes(const model::Config& cfg) {
  issue::IssueList out;
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    for (const model::Field& f : sm->Fields) {
      const auto t = cfg.Taxonomy.find(f.Name);
      if (t == cfg.Taxonomy.end() || t->second.Lookups.empty()) continue;
      const bool measure = f.ValueType == model::ValueTypeEnum::kFloat;
      const bool categorical = f.ValueType == model::ValueTypeEnum::kInt ||
                               f.ValueType == model::ValueTypeEnum::kDimension;
      for (const std::string& k : lookupKeysInOrder(t->second)) {
        const auto v = t->second.Lookups.find(k);
        const model::Scalar none;
        const model::Scalar& value = v != t->second.Lookups.end() ? v->second : none;
        const bool number = isNumber(value);
        if (measure && !number) {
          const FmtValue shown = lookupFmt(value);
          out.push_back(
              ForPath(rules::K3a, fieldPath(*sm, f), sm->Name, f.Name, f.Name, k, shown, shown));
        } else if (categorical && number) {
          const FmtValue shown = lookupFmt(value);
          out.push_back(
              ForPath(rules::K3b, fieldPath(*sm, f), sm->Name, f.Name, f.Name, k, shown, shown));
        }
      }
    }
  }
  return out;
}

}  // namespace fen::validate
