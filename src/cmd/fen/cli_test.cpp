/*
 * Exercises the command line in-process, through Main or through run with a scenario function of
 * the test's own, and compares status, output and error text. RunCli captures the streams in
 * memory; the language-server test uses temporary files instead, because the server works on
 * descriptors. The later tests write a small scenario into a fresh directory, run it for real and
 * inspect the files, reading two exports back through DuckDB. The process-wide logger is shared by
 * all tests, so each helper or test that lets the command line change it also saves and restores
 * it.
 */
#include "cmd/fen/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "data/duckdb/duckdb.h"
#include "platform/log/log.h"

namespace fen::cli {
namespace {

namespace fs = std::filesystem;

// Compared byte for byte, so a changed flag name, help text or default in the command line must be
// changed here too. Flags are listed by name, not in order of registration, and defaults of zero,
// false or empty text are not shown. "fen" in the first line is the program name that RunCli
// supplies.
const char kUsage[] =
    "Usage of fen:\n"
    "  -analyze\n"
    "    \tPrint static analysis report\n"
    "  -clock string\n"
    "    \tOverride scheduling clock: tick or event\n"
    "  -decisionLog\n"
    "    \tWrite decision log during simulation\n"
    "  -dump\n"
    "    \tDump resolved config as JSON\n"
    "  -eventLog\n"
    "    \tWrite event log during simulation (default true)\n"
    "  -flush\n"
    "    \tStream retired entities to Parquet during run\n"
    "  -format string\n"
    "    \tExport format: csv|parquet|duckdb (default \"csv\")\n"
    "  -include-system-columns\n"
    "    \tInclude engine columns in exports\n"
    "  -logFile string\n"
    "    \tAppend logs to this file\n"
    "  -logFormat string\n"
    "    \tLog format: text or json\n"
    "  -logLevel string\n"
    "    \tLog level: debug, info, warn, error (default \"info\")\n"
    "  -maxResidentBytes int\n"
    "    \tRefuse unflushed run above this projected peak (0=no budget)\n"
    "  -noSeedFiles\n"
    "    \tIgnore load_file declarations\n"
    "  -out string\n"
    "    \tOutput root directory for experiment data (default \".\")\n"
    "  -predictScalability\n"
    "    \tPrint memory prediction and exit\n"
    "  -run int\n"
    "    \tRun simulation for N turns\n"
    "  -seedCount int\n"
    "    \tSeed entities per root machine (default 100)\n";

struct Captured {
  int status = -1;
  std::string out, err;
};

// Runs the command line with captured output streams. The process logger is restored
// afterwards, since the command line points it at the (then closed) error stream.
Captured RunCli(std::vector<std::string> args, const ScenarioFunc* scenario = nullptr) {
  // run treats args[0] as the program path and drops it, so callers of this helper pass only the
  // arguments proper.
  args.insert(args.begin(), "fen");
  char* out_buf = nullptr;
  char* err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
  // A memory stream allocates its buffer itself and sets the pointer and length when it is flushed
  // or closed.
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  auto saved = log::Default();
  Captured c;
  Streams io{stdin, out, err};
  if (scenario == nullptr) {
    c.status = Main(args, io);
  } else {
    // Imitates Main but gives 1 for every failure, so the statuses 0 and 2 that ExitStatus carries
    // can be tested only without a scenario function.
    Status st = run(args, io, *scenario);
    c.status = st ? 0 : 1;
    if (!st) std::fprintf(err, "Error: %s\n", st.error().Message().c_str());
  }
  log::SetDefault(saved);
  // Closing settles the buffers and lengths, so it must come before the copies below. The buffers
  // outlive the streams and are freed by hand.
  std::fclose(out);
  std::fclose(err);
  c.out.assign(out_buf, out_len);
  c.err.assign(err_buf, err_len);
  std::free(out_buf);
  std::free(err_buf);
  return c;
}

// Covers the words recognised ahead of the flags, and the near misses that fall through to the
// scenario path or to the missing-path error.
TEST(CliTest, FirstArgumentWords) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {{"version"}, 0, "0.1.1\n", ""},
      {{"version", "extra", "-nosuch"}, 0, "0.1.1\n", ""},
      // Only the first argument counts, and case matters: these are scenario paths.
      {{"-run", "5", "version"},
       1,
       "",
       "  - [reference] open version: no such file or directory\n"
       "Error: compile failed: 1 issue(s)\n"},
      {{"Version"},
       1,
       "",
       "  - [reference] open Version: no such file or directory\n"
       "Error: compile failed: 1 issue(s)\n"},
      {{}, 1, "", "Error: missing config file; usage: fen <config.yaml> [flags]\n"},
      {{"-run", "3"}, 1, "", "Error: missing config file; usage: fen <config.yaml> [flags]\n"},
  };
  for (const Case& c : cases) {
    // Names the arguments in a failure message, as the cases have no titles.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Captured got = RunCli(c.args);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

// Both outcomes print the usage on the error stream and leave the output stream empty; they differ
// in status, 0 for help and 2 for a bad flag, and in the parser's message ahead of the usage.
TEST(CliTest, HelpAndBadFlags) {
  for (const char* help : {"-h", "--help", "-help"}) {
    // The path that follows is never opened: help stops the command before the scenario step.
    Captured got = RunCli({help, "x.yaml"});
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, kUsage);
  }
  const std::pair<std::vector<std::string>, std::string> bad[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"-run", "abc", "x.yaml"}, "invalid value \"abc\" for flag -run: parse error"},
      {{"-dump=maybe"}, "invalid boolean value \"maybe\" for -dump: parse error"},
  };
  for (const auto& [args, message] : bad) {
    Captured got = RunCli(args);
    EXPECT_EQ(got.status, 2) << message;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, message + "\n" + kUsage);
  }
}

// A scenario function that only records its arguments shows what the flags became, without
// compiling anything.
TEST(CliTest, FlagValuesReachTheScenarioStep) {
  std::optional<Options> seen;
  std::string seen_path;
  ScenarioFunc capture = [&](const Options& o, std::string path, const Streams&) -> Status {
    seen = o;
    seen_path = std::move(path);
    return Ok();
  };

  // Mixes the accepted spellings: one or two dashes, a value after "=" or as the next word, and a
  // hexadecimal number, 0x10 being 16. Parsing stops at s.yaml, so the later "-run 9" is left over
  // and run stays 7.
  Captured got = RunCli(
      {"--run=7", "-seedCount", "0x10", "-flush", "-eventLog=false", "-include-system-columns",
       "-clock", "event", "-out", "/tmp/o", "-format", "csv", "s.yaml", "-run", "9", "more"},
      &capture);
  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen_path, "s.yaml");
  EXPECT_EQ(seen->run, 7);
  EXPECT_EQ(seen->seedCount, 16);
  EXPECT_TRUE(seen->flush);
  EXPECT_FALSE(seen->eventLog);
  EXPECT_TRUE(seen->includeSystemColumns);
  EXPECT_EQ(seen->clock, "event");
  EXPECT_EQ(seen->out, "/tmp/o");
  EXPECT_TRUE(seen->formatSet);  // given, although equal to the default
  EXPECT_EQ(seen->format, "csv");

  // Cleared so that the next check proves the function was called again, not that the first call's
  // options are still there.
  seen.reset();
  got = RunCli({"-", "-run", "5"}, &capture);  // a lone "-" is the path
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen_path, "-");
  // The "-run 5" stands after the path, so it is not parsed and the default remains.
  EXPECT_EQ(seen->run, 0);
  EXPECT_FALSE(seen->formatSet);
  EXPECT_EQ(seen->seedCount, 100);
  EXPECT_TRUE(seen->eventLog);
  EXPECT_EQ(seen->out, ".");

  got = RunCli({"--", "-dump"}, &capture);  // after "--" even a flag-like word is the path
  // The options are not cleared before this call; the changed path is what shows that the function
  // ran again.
  EXPECT_EQ(seen_path, "-dump");
  EXPECT_FALSE(seen->dump);
}

// Checks the level notice first, on commands that stop for want of a path, then the effect of
// level and format on real records.
TEST(CliTest, LogLevelAndFormat) {
  // Pairs a level with the notice expected for it. The last case holds a quote and a tab, which
  // the notice must show escaped.
  const std::pair<std::string, std::string> cases[] = {
      {"debug", ""},
      {"WARN", ""},
      {"Error", ""},
      {"loud", "unknown log level \"loud\", defaulting to info\n"},
      {"warning", "unknown log level \"warning\", defaulting to info\n"},
      {"", "unknown log level \"\", defaulting to info\n"},
      {"l\"o\tud", "unknown log level \"l\\\"o\\tud\", defaulting to info\n"},
  };
  for (const auto& [level, notice] : cases) {
    // No path is given, so each command ends in the same error and only the notice ahead of it
    // varies. The format "xml" passes without a remark.
    Captured got = RunCli({"-logLevel", level, "-logFormat", "xml"});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, notice + "Error: missing config file; usage: fen <config.yaml> [flags]\n")
        << level;
  }

  // The logger is configured before the scenario step runs.
  ScenarioFunc logs = [](const Options&, std::string, const Streams&) -> Status {
    log::Debug("debug record");
    log::Info("info record", "k", 1);
    return Ok();
  };
  // Both records lie below warn, so nothing at all may reach the error stream.
  Captured text = RunCli({"-logLevel", "warn", "s.yaml"}, &logs);
  EXPECT_EQ(text.err, "");
  // Level and format are in upper case to show that case is ignored. The checks compare the tail
  // of each record up to its line end, not the fields ahead of it.
  Captured json = RunCli({"-logLevel", "DEBUG", "-logFormat", "JSON", "s.yaml"}, &logs);
  EXPECT_NE(json.err.find("\"severity\":\"DEBUG\",\"msg\":\"debug record\"}\n"), std::string::npos)
      << json.err;
  EXPECT_NE(json.err.find("\"severity\":\"INFO\",\"msg\":\"info record\",\"k\":1}\n"),
            std::string::npos);
}

// One record must reach both the error stream and the file, and a file that cannot be opened must
// stop the command before the scenario step.
TEST(CliTest, LogFileIsAppendedAndClosed) {
  // The process id keeps test processes running at the same time apart; remove_all clears what an
  // earlier process with the same id may have left.
  const fs::path dir = fs::temp_directory_path() / ("fen_cli_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string file = (dir / "fen.log").string();

  ScenarioFunc logs = [](const Options&, std::string, const Streams&) -> Status {
    log::Warn("to both", "n", 2);
    return Fail("stop here");
  };
  Captured got = RunCli({"-logFile", file, "s.yaml"}, &logs);
  EXPECT_EQ(got.status, 1);
  // Takes the first line with its newline; the "Error: stop here" line follows it. Without a
  // newline, npos + 1 wraps to 0, the line is empty and the next check fails.
  const std::string line = got.err.substr(0, got.err.find('\n') + 1);
  EXPECT_NE(line.find(" level=WARN msg=\"to both\" n=2\n"), std::string::npos) << got.err;
  std::FILE* f = std::fopen(file.c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // The file must hold exactly the line seen on the error stream and nothing more, so the final
  // error message is not logged to it.
  EXPECT_EQ(std::string(buf, n), line);

  // The directory "none" is not created, so opening the file must fail.
  const std::string missing = (dir / "none" / "fen.log").string();
  got = RunCli({"-logFile", missing, "s.yaml"}, &logs);
  EXPECT_EQ(got.status, 1);
  // An exact match, so it also shows that the scenario function did not run: its warning would
  // stand ahead of this error.
  EXPECT_EQ(got.err, "Error: logging: opening log file " + missing + ": open " + missing +
                         ": no such file or directory\n");
  fs::remove_all(dir);
}

// Calls run directly, as RunCli's own saving and restoring of the logger would hide a missing
// restore.
TEST(CliTest, RunPutsBackTheLoggerItReplaced) {
  // Recognised by its pointer, not by its output; descriptor -1 is not a valid one, so nothing it
  // logs is written anywhere.
  auto marker = std::make_shared<log::Logger>(log::NewTextHandler(log::FdSink(-1), {}));
  auto saved = log::Default();
  log::SetDefault(marker);
  std::FILE* err = std::tmpfile();
  ASSERT_NE(err, nullptr);
  std::FILE* empty = std::tmpfile();  // the language server reads it and ends at once
  ASSERT_NE(empty, nullptr);
  Streams io{empty, stdout, err};
  ScenarioFunc sees_its_own = [&](const Options&, std::string, const Streams&) -> Status {
    // Inside the scenario step the command line's own logger must be in place, otherwise the check
    // after the call would prove nothing.
    EXPECT_NE(log::Default(), marker);
    return Fail("stop");
  };
  // Four ways out of run: a failing scenario, a missing path, a log file that cannot be opened,
  // and the language server. The third leaves before a closer has been handed over.
  for (std::vector<std::string> args : {std::vector<std::string>{"fen", "s.yaml"},
                                        {"fen"},
                                        {"fen", "-logFile", "/nonexistent/x"},
                                        {"fen", "lsp"}}) {
    (void)run(args, io, sees_its_own);
    EXPECT_EQ(log::Default(), marker) << args.back();
  }
  log::SetDefault(saved);
  std::fclose(err);
  std::fclose(empty);
}

// "lsp" serves the standard streams: an exchange of frames ends with "exit" and status 0; a
// bad frame ends it with status 1 and the reader's text.
TEST(CliTest, LanguageServerMode) {
  // Content-Length counts the bytes of the body alone, and an empty line separates the header from
  // it.
  auto frame = [](const std::string& body) {
    return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string input;
    int status;
    // outHas is a part to look for, as the reply holds more than that, and an empty one is not
    // checked; err must match in full.
    std::string outHas, err;
  };
  const Case cases[] = {
      {frame(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})") +
           frame(R"({"jsonrpc":"2.0","method":"exit"})"),
       0, R"("serverInfo":{"name":"fenwold-lsp"})", ""},
      {"Content-Length: x\r\n\r\n", 1, "",
       "Error: invalid Content-Length \" x\": strconv.Atoi: parsing \"x\": invalid syntax\n"},
  };
  for (const Case& c : cases) {
    // Real files, because the server is given fileno of both streams and a memory stream has no
    // descriptor. The error stream is used as a FILE, so memory will do for it.
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(in != nullptr && out != nullptr);
    (void)std::fwrite(c.input.data(), 1, c.input.size(), in);
    // The server reads the descriptor, not the FILE, so the bytes must have left the buffer and
    // the file offset must be back at the start.
    std::fflush(in);
    std::rewind(in);
    char* err_buf = nullptr;
    size_t err_len = 0;
    std::FILE* err = open_memstream(&err_buf, &err_len);
    auto saved = log::Default();
    const std::vector<std::string> args{"fen", "lsp"};
    const int status = Main(args, Streams{in, out, err});
    log::SetDefault(saved);
    std::fclose(err);
    std::string got_err(err_buf, err_len);
    std::free(err_buf);
    // The server's writes moved the offset to the end of the file, so it goes back before reading.
    std::rewind(out);
    std::string got_out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) got_out.append(buf, n);
    std::fclose(in);
    std::fclose(out);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(got_err, c.err);
    if (!c.outHas.empty()) {
      EXPECT_NE(got_out.find(c.outHas), std::string::npos) << got_out;
    }
  }
}


// --- running experiments ---

// A scenario whose seeded entities have no events, so the tables are exact.
const char kFixture[] = R"(type: fenwold_scenario
name: fixture
state_machines:
  Item:
    init_state: idle
    fields:
      counters: [{name: n, init: 4}]
    states:
      idle: {terminal: true}
)";

// A file that cannot be opened reads as empty, so a comparison with expected contents fails
// instead of the test crashing.
std::string ReadAll(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (f == nullptr) return "";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// A private directory with the scenario file in it, removed with its contents when the object goes
// out of scope.
struct RunFixture {
  fs::path root;
  fs::path scenario;
  RunFixture() {
    std::string tmpl = (fs::temp_directory_path() / "fen_cli_run_XXXXXX").string();
    // mkdtemp replaces the six X characters in place, which is why the template is a modifiable
    // string and not a literal.
    root = ::mkdtemp(tmpl.data());
    scenario = root / "s.yaml";
    std::FILE* f = std::fopen(scenario.c_str(), "wb");
    std::fputs(kFixture, f);
    std::fclose(f);
  }
  ~RunFixture() {
    std::error_code ec;
    // The error_code form does not report a failed removal by throwing, which in a destructor
    // would end the process.
    fs::remove_all(root, ec);
  }
  // The one experiment directory under out, or empty.
  fs::path ExperimentDir() const {
    // With an error code, a missing directory gives an iterator already at its end, so a run that
    // created nothing yields an empty path.
    std::error_code ec;
    fs::path dir = root / "out" / "run" / "experiments";
    for (const auto& e : fs::directory_iterator(dir, ec)) return e.path();
    return {};
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ExperimentDir(), ec)) {
      names.push_back(e.path().filename().string());
    }
    // Directory iteration has no defined order, so the names are sorted to match the expected
    // lists, which are written in sorted order.
    std::sort(names.begin(), names.end());
    return names;
  }
};

// Runs the whole program for each flag set and checks the status, the summary or the error, and
// the files left behind.
TEST(CliRunTest, FlagCombinations) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int status;
    // Left empty for a failing case, it means the error of a failed Experiment::New is expected
    // instead.
    std::string errLine;             // the final line of standard error, when the run fails
    // An empty list means that the files are not checked, not that there must be none.
    std::vector<std::string> files;  // the experiment directory's files
  };
  // The doubled "export:" is intended: runScenario adds the first to an error that already begins
  // with one.
  const std::string flushRefusal =
      "Error: export: export: experiment streams Parquet during the run; there is no separate "
      "export step";
  const Case cases[] = {
      {"default csv", {"-run", "2"}, 0, "", {"event.log", "item.csv"}},
      {"csv given", {"-run", "2", "-format", "csv"}, 0, "", {"event.log", "item.csv"}},
      {"parquet", {"-run", "2", "-format=parquet"}, 0, "", {"event.log", "item.parquet"}},
      {"no event log", {"-run", "2", "-eventLog=false"}, 0, "", {"item.csv"}},
      {"decision log", {"-run", "2", "-decisionLog"}, 0, "",
       {"decision.log", "event.log", "item.csv"}},
      {"tick clock", {"-run", "2", "-clock", "tick"}, 0, "", {"event.log", "item.csv"}},
      {"upper-case format", {"-run", "2", "-format", "CSV"}, 1,
       "Error: invalid -format: invalid export format \"CSV\": want csv, parquet, or duckdb", {}},
      {"empty format", {"-run", "2", "-format="}, 1,
       "Error: invalid -format: invalid export format \"\": want csv, parquet, or duckdb", {}},
      {"flush with duckdb", {"-run", "2", "-flush", "-format", "duckdb"}, 1, flushRefusal, {"event.log", "item.parquet"}},
      {"flush without a log", {"-run", "2", "-flush", "-eventLog=false"}, 0, "", {"item.parquet"}},
      {"bad clock", {"-run", "1", "-clock", "sometimes"}, 1, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each case, so that ExperimentDir finds this run's directory and no other.
    RunFixture fx;
    std::vector<std::string> args = c.flags;
    // The path goes last, since flags after it would not be parsed.
    args.insert(args.end(), {"-seedCount", "3", "-out", (fx.root / "out").string(),
                             fx.scenario.string()});
    Captured got = RunCli(args);
    EXPECT_EQ(got.status, c.status) << got.err;
    if (c.status == 0) {
      const fs::path dir = fx.ExperimentDir();
      ASSERT_FALSE(dir.empty());
      // The fixture has one machine, so a seedCount of 3 gives 3 entities in all.
      EXPECT_EQ(got.out, "Experiment complete: 2 turns, 3 entities\nExperiment directory: " +
                             dir.string() + "\n");
    } else if (!c.errLine.empty()) {
      EXPECT_NE(got.err.find(c.errLine + "\n"), std::string::npos) << got.err;
    } else {
      EXPECT_NE(got.err.find("Error: experiment: new experiment: "), std::string::npos) << got.err;
    }
    // Also checked for the failing "flush with duckdb" case: the run itself finishes and leaves
    // its log and Parquet file before the export is refused.
    if (!c.files.empty()) {
      std::vector<std::string> files = fx.Files();
      // A flushing run names its Parquet files after the turn they were written at.
      for (std::string& f : files) {
        // Only the extension is compared; the real name depends on the turn.
        if (f.ends_with(".parquet")) f = "item.parquet";
      }
      EXPECT_EQ(files, c.files);
    }
    if (c.status == 0 && std::find(c.files.begin(), c.files.end(), "item.csv") != c.files.end()) {
      // One header and three equal rows: the counter n keeps its initial 4 and the state stays
      // idle, because no event touches the entities in the two turns.
      EXPECT_EQ(ReadAll(fx.ExperimentDir() / "item.csv"), "n,current_state\n4,idle\n4,idle\n4,idle\n");
    }
  }
}

TEST(CliRunTest, RelativeOutPrintsAsGiven) {
  RunFixture fx;
  const fs::path cwd = fs::current_path();
  // Without -out the root is ".", so the run must start in the fixture's directory to keep its
  // files there.
  fs::current_path(fx.root);
  Captured got = RunCli({"-run", "1", "-seedCount", "2", "s.yaml"});
  // Restored before the assertion, which returns from the test on failure and would leave later
  // tests in a directory that the fixture then deletes.
  fs::current_path(cwd);
  ASSERT_EQ(got.status, 0) << got.err;
  // Stops before the experiment's identifier, which is a clock reading and differs on each run.
  const std::string prefix = "Experiment complete: 1 turns, 2 entities\nExperiment directory: run/experiments/";
  EXPECT_EQ(got.out.substr(0, prefix.size()), prefix);
  EXPECT_TRUE(fs::exists(fx.root / "run" / "experiments"));
}

// A regular file stands where the output root should be, so no directory can be made below it and
// the run fails.
TEST(CliRunTest, OutThatIsAFileFailsOnce) {
  RunFixture fx;
  const fs::path file = fx.root / "plain";
  std::FILE* f = std::fopen(file.c_str(), "wb");
  std::fclose(f);
  Captured got = RunCli({"-run", "1", "-seedCount", "2", "-out", file.string(), fx.scenario.string()});
  EXPECT_EQ(got.status, 1);
  EXPECT_EQ(got.out, "");
  size_t errors = 0;
  // Each search resumes one character after the last hit, so a message printed twice is counted
  // twice.
  for (size_t at = got.err.find("Error: "); at != std::string::npos; at = got.err.find("Error: ", at + 1)) {
    errors++;
  }
  EXPECT_EQ(errors, 1u) << got.err;
  // The first "run:" is added by runScenario to an error that brings its own, as with the export
  // message.
  EXPECT_NE(got.err.find("Error: run: run: opening event log: "), std::string::npos) << got.err;
}

TEST(CliRunTest, DuckDBDatabase) {
  RunFixture fx;
  Captured got = RunCli({"-run", "2", "-seedCount", "3", "-format", "duckdb", "-out",
                         (fx.root / "out").string(), fx.scenario.string()});
  ASSERT_EQ(got.status, 0) << got.err;
  // The printed path must be this file in the experiment directory, not merely some path.
  const fs::path db = fx.ExperimentDir() / "dataset.duckdb";
  EXPECT_NE(got.out.find("DuckDB database: " + db.string() + "\n"), std::string::npos) << got.out;
  ASSERT_TRUE(fs::exists(db));
  // Read back by the real engine: the entity table and the event log.
  auto conn = duckdb::Open(db.string(), true);
  ASSERT_TRUE(conn) << conn.error().Message();
  auto rows = (*conn)->Query({}, "SELECT count(*) AS n, min(n) AS lo, max(n) AS hi FROM item");
  ASSERT_TRUE(rows) << rows.error().Message();
  // An assertion, because the checks below index the first row.
  ASSERT_EQ(rows->Rows.size(), 1u);
  EXPECT_EQ(rows->Rows[0][0].i, 3);
  // Lowest and highest are both 4, so with the count of 3 every row holds the initial counter
  // value.
  EXPECT_EQ(rows->Rows[0][1].i, 4);
  EXPECT_EQ(rows->Rows[0][2].i, 4);
  (void)(*conn)->Close();
}

// Checks that another reader accepts the exported CSV, header and numbers included, beyond the
// exact text compared earlier.
TEST(CliRunTest, CSVReadBackByDuckDB) {
  RunFixture fx;
  Captured got = RunCli({"-run", "2", "-seedCount", "3", "-out", (fx.root / "out").string(),
                         fx.scenario.string()});
  ASSERT_EQ(got.status, 0) << got.err;
  // A scratch database in the fixture's directory, used only to run the query and deleted with the
  // rest.
  auto conn = duckdb::Open((fx.root / "check.duckdb").string(), false);
  ASSERT_TRUE(conn) << conn.error().Message();
  const std::string csv = (fx.ExperimentDir() / "item.csv").string();
  auto rows = (*conn)->Query({}, "SELECT count(*) AS n, sum(n) AS total FROM read_csv('" + csv + "')");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->Rows.size(), 1u);
  EXPECT_EQ(rows->Rows[0][0].i, 3);
  // Three entities with a counter of 4 each, 3 * 4 = 12; the sum also needs the column to be read
  // as numbers.
  EXPECT_EQ(rows->Rows[0][1].i, 12);
  (void)(*conn)->Close();
}

}  // namespace
}  // namespace fen::cli
