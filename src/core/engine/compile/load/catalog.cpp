#include "core/engine/compile/load/catalog.h"

#include <algorithm>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/engine/compile/load/taxonomy.h"
#include "core/engine/model/timing.h"
#include "platform/files/files.h"
#include "platform/files/localfile.h"
#include "platform/fingerprint/fingerprint.h"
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

// An object's members as an entry: a repeated key keeps its first place and its last value.
JSONLEntry entryOf(json::Value& v) {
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
  return entry;
}

// A text read as a stream.
class ViewStream : public files::Stream {
 public:
  explicit ViewStream(std::string_view text) : rest_(text) {}
  Result<size_t> Read(std::span<char> buf) override {
    const size_t n = std::min(buf.size(), rest_.size());
    std::copy_n(rest_.data(), n, buf.data());
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

// The entries of a JSON-lines stream, one at a time. Only the unread rest of the text is held:
// a piece of kPiece bytes, or more while one value spans several pieces. Every byte read goes
// to the hasher, when there is one, so a file's fingerprint needs no second read.
class JSONLReader {
 public:
  static constexpr size_t kPiece = size_t{1} << 20;

  JSONLReader(files::Stream& in, fingerprint::Hasher* hash, int64_t max_bytes,
              size_t piece = kPiece)
      : in_(in), hash_(hash), max_bytes_(max_bytes), piece_(std::max<size_t>(piece, 1)) {}

  // The next entry; nullopt at the end of the text. A failure is a syntax or form problem
  // ("line %d: ..."), or a read failure when ReadFailed is true.
  Result<std::optional<JSONLEntry>> Next() {
    for (;;) {
      const std::string_view rest = std::string_view(buf_).substr(pos_);
      json::Decoder dec(rest);
      Result<std::optional<json::Value>> next = dec.Next();
      if (!next) {
        const json::SyntaxError* syntax = As<json::SyntaxError>(next.error());
        const int64_t at = syntax != nullptr ? syntax->offset : dec.InputOffset();
        // A value cut off by the end of the piece: read on and decode it again.
        if (!eof_ && at >= static_cast<int64_t>(rest.size())) {
          if (Status st = Fill(); !st) return Fail(st.error());
          continue;
        }
        return Fail(Errorf("line %d: %w", LineAt(at), next.error()));
      }
      const auto used = static_cast<size_t>(dec.InputOffset());
      // The end of the piece, or a value that reaches it (a number may go on in the next).
      if (!eof_ && (!next->has_value() || used >= rest.size())) {
        if (Status st = Fill(); !st) return Fail(st.error());
        continue;
      }
      if (!next->has_value()) return std::optional<JSONLEntry>();
      json::Value& v = **next;
      if (v.kind == json::Value::Kind::kNull) {
        return Fail(
            Errorf("line %d: value is null, expected a JSON object", LineAt(dec.InputOffset())));
      }
      if (v.kind != json::Value::Kind::kObject) {
        Error why = Errorf("json: value is %s, expected a JSON object", jsonKindWord(v.kind));
        return Fail(Errorf("line %d: %w", LineAt(dec.InputOffset()), why));
      }
      pos_ += used;
      return std::optional<JSONLEntry>(entryOf(v));
    }
  }

  bool ReadFailed() const { return read_failed_; }

 private:
  // Drops what was decoded and appends the next piece (at least as much as is held, so that
  // a long value is decoded again only a few times); eof_ once the stream has no more.
  Status Fill() {
    lines_ += std::count(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n');
    buf_.erase(0, pos_);
    pos_ = 0;
    const size_t held = buf_.size();
    const size_t want = std::max(piece_, held);
    buf_.resize(held + want);
    Result<size_t> got = in_.Read(std::span<char>(buf_.data() + held, want));
    if (!got) {
      read_failed_ = true;
      return Fail(got.error());
    }
    buf_.resize(held + *got);
    if (*got == 0) {
      eof_ = true;
      return Ok();
    }
    read_ += static_cast<int64_t>(*got);
    if (max_bytes_ > 0 && read_ > max_bytes_) {
      read_failed_ = true;
      return Fail(Errorf("file is larger than the limit of %d bytes", max_bytes_));
    }
    if (hash_ != nullptr) hash_->Update(std::string_view(buf_).substr(held));
    return Ok();
  }

  // The line of an offset into the unread rest: 1 plus the line feeds before it.
  int64_t LineAt(int64_t offset) const {
    const std::string_view rest = std::string_view(buf_).substr(pos_);
    offset = std::clamp<int64_t>(offset, 0, static_cast<int64_t>(rest.size()));
    return 1 + lines_ +
           std::count(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_), '\n') +
           std::count(rest.begin(), rest.begin() + offset, '\n');
  }

  files::Stream& in_;
  fingerprint::Hasher* hash_;
  const int64_t max_bytes_;
  const size_t piece_;
  std::string buf_;
  size_t pos_ = 0;     // start of the unread rest in buf_
  int64_t lines_ = 0;  // line feeds in the bytes already dropped
  int64_t read_ = 0;
  bool eof_ = false;
  bool read_failed_ = false;
};

// --- assembling one catalog ---

// The faults one catalog reports in full; the rest are counted.
constexpr size_t kReportedFaults = 100;

// Builds one catalog entry by entry: the attribute columns, the rows and the SKU index. A
// catalog with a fault is not kept, so from its first fault on its rows are dropped and no
// later row is stored; the SKU index still grows, to find the later duplicates.
class Assembler {
 public:
  explicit Assembler(const std::string& name) : cat_(std::make_shared<model::Catalog>()) {
    cat_->Name = name;
  }

  void Add(OrderedEntry in) {
    const int64_t row = rows_++;
    std::vector<model::Scalar> attrs;
    attrs.reserve(in.size());
    for (auto& [attr, value] : in) {
      auto it = cat_->AttrIndex.find(attr);
      if (it == cat_->AttrIndex.end()) {
        it = cat_->AttrIndex.emplace(attr, static_cast<int64_t>(cat_->AttrNames.size())).first;
        cat_->AttrNames.push_back(attr);
      }
      if (attrs.size() < cat_->AttrNames.size()) attrs.resize(cat_->AttrNames.size());
      attrs[static_cast<size_t>(it->second)] = std::move(value);
    }
    auto sku = cat_->AttrIndex.find("sku");
    if (sku != cat_->AttrIndex.end() && static_cast<size_t>(sku->second) < attrs.size()) {
      if (const auto* text = std::get_if<std::string>(&attrs[static_cast<size_t>(sku->second)])) {
        auto [it, fresh] = cat_->SKUIndex.try_emplace(*text, model::CatalogIdx(row));
        if (!fresh) {
          Fault(Sprintf("catalog %q: duplicate SKU %q at entry %d", cat_->Name, *text, row));
          it->second = model::CatalogIdx(row);
        }
      }
    }
    if (faults_ == 0) cat_->Entries.push_back(model::CatalogEntry{std::move(attrs)});
  }

  int64_t rows() const { return rows_; }
  int64_t faults() const { return faults_; }

  // The faults as problem texts: the first kReportedFaults, then one line counting the rest.
  void Report(std::vector<std::string>* problems) {
    for (std::string& f : reported_) problems->push_back(std::move(f));
    if (faults_ > static_cast<int64_t>(kReportedFaults)) {
      problems->push_back(Sprintf("... and %d more faults in catalog %q",
                                  faults_ - static_cast<int64_t>(kReportedFaults), cat_->Name));
    }
  }

  // The catalog, every row holding one value per attribute name.
  std::shared_ptr<model::Catalog> Finish() {
    for (model::CatalogEntry& entry : cat_->Entries) entry.Attrs.resize(cat_->AttrNames.size());
    return std::move(cat_);
  }

 private:
  void Fault(std::string text) {
    if (faults_++ == 0) std::vector<model::CatalogEntry>().swap(cat_->Entries);
    if (reported_.size() < kReportedFaults) reported_.push_back(std::move(text));
  }

  std::shared_ptr<model::Catalog> cat_;
  int64_t rows_ = 0;
  int64_t faults_ = 0;
  std::vector<std::string> reported_;
};

// Streams one catalog file into the assembler, the fingerprint taken on the way; a refusal
// or failure is one problem text.
Status readCatalogFile(const std::string& name, const std::string& file, std::string_view dir,
                       Assembler* into, std::string* fingerprint) {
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
  // The open checks again on the open file, so a file swapped in meanwhile is refused too.
  Result<std::unique_ptr<files::Stream>> in =
      files::Disk().Open(local.Path, {.max_bytes = files::kMaxLocalFileBytes, .regular_only = true});
  if (!in) return Fail(Sprintf("catalog %q: reading file %q: %v", name, file, in.error()));
  fingerprint::Hasher hash;
  JSONLReader reader(**in, &hash, files::kMaxLocalFileBytes);
  for (;;) {
    Result<std::optional<JSONLEntry>> next = reader.Next();
    if (!next) {
      if (reader.ReadFailed()) {
        return Fail(Sprintf("catalog %q: reading file %q: %v", name, file, next.error()));
      }
      return Fail(Sprintf("catalog %q: %v", name, next.error()));
    }
    if (!next->has_value()) break;
    into->Add(std::move((*next)->Attrs));
  }
  *fingerprint = hash.Fingerprint();
  return Ok();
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
  return parseJSONLCatalogInPieces(bytes, JSONLReader::kPiece);
}

Result<std::vector<JSONLEntry>> parseJSONLCatalogInPieces(std::string_view bytes, size_t piece) {
  std::vector<JSONLEntry> out;
  ViewStream in(bytes);
  JSONLReader reader(in, nullptr, 0, piece);
  for (;;) {
    Result<std::optional<JSONLEntry>> next = reader.Next();
    if (!next) return Fail(next.error());
    if (!next->has_value()) return out;
    out.push_back(std::move(**next));
  }
}

Result<ConvertedCatalogs> convertCatalogs(const model::NameMap<authoring::RawCatalogDef>& raw,
                                          std::string_view dir) {
  ConvertedCatalogs out;
  std::vector<std::string> problems;
  int64_t count = 0;  // every problem, also those only counted
  auto problem = [&](std::string text) {
    problems.push_back(std::move(text));
    ++count;
  };
  for (const auto& [name, def] : raw) {
    if (!def.File.empty() && !def.Entries.empty()) {
      problem(Sprintf(
          "catalog %q: both a file reference and inline entries are set; a catalog is one or "
          "the other",
          name));
      continue;
    }
    Assembler assembler(name);
    std::string fingerprint;
    if (!def.File.empty()) {
      // A file that fails to read or parse is that one problem, whatever its entries held.
      if (Status st = readCatalogFile(name, def.File, dir, &assembler, &fingerprint); !st) {
        problem(st.error().Message());
        continue;
      }
    } else {
      Result<std::string> text = inlineCatalogJSON(def.Entries);
      if (!text) {
        problem(Sprintf("catalog %q: computing fingerprint: %v", name, text.error()));
        continue;
      }
      fingerprint = model::CatalogFingerprint(*text);
      for (OrderedEntry& entry : orderedInlineEntries(def)) assembler.Add(std::move(entry));
    }
    if (assembler.rows() == 0) {
      problem(Sprintf("catalog %q: no entries", name));
      continue;
    }
    if (assembler.faults() > 0) {
      count += assembler.faults();
      assembler.Report(&problems);
      continue;
    }
    std::shared_ptr<model::Catalog> cat = assembler.Finish();
    cat->SourceFile = def.File;
    out.Catalogs.emplace(name, std::move(cat));
    out.Fingerprints.emplace(name, std::move(fingerprint));
  }
  if (!problems.empty()) {
    return Fail(Errorf("catalog validation found %d error(s):\n  %s", count,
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
