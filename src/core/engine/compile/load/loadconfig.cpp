#include "core/engine/compile/load/loadconfig.h"

#include <re2/re2.h>

#include <climits>
#include <utility>
#include <vector>

#include "core/engine/model/distribution.h"
#include "core/engine/model/timing.h"
#include "platform/files/files.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"
#include "platform/yaml/yaml.h"

namespace fen::load {

namespace {

using issue::IssueList;
using issue::Stage;
using issue::ValidationIssue;
namespace rules = issue::rules;

// Matches a one-line error text that begins with the word line, a decimal line number, a
// colon and a blank, optionally behind "yaml: "; captures the number and the rest. Bytes are
// matched as Latin-1 so that any text, valid UTF-8 or not, is taken as written.
const RE2& yamlLinePattern() {
  static const RE2 pattern = [] {
    RE2::Options options;
    options.set_encoding(RE2::Options::EncodingLatin1);
    return RE2("^(?:yaml: )?line (\\d+): (.*)$", options);
  }();
  return pattern;
}

// The record DeclaredType decodes a text into: the single text key "type".
struct typeProbe {
  static constexpr std::string_view kGoTypeName = "struct { Type string }";
  std::string Type;
};
constexpr authoring::FieldDef<typeProbe> kTypeProbeFields[] = {
    {"type", authoring::DecodeMember<&typeProbe::Type>}};

// The declared type of a parsed text, by the non-strict decode of its "type" key; nothing
// when that decode fails (no document, a root or a "type" value of the wrong form). Aliases
// are followed under the decoder's own budgets.
std::optional<std::string> typeOfDocument(const yaml::Document& doc) {
  if (doc.document() == nullptr) return std::nullopt;
  typeProbe probe;
  authoring::Decoder d(/*known_fields=*/false);
  d.Record(doc.document(), std::span<const authoring::FieldDef<typeProbe>>(kTypeProbeFields),
           &probe);
  if (!d.Outcome()) return std::nullopt;
  return std::move(probe.Type);
}

// The fallback of DeclaredType: the first line that starts with "type:" in its first column.
std::string scanTypeLine(std::string_view bytes) {
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (HasPrefix(line, "type:")) {
      std::string_view rest = TrimSpace(line.substr(5));
      auto quote = [](char c) { return c == '"' || c == '\''; };
      while (!rest.empty() && quote(rest.front())) rest.remove_prefix(1);
      while (!rest.empty() && quote(rest.back())) rest.remove_suffix(1);
      return std::string(rest);
    }
    if (end == bytes.size()) break;
    start = end + 1;
  }
  return "";
}

int keyLineOfDocument(const yaml::Document& doc, std::string_view key) {
  const yaml::Node* root = doc.root();
  if (root == nullptr || !root->IsMapping()) return 0;
  for (size_t i = 0; i + 1 < root->content.size(); i += 2) {
    const yaml::Node* k = root->content[i];
    if (k->kind == yaml::Kind::kScalar && k->value == key) return k->line;
  }
  return 0;
}

// The document-type issues, given the declared type and the parsed text (nullptr when the
// text does not parse, so the type key has no known line).
IssueList typeIssues(const std::string& declared, const yaml::Document* doc) {
  IssueList out;
  if (declared == kScenarioType) return out;
  const provenance::Position pos{doc != nullptr ? keyLineOfDocument(*doc, "type") : 0, 0};
  if (declared.empty()) {
    out.push_back(issue::AtPosition(rules::A9, Stage::kParse, pos));
  } else {
    out.push_back(issue::AtPosition(rules::A10, Stage::kParse, pos, declared));
  }
  return out;
}

// The strict decode of a parsed text.
Result<authoring::RawConfig> decodeDocument(const yaml::Document& doc) {
  if (doc.document() == nullptr) return Fail(authoring::ErrEOF());
  Result<authoring::DecodedConfig> decoded = authoring::DecodeRawConfig(doc.document());
  if (!decoded) return Fail(decoded.error());
  if (!decoded->problems.empty()) {
    return Fail(Error::Typed(model::YAMLTypeError{std::move(decoded->problems)}));
  }
  return std::move(decoded->config);
}

ValidationIssue withStage(ValidationIssue i, Stage stage) {
  i.Stage = stage;
  return i;
}

}  // namespace

std::string SourceDir(const ConfigSource& source) {
  if (const auto* f = std::get_if<FileSource>(&source)) return paths::Dir(f->Path);
  if (const auto* b = std::get_if<BytesSource>(&source)) return b->Buf.Dir();
  return "";
}

fen::Error NewParseError(fen::Error err) {
  ParseError record{err};
  return Error::Typed(std::move(record), {std::move(err)});
}

Result<std::string> readScenarioFile(const std::string& path, const LoadOptions& options) {
  return options.Files().ReadFile(path, {.max_bytes = options.limits.max_document_bytes});
}

ValidationIssue yamlLineIssue(const issue::Rule& rule, std::string_view text) {
  re2::StringPiece number;
  re2::StringPiece rest;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), yamlLinePattern(), &number,
                        &rest)) {
    Result<int64_t> line = ParseInt(std::string_view(number.data(), number.size()), 10, 64);
    if (line && *line <= INT_MAX) {
      return issue::AtPosition(rule, Stage::kValidation,
                               provenance::Position{static_cast<int>(*line), 0},
                               std::string_view(rest.data(), rest.size()));
    }
  }
  return issue::AtPosition(rule, Stage::kValidation, provenance::Position{}, text);
}

IssueList parseLoadError(const fen::Error& err) {
  IssueList out;
  if (const LinkError* link = As<LinkError>(err)) {
    out.reserve(link->Findings.size());
    for (const Finding& f : link->Findings) {
      out.push_back(issue::AtPosition(rules::Reference, Stage::kReference, f.Position, f.Message));
    }
    return out;
  }
  if (const ParseError* parse = As<ParseError>(err)) {
    const model::YAMLTypeError* typed = As<model::YAMLTypeError>(parse->Err);
    if (typed != nullptr && !typed->Errors.empty()) {
      out.reserve(typed->Errors.size());
      for (const std::string& entry : typed->Errors) {
        out.push_back(withStage(yamlLineIssue(rules::Parse, entry), Stage::kParse));
      }
      return out;
    }
    out.push_back(withStage(yamlLineIssue(rules::Parse, parse->Err.Message()), Stage::kParse));
    return out;
  }
  out.push_back(withStage(yamlLineIssue(rules::Reference, err.Message()), Stage::kReference));
  return out;
}

Result<authoring::RawConfig> decodeAuthoringConfig(std::string_view bytes,
                                                   const yaml::Limits& limits) {
  Result<std::shared_ptr<const yaml::Document>> doc = yaml::Parse(bytes, limits);
  if (!doc) return Fail(doc.error());
  return decodeDocument(**doc);
}

std::string DeclaredType(std::string_view bytes) {
  Result<std::shared_ptr<const yaml::Document>> doc = yaml::Parse(bytes);
  if (doc) {
    if (std::optional<std::string> declared = typeOfDocument(**doc)) return std::move(*declared);
  }
  return scanTypeLine(bytes);
}

int topLevelKeyLine(std::string_view bytes, std::string_view key) {
  Result<std::shared_ptr<const yaml::Document>> doc = yaml::Parse(bytes);
  if (!doc) return 0;
  return keyLineOfDocument(**doc, key);
}

IssueList checkConfigType(std::string_view bytes) {
  Result<std::shared_ptr<const yaml::Document>> doc = yaml::Parse(bytes);
  const yaml::Document* parsed = doc ? doc->get() : nullptr;
  std::optional<std::string> declared;
  if (parsed != nullptr) declared = typeOfDocument(*parsed);
  return typeIssues(declared ? *declared : scanTypeLine(bytes), parsed);
}

LoadResult LoadConfig(const ConfigSource& source, const LoadOptions& options) {
  LoadResult out;

  // 1. The bytes and the scenario directory.
  std::string owned;
  std::string_view bytes;
  std::string dir;
  if (const auto* file = std::get_if<FileSource>(&source)) {
    Result<std::string> read = readScenarioFile(file->Path, options);
    if (!read) {
      out.Issues = parseLoadError(read.error());
      return out;
    }
    owned = std::move(*read);
    bytes = owned;
    dir = paths::Dir(file->Path);
  } else if (const auto* mem = std::get_if<BytesSource>(&source)) {
    bytes = mem->Buf.Bytes();
    dir = mem->Buf.Dir();
  } else {
    out.Issues = parseLoadError(NewError("LoadConfig: nil ConfigSource"));
    return out;
  }

  // 2. The tree, read three times: the source map and the declared order first (their
  // scratch memory is then reused by the decode), the strict decode, the document type.
  // The tree views the text, which outlives it (released below, after the tree).
  Result<std::shared_ptr<const yaml::Document>> doc = yaml::ParseView(bytes, options.limits);
  if (!doc) {
    out.Issues = parseLoadError(NewParseError(doc.error()));
    return out;
  }
  // A second document would be left unread and the first compiled as if it were all.
  if (const int second = (*doc)->NextDocumentLine(); second > 0) {
    out.Issues.push_back(issue::AtPosition(
        rules::Parse, Stage::kParse, provenance::Position{second, 0},
        Sprintf("scenario file holds more than one YAML document (the second starts at line %d)",
                second)));
    return out;
  }
  DeclOrder order;
  Capture capture = captureDocument(doc->get(), bytes, &order, /*elements=*/false);
  Result<authoring::RawConfig> raw = decodeDocument(**doc);
  if (!raw) {
    out.Issues = parseLoadError(NewParseError(raw.error()));
    return out;
  }

  // 3. The document type: an error ends the load; a warning leads the issues.
  std::optional<std::string> declared = typeOfDocument(**doc);
  out.Issues = typeIssues(declared ? *declared : scanTypeLine(bytes), doc->get());
  if (issue::HasErrors(out.Issues)) return out;

  // 4. Nothing reads the tree or the text after this: the fingerprint is taken now and a
  // file's text released.
  doc->reset();
  std::string fingerprint = model::ConfigFingerprint(bytes);
  bytes = {};
  std::string().swap(owned);

  // 5. The build.
  ConfigBuilder builder{std::move(*raw), std::move(order), std::move(dir),
                        std::move(capture.Source), options.logger};
  BuildResult built = builder.Build();
  out.Source = std::move(builder.source);
  out.unresolvedKeys = std::move(built.unresolvedKeys);
  out.Extent = built.Extent;

  // 6. A failed build: its issues, and the partial Config without a fingerprint.
  if (built.Err) {
    out.Config = std::move(built.Config);
    IssueList failed = parseLoadError(built.Err);
    out.Issues.insert(out.Issues.end(), std::make_move_iterator(failed.begin()),
                      std::make_move_iterator(failed.end()));
    return out;
  }

  // 7. Success: the fingerprint is the last write; from here on the Config is shared as const.
  built.Config->ConfigFingerprint = std::move(fingerprint);
  out.Config = std::move(built.Config);
  return out;
}

Resolved ResolveSource(std::string_view bytes, std::string dir) {
  Resolved out;
  DeclOrder order;
  Capture capture = captureSource(bytes, &order);
  out.Elements = std::move(capture.Elements);
  Result<authoring::RawConfig> raw = decodeAuthoringConfig(bytes);
  if (!raw) return out;
  out.Builder.emplace(
      ConfigBuilder{std::move(*raw), std::move(order), std::move(dir), std::move(capture.Source)});
  return out;
}

}  // namespace fen::load
