// A warmed-up turn allocates nothing: every operator new of the process is counted while one
// turn of the loop runs with stand-ins that allocate nothing themselves.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "core/engine/runtime/experiment.h"
#include "core/engine/runtime/testutil_test.h"

namespace {
// Raised by each call of the scalar operator new below and never reset; the test takes the
// difference of two loads, so whatever was allocated before the first load drops out.
std::atomic<int64_t> g_news{0};
}  // namespace

// malloc(0) may return null, which would be thrown here as bad_alloc, so a request for zero bytes
// asks for one.
void* operator new(size_t n) {
  g_news.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Goes through the scalar form, so an array allocation is counted once.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace fen::runtime {
namespace {

constexpr const char* kTypes = R"(
state_machines:
  Worker:
    init_state: busy
    fields:
      counters: [{name: n}]
      measures: [{name: amount, init: 1.5, history: 4}]
    states:
      busy:
        events: [{name: work}]
        probabilities: [[0.5, 0.5]]
        dwell: {dist: fixed, value: 1}
)";

// Each step writes a field, re-arms its wake and queues one delivery.
runtime_internal::Seams Quiet() {
  runtime_internal::Seams s;
  s.Step = [](Experiment& e, partitionRuntime& p, EntityHandle h, store::ArchetypeView v, bool,
              int64_t) {
    p.stepScratch.result.Reset();
    v.AddInt(v.GetMachine().FieldIndex.at("n"), 1);
    // Spreads the wakes over the next three turns: at turn 10, row 0 wakes at 11, row 1 at 12 and
    // row 2 at 13.
    const int64_t wake = p.turn + 1 + h.Row % 3;
    v.SetNextWake(wake);
    if (p.wakeQ) p.wakeQ->Push(h, wake);
    // The null message makes drainCascadeAll pop this envelope and skip it, so the queue is
    // exercised without any handler running.
    p.cascade->push(Envelope{h, 1, p.turn, nullptr});
    (void)e;
  };
  s.ArmDwell = [](Experiment&, partitionRuntime& p, store::Archetype& a, int64_t row,
                  const model::State*) {
    a.nextWakeColumn().Set(row, p.turn + 1);
    if (p.wakeQ) p.wakeQ->Push({a.Index(), row}, p.turn + 1);
    return true;
  };
  return s;
}

int64_t NewsInOneTurn(const std::string& scheduling, bool history) {
  // Without history the 12 characters of ", history: 4" are cut from the YAML. If that text
  // changes in kTypes, find returns npos and replace throws.
  const std::string text =
      scheduling +
      (history ? std::string(kTypes)
               : std::string(kTypes).replace(std::string(kTypes).find(", history: 4"), 12, ""));
  auto cfg = testutil::Compile(text);
  auto e = Experiment::NewExperiment(cfg, false);
  EXPECT_TRUE(e->SeedInstances("Worker", 500).has_value());
  testutil::SeamsScope seams(Quiet());
  partitionRuntime& p = *e->partitions[0];
  // The counter sees the loop's allocations: the first turn activates 500 entities.
  const int64_t first = g_news.load();
  EXPECT_TRUE(e->runPartitionLoop(p, 1, 0, nullptr).has_value());
  // Guards against an empty pass: a zero at the end would mean nothing if the counter did not see
  // this code at all.
  EXPECT_GT(g_news.load() - first, 0);
  // Wakes lie at most three turns ahead, so twenty turns take the rows through their wakes several
  // times and let reused buffers reach their full size.
  for (int i = 0; i < 20; i++) EXPECT_TRUE(e->runPartitionLoop(p, 1, 0, nullptr).has_value());
  const int64_t before = g_news.load();
  // The EXPECT_TRUE stands between the two loads, so its passing path must not allocate either.
  EXPECT_TRUE(e->runPartitionLoop(p, 1, 0, nullptr).has_value());
  return g_news.load() - before;
}

TEST(Allocation, AWarmedUpTurnAllocatesNothing) {
  EXPECT_EQ(NewsInOneTurn("", true), 0) << "tick, random order, histories";
  EXPECT_EQ(NewsInOneTurn("scheduling: {work: frame, order: fixed}\n", true), 0) << "frame";
  EXPECT_EQ(NewsInOneTurn("scheduling: {clock: event, work: event}\n", false), 0) << "event";
  EXPECT_EQ(NewsInOneTurn("scheduling: {update: sync}\n", true), 0) << "sync snapshot";
}

}  // namespace
}  // namespace fen::runtime
