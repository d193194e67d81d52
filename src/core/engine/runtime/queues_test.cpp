#include "core/engine/runtime/queues.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/engine/runtime/testutil_test.h"

namespace fen::runtime {
namespace {

std::shared_ptr<const model::Message> Msg(int64_t id) {
  auto m = std::make_shared<model::Message>();
  m->ID = id;
  return m;
}

Envelope Env(int64_t when, int64_t id = 0) {
  return Envelope{EntityHandle{model::EntityTypeIdx(0), id}, 1, when, id ? Msg(id) : nullptr};
}

TEST(CascadeQueue, DoublesWrapsAndClearsSlots) {
  cascadeQueue q(4);
  // Wrap around first: head moves to 2, then fill past capacity.
  for (int64_t i = 1; i <= 2; i++) q.push(Env(0, i));
  (void)q.pop();
  (void)q.pop();
  for (int64_t i = 3; i <= 6; i++) q.push(Env(0, i));  // fills slots 2,3,0,1
  EXPECT_EQ(q.Capacity(), 4);
  EXPECT_EQ(q.head, 2);
  q.push(Env(0, 7));  // full: doubles, queue order copied to the front
  EXPECT_EQ(q.Capacity(), 8);
  EXPECT_EQ(q.head, 0);
  EXPECT_EQ(q.tail, 5);
  std::weak_ptr<const model::Message> held = q.at(0).Msg;
  for (int64_t want = 3; want <= 7; want++) {
    Envelope e = q.pop();
    EXPECT_EQ(e.Msg->ID, want);
  }
  EXPECT_TRUE(q.Empty());
  // Popped slots hold no message any more.
  EXPECT_TRUE(held.expired());
  for (const Envelope& e : q.buf) EXPECT_EQ(e.Msg, nullptr);

  cascadeQueue zero(0);
  zero.push(Env(0, 1));
  EXPECT_EQ(zero.Capacity(), 16);
}

TEST(TimeWheel, HeapLayoutAndDrain) {
  timeWheel w;
  for (int64_t when : {9, 3, 7, 3, 1, 8}) w.Push(Env(when));
  // Children of i at 2i+1 and 2i+2 are never due earlier than i.
  for (size_t i = 0; i < w.items.size(); i++) {
    for (size_t c : {2 * i + 1, 2 * i + 2}) {
      if (c < w.items.size()) {
        EXPECT_LE(w.items[i].When, w.items[c].When);
      }
    }
  }
  EXPECT_EQ(w.peekWhen(), 1);
  // A message at the forever turn is never due: it is not kept.
  w.Push(Env(kForever));
  EXPECT_EQ(w.Len(), 6);

  cascadeQueue q(2);
  EXPECT_EQ(w.drainDue(3, q), 3);  // 1, 3, 3: both of turn 3 in one drain
  EXPECT_EQ(q.Len(), 3);
  EXPECT_EQ(q.pop().When, 1);
  EXPECT_EQ(w.peekWhen(), 7);
  EXPECT_EQ(w.drainDue(6, q), 0);
  timeWheel empty;
  EXPECT_EQ(empty.peekWhen(), -1);

  // Sift-down picks the left child on a tie: the checkpoint's layout.
  timeWheel t;
  t.items = {Env(5), Env(2), Env(2)};
  t.Init();
  EXPECT_EQ(t.items[0].When, 2);
  EXPECT_EQ(t.items[1].When, 5);
}

// A store of one stepped type with n active rows, for the wake heap.
struct WakeFixture {
  std::shared_ptr<const model::Config> cfg = testutil::Compile(R"(
scheduling: {clock: event, work: event}
state_machines:
  Job:
    init_state: run
    spawn: {seed: 1}
    states:
      run:
        dwell: {dist: fixed, value: 1}
        events: [{name: go}]
        probabilities: [[0.5, 0.5]]
)");
  std::unique_ptr<store::ArchetypeEntityStore> store =
      store::ArchetypeEntityStore::FromConfig(cfg, false);

  explicit WakeFixture(int64_t n) {
    const model::StateMachine& m = *cfg->StateMachines[0];
    for (int64_t i = 0; i < n; i++) {
      EXPECT_TRUE(store->CreateEntity(nullptr, m, m.InitState.get(), {}).has_value());
    }
  }
  void Arm(int64_t row, int64_t when) {
    store->Access({model::EntityTypeIdx(0), row}).SetNextWake(when);
  }
};

TEST(WakeHeap, StaleEntriesAreSkippedAtTheTop) {
  WakeFixture f(3);
  wakeHeap h(f.store.get());
  f.Arm(0, 8);
  h.Push({model::EntityTypeIdx(0), 0}, 8);
  f.Arm(0, 12);  // re-armed: the entry for 8 is stale
  h.Push({model::EntityTypeIdx(0), 0}, 12);
  f.Arm(1, 10);
  h.Push({model::EntityTypeIdx(0), 1}, 10);
  f.Arm(2, 9);
  h.Push({model::EntityTypeIdx(0), 2}, 9);
  f.store->Access({model::EntityTypeIdx(0), 2}).SetPassive();  // passive after arming: skipped
  EXPECT_EQ(h.Len(), 4);
  EXPECT_EQ(h.NextDue(5), 10);  // neither 8 (stale) nor 9 (passive)
  EXPECT_EQ(h.Len(), 2);

  std::vector<wakeEntry> buf;
  EXPECT_TRUE(h.PopDue(9, buf).empty());
  auto due = h.PopDue(12, buf);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].h, (EntityHandle{model::EntityTypeIdx(0), 1}));
  EXPECT_EQ(due[1].h, (EntityHandle{model::EntityTypeIdx(0), 0}));
  EXPECT_EQ(h.NextDue(12), -1);

  // An entry due at now is discarded by NextDue, not returned.
  f.Arm(1, 5);
  h.Push({model::EntityTypeIdx(0), 1}, 5);
  EXPECT_EQ(h.NextDue(5), -1);
  EXPECT_EQ(h.Len(), 0);
  // Forever is never pushed.
  h.Push({model::EntityTypeIdx(0), 1}, kForever);
  EXPECT_EQ(h.Len(), 0);
  // A handle of no entity is stale.
  h.Push({model::EntityTypeIdx(0), 99}, 3);
  h.Push({model::EntityTypeIdx(-1), 0}, 3);
  EXPECT_TRUE(h.PopDue(3, buf).empty());
}

TEST(WakeHeap, AnEntityLeavesOncePerTurn) {
  WakeFixture f(2);
  wakeHeap h(f.store.get());
  f.Arm(0, 4);
  f.Arm(1, 4);
  h.Push({model::EntityTypeIdx(0), 0}, 4);
  h.Push({model::EntityTypeIdx(0), 1}, 4);
  h.Push({model::EntityTypeIdx(0), 0}, 4);  // armed twice for the same turn
  std::vector<wakeEntry> buf;
  auto due = h.PopDue(4, buf);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_NE(due[0].h, due[1].h);
}

TEST(WakeHeap, StaleEntriesDoNotPileUp) {
  WakeFixture f(1);
  wakeHeap h(f.store.get());
  // One entity re-armed far ahead every turn: without a bound the heap would hold every
  // entry ever pushed, since none reaches the top.
  for (int64_t turn = 1; turn <= 10000; turn++) {
    f.Arm(0, 1000000 + turn);
    h.Push({model::EntityTypeIdx(0), 0}, 1000000 + turn);
  }
  EXPECT_LE(h.Len(), 200);
  EXPECT_EQ(h.NextDue(0), 1010000);
}

}  // namespace
}  // namespace fen::runtime
