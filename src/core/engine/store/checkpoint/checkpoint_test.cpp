/*
 * Exercises checkpoint writing and reading end to end for flat and segmented stores. World builds
 * a two-type scenario and store, Fill gives them patterned rows, a writer saves them, a reader
 * rebuilds a store, and ExpectSameStore compares the two column by column. The refusal tests alter
 * the manifest, a data file or a stored handle and compare the exact error text, so rewording a
 * message in the checkpoint code breaks them. Some tests run node with apache-arrow from the tools
 * directory, to check the files against a second Arrow implementation. The last tests call the
 * schema, decoding and strings helpers directly.
 */
#include "core/engine/store/checkpoint/checkpoint.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/engine/store/checkpoint/internal.h"
#include "core/engine/store/testutil_test.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/ipc.h"
#include "platform/io/io.h"
#include "platform/testing/peer.h"

namespace fen::store::checkpoint {
namespace {

namespace fs = std::filesystem;
using model::EntityHandle;

// Shorthands for the strong index types. A handle is a type index and a row, so H(1, 5) is row 5
// of type 1, which in World is the item type.
model::EntityTypeIdx T(int64_t i) { return model::EntityTypeIdx(i); }
EntityHandle H(int64_t t, int64_t r) { return EntityHandle{T(t), r}; }
model::SlotIdx S(int64_t k) { return model::SlotIdx(k); }
model::ReferenceSlotIdx R(int64_t k) { return model::ReferenceSlotIdx(k); }
model::CollectionSlotIdx C(int64_t k) { return model::CollectionSlotIdx(k); }
using testutil::CreateN;
using testutil::F;

// Reads through the stream buffer in binary mode, so whitespace and line ends come back untouched
// and can be compared byte for byte. A file that cannot be opened gives an empty string, which
// then fails the caller's comparison.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two types: Customer (no fields of its own), Order Item (one of each column kind, a
// reference to Customer and a collection of Customers), with two states.
struct World {
  // Owns the state machines. The two raw pointers below point into it, so they stay good when a
  // World is moved out of a function, because the machines themselves do not move.
  std::shared_ptr<model::Config> cfg;
  std::unique_ptr<ArchetypeEntityStore> store;
  const model::StateMachine* customer = nullptr;
  const model::StateMachine* item = nullptr;

  // A segmented World goes with WriteSegmented and ReadSegmented, a flat one with Write and Read;
  // the opposite writer refuses it.
  explicit World(bool segmented, std::string itemName = "Order Item") {
    auto c = testutil::TypeBuilder("Customer").State("Active").Build();
    auto o = testutil::TypeBuilder(itemName)
                 .Int("qty")
                 .Float("price")
                 .Dim("colour")
                 .Ref("buyer", 0)
                 .Coll("friends", 0)
                 .State("Open")
                 .State("Closed", true)
                 .Build();
    // The order here fixes the type indexes: Customer becomes 0 and the item type 1. The 0 given
    // to Ref and Coll above relies on this, as do A(1) and Machines[1] throughout the tests.
    cfg = testutil::MakeConfig({c, o});
    // The writers refuse a config whose fingerprint is empty, and the readers compare this text
    // with the one in the manifest.
    cfg->ConfigFingerprint = "0123456789abcdef";
    store = testutil::MakeStore(cfg, segmented);
    customer = cfg->StateMachines[0].get();
    item = cfg->StateMachines[1].get();
  }

  Archetype* A(int64_t i) const { return store->archetype(T(i)); }

  // Fills n items (the last `pending` of them pending) and m customers with varied values.
  void Fill(int64_t customers, int64_t items, int64_t pending) {
    // Customers come first because the items below refer to them by row. Pending items are created
    // last, so they take the highest rows. The loop below writes rows 0 to items - 1, so Fill
    // expects a store that has no items yet.
    if (customers > 0) CreateN(*store, *customer, customer->States[0].get(), customers);
    if (items - pending > 0) CreateN(*store, *item, item->States[0].get(), items - pending);
    if (pending > 0) CreateN(*store, *item, item->States[0].get(), pending, /*pending=*/true);
    Archetype* a = A(1);
    const char* colours[] = {"", "red", "blue"};
    // The patterns repeat with different periods (3, 4, 5, 6 and 7), so rows mix set and unset
    // values in many combinations. With 5 customers, row 5 gets qty 8, price 2.75, colour "blue",
    // the largest int64 as next wake, entry turn 2, a reference to customer 0 and the state
    // Closed.
    for (int64_t r = 0; r < items; ++r) {
      ArchetypeView v(a, r);
      v.SetInt(F(*item, "qty"), r * 3 - 7);
      v.SetFloat(F(*item, "price"), 0.5 * static_cast<double>(r) + 0.25);
      // The registry fills in row order, so "" takes index 0, "red" 1 and "blue" 2. The strings
      // file checked below lists them in that order.
      v.SetDimension(F(*item, "colour"), v.InternDimension(colours[r % 3]));
      v.SetNextWake(r % 5 == 0 ? std::numeric_limits<int64_t>::max() : r + 2);
      v.SetEntryTurn(r / 2);
      const EntityHandle h = H(1, r);
      // Rows 3, 7, 11 and so on keep no reference, so the unset handle is saved too. The test on
      // customers also guards the remainder, which would otherwise divide by zero.
      if (customers > 0 && r % 4 != 3) store->SetReference(h, R(0), H(0, r % customers));
      if (customers > 0 && r % 7 == 1) {
        // Three handles that wrap around the customers, so a collection can hold the same one
        // twice: with 2 customers, row 1 gets rows 1, 0, 1. Rows outside the pattern never receive
        // a collection.
        for (int64_t k = 0; k < 3; ++k) store->AppendToCollection(h, C(0), H(0, (r + k) % customers));
      }
      if (r % 6 == 5) store->SetState(h, item->States[1].get());  // passive on entry
    }
  }
};

// Every column, count and segment of two stores, type by type.
void ExpectSameStore(ArchetypeEntityStore& want, EntityStore& gotStore) {
  // Casting to a reference throws std::bad_cast if a reader returned some other kind of store, so
  // a wrong type cannot pass unnoticed.
  auto& got = dynamic_cast<ArchetypeEntityStore&>(gotStore);
  ASSERT_EQ(want.NumTypes(), got.NumTypes());
  ASSERT_EQ(want.Segmented(), got.Segmented());
  for (int64_t t = 0; t < want.NumTypes(); ++t) {
    const Archetype& a = *want.archetype(T(t));
    const Archetype& b = *got.archetype(T(t));
    SCOPED_TRACE(a.Machine().Name);
    // An ASSERT leaves only this helper, not the test that called it. It is used where the code
    // below depends on the result: the ranges take their length from the first store and are read
    // from both.
    ASSERT_EQ(a.TotalCount(), b.TotalCount());
    EXPECT_EQ(a.ActiveCount(), b.ActiveCount());
    EXPECT_EQ(a.PassiveCount(), b.PassiveCount());
    EXPECT_EQ(a.NextID(), b.NextID());
    EXPECT_EQ(a.DimensionValues(), b.DimensionValues());
    ASSERT_EQ(a.SegmentCount(), b.SegmentCount());
    for (int64_t s = 0; s < a.SegmentCount(); ++s) {
      SegMeta x = a.SegmentMetaForCheckpoint(s), y = b.SegmentMetaForCheckpoint(s);
      EXPECT_EQ(x.passiveCount, y.passiveCount);
      EXPECT_EQ(x.frozen, y.frozen);
      EXPECT_EQ(x.dropped, y.dropped);
    }
    const int64_t n = a.TotalCount();
    const model::StateMachine& m = a.Machine();
    // The four-iterator form of std::equal compares lengths as well as values, so a shorter range
    // fails instead of being read past its end.
    auto same = [](const auto& x, const auto& y) {
      return std::equal(x.begin(), x.end(), y.begin(), y.end());
    };
    // The ranges run over the whole table, rows of retired segments included, so a retired segment
    // has to read the same in both stores although the file holds no rows for it.
    for (int64_t k = 0; k < m.IntCount; ++k) EXPECT_TRUE(same(a.RangeInts(S(k), 0, n), b.RangeInts(S(k), 0, n))) << k;
    for (int64_t k = 0; k < m.FloatCount; ++k) EXPECT_TRUE(same(a.RangeFloats(S(k), 0, n), b.RangeFloats(S(k), 0, n)));
    for (int64_t k = 0; k < m.DimensionCount; ++k) {
      EXPECT_TRUE(same(a.RangeDimensions(S(k), 0, n), b.RangeDimensions(S(k), 0, n)));
    }
    for (size_t k = 0; k < m.ReferenceSlots.size(); ++k) {
      EXPECT_TRUE(same(a.RangeRefs(R(static_cast<int64_t>(k)), 0, n), b.RangeRefs(R(static_cast<int64_t>(k)), 0, n)));
    }
    EXPECT_TRUE(same(a.RangeStateIdx(0, n), b.RangeStateIdx(0, n)));
    EXPECT_TRUE(same(a.RangeNextWake(0, n), b.RangeNextWake(0, n)));
    EXPECT_TRUE(same(a.RangeEntryTurn(0, n), b.RangeEntryTurn(0, n)));
    EXPECT_TRUE(same(a.RangePassive(0, n), b.RangePassive(0, n)));
    for (size_t k = 0; k < m.CollectionSlots.size(); ++k) {
      auto x = a.RangeColls(C(static_cast<int64_t>(k)), 0, n), y = b.RangeColls(C(static_cast<int64_t>(k)), 0, n);
      ASSERT_EQ(x.size(), y.size());
      for (size_t r = 0; r < x.size(); ++r) {
        // Collections are held by pointer, so addresses differ between the stores. First both must
        // be null or both set, which keeps an absent collection apart from an empty one; then the
        // contents are compared.
        ASSERT_EQ(x[r] == nullptr, y[r] == nullptr) << r;
        if (x[r] != nullptr) {
          EXPECT_EQ(*x[r], *y[r]) << r;
        }
      }
    }
    for (int64_t r = 0; r < n; ++r) {
      // Rows of a retired segment are left out of the state lookup. For the others readState gives
      // a pointer into the scenario, so comparing pointers works only because both stores were
      // built from the same config.
      if (a.RowDropped(r)) continue;
      ASSERT_EQ(a.readState(r), b.readState(r)) << r;
    }
  }
}

// Of 40 items the last 4 are pending, so the manifest must show 36 active and 40 in total. Passive
// rows such as row 5 still count as active here, since ActiveCount only leaves out the pending
// ones.
TEST(FlatCheckpoint, RoundTripWithPendingRowsAndCollections) {
  testing::TempDir tmp;
  World w(false);
  w.Fill(5, 40, 4);
  // The counter holds the last identifier given out. Setting it to 41, one more than the number of
  // rows, shows that it is restored from the saved value and not worked out from the rows: the
  // next entity gets 42.
  w.A(1)->SetNextID(41);
  ASSERT_TRUE(Write(w.store.get(), w.cfg.get(), tmp.File("cp")));
  auto m = ReadManifest(tmp.File("cp"));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Machines[1].Name, "Order Item");
  EXPECT_EQ(m->Machines[1].ActiveCount, 36);
  EXPECT_EQ(m->Machines[1].TotalCount, 40);
  EXPECT_TRUE(fs::exists(tmp.File("cp/order_item.arrow")));
  EXPECT_TRUE(fs::exists(tmp.File("cp/order_item.strings.arrow")));

  auto back = Read(tmp.File("cp"), w.cfg);
  ASSERT_TRUE(back) << back.error().Message();
  ExpectSameStore(*w.store, **back);
  // The identifier counter goes on from the saved one.
  auto& s = dynamic_cast<ArchetypeEntityStore&>(**back);
  auto h = CreateN(s, *w.item, w.item->States[0].get(), 1);
  EXPECT_EQ(ArchetypeView(s.archetype(T(1)), h.Row).GetInt(F(*w.item, "ID")), 42);
}

TEST(FlatCheckpoint, ALargeTypeRoundTrips) {
  // Past 1 MiB a record's columns are read from the file one by one, references in steps
  // of 65536 rows: rows on both sides of a step come back.
  testing::TempDir tmp;
  World w(false);
  // 140000 rows cross two step borders, at 65536 and 131072, and make one int64 column 1,120,000
  // bytes, already over 1 MiB. The three pending rows lie at the very end.
  w.Fill(5, 140000, 3);
  ASSERT_TRUE(Write(w.store.get(), w.cfg.get(), tmp.File("cp")));
  auto back = Read(tmp.File("cp"), w.cfg);
  ASSERT_TRUE(back) << back.error().Message();
  ExpectSameStore(*w.store, **back);
}

TEST(FlatCheckpoint, ApacheArrowReadsTheFiles) {
  testing::TempDir tmp;
  World w(false);
  // Three items, the last pending, and two customers keep the expected dump short. Three built-in
  // int columns come before qty, which is therefore int3 with -7, -4, -1. The floats are compared
  // as bit patterns: 0.25, 0.75 and 1.25. Row 1 alone has a collection, with customer rows 1, 0,
  // 1.
  w.Fill(2, 3, 1);
  ASSERT_TRUE(Write(w.store.get(), w.cfg.get(), tmp.path()));
  auto res = testing::RunCommand({"node", testing::ToolsDir() + "/check/arrow_read.js",
                                  tmp.File("order_item.arrow")});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  // Schema text shared by the int64 columns. It closes the field's brace, so the pieces that
  // follow start with a comma or with the end of the list.
  const std::string i64 = R"("type":"int64","nullable":false})";
  EXPECT_EQ(res.output,
            R"({"schema":[{"name":"int0",)" + i64 + R"(,{"name":"int1",)" + i64 + R"(,{"name":"int2",)" + i64 +
                R"(,{"name":"int3",)" + i64 +
                R"(,{"name":"float0","type":"float64","nullable":false},{"name":"dim0","type":"int32","nullable":false},)"
                R"({"name":"state_idx","type":"int32","nullable":false},{"name":"next_wake",)" + i64 +
                R"(,{"name":"entry_turn",)" + i64 +
                R"(,{"name":"passive","type":"bool","nullable":false},{"name":"ref0_machine","type":"int32","nullable":false},)"
                R"({"name":"ref0_row","type":"int32","nullable":false},)"
                R"({"name":"coll0","type":"list<item:struct<machine:int32 not null,row:int32 not null>>","nullable":false}],)"
                R"("metadata":[],"field_metadata":[[],[],[],[],[],[],[],[],[],[],[],[],[]],"batches":[3],"columns":[)"
                R"([1,2,3],[0,0,0],[0,0,0],[-7,-4,-1],["0x3fd0000000000000","0x3fe8000000000000","0x3ff4000000000000"],)"
                R"([0,1,2],[0,0,0],[9223372036854775807,3,4],[0,0,1],[false,false,false],[0,0,0],[0,1,0],)"
                R"([[],[{"machine":0,"row":1},{"machine":0,"row":0},{"machine":0,"row":1}],[]]]})"
                "\n");
  res = testing::RunCommand({"node", testing::ToolsDir() + "/check/arrow_read.js",
                             tmp.File("order_item.strings.arrow")});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  // Only the end of the dump is checked: one batch of three rows, with the index column before the
  // text column.
  EXPECT_NE(res.output.find(R"("batches":[3],"columns":[[0,1,2],["","red","blue"]])"), std::string::npos)
      << res.output;
}

TEST(FlatCheckpoint, ReadsWhatApacheArrowWrites) {
  testing::TempDir tmp;
  World w(false);
  // No items are created, so the writer leaves a valid manifest and item files without rows. The
  // script then replaces both item files, and the manifest counts are adjusted to match.
  w.Fill(1, 0, 0);
  ASSERT_TRUE(Write(w.store.get(), w.cfg.get(), tmp.path()));
  // apache-arrow writes the Order Item files: two rows, the second pending, a collection of
  // two handles, a strings file in two batches.
  const std::string script = R"(
const fs = require('fs'); const a = require(process.argv[2] + '/node_modules/apache-arrow');
const dir = process.argv[1];
const nn = (n, t) => new a.Field(n, t, false);
const hs = new a.Struct([nn('machine', new a.Int32()), nn('row', new a.Int32())]);
const lt = new a.List(new a.Field('item', hs, true));
const schema = new a.Schema([nn('int0', new a.Int64()), nn('int1', new a.Int64()), nn('int2', new a.Int64()),
  nn('int3', new a.Int64()), nn('float0', new a.Float64()), nn('dim0', new a.Int32()), nn('state_idx', new a.Int32()),
  nn('next_wake', new a.Int64()), nn('entry_turn', new a.Int64()), nn('passive', new a.Bool()),
  nn('ref0_machine', new a.Int32()), nn('ref0_row', new a.Int32()), nn('coll0', lt)]);
const v = (xs, t) => a.vectorFromArray(xs, t);
const cols = [v([1n, 2n], new a.Int64()), v([0n, 0n], new a.Int64()), v([0n, 0n], new a.Int64()),
  v([-5n, 9007199254740993n], new a.Int64()), v([1.5, -0.25], new a.Float64()), v([1, 0], new a.Int32()),
  v([1, -1], new a.Int32()), v([7n, 8n], new a.Int64()), v([0n, 3n], new a.Int64()), v([true, false], new a.Bool()),
  v([0, -1], new a.Int32()), v([0, 0], new a.Int32()), v([[{machine: 0, row: 0}, {machine: 0, row: 0}], []], lt)];
const data = a.makeData({type: new a.Struct(schema.fields), length: 2, children: cols.map(c => c.data[0])});
fs.writeFileSync(dir + '/order_item.arrow', a.tableToIPC(new a.Table(schema, new a.RecordBatch(schema, data)), 'file'));
const ss = new a.Schema([nn('value', new a.Utf8()), nn('idx', new a.Int32()), nn('extra', new a.Int32())]);
const sb = (vals, idx) => new a.RecordBatch(ss, a.makeData({type: new a.Struct(ss.fields), length: vals.length,
  children: [v(vals, new a.Utf8()).data[0], v(idx, new a.Int32()).data[0], v(idx, new a.Int32()).data[0]]}));
fs.writeFileSync(dir + '/order_item.strings.arrow', a.tableToIPC(new a.Table(ss, [sb(['', 'teal'], [0, 1]), sb(['red'], [2])]), 'file'));
)";
  // With node -e the script's own arguments start at process.argv[1], so the directory is argv[1]
  // and the tools directory argv[2].
  auto res = testing::RunCommand({"node", "-e", script, tmp.path(), testing::ToolsDir()});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  CheckpointManifest m = *ReadManifest(tmp.path());
  // The counts must agree with the replaced file: two rows, of which one is active, so row 1 is
  // pending. NextID 2 matches the identifiers 1 and 2 in int0.
  m.Machines[1].ActiveCount = 1;
  m.Machines[1].TotalCount = 2;
  m.Machines[1].NextID = 2;
  ASSERT_TRUE(WriteManifest(tmp.path(), m));
  auto back = Read(tmp.path(), w.cfg);
  ASSERT_TRUE(back) << back.error().Message();
  auto& s = dynamic_cast<ArchetypeEntityStore&>(**back);
  const Archetype& a = *s.archetype(T(1));
  EXPECT_EQ(a.TotalCount(), 2);
  EXPECT_EQ(a.ActiveCount(), 1);
  EXPECT_EQ(a.PassiveCount(), 1);
  // This is 2^53 + 1, which a double cannot hold, so the check fails if an int64 passes through
  // floating point anywhere on the way.
  EXPECT_EQ(a.liveInt(S(3), 1), 9007199254740993);
  EXPECT_EQ(a.liveFloat(S(0), 0), 1.5);
  EXPECT_EQ(a.readState(0), w.item->States[1].get());
  // A stored state index of -1 means no state and comes back as a null pointer.
  EXPECT_EQ(a.readState(1), nullptr);
  EXPECT_EQ(a.liveRef(R(0), 1), H(-1, 0));
  EXPECT_EQ(a.RangeColls(C(0), 0, 2)[0]->size(), 2u);
  // The script puts the value column before idx and adds a third column, and splits the rows over
  // two batches. The registry must still come out in index order, so the strings reader has to
  // find its columns by name and carry on across batches.
  EXPECT_EQ(a.DimensionValues(), (std::vector<std::string>{"", "teal", "red"}));
}

TEST(FlatCheckpoint, EmptyScenarioAndEmptyTypes) {
  testing::TempDir tmp;
  auto cfg = testutil::MakeConfig({});
  cfg->ConfigFingerprint = "ff";
  auto store = testutil::MakeStore(cfg, false);
  ASSERT_TRUE(Write(store.get(), cfg.get(), tmp.File("a")));
  // Compares the whole manifest byte for byte, so a change to indentation, key order or format
  // version shows up here. There is no newline after the closing brace.
  EXPECT_EQ(ReadAll(tmp.File("a/manifest.json")),
            "{\n  \"format_version\": 4,\n  \"config_fingerprint\": \"ff\",\n  \"layout\": \"flat\",\n"
            "  \"machines\": []\n}");
  // The layout is checked even when the scenario has no types and there would be nothing to write.
  auto st = WriteSegmented(store.get(), cfg.get(), tmp.File("b"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "checkpoint: WriteSegmented requires a segmented store; use Write for a flat store");

  World w(false);  // two types, no rows
  ASSERT_TRUE(Write(w.store.get(), w.cfg.get(), tmp.File("c")));
  auto back = Read(tmp.File("c"), w.cfg);
  ASSERT_TRUE(back) << back.error().Message();
  ExpectSameStore(*w.store, **back);
}

TEST(Checkpoint, WritersRefuseBeforeWriting) {
  testing::TempDir tmp;
  World flat(false), seg(true);
  struct Case {
    const char* what;
    std::function<Status()> run;
    std::string error;
  } cases[] = {
      {"nil store", [&] { return Write(nullptr, flat.cfg.get(), tmp.File("x")); }, "checkpoint: nil store"},
      {"nil config", [&] { return Write(flat.store.get(), nullptr, tmp.File("x")); }, "checkpoint: nil config"},
      {"segmented to Write", [&] { return Write(seg.store.get(), seg.cfg.get(), tmp.File("x")); },
       "checkpoint: segmented store layout is not supported by the flat writer"},
      {"flat to WriteSegmented", [&] { return WriteSegmented(flat.store.get(), flat.cfg.get(), tmp.File("x")); },
       "checkpoint: WriteSegmented requires a segmented store; use Write for a flat store"},
  };
  // The cases can share the path "x" because a refusal must come before the directory is created;
  // the existence check after each run enforces that.
  for (const Case& c : cases) {
    Status st = c.run();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(tmp.File("x"))) << c.what;
  }
  // Callers can recognise this refusal by the error value, without comparing its text.
  EXPECT_TRUE(Is(ErrOf(Write(seg.store.get(), seg.cfg.get(), tmp.File("x"))), ErrSegmentedLayout()));
  // The fingerprint is looked at before the layout.
  seg.cfg->ConfigFingerprint.clear();
  auto st = Write(seg.store.get(), seg.cfg.get(), tmp.File("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "checkpoint: config has no fingerprint (ConfigFingerprint empty); cannot write a "
            "scenario-matchable checkpoint");

  // Names whose files would replace each other's, and names that are no safe file name.
  auto twin = [](std::vector<std::string> names) {
    std::vector<std::shared_ptr<model::StateMachine>> types;
    for (auto& n : names) types.push_back(testutil::TypeBuilder(n).Build());
    auto cfg = testutil::MakeConfig(types);
    cfg->ConfigFingerprint = "aa";
    return cfg;
  };
  struct NameCase {
    std::vector<std::string> names;
    std::string error;
  } names[] = {
      {{"Order Item", "order_item"}, "checkpoint: machines \"Order Item\" and \"order_item\" share the file name \"order_item.arrow\""},
      {{"../../x"}, "checkpoint: machine \"../../x\" does not give a safe file name"},
      {{".."}, "checkpoint: machine \"..\" does not give a safe file name"},
      {{std::string("a\0b", 3)}, "checkpoint: machine \"a\\x00b\" does not give a safe file name"},
  };
  for (const NameCase& c : names) {
    auto cfg = twin(c.names);
    auto store = testutil::MakeStore(cfg, false);
    auto st2 = Write(store.get(), cfg.get(), tmp.File("n"));
    ASSERT_FALSE(st2) << c.error;
    EXPECT_EQ(st2.error().Message(), c.error);
    EXPECT_FALSE(fs::exists(tmp.File("n")));
  }
  // A store with fewer archetypes than the scenario has types.
  auto cfg3 = twin({"A", "B", "C"});
  auto store2 = testutil::MakeStore(twin({"A", "B"}), false);
  // The types are written in order, so A and B are already on disk when C turns out to have no
  // archetype. Their files stay behind, but the manifest is written last and must not exist, so
  // the directory does not count as a checkpoint.
  st = Write(store2.get(), cfg3.get(), tmp.File("short"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "checkpoint: store has no archetype for machine 2 (\"C\")");
  EXPECT_TRUE(fs::exists(tmp.File("short/b.strings.arrow")));
  EXPECT_FALSE(fs::exists(tmp.File("short/manifest.json")));
}

TEST(Checkpoint, HandlesPast32BitsAreRefused) {
  testing::TempDir tmp;
  World w(false);
  w.Fill(1, 2, 0);
  // The file stores handles as two int32 values. 2^31 is one more than the largest of them,
  // 2147483647, so the writer must refuse it instead of cutting it down. The handle is set
  // straight in the column, since no customer has such a row.
  w.A(1)->refColumn(R(0)).Set(1, H(0, int64_t{1} << 31));
  auto st = Write(w.store.get(), w.cfg.get(), tmp.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "checkpoint: writing machine \"Order Item\": checkpoint: machine \"Order Item\" row 1: "
            "handle (0,2147483648) does not fit the checkpoint format");
}

TEST(Checkpoint, AFailedRewriteLeavesNoManifest) {
  testing::TempDir tmp;
  World w(false);
  w.Fill(1, 2, 0);
  ASSERT_TRUE(Write(w.store.get(), w.cfg.get(), tmp.path()));
  ASSERT_TRUE(fs::exists(tmp.File("manifest.json")));
  // Here the type half of the handle is too large. The first Write left a complete checkpoint, so
  // the test shows that the old manifest is gone once a rewrite has failed; otherwise it would
  // describe files from two different writes.
  w.A(1)->refColumn(R(0)).Set(0, H(int64_t{1} << 40, 0));
  ASSERT_FALSE(Write(w.store.get(), w.cfg.get(), tmp.path()));
  EXPECT_FALSE(fs::exists(tmp.File("manifest.json")));
  auto back = Read(tmp.path(), w.cfg);
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().Message().find("reading checkpoint manifest"), std::string::npos);
}

// Writes a good flat checkpoint of w into dir, then lets mutate damage it.
TEST(FlatCheckpoint, RefusalsAsATable) {
  World w(false);
  w.Fill(2, 6, 1);
  struct Case {
    const char* what;
    std::function<void(const std::string& dir, CheckpointManifest& m)> mutate;
    std::string error;  // $ stands for the directory
  };
  // Replaces the item file with one that holds the same record twice. The schema and the rows of
  // each record are right, so only the number of records can be refused. The manifest stays as it
  // was.
  auto twoBatches = [&](const std::string& dir) {
    auto batch = buildArchetypeRecord(w.A(1), nullptr);
    std::string path = dir + "/order_item.arrow";
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    io::Writer out = io::Writer::ToFd(fd);
    auto fw = arrow::ipc::FileWriter::Open(&out, (*batch)->schema());
    (void)(*fw)->WriteRecordBatch(**batch);
    (void)(*fw)->WriteRecordBatch(**batch);
    (void)(*fw)->Close();
    (void)out.Flush();
    ::close(fd);
  };
  // A case changes the fields that depend on each other together, because WriteManifest has to
  // accept the result before Read sees it. The layout case therefore also sets the shift and one
  // segment per started 65536 rows: 6 rows give (6 + 65535) / 65536 = 1. The last case copies a
  // file that differs in both rows and columns, and its error shows that the row count is compared
  // first.
  const std::vector<Case> cases = {
      {"layout", [](auto&, auto& m) { m.Layout = "segmented"; for (auto& x : m.Machines) { x.SegShift = 16; x.Segments.assign((x.TotalCount + 65535) / 65536, {}); } },
       "checkpoint: checkpoint layout \"segmented\" is not supported by this reader (want \"flat\")"},
      {"fingerprint", [](auto&, auto& m) { m.ConfigFingerprint = "fedcba9876543210"; },
       "checkpoint: checkpoint config fingerprint \"fedcba9876543210\" does not match scenario \"0123456789abcdef\""},
      {"catalogs", [](auto&, auto& m) { m.CatalogFingerprints = {{"c", "1"}}; },
       "checkpoint: catalog fingerprint mismatch:\n  catalog \"c\" present in checkpoint manifest but absent from scenario"},
      {"count", [](auto&, auto& m) { m.Machines.pop_back(); }, "checkpoint: manifest lists 1 machines, config has 2"},
      {"order", [](auto&, auto& m) { std::swap(m.Machines[0], m.Machines[1]); },
       "checkpoint: manifest machine 0 is \"Order Item\", config has \"Customer\""},
      {"rows", [](auto&, auto& m) { m.Machines[1].TotalCount = 7; },
       "checkpoint: restoring machine \"Order Item\" from \"$/order_item.arrow\": record has 6 rows, manifest TotalCount is 7"},
      {"two batches", [&](const std::string& d, auto&) { twoBatches(d); },
       "checkpoint: restoring machine \"Order Item\" from \"$/order_item.arrow\": expected 1 record, found 2"},
      {"missing file", [](const std::string& d, auto&) { fs::remove(d + "/order_item.arrow"); },
       "checkpoint: restoring machine \"Order Item\" from \"$/order_item.arrow\": opening \"$/order_item.arrow\": open $/order_item.arrow: no such file or directory"},
      {"rows before schema", [](const std::string& d, auto&) { fs::copy_file(d + "/customer.arrow", d + "/order_item.arrow", fs::copy_options::overwrite_existing); },
       "checkpoint: restoring machine \"Order Item\" from \"$/order_item.arrow\": record has 2 rows, manifest TotalCount is 6"},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    // Each case gets its own directory and a new checkpoint, since some cases damage or remove
    // data files and not just the manifest.
    ASSERT_TRUE(Write(w.store.get(), w.cfg.get(), tmp.path()));
    CheckpointManifest m = *ReadManifest(tmp.path());
    c.mutate(tmp.path(), m);
    ASSERT_TRUE(WriteManifest(tmp.path(), m)) << c.what;
    auto back = Read(tmp.path(), w.cfg);
    if (c.error.empty()) {
      EXPECT_TRUE(back) << c.what;
      continue;
    }
    ASSERT_FALSE(back) << c.what;
    std::string want = c.error;
    // A message can name the directory more than once, three times in the missing file case, so
    // the search starts again after each replacement until no $ is left.
    for (size_t at; (at = want.find('$')) != std::string::npos;) want.replace(at, 1, tmp.path());
    EXPECT_EQ(back.error().Message(), want) << c.what;
  }
}


// A segmented world of `segments` segments of items (the last holding `lastRows` rows, the
// last `pending` of them pending) whose segment `dropped` (if >= 0) was retired.
World SegmentedWorld(int64_t segments, int64_t lastRows, int64_t pending, int64_t dropped) {
  World w(true);
  // All segments but the last are full: 3 segments with 100 rows in the last give 2 * 65536 + 100
  // = 131172 rows.
  const int64_t total = (segments - 1) * kSegSize + lastRows;
  w.Fill(3, total, pending);
  Archetype* a = w.A(1);
  if (dropped >= 0) {
    // The rows are made passive before the segment is dropped, so the manifest can record it as
    // wholly passive. The loop touches kSegSize rows, so dropped has to name a full segment; the
    // callers use a middle one, which also keeps it clear of the pending rows at the end.
    for (int64_t r = dropped * kSegSize; r < (dropped + 1) * kSegSize; ++r) ArchetypeView(a, r).SetPassive();
    a->DropSegment(dropped);
  }
  return w;
}

// Returns the row count of each batch, a space, the column names and a newline, for example
// "65536,100 int0,...". The exit code is not looked at: if node fails, its output does not match
// what the caller expects.
std::string BatchRows(const std::string& path) {
  auto res = testing::RunCommand(
      {"node", "-e",
       "const a = require(process.argv[2] + '/node_modules/apache-arrow');"
       "const t = a.tableFromIPC(require('fs').readFileSync(process.argv[1]));"
       "console.log(t.batches.map(b => b.numRows).join(',') + ' ' + t.schema.fields.map(f => f.name).join(','));",
       path, testing::ToolsDir()});
  return res.output;
}

TEST(SegmentedCheckpoint, RoundTripWithDroppedAndPendingRows) {
  testing::TempDir tmp;
  // Segment 0 is full, segment 1 retired, and segment 2 holds 100 rows with the last 10 pending.
  World w = SegmentedWorld(3, 100, 10, 1);
  ASSERT_TRUE(w.A(1)->SegmentDropped(1));
  ASSERT_TRUE(WriteSegmented(w.store.get(), w.cfg.get(), tmp.path()));
  auto m = ReadManifest(tmp.path());
  ASSERT_TRUE(m) << m.error().Message();
  const MachineManifest& mm = m->Machines[1];
  EXPECT_EQ(mm.SegShift, 16);
  ASSERT_EQ(mm.Segments.size(), 3u);
  // The retired segment is known from the manifest alone: 65536 passive rows, frozen and dropped.
  EXPECT_EQ(mm.Segments[1], (SegmentMeta{65536, true, true}));
  EXPECT_EQ(mm.TotalCount - mm.ActiveCount, 10);
  // The file holds segments 0 and 2 only, and apache-arrow reads it.
  EXPECT_EQ(BatchRows(tmp.File("order_item.arrow")),
            "65536,100 int0,int1,int2,int3,float0,dim0,state_idx,next_wake,entry_turn,passive,"
            "ref0_machine,ref0_row,coll0\n");
  EXPECT_EQ(BatchRows(tmp.File("customer.arrow")), "3 int0,int1,int2,state_idx,next_wake,entry_turn,passive\n");

  auto back = ReadSegmented(tmp.path(), w.cfg);
  ASSERT_TRUE(back) << back.error().Message();
  ExpectSameStore(*w.store, **back);
  auto& s = dynamic_cast<ArchetypeEntityStore&>(**back);
  EXPECT_EQ(s.archetype(T(1))->PassiveCount(), w.A(1)->PassiveCount());
  // Retired rows still count as passive after the restore, although the file has no record for
  // them.
  EXPECT_GE(s.archetype(T(1))->PassiveCount(), 65536);
}

TEST(SegmentedCheckpoint, SegmentBoundariesAndEmptyTypes) {
  struct Case {
    int64_t segments, lastRows;
    // Exactly 65536 rows must give one batch and no empty second one; one row more starts a new
    // segment with its own batch.
    const char* batches;
  } cases[] = {{1, 65536, "65536"}, {2, 1, "65536,1"}};
  for (const Case& c : cases) {
    testing::TempDir tmp;
    World w = SegmentedWorld(c.segments, c.lastRows, 0, -1);
    // The compared prefix includes the space after the counts. Without it, "65536" would also
    // match a file whose batches are "65536,1".
    ASSERT_TRUE(WriteSegmented(w.store.get(), w.cfg.get(), tmp.path()));
    EXPECT_EQ(BatchRows(tmp.File("order_item.arrow")).substr(0, std::strlen(c.batches) + 1),
              std::string(c.batches) + " ");
    auto back = ReadSegmented(tmp.path(), w.cfg);
    ASSERT_TRUE(back) << back.error().Message();
    ExpectSameStore(*w.store, **back);
  }
  testing::TempDir tmp;
  World empty(true);
  ASSERT_TRUE(WriteSegmented(empty.store.get(), empty.cfg.get(), tmp.path()));
  // A type without rows has no segments, so its file has no batches. It still carries the schema,
  // which lets the reader open it like the others.
  EXPECT_EQ(ReadManifest(tmp.path())->Machines[1].Segments.size(), 0u);
  {
    auto r = arrow::ipc::FileReader::Open(*arrow::ipc::OpenInputFile(tmp.File("order_item.arrow")));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)->num_record_batches(), 0);  // the schema alone
  }
  auto back = ReadSegmented(tmp.path(), empty.cfg);
  ASSERT_TRUE(back) << back.error().Message();
  ExpectSameStore(*empty.store, **back);
}

TEST(SegmentedCheckpoint, RefusalsAsATable) {
  // Three full segments, segment 1 retired: the file holds two batches of 65,536 rows.
  World w = SegmentedWorld(3, 65536, 0, 1);
  testing::TempDir good;
  ASSERT_TRUE(WriteSegmented(w.store.get(), w.cfg.get(), good.path()));
  const std::string file = good.File("order_item.arrow");
  struct Case {
    const char* what;
    std::function<void(CheckpointManifest&)> mutate;
    std::string error;
  };
  // Errors raised while one type is being restored carry this prefix. The layout is checked before
  // any type is opened, so its message stands without it.
  const std::string at = "checkpoint: restoring machine \"Order Item\" from \"" + file + "\": ";
  // The data file never changes; each case makes the manifest disagree with it. At shift 15 a
  // segment has 32768 rows, so 196608 rows need 6 segments. Marking segment 1 live asks for a
  // third record, and marking segment 2 retired leaves one record over. In segment 2, rows 131075
  // to 196607 in steps of 6 are passive, which makes 10923, so a count raised by one must fail.
  const std::vector<Case> cases = {
      {"flat layout", [](auto& m) { m.Layout = "flat"; for (auto& x : m.Machines) { x.SegShift = 0; x.Segments.clear(); } },
       "checkpoint: checkpoint layout \"flat\" is not supported by this reader (want \"segmented\")"},
      {"seg shift 15", [](auto& m) { m.Machines[1].SegShift = 15; m.Machines[1].Segments.assign(6, SegmentMeta{}); },
       at + "checkpoint: machine \"Order Item\" was written with segment shift 15, store uses 16"},
      {"one batch too few", [](auto& m) { m.Machines[1].Segments[1] = SegmentMeta{65536, false, false}; },
       at + "checkpoint: machine \"Order Item\" expected a record for live segment 2, file holds only 2 records"},
      {"one batch too many", [](auto& m) { m.Machines[1].Segments[2] = SegmentMeta{65536, true, true}; },
       at + "checkpoint: machine \"Order Item\" file holds 2 segment records but only 1 live segments were restored"},
      {"rows of a segment", [](auto& m) { m.Machines[1].TotalCount = 3 * 65536 + 5; m.Machines[1].ActiveCount = 5;
                                          // The five extra rows need a fourth segment. Segments 0,
                                          // 2 and 3 are then live, but the file has only two
                                          // records.
                                          m.Machines[1].Segments.push_back({}); },
       at + "checkpoint: machine \"Order Item\" expected a record for live segment 3, file holds only 2 records"},
      // The store's own refusals stay: a live segment marked frozen, a passive count the
      // restored flags do not show.
      {"live frozen segment", [](auto& m) { m.Machines[1].Segments[0].Frozen = true; },
       at + "restoring \"Order Item\": segment 0 is marked frozen but was not retired"},
      {"passive count against flags", [](auto& m) { m.Machines[1].Segments[2].PassiveCount += 1; },
       at + "restoring \"Order Item\": segment 2 counts 10924 passive row(s) but 10923 are flagged"},
  };
  const CheckpointManifest original = *ReadManifest(good.path());
  for (const Case& c : cases) {
    // Every case starts from the original manifest, so the changes do not add up although all
    // cases write to the same directory.
    CheckpointManifest m = original;
    c.mutate(m);
    auto wst = WriteManifest(good.path(), m);
    ASSERT_TRUE(wst) << c.what << ": " << wst.error().Message();
    auto back = ReadSegmented(good.path(), w.cfg);
    ASSERT_FALSE(back) << c.what;
    EXPECT_EQ(back.error().Message(), c.error) << c.what;
    if (std::string_view(c.what) == "flat layout") {
      // The layout error must also be available as a typed value with both names, not just as
      // text.
      const auto* lm = As<LayoutMismatchError>(back.error());
      ASSERT_NE(lm, nullptr);
      EXPECT_EQ(lm->Want, "segmented");
      EXPECT_EQ(lm->Got, "flat");
    }
    if (std::string_view(c.what) == "seg shift 15") {
      // The typed error has to be found even though the message has been wrapped with the machine
      // and file name.
      EXPECT_NE(As<SegShiftMismatchError>(back.error()), nullptr);
    }
  }
}

TEST(SegmentedCheckpoint, ARecordWithTooFewRowsIsRefused) {
  // The total is 100000 rows: a full segment 0 and 34464 rows in segment 1.
  World w = SegmentedWorld(2, 100000 - 65536, 0, -1);
  testing::TempDir tmp;
  ASSERT_TRUE(WriteSegmented(w.store.get(), w.cfg.get(), tmp.path()));
  // Rewrite the file with segment 0 one row short.
  auto schema = schemaForMachine(*w.item);
  // The end row is exclusive, so 0 to 65535 gives 65535 rows, one fewer than the manifest implies
  // for a full segment. The second record is correct, which leaves segment 0 as the only reason to
  // refuse.
  auto first = buildSegmentRecord(*w.A(1), schema, 0, 65535, nullptr);
  auto second = buildSegmentRecord(*w.A(1), schema, 65536, 100000, nullptr);
  ASSERT_TRUE(first && second);
  const std::string path = tmp.File("order_item.arrow");
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
  {
    // The inner block ends the writer's life before the descriptor it writes to is closed.
    io::Writer out = io::Writer::ToFd(fd);
    auto fw = arrow::ipc::FileWriter::Open(&out, schema);
    ASSERT_TRUE((*fw)->WriteRecordBatch(**first));
    ASSERT_TRUE((*fw)->WriteRecordBatch(**second));
    ASSERT_TRUE((*fw)->Close());
  }
  ::close(fd);
  auto back = ReadSegmented(tmp.path(), w.cfg);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().Message(), "checkpoint: restoring machine \"Order Item\" from \"" + path +
                                        "\": checkpoint: machine \"Order Item\" segment 0 record has 65535 rows, want 65536");
}

TEST(ArchetypeFiles, NamesSchemasAndDecoding) {
  EXPECT_EQ(machineFileName("Order Item"), "order_item.arrow");
  EXPECT_EQ(machineFileName("order item"), "order_item.arrow");
  EXPECT_EQ(stringsFileName("Order Item"), "order_item.strings.arrow");
  // Lowercasing reaches past ASCII, so a capital E with an acute accent becomes the small one.
  // Only the space turns into an underscore; the tab and the hyphen are kept.
  EXPECT_EQ(machineFileName("\xc3\x89t\xc3\xa9\tA-b"), "\xc3\xa9t\xc3\xa9\ta-b.arrow");

  auto schema = schemaForCounts(2, 1, 1, 1, 1);
  std::vector<std::string> names;
  for (const auto& f : schema->fields()) names.push_back(f->name);
  EXPECT_EQ(names, (std::vector<std::string>{"int0", "int1", "float0", "dim0", "state_idx", "next_wake",
                                             "entry_turn", "passive", "ref0_machine", "ref0_row", "coll0"}));
  // With no fields at all, four columns remain: state_idx, next_wake, entry_turn and passive. A
  // reference adds two columns, machine and row, and a collection adds one.
  EXPECT_EQ(schemaForCounts(0, 0, 0, 0, 0)->num_fields(), 4);

  World w(false);
  w.Fill(2, 3, 0);
  auto batch = buildArchetypeRecord(w.A(1), nullptr);
  ASSERT_TRUE(batch) << batch.error().Message();
  // One column fewer; two columns swapped; a collection whose records have row first.
  std::vector<arrow::FieldPtr> fewer(schema->fields().begin(), schema->fields().end() - 1);
  auto wanted = schemaForMachine(*w.item);
  auto st = validateRecordSchema(arrow::Schema(fewer), *wanted, "Order Item");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "checkpoint: machine \"Order Item\" file has 10 columns, want 13 ([int0 int1 int2 int3 float0 dim0 "
            "state_idx next_wake entry_turn passive ref0_machine ref0_row coll0])");
  std::vector<arrow::FieldPtr> swapped(wanted->fields().begin(), wanted->fields().end());
  // Both columns are int64, so their types alone would not reveal the swap. The names have to be
  // checked by position, or wake times would be loaded as entry turns.
  std::swap(swapped[7], swapped[8]);
  st = validateRecordSchema(arrow::Schema(swapped), *wanted, "Order Item");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "checkpoint: machine \"Order Item\" column 7 is \"entry_turn\", want \"next_wake\"");
  std::vector<arrow::FieldPtr> rowFirst(wanted->fields().begin(), wanted->fields().end());
  // Both members are int32, so a reader that went by position would exchange machine and row
  // without noticing. The check must compare the member names inside the nested type too.
  rowFirst.back() = arrow::MakeField(
      "coll0", arrow::List(arrow::MakeField("item", arrow::Struct({arrow::MakeField("row", arrow::Int32(), false),
                                                                   arrow::MakeField("machine", arrow::Int32(), false)}))),
      false);
  st = validateRecordSchema(arrow::Schema(rowFirst), *wanted, "Order Item");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "checkpoint: machine \"Order Item\" column \"coll0\" is type "
            "list<item: struct<row: int32 not null, machine: int32 not null>, nullable>, want "
            "list<item: struct<machine: int32 not null, row: int32 not null>, nullable>");

  // Collection offsets past the records.
  auto coll = (*batch)->column(12);
  // Copies the array description but shares its buffers. Putting a new offsets buffer into the
  // copy leaves the batch itself unchanged, which is still used below.
  auto data = std::make_shared<arrow::ArrayData>(*coll->data());
  auto offsets = arrow::Buffer::Allocate(4 * 4);
  auto* o = reinterpret_cast<int32_t*>(offsets->mutable_data());
  // Three rows need four offsets, and row r covers o[r] up to o[r + 1]. Row 1 then claims [0,9)
  // while the column has only the three handles that Fill gave to row 1. In an Arrow list array
  // buffer 1 holds the offsets; buffer 0 is the validity bitmap.
  o[0] = 0, o[1] = 0, o[2] = 9, o[3] = 9;
  data->buffers[1] = offsets;
  auto bad = decodeCollectionColumn(arrow::MakeArray(data), 3, "Order Item", "coll0");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "checkpoint: machine \"Order Item\" column \"coll0\" row 1 has out-of-range list offsets [0,9) (child len 3)");
  // Column 5 is dim0, an int32 column. The name "int9" is used only for the message, which shows
  // that the decoder goes by the type of the array and not by its name.
  auto wrong = decodeInt64Column((*batch)->column(5), 3, "Order Item", "int9");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "checkpoint: machine \"Order Item\" column \"int9\" is *array.Int32, want *array.Int64");

  // A state index equal to the number of states.
  std::vector<int32_t> idx = {0, -1, 2};
  auto states = checkStateIdx(idx, *w.item);
  ASSERT_FALSE(states);
  EXPECT_EQ(states.error().Message(), "checkpoint: machine \"Order Item\" row 2 has state_idx 2, only 2 states");
}

TEST(ArchetypeFiles, StringsFileRecords) {
  // Builds a strings record from parallel lists. Both must have the same length, because the row
  // count is taken from idx alone.
  auto batch = [](std::vector<int32_t> idx, std::vector<std::string> vals) {
    arrow::Int32Builder ib;
    arrow::StringBuilder sb;
    for (int32_t i : idx) ib.Append(i);
    for (auto& v : vals) (void)sb.Append(v);
    return *arrow::RecordBatch::Make(stringsSchema(), static_cast<int64_t>(idx.size()),
                                     {*ib.FinishArray(), *sb.FinishArray()});
  };
  std::vector<std::string> values;
  ASSERT_TRUE(appendStringsRecord(*batch({0, 1}, {"", "red"}), values));
  // The stored indexes go on from the number of values already collected, so a second record
  // starts at 2. The repeated "red" is accepted, since each position must keep its own entry for
  // the stored dimension indexes to stay right.
  ASSERT_TRUE(appendStringsRecord(*batch({2, 3}, {"blue", "red"}), values));
  EXPECT_EQ(values, (std::vector<std::string>{"", "red", "blue", "red"}));
  // Four values are already there, so the next index has to be 4. A record that starts again at 0
  // is refused and adds nothing, as the length checked below shows.
  auto st = appendStringsRecord(*batch({0}, {"again"}), values);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "strings sidecar out of order: row 0 stores idx 0, want 4");
  // A repeated text maps to its later position.
  auto reg = model::DimensionRegistry::FromValues(values);
  EXPECT_EQ(reg.Lookup("red")->value(), 3);
  EXPECT_EQ(reg.Len(), 4);
}

}  // namespace
}  // namespace fen::store::checkpoint
