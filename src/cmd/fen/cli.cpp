/*
 * Turns the program's arguments into an exit status. Main calls run, which answers the words lsp
 * and version, parses the flags, configures logging and passes the options and path to a scenario
 * function, by default runScenario. That compiles the file, then stops at a static view, a refusal
 * or a plain check, or drives an experiment through New, Run, Wait, Err and, where needed, Export.
 * Failures come back as Status values that Main turns into a number. The process-wide logger is
 * shared state, replaced during a call and put back on return.
 */
#include "cmd/fen/cli.h"

#include <csignal>
#include <cstdio>
#include <stop_token>
#include <vector>

#include "core/engine/compile/compile.h"
#include "core/engine/compile/diagnostics/diagnostics.h"
#include "core/engine/compile/diagnostics/dump.h"
#include "core/engine/compile/issue/issue.h"
#include "core/engine/compile/load/loadconfig.h"
#include "core/experiment/experiment.h"
#include "core/logging/logging.h"
#include "data/filesystem/filelayout/filelayout.h"
#include "core/lsp/lsp.h"
#include "platform/flags/flags.h"
#include "platform/io/io.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::cli {

// Main finds this type with As and returns its status before it formats any error, so this text
// does not appear in Main's output.
std::string ExitStatus::Error() const { return Sprintf("exit status %d", status); }

namespace {

// Writes and flushes; a failed write to the caller's stream has nowhere to be reported.
void Print(std::FILE* f, std::string_view text) {
  io::Writer w = io::Writer::ToFile(f, 0);
  w.Write(text);
  (void)w.Flush();
}

// Puts back the process-wide logger that was in place before the command line configured
// its own, then closes the files that configuration opened, on every path.
class RestoreLogging {
 public:
  // Takes the current logger at construction, so the object must exist before the logging
  // configuration replaces it.
  RestoreLogging() : previous_(log::Default()) {}
  ~RestoreLogging() {
    // The old logger goes back before the files close; in the other order the default logger would
    // for a moment point at closed files.
    log::SetDefault(previous_);
    // Empty when the configuration failed or was never reached, and calling an empty function
    // would throw.
    if (closer_) closer_();
  }
  // A copy would put the logger back and run the closer a second time.
  RestoreLogging(const RestoreLogging&) = delete;
  RestoreLogging& operator=(const RestoreLogging&) = delete;
  void set_closer(logging::Closer closer) { closer_ = std::move(closer); }

 private:
  std::shared_ptr<log::Logger> previous_;
  logging::Closer closer_;
};

// The flags, registered in the order the usage is built from (it lists them by name).
struct FlagValues {
  // Must stay the first member: members are initialised in declaration order, and each pointer
  // below comes from a call on this set.
  flags::FlagSet set{"fen"};
  int64_t* run = set.Int64("run", 0, "Run simulation for N turns");
  int64_t* seedCount = set.Int64("seedCount", 100, "Seed entities per root machine");
  bool* noSeedFiles = set.Bool("noSeedFiles", false, "Ignore load_file declarations");
  bool* dump = set.Bool("dump", false, "Dump resolved config as JSON");
  bool* analyze = set.Bool("analyze", false, "Print static analysis report");
  bool* predictScalability =
      set.Bool("predictScalability", false, "Print memory prediction and exit");
  int64_t* maxResidentBytes = set.Int64(
      "maxResidentBytes", 0, "Refuse unflushed run above this projected peak (0=no budget)");
  bool* flush = set.Bool("flush", false, "Stream retired entities to Parquet during run");
  std::string* clock = set.String("clock", "", "Override scheduling clock: tick or event");
  std::string* format = set.String("format", "csv", "Export format: csv|parquet|duckdb");
  bool* eventLog = set.Bool("eventLog", true, "Write event log during simulation");
  bool* decisionLog = set.Bool("decisionLog", false, "Write decision log during simulation");
  bool* includeSystemColumns =
      set.Bool("include-system-columns", false, "Include engine columns in exports");
  std::string* out = set.String("out", ".", "Output root directory for experiment data");
  std::string* logLevel = set.String("logLevel", "info", "Log level: debug, info, warn, error");
  std::string* logFormat = set.String("logFormat", "", "Log format: text or json");
  std::string* logFile = set.String("logFile", "", "Append logs to this file");

  // Reads through the pointers, so it gives the defaults until Parse has run. The result holds its
  // own copies and does not depend on the flag set.
  Options ToOptions() const {
    Options o;
    o.run = *run;
    o.seedCount = *seedCount;
    o.noSeedFiles = *noSeedFiles;
    o.dump = *dump;
    o.analyze = *analyze;
    o.predictScalability = *predictScalability;
    o.maxResidentBytes = *maxResidentBytes;
    o.flush = *flush;
    o.clock = *clock;
    o.format = *format;
    // Tells "-format csv" from no flag at all, which the value alone cannot show.
    o.formatSet = set.IsSet("format");
    o.eventLog = *eventLog;
    o.decisionLog = *decisionLog;
    o.includeSystemColumns = *includeSystemColumns;
    o.out = *out;
    o.logLevel = *logLevel;
    o.logFormat = *logFormat;
    o.logFile = *logFile;
    return o;
  }
};

// Wraps the status so that it travels as an ordinary failed Status and Main can still recover the
// number.
Error ExitWith(int status) { return Error::Typed(ExitStatus{status}); }

// Case is ignored, but nothing is abbreviated or extended: "WARN" matches, "warning" and the empty
// text do not. Those get a notice quoting the text as typed and continue at info, so a bad level
// does not fail the command.
log::Level ParseLogLevel(const std::string& text, const Streams& io) {
  const std::string lower = ToLower(text);
  if (lower == "debug") return log::Level::kDebug;
  if (lower == "info") return log::Level::kInfo;
  if (lower == "warn") return log::Level::kWarn;
  if (lower == "error") return log::Level::kError;
  Print(io.err, Sprintf("unknown log level %q, defaulting to info\n", text));
  return log::Level::kInfo;
}

}  // namespace

Status run(std::span<const std::string> args, const Streams& io, const ScenarioFunc& scenario) {
  // An empty span has no args[0] and no subspan(1), so both this line and the next test for it.
  const std::string program = args.empty() ? std::string("fen") : args[0];
  std::span<const std::string> rest = args.empty() ? args : args.subspan(1);

  // 1. The first-argument words, before any flag is parsed.
  if (!rest.empty() && rest[0] == "lsp") return runLSP(io);
  // Words after "version" are ignored, even unknown flags. In "-run 5 version" the first word is
  // -run, so "version" is taken as a scenario path.
  if (!rest.empty() && rest[0] == "version") {
    Print(io.out, Sprintf("%s\n", kVersion));
    return Ok();
  }

  // 2. Flags.
  FlagValues values;
  if (Status st = values.set.Parse(rest); !st) {
    // The parser reports a help request as an error too. It fails with status 0 here, so that run
    // stops while the process still ends as a success.
    if (Is(st.error(), flags::ErrHelp())) {
      Print(io.err, values.set.Usage(program));
      return Fail(ExitWith(0));
    }
    Print(io.err, st.error().Message() + "\n" + values.set.Usage(program));
    return Fail(ExitWith(2));
  }
  Options options = values.ToOptions();

  // 3-5. Logging.
  const log::Level level = ParseLogLevel(options.logLevel, io);
  // Any other text, such as "xml" or the empty default, selects the text form without a notice.
  const bool json = ToLower(options.logFormat) == "json";
  // Standard error stays a target when a log file is given; the file is added to it.
  std::vector<logging::LogTarget> targets{logging::TargetStderr{}};
  if (!options.logFile.empty()) targets.push_back(logging::TargetFile{options.logFile});
  // Declared before the configuration to capture the earlier logger, and alive until run returns,
  // so the scenario logs through the new one.
  RestoreLogging restore;
  Result<logging::Closer> closer =
      logging::ConfigureWithStderr(log::FileSink(io.err), level, json, targets);
  if (!closer) return Fail(Errorf("logging: %w", closer.error()));
  restore.set_closer(std::move(*closer));

  // 6. The scenario path.
  if (values.set.NArg() == 0) {
    // Tested after logging is set up, so a log file that cannot be opened is reported ahead of a
    // missing path.
    return Fail("missing config file; usage: fen <config.yaml> [flags]");
  }
  // Further positional arguments are not looked at.
  return scenario(options, values.set.Arg(0), io);
}

// Takes no flags: the level is fixed at warn and the form is text. Log records go to the error
// stream because the output stream carries the protocol.
Status runLSP(const Streams& io) {
  const logging::LogTarget targets[] = {logging::TargetStderr{}};
  RestoreLogging restore;
  Result<logging::Closer> closer =
      logging::ConfigureWithStderr(log::FileSink(io.err), log::Level::kWarn, false, targets);
  if (!closer) return Fail(Errorf("logging: %w", closer.error()));
  restore.set_closer(std::move(*closer));
  // A closed output is a write error for the server, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  // A default stop_token can never request a stop, so the session ends through its input or an
  // error. The server gets bare descriptors and bypasses the FILE buffers.
  return lsp::Serve(std::stop_token{}, fileno(io.in), fileno(io.out));
}

Status runScenario(const Options& options, std::string path, const Streams& io) {
  // 7. Compile, and print every issue (warnings included) in the order found.
  compile::CompileResult compiled = compile::Compile(load::FileSource{path});
  std::string lines;
  for (const issue::ValidationIssue& i : compiled.Issues) {
    lines += Sprintf("  - [%s] %s\n", i.Rule.Code, i.String());
  }
  if (!lines.empty()) Print(io.err, lines);
  // Warnings alone do not stop the run, but once there is an error the count includes them: one
  // error and two warnings give "3 issue(s)".
  if (compiled.hasErrors) {
    return Fail(Errorf("compile failed: %d issue(s)", compiled.Issues.size()));
  }

  // 8. The configuration directory, where a run's seed files resolve ("." without one).
  const std::string configDir = paths::Dir(path);

  // 9-10. The static views: each prints and stops; the dump's error is the run's, unwrapped.
  if (compiled.Config == nullptr) {  // Compile reports an error whenever it builds nothing
    return Fail(Errorf("compile failed: %d issue(s)", compiled.Issues.size()));
  }
  const model::Config& cfg = *compiled.Config;
  // With several view flags the first one tested wins: dump, then analyze, then the prediction.
  if (options.dump) return diagnostics::DumpToStdout(cfg, io.out);
  if (options.analyze) {
    diagnostics::FileTextWriter out(io.out);
    diagnostics::BuildReport(cfg, out);
    return Ok();
  }

  // 11-12. The prediction, for the run's turns or 100.
  const int64_t turns = options.run >= 1 ? options.run : 100;
  if (options.predictScalability) {
    diagnostics::FileTextWriter out(io.out);
    diagnostics::WriteScalabilityPrediction(
        out, diagnostics::BuildScalabilityPrediction(cfg, options.seedCount, turns));
    return Ok();
  }

  // 13. The memory budget of an unflushed run.
  if (options.maxResidentBytes > 0 && !options.flush && options.run >= 1) {
    // Uses options.run itself, since the condition above already excludes runs below 1 and the
    // fallback of 100 turns.
    diagnostics::ScalabilityPrediction p =
        diagnostics::BuildScalabilityPrediction(cfg, options.seedCount, options.run);
    // A projection equal to the budget is let through; only a larger one is refused, with the full
    // prediction on the error stream.
    if (p.PeakResidentBytes > static_cast<double>(options.maxResidentBytes)) {
      diagnostics::FileTextWriter err(io.err);
      diagnostics::WriteScalabilityPrediction(err, p);
      return Fail(
          Errorf("refusing unflushed run: projected peak ~%.0f bytes exceeds --maxResidentBytes %d",
                 p.PeakResidentBytes, options.maxResidentBytes));
    }
  }

  // 14. Without a run, the scenario has been checked and that is all.
  if (options.run < 1) {
    Print(io.out, "Config loaded and validated successfully.\n");
    return Ok();
  }

  // 15. The export format: parsed only when the flag was given; empty means CSV.
  experiment::ExportFormat format;
  // Reached only by a real run, so a bad format goes unreported with -dump or without -run.
  // "-format=" counts as given, and its empty value is refused by the parser.
  if (options.formatSet) {
    auto f = experiment::ParseExportFormat(options.format);
    if (!f) return Fail(Errorf("invalid -format: %w", f.error()));
    format = *f;
  }

  // 16. Identifiers: the nanosecond clock, then a second reading for the creation time.
  const std::string experimentID = Sprintf("%d", timeutil::Now().UnixNano());
  const timeutil::Time createdAt = timeutil::Now();

  // 17. The facade.
  experiment::ExperimentOptions eo;
  eo.Config = compiled.Config;
  eo.SeedCount = options.seedCount;
  eo.ConfigDir = configDir;
  eo.NoSeedFiles = options.noSeedFiles;
  eo.Root = options.out;
  // The root, "run" and the identifier are passed again to filelayout::ExperimentDir for the
  // summary; change them in both places or the printed directory will be wrong.
  eo.ScenarioID = "run";
  eo.ExperimentID = experimentID;
  eo.ScenarioName = cfg.Name;
  eo.Flush = options.flush;
  eo.EventLog = options.eventLog;
  eo.DecisionLog = options.decisionLog;
  // Not checked here: an unknown clock makes Experiment::New fail.
  eo.Clock = options.clock;
  eo.CreatedAt = createdAt;
  auto exp = experiment::Experiment::New(std::move(eo));
  if (!exp) return Fail(Errorf("experiment: %w", exp.error()));
  experiment::Experiment& e = **exp;

  // 18-19. Run to the end.
  if (Status st = e.Run({}, options.run); !st) return Fail(Errorf("run: %w", st.error()));
  // Err is read after Wait has succeeded, to catch a failure that neither Run nor Wait returned.
  if (Status st = e.Wait({}); !st) return Fail(Errorf("run: waiting: %w", st.error()));
  if (Error err = e.Err()) return Fail(Errorf("run: %w", err));

  // 20. Export: a flushing run has written its Parquet files itself.
  io::Writer out = io::Writer::ToFile(io.out, 0);
  // Tested before the flush flag, so "-flush -format duckdb" still reaches Export and gets its
  // refusal. With csv or parquet, a flushing run skips the export silently.
  if (format == "duckdb") {
    // The writer is flushed before the result is examined, so whatever Export wrote appears even
    // on failure, and ahead of the lines printed next.
    auto r = e.Export("duckdb", options.includeSystemColumns, &out);
    (void)out.Flush();
    if (!r) return Fail(Errorf("export: %w", r.error()));
    Print(io.out, Sprintf("DuckDB database: %s\n", r->Paths.empty() ? std::string() : r->Paths[0]));
  } else if (!options.flush) {
    auto r = e.Export(format, options.includeSystemColumns, &out);
    (void)out.Flush();
    if (!r) return Fail(Errorf("export: %w", r.error()));
  }

  // 21. The summary.
  Print(io.out, Sprintf("Experiment complete: %d turns, %d entities\n", e.Turn(), e.EntityCount()));
  // Built from -out as typed, so a relative root prints a relative directory.
  Print(io.out, Sprintf("Experiment directory: %s\n",
                        filelayout::ExperimentDir(options.out, "run", experimentID)));
  return Ok();
}

int Main(std::span<const std::string> args, const Streams& io) {
  Status st = run(args, io);
  if (st) return 0;
  // Must come before the "Error:" line, since the usage or parser message is already out. Help
  // gives 0 here and a bad flag 2.
  if (const ExitStatus* exit = As<ExitStatus>(st.error())) return exit->status;
  Print(io.err, Sprintf("Error: %v\n", st.error()));
  return 1;
}

}  // namespace fen::cli
