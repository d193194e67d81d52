// One archetype per entity type: the typed columns in which one entity is one row, its
// counters, its segments (segmented layout), its step snapshot, its bulk column readers, and
// the row accessor ArchetypeView.
//
// Rows [0, ActiveCount) are active, rows [ActiveCount, TotalCount) pending. An archetype is
// read and written by one thread at a time (the engine partition that owns its type); only
// the identifier counter is atomic. Reading or writing a cell allocates nothing.
//
// Rows of a dropped (retired) segment have no storage: every reader here answers them with a
// neutral value (0, no state, the unset handle, an empty list) and every writer ignores them,
// so no reader touches freed memory.
#pragma once

#include <algorithm>
#include <atomic>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/column.h"
#include "platform/errors/errors.h"

namespace fen::store {

class Archetype;
class ArchetypeEntityStore;
class ExportLayout;

namespace store_internal {
// Test hook: swapRows of the archetype.
void SwapRows(Archetype& a, int64_t x, int64_t y);
}  // namespace store_internal

using model::CollectionSlotIdx;
using model::DimensionIdx;
using model::EntityHandle;
using model::EntityTypeIdx;
using model::FieldIdx;
using model::ReferenceSlotIdx;
using model::SlotIdx;

// The bookkeeping of one segment.
struct SegMeta {
  int64_t passiveCount = 0;  // passive rows in the segment
  bool frozen = false;       // finished; set together with dropped when retired
  bool dropped = false;      // its column data were released
};

// The result of a bulk reader: a read-only window onto a flat column, or an owned copy.
template <class T>
class Values {
 public:
  Values() = default;
  static Values Window(std::span<const T> s) {
    Values v;
    v.view_ = s;
    return v;
  }
  static Values Owned(int64_t n) {
    Values v;
    v.owned_.reset(n > 0 ? new T[static_cast<size_t>(n)]() : nullptr);
    v.view_ = std::span<const T>(v.owned_.get(), static_cast<size_t>(n));
    return v;
  }
  using value_type = T;
  using const_iterator = typename std::span<const T>::iterator;
  using iterator = const_iterator;

  std::span<const T> span() const { return view_; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  const T& operator[](size_t i) const { return view_[i]; }
  auto begin() const { return view_.begin(); }
  auto end() const { return view_.end(); }
  T* mutable_data() { return owned_.get(); }

 private:
  std::unique_ptr<T[]> owned_;
  std::span<const T> view_;
};

// The step snapshot of one archetype: a read-only copy of its fixed-width columns, states,
// next-wake and entry turns for the rows active when it was taken ([0, count)). Collections,
// passive flags and state indices are not copied. Segmented copies are whole segments;
// frozen segments get none.
struct ArchetypeSnapshot {
  bool segmented = false;
  int64_t count = 0;
  std::vector<Column<int64_t>> IntColumns;
  std::vector<Column<double>> FloatColumns;
  std::vector<Column<DimensionIdx>> DimensionColumns;
  std::vector<Column<EntityHandle>> RefColumns;
  Column<int32_t> StateIdx;
  Column<int64_t> NextWake;
  Column<int64_t> EntryTurn;
};

// The row accessor: an archetype and a row, passed by value; the zero view (no archetype)
// means no entity. Readers of field values, next wake and entry turn read the step snapshot
// for the rows it covers; the passive and dropped tests and every writer use the live
// columns. A field is named by its FieldIdx; the caller passes a field of the value type the
// operation reads. Nothing here allocates except InternDimension of a new text. A row of a
// dropped segment reads as 0 and ignores writes.
class ArchetypeView {
 public:
  ArchetypeView() = default;
  ArchetypeView(Archetype* arch, int64_t row) : arch_(arch), row_(row) {}

  Archetype* arch() const { return arch_; }
  int64_t row() const { return row_; }
  bool IsZero() const { return arch_ == nullptr; }
  friend bool operator==(const ArchetypeView&, const ArchetypeView&) = default;

  int64_t GetInt(FieldIdx f) const;
  double GetFloat(FieldIdx f) const;
  DimensionIdx GetDimension(FieldIdx f) const;
  int64_t GetNextWake() const;
  int64_t GetEntryTurn() const;
  // CurrentTurn minus the entry turn, at least 0.
  int64_t DerivedAge() const;
  bool GetPassive() const;
  const model::StateMachine& GetMachine() const;
  // Whether the row's segment was retired; false for the zero view and flat archetypes.
  bool Dropped() const;
  // Interns text in the archetype's dimension registry, creating one of its own when it has
  // none. Allocates only for a new text; not synchronised (the partition's thread only).
  DimensionIdx InternDimension(std::string_view text) const;

  void SetInt(FieldIdx f, int64_t v) const;
  // Two's-complement addition, wrapping on overflow.
  void AddInt(FieldIdx f, int64_t amount) const;
  void SetFloat(FieldIdx f, double v) const;
  void AddFloat(FieldIdx f, double amount) const;
  void SetDimension(FieldIdx f, DimensionIdx v) const;
  // Writes value into the column family of the field's value type: an int64, or a double
  // truncated toward zero (saturating), into an integer field; an int64 or a double into a
  // float field; any other value stores 0 (0.0) there. A dimension field keeps its old value:
  // only the DimensionIdx overload writes one.
  void SetField(FieldIdx f, const model::Scalar& value) const;
  // A dimension index: written into a dimension field; 0 (0.0) into a numeric one.
  void SetField(FieldIdx f, DimensionIdx value) const;
  void SetNextWake(int64_t turn) const;
  void SetEntryTurn(int64_t turn) const;
  // Sets the passive flag (once; a passive row stays passive) and raises the counts.
  void SetPassive() const;

 private:
  Archetype* arch_ = nullptr;
  int64_t row_ = 0;
};

class Archetype {
 public:
  Archetype(const Archetype&) = delete;
  Archetype& operator=(const Archetype&) = delete;

  // --- identity and counters ---
  EntityTypeIdx Index() const { return idx_; }
  const model::StateMachine& Machine() const { return *machine_; }
  bool Segmented() const { return segmented_; }
  int64_t ActiveCount() const { return activeCount_; }
  // -1 when no step bound is in force; else the active count when the partition's snapshot
  // was taken.
  int64_t SnapshotCount() const { return snapshotCount_; }
  int64_t TotalCount() const { return totalCount_; }
  int64_t PassiveCount() const { return passiveCount_; }
  // How many times a row already made was made passive (only grows): a worklist that saw the
  // same number holds no row that turned passive since.
  int64_t Passivations() const { return passivations_; }
  int64_t CurrentTurn() const { return currentTurn_; }
  // The age of a row that entered its state at entryTurn: the current turn less it, never
  // below 0 (what ArchetypeView::DerivedAge gives).
  int64_t AgeSince(int64_t entryTurn) const {
    const int64_t age = static_cast<int64_t>(static_cast<uint64_t>(currentTurn_) -
                                             static_cast<uint64_t>(entryTurn));
    return age < 0 ? 0 : age;
  }
  void SetCurrentTurn(int64_t turn) { currentTurn_ = turn; }
  bool HasSnapshot() const { return snapshot_ != nullptr; }
  // Whether every column is one flat buffer and reads go to the live rows (no snapshot): a
  // cell is then its column's data plus the row.
  bool FlatLive() const { return !segmented_ && snapshot_ == nullptr; }

  // The highest identifier handed out or raised to (atomic load / store).
  int64_t NextID() const { return nextID_.load(std::memory_order_relaxed); }
  void SetNextID(int64_t id) { nextID_.store(id, std::memory_order_relaxed); }

  // The dimension registry of this type (shared by the types of one partition), or null.
  const std::shared_ptr<model::DimensionRegistry>& DimensionRegistry() const { return dimReg_; }
  // The registry's values in index order (the empty text first); empty without a registry.
  std::vector<std::string> DimensionValues() const;
  // The text of a dimension index, or "dim#%d" when the registry lacks it.
  std::string resolveDimension(DimensionIdx idx) const;

  // --- step snapshot ---
  // Takes a new copy of the active rows, replacing any previous one, into the buffers of the
  // last one: allocates only where the copy outgrows them (a flat column holding more rows, a
  // segment not copied before).
  void Snapshot();
  // Marks the copy dropped, keeping its buffers for the next Snapshot; SnapshotCount does not
  // change. A segment's kept copy is freed when the segment is retired (at once while no
  // snapshot is in force, else at the next Snapshot), so retiring memory stays bounded.
  void Commit();

  // --- segments (segmented layout; neutral answers on a flat archetype) ---
  int64_t SegmentCount() const { return segmented_ ? static_cast<int64_t>(segMeta_.size()) : 0; }
  // The segment's bookkeeping; {0, false, false} for a flat archetype or a number out of range.
  SegMeta SegmentMetaForCheckpoint(int64_t s) const;
  // (s * segSize, (s + 1) * segSize); (0, 0) for a flat archetype or a negative s.
  std::pair<int64_t, int64_t> SegmentRowRange(int64_t s) const;
  // All rows of the segment exist, are active and passive, and it is not yet retired.
  bool SegmentFlushable(int64_t s) const;
  bool SegmentDropped(int64_t s) const;
  // Retires the segment: frees its storage in every column and marks it frozen and dropped.
  // Nothing for a flat archetype, a number out of range or a dropped segment.
  void DropSegment(int64_t s);
  // The live passive flag of a row; true for a row of a dropped segment (only fully passive
  // segments are retired).
  bool PassiveAt(int64_t row) const;
  // Asks the processor to fetch the row's cells (live columns, and the step snapshot's when
  // it covers the row) ahead of a step, so that steps in random order wait less on memory.
  // Reads and writes nothing.
  // wake: the next-wake and passive cells too (read only when a step arms a wake). The "ID"
  // cell, which a step does not read, is left out.
  void PrefetchRow(int64_t row, bool wake) const {
    if (row < 0 || row >= totalCount_) return;
    if (segmented_ || snapshot_ != nullptr) {
      prefetchRowColumns(row, wake);
      return;
    }
    if (stepLinesStale_) buildStepLines();
    if (fixedLines_) {
      // The same count for every type of the partition (SetStepLinePadding), so that steps
      // of different types run the same prefetches (the jump into them is never
      // mispredicted); the table is padded with repeats of its first line.
      auto line = [&](size_t i) {
        store_internal::PrefetchLine(fixedLine_[i].base + row * fixedLine_[i].width);
      };
      switch (fixedCount_) {
        case 12:
          line(11);
          [[fallthrough]];
        case 11:
          line(10);
          [[fallthrough]];
        case 10:
          line(9);
          [[fallthrough]];
        case 9:
          line(8);
          [[fallthrough]];
        case 8:
          line(7);
          [[fallthrough]];
        case 7:
          line(6);
          [[fallthrough]];
        case 6:
          line(5);
          [[fallthrough]];
        case 5:
          line(4);
          [[fallthrough]];
        case 4:
          line(3);
          [[fallthrough]];
        case 3:
          line(2);
          [[fallthrough]];
        case 2:
          line(1);
          [[fallthrough]];
        default:
          line(0);
      }
      if (wake) {
        const size_t n = stepLines_.size();
        for (size_t i = n - 2; i < n; i++) {
          store_internal::PrefetchLine(stepLines_[i].base + row * stepLines_[i].width);
        }
      }
      return;
    }
    const size_t n = wake ? stepLines_.size() : stepLines_.size() - 2;
    for (size_t i = 0; i < n; i++) {
      store_internal::PrefetchLine(stepLines_[i].base + row * stepLines_[i].width);
    }
  }
  // The number of cell lines PrefetchRow asks for without the wake ones, and the count
  // to pad them to (1 to 12; more leaves them unpadded): the same for every type stepped
  // together keeps the prefetch the same from one step to the next.
  size_t StepLineCount() const {
    if (stepLinesStale_) buildStepLines();
    return stepLines_.size() - 2;
  }
  void SetStepLinePadding(size_t n) {
    padTo_ = n < 1 ? 1 : n > kFixedStepLines ? kFixedStepLines : n;
    stepLinesStale_ = true;
  }
  // The cells a delivery to the row reads: its state, entry turn (age) and fields, without
  // the age and turn fields only a step writes, its references and collections.
  void PrefetchRecipient(int64_t row, bool wake) const {
    if (row < 0 || row >= totalCount_) return;
    if (segmented_ || snapshot_ != nullptr) {
      prefetchRowColumns(row, wake);
      return;
    }
    using store_internal::PrefetchLine;
    PrefetchLine(stateIdx_.data() + row);
    PrefetchLine(entryTurn_.data() + row);
    if (wake) PrefetchLine(nextWake_.data() + row);
    for (const uint32_t c : fieldInts_) PrefetchLine(ints_[c].data() + row);
    for (const auto& c : floats_) PrefetchLine(c.data() + row);
    for (const auto& c : dims_) PrefetchLine(c.data() + row);
  }
  // Whether row lies in a dropped segment.
  bool RowDropped(int64_t row) const {
    return segmented_ && row >= 0 && (row >> kSegShift) < static_cast<int64_t>(segMeta_.size()) &&
           segMeta_[static_cast<size_t>(row >> kSegShift)].dropped;
  }

  // --- restore of a segmented archetype, in this order: PrepareSegmentsForRestore; per
  // segment DropSegment + SetSegmentMetaForRestore, or fill + SetSegmentMetaForRestore;
  // SetActiveCountForRestore; RecomputePassiveCount; SetNextID. Each refuses counts that
  // cannot belong to a saved store with an error and leaves the archetype as it was. ---

  // Adds the segments total rows need, without storage, and sets TotalCount. A flat
  // archetype is an internal fault and stops the program. Fails on a negative total and on
  // an archetype that already holds segments or rows. Allocates only the segment tables.
  [[nodiscard]] Status PrepareSegmentsForRestore(int64_t total);
  // Gives live segment s the zeroed storage of a new segment in every column (once the
  // caller holds its saved rows). Fails for a number out of range or a dropped segment.
  [[nodiscard]] Status AllocateSegmentForRestore(int64_t s);
  // Sets the segment's passive count and frozen flag (dropped is set only by DropSegment).
  // Fails for a number out of range, a flat archetype, a passive count outside [0, rows of
  // the segment], and a segment marked frozen but not dropped (a frozen segment has no
  // snapshot copy, so its rows could not be read during a step).
  [[nodiscard]] Status SetSegmentMetaForRestore(int64_t s, int64_t passiveCount, bool frozen);
  // Sets ActiveCount; fails unless 0 <= n <= TotalCount and every dropped segment lies wholly
  // inside the active rows.
  [[nodiscard]] Status SetActiveCountForRestore(int64_t n);
  // PassiveCount = the sum of the segments' passive counts (segmented) or the number of set
  // flags (flat). Segmented, fails when a live segment's count disagrees with its flags or a
  // dropped segment is not wholly passive.
  [[nodiscard]] Status RecomputePassiveCount();

  // The flat restore: columns built beside an empty flat archetype in the shape
  // NewFlatColumns gives, each holding total rows, replace its columns in one step; the
  // counts follow (PassiveCount recounted from the flags). Fails, changing nothing, on a
  // segmented or non-empty archetype, a shape or length that does not fit, or active
  // outside [0, total].
  struct FlatColumns {
    std::vector<Column<int64_t>> Ints;
    std::vector<Column<double>> Floats;
    std::vector<Column<DimensionIdx>> Dimensions;
    std::vector<Column<EntityHandle>> Refs;
    std::vector<CollectionColumn> Colls;
    Column<int32_t> StateIdx;
    Column<int64_t> NextWake;
    Column<int64_t> EntryTurn;
    Column<bool> Passive;
  };
  FlatColumns NewFlatColumns() const;
  [[nodiscard]] Status RestoreFlat(FlatColumns&& cols, int64_t active, int64_t total);

  // --- bulk column readers (live columns; [a, b) with 0 <= a <= b <= TotalCount) ---
  // A flat range is a window onto the column, valid until the archetype next changes;
  // segmented ranges and gathers are copies. Rows of dropped segments read as 0 (the unset
  // handle, -1 state index, passive, an empty collection).
  Values<int64_t> RangeInts(SlotIdx col, int64_t a, int64_t b) const;
  Values<double> RangeFloats(SlotIdx col, int64_t a, int64_t b) const;
  Values<DimensionIdx> RangeDimensions(SlotIdx col, int64_t a, int64_t b) const;
  Values<EntityHandle> RangeRefs(ReferenceSlotIdx slot, int64_t a, int64_t b) const;
  Values<int32_t> RangeStateIdx(int64_t a, int64_t b) const;
  Values<int64_t> RangeNextWake(int64_t a, int64_t b) const;
  Values<int64_t> RangeEntryTurn(int64_t a, int64_t b) const;
  Values<bool> RangePassive(int64_t a, int64_t b) const;
  // Entry i is the row's own collection list (not a copy).
  std::vector<const CollectionColumn::List*> RangeColls(CollectionSlotIdx slot, int64_t a,
                                                        int64_t b) const;
  Values<int64_t> GatherInts(SlotIdx col, std::span<const int64_t> rows) const;
  Values<double> GatherFloats(SlotIdx col, std::span<const int64_t> rows) const;
  Values<DimensionIdx> GatherDimensions(SlotIdx col, std::span<const int64_t> rows) const;
  Values<EntityHandle> GatherRefs(ReferenceSlotIdx slot, std::span<const int64_t> rows) const;
  Values<int32_t> GatherStateIdx(std::span<const int64_t> rows) const;

  // The "ID" values of every row of the reference slot's target type (dropped rows read 0),
  // and true; false when the slot, its target or the target's "ID" field does not exist.
  std::pair<Values<int64_t>, bool> ReferenceTargetIDs(ReferenceSlotIdx slot) const;
  // Per row of the slot's target type, whether its segment is dropped; empty when no target
  // row is dropped.
  std::vector<bool> ReferenceTargetDropped(ReferenceSlotIdx slot) const;
  // The archetype of the slot's target type, or nullptr: for readers that look target rows
  // up in place instead of copying the lists above. Allocates nothing.
  const Archetype* ReferenceTarget(ReferenceSlotIdx slot) const;
  // The integer column of the "ID" field; none when the type has none.
  SlotIdx IDColumn() const { return idColumn_; }
  // The integer columns of the machine's age and turn fields (AgeIdx, TurnIdx) that a step
  // writes; none when the field is missing or not an integer.
  SlotIdx AgeColumn() const { return ageColumn_; }
  SlotIdx TurnColumn() const { return turnColumn_; }

  // --- runs for scans that read what the view reads ---
  // Rows [row, end) whose cells lie contiguous from p, or all read as fill when p is null (a
  // dropped segment). end is limit cut at the end of row's segment and at the step snapshot's
  // bound: the rows the snapshot covers come from it, the others from the live column.
  template <class T>
  struct Run {
    const T* p = nullptr;
    T fill{};
    int64_t end = 0;
  };
  Run<int64_t> intRun(SlotIdx col, int64_t row, int64_t limit) const {
    return runOf(snapshot_ ? &snapshot_->IntColumns[col.pos()] : nullptr, ints_[col.pos()], row,
                 limit);
  }
  Run<double> floatRun(SlotIdx col, int64_t row, int64_t limit) const {
    return runOf(snapshot_ ? &snapshot_->FloatColumns[col.pos()] : nullptr, floats_[col.pos()],
                 row, limit);
  }
  Run<DimensionIdx> dimensionRun(SlotIdx col, int64_t row, int64_t limit) const {
    return runOf(snapshot_ ? &snapshot_->DimensionColumns[col.pos()] : nullptr,
                 dims_[col.pos()], row, limit);
  }
  // State indexes (-1: none); StateAt names them.
  Run<int32_t> stateIdxRun(int64_t row, int64_t limit) const {
    return runOf(snapshot_ ? &snapshot_->StateIdx : nullptr, stateIdx_, row, limit);
  }

  // --- cell access for the store and the view (rows must exist) ---
  // Snapshot first.
  int64_t readInt(SlotIdx col, int64_t row) const {
    if (snapshot_ && row < snapshot_->count) return snapshot_->IntColumns[col.pos()].Get(row);
    return ints_[col.pos()].Get(row);
  }
  double readFloat(SlotIdx col, int64_t row) const {
    if (snapshot_ && row < snapshot_->count) return snapshot_->FloatColumns[col.pos()].Get(row);
    return floats_[col.pos()].Get(row);
  }
  DimensionIdx readDimension(SlotIdx col, int64_t row) const {
    if (snapshot_ && row < snapshot_->count) {
      return snapshot_->DimensionColumns[col.pos()].Get(row);
    }
    return dims_[col.pos()].Get(row);
  }
  int64_t readNextWake(int64_t row) const {
    if (snapshot_ && row < snapshot_->count) return snapshot_->NextWake.Get(row);
    return nextWake_.Get(row);
  }
  int64_t readEntryTurn(int64_t row) const {
    if (snapshot_ && row < snapshot_->count) return snapshot_->EntryTurn.Get(row);
    return entryTurn_.Get(row);
  }
  const model::State* readState(int64_t row) const {
    if (snapshot_ && row < snapshot_->count) return StateAt(snapshot_->StateIdx.Get(row));
    return StateAt(stateIdx_.Get(row));
  }
  // The machine's state at a state index; nullptr for -1 (no state) or any index it lacks.
  const model::State* StateAt(int32_t idx) const {
    return static_cast<uint32_t>(idx) < statePtrs_.size() ? statePtrs_[static_cast<size_t>(idx)]
                                                          : nullptr;
  }
  // A reference cell, from the snapshot when it covers the row.
  EntityHandle refAt(ReferenceSlotIdx slot, int64_t row) const {
    if (snapshot_ && row < snapshot_->count) return snapshot_->RefColumns[slot.pos()].Get(row);
    return refs_[slot.pos()].Get(row);
  }
  // Live reads.
  int64_t liveInt(SlotIdx col, int64_t row) const { return ints_[col.pos()].Get(row); }
  double liveFloat(SlotIdx col, int64_t row) const { return floats_[col.pos()].Get(row); }
  DimensionIdx liveDimension(SlotIdx col, int64_t row) const { return dims_[col.pos()].Get(row); }
  EntityHandle liveRef(ReferenceSlotIdx slot, int64_t row) const {
    return refs_[slot.pos()].Get(row);
  }
  int32_t liveStateIdx(int64_t row) const { return stateIdx_.Get(row); }
  // The column of a field within its value type.
  SlotIdx columnOf(FieldIdx f) const { return mapping_[f.pos()].SliceIndex; }

  Column<int64_t>& intColumn(SlotIdx col) { return ints_[col.pos()]; }
  Column<double>& floatColumn(SlotIdx col) { return floats_[col.pos()]; }
  Column<DimensionIdx>& dimensionColumn(SlotIdx col) { return dims_[col.pos()]; }
  Column<EntityHandle>& refColumn(ReferenceSlotIdx slot) { return refs_[slot.pos()]; }
  CollectionColumn& collColumn(CollectionSlotIdx slot) { return colls_[slot.pos()]; }
  Column<int64_t>& nextWakeColumn() { return nextWake_; }
  Column<int64_t>& entryTurnColumn() { return entryTurn_; }
  // The per-row families, for a restore that fills a segment in place. A row's state is
  // its index into the machine's states (StateAt); -1 for none.
  Column<int32_t>& stateIdxColumn() { return stateIdx_; }
  Column<bool>& passiveColumn() { return passive_; }

  // Sets the row's passive flag when not yet set, raising the counts.
  void setPassive(int64_t row);
  // The row's live state (its index); PassiveOnEntry makes the row passive.
  void setState(int64_t row, const model::State* state) {
    stateIdx_.Set(row, static_cast<int32_t>(state != nullptr ? state->Index.value() : -1));
    if (state != nullptr && state->PassiveOnEntry) setPassive(row);
  }

 private:
  template <class T>
  Run<T> runOf(const Column<T>* snap, const Column<T>& live, int64_t row, int64_t limit) const {
    const Column<T>* c = &live;
    if (snap != nullptr && row < snapshot_->count) {
      c = snap;
      limit = std::min(limit, snapshot_->count);
    }
    Run<T> out;
    out.fill = c->dropped();
    if (!c->segmented()) {
      out.p = c->data() + row;
      out.end = limit;
      return out;
    }
    out.end = std::min(limit, (row | kSegMask) + 1);
    if (const T* seg = c->Segment(row >> kSegShift)) out.p = seg + (row & kSegMask);
    return out;
  }

  friend class ArchetypeEntityStore;
  friend class ArchetypeView;
  friend class ExportLayout;
  friend void store_internal::SwapRows(Archetype&, int64_t, int64_t);

  Archetype(EntityTypeIdx idx, std::shared_ptr<const model::StateMachine> machine, bool segmented,
            ArchetypeEntityStore* store);

  int64_t appendRow(const model::State* state);
  // Room for n more rows in every flat column.
  void reserveRows(int64_t n);
  void swapRows(int64_t a, int64_t b);
  // Takes back the last row (pending, caller-checked).
  void removeLastRow();
  // Calls f on every column of every family (each integer, float, dimension, reference and
  // collection column, then the state, state index, wake, entry turn and passive columns): the
  // whole-row and whole-segment operations go through it, so none can miss a family.
  template <class F>
  void forEachColumn(F&& f) {
    for (auto& c : ints_) f(c);
    for (auto& c : floats_) f(c);
    for (auto& c : dims_) f(c);
    for (auto& c : refs_) f(c);
    for (auto& c : colls_) f(c);
    f(stateIdx_);
    f(nextWake_);
    f(entryTurn_);
    f(passive_);
  }
  // PrefetchRow over every family, for segmented columns and the step snapshot.
  void prefetchRowColumns(int64_t row, bool wake) const;
  // Fills stepLines_ from the flat columns' storage.
  void buildStepLines() const;
  void growSegment();
  void shrinkSegment();
  void snapshotSegmented();
  void freeSnapshotSegment(int64_t s);
  void writeEntityID(int64_t row, int64_t id);
  // Rewrites every reference and collection entry equal to from into to.
  void repoint(EntityHandle from, EntityHandle to);

  EntityTypeIdx idx_;
  std::shared_ptr<const model::StateMachine> machine_;
  const model::FieldSlot* mapping_;
  bool segmented_;
  ArchetypeEntityStore* store_;

  int64_t activeCount_ = 0;
  int64_t snapshotCount_ = -1;
  int64_t totalCount_ = 0;
  int64_t passiveCount_ = 0;
  int64_t passivations_ = 0;
  int64_t currentTurn_ = 0;
  std::atomic<int64_t> nextID_{0};
  std::shared_ptr<model::DimensionRegistry> dimReg_;

  // Initial value per column (from the field mapped to it; 0 where none is).
  std::vector<int64_t> initInts_;
  std::vector<double> initFloats_;
  std::vector<DimensionIdx> initDims_;
  SlotIdx idColumn_;                     // the integer column of the "ID" field; none when none
  SlotIdx ageColumn_;                    // AgeColumn
  SlotIdx turnColumn_;                   // TurnColumn
  std::vector<uint32_t> stepInts_;       // the integer columns a step may read: all but "ID"
  std::vector<uint32_t> fieldInts_;      // and those a delivery may: neither age nor turn
  std::vector<FieldIdx> inheritFields_;  // fields whose strategy is "inherit", in field order
  // [inherited field i][reference slot s] at i * slots + s: the namesake field in the type
  // slot s points to (none when it has none), filled by the store once every type exists.
  std::vector<FieldIdx> inheritFrom_;

  // Where the cells a step reads begin, column by column, and their widths: PrefetchRow's one
  // loop over flat columns. The wake and passive columns come last. Rebuilt (without
  // allocating) after any change of the row count or of the columns, since either may move
  // their storage.
  struct stepLine {
    const char* base;
    int64_t width;
  };
  mutable std::vector<stepLine> stepLines_;
  mutable bool stepLinesStale_ = true;
  // The lines before the wake and passive ones, padded to fixedCount_ (padTo_, at most
  // kFixedStepLines), when they are no more (fixedLines_).
  static constexpr size_t kFixedStepLines = 12;
  mutable std::array<stepLine, kFixedStepLines> fixedLine_{};
  mutable bool fixedLines_ = false;
  mutable size_t fixedCount_ = kFixedStepLines;
  size_t padTo_ = kFixedStepLines;

  std::vector<Column<int64_t>> ints_;
  std::vector<Column<double>> floats_;
  std::vector<Column<DimensionIdx>> dims_;
  std::vector<Column<EntityHandle>> refs_;
  std::vector<CollectionColumn> colls_;
  Column<int32_t> stateIdx_;
  // The machine's states by index, for StateAt.
  std::vector<const model::State*> statePtrs_;
  Column<int64_t> nextWake_;
  Column<int64_t> entryTurn_;
  Column<bool> passive_;
  std::vector<SegMeta> segMeta_;

  // The snapshot in force (snapStore_ while taken, else null). The store keeps its buffers
  // across turns, so that a Snapshot after a Commit copies into memory already mapped.
  ArchetypeSnapshot* snapshot_ = nullptr;
  ArchetypeSnapshot snapStore_;
};

// ---------------------------------------------------------------------------------------------
// ArchetypeView, inline: every read and write is an index computation.

inline int64_t ArchetypeView::GetInt(FieldIdx f) const {
  return arch_->readInt(arch_->columnOf(f), row_);
}
inline double ArchetypeView::GetFloat(FieldIdx f) const {
  return arch_->readFloat(arch_->columnOf(f), row_);
}
inline DimensionIdx ArchetypeView::GetDimension(FieldIdx f) const {
  return arch_->readDimension(arch_->columnOf(f), row_);
}
inline int64_t ArchetypeView::GetNextWake() const { return arch_->readNextWake(row_); }
inline int64_t ArchetypeView::GetEntryTurn() const { return arch_->readEntryTurn(row_); }
inline int64_t ArchetypeView::DerivedAge() const { return arch_->AgeSince(GetEntryTurn()); }
inline bool ArchetypeView::GetPassive() const { return arch_->PassiveAt(row_); }
inline const model::StateMachine& ArchetypeView::GetMachine() const { return arch_->Machine(); }
inline bool ArchetypeView::Dropped() const { return arch_ != nullptr && arch_->RowDropped(row_); }
inline void ArchetypeView::SetInt(FieldIdx f, int64_t v) const {
  arch_->intColumn(arch_->columnOf(f)).Set(row_, v);
}
inline void ArchetypeView::AddInt(FieldIdx f, int64_t amount) const {
  if (int64_t* c = arch_->intColumn(arch_->columnOf(f)).Cell(row_)) {
    *c = static_cast<int64_t>(static_cast<uint64_t>(*c) + static_cast<uint64_t>(amount));
  }
}
inline void ArchetypeView::SetFloat(FieldIdx f, double v) const {
  arch_->floatColumn(arch_->columnOf(f)).Set(row_, v);
}
inline void ArchetypeView::AddFloat(FieldIdx f, double amount) const {
  if (double* c = arch_->floatColumn(arch_->columnOf(f)).Cell(row_)) *c += amount;
}
inline void ArchetypeView::SetDimension(FieldIdx f, DimensionIdx v) const {
  arch_->dimensionColumn(arch_->columnOf(f)).Set(row_, v);
}
inline void ArchetypeView::SetNextWake(int64_t turn) const {
  arch_->nextWakeColumn().Set(row_, turn);
}
inline void ArchetypeView::SetEntryTurn(int64_t turn) const {
  arch_->entryTurnColumn().Set(row_, turn);
}
inline void ArchetypeView::SetPassive() const { arch_->setPassive(row_); }

}  // namespace fen::store
