// The entity store against plain std::vector columns: create 10 million entities of a type
// with 4 integer, 2 float and 2 dimension columns, then one pass that reads and updates every
// row, in the flat and the segmented layout. Each variant runs in a child process of its own
// (best of three), so that its peak memory is its own.
//
// The last two lines are
//   ratio store/vector-time: VALUE (goal <= 1.3)
//   ratio store-memory/column-bytes: VALUE (goal <= 1.2)
// each the worse of the two layouts: the store's time over the vectors' time, and the store's
// peak resident memory over the bytes of every column it keeps per row (fields, state,
// state index, next wake, entry turn, passive flag). The pass must allocate nothing.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/store.h"

extern "C" {
void* __libc_malloc(size_t) noexcept;
void* __libc_calloc(size_t, size_t) noexcept;
void* __libc_realloc(void*, size_t) noexcept;
}

namespace {

// Every allocation of the process, counted: malloc, calloc and realloc are replaced here and
// operator new goes through malloc.
int64_t allocations = 0;

}  // namespace

extern "C" void* malloc(size_t n) noexcept {
  ++allocations;
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) noexcept {
  ++allocations;
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) noexcept {
  ++allocations;
  return __libc_realloc(p, n);
}

namespace {

using fen::model::DimensionIdx;
using fen::model::FieldIdx;

constexpr int64_t kRows = 10'000'000;
constexpr int kRepeats = 3;

// Bytes per row of every column the store keeps for this type.
constexpr int64_t kRowBytes = 4 * 8 + 2 * 8 + 2 * 4  // fields
                              + 8                    // state
                              + 4                    // state index
                              + 8 + 8                // next wake, entry turn
                              + 1;                   // passive flag

std::shared_ptr<fen::model::Config> MakeConfig() {
  auto m = std::make_shared<fen::model::StateMachine>();
  m->Name = "Bench";
  auto add = [&](const char* name, fen::model::ValueTypeEnum vt, int64_t col, bool system) {
    fen::model::Field f;
    f.Name = name;
    f.ValueType = vt;
    f.IsSystem = system;
    m->FieldIndex[f.Name] = FieldIdx(static_cast<int64_t>(m->Fields.size()));
    m->Fields.push_back(f);
    m->FieldMapping.push_back(fen::model::FieldSlot{vt, fen::model::SlotIdx(col)});
  };
  using VT = fen::model::ValueTypeEnum;
  add("ID", VT::kInt, 0, true);
  add("TurnNumber", VT::kInt, 1, true);
  add("Age", VT::kInt, 2, true);
  add("visits", VT::kInt, 3, false);
  add("spend", VT::kFloat, 0, false);
  add("rate", VT::kFloat, 1, false);
  add("colour", VT::kDimension, 0, false);
  add("region", VT::kDimension, 1, false);
  m->IntCount = 4;
  m->FloatCount = 2;
  m->DimensionCount = 2;
  auto s = std::make_shared<fen::model::State>();
  s->Name = "live";
  s->Index = fen::model::MachineStateIdx(0);
  m->States.push_back(s);
  m->StateIndex["live"] = fen::model::MachineStateIdx(0);
  m->InitState = s;
  auto cfg = std::make_shared<fen::model::Config>();
  cfg->StateMachines.push_back(m);
  cfg->StateMachineIndex["Bench"] = fen::model::EntityTypeIdx(0);
  return cfg;
}

// Kilobytes of the process's resident set now, and at its highest.
int64_t StatusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::atoll(line.c_str() + n + 1);
  }
  return 0;
}

struct Outcome {
  double seconds = 0;
  int64_t peakBytes = 0;        // resident high-water mark above the start
  int64_t passAllocations = 0;  // allocations made by the read-and-update pass
  int64_t createAllocations = 0;
  int64_t checksum = 0;
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The baseline: one std::vector per column, appended to and then walked. With reserve, the
// columns are sized up front (shown for comparison; the store cannot know the count).
Outcome RunVectors(bool reserve) {
  Outcome o;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<int64_t> ints[4];
  std::vector<double> floats[2];
  std::vector<int32_t> dims[2];
  std::vector<const void*> states;
  std::vector<int32_t> stateIdx;
  std::vector<int64_t> wake, entry;
  std::vector<uint8_t> passive;
  if (reserve) {
    for (auto& c : ints) c.reserve(kRows);
    for (auto& c : floats) c.reserve(kRows);
    for (auto& c : dims) c.reserve(kRows);
    states.reserve(kRows);
    stateIdx.reserve(kRows);
    wake.reserve(kRows);
    entry.reserve(kRows);
    passive.reserve(kRows);
  }
  const int64_t a0 = allocations;
  static const int kState = 0;
  for (int64_t r = 0; r < kRows; ++r) {
    ints[0].push_back(r + 1);
    for (int c = 1; c < 4; ++c) ints[c].push_back(0);
    for (auto& f : floats) f.push_back(0.0);
    for (auto& d : dims) d.push_back(0);
    states.push_back(&kState);
    stateIdx.push_back(0);
    wake.push_back(0);
    entry.push_back(0);
    passive.push_back(0);
  }
  o.createAllocations = allocations - a0;
  const int64_t a1 = allocations;
  for (int64_t r = 0; r < kRows; ++r) {
    ints[3][r] = ints[3][r] + ints[0][r];
    ints[1][r] = ints[1][r] + 1;
    ints[2][r] = ints[2][r] + 2;
    floats[0][r] = floats[0][r] + 0.5;
    floats[1][r] = floats[1][r] * 1.5 + 1.0;
    dims[0][r] = dims[0][r] + 1;
    dims[1][r] = dims[1][r] + 2;
    wake[r] = wake[r] + 3;
  }
  o.passAllocations = allocations - a1;
  o.seconds = Since(t0);
  o.checksum = ints[3][kRows - 1] + static_cast<int64_t>(floats[1][kRows / 2]) + dims[1][7] +
               wake[9] + entry[3] + passive[5] + stateIdx[1];
  return o;
}

// The store: CreateEntity for every row, then ForEach with the view's readers and writers.
Outcome RunStore(bool segmented) {
  Outcome o;
  auto cfg = MakeConfig();
  const fen::model::StateMachine& type = *cfg->StateMachines[0];
  const fen::model::State* live = type.States[0].get();
  const auto t0 = std::chrono::steady_clock::now();
  auto store = fen::store::ArchetypeEntityStore::FromConfig(cfg, segmented);
  const int64_t a0 = allocations;
  for (int64_t r = 0; r < kRows; ++r) {
    auto made = store->CreateEntity(nullptr, type, live, fen::store::CreateOpts{});
    if (!made) std::abort();
  }
  o.createAllocations = allocations - a0;
  const FieldIdx id(0), turn(1), age(2), visits(3), spend(4), rate(5), colour(6), region(7);
  const int64_t a1 = allocations;
  store->ForEach("Bench", [&](fen::model::EntityHandle, fen::store::ArchetypeView v) {
    v.SetInt(visits, v.GetInt(visits) + v.GetInt(id));
    v.SetInt(turn, v.GetInt(turn) + 1);
    v.SetInt(age, v.GetInt(age) + 2);
    v.SetFloat(spend, v.GetFloat(spend) + 0.5);
    v.SetFloat(rate, v.GetFloat(rate) * 1.5 + 1.0);
    v.SetDimension(colour, DimensionIdx(v.GetDimension(colour).value() + 1));
    v.SetDimension(region, DimensionIdx(v.GetDimension(region).value() + 2));
    v.SetNextWake(v.GetNextWake() + 3);
  });
  o.passAllocations = allocations - a1;
  o.seconds = Since(t0);
  fen::store::ArchetypeView last =
      store->Access(fen::model::EntityHandle{fen::model::EntityTypeIdx(0), kRows - 1});
  o.checksum = last.GetInt(visits) + static_cast<int64_t>(last.GetFloat(rate)) +
               last.GetDimension(region).value() + last.GetNextWake();
  return o;
}

// Runs one variant in a child process and reads its outcome back through a pipe.
Outcome InChild(int variant) {
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  std::fflush(stdout);
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const int64_t startKB = StatusKB("VmRSS:");
    Outcome o = variant == 0   ? RunVectors(false)
                : variant == 3 ? RunVectors(true)
                               : RunStore(variant == 2);
    o.peakBytes = (StatusKB("VmHWM:") - startKB) * 1024;
    if (write(fds[1], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  Outcome o;
  if (read(fds[0], &o, sizeof o) != static_cast<ssize_t>(sizeof o)) std::abort();
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return o;
}

Outcome Best(int variant) {
  Outcome best = InChild(variant);
  for (int i = 1; i < kRepeats; ++i) {
    Outcome o = InChild(variant);
    if (o.seconds < best.seconds) best.seconds = o.seconds;
    best.peakBytes = std::max(best.peakBytes, o.peakBytes);
  }
  return best;
}

}  // namespace

int main() {
  const double columnMB = static_cast<double>(kRows * kRowBytes) / (1 << 20);
  const Outcome vec = Best(0);
  const Outcome flat = Best(1);
  const Outcome seg = Best(2);
  const Outcome reserved = Best(3);
  std::printf("rows %lld, column bytes %.1f MiB\n", static_cast<long long>(kRows), columnMB);
  auto show = [&](const char* name, const Outcome& o) {
    std::printf("%-10s %.3f s  peak %.1f MiB  allocations: create %lld, pass %lld\n", name,
                o.seconds, static_cast<double>(o.peakBytes) / (1 << 20),
                static_cast<long long>(o.createAllocations),
                static_cast<long long>(o.passAllocations));
  };
  show("vector", vec);
  show("flat", flat);
  show("segmented", seg);
  show("reserved", reserved);
  if (flat.passAllocations != 0 || seg.passAllocations != 0) {
    std::printf("FAIL: the read-and-update pass allocated\n");
    return 1;
  }
  if (flat.checksum != seg.checksum) {
    std::printf("FAIL: the layouts disagree\n");
    return 1;
  }
  const double columnBytes = static_cast<double>(kRows * kRowBytes);
  const double timeFlat = flat.seconds / vec.seconds;
  const double timeSeg = seg.seconds / vec.seconds;
  const double memFlat = static_cast<double>(flat.peakBytes) / columnBytes;
  const double memSeg = static_cast<double>(seg.peakBytes) / columnBytes;
  std::printf("flat: time %.2f, memory %.2f; segmented: time %.2f, memory %.2f\n", timeFlat,
              memFlat, timeSeg, memSeg);
  std::printf("against reserved vectors: flat %.2f, segmented %.2f\n",
              flat.seconds / reserved.seconds, seg.seconds / reserved.seconds);
  std::printf("ratio store/vector-time: %.2f (goal <= 1.3)\n", std::max(timeFlat, timeSeg));
  std::printf("ratio store-memory/column-bytes: %.2f (goal <= 1.2)\n", std::max(memFlat, memSeg));
  return 0;
}
