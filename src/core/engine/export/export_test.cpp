/*
 * Exports entity stores to Parquet and CSV, turns the Parquet files and an event log into a DuckDB
 * database, and checks the outcome by running the duckdb program. The main path is: WriteParquet
 * returns the file paths, ConvertToDuckDB imports them and deletes what it imported, and Query
 * reads the tables back. Every test builds its own Scenario and temporary directory, so no rows or
 * files are shared. The program has to be on PATH, since the tests start it themselves.
 */
#include "core/engine/export/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdlib>

#include "core/engine/export/arrowexport/arrowexport.h"
#include "core/engine/store/testutil_test.h"
#include "data/duckdb/duckdb.h"
#include "platform/testing/peer.h"

namespace fen::exports {
namespace {

using store::testutil::CreateN;
using store::testutil::F;
using store::testutil::TypeBuilder;

// Returns the program's JSON text, which callers search for fragments. A non-zero exit records a
// failure but still returns the output. -readonly keeps a check from altering the database under
// test.
std::string Query(const std::string& db, const std::string& sql) {
  auto r = testing::RunCommand({"duckdb", "-json", "-readonly", db, "-c", sql});
  EXPECT_EQ(r.exit_code, 0) << sql << "\n" << r.output;
  return r.output;
}

struct Scenario {
  std::shared_ptr<model::Config> cfg;
  std::unique_ptr<store::ArchetypeEntityStore> s;
  Scenario() {
    auto line = TypeBuilder("Order Line").Int("qty").State("open").Build();
    // The names are awkward on purpose: Select turns into the table name select, a reserved word
    // in SQL, and the third name carries brackets, glob characters and a quote into table and file
    // names.
    auto sel = TypeBuilder("Select").Int("n").Float("x").Dim("d").Ref("line", 0).State("s").Build();
    auto old = TypeBuilder("Order [old]*?'q").State("s").Build();
    cfg = store::testutil::MakeConfig({line, sel, old});
    s = store::testutil::MakeStore(cfg, false);
    // Select gets no rows, which covers a type without data. The three Order Line rows receive qty
    // 10, 11 and 12, which add up to the 33 expected later.
    CreateN(*s, *line, line->States[0].get(), 3);
    CreateN(*s, *old, old->States[0].get(), 1);
    for (int64_t r = 0; r < 3; ++r) store::ArchetypeView(s->archetype(model::EntityTypeIdx(0)), r).SetInt(F(*line, "qty"), 10 + r);
  }
};

TEST(ConvertToDuckDBTest, BuildsTheDatasetFromParquetAndTheEventLog) {
  Scenario sc;
  testing::TempDir tmp;
  // The experiment directory's name holds a quote and glob characters.
  std::string dir = tmp.File("exp 'o*[x]");
  auto paths = WriteParquet(sc.s.get(), sc.cfg.get(), dir, true);
  ASSERT_TRUE(paths) << paths.error().Message();
  // Three types but two files: Select has no rows and so no file, yet the conversion still makes
  // an empty table for it.
  ASSERT_EQ(paths->size(), 2u);
  // A decoy that an unescaped pattern would match as well.
  std::filesystem::create_directory(tmp.File("exp 'oABx"));
  // Read as a glob, the export directory's name matches this one too: * takes AB and [x] takes x.
  testing::WriteFileOrDie(tmp.File("exp 'oABx/order_line.parquet"), "PAR1 decoy PAR1");
  std::string log = dir + "/event.log";
  std::string lines;
  for (int i = 0; i < 30000; ++i) {
    lines += "{\"partition\":0,\"turn\":" + std::to_string(i) +
             ",\"seq\":1,\"entity_type\":\"Order Line\",\"instance_id\":\"OrderLine-00000001\","
             "\"action_type\":\"update\"}\n";
  }
  // A key first seen after DuckDB's default sample of 20,480 lines.
  lines += "{\"partition\":0,\"turn\":1,\"seq\":2,\"entity_type\":\"Order Line\",\"instance_id\":\"x\","
           "\"action_type\":\"update\",\"operator\":\"add\"}\n";
  testing::WriteFileOrDie(log, lines);
  std::string db = dir + "/dataset.duckdb";
  std::string progress;
  io::Writer pw = io::Writer::ToString(&progress);
  auto st = ConvertToDuckDB({}, sc.cfg.get(), *paths, log, true, db, &pw);
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(progress,
            "Imported order_line → dataset.duckdb\nImported select → dataset.duckdb\n"
            "Imported order_[old]*?'q → dataset.duckdb\nImported event_log → dataset.duckdb\n");
  // An imported Parquet file is deleted; one whose import fails is kept, as the next test shows.
  for (const auto& p : *paths) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  std::string out = Query(db, "SELECT (SELECT sum(qty) FROM order_line) AS q, "
                              "(SELECT count(*) FROM \"select\") AS s, "
                              "(SELECT count(*) FROM event_log) AS e, "
                              "(SELECT count(operator) FROM event_log) AS o");
  EXPECT_NE(out.find("\"q\":33"), std::string::npos) << out;
  EXPECT_NE(out.find("\"s\":0"), std::string::npos) << out;
  // 30001 is the 30000 generated lines plus the last one. count(operator) skips NULL, so that last
  // line alone makes o equal to 1.
  EXPECT_NE(out.find("\"e\":30001"), std::string::npos) << out;
  EXPECT_NE(out.find("\"o\":1"), std::string::npos) << out;
  std::string cols = Query(db, "SELECT column_name, data_type FROM information_schema.columns "
                               "WHERE table_name = 'select' ORDER BY ordinal_position");
  // This table has no rows and no source file, so its column types can only come from the config.
  // The reference named line appears as line_id.
  EXPECT_NE(cols.find("{\"column_name\":\"line_id\",\"data_type\":\"BIGINT\"}"), std::string::npos)
      << cols;
  EXPECT_NE(cols.find("{\"column_name\":\"d\",\"data_type\":\"VARCHAR\"}"), std::string::npos);
  EXPECT_NE(cols.find("{\"column_name\":\"x\",\"data_type\":\"DOUBLE\"}"), std::string::npos);

  // Again, without system columns and without an event log: the database is replaced.
  auto again = WriteParquet(sc.s.get(), sc.cfg.get(), dir, false);
  // The first conversion deleted its Parquet files, so they had to be written anew.
  ASSERT_TRUE(again);
  std::filesystem::remove(log);
  ASSERT_TRUE(ConvertToDuckDB({}, sc.cfg.get(), *again, log, false, db, &pw));
  std::string tables = Query(db, "SELECT count(*) AS n FROM information_schema.tables");
  // The three entity tables are there, but event_log from the first run is gone: the old database
  // was replaced, not added to.
  EXPECT_NE(tables.find("\"n\":3"), std::string::npos) << tables;
  std::string noid = Query(db, "SELECT count(*) AS n FROM information_schema.columns "
                               "WHERE table_name = 'select' AND column_name = 'ID'");
  EXPECT_NE(noid.find("\"n\":0"), std::string::npos) << noid;
}

TEST(ConvertToDuckDBTest, ADamagedFileFailsOnlyItsOwnTable) {
  Scenario sc;
  testing::TempDir dir;
  auto paths = WriteParquet(sc.s.get(), sc.cfg.get(), dir.path(), true);
  ASSERT_TRUE(paths);
  testing::WriteFileOrDie((*paths)[0], "PAR1 this is not a parquet file PAR1");
  testing::WriteFileOrDie(dir.File("event.log"), "{\"partition\":0,\"turn\":1}\n");
  std::string progress;
  io::Writer pw = io::Writer::ToString(&progress);
  auto st = ConvertToDuckDB({}, sc.cfg.get(), *paths, dir.File("event.log"), true,
                            dir.File("dataset.duckdb"), &pw);
  ASSERT_FALSE(st);
  const std::string& msg = st.error().Message();
  // rfind with start 0 returning 0 means that msg begins with this text; DuckDB's own words after
  // it are left open.
  EXPECT_EQ(msg.rfind("DuckDB conversion incomplete, 1 import(s) failed (failed tables' source "
                      "files are retained): table order_line: duckdb: ",
                      0),
            0u)
      << msg;
  EXPECT_NE(As<duckdb::StatementError>(st.error()), nullptr);
  EXPECT_TRUE(std::filesystem::exists((*paths)[0]));
  EXPECT_FALSE(std::filesystem::exists((*paths)[1]));
  std::string out = Query(dir.File("dataset.duckdb"),
                          "SELECT count(*) AS n FROM information_schema.tables");
  EXPECT_NE(out.find("\"n\":3"), std::string::npos) << out;  // select, order_[old]*'q, event_log
}

TEST(ConvertToDuckDBTest, WithoutTheProgramNothingIsTouched) {
  Scenario sc;
  testing::TempDir dir;
  auto paths = WriteParquet(sc.s.get(), sc.cfg.get(), dir.path(), true);
  ASSERT_TRUE(paths);
  testing::WriteFileOrDie(dir.File("dataset.duckdb"), "old");
  // Copied into a string because the setenv calls may invalidate the pointer that getenv returns.
  std::string old = std::getenv("PATH");
  ::setenv("PATH", "/nonexistent:relative", 1);
  auto st = ConvertToDuckDB({}, sc.cfg.get(), *paths, dir.File("event.log"), true,
                            dir.File("dataset.duckdb"));
  ::setenv("PATH", old.c_str(), 1);
  // PATH is restored before this point because a failed ASSERT returns at once and would leave
  // later tests without the program.
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrDuckDBNotFound()));
  EXPECT_TRUE(Is(st.error(), duckdb::ErrDuckDBNotFound()));
  EXPECT_TRUE(std::filesystem::exists(dir.File("dataset.duckdb")));
  for (const auto& p : *paths) EXPECT_TRUE(std::filesystem::exists(p));
}

TEST(StoreExportTest, CSVFilesReadBackByDuckDBAndTheSeedReaderForm) {
  Scenario sc;
  testing::TempDir dir;
  auto paths = WriteCSV(sc.s.get(), sc.cfg.get(), dir.path(), true);
  ASSERT_TRUE(paths) << paths.error().Message();
  EXPECT_EQ(*paths, (std::vector<std::string>{dir.File("order_line.csv"),
                                              dir.File("order_[old]*?'q.csv")}));
  // Query cannot be used here: it opens the database read-only, and q.duckdb does not exist yet.
  auto r = testing::RunCommand(
      {"duckdb", "-json", dir.File("q.duckdb"), "-c",
       "SELECT \"ID\", qty, current_state FROM read_csv(" + duckdb::QuotePathLiteral((*paths)[0]) +
           ") ORDER BY qty"});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("{\"ID\":\"OrderLine-00000001\",\"qty\":10,\"current_state\":\"open\"}"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace fen::exports
