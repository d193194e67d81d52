// Checkpoint archives of an engine experiment through the facade, against the store-level
// work they are made of, in the same run and file system: the store checkpoint's 10 million
// entities (Account 1 M rows with a collection of 9 handles, Order 9 M rows with a
// reference), both stepped, as a flat experiment and as a flushing one (half of Order's
// segments retired, with 64 MB of retired Parquet carried), under the tick clock and under
// the event clock with every row waking later.
//
//   persist: Persist (staging, store files, scheduling state, retired copies, metadata, zip,
//            fsync, rename) against the layout's writer, the copy of the retired files,
//            ZipDir and one fsync of the same store;
//   load:    LoadCheckpoint into a fresh facade (extraction, store read, engine assembly,
//            scheduling state, wake heaps or worklists, handle checks) against UnzipToDir and
//            the layout's reader;
//   memory:  the peak resident growth of a child process that only loads, over the store's
//            live column bytes.
//
// Each ratio is the median, over five pairs of persists or nine of loads (each pair
// alternating which side goes first), of a side's wall time over its baseline's in the same
// pair, so that a load that changes between pairs cancels out; processor times are printed
// beside. Before every side the other side's leftovers that would tilt it are released
// untimed: the baseline's store files after a write (the facade removes its staging
// directory itself, inside its time), the other side's restored store and extracted files
// before a load. Otherwise the side that goes second meets a page cache and free memory the
// first has just taken, and on a machine whose fresh pages are slow to fault in, that alone
// costs the second side a second or more.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/checkpoint_store.h"
#include "bench/pairs.h"
#include "core/engine/store/checkpoint/checkpoint.h"
#include "core/engine/store/testutil_test.h"
#include "core/experiment/experiment.h"
#include "data/filesystem/fsutil/fsutil.h"
#include "platform/random/random.h"

namespace {

using namespace fen;
using model::EntityHandle;
namespace fs = std::filesystem;

// Pairs of runs: a load is short and its extraction's time varies the most.
constexpr int kPersistRuns = 5;
constexpr int kLoadRuns = 9;
constexpr int64_t kRetiredBytes = 32 << 20;  // per file, two files

using bench::HighWaterKB;
using bench::Interleave;
using bench::LiveColumnBytes;
using bench::Measure;
using bench::Median;
using bench::Pairs;
using bench::Time;

std::shared_ptr<model::Config> MakeConfig(bool eventClock) {
  auto cfg = bench::MakeCheckpointConfig();
  cfg->Stepped = {true, true};
  // Both types in one partition, as their reference and collection make the planner do.
  cfg->Plan.Partitions = {{model::EntityTypeIdx(0), model::EntityTypeIdx(1)}};
  cfg->Plan.SeedTypes = {"Account", "Order"};  // seeded with a count of 0: filled by hand
  if (eventClock) {
    cfg->Regime.Clock = model::ClockMode::kEvent;
    cfg->Regime.Work = model::WorkMode::kEvent;
  }
  return cfg;
}



experiment::ExperimentOptions Options(std::shared_ptr<model::Config> cfg, const std::string& root,
                                      bool flush) {
  experiment::ExperimentOptions o;
  o.Config = std::move(cfg);
  o.NoSeedFiles = true;
  o.Root = root;
  o.ScenarioID = "bench";
  o.ExperimentID = "1";
  o.ScenarioName = "bench";
  o.Flush = flush;
  return o;
}

void CopyFile(const std::string& src, const std::string& dst) {
  std::ifstream in(src, std::ios::binary);
  std::ofstream out(dst, std::ios::binary | std::ios::trunc);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    out.write(buf.data(), in.gcount());
  }
}

void SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) std::abort();
  (void)::fsync(fd);
  ::close(fd);
}


// The child: a fresh facade loads the checkpoint; prints the peak resident growth in KB.
int LoadOnly(const std::string& root, const std::string& id, bool flush, bool eventClock) {
  auto e = experiment::Experiment::New(Options(MakeConfig(eventClock), root, flush));
  if (!e) return 1;
  const long before = HighWaterKB();
  if (fen::Status st = (*e)->LoadCheckpoint(id); !st) {
    std::fprintf(stderr, "load failed: %s\n", st.error().Message().c_str());
    return 1;
  }
  std::printf("%ld\n", HighWaterKB() - before);
  return 0;
}

double ChildPeakBytes(const std::string& root, const std::string& id, bool flush, bool event) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    ::execl("/proc/self/exe", "checkpoint_persist_bench", "--load", root.c_str(), id.c_str(),
            flush ? "1" : "0", event ? "1" : "0", nullptr);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) return -1;
  return std::stod(out) * 1024.0;
}

int RunOne(const std::string& base, bool flush, bool eventClock) {
  const std::string layout = flush ? "flushing" : "flat";
  const std::string clock = eventClock ? "event" : "tick";
  const std::string name = layout + "-" + clock;
  const std::string root = base + "/" + name;
  fs::create_directories(root);
  // Staging directories go beside the baseline's files, on the same file system.
  setenv("TMPDIR", root.c_str(), 1);

  auto cfg = MakeConfig(eventClock);
  auto made = experiment::Experiment::New(Options(cfg, root, flush));
  if (!made) {
    std::fprintf(stderr, "new: %s\n", made.error().Message().c_str());
    return 1;
  }
  std::unique_ptr<experiment::Experiment> e = std::move(*made);
  bench::FillCheckpointStore(e->Store(), *cfg, flush, /*wakes=*/true);
  {
    fs::create_directories(e->Dir());
    std::ofstream(e->Dir() + "/bench.yaml") << "type: fenwold_scenario\nname: bench\n";
  }
  std::vector<std::string> retired;
  if (flush) {
    // Retired Parquet pages are compressed: bytes of high entropy.
    fs::create_directories(root + "/flushed");
    random::Rng rng(7);
    for (const char* f : {"t0000000_order.parquet", "t0000001_order.parquet"}) {
      std::vector<uint64_t> words(static_cast<size_t>(kRetiredBytes / 8));
      for (uint64_t& w : words) w = rng.Uint64();
      retired.push_back(root + "/flushed/" + f);
      std::ofstream(retired.back(), std::ios::binary)
          .write(reinterpret_cast<const char*>(words.data()), kRetiredBytes);
    }
    e->Sim().SetCarriedRetiredPaths(retired);
  }
  const double live = LiveColumnBytes(e->Store());

  // --- persist ---
  const std::string baseDir = root + "/baseline", baseZip = root + "/baseline.zip";
  Pairs persistRuns;
  std::string lastID;
  Error err;
  const bool persisted = Interleave(
      [&] {
        fs::remove_all(baseDir);
        fs::remove(baseZip);
        fs::remove_all(e->Dir() + "/checkpoints");
      },
      // The baseline's store files stay where it wrote them; Persist removes its staging
      // directory before it returns.
      [&] { fs::remove_all(baseDir); },
      [&] {
        auto r = e->Persist();
        if (!r) {
          err = r.error();
          return false;
        }
        lastID = r->CheckpointID;
        return true;
      },
      [&] {
        Status st = flush ? store::checkpoint::WriteSegmented(&e->Store(), cfg.get(), baseDir)
                          : store::checkpoint::Write(&e->Store(), cfg.get(), baseDir);
        if (!st) std::abort();
        if (flush) {
          fs::create_directories(baseDir + "/retired");
          for (const std::string& p : retired) {
            CopyFile(p, baseDir + "/retired/" + fs::path(p).filename().string());
          }
        }
        if (!fsutil::ZipDir(baseDir, baseZip)) std::abort();
        SyncFile(baseZip);
      },
      persistRuns, kPersistRuns);
  if (!persisted) {
    std::fprintf(stderr, "persist failed: %s\n", err.Message().c_str());
    return 1;
  }

  // --- load ---
  const std::string unzipped = root + "/unzipped";
  auto fresh = experiment::Experiment::New(Options(MakeConfig(eventClock), root, flush));
  if (!fresh) return 1;
  Pairs loadRuns;
  Result<std::unique_ptr<store::EntityStore>> back = Fail(NewError("not run"));
  const bool loaded = Interleave(
      [] {},
      [&] {
        back = Fail(NewError("released"));
        fs::remove_all(unzipped);
        fs::remove_all(e->Dir() + "/checkpoints/" + lastID);
        // The last load's restored engine or store and its extracted files go before each
        // side.
        auto again = experiment::Experiment::New(Options(MakeConfig(eventClock), root, flush));
        if (again) fresh = std::move(again);
      },
      [&] {
        fen::Status st = (*fresh)->LoadCheckpoint(lastID);
        if (!st) err = st.error();
        return static_cast<bool>(st);
      },
      [&] {
        if (!fsutil::UnzipToDir(baseZip, unzipped)) std::abort();
        back = flush ? store::checkpoint::ReadSegmented(unzipped, cfg)
                     : store::checkpoint::Read(unzipped, cfg);
        if (!back) std::abort();
      },
      loadRuns, kLoadRuns);
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", err.Message().c_str());
    return 1;
  }
  back = Fail(NewError("released"));
  fresh = Fail(NewError("released"));
  fs::remove_all(e->Dir() + "/checkpoints/" + lastID);
  const double peak = ChildPeakBytes(root, lastID, flush, eventClock);

  std::printf(
      "%s (medians of %d and %d pairs): persist %.3f s wall %.3f s cpu (write+zip %.3f s "
      "wall %.3f s cpu, cpu ratio %.2f), load %.3f s wall %.3f s cpu (unzip+read %.3f s wall "
      "%.3f s cpu, cpu ratio %.2f), live columns %.0f MB, load peak growth %.0f MB\n",
      name.c_str(), kPersistRuns, kLoadRuns, persistRuns.Wall(false), persistRuns.Cpu(false),
      persistRuns.Wall(true), persistRuns.Cpu(true), persistRuns.CpuRatio(), loadRuns.Wall(false),
      loadRuns.Cpu(false), loadRuns.Wall(true), loadRuns.Cpu(true), loadRuns.CpuRatio(),
      live / 1e6, peak / 1e6);
  std::printf("ratio persist-%s/write+zip: %.2f (goal <= 1.1)\n", name.c_str(),
              persistRuns.WallRatio());
  std::printf("ratio load-%s/unzip+read: %.2f (goal <= 1.2)\n", name.c_str(), loadRuns.WallRatio());
  std::printf("ratio load-peak-memory-%s/column-bytes: %.2f (goal <= 1.35)\n", name.c_str(),
              peak / live);
  std::fflush(stdout);
  e.reset();
  fs::remove_all(root);
  return 0;
}

int Run(int only = -1) {
  const std::string base =
      fs::temp_directory_path() / ("checkpoint_persist_bench_" + std::to_string(::getpid()));
  fs::create_directories(base);
  const char* oldTmp = getenv("TMPDIR");
  const std::string keep = oldTmp ? oldTmp : "";
  int rc = 0;
  for (bool flush : {false, true}) {
    for (bool event : {false, true}) {
      const int combo = (flush ? 2 : 0) + (event ? 1 : 0);
      if (only >= 0 && combo != only) continue;
      if (RunOne(base, flush, event) != 0) rc = 1;
    }
  }
  if (keep.empty()) {
    unsetenv("TMPDIR");
  } else {
    setenv("TMPDIR", keep.c_str(), 1);
  }
  fs::remove_all(base);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "--load") == 0) {
    return LoadOnly(argv[2], argv[3], std::strcmp(argv[4], "1") == 0,
                    std::strcmp(argv[5], "1") == 0);
  }
  // "--only N": one combination (0 flat-tick, 1 flat-event, 2 flushing-tick, 3 flushing-event).
  if (argc == 3 && std::strcmp(argv[1], "--only") == 0) return Run(std::atoi(argv[2]));
  benchmark::Initialize(&argc, argv);
  return Run();
}
