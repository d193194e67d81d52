/*
 * Checks the Parquet writer from the outside: tables are written to a temporary file, read back by
 * two separate programs, the duckdb command and a Node script, and their printed output is
 * compared with text built straight from the generator functions in td. Since a cell depends only
 * on its row number, expected values never pass through the writer. The readers open the path
 * themselves, so a test must have closed the writer before it runs them. Other tests look at the
 * returned errors instead, or compare two in-memory files byte for byte.
 */
#include "platform/parquet/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <thread>

#include "platform/arrow/testdata_table.h"
#include "platform/testing/peer.h"
#include "platform/text/text.h"

namespace fen::parquet {
namespace {

namespace td = arrow::testdata;
using testing::RunCommand;

// The flat columns of the shared test table (all but the list column).
arrow::SchemaPtr FlatSchema() {
  auto all = td::AllTypesSchema();
  // The list column has to be the last field for this to work. FlatBatch drops the last column in
  // the same way, which keeps the schema and the columns in step.
  std::vector<arrow::FieldPtr> fields(all->fields().begin(), all->fields().end() - 1);
  return std::make_shared<arrow::Schema>(fields);
}

// Rows [lo, hi) of the shared table. Values follow from the absolute row number, so a table cut
// into batches at other places still holds the same rows.
arrow::RecordBatchPtr FlatBatch(int64_t lo, int64_t hi) {
  auto b = td::AllTypesBatch(lo, hi);
  std::vector<arrow::ArrayPtr> cols(b->columns().begin(), b->columns().end() - 1);
  return *arrow::RecordBatch::Make(FlatSchema(), hi - lo, std::move(cols));
}

// Writes batches of `chunk` rows covering [0, n) to path.
void WriteTable(const std::string& path, int64_t n, int64_t chunk, WriterOptions options = {}) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // An ASSERT here returns from this helper only; the calling test runs on and then fails on the
  // missing or incomplete file.
  ASSERT_GE(fd, 0);
  {
    // The inner scope destroys the FileWriter and then the io::Writer before the descriptor is
    // closed, so neither can touch it afterwards. The close below must return 0, which also shows
    // that neither of them closed it.
    io::Writer out = io::Writer::ToFd(fd);
    auto w = FileWriter::Open(&out, FlatSchema(), options);
    ASSERT_TRUE(w) << w.error().Message();
    // With n = 1000 and chunk = 300 the batches are [0, 300), [300, 600), [600, 900) and [900,
    // 1000). With n = 0 there is no batch at all and the file comes from Open and Close alone.
    for (int64_t lo = 0; lo < n; lo += chunk) {
      auto st = (*w)->WriteBuffered(*FlatBatch(lo, std::min(n, lo + chunk)));
      ASSERT_TRUE(st) << st.error().Message();
    }
    auto st = (*w)->Close();
    ASSERT_TRUE(st) << st.error().Message();
  }
  ASSERT_EQ(::close(fd), 0);
}

// Builds one column as a compact JSON array by calling cell for rows 0 to n - 1. A cell that
// returns its row number gives "[0,1,2]" for n = 3, and n = 0 gives "[]".
std::string Column(int64_t n, const std::function<std::string(int64_t)>& cell) {
  std::string c = "[";
  for (int64_t i = 0; i < n; ++i) c += (i ? "," : "") + cell(i);
  return c + "]";
}

// Turns a missing value into the JSON word null and passes a present one to f, so the formatters
// never have to deal with nulls.
template <class T, class F>
std::string Opt(const std::optional<T>& v, F f) {
  return v ? f(*v) : std::string("null");
}

// What tools/check/parquet_read.mjs prints for the flat table of n rows.
std::string ExpectedHyparquet(int64_t n, const std::vector<int64_t>& groups) {
  // The result is compared as a whole string, so key order, the lack of spaces and the type
  // descriptions must match the script's output exactly.
  std::string out =
      "{\"num_rows\":" + std::to_string(n) +
      ",\"schema\":[{\"name\":\"i32\",\"type\":\"INT32 OPTIONAL\"},"
      "{\"name\":\"i64\",\"type\":\"INT64 REQUIRED\"},"
      "{\"name\":\"f64\",\"type\":\"DOUBLE OPTIONAL\"},"
      "{\"name\":\"b\",\"type\":\"BOOLEAN OPTIONAL\"},"
      "{\"name\":\"s\",\"type\":\"BYTE_ARRAY OPTIONAL UTF8 STRING\"},"
      "{\"name\":\"t\",\"type\":\"INT64 OPTIONAL TIMESTAMP_MILLIS TIMESTAMP(utc,MILLIS)\"},"
      "{\"name\":\"d\",\"type\":\"BYTE_ARRAY OPTIONAL UTF8 STRING\"}],\"row_groups\":[";
  // The row counts of the groups in file order: {131072, 68928} becomes "131072,68928".
  for (size_t i = 0; i < groups.size(); ++i) out += (i ? "," : "") + std::to_string(groups[i]);
  out += "],\"columns\":[";
  out += Column(
      n, [](int64_t i) { return Opt(td::I32(i), [](int32_t v) { return std::to_string(v); }); });
  out += "," + Column(n, [](int64_t i) { return std::to_string(td::I64(i)); });
  out += "," + Column(n, [](int64_t i) { return Opt(td::F64(i), td::HexBits); });
  out += "," + Column(n, [](int64_t i) {
           return Opt(td::B(i), [](bool v) { return std::string(v ? "true" : "false"); });
         });
  out += "," + Column(n, [](int64_t i) { return Opt(td::S(i), testing::JsonQuote); });
  // The table holds seconds and the file milliseconds, hence the factor of 1000 here and in
  // ExpectedDuckDBRows.
  out += "," + Column(n, [](int64_t i) {
           return Opt(td::T(i), [](int64_t v) { return std::to_string(v * 1000); });
         });
  // The generator gives an index into Colors(), but the file stores the strings themselves, so the
  // index is looked up before quoting.
  out += "," + Column(n, [](int64_t i) {
           return Opt(td::D(i), [](int32_t v) {
             return testing::JsonQuote(td::Colors()[static_cast<size_t>(v)]);
           });
         });
  return out + "]}\n";
}

// The database lives in memory, so a query sees only the Parquet file it names and nothing is left
// over from an earlier one.
testing::CommandResult DuckDB(const std::string& sql) {
  return RunCommand({"duckdb", "-json", ":memory:", "-c", sql});
}

// The path goes between the quotes as it is, so it must not contain a single quote.
std::string ReadParquet(const std::string& path) { return "read_parquet('" + path + "')"; }

// What `duckdb -json` prints for every column but f64 (timestamps as epoch milliseconds).
std::string ExpectedDuckDBRows(int64_t lo, int64_t hi) {
  // Follows DuckDB's layout of one object per line, with the brackets on lines of their own. The
  // f64 column is left to ExpectDuckDBDoubles, where the decimal text is parsed instead of
  // compared.
  std::string out = "[\n";
  for (int64_t i = lo; i < hi; ++i) {
    out += "{\"i32\":" + Opt(td::I32(i), [](int32_t v) { return std::to_string(v); });
    out += ",\"i64\":" + std::to_string(td::I64(i));
    out += ",\"b\":" + Opt(td::B(i), [](bool v) { return std::string(v ? "true" : "false"); });
    out += ",\"s\":" + Opt(td::S(i), testing::JsonQuote);
    out += ",\"t\":" + Opt(td::T(i), [](int64_t v) { return std::to_string(v * 1000); });
    out += ",\"d\":" + Opt(td::D(i), [](int32_t v) {
             return testing::JsonQuote(td::Colors()[static_cast<size_t>(v)]);
           });
    // The last row takes no comma. An empty range would give just the two bracket lines.
    out += i + 1 < hi ? "},\n" : "}\n";
  }
  return out + "]\n";
}

// Checks the f64 column that DuckDB reads, value by value, bit for bit.
void ExpectDuckDBDoubles(const std::string& path, int64_t n) {
  auto res = DuckDB("SELECT f64 FROM " + ReadParquet(path));
  ASSERT_EQ(res.exit_code, 0) << res.output;
  std::vector<std::string> lines = fen::Split(res.output, "\n");
  ASSERT_EQ(static_cast<int64_t>(lines.size()), n + 3);  // "[", rows, "]", ""
  for (int64_t i = 0; i < n; ++i) {
    // Row i stands on line i + 1, after the opening bracket. This relies on DuckDB returning the
    // rows in file order, as the query has no ORDER BY.
    std::string_view line = lines[static_cast<size_t>(i + 1)];
    size_t colon = line.find(':');
    size_t end = line.find('}');
    // For a line such as {"f64":1.5} this takes what lies between the first colon and the closing
    // brace, here "1.5". A comma after the brace does no harm.
    std::string text(line.substr(colon + 1, end - colon - 1));
    auto want = td::F64(i);
    if (!want) {
      EXPECT_EQ(text, "null") << "row " << i;
      continue;
    }
    double got = std::strtod(text.c_str(), nullptr);
    // Comparing bits tells -0.0 from 0.0 and lets a NaN match the same NaN; comparing doubles
    // would do neither.
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(*want))
        << "row " << i << ": " << text;
  }
}

TEST(ParquetFile, EveryColumnTypeReadsBackInDuckDBAndHyparquet) {
  testing::TempDir dir;
  std::string path = dir.File("all.parquet");
  // Four batches, but 1000 rows are far below the default limit of 131072, so they must end up in
  // a single row group, as the {1000} below expects.
  WriteTable(path, 1000, 300);

  auto hy = RunCommand({"node", testing::ToolsDir() + "/check/parquet_read.mjs", path});
  ASSERT_EQ(hy.exit_code, 0) << hy.output;
  EXPECT_EQ(hy.output, ExpectedHyparquet(1000, {1000}));

  // Checks the types apart from the values. The timestamp shows up with a time zone because it is
  // stored as adjusted to UTC, and the dictionary column is an ordinary VARCHAR to a reader.
  auto types = DuckDB("SELECT column_name, column_type FROM (DESCRIBE SELECT * FROM " +
                      ReadParquet(path) + ")");
  ASSERT_EQ(types.exit_code, 0) << types.output;
  EXPECT_EQ(types.output,
            "[\n{\"column_name\":\"i32\",\"column_type\":\"INTEGER\"},\n"
            "{\"column_name\":\"i64\",\"column_type\":\"BIGINT\"},\n"
            "{\"column_name\":\"f64\",\"column_type\":\"DOUBLE\"},\n"
            "{\"column_name\":\"b\",\"column_type\":\"BOOLEAN\"},\n"
            "{\"column_name\":\"s\",\"column_type\":\"VARCHAR\"},\n"
            "{\"column_name\":\"t\",\"column_type\":\"TIMESTAMP WITH TIME ZONE\"},\n"
            "{\"column_name\":\"d\",\"column_type\":\"VARCHAR\"}\n]\n");
  // epoch_ms makes the timestamps plain integers, so the expected text does not depend on the time
  // zone of the session.
  auto rows = DuckDB("SELECT i32, i64, b, s, epoch_ms(t) AS t, d FROM " + ReadParquet(path));
  ASSERT_EQ(rows.exit_code, 0) << rows.output;
  EXPECT_EQ(rows.output, ExpectedDuckDBRows(0, 1000));
  ExpectDuckDBDoubles(path, 1000);
}

TEST(ParquetFile, ManyRowsSplitIntoRowGroupsOfAtMost131072) {
  testing::TempDir dir;
  std::string path = dir.File("big.parquet");
  // The batches hold 65536, 65536, 65536 and 3392 rows. The first two fill a row group exactly, 2
  // * 65536 = 131072, and the rest make up the second, 65536 + 3392 = 68928.
  WriteTable(path, 200000, 65536);

  auto hy = RunCommand({"node", testing::ToolsDir() + "/check/parquet_read.mjs", path});
  ASSERT_EQ(hy.exit_code, 0) << hy.output.substr(0, 2000);
  // EXPECT_TRUE on the comparison, with a shortened output, keeps a failure from printing two
  // texts of 200,000 rows each.
  EXPECT_TRUE(hy.output == ExpectedHyparquet(200000, {131072, 68928})) << hy.output.substr(0, 600);

  // parquet_metadata returns a row for each column of each row group, so the grouping folds these
  // into one line per group; max just picks the count they share.
  auto groups = DuckDB("SELECT row_group_id, max(row_group_num_rows) AS n FROM parquet_metadata('" +
                       path + "') GROUP BY ALL ORDER BY 1");
  EXPECT_EQ(groups.output,
            "[\n{\"row_group_id\":0,\"n\":131072},\n{\"row_group_id\":1,\"n\":68928}\n]\n");
  auto rows = DuckDB("SELECT i32, i64, b, s, epoch_ms(t) AS t, d FROM " + ReadParquet(path));
  ASSERT_EQ(rows.exit_code, 0) << rows.output.substr(0, 2000);
  EXPECT_TRUE(rows.output == ExpectedDuckDBRows(0, 200000));
  ExpectDuckDBDoubles(path, 200000);
}

TEST(ParquetFile, StatisticsLetDuckDBFilterCorrectly) {
  testing::TempDir dir;
  std::string path = dir.File("stats.parquet");
  // Small row groups, so that DuckDB skips most of them by their min/max.
  WriterOptions options;
  // 10,000 rows make ten groups. The batches of 4096 do not line up with them: the first fills
  // groups 0 to 3 and leaves 96 rows in group 4, so this also covers batches that are split across
  // groups.
  options.max_row_group_rows = 1000;
  WriteTable(path, 10000, 4096, options);
  struct Case {
    std::string where;
    int64_t (*count)(int64_t n);
  };
  // Gets the expected count by running the predicate over the row numbers, with no Parquet
  // involved. Its 10000 must stay equal to the row count given to WriteTable.
  auto count_if = [](auto pred) {
    int64_t c = 0;
    for (int64_t i = 0; i < 10000; ++i) c += pred(i) ? 1 : 0;
    return c;
  };
  struct Query {
    std::string where;
    int64_t want;
  };
  // Several filters aim at values out of line with their neighbours. For "i64 > I64(9990)" the
  // answer is rows 9991 to 9999 and also row 1, ten in all; a wrong maximum for the first group
  // would let DuckDB skip it and count nine. The timestamp before 1970 likewise needs a minimum
  // that is compared as signed.
  const Query queries[] = {
      {"i64 = " + std::to_string(td::I64(5555)), 1},
      {"i64 > " + std::to_string(td::I64(9990)),
       count_if([](int64_t i) { return i >= 9991 || i == 1; })},
      {"i64 < " + std::to_string(td::I64(2)), count_if([](int64_t i) { return i == 0; })},
      {"i32 BETWEEN 1000 AND 2000", count_if([](int64_t i) {
         auto v = td::I32(i);
         return v && *v >= 1000 && *v <= 2000;
       })},
      {"epoch_ms(t) >= " + std::to_string((1700000000 + 9000LL * 3600) * 1000),
       count_if([](int64_t i) {
         auto v = td::T(i);
         return v && *v >= 1700000000 + 9000LL * 3600;
       })},
      {"t < TIMESTAMPTZ '1970-01-01 00:00:00+00'", 1},
      {"i32 IS NULL", count_if([](int64_t i) { return !td::I32(i); })},
  };
  for (const Query& q : queries) {
    auto res = DuckDB("SELECT count(*) AS n FROM " + ReadParquet(path) + " WHERE " + q.where);
    EXPECT_EQ(res.output, "[\n{\"n\":" + std::to_string(q.want) + "}\n]\n") << q.where;
  }
}

TEST(ParquetFile, EmptyTablesHaveTheSchemaAndNoRows) {
  testing::TempDir dir;
  std::string path = dir.File("empty.parquet");
  // No batch is written, so Close has no rows to put out and the file must carry the schema with
  // an empty list of row groups.
  WriteTable(path, 0, 1);
  auto hy = RunCommand({"node", testing::ToolsDir() + "/check/parquet_read.mjs", path});
  ASSERT_EQ(hy.exit_code, 0) << hy.output;
  EXPECT_EQ(hy.output, ExpectedHyparquet(0, {}));
  auto res = DuckDB("SELECT count(*) AS n, count(DISTINCT s) AS s FROM " + ReadParquet(path));
  EXPECT_EQ(res.output, "[\n{\"n\":0,\"s\":0}\n]\n");
}

TEST(ParquetFile, DictionariesThatGrowTooLargeFallBackToPlain) {
  // "s": distinct strings of ~200 bytes pass the 1 MiB dictionary limit after ~5,000 rows;
  // "many": unique doubles (with nulls) do not pay for a dictionary and go plain after the
  // first 8,192 values; "few": three values stay dictionary-encoded. Every row must stay in
  // its place across the switch.
  testing::TempDir dir;
  std::string path = dir.File("fallback.parquet");
  auto schema = std::make_shared<arrow::Schema>(std::vector<arrow::FieldPtr>{
      arrow::MakeField("s", arrow::Utf8(), false), arrow::MakeField("few", arrow::Float64(), false),
      arrow::MakeField("many", arrow::Float64(), true)});
  const int64_t n = 20000;
  // Each string starts with its row number, so no two are equal and a row that moved would show.
  // Lengths run from 201 to 205 bytes.
  auto text = [](int64_t i) { return std::to_string(i) + std::string(200, 'x'); };
  arrow::StringBuilder s;
  arrow::Float64Builder few, many;
  for (int64_t i = 0; i < n; ++i) {
    ASSERT_TRUE(s.Append(text(i)));
    few.Append(static_cast<double>(i % 3));
    // Every seventh row is null, starting with row 0, so values and rows are numbered differently.
    // An encoder that mixed up the two when it switches to plain would shift the later values.
    if (i % 7 == 0) {
      many.AppendNull();
    } else {
      many.Append(static_cast<double>(i) + 0.5);
    }
  }
  std::string bytes;
  {
    io::Writer out = io::Writer::ToString(&bytes);
    auto w = FileWriter::Open(&out, schema);
    ASSERT_TRUE(w);
    // All 20,000 rows go in as one batch and fit in one row group, so the switch from dictionary
    // to plain happens inside a column chunk and not between two groups.
    ASSERT_TRUE((*w)->WriteBuffered(
        **arrow::RecordBatch::Make(schema, n, {*s.Finish(), few.Finish(), many.Finish()})));
    ASSERT_TRUE((*w)->Close());
  }
  testing::WriteFileOrDie(path, bytes);
  // Unique doubles cost little more than their plain size.
  EXPECT_LT(bytes.size(), 20000u * 205 + 20000u * 8 * 11 / 10);
  // row_number() - 1 rebuilds the row index i, and each filter counts the rows whose value is not
  // the one made from i. The nullable column needs IS DISTINCT FROM: with <> a comparison against
  // null is itself null, and the filter would pass over a lost or misplaced null.
  auto res = DuckDB(
      "SELECT count(*) AS n, count(*) FILTER (WHERE s <> CAST(i AS VARCHAR) || repeat('x', 200)) "
      "AS bad_s, count(*) FILTER (WHERE few <> i % 3) AS bad_few, count(*) FILTER (WHERE many IS "
      "DISTINCT FROM CASE WHEN i % 7 = 0 THEN NULL ELSE i + 0.5 END) AS bad_many FROM (SELECT *, "
      "row_number() OVER () - 1 AS i FROM " +
      ReadParquet(path) + ")");
  EXPECT_EQ(res.output, "[\n{\"n\":20000,\"bad_s\":0,\"bad_few\":0,\"bad_many\":0}\n]\n");
  auto hy = RunCommand({"node", testing::ToolsDir() + "/check/parquet_read.mjs", path});
  ASSERT_EQ(hy.exit_code, 0) << hy.output.substr(0, 2000);
  std::string want_s = Column(n, [&](int64_t i) { return testing::JsonQuote(text(i)); });
  // The search text includes the start of the column list and the comma after the first column, so
  // the column "s" must match in full, from its first row to its last.
  EXPECT_NE(hy.output.find("\"columns\":[" + want_s + ","), std::string::npos);
}

TEST(ParquetFile, DictionaryColumnsKeepEachBatchsDictionary) {
  // Two batches of one row group with different dictionaries; a valid index at a null
  // dictionary entry reads as null.
  testing::TempDir dir;
  std::string path = dir.File("dicts.parquet");
  auto schema = std::make_shared<arrow::Schema>(std::vector<arrow::FieldPtr>{
      arrow::MakeField("d", arrow::Dictionary(arrow::Int32(), arrow::Utf8()), true)});
  // Builds a batch from a dictionary, where nullopt makes a null entry, and the indices into it.
  // The checks inside are EXPECT because an ASSERT cannot return from a lambda that yields a
  // value.
  auto batch = [&](std::vector<std::optional<std::string>> dict, std::vector<int32_t> idx) {
    arrow::StringBuilder vb;
    for (const auto& v : dict) {
      if (v) {
        EXPECT_TRUE(vb.Append(*v));
      } else {
        vb.AppendNull();
      }
    }
    arrow::Int32Builder ib;
    ib.AppendValues(idx);
    auto d = arrow::DictionaryArray::Make(schema->field(0)->type, ib.Finish(), *vb.Finish());
    EXPECT_TRUE(d);
    return *arrow::RecordBatch::Make(schema, static_cast<int64_t>(idx.size()), {*d});
  };
  std::string bytes;
  {
    io::Writer out = io::Writer::ToString(&bytes);
    auto w = FileWriter::Open(&out, schema);
    ASSERT_TRUE(w);
    // Indices {1, 0, 1} into {a, b} read as b, a, b, and {2, 1, 0} into {c, null, a} as a, null,
    // c. Index 0 means "a" in the first batch and "c" in the second, so applying the first
    // dictionary to both would show.
    ASSERT_TRUE((*w)->WriteBuffered(*batch({"a", "b"}, {1, 0, 1})));
    ASSERT_TRUE((*w)->WriteBuffered(*batch({"c", std::nullopt, "a"}, {2, 1, 0})));
    ASSERT_TRUE((*w)->Close());
  }
  testing::WriteFileOrDie(path, bytes);
  auto res = DuckDB("SELECT d FROM " + ReadParquet(path));
  EXPECT_EQ(res.output,
            "[\n{\"d\":\"b\"},\n{\"d\":\"a\"},\n{\"d\":\"b\"},\n{\"d\":\"a\"},\n{\"d\":null},\n{"
            "\"d\":\"c\"}\n]\n");

  // An empty dictionary with every index null (a taxonomy that is missing): all nulls.
  std::string empty_path = dir.File("all-null.parquet");
  arrow::Int32Builder ib;
  ib.AppendNull();
  ib.AppendNull();
  arrow::StringBuilder none;
  auto d = arrow::DictionaryArray::Make(schema->field(0)->type, ib.Finish(), *none.Finish());
  ASSERT_TRUE(d);
  // The string still holds the first file and is used again for the second.
  bytes.clear();
  {
    io::Writer out = io::Writer::ToString(&bytes);
    auto w = FileWriter::Open(&out, schema);
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->WriteBuffered(**arrow::RecordBatch::Make(schema, 2, {*d})));
    ASSERT_TRUE((*w)->Close());
  }
  testing::WriteFileOrDie(empty_path, bytes);
  // count(*) counts rows and count(d) only those that are not null, so 2 and 0 mean that both rows
  // are there and both are null.
  EXPECT_EQ(DuckDB("SELECT count(*) AS n, count(d) AS v FROM " + ReadParquet(empty_path)).output,
            "[\n{\"n\":2,\"v\":0}\n]\n");
  auto hy = RunCommand({"node", testing::ToolsDir() + "/check/parquet_read.mjs", empty_path});
  EXPECT_NE(hy.output.find("\"columns\":[[null,null]]"), std::string::npos) << hy.output;
}

TEST(ParquetFile, TheCallersFileStaysOpenAndOffsetsCountFromTheFileStart) {
  testing::TempDir dir;
  std::string path = dir.File("open.parquet");
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    io::Writer out = io::Writer::ToFd(fd);
    auto w = FileWriter::Open(&out, FlatSchema());
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->WriteBuffered(*FlatBatch(0, 10)));
    ASSERT_TRUE((*w)->WriteBuffered(*FlatBatch(10, 25)));  // a second append, same row group
    ASSERT_TRUE((*w)->Close());
    EXPECT_TRUE((*w)->Close());  // a second close does nothing
    EXPECT_EQ((*w)->num_rows(), 25);
  }
  // F_GETFD returns the descriptor's flags, here the close-on-exec flag set by open. On a closed
  // descriptor it would return -1.
  EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC);  // still open
  ASSERT_EQ(::close(fd), 0);
  auto res = DuckDB("SELECT count(*) AS n, max(i64) AS m FROM " + ReadParquet(path));
  // The maximum is the largest int64, which has to come through the file without losing a digit.
  EXPECT_EQ(res.output, "[\n{\"n\":25,\"m\":9223372036854775807}\n]\n");
}

TEST(ParquetFile, AWriteErrorIsReportedAndKept) {
  // On Linux, writes to /dev/full fail with "no space left on device", which gives a real write
  // error without filling a disk.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  io::Writer out = io::Writer::ToFd(fd);
  auto w = FileWriter::Open(&out, FlatSchema());
  // Open has to succeed even on this device; the error is expected from a later write or from
  // Close.
  ASSERT_TRUE(w);
  Status st = Ok();
  // Stops at the first failed batch, so st keeps the first error. The third batch passes 131072
  // rows and is the first to complete a row group.
  for (int64_t lo = 0; lo < 300000 && st; lo += 50000)
    st = (*w)->WriteBuffered(*FlatBatch(lo, lo + 50000));
  // An error that has not surfaced during the batches must come out here at the latest, when the
  // remaining output is flushed.
  if (st) st = (*w)->Close();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("space left on device"), std::string::npos)
      << st.error().Message();
  auto again = (*w)->WriteBuffered(*FlatBatch(0, 1));
  ASSERT_FALSE(again);
  // SameAs asks for the first error itself, not for a new one from another attempt to write.
  EXPECT_TRUE(again.error().SameAs(st.error()));
  ::close(fd);
}

TEST(ParquetFile, RefusesWhatAFlatFileCannotHold) {
  std::string bytes;
  io::Writer out = io::Writer::ToString(&bytes);
  auto w = FileWriter::Open(&out, td::AllTypesSchema());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(),
            "parquet: column \"l\" has type list<item: struct<machine: int32 not null, row: int32 "
            "not null>, nullable>, which a flat Parquet file cannot hold");

  // Seconds that do not fit in milliseconds: an error, never a wrapped value.
  auto schema = std::make_shared<arrow::Schema>(std::vector<arrow::FieldPtr>{
      arrow::MakeField("t", arrow::Timestamp(arrow::TimeUnit::kSecond, "UTC"), false)});
  arrow::TimestampBuilder tb(nullptr, schema->field(0)->type);
  // The largest int64 divided by 100 is a valid count of seconds, but times 1000 it is about ten
  // times too large for an int64.
  tb.Append(std::numeric_limits<int64_t>::max() / 100);
  auto fw = FileWriter::Open(&out, schema);
  ASSERT_TRUE(fw);
  auto st = (*fw)->WriteBuffered(**arrow::RecordBatch::Make(schema, 1, {tb.Finish()}));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("does not fit in 64-bit milliseconds"), std::string::npos);
  EXPECT_FALSE((*fw)->Close());  // broken for good

  // A null in a column the schema declares not nullable would corrupt the page.
  auto req = std::make_shared<arrow::Schema>(
      std::vector<arrow::FieldPtr>{arrow::MakeField("n", arrow::Int64(), false)});
  // The builder accepts the null although the field is declared not nullable, so it is left to the
  // writer to find the mismatch and name the column.
  arrow::Int64Builder nb;
  nb.Append(1);
  nb.AppendNull();
  auto rw = FileWriter::Open(&out, req);
  ASSERT_TRUE(rw);
  auto rst = (*rw)->WriteBuffered(**arrow::RecordBatch::Make(req, 2, {nb.Finish()}));
  ASSERT_FALSE(rst);
  EXPECT_EQ(rst.error().Message(), "parquet: column \"n\" is not nullable but holds a null");
}

// Row groups encoded apart (on other threads, in any order) and appended in order give the
// file WriteBuffered gives, byte for byte; appending beside buffered rows is refused.
TEST(RowGroupEncoderTest, EncodedGroupsMakeTheSameFile) {
  WriterOptions opts;
  // 2000 rows give groups of 700, 700 and 600. The batches of 300 below cross the borders: rows
  // 600 to 899 are split at 700.
  opts.max_row_group_rows = 700;
  constexpr int64_t kRows = 2000;
  std::string buffered;
  {
    io::Writer out = io::Writer::ToString(&buffered);
    auto w = FileWriter::Open(&out, FlatSchema(), opts);
    ASSERT_TRUE(w);
    for (int64_t lo = 0; lo < kRows; lo += 300) {
      ASSERT_TRUE((*w)->WriteBuffered(*FlatBatch(lo, std::min(kRows, lo + 300))));
    }
    ASSERT_TRUE((*w)->Close());
  }
  // The slots exist before the threads start, and each thread assigns only its own, so no lock is
  // needed.
  std::vector<EncodedRowGroup> groups(3);
  {
    std::vector<std::thread> threads;
    // Started from the last group to the first, so that the order of encoding differs from the
    // order in the file.
    for (int g = 2; g >= 0; --g) {
      // g is captured by value because the loop changes it. The rest is captured by reference and
      // outlives the threads, which are joined before the scope ends.
      threads.emplace_back([&, g] {
        auto enc = RowGroupEncoder::Make(FlatSchema(), opts);
        ASSERT_TRUE(enc);
        int64_t lo = g * 700, hi = std::min<int64_t>(kRows, lo + 700);
        // Cut differently from the buffered run: group 2 covers [1400, 2000) and arrives as [1400,
        // 1500) and [1500, 2000). The bytes may depend on the rows of a group but not on how they
        // were batched.
        std::vector<arrow::RecordBatchPtr> batches = {FlatBatch(lo, lo + 100), FlatBatch(lo + 100, hi)};
        auto r = (*enc)->Encode(batches);
        ASSERT_TRUE(r) << r.error().Message();
        groups[static_cast<size_t>(g)] = std::move(*r);
      });
    }
    for (auto& t : threads) t.join();
  }
  std::string encoded;
  {
    io::Writer out = io::Writer::ToString(&encoded);
    auto w = FileWriter::Open(&out, FlatSchema(), opts);
    ASSERT_TRUE(w);
    // Goes through the slots by index, so the groups land in table order whichever thread finished
    // first.
    for (auto& g : groups) ASSERT_TRUE((*w)->AppendRowGroup(std::move(g)));
    ASSERT_TRUE((*w)->Close());
  }
  EXPECT_TRUE(buffered == encoded) << buffered.size() << " vs " << encoded.size();

  std::string mixed;
  io::Writer out = io::Writer::ToString(&mixed);
  auto w = FileWriter::Open(&out, FlatSchema(), opts);
  ASSERT_TRUE(w);
  // Ten rows are below the limit of 700 and stay buffered, which is the state in which
  // AppendRowGroup must refuse.
  ASSERT_TRUE((*w)->WriteBuffered(*FlatBatch(0, 10)));
  auto enc = RowGroupEncoder::Make(FlatSchema(), opts);
  ASSERT_TRUE(enc);
  std::vector<arrow::RecordBatchPtr> one = {FlatBatch(0, 10)};
  auto g = (*enc)->Encode(one);
  ASSERT_TRUE(g);
  auto st = (*w)->AppendRowGroup(std::move(*g));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "parquet: cannot append an encoded row group while rows are buffered");
  // One row more than max_row_group_rows: Encode must fail and not split the input into two
  // groups.
  std::vector<arrow::RecordBatchPtr> tooMany = {FlatBatch(0, 701)};
  EXPECT_FALSE((*enc)->Encode(tooMany));
}

}  // namespace
}  // namespace fen::parquet
