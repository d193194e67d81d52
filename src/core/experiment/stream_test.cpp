// Stream exports and the on-demand DuckDB database, read back by real readers: apache-arrow
// and hyparquet from npm, and DuckDB through tools/duckdb.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/experiment/experiment.h"
#include "core/experiment/testutil_test.h"
#include "platform/json/json.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/testing/peer.h"

namespace fen::experiment {
namespace {

namespace fs = std::filesystem;
using testutil::Compile;
using testutil::Make;
using testutil::Options;
using testutil::RunTo;

// One colour, so every column of a row is known.
const char kItems[] = R"(taxonomy:
  colour:
    distribution: {red: 1.0}
state_machines:
  Order Item:
    init_state: idle
    fields:
      counters: [{name: n, init: 4}]
      measures: [{name: w, init: 2.5}]
      taxonomy: [{name: colour}]
    states:
      idle: {terminal: true}
      done: {terminal: true}
)";

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// What StreamEntityTable writes, in a file of its own.
std::string Stream(const Experiment& e, const testing::TempDir& dir, const std::string& format,
                   const InstanceFilters& f, bool includeSystem) {
  std::string out;
  io::Writer w = io::Writer::ToString(&out);
  fen::Status st = e.StreamEntityTable("Order Item", format, f, &w, includeSystem);
  EXPECT_TRUE(st) << st.error().Message();
  EXPECT_TRUE(w.Flush());
  const std::string path = dir.File("table." + format);
  testing::WriteFileOrDie(path, out);
  return path;
}

// A tools/check reader's JSON for one file: {"schema":[{"name":..}..],"columns":[[..]..]}.
json::Value Read(const std::string& format, const std::string& path) {
  const std::string script = format == "arrow" ? "arrow_read.js" : "parquet_read.mjs";
  auto r = testing::RunCommand({"node", testing::ToolsDir() + "/check/" + script, path});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto v = json::Parse(r.output);
  EXPECT_TRUE(v) << r.output;
  return v ? *v : json::Value();
}

std::vector<std::string> Names(const json::Value& out) {
  std::vector<std::string> names;
  if (const json::Value* s = out.Find("schema")) {
    for (const json::Value& f : s->items) names.push_back(f.Find("name")->text);
  }
  return names;
}

// One column's values by name, as the reader printed them (strings decoded, numbers as text).
std::vector<std::string> Column(const json::Value& out, const std::string& name) {
  const std::vector<std::string> names = Names(out);
  const auto at = std::find(names.begin(), names.end(), name);
  const json::Value* cols = out.Find("columns");
  if (at == names.end() || cols == nullptr) return {"<no column " + name + ">"};
  std::vector<std::string> v;
  for (const json::Value& x : cols->items[static_cast<size_t>(at - names.begin())].items) {
    v.push_back(x.IsNull() ? "null" : x.text);
  }
  return v;
}

// Four items with n = 1..4, "Order Item-3" in state done; activated without a turn.
std::unique_ptr<Experiment> Items(const testing::TempDir& dir) {
  auto e = Make(Options(Compile(kItems), dir.path(), 4));
  if (e == nullptr) return nullptr;
  store::ArchetypeEntityStore& s = e->Store();
  s.ActivatePending();
  const model::EntityTypeIdx t = s.TypeIndex("Order Item");
  const model::FieldIdx n = e->Config().StateMachines[t.pos()]->FieldIndex.at("n");
  for (int64_t r = 0; r < 4; ++r) s.Access(model::EntityHandle{t, r}).SetInt(n, r + 1);
  const model::StateMachine& type = *e->Config().StateMachines[t.pos()];
  s.SetState(model::EntityHandle{t, 2}, type.States[type.StateIndex.at("done").pos()].get());
  return e;
}

TEST(StreamTest, EntityTablesReadBackByArrowAndParquetReaders) {
  testing::TempDir dir;
  auto e = Items(dir);
  ASSERT_TRUE(e);
  struct Case {
    std::string name;
    InstanceFilters f;
    bool includeSystem;
    std::vector<std::string> n, state;
    std::vector<std::string> ids;  // with system columns: the numbers, not the display texts
  };
  const Case cases[] = {
      {"all, system columns",
       {},
       true,
       {"1", "2", "3", "4"},
       {"idle", "idle", "done", "idle"},
       {"1", "2", "3", "4"}},
      {"all", {}, false, {"1", "2", "3", "4"}, {"idle", "idle", "done", "idle"}, {}},
      {"by state",
       {{"idle"}, {}},
       true,
       {"1", "2", "4"},
       {"idle", "idle", "idle"},
       {"1", "2", "4"}},
      {"by field", {{}, {{"n", FilterOp::kGte, "3"}}}, false, {"3", "4"}, {"done", "idle"}, {}},
      {"by both",
       {{"idle"}, {{"n", FilterOp::kLte, "2"}}},
       true,
       {"1", "2"},
       {"idle", "idle"},
       {"1", "2"}},
      {"nothing", {{"done"}, {{"n", FilterOp::kEq, "9"}}}, true, {}, {}, {}},
  };
  for (const char* format : {"arrow", "parquet"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(format) + ": " + c.name);
      const json::Value out = Read(format, Stream(*e, dir, format, c.f, c.includeSystem));
      // The system columns first, the user's fields in their declaration order, the state.
      std::vector<std::string> want = {"colour", "n", "w", "current_state"};
      if (c.includeSystem) want.insert(want.begin(), {"ID", "TurnNumber", "Age"});
      EXPECT_EQ(Names(out), want);
      if (c.includeSystem && !c.n.empty()) {
        EXPECT_EQ(Column(out, "ID"), c.ids);
      }
      if (c.n.empty()) {
        EXPECT_EQ(Column(out, "n"), std::vector<std::string>{});
        continue;
      }
      EXPECT_EQ(Column(out, "n"), c.n);
      EXPECT_EQ(Column(out, "current_state"), c.state);
      EXPECT_EQ(Column(out, "colour"), std::vector<std::string>(c.n.size(), "red"));
      EXPECT_EQ(Column(out, "w"), std::vector<std::string>(c.n.size(), "0x4004000000000000"));
    }
  }
}

// Seeds more rows than one segment holds, all passive from the start, and runs one flushing
// turn: the full first segment is written to Parquet and retired from the store.
class RetiredSegmentTest : public ::testing::Test {
 protected:
  static constexpr int64_t kRows = store::kSegSize + 1000;
  void SetUp() override {
    ExperimentOptions o = Options(Compile(kItems), dir.path(), kRows);
    o.Flush = true;
    o.EventLog = false;
    e = Make(o);
    ASSERT_TRUE(e);
    RunTo(*e, 1);
    a = e->Store().archetype(e->Store().TypeIndex("Order Item"));
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(a->Segmented());
    ASSERT_TRUE(a->RowDropped(0));
    ASSERT_FALSE(a->RowDropped(store::kSegSize));
  }
  testing::TempDir dir;
  std::unique_ptr<Experiment> e;
  const store::Archetype* a = nullptr;
};

// Both forms of the stream, and the views, give the rows of the segments still held, in row
// order; the run's Parquet file holds every row, the retired ones included.
TEST_F(RetiredSegmentTest, StreamsAndViewsCoverTheHeldRowsOnly) {
  const int64_t held = kRows - store::kSegSize;
  const InstanceFilters filters[] = {{}, {{"idle"}, {}}, {{}, {{"n", FilterOp::kGte, "4"}}}};
  for (const InstanceFilters& f : filters) {
    SCOPED_TRACE(f.States.empty() && f.Predicates.empty() ? "unfiltered" : "filtered");
    std::string csv;
    io::Writer w = io::Writer::ToString(&csv);
    ASSERT_TRUE(e->StreamEntityTable("Order Item", "csv", f, &w, true));
    ASSERT_TRUE(w.Flush());
    std::istringstream lines(csv);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "ID,TurnNumber,Age,colour,n,w,current_state");
    int64_t want = store::kSegSize + 1, rows = 0;
    while (std::getline(lines, line)) {
      ++rows;
      // A retired row would read as zeros: no identifier and no state.
      ASSERT_EQ(line, Sprintf("OrderItem-%08d,0,0,red,4,2.5,idle", want)) << "row " << rows;
      ++want;
    }
    EXPECT_EQ(rows, held);
    auto page = e->ReadInstances("Order Item", held - 1, 10, f, true);
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(page->Total, held);
    ASSERT_EQ(page->Instances.size(), 1u);
    EXPECT_EQ(std::get<std::string>(page->Instances[0].at("ID")), Sprintf("OrderItem-%08d", kRows));
  }

  // The Arrow form of the unfiltered stream, read back by apache-arrow.
  const json::Value out = Read("arrow", Stream(*e, dir, "arrow", {}, true));
  const std::vector<std::string> ids = Column(out, "ID");
  ASSERT_EQ(static_cast<int64_t>(ids.size()), held);
  for (int64_t i = 0; i < held; ++i) {
    ASSERT_EQ(ids[static_cast<size_t>(i)], std::to_string(store::kSegSize + 1 + i));
  }

  // The run's file: the retired segment, written when it was retired, then the rest at the end.
  std::string parquet;
  for (const auto& f : fs::directory_iterator(e->Dir())) {
    if (f.path().extension() == ".parquet") parquet = f.path().string();
  }
  ASSERT_FALSE(parquet.empty());
  auto r = testing::RunCommand(
      {"duckdb", "-json", dir.File("q.duckdb"), "-c",
       "SELECT count(*) AS n, min(\"ID\") AS lo, max(\"ID\") AS hi FROM read_parquet('" + parquet +
           "')"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find(Sprintf("{\"n\":%d,\"lo\":1,\"hi\":%d}", kRows, kRows)),
            std::string::npos)
      << r.output;
}

// --- the on-demand DuckDB database ---

// Two tickets seeded, two more spawned each turn, each spawn an event-log line.
const char kTickets[] = R"(state_machines:
  Ticket:
    init_state: open
    spawn: {probability: 1.0, count: 2}
    fields:
      counters: [{name: n, init: 4}]
    states:
      open: {terminal: true}
)";

// DuckDB's answer to one query on a database, read-only, as JSON text on one line.
std::string Query(const std::string& db, const std::string& sql) {
  auto r = testing::RunCommand({"duckdb", "-readonly", "-json", db, "-c", sql});
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.output;
  std::string compact;
  for (char c : r.output) {
    if (c != '\n') compact += c;
  }
  return compact;
}

const char kCounts[] =
    "SELECT (SELECT count(*) FROM ticket) AS t, (SELECT count(*) FROM event_log) AS e";

std::string Counts(int64_t tickets, int64_t events) {
  return Sprintf("[{\"t\":%d,\"e\":%d}]", tickets, events);
}

int64_t LineCount(const std::string& path) {
  const std::string text = ReadFile(path);
  return std::count(text.begin(), text.end(), '\n');
}

TEST(DuckDBExportTest, CreatedThenRebuiltWhenTheLogIsNewer) {
  testing::TempDir dir;
  auto e = Make(Options(Compile(kTickets), dir.path(), 2));
  ASSERT_TRUE(e);
  RunTo(*e, 1);
  const std::string db = e->DuckDBPath();
  e->EnsureDuckDBExport(false);
  EXPECT_FALSE(fs::exists(db));
  e->EnsureDuckDBExport(true);
  ASSERT_TRUE(fs::exists(db));
  const int64_t events = LineCount(e->EventLogPath());
  ASSERT_GT(events, 0);
  EXPECT_EQ(Query(db, kCounts), Counts(4, events));
  EXPECT_FALSE(e->duckDBExportStale());
  // The conversion took the Parquet files it imported.
  EXPECT_FALSE(fs::exists(fs::path(e->Dir()) / "ticket.parquet"));

  // Unchanged: kept, with or without creation asked for.
  const auto made = fs::last_write_time(db);
  e->EnsureDuckDBExport(true);
  e->EnsureDuckDBExport(false);
  EXPECT_EQ(fs::last_write_time(db), made);

  // Another turn changes the store and writes the log: the database is built again from the
  // current store. The database's time is set a second before the log's, as a coarse file
  // clock could give both one tick.
  RunTo(*e, 1);
  const auto old = fs::last_write_time(e->EventLogPath()) - std::chrono::seconds(1);
  fs::last_write_time(db, old);
  EXPECT_TRUE(e->duckDBExportStale());
  e->EnsureDuckDBExport(false);
  EXPECT_NE(fs::last_write_time(db), old);
  EXPECT_FALSE(e->duckDBExportStale());
  EXPECT_EQ(Query(db, kCounts), Counts(6, LineCount(e->EventLogPath())));

  // A log older than the database changes nothing.
  const auto remade = fs::last_write_time(db);
  fs::last_write_time(e->EventLogPath(), remade - std::chrono::seconds(5));
  EXPECT_FALSE(e->duckDBExportStale());
  e->EnsureDuckDBExport(true);
  EXPECT_EQ(fs::last_write_time(db), remade);

  // A read-only facade never writes one.
  fs::remove(db);
  e->MarkReadOnly();
  e->EnsureDuckDBExport(true);
  EXPECT_FALSE(fs::exists(db));
}

// PATH for the life of the object.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = ::getenv("PATH");
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(DuckDBExportTest, MissingProgramIsLoggedAndWrittenFilesStay) {
  testing::TempDir dir;
  auto e = Make(Options(Compile(kTickets), dir.path(), 2));
  ASSERT_TRUE(e);
  RunTo(*e, 1);
  fs::create_directories(dir.File("bin"));
  ScopedPath path(dir.File("bin"));
  auto r = e->Export("duckdb", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "export: duckdb CLI not found on PATH");
  EXPECT_TRUE(Is(r.error(), ErrDuckDBNotFound()));

  fs::remove(fs::path(e->Dir()) / "ticket.parquet");
  log::log_internal::LineCapture logs;
  e->EnsureDuckDBExport(true);  // reports nothing to its caller
  EXPECT_FALSE(fs::exists(e->DuckDBPath()));
  // The Parquet files written before the conversion stay.
  EXPECT_TRUE(fs::exists(fs::path(e->Dir()) / "ticket.parquet"));
  const std::vector<std::string> lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=WARN msg=\"duckdb export: materializing; serving what exists\" "
                          "scenario=run experiment=1 error=\"export: duckdb CLI not found on "
                          "PATH\""),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace fen::experiment
