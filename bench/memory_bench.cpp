// Peak memory of a whole compile (`fen FILE`, the program as a user runs it) against the size
// of the scenario, each taken as the least of several runs. The scenarios come from one
// generator: a type pair alone (the baseline: the same code runs, so the same program pages
// are resident), the 10,000-line benchmark scenario, and twice its pairs. The goal ratio is
// the memory the benchmark scenario takes above the baseline per byte of text above it; the
// doubled scenario shows that the cost stays in proportion as the text grows, and the peak of
// a two-line scenario shows the program's fixed cost.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/scenario.h"

extern char** environ;

namespace {

constexpr int kRuns = 5;

struct Measured {
  size_t bytes = 0;
  long peak_kb = 0;
};

// The peak resident set of `fen -logLevel error path`, the least of kRuns runs; -1 when the
// program cannot be run or fails on a scenario that must compile.
long PeakKB(const std::string& path, bool must_compile) {
  long best = -1;
  for (int i = 0; i < kRuns; ++i) {
    posix_spawn_file_actions_t io;
    posix_spawn_file_actions_init(&io);
    posix_spawn_file_actions_addopen(&io, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&io, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = FEN_BINARY;
    std::vector<char*> args = {program.data(), const_cast<char*>("-logLevel"),
                               const_cast<char*>("error"), const_cast<char*>(path.c_str()),
                               nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &io, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&io);
    if (spawned != 0) return -1;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return -1;
    if (must_compile && WEXITSTATUS(status) != 0) return -1;
    best = best < 0 ? usage.ru_maxrss : std::min(best, usage.ru_maxrss);
  }
  return best;
}

Measured Measure(const std::filesystem::path& dir, const std::string& name,
                 const std::string& text, bool must_compile) {
  const std::filesystem::path path = dir / name;
  if (std::FILE* f = std::fopen(path.c_str(), "w")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  return Measured{text.size(), PeakKB(path.string(), must_compile)};
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/fen-memory-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;

  int pairs = 0;
  const std::string full = fen::bench::GenerateScenario(fen::bench::kScenarioLines);
  for (size_t at = full.find("\n  Machine"); at != std::string::npos;
       at = full.find("\n  Machine", at + 1)) {
    ++pairs;
  }
  const Measured tiny =
      Measure(dir, "two-line.yaml", "type: fenwold_scenario\nname: tiny\n", false);
  const Measured one = Measure(dir, "one-pair.yaml", fen::bench::GenerateScenario(0, 1), true);
  const Measured scenario = Measure(dir, "scenario.yaml", full, true);
  const Measured doubled =
      Measure(dir, "doubled.yaml", fen::bench::GenerateScenario(0, 2 * pairs), true);
  std::filesystem::remove_all(dir);

  for (const Measured* m : {&tiny, &one, &scenario, &doubled}) {
    if (m->peak_kb < 0) {
      std::fprintf(stderr, "memory_bench: %s did not run or did not compile\n", FEN_BINARY);
      return 1;
    }
  }
  auto per_byte = [](const Measured& lo, const Measured& hi) {
    return static_cast<double>(hi.peak_kb - lo.peak_kb) * 1024.0 /
           static_cast<double>(hi.bytes - lo.bytes);
  };
  std::printf("peak RSS KB: two-line %ld, one pair (%zu B) %ld, scenario (%zu B, %d pairs) %ld, "
              "doubled (%zu B) %ld\n",
              tiny.peak_kb, one.bytes, one.peak_kb, scenario.bytes, pairs, scenario.peak_kb,
              doubled.bytes, doubled.peak_kb);
  std::printf("scenario above the two-line peak per byte of it: %.1f\n",
              static_cast<double>(scenario.peak_kb - tiny.peak_kb) * 1024.0 /
                  static_cast<double>(scenario.bytes));
  std::printf("doubled above the scenario per byte added: %.1f\n", per_byte(scenario, doubled));
  std::printf("ratio compile-memory/input: %.1f (goal <= 10)\n", per_byte(one, scenario));
  return 0;
}
