// Running an external program: found by name in the absolute entries of the search path,
// started without a shell with an argument list, its standard output and standard error
// collected together, its exit status reported, and killed (with every process it started
// in its group) when a stop is requested.
//
//   auto path = process::LookPath("duckdb");              // "" when not found
//   auto done = process::Run(path, {"-c", sql}, token);    // Result<Completed>
//   if (done && done->Exited() && done->exit_code == 0) ...
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"

namespace fen::process {

// The absolute path of an executable regular file called name in an entry of PATH, or "".
// Only absolute entries are searched: an empty or relative entry would find a program in
// the working directory. A name that holds "/" or a NUL byte is never looked up.
std::string LookPath(std::string_view name);

// A program that ran to its end or was killed.
struct Completed {
  std::string output;  // standard output and standard error together, in arrival order
  int exit_code = -1;  // the exit status, or -1 when a signal ended the program
  int signal = 0;      // the signal that ended the program, or 0
  bool stopped = false;  // the stop token asked for the end and the program was killed

  bool Exited() const { return exit_code >= 0; }
  // Go's text of the way the program ended: "exit status 2", "signal: killed".
  std::string Describe() const;
};

// Runs the program at path (an absolute path, used as it stands) with args after the
// program's name; standard input is /dev/null. Fails when an argument or the path holds a
// NUL byte ("process: argument holds a NUL byte") or when the program cannot be started
// ("process: starting %s: %s"). A stop request (before or during the run) kills the
// program's process group; the result then has stopped set. Blocks the calling thread.
[[nodiscard]] Result<Completed> Run(const std::string& path, const std::vector<std::string>& args,
                                    std::stop_token stop = {});

}  // namespace fen::process
