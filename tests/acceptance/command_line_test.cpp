// The fen program's command line as a user meets it: words, usage, flag errors, logging
// flags. Scenario runs are covered by their own tests.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

namespace fs = std::filesystem;

// The whole stderr text of a run without a scenario path. It is compared with exact equality,
// trailing newline included, by the tests for the missing path and the log file, and the log level
// test appends it to its notice, so a wording change shows up in all three.
const char kMissing[] = "Error: missing config file; usage: fen <config.yaml> [flags]\n";

TEST(CommandLineTest, VersionWord) {
  // The second argument list shows that a word after "version" changes neither the output nor the
  // status.
  for (const auto& args :
       {std::vector<std::string>{"version"}, std::vector<std::string>{"version", "extra"}}) {
    FenRun r = RunFen(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The version is pinned exactly, so a release that changes the number has to change this line
    // too.
    EXPECT_EQ(r.out, "0.1.1\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(CommandLineTest, MissingScenarioPath) {
  FenRun r = RunFen({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kMissing);
}

TEST(CommandLineTest, HelpPrintsUsageInNameOrder) {
  FenRun r = RunFen({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  // rfind with position 0 can match only at the very start, which makes it a prefix test. The
  // expected line holds the path of the binary, hence FenPath() instead of a fixed name.
  ASSERT_EQ(r.err.rfind("Usage of " + FenPath() + ":\n", 0), 0u) << r.err;
  EXPECT_NE(
      r.err.find("  -format string\n    \tExport format: csv|parquet|duckdb (default \"csv\")\n"),
      std::string::npos)
      << r.err;
  // A boolean flag is listed without a type word and with a bare default, unlike -format above,
  // which shows "string" and a quoted "csv".
  EXPECT_NE(r.err.find("  -eventLog\n    \tWrite event log during simulation (default true)\n"),
            std::string::npos);
  const char* order[] = {"analyze",
                         "clock",
                         "decisionLog",
                         "dump",
                         "eventLog",
                         "flush",
                         "format",
                         "include-system-columns",
                         "logFile",
                         "logFormat",
                         "logLevel",
                         "maxResidentBytes",
                         "noSeedFiles",
                         "out",
                         "predictScalability",
                         "run",
                         "seedCount"};
  size_t at = 0;
  for (const char* name : order) {
    // The newline, two blanks and dash tie the match to the start of a flag line, so a flag named
    // inside a description does not count. Only the beginning of the name is compared, and a flag
    // absent from the list goes unnoticed.
    size_t next = r.err.find(std::string("\n  -") + name, at);
    ASSERT_NE(next, std::string::npos) << name << " missing or out of order";
    // Continuing just past the matched newline is what enforces the order: if "clock" were printed
    // before "analyze", the search for it would start too late and return npos.
    at = next + 1;
  }
}

TEST(CommandLineTest, UndefinedFlagPrintsMessageAndUsage) {
  FenRun r = RunFen({"-nosuch", "x.yaml"});
  // Flag errors exit with 2, whereas a missing scenario path exits with 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("flag provided but not defined: -nosuch\nUsage of ", 0), 0u) << r.err;

  r = RunFen({"-run", "ten", "x.yaml"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("invalid value \"ten\" for flag -run: parse error\nUsage of ", 0), 0u)
      << r.err;
}

TEST(CommandLineTest, LogLevelNotice) {
  FenRun loud = RunFen({"-logLevel", "loud", "x.yaml"});
  // Only a nonzero status is required here, because the subject is the notice and that it comes
  // first on stderr.
  EXPECT_NE(loud.status, 0);
  EXPECT_EQ(loud.err.rfind("unknown log level \"loud\", defaulting to info\n", 0), 0u) << loud.err;

  // Upper case is accepted as a level name, so no notice may appear anywhere in the output.
  FenRun warn = RunFen({"-logLevel", "WARN", "x.yaml"});
  EXPECT_NE(warn.status, 0);
  EXPECT_EQ(warn.err.find("unknown log level"), std::string::npos) << warn.err;

  // Without a path the whole stderr is predictable: the notice comes first, then the usage error,
  // so the level is examined even when there is nothing to run.
  FenRun none = RunFen({"-logLevel", "loud"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, std::string("unknown log level \"loud\", defaulting to info\n") + kMissing);
}

TEST(CommandLineTest, LogFileIsCreatedInTheWorkingDirectory) {
  // The process id keeps test processes running at the same time out of each other's directory;
  // remove_all then clears leftovers under a reused id and accepts a directory that does not
  // exist.
  const fs::path dir = fs::temp_directory_path() / ("fen_accept_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  FenRun r = RunFen({"-logFile", "fen.log"}, InDir(dir.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kMissing);
  // The log file must exist although the run failed for lack of a scenario.
  EXPECT_TRUE(fs::exists(dir / "fen.log"));

  // Missing parent directories are not created. The failure to open the log is the only error
  // reported, with nothing about x.yaml.
  r = RunFen({"-logFile", "no/such/fen.log", "x.yaml"}, InDir(dir.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: logging: opening log file no/such/fen.log: open no/such/fen.log: no such file "
            "or directory\n");
  // The checks above are EXPECT, not ASSERT, so a failed one still reaches this cleanup.
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fen::acceptance
