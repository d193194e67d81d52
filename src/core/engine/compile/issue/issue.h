// Findings about a scenario and the catalogue of coded rules they break.
//
// Every finding, from a YAML syntax error to a semantic warning, is a ValidationIssue: a
// message printed from its rule's format, a full copy of the rule, the stage that found it
// and, where known, a configuration path and a source position. Findings are data, never
// error values.
//
//   // a validation check: path now, position later through Resolve
//   out.push_back(issue::ForPath(issue::rules::S3a, path, path, slot.Name, i, slot.EntityIdx));
//   // the loader: a position or nothing, never a path
//   out.push_back(issue::AtPosition(issue::rules::A10, issue::Stage::kParse, pos, declared));
//   issues = issue::Resolve(issues, &source_map);
//
// The catalogue holds 96 rules in a fixed order; each has a named handle in issue::rules
// (issue::rules::S1a, ...; the loader's two generic rules are rules::Parse and
// rules::Reference). The catalogue is built once and read-only, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/compile/provenance/provenance.h"
#include "platform/errors/errors.h"
#include "platform/text/text.h"

namespace fen::json {
class Writer;
struct Value;
}  // namespace fen::json

namespace fen::issue {

// 0 error (the zero value), 1 warning.
enum class Severity : uint8_t { kError = 0, kWarning = 1 };
// Where a finding was made. 0 validation (the zero value), 1 parse, 2 reference.
enum class Stage : uint8_t { kValidation = 0, kParse = 1, kReference = 2 };

// "warning" for kWarning, "error" for every other value.
std::string_view SeverityText(Severity s);
// "warning" reads kWarning; any other text reads kError. Never fails.
Severity ParseSeverity(std::string_view text);
// "parse", "reference", and "validation" for every other value.
std::string_view StageText(Stage s);
// "parse" and "reference" read as such; any other text reads kValidation. Never fails.
Stage ParseStage(std::string_view text);

// One rule of the catalogue.
struct Rule {
  std::string Code;  // "A9", "S3a", ...
  issue::Severity Severity = issue::Severity::kError;
  std::string Message;      // short title
  std::string Description;  // format of an issue's message (Go verbs)

  friend bool operator==(const Rule&, const Rule&) = default;
};

// A handle on one catalogue rule; converts to the rule itself.
class RuleRef {
 public:
  constexpr explicit RuleRef(uint8_t index) : index_(index) {}
  constexpr uint8_t index() const { return index_; }
  const Rule& rule() const;
  operator const Rule&() const { return rule(); }  // NOLINT: a handle reads as its rule
  const Rule* operator->() const { return &rule(); }

 private:
  uint8_t index_;
};

inline constexpr size_t kRuleCount = 96;

// The catalogue in its declared order. Lives for the whole program; never changes.
std::span<const Rule> RuleCatalogue();

// Named handles, in catalogue order.
namespace rules {
inline constexpr RuleRef Parse{0};
inline constexpr RuleRef Reference{1};
inline constexpr RuleRef A9{2};
inline constexpr RuleRef A10{3};
inline constexpr RuleRef S1a{4};
inline constexpr RuleRef S1b{5};
inline constexpr RuleRef S1c{6};
inline constexpr RuleRef S1d{7};
inline constexpr RuleRef S1e{8};
inline constexpr RuleRef S1f{9};
inline constexpr RuleRef S1g{10};
inline constexpr RuleRef S1h{11};
inline constexpr RuleRef S2a{12};
inline constexpr RuleRef S2b{13};
inline constexpr RuleRef S2c{14};
inline constexpr RuleRef S2d{15};
inline constexpr RuleRef S3a{16};
inline constexpr RuleRef S3b{17};
inline constexpr RuleRef S4a{18};
inline constexpr RuleRef S4b{19};
inline constexpr RuleRef S4c{20};
inline constexpr RuleRef S4d{21};
inline constexpr RuleRef S5a{22};
inline constexpr RuleRef S5b{23};
inline constexpr RuleRef S6a{24};
inline constexpr RuleRef S6b{25};
inline constexpr RuleRef S6c{26};
inline constexpr RuleRef S7a{27};
inline constexpr RuleRef S7b{28};
inline constexpr RuleRef S7c{29};
inline constexpr RuleRef S7d{30};
inline constexpr RuleRef S7e{31};
inline constexpr RuleRef S7f{32};
inline constexpr RuleRef S8{33};
inline constexpr RuleRef S9a{34};
inline constexpr RuleRef S9b{35};
inline constexpr RuleRef S9c{36};
inline constexpr RuleRef S10a{37};
inline constexpr RuleRef S10b{38};
inline constexpr RuleRef S10c{39};
inline constexpr RuleRef S10d{40};
inline constexpr RuleRef S11a{41};
inline constexpr RuleRef S11b{42};
inline constexpr RuleRef S11c{43};
inline constexpr RuleRef S12a{44};
inline constexpr RuleRef S12b{45};
inline constexpr RuleRef S12c{46};
inline constexpr RuleRef S12d{47};
inline constexpr RuleRef S13{48};
inline constexpr RuleRef J3a{49};
inline constexpr RuleRef J3b{50};
inline constexpr RuleRef J3c{51};
inline constexpr RuleRef H1a{52};
inline constexpr RuleRef H1b{53};
inline constexpr RuleRef H1c{54};
inline constexpr RuleRef H1d{55};
inline constexpr RuleRef H1e{56};
inline constexpr RuleRef H3{57};
inline constexpr RuleRef I2{58};
inline constexpr RuleRef I5{59};
inline constexpr RuleRef I6{60};
inline constexpr RuleRef W2{61};
inline constexpr RuleRef W3{62};
inline constexpr RuleRef W4{63};
inline constexpr RuleRef W5{64};
inline constexpr RuleRef B1{65};
inline constexpr RuleRef B3{66};
inline constexpr RuleRef F1a{67};
inline constexpr RuleRef F1b{68};
inline constexpr RuleRef F2{69};
inline constexpr RuleRef F4{70};
inline constexpr RuleRef F7{71};
inline constexpr RuleRef G9{72};
inline constexpr RuleRef G10{73};
inline constexpr RuleRef L3{74};
inline constexpr RuleRef G3{75};
inline constexpr RuleRef G4a{76};
inline constexpr RuleRef G4b{77};
inline constexpr RuleRef G5{78};
inline constexpr RuleRef G6{79};
inline constexpr RuleRef G8{80};
inline constexpr RuleRef A7a{81};
inline constexpr RuleRef A7b{82};
inline constexpr RuleRef A7c{83};
inline constexpr RuleRef A7d{84};
inline constexpr RuleRef A8a{85};
inline constexpr RuleRef A8b{86};
inline constexpr RuleRef A8c{87};
inline constexpr RuleRef A8d{88};
inline constexpr RuleRef K1{89};
inline constexpr RuleRef K4{90};
inline constexpr RuleRef K3a{91};
inline constexpr RuleRef K3b{92};
inline constexpr RuleRef F8{93};
inline constexpr RuleRef L2a{94};
inline constexpr RuleRef L2b{95};
}  // namespace rules

// One finding.
struct ValidationIssue {
  std::string Message;            // printed from Rule.Description with the finding's values
  std::string Path;               // key of `path`, filled by Resolve; empty when none
  provenance::Position Position;  // line 0 when unknown
  issue::Stage Stage = issue::Stage::kValidation;
  issue::Rule Rule;  // full copy of the catalogue rule
  // The structured path of the element concerned. Internal: never written to JSON.
  provenance::ConfigPath path;

  // Severity is the rule's: an issue is an error exactly when its rule is.
  bool IsError() const { return Rule.Severity == Severity::kError; }
  // "line %d: %s" when the line is known, else the message alone.
  std::string String() const;
};

using IssueList = std::vector<ValidationIssue>;

// A new issue with the given rule, stage and message; no path, no position.
ValidationIssue New(const Rule& rule, Stage stage, std::string message);

// A new issue whose message is rule.Description filled with args (Go verbs; a ConfigPath
// prints as its display text). A rule without placeholders takes no args.
template <class... A>
ValidationIssue Newf(const Rule& rule, Stage stage, const A&... args) {
  return New(rule, stage, Sprintf(rule.Description, args...));
}

// A validation finding: stage validation, the element's path kept for Resolve, no position.
template <class... A>
ValidationIssue ForPath(const Rule& rule, provenance::ConfigPath path, const A&... args) {
  ValidationIssue out = New(rule, Stage::kValidation, Sprintf(rule.Description, args...));
  out.path = std::move(path);
  return out;
}

// A loader or seed-check finding at a known (or unknown, zero) position; never a path.
template <class... A>
ValidationIssue AtPosition(const Rule& rule, Stage stage, provenance::Position pos,
                           const A&... args) {
  ValidationIssue out = New(rule, stage, Sprintf(rule.Description, args...));
  out.Position = pos;
  return out;
}

// A new list of the same length and order: each Path is the key of its issue's path
// (empty for an empty path) and, when `source_map` is given, each Position becomes the
// map's Lookup of that path. When the map knows no prefix of the path the issue keeps the
// position it had (unknown for a validation finding, its own line for a loader finding).
// `issues` is not changed.
IssueList Resolve(const IssueList& issues, const provenance::SourceMap* source_map);

// Whether any issue is an error.
bool HasErrors(std::span<const ValidationIssue> issues);

// JSON. A rule: {"code","severity","message","description"}. An issue: {"message",
// "path" (left out when empty), "position":{"line","col"}, "stage", "rule"}; severity and
// stage as their words.
void WriteRuleJSON(json::Writer& w, const Rule& rule);
void WriteIssueJSON(json::Writer& w, const ValidationIssue& issue);
void WriteIssuesJSON(json::Writer& w, std::span<const ValidationIssue> issues);
// The compact JSON text of one issue.
std::string IssueJSON(const ValidationIssue& issue);

// Reads an issue back from its JSON form. Missing keys keep their zero values; unknown
// severity or stage words read as error and validation; a key of the wrong JSON type
// fails. The internal path is not part of the JSON and stays empty.
Result<ValidationIssue> DecodeIssueJSON(const json::Value& v);

}  // namespace fen::issue
