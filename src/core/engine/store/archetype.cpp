/*
 * Holds the entities of one type as columns, one row per entity, either in flat arrays or in
 * segments of kSegSize rows. Rows are added and removed at the end, and the total, the passive
 * counts and the segment data must change together. A segment may be dropped to release its
 * storage; its rows then read as passive with default values. Snapshot copies the active rows for
 * a step and Commit ends its use. A segmented restore prepares segments, allocates or drops them,
 * sets their data and the active count, and finally recounts the passive rows, which checks that
 * the pieces agree.
 */
#include "core/engine/store/archetype.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <type_traits>

#include "core/engine/model/distribution.h"
#include "core/engine/store/store.h"
#include "platform/text/text.h"

namespace fen::store {

namespace {

// The largest segment number whose row range still fits a signed 64-bit row number.
constexpr int64_t kMaxSegment = (std::numeric_limits<int64_t>::max() >> kSegShift) - 1;

// The number of segments that hold n rows (0 for n <= 0), without overflow.
int64_t SegmentsFor(int64_t n) { return n <= 0 ? 0 : ((n - 1) >> kSegShift) + 1; }

// Appends inits[c] to cols[c] for each of the n columns (flat layout).
template <class T>
void PushInits(Column<T>* cols, const T* inits, size_t n) {
  for (size_t c = 0; c < n; ++c) cols[c].PushBack(inits[c]);
}

// Both cells must exist: if either pointer is null nothing moves, so no value is lost or doubled.
template <class T>
void SwapCells(Column<T>& c, int64_t a, int64_t b) {
  T* x = c.Cell(a);
  T* y = c.Cell(b);
  if (x != nullptr && y != nullptr) std::swap(*x, *y);
}

// Calls fn(first row, pointer, count) for the live stretches of rows [0, total) of c.
template <class T, class Fn>
void ForLiveSpans(Column<T>& c, int64_t total, Fn fn) {
  // A flat column is one stretch. With no rows the callback is not called, so it never sees a
  // count of zero.
  if (!c.segmented()) {
    if (total > 0) fn(int64_t{0}, c.Cell(0), total);
    return;
  }
  for (int64_t s = 0, first = 0; first < total; ++s, first += kSegSize) {
    if (s >= c.SegmentCount()) break;
    if (!c.SegmentLive(s)) continue;
    // The last stretch is cut at total: with kSegSize + 10 rows the second call gets a count of
    // 10.
    fn(first, c.Cell(first), std::min(kSegSize, total - first));
  }
}

}  // namespace

// Creates the empty columns the machine asks for, then works out the starting values and the
// columns with a special role. mapping_ is a bare pointer into the machine's FieldMapping, valid
// because machine_ shares ownership of the machine.
Archetype::Archetype(EntityTypeIdx idx, std::shared_ptr<const model::StateMachine> machine,
                     bool segmented, ArchetypeEntityStore* store)
    : idx_(idx),
      machine_(std::move(machine)),
      mapping_(machine_->FieldMapping.data()),
      segmented_(segmented),
      store_(store),
      stateIdx_(segmented, -1),
      nextWake_(segmented),
      entryTurn_(segmented),
      passive_(segmented, true) {
  const model::StateMachine& m = *machine_;
  for (const auto& st : m.States) statePtrs_.push_back(st.get());
  for (int64_t c = 0; c < m.IntCount; ++c) ints_.emplace_back(segmented);
  for (int64_t c = 0; c < m.FloatCount; ++c) floats_.emplace_back(segmented);
  for (int64_t c = 0; c < m.DimensionCount; ++c)
    dims_.emplace_back(segmented, model::kEmptyDimension);
  for (size_t s = 0; s < m.ReferenceSlots.size(); ++s) refs_.emplace_back(segmented);
  for (size_t s = 0; s < m.CollectionSlots.size(); ++s) colls_.emplace_back(segmented);
  // Zero or the empty dimension comes first, so a column that no field maps to still has a defined
  // starting value.
  initInts_.assign(ints_.size(), 0);
  initFloats_.assign(floats_.size(), 0.0);
  initDims_.assign(dims_.size(), model::kEmptyDimension);
  // A field and its mapping share one position in two lists; the shorter list bounds the loop.
  size_t n = std::min(m.Fields.size(), m.FieldMapping.size());
  for (size_t f = 0; f < n; ++f) {
    const model::Field& field = m.Fields[f];
    const model::FieldSlot& slot = m.FieldMapping[f];
    if (field.Func == "inherit") inheritFields_.push_back(FieldIdx(static_cast<int64_t>(f)));
    // A negative index becomes a huge unsigned number here, so the size tests below skip it
    // instead of writing out of bounds.
    auto col = static_cast<size_t>(slot.SliceIndex.value());
    switch (slot.ValueType) {
      case model::ValueTypeEnum::kInt:
        if (col < initInts_.size()) initInts_[col] = field.InitInt;
        break;
      case model::ValueTypeEnum::kFloat:
        if (col < initFloats_.size()) initFloats_[col] = field.InitFloat;
        break;
      case model::ValueTypeEnum::kDimension:
        if (col < initDims_.size()) initDims_[col] = field.InitDim;
        break;
    }
  }
  // The ID field is sought in three places, and the first hit wins: the machine's own index, the
  // name lookup, then a scan of the fields for the name "ID".
  int64_t id = -1;
  if (!m.IDIdx.IsNone()) {
    id = m.IDIdx.value();
  } else if (auto it = m.FieldIndex.find("ID"); it != m.FieldIndex.end()) {
    id = it->second.value();
  } else {
    for (size_t f = 0; f < m.Fields.size(); ++f) {
      if (m.Fields[f].Name == "ID") {
        id = static_cast<int64_t>(f);
        break;
      }
    }
  }
  // Only an integer field with a mapping can serve as the ID. Otherwise idColumn_ stays unset and
  // writeEntityID does nothing.
  if (id >= 0 && static_cast<size_t>(id) < n &&
      m.FieldMapping[static_cast<size_t>(id)].ValueType == model::ValueTypeEnum::kInt) {
    idColumn_ = m.FieldMapping[static_cast<size_t>(id)].SliceIndex;
  }
  // Gives an empty slot for a field that is absent, not an integer or beyond the mapping, so the
  // comparisons below need no separate checks.
  auto intColumnOf = [&](FieldIdx f) {
    const model::Field* fd = model::At(m.Fields, f);
    if (fd == nullptr || fd->ValueType != model::ValueTypeEnum::kInt || f.pos() >= n) {
      return SlotIdx();
    }
    return m.FieldMapping[f.pos()].SliceIndex;
  };
  ageColumn_ = intColumnOf(m.AgeIdx);
  turnColumn_ = intColumnOf(m.TurnIdx);
  // Sorts the integer columns by use. With ID, turn, age and one more field in columns 0 to 3,
  // stepInts_ becomes {1, 2, 3} and fieldInts_ becomes {3}.
  for (size_t c = 0; c < ints_.size(); c++) {
    const auto col = static_cast<int64_t>(c);
    if (col == idColumn_.value()) continue;
    stepInts_.push_back(static_cast<uint32_t>(c));
    if (col != ageColumn_.value() && col != turnColumn_.value()) {
      fieldInts_.push_back(static_cast<uint32_t>(c));
    }
  }
  // Leaves room for every line buildStepLines adds, so rebuilding the list does not allocate
  // again.
  stepLines_.reserve(5 + stepInts_.size() + floats_.size() + dims_.size() + refs_.size() +
                     colls_.size());
}

// Returns a copy, empty while the type has no registry.
std::vector<std::string> Archetype::DimensionValues() const {
  std::vector<std::string> out;
  if (dimReg_) out.assign(dimReg_->Values().begin(), dimReg_->Values().end());
  return out;
}

// An index the registry cannot resolve still gives printable text: index 7 becomes "dim#7".
std::string Archetype::resolveDimension(DimensionIdx idx) const {
  if (dimReg_) {
    if (auto text = dimReg_->Resolve(idx)) return std::string(*text);
  }
  return Sprintf("dim#%d", idx.value());
}

// ---------------------------------------------------------------------------------------------
// Rows.

int64_t Archetype::appendRow(const model::State* state) {
  // Rows go at the end, so the new row's number is the old total. activeCount_ is left alone,
  // which keeps the row out of snapshots until that count is raised.
  const int64_t r = totalCount_;
  // Growing a column can move its storage, and the cached step lines hold raw addresses into it.
  stepLinesStale_ = true;
  const bool passive = state != nullptr && state->PassiveOnEntry;
  // Without a state the row gets index -1 and counts as not passive.
  const auto stateIdx = static_cast<int32_t>(state != nullptr ? state->Index.value() : -1);
  if (!segmented_) {
    // Bounds and pointers are read once: a pushed value could alias a vector's own words.
    PushInits(ints_.data(), initInts_.data(), ints_.size());
    PushInits(floats_.data(), initFloats_.data(), floats_.size());
    PushInits(dims_.data(), initDims_.data(), dims_.size());
    for (Column<EntityHandle>* c = refs_.data(), *end = c + refs_.size(); c != end; ++c) {
      c->PushBack(EntityHandle{});
    }
    for (auto& c : colls_) c.PushBack();
    nextWake_.PushBack(0);
    entryTurn_.PushBack(0);
    passive_.PushBack(passive);
    stateIdx_.PushBack(stateIdx);
  } else {
    // The first row of a segment needs storage in every column before a cell can be set. Row
    // kSegSize, for instance, opens segment 1.
    if ((r & kSegMask) == 0) growSegment();
    // The place may have held a row that was taken back: every cell is written.
    for (size_t c = 0; c < ints_.size(); ++c) ints_[c].Set(r, initInts_[c]);
    for (size_t c = 0; c < floats_.size(); ++c) floats_[c].Set(r, initFloats_[c]);
    for (size_t c = 0; c < dims_.size(); ++c) dims_[c].Set(r, initDims_[c]);
    for (auto& c : refs_) c.Set(r, EntityHandle{});
    for (auto& c : colls_) {
      if (auto* list = c.At(r)) list->clear();
    }
    nextWake_.Set(r, 0);
    entryTurn_.Set(r, 0);
    passive_.Set(r, passive);
    stateIdx_.Set(r, stateIdx);
  }
  // A row born passive raises the archetype's count and its segment's, but not passivations_,
  // which setPassive alone advances.
  if (passive) {
    ++passiveCount_;
    if (segmented_) ++segMeta_[static_cast<size_t>(r >> kSegShift)].passiveCount;
  }
  ++totalCount_;
  return r;
}

// Makes room for n rows beyond the present ones. It applies to the flat layout only, as segments
// are added one at a time by appendRow.
void Archetype::reserveRows(int64_t n) {
  if (segmented_ || n <= 0) return;
  stepLinesStale_ = true;
  const int64_t rows = totalCount_ + n;
  forEachColumn([rows](auto& c) { c.Reserve(rows); });
}

void store_internal::SwapRows(Archetype& a, int64_t x, int64_t y) { a.swapRows(x, y); }

// Exchanges the full contents of two rows. Handles that refer to the moved entities keep their old
// values; repoint is what rewrites those.
void Archetype::swapRows(int64_t a, int64_t b) {
  if (a == b) return;
  // A dropped row has no cells to exchange, and the collection branch below dereferences its cells
  // without a null test.
  if (segmented_ && (RowDropped(a) || RowDropped(b))) return;
  // Both flags are read before the swap, because the passive column is exchanged along with the
  // others.
  const bool pa = PassiveAt(a);
  const bool pb = PassiveAt(b);
  forEachColumn([a, b](auto& c) {
    if constexpr (std::is_same_v<std::decay_t<decltype(c)>, CollectionColumn>) {
      std::swap(*c.At(a), *c.At(b));
    } else {
      SwapCells(c, a, b);
    }
  });
  const int64_t sa = a >> kSegShift;
  const int64_t sb = b >> kSegShift;
  // Counts change only when the rows lie in different segments and just one is passive. If a is
  // passive in segment 0 and b is not in segment 1, segment 0 loses one and segment 1 gains one.
  // The archetype's total stays the same.
  if (segmented_ && sa != sb && pa != pb) {
    SegMeta& from = segMeta_[static_cast<size_t>(pa ? sa : sb)];
    SegMeta& to = segMeta_[static_cast<size_t>(pa ? sb : sa)];
    --from.passiveCount;
    ++to.passiveCount;
  }
}

// There must be at least one row. The passive flag is read first, since removing the cells
// destroys it.
void Archetype::removeLastRow() {
  const int64_t r = totalCount_ - 1;
  stepLinesStale_ = true;
  const bool passive = PassiveAt(r);
  const bool firstOfSegment = (r & kSegMask) == 0;
  if (passive) --passiveCount_;
  if (!segmented_) {
    forEachColumn([](auto& c) { c.PopBack(); });
  } else if (passive && !firstOfSegment) {
    --segMeta_[static_cast<size_t>(r >> kSegShift)].passiveCount;
  }
  --totalCount_;
  if (segmented_ && firstOfSegment) shrinkSegment();
}

// Types without an integer ID column are left unchanged.
void Archetype::writeEntityID(int64_t row, int64_t id) {
  if (!idColumn_.IsNone()) ints_[idColumn_.pos()].Set(row, id);
}

// Marks a row passive at most once: a repeated call, or a row whose cell has no storage, changes
// no counter. Nothing here turns a passive row back.
void Archetype::setPassive(int64_t row) {
  bool* cell = passive_.Cell(row);
  if (cell == nullptr || *cell) return;
  *cell = true;
  ++passiveCount_;
  ++passivations_;
  if (segmented_) ++segMeta_[static_cast<size_t>(row >> kSegShift)].passiveCount;
}

// Replaces each occurrence of one handle in the live references and collections of this archetype.
// It scans all live rows, so the cost grows with the row count, not with the number of matches.
void Archetype::repoint(EntityHandle from, EntityHandle to) {
  for (auto& c : refs_) {
    ForLiveSpans(c, totalCount_, [&](int64_t, EntityHandle* p, int64_t n) {
      for (int64_t i = 0; i < n; ++i) {
        if (p[i] == from) p[i] = to;
      }
    });
  }
  for (auto& c : colls_) {
    for (int64_t r = 0; r < totalCount_; ++r) {
      if (segmented_ && (r & kSegMask) == 0 && RowDropped(r)) {
        // Moves to the last row of the dropped segment; the loop's own increment then lands on the
        // first row of the next one. Without the jump the code below would dereference lists that
        // are gone.
        r += kSegSize - 1;
        continue;
      }
      for (EntityHandle& e : *c.At(r)) {
        if (e == from) e = to;
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Segments.

void Archetype::growSegment() {
  // The columns and segMeta_ grow and shrink together, so a segment number means the same rows in
  // each of them.
  forEachColumn([](auto& c) { c.GrowSegment(); });
  segMeta_.push_back(SegMeta{});
}

void Archetype::shrinkSegment() {
  forEachColumn([](auto& c) { c.ShrinkSegment(); });
  segMeta_.pop_back();
}

// Releases a segment's storage for good and ignores flat archetypes, unknown segments and repeated
// calls. It does not test whether the rows are passive; SegmentFlushable answers that.
// passiveCount is kept, because the flags it was counted from are gone.
void Archetype::DropSegment(int64_t s) {
  if (!segmented_ || s < 0 || s >= SegmentCount() || segMeta_[static_cast<size_t>(s)].dropped) {
    return;
  }
  forEachColumn([s](auto& c) { c.DropSegment(s); });
  SegMeta& meta = segMeta_[static_cast<size_t>(s)];
  meta.frozen = true;
  meta.dropped = true;
  // A snapshot in force keeps reading its copy until its commit; the next one leaves it out.
  if (snapshot_ == nullptr) freeSnapshotSegment(s);
}

SegMeta Archetype::SegmentMetaForCheckpoint(int64_t s) const {
  if (!segmented_ || s < 0 || s >= SegmentCount()) return SegMeta{};
  return segMeta_[static_cast<size_t>(s)];
}

// Answers for segments that do not exist yet as well. The upper bound on s keeps (s + 1) *
// kSegSize from overflowing.
std::pair<int64_t, int64_t> Archetype::SegmentRowRange(int64_t s) const {
  if (!segmented_ || s < 0 || s > kMaxSegment) return {0, 0};
  return {s * kSegSize, (s + 1) * kSegSize};
}

bool Archetype::SegmentFlushable(int64_t s) const {
  if (!segmented_ || s < 0 || s >= SegmentCount()) return false;
  const SegMeta& meta = segMeta_[static_cast<size_t>(s)];
  if (meta.frozen || meta.dropped) return false;
  // Each row must be both active and passive. Segment 2 therefore needs an active count of at
  // least 3 * kSegSize and a passive count of exactly kSegSize.
  return activeCount_ >= (s + 1) * kSegSize && meta.passiveCount == kSegSize;
}

bool Archetype::SegmentDropped(int64_t s) const {
  return segmented_ && s >= 0 && s < SegmentCount() && segMeta_[static_cast<size_t>(s)].dropped;
}

// Asks for a row's cells ahead of their use and changes no data. The wake time and the passive
// flag are fetched only when the caller is going to look at them.
void Archetype::prefetchRowColumns(int64_t row, bool wake) const {
  stateIdx_.Prefetch(row);
  entryTurn_.Prefetch(row);
  if (wake) {
    nextWake_.Prefetch(row);
    passive_.Prefetch(row);
  }
  for (size_t i = 0; i < ints_.size(); i++) {
    if (static_cast<int64_t>(i) != idColumn_.value()) ints_[i].Prefetch(row);
  }
  for (const auto& c : floats_) c.Prefetch(row);
  for (const auto& c : dims_) c.Prefetch(row);
  for (const auto& c : refs_) c.Prefetch(row);
  for (const auto& c : colls_) c.Prefetch(row);
  // Rows at or past the snapshot's count have no copy in it.
  if (snapshot_ != nullptr && row < snapshot_->count) {
    snapshot_->StateIdx.Prefetch(row);
    snapshot_->EntryTurn.Prefetch(row);
    if (wake) snapshot_->NextWake.Prefetch(row);
    for (const auto& c : snapshot_->IntColumns) c.Prefetch(row);
    for (const auto& c : snapshot_->FloatColumns) c.Prefetch(row);
    for (const auto& c : snapshot_->DimensionColumns) c.Prefetch(row);
  }
}

// Caches the base address and cell size of each column a step touches, from which the address of a
// row's cell follows. The addresses hold until the storage moves, which is why operations that may
// move it set stepLinesStale_.
void Archetype::buildStepLines() const {
  stepLines_.clear();
  auto add = [&](const auto* p) {
    stepLines_.push_back(
        stepLine{reinterpret_cast<const char*>(p), static_cast<int64_t>(sizeof(*p))});
  };
  add(stateIdx_.data());
  add(entryTurn_.data());
  for (const uint32_t c : stepInts_) add(ints_[c].data());
  for (const auto& c : floats_) add(c.data());
  for (const auto& c : dims_) add(c.data());
  for (const auto& c : refs_) add(c.data());
  for (const auto& c : colls_) add(c.flatData());
  // Counted before the wake and passive lines are added, so those two stay outside the fixed set
  // and sit at the end of the list.
  const size_t lines = stepLines_.size();
  fixedLines_ = lines <= padTo_;
  fixedCount_ = padTo_;
  if (fixedLines_) {
    for (size_t i = 0; i < kFixedStepLines; i++) fixedLine_[i] = stepLines_[i < lines ? i : 0];
  }
  add(nextWake_.data());
  add(passive_.data());
  stepLinesStale_ = false;
}

bool Archetype::PassiveAt(int64_t row) const {
  // A dropped segment has no flags left to read, so its rows count as passive.
  if (RowDropped(row)) return true;
  return passive_.Get(row);
}

// First step of a segmented restore: lays out the segments for total rows but gives them no
// storage. The archetype must be empty, or saved rows would mix with existing ones.
Status Archetype::PrepareSegmentsForRestore(int64_t total) {
  if (!segmented_) {
    // Calling this on a flat archetype is a programming error and ends in a fault, while bad saved
    // numbers come back as an ordinary failure.
    model::FatalFault("BUG: PrepareSegmentsForRestore: archetype is not segmented");
  }
  if (total < 0) {
    return Fail(Sprintf("restoring %q: negative row count %d", machine_->Name, total));
  }
  if (!segMeta_.empty() || totalCount_ != 0) {
    return Fail(Sprintf("restoring %q: the archetype already holds %d row(s) in %d segment(s)",
                        machine_->Name, totalCount_, SegmentCount()));
  }
  // Segments get storage only once their saved rows are at hand: a dropped one never does.
  const int64_t need = SegmentsFor(total);
  // The count is rounded up: kSegSize + 1 rows need two segments.
  for (int64_t s = 0; s < need; ++s) {
    forEachColumn([](auto& c) { c.GrowSegmentUnallocated(); });
    segMeta_.push_back(SegMeta{});
  }
  totalCount_ = total;
  return Ok();
}

// Gives one prepared segment its storage so that saved rows can be written into it. A dropped
// segment is refused, since its rows are not coming back.
Status Archetype::AllocateSegmentForRestore(int64_t s) {
  if (!segmented_ || s < 0 || s >= SegmentCount()) {
    return Fail(Sprintf("restoring %q: segment %d is outside the %d segment(s) of %d row(s)",
                        machine_->Name, s, SegmentCount(), totalCount_));
  }
  if (segMeta_[static_cast<size_t>(s)].dropped) {
    return Fail(Sprintf("restoring %q: segment %d was retired", machine_->Name, s));
  }
  forEachColumn([s](auto& c) { c.AllocateSegment(s); });
  return Ok();
}

// Builds empty columns with the same number of each kind as this archetype, ready to be filled and
// handed to RestoreFlat, which checks those numbers.
Archetype::FlatColumns Archetype::NewFlatColumns() const {
  FlatColumns c{.Ints = {},
                .Floats = {},
                .Dimensions = {},
                .Refs = {},
                .Colls = {},
                .StateIdx = Column<int32_t>(false, -1),
                .NextWake = Column<int64_t>(false),
                .EntryTurn = Column<int64_t>(false),
                .Passive = Column<bool>(false, true)};
  for (size_t i = 0; i < ints_.size(); ++i) c.Ints.emplace_back(false);
  for (size_t i = 0; i < floats_.size(); ++i) c.Floats.emplace_back(false);
  for (size_t i = 0; i < dims_.size(); ++i) c.Dimensions.emplace_back(false, model::kEmptyDimension);
  for (size_t i = 0; i < refs_.size(); ++i) c.Refs.emplace_back(false);
  for (size_t i = 0; i < colls_.size(); ++i) c.Colls.emplace_back(false);
  return c;
}

// Takes over filled columns in a flat, empty archetype. The checks all come before the first move,
// so a refused restore leaves the archetype as it was.
Status Archetype::RestoreFlat(FlatColumns&& c, int64_t active, int64_t total) {
  if (segmented_) return Fail(Sprintf("restoring %q: the archetype is segmented", machine_->Name));
  if (totalCount_ != 0) {
    return Fail(Sprintf("restoring %q: the archetype already holds %d row(s)", machine_->Name,
                        totalCount_));
  }
  if (active < 0 || active > total) {
    return Fail(Sprintf("restoring %q: active count %d is outside [0, %d]", machine_->Name,
                        active, total));
  }
  // Besides the column counts, each column must hold exactly total rows. A shorter one would be
  // read past its end later, because rows are checked against the total and not against each
  // column.
  bool fits = c.Ints.size() == ints_.size() && c.Floats.size() == floats_.size() &&
              c.Dimensions.size() == dims_.size() && c.Refs.size() == refs_.size() &&
              c.Colls.size() == colls_.size() && c.StateIdx.size() == total &&
              c.NextWake.size() == total &&
              c.EntryTurn.size() == total && c.Passive.size() == total;
  for (auto& col : c.Ints) fits = fits && col.size() == total;
  for (auto& col : c.Floats) fits = fits && col.size() == total;
  for (auto& col : c.Dimensions) fits = fits && col.size() == total;
  for (auto& col : c.Refs) fits = fits && col.size() == total;
  for (auto& col : c.Colls) fits = fits && col.size() == total;
  if (!fits) {
    return Fail(Sprintf("restoring %q: the restored columns do not fit its %d row(s)",
                        machine_->Name, total));
  }
  stepLinesStale_ = true;
  ints_ = std::move(c.Ints);
  floats_ = std::move(c.Floats);
  dims_ = std::move(c.Dimensions);
  refs_ = std::move(c.Refs);
  colls_ = std::move(c.Colls);
  stateIdx_ = std::move(c.StateIdx);
  nextWake_ = std::move(c.NextWake);
  entryTurn_ = std::move(c.EntryTurn);
  passive_ = std::move(c.Passive);
  totalCount_ = total;
  activeCount_ = active;
  // The passive count is not taken from the caller but counted again from the restored flags.
  return RecomputePassiveCount();
}

Status Archetype::SetSegmentMetaForRestore(int64_t s, int64_t passiveCount, bool frozen) {
  if (!segmented_ || s < 0 || s >= SegmentCount()) {
    return Fail(Sprintf("restoring %q: segment %d is outside the %d segment(s) of %d row(s)",
                        machine_->Name, s, SegmentCount(), totalCount_));
  }
  // The last segment may be partly filled: with kSegSize + 10 rows, segment 1 holds 10 and cannot
  // claim more passive rows than that.
  const int64_t rows = std::min(kSegSize, totalCount_ - s * kSegSize);
  if (passiveCount < 0 || passiveCount > rows) {
    return Fail(Sprintf("restoring %q: segment %d claims %d passive row(s) but holds %d row(s)",
                        machine_->Name, s, passiveCount, rows));
  }
  SegMeta& meta = segMeta_[static_cast<size_t>(s)];
  // A frozen segment must have been dropped already, so DropSegment has to run before this call
  // for retired segments.
  if (frozen && !meta.dropped) {
    return Fail(Sprintf("restoring %q: segment %d is marked frozen but was not retired",
                        machine_->Name, s));
  }
  meta.passiveCount = passiveCount;
  // A dropped segment stays frozen even when the caller passes false.
  meta.frozen = frozen || meta.dropped;
  return Ok();
}

// Needs the row total in place, and the retired segments already dropped, for its checks to see
// them.
Status Archetype::SetActiveCountForRestore(int64_t n) {
  if (n < 0 || n > totalCount_) {
    return Fail(Sprintf("restoring %q: active count %d is outside [0, %d]", machine_->Name, n,
                        totalCount_));
  }
  for (int64_t s = 0; s < SegmentCount(); ++s) {
    // A segment is flushable only when it lies wholly within the active rows, so a count that cuts
    // into a dropped one contradicts that rule.
    if (segMeta_[static_cast<size_t>(s)].dropped && n < (s + 1) * kSegSize) {
      return Fail(Sprintf("restoring %q: retired segment %d holds rows beyond the %d active row(s)",
                          machine_->Name, s, n));
    }
  }
  activeCount_ = n;
  return Ok();
}

// Last step of a restore. Flat rows are simply counted; for segments, the passive counts set
// earlier are compared with the flags, and a mismatch fails.
Status Archetype::RecomputePassiveCount() {
  if (!segmented_) {
    int64_t n = 0;
    for (int64_t r = 0; r < totalCount_; ++r) n += passive_.Get(r) ? 1 : 0;
    passiveCount_ = n;
    return Ok();
  }
  int64_t sum = 0;
  for (int64_t s = 0; s < SegmentCount(); ++s) {
    const SegMeta& meta = segMeta_[static_cast<size_t>(s)];
    const int64_t first = s * kSegSize;
    const int64_t rows = std::min(kSegSize, totalCount_ - first);
    if (meta.dropped) {
      // No flags are left to compare, so the one acceptable count is a full segment.
      if (meta.passiveCount != kSegSize) {
        return Fail(Sprintf("restoring %q: retired segment %d has %d passive row(s), not %d",
                            machine_->Name, s, meta.passiveCount, kSegSize));
      }
    } else {
      const bool* p = passive_.Segment(s);
      // Catches a segment that was prepared but neither allocated nor dropped.
      if (p == nullptr) {
        return Fail(Sprintf("restoring %q: live segment %d was given no storage", machine_->Name, s));
      }
      int64_t flags = 0;
      for (int64_t i = 0; i < rows; ++i) flags += p[i] ? 1 : 0;
      if (flags != meta.passiveCount) {
        return Fail(Sprintf("restoring %q: segment %d counts %d passive row(s) but %d are flagged",
                            machine_->Name, s, meta.passiveCount, flags));
      }
    }
    sum += meta.passiveCount;
  }
  // Stored only after each segment has passed, so a failure leaves the previous total in place.
  passiveCount_ = sum;
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Step snapshot.

void Archetype::Snapshot() {
  if (segmented_) {
    snapshotSegmented();
    return;
  }
  // The copy lives in a member that outlasts the step, so its storage can serve again. It holds no
  // collections and no passive flags; those are not part of a snapshot.
  ArchetypeSnapshot& snap = snapStore_;
  const int64_t n = activeCount_;
  snap.segmented = false;
  snap.count = n;
  snap.IntColumns.resize(ints_.size());
  snap.FloatColumns.resize(floats_.size());
  snap.DimensionColumns.resize(dims_.size());
  snap.RefColumns.resize(refs_.size());
  for (size_t c = 0; c < ints_.size(); ++c) snap.IntColumns[c].CopyPrefix(ints_[c], n);
  for (size_t c = 0; c < floats_.size(); ++c) snap.FloatColumns[c].CopyPrefix(floats_[c], n);
  for (size_t c = 0; c < dims_.size(); ++c) snap.DimensionColumns[c].CopyPrefix(dims_[c], n);
  for (size_t c = 0; c < refs_.size(); ++c) snap.RefColumns[c].CopyPrefix(refs_[c], n);
  snap.StateIdx.CopyPrefix(stateIdx_, n);
  snap.NextWake.CopyPrefix(nextWake_, n);
  snap.EntryTurn.CopyPrefix(entryTurn_, n);
  // Set last, so a non-null snapshot_ stands for a complete copy.
  snapshot_ = &snap;
}

void Archetype::snapshotSegmented() {
  ArchetypeSnapshot& snap = snapStore_;
  const int64_t n = activeCount_;
  // Rounded up to whole segments, so the last copied one may hold rows past n. snap.count is the
  // true limit for readers.
  const int64_t segs = SegmentsFor(n);
  snap.segmented = true;
  snap.count = n;
  // Freezing goes together with dropping, so the test tells CopySegments which segments have no
  // live storage behind them.
  auto frozen = [&](int64_t k) { return segMeta_[static_cast<size_t>(k)].frozen; };
  snap.IntColumns.resize(ints_.size());
  snap.FloatColumns.resize(floats_.size());
  snap.DimensionColumns.resize(dims_.size());
  snap.RefColumns.resize(refs_.size());
  for (size_t c = 0; c < ints_.size(); ++c) snap.IntColumns[c].CopySegments(ints_[c], segs, frozen);
  for (size_t c = 0; c < floats_.size(); ++c) {
    snap.FloatColumns[c].CopySegments(floats_[c], segs, frozen);
  }
  for (size_t c = 0; c < dims_.size(); ++c) {
    snap.DimensionColumns[c].CopySegments(dims_[c], segs, frozen);
  }
  for (size_t c = 0; c < refs_.size(); ++c) snap.RefColumns[c].CopySegments(refs_[c], segs, frozen);
  snap.StateIdx.CopySegments(stateIdx_, segs, frozen);
  snap.NextWake.CopySegments(nextWake_, segs, frozen);
  snap.EntryTurn.CopySegments(entryTurn_, segs, frozen);
  snapshot_ = &snap;
}

// Ends the use of the snapshot without releasing its storage, which stays in snapStore_ for the
// next one.
void Archetype::Commit() { snapshot_ = nullptr; }

// Called from DropSegment when no snapshot is in force. A store that last held a flat copy, or
// none, has no segments to free.
void Archetype::freeSnapshotSegment(int64_t s) {
  ArchetypeSnapshot& snap = snapStore_;
  if (!snap.segmented) return;
  for (auto& c : snap.IntColumns) c.FreeSegmentCopy(s);
  for (auto& c : snap.FloatColumns) c.FreeSegmentCopy(s);
  for (auto& c : snap.DimensionColumns) c.FreeSegmentCopy(s);
  for (auto& c : snap.RefColumns) c.FreeSegmentCopy(s);
  snap.StateIdx.FreeSegmentCopy(s);
  snap.NextWake.FreeSegmentCopy(s);
  snap.EntryTurn.FreeSegmentCopy(s);
}

// ---------------------------------------------------------------------------------------------
// Bulk readers.

namespace {

template <class T>
Values<T> RangeOf(const Column<T>& c, int64_t a, int64_t b, T dropped) {
  if (b <= a) return Values<T>();
  // A flat range is a window onto the live column, not a copy: it follows later writes and is
  // valid only until the storage moves. The segmented path below returns its own copy instead.
  if (!c.segmented()) return Values<T>::Window(std::span<const T>(c.data() + a, b - a));
  Values<T> out = Values<T>::Owned(b - a);
  T* to = out.mutable_data();
  // Each pass handles the part of the range within one segment. From kSegSize - 2 to kSegSize + 3,
  // the first pass takes 2 rows and the second 3.
  for (int64_t r = a; r < b;) {
    const int64_t s = r >> kSegShift;
    const int64_t off = r & kSegMask;
    const int64_t n = std::min(b - r, kSegSize - off);
    if (const T* seg = c.Segment(s)) {
      std::copy(seg + off, seg + off + n, to);
    } else {
      std::fill(to, to + n, dropped);
    }
    to += n;
    r += n;
  }
  return out;
}

template <class T>
Values<T> GatherOf(const Column<T>& c, std::span<const int64_t> rows, T dropped) {
  Values<T> out = Values<T>::Owned(static_cast<int64_t>(rows.size()));
  T* to = out.mutable_data();
  for (size_t i = 0; i < rows.size(); ++i) {
    const int64_t r = rows[i];
    if (c.segmented() && c.Segment(r >> kSegShift) == nullptr) {
      to[i] = dropped;
    } else {
      to[i] = c.Get(r);
    }
  }
  return out;
}

}  // namespace

Values<int64_t> Archetype::RangeInts(SlotIdx col, int64_t a, int64_t b) const {
  return RangeOf<int64_t>(ints_[col.pos()], a, b, 0);
}
Values<double> Archetype::RangeFloats(SlotIdx col, int64_t a, int64_t b) const {
  return RangeOf<double>(floats_[col.pos()], a, b, 0.0);
}
Values<DimensionIdx> Archetype::RangeDimensions(SlotIdx col, int64_t a, int64_t b) const {
  return RangeOf<DimensionIdx>(dims_[col.pos()], a, b, model::kEmptyDimension);
}
Values<EntityHandle> Archetype::RangeRefs(ReferenceSlotIdx slot, int64_t a, int64_t b) const {
  return RangeOf<EntityHandle>(refs_[slot.pos()], a, b, EntityHandle{});
}
Values<int32_t> Archetype::RangeStateIdx(int64_t a, int64_t b) const {
  return RangeOf<int32_t>(stateIdx_, a, b, -1);
}
Values<int64_t> Archetype::RangeNextWake(int64_t a, int64_t b) const {
  return RangeOf<int64_t>(nextWake_, a, b, 0);
}
Values<int64_t> Archetype::RangeEntryTurn(int64_t a, int64_t b) const {
  return RangeOf<int64_t>(entryTurn_, a, b, 0);
}
// Dropped rows read as passive, in agreement with PassiveAt.
Values<bool> Archetype::RangePassive(int64_t a, int64_t b) const {
  return RangeOf<bool>(passive_, a, b, true);
}
std::vector<const CollectionColumn::List*> Archetype::RangeColls(CollectionSlotIdx slot, int64_t a,
                                                                 int64_t b) const {
  // Static, because the result holds its address after the call returns. The other pointers lead
  // into the live column and share its lifetime.
  static const CollectionColumn::List kEmpty;
  std::vector<const CollectionColumn::List*> out;
  if (b <= a) return out;
  out.reserve(static_cast<size_t>(b - a));
  const CollectionColumn& c = colls_[slot.pos()];
  for (int64_t r = a; r < b; ++r) {
    const CollectionColumn::List* list = c.At(r);
    out.push_back(list != nullptr ? list : &kEmpty);
  }
  return out;
}
Values<int64_t> Archetype::GatherInts(SlotIdx col, std::span<const int64_t> rows) const {
  return GatherOf<int64_t>(ints_[col.pos()], rows, 0);
}
Values<double> Archetype::GatherFloats(SlotIdx col, std::span<const int64_t> rows) const {
  return GatherOf<double>(floats_[col.pos()], rows, 0.0);
}
Values<DimensionIdx> Archetype::GatherDimensions(SlotIdx col, std::span<const int64_t> rows) const {
  return GatherOf<DimensionIdx>(dims_[col.pos()], rows, model::kEmptyDimension);
}
Values<EntityHandle> Archetype::GatherRefs(ReferenceSlotIdx slot,
                                           std::span<const int64_t> rows) const {
  return GatherOf<EntityHandle>(refs_[slot.pos()], rows, EntityHandle{});
}
Values<int32_t> Archetype::GatherStateIdx(std::span<const int64_t> rows) const {
  return GatherOf<int32_t>(stateIdx_, rows, -1);
}

// The flag separates "no IDs to be had" from a target that merely has no rows. The list covers the
// target's total rows, not just the active ones, and dropped rows show 0, which
// ReferenceTargetDropped helps to tell apart.
std::pair<Values<int64_t>, bool> Archetype::ReferenceTargetIDs(ReferenceSlotIdx slot) const {
  const model::ReferenceSlot* rs = model::At(machine_->ReferenceSlots, slot);
  if (rs == nullptr) return {Values<int64_t>(), false};
  const Archetype* target = store_->archetype(rs->EntityIdx);
  if (target == nullptr || target->idColumn_.IsNone()) return {Values<int64_t>(), false};
  return {target->RangeInts(target->idColumn_, 0, target->totalCount_), true};
}

// Null when the slot is unknown or the archetype belongs to no store.
const Archetype* Archetype::ReferenceTarget(ReferenceSlotIdx slot) const {
  const model::ReferenceSlot* rs = model::At(machine_->ReferenceSlots, slot);
  if (rs == nullptr || store_ == nullptr) return nullptr;
  return store_->archetype(rs->EntityIdx);
}

// An empty result means that no target row is dropped, or that there is no target. Callers must
// test for it before indexing by row.
std::vector<bool> Archetype::ReferenceTargetDropped(ReferenceSlotIdx slot) const {
  const model::ReferenceSlot* rs = model::At(machine_->ReferenceSlots, slot);
  if (rs == nullptr) return {};
  const Archetype* target = store_->archetype(rs->EntityIdx);
  if (target == nullptr || !target->segmented_) return {};
  // The flags are built only if some segment is gone, which spares the common scan over all target
  // rows otherwise needed.
  if (std::none_of(target->segMeta_.begin(), target->segMeta_.end(),
                   [](const SegMeta& m) { return m.dropped; })) {
    return {};
  }
  std::vector<bool> out(static_cast<size_t>(target->totalCount_));
  for (int64_t r = 0; r < target->totalCount_; ++r)
    out[static_cast<size_t>(r)] = target->RowDropped(r);
  return out;
}

// ---------------------------------------------------------------------------------------------
// ArchetypeView, out of line.

DimensionIdx ArchetypeView::InternDimension(std::string_view text) const {
  // The registry is made on first use, so a type that never interns text here does not get one
  // from this call.
  if (!arch_->dimReg_) arch_->dimReg_ = std::make_shared<model::DimensionRegistry>();
  return arch_->dimReg_->Intern(text);
}

// Writes a number into a field after converting it to the field's own type. A value that is
// neither an integer nor a floating-point number is stored as zero.
void ArchetypeView::SetField(FieldIdx f, const model::Scalar& value) const {
  switch (arch_->mapping_[f.value()].ValueType) {
    case model::ValueTypeEnum::kInt: {
      int64_t v = 0;
      if (const auto* i = std::get_if<int64_t>(&value)) {
        v = *i;
      } else if (const auto* d = std::get_if<double>(&value)) {
        // The fraction is cut off toward zero: 2.9 becomes 2 and -2.9 becomes -2.
        v = model::SaturatingInt64(std::trunc(*d));
      }
      SetInt(f, v);
      break;
    }
    case model::ValueTypeEnum::kFloat: {
      double v = 0;
      if (const auto* i = std::get_if<int64_t>(&value)) {
        v = static_cast<double>(*i);
      } else if (const auto* d = std::get_if<double>(&value)) {
        v = *d;
      }
      SetFloat(f, v);
      break;
    }
    // A plain scalar has no dimension index, so the field keeps its value; the overload below is
    // the one that sets it.
    case model::ValueTypeEnum::kDimension:
      break;
  }
}

// The counterpart for dimension values. A numeric field cannot hold one and is reset to zero, so
// its old number does not linger.
void ArchetypeView::SetField(FieldIdx f, DimensionIdx value) const {
  switch (arch_->mapping_[f.value()].ValueType) {
    case model::ValueTypeEnum::kInt:
      SetInt(f, 0);
      break;
    case model::ValueTypeEnum::kFloat:
      SetFloat(f, 0.0);
      break;
    case model::ValueTypeEnum::kDimension:
      SetDimension(f, value);
      break;
  }
}

}  // namespace fen::store
