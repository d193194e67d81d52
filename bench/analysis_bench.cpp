// The static views of the 10,000-line generated scenario (the dump encoded into memory, the
// analysis report into memory, and the scalability prediction for 100 seeds and 100 turns
// with its text), against one compile of the same text, measured in the same run. A second
// case adds a seeded type that spawns the first of a chain of 200 types whose last one
// spawns itself, so the prediction's power sum runs every generation. (A true ring is a
// fatal spawn cycle, which the loader refuses.) The run stops, failing, when either scenario
// does not compile without errors.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "bench/scenario.h"
#include "core/engine/compile/compile.h"
#include "core/engine/compile/diagnostics/diagnostics.h"
#include "core/engine/compile/diagnostics/dump.h"
#include "core/engine/compile/load/capture.h"
#include "platform/text/text.h"

namespace {

using fen::bench::GenerateScenario;
namespace diagnostics = fen::diagnostics;

// Number of chained types. RingTypes adds one more, the seeded RingSeed, so the ring scenario has
// 201 types on top of the plain one.
constexpr int kRing = 200;

// Returns entries indented by two spaces with no parent key of their own. They are valid only when
// appended to text that ends inside the entity type mapping, which is how RingScenario uses them.
std::string RingTypes() {
  std::string out =
      "  RingSeed:\n"
      "    init_state: s\n"
      "    spawn: {seed: 5}\n"
      "    states:\n"
      "      s:\n"
      "        dwell: {dist: fixed, value: 1}\n"
      "        decision: first_valid_wins\n"
      "        events:\n"
      "          - name: make\n"
      "            actions:\n"
      "              - {type: new_entity, entity: Ring0, state: s}\n"
      "              - {type: transition, state: done}\n"
      "      done: {terminal: true}\n";
  // Each type names its successor: Ring0 creates Ring1 and Ring198 creates Ring199. For i = 199, i
  // + 1 is not below kRing, so Ring199 names itself and no undefined Ring200 is referenced.
  for (int i = 0; i < kRing; ++i) {
    out += fen::Sprintf(
        "  Ring%d:\n"
        "    init_state: s\n"
        "    states:\n"
        "      s:\n"
        "        dwell: {dist: fixed, value: 1}\n"
        "        decision: first_valid_wins\n"
        "        events:\n"
        "          - name: make\n"
        "            actions:\n"
        "              - {type: new_entity, entity: Ring%d, state: s}\n"
        "              - {type: transition, state: done}\n"
        "      done: {terminal: true}\n",
        i, i + 1 < kRing ? i + 1 : i);
  }
  return out;
}

// Generated on the first call and kept until exit, so every caller shares one string and a
// benchmark loop never pays for building it.
const std::string& Scenario() {
  static const std::string text = GenerateScenario(fen::bench::kScenarioLines);
  return text;
}

const std::string& RingScenario() {
  static const std::string text = Scenario() + RingTypes();
  return text;
}

// Compiles outside any timing. The returned pointer shares ownership, so the config outlives the
// local result; null means the issues have already gone to stderr.
std::shared_ptr<const fen::model::Config> CompileOrNull(const std::string& text) {
  fen::compile::CompileResult r =
      fen::compile::Compile(fen::load::BytesSource{fen::load::NewSourceBuffer(text, "")});
  if (r.hasErrors || r.Config == nullptr) {
    std::fprintf(stderr, "the benchmark scenario does not compile:\n");
    for (const auto& i : r.Issues) std::fprintf(stderr, "  %s\n", i.String().c_str());
    return nullptr;
  }
  return r.Config;
}

// Set in main before the benchmarks run. BM_Analyze and BM_AnalyzeRing dereference them unchecked,
// relying on main to return first if either is null.
std::shared_ptr<const fen::model::Config> g_plain;
std::shared_ptr<const fen::model::Config> g_ring;

// The source buffer is made and the result destroyed inside the loop, so both count towards the
// compile time that the analysis is divided by.
void Compile(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    fen::compile::CompileResult r =
        fen::compile::Compile(fen::load::BytesSource{fen::load::NewSourceBuffer(text, "")});
    if (r.hasErrors) state.SkipWithError(r.Issues.front().String().c_str());
    benchmark::DoNotOptimize(r);
  }
}

// The three strings are new in every iteration, so each pass pays for growing them from empty.
// Each is declared before the writer that is given its address, and so outlives it.
void Analyze(benchmark::State& state, const fen::model::Config& cfg) {
  for (auto _ : state) {
    std::string dump;
    diagnostics::StringTextWriter dw(&dump);
    if (!diagnostics::WriteDump(diagnostics::BuildDump(cfg), dw)) {
      state.SkipWithError("the dump failed");
    }
    std::string report;
    diagnostics::StringTextWriter rw(&report);
    diagnostics::BuildReport(cfg, rw);
    std::string prediction;
    diagnostics::StringTextWriter pw(&prediction);
    diagnostics::WriteScalabilityPrediction(pw,
                                            diagnostics::BuildScalabilityPrediction(cfg, 100, 100));
    benchmark::DoNotOptimize(dump);
    benchmark::DoNotOptimize(report);
    benchmark::DoNotOptimize(prediction);
  }
}

// main finds the timings by these function names as strings, so a renamed benchmark must be
// renamed there too.
void BM_Compile(benchmark::State& state) { Compile(state, Scenario()); }
void BM_Analyze(benchmark::State& state) { Analyze(state, *g_plain); }
void BM_CompileRing(benchmark::State& state) { Compile(state, RingScenario()); }
void BM_AnalyzeRing(benchmark::State& state) { Analyze(state, *g_ring); }
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Analyze)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompileRing)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyzeRing)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Keeps the timings while the base class still prints the usual table. Aggregates and failed
  // runs are skipped; with repetitions, the last one overwrites those before it.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        // The accumulated time covers all iterations, in seconds whatever the display unit: 0.5 s
        // over 100 iterations is stored as 0.005.
        seconds_[r.run_name.function_name] =
            r.real_accumulated_time / static_cast<double>(r.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& seconds() const { return seconds_; }

 private:
  std::map<std::string, double> seconds_;
};

// Returns false when either side has no timing, because it failed or was filtered out. The goal is
// only printed: 0.012 s over 0.008 s gives 1.50, and a ratio above 2 still returns true.
bool PrintRatio(const std::map<std::string, double>& s, const char* name, const char* num,
                const char* den) {
  auto n = s.find(num);
  auto d = s.find(den);
  if (n == s.end() || d == s.end() || d->second <= 0) return false;
  std::printf("%s %.3f ms, %s %.3f ms\n", num, n->second * 1e3, den, d->second * 1e3);
  std::printf("ratio %s: %.2f (goal <= 2)\n", name, n->second / d->second);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_plain = CompileOrNull(Scenario());
  g_ring = CompileOrNull(RingScenario());
  if (g_plain == nullptr || g_ring == nullptr) return 1;
  std::printf("scenario: %zu entity types; with the ring: %zu\n", g_plain->StateMachines.size(),
              g_ring->StateMachines.size());
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& s = reporter.seconds();
  // A missing first pair short-circuits the second, whose ratio is then not printed, and the exit
  // code is 1.
  const bool ok = PrintRatio(s, "analyze/compile", "BM_Analyze", "BM_Compile") &&
                  PrintRatio(s, "analyze-ring/compile", "BM_AnalyzeRing", "BM_CompileRing");
  return ok ? 0 : 1;
}
