// The facade's read paths against the plain work beneath them.
//
// read-instances/column-scan: one page of 100 entities with one field predicate, over
// 1,000,000 entities of one type, against a plain loop that reads and compares the same
// column for every row.
// read-events/line-count: an unfiltered page of the event log (256 MiB of entries) against
// counting the file's line feeds through the same read size.
// read-events-peak-rss/tenth-log: the peak resident set of a process that reads that page of
// the 256 MiB log against one that reads it of a log a tenth the size: streaming the log
// keeps memory flat in its size. Each read runs in a fresh process (this program again, in
// child mode), which reports its own high-water mark (VmHWM). The rusage of a child is not
// used: on exec Linux folds the parent's peak into it, and this parent holds a million
// entities.
//
// Each side runs several times, alternating; the best time of each counts. Times are the
// thread's CPU time, which the load of a shared machine does not inflate.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/compile/compile.h"
#include "core/experiment/experiment.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

extern char** environ;

namespace {

using namespace fen;

double CPUSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double Best(const std::function<void()>& f, int runs) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < runs; ++i) {
    const double t0 = CPUSeconds();
    f();
    best = std::min(best, CPUSeconds() - t0);
  }
  return best;
}

const char kScenario[] = R"(type: fenwold_scenario
name: bench
state_machines:
  Item:
    init_state: idle
    fields:
      counters: [{name: n, init: 4}]
    states:
      idle: {terminal: true}
)";

std::unique_ptr<experiment::Experiment> NewFacade(const std::string& root,
                                                  const std::string& experimentID,
                                                  int64_t seedCount) {
  compile::CompileResult c =
      compile::Compile(load::BytesSource{load::NewSourceBuffer(kScenario, "")});
  if (c.hasErrors || c.Config == nullptr) return nullptr;
  experiment::ExperimentOptions o;
  o.Config = c.Config;
  o.SeedCount = seedCount;
  o.ConfigDir = ".";
  o.NoSeedFiles = true;
  o.Root = root;
  o.ScenarioID = "run";
  o.ExperimentID = experimentID;
  auto exp = experiment::Experiment::New(o);
  if (!exp) {
    std::fprintf(stderr, "experiment_bench: %s\n", exp.error().Message().c_str());
    return nullptr;
  }
  return std::move(*exp);
}

// Writes an event log of at least size bytes of one-line entries.
bool WriteEventLog(const std::string& path, size_t size) {
  std::FILE* log = std::fopen(path.c_str(), "wb");
  if (log == nullptr) return false;
  std::string chunk;
  size_t written = 0;
  for (int64_t i = 0; written < size; ++i) {
    chunk += Sprintf(
        R"({"partition":0,"turn":%d,"seq":%d,"entity_type":"Item","instance_id":"Item-%08d","action_type":"transition","event_name":"go","from_state":"idle","to_state":"idle"})"
        "\n",
        i / 1000, i + 1, i % 1000000);
    if (chunk.size() > (1 << 20) || written + chunk.size() >= size) {
      written += std::fwrite(chunk.data(), 1, chunk.size(), log);
      chunk.clear();
    }
  }
  return std::fclose(log) == 0;
}

// This process's resident high-water mark in KiB, -1 when unknown.
long HighWaterKB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Child mode: reads the unfiltered page of the facade's event log and prints its entry count
// and the process's peak resident set in KiB.
int ReadEventsChild(const std::string& root, const std::string& experimentID) {
  auto e = NewFacade(root, experimentID, 0);
  if (e == nullptr) return 1;
  auto p = e->ReadEvents(1000, 100, {});
  if (!p || p->Events.size() != 100) return 1;
  std::printf("%lld %ld\n", static_cast<long long>(p->Total), HighWaterKB());
  return 0;
}

// Runs the child mode on one experiment; its peak resident set in KiB and its entry count.
std::pair<long, int64_t> ReadEventsPeakKB(const std::string& root, const std::string& id) {
  int out[2];
  if (pipe(out) != 0) return {-1, 0};
  posix_spawn_file_actions_t io;
  posix_spawn_file_actions_init(&io);
  posix_spawn_file_actions_adddup2(&io, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&io, out[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> words = {self, "--read-events-rss", root, id};
  std::vector<char*> args;
  for (std::string& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, self.c_str(), &io, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&io);
  close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) {
    text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  if (spawned != 0) return {-1, 0};
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {-1, 0};
  }
  long long total = 0;
  long kb = -1;
  if (std::sscanf(text.c_str(), "%lld %ld", &total, &kb) != 2) return {-1, 0};
  return {kb, total};
}

}  // namespace

int main(int argc, char** argv) {
  log::HandlerOptions quiet;
  quiet.level = log::Level::kError;
  log::SetDefault(std::make_shared<log::Logger>(log::NewTextHandler(log::FdSink(2), quiet)));
  if (argc == 4 && std::strcmp(argv[1], "--read-events-rss") == 0) {
    return ReadEventsChild(argv[2], argv[3]);
  }
  char tmpl[] = "/tmp/fen-experiment-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;

  auto exp = NewFacade(dir.string(), "1", 1000000);
  if (exp == nullptr) return 1;
  experiment::Experiment& e = *exp;
  const std::shared_ptr<const model::Config>& cfg = e.ConfigPtr();
  e.Store().ActivatePending();

  // read-instances/column-scan
  experiment::InstanceFilters f;
  f.Predicates.push_back({"n", experiment::FilterOp::kGte, "4"});
  int64_t total = 0;
  const double page = Best(
      [&] {
        auto p = e.ReadInstances("Item", 500000, 100, f, false);
        total = p ? p->Total : -1;
      },
      5);
  const model::FieldIdx field = cfg->StateMachines[0]->FieldIndex.at("n");
  store::Archetype* a = e.Store().archetype(model::EntityTypeIdx{0});
  int64_t scanned = 0;
  const double scan = Best(
      [&] {
        int64_t n = 0;
        for (int64_t r = 0; r < a->ActiveCount(); ++r) {
          if (store::ArchetypeView(a, r).GetInt(field) >= 4) ++n;
        }
        scanned = n;
      },
      5);
  if (total != scanned) {
    std::fprintf(stderr, "experiment_bench: page total %lld, scan %lld\n",
                 static_cast<long long>(total), static_cast<long long>(scanned));
    return 1;
  }
  std::printf("read-instances: page %.4fs, column scan %.4fs over %lld entities\n", page, scan,
              static_cast<long long>(scanned));
  std::printf("ratio read-instances/column-scan: %.2f (goal <= 3)\n", page / scan);

  // read-events/line-count
  std::filesystem::create_directories(e.Dir());
  if (!WriteEventLog(e.EventLogPath(), size_t{256} << 20)) return 1;
  int64_t entries = 0;
  const double read = Best(
      [&] {
        auto p = e.ReadEvents(1000, 100, {});
        entries = p ? p->Total : -1;
      },
      3);
  int64_t lines = 0;
  const double count = Best(
      [&] {
        std::FILE* in = std::fopen(e.EventLogPath().c_str(), "rb");
        std::vector<char> buf(64 << 10);
        int64_t n = 0;
        size_t got;
        while ((got = std::fread(buf.data(), 1, buf.size(), in)) > 0) {
          for (const char* p = buf.data(); (p = static_cast<const char*>(
                                                std::memchr(p, '\n', buf.data() + got - p)));
               ++p) {
            ++n;
          }
        }
        std::fclose(in);
        lines = n;
      },
      3);
  if (entries != lines) {
    std::filesystem::remove_all(dir);
    std::fprintf(stderr, "experiment_bench: %lld entries, %lld lines\n",
                 static_cast<long long>(entries), static_cast<long long>(lines));
    return 1;
  }
  std::printf("read-events: page %.4fs, line count %.4fs over %lld lines\n", read, count,
              static_cast<long long>(lines));
  std::printf("ratio read-events/line-count: %.2f (goal <= 1.5)\n", read / count);

  // read-events-peak-rss/tenth-log: the best of three children on each log.
  auto small = NewFacade(dir.string(), "2", 0);
  if (small == nullptr) return 1;
  std::filesystem::create_directories(small->Dir());
  if (!WriteEventLog(small->EventLogPath(), (size_t{256} << 20) / 10)) return 1;
  long bigKB = -1, smallKB = -1;
  int64_t bigTotal = 0, smallTotal = 0;
  for (int i = 0; i < 3; ++i) {
    auto [b, bt] = ReadEventsPeakKB(dir.string(), "1");
    auto [t, tt] = ReadEventsPeakKB(dir.string(), "2");
    if (b <= 0 || t <= 0) {
      std::fprintf(stderr, "experiment_bench: the read-events child failed\n");
      std::filesystem::remove_all(dir);
      return 1;
    }
    bigKB = bigKB < 0 ? b : std::min(bigKB, b);
    smallKB = smallKB < 0 ? t : std::min(smallKB, t);
    bigTotal = bt;
    smallTotal = tt;
  }
  std::filesystem::remove_all(dir);
  // The small log holds about a tenth of the lines (its lines are a little shorter).
  if (bigTotal != lines || std::abs(smallTotal * 10 - lines) > lines / 20) {
    std::fprintf(stderr, "experiment_bench: children read %lld and %lld entries\n",
                 static_cast<long long>(bigTotal), static_cast<long long>(smallTotal));
    return 1;
  }
  std::printf("read-events peak RSS KB: %lld lines %ld, %lld lines %ld\n",
              static_cast<long long>(bigTotal), bigKB, static_cast<long long>(smallTotal), smallKB);
  std::printf("ratio read-events-peak-rss/tenth-log: %.2f (goal <= 1.1)\n",
              static_cast<double>(bigKB) / static_cast<double>(smallKB));
  return 0;
}
