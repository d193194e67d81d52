/*
 * Tests the client at three levels: against a shell script that poses as the program, directly on
 * the JSON decoding and quoting functions, and against the real program. The script records its
 * arguments and ends as a mode file tells it, which lets one test walk through each way a process
 * can end. PATH and the current directory belong to the whole process, so the tests that change
 * them put them back.
 */
#include "data/duckdb/duckdb.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/testing/peer.h"

namespace fen::duckdb {
namespace {

// Replaces PATH for the lifetime of the object. An unset PATH is saved as empty text, so it comes
// back set but empty.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    old_ = old != nullptr ? old : "";
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A fake duckdb that writes each argument on its own line to args.txt, then behaves as the
// MODE file in its directory says.
class FakeDuckDB {
 public:
  // The fake's directory comes first in PATH, so it is found before a real duckdb. /usr/bin and
  // /bin stay because the script calls dirname, cat and sleep.
  FakeDuckDB() : path_(dir_.path() + ":/usr/bin:/bin") {
    // The script finds its own directory from $0 and empties args.txt on each start, so Args()
    // shows the latest call only. The hang mode uses exec so that sleep takes over the shell's
    // process, and killing that process leaves no sleeping child behind.
    testing::WriteFileOrDie(dir_.File("duckdb"),
                            "#!/bin/sh\n"
                            "d=$(dirname \"$0\")\n"
                            ": > \"$d/args.txt\"\n"
                            "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/args.txt\"; done\n"
                            "mode=$(cat \"$d/mode\")\n"
                            "case $mode in\n"
                            "  ok) echo '[{\"a\":1}]' ;;\n"
                            "  reject) echo 'Parser Error: syntax error at or near \"SELEC\"' >&2; exit 1 ;;\n"
                            "  crash) echo 'out of memory' >&2; exit 2 ;;\n"
                            "  hang) exec sleep 60 ;;\n"
                            "  badjson) echo '[{\"a\":1e400}]' ;;\n"
                            "  notarray) echo '{\"a\":1}' ;;\n"
                            "esac\n");
    ::chmod(dir_.File("duckdb").c_str(), 0755);
    Mode("ok");
  }
  void Mode(const std::string& m) { testing::WriteFileOrDie(dir_.File("mode"), m); }
  std::string Args() const { return ReadFile(dir_.File("args.txt")); }

 private:
  // dir_ must be declared before path_: the new PATH is built from its path, and destruction in
  // reverse order restores PATH before the directory goes.
  testing::TempDir dir_;
  ScopedPath path_;
};

TEST(DuckDBTest, ArgumentListsAndExitPathsWithAFakeProgram) {
  FakeDuckDB fake;
  auto ro = Open("db file.duckdb", true);
  ASSERT_TRUE(ro);
  auto rows = (*ro)->Query({}, "SELECT 1; -- 'x'");
  ASSERT_TRUE(rows) << rows.error().Message();
  // The options come first, then the database, then -c and the statement. The space in the path
  // and the quotes in the SQL arrive unchanged, since each argument is passed on its own.
  EXPECT_EQ(fake.Args(), "-json\n-readonly\ndb file.duckdb\n-c\nSELECT 1; -- 'x'\n");
  ASSERT_EQ(rows->Columns, std::vector<std::string>{"a"});

  auto rw = Open("-data/x.duckdb", false);
  ASSERT_TRUE(rw);
  ASSERT_TRUE((*rw)->Exec({}, "CREATE TABLE t (a BIGINT);"));
  // A path beginning with "-" is never read as an option.
  EXPECT_EQ(fake.Args(), "./-data/x.duckdb\n-c\nCREATE TABLE t (a BIGINT);\n");

  // Exit status 1 gives a typed error. The script writes its message to stderr, so this also shows
  // that stderr text is part of the captured output.
  fake.Mode("reject");
  auto rejected = (*rw)->Exec({}, "SELEC 1");
  ASSERT_FALSE(rejected);
  const auto* se = As<StatementError>(rejected.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(rejected.error().Message(),
            "duckdb: Parser Error: syntax error at or near \"SELEC\"");

  // Any other exit status, here 2, is a failure of the program and not of the statement, so no
  // StatementError may be found in it.
  fake.Mode("crash");
  auto crashed = (*rw)->Exec({}, "SELECT 1");
  ASSERT_FALSE(crashed);
  EXPECT_EQ(As<StatementError>(crashed.error()), nullptr);
  EXPECT_EQ(crashed.error().Message(), "duckdb execution failed (exit status 2): out of memory");

  // The process succeeds here and the decoding fails: 1e400 is beyond the range of a double. Query
  // adds the prefix that names the parsing step.
  fake.Mode("badjson");
  auto bad = (*rw)->Query({}, "SELECT 1e400");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "parsing duckdb -json output: invalid number \"1e400\"");
  fake.Mode("notarray");
  auto notarray = (*rw)->Query({}, "SELECT 1");
  ASSERT_FALSE(notarray);
  EXPECT_EQ(notarray.error().Message(), "parsing duckdb -json output: unexpected token {, want [");

  // The length 11 covers the ten characters of the literal, one of them the NUL between the
  // quotes, plus its terminating NUL. Without an explicit length the string would end at the first
  // NUL and the check would not be reached.
  auto nul = (*rw)->Exec({}, std::string("SELECT '\0'", 11));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "duckdb: argument holds a NUL byte");

  // Exec blocks this thread, so the stop request has to come from another one, after 200 ms to let
  // the script start. The script prints nothing in this mode, which is why the expected message
  // ends right after the colon and blank.
  fake.Mode("hang");
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    src.request_stop();
  });
  auto hung = (*rw)->Exec(src.get_token(), "SELECT 1");
  ASSERT_FALSE(hung);
  EXPECT_EQ(As<StatementError>(hung.error()), nullptr);
  EXPECT_EQ(hung.error().Message(), "duckdb execution failed (context canceled): ");
}

TEST(DuckDBTest, NotFoundInRelativeOrEmptyPathEntries) {
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.File("duckdb"), "#!/bin/sh\nexit 0\n");
  ::chmod(dir.File("duckdb").c_str(), 0755);
  std::string cwd = std::filesystem::current_path().string();
  std::filesystem::current_path(dir.path());
  {
    // The empty entry and "." both conventionally mean the current directory, which here holds an
    // executable named duckdb. Finding nothing therefore proves that such entries are skipped.
    ScopedPath path(":.:/nonexistent");
    EXPECT_FALSE(Available());
    auto db = Open("x.duckdb", false);
    ASSERT_FALSE(db);
    EXPECT_TRUE(Is(db.error(), ErrDuckDBNotFound()));
    EXPECT_EQ(db.error().Message(), "duckdb CLI not found on PATH");
  }
  // Leaves the temporary directory before dir is destroyed at the end of the test.
  std::filesystem::current_path(cwd);
}

// The columns become a, b, c although the second object names c before a. The rows come out as {3,
// 3.5, null}, {null, null, "x"} and {9, null, null}, and the text after the array is ignored.
TEST(DuckDBTest, ParsesRowsWithColumnsInOrderOfFirstAppearance) {
  auto rows = duckdb_internal::parseJSONRows(
      "  [{\"a\":3,\"b\":3.5},{\"c\":\"x\",\"a\":null},{\"a\":[1,{\"k\":true}],\"a\":9}] trailing");
  ASSERT_TRUE(rows) << rows.error().Message();
  EXPECT_EQ(rows->Columns, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(rows->Rows.size(), 3u);
  for (const auto& r : rows->Rows) EXPECT_EQ(r.size(), 3u);
  EXPECT_EQ(rows->Rows[0][0].kind, Value::Kind::kInt);
  EXPECT_EQ(rows->Rows[0][0].i, 3);
  EXPECT_EQ(rows->Rows[0][1].kind, Value::Kind::kFloat);
  EXPECT_EQ(rows->Rows[0][1].f, 3.5);
  EXPECT_EQ(rows->Rows[0][2].kind, Value::Kind::kNull);
  EXPECT_EQ(rows->Rows[1][2].s, "x");
  EXPECT_EQ(rows->Rows[1][1].kind, Value::Kind::kNull);
  EXPECT_EQ(rows->Rows[2][0].i, 9);  // a repeated key keeps its last value

  // Blank output is a valid result with no columns and no rows, not an error.
  auto empty = duckdb_internal::parseJSONRows(" \n");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Columns.empty());
  EXPECT_TRUE(empty->Rows.empty());
  EXPECT_FALSE(duckdb_internal::parseJSONRows("[{\"a\":1e400}]"));
}

TEST(DuckDBTest, NamesAndQuoting) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"order_line", "order_line"},
                                         {"_x1", "_x1"},
                                         {"Order Line", "\"Order Line\""},
                                         {"1st", "\"1st\""},
                                         {"select", "\"select\""},
                                         {"SELECT", "\"SELECT\""},
                                         {"a\"b", "\"a\"\"b\""},
                                         {"", "\"\""}}) {
    EXPECT_EQ(QuoteColumn(c.in), c.want) << c.in;
  }
  EXPECT_EQ(SafeTableName("Order Line"), "order_line");
  EXPECT_EQ(SafeTableName("A-b.C"), "a-b.c");
  // Only the opening bracket is wrapped: "[old]" becomes "[[]old]", and the closing one stays as
  // it is.
  EXPECT_EQ(QuotePathLiteral("/x/o'k [old]*?.parquet"), "'/x/o''k [[]old][*][?].parquet'");
}

// The real program (tools/duckdb): reserved and quoted names round-trip, and a quoted path
// with glob characters matches only itself.
TEST(DuckDBTest, RealProgramAcceptsOurQuotingAndLiterals) {
  ASSERT_TRUE(Available()) << "tools/duckdb must be on PATH";
  testing::TempDir dir;
  // Read as a pattern, this name would match the second file instead: [old] takes the "o" and *
  // takes the "*". A result of v = 1 in a single row thus shows that the escaping works.
  std::string odd = dir.File("order [old]*'q.json");
  testing::WriteFileOrDie(odd, "{\"v\":1}\n");
  testing::WriteFileOrDie(dir.File("order o*'q.json"), "{\"v\":2}\n");
  auto db = Open(dir.File("t.duckdb"), false);
  ASSERT_TRUE(db);
  std::string sql = "CREATE TABLE " + QuoteColumn("select") + " AS SELECT * FROM read_json_auto(" +
                    QuotePathLiteral(odd) + ", format='newline_delimited');";
  ASSERT_TRUE((*db)->Exec({}, sql)) << sql;
  auto rows = (*db)->Query({}, "SELECT v FROM \"select\"");
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->Rows.size(), 1u);
  EXPECT_EQ(rows->Rows[0][0].i, 1);
  auto bad = (*db)->Exec({}, "SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(As<StatementError>(bad.error()), nullptr);
  EXPECT_EQ(bad.error().Message().rfind("duckdb: ", 0), 0u);
}

}  // namespace
}  // namespace fen::duckdb
