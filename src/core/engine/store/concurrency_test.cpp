// Partitions driving one store at once, each on its own thread and touching only its own
// types, as the engine does: creating, activating (also early, which repoints handles),
// snapshotting, stepping and committing, while another partition retires full passive
// segments. Run under ThreadSanitizer by `make tsan`; the counts checked at the end show that
// no partition saw another's writes.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/engine/store/store.h"
#include "core/engine/store/testutil_test.h"

namespace fen::store {
namespace {

using model::EntityHandle;
using testutil::F;
using testutil::MakeConfig;
using testutil::MakeStore;
using testutil::TypeBuilder;

constexpr int kPartitions = 3;
constexpr int kTurns = 40;
constexpr int kParents = 50;

struct Layout {
  std::shared_ptr<model::Config> cfg;
  std::vector<std::vector<model::EntityTypeIdx>> partitions;  // parent, child; the last: log
};

// Per partition p: Parent (2p) with a collection of Child (2p + 1), which refers back to it.
// The last type, Log, belongs to a partition of its own and is passive on entry.
Layout MakeLayout() {
  std::vector<std::shared_ptr<model::StateMachine>> types;
  Layout l;
  for (int p = 0; p < kPartitions; ++p) {
    const int64_t parent = 2 * p, child = 2 * p + 1;
    types.push_back(TypeBuilder("Parent" + std::to_string(p))
                        .Int("spawned")
                        .Float("sum")
                        .Coll("kids", child)
                        .State("live")
                        .Build());
    types.push_back(TypeBuilder("Child" + std::to_string(p))
                        .Int("n")
                        .Ref("parent", parent)
                        .State("live")
                        .Build());
    l.partitions.push_back({model::EntityTypeIdx(parent), model::EntityTypeIdx(child)});
  }
  const int64_t log = static_cast<int64_t>(types.size());
  types.push_back(TypeBuilder("Log").Int("seq").State("done", true).Build());
  l.partitions.push_back({model::EntityTypeIdx(log)});
  l.cfg = MakeConfig(std::move(types));
  return l;
}

void RunPartition(ArchetypeEntityStore& store, const model::Config& cfg,
                  const std::vector<model::EntityTypeIdx>& types) {
  const model::StateMachine& parent = *cfg.StateMachines[types[0].pos()];
  const model::StateMachine& child = *cfg.StateMachines[types[1].pos()];
  const model::State* live = parent.States[0].get();
  const model::State* childLive = child.States[0].get();
  for (int i = 0; i < kParents; ++i) {
    (void)store.CreateEntity(&cfg, parent, live, CreateOpts{{}, true, 0});
  }
  const model::FieldIdx spawned = F(parent, "spawned");
  const model::FieldIdx sum = F(parent, "sum");
  const model::FieldIdx n = F(child, "n");
  for (int turn = 0; turn < kTurns; ++turn) {
    store.archetype(types[0])->SetCurrentTurn(turn);
    store.ActivatePendingPartition(types);
    store.SnapshotPartition(types);
    store.ForEach(parent.Name, [&](EntityHandle h, ArchetypeView v) {
      v.SetInt(spawned, v.GetInt(spawned) + 1);
      v.AddFloat(sum, 0.5);
      // One child pending until next turn, one activated at once (moving a pending row and
      // repointing the handles that named it).
      (void)store.CreateEntity(&cfg, child, childLive, CreateOpts{{h}, true, 0});
      auto made = store.CreateEntity(&cfg, child, childLive, CreateOpts{{h}, true, 0});
      SpawnActivation act = store.ActivateSpawnedRow(made->Handle);
      store.AppendToCollection(h, model::CollectionSlotIdx(0), act.Activated);
      store.Access(act.Activated).SetInt(n, turn);
    });
    store.ForEach(child.Name, [&](EntityHandle, ArchetypeView v) { (void)v.GetInt(n); });
    store.CommitPartition(types);
  }
}

// Fills and retires whole passive segments of the log type while the others run.
void RunRetirement(ArchetypeEntityStore& store, const model::Config& cfg, int64_t log,
                   int64_t segments) {
  const model::StateMachine& type = *cfg.StateMachines[static_cast<size_t>(log)];
  const model::State* done = type.States[0].get();
  std::vector<model::EntityTypeIdx> types{model::EntityTypeIdx(log)};
  Archetype* a = store.archetype(model::EntityTypeIdx(log));
  for (int64_t s = 0; s < segments; ++s) {
    for (int64_t i = 0; i < kSegSize; ++i) {
      (void)store.CreateEntity(nullptr, type, done, CreateOpts{{}, true, 0});
    }
    store.ActivatePendingPartition(types);
    store.SnapshotPartition(types);
    store.CommitPartition(types);
    if (a->SegmentFlushable(s)) {
      auto ids = a->RangeInts(a->columnOf(F(type, "ID")), s * kSegSize, (s + 1) * kSegSize);
      (void)ids;
      a->DropSegment(s);
    }
  }
}

class ConcurrencyTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Layouts, ConcurrencyTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "segmented" : "flat"; });

TEST_P(ConcurrencyTest, PartitionsWorkTheirOwnTypesAtOnce) {
  const bool segmented = GetParam();
  Layout l = MakeLayout();
  auto store = MakeStore(l.cfg, segmented);
  const int64_t log = l.partitions.back()[0].value();
  const int64_t logSegments = 3;
  {
    std::vector<std::jthread> threads;
    for (int p = 0; p < kPartitions; ++p) {
      threads.emplace_back(
          [&, p] { RunPartition(*store, *l.cfg, l.partitions[static_cast<size_t>(p)]); });
    }
    threads.emplace_back([&] {
      if (segmented) {
        RunRetirement(*store, *l.cfg, log, logSegments);
      } else {
        for (int64_t i = 0; i < 1000; ++i) {
          (void)store->CreateEntity(nullptr, *l.cfg->StateMachines[static_cast<size_t>(log)],
                                    nullptr, CreateOpts{});
        }
      }
    });
  }
  for (int p = 0; p < kPartitions; ++p) {
    const int64_t parent = 2 * p, child = 2 * p + 1;
    Archetype* pa = store->archetype(model::EntityTypeIdx(parent));
    Archetype* ca = store->archetype(model::EntityTypeIdx(child));
    EXPECT_EQ(pa->ActiveCount(), kParents);
    EXPECT_EQ(ca->TotalCount(), int64_t{2} * kParents * kTurns);
    EXPECT_EQ(ca->NextID(), int64_t{2} * kParents * kTurns);
    const model::FieldIdx spawned = F(pa->Machine(), "spawned");
    for (int64_t r = 0; r < kParents; ++r) {
      EntityHandle h{model::EntityTypeIdx(parent), r};
      EXPECT_EQ(store->Access(h).GetInt(spawned), kTurns);
      // Every child activated at once stays in its parent's collection and refers back to it.
      std::vector<EntityHandle> kids = store->GetCollection(h, model::CollectionSlotIdx(0));
      ASSERT_EQ(kids.size(), static_cast<size_t>(kTurns));
      for (EntityHandle k : kids)
        EXPECT_EQ(store->GetReference(k, model::ReferenceSlotIdx(0)).first, h);
    }
  }
  if (segmented) {
    Archetype* la = store->archetype(model::EntityTypeIdx(log));
    EXPECT_EQ(la->TotalCount(), logSegments * kSegSize);
    for (int64_t s = 0; s < logSegments; ++s) EXPECT_TRUE(la->SegmentDropped(s));
    EXPECT_EQ(la->PassiveCount(), logSegments * kSegSize);
  }
}

// A collection slot of Ledger admits Child, but nothing of Ledger refers to a Child (or is
// referred to by one), so the planner puts Ledger in a partition of its own. Instant spawns
// of Child in Parent's partition move pending rows and repoint handles; they must not walk
// Ledger's collections, which Ledger's own thread is growing at the same time.
TEST_P(ConcurrencyTest, InstantSpawnsRepointOnlyWithinTheirPartition) {
  const bool segmented = GetParam();
  std::vector<std::shared_ptr<model::StateMachine>> types;
  types.push_back(TypeBuilder("Parent").Coll("kids", 1).State("live").Build());
  types.push_back(TypeBuilder("Child").Int("n").Ref("parent", 0).State("live").Build());
  types.push_back(TypeBuilder("Ledger").Int("n").Coll("seen", 1).State("live").Build());
  auto cfg = MakeConfig(std::move(types));
  using T = model::EntityTypeIdx;
  cfg->Plan.Partitions = {{T{0}, T{1}}, {T{2}}};
  auto store = MakeStore(cfg, segmented);
  // The store made from the scenario confines repointing to the plan's partitions.
  EXPECT_EQ(store->Referrers(T{1}), (std::vector<T>{T{0}}));

  const model::StateMachine& parent = *cfg->StateMachines[0];
  const model::StateMachine& child = *cfg->StateMachines[1];
  const model::StateMachine& ledger = *cfg->StateMachines[2];
  EntityHandle p =
      store->CreateEntity(cfg.get(), parent, parent.States[0].get(), CreateOpts{})->Handle;
  {
    std::jthread spawner([&] {
      const EntityHandle refs[] = {p};
      for (int i = 0; i < 2000; ++i) {
        // One deferred row, then an instant one that moves past it and repoints.
        (void)store->CreateEntity(cfg.get(), T{1}, child.States[0].get(), refs, true, 0);
        auto made = store->CreateEntity(cfg.get(), T{1}, child.States[0].get(), refs, true, 0);
        SpawnActivation act = store->ActivateSpawnedRow(made->Handle);
        store->AppendToCollection(p, model::CollectionSlotIdx{0}, act.Activated);
      }
    });
    std::jthread books([&] {
      for (int i = 0; i < 2000; ++i) {
        EntityHandle l =
            store->CreateEntity(cfg.get(), ledger, ledger.States[0].get(), CreateOpts{})->Handle;
        store->AppendToCollection(l, model::CollectionSlotIdx{0}, EntityHandle{T{2}, 0});
      }
    });
  }
  EXPECT_EQ(store->Count(T{2}), 2000);
  EXPECT_EQ(store->GetCollection(p, model::CollectionSlotIdx{0}).size(), 2000u);
  for (EntityHandle k : store->GetCollection(p, model::CollectionSlotIdx{0})) {
    EXPECT_EQ(store->GetReference(k, model::ReferenceSlotIdx{0}).first, p);
  }
}

}  // namespace
}  // namespace fen::store
