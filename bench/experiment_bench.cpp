// The facade's read paths against the plain work beneath them.
//
// read-instances/column-scan: one page of 100 entities with one field predicate, over
// 1,000,000 entities of one type, against a plain loop that reads and compares the same
// column for every row.
// read-events/line-count: an unfiltered page of the event log (256 MiB of entries) against
// counting the file's line feeds through the same read size.
//
// Each side runs several times, alternating; the best time of each counts. Times are the
// thread's CPU time, which the load of a shared machine does not inflate.
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/compile/compile.h"
#include "core/experiment/experiment.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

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

}  // namespace

int main() {
  log::HandlerOptions quiet;
  quiet.level = log::Level::kError;
  log::SetDefault(std::make_shared<log::Logger>(log::NewTextHandler(log::FdSink(2), quiet)));
  char tmpl[] = "/tmp/fen-experiment-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path dir = tmpl;

  compile::CompileResult c =
      compile::Compile(load::BytesSource{load::NewSourceBuffer(kScenario, "")});
  if (c.hasErrors || c.Config == nullptr) return 1;
  experiment::ExperimentOptions o;
  o.Config = c.Config;
  o.SeedCount = 1000000;
  o.ConfigDir = ".";
  o.NoSeedFiles = true;
  o.Root = dir.string();
  o.ScenarioID = "run";
  o.ExperimentID = "1";
  auto exp = experiment::Experiment::New(o);
  if (!exp) {
    std::fprintf(stderr, "experiment_bench: %s\n", exp.error().Message().c_str());
    return 1;
  }
  experiment::Experiment& e = **exp;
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
  const model::FieldIdx field = c.Config->StateMachines[0]->FieldIndex.at("n");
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
  {
    std::FILE* log = std::fopen(e.EventLogPath().c_str(), "wb");
    if (log == nullptr) return 1;
    std::string chunk;
    size_t written = 0;
    for (int64_t i = 0; written < (size_t{256} << 20); ++i) {
      chunk += Sprintf(
          R"({"partition":0,"turn":%d,"seq":%d,"entity_type":"Item","instance_id":"Item-%08d","action_type":"transition","event_name":"go","from_state":"idle","to_state":"idle"})"
          "\n",
          i / 1000, i + 1, i % 1000000);
      if (chunk.size() > (1 << 20)) {
        written += std::fwrite(chunk.data(), 1, chunk.size(), log);
        chunk.clear();
      }
    }
    std::fwrite(chunk.data(), 1, chunk.size(), log);
    std::fclose(log);
  }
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
  std::filesystem::remove_all(dir);
  if (entries != lines) {
    std::fprintf(stderr, "experiment_bench: %lld entries, %lld lines\n",
                 static_cast<long long>(entries), static_cast<long long>(lines));
    return 1;
  }
  std::printf("read-events: page %.4fs, line count %.4fs over %lld lines\n", read, count,
              static_cast<long long>(lines));
  std::printf("ratio read-events/line-count: %.2f (goal <= 1.5)\n", read / count);
  return 0;
}
