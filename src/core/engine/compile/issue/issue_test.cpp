/*
 * Tests the catalogue of validation rules, the issues made from it and their JSON form, largely by
 * comparing exact text. An issue starts from a rule handle plus values for that rule's format,
 * gets its path text and source position from Resolve, and is then written by IssueJSON and read
 * back by DecodeIssueJSON. The tests follow that route and share no state; where a SourceMap is
 * needed, the test fills its own.
 */
#include "core/engine/compile/issue/issue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/json.h"

namespace fen::issue {
namespace {

using provenance::ConfigPath;
using provenance::MachinePath;
using provenance::Position;
using provenance::SourceMap;
using provenance::TaxonomyPath;

TEST(RuleCatalogueTest, CodesAndSeveritiesInDeclaredOrder) {
  constexpr Severity E = Severity::kError;
  constexpr Severity W = Severity::kWarning;
  struct Row {
    const char* code;
    Severity severity;
  };
  const std::vector<Row> want = {
      {"parse", E}, {"reference", E}, {"A9", W},   {"A10", E},  {"S1a", E},  {"S1b", E},
      {"S1c", E},   {"S1d", E},       {"S1e", E},  {"S1f", E},  {"S1g", E},  {"S1h", E},
      {"S2a", E},   {"S2b", E},       {"S2c", E},  {"S2d", E},  {"S3a", E},  {"S3b", E},
      {"S4a", E},   {"S4b", E},       {"S4c", E},  {"S4d", E},  {"S5a", E},  {"S5b", E},
      {"S6a", E},   {"S6b", E},       {"S6c", E},  {"S7a", E},  {"S7b", E},  {"S7c", E},
      {"S7d", E},   {"S7e", E},       {"S7f", E},  {"S8", E},   {"S9a", E},  {"S9b", E},
      {"S9c", E},   {"S10a", E},      {"S10b", E}, {"S10c", E}, {"S10d", E}, {"S11a", E},
      {"S11b", E},  {"S11c", E},      {"S12a", E}, {"S12b", E}, {"S12c", E}, {"S12d", E},
      {"S13", E},   {"J3a", E},       {"J3b", E},  {"J3c", E},  {"H1a", E},  {"H1b", E},
      {"H1c", E},   {"H1d", E},       {"H1e", E},  {"H3", E},   {"I2", E},   {"I5", W},
      {"I6", W},    {"W2", W},        {"W3", W},   {"W4", W},   {"W5", W},   {"B1", W},
      {"B3", W},    {"F1a", W},       {"F1b", W},  {"F2", W},   {"F4", W},   {"F7", W},
      {"G9", E},    {"G10", E},       {"L3", W},   {"G3", W},   {"G4a", W},  {"G4b", W},
      {"G5", W},    {"G6", W},        {"G8", W},   {"A7a", E},  {"A7b", E},  {"A7c", E},
      {"A7d", E},   {"A8a", E},       {"A8b", E},  {"A8c", E},  {"A8d", E},  {"K1", E},
      {"K4", E},    {"K3a", E},       {"K3b", E},  {"F8", E},   {"L2a", W},  {"L2b", W},
  };
  std::span<const Rule> got = RuleCatalogue();
  // Asserted, not just expected, because the loop indexes got over the range of want and a shorter
  // catalogue would be read past its end. The table holds 16 lines of six, so both sizes must be
  // 96.
  ASSERT_EQ(got.size(), want.size());
  ASSERT_EQ(got.size(), kRuleCount);
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Code, want[i].code) << "row " << i + 1;
    EXPECT_EQ(got[i].Severity, want[i].severity) << "row " << i + 1 << " " << want[i].code;
    EXPECT_FALSE(got[i].Message.empty()) << want[i].code;
    EXPECT_FALSE(got[i].Description.empty()) << want[i].code;
  }
}

TEST(RuleCatalogueTest, HandlesNameTheirRowsAndTextsAreVerbatim) {
  // Addresses are compared, so a handle has to refer to the catalogue's own entry; a copy with
  // equal text would fail. Index 95 is the last of the 96 rows.
  EXPECT_EQ(&rules::Parse.rule(), &RuleCatalogue()[0]);
  EXPECT_EQ(&rules::L2b.rule(), &RuleCatalogue()[95]);
  EXPECT_EQ(rules::S3a->Code, "S3a");

  struct Text {
    RuleRef rule;
    const char* title;
    const char* format;
  };
  const std::vector<Text> texts = {
      {rules::Parse, "YAML parse / strict-decode failure", "%s"},
      {rules::A9, "Config declares no scenario type",
       "config: does not declare `type: fenwold_scenario`; add it as the first line so a reader "
       "can tell this document from the other yamls in a scenario package (a theme, an KRV "
       "overlay). The simulation is unaffected."},
      {rules::S4d, "Event probability row column count",
       "%s: probability row %d has %d columns, expected %d (stay + %d events)"},
      {rules::S7d, "selector_kind and probabilities are exclusive",
       "%s: selector_kind %q and probabilities are mutually exclusive"},
      {rules::G10, "min_active policy on passive-on-entry init state",
       "machine %q: spawn min_active can never be satisfied — init state %q is passive_on_entry, "
       "so every spawned instance is born passive and the full deficit respawns every turn"},
      {rules::K3b, "Categorical lookups value not a string",
       "machine %q, field %q: a categorical field consumes lookups taxonomy %q, so every lookup "
       "value must be a string; %q -> %v (%T) is a number"},
      {rules::L2a, "Seed file unavailable",
       "machine %q: seed file %q is unavailable (%s); seeding falls back to --seedCount at run "
       "time"},
  };
  for (const Text& t : texts) {
    // On a rule, Message is the short title and Description is the format with its placeholders
    // unfilled. On an issue, Message is the text printed from that format.
    EXPECT_EQ(t.rule->Message, t.title) << t.rule->Code;
    EXPECT_EQ(t.rule->Description, t.format) << t.rule->Code;
  }
}

TEST(IssueTest, MessagesArePrintedFromTheRuleFormat) {
  // %q quotes with backslash escapes.
  ValidationIssue a10 = AtPosition(rules::A10, Stage::kParse, Position{1, 7}, "we\"ird\\");
  EXPECT_EQ(a10.Message,
            "config: document declares type \"we\\\"ird\\\\\"; a Fenwold scenario config must "
            "declare `type: fenwold_scenario`");
  EXPECT_EQ(a10.Rule, rules::A10.rule());
  EXPECT_EQ(a10.Stage, Stage::kParse);
  EXPECT_TRUE(a10.IsError());

  // A rule without placeholders takes no values.
  ValidationIssue a9 = Newf(rules::A9, Stage::kParse);
  EXPECT_EQ(a9.Message, rules::A9->Description);
  EXPECT_FALSE(a9.IsError());

  // A path prints as its display text; the path itself is kept for Resolve.
  ConfigPath machine = MachinePath("Order");
  // The path is passed twice: first as the path the issue keeps, then as the value for the
  // format's first placeholder. The remaining values fill the slot name, the index and the entity
  // index.
  ValidationIssue s3a = ForPath(rules::S3a, machine, machine, "owner", 0, -1);
  EXPECT_EQ(s3a.Message,
            R"(machine "Order": reference slot "owner" (index 0) has unresolved EntityIdx -1)");
  EXPECT_EQ(s3a.Stage, Stage::kValidation);
  EXPECT_EQ(s3a.path, machine);
  // Path, the text key, and path, the structured form, are separate fields. ForPath sets only the
  // second; the first stays empty until Resolve.
  EXPECT_TRUE(s3a.Path.empty());
  EXPECT_FALSE(s3a.Position.Known());
}

TEST(IssueTest, TextFormHasTheLineOnlyWhenKnown) {
  ValidationIssue is = New(rules::S1a, Stage::kValidation, "config: name is empty");
  EXPECT_EQ(is.String(), "config: name is empty");
  // Setting Position after the issue was made still changes the output, so the prefix is worked
  // out when String is called. Column 3 is not printed.
  is.Position = Position{12, 3};
  EXPECT_EQ(is.String(), "line 12: config: name is empty");
  EXPECT_EQ(Sprintf("%v", is), "line 12: config: name is empty");
}

TEST(IssueTest, SeverityAndStageWords) {
  EXPECT_EQ(SeverityText(Severity::kError), "error");
  EXPECT_EQ(SeverityText(Severity::kWarning), "warning");
  // A value outside the enum gets the same fallback as unknown text does in the parse functions
  // below: error for a severity, validation for a stage. An unrecognised severity therefore counts
  // as the stricter one.
  EXPECT_EQ(SeverityText(static_cast<Severity>(7)), "error");
  EXPECT_EQ(StageText(Stage::kValidation), "validation");
  EXPECT_EQ(StageText(Stage::kParse), "parse");
  EXPECT_EQ(StageText(Stage::kReference), "reference");
  EXPECT_EQ(StageText(static_cast<Stage>(9)), "validation");
  for (Severity s : {Severity::kError, Severity::kWarning}) {
    EXPECT_EQ(ParseSeverity(SeverityText(s)), s);
  }
  for (Stage s : {Stage::kValidation, Stage::kParse, Stage::kReference}) {
    EXPECT_EQ(ParseStage(StageText(s)), s);
  }
  // The capital in "Warning" shows that matching is case-sensitive: the word reads as an error,
  // not as a warning.
  for (const char* unknown : {"", "Warning", "fatal"}) {
    EXPECT_EQ(ParseSeverity(unknown), Severity::kError) << unknown;
    EXPECT_EQ(ParseStage(unknown), Stage::kValidation) << unknown;
  }
}

TEST(IssueTest, ResolveFillsPathKeysAndPositions) {
  const IssueList issues = {
      ForPath(rules::S2a, MachinePath("a").State("b").Event("c"), "x"),
      ForPath(rules::S1f, TaxonomyPath("region"), "region", "Region"),
      ForPath(rules::S2a, MachinePath("zz"), "x"),
      New(rules::S1a, Stage::kValidation, "config: name is empty"),
  };
  SourceMap m;
  // For sm=a|state=b|event=c two prefixes are recorded, sm=a at 2, 3 and sm=a|state=b at 5, 5.
  // Having both proves that the deeper one wins, not merely that some prefix is found.
  m.Record("sm=a", Position{2, 3});
  m.Record("sm=a|state=b", Position{5, 5});
  m.Record("taxonomy=region", Position{9, 3});

  IssueList resolved = Resolve(issues, &m);
  // The checks below pair results with inputs by index, so Resolve must keep both the count and
  // the order.
  ASSERT_EQ(resolved.size(), issues.size());
  EXPECT_EQ(resolved[0].Path, "sm=a|state=b|event=c");
  EXPECT_EQ(resolved[0].Position, (Position{5, 5}));  // longest known prefix
  EXPECT_EQ(resolved[1].Path, "taxonomy=region");
  EXPECT_EQ(resolved[1].Position, (Position{9, 3}));
  EXPECT_EQ(resolved[2].Path, "sm=zz");
  EXPECT_FALSE(resolved[2].Position.Known());
  EXPECT_EQ(resolved[3].Path, "");
  EXPECT_FALSE(resolved[3].Position.Known());
  EXPECT_EQ(resolved[0].Message, issues[0].Message);
  // The input is not changed.
  EXPECT_TRUE(issues[0].Path.empty());
  EXPECT_FALSE(issues[0].Position.Known());

  // Without a map only the keys are filled.
  IssueList keys_only = Resolve(issues, nullptr);
  EXPECT_EQ(keys_only[0].Path, "sm=a|state=b|event=c");
  EXPECT_FALSE(keys_only[0].Position.Known());
}

TEST(IssueTest, ResolveKeepsAPositionTheMapCannotImprove) {
  // A loader finding carries its own line and no path; resolving a mixed list must not
  // erase it.
  const IssueList issues = {
      AtPosition(rules::Parse, Stage::kParse, Position{4, 1}, "line 4: bad"),
      [] {
        // This issue has a path the map lacks and a position set by hand. With a map, the lookup
        // finds nothing, and 7, 2 must survive that miss.
        ValidationIssue is = ForPath(rules::S2a, MachinePath("gone"), "x");
        is.Position = Position{7, 2};
        return is;
      }(),
  };
  SourceMap m;
  m.Record("sm=a", Position{2, 3});
  const SourceMap* with_map = &m;
  // The cast gives both elements the type const SourceMap*. A bare nullptr beside with_map would
  // leave the initializer list without one type to deduce.
  for (const SourceMap* map : {static_cast<const SourceMap*>(nullptr), with_map}) {
    IssueList resolved = Resolve(issues, map);
    EXPECT_EQ(resolved[0].Position, (Position{4, 1}));
    EXPECT_EQ(resolved[1].Position, (Position{7, 2}));
  }
}

TEST(IssueTest, HasErrorsFollowsRuleSeverity) {
  // A9 and I6 are both warnings in the catalogue, so the list is not empty and still has no
  // errors. Adding a single error then turns the answer.
  IssueList issues = {Newf(rules::A9, Stage::kParse), Newf(rules::I6, Stage::kValidation)};
  EXPECT_FALSE(HasErrors(issues));
  issues.push_back(New(rules::Reference, Stage::kReference, "x"));
  EXPECT_TRUE(HasErrors(issues));
  EXPECT_FALSE(HasErrors({}));
}

TEST(IssueJsonTest, LoaderIssueHasPositionAndNoPath) {
  ValidationIssue is = AtPosition(rules::A10, Stage::kParse, Position{3, 7}, "theme");
  // The whole string is compared, so key order counts: message, position, stage, rule, with no
  // path key when Path is empty. Inside rule, description keeps the raw %q while the outer message
  // has the value filled in.
  EXPECT_EQ(IssueJSON(is),
            R"({"message":"config: document declares type \"theme\"; a Fenwold scenario config )"
            R"(must declare `type: fenwold_scenario`","position":{"line":3,"col":7},)"
            R"("stage":"parse","rule":{"code":"A10","severity":"error","message":"Config )"
            R"(declares another document type","description":"config: document declares type )"
            R"(%q; a Fenwold scenario config must declare `type: fenwold_scenario`"}})");

  // A seed-file finding has neither: "position" is still written, as zeros.
  ValidationIssue seed = Newf(rules::L2b, Stage::kValidation, "Order", "o.csv", "colour");
  std::string text = IssueJSON(seed);
  EXPECT_EQ(text.find("\"path\""), std::string::npos);
  EXPECT_NE(text.find(R"("position":{"line":0,"col":0},"stage":"validation")"), std::string::npos);
  EXPECT_NE(text.find(R"("severity":"warning")"), std::string::npos);
}

TEST(IssueJsonTest, ResolvedValidationIssueHasPathAndRoundTrips) {
  SourceMap m;
  m.Record("sm=o|state=s", Position{5, 5});
  ConfigPath p = MachinePath("o").State("s");
  IssueList resolved = Resolve({ForPath(rules::W3, p, "o", "s")}, &m);
  std::string text = IssueJSON(resolved[0]);
  // The search text spans both keys, which also fixes path as the key written directly before
  // position.
  EXPECT_NE(text.find(R"("path":"sm=o|state=s","position":{"line":5,"col":5})"), std::string::npos)
      << text;

  Result<json::Value> parsed = json::Parse(text);
  ASSERT_TRUE(parsed.has_value());
  Result<ValidationIssue> back = DecodeIssueJSON(*parsed);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->Message, resolved[0].Message);
  EXPECT_EQ(back->Path, "sm=o|state=s");
  EXPECT_EQ(back->Position, (Position{5, 5}));
  EXPECT_EQ(back->Stage, Stage::kValidation);
  EXPECT_EQ(back->Rule, rules::W3.rule());
  EXPECT_TRUE(back->path.empty());  // never serialised
}

TEST(IssueJsonTest, DecodeToleratesUnknownWordsAndRefusesWrongTypes) {
  // The stage, rule code and severity are words that no enumerator or catalogue row has, and
  // position is absent. Decoding still succeeds with the fallback values.
  Result<json::Value> odd =
      json::Parse(R"({"message":"m","stage":"later","rule":{"code":"X","severity":"fatal"}})");
  ASSERT_TRUE(odd.has_value());
  Result<ValidationIssue> is = DecodeIssueJSON(*odd);
  ASSERT_TRUE(is.has_value());
  EXPECT_EQ(is->Stage, Stage::kValidation);
  EXPECT_EQ(is->Rule.Severity, Severity::kError);
  EXPECT_FALSE(is->Position.Known());

  // Each text is valid JSON, as the assertion in the loop confirms, so the refusal has to come
  // from the decoder. The value 1e99 is a number, but far too large for a 64-bit line number.
  for (const char* bad :
       {R"([1])", R"({"message":3})", R"({"position":"x"})", R"({"position":{"line":"3"}})",
        R"({"position":{"line":1e99}})", R"({"rule":{"severity":1}})"}) {
    Result<json::Value> v = json::Parse(bad);
    ASSERT_TRUE(v.has_value()) << bad;
    EXPECT_FALSE(DecodeIssueJSON(*v).has_value()) << bad;
  }
}

}  // namespace
}  // namespace fen::issue
