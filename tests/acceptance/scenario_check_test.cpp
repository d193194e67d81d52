// `fen FILE` without a run: the scenario is compiled, its issues are printed, and the program
// stops with "Config loaded and validated successfully." or with the count of issues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/testing/peer.h"
#include "run_fen.h"

namespace fen::acceptance {
namespace {

const char kOk[] = "Config loaded and validated successfully.\n";
const char kA9[] =
    "  - [A9] config: does not declare `type: fenwold_scenario`; add it as the first line so a "
    "reader can tell this document from the other yamls in a scenario package (a theme, an KRV "
    "overlay). The simulation is unaffected.\n";

TEST(ScenarioCheckTest, IssuesAndOutcome) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"testdata/valid.yaml"}, 0, kOk, ""},
      // Flags after the path are not parsed: no run is asked for.
      {{"testdata/valid.yaml", "-run", "5"}, 0, kOk, ""},
      {{"testdata/no_type.yaml"}, 0, kOk, kA9},
      {{"testdata/undeclared_key.yaml"},
       1,
       "",
       "  - [parse] line 7: field colour not found in type authoring.RawState\n"
       "Error: compile failed: 1 issue(s)\n"},
      // A block with its own key table names the line inside its text only.
      {{"testdata/unknown_taxonomy_key.yaml"},
       1,
       "",
       "  - [parse] taxonomy: unknown field \"colour\" (line 5)\n"
       "Error: compile failed: 1 issue(s)\n"},
      {{"testdata/duplicate_key.yaml"},
       1,
       "",
       "  - [parse] line 4: mapping key \"name\" already defined at line 2\n"
       "Error: compile failed: 1 issue(s)\n"},
      {{"testdata/other_type.yaml"},
       1,
       "",
       "  - [A10] line 3: config: document declares type \"color_theme\"; a Fenwold scenario "
       "config must declare `type: fenwold_scenario`\n"
       "Error: compile failed: 1 issue(s)\n"},
      {{"testdata/syntax_error.yaml"},
       1,
       "",
       "  - [parse] line 4: did not find expected ',' or ']'\nError: compile failed: 1 issue(s)\n"},
      {{"testdata/empty.yaml"}, 1, "", "  - [parse] EOF\nError: compile failed: 1 issue(s)\n"},
      // The count includes the warning.
      {{"testdata/warning_and_error.yaml"},
       1,
       "",
       std::string(kA9) +
           "  - [reference] timing: parsing turn_duration \"soon\": time: invalid duration "
           "\"soon\"\n"
           // Nothing is said of the entity types the stopped build never converted.
           "Error: compile failed: 2 issue(s)\n"},
      {{"testdata/nope.yaml"},
       1,
       "",
       "  - [reference] open testdata/nope.yaml: no such file or directory\n"
       "Error: compile failed: 1 issue(s)\n"},
      {{"testdata"},
       1,
       "",
       "  - [reference] read testdata: is a directory\nError: compile failed: 1 issue(s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FenRun r = RunFen(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(ScenarioCheckTest, RunsGoOnAfterWarningsAndCompileFailuresComeFirst) {
  {
    testing::TempDir out;
    FenRun r = RunFen({"-logLevel", "error", "-out", out.path(), "-run", "1", "testdata/no_type.yaml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Experiment complete: 1 turns, ")) << r.out;
    EXPECT_EQ(r.err, kA9);
  }
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      // Compile failures come first.
      {{"-dump", "testdata/undeclared_key.yaml"},
       "  - [parse] line 7: field colour not found in type authoring.RawState\n"
       "Error: compile failed: 1 issue(s)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FenRun r = RunFen(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }

  // Without a run the budget is not tested, nor with flushing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-maxResidentBytes", "1", "testdata/valid.yaml"},
        std::vector<std::string>{"-maxResidentBytes", "1", "-flush", "testdata/valid.yaml"}}) {
    FenRun r = RunFen(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOk);
  }
}

TEST(ScenarioCheckTest, ClampedTurnsAreALogWarningNotAnIssue) {
  FenRun r = RunFen({"testdata/clamped_turns.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kOk);
  EXPECT_NE(r.err.find(" level=WARN msg=\"default_turns out of range; clamped\" config=shop "
                       "configured=20000 clamped=10000\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("  - ["), std::string::npos) << r.err;

  r = RunFen({"-logLevel", "error", "testdata/clamped_turns.yaml"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace fen::acceptance
