#include "core/engine/runtime/queues.h"

#include <algorithm>
#include <utility>

namespace fen::runtime {

// --- cascadeQueue ---

void cascadeQueue::grow() {
  const int64_t cap = Capacity();
  const int64_t grown = cap == 0 ? 16 : cap * 2;
  std::vector<Envelope> next(static_cast<size_t>(grown));
  for (int64_t i = 0; i < len; i++) {
    next[static_cast<size_t>(i)] = std::move(buf[static_cast<size_t>((head + i) % cap)]);
  }
  buf = std::move(next);
  head = 0;
  tail = len;
}

// --- heap helpers on a vector ordered by a key, with the layout the checkpoint relies on ---

namespace {

template <class T, class Key>
void siftUp(std::vector<T>& a, int64_t i, Key key) {
  while (i > 0) {
    const int64_t parent = (i - 1) / 2;
    if (!(key(a[static_cast<size_t>(i)]) < key(a[static_cast<size_t>(parent)]))) break;
    std::swap(a[static_cast<size_t>(i)], a[static_cast<size_t>(parent)]);
    i = parent;
  }
}

template <class T, class Key>
void siftDown(std::vector<T>& a, int64_t i, Key key) {
  const int64_t n = static_cast<int64_t>(a.size());
  for (;;) {
    const int64_t left = 2 * i + 1;
    if (left >= n) return;
    int64_t child = left;
    const int64_t right = left + 1;
    if (right < n && key(a[static_cast<size_t>(right)]) < key(a[static_cast<size_t>(left)])) {
      child = right;
    }
    if (!(key(a[static_cast<size_t>(child)]) < key(a[static_cast<size_t>(i)]))) return;
    std::swap(a[static_cast<size_t>(i)], a[static_cast<size_t>(child)]);
    i = child;
  }
}

template <class T, class Key>
T popHeap(std::vector<T>& a, Key key) {
  T top = std::move(a.front());
  if (a.size() > 1) a.front() = std::move(a.back());
  a.pop_back();
  if (!a.empty()) siftDown(a, 0, key);
  return top;
}

template <class T, class Key>
void heapify(std::vector<T>& a, Key key) {
  for (int64_t i = static_cast<int64_t>(a.size()) / 2 - 1; i >= 0; i--) siftDown(a, i, key);
}

constexpr auto kEnvelopeWhen = [](const Envelope& e) { return e.When; };
constexpr auto kWakeWhen = [](const wakeEntry& e) { return e.when; };

}  // namespace

// --- timeWheel ---

void timeWheel::Push(Envelope e) {
  if (e.When == kForever) return;
  items.push_back(std::move(e));
  siftUp(items, Len() - 1, kEnvelopeWhen);
}

Envelope timeWheel::Pop() { return popHeap(items, kEnvelopeWhen); }

int64_t timeWheel::drainDue(int64_t now, cascadeQueue& q) {
  int64_t moved = 0;
  while (!items.empty() && items.front().When <= now) {
    q.push(Pop());
    moved++;
  }
  return moved;
}

void timeWheel::Init() { heapify(items, kEnvelopeWhen); }

void RepointQueued(cascadeQueue& ring, timeWheel& future, wakeHeap* wakes, EntityHandle from,
                   EntityHandle to) {
  auto repoint = [&](Envelope& e) {
    if (e.Recipient == from) e.Recipient = to;
    // Messages are created mutable and shared read-only by the envelopes of one send:
    // repointing one repoints it for all of them.
    if (e.Msg != nullptr && e.Msg->Sender == from) {
      const_cast<model::Message&>(*e.Msg).Sender = to;
    }
  };
  const int64_t cap = ring.Capacity();
  for (int64_t i = 0; i < ring.len; i++) {
    repoint(ring.buf[static_cast<size_t>((ring.head + i) % cap)]);
  }
  for (Envelope& e : future.items) repoint(e);  // the heap is keyed on When alone: it holds
  if (wakes != nullptr) {
    for (wakeEntry& w : wakes->items) {
      if (w.h == from) w.h = to;
    }
  }
}

// --- wake heap ---

bool entryStale(store::ArchetypeEntityStore& store, EntityHandle h, int64_t when) {
  const store::ArchetypeView v = store.Access(h);
  if (v.IsZero() || v.Dropped()) return true;
  store::Archetype& a = *v.arch();
  // Live columns: the heap follows what the entity's last step armed, snapshot or not.
  if (a.PassiveAt(v.row())) return true;
  return when != a.nextWakeColumn().Get(v.row());
}

bool wakeHeap::entryStale(EntityHandle h, int64_t when) const {
  return runtime::entryStale(*store_, h, when);
}

void wakeHeap::up(int64_t i) { siftUp(items, i, kWakeWhen); }
void wakeHeap::down(int64_t i) { siftDown(items, i, kWakeWhen); }
wakeEntry wakeHeap::popTop() { return popHeap(items, kWakeWhen); }

void wakeHeap::Push(EntityHandle h, int64_t when) {
  if (when == kForever) return;
  // Bound the stale entries: once the heap holds more than twice what was valid at the last
  // rebuild, at least half of it was pushed since, and a rebuild pays for itself.
  constexpr int64_t kMinRebuild = 64;
  if (Len() >= kMinRebuild && Len() > 2 * validAtRebuild_) Rebuild();
  items.push_back(wakeEntry{h, when});
  up(Len() - 1);
}

void wakeHeap::Rebuild() {
  // Valid entries only, one per entity (two valid entries of one entity share its wake turn).
  std::erase_if(items, [this](const wakeEntry& e) { return entryStale(e.h, e.when); });
  std::sort(items.begin(), items.end(), [](const wakeEntry& a, const wakeEntry& b) {
    if (a.h.MachineIdx != b.h.MachineIdx) return a.h.MachineIdx < b.h.MachineIdx;
    return a.h.Row < b.h.Row;
  });
  items.erase(std::unique(items.begin(), items.end(),
                          [](const wakeEntry& a, const wakeEntry& b) { return a.h == b.h; }),
              items.end());
  heapify(items, kWakeWhen);
  validAtRebuild_ = Len();
}

void wakeHeap::Heapify() {
  heapify(items, kWakeWhen);
  validAtRebuild_ = Len();
}

int64_t wakeHeap::NextDue(int64_t now) {
  while (!items.empty()) {
    const wakeEntry& top = items.front();
    if (top.when > now && !entryStale(top.h, top.when)) return top.when;
    (void)popTop();
  }
  return -1;
}

std::span<const wakeEntry> wakeHeap::PopDue(int64_t now, std::vector<wakeEntry>& buffer) {
  buffer.clear();
  while (!items.empty() && items.front().when <= now) {
    const wakeEntry e = popTop();
    if (!entryStale(e.h, e.when)) buffer.push_back(e);
  }
  if (buffer.size() > 1) {
    // An entity leaves at most once per turn: keep the first of its entries. The scratch
    // copy is sorted by handle, then by position, to find the later duplicates.
    seen_.assign(buffer.begin(), buffer.end());
    for (size_t i = 0; i < seen_.size(); i++) seen_[i].when = static_cast<int64_t>(i);
    std::sort(seen_.begin(), seen_.end(), [](const wakeEntry& a, const wakeEntry& b) {
      if (a.h.MachineIdx != b.h.MachineIdx) return a.h.MachineIdx < b.h.MachineIdx;
      if (a.h.Row != b.h.Row) return a.h.Row < b.h.Row;
      return a.when < b.when;
    });
    bool dup = false;
    for (size_t i = 1; i < seen_.size(); i++) {
      if (seen_[i].h == seen_[i - 1].h) {
        buffer[static_cast<size_t>(seen_[i].when)].h = EntityHandle{};  // marked
        dup = true;
      }
    }
    if (dup) std::erase_if(buffer, [](const wakeEntry& e) { return e.h.IsZero(); });
  }
  return buffer;
}

}  // namespace fen::runtime
