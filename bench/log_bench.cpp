// A disabled debug record through the process-wide logger, on one thread and on eight in the
// same run. A disabled record must cost the same however many threads log at once: it reads
// one atomic that nobody writes, and touches no shared reference count or lock. Time per
// record is each thread's CPU time (contention on a shared line or lock burns CPU; a thread
// waiting for a core on a busy machine does not). The last line printed is the ratio of the
// time per record on eight threads to that on one.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "platform/log/log.h"

namespace {

class NullSink : public fen::log::Sink {
 public:
  fen::Status Write(std::string_view) override { return fen::Ok(); }
};

void BM_DisabledDebug(benchmark::State& state) {
  int64_t i = 0;
  for (auto _ : state) {
    fen::log::Debug("turn", "turn", i, "entity", "e-17");
    ++i;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledDebug)->Threads(1)->Threads(8);

// The console report, keeping each run's CPU time per record for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        // Both the CPU time and the iterations are summed over the threads.
        per_record_[r.threads] = r.cpu_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<int64_t, double>& per_record() const { return per_record_; }

 private:
  std::map<int64_t, double> per_record_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Records at info and above are written (to nowhere); debug records are disabled.
  fen::log::HandlerOptions options;
  options.level = fen::log::Level::kInfo;
  fen::log::SetDefault(std::make_shared<fen::log::Logger>(
      fen::log::NewTextHandler(std::make_shared<NullSink>(), options)));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& t = reporter.per_record();
  auto one = t.find(1);
  auto eight = t.find(8);
  if (one == t.end() || eight == t.end() || one->second <= 0) return 1;
  std::printf("disabled debug record: %.2f ns on 1 thread, %.2f ns on 8 threads\n",
              one->second * 1e9, eight->second * 1e9);
  std::printf("ratio log-disabled-8t/1t: %.2f (goal <= 1.5)\n", eight->second / one->second);
  return 0;
}
