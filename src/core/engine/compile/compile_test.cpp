/*
 * Drives Compile and Model with small scenario texts and checks the findings, their order and
 * positions, and the resulting Config. Most tests go through CompileText, which wraps a string as
 * a byte source with default options; the logger and reader tests call Compile directly to pass
 * their own. LogCapture stands in for the process-wide log and has to exist before the compile
 * whose lines it is to see. The last test compiles the bundled example files and walks their
 * probability matrices.
 */
#include "core/engine/compile/compile.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/engine/compile/load/capture.h"
#include "core/engine/compile/validate/reachability.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/log/log.h"

namespace fen::compile {
namespace {

// What Compile and LoadConfig hand out is read-only.
static_assert(
    std::is_same_v<decltype(CompileResult::Config), std::shared_ptr<const model::Config>>);
static_assert(
    std::is_same_v<decltype(load::LoadResult::Config), std::shared_ptr<const model::Config>>);

using issue::Stage;

// Passes no options, so such a compile logs to the process-wide logger, which is where LogCapture
// listens.
CompileResult CompileText(std::string text, std::string dir = "") {
  return Compile(load::BytesSource{load::NewSourceBuffer(std::move(text), std::move(dir))});
}

// One issue as the tests compare it.
struct Want {
  std::string code;
  int line;
  std::string message;
  Stage stage;
};

// Suits findings that carry at most a line: it demands column 0 and an empty path for each. The
// sizes are asserted first so that the indexing below stays in range. A failed ASSERT leaves only
// this helper, and the calling test goes on.
void ExpectIssues(const CompileResult& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.Issues.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.Issues[i].Rule.Code, want[i].code);
    EXPECT_EQ(got.Issues[i].Position.Line, want[i].line);
    EXPECT_EQ(got.Issues[i].Position.Col, 0);
    EXPECT_EQ(got.Issues[i].Message, want[i].message);
    EXPECT_EQ(got.Issues[i].Stage, want[i].stage);
    EXPECT_TRUE(got.Issues[i].Path.empty());
  }
}

using LogCapture = log::log_internal::LineCapture;

const char kA9[] =
    "config: does not declare `type: fenwold_scenario`; add it as the first line so a reader can "
    "tell this document from the other yamls in a scenario package (a theme, an KRV overlay). The "
    "simulation is unaffected.";

// The smallest entity-type block validation accepts, for texts that must compile cleanly.
const char kOneMachine[] =
    "state_machines:\n"
    "  Customer:\n"
    "    init_state: active\n"
    "    states:\n"
    "      active: {}\n";

// What validation finds in a partial Config with neither a name nor entity types.
const Want kNoName{"S1a", 0, "config: name is empty", Stage::kValidation};

TEST(CompileTest, LoadFailuresBecomeIssues) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Want> want;
  };
  const Case cases[] = {
      {"undeclared key in a plain block",
       "type: fenwold_scenario\n"
       "name: shop\n"
       "state_machines:\n"
       "  Order:\n"
       "    states:\n"
       "      open:\n"
       "        colour: red\n"
       "        terminal: true\n"
       "      shipped:\n"
       "        wobble: 1\n",
       {{"parse", 7, "field colour not found in type authoring.RawState", Stage::kParse},
        {"parse", 10, "field wobble not found in type authoring.RawState", Stage::kParse}}},
      {"undeclared key in a block with its own key table",
       "type: fenwold_scenario\n"
       "taxonomy:\n"
       "  tier:\n"
       "    colour: red\n",
       {{"parse", 0, "taxonomy: unknown field \"colour\" (line 4)", Stage::kParse}}},
      {"duplicate mapping key",
       "type: fenwold_scenario\n"
       "name: a\n"
       "name: b\n",
       {{"parse", 3, "mapping key \"name\" already defined at line 2", Stage::kParse}}},
      {"another document type",
       "name: theme\n"
       "type: color_theme\n"
       "default_turns: 5\n",
       {{"A10", 2,
         "config: document declares type \"color_theme\"; a Fenwold scenario config must declare "
         "`type: fenwold_scenario`",
         Stage::kParse}}},
      {"empty text", "", {{"parse", 0, "EOF", Stage::kParse}}},
      {"comments only", "# nothing here\n", {{"parse", 0, "EOF", Stage::kParse}}},
      {"syntax error",
       "type: fenwold_scenario\n"
       "name: [shop\n",
       {{"parse", 2, "did not find expected ',' or ']'", Stage::kParse}}},
      {"a fatal phase fails",
       "type: fenwold_scenario\n"
       "timing:\n"
       "  turn_duration: soon\n",
       {{"reference", 0, "timing: parsing turn_duration \"soon\": time: invalid duration \"soon\"",
         Stage::kReference},
        // The name was never set: a true finding. The entity types were never converted:
        // nothing is said of them.
        kNoName}},
      {"a second document",
       "type: fenwold_scenario\n"
       "name: a\n"
       "---\n"
       "name: b\n",
       {{"parse", 3, "scenario file holds more than one YAML document (the second starts at line 3)",
         Stage::kParse}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompileResult got = CompileText(c.text);
    ExpectIssues(got, c.want);
    // Each case here holds at least one error, so the flag must be set even where a partial Config
    // went on to validation.
    EXPECT_TRUE(got.hasErrors);
  }
}

TEST(CompileTest, WhichFailuresStillGiveAConfig) {
  // Text that does not load gives none; a failed build gives its partial Config, unmarked.
  EXPECT_EQ(CompileText("").Config, nullptr);
  EXPECT_EQ(CompileText("type: other\n").Config, nullptr);
  // A negative duration parses as YAML but fails the build. The name had been set by then and
  // stays, while Timing is null and the fingerprint is empty, which is how a partial Config
  // differs from the complete one below.
  CompileResult partial =
      CompileText("type: fenwold_scenario\nname: shop\ntiming:\n  turn_duration: -1h\n");
  ASSERT_NE(partial.Config, nullptr);
  EXPECT_EQ(partial.Config->Name, "shop");
  EXPECT_EQ(partial.Config->Timing, nullptr);
  EXPECT_EQ(partial.Config->ConfigFingerprint, "");

  CompileResult ok = CompileText(std::string("type: fenwold_scenario\nname: shop\n") + kOneMachine);
  ASSERT_NE(ok.Config, nullptr);
  EXPECT_TRUE(ok.Issues.empty());
  EXPECT_FALSE(ok.hasErrors);
  // A finished build fills in a fingerprint of 16 characters.
  EXPECT_EQ(ok.Config->ConfigFingerprint.size(), 16u);
}

TEST(CompileTest, MissingTypeWarnsFirstAndCompilationGoesOn) {
  CompileResult got = CompileText(
      "name: shop\n"
      "timing:\n"
      "  turn_duration: 1h\n"
      "  start_time: 2024-03-01T08:00:00+02:00\n" +
      std::string(kOneMachine));
  ExpectIssues(got, {{"A9", 0, kA9, Stage::kParse}});
  EXPECT_FALSE(got.hasErrors);
  ASSERT_NE(got.Config, nullptr);
  ASSERT_NE(got.Config->Timing, nullptr);
  // One hour in nanoseconds is 3600 * 10^9 = 3600000000000, beyond 32 bits, so the product starts
  // from an int64_t.
  EXPECT_EQ(got.Config->Timing->TurnDuration, int64_t{3600} * 1000 * 1000 * 1000);
  // The offset of the authored time is kept, in seconds: +02:00 is 2 * 3600 = 7200.
  EXPECT_EQ(got.Config->Timing->StartTime.Offset(), 7200);

  // The warning leads when the build fails too, and the count of errors leaves it out.
  got = CompileText("name: shop\ntiming:\n  turn_duration: ''\n");
  // No finding about an empty name follows, because the name was set before the timing block
  // failed.
  ExpectIssues(got, {{"A9", 0, kA9, Stage::kParse},
                     {"reference", 0, "timing: turn_duration is required", Stage::kReference}});
  EXPECT_TRUE(got.hasErrors);
}

TEST(CompileTest, SourcesThatCannotBeRead) {
  CompileResult missing = Compile(load::FileSource{"/nonexistent/dir/shop.yaml"});
  ExpectIssues(missing,
               {{"reference", 0, "open /nonexistent/dir/shop.yaml: no such file or directory",
                 Stage::kReference}});
  EXPECT_EQ(missing.Config, nullptr);

  // A directory can be opened but not read, so the message begins with "read" where the missing
  // file's begins with "open".
  CompileResult directory = Compile(load::FileSource{"."});
  ExpectIssues(directory, {{"reference", 0, "read .: is a directory", Stage::kReference}});

  // An endless source is not read beyond the parser's document budget.
  CompileResult endless = Compile(load::FileSource{"/dev/zero"});
  // The limit is 64 * 1024 * 1024 = 67108864 bytes. The device never reports an end, so without
  // the limit this compile would not return.
  ExpectIssues(endless,
               {{"reference", 0, "read /dev/zero: file is larger than the limit of 67108864 bytes",
                 Stage::kReference}});

  // A default-constructed source names nothing to load, and even that comes back as an issue.
  CompileResult none = Compile(load::ConfigSource{});
  ExpectIssues(none, {{"reference", 0, "LoadConfig: nil ConfigSource", Stage::kReference}});
  EXPECT_EQ(none.Config, nullptr);
}

TEST(CompileTest, HostileYAMLEndsAsAParseIssue) {
  // Each line holds ten references to the line before, so the expanded size grows tenfold per
  // line: a stands for 10 values, b for 100, and k, the eleventh, for 10^11. The text itself is
  // only about half a kilobyte.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'k'; ++c) {
    bomb += Sprintf("%c: &%c [*%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c, *%c]\n", c, c, prev,
                    prev, prev, prev, prev, prev, prev, prev, prev, prev);
    prev = c;
  }
  // 10000 levels of nesting would exhaust the stack of a parser that recurses without a depth
  // limit.
  const std::string nested = std::string(10000, '[') + std::string(10000, ']') + "\n";
  std::string deep_map;
  for (int i = 0; i < 10000; ++i) deep_map += "{k: ";
  deep_map += "v" + std::string(10000, '}') + "\n";

  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"alias bomb", "type: fenwold_scenario\n" + bomb},
      {"nested lists", nested},
      {"nested lists under a key", "type: fenwold_scenario\nname: " + nested},
      {"nested mappings", deep_map},
      {"anchor inside itself", "type: fenwold_scenario\nname: &a [*a]\n"},
      {"unknown anchor", "type: fenwold_scenario\nname: *nowhere\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompileResult got = CompileText(c.text);
    // Asserted before Issues[0] is read. The messages are left open, and only the rule, the stage
    // and the missing Config are fixed. Two of the texts have no type line, yet the parse issue
    // still comes first, not the A9 warning.
    ASSERT_FALSE(got.Issues.empty());
    EXPECT_EQ(got.Issues[0].Rule.Code, "parse");
    EXPECT_EQ(got.Issues[0].Stage, Stage::kParse);
    EXPECT_TRUE(got.hasErrors);
    EXPECT_EQ(got.Config, nullptr);
  }
}

TEST(CompileTest, CascadeDepthAndDefaultTurns) {
  struct Case {
    const char* keys;
    int64_t depth;
    int64_t turns;
    const char* warning;  // the log line's attributes, or nullptr for none
  };
  // The two keys treat odd values differently. For default_turns, 0 counts as unset and gives 100,
  // while other values are clamped to 1..10000 with a warning: -5 becomes 1 and 20000 becomes
  // 10000. For message_cascade_depth, 0 and -3 both give the default of 10 without a word in the
  // log.
  const Case cases[] = {
      {"", 10, 100, nullptr},
      {"default_turns: 0\n", 10, 100, nullptr},
      {"default_turns: 1\n", 10, 1, nullptr},
      {"default_turns: 10000\n", 10, 10000, nullptr},
      {"default_turns: -5\n", 10, 1, "config=shop configured=-5 clamped=1"},
      {"default_turns: 20000\n", 10, 10000, "config=shop configured=20000 clamped=10000"},
      {"message_cascade_depth: -3\n", 10, 100, nullptr},
      {"message_cascade_depth: 0\n", 10, 100, nullptr},
      {"message_cascade_depth: 3\n", 3, 100, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // Made anew for each case and before the compile, so that it holds this case's lines alone.
    LogCapture logs;
    CompileResult got =
        CompileText(std::string("type: fenwold_scenario\nname: shop\n") + c.keys + kOneMachine);
    ASSERT_NE(got.Config, nullptr);
    EXPECT_TRUE(got.Issues.empty());
    EXPECT_EQ(got.Config->MessageCascadeDepth, c.depth);
    EXPECT_EQ(got.Config->DefaultTurns, c.turns);
    std::vector<std::string> lines = logs.Lines();
    if (c.warning == nullptr) {
      // The streamed lines[0] is evaluated only when the expectation fails, and then the vector
      // has an element.
      EXPECT_TRUE(lines.empty()) << lines[0];
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // The newline closes the match, so "clamped=1" cannot be satisfied by a line ending in
      // "clamped=10000".
      EXPECT_NE(lines[0].find(" level=WARN msg=\"default_turns out of range; clamped\" " +
                              std::string(c.warning) + "\n"),
                std::string::npos)
          << lines[0];
    }
  }
}

TEST(CompileTest, MetadataAndRegistryOfTheNewConfig) {
  CompileResult got = CompileText(
      "type: fenwold_scenario\nname: shop\nmetadata:\n  display_name: Shop\n  tags: [a, b]\n");
  ASSERT_NE(got.Config, nullptr);
  ASSERT_NE(got.Config->Metadata, nullptr);
  EXPECT_EQ(got.Config->Metadata->DisplayName, "Shop");
  EXPECT_EQ(got.Config->Metadata->Tags, (std::vector<std::string>{"a", "b"}));
  ASSERT_NE(got.Config->Dimensions, nullptr);
  // The registry is there and holds one entry although the text has only a type, a name and
  // metadata.
  EXPECT_EQ(got.Config->Dimensions->Len(), 1);

  // Without a metadata block the pointer stays null, so readers of a Config have to test it. The
  // temporary result lives until the end of the full expression, which keeps the Config alive for
  // the comparison.
  EXPECT_EQ(CompileText("type: fenwold_scenario\nname: shop\n").Config->Metadata, nullptr);
}

TEST(CompileTest, ManyThreadsCompileTheSameTextAlone) {
  std::string text = "type: fenwold_scenario\nname: shop\ndefault_turns: 20000\n";
  for (int i = 0; i < 200; ++i) text += Sprintf("# padding line %d\n", i);
  text += "state_machines:\n  Order:\n    states:\n      open:\n        colour: red\n";
  const CompileResult alone = CompileText(text);
  ASSERT_EQ(alone.Issues.size(), 1u);

  LogCapture logs;
  constexpr int kThreads = 8;
  // Sized before the threads start, so no element moves while they run. Thread t writes slots t *
  // 4 to t * 4 + 3, for example 28 to 31 for the last one, and since no two threads share a slot
  // no lock is needed.
  std::vector<CompileResult> results(kThreads * 4);
  {
    // The block ends the life of the jthreads, and their destructors join. Only after that are the
    // results complete and fit to be read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop changes it while the threads are running.
      threads.emplace_back([&, t] {
        for (int k = 0; k < 4; ++k) results[t * 4 + k] = CompileText(text);
      });
    }
  }
  for (const CompileResult& r : results) {
    ASSERT_EQ(r.Issues.size(), 1u);
    EXPECT_EQ(r.Issues[0].Message, alone.Issues[0].Message);
    EXPECT_EQ(r.Issues[0].Position, alone.Issues[0].Position);
  }

  // Without the bad key this text reaches the build, so each compile returns a Config and logs the
  // clamping of 20000 to 10000.
  const std::string good = "type: fenwold_scenario\nname: shop\ndefault_turns: 20000\n";
  std::vector<std::shared_ptr<const model::Config>> configs(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] { configs[t] = CompileText(good).Config; });
    }
  }
  for (const auto& cfg : configs) {
    ASSERT_NE(cfg, nullptr);
    EXPECT_EQ(cfg->DefaultTurns, 10000);
    for (const auto& other : configs) {
      // A Config is not compared with itself. Between two different ones the registries must be
      // separate objects, which shows that compiles do not hand out a shared one.
      if (other != cfg) {
        EXPECT_NE(other->Dimensions, cfg->Dimensions);
      }
    }
  }
  // The 32 compiles of the first text end at the parse issue and log nothing, so the 8 lines come
  // from the 8 good compiles, one each.
  EXPECT_EQ(logs.Lines().size(), static_cast<size_t>(kThreads));
}

// Every normalisation of a compile (taxonomy distributions, policy rows, state rows, handler
// rows) warns the compile's own logger; the process-wide one sees none of it.
TEST(CompileTest, NormalisationWarningsGoToTheCompilesLogger) {
  // Gathers what the logger writes in one string. Write takes the lock because a sink may be
  // called from several threads.
  struct Lines : log::Sink {
    Status Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      text += line;
      return Ok();
    }
    std::mutex mu;
    std::string text;  // guarded by mu
  };
  auto own = std::make_shared<Lines>();
  load::LoadOptions options;
  options.logger = std::make_shared<log::Logger>(log::NewTextHandler(own, {}));
  LogCapture process;
  // The text holds four rows of 0.3 and 0.3, which sum to 0.6 and not to 1, so each has to be
  // normalised: the size distribution, the policy row, the handler row and the row of state s.
  CompileResult got = Compile(load::BytesSource{load::NewSourceBuffer(R"(type: fenwold_scenario
name: norm
taxonomy:
  size: {distribution: {s: 0.3, m: 0.3}}
policy_tables:
  p: {policies: {calm: [[0.3, 0.3]]}}
state_machines:
  A:
    spawn: {seed: 1}
    init_state: s
    messages_accepted:
      - message: ping
        decision: stochastic
        handlers: [{name: h1}, {name: h2}]
        probabilities: [[0.3, 0.3]]
    states:
      s:
        events: [{name: a}, {name: b}]
        probabilities: [[0.3, 0.3]]
)",
                                                                       "")},
                              options);
  // What validation then finds (an unbound table, a handler no type feeds) does not matter.
  ASSERT_NE(got.Config, nullptr);
  // One fragment for each of the four places. The space after "context=s" ends the value, so a
  // longer name that begins with s would not match.
  for (const char* context :
       {"taxonomy.size.distribution", "policy_table.p.calm", "context=s ", "A.ping.handlers"}) {
    SCOPED_TRACE(context);
    EXPECT_NE(own->text.find(context), std::string::npos) << own->text;
  }
  EXPECT_TRUE(process.Lines().empty());
}

TEST(CompileTest, OptionsCarryTheReaderTheLimitsAndTheLogger) {
  // The scenario file comes from memory, and the notice goes to the compile's own logger:
  // the process-wide one sees nothing.
  files::MemoryReader memory;
  // The hexadecimal number is 2147483647, so this also shows that such notation is read as an
  // integer before it is clamped to 10000.
  memory.Add(
      "mem/shop.yaml",
      std::string("type: fenwold_scenario\nname: shop\ndefault_turns: 0x7fffffff\n") + kOneMachine);
  struct Lines : log::Sink {
    Status Write(std::string_view line) override {
      std::lock_guard<std::mutex> lock(mu);
      text += line;
      return Ok();
    }
    std::mutex mu;
    std::string text;  // guarded by mu
  };
  auto own = std::make_shared<Lines>();
  load::LoadOptions options;
  // The options hold a plain pointer, so the reader has to outlive each compile that uses them.
  options.reader = &memory;
  options.logger = std::make_shared<log::Logger>(log::NewTextHandler(own, {}));
  LogCapture process;
  CompileResult got = Compile(load::FileSource{"mem/shop.yaml"}, options);
  ASSERT_NE(got.Config, nullptr);
  EXPECT_TRUE(got.Issues.empty());
  EXPECT_EQ(got.Config->DefaultTurns, 10000);
  EXPECT_NE(own->text.find("msg=\"default_turns out of range; clamped\""), std::string::npos);
  EXPECT_TRUE(process.Lines().empty());

  // A path the reader does not hold reads as missing; the limits are the compile's.
  got = Compile(load::FileSource{"mem/other.yaml"}, options);
  ASSERT_EQ(got.Issues.size(), 1u);
  EXPECT_EQ(got.Issues[0].Message, "open mem/other.yaml: no such file or directory");
  // The same file compiled cleanly above, so the new limit alone makes it fail, and it fails
  // before there is a Config.
  options.limits.max_nodes = 3;
  got = Compile(load::FileSource{"mem/shop.yaml"}, options);
  ASSERT_EQ(got.Issues.size(), 1u);
  EXPECT_EQ(got.Issues[0].Message, "document exceeds 3 nodes");
  EXPECT_EQ(got.Config, nullptr);
}

// Validation's findings come after the loader's, in pass order, each with its element's path
// key and the line and column of the nearest element the text records, the stage validation
// and a whole copy of its rule.
TEST(CompileTest, ValidationFindingsAreResolvedAgainstTheText) {
  // The expected positions below count lines and columns of this text from 1. The escaped bytes
  // are the UTF-8 form of one letter, and the hex escape ends before "rder" because r is not a hex
  // digit.
  CompileResult got = CompileText(
      "type: fenwold_scenario\n"
      "name: shop\n"
      "state_machines:\n"
      "  \xc3\x96rder:\n"  // printable: quoted as it is, and the key holds it raw
      "    init_state: open\n"
      "    fields:\n"
      "      counters:\n"
      "        - name: _limit\n"
      "    messages_accepted:\n"
      "      - message: close\n"
      "        handlers:\n"
      "          - name: shut\n"
      "            actions: [{type: passivate}]\n"
      "    states:\n"
      "      open:\n"
      "        decision: first_wins\n"
      "        probabilities: [[0.5, 0.5]]\n"
      "        events:\n"
      "          - name: ship\n"
      "            actions:\n"
      "              - {type: transition, state: done}\n"
      "              - {type: transition, state: nowhere}\n"
      "      done: {terminal: true}\n");
  const std::string m = "machine \"\xc3\x96rder\"";
  struct WantFinding {
    issue::RuleRef rule;
    std::string key;
    provenance::Position at;
    std::string message;
  };
  const WantFinding want[] = {
      {issue::rules::Reference,
       "",
       {19, 19},
       "transition references unknown state 'nowhere' in state 'open' of machine '\xc3\x96rder'"},
      {issue::rules::S4c,
       "sm=\xc3\x96rder|state=open",
       {15, 7},
       m + ".open: selector_kind \"first_valid_wins\" and probabilities are mutually exclusive"},
      // A named list item is recorded at its name.
      {issue::rules::S6a,
       "sm=\xc3\x96rder|state=open|event=ship",
       {19, 19},
       m + ".open.ship: an action list may contain at most one transition action, found 2"},
      {issue::rules::S13,
       "sm=\xc3\x96rder|field=_limit",
       {8, 17},
       m + ": field name \"_limit\" is reserved as a query control key ([_from _limit _state]) "
           "and may not name a field"},
      {issue::rules::S12d,
       "sm=\xc3\x96rder",
       {4, 3},
       m + ", machine-level handler \"shut\" (message \"close\"): a passivate action must run "
           "in a terminal state \u2014 a machine-level handler can fire in any state, so it may "
           "only passivate after a transition to a terminal state"},
      {issue::rules::F2,
       "sm=\xc3\x96rder",
       {4, 3},
       m + " has a handler for message \"close\", but no machine emits it (dead handler "
           "\u2014 it can never fire)"},
  };
  ASSERT_EQ(got.Issues.size(), std::size(want));
  EXPECT_TRUE(got.hasErrors);
  for (size_t i = 0; i < std::size(want); ++i) {
    const issue::Rule& rule = want[i].rule;
    SCOPED_TRACE(rule.Code);
    const issue::ValidationIssue& is = got.Issues[i];
    EXPECT_EQ(is.Rule, rule);
    EXPECT_EQ(is.Path, want[i].key);
    EXPECT_EQ(is.Position, want[i].at);
    EXPECT_EQ(is.Message, want[i].message);
    // Only the first finding stems from the loader, so the stage changes after index 0.
    EXPECT_EQ(is.Stage, i == 0 ? Stage::kReference : Stage::kValidation);
  }
}

TEST(CompileTest, ModelOfTextThatDoesNotDecode) {
  auto got = Model("name: [x\n", "", ModelFormAuthored);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "compile model: config does not parse");

  // A scenario that does not build still has a view of what was built.
  got = Model(
      "type: fenwold_scenario\nname: x\nscheduling: {clock: tick}\nstate_machines:\n  A: "
      "{init_state: nope}\n",
      "", ModelFormAuthored);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ((*got)->Name, "x");
  ASSERT_EQ((*got)->Entities.size(), 1u);
  // The initial state "nope" is not declared, and the view marks this on the entity and still
  // lists it.
  EXPECT_TRUE((*got)->Entities[0].InitStateUnresolved);
  ASSERT_TRUE((*got)->Entities[0].Position.has_value());
  EXPECT_EQ((*got)->Entities[0].Position->Line, 5);
}

// The states the language server marks unreachable are those B1 reports, on a compiled
// scenario: a spawn into a state and a machine-level transition make states reachable.
TEST(CompileTest, UnreachableStatesAreTheOnesWarnedAbout) {
  // Mom starts in a, and nothing leads to c. Kid starts in start, is spawned into late, moves on
  // to older, and reaches dead through the machine-level handler, which leaves island alone
  // without a way in.
  CompileResult got = CompileText(R"(type: fenwold_scenario
name: reach
state_machines:
  Mom:
    init_state: a
    spawn: {seed: 1}
    states:
      a:
        decision: first_valid_wins
        events:
          - name: birth
            actions:
              - {type: new_entity, entity: Kid, state: late}
      c: {}
  Kid:
    init_state: start
    messages_accepted:
      - message: die
        handlers: [{name: d, actions: [{type: transition, state: dead}]}]
    states:
      start: {}
      late:
        decision: first_valid_wins
        events:
          - name: grow
            actions: [{type: transition, state: older}]
      older: {}
      dead: {}
      island: {}
)");
  ASSERT_NE(got.Config, nullptr);
  std::string all;
  for (const issue::ValidationIssue& i : got.Issues) all += i.Rule.Code + ": " + i.Message + "\n";
  // An unreachable state is a warning, so the compile still counts as free of errors. The
  // collected text shows what else was found if it does not.
  EXPECT_FALSE(got.hasErrors) << all;
  std::vector<validate::UnreachableState> warned;
  for (const issue::ValidationIssue& i : got.Issues) {
    if (i.Rule.Code != "B1") continue;
    const model::StateMachine* sm = nullptr;
    for (const auto& m : got.Config->StateMachines) {
      // The bar after the name makes the match exact: without it "sm=Kid" would also fit a machine
      // named "Kids".
      if (i.Path.starts_with("sm=" + m->Name + "|")) sm = m.get();
    }
    ASSERT_NE(sm, nullptr) << i.Path;
    // "|state=" has 7 characters. In "sm=Mom|state=c" it starts at index 6, so the state's name
    // begins at 13.
    warned.push_back({sm->Name, i.Path.substr(i.Path.find("|state=") + 7)});
  }
  const std::vector<validate::UnreachableState> want = {{"Mom", "c"}, {"Kid", "island"}};
  // Both lists are compared in order, machine by machine as declared, so a change of order in
  // either one fails the test too.
  EXPECT_EQ(validate::UnreachableStates(*got.Config), want);
  EXPECT_EQ(warned, want);
}

// Every event of a bundled example can fire: under a probability layout some row gives it a
// share above 0 (in the state's own matrix, or in one of the policies of the table it binds).
// A state whose events all sit at 0 would hold its entities for ever without a finding.
TEST(ExamplesTest, EveryEventCanFire) {
  for (const char* example : {"shop", "delivery", "support"}) {
    SCOPED_TRACE(example);
    // Relative to the working directory, so the test has to be started four levels below the
    // directory that holds examples.
    const std::string path =
        std::string("../../../../examples/") + example + "/" + example + ".yaml";
    CompileResult got = Compile(load::FileSource{path});
    ASSERT_NE(got.Config, nullptr);
    ASSERT_FALSE(got.hasErrors);
    for (const auto& sm : got.Config->StateMachines) {
      for (const auto& st : sm->States) {
        // Column 0 holds the share of staying when the layout has one, which moves the events up
        // by one: event 2 is then read from column 3, and from column 2 in the stayless layout.
        int64_t first = 0;  // the column of event 0
        switch (st->EventSelectorKind) {
          case model::SelectorKind::kProbabilisticWithStay:
            first = 1;
            break;
          case model::SelectorKind::kStaylessProbabilistic:
            break;
          case model::SelectorKind::kUnset:
          case model::SelectorKind::kFirstValidWins:
            // Inside the switch this continues the loop over the states, so the matrix check below
            // is skipped.
            continue;  // conditions decide, not shares
        }
        std::vector<const model::AgeMatrix*> matrices = {&st->Probabilities};
        // A state bound to a policy table takes its shares from there, so its own matrix is
        // replaced by the table's policies and not added to them. The pointers stay valid because
        // got keeps the Config alive.
        if (st->Policy != nullptr) {
          const auto idx = static_cast<size_t>(st->Policy->TableIdx.value());
          // After the cast a negative index would be a huge number, so this one comparison covers
          // both ends of the range.
          ASSERT_LT(idx, got.Config->PolicyTables.size());
          matrices.clear();
          for (const model::AgeMatrix& m : got.Config->PolicyTables[idx]->Policies) {
            matrices.push_back(&m);
          }
        }
        for (size_t e = 0; e < st->Events.size(); ++e) {
          const int64_t col = first + static_cast<int64_t>(e);
          bool fires = false;
          for (const model::AgeMatrix* m : matrices) {
            for (int64_t r = 0; r < m->Rows.size(); ++r) {
              const std::span<const double> row = m->Rows[r];
              // A row too short to reach the column gives the event no share, and the length test
              // also keeps the access in range. One row above 0 in one matrix is enough.
              if (col < static_cast<int64_t>(row.size()) && row[static_cast<size_t>(col)] > 0) {
                fires = true;
              }
            }
          }
          EXPECT_TRUE(fires) << sm->Name << "." << st->Name << " event " << st->Events[e].Name
                             << " has probability 0 in every row";
        }
      }
    }
  }
}

}  // namespace
}  // namespace fen::compile
