// The loader's front: where scenario text comes from, the strict decode into the authoring
// records, the document-type check, and the turning of every load failure into issues.
//
//   LoadResult r = LoadConfig(FileSource{"shop/scenario.yaml"});
//   for (const issue::ValidationIssue& i : r.Issues) ...
//   if (r.Config) ...   // present, possibly partial, unless the text did not load at all
//
// LoadConfig never fails with an error value: an unreadable file, text that does not parse,
// an undeclared key, another document type and every failure of the build come back as
// issues with a rule code, a stage and, where known, a line. It keeps no state between calls
// and may run on many threads at once; the only shared values are made once and read-only
// (the line pattern of load errors, the rule catalogue).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/engine/compile/issue/issue.h"
#include "core/engine/compile/load/build.h"
#include "core/engine/compile/load/capture.h"
#include "core/engine/compile/provenance/provenance.h"
#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/yaml/yaml.h"

namespace fen::load {

// The scenario file. Its directory part ("." when the path has none) is the scenario
// directory, against which catalog files and seed files resolve.
struct FileSource {
  static constexpr const char* kGoTypeName = "load.FileSource";
  void isConfigSource() const {}
  std::string Path;
};

// Scenario bytes held in memory, with their scenario directory.
struct BytesSource {
  static constexpr const char* kGoTypeName = "load.BytesSource";
  void isConfigSource() const {}
  SourceBuffer Buf;
};

// Where scenario text comes from: a closed family. std::monostate stands for an absent
// source, which LoadConfig refuses with "LoadConfig: nil ConfigSource".
using ConfigSource = std::variant<std::monostate, FileSource, BytesSource>;

// The seams of a compile: where its files are read, the parser's budgets, and the logger
// its notices go to. The defaults are the disk, the parser's own limits and the
// process-wide logger; the language server hands over its unsaved buffers through reader,
// tests hand over files held in memory.
struct LoadOptions {
  // Reads the scenario file and its seed files; the disk when null. Must outlive the call.
  const files::Reader* reader = nullptr;
  // Budgets for the scenario text (its size, nesting, aliases and node count).
  yaml::Limits limits;
  // Where the compile's notices go; the process-wide logger as it is when the compile starts
  // when null.
  std::shared_ptr<log::Logger> logger;

  const files::Reader& Files() const { return reader != nullptr ? *reader : files::Disk(); }
};

// The scenario directory of a source: the directory part of a FileSource's path ("." when
// it has none), the directory of a BytesSource's buffer, and the empty text otherwise.
std::string SourceDir(const ConfigSource& source);

// A decoding failure. Its text is Err's text; unwrapping it gives Err.
struct ParseError {
  static constexpr const char* kGoTypeName = "*load.ParseError";
  fen::Error Err;
  std::string Error() const { return Err.Message(); }
};
// A ParseError wrapping err, as an error value.
fen::Error NewParseError(fen::Error err);

struct LoadResult {
  // The compiled scenario; absent when none could be built (unreadable source, text that
  // does not decode, another document type). A failed build still gives its partial Config.
  // Read-only from here on.
  std::shared_ptr<const model::Config> Config;
  provenance::SourceMap Source;
  KeySet unresolvedKeys;
  issue::IssueList Issues;
  // What the Config holds (less than all when a fatal build phase stopped it).
  model::BuildExtent Extent = model::BuildExtent::kAll;
};

// Reads the source, decodes it strictly, checks the document type, captures the source map
// and the declared order, and runs Build. The ConfigFingerprint is set only when Build
// succeeds.
LoadResult LoadConfig(const ConfigSource& source, const LoadOptions& options = {});

// What ResolveSource gives: the editor element index of the text, and a builder ready to run
// (absent when the text does not decode).
struct Resolved {
  provenance::Index Elements;
  std::optional<ConfigBuilder> Builder;
};

// Captures the text's element index and, when the text decodes, prepares a ConfigBuilder
// with the raw records, the captured order, dir and the source map. Nothing is validated.
Resolved ResolveSource(std::string_view bytes, std::string dir);

// The declared document type of a scenario text: the "type" key of the top-level mapping;
// when the text does not decode as such a record, the rest of the first line that begins
// with "type:" in its first column, trimmed and unquoted. Empty when there is none.
std::string DeclaredType(std::string_view bytes);

// --- internals of the loader front, offered for its tests and for the editor services ---

// The document type the loader compiles.
inline constexpr std::string_view kScenarioType = "fenwold_scenario";

// The document-type issues of a text: none for the scenario type, an A9 warning when none
// is declared, an A10 error for any other type; stage parse, at the line of the top-level
// "type" key (line 0 when there is none).
issue::IssueList checkConfigType(std::string_view bytes);

// The 1-based line of the top-level key, 0 when it is absent or the text is no mapping.
int topLevelKeyLine(std::string_view bytes, std::string_view key);

// The strict decode of a scenario text into its authoring records, through the YAML
// parser's budgets: "EOF" for a text without a document, the parser's "yaml: ..." text for
// a syntax error or hostile input, a model::YAMLTypeError holding the gathered problems.
Result<authoring::RawConfig> decodeAuthoringConfig(std::string_view bytes,
                                                   const yaml::Limits& limits = {});

// The issues of a load error: one reference issue per finding of a LinkError inside it;
// else, for a ParseError, one parse issue per entry of the decoder's type error (or one for
// the wrapped error's text); else one reference issue from the whole text.
issue::IssueList parseLoadError(const fen::Error& err);

// One issue of `rule` from an error text: at line N, column 0, with the text after the
// "line N: " prefix (optionally behind "yaml: ") when the text has one; else with no
// position and the whole text. The stage is left for the caller to set.
issue::ValidationIssue yamlLineIssue(const issue::Rule& rule, std::string_view text);

// Reads a whole scenario file through options' reader. Failures read as the system's:
// "open PATH: no such file or directory", "read PATH: is a directory"; a file beyond the
// document budget of options' limits fails without being read whole.
Result<std::string> readScenarioFile(const std::string& path, const LoadOptions& options = {});

}  // namespace fen::load
