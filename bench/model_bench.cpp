// The reads the engine's step loop makes of the compiled model, on 1 and on 8 threads over one
// shared Config: find the entity's type and state by index, test the conditions of the
// state's events, read the state's probability row, fill a reused step result that views the
// fired event's actions, and walk those actions (update, transition, emit, spawn) the way
// the engine dispatches them. Every thread keeps its own entity columns and step result, so
// nothing is written that another thread reads; the time per step of one thread on 8 threads
// should stay near its time alone.
//
// The last line is `ratio model-step-8t/1t: VALUE (goal <= 1.5)`: the CPU time per step of
// each thread with 8 threads over the CPU time per step with 1 (wall times are printed too).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/model/config.h"
#include "platform/text/text.h"

// Allocations made by this thread, to show that a step allocates nothing. The replaced
// operators pair malloc with free, which g++ cannot see through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
thread_local int64_t allocations = 0;

void* operator new(size_t n) {
  ++allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

namespace model = fen::model;

constexpr int kMachines = 4;
constexpr int kStates = 6;
constexpr int kEvents = 3;
constexpr int kFields = 8;
constexpr int kEntities = 512;  // per machine, per thread

model::Condition AtLeast(int64_t field, int64_t value) {
  model::Condition c;
  c.Field = model::FieldIdx{field};
  c.Operator = "atLeast";
  c.OpKind = model::CondOpOf(c.Operator);
  c.ValueType = model::ValueTypeEnum::kInt;
  c.IntValue = value;
  return c;
}

model::Action Update(int64_t field, const char* op, int64_t value) {
  model::Action a;
  a.Type = "update";
  a.Kind = model::ActionKindOf(a.Type);
  a.Field = model::FieldIdx{field};
  a.Operator = op;
  a.OpKind = model::UpdateOpOf(op);
  a.Value = model::Scalar(value);
  return a;
}

model::Action Transition(int64_t state) {
  model::Action a;
  a.Type = "transition";
  a.Kind = model::ActionKindOf(a.Type);
  a.StateIdx = model::MachineStateIdx(state);
  return a;
}

model::Action Emit(int64_t message) {
  model::Action a;
  a.Type = "emit_message";
  a.Kind = model::ActionKindOf(a.Type);
  a.MessageIdx = model::MessageIdx{message};
  a.TargetRefIdx = model::ReferenceSlotIdx(0);
  a.Payload = {model::PayloadValue{model::ValueTypeEnum::kInt, model::PayloadKindNumeric, 3, 0,
                                   model::kEmptyDimension}};
  return a;
}

model::Action Spawn(int64_t type) {
  model::Action a;
  a.Type = "new_entity";
  a.Kind = model::ActionKindOf(a.Type);
  a.EntityIdx = model::EntityTypeIdx(type);
  a.StateIdx = model::MachineStateIdx(0);
  return a;
}

// Machines of a few states, each with events guarded by conditions and carrying updates, a
// message, a spawn and a transition; probability rows with a stay column.
std::shared_ptr<const model::Config> BuildConfig() {
  auto cfg = std::make_shared<model::Config>();
  cfg->Name = "bench";
  cfg->MessageNames = {"ping", "pong"};
  for (int m = 0; m < kMachines; ++m) {
    auto sm = std::make_shared<model::StateMachine>();
    sm->Name = fen::Sprintf("Machine%d", m);
    for (int f = 0; f < kFields; ++f) {
      model::Field field;
      field.Name = fen::Sprintf("field_%d", f);
      sm->FieldIndex.emplace(field.Name, model::FieldIdx{f});
      sm->Fields.push_back(std::move(field));
    }
    sm->ReferenceSlots = {{"peer", model::EntityTypeIdx((m + 1) % kMachines)}};
    for (int s = 0; s < kStates; ++s) {
      auto st = std::make_shared<model::State>();
      st->Name = fen::Sprintf("s%d", s);
      st->Index = model::MachineStateIdx(s);
      st->EventSelectorKind = model::SelectorKind::kProbabilisticWithStay;
      for (int e = 0; e < kEvents; ++e) {
        model::Event ev;
        ev.Name = fen::Sprintf("event_%d", e);
        ev.Conditions = {AtLeast(e % kFields, e), AtLeast((e + 3) % kFields, 0)};
        ev.Actions = {Update(1, "add", 1), Update(2, "subtract", 1), Emit(e % 2),
                      e == 2 ? Spawn((m + 1) % kMachines) : Update(3, "set", e),
                      Transition((s + 1) % kStates)};
        st->Events.push_back(std::move(ev));
      }
      st->Probabilities.Rows.Append(std::vector<double>{0.4, 0.3, 0.2, 0.1});
      st->Probabilities.Rows.Append(std::vector<double>{0.1, 0.2, 0.3, 0.4});
      st->Probabilities.AgeKeys = {0, 10};
      sm->StateIndex.emplace(st->Name, model::MachineStateIdx(s));
      sm->States.push_back(std::move(st));
    }
    sm->InitState = sm->States.front();
    cfg->StateMachineIndex.emplace(sm->Name, model::EntityTypeIdx(m));
    cfg->StateMachines.push_back(std::move(sm));
  }
  return cfg;
}

const std::shared_ptr<const model::Config>& SharedConfig() {
  static const std::shared_ptr<const model::Config> cfg = BuildConfig();
  return cfg;
}

// One thread's entities: integer columns, state and age per row, per machine.
struct Entities {
  std::vector<std::vector<int64_t>> ints;   // [machine][row * kFields + field]
  std::vector<std::vector<int64_t>> state;  // [machine][row]
  std::vector<std::vector<int64_t>> age;
  Entities() : ints(kMachines), state(kMachines), age(kMachines) {
    for (int m = 0; m < kMachines; ++m) {
      ints[m].assign(static_cast<size_t>(kEntities * kFields), 1);
      state[m].assign(kEntities, 0);
      age[m].assign(kEntities, 0);
    }
  }
};

// One step of entity (m, row): the accesses the engine makes. Allocates nothing once the
// result's vectors have grown.
void Step(const model::Config& cfg, Entities& ents, int64_t m, int64_t row, uint64_t& draw,
          model::StepResult& out, int64_t& messages) {
  out.Reset();
  const model::StateMachine* sm = cfg.StateMachineAt(model::EntityTypeIdx(m));
  const model::State* st =
      sm->StateAt(model::MachineStateIdx(ents.state[m][static_cast<size_t>(row)]));
  if (st == nullptr) {
    out.Kind = model::OutcomeKind::kNoState;
    return;
  }
  out.FromState = st->Name;
  int64_t* cols = ents.ints[m].data() + row * kFields;

  // Which events pass their conditions.
  bool passed[kEvents] = {};
  bool any = false;
  for (size_t e = 0; e < st->Events.size() && e < kEvents; ++e) {
    bool ok = true;
    for (const model::Condition& c : st->Events[e].Conditions) {
      const int64_t v = cols[c.Field.value()];
      switch (c.OpKind) {
        case model::CondOp::kIs:
          ok = v == c.IntValue;
          break;
        case model::CondOp::kIsNot:
          ok = v != c.IntValue;
          break;
        case model::CondOp::kAtLeast:
          ok = v >= c.IntValue;
          break;
        case model::CondOp::kAtMost:
          ok = v <= c.IntValue;
          break;
        case model::CondOp::kOther:
          ok = false;
          break;
      }
      if (!ok) break;
    }
    passed[e] = ok;
    any = any || ok;
  }
  if (!any) {
    out.Kind = model::OutcomeKind::kStayAllFiltered;
    return;
  }

  // The probability row for the entity's age; column 0 is staying.
  auto [idx, probs] = st->Probabilities.RowForAge(ents.age[m][static_cast<size_t>(row)]++);
  draw = draw * 6364136223846793005ULL + 1442695040888963407ULL;
  double u = static_cast<double>(draw >> 11) * 0x1.0p-53;
  int64_t pick = -1;
  for (size_t col = 0; col < probs.size(); ++col) {
    u -= probs[col];
    if (u < 0) {
      pick = static_cast<int64_t>(col) - 1;
      break;
    }
  }
  if (pick < 0 || !passed[pick]) {
    out.Kind = model::OutcomeKind::kStay;
    return;
  }

  const model::Event& ev = st->Events[static_cast<size_t>(pick)];
  out.Kind = model::OutcomeKind::kEventFired;
  out.EventName = ev.Name;
  out.Actions = ev.Actions;
  for (size_t i = 0; i < out.Actions.size(); ++i) {
    const model::Action& a = out.Actions[i];
    switch (a.Kind) {
      case model::ActionKind::kUpdate: {
        const int64_t* lit = std::get_if<int64_t>(&a.Value);
        const int64_t v = lit != nullptr ? *lit : 0;
        int64_t& cell = cols[a.Field.value()];
        switch (a.OpKind) {
          case model::UpdateOp::kSet:
            cell = v;
            break;
          case model::UpdateOp::kAdd:
            cell += v;
            break;
          case model::UpdateOp::kSubtract:
            cell -= v;
            break;
          case model::UpdateOp::kOther:
            break;
        }
        out.Updates.push_back(model::ResolvedUpdate{static_cast<int64_t>(i),
                                                    sm->FieldAt(a.Field)->Name, a.Operator,
                                                    model::RunValue::Int(cell)});
        break;
      }
      case model::ActionKind::kTransition:
        ents.state[m][static_cast<size_t>(row)] = a.StateIdx.value();
        break;
      case model::ActionKind::kEmitMessage:
        messages += a.MessageIdx.value() + static_cast<int64_t>(a.Payload.size()) +
                    sm->ReferenceSlots[a.TargetRefIdx.pos()].EntityIdx.value();
        break;
      case model::ActionKind::kNewEntity:
        out.Spawned.push_back(model::EntityHandle{a.EntityIdx, row});
        break;
      default:
        break;
    }
  }
}

void BM_ModelStep(benchmark::State& state) {
  const std::shared_ptr<const model::Config>& cfg = SharedConfig();
  Entities ents;
  model::StepResult result;
  uint64_t draw = 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(state.thread_index() + 1);
  int64_t messages = 0;
  int64_t fired = 0;
  int64_t m = 0;
  int64_t row = 0;
  // One pass over every entity grows the result's vectors; after it nothing is allocated.
  for (int64_t i = 0; i < int64_t{kMachines} * kEntities; ++i) {
    Step(*cfg, ents, i / kEntities, i % kEntities, draw, result, messages);
  }
  const int64_t allocations_before = allocations;
  for (auto _ : state) {
    Step(*cfg, ents, m, row, draw, result, messages);
    fired += model::Fired(result.Kind) ? static_cast<int64_t>(result.Actions.size()) : 0;
    benchmark::DoNotOptimize(result);
    if (++row == kEntities) {
      row = 0;
      m = (m + 1) % kMachines;
    }
  }
  benchmark::DoNotOptimize(messages);
  if (allocations != allocations_before) state.SkipWithError("a step allocated");
  state.counters["fired_actions"] =
      benchmark::Counter(static_cast<double>(fired), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ModelStep)->Threads(1)->Threads(8)->UseRealTime();

// For comparison only: the shape the step result had before, which copied a shared_ptr per
// carried-out action (three here) into the result on every step, so that all threads
// touched the same reference counts.
void BM_SharedPtrCopyStep(benchmark::State& state) {
  static const std::vector<std::shared_ptr<const model::Action>> kActions = {
      std::make_shared<const model::Action>(Update(1, "add", 1)),
      std::make_shared<const model::Action>(Update(2, "subtract", 1)),
      std::make_shared<const model::Action>(Transition(1))};
  std::vector<std::shared_ptr<const model::Action>> carried;
  carried.reserve(kActions.size());
  for (auto _ : state) {
    carried.clear();
    for (const auto& a : kActions) carried.push_back(a);
    benchmark::DoNotOptimize(carried.data());
  }
}
BENCHMARK(BM_SharedPtrCopyStep)->Threads(1)->Threads(8)->UseRealTime();

// The console report, keeping each thread's time per step of each run for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
        // Iterations are counted over all threads, and so is CPU time (each thread's own
        // clock), so CPU time over iterations is one thread's CPU time per iteration. Real
        // time is one thread's wall time, over the iterations / threads that thread made.
        const double iterations = static_cast<double>(r.iterations);
        const std::pair<std::string, int64_t> key{r.run_name.function_name, r.threads};
        cpu_[key] = r.cpu_accumulated_time / iterations;
        real_[key] = r.real_accumulated_time / (iterations / static_cast<double>(r.threads));
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Each thread's CPU time per iteration of function `name` with `threads` threads; 0 when
  // absent.
  double CPU(const std::string& name, int64_t threads) const { return Find(cpu_, name, threads); }
  // The same in wall time, which also counts the time the thread waited for a core.
  double Real(const std::string& name, int64_t threads) const { return Find(real_, name, threads); }

 private:
  using Times = std::map<std::pair<std::string, int64_t>, double>;
  static double Find(const Times& t, const std::string& name, int64_t threads) {
    auto it = t.find({name, threads});
    return it == t.end() ? 0 : it->second;
  }
  Times cpu_;
  Times real_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::printf("sizeof: Action %zu, Condition %zu, StepResult %zu\n", sizeof(model::Action),
              sizeof(model::Condition), sizeof(model::StepResult));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  // The goal compares CPU time per step of one thread: contention for shared cache lines
  // costs CPU time, while waiting for a core on a busy machine does not.
  const double old1 = reporter.CPU("BM_SharedPtrCopyStep", 1);
  const double old8 = reporter.CPU("BM_SharedPtrCopyStep", 8);
  if (old1 > 0 && old8 > 0) {
    std::printf(
        "for comparison, shared_ptr copies per step: %.1f ns on 1 thread, %.1f ns per "
        "thread on 8 (%.1fx)\n",
        old1 * 1e9, old8 * 1e9, old8 / old1);
  }
  const double one = reporter.CPU("BM_ModelStep", 1);
  const double eight = reporter.CPU("BM_ModelStep", 8);
  if (one <= 0 || eight <= 0) return 0;
  std::printf(
      "model step: %.1f ns CPU per step on 1 thread, %.1f ns per thread on 8 "
      "(wall: %.1f ns, %.1f ns)\n",
      one * 1e9, eight * 1e9, reporter.Real("BM_ModelStep", 1) * 1e9,
      reporter.Real("BM_ModelStep", 8) * 1e9);
  std::printf("ratio model-step-8t/1t: %.2f (goal <= 1.5)\n", eight / one);
  return 0;
}
