#include "core/engine/compile/load/catalog.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/engine/compile/load/taxonomy.h"
#include "core/engine/model/timing.h"
#include "platform/files/files.h"
#include "platform/files/localfile.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"

namespace fen::load {

namespace {

// One entry while its catalog is assembled: attribute name and value, in written order.
using OrderedEntry = std::vector<std::pair<std::string, model::Scalar>>;

// --- the JSON text an inline catalog's fingerprint is taken from ---

Status writeAuthored(json::Writer& w, const authoring::Value& v);

Status writeAuthoredMap(json::Writer& w, const authoring::Value& v) {
  std::vector<const std::pair<authoring::Value, authoring::Value>*> entries;
  entries.reserve(v.entries().size());
  for (const auto& entry : v.entries()) {
    if (!entry.first.IsString()) {
      return Fail(Errorf("json: unsupported mapping key %v: JSON object keys are texts",
                         authoring::ToFmt(entry.first)));
    }
    entries.push_back(&entry);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first.AsString() < b->first.AsString(); });
  w.BeginObject();
  for (const auto* entry : entries) {
    w.Key(entry->first.AsString());
    if (Status st = writeAuthored(w, entry->second); !st) return st;
  }
  w.EndObject();
  return Ok();
}

Status writeAuthored(json::Writer& w, const authoring::Value& v) {
  using K = authoring::Value::Kind;
  switch (v.kind()) {
    case K::kNull:
      w.Null();
      break;
    case K::kBool:
      w.Bool(v.AsBool());
      break;
    case K::kInt:
      w.Int(v.AsInt());
      break;
    case K::kUint:
      w.Uint(v.AsUint());
      break;
    case K::kFloat:
      w.Float(v.AsFloat());
      break;
    case K::kString:
      w.String(v.AsString());
      break;
    case K::kList:
      w.BeginArray();
      for (const authoring::Value& item : v.items()) {
        if (Status st = writeAuthored(w, item); !st) return st;
      }
      w.EndArray();
      break;
    case K::kMap:
      return writeAuthoredMap(w, v);
  }
  // The first failure so far: the writer's status judges the whole text, which is not
  // complete while the entries are being written.
  if (w.error()) return Fail(w.error());
  return Ok();
}

// The compact JSON of the inline entry list, every object's keys sorted.
Result<std::string> inlineCatalogJSON(const std::vector<authoring::RawCatalogEntry>& entries) {
  std::string out;
  json::Writer w(&out);
  w.BeginArray();
  for (const authoring::RawCatalogEntry& entry : entries) {
    w.BeginObject();
    for (const auto& [key, value] : entry) {  // the entry map walks in byte order
      w.Key(key);
      if (Status st = writeAuthored(w, value); !st) return Fail(st.error());
    }
    w.EndObject();
  }
  w.EndArray();
  if (Status st = w.status(); !st) return Fail(st.error());
  return out;
}

// The inline entries with their attributes in written order; names the written order lacks
// (those an entry takes from a merged mapping) follow in byte order.
std::vector<OrderedEntry> orderedInlineEntries(const authoring::RawCatalogDef& def) {
  const auto& orders = def.EntryKeyOrder();
  std::vector<OrderedEntry> out;
  out.reserve(def.Entries.size());
  for (size_t i = 0; i < def.Entries.size(); ++i) {
    const authoring::RawCatalogEntry& entry = def.Entries[i];
    OrderedEntry ordered;
    ordered.reserve(entry.size());
    std::unordered_set<std::string_view> seen;
    if (i < orders.size()) {
      for (const std::string& key : orders[i]) {
        auto it = entry.find(key);
        if (it == entry.end() || !seen.insert(it->first).second) continue;
        ordered.emplace_back(it->first, scalarFromAuthored(it->second));
      }
    }
    for (const auto& [key, value] : entry) {
      if (!seen.contains(key)) ordered.emplace_back(key, scalarFromAuthored(value));
    }
    out.push_back(std::move(ordered));
  }
  return out;
}

// --- JSON lines ---

int64_t lineAt(std::string_view bytes, int64_t offset) {
  offset = std::clamp<int64_t>(offset, 0, static_cast<int64_t>(bytes.size()));
  return 1 + std::count(bytes.begin(), bytes.begin() + offset, '\n');
}

// The kind of a JSON value in words, with its article.
std::string_view jsonKindWord(json::Value::Kind kind) {
  switch (kind) {
    case json::Value::Kind::kArray:
      return "an array";
    case json::Value::Kind::kString:
      return "a string";
    case json::Value::Kind::kNumber:
      return "a number";
    case json::Value::Kind::kBool:
      return "a boolean";
    default:
      return "a value";
  }
}

model::Scalar scalarFromJSON(json::Value v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      return model::Scalar();
    case json::Value::Kind::kBool:
      return model::Scalar(v.b);
    case json::Value::Kind::kNumber:
      return numberToScalar(v.text);
    case json::Value::Kind::kString:
      return model::Scalar(std::move(v.text));
    case json::Value::Kind::kArray:
    case json::Value::Kind::kObject:
      break;
  }
  return model::Scalar(std::make_shared<const json::Value>(std::move(v)));
}

// --- assembling one catalog ---

// Builds the attribute columns and the rows; records a duplicate SKU as a problem.
std::shared_ptr<model::Catalog> assemble(const std::string& name, std::vector<OrderedEntry> in,
                                         std::vector<std::string>* problems) {
  auto cat = std::make_shared<model::Catalog>();
  cat->Name = name;
  cat->Entries.resize(in.size());
  for (size_t row = 0; row < in.size(); ++row) {
    for (auto& [attr, value] : in[row]) {
      auto it = cat->AttrIndex.find(attr);
      if (it == cat->AttrIndex.end()) {
        it = cat->AttrIndex.emplace(attr, static_cast<int64_t>(cat->AttrNames.size())).first;
        cat->AttrNames.push_back(attr);
      }
      std::vector<model::Scalar>& attrs = cat->Entries[row].Attrs;
      if (attrs.size() < cat->AttrNames.size()) attrs.resize(cat->AttrNames.size());
      attrs[static_cast<size_t>(it->second)] = std::move(value);
    }
  }
  for (model::CatalogEntry& entry : cat->Entries) entry.Attrs.resize(cat->AttrNames.size());

  auto sku = cat->AttrIndex.find("sku");
  if (sku != cat->AttrIndex.end()) {
    for (size_t row = 0; row < cat->Entries.size(); ++row) {
      const auto* text =
          std::get_if<std::string>(&cat->Entries[row].Attrs[static_cast<size_t>(sku->second)]);
      if (text == nullptr) continue;
      auto [it, fresh] =
          cat->SKUIndex.try_emplace(*text, model::CatalogIdx(static_cast<int64_t>(row)));
      if (!fresh) {
        problems->push_back(Sprintf("catalog %q: duplicate SKU %q at entry %d", name, *text, row));
        it->second = model::CatalogIdx(static_cast<int64_t>(row));
      }
    }
  }
  return cat;
}

// Reads and parses one catalog file; a refusal or failure is one problem text.
Result<std::vector<OrderedEntry>> readCatalogFile(const std::string& name, const std::string& file,
                                                  std::string_view dir, std::string* bytes) {
  if (!paths::IsLocal(file)) {
    return Fail(
        Sprintf("catalog %q: file path %q is not local (path traversal rejected)", name, file));
  }
  if (dir.empty()) {
    return Fail(Sprintf(
        "catalog %q: file reference %q requires a scenario directory or .fenwold bundle; a raw "
        "config alone cannot resolve a file-backed catalog",
        name, file));
  }
  const files::LocalFile local = files::ResolveLocalFile(dir, file, files::kMaxLocalFileBytes);
  switch (local.Fault) {
    case files::LocalFault::kNone:
      break;
    case files::LocalFault::kNotLocal:
      return Fail(
          Sprintf("catalog %q: file path %q is not local (path traversal rejected)", name, file));
    case files::LocalFault::kOutside:
      return Fail(Sprintf(
          "catalog %q: file path %q leads outside the scenario directory through a symbolic link",
          name, file));
    case files::LocalFault::kNotRegular:
      return Fail(Sprintf("catalog %q: file %q is not a regular file", name, file));
    case files::LocalFault::kTooLarge:
      return Fail(Sprintf("catalog %q: file %q is %d bytes, above the limit of %d bytes", name,
                          file, local.Size, files::kMaxLocalFileBytes));
  }
  // The read checks again on the open file, so a file swapped in meanwhile is refused too.
  Result<std::string> read =
      files::ReadFile(local.Path, {.max_bytes = files::kMaxLocalFileBytes, .regular_only = true});
  if (!read) return Fail(Sprintf("catalog %q: reading file %q: %v", name, file, read.error()));
  Result<std::vector<JSONLEntry>> parsed = parseJSONLCatalog(*read);
  if (!parsed) return Fail(Sprintf("catalog %q: %v", name, parsed.error()));
  *bytes = std::move(*read);
  std::vector<OrderedEntry> out;
  out.reserve(parsed->size());
  for (JSONLEntry& e : *parsed) out.push_back(std::move(e.Attrs));
  return out;
}

struct AssetFormat {
  std::string_view name;
  bool size;
  bool duration;
};

constexpr AssetFormat kAssetFormats[] = {
    {"png", true, false},  {"svg", true, false}, {"mp4", true, true},
    {"pdf", false, false}, {"wav", false, true},
};

}  // namespace

model::Scalar numberToScalar(std::string_view text) {
  if (Result<int64_t> i = ParseInt(text, 10, 64)) return model::Scalar(*i);
  if (Result<double> f = ParseFloat(text, 64)) return model::Scalar(*f);
  json::Value number;
  number.kind = json::Value::Kind::kNumber;
  number.text = std::string(text);
  return model::Scalar(std::make_shared<const json::Value>(std::move(number)));
}

Result<std::vector<JSONLEntry>> parseJSONLCatalog(std::string_view bytes) {
  std::vector<JSONLEntry> out;
  json::Decoder dec(bytes);
  for (;;) {
    Result<std::optional<json::Value>> next = dec.Next();
    if (!next) {
      const json::SyntaxError* syntax = As<json::SyntaxError>(next.error());
      const int64_t at = syntax != nullptr ? syntax->offset : dec.InputOffset();
      return Fail(Errorf("line %d: %w", lineAt(bytes, at), next.error()));
    }
    if (!next->has_value()) return out;
    json::Value& v = **next;
    if (v.kind == json::Value::Kind::kNull) {
      return Fail(Errorf("line %d: value is null, expected a JSON object",
                         lineAt(bytes, dec.InputOffset())));
    }
    if (v.kind != json::Value::Kind::kObject) {
      Error why = Errorf("json: value is %s, expected a JSON object", jsonKindWord(v.kind));
      return Fail(Errorf("line %d: %w", lineAt(bytes, dec.InputOffset()), why));
    }
    JSONLEntry entry;
    entry.Attrs.reserve(v.members.size());
    std::unordered_set<std::string_view> seen;
    for (auto& [key, value] : v.members) {
      if (seen.insert(key).second) {
        entry.Attrs.emplace_back(key, scalarFromJSON(std::move(value)));
      } else {
        for (auto& attr : entry.Attrs) {
          if (attr.first == key) attr.second = scalarFromJSON(std::move(value));
        }
      }
    }
    out.push_back(std::move(entry));
  }
}

Result<ConvertedCatalogs> convertCatalogs(const model::NameMap<authoring::RawCatalogDef>& raw,
                                          std::string_view dir) {
  ConvertedCatalogs out;
  std::vector<std::string> problems;
  for (const auto& [name, def] : raw) {
    if (!def.File.empty() && !def.Entries.empty()) {
      problems.push_back(Sprintf(
          "catalog %q: both a file reference and inline entries are set; a catalog is one or "
          "the other",
          name));
      continue;
    }
    std::vector<OrderedEntry> entries;
    std::string fingerprint;
    if (!def.File.empty()) {
      std::string bytes;
      Result<std::vector<OrderedEntry>> read = readCatalogFile(name, def.File, dir, &bytes);
      if (!read) {
        problems.push_back(read.error().Message());
        continue;
      }
      entries = std::move(*read);
      fingerprint = model::CatalogFingerprint(bytes);
    } else {
      Result<std::string> text = inlineCatalogJSON(def.Entries);
      if (!text) {
        problems.push_back(Sprintf("catalog %q: computing fingerprint: %v", name, text.error()));
        continue;
      }
      fingerprint = model::CatalogFingerprint(*text);
      entries = orderedInlineEntries(def);
    }
    if (entries.empty()) {
      problems.push_back(Sprintf("catalog %q: no entries", name));
      continue;
    }
    std::shared_ptr<model::Catalog> cat = assemble(name, std::move(entries), &problems);
    cat->SourceFile = def.File;
    out.Catalogs.emplace(name, std::move(cat));
    out.Fingerprints.emplace(name, std::move(fingerprint));
  }
  if (!problems.empty()) {
    return Fail(Errorf("catalog validation found %d error(s):\n  %s", problems.size(),
                       JoinStrings(problems, "\n  ")));
  }
  return out;
}

model::ValueTypeEnum catalogAttrValueType(const model::Catalog& catalog, int64_t attrIdx,
                                          std::string_view fieldName, std::string_view catalogName,
                                          std::string_view attrName) {
  auto typeOf = [](const model::Scalar& v) {
    if (std::holds_alternative<int64_t>(v)) return model::ValueTypeEnum::kInt;
    if (std::holds_alternative<double>(v)) return model::ValueTypeEnum::kFloat;
    return model::ValueTypeEnum::kDimension;
  };
  std::optional<model::ValueTypeEnum> first;
  bool mixed = false;
  for (const model::CatalogEntry& entry : catalog.Entries) {
    if (attrIdx < 0 || attrIdx >= static_cast<int64_t>(entry.Attrs.size())) continue;
    const model::Scalar& v = entry.Attrs[static_cast<size_t>(attrIdx)];
    if (model::IsNone(v)) continue;
    const model::ValueTypeEnum t = typeOf(v);
    if (!first.has_value()) {
      first = t;
    } else if (t != *first) {
      mixed = true;
      break;
    }
  }
  const model::ValueTypeEnum result = first.value_or(model::ValueTypeEnum::kDimension);
  if (mixed) {
    log::Warn(
        "catalog attribute has inconsistent value types across entries; from_catalog field type "
        "is derived from the first present value and other entries coerce to it",
        "field", fieldName, "catalog", catalogName, "attribute", attrName, "derived_type",
        static_cast<int64_t>(result));
  }
  return result;
}

Result<AssetMap> convertAssets(const model::NameMap<authoring::RawAssetSpec>& raw) {
  AssetMap out;
  for (const auto& [name, in] : raw) {  // byte order of the names
    const AssetFormat* format = nullptr;
    for (const AssetFormat& f : kAssetFormats) {
      if (f.name == in.Format) format = &f;
    }
    if (format == nullptr) {
      return Fail(
          Errorf("asset album %q: unsupported format %q (want one of png, svg, mp4, pdf, wav)",
                 name, in.Format));
    }
    if (in.Count <= 0) {
      return Fail(Errorf("asset album %q: count must be > 0, got %d", name, in.Count));
    }
    if (format->size) {
      if (in.Width <= 0) {
        return Fail(Errorf("asset album %q: format %q requires a positive width, got %d", name,
                           in.Format, in.Width));
      }
      if (in.Height <= 0) {
        return Fail(Errorf("asset album %q: format %q requires a positive height, got %d", name,
                           in.Format, in.Height));
      }
    }
    if (format->duration && in.Duration <= 0) {
      return Fail(Errorf("asset album %q: format %q requires a positive duration, got %d", name,
                         in.Format, in.Duration));
    }
    auto spec = std::make_shared<model::AssetSpec>();
    spec->Name = name;
    spec->Prefix = in.Prefix.empty() ? name : in.Prefix;
    spec->Format = in.Format;
    spec->Width = in.Width;
    spec->Height = in.Height;
    spec->Duration = in.Duration;
    spec->Count = in.Count;
    spec->BaseURL = in.BaseURL;
    out.emplace(name, std::move(spec));
  }
  return out;
}

}  // namespace fen::load
