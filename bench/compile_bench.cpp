// Compiling a generated scenario of 10,000 lines, against parsing the same text into the YAML
// node tree alone. Both are measured in the same run; the last line printed is the ratio of
// their times per iteration. The run stops, failing, when the scenario does not compile
// without errors, so the ratio always measures a whole compile.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "bench/scenario.h"
#include "core/engine/compile/compile.h"
#include "core/engine/compile/load/capture.h"
#include "platform/text/text.h"
#include "platform/yaml/yaml.h"

namespace {

using fen::bench::GenerateScenario;

const std::string& Scenario() {
  static const std::string text = GenerateScenario(fen::bench::kScenarioLines);
  return text;
}

void BM_ParseNodeTree(benchmark::State& state) {
  const std::string& text = Scenario();
  for (auto _ : state) {
    auto doc = fen::yaml::Parse(text);
    if (!doc) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseNodeTree)->Unit(benchmark::kMillisecond);

// The same tree with verbatim scalars viewing the text instead of copying it.
void BM_ParseViewNodeTree(benchmark::State& state) {
  const std::string& text = Scenario();
  for (auto _ : state) {
    auto doc = fen::yaml::ParseView(text);
    if (!doc) state.SkipWithError(doc.error().Message().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseViewNodeTree)->Unit(benchmark::kMillisecond);

void BM_Compile(benchmark::State& state) {
  const std::string& text = Scenario();
  for (auto _ : state) {
    fen::compile::CompileResult r =
        fen::compile::Compile(fen::load::BytesSource{fen::load::NewSourceBuffer(text, "")});
    if (r.hasErrors) state.SkipWithError(r.Issues.front().String().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMillisecond);

// The console report, keeping the time per iteration of each benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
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

}  // namespace

int main(int argc, char** argv) {
  // --write_scenario=PATH writes the generated text (for whole-program measurements) and exits.
  constexpr std::string_view kWrite = "--write_scenario=";
  if (argc == 2 && std::string_view(argv[1]).starts_with(kWrite)) {
    const std::string path(std::string_view(argv[1]).substr(kWrite.size()));
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (f == nullptr) return 1;
    const bool ok = std::fwrite(Scenario().data(), 1, Scenario().size(), f) == Scenario().size();
    return std::fclose(f) == 0 && ok ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  int lines = 0;
  for (char c : Scenario()) lines += c == '\n';
  std::printf("scenario: %d lines, %zu bytes\n", lines, Scenario().size());
  // The benchmark means something only while the scenario is one the loader accepts whole.
  fen::compile::CompileResult once =
      fen::compile::Compile(fen::load::BytesSource{fen::load::NewSourceBuffer(Scenario(), "")});
  if (once.hasErrors || once.Config == nullptr) {
    std::fprintf(stderr, "the benchmark scenario does not compile:\n");
    for (const auto& i : once.Issues) std::fprintf(stderr, "  %s\n", i.String().c_str());
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto& s = reporter.seconds();
  auto parse = s.find("BM_ParseNodeTree");
  auto compile = s.find("BM_Compile");
  if (parse == s.end() || compile == s.end() || parse->second <= 0) return 1;
  std::printf("compile %.3f ms, parse node tree %.3f ms\n", compile->second * 1e3,
              parse->second * 1e3);
  std::printf("ratio compile/parse: %.2f (goal <= 3)\n", compile->second / parse->second);
  return 0;
}
