/*
 * Tests the export of entity tables as CSV, Arrow IPC and Parquet by building small stores,
 * writing them to strings or files and comparing what comes out. CSV is mostly compared as text;
 * the binary formats are read back by outside programs, node scripts and DuckDB, so a mistake
 * shared by the engine's own reading and writing code cannot hide. Fixture supplies a two-type
 * store with awkward values for several tests. The writers that grow a file by ranges need a fixed
 * order: append, close, then read, since a Parquet file is complete once its footer is written.
 */
#include "core/engine/export/arrowexport/arrowexport.h"
#include "core/engine/export/arrowexport/plan_internal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "core/engine/model/timing.h"
#include "core/engine/store/testutil_test.h"
#include "platform/arrow/ipc.h"
#include "platform/json/json.h"
#include "platform/testing/peer.h"

namespace fen::arrowexport {
namespace {

using store::testutil::CreateN;
using store::testutil::D;
using store::testutil::F;
using store::testutil::TypeBuilder;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A JSON object printed by one of the tools/check readers.
json::Value RunReader(const std::string& script, const std::string& path) {
  auto r = testing::RunCommand({"node", testing::ToolsDir() + "/check/" + script, path});
  // EXPECT, because ASSERT cannot be used in a function that returns a value. After a failed parse
  // the caller gets a default Value and carries on.
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto v = json::Parse(r.output);
  EXPECT_TRUE(v) << r.output;
  return v ? *v : json::Value();
}

// DuckDB's answer to one query, as JSON text.
std::string DuckDB(const testing::TempDir& dir, const std::string& sql) {
  auto r = testing::RunCommand({"duckdb", "-json", dir.File("q.duckdb"), "-c", sql});
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.output;
  return r.output;
}

// Makes an SQL string literal: an inner quote is doubled, so a'b becomes 'a''b'.
std::string Quote(const std::string& path) {
  std::string s = "'";
  for (char c : path) {
    if (c == '\'') s += '\'';
    s += c;
  }
  return s + "'";
}

// The texts of one column of a reader's output.
std::vector<std::string> Column(const json::Value& out, int c) {
  // A column past the end gives an empty list, so a comparison with expected values fails without
  // a crash. A null is turned into the word null, which keeps it apart from an empty text. c must
  // not be negative.
  std::vector<std::string> v;
  const json::Value* cols = out.Find("columns");
  if (cols == nullptr || c >= static_cast<int>(cols->items.size())) return v;
  for (const auto& x : cols->items[static_cast<size_t>(c)].items) {
    v.push_back(x.kind == json::Value::Kind::kNull ? "null" : x.text);
  }
  return v;
}

// Customer (2 rows) and Order Item (4 rows) with every column kind, nulls among them.
struct Fixture {
  // customer and item are borrowed from s, so they are good while the fixture lives. Customer is
  // type 0 and Order Item type 1, the order given to MakeConfig; the reference slot and the tests
  // use these indexes directly.
  std::shared_ptr<model::Config> cfg;
  std::unique_ptr<store::ArchetypeEntityStore> s;
  const store::Archetype* customer = nullptr;
  const store::Archetype* item = nullptr;

  explicit Fixture(bool segmented = false) {
    auto cust = TypeBuilder("Customer").State("active").Build();
    model::Field color;
    color.Name = "color";
    color.TaxonomyName = "Color";
    color.InitInt = -1;
    model::Field created;
    created.Name = "created";
    created.IsTimestamp = true;
    created.InitInt = -1;
    auto item_t = TypeBuilder("Order Item")
                      .Int("qty")
                      .Float("price")
                      .Add(color)
                      .Dim("city")
                      .Add(created)
                      .Ref("customer", 0)
                      .State("open")
                      .State("shipped")
                      .Build();
    cfg = store::testutil::MakeConfig({cust, item_t});
    model::TaxonomyDefinition tax;
    tax.Name = "Color";
    // Values chosen for CSV quoting: one has a comma and quotes, one begins with a space.
    tax.Values = {"red", "dark, \"blue\"", " green"};
    cfg->AddTaxonomy(std::move(tax));
    // A turn lasts 24 hours from the start of 2024, so turn 3 exports as 2024-01-04, in seconds
    // 1704067200 + 3 * 86400 = 1704326400.
    auto timing = std::make_shared<model::TimingConfig>();
    *timing = *model::ParseTimingConfig("24h", "2024-01-01T00:00:00Z");
    cfg->Timing = timing;
    s = store::testutil::MakeStore(cfg, segmented);
    customer = s->archetype(model::EntityTypeIdx(0));
    item = s->archetype(model::EntityTypeIdx(1));
    CreateN(*s, *cust, cust->States[0].get(), 2);
    CreateN(*s, *item_t, item_t->States[0].get(), 4);
    auto& m = *item_t;
    // One Order Item as the store keeps it: color is an index into the taxonomy's values, created
    // is a turn number and state an index into the type's states. In color and created, -1 exports
    // as null.
    struct Row {
      int64_t qty;
      double price;
      int64_t color;
      const char* city;
      int64_t created;
      int64_t customer;  // row of the customer, -1 unset
      int state;
    };
    // Row 0 is ordinary. Row 1 has a negative zero, whose sign must survive, and a text beyond
    // ASCII. Row 2 has the unset values, with an empty city that is a text and not a null. Row 3
    // has a price that many formatters would print with an exponent, a comma in its city and a
    // turn too large for a timestamp, which exports as null.
    const Row rows[] = {{1, 2.5, 0, "Oslo", 0, 0, 0},
                        {-7, -0.0, 1, "São Paulo", 3, 1, 1},
                        {123456789, 2.5e-7, -1, "", -1, -1, 0},
                        {0, 1e21, 2, "a,b", std::numeric_limits<int64_t>::max(), 1, 1}};
    for (int64_t r = 0; r < 4; ++r) {
      store::ArchetypeView v(s->archetype(model::EntityTypeIdx(1)), r);
      const Row& x = rows[r];
      v.SetInt(F(m, "qty"), x.qty);
      v.SetFloat(F(m, "price"), x.price);
      v.SetInt(F(m, "color"), x.color);
      v.SetDimension(F(m, "city"), v.InternDimension(x.city));
      v.SetInt(F(m, "created"), x.created);
      model::EntityHandle h{model::EntityTypeIdx(1), r};
      s->SetReference(h, model::ReferenceSlotIdx(0), x.customer >= 0 ? model::EntityHandle{model::EntityTypeIdx(0), x.customer} : model::kNoEntity);
      s->SetState(h, m.States[static_cast<size_t>(x.state)].get());
    }
  }
};

// The expected text shows the rules. Display IDs join the type name, without its space, to the row
// number plus one in eight digits. Numbers are written without an exponent, so 1e21 appears in
// full. Fields with a comma, a quote or a leading space are quoted, with inner quotes doubled. In
// row 2 the null fields and the empty city look alike.
TEST(EntityTableTest, CSVRendersEveryColumnKind) {
  Fixture fx;
  std::string out;
  io::Writer w = io::Writer::ToString(&out);
  ASSERT_TRUE(WriteArchetypeCSV(fx.item, fx.cfg.get(), nullptr, &w, true));
  EXPECT_EQ(out,
            "ID,TurnNumber,Age,qty,price,color,city,created,customer_id,current_state\n"
            "OrderItem-00000001,0,0,1,2.5,red,Oslo,2024-01-01T00:00:00Z,Customer-00000001,open\n"
            "OrderItem-00000002,0,0,-7,-0,\"dark, \"\"blue\"\"\",São Paulo,2024-01-04T00:00:00Z,"
            "Customer-00000002,shipped\n"
            "OrderItem-00000003,0,0,123456789,0.00000025,,,,,open\n"
            "OrderItem-00000004,0,0,0,1000000000000000000000,\" green\",\"a,b\",,Customer-00000002,"
            "shipped\n");

  // Without system columns the references still show their targets' display IDs.
  std::string bare;
  io::Writer wb = io::Writer::ToString(&bare);
  // Rows come out in the order of the list, and a row listed twice is written twice.
  const int64_t sel[] = {3, 0, 3};
  ASSERT_TRUE(WriteArchetypeCSVFiltered(fx.item, fx.cfg.get(), nullptr, &wb, sel, false));
  EXPECT_EQ(bare,
            "qty,price,color,city,created,customer_id,current_state\n"
            "0,1000000000000000000000,\" green\",\"a,b\",,Customer-00000002,shipped\n"
            "1,2.5,red,Oslo,2024-01-01T00:00:00Z,Customer-00000001,open\n"
            "0,1000000000000000000000,\" green\",\"a,b\",,Customer-00000002,shipped\n");
}

// Both formats must give the same values, so one set of checks serves both passes. Columns are
// picked by position: 0 to 2 are ID, TurnNumber and Age, then come the five fields, then
// customer_id at 8 and current_state at 9.
TEST(EntityTableTest, ArrowAndParquetReadBackByRealReaders) {
  Fixture fx;
  testing::TempDir dir;
  for (bool parquet : {false, true}) {
    std::string path = dir.File(parquet ? "t.parquet" : "t.arrow");
    {
      std::string bytes;
      io::Writer w = io::Writer::ToString(&bytes);
      Status st = parquet ? WriteArchetypeParquet(fx.item, fx.cfg.get(), nullptr, &w, true)
                          : WriteArchetypeArrow(fx.item, fx.cfg.get(), nullptr, &w, true);
      ASSERT_TRUE(st) << st.error().Message();
      testing::WriteFileOrDie(path, bytes);
    }
    json::Value v = RunReader(parquet ? "parquet_read.mjs" : "arrow_read.js", path);
    // In the binary formats an ID is the plain number, row plus one, where CSV shows the display
    // form; the same goes for the reference in column 8.
    EXPECT_EQ(Column(v, 0), (std::vector<std::string>{"1", "2", "3", "4"}));  // int64 IDs
    EXPECT_EQ(Column(v, 3), (std::vector<std::string>{"1", "-7", "123456789", "0"}));
    EXPECT_EQ(Column(v, 5),
              (std::vector<std::string>{"red", "dark, \"blue\"", "null", " green"}));
    EXPECT_EQ(Column(v, 6), (std::vector<std::string>{"Oslo", "São Paulo", "", "a,b"}));
    // Seconds in Arrow are shown as milliseconds by apache-arrow; Parquet stores milliseconds.
    EXPECT_EQ(Column(v, 7),
              (std::vector<std::string>{"1704067200000", "1704326400000", "null", "null"}));
    EXPECT_EQ(Column(v, 8), (std::vector<std::string>{"1", "2", "null", "2"}));
    EXPECT_EQ(Column(v, 9), (std::vector<std::string>{"open", "shipped", "open", "shipped"}));
    const json::Value* schema = v.Find("schema");
    ASSERT_NE(schema, nullptr);
    ASSERT_EQ(schema->items.size(), 10u);
    if (!parquet) {
      EXPECT_EQ(schema->items[5].Find("type")->text, "dictionary<int32,utf8>");
      EXPECT_EQ(schema->items[7].Find("type")->text, "timestamp[s,UTC]");
      EXPECT_EQ(schema->items[0].Find("nullable")->kind, json::Value::Kind::kBool);
      EXPECT_FALSE(schema->items[0].Find("nullable")->b);
    } else {
      EXPECT_EQ(schema->items[0].Find("type")->text, "INT64 REQUIRED");
      EXPECT_EQ(schema->items[5].Find("type")->text, "BYTE_ARRAY OPTIONAL UTF8 STRING");
      EXPECT_EQ(schema->items[7].Find("type")->text,
                "INT64 OPTIONAL TIMESTAMP_MILLIS TIMESTAMP(utc,MILLIS)");
    }
  }
  std::string d = DuckDB(dir, "SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM read_parquet(" +
                                  Quote(dir.File("t.parquet")) + "))");
  EXPECT_NE(d.find("{\"column_name\":\"created\",\"column_type\":\"TIMESTAMP WITH TIME ZONE\"}"),
            std::string::npos)
      << d;
  EXPECT_NE(d.find("{\"column_name\":\"color\",\"column_type\":\"VARCHAR\"}"), std::string::npos);
}

// A type without rows still exports its whole schema: a header line in CSV, one batch of 0 rows in
// Arrow, and 0 rows under 5 columns in Parquet (three system fields, n and current_state).
TEST(EntityTableTest, EmptyTablesHaveTheSchemaAndOneEmptyBatch) {
  auto t = TypeBuilder("Empty Thing").Int("n").State("s").Build();
  auto cfg = store::testutil::MakeConfig({t});
  auto s = store::testutil::MakeStore(cfg, false);
  testing::TempDir dir;
  std::string csv;
  io::Writer wc = io::Writer::ToString(&csv);
  ASSERT_TRUE(WriteArchetypeCSV(s->archetype(model::EntityTypeIdx(0)), cfg.get(), nullptr, &wc, true));
  EXPECT_EQ(csv, "ID,TurnNumber,Age,n,current_state\n");
  std::string arrow;
  io::Writer wa = io::Writer::ToString(&arrow);
  ASSERT_TRUE(WriteArchetypeArrow(s->archetype(model::EntityTypeIdx(0)), cfg.get(), nullptr, &wa, true));
  testing::WriteFileOrDie(dir.File("e.arrow"), arrow);
  json::Value a = RunReader("arrow_read.js", dir.File("e.arrow"));
  ASSERT_NE(a.Find("batches"), nullptr);
  ASSERT_EQ(a.Find("batches")->items.size(), 1u);
  EXPECT_EQ(a.Find("batches")->items[0].text, "0");
  std::string pq;
  io::Writer wp = io::Writer::ToString(&pq);
  ASSERT_TRUE(WriteArchetypeParquet(s->archetype(model::EntityTypeIdx(0)), cfg.get(), nullptr, &wp, true));
  testing::WriteFileOrDie(dir.File("e.parquet"), pq);
  json::Value p = RunReader("parquet_read.mjs", dir.File("e.parquet"));
  EXPECT_EQ(p.Find("num_rows")->text, "0");
  EXPECT_EQ(p.Find("schema")->items.size(), 5u);

  // A table whose only column is a null state writes "" so the record is not lost.
  auto only = TypeBuilder("Only", false).State("a").Build();
  auto cfg2 = store::testutil::MakeConfig({only});
  auto s2 = store::testutil::MakeStore(cfg2, false);
  // A null state pointer makes rows without a current state. Written bare, such a record would be
  // an empty line, which CSV readers commonly skip.
  CreateN(*s2, *only, nullptr, 2);
  std::string one;
  io::Writer wo = io::Writer::ToString(&one);
  ASSERT_TRUE(WriteArchetypeCSV(s2->archetype(model::EntityTypeIdx(0)), cfg2.get(), nullptr, &wo, false));
  EXPECT_EQ(one, "current_state\n\"\"\n\"\"\n");
}

// The first call passes a null archetype and a null config and gets the archetype's message, so
// the archetype is checked first. Each bad argument here comes back as an error and not as a
// crash.
TEST(EntityTableTest, ReaderArgumentsAndBatches) {
  Fixture fx;
  EXPECT_EQ(ArchetypeReader(nullptr, nullptr, nullptr, 0, true).error().Message(),
            "arrowexport: nil archetype");
  EXPECT_EQ(ArchetypeReader(fx.item, nullptr, nullptr, 0, true).error().Message(),
            "arrowexport: nil config");
  EXPECT_EQ(ArchetypeRangeReader(fx.item, 2, 5, fx.cfg.get(), nullptr, 0, true).error().Message(),
            "arrowexport: invalid range [2,5) for archetype with 4 active rows");
  EXPECT_EQ(WriteArchetypeCSV(fx.item, fx.cfg.get(), nullptr, nullptr, true).error().Message(),
            "arrowexport: nil writer");
  // A chunk below 1 means the default of 65,536, so the 4 rows fit in one batch; a chunk of 3 cuts
  // them into 3 and 1.
  for (int64_t chunk : {0, -5, 3}) {
    auto r = ArchetypeReader(fx.item, fx.cfg.get(), nullptr, chunk, true);
    ASSERT_TRUE(r);
    std::vector<int64_t> sizes;
    while ((*r)->Next()) sizes.push_back((*r)->RecordBatch()->num_rows());
    // Next returns false at the end and after an error alike; Err tells the two apart.
    EXPECT_FALSE((*r)->Err());
    EXPECT_EQ(sizes, (chunk == 3 ? std::vector<int64_t>{3, 1} : std::vector<int64_t>{4}));
  }
}

// 200,000 rows on a segmented store: batches of 65,536, row groups of 131,072, the 8-thread
// Parquet file equal byte for byte, and every form read back whole.
TEST(EntityTableTest, LargeTablesOverBatchesAndRowGroups) {
  auto t = TypeBuilder("Big").Int("n").Float("x").Dim("w").State("a").State("b").Build();
  auto cfg = store::testutil::MakeConfig({t});
  auto s = store::testutil::MakeStore(cfg, true);
  // 200,000 is three times 65,536 plus 3,392, which gives the four batch sizes below, and 131,072
  // plus 68,928, which gives the two row groups.
  constexpr int64_t kRows = 200000;
  CreateN(*s, *t, t->States[0].get(), kRows);
  for (int64_t r = 0; r < kRows; ++r) {
    store::ArchetypeView v(s->archetype(model::EntityTypeIdx(0)), r);
    v.SetInt(F(*t, "n"), r * 3);
    v.SetFloat(F(*t, "x"), static_cast<double>(r) / 8);
    v.SetDimension(F(*t, "w"), v.InternDimension("w" + std::to_string(r % 100)));
    if (r % 3 == 0) s->SetState({model::EntityTypeIdx(0), r}, t->States[1].get());
  }
  const store::Archetype* a = s->archetype(model::EntityTypeIdx(0));
  auto r = ArchetypeReader(a, cfg.get(), nullptr, 0, true);
  ASSERT_TRUE(r);
  std::vector<int64_t> sizes;
  while ((*r)->Next()) sizes.push_back((*r)->RecordBatch()->num_rows());
  EXPECT_EQ(sizes, (std::vector<int64_t>{65536, 65536, 65536, 3392}));

  testing::TempDir dir;
  std::string one, eight;
  io::Writer w1 = io::Writer::ToString(&one);
  ASSERT_TRUE(WriteArchetypeParquet(a, cfg.get(), nullptr, &w1, true));
  io::Writer w8 = io::Writer::ToString(&eight);
  ASSERT_TRUE(WriteArchetypeParquetParallel(a, cfg.get(), nullptr, &w8, true, 8));
  // Compared with == inside EXPECT_TRUE, so that a failure prints the two sizes and not two whole
  // files.
  EXPECT_TRUE(one == eight) << one.size() << " vs " << eight.size();
  testing::WriteFileOrDie(dir.File("big.parquet"), one);
  json::Value p = RunReader("parquet_read.mjs", dir.File("big.parquet"));
  ASSERT_NE(p.Find("row_groups"), nullptr);
  ASSERT_EQ(p.Find("row_groups")->items.size(), 2u);
  EXPECT_EQ(p.Find("row_groups")->items[0].text, "131072");
  EXPECT_EQ(p.Find("row_groups")->items[1].text, "68928");

  std::string csv;
  io::Writer wc = io::Writer::ToString(&csv);
  ASSERT_TRUE(WriteArchetypeCSV(a, cfg.get(), nullptr, &wc, true));
  testing::WriteFileOrDie(dir.File("big.csv"), csv);
  std::string arrow;
  io::Writer wa = io::Writer::ToString(&arrow);
  ASSERT_TRUE(WriteArchetypeArrow(a, cfg.get(), nullptr, &wa, true));
  testing::WriteFileOrDie(dir.File("big.arrow"), arrow);
  json::Value av = RunReader("arrow_read.js", dir.File("big.arrow"));
  EXPECT_EQ(av.Find("batches")->items.size(), 4u);
  auto ns = Column(av, 3);
  ASSERT_EQ(ns.size(), static_cast<size_t>(kRows));
  EXPECT_EQ(ns[199999], "599997");

  std::string q = DuckDB(
      dir, "SELECT (SELECT count(*) FROM read_csv(" + Quote(dir.File("big.csv")) +
               ")) AS c, (SELECT sum(n) FROM read_parquet(" + Quote(dir.File("big.parquet")) +
               ")) AS s, (SELECT count(*) FROM read_parquet(" + Quote(dir.File("big.parquet")) +
               ") WHERE current_state = 'b' AND w = 'w33') AS b");
  EXPECT_NE(q.find("\"c\":200000"), std::string::npos) << q;
  // n is three times the row number, so the sum is 3 * 199,999 * 200,000 / 2 = 59,999,700,000.
  EXPECT_NE(q.find("\"s\":59999700000"), std::string::npos) << q;
  // State b needs r divisible by 3, and w33 needs r % 100 == 33. Both hold when r % 300 == 33,
  // that is for 33, 333 and so on up to 199,833: 667 rows.
  EXPECT_NE(q.find("\"b\":667"), std::string::npos) << q;
}

// Follows one set of writers through its life: appends, refused indexes, the close and a second
// close. Then come a writer broken by a wrong schema and type names that may not become file
// names.
TEST(ParquetWritersTest, AppendsCloseAndRefusals) {
  Fixture fx(true);
  testing::TempDir dir;
  std::string out = dir.File("flush/sub");
  auto set = ParquetWriters::NewParquetWriters(fx.cfg, nullptr, out, "t0000042", true);
  ASSERT_TRUE(set) << set.error().Message();
  ASSERT_TRUE((*set)->AppendArchetypeRange(model::EntityTypeIdx(1), *fx.item, 0, 2));
  // A text interned after the first append reaches the file through the kept dictionary.
  store::ArchetypeView v(fx.s->archetype(model::EntityTypeIdx(1)), 3);
  v.SetDimension(F(fx.item->Machine(), "city"), v.InternDimension("Late Town"));
  ASSERT_TRUE((*set)->AppendArchetypeRange(model::EntityTypeIdx(1), *fx.item, 2, 4));
  // The configuration has types 0 and 1, so 2 is the first index past the end; -1 below covers the
  // other side.
  auto bad = (*set)->AppendArchetypeRange(model::EntityTypeIdx(2), *fx.item, 0, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "arrowexport: machine index 2 out of range");
  auto rdr = ArchetypeReader(fx.item, fx.cfg.get(), nullptr, 0, true);
  ASSERT_TRUE(rdr);
  EXPECT_EQ((*set)->Append(model::EntityTypeIdx(-1), std::move(*rdr)).error().Message(),
            "arrowexport: machine index -1 out of range");
  auto paths = (*set)->Close();
  ASSERT_TRUE(paths) << paths.error().Message();
  // Order Item alone is listed: a file is opened at the first append, and nothing was appended for
  // Customer.
  EXPECT_EQ(*paths, std::vector<std::string>{out + "/t0000042_order_item.parquet"});
  auto again = (*set)->Close();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  json::Value p = RunReader("parquet_read.mjs", (*paths)[0]);
  EXPECT_EQ(p.Find("num_rows")->text, "4");
  // Row 3 had the city "a,b" in the fixture; Late Town in its place shows that the second range
  // was read from the store at the time of its append.
  EXPECT_EQ(Column(p, 6), (std::vector<std::string>{"Oslo", "São Paulo", "", "Late Town"}));
  EXPECT_FALSE(std::filesystem::exists(out + "/t0000042_customer.parquet"));

  // A failed batch breaks that type's writer for good; the set still closes its file.
  auto broken = ParquetWriters::NewParquetWriters(fx.cfg, nullptr, dir.File("broken"), "", true);
  ASSERT_TRUE(broken);
  auto items = ArchetypeReader(fx.item, fx.cfg.get(), nullptr, 0, true);
  auto customers = ArchetypeReader(fx.customer, fx.cfg.get(), nullptr, 0, true);
  ASSERT_TRUE(items && customers);
  // The first reader fixes the file's schema as Customer's, so the items that follow cannot be
  // written to it.
  ASSERT_TRUE((*broken)->Append(model::EntityTypeIdx(0), std::move(*customers)));
  auto mismatch = (*broken)->Append(model::EntityTypeIdx(0), std::move(*items));  // another schema
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message().rfind("arrowexport: writing parquet batch: ", 0), 0u);
  // These rows have the right schema, yet they are refused too: after a failed write this type's
  // writer answers with ErrWriterFinalized.
  auto after = (*broken)->AppendArchetypeRange(model::EntityTypeIdx(0), *fx.customer, 0, 1);
  ASSERT_FALSE(after);
  EXPECT_TRUE(Is(after.error(), ErrWriterFinalized()));
  std::vector<std::string> brokenPaths;
  // CloseAll rather than Close, because Close would give either the paths or the error, and here
  // both are checked.
  auto closed = (*broken)->CloseAll(&brokenPaths);
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrWriterFinalized()));
  EXPECT_EQ(brokenPaths, std::vector<std::string>{dir.File("broken") + "/customer.parquet"});

  // Names that leave the directory or collide are refused before anything is made.
  auto evil = TypeBuilder("../x").State("s").Build();
  // The length is given, since a string made from the bare literal would end at the NUL byte.
  auto nul = TypeBuilder(std::string("a\0b", 3)).State("s").Build();
  auto twinA = TypeBuilder("Order Line").State("s").Build();
  auto twinB = TypeBuilder("order_line").State("s").Build();
  struct Case {
    std::vector<std::shared_ptr<model::StateMachine>> types;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {{evil},
            "arrowexport: entity type \"../x\": file name \"../x.parquet\" is not a single path "
            "segment"},
           {{nul},
            "arrowexport: entity type \"a\\x00b\": file name \"a\\x00b.parquet\" is not a single "
            "path segment"},
           {{twinA, twinB},
            "arrowexport: entity types \"Order Line\" and \"order_line\" map to one file name "
            "\"order_line.parquet\""}}) {
    auto cfg = store::testutil::MakeConfig(c.types);
    std::string d = dir.File("refused");
    auto r = ParquetWriters::NewParquetWriters(cfg, nullptr, d, "", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // The missing directory shows that names are checked before anything is created, which also
    // lets each case use the same path.
    EXPECT_FALSE(std::filesystem::exists(d));
    auto st = store::testutil::MakeStore(cfg, false);
    // The store has no rows, so no table would be written at all; writeStore still refuses the
    // names.
    auto ws = writeStore(st.get(), cfg.get(), nullptr, d, "", true, WriteArchetypeCSV, CSVFileName);
    ASSERT_FALSE(ws);
    EXPECT_FALSE(std::filesystem::exists(d));
  }
}

// Ranges of two tables appended in turn share batch buffers from one range to the next, of
// other sizes and of the other table's columns: each file still holds exactly its rows, the
// same as the one-call export of the table (nulls only where the rows have them).
TEST(ParquetWritersTest, InterleavedRangesReadBackAsOneCallExport) {
  Fixture fx(true);
  testing::TempDir dir;
  auto set = ParquetWriters::NewParquetWriters(fx.cfg, nullptr, dir.File("flush"), "", true);
  ASSERT_TRUE(set) << set.error().Message();
  const model::EntityTypeIdx customer(0), item(1);
  // Rows [lo, hi) of one type. The list below includes an empty range, customer [2, 2), which must
  // be accepted and add no rows.
  struct Range {
    model::EntityTypeIdx type;
    int64_t lo, hi;
  };
  // Row 2 of Order Item has the nulls; rows 1 and 3 come after buffers of other shapes.
  for (const Range& r : {Range{item, 0, 1}, Range{customer, 0, 2}, Range{item, 1, 3},
                         Range{customer, 2, 2}, Range{item, 3, 4}}) {
    const store::Archetype& a = r.type == item ? *fx.item : *fx.customer;
    ASSERT_TRUE((*set)->AppendArchetypeRange(r.type, a, r.lo, r.hi)) << r.lo << " " << r.hi;
  }
  auto paths = (*set)->Close();
  ASSERT_TRUE(paths) << paths.error().Message();
  ASSERT_EQ(paths->size(), 2u);
  for (const auto& [path, arch] :
       {std::pair{(*paths)[0], fx.customer}, std::pair{(*paths)[1], fx.item}}) {
    std::string whole;
    io::Writer w = io::Writer::ToString(&whole);
    ASSERT_TRUE(WriteArchetypeParquet(arch, fx.cfg.get(), nullptr, &w, true));
    testing::WriteFileOrDie(dir.File("whole.parquet"), whole);
    json::Value want = RunReader("parquet_read.mjs", dir.File("whole.parquet"));
    json::Value got = RunReader("parquet_read.mjs", path);
    ASSERT_NE(got.Find("columns"), nullptr) << path;
    EXPECT_EQ(got.Find("num_rows")->text, want.Find("num_rows")->text) << path;
    const size_t columns = want.Find("columns")->items.size();
    ASSERT_EQ(got.Find("columns")->items.size(), columns) << path;
    // Order Item should have four nulls: color, created and customer_id of row 2, and created of
    // row 3, whose turn does not fit a timestamp. Without any, equal columns would say nothing
    // about how nulls are kept.
    int nulls = 0;
    for (size_t c = 0; c < columns; ++c) {
      const std::vector<std::string> values = Column(got, static_cast<int>(c));
      EXPECT_EQ(values, Column(want, static_cast<int>(c))) << path << " column " << c;
      nulls += static_cast<int>(std::count(values.begin(), values.end(), "null"));
    }
    // The item table has nulls (row 2) after and before ranges without any.
    if (arch == fx.item) {
      EXPECT_GT(nulls, 0);
    }
  }
}

// Types appended from their own threads at once, each range taking its batch buffers from
// the shared set and handing them back: every file holds its own rows, in order.
TEST(ParquetWritersTest, ConcurrentAppendsToDifferentTypes) {
  constexpr int kTypes = 4;
  constexpr int64_t kRows = 3000;
  // kRange has to divide kRows, because each append asks for a full range and a range past the
  // active rows is refused. Here each type gets 3000 / 250 = 12 appends.
  constexpr int64_t kRange = 250;
  std::vector<std::shared_ptr<model::StateMachine>> types;
  for (int t = 0; t < kTypes; ++t) {
    auto b = TypeBuilder("T" + std::to_string(t)).Int("n");
    if (t % 2 == 1) b.Float("x");  // two shapes of batch
    types.push_back(b.State("s").Build());
  }
  auto cfg = store::testutil::MakeConfig(types);
  auto s = store::testutil::MakeStore(cfg, true);
  for (int t = 0; t < kTypes; ++t) {
    const auto& m = *types[static_cast<size_t>(t)];
    CreateN(*s, m, m.States[0].get(), kRows);
    for (int64_t r = 0; r < kRows; ++r) {
      // The factor t + 1 gives each type its own numbers: row 2 holds 2 in T0 and 8 in T3, so rows
      // that landed in another type's file would show.
      store::ArchetypeView(s->archetype(model::EntityTypeIdx(t)), r).SetInt(F(m, "n"), r * (t + 1));
    }
  }
  testing::TempDir dir;
  auto set = ParquetWriters::NewParquetWriters(cfg, nullptr, dir.File("flush"), "", true);
  ASSERT_TRUE(set) << set.error().Message();
  // One slot per thread, made before the threads start, so no two threads write to the same string
  // and the vector is not resized under them.
  std::vector<std::string> errors(kTypes);
  {
    // The jthreads join when this block ends, so errors is complete and no append is still running
    // when Close is called below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kTypes; ++t) {
      threads.emplace_back([&, t] {
        const store::Archetype& a = *s->archetype(model::EntityTypeIdx(t));
        for (int64_t lo = 0; lo < kRows; lo += kRange) {
          auto st = (*set)->AppendArchetypeRange(model::EntityTypeIdx(t), a, lo, lo + kRange);
          if (!st) {
            errors[static_cast<size_t>(t)] = st.error().Message();
            return;
          }
        }
      });
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>(kTypes));
  auto paths = (*set)->Close();
  ASSERT_TRUE(paths) << paths.error().Message();
  ASSERT_EQ(paths->size(), static_cast<size_t>(kTypes));
  for (int t = 0; t < kTypes; ++t) {
    json::Value p = RunReader("parquet_read.mjs", (*paths)[static_cast<size_t>(t)]);
    ASSERT_NE(p.Find("schema"), nullptr);
    int n = -1;
    for (size_t c = 0; c < p.Find("schema")->items.size(); ++c) {
      if (p.Find("schema")->items[c].Find("name")->text == "n") n = static_cast<int>(c);
    }
    ASSERT_GE(n, 0);
    std::vector<std::string> want;
    for (int64_t r = 0; r < kRows; ++r) want.push_back(std::to_string(r * (t + 1)));
    EXPECT_EQ(Column(p, n), want) << "type " << t;
  }
}

// Alpha has 3 rows, Beta none and the third type 2, so two files are expected, listed in
// configuration order although they are written in parallel.
TEST(WriteStoreTest, OneFilePerTypeWithRowsInConfigurationOrder) {
  auto a = TypeBuilder("Alpha").Int("n").State("s").Build();
  auto b = TypeBuilder("Beta").State("s").Build();
  auto c = TypeBuilder("Ärger Typ").State("s").Build();
  auto cfg = store::testutil::MakeConfig({a, b, c});
  auto s = store::testutil::MakeStore(cfg, false);
  CreateN(*s, *a, a->States[0].get(), 3);
  CreateN(*s, *c, c->States[0].get(), 2);
  testing::TempDir dir;
  // An older and much larger file under a name the export will use; a part of it left behind would
  // show in the size.
  testing::WriteFileOrDie(dir.File("alpha.csv"), std::string(100000, 'x'));
  auto paths = writeStore(s.get(), cfg.get(), nullptr, dir.path(), "", true, WriteArchetypeCSV,
                          CSVFileName);
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(*paths, (std::vector<std::string>{dir.File("alpha.csv"), dir.File("ärger_typ.csv")}));
  EXPECT_EQ(ReadFile(dir.File("alpha.csv")).substr(0, 29), "ID,TurnNumber,Age,n,current_s");
  // The header takes 34 bytes and each of the three rows 23, such as Alpha-00000001,0,0,0,s with
  // its newline: 34 + 3 * 23 = 103.
  EXPECT_EQ(ReadFile(dir.File("alpha.csv")).size(), 103u);  // truncated and replaced
  EXPECT_EQ(CSVFileName("Order Item", "Run A"), "run_a_order_item.csv");

  archetypeSink failing = [](const store::Archetype* arch, const model::Config*, arrow::MemoryPool*,
                             io::Writer*, bool) -> Status {
    if (arch->Machine().Name == "Ärger Typ") return Fail("boom");
    return Ok();
  };
  auto failed = writeStore(s.get(), cfg.get(), nullptr, dir.path(), "", true, failing, CSVFileName);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "arrowexport: writing " + dir.File("ärger_typ.csv") + ": boom");

  // With no rows anywhere the result is an empty list and no error, and the output directory is
  // made all the same.
  auto none = store::testutil::MakeStore(cfg, false);
  auto empty = writeStore(none.get(), cfg.get(), nullptr, dir.File("new/dir"), "", true,
                          WriteArchetypeParquet, ParquetFileName);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("new/dir")));
}

// turnSeconds returns false for a turn that has no timestamp. With turns of 86,400 seconds, max /
// 1000 is about 9.2e15 turns, whose seconds pass the int64 range; turn 100,000 is 8.64e9 seconds
// after the start and fits.
TEST(EntityTableTest, TimestampsThatDoNotFitAreNull) {
  model::TimingConfig t = *model::ParseTimingConfig("24h", "2024-01-01T00:00:00Z");
  int64_t sec = 0;
  EXPECT_TRUE(internal::turnSeconds(t, 0, &sec));
  EXPECT_EQ(sec, 1704067200);
  EXPECT_FALSE(internal::turnSeconds(t, -1, &sec));
  EXPECT_FALSE(internal::turnSeconds(t, std::numeric_limits<int64_t>::max() / 1000, &sec));
  EXPECT_TRUE(internal::turnSeconds(t, 100000, &sec));
}

// Catalog labels, plain catalog numbers, turn numbers without a timing block, and
// references into a dropped segment of the target or to its pending rows.
TEST(EntityTableTest, CatalogsTimingAndDroppedTargets) {
  // Shelf goes first into the configuration so that it is type 0, the index that Box's reference
  // names.
  auto target = TypeBuilder("Shelf").State("s").Build();
  // product picks a catalog entry and is exported as that entry's label, here its sku; weight
  // holds a number taken from the catalog and is exported as that number.
  model::Field pick;
  pick.Name = "product";
  pick.CatalogName = "Products";
  pick.Func = "random";
  model::Field copy;
  copy.Name = "weight";
  copy.CatalogName = "Products";
  copy.Func = "from_catalog";
  model::Field when;
  when.Name = "seen";
  when.IsTimestamp = true;
  auto t = TypeBuilder("Box").Add(pick).Add(copy).Add(when).Ref("shelf", 0).State("s").Build();
  // No Timing is set on this configuration, so seen is exported as the bare turn number.
  auto cfg = store::testutil::MakeConfig({target, t});
  auto cat = std::make_shared<model::Catalog>();
  cat->Name = "Products";
  cat->AttrNames = {"sku", "kg"};
  cat->AttrIndex = {{"sku", 0}, {"kg", 1}};
  cat->Entries = {model::CatalogEntry{{model::Scalar(std::string("P-1")), model::Scalar(int64_t{3})}},
                  model::CatalogEntry{{model::Scalar(std::string("P,2")), model::Scalar(int64_t{4})}}};
  cfg->Catalogs["Products"] = cat;
  auto s = store::testutil::MakeStore(cfg, true);
  // One row more than a segment: rows 0 to 65,535 fill segment 0, and row 65,536 is alone in the
  // next one, so it stays after the drop.
  CreateN(*s, *target, target->States[0].get(), store::kSegSize + 1);
  CreateN(*s, *target, target->States[0].get(), 1, true);  // pending: row 65,537
  store::Archetype* shelves = s->archetype(model::EntityTypeIdx(0));
  // The rows of segment 0 are made passive so that the segment becomes flushable; the assertion
  // confirms this before DropSegment is called.
  for (int64_t r = 0; r < store::kSegSize; ++r) shelves->setPassive(r);
  ASSERT_TRUE(shelves->SegmentFlushable(0));
  shelves->DropSegment(0);
  CreateN(*s, *t, t->States[0].get(), 3);
  // Row 5 lies in the dropped segment, so its reference comes out empty. The other two, the
  // remaining active row and the pending one, still get display IDs: 65,536 + 1 gives
  // Shelf-00065537.
  const int64_t refs[] = {5, store::kSegSize, store::kSegSize + 1};
  for (int64_t r = 0; r < 3; ++r) {
    store::ArchetypeView v(s->archetype(model::EntityTypeIdx(1)), r);
    // The last row takes index 7, past the two catalog entries, and so has an empty label.
    v.SetInt(F(*t, "product"), r == 2 ? 7 : r);
    v.SetInt(F(*t, "weight"), 40 + r);
    v.SetInt(F(*t, "seen"), r);
    s->SetReference({model::EntityTypeIdx(1), r}, model::ReferenceSlotIdx(0),
                    {model::EntityTypeIdx(0), refs[r]});
  }
  std::string out;
  io::Writer w = io::Writer::ToString(&out);
  ASSERT_TRUE(WriteArchetypeCSV(s->archetype(model::EntityTypeIdx(1)), cfg.get(), nullptr, &w, false));
  EXPECT_EQ(out,
            "product,weight,seen,shelf_id,current_state\n"
            "P-1,40,0,,s\n"
            "\"P,2\",41,1,Shelf-00065537,s\n"
            ",42,2,Shelf-00065538,s\n");
}

}  // namespace
}  // namespace fen::arrowexport
