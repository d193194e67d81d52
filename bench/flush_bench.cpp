// Peak memory of a flushing run (`fen -run T -flush -eventLog=false`, the program as a user
// runs it) for T = 100 and T = 400 turns of a scenario whose type spawns 20,000 entities a
// turn that turn passive two turns later. A flushing run writes full, passive segments to
// Parquet and frees them, so four times the turns must not take much more memory.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

const char kScenario[] = R"(type: fenwold_scenario
name: flushbench
state_machines:
  Ticket:
    init_state: fresh
    spawn: {probability: 1.0, count: 20000}
    fields:
      counters: [{name: n, init: 1}]
    states:
      fresh:
        events: [{name: age, actions: [{type: transition, state: aging}]}]
        probabilities: [[0.0, 1.0]]
      aging:
        events: [{name: close, actions: [{type: transition, state: closed}]}]
        probabilities: [[0.0, 1.0]]
      closed: {terminal: true}
)";

// The peak resident set of one flushing run in KiB; -1 when it cannot run or fails.
long PeakKB(const std::string& scenario, const std::string& out, int turns) {
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_addopen(&io, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&io, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::string program = FEN_BINARY;
  std::vector<std::string> words = {program,  "-logLevel", "error", "-out", out, "-run",
                                    std::to_string(turns), "-flush", "-eventLog=false", scenario};
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, program.c_str(), &io, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&io);
  if (spawned != 0) return -1;
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/fen-flush-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path scenario = dir / "flush.yaml";
  if (std::FILE* f = std::fopen(scenario.c_str(), "w")) {
    std::fputs(kScenario, f);
    std::fclose(f);
  }
  const long short_run = PeakKB(scenario.string(), (dir / "a").string(), 100);
  const long long_run = PeakKB(scenario.string(), (dir / "b").string(), 400);
  std::filesystem::remove_all(dir);
  if (short_run <= 0 || long_run <= 0) {
    std::fprintf(stderr, "flush_bench: %s did not run\n", FEN_BINARY);
    return 1;
  }
  std::printf("peak RSS KB: 100 turns %ld, 400 turns %ld\n", short_run, long_run);
  std::printf("ratio flush-peak-rss/4x-turns: %.2f (goal <= 1.1)\n",
              static_cast<double>(long_run) / static_cast<double>(short_run));
  return 0;
}
