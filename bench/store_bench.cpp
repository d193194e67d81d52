// The entity store against plain std::vector columns: create 10 million entities of a type
// with 4 integer, 2 float and 2 dimension columns, then one pass that reads and updates every
// row, in the flat and the segmented layout. Each variant runs in a child process of its own
// (best of three), so that its peak memory is its own.
//
// The last lines are
//   ratio store/vector-time: VALUE (goal <= 1.3)
//   ratio store-memory/column-bytes: VALUE (goal <= 1.2)
//   ratio snapshot-turn/memcpy: VALUE (goal <= 1.5)
//   ratio create/append: VALUE (goal <= 3)
// each the worse of the two layouts: the store's time over the vectors' time; the store's
// peak resident memory over the bytes of every column it keeps per row (fields, state,
// state index, next wake, entry turn, passive flag); and one turn's step snapshot and commit
// (after a first turn) over a memcpy of the bytes it copies into buffers kept across turns;
// and creating one entity of a type with a taxonomy draw, a conditional distribution, a
// catalog row with one of its attributes and an inherited field over a hand loop making the
// same draws from the same generator over the same running sums and appending to vectors.
// The pass must allocate nothing, and so must a snapshot turn after the first.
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
#include "platform/random/random.h"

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
  double snapSeconds = 0;  // one Snapshot + Commit turn, the best of kTurns
  double copySeconds = 0;  // one memcpy of the same bytes into kept buffers, the best of kTurns
  int64_t snapAllocations = 0;
};

constexpr int kTurns = 5;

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

// Snapshot turns of a full store against memcpy turns of the bytes they copy: the columns the
// snapshot copies (fields, state, next wake, entry turn) into buffers allocated and touched
// once before the timed turns.
Outcome RunSnapshots(bool segmented) {
  Outcome o;
  auto cfg = MakeConfig();
  const fen::model::StateMachine& type = *cfg->StateMachines[0];
  const fen::model::State* live = type.States[0].get();
  auto store = fen::store::ArchetypeEntityStore::FromConfig(cfg, segmented);
  for (int64_t r = 0; r < kRows; ++r) {
    if (!store->CreateEntity(nullptr, type, live, fen::store::CreateOpts{})) std::abort();
  }
  const fen::model::EntityTypeIdx types[] = {fen::model::EntityTypeIdx(0)};
  store->SnapshotPartition(types);
  store->CommitPartition(types);
  const int64_t a0 = allocations;
  o.snapSeconds = 1e9;
  for (int t = 0; t < kTurns; ++t) {
    const auto t0 = std::chrono::steady_clock::now();
    store->SnapshotPartition(types);
    store->CommitPartition(types);
    o.snapSeconds = std::min(o.snapSeconds, Since(t0));
  }
  o.snapAllocations = allocations - a0;

  const size_t widths[] = {8, 8, 8, 8, 8, 8, 4, 4, 8, 8, 8};  // fields, state, wake, entry
  std::vector<std::unique_ptr<char[]>> from, to;
  for (size_t w : widths) {
    from.emplace_back(new char[w * kRows]);
    to.emplace_back(new char[w * kRows]);
    std::memset(from.back().get(), 1, w * kRows);
    std::memset(to.back().get(), 0, w * kRows);
  }
  o.copySeconds = 1e9;
  for (int t = 0; t < kTurns; ++t) {
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t c = 0; c < from.size(); ++c) {
      std::memcpy(to[c].get(), from[c].get(), widths[c] * kRows);
    }
    o.copySeconds = std::min(o.copySeconds, Since(t0));
  }
  o.checksum = to[3][kRows - 1];
  return o;
}

constexpr int64_t kCreated = 1'000'000;

// Parent (one "tier" field) and Child: "tier" inherited from its parent, "segment" drawn from
// a distribution, "band" from the distribution under the drawn segment, "product" a catalog
// row and "price" its attribute.
std::shared_ptr<fen::model::Config> MakeCreateConfig() {
  using VT = fen::model::ValueTypeEnum;
  auto cfg = std::make_shared<fen::model::Config>();
  auto tax = [&](const char* name, const char* parent, std::vector<std::string> values) {
    fen::model::TaxonomyDefinition t;
    t.Name = name;
    t.Dependency = parent;
    t.Values = values;
    t.ValueOrder = values;
    for (size_t i = 0; i < values.size(); ++i) {
      t.ValueIndex[values[i]] = fen::model::ValueIdx(static_cast<int64_t>(i));
    }
    return t;
  };
  fen::model::TaxonomyDefinition segment = tax("segment", "", {"a", "b", "c", "d"});
  segment.Distribution = {{"a", 0.4}, {"b", 0.3}, {"c", 0.2}, {"d", 0.1}};
  fen::model::TaxonomyDefinition band = tax("band", "segment", {"lo", "mid", "hi"});
  for (const char* p : {"a", "b", "c", "d"}) {
    band.ConditionalDistributions[p] = {{"hi", 0.2}, {"lo", 0.5}, {"mid", 0.3}};
  }
  cfg->AddTaxonomy(segment);
  cfg->AddTaxonomy(band);
  cfg->TaxonomyOrder = {"segment", "band"};
  auto cat = std::make_shared<fen::model::Catalog>();
  cat->Name = "products";
  cat->AttrNames = {"sku", "price"};
  cat->AttrIndex = {{"sku", 0}, {"price", 1}};
  for (int i = 0; i < 50; ++i) {
    cat->Entries.push_back(
        fen::model::CatalogEntry{{fen::model::Scalar("p" + std::to_string(i)), 1.5 * i}});
  }
  cfg->Catalogs["products"] = cat;

  auto type = [&](const char* name) {
    auto m = std::make_shared<fen::model::StateMachine>();
    m->Name = name;
    auto s = std::make_shared<fen::model::State>();
    s->Name = "live";
    s->Index = fen::model::MachineStateIdx(0);
    m->States.push_back(s);
    m->StateIndex["live"] = fen::model::MachineStateIdx(0);
    m->InitState = s;
    return m;
  };
  auto field = [](fen::model::StateMachine& m, const char* name, VT vt, const char* func) {
    fen::model::Field f;
    f.Name = name;
    f.ValueType = vt;
    f.SetFunc(func);
    int64_t& count = vt == VT::kInt     ? m.IntCount
                     : vt == VT::kFloat ? m.FloatCount
                                        : m.DimensionCount;
    m.FieldIndex[f.Name] = FieldIdx(static_cast<int64_t>(m.Fields.size()));
    m.FieldMapping.push_back(fen::model::FieldSlot{vt, fen::model::SlotIdx(count++)});
    m.Fields.push_back(f);
    return &m.Fields.back();
  };
  auto parent = type("Parent");
  field(*parent, "ID", VT::kInt, "")->IsSystem = true;
  field(*parent, "tier", VT::kInt, "");
  auto child = type("Child");
  field(*child, "ID", VT::kInt, "")->IsSystem = true;
  field(*child, "tier", VT::kInt, "inherit");
  field(*child, "segment", VT::kInt, "random")->InitInt = -1;
  field(*child, "band", VT::kInt, "random")->InitInt = -1;
  fen::model::Field* product = field(*child, "product", VT::kInt, "random");
  product->CatalogName = "products";
  fen::model::Field* price = field(*child, "price", VT::kFloat, "from_catalog");
  price->CatalogName = "products";
  price->CatalogAttr = "price";
  child->References = {"parent"};
  child->ReferenceSlots = {{"parent", fen::model::EntityTypeIdx(0)}};
  child->ReferenceIndex = {{"parent", fen::model::ReferenceSlotIdx(0)}};
  cfg->StateMachines = {parent, child};
  cfg->StateMachineIndex = {{"Parent", fen::model::EntityTypeIdx(0)},
                            {"Child", fen::model::EntityTypeIdx(1)}};
  return cfg;
}

// kCreated children through the store (flat), then the hand loop; checks both drew alike.
Outcome RunCreate() {
  Outcome o;
  auto cfg = MakeCreateConfig();
  auto store = fen::store::ArchetypeEntityStore::FromConfig(cfg, false);
  const fen::model::StateMachine& parent = *cfg->StateMachines[0];
  const fen::model::StateMachine& child = *cfg->StateMachines[1];
  auto p = store->CreateEntity(cfg.get(), parent, parent.States[0].get(), {});
  if (!p) std::abort();
  p->View.SetInt(FieldIdx(1), 2);
  const fen::model::EntityHandle refs[] = {p->Handle};
  const fen::model::EntityTypeIdx childType(1);
  const fen::model::State* live = child.States[0].get();
  const auto t0 = std::chrono::steady_clock::now();
  const int64_t a0 = allocations;
  for (int64_t r = 0; r < kCreated; ++r) {
    if (!store->CreateEntity(cfg.get(), childType, live, refs, false, 0)) std::abort();
  }
  o.createAllocations = allocations - a0;
  o.seconds = Since(t0);

  // The hand loop: the same running sums, draws and appends.
  const fen::model::TaxonomyDefinition& segment = *cfg->TaxonomyAt(fen::model::TaxonomyIdx(0));
  const fen::model::TaxonomyDefinition& band = *cfg->TaxonomyAt(fen::model::TaxonomyIdx(1));
  const fen::model::Catalog& cat = *cfg->Catalogs.at("products");
  auto sums = [](const fen::model::CategoricalDistribution& d) {
    std::vector<std::pair<double, int64_t>> out;  // running sum, value index
    double sum = 0;
    for (const auto& [k, w] : d) {
      sum += w;
      out.emplace_back(sum, 0);
    }
    return out;
  };
  auto segSums = sums(segment.Distribution);
  std::vector<std::vector<std::pair<double, int64_t>>> bandSums;
  for (const auto& [k, d] : band.ConditionalDistributions) bandSums.push_back(sums(d));
  auto draw = [](const std::vector<std::pair<double, int64_t>>& s) {
    const double u = fen::random::Float64();
    for (size_t i = 0; i < s.size(); ++i) {
      if (u < s[i].first) return static_cast<int64_t>(i);
    }
    return static_cast<int64_t>(s.size()) - 1;
  };
  std::vector<int64_t> ids, tiers, segs, bands, products;
  std::vector<double> prices;
  std::vector<fen::model::EntityHandle> parents;
  const auto t1 = std::chrono::steady_clock::now();
  int64_t tierOfParent = 2;
  for (int64_t r = 0; r < kCreated; ++r) {
    ids.push_back(r + 1);
    parents.push_back(refs[0]);
    tiers.push_back(tierOfParent);
    const int64_t sg = draw(segSums);
    segs.push_back(sg);
    bands.push_back(draw(bandSums[static_cast<size_t>(sg)]));
    const int64_t pr = fen::random::IntN(static_cast<int64_t>(cat.Entries.size()));
    products.push_back(pr);
    prices.push_back(std::get<double>(cat.Entries[static_cast<size_t>(pr)].Attrs[1]));
  }
  o.copySeconds = Since(t1);
  const fen::store::ArchetypeView last =
      store->Access(fen::model::EntityHandle{childType, kCreated - 1});
  o.checksum = last.GetInt(FieldIdx(1)) + ids.back() + tiers.back() + segs.back() + bands.back() +
               products.back() + static_cast<int64_t>(prices.back()) +
               static_cast<int64_t>(parents.size());
  if (last.GetInt(FieldIdx(1)) != 2 || last.GetInt(FieldIdx(2)) < 0 ||
      last.GetInt(FieldIdx(3)) < 0) {
    std::abort();  // the plan did not inherit or draw
  }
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
                : variant == 6 ? RunCreate()
                : variant >= 4 ? RunSnapshots(variant == 5)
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
    best.snapSeconds = std::min(best.snapSeconds, o.snapSeconds);
    best.copySeconds = std::min(best.copySeconds, o.copySeconds);
    best.snapAllocations = std::max(best.snapAllocations, o.snapAllocations);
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
  const Outcome snapFlat = Best(4);
  const Outcome snapSeg = Best(5);
  const Outcome create = Best(6);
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
  const double turnFlat = snapFlat.snapSeconds / snapFlat.copySeconds;
  const double turnSeg = snapSeg.snapSeconds / snapSeg.copySeconds;
  std::printf("snapshot turn: flat %.4f s (memcpy %.4f s), segmented %.4f s (memcpy %.4f s); "
              "allocations after the first turn: flat %lld, segmented %lld\n",
              snapFlat.snapSeconds, snapFlat.copySeconds, snapSeg.snapSeconds,
              snapSeg.copySeconds, static_cast<long long>(snapFlat.snapAllocations),
              static_cast<long long>(snapSeg.snapAllocations));
  std::printf("create %lld entities: plan %.3f s (%lld allocations), hand loop %.3f s\n",
              static_cast<long long>(kCreated), create.seconds,
              static_cast<long long>(create.createAllocations), create.copySeconds);
  if (snapFlat.snapAllocations != 0 || snapSeg.snapAllocations != 0) {
    std::printf("FAIL: a snapshot turn after the first allocated\n");
    return 1;
  }
  std::printf("ratio store/vector-time: %.2f (goal <= 1.3)\n", std::max(timeFlat, timeSeg));
  std::printf("ratio store-memory/column-bytes: %.2f (goal <= 1.2)\n", std::max(memFlat, memSeg));
  std::printf("ratio snapshot-turn/memcpy: %.2f (goal <= 1.5)\n", std::max(turnFlat, turnSeg));
  std::printf("ratio create/append: %.2f (goal <= 3)\n", create.seconds / create.copySeconds);
  return 0;
}
