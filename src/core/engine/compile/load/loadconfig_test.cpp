/*
 * Feeds small in-memory texts and hand-built errors to the loader's helpers and checks the issues,
 * types, lines and records that come back. The early tests cover the turning of error text into
 * issues, the middle ones the reading of the type key and the strict decode, and the later ones
 * the path from text through a builder to a compiled Config. Inputs are literals or built in the
 * test, so line numbers in the expectations are counted by hand from the text and move when a line
 * is added to it.
 */
#include "core/engine/compile/load/loadconfig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/model/distribution.h"
#include "core/engine/model/timing.h"
#include "platform/text/text.h"

namespace fen::load {
namespace {

using issue::Stage;
namespace rules = issue::rules;

TEST(LoadConfigTest, YamlLineIssue) {
  struct Case {
    std::string text;
    int line;
    std::string message;
  };
  const Case cases[] = {
      {"yaml: line 3: mapping values are not allowed in this context", 3,
       "mapping values are not allowed in this context"},
      {"line 7: field colour not found in type authoring.RawState", 7,
       "field colour not found in type authoring.RawState"},
      {"line 2: ", 2, ""},
      // Not a line prefix: the whole text, no position.
      {"taxonomy: unknown field \"x\" (line 4)", 0, "taxonomy: unknown field \"x\" (line 4)"},
      {"see line 3: here", 0, "see line 3: here"},
      {"line x: here", 0, "line x: here"},
      {"yaml:line 3: here", 0, "yaml:line 3: here"},
      {"yaml: unmarshal errors:\n  line 3: a", 0, "yaml: unmarshal errors:\n  line 3: a"},
      {"line 3: first\nline 4: second", 0, "line 3: first\nline 4: second"},
      {"line 99999999999999999999: big", 0, "line 99999999999999999999: big"},
      {"line 3: bytes \xff\xfe kept", 3, "bytes \xff\xfe kept"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    issue::ValidationIssue got = yamlLineIssue(rules::Parse, c.text);
    EXPECT_EQ(got.Position, (provenance::Position{c.line, 0}));
    EXPECT_EQ(got.Message, c.message);
    EXPECT_EQ(got.Rule.Code, "parse");
    EXPECT_TRUE(got.path.empty());
  }
}

TEST(LoadConfigTest, ParseLoadErrorBranches) {
  const Error link = Error::Typed(LinkError{{{"first finding", {3, 5}}, {"second", {}}}});
  const Error joined =
      Join({NewError("converting handlers: x"), Errorf("%s: %w", "linking references", link),
            NewError("line 9: other")});
  issue::IssueList got = parseLoadError(joined);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Message, "first finding");
  // A finding carries its own position, so column 5 survives, whereas positions read from a "line
  // N: " prefix have column 0.
  EXPECT_EQ(got[0].Position, (provenance::Position{3, 5}));
  EXPECT_EQ(got[0].Stage, Stage::kReference);
  EXPECT_EQ(got[0].Rule.Code, "reference");
  EXPECT_EQ(got[1].Message, "second");
  EXPECT_EQ(got[1].Position, provenance::Position{});

  // Each entry goes through the line pattern on its own, so one decode error yields two issues, in
  // entry order, each with its own line.
  const Error typed = Error::Typed(model::YAMLTypeError{
      {"line 3: field a not found in type authoring.RawConfig", "line 8: cannot unmarshal"}});
  got = parseLoadError(NewParseError(typed));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Position.Line, 3);
  EXPECT_EQ(got[0].Message, "field a not found in type authoring.RawConfig");
  EXPECT_EQ(got[1].Position.Line, 8);
  EXPECT_EQ(got[1].Stage, Stage::kParse);

  got = parseLoadError(NewParseError(NewError("yaml: line 4: found character that cannot start")));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Position.Line, 4);
  EXPECT_EQ(got[0].Message, "found character that cannot start");
  EXPECT_EQ(got[0].Stage, Stage::kParse);
  EXPECT_EQ(got[0].Rule.Code, "parse");

  // Without a ParseError around it, a type error is one reference issue of its whole text.
  got = parseLoadError(typed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Stage, Stage::kReference);
  EXPECT_EQ(got[0].Position.Line, 0);
  EXPECT_EQ(got[0].Message, typed.Message());

  // A plain error still has its line prefix read; only the rule and stage differ from those of a
  // ParseError.
  got = parseLoadError(NewError("line 12: phase text"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Position.Line, 12);
  EXPECT_EQ(got[0].Rule.Code, "reference");
}

TEST(LoadConfigTest, ParseErrorWraps) {
  const Error inner = NewError("EOF");
  const Error err = NewParseError(inner);
  EXPECT_EQ(err.Message(), "EOF");
  // Unwrapping must give back the very error that was wrapped, not merely one with equal text,
  // since callers look through the wrapper for the cause.
  EXPECT_TRUE(Unwrap(err).SameAs(inner));
  ASSERT_NE(As<ParseError>(err), nullptr);
}

TEST(LoadConfigTest, DeclaredType) {
  // Each key from b to k lists the previous one ten times, so the aliases multiply by ten per
  // level: a holds 10 scalars, b stands for 100, and k for 10^11 if fully expanded. The type line
  // comes first in column one, so the line scan finds the same answer should the decode give up.
  std::string bomb = "type: fenwold_scenario\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += Sprintf("%c: &%c [*%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c]\n", c, c, prev,
                    prev, prev, prev, prev, prev, prev, prev, prev, prev);
    prev = c;
  }
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The merged case can only pass through the decode, as no line there starts with "type:". The
  // list-valued type is the reverse: the text parses, the decode into a string fails, and the scan
  // returns the raw rest of the line.
  const Case cases[] = {
      {"decoded", "name: x\ntype: fenwold_scenario\n", "fenwold_scenario"},
      {"decoded, quoted", "type: \"it's\"\n", "it's"},
      {"no type key", "name: x\n", ""},
      {"empty text", "", ""},
      {"null root", "~\n", ""},
      {"merged in", "base: &b {type: theme}\n<<: *b\n", "theme"},
      // Fallback: the first line starting with "type:", trimmed and unquoted.
      {"invalid YAML, single quotes", "type:   'fenwold_scenario'  \nname: [x\n",
       "fenwold_scenario"},
      {"invalid YAML, CRLF", "name: [x\r\ntype: \"theme\"\r\n", "theme"},
      {"invalid YAML, indented line not taken", "a: [\n  type: theme\n", ""},
      {"type is not a scalar", "type: [a, b]\n", "[a, b]"},
      {"root is a list", "- type: theme\n", ""},
      {"alias bomb", bomb, "fenwold_scenario"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DeclaredType(c.text), c.want);
  }
}

TEST(LoadConfigTest, TopLevelKeyLine) {
  const std::string text = "name: x\nstate_machines:\n  type: nested\n\ntype: theme\n";
  EXPECT_EQ(topLevelKeyLine(text, "type"), 5);
  EXPECT_EQ(topLevelKeyLine(text, "name"), 1);
  EXPECT_EQ(topLevelKeyLine(text, "missing"), 0);
  EXPECT_EQ(topLevelKeyLine("- type: x\n", "type"), 0);
  // Unlike DeclaredType, this lookup has no line scan to fall back on, so text that does not parse
  // gives 0 even with the key in plain sight.
  EXPECT_EQ(topLevelKeyLine("type: [x\n", "type"), 0);
  EXPECT_EQ(topLevelKeyLine("", "type"), 0);
}

TEST(LoadConfigTest, CheckConfigType) {
  EXPECT_TRUE(checkConfigType("type: fenwold_scenario\n").empty());

  issue::IssueList got = checkConfigType("name: x\ntype: ''\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Rule.Code, "A9");
  EXPECT_FALSE(got[0].IsError());
  EXPECT_EQ(got[0].Position, (provenance::Position{2, 0}));
  EXPECT_EQ(got[0].Stage, Stage::kParse);

  // Text that does not parse: the type comes from the line scan, the key has no line.
  got = checkConfigType("type: theme\nname: [x\n");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Rule.Code, "A10");
  EXPECT_TRUE(got[0].IsError());
  EXPECT_EQ(got[0].Position, provenance::Position{});
  EXPECT_EQ(got[0].Message,
            "config: document declares type \"theme\"; a Fenwold scenario config must declare "
            "`type: fenwold_scenario`");
}

TEST(LoadConfigTest, DecodeAuthoringConfig) {
  Result<authoring::RawConfig> got =
      decodeAuthoringConfig("type: fenwold_scenario\nname: shop\ndefault_turns: 5\n");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, "shop");
  EXPECT_EQ(got->DefaultTurns, 5);

  got = decodeAuthoringConfig("");
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), authoring::ErrEOF()));

  // Both unknown keys are reported in one error, in text order, because the decode gathers its
  // problems instead of stopping at the first.
  got = decodeAuthoringConfig("name: x\nbogus: 1\nother: 2\n");
  ASSERT_FALSE(got);
  const model::YAMLTypeError* typed = As<model::YAMLTypeError>(got.error());
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->Errors, (std::vector<std::string>{
                               "line 2: field bogus not found in type authoring.RawConfig",
                               "line 3: field other not found in type authoring.RawConfig"}));
}

TEST(LoadConfigTest, ResolveSource) {
  Resolved got = ResolveSource("type: fenwold_scenario\nname: shop\n", "some/dir");
  ASSERT_TRUE(got.Builder.has_value());
  EXPECT_EQ(got.Builder->raw.Name, "shop");
  EXPECT_EQ(got.Builder->configDir, "some/dir");
  BuildResult built = got.Builder->Build();
  EXPECT_FALSE(built.Err);
  EXPECT_EQ(built.Config->Name, "shop");

  // The first text fails in the parser, the second parses but is refused by the strict decode for
  // its unknown key; either way no builder is made.
  EXPECT_FALSE(ResolveSource("name: [x\n", "d").Builder.has_value());
  EXPECT_FALSE(ResolveSource("bogus: 1\n", "d").Builder.has_value());
}

TEST(LoadConfigTest, LoadKeepsTheCapturedSourceMap) {
  const std::string text =
      "type: fenwold_scenario\n"
      "name: shop\n"
      "state_machines:\n"
      "  Order:\n"
      "    init_state: open\n"
      "    states:\n"
      "      open:\n"
      "        terminal: true\n";
  LoadResult got = LoadConfig(BytesSource{NewSourceBuffer(text, "d")});
  ASSERT_NE(got.Config, nullptr);
  // This holds only because the text declares its type; without that line the load would succeed
  // with an A9 warning in the list.
  EXPECT_TRUE(got.Issues.empty());
  EXPECT_EQ(got.Source.Lookup(provenance::MachinePath("Order")).Line, 4);
  EXPECT_EQ(got.Source.Lookup(provenance::MachinePath("Order").State("open")).Line, 7);
  // The fingerprint is taken over the text exactly as given, and it is set only after a successful
  // build.
  EXPECT_EQ(got.Config->ConfigFingerprint, model::ConfigFingerprint(text));
}

TEST(LoadConfigTest, SourceDir) {
  EXPECT_EQ(SourceDir(FileSource{"shop.yaml"}), ".");
  EXPECT_EQ(SourceDir(FileSource{"a/b/shop.yaml"}), "a/b");
  EXPECT_EQ(SourceDir(FileSource{"/abs/shop.yaml"}), "/abs");
  EXPECT_EQ(SourceDir(BytesSource{NewSourceBuffer("x", "mem/dir")}), "mem/dir");
  // An empty buffer directory stays empty, while a bare file name gives ".".
  EXPECT_EQ(SourceDir(BytesSource{NewSourceBuffer("x", "")}), "");
  // A default ConfigSource holds std::monostate, which yields the empty text here although
  // LoadConfig reports it as an issue.
  EXPECT_EQ(SourceDir(ConfigSource{}), "");
}

}  // namespace
}  // namespace fen::load
