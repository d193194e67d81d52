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

#include "core/engine/compile/compile.h"
#include "core/engine/compile/load/capture.h"
#include "platform/text/text.h"
#include "platform/yaml/yaml.h"

namespace {

constexpr int kWantLines = 10000;

// Every block of the scenario language: metadata, timing, the scheduling regime, taxonomies,
// an inline catalog, an asset album and a policy table; then pairs of entity types until the
// text has kWantLines lines. Each pair is a type of a few states (fields of every kind,
// dwell, guarded events, actions that update, transition, wake, send messages with typed
// payloads, update through a reference, create children bound to one another, walk and
// fold a collection; handlers with conditions, probability rows) and a passive child type
// whose states take their rows from the policy table and handle a message per state.
std::string GenerateScenario() {
  std::string out =
      "type: fenwold_scenario\n"
      "name: bench\n"
      "default_turns: 50\n"
      "metadata:\n"
      "  display_name: Generated scenario\n"
      "  tags: [bench, generated]\n"
      "timing:\n"
      "  turn_duration: 1h\n"
      "  start_time: \"2024-03-01T00:00:00Z\"\n"
      "scheduling: {clock: event, work: frame, update: sync, order: fixed, wake_queue: heap}\n"
      "taxonomy:\n"
      "  tier:\n"
      "    distribution: {low: 0.6, high: 0.4}\n"
      "catalog:\n"
      "  goods:\n"
      "    - {sku: G1, name: Widget, price: 2.5}\n"
      "    - {sku: G2, name: Gadget, price: 4}\n"
      "assets:\n"
      "  pics: {format: png, width: 64, height: 64, count: 10}\n"
      "policy_tables:\n"
      "  pace:\n"
      "    policies:\n"
      "      low: [[0.5, 0.5]]\n"
      "      high: {0: [0.2, 0.8], 5: [0.6, 0.4]}\n"
      "state_machines:\n";
  int lines = 0;
  for (char c : out) lines += c == '\n';
  for (int m = 0; lines < kWantLines; ++m) {
    std::string block = fen::Sprintf(
        "  Machine%d:\n"
        "    init_state: s0\n"
        "    spawn: {seed: 5}\n"
        "    reference:\n"
        "      - {name: peer, entity: Machine%d}\n"
        "    collections:\n"
        "      - {name: kids, entity: Child%d}\n"
        "    fields:\n"
        "      taxonomy:\n"
        "        - name: tier\n"
        "      catalog:\n"
        "        - {name: good, func: random, source: goods}\n"
        "      families:\n"
        "        - {name: stock, family: goods, init: 0}\n"
        "      counters:\n"
        "        - name: visits\n"
        "          init: 0\n"
        "        - name: kid_total\n"
        "      timestamp:\n"
        "        - {name: born, on: create}\n"
        "      measures:\n"
        "        - name: spend\n"
        "          init: 0.5\n"
        "      dimensions:\n"
        "        - name: mood\n"
        "          init: calm\n"
        "        - name: pic\n"
        "          func: asset\n"
        "          album: pics\n"
        "    messages_accepted:\n"
        "      - message: nudge\n"
        "        handlers:\n"
        "          - name: count\n"
        "            actions:\n"
        "              - type: update\n"
        "                field: visits\n"
        "                value_from_payload: amount\n"
        "    states:\n",
        m, m, m);
    for (int s = 0; s < 4; ++s) {
      block += fen::Sprintf(
          "      s%d:\n"
          "        description: state %d of machine %d\n"
          "        decision: probabilistic_with_stay\n"
          "        dwell: {dist: normal, mean: 3, stddev: 1, max: 9}\n"
          "        probabilities:\n"
          "          - [0.5, 0.3, 0.2]\n"
          "        events:\n"
          "          - name: advance\n"
          "            conditions:\n"
          "              - field: visits\n"
          "                operator: atLeast\n"
          "                value: %d\n"
          "              - field: tier\n"
          "                operator: is\n"
          "                value: high\n"
          "              - field: mood\n"
          "                operator: is_not\n"
          "                value: angry\n"
          "            actions:\n"
          "              - type: transition\n"
          "                state: s%d\n"
          "              - type: update\n"
          "                field: spend\n"
          "                value: {distribution: uniform, min: 0.5, max: 2}\n"
          "              - type: emit_message\n"
          "                target: peer\n"
          "                message: nudge\n"
          "                payload:\n"
          "                  amount: 1\n"
          "                  from: self.visits\n"
          "                  grade: {taxonomy: tier, value: low}\n"
          "          - name: linger\n"
          "            actions:\n"
          "              - type: update\n"
          "                field: visits\n"
          "                operator: add\n"
          "                value: 1\n"
          "              - type: set_next_wake\n"
          "                dwell: {dist: uniform, min: 1, max: 4}\n"
          "              - type: update_reference\n"
          "                target: peer\n"
          "                field: visits\n"
          "                operator: add\n"
          "                value: 1\n"
          "              - type: new_entity\n"
          "                entity: Child%d\n"
          "                state: c0\n"
          "                bind: first\n"
          "                references: {owner: self}\n"
          "              - type: new_entity\n"
          "                entity: Child%d\n"
          "                state: c0\n"
          "                references:\n"
          "                  owner: self\n"
          "                  sibling: {bound: first}\n"
          "              - type: for_each\n"
          "                collection: kids\n"
          "                message: ping\n"
          "              - type: aggregate\n"
          "                collection: kids\n"
          "                operator: sum\n"
          "                field: kid_total\n"
          "                child_field: size\n",
          s, s, m, s, (s + 1) % 4, m, m);
    }
    block += fen::Sprintf(
        "  Child%d:\n"
        "    passive: true\n"
        "    init_state: c0\n"
        "    reference:\n"
        "      - {name: owner, entity: Machine%d}\n"
        "      - {name: sibling, entity: Child%d}\n"
        "    fields:\n"
        "      taxonomy:\n"
        "        - name: tier\n"
        "          func: inherit\n"
        "      counters:\n"
        "        - name: size\n"
        "          init: 1\n"
        "    states:\n"
        "      c0:\n"
        "        policy_table: pace\n"
        "        policy_field: tier\n"
        "        events:\n"
        "          - name: grow\n"
        "            actions:\n"
        "              - {type: update, field: size, operator: add, value: 1}\n"
        "        messages_accepted:\n"
        "          - message: ping\n"
        "            handlers:\n"
        "              - name: finish\n"
        "                conditions:\n"
        "                  - {field: size, operator: atLeast, value: 3}\n"
        "                actions:\n"
        "                  - {type: transition, state: c1}\n"
        "      c1:\n"
        "        terminal: true\n",
        m, m, m);
    for (char c : block) lines += c == '\n';
    out += block;
  }
  return out;
}

const std::string& Scenario() {
  static const std::string text = GenerateScenario();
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
