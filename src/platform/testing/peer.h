// Test helpers for checks against real peers: running a program without a shell, scratch
// directories, and the JSON text the npm check scripts compare with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fen::testing {

struct CommandResult {
  int exit_code = -1;  // -1 when the program did not start or was killed
  std::string output;  // standard output and standard error together
};

// Runs argv[0] (searched on PATH) with the arguments; no shell is involved.
CommandResult RunCommand(const std::vector<std::string>& argv);

// The tools/ directory (FEN_TOOLS_DIR from the test environment, else the build's).
std::string ToolsDir();

// A new empty directory under the system's temporary directory, removed with its files by
// the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// s as a JSON string, escaped the way JSON.stringify escapes it.
std::string JsonQuote(std::string_view s);

// Writes text to path (replacing it); aborts the test program on failure.
void WriteFileOrDie(const std::string& path, std::string_view text);

}  // namespace fen::testing
