// The command line of the fen program:
//
//   fen version                 prints the version
//   fen lsp                     the language server over standard input and output
//   fen [flags] <config.yaml>   compiles the scenario and runs it as an experiment
//
// Main returns the process exit status: 0 on success, 1 after printing "Error: ..." for a
// failed run, 2 after printing the parser's message and the usage text for a bad flag (and
// 0 after the usage text for -h / -help).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <span>
#include <string>

#include "platform/errors/errors.h"

namespace fen::cli {

inline constexpr const char* kVersion = "0.1.1";

// The standard streams the command line reads and writes.
struct Streams {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The parsed flag values.
struct Options {
  int64_t run = 0;
  int64_t seedCount = 100;
  bool noSeedFiles = false;
  bool dump = false;
  bool analyze = false;
  bool predictScalability = false;
  int64_t maxResidentBytes = 0;
  bool flush = false;
  std::string clock;
  std::string format = "csv";
  bool formatSet = false;  // whether -format was given on the command line
  bool eventLog = true;
  bool decisionLog = false;
  bool includeSystemColumns = false;
  std::string out = ".";
  std::string logLevel = "info";
  std::string logFormat;
  std::string logFile;
};

// Asks the caller to end the process with this status without a further message (the
// message, if any, was already printed).
struct ExitStatus {
  int status = 0;
  std::string Error() const;
};

// The whole program: args[0] is the program path, the rest its arguments.
int Main(std::span<const std::string> args, const Streams& io);

// Everything after the scenario path was found: compile, run, export.
Status runScenario(const Options& options, std::string path, const Streams& io);

using ScenarioFunc = std::function<Status(const Options&, std::string, const Streams&)>;

// The command line: the first-argument words, the flags, logging and the scenario path, then
// `scenario` (runScenario unless a test passes its own) with the parsed flag values. Returns
// the error that Main prints.
Status run(std::span<const std::string> args, const Streams& io,
           const ScenarioFunc& scenario = runScenario);

// The language-server mode.
Status runLSP(const Streams& io);

}  // namespace fen::cli
