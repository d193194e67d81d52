// Runs the built fen program as a separate process and captures what it does.
//
//   FenRun r = RunFen({"-run", "5", "shop.yaml"}, InDir(dir));
//   EXPECT_EQ(r.status, 0) << r.err;
//
// The program's path comes from the build (FEN_BINARY). Standard input is the given text
// (empty: end of input at once); standard output and standard error are captured whole.
// A run that outlives the timeout is killed and reported with timed_out set.
#pragma once

#include <string>
#include <vector>

namespace fen::acceptance {

struct FenOptions {
  std::string workdir;     // empty: the test's own working directory
  std::string stdin_text;  // written to the program's standard input, which is then closed
  int timeout_seconds = 120;
  // NAME=VALUE entries set in the program's environment on top of the test's own.
  std::vector<std::string> env;
};

struct FenRun {
  int status = -1;  // the exit status; 128 + the signal number when killed by a signal
  std::string out;
  std::string err;
  bool timed_out = false;
  // The most memory the program held resident at once, in KiB (the kernel's count for the
  // process, as getrusage reports it).
  long peak_rss_kb = 0;
};

// Options that run fen in the given working directory.
inline FenOptions InDir(std::string dir) {
  FenOptions o;
  o.workdir = std::move(dir);
  return o;
}

// The absolute path of the fen binary under test.
std::string FenPath();

// Runs fen with the arguments (the program path is added in front).
FenRun RunFen(const std::vector<std::string>& args, const FenOptions& options = {});

}  // namespace fen::acceptance
