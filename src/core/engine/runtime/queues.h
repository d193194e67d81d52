// The time-ordered queues of one engine partition: the cascade ring of deliveries waiting
// now, the future-message heap (timeWheel) of delayed messages, and the wake heap of the
// turns at which entities are due to step (event clock only).
//
// Every queue belongs to one partition and is touched only by that partition's thread (or,
// between runs, by checkpoint save and restore). No locks. Once grown, pushing, popping and
// draining allocate nothing.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/store.h"

namespace fen::runtime {

using model::EntityHandle;

// A wake or dwell of this turn means the entity never wakes on its own; such a turn is never
// due, never put on a heap and never moves the event clock.
inline constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

// One queued delivery. Msg is shared by every envelope that carries the message and released
// when the last of them is delivered or dropped.
struct Envelope {
  EntityHandle Recipient;
  int64_t Depth = 0;  // 1 for a message sent by an entity step, the handler's depth + 1 else
  int64_t When = 0;   // the delivery turn
  std::shared_ptr<const model::Message> Msg;
};

// The first-in-first-out ring of deliveries of one partition. Grows by doubling (16 slots
// from empty), never shrinks; a popped slot is cleared so the ring keeps no message alive.
class cascadeQueue {
 public:
  explicit cascadeQueue(int64_t capacity = 64) : buf(static_cast<size_t>(capacity)) {}

  int64_t Len() const { return len; }
  bool Empty() const { return len == 0; }
  int64_t Capacity() const { return static_cast<int64_t>(buf.size()); }
  // Appends e. Allocates only when the ring is full.
  void push(Envelope&& e) {
    int64_t cap = Capacity();
    if (len == cap) {
      grow();
      cap = Capacity();
    }
    buf[static_cast<size_t>(tail)] = std::move(e);
    if (++tail == cap) tail = 0;
    len++;
  }
  void push(const Envelope& e) { push(Envelope(e)); }
  // Takes the oldest envelope and clears its slot (the move leaves the slot's message empty).
  // The ring must not be empty.
  Envelope pop() {
    const int64_t cap = Capacity();
    Envelope e = std::move(buf[static_cast<size_t>(head)]);
    if (++head == cap) head = 0;
    len--;
    return e;
  }
  // The i-th oldest envelope (0 <= i < Len), for checkpoints and tests.
  const Envelope& at(int64_t i) const { return buf[static_cast<size_t>((head + i) % Capacity())]; }

  std::vector<Envelope> buf;  // its length is the ring's capacity
  int64_t head = 0;           // the oldest envelope
  int64_t tail = 0;           // where the next envelope goes
  int64_t len = 0;

 private:
  // Doubles the ring (16 slots from empty), the queue order copied to the front.
  void grow();
};

// The future-message heap: an array-backed binary min-heap on When alone (children of
// position i at 2i + 1 and 2i + 2; an element sifts down while a child is due strictly
// earlier, swapping with the earlier-due child, the left one on a tie). Equal When leave in
// heap order.
class timeWheel {
 public:
  int64_t Len() const { return static_cast<int64_t>(items.size()); }
  bool Less(int64_t i, int64_t j) const { return items[i].When < items[j].When; }
  void Swap(int64_t i, int64_t j) { std::swap(items[i], items[j]); }
  // Adds e. A message due at the forever turn is never delivered: it is not kept.
  void Push(Envelope e);
  // Removes and returns the earliest envelope. The heap must not be empty.
  Envelope Pop();
  // The When of the top envelope, or -1 when the heap is empty.
  int64_t peekWhen() const { return items.empty() ? -1 : items.front().When; }
  // Moves every envelope with When <= now, earliest first, into q; returns how many moved.
  int64_t drainDue(int64_t now, cascadeQueue& q);
  // Re-arranges items (for instance just restored from a checkpoint, in saved order) into a
  // heap.
  void Init();

  std::vector<Envelope> items;
};

struct wakeEntry {
  EntityHandle h;
  int64_t when = 0;
};

// A partition's scheduler of wake turns (event clock).
class wakeScheduler {
 public:
  virtual ~wakeScheduler() = default;
  virtual int64_t Len() const = 0;
  // The earliest valid wake after now, or -1; every entry met at the top that is due at or
  // before now, or stale, is discarded on the way.
  virtual int64_t NextDue(int64_t now) = 0;
  // The valid entries due at or before now, in the order they leave the heap, each entity at
  // most once; stale ones are discarded. Reuses buffer's storage.
  virtual std::span<const wakeEntry> PopDue(int64_t now, std::vector<wakeEntry>& buffer) = 0;
  virtual void Push(EntityHandle h, int64_t when) = 0;
};

// The wake heap: entries are not removed when an entity is re-armed; an entry whose when
// differs from the entity's next-wake turn (or whose entity is gone, dropped or passive) is
// stale and discarded when it reaches the top. So that stale entries cannot pile up, the
// heap is rebuilt from its valid entries whenever it has grown to more than twice the
// entries that were valid at the last rebuild (amortised O(log n) per push).
class wakeHeap final : public wakeScheduler {
 public:
  explicit wakeHeap(store::ArchetypeEntityStore* store) : store_(store) {}

  int64_t Len() const override { return static_cast<int64_t>(items.size()); }
  int64_t NextDue(int64_t now) override;
  std::span<const wakeEntry> PopDue(int64_t now, std::vector<wakeEntry>& buffer) override;
  // A forever wake is never pushed. Allocates only when the array grows.
  void Push(EntityHandle h, int64_t when) override;
  // Keeps only valid entries, one per entity, and re-arranges them into a heap. Allocates
  // nothing.
  void Rebuild();
  // Empties the heap.
  void Clear() {
    items.clear();
    validAtRebuild_ = 0;
  }
  // Re-arranges items, filled in place with valid entries (one per entity), into a heap and
  // counts them all as valid (a restore fills a whole heap at once). Allocates nothing.
  void Heapify();

  std::vector<wakeEntry> items;  // the heap array

 private:
  bool entryStale(EntityHandle h, int64_t when) const;
  void up(int64_t i);
  void down(int64_t i);
  wakeEntry popTop();

  store::ArchetypeEntityStore* store_;
  int64_t validAtRebuild_ = 0;
  std::vector<wakeEntry> seen_;  // scratch of PopDue's once-per-entity test
};

// A pending row the store moved (an instant spawn took its place) is named by its new row
// in the partition's queued deliveries (recipient and sender, due now or later) and wake
// entries, as the store's references and collections name it.
void RepointQueued(cascadeQueue& ring, timeWheel& future, wakeHeap* wakes, EntityHandle from,
                   EntityHandle to);

// Whether the entry {h, when} is stale in store: the handle names no entity, its segment was
// dropped, it is passive, or when is not its next-wake turn.
bool entryStale(store::ArchetypeEntityStore& store, EntityHandle h, int64_t when);

}  // namespace fen::runtime
