// Columns, rows, segments, the step snapshot, the row accessor and the bulk readers of one
// archetype, in both layouts.
#include "core/engine/store/archetype.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/engine/store/store.h"
#include "core/engine/store/testutil_test.h"

namespace fen::store {
namespace {

using model::EntityHandle;
using ::testing::ElementsAre;
using testutil::CreateN;
using testutil::D;
using testutil::F;
using testutil::MakeConfig;
using testutil::MakeStore;
using testutil::TypeBuilder;

// A type with one field of each kind, a reference, a collection and two states, the second
// passive on entry.
struct Fixture {
  // Declaration order in the builder fixes the indices the tests use: "open" is state 0, "closed"
  // is state 1, and the reference and the collection are each slot 0 of their kind. The config
  // holds this one type, so its archetype is entity type 0.
  explicit Fixture(bool segmented) {
    type = TypeBuilder("Order Item")
               .Int("count", 7)
               .Float("spend", 1.5)
               .Dim("colour", 1)
               .Ref("owner", 0)
               .Coll("parts", 0)
               .State("open")
               .State("closed", /*passiveOnEntry=*/true)
               .Build();
    cfg = MakeConfig({type});
    store = MakeStore(cfg, segmented);
    arch = store->archetype(model::EntityTypeIdx(0));
    open = type->States[0].get();
    closed = type->States[1].get();
  }
  // Dereferences the result unchecked, so it is only for creations that must succeed; tests that
  // expect a refusal call CreateEntity themselves. A null state makes a row without a state, whose
  // live index is -1.
  EntityHandle Create(const model::State* state, bool pending = false) {
    return store->CreateEntity(nullptr, *type, state, CreateOpts{{}, pending, 0})->Handle;
  }
  ArchetypeView View(int64_t row) { return ArchetypeView(arch, row); }

  // The raw pointers below point into objects owned by `store` and `type`. Moving a Fixture moves
  // only the owning pointers and leaves those objects where they are, so `arch`, `open` and
  // `closed` stay valid. Members are destroyed in reverse order, so the store goes before the
  // config and the type.
  std::shared_ptr<model::StateMachine> type;
  std::shared_ptr<model::Config> cfg;
  std::unique_ptr<ArchetypeEntityStore> store;
  Archetype* arch;
  const model::State* open;
  const model::State* closed;
};

// The parameter is the `segmented` argument of Fixture. Tests on this suite run once per layout
// and branch on GetParam() where only the segmented layout keeps per-segment data.
class LayoutTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "segmented" : "flat"; });

TEST_P(LayoutTest, NewRowsHoldInitialValuesUnsetSlotsAndTheirState) {
  Fixture fx(GetParam());
  // Row `a` has no state and row `b` enters "closed", which is passive on entry. Between them they
  // show that the passive flag comes from the state entered and not from creation itself.
  EntityHandle a = fx.Create(nullptr);
  EntityHandle b = fx.Create(fx.closed);
  const model::StateMachine& m = *fx.type;
  ArchetypeView va = fx.View(a.Row);
  EXPECT_EQ(va.GetInt(F(m, "count")), 7);
  EXPECT_EQ(va.GetFloat(F(m, "spend")), 1.5);
  EXPECT_EQ(va.GetDimension(F(m, "colour")), D(1));
  EXPECT_EQ(va.GetNextWake(), 0);
  EXPECT_EQ(va.GetEntryTurn(), 0);
  // An unset reference is type -1, row 0. The type must be -1 because {0, 0} is the valid handle
  // of the first row of the first type.
  EXPECT_EQ(fx.arch->refAt(model::ReferenceSlotIdx(0), a.Row),
            (EntityHandle{model::EntityTypeIdx(-1), 0}));
  EXPECT_TRUE(fx.store->GetCollection(a, model::CollectionSlotIdx(0)).empty());
  EXPECT_EQ(fx.arch->liveStateIdx(a.Row), -1);
  EXPECT_FALSE(va.GetPassive());

  EXPECT_EQ(fx.arch->liveStateIdx(b.Row), 1);
  EXPECT_TRUE(fx.View(b.Row).GetPassive());
  EXPECT_EQ(fx.arch->PassiveCount(), 1);
  // The segmented layout keeps a passive count per segment beside the archetype's total, and both
  // must move together. The flat layout reports no segments, even with rows in it.
  if (GetParam()) {
    EXPECT_EQ(fx.arch->SegmentMetaForCheckpoint(0).passiveCount, 1);
  } else {
    EXPECT_EQ(fx.arch->SegmentCount(), 0);
  }
}

// The hook runs on the half-made row, dirties its field, passive flag and collection, then fails
// the creation. The parent holds row 0, so the failed row was row 1 and the next creation gets row
// 1 again; any value not reset would show up there.
TEST_P(LayoutTest, ARowTakenBackLeavesNoTraceInTheNextRow) {
  Fixture fx(GetParam());
  EntityHandle parent = fx.Create(fx.open);
  int calls = 0;
  // The hook captures locals by reference and stays installed until it is replaced, so it has to
  // be cleared before the next Create, which would otherwise fail too, and before this test
  // returns.
  store_internal::SetSamplingHook([&](ArchetypeView v) -> Status {
    ++calls;
    v.SetInt(F(*fx.type, "count"), 99);
    v.SetPassive();
    fx.store->AppendToCollection(fx.store->HandleOf(v), model::CollectionSlotIdx(0), parent);
    return Fail("boom");
  });
  CreateOpts opts{{parent}, true, 0};
  auto failed = fx.store->CreateEntity(fx.cfg.get(), *fx.type, fx.open, opts);
  store_internal::SetSamplingHook(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(calls, 1);
  // The hook made the row passive before failing, so taking the row back must also undo its share
  // of the count.
  EXPECT_EQ(fx.arch->PassiveCount(), 0);
  EntityHandle next = fx.Create(fx.open);
  EXPECT_EQ(next.Row, 1);
  EXPECT_EQ(fx.View(1).GetInt(F(*fx.type, "count")), 7);
  EXPECT_EQ(fx.arch->refAt(model::ReferenceSlotIdx(0), 1),
            (EntityHandle{model::EntityTypeIdx(-1), 0}));
  EXPECT_TRUE(fx.arch->RangeColls(model::CollectionSlotIdx(0), 1, 2).front()->empty());
  EXPECT_FALSE(fx.View(1).GetPassive());
}

// A collection record holds its first handle in place and the rest on the heap: every size
// across that border copies, moves, reassigns and compares as a vector of the same handles.
TEST(HandleList, CopiesMovesAndGrowsAcrossTheInPlaceHandle) {
  // Both parts of the handle vary with i, so a lost, repeated or reordered handle makes the
  // comparison fail.
  auto h = [](int64_t i) { return EntityHandle{model::EntityTypeIdx(i % 3), 100 + i}; };
  // 0 and 1 need no heap, 2 is the first size that does, and 3 and 17 grow the heap part further.
  for (size_t n : {0u, 1u, 2u, 3u, 17u}) {
    HandleList l;
    std::vector<EntityHandle> want;
    for (size_t i = 0; i < n; i++) {
      l.push_back(h(static_cast<int64_t>(i)));
      want.push_back(h(static_cast<int64_t>(i)));
    }
    ASSERT_EQ(std::vector<EntityHandle>(l.begin(), l.end()), want) << n;
    HandleList copy = l;
    EXPECT_TRUE(copy == l) << n;
    HandleList moved = std::move(copy);
    EXPECT_TRUE(moved == l) << n;
    // Reading `copy` after the move is deliberate: a moved-from list must be empty, not merely
    // valid, because it is filled again below.
    EXPECT_TRUE(copy.empty());
    copy.push_back(h(7));  // a moved-from list takes handles again
    EXPECT_EQ(copy.size(), 1u);
    // Assigns a one-handle list over one of n handles, so for n of 2 or more the target has to
    // give up its heap part.
    moved = copy;
    EXPECT_TRUE(moved == copy);
    // This empties `l`, so it comes after the last comparison with `l`; from here on `want` is the
    // reference.
    moved = std::move(l);
    EXPECT_EQ(std::vector<EntityHandle>(moved.begin(), moved.end()), want) << n;
    moved.clear();
    EXPECT_TRUE(moved.empty());
    moved.assign(want.data(), want.size());
    EXPECT_EQ(std::vector<EntityHandle>(moved.begin(), moved.end()), want) << n;
    // Going from 3 to 40 elements makes the vector reallocate, which relocates the records already
    // there. Record 2 must keep its handles through that, and the added records must start empty.
    std::vector<HandleList> rows(3, moved);  // records moved as a flat column grows
    rows.resize(40);
    EXPECT_TRUE(rows[2] == moved);
    EXPECT_TRUE(rows[39].empty());
  }
}

// kSegSize rows fill segment 0 exactly, rows 0 to 65,535. The next row is 65,536: shifted right it
// gives segment 1, masked it gives offset 0. Reading 7 from it shows that the new segment's column
// was filled with the field's initial value.
TEST(Segments, TheFirstRowOfASegmentAddsOneSegmentToEveryColumn) {
  Fixture fx(true);
  CreateN(*fx.store, *fx.type, fx.open, kSegSize);
  EXPECT_EQ(fx.arch->SegmentCount(), 1);
  EntityHandle h = fx.Create(fx.open);
  EXPECT_EQ(h.Row, kSegSize);
  EXPECT_EQ(fx.arch->SegmentCount(), 2);
  EXPECT_EQ(h.Row >> kSegShift, 1);
  EXPECT_EQ(h.Row & kSegMask, 0);
  EXPECT_EQ(fx.View(h.Row).GetInt(F(*fx.type, "count")), 7);
}

TEST(Segments, SwapMovesThePassiveCountBetweenSegments) {
  Fixture fx(true);
  CreateN(*fx.store, *fx.type, fx.closed, 1);       // row 0, passive
  CreateN(*fx.store, *fx.type, fx.open, kSegSize);  // rows 1 .. 65,536
  const int64_t b = kSegSize;                       // first row of segment 1
  // Tags row 0 with a value no other row has, so the swap can be followed through the columns.
  fx.View(0).SetInt(F(*fx.type, "count"), 100);
  // Swapping a row with itself must change nothing; the value is checked here and the passive
  // counts after the real swap.
  store_internal::SwapRows(*fx.arch, 0, 0);
  EXPECT_EQ(fx.View(0).GetInt(F(*fx.type, "count")), 100);
  // Row 0 is passive and row 65,536 is not, so segment 0 goes from 1 to 0 and segment 1 from 0 to
  // 1 while the total stays 1. Two rows of the same segment would leave both counts alone and
  // prove nothing.
  store_internal::SwapRows(*fx.arch, 0, b);
  EXPECT_EQ(fx.arch->SegmentMetaForCheckpoint(0).passiveCount, 0);
  EXPECT_EQ(fx.arch->SegmentMetaForCheckpoint(1).passiveCount, 1);
  EXPECT_EQ(fx.arch->PassiveCount(), 1);
  EXPECT_TRUE(fx.View(b).GetPassive());
  EXPECT_FALSE(fx.View(0).GetPassive());
  EXPECT_EQ(fx.View(b).GetInt(F(*fx.type, "count")), 100);
  EXPECT_EQ(fx.arch->liveStateIdx(b), 1);
}

// ---------------------------------------------------------------------------------------------
// Step snapshot.

TEST_P(LayoutTest, SnapshotReadsStartOfStepValuesAndLiveRowsAboveIt) {
  Fixture fx(GetParam());
  const model::FieldIdx count = F(*fx.type, "count");
  const model::FieldIdx spend = F(*fx.type, "spend");
  const model::FieldIdx colour = F(*fx.type, "colour");
  CreateN(*fx.store, *fx.type, fx.open, 3);
  std::vector<model::EntityTypeIdx> types{model::EntityTypeIdx{0}};
  // Sets the snapshot bound at 3 rows. Until the commit, views of rows 0 to 2 read the copy while
  // their setters write the live columns.
  fx.store->SnapshotPartition(types);
  ArchetypeView v = fx.View(1);
  v.SetInt(count, 50);
  // The add works on the live value, 1.5 + 1.0, which the view shows as 2.5 only after the commit.
  v.AddFloat(spend, 1.0);
  v.SetDimension(colour, D(2));
  v.SetNextWake(9);
  v.SetEntryTurn(4);
  EXPECT_EQ(v.GetInt(count), 7);
  EXPECT_EQ(v.GetFloat(spend), 1.5);
  EXPECT_EQ(v.GetDimension(colour), D(1));
  EXPECT_EQ(v.GetNextWake(), 0);
  EXPECT_EQ(v.GetEntryTurn(), 0);
  // liveInt goes past the snapshot, which proves that the write landed at once and was hidden, not
  // postponed.
  EXPECT_EQ(fx.arch->liveInt(fx.arch->columnOf(count), 1), 50);

  // A row created during the step is read live.
  EntityHandle late = fx.Create(fx.open);
  ArchetypeView lv = fx.View(late.Row);
  lv.SetInt(count, 11);
  lv.SetEntryTurn(3);
  EXPECT_EQ(lv.GetInt(count), 11);
  EXPECT_EQ(lv.GetEntryTurn(), 3);
  // The store's count is also held at the start of the step: it stays 3 although the fourth row
  // exists, and becomes 4 at the commit.
  EXPECT_EQ(fx.store->Count("Order Item"), 3);

  fx.store->CommitPartition(types);
  EXPECT_EQ(v.GetInt(count), 50);
  EXPECT_EQ(v.GetFloat(spend), 2.5);
  EXPECT_EQ(v.GetDimension(colour), D(2));
  EXPECT_EQ(v.GetNextWake(), 9);
  EXPECT_EQ(v.GetEntryTurn(), 4);
  EXPECT_EQ(fx.store->Count("Order Item"), 4);
}

TEST(Snapshot, SegmentedCopiesWholeSegmentsUpToTheActiveCount) {
  Fixture fx(true);
  // 70,000 rows fill segment 0 and 4,464 rows of segment 1. The five pending rows take 70,000 to
  // 70,004, so the snapshot bound falls inside segment 1.
  CreateN(*fx.store, *fx.type, fx.open, 70000);
  CreateN(*fx.store, *fx.type, fx.open, 5, /*pending=*/true);
  std::vector<model::EntityTypeIdx> types{model::EntityTypeIdx{0}};
  fx.store->SnapshotPartition(types);
  EXPECT_EQ(fx.arch->SnapshotCount(), 70000);
  const model::FieldIdx count = F(*fx.type, "count");
  // The first row, the two rows on either side of the segment border and the last row below the
  // bound: the places where an index error would show.
  for (int64_t row : {int64_t{0}, kSegSize - 1, kSegSize, int64_t{69999}}) {
    fx.View(row).SetInt(count, -1);
    EXPECT_EQ(fx.View(row).GetInt(count), 7) << row;
  }
  // These rows share segment 1 with row 69,999 but lie above the bound. The choice between copy
  // and live column is made by row, so they show the new value although their segment was copied.
  for (int64_t row : {int64_t{70000}, int64_t{70004}}) {
    fx.View(row).SetInt(count, -1);
    EXPECT_EQ(fx.View(row).GetInt(count), -1) << row;
  }
  fx.store->CommitPartition(types);
  EXPECT_EQ(fx.View(69999).GetInt(count), -1);
}

// The kept buffers of one turn's snapshot serve the next: every turn reads that turn's
// start values, for more rows than before too, and never an earlier turn's.
TEST_P(LayoutTest, ASnapshotAfterACommitCopiesTheNewValuesIntoTheKeptBuffers) {
  Fixture fx(GetParam());
  const model::FieldIdx count = F(*fx.type, "count");
  const std::vector<model::EntityTypeIdx> types{model::EntityTypeIdx{0}};
  CreateN(*fx.store, *fx.type, fx.open, 3);
  for (int64_t turn = 1; turn <= 3; ++turn) {
    // Gives all rows a value unique to this turn before the copy, and the loop below overwrites
    // the live column with its negative. In turn 2 a stale buffer would read 1 and a live read -2;
    // only a fresh copy reads 2.
    for (int64_t r = 0; r < fx.arch->ActiveCount(); ++r) fx.View(r).SetInt(count, turn);
    fx.store->SnapshotPartition(types);
    for (int64_t r = 0; r < fx.arch->ActiveCount(); ++r) {
      fx.View(r).SetInt(count, -turn);
      EXPECT_EQ(fx.View(r).GetInt(count), turn) << turn << " " << r;
    }
    fx.store->CommitPartition(types);
    EXPECT_FALSE(fx.arch->HasSnapshot());
    EXPECT_EQ(fx.View(0).GetInt(count), -turn);
    // The row count goes 3, 5, 7 over the turns, so a buffer sized for the previous turn is too
    // short for the next one.
    CreateN(*fx.store, *fx.type, fx.open, 2);  // the next copy outgrows this one
  }
}

// ---------------------------------------------------------------------------------------------
// The row accessor.

TEST(View, DerivedAgeIsNeverNegative) {
  Fixture fx(false);
  CreateN(*fx.store, *fx.type, fx.open, 1);
  // The age is the current turn less the entry turn, held at 0 or above: entry 7 at turn 10 gives
  // 3, entry 12 at turn 10 gives 0. With the smallest int64 as entry the plain difference would
  // not fit in an int64, and the result must still be 0.
  struct Case {
    int64_t entry, now, want;
  } cases[] = {{7, 10, 3}, {12, 10, 0}, {10, 10, 0}, {std::numeric_limits<int64_t>::min(), 1, 0}};
  for (const Case& c : cases) {
    fx.View(0).SetEntryTurn(c.entry);
    fx.arch->SetCurrentTurn(c.now);
    EXPECT_EQ(fx.View(0).DerivedAge(), c.want) << c.entry << " " << c.now;
  }
}

// Setting the flag again on a passive row must not raise the counts, or the per-segment count
// could reach the segment size while some rows are still not passive.
TEST_P(LayoutTest, SetPassiveCountsARowOnce) {
  Fixture fx(GetParam());
  CreateN(*fx.store, *fx.type, fx.open, 2);
  fx.View(1).SetPassive();
  fx.View(1).SetPassive();
  EXPECT_EQ(fx.arch->PassiveCount(), 1);
  if (GetParam()) {
    EXPECT_EQ(fx.arch->SegmentMetaForCheckpoint(0).passiveCount, 1);
  }
}

// Floats going into an integer field are cut toward zero (3.9 to 3, -3.9 to -3), NaN becomes 0 and
// 1e300 is held at the largest int64. Text, booleans and an empty scalar give 0 in both number
// fields; the text "5" is not parsed.
TEST(View, SetFieldConvertsByTheFieldsValueType) {
  Fixture fx(false);
  CreateN(*fx.store, *fx.type, fx.open, 1);
  const model::FieldIdx count = F(*fx.type, "count");
  const model::FieldIdx spend = F(*fx.type, "spend");
  const model::FieldIdx colour = F(*fx.type, "colour");
  ArchetypeView v = fx.View(0);
  struct Case {
    const char* what;
    model::Scalar value;
    int64_t wantInt;
    double wantFloat;
  } cases[] = {
      {"3.9", 3.9, 3, 3.9},
      {"-3.9", -3.9, -3, -3.9},
      {"text 5", std::string("5"), 0, 0.0},
      {"true", true, 0, 0.0},
      {"none", model::Scalar(), 0, 0.0},
      {"int 2", int64_t{2}, 2, 2.0},
      {"NaN", std::numeric_limits<double>::quiet_NaN(), 0,
       std::numeric_limits<double>::quiet_NaN()},
      {"1e300", 1e300, std::numeric_limits<int64_t>::max(), 1e300},
  };
  for (const Case& c : cases) {
    // Starting from 42 tells a stored 0 apart from a write that was skipped.
    v.SetInt(count, 42);
    v.SetFloat(spend, 42.0);
    v.SetField(count, c.value);
    v.SetField(spend, c.value);
    EXPECT_EQ(v.GetInt(count), c.wantInt) << c.what;
    // NaN compares unequal to itself, so this case needs its own check.
    if (std::isnan(c.wantFloat)) {
      EXPECT_TRUE(std::isnan(v.GetFloat(spend))) << c.what;
    } else {
      EXPECT_EQ(v.GetFloat(spend), c.wantFloat) << c.what;
    }
    // A dimension field takes no integer, float or text.
    v.SetDimension(colour, D(1));
    v.SetField(colour, c.value);
    EXPECT_EQ(v.GetDimension(colour), D(1)) << c.what;
  }
  // A dimension index goes into a dimension field only.
  v.SetField(colour, model::DimensionIdx{3});
  EXPECT_EQ(v.GetDimension(colour), D(3));
  // After the last case `count` holds the largest int64, so reading 0 shows that a dimension index
  // stores 0 in an integer field, whereas a dimension field keeps its old value when given a
  // number.
  v.SetField(count, model::DimensionIdx{3});
  EXPECT_EQ(v.GetInt(count), 0);
}

// Signed overflow is undefined in C++, so the wrap from the largest to the smallest int64 is a
// promise AddInt has to keep itself; a plain signed addition would not guarantee it.
TEST(View, AddIntWrapsOnOverflow) {
  Fixture fx(false);
  CreateN(*fx.store, *fx.type, fx.open, 1);
  const model::FieldIdx count = F(*fx.type, "count");
  fx.View(0).SetInt(count, std::numeric_limits<int64_t>::max());
  fx.View(0).AddInt(count, 1);
  EXPECT_EQ(fx.View(0).GetInt(count), std::numeric_limits<int64_t>::min());
}

// The registry starts without values and hands out indices in order of first use: 0, then 1 for
// "red" and 2 for "blue". Interning "red" again returns 1 and adds nothing.
TEST(View, InternDimensionMakesARegistryOfItsOwn) {
  Fixture fx(false);
  CreateN(*fx.store, *fx.type, fx.open, 1);
  EXPECT_TRUE(fx.arch->DimensionValues().empty());
  ArchetypeView v = fx.View(0);
  EXPECT_EQ(v.InternDimension(""), D(0));
  ASSERT_NE(fx.arch->DimensionRegistry(), nullptr);
  EXPECT_EQ(v.InternDimension("red"), D(1));
  EXPECT_EQ(v.InternDimension("blue"), D(2));
  EXPECT_EQ(v.InternDimension("red"), D(1));
  EXPECT_THAT(fx.arch->DimensionValues(), ElementsAre("", "red", "blue"));
  EXPECT_EQ(fx.arch->resolveDimension(D(2)), "blue");
  // An index the registry doesn't hold, too large or negative, resolves to a printable placeholder
  // built from its number instead of failing.
  EXPECT_EQ(fx.arch->resolveDimension(D(7)), "dim#7");
  EXPECT_EQ(fx.arch->resolveDimension(D(-1)), "dim#-1");
}

// ---------------------------------------------------------------------------------------------
// Segments: retirement and restore.

// A segmented fixture whose first segment is full, active and passive, plus 10 rows of
// segment 1, the first `passive1` of them passive.
Fixture FullFirstSegment(int64_t passive1 = 0) {
  // Rows are appended, so the order of the calls decides which segment each one lands in: the
  // first fills segment 0, the other two make the 10 rows of segment 1. `passive1` must lie
  // between 0 and 10, since the last call creates 10 - passive1 rows.
  Fixture fx(true);
  CreateN(*fx.store, *fx.type, fx.closed, kSegSize);
  CreateN(*fx.store, *fx.type, fx.closed, passive1);
  CreateN(*fx.store, *fx.type, fx.open, 10 - passive1);
  return fx;
}

// A segment may be retired only when it is full and all its rows are active and passive. Each
// refused case for an existing segment breaks one of these conditions and leaves the others true,
// so a check that goes missing fails a case of its own.
TEST(Segments, FlushableOnlyWhenEveryRowIsActiveAndPassive) {
  struct Case {
    const char* what;
    int64_t activeOpen;  // rows of segment 0 left not passive
    int64_t pending;     // rows of segment 0 left pending
    int64_t segment;
    bool want;
  } cases[] = {
      {"full and passive", 0, 0, 0, true},  {"one row not passive", 1, 0, 0, false},
      {"last row pending", 0, 1, 0, false}, {"partly filled last segment", 0, 0, 1, false},
      {"negative number", 0, 0, -1, false}, {"past the last segment", 0, 0, 2, false},
  };
  for (const Case& c : cases) {
    Fixture fx(true);
    // The three kinds of rows always add up to kSegSize. With one open row, for example, 65,535 +
    // 1 + 0 = 65,536, so segment 0 is full in every case.
    const int64_t passiveRows = kSegSize - c.activeOpen - c.pending;
    CreateN(*fx.store, *fx.type, fx.closed, passiveRows);
    CreateN(*fx.store, *fx.type, fx.open, c.activeOpen);
    CreateN(*fx.store, *fx.type, fx.closed, c.pending, /*pending=*/true);
    CreateN(*fx.store, *fx.type, fx.closed, 5, /*pending=*/true);  // segment 1, all passive
    // Without this the rows of segment 1 would still be pending, and that alone would refuse it.
    // Once they are active, only the unfilled part of the segment is left as the reason.
    if (c.segment == 1) fx.store->ActivatePending();
    EXPECT_EQ(fx.arch->SegmentFlushable(c.segment), c.want) << c.what;
  }
  Fixture flat(false);
  CreateN(*flat.store, *flat.type, flat.closed, 3);
  EXPECT_FALSE(flat.arch->SegmentFlushable(0));
}

// Retiring gives up the storage but not the row numbers: active, total and passive counts keep
// including the segment, so later rows keep their numbers and handles. A retired segment isn't
// flushable again.
TEST(Segments, DropSegmentFreesTheRowsAndKeepsTheCounts) {
  Fixture fx = FullFirstSegment(10);
  const int64_t active = fx.arch->ActiveCount();
  const int64_t total = fx.arch->TotalCount();
  const int64_t passive = fx.arch->PassiveCount();
  fx.arch->DropSegment(0);
  EXPECT_TRUE(fx.arch->SegmentDropped(0));
  EXPECT_FALSE(fx.arch->SegmentFlushable(0));
  SegMeta meta = fx.arch->SegmentMetaForCheckpoint(0);
  EXPECT_EQ(meta.passiveCount, kSegSize);
  EXPECT_TRUE(meta.frozen);
  EXPECT_TRUE(meta.dropped);
  EXPECT_EQ(fx.arch->ActiveCount(), active);
  EXPECT_EQ(fx.arch->TotalCount(), total);
  EXPECT_EQ(fx.arch->PassiveCount(), passive);
  for (int64_t row : {int64_t{0}, int64_t{123}, kSegSize - 1}) {
    EXPECT_TRUE(fx.View(row).Dropped()) << row;
  }
  EXPECT_FALSE(fx.View(kSegSize).Dropped());
  // Rows of a retired segment read as nothing and ignore writes; nothing reads freed memory.
  const model::FieldIdx count = F(*fx.type, "count");
  ArchetypeView gone = fx.View(5);
  gone.SetInt(count, 3);
  gone.AddInt(count, 3);
  gone.SetFloat(F(*fx.type, "spend"), 2);
  // Dropped rows already read as passive and are already counted, so this must leave the
  // archetype's passive count as it was.
  gone.SetPassive();
  EXPECT_EQ(gone.GetInt(count), 0);
  EXPECT_EQ(gone.GetFloat(F(*fx.type, "spend")), 0.0);
  EXPECT_TRUE(gone.GetPassive());
  EXPECT_EQ(fx.store->GetState(EntityHandle{model::EntityTypeIdx(0), 5}), nullptr);
  EXPECT_EQ(fx.arch->PassiveCount(), passive);
}

// A retired segment's rows read as dropped in every later snapshot, whose copy leaves it out.
TEST(Snapshot, ARetiredSegmentLeavesTheKeptCopy) {
  Fixture fx = FullFirstSegment(10);
  const model::FieldIdx count = F(*fx.type, "count");
  const std::vector<model::EntityTypeIdx> types{model::EntityTypeIdx{0}};
  // A first snapshot and commit leave a copy of segment 0 in the kept buffers. After the drop, row
  // 5 must read 0; a 7 would mean that the old copy was still being read.
  fx.store->SnapshotPartition(types);
  fx.store->CommitPartition(types);
  ASSERT_TRUE(fx.arch->SegmentFlushable(0));
  fx.arch->DropSegment(0);
  fx.store->SnapshotPartition(types);
  EXPECT_EQ(fx.View(5).GetInt(count), 0);
  EXPECT_EQ(fx.View(kSegSize).GetInt(count), 7);
  fx.store->CommitPartition(types);
}

// The run readers yield, row by row, what the view reads: the snapshot below its bound, the
// live column above it, the dropped value in a retired segment.
TEST_P(LayoutTest, RunsReadWhatTheViewReads) {
  Fixture fx(GetParam());
  const model::FieldIdx count = F(*fx.type, "count");
  const model::FieldIdx spend = F(*fx.type, "spend");
  const model::FieldIdx colour = F(*fx.type, "colour");
  CreateN(*fx.store, *fx.type, fx.closed, kSegSize);
  CreateN(*fx.store, *fx.type, fx.open, 10);
  const std::vector<model::EntityTypeIdx> types{model::EntityTypeIdx{0}};
  // Fills the kept buffers while segment 0 still has its storage, so the later snapshot has an old
  // copy of that segment to leave out.
  fx.store->SnapshotPartition(types);
  fx.store->CommitPartition(types);
  if (GetParam()) {
    ASSERT_TRUE(fx.arch->SegmentFlushable(0));
    fx.arch->DropSegment(0);
  }
  fx.View(kSegSize + 1).SetInt(count, 9);  // before the snapshot: seen through it
  fx.store->SnapshotPartition(types);
  // The first of these rows belongs to segment 0. In the segmented layout it is dropped and
  // ignores the writes; in the flat layout it is an ordinary row covered by the snapshot.
  for (int64_t row : {kSegSize - 1, kSegSize, kSegSize + 9}) {  // hidden by the snapshot
    fx.View(row).SetInt(count, 40);
    fx.View(row).SetFloat(spend, 4.5);
    fx.View(row).SetDimension(colour, D(3));
  }
  CreateN(*fx.store, *fx.type, fx.open, 5);  // above the snapshot: read live
  fx.View(kSegSize + 12).SetInt(count, -3);
  fx.View(kSegSize + 12).SetFloat(spend, -1);
  fx.View(kSegSize + 12).SetDimension(colour, D(2));
  // Changes the state of a row above the bound, so the state runs also have to meet a live value
  // that differs from its neighbours.
  fx.store->SetState(EntityHandle{model::EntityTypeIdx(0), kSegSize + 13}, fx.closed);

  const int64_t total = fx.arch->TotalCount();
  // Walks all rows run by run. A run covers [r, end): with a pointer, row k is p[k - r]; without
  // one, `fill` stands for all its rows. Each run must advance, or the loop would never end, and
  // must stop within the total.
  auto check = [&](const char* what, auto run, auto read) {
    for (int64_t r = 0; r < total;) {
      const auto x = run(r, total);
      ASSERT_GT(x.end, r) << what;
      ASSERT_LE(x.end, total) << what;
      for (int64_t k = r; k < x.end; ++k) {
        ASSERT_TRUE((x.p != nullptr ? x.p[k - r] : x.fill) == read(k)) << what << " row " << k;
      }
      r = x.end;
    }
  };
  const Archetype& a = *fx.arch;
  check(
      "int", [&](int64_t r, int64_t end) { return a.intRun(a.columnOf(count), r, end); },
      [&](int64_t r) { return fx.View(r).GetInt(count); });
  check(
      "float", [&](int64_t r, int64_t end) { return a.floatRun(a.columnOf(spend), r, end); },
      [&](int64_t r) { return fx.View(r).GetFloat(spend); });
  check(
      "dimension",
      [&](int64_t r, int64_t end) { return a.dimensionRun(a.columnOf(colour), r, end); },
      [&](int64_t r) { return fx.View(r).GetDimension(colour); });
  check(
      "state",
      [&](int64_t r, int64_t end) {
        // State runs carry indices while the view's side yields state pointers, so the run is
        // translated. A run with a pointer can't be translated as a whole, so it is cut to its
        // first row with end = r + 1 and the walk asks again from the next row; a fill run keeps
        // its full length.
        const auto x = a.stateIdxRun(r, end);
        Archetype::Run<const model::State*> out{nullptr, a.StateAt(x.fill), x.end};
        if (x.p != nullptr) out.fill = a.StateAt(x.p[0]), out.end = r + 1;
        return out;
      },
      [&](int64_t r) { return a.readState(r); });
  // Fixed values, because the comparison above would also pass if view and runs were wrong in the
  // same way. The 9 comes through the snapshot, the -3 from the live column.
  EXPECT_EQ(fx.View(kSegSize + 1).GetInt(count), 9);
  EXPECT_EQ(fx.View(kSegSize + 12).GetInt(count), -3);
  fx.store->CommitPartition(types);
}

TEST(Segments, DropSegmentOutsideItsRangeChangesNothing) {
  Fixture fx = FullFirstSegment();
  fx.arch->DropSegment(0);
  const SegMeta before = fx.arch->SegmentMetaForCheckpoint(0);
  // Covers a segment already retired, a negative number and the first number past the end. None
  // may alter the counts or mark another segment as dropped.
  for (int64_t s : {int64_t{0}, int64_t{-1}, fx.arch->SegmentCount()}) fx.arch->DropSegment(s);
  EXPECT_EQ(fx.arch->SegmentMetaForCheckpoint(0).passiveCount, before.passiveCount);
  EXPECT_FALSE(fx.arch->SegmentDropped(1));
  EXPECT_FALSE(fx.arch->SegmentDropped(-1));
  // Asking for a segment that doesn't exist gives a blank record, not an error.
  SegMeta none = fx.arch->SegmentMetaForCheckpoint(9);
  EXPECT_EQ(none.passiveCount, 0);
  EXPECT_FALSE(none.frozen || none.dropped);

  Fixture flat(false);
  CreateN(*flat.store, *flat.type, flat.closed, 3);
  flat.arch->DropSegment(0);
  EXPECT_FALSE(flat.View(0).Dropped());
  EXPECT_EQ(flat.arch->SegmentCount(), 0);
  // A default-made view is bound to no row and must still answer.
  EXPECT_FALSE(ArchetypeView().Dropped());
}

TEST(Segments, RowRangesAndDroppedRowsBeyondTheLastSegment) {
  Fixture fx(true);
  CreateN(*fx.store, *fx.type, fx.open, 3);
  // The range is worked out from the number alone, [2 * 65,536, 3 * 65,536), though only segment 0
  // exists here. Negative numbers, and numbers whose product would overflow, give the empty range
  // {0, 0}.
  EXPECT_EQ(fx.arch->SegmentRowRange(2), (std::pair<int64_t, int64_t>{131072, 196608}));
  EXPECT_EQ(fx.arch->SegmentRowRange(-1), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_EQ(fx.arch->SegmentRowRange(std::numeric_limits<int64_t>::max()),
            (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_FALSE(ArchetypeView(fx.arch, 5 * kSegSize).Dropped());
  Fixture flat(false);
  EXPECT_EQ(flat.arch->SegmentRowRange(2), (std::pair<int64_t, int64_t>{0, 0}));
}

// The number of segments is the row count divided by 65,536, rounded up: 65,536 rows need one and
// 65,537 need two. Preparing sets only the total; the active and passive counts stay 0 until later
// steps of the restore.
TEST(Restore, PrepareAddsTheSegmentsTheRowsNeed) {
  struct Case {
    int64_t total, segments;
  } cases[] = {{0, 0}, {1, 1}, {65536, 1}, {65537, 2}};
  for (const Case& c : cases) {
    Fixture fx(true);
    ASSERT_TRUE(fx.arch->PrepareSegmentsForRestore(c.total)) << c.total;
    EXPECT_EQ(fx.arch->SegmentCount(), c.segments) << c.total;
    EXPECT_EQ(fx.arch->TotalCount(), c.total);
    EXPECT_EQ(fx.arch->ActiveCount(), 0);
    EXPECT_EQ(fx.arch->PassiveCount(), 0);
  }
}

// Rebuilds an archetype of 65,556 rows: segment 0 retired, segment 1 live with 20 rows of which 10
// are passive. Preparing comes first and recomputing after all metadata, flags and the active
// count are set, because it checks them against each other.
TEST(Restore, TheCheckpointSequenceRebuildsCounts) {
  Fixture fx(true);
  const int64_t total = kSegSize + 20;
  ASSERT_TRUE(fx.arch->PrepareSegmentsForRestore(total));
  fx.arch->DropSegment(0);
  ASSERT_TRUE(fx.arch->SetSegmentMetaForRestore(0, kSegSize, true));
  ASSERT_TRUE(fx.arch->AllocateSegmentForRestore(1));
  EXPECT_FALSE(fx.arch->AllocateSegmentForRestore(0));  // retired: no storage ever
  // The flags go in after segment 1 has its storage and must match the 10 in its metadata below.
  // The recomputed total is then 65,536 + 10 = 65,546.
  for (int64_t r = kSegSize; r < kSegSize + 10; ++r) fx.View(r).SetPassive();
  ASSERT_TRUE(fx.arch->SetSegmentMetaForRestore(1, 10, false));
  ASSERT_TRUE(fx.arch->SetActiveCountForRestore(total));
  ASSERT_TRUE(fx.arch->RecomputePassiveCount());
  fx.arch->SetNextID(total);
  EXPECT_EQ(fx.arch->PassiveCount(), 65546);
  EXPECT_EQ(fx.arch->NextID(), total);
  // The next row follows the restored ones, and its ID is one more than the value given to
  // SetNextID: 65,557 for row 65,556.
  EXPECT_EQ(fx.Create(fx.open).Row, total);
  EXPECT_EQ(fx.View(total).GetInt(F(*fx.type, "ID")), total + 1);
}

// Each case runs as much of the restore as it needs and expects the last step to refuse. Setup
// steps return their own error at once, so a setup that fails early shows up as a wrong message
// instead of passing as a refusal.
TEST(Restore, InconsistentCountsAreRefused) {
  struct Case {
    const char* what;
    std::function<Status(Archetype&)> run;
    const char* want;
  } cases[] = {
      {"negative total", [](Archetype& a) { return a.PrepareSegmentsForRestore(-1); },
       "restoring \"Order Item\": negative row count -1"},
      {"prepared twice",
       [](Archetype& a) -> Status {
         if (auto st = a.PrepareSegmentsForRestore(10); !st) return st;
         return a.PrepareSegmentsForRestore(10);
       },
       "restoring \"Order Item\": the archetype already holds 10 row(s) in 1 segment(s)"},
      {"segment past the rows",
       [](Archetype& a) -> Status {
         // 10 rows need one segment, number 0, so 1 is the first number outside.
         if (auto st = a.PrepareSegmentsForRestore(10); !st) return st;
         return a.SetSegmentMetaForRestore(1, 0, false);
       },
       "restoring \"Order Item\": segment 1 is outside the 1 segment(s) of 10 row(s)"},
      {"more passive rows than rows",
       [](Archetype& a) -> Status {
         if (auto st = a.PrepareSegmentsForRestore(10); !st) return st;
         return a.SetSegmentMetaForRestore(0, 11, false);
       },
       "restoring \"Order Item\": segment 0 claims 11 passive row(s) but holds 10 row(s)"},
      {"negative passive count",
       [](Archetype& a) -> Status {
         if (auto st = a.PrepareSegmentsForRestore(10); !st) return st;
         return a.SetSegmentMetaForRestore(0, -1, false);
       },
       "restoring \"Order Item\": segment 0 claims -1 passive row(s) but holds 10 row(s)"},
      {"frozen but live",
       [](Archetype& a) -> Status {
         if (auto st = a.PrepareSegmentsForRestore(10); !st) return st;
         return a.SetSegmentMetaForRestore(0, 0, true);
       },
       "restoring \"Order Item\": segment 0 is marked frozen but was not retired"},
      {"active above total",
       [](Archetype& a) -> Status {
         if (auto st = a.PrepareSegmentsForRestore(10); !st) return st;
         return a.SetActiveCountForRestore(11);
       },
       "restoring \"Order Item\": active count 11 is outside [0, 10]"},
      {"retired segment not active",
       [](Archetype& a) -> Status {
         // A retired segment was full and active, so at least 65,536 rows must be active when
         // segment 0 is retired; 5 contradicts that.
         if (auto st = a.PrepareSegmentsForRestore(kSegSize + 1); !st) return st;
         a.DropSegment(0);
         return a.SetActiveCountForRestore(5);
       },
       "restoring \"Order Item\": retired segment 0 holds rows beyond the 5 active row(s)"},
      {"retired segment not all passive",
       [](Archetype& a) -> Status {
         if (auto st = a.PrepareSegmentsForRestore(kSegSize); !st) return st;
         a.DropSegment(0);
         // The count of 3 is accepted here because it fits the segment's size. Only the recompute
         // demands that a retired segment be passive throughout, since it has no flags left to
         // count.
         if (auto st = a.SetSegmentMetaForRestore(0, 3, true); !st) return st;
         return a.RecomputePassiveCount();
       },
       "restoring \"Order Item\": retired segment 0 has 3 passive row(s), not 65536"},
      {"passive count disagrees with flags",
       [](Archetype& a) -> Status {
         if (auto st = a.PrepareSegmentsForRestore(10); !st) return st;
         if (auto st = a.AllocateSegmentForRestore(0); !st) return st;
         // A live segment's claimed count is checked against its flags. Storage was allocated but
         // no row was made passive, so 4 meets 0.
         if (auto st = a.SetSegmentMetaForRestore(0, 4, false); !st) return st;
         return a.RecomputePassiveCount();
       },
       "restoring \"Order Item\": segment 0 counts 4 passive row(s) but 0 are flagged"},
      {"live segment never given storage",
       [](Archetype& a) -> Status {
         if (auto st = a.PrepareSegmentsForRestore(10); !st) return st;
         return a.RecomputePassiveCount();
       },
       "restoring \"Order Item\": live segment 0 was given no storage"},
  };
  for (const Case& c : cases) {
    // Each case gets a new archetype, since even a refused run leaves prepared segments behind.
    Fixture fx(true);
    Status st = c.run(*fx.arch);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.want) << c.what;
  }
}

// Calling this on a flat archetype is a programming error, so it ends the process with code 2
// instead of returning a Status. EXPECT_EXIT runs the statement in a child process and matches the
// text against its stderr.
TEST(RestoreDeathTest, PreparingAFlatArchetypeIsAnInternalFault) {
  Fixture fx(false);
  EXPECT_EXIT((void)fx.arch->PrepareSegmentsForRestore(1), ::testing::ExitedWithCode(2),
              "BUG: PrepareSegmentsForRestore: archetype is not segmented");
}

// The refused row is number 65,536, whose creation opened segment 1. Undoing it must remove that
// segment again and also take back the passive count, because the row was created in the passive
// "closed" state.
TEST(Segments, TakingBackTheFirstRowOfASegmentRemovesTheSegment) {
  Fixture fx(true);
  CreateN(*fx.store, *fx.type, fx.open, kSegSize);
  store_internal::SetSamplingHook([](ArchetypeView) -> Status { return Fail("no"); });
  auto r = fx.store->CreateEntity(fx.cfg.get(), *fx.type, fx.closed, CreateOpts{{}, true, 0});
  store_internal::SetSamplingHook(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(fx.arch->SegmentCount(), 1);
  EXPECT_EQ(fx.arch->TotalCount(), kSegSize);
  EXPECT_EQ(fx.arch->PassiveCount(), 0);
}

// ---------------------------------------------------------------------------------------------
// Bulk readers.

TEST_P(LayoutTest, EmptyRangesGathersAndRepeatedRows) {
  Fixture fx(GetParam());
  CreateN(*fx.store, *fx.type, fx.open, 6);
  // Row 6 has no state, which gives the state readers a -1 next to the 0 of the "open" rows.
  CreateN(*fx.store, *fx.type, nullptr, 1);
  const model::SlotIdx col = fx.arch->columnOf(F(*fx.type, "count"));
  for (int64_t r = 0; r < 6; ++r) fx.View(r).SetInt(F(*fx.type, "count"), r * 10);
  EXPECT_TRUE(fx.arch->RangeInts(col, 3, 3).empty());
  EXPECT_TRUE(fx.arch->GatherInts(col, {}).empty());
  // Gather answers in the order asked and repeats a row asked for twice: rows 5, 5, 2 hold 50, 50,
  // 20. Ranges are half-open, so 1 to 4 below reads rows 1, 2 and 3.
  std::vector<int64_t> rows{5, 5, 2};
  EXPECT_THAT(fx.arch->GatherInts(col, rows), ElementsAre(50, 50, 20));
  EXPECT_THAT(fx.arch->RangeInts(col, 1, 4), ElementsAre(10, 20, 30));
  EXPECT_THAT(fx.arch->RangeStateIdx(5, 7), ElementsAre(0, -1));
  EXPECT_THAT(fx.arch->GatherStateIdx(std::vector<int64_t>{6, 0}), ElementsAre(-1, 0));
  auto colls = fx.arch->RangeColls(model::CollectionSlotIdx(0), 0, 3);
  ASSERT_EQ(colls.size(), 3u);
  for (const auto* list : colls) EXPECT_TRUE(list->empty());
  EXPECT_THAT(fx.arch->RangeRefs(model::ReferenceSlotIdx(0), 0, 2),
              ElementsAre(EntityHandle{model::EntityTypeIdx(-1), 0},
                          EntityHandle{model::EntityTypeIdx(-1), 0}));
  EXPECT_THAT(fx.arch->RangePassive(0, 2), ElementsAre(false, false));
}

TEST(Bulk, SegmentedRangesCrossBordersAndReadDroppedRowsAsZero) {
  Fixture fx = FullFirstSegment();
  const model::FieldIdx count = F(*fx.type, "count");
  const model::SlotIdx col = fx.arch->columnOf(count);
  // Each row from 65,530 on holds its own number, so a value read from the wrong segment or offset
  // names the row it came from.
  for (int64_t r = kSegSize - 6; r < kSegSize + 10; ++r) fx.View(r).SetInt(count, r);
  auto border = fx.arch->RangeInts(col, 65530, 65540);
  EXPECT_THAT(border,
              ElementsAre(65530, 65531, 65532, 65533, 65534, 65535, 65536, 65537, 65538, 65539));

  fx.arch->DropSegment(0);
  auto all = fx.arch->RangeInts(col, 0, kSegSize + 10);
  // Dropped rows keep their places in the result: 65,536 zeros come first and then the 10 live
  // values. Leaving them out would shift the live rows to the wrong positions.
  ASSERT_EQ(all.size(), static_cast<size_t>(65546));
  for (int64_t r = 0; r < kSegSize; ++r) ASSERT_EQ(all[static_cast<size_t>(r)], 0) << r;
  for (int64_t i = 0; i < 10; ++i) EXPECT_EQ(all[static_cast<size_t>(kSegSize + i)], kSegSize + i);
  std::vector<int64_t> three{3};
  EXPECT_THAT(fx.arch->GatherInts(col, three), ElementsAre(0));
  // The other readers answer dropped rows with neutral values instead of reading freed memory.
  EXPECT_THAT(fx.arch->RangeFloats(model::SlotIdx(0), 0, 2), ElementsAre(0.0, 0.0));
  // The neutral value depends on the reader: a dropped row gives state -1 and passive true, while
  // the "open" row beside it gives 0 and false.
  EXPECT_THAT(fx.arch->RangeStateIdx(kSegSize - 1, kSegSize + 1), ElementsAre(-1, 0));
  EXPECT_THAT(fx.arch->RangePassive(kSegSize - 1, kSegSize + 1), ElementsAre(true, false));
  EXPECT_THAT(fx.arch->GatherRefs(model::ReferenceSlotIdx(0), three),
              ElementsAre(EntityHandle{model::EntityTypeIdx(-1), 0}));
  EXPECT_TRUE(fx.arch->RangeColls(model::CollectionSlotIdx(0), 0, 1).front()->empty());
}

TEST(Bulk, AFlatRangeIsAWindowOntoTheColumn) {
  Fixture fx(false);
  CreateN(*fx.store, *fx.type, fx.open, 4);
  const model::SlotIdx col = fx.arch->columnOf(F(*fx.type, "count"));
  auto whole = fx.arch->RangeInts(col, 0, 4);
  auto tail = fx.arch->RangeInts(col, 2, 4);
  // Compares addresses, not values: the range starting at row 2 must begin two elements into the
  // range starting at row 0. Had either been copied, the values would match but the addresses
  // would not.
  EXPECT_EQ(tail.span().data(), whole.span().data() + 2);
}

}  // namespace
}  // namespace fen::store
