// Typed column storage of an archetype: one column holds one value per row, either flat (one
// contiguous buffer that grows) or segmented (blocks of kSegSize rows, each one allocation,
// that can be freed one by one while every row keeps its number).
//
// Values are trivially copyable. Reading or writing a cell is an index computation (a shift
// and a mask when segmented) and allocates nothing. A flat column grows by realloc, so a
// large buffer is remapped rather than copied and its unused tail is never touched.
// A freed (dropped) segment reads as the column's dropped value and ignores writes.
#pragma once

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/engine/model/runtime.h"

namespace fen::store {

// Rows per segment: row r lies in segment r >> kSegShift at offset r & kSegMask.
inline constexpr int kSegShift = 16;
inline constexpr int64_t kSegSize = int64_t{1} << kSegShift;
inline constexpr int64_t kSegMask = kSegSize - 1;

namespace store_internal {

// malloc-family allocation that stops the program when memory is exhausted, as operator new
// would, instead of handing back a null buffer.
inline void* CheckedRealloc(void* p, size_t bytes) {
  void* q = std::realloc(p, bytes == 0 ? 1 : bytes);
  if (q == nullptr) throw std::bad_alloc();
  return q;
}
inline void* CheckedCalloc(size_t n, size_t size) {
  void* q = std::calloc(n, size);
  if (q == nullptr) throw std::bad_alloc();
  return q;
}

// Maps in, in one call, the pages of [p, p + bytes) that are not mapped yet, so that filling
// a reserved buffer takes no page fault per page. Only an advice: a kernel without it leaves
// the pages to fault in as they are written.
inline void Prefault(void* p, size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  constexpr uintptr_t kPage = 4096;
  if (bytes < 16 * kPage) return;
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t from = (at + kPage - 1) & ~(kPage - 1);
  const uintptr_t to = (at + bytes) & ~(kPage - 1);
  if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
#else
  (void)p;
  (void)bytes;
#endif
}

// Asks the processor to bring p's cache line in. An asm statement on x86-64: the compiler
// treats a function holding only the builtin as free of effects and drops calls to it.
inline void PrefetchLine(const void* p) {
#if defined(__x86_64__)
  asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p)));
#else
  __builtin_prefetch(p, 0, 3);
#endif
}

}  // namespace store_internal

template <class T>
class Column {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  Column() = default;
  // dropped: what a row of a dropped segment reads as.
  explicit Column(bool segmented, T dropped = T{}) : segmented_(segmented), dropped_(dropped) {}
  ~Column() { Release(); }
  Column(const Column&) = delete;
  Column& operator=(const Column&) = delete;
  Column(Column&& o) noexcept { *this = std::move(o); }
  Column& operator=(Column&& o) noexcept {
    if (this != &o) {
      Release();
      segmented_ = o.segmented_;
      dropped_ = o.dropped_;
      flat_ = std::exchange(o.flat_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cap_ = std::exchange(o.cap_, 0);
      segs_ = std::move(o.segs_);
      o.segs_.clear();
    }
    return *this;
  }

  bool segmented() const { return segmented_; }

  // The value at row r; the dropped value in a dropped segment. r must exist.
  T Get(int64_t r) const {
    if (!segmented_) return flat_[r];
    const T* s = segs_[static_cast<size_t>(r >> kSegShift)];
    return s != nullptr ? s[r & kSegMask] : dropped_;
  }
  T dropped() const { return dropped_; }
  // The cell at row r, or nullptr in a dropped segment. r must exist.
  T* Cell(int64_t r) {
    if (!segmented_) return flat_ + r;
    T* s = segs_[static_cast<size_t>(r >> kSegShift)];
    return s != nullptr ? s + (r & kSegMask) : nullptr;
  }
  void Set(int64_t r, T v) {
    if (T* c = Cell(r)) *c = v;
  }
  // Asks the processor to fetch row r's cell ahead of a read or write; nothing for a row
  // beyond the column or in a dropped segment.
  void Prefetch(int64_t r) const {
    if (!segmented_) {
      if (r < size_) store_internal::PrefetchLine(flat_ + r);
      return;
    }
    const size_t s = static_cast<size_t>(r >> kSegShift);
    if (s < segs_.size() && segs_[s] != nullptr) {
      store_internal::PrefetchLine(segs_[s] + (r & kSegMask));
    }
  }

  // --- flat layout ---
  int64_t size() const { return size_; }
  const T* data() const { return flat_; }
  T* data() { return flat_; }
  void PushBack(T v) {
    if (size_ == cap_) Grow();
    flat_[size_++] = v;
  }
  void PopBack() { --size_; }
  // Room for n values in all, so that pushing up to n moves nothing (flat layout; nothing
  // when the column holds room for n already).
  void Reserve(int64_t n) {
    if (segmented_ || n <= cap_) return;
    flat_ = static_cast<T*>(store_internal::CheckedRealloc(flat_, sizeof(T) * n));
    store_internal::Prefault(flat_ + size_, sizeof(T) * static_cast<size_t>(n - size_));
    cap_ = n;
  }
  // Appends n values to be written through the returned pointer; grows to exactly fit.
  T* AppendUninitialized(int64_t n) {
    if (n <= 0) return flat_ + size_;
    if (size_ + n > cap_) {
      flat_ = static_cast<T*>(store_internal::CheckedRealloc(flat_, sizeof(T) * (size_ + n)));
      cap_ = size_ + n;
    }
    T* at = flat_ + size_;
    size_ += n;
    return at;
  }
  // Appends all values in one copy.
  void AppendFlat(const T* values, int64_t n) {
    if (n > 0) std::memcpy(AppendUninitialized(n), values, sizeof(T) * n);
  }
  // A flat copy of the first n values of src (flat), into this column's buffer when it has
  // room (a kept copy is overwritten in place), else into one of exactly n values.
  void CopyPrefix(const Column& src, int64_t n) {
    if (segmented_) Release();
    segmented_ = false;
    dropped_ = src.dropped_;
    if (n > cap_) {
      std::free(flat_);
      flat_ = static_cast<T*>(store_internal::CheckedRealloc(nullptr, sizeof(T) * n));
      cap_ = n;
    }
    if (n > 0) std::memcpy(flat_, src.flat_, sizeof(T) * n);
    size_ = n;
  }

  // --- segmented layout ---
  int64_t SegmentCount() const { return static_cast<int64_t>(segs_.size()); }
  bool SegmentLive(int64_t s) const { return segs_[static_cast<size_t>(s)] != nullptr; }
  // Appends one zeroed segment of kSegSize values: one allocation.
  void GrowSegment() {
    segs_.push_back(static_cast<T*>(store_internal::CheckedCalloc(kSegSize, sizeof(T))));
  }
  // Appends one segment filled with v.
  void GrowSegmentFilled(T v) {
    GrowSegment();
    T* s = segs_.back();
    for (int64_t i = 0; i < kSegSize; ++i) s[i] = v;
  }
  // Appends a segment without storage (a restore gives it storage, or drops it, later).
  void GrowSegmentUnallocated() { segs_.push_back(nullptr); }
  // Gives segment s zeroed storage when it has none.
  void AllocateSegment(int64_t s) {
    T*& seg = segs_[static_cast<size_t>(s)];
    if (seg == nullptr) seg = static_cast<T*>(store_internal::CheckedCalloc(kSegSize, sizeof(T)));
  }
  void ShrinkSegment() {
    std::free(segs_.back());
    segs_.pop_back();
  }
  void DropSegment(int64_t s) {
    std::free(segs_[static_cast<size_t>(s)]);
    segs_[static_cast<size_t>(s)] = nullptr;
  }
  // A copy of the first s segments of src, leaving out the segments skip(k) names. A segment
  // this column already holds a copy of is overwritten in place; the copy of a segment left
  // out (skipped or dropped in src) or beyond s is freed, so that the kept copies never
  // outnumber the live, unskipped segments.
  template <class Skip>
  void CopySegments(const Column& src, int64_t s, Skip skip) {
    if (!segmented_) Release();
    segmented_ = true;
    dropped_ = src.dropped_;
    for (size_t k = static_cast<size_t>(s); k < segs_.size(); ++k) std::free(segs_[k]);
    segs_.resize(static_cast<size_t>(s), nullptr);
    for (int64_t k = 0; k < s; ++k) {
      T*& to = segs_[static_cast<size_t>(k)];
      const T* from = src.segs_[static_cast<size_t>(k)];
      if (from == nullptr || skip(k)) {
        std::free(to);
        to = nullptr;
        continue;
      }
      if (to == nullptr) {
        to = static_cast<T*>(store_internal::CheckedRealloc(nullptr, sizeof(T) * kSegSize));
      }
      std::memcpy(to, from, sizeof(T) * kSegSize);
    }
  }
  // Frees the copy of segment s, if any (s may lie beyond the copied segments).
  void FreeSegmentCopy(int64_t s) {
    if (s < 0 || s >= SegmentCount()) return;
    std::free(segs_[static_cast<size_t>(s)]);
    segs_[static_cast<size_t>(s)] = nullptr;
  }
  const T* Segment(int64_t s) const { return segs_[static_cast<size_t>(s)]; }

 private:
  void Grow() {
    int64_t cap = cap_ < 16 ? 16 : cap_ * 2;
    flat_ = static_cast<T*>(store_internal::CheckedRealloc(flat_, sizeof(T) * cap));
    cap_ = cap;
  }
  void Release() {
    std::free(flat_);
    flat_ = nullptr;
    size_ = cap_ = 0;
    for (T* s : segs_) std::free(s);
    segs_.clear();
  }

  bool segmented_ = false;
  T dropped_{};
  T* flat_ = nullptr;
  int64_t size_ = 0;
  int64_t cap_ = 0;
  std::vector<T*> segs_;  // nullptr: a dropped segment
};

// The handles of one row's collection, in append order. The first handle lives in the record
// itself, so that a list of one is read with its row and allocates nothing; a longer list
// keeps all its handles in one heap block. As std::vector: clear keeps the storage.
class HandleList {
 public:
  using value_type = model::EntityHandle;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  HandleList() noexcept {}
  HandleList(const HandleList& o) { append(o.data(), o.size_); }
  HandleList(HandleList&& o) noexcept { steal(o); }
  HandleList& operator=(const HandleList& o) {
    if (this != &o) assign(o.data(), o.size_);
    return *this;
  }
  HandleList& operator=(HandleList&& o) noexcept {
    if (this != &o) {
      release();
      steal(o);
    }
    return *this;
  }
  ~HandleList() { release(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  value_type* data() { return onHeap() ? heap_ : &one_; }
  const value_type* data() const { return onHeap() ? heap_ : &one_; }
  value_type& operator[](size_t i) { return data()[i]; }
  const value_type& operator[](size_t i) const { return data()[i]; }
  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }

  void clear() { size_ = 0; }
  // Replaces the handles with the n at p.
  void assign(const value_type* p, size_t n) {
    size_ = 0;
    append(p, n);
  }
  void reserve(size_t n) {
    if (n > cap_) grow(n);
  }
  void push_back(const value_type& h) {
    if (size_ == cap_) grow(size_t{cap_} * 2);
    data()[size_++] = h;
  }

  friend bool operator==(const HandleList& a, const HandleList& b) {
    if (a.size_ != b.size_) return false;
    for (size_t i = 0; i < a.size_; i++) {
      if (!(a[i] == b[i])) return false;
    }
    return true;
  }

 private:
  bool onHeap() const { return cap_ > 1; }
  void append(const value_type* p, size_t n) {
    reserve(size_ + n);
    for (size_t i = 0; i < n; i++) data()[size_ + i] = p[i];
    size_ += static_cast<uint32_t>(n);
  }
  void grow(size_t n) {
    if (n > UINT32_MAX) throw std::bad_alloc();
    auto* p = static_cast<value_type*>(::operator new(n * sizeof(value_type)));
    const value_type* from = data();
    for (size_t i = 0; i < size_; i++) std::construct_at(p + i, from[i]);
    if (onHeap()) ::operator delete(heap_);
    heap_ = p;
    cap_ = static_cast<uint32_t>(n);
  }
  // Frees the heap block, if any; the list is then an empty one of one place.
  void release() {
    if (onHeap()) {
      ::operator delete(heap_);
      std::construct_at(&one_);
    }
    cap_ = 1;
    size_ = 0;
  }
  // Takes o's handles (o is left empty, of one place); this list holds none of its own.
  void steal(HandleList& o) {
    size_ = o.size_;
    cap_ = o.cap_;
    if (o.onHeap()) {
      heap_ = o.heap_;
      std::construct_at(&o.one_);
    } else {
      std::construct_at(&one_, o.one_);
    }
    o.size_ = 0;
    o.cap_ = 1;
  }

  union {
    value_type one_{};  // cap_ == 1
    value_type* heap_;  // cap_ > 1
  };
  uint32_t size_ = 0;
  uint32_t cap_ = 1;
};
static_assert(sizeof(HandleList) == 24, "a collection record is as wide as a vector's");

// A collection column: per row a list of handles, in append order.
class CollectionColumn {
 public:
  using List = HandleList;

  CollectionColumn() = default;
  explicit CollectionColumn(bool segmented) : segmented_(segmented) {}

  // The list of row r, or nullptr in a dropped segment. r must exist.
  List* At(int64_t r) {
    if (!segmented_) return &flat_[static_cast<size_t>(r)];
    auto& s = segs_[static_cast<size_t>(r >> kSegShift)];
    return s ? &s[static_cast<size_t>(r & kSegMask)] : nullptr;
  }
  const List* At(int64_t r) const { return const_cast<CollectionColumn*>(this)->At(r); }

  // Asks for row r's list record.
  void Prefetch(int64_t r) const {
    if (const List* l = peek(r)) store_internal::PrefetchLine(l);
  }

  // Flat layout: the row records (valid until the column next grows).
  const List* flatData() const { return flat_.data(); }
  void PushBack() { flat_.emplace_back(); }
  void Reserve(int64_t n) { flat_.reserve(static_cast<size_t>(n)); }
  // Flat layout: the number of rows.
  int64_t size() const { return static_cast<int64_t>(flat_.size()); }
  void PopBack() { flat_.pop_back(); }
  void GrowSegment() { segs_.push_back(std::make_unique<List[]>(kSegSize)); }
  void GrowSegmentUnallocated() { segs_.emplace_back(); }
  void AllocateSegment(int64_t s) {
    auto& seg = segs_[static_cast<size_t>(s)];
    if (!seg) seg = std::make_unique<List[]>(kSegSize);
  }
  void ShrinkSegment() { segs_.pop_back(); }
  void DropSegment(int64_t s) { segs_[static_cast<size_t>(s)].reset(); }

 private:
  // The list of row r when r exists and its segment is live, else nullptr.
  const List* peek(int64_t r) const {
    if (r < 0) return nullptr;
    if (!segmented_) {
      return static_cast<size_t>(r) < flat_.size() ? &flat_[static_cast<size_t>(r)] : nullptr;
    }
    const size_t s = static_cast<size_t>(r >> kSegShift);
    return s < segs_.size() && segs_[s] ? &segs_[s][static_cast<size_t>(r & kSegMask)] : nullptr;
  }

  bool segmented_ = false;
  std::vector<List> flat_;
  std::vector<std::unique_ptr<List[]>> segs_;
};

}  // namespace fen::store
