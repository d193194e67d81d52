// The engine against a hand-written loop over plain arrays doing the same per entity, on the
// generated scenario of engine_scenario.h and its generated seed files (tick clock, async
// update, random order, logs off; 5 warm-up turns, then 50 measured). Each measurement runs
// in a child process of its own so that its peak memory is its own.
//
// The last lines are
//   ratio engine/tight-loop: VALUE (goal >= 0.3)          entity-steps/s, one group
//   ratio engine-8t/1t: VALUE (goal >= 6)                  8 groups against 1 (basis printed)
//   ratio engine-allocations/step: VALUE (goal <= 0)       allocations per warmed-up step
//   ratio engine-memory/store-memory: VALUE (goal <= 1.2)  peak memory, run against store only
// engine-8t/1t is on wall time when 8 hardware threads are free (by the load average), else
// on per-thread CPU time: steps over the busiest partition thread's own CPU seconds (each
// partition's loop reads its thread's CPU clock), 8 groups against 1; both are printed,
// beside how far random access alone over the same bytes scales (runCeiling).
// The ratios are medians over rounds; in each round the one-group engine run and the loop run
// on the same CPU (another one each round) and the eight-group run follows.
//
// For a profiler: "--profile=N" runs only the engine on N groups in this process, "--loop"
// only the hand-written loop, "--bosses=N" sets the bosses per group.
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/engine_scenario.h"
#include "bench/pairs.h"
#include "core/engine/compile/compile.h"
#include "core/engine/compile/load/capture.h"
#include "core/engine/runtime/experiment.h"
#include "core/engine/seed/seed.h"
#include "platform/log/log.h"
#include "platform/random/random.h"

extern "C" {
void* __libc_malloc(size_t) noexcept;
void* __libc_calloc(size_t, size_t) noexcept;
void* __libc_realloc(void*, size_t) noexcept;
}

namespace {
std::atomic<int64_t> allocations{0};
}  // namespace

extern "C" void* malloc(size_t n) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using namespace fen;
using model::EntityHandle;

constexpr int kWarmup = 5;
constexpr int kTurns = 50;
constexpr int kRounds = 7;  // rounds of measurement (see main)
constexpr long long kEntitiesPerGroup = 250000;  // bosses, workers and kids
// Bosses per group (a profiling run may set fewer).
long long kBosses = kEntitiesPerGroup / 3;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::shared_ptr<const model::Config> compileScenario(int groups) {
  compile::CompileResult r = compile::Compile(
      load::BytesSource{load::NewSourceBuffer(bench::GenerateEngineScenario(groups, kBosses), "")});
  if (r.hasErrors || r.Config == nullptr) {
    for (const auto& i : r.Issues) std::fprintf(stderr, "%s\n", i.Message.c_str());
    std::fprintf(stderr, "engine_bench: the scenario does not compile\n");
    std::exit(1);
  }
  return r.Config;
}

struct EngineRun {
  double seconds = 0;
  double cpu = 0;
  int64_t steps = 0;
  int64_t allocs = 0;
  long peak = 0;
  int64_t partitions = 0;
  double busiestCPU = 0;  // the busiest partition thread's own CPU seconds
};

// Where the generated seed files are (written once by main, before any measurement).
std::string seedDir;

// Seeds the bosses and workers of every group from the seed files, as a run's seeding does,
// and checks that every worker got its boss.
void seedPopulation(store::ArchetypeEntityStore& st, const model::Config& cfg, int groups) {
  if (Status s = seed::SeedAll(st, cfg, kBosses, seedDir, false); !s) {
    std::fprintf(stderr, "engine_bench: seeding: %s\n", s.error().Message().c_str());
    std::exit(1);
  }
  for (int g = 0; g < groups; g++) {
    const model::EntityTypeIdx w = cfg.StateMachineIndex.at(Sprintf("Worker%d", g));
    const model::EntityTypeIdx b = cfg.StateMachineIndex.at(Sprintf("Boss%d", g));
    bool ok = st.archetype(w) != nullptr && st.archetype(w)->TotalCount() == kBosses;
    for (long long i = 0; ok && i < kBosses; i += kBosses / 7 + 1) {
      const auto [ref, set] = st.GetReference(EntityHandle{w, i}, model::ReferenceSlotIdx(0));
      ok = set && ref == EntityHandle{b, i};
    }
    if (!ok) {
      std::fprintf(stderr, "engine_bench: the workers of group %d were not seeded from %s\n", g,
                   seedDir.c_str());
      std::exit(1);
    }
  }
}

EngineRun runEngine(int groups) {
  auto cfg = compileScenario(groups);
  auto e = runtime::Experiment::NewExperiment(cfg, false);
  runtime::runtime_internal::SetRunSeed(*e, 7);
  seedPopulation(*e->Store, *cfg, groups);
  if (!e->Run(kWarmup)) std::exit(1);
  EngineRun out;
  const int64_t steps0 = e->StepCount();
  std::vector<int64_t> cpu0;
  for (const auto& p : e->partitions) cpu0.push_back(p->cpuNanos);
  const int64_t a0 = allocations.load();
  const double c0 = cpuSeconds();
  const double t0 = now();
  if (!e->Run(kTurns)) std::exit(1);
  out.seconds = now() - t0;
  out.cpu = cpuSeconds() - c0;
  out.allocs = allocations.load() - a0;
  out.steps = e->StepCount() - steps0;
  out.peak = peakKiB();
  out.partitions = static_cast<int64_t>(e->partitions.size());
  for (size_t i = 0; i < e->partitions.size(); i++) {
    out.busiestCPU =
        std::max(out.busiestCPU, 1e-9 * static_cast<double>(e->partitions[i]->cpuNanos - cpu0[i]));
  }
  return out;
}

// The bytes of a store's columns: every cell of every row, the engine's own per-row cells
// (state, wake, entry turn, passive) included.
double columnBytes(const store::ArchetypeEntityStore& st, const model::Config& cfg) {
  double bytes = 0;
  for (size_t t = 0; t < cfg.StateMachines.size(); t++) {
    const store::Archetype* a = st.archetype(model::EntityTypeIdx(static_cast<int64_t>(t)));
    if (a == nullptr) continue;
    const model::StateMachine& m = a->Machine();
    const double row =
        static_cast<double>(m.IntCount * sizeof(int64_t) + m.FloatCount * sizeof(double) +
                            m.DimensionCount * sizeof(model::DimensionIdx)) +
        static_cast<double>(m.ReferenceSlots.size() * sizeof(EntityHandle) +
                            m.CollectionSlots.size() * sizeof(store::CollectionColumn::List)) +
        sizeof(int32_t) + 2 * sizeof(int64_t) + sizeof(bool);
    bytes += row * static_cast<double>(a->TotalCount());
  }
  return bytes;
}

// The same population in the store alone, never run: bosses and workers seeded from the
// same files, and one kid per boss with its reference and its place in the collection.
// Hands back its peak memory in KiB and the bytes of its columns.
std::vector<double> storeOnly() {
  auto cfg = compileScenario(1);
  auto st = store::ArchetypeEntityStore::FromConfig(cfg, false);
  seedPopulation(*st, *cfg, 1);
  (void)st->ActivatePending();
  const model::StateMachine& kid = *cfg->GetStateMachine("Kid0");
  const model::EntityTypeIdx boss = cfg->StateMachineIndex.at("Boss0");
  for (long long i = 0; i < kBosses; i++) {
    const EntityHandle b{boss, i};
    store::CreateOpts o;
    o.Refs = {b};
    auto k = st->CreateEntity(cfg.get(), kid, kid.InitState.get(), o);
    if (!k) std::exit(1);
    st->AppendToCollection(b, model::CollectionSlotIdx(0), k->Handle);
  }
  return {static_cast<double>(peakKiB()), columnBytes(*st, *cfg)};
}

// The hand-written loop: the same decisions over plain arrays.
struct LoopRun {
  double seconds = 0;
  int64_t steps = 0;
};

LoopRun runLoop() {
  const size_t n = static_cast<size_t>(kBosses);
  std::vector<int64_t> got(n, 0), kidN(n, 0), c(n, 0);
  std::vector<double> x(n, 0);
  std::vector<int32_t> d(n, 0);  // 0 empty, 1 busy, 2 idle
  std::vector<uint8_t> q(n, 0);  // worker state
  std::vector<uint32_t> order(2 * n);
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint32_t>(i);
  random::Rng rng(7);
  random::random_internal::ScopedSource src(&rng);
  auto draw = [] { return random::Float64(); };
  // One pick over a with-stay row of three columns, masked by two conditions.
  auto pick = [&](double r0, double r1, double r2, bool ok1, bool ok2) {
    double w0 = r0, w1 = ok1 ? r1 : 0, w2 = ok2 ? r2 : 0;
    const double s = w0 + w1 + w2;
    w0 /= s;
    w1 /= s;
    const double u = draw();
    if (u < w0) return 0;
    if (u < w0 + w1) return 1;
    return 2;
  };
  auto work = [&](size_t b, int64_t v) { got[b] += v >= 10 ? 2 : 1; };
  auto report = [&](size_t b) { got[b] += draw() < 0.5 ? 1 : 3; };
  int64_t steps = 0;
  const double t0 = now();
  for (int t = 0; t < kTurns; t++) {
    random::Shuffle(std::span<uint32_t>(order));
    for (uint32_t id : order) {
      steps++;
      if (id < n) {  // a boss
        if (draw() >= 0.9) kidN[id]++;
        continue;
      }
      const size_t w = id - n;
      switch (q[w]) {
        case 0:
          switch (pick(0.4, 0.3, 0.3, c[w] <= 1000000000, x[w] >= 0.0)) {
            case 1:
              c[w]++;
              q[w] = 1;
              break;
            case 2:
              x[w] += 0.5;
              work(w, c[w]);
              q[w] = 2;
              break;
          }
          break;
        case 1:
          switch (pick(0.5, 0.25, 0.25, d[w] != 1, true)) {
            case 1:
              d[w] = 1;
              q[w] = 2;
              break;
            case 2:
              report(w);
              q[w] = 3;
              break;
          }
          break;
        case 2:
          switch (pick(0.5, 0.25, 0.25, c[w] >= 0, true)) {
            case 1:
              q[w] = 3;
              break;
            case 2:
              q[w] = 0;
              break;
          }
          break;
        default:
          switch (pick(0.5, 0.25, 0.25, true, true)) {
            case 1:
              d[w] = 2;
              q[w] = 0;
              break;
            case 2:
              work(w, c[w]);
              q[w] = 1;
              break;
          }
          break;
      }
    }
  }
  LoopRun out;
  out.seconds = now() - t0;
  out.steps = steps;
  int64_t sum = 0;
  for (size_t i = 0; i < n; i++) sum += got[i] + kidN[i] + d[i];
  if (sum == 42) std::printf(" ");  // keeps the work observable
  return out;
}

// How random access alone scales on this machine: each of `threads` threads walks its own
// columns in a fresh random order every turn, reading and writing one cell of each of
// kCeilingColumns columns per step, the rows kCeilingAhead steps ahead prefetched, as the
// engine's loop does. The columns hold as many bytes as one group's store columns, so one
// thread's fit the last-level cache about as one group does, and eight threads' do not. It
// does no other work, so the ratio of its rates, 8 threads against 1, is how far a run whose
// time is all memory access scales here; only the work a step does besides waiting on
// memory lifts an engine above it. Hands back the slowest thread's seconds.
constexpr int kCeilingColumns = 8;
constexpr size_t kCeilingAhead = 8;
double runCeiling(int threads, double storeBytes) {
  const auto rows = static_cast<size_t>(storeBytes / (kCeilingColumns * sizeof(int64_t)));
  std::vector<double> secs(static_cast<size_t>(threads), 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++) {
    pool.emplace_back([&, t] {
      std::vector<std::vector<int64_t>> cols(kCeilingColumns, std::vector<int64_t>(rows, 1));
      std::vector<uint32_t> order(rows);
      for (size_t i = 0; i < rows; i++) order[i] = static_cast<uint32_t>(i);
      random::Rng rng(static_cast<uint64_t>(7 + t));
      random::random_internal::ScopedSource src(&rng);
      int64_t sum = 0;
      const double t0 = now();
      for (int turn = 0; turn < kTurns; turn++) {
        random::Shuffle(std::span<uint32_t>(order));
        for (size_t i = 0; i < rows; i++) {
          if (i + kCeilingAhead < rows) {
            for (auto& c : cols) __builtin_prefetch(&c[order[i + kCeilingAhead]], 1);
          }
          const uint32_t r = order[i];
          for (auto& c : cols) sum += ++c[r];
        }
      }
      secs[static_cast<size_t>(t)] = now() - t0;
      if (sum == 42) std::printf(" ");  // keeps the work observable
    });
  }
  for (auto& th : pool) th.join();
  return *std::max_element(secs.begin(), secs.end());
}

// Runs f in a child process and hands back the doubles it writes.
template <class F>
std::vector<double> inChild(F f, size_t count) {
  int fds[2];
  if (pipe(fds) != 0) std::exit(1);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::vector<double> v = f();
    const ssize_t w = write(fds[1], v.data(), v.size() * sizeof(double));
    (void)w;
    _exit(0);
  }
  close(fds[1]);
  std::vector<double> v(count, 0);
  size_t got = 0;
  while (got < count * sizeof(double)) {
    const ssize_t r =
        read(fds[0], reinterpret_cast<char*>(v.data()) + got, count * sizeof(double) - got);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (got != count * sizeof(double)) {
    std::fprintf(stderr, "engine_bench: a measurement failed\n");
    std::exit(1);
  }
  return v;
}

// The CPUs this process may run on.
std::vector<int> allowedCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> out;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; c++) {
      if (CPU_ISSET(c, &set)) out.push_back(c);
    }
  }
  if (out.empty()) out.push_back(0);
  return out;
}

// Holds the calling process to one CPU.
void pinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  (void)sched_setaffinity(0, sizeof(set), &set);
}

double freeHardwareThreads() {
  double load = 0;
  std::ifstream in("/proc/loadavg");
  in >> load;
  return static_cast<double>(std::thread::hardware_concurrency()) - load;
}

}  // namespace

int main(int argc, char** argv) {
  log::SetDefault(std::make_shared<log::Logger>(
      log::NewTextHandler(log::FdSink(2), log::HandlerOptions{.level = log::Level::kError})));
  // "--bosses=N" sets the bosses per group (for a profiler run).
  for (int i = 1; i < argc; i++) {
    if (std::strncmp(argv[i], "--bosses=", 9) == 0) kBosses = std::atoll(argv[i] + 9);
  }
  // The seed files of up to 8 groups, removed when the benchmark ends.
  char dirTemplate[] = "/tmp/engine_bench_seedsXXXXXX";
  if (mkdtemp(dirTemplate) == nullptr) {
    std::fprintf(stderr, "engine_bench: cannot make a seed directory\n");
    return 1;
  }
  seedDir = dirTemplate;
  struct RemoveSeeds {
    ~RemoveSeeds() {
      std::error_code ec;
      std::filesystem::remove_all(seedDir, ec);
    }
  } removeSeeds;
  if (!bench::WriteEngineSeedFiles(seedDir, 8, kBosses)) {
    std::fprintf(stderr, "engine_bench: cannot write the seed files\n");
    return 1;
  }
  // "--profile=N": runs only the engine on N groups in this process (for a profiler).
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--loop") == 0) {
      LoopRun r = runLoop();
      std::printf("tight loop: %lld steps in %.3f s\n", static_cast<long long>(r.steps), r.seconds);
      return 0;
    }
    if (std::strncmp(argv[i], "--profile=", 10) == 0) {
      EngineRun r = runEngine(std::atoi(argv[i] + 10));
      std::printf("%lld steps in %.3f s wall, %.3f s CPU, busiest thread %.3f s, peak %ld KiB\n",
                  static_cast<long long>(r.steps), r.seconds, r.cpu, r.busiestCPU, r.peak);
      return 0;
    }
  }

  const auto store = inChild(storeOnly, 2);
  auto engineChild = [](int groups, int cpu) {
    return inChild(
        [groups, cpu] {
          if (cpu >= 0) pinTo(cpu);
          EngineRun r = runEngine(groups);
          return std::vector<double>{r.seconds,        r.cpu,          double(r.steps),
                                     double(r.allocs), double(r.peak), double(r.partitions),
                                     r.busiestCPU};
        },
        7);
  };
  auto ceilingChild = [&store](int threads, int cpu) {
    return inChild(
        [threads, cpu, &store] {
          if (cpu >= 0) pinTo(cpu);
          return std::vector<double>{runCeiling(threads, store[1])};
        },
        1);
  };
  auto loopChild = [](int cpu) {
    return inChild(
        [cpu] {
          pinTo(cpu);
          LoopRun r = runLoop();
          return std::vector<double>{r.seconds, double(r.steps)};
        },
        2);
  };

  // Rounds of three runs: the engine on one group and the hand-written loop, both held to the
  // same CPU (a different one each round, the order alternating), then the engine on eight
  // groups. Each ratio is taken within its round and the median over the rounds reported:
  // the CPUs of this machine differ in speed from moment to moment, so a ratio of runs made
  // apart measures the machine as much as the engine.
  const std::vector<int> cpus = allowedCPUs();
  const double freeThreads = freeHardwareThreads();
  std::vector<double> tight, wall8, cpu8, ceiling;
  std::vector<double> one, eight;
  for (int k = 0; k < kRounds; k++) {
    const int cpu = cpus[static_cast<size_t>(k * 5 + 2) % cpus.size()];
    std::vector<double> e1, lp;
    if (k % 2 == 0) {
      e1 = engineChild(1, cpu);
      lp = loopChild(cpu);
    } else {
      lp = loopChild(cpu);
      e1 = engineChild(1, cpu);
    }
    const std::vector<double> e8 = engineChild(8, -1);
    ceiling.push_back(8 * ceilingChild(1, cpu)[0] / ceilingChild(8, -1)[0]);
    const double engineRate = e1[2] / e1[0];
    const double loopRate = lp[1] / lp[0];
    tight.push_back(engineRate / loopRate);
    wall8.push_back((e8[2] / e8[0]) / engineRate);
    // Steps over the busiest partition thread's own CPU seconds, 8 groups against 1.
    cpu8.push_back((e8[2] / e8[6]) / (e1[2] / e1[6]));
    std::printf(
        "round %d (CPU %d): engine, 1 group: %.0f steps in %.3f s (%.3f s on the partition "
        "thread's clock); tight loop: %.0f steps in %.3f s; engine, 8 groups (%.0f partitions): "
        "%.3f s wall, %.3f s CPU, busiest partition thread %.3f s; tight-loop %.2f, 8t/1t wall "
        "%.2f, per-thread CPU %.2f\n",
        k, cpu, e1[2], e1[0], e1[6], lp[1], lp[0], e8[5], e8[0], e8[1], e8[6], tight.back(),
        wall8.back(), cpu8.back());
    if (k == 0) {
      one = e1;
      eight = e8;
    }
  }
  std::printf("engine, 1 group: %.0f allocations over %.0f steps, peak %.0f KiB\n", one[3],
              one[2], one[4]);
  std::printf("engine, 8 groups: %.0f allocations, peak %.0f KiB\n", eight[3], eight[4]);
  std::printf("store only, same population: peak %.0f KiB, columns %.0f KiB\n", store[0],
              store[1] / 1024);

  const double wallRatio = bench::Median(wall8);
  const double cpuRatio = bench::Median(cpu8);
  const bool wallBasis = freeThreads >= 8;
  std::printf(
      "engine-8t/1t on wall time: %.2f; on per-thread CPU time: %.2f (medians of %d rounds); "
      "basis: %s (%.1f hardware threads free)\n",
      wallRatio, cpuRatio, kRounds, wallBasis ? "wall" : "per-thread CPU", freeThreads);

  std::printf(
      "random access alone: a bare loop of random cell reads and writes over the store's "
      "bytes per thread (%d columns, prefetched %zu steps ahead) scales 8t/1t %.2f on wall "
      "time (median of %d rounds)\n",
      kCeilingColumns, kCeilingAhead, bench::Median(ceiling), kRounds);
  std::printf("ratio engine/tight-loop: %.2f (goal >= 0.3)\n", bench::Median(tight));
  std::printf("ratio engine-8t/1t: %.2f (goal >= 6)\n", wallBasis ? wallRatio : cpuRatio);
  std::printf("ratio engine-allocations/step: %.4f (goal <= 0)\n", one[3] / one[2]);
  std::printf("ratio engine-memory/store-memory: %.2f (goal <= 1.2)\n", one[4] / store[0]);
  return 0;
}
