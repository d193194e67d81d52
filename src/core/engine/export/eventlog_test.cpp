/*
 * Drives the event log's writers and decoders from logs written to temporary directories,
 * comparing exact output bytes for CSV and JSON lines and reading Arrow and Parquet files back
 * through Node scripts. A small hand-made log with awkward values serves the text formats, a
 * generated one of 70,000 entries serves the batching. Missing logs, malformed lines and overlong
 * lines are covered as well, since the forms that decode must fail where the plain copy succeeds.
 * The last test holds the two line decoders against each other.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/engine/export/export.h"
#include "platform/json/json.h"
#include "platform/testing/peer.h"

namespace fen::exports {
namespace {

// Runs a Node script on the written file and parses what it prints as JSON. The checks are EXPECT
// because an ASSERT cannot return from a function with a value; on unparsable output the caller
// gets a default Value and has to assert on a key before going deeper.
json::Value RunReader(const std::string& script, const std::string& path) {
  auto r = testing::RunCommand({"node", testing::ToolsDir() + "/check/" + script, path});
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto v = json::Parse(r.output);
  EXPECT_TRUE(v) << r.output;
  return v ? *v : json::Value();
}

// The first line ends in CRLF and an empty line follows, so both have to be tolerated. Its
// instance ID starts with a space, its map keys are out of order and z is 2^53 + 1, one more than
// a double can hold exactly. The second line lacks a timestamp and has a comma and quotes in its
// message.
const char kLog[] =
    "{\"partition\":0,\"turn\":1,\"seq\":1,\"timestamp\":\"2024-01-02T00:00:00Z\","
    "\"entity_type\":\"Order\",\"instance_id\":\" Order-00000001\",\"action_type\":\"update\","
    "\"fields\":{\"z\":9007199254740993,\"a\":\"<b>\",\"m\":{\"y\":1.5,\"b\":[true,null]}},"
    "\"reference_ids\":{\"owner\":\"User-00000002\",\"cart\":\"Cart-00000001\"}}\r\n"
    "\n"
    "{\"partition\":1,\"turn\":2,\"seq\":1,\"entity_type\":\"User\",\"instance_id\":\"User-00000002\","
    "\"action_type\":\"message_sent\",\"message_name\":\"ping, \\\"pong\\\"\",\"target_entity_type\":\"Order\"}\n";

const char kHeader[] =
    "partition,turn,timestamp,entity_type,instance_id,action_type,operator,event_name,"
    "message_name,from_state,to_state,target_entity_type,target_instance_id,fields,"
    "reference_ids\n";

TEST(EventLogTest, CSVHoldsTheFifteenColumns) {
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.File("event.log"), kLog);
  std::string out;
  io::Writer w = io::Writer::ToString(&out);
  ASSERT_TRUE(WriteEventLogCSV(dir.File("event.log"), nullptr, &w));
  EXPECT_EQ(out, std::string(kHeader) +
                     "0,1,2024-01-02T00:00:00Z,Order,\" Order-00000001\",update,,,,,,,,"
                     "\"{\"\"a\"\":\"\"\\u003cb\\u003e\"\",\"\"m\"\":{\"\"b\"\":[true,null],"
                     "\"\"y\"\":1.5},\"\"z\"\":9007199254740992}\","
                     "\"{\"\"cart\"\":\"\"Cart-00000001\"\",\"\"owner\"\":\"\"User-00000002\"\"}\"\n"
                     "1,2,,User,User-00000002,message_sent,,,\"ping, \"\"pong\"\"\",,,Order,,,\n");

  // A log that does not exist succeeds and still yields the header row.
  std::string missing;
  io::Writer wm = io::Writer::ToString(&missing);
  ASSERT_TRUE(WriteEventLogCSV(dir.File("nope.log"), nullptr, &wm));
  EXPECT_EQ(missing, kHeader);

  std::string filtered;
  io::Writer wf = io::Writer::ToString(&filtered);
  ASSERT_TRUE(WriteEventLogCSV(dir.File("event.log"),
                               [](const EventLogEntry& e) { return e.Partition == 1; }, &wf));
  EXPECT_EQ(filtered, std::string(kHeader) +
                          "1,2,,User,User-00000002,message_sent,,,\"ping, \"\"pong\"\"\",,,Order,,,\n");
}

TEST(EventLogTest, JSONLinesCopyOrSelectTheLogsOwnLines) {
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.File("event.log"), kLog);
  std::string all;
  io::Writer wa = io::Writer::ToString(&all);
  ASSERT_TRUE(WriteEventLogJSONL(dir.File("event.log"), nullptr, &wa));
  EXPECT_EQ(all, kLog);
  std::string sel;
  io::Writer ws = io::Writer::ToString(&sel);
  ASSERT_TRUE(WriteEventLogJSONL(dir.File("event.log"),
                                 [](const EventLogEntry& e) { return e.Partition == 0; }, &ws));
  // Takes the bytes before the CRLF: a selected line loses its carriage return and gets a bare
  // line feed, whereas the unfiltered copy above keeps both.
  std::string first(kLog, std::string_view(kLog).find("\r\n"));
  EXPECT_EQ(sel, first + "\n");
  std::string none;
  io::Writer wn = io::Writer::ToString(&none);
  ASSERT_TRUE(WriteEventLogJSONL(dir.File("nope.log"), nullptr, &wn));
  EXPECT_EQ(none, "");
}

TEST(EventLogTest, BadLinesFailTheDecodingForms) {
  testing::TempDir dir;
  // The bad line is the fourth in the file but the third that is not empty. The number 2 expected
  // below equals the count of entries decoded before it, so empty lines do not count.
  testing::WriteFileOrDie(dir.File("bad.log"), std::string(kLog) + "{not json}\n");
  // One line of a little over 5 MiB, valid JSON but longer than the scanner accepts, so it fails
  // before any decoding.
  testing::WriteFileOrDie(dir.File("long.log"), "{\"turn\":1,\"instance_id\":\"" +
                                                    std::string(5 * 1024 * 1024, 'x') + "\"}\n");
  // Selects everything, yet being a predicate it forces each line to be decoded, which a null one
  // does not.
  auto yes = [](const EventLogEntry&) { return true; };
  for (const std::string name : {"bad.log", "long.log"}) {
    std::string want = name == "bad.log" ? "export: decoding event log line 2: " : "export: scanning event log: bufio.Scanner: token too long";
    std::string sink;
    io::Writer w = io::Writer::ToString(&sink);
    auto csv = WriteEventLogCSV(dir.File(name), nullptr, &w);
    ASSERT_FALSE(csv);
    // rfind with position 0 can only match at the start, which makes this a prefix test; the
    // decoder's own detail after the prefix is left open.
    EXPECT_EQ(csv.error().Message().rfind(want, 0), 0u) << csv.error().Message();
    auto arrow = WriteEventLogArrow(dir.File(name), nullptr, nullptr, &w);
    ASSERT_FALSE(arrow);
    EXPECT_EQ(arrow.error().Message().rfind(want, 0), 0u) << arrow.error().Message();
    auto parquet = WriteEventLogParquet(dir.File(name), nullptr, nullptr, &w);
    ASSERT_FALSE(parquet);
    EXPECT_EQ(parquet.error().Message().rfind(want, 0), 0u) << parquet.error().Message();
    auto jsonl = WriteEventLogJSONL(dir.File(name), yes, &w);
    ASSERT_FALSE(jsonl);
    EXPECT_TRUE(WriteEventLogJSONL(dir.File(name), nullptr, &w));  // the plain copy decodes nothing
  }
}

TEST(EventLogTest, ArrowAndParquetReadBackInBatches) {
  testing::TempDir dir;
  std::string log;
  // More than one batch of 65,536 holds, so the Arrow file must split into 65,536 and 4,464 rows.
  constexpr int kEntries = 70000;
  for (int i = 0; i < kEntries; ++i) {
    log += "{\"partition\":" + std::to_string(i % 3) + ",\"turn\":" + std::to_string(i) +
           ",\"seq\":1,\"entity_type\":\"T\",\"instance_id\":\"T-" + std::to_string(i) +
           "\",\"action_type\":\"update\",\"fields\":{\"n\":" + std::to_string(i) + "}}\n";
  }
  testing::WriteFileOrDie(dir.File("event.log"), log);
  for (bool parquet : {false, true}) {
    for (bool empty : {false, true}) {
      std::string bytes;
      io::Writer w = io::Writer::ToString(&bytes);
      // The missing log checks that an empty table is still a readable file with its full schema.
      std::string src = empty ? dir.File("missing.log") : dir.File("event.log");
      Status st = parquet ? WriteEventLogParquet(src, nullptr, nullptr, &w)
                          : WriteEventLogArrow(src, nullptr, nullptr, &w);
      ASSERT_TRUE(st) << st.error().Message();
      std::string path = dir.File(parquet ? "t.parquet" : "t.arrow");
      testing::WriteFileOrDie(path, bytes);
      json::Value v = RunReader(parquet ? "parquet_read.mjs" : "arrow_read.js", path);
      ASSERT_NE(v.Find("schema"), nullptr);
      EXPECT_EQ(v.Find("schema")->items.size(), 15u);
      const auto& cols = v.Find("columns")->items;
      if (empty) {
        EXPECT_TRUE(cols[0].items.empty());
        if (!parquet) {
          // Even without rows the Arrow form carries one batch.
          EXPECT_EQ(v.Find("batches")->items.size(), 1u);
        }
        continue;
      }
      // Column numbers follow the CSV header's order: 1 is turn, 6 is operator, 13 is fields.
      ASSERT_EQ(cols[1].items.size(), static_cast<size_t>(kEntries));
      // The last entry lies in the second batch, so this also shows that no row is lost or shifted
      // at the boundary.
      EXPECT_EQ(cols[1].items[69999].text, "69999");
      EXPECT_EQ(cols[13].items[5].text, "{\"n\":5}");
      EXPECT_EQ(cols[6].items[5].text, "");
      if (!parquet) {
        ASSERT_EQ(v.Find("batches")->items.size(), 2u);
        // The reader reports each batch as its row count.
        EXPECT_EQ(v.Find("batches")->items[0].text, "65536");
      }
    }
  }
}

TEST(EventLogTest, MarshalEventMapEdgeCases) {
  // An empty map gives empty text, not "{}", which keeps the column blank.
  EXPECT_EQ(*marshalEventMap({}), "");
  auto e = readEventLog("/nonexistent/event.log", nullptr);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->empty());
  testing::TempDir dir;
  testing::WriteFileOrDie(dir.File("l"), "{\"turn\":1,\"fields\":{\"f\":1e-7,\"g\":1e21,\"h\":100}}\n");
  auto one = readEventLog(dir.File("l"), nullptr);
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  // Numbers are respelled rather than copied: 1e21 gains a plus sign, while 1e-7 and 100 stay as
  // they were.
  EXPECT_EQ(*marshalEventMap((*one)[0].Fields), "{\"f\":1e-7,\"g\":1e+21,\"h\":100}");
}

// Lines without a backslash take a direct decoder; the same line with an escaped extra key
// takes the general one. Both must agree, on entries and on errors.
TEST(EventLogTest, DirectAndGeneralDecodingAgree) {
  // The first three lines mix duplicate keys, the largest unsigned 64-bit seq, loose whitespace,
  // nulls, and a brace inside a string. The rest probe number syntax and range, a trailing comma,
  // a byte that is not UTF-8, and text after the object. The test demands the same outcome from
  // both decoders, not a particular one.
  const std::vector<std::string> lines = {
      "{\"partition\":3,\"turn\":-2,\"seq\":18446744073709551615,\"entity_type\":\"Ärger\","
      "\"fields\":{\"a\":1,\"a\":\"x\",\"b\":-0.5e3,\"c\":true,\"d\":null,\"e\":false}}",
      " { \"turn\" : 7 , \"fields\" : { } , \"reference_ids\" : {\"r\":\"X-1\",\"s\":null} } ",
      "{\"fields\":{\"n\":{\"k\":[1,2]}},\"other\":[{\"x\":\"}\"}],\"timestamp\":null}",
      "{\"turn\":01}",
      "{\"turn\":1.0}",
      "{\"fields\":{\"n\":01}}",
      "{\"fields\":{\"n\":1.}}",
      "{\"fields\":{\"n\":1e400}}",
      "{\"turn\":1,}",
      "{\"entity_type\":\"\xff\"}",
      "{\"turn\":1} x",
  };
  for (const std::string& line : lines) {
    std::string general = line;
    size_t close = general.find_last_of('}');
    general.insert(close, general[close - 1] == '{' ? "\"zz\":\"\\u0041\"" : ",\"zz\":\"\\u0041\"");
    EventLogEntry a, b;
    Status sa = exports_internal::decodeEventLogLine(line, &a);
    Status sb = exports_internal::decodeEventLogLine(general, &b);
    // Success or failure is compared, not the error text; the fields below matter only when both
    // succeeded.
    ASSERT_EQ(static_cast<bool>(sa), static_cast<bool>(sb)) << line << "\n" << general;
    if (!sa) continue;
    EXPECT_EQ(a.Partition, b.Partition) << line;
    EXPECT_EQ(a.Turn, b.Turn) << line;
    EXPECT_EQ(a.Seq, b.Seq) << line;
    EXPECT_EQ(a.EntityType, b.EntityType) << line;
    EXPECT_EQ(a.Timestamp, b.Timestamp) << line;
    // Maps are compared by their marshalled text, so key order and number spelling do not count
    // here, unlike for the reference IDs, which must match in order.
    EXPECT_EQ(*marshalEventMap(a.Fields), *marshalEventMap(b.Fields)) << line;
    EXPECT_EQ(a.ReferenceIDs, b.ReferenceIDs) << line;
  }
}

}  // namespace
}  // namespace fen::exports
