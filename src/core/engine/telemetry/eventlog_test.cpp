/*
 * Tests the event log at two levels: the text of one entry, and files in a temporary directory.
 * The encoding tests build an entry, encode it without a writer and compare the whole line byte
 * for byte, so key order and number forms count as part of the format. The file tests let writers
 * stamp and append entries, then read the files back to check numbering, timestamps, the join of
 * the parts and the error texts. The last one hands a joined log to the duckdb program, which must
 * be on the path.
 */
#include "core/engine/telemetry/eventlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "core/engine/model/timing.h"
#include "platform/json/json.h"
#include "platform/testing/peer.h"
#include "platform/text/text.h"

namespace fen::telemetry {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// No writer is involved, so partition, seq and timestamp come out exactly as the test set them.
std::string Line(const EventLogEntry& e) {
  std::string out;
  AppendEventLogLine(&out, e);
  return out;
}

// Binary mode keeps the bytes as written. A file that cannot be opened gives an empty text rather
// than a failure.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Turn 3 and Seq 7 are fixed so that expected lines can spell them out. A writer overwrites Seq
// and Partition in Log, so in the file tests the 7 never reaches the file.
EventLogEntry Base(std::string action) {
  EventLogEntry e;
  e.Turn = 3;
  e.Seq = 7;
  e.EntityType = "Order";
  e.InstanceID = "Order-00000001";
  e.ActionType = std::move(action);
  return e;
}

TEST(EventLogEncoding, KeysInOrderOptionalOnesLeftOut) {
  struct Case {
    std::string name;
    EventLogEntry entry;
    std::string want;
  };
  std::vector<Case> cases;
  {
    EventLogEntry e = Base("transition");
    // The entry is copied into the case, nested field objects included, so each block can build
    // its own and let it go.
    cases.push_back({"bare", e,
                     R"({"partition":0,"turn":3,"seq":7,"entity_type":"Order",)"
                     R"("instance_id":"Order-00000001","action_type":"transition"})"});
  }
  {
    EventLogEntry e = Base("update");
    e.Partition = 2;
    e.Timestamp = "2024-01-04T00:00:00Z";
    e.Operator = "add";
    e.EventName = "order";
    e.MessageName = "paid";
    e.FromState = "open";
    e.ToState = "shipped";
    // Keys go in as z, a, m and must come out as a, m, z; the same holds for owner and buyer
    // below.
    e.Fields.SetInt("z", 1);
    e.Fields.SetFloat("a", 2.5);
    e.Fields.SetString("m", "<b>&");
    e.ReferenceIDs.SetString("owner", "Customer-00000004");
    e.ReferenceIDs.SetString("buyer", "Customer-00000002");
    e.TargetEntityType = "Customer";
    e.TargetInstanceID = "Customer-00000004";
    cases.push_back(
        {"every key", e,
         R"({"partition":2,"turn":3,"seq":7,"timestamp":"2024-01-04T00:00:00Z",)"
         R"("entity_type":"Order","instance_id":"Order-00000001","action_type":"update",)"
         R"("operator":"add","event_name":"order","message_name":"paid","from_state":"open",)"
         R"("to_state":"shipped","fields":{"a":2.5,"m":"<b>&","z":1},)"
         R"("reference_ids":{"buyer":"Customer-00000002","owner":"Customer-00000004"},)"
         R"("target_entity_type":"Customer","target_instance_id":"Customer-00000004"})"});
  }
  {
    // A message entry with a nested payload: keys sorted at every level.
    EventLogEntry e = Base("message_sent");
    // instance_id is not one of the optional keys: emptied, it is still written as "", while the
    // empty operator and event_name vanish.
    e.InstanceID.clear();
    e.MessageName = "ping";
    e.Fields.SetInt("depth", 1);
    // The reference points at the map the member owns, so filling it afterwards changes e.Fields
    // itself. Tier is set before amount to show that the inner object is sorted too.
    FieldMap& payload = e.Fields.SetObject("payload");
    payload.SetString("tier", "gold");
    payload.SetInt("amount", 5);
    cases.push_back({"nested payload, empty instance id", e,
                     R"({"partition":0,"turn":3,"seq":7,"entity_type":"Order",)"
                     R"("instance_id":"","action_type":"message_sent","message_name":"ping",)"
                     R"("fields":{"depth":1,"payload":{"amount":5,"tier":"gold"}}})"});
  }
  {
    // Floats in their shortest forms; NaN and infinities become null and the entry stays.
    EventLogEntry e = Base("update");
    // A whole float loses its fraction: 3.0 is written as 3. The exponent form appears at the far
    // ends, 1e-7 and 1e+21, while -0.000001 stays in plain digits.
    e.Fields.SetFloat("f1", 3.0);
    e.Fields.SetFloat("f2", 0.1);
    e.Fields.SetFloat("f3", 1e-7);
    e.Fields.SetFloat("f4", 1e21);
    e.Fields.SetFloat("f5", 123456789.125);
    e.Fields.SetFloat("f6", -0.000001);
    e.Fields.SetFloat("n1", std::nan(""));
    e.Fields.SetFloat("n2", std::numeric_limits<double>::infinity());
    e.Fields.SetNull("none");
    e.Fields.SetBool("yes", true);
    // The smallest int64 has no positive counterpart, so an encoder that negates first and then
    // prints digits would overflow here.
    e.Fields.SetInt("big", std::numeric_limits<int64_t>::min());
    cases.push_back(
        {"float forms", e,
         R"({"partition":0,"turn":3,"seq":7,"entity_type":"Order",)"
         R"("instance_id":"Order-00000001","action_type":"update","fields":{)"
         R"("big":-9223372036854775808,"f1":3,"f2":0.1,"f3":1e-7,"f4":1e+21,)"
         R"("f5":123456789.125,"f6":-0.000001,"n1":null,"n2":null,"none":null,"yes":true}})"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line(c.entry), c.want + "\n");
    // Every line reads back as the entry it was made from.
    Result<EventLogEntry> back = ParseEventLogLine(c.want);
    ASSERT_TRUE(back) << back.error().Message();
    // The two lines are compared, not the two entries, because types may change on the way: 3.0
    // returns as the integer 3 and NaN as null, yet both encode to the same text again.
    EXPECT_EQ(Line(*back), Line(c.entry));
  }
}

// Texts are escaped as the JSON writer escapes them without HTML escaping, wherever the
// byte that needs it falls (the encoder copies plain texts a word at a time).
TEST(EventLogEncoding, TextsEscapeLikeTheJSONWriter) {
  // Includes characters that need escapes, valid sequences of two, three and four bytes, and
  // broken UTF-8 such as a lone \xff or a sequence cut short. The NUL needs the counted
  // constructor, since a plain literal would end at it.
  const std::vector<std::string> specials = {
      "\"", "\\", "\n", "\r", "\t", std::string(1, '\0'), "\x1f", "\x7f", "<>&", "\xc3\xa9",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xf0\x9f\x98\x80", "\xff", "\xc3", "\xe2\x80", "\u00e9"};
  std::vector<std::string> texts = {""};
  for (const std::string& sp : specials) {
    // Up to 17 plain bytes in front put the special one at each offset of two eight-byte words and
    // just past them; the lengths behind it vary how much is left after the escape.
    for (size_t before = 0; before <= 17; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        texts.push_back(std::string(before, 'a') + sp + std::string(after, 'z'));
      }
    }
  }
  // Plain texts of 0 to 33 bytes cover lengths just below, at and above multiples of eight, with
  // nothing to escape.
  for (size_t n = 0; n <= 33; ++n) texts.push_back(std::string(n, 'x'));
  for (const std::string& t : texts) {
    // The same text serves as a plain member, a field key and a field value, so the three places
    // must escape alike.
    EventLogEntry e = Base(t);
    e.Fields.SetString(t, t);
    const std::string q = json::QuoteString(t, /*escape_html=*/false);
    const std::string want = R"({"partition":0,"turn":3,"seq":7,"entity_type":"Order",)"
                             R"("instance_id":"Order-00000001","action_type":)" +
                             q + R"(,"fields":{)" + q + ":" + q + "}}\n";
    // Stops at the first mismatch; with over 1500 texts, one broken rule would otherwise flood the
    // output.
    ASSERT_EQ(Line(e), want) << ::testing::PrintToString(t);
  }
}

TEST(EventLogEncoding, FieldMapKeepsLastValueAndItsStorage) {
  FieldMap m;
  m.SetString("b", "first value that is long enough to leave the small buffer");
  m.SetInt("a", 1);
  // Setting a key again replaces its value in place: four calls leave two members, with a in front
  // although b came first.
  m.SetString("b", "second");
  m.SetInt("a", 2);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].Key, "a");
  EXPECT_EQ(std::get<int64_t>(m[0].Value), 2);
  EXPECT_EQ(std::get<std::string>(m.Find("b")->Value), "second");
  EXPECT_EQ(m.Find("c"), nullptr);
  m.Clear();
  EXPECT_TRUE(m.empty());
  // Clear keeps the old members as spare storage, so a size of 1 shows that leftovers of a and b
  // are not counted again.
  m.SetString("x", "y");
  EXPECT_EQ(m.size(), 1u);
  FieldMap copy = m;
  EXPECT_EQ(copy.Find("x")->Key, "x");
}

class EventLogFiles : public ::testing::Test {
 protected:
  std::string Path(std::string_view name) const { return dir_.File(name); }
  void Write(std::string_view name, std::string_view text) {
    testing::WriteFileOrDie(Path(name), text);
  }
  // A line that does not parse is reported and left out, so a later check on the count fails as
  // well. Numbers are compared through the text member of the parsed value.
  std::vector<json::Value> Lines(const std::string& path) {
    std::vector<json::Value> out;
    std::istringstream in(ReadAll(path));
    std::string line;
    while (std::getline(in, line)) {
      Result<json::Value> v = json::Parse(line);
      EXPECT_TRUE(v) << line;
      if (v) out.push_back(*v);
    }
    return out;
  }
  TempDir dir_;
};

// Only the keys that matter for resuming; the reader of the last number does not need a full
// entry.
std::string SeqLine(uint64_t seq) { return Sprintf("{\"partition\":0,\"seq\":%d}\n", seq); }

TEST_F(EventLogFiles, SequenceResumesAfterTheLastCompleteLine) {
  // About 200 KiB, so the 64 and 128 KiB windows hold only part of the line and the search must
  // grow to 256 KiB to see all of it.
  const std::string longLine =
      "{\"seq\":77,\"fields\":{\"x\":\"" + std::string(200 * 1024, 'x') + "\"}}\n";
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    uint64_t want;
  };
  // The last line that parses decides. Garbage, a list and a negative seq are passed over, hence
  // 9, but {"turn":1} parses and counts as 0 even though a 5 stands before it. A final line
  // without a line feed counts if it parses.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, 0},
      {"empty file", "", 0},
      {"line feeds only", "\n\n\n", 0},
      {"last line 41", SeqLine(40) + SeqLine(41), 41},
      {"no trailing line feed", SeqLine(40) + "{\"seq\":41}", 41},
      {"trailing blank lines", SeqLine(41) + "\n\n", 41},
      {"torn last line", SeqLine(40) + SeqLine(41) + "{\"partition\":0,\"se", 41},
      {"garbage then torn", SeqLine(9) + "not json\n[1,2]\n{\"seq\":-1}\n{\"seq\"", 9},
      {"line without seq", SeqLine(5) + "{\"turn\":1}\n", 0},
      {"largest seq", "{\"seq\":18446744073709551615}\n", 18446744073709551615u},
      // The last entry is longer than the first window: read further back.
      {"long last line", SeqLine(76) + longLine, 77},
      {"long last line, torn tail", longLine + "{\"seq\":7", 77},
      {"long torn line after short ones",
       SeqLine(12) + "{\"seq\":13,\"x\":\"" + std::string(300 * 1024, 'y'), 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Path("resume.jsonl");
    // The cases share one file name and each leaves a writer's line behind, so the file must go
    // first. Removing a file that does not exist is no error.
    fs::remove(path);
    if (c.text) Write("resume.jsonl", *c.text);
    Result<uint64_t> got = lastEventSeq(path);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want);
    // A writer opened there continues with the next number.
    auto w = openEventLogWriter(dir_.path(), "resume.jsonl", nullptr, 0);
    ASSERT_TRUE(w) << w.error().Message();
    EventLogEntry e = Base("transition");
    ASSERT_TRUE((*w)->Log(e));
    // Log writes the number into the entry passed in. For the largest seq both sides wrap round to
    // 0.
    EXPECT_EQ(e.Seq, c.want + 1);
    ASSERT_TRUE((*w)->Close());
  }
}

TEST_F(EventLogFiles, WriterStampsPartitionSeqAndTime) {
  Result<model::TimingConfig> timing = model::ParseTimingConfig("24h", "2024-01-01T00:00:00Z");
  ASSERT_TRUE(timing);
  // Neither sub nor sub/dir exists yet, so opening must create both levels.
  auto w = NewPartitionEventLogWriter(dir_.File("sub/dir"), 3, &*timing);
  ASSERT_TRUE(w) << w.error().Message();
  EXPECT_EQ((*w)->Path(), dir_.File("sub/dir/event_log.part3.jsonl"));
  EventLogEntry e = Base("transition");
  // With 24-hour turns from 1 January, turn 3 is 4 January and turn 4 is 5 January. Turn 3 comes
  // twice to go through the kept stamp. The last turn overflows, and since the entry is reused,
  // the stamp of turn 4 must be cleared from it.
  for (int64_t turn : {int64_t{3}, int64_t{3}, int64_t{4}, std::numeric_limits<int64_t>::max()}) {
    e.Turn = turn;
    ASSERT_TRUE((*w)->Log(e));
  }
  ASSERT_TRUE((*w)->Close());
  EXPECT_FALSE((*w)->Log(e));  // closed
  EXPECT_EQ((*w)->LastSeq(), 5u);  // the number is taken even when the write fails
  const auto lines = Lines(dir_.File("sub/dir/event_log.part3.jsonl"));
  ASSERT_EQ(lines.size(), 4u);
  const char* want[] = {"2024-01-04T00:00:00Z", "2024-01-04T00:00:00Z", "2024-01-05T00:00:00Z"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i].Find("partition")->text, "3");
    EXPECT_EQ(lines[i].Find("seq")->text, std::to_string(i + 1));
    ASSERT_NE(lines[i].Find("timestamp"), nullptr);
    EXPECT_EQ(lines[i].Find("timestamp")->text, want[i]);
  }
  // A turn whose time overflows has no timestamp.
  EXPECT_EQ(lines[3].Find("timestamp"), nullptr);

  // Without timing no timestamp key at all.
  auto plain = openEventLogWriter(dir_.path(), "plain.jsonl", nullptr, 0);
  ASSERT_TRUE(plain);
  // Back to a turn whose time fits, so a missing timestamp can only come from the missing timing.
  e.Turn = 3;
  ASSERT_TRUE((*plain)->Log(e));
  ASSERT_TRUE((*plain)->Close());
  EXPECT_EQ(Lines(Path("plain.jsonl"))[0].Find("timestamp"), nullptr);
}

TEST_F(EventLogFiles, OpenFailures) {
  Write("file", "x");
  // A directory cannot be made below a regular file, so opening fails at its first step.
  auto w = NewPartitionEventLogWriter(dir_.File("file/below"), 0, nullptr);
  ASSERT_FALSE(w);
  EXPECT_TRUE(HasPrefix(w.error().Message(),
                        "opening partition event log: creating output directory: mkdir "))
      << w.error().Message();
  // A directory in place of the part file can be opened for reading but not read, which makes the
  // search for the last seq fail before the file is opened for appending.
  fs::create_directory(Path("event_log.part1.jsonl"));
  w = NewPartitionEventLogWriter(dir_.path(), 1, nullptr);
  ASSERT_FALSE(w);
  EXPECT_TRUE(HasPrefix(w.error().Message(),
                        "opening partition event log: reading last event seq of " +
                            Path("event_log.part1.jsonl") + ": read "))
      << w.error().Message();
}

TEST_F(EventLogFiles, ThreePartsJoinInPartitionOrder) {
  for (int64_t p = 0; p < 3; ++p) {
    auto w = NewPartitionEventLogWriter(dir_.path(), p, nullptr);
    ASSERT_TRUE(w);
    // Partition p writes p + 1 entries, six in all, so the unequal counts show both the order of
    // the parts and that numbering starts at 1 in each.
    for (int i = 0; i <= p; ++i) {
      EventLogEntry e = Base("transition");
      ASSERT_TRUE((*w)->Log(e));
    }
    ASSERT_TRUE((*w)->Close());
  }
  // Not JSON on purpose: if the join appended instead of rewriting, Lines would report this line.
  Write("event.log", "left from an earlier run\n");
  ASSERT_TRUE(ConcatenateEventLogs(dir_.path(), "event.log", 3));
  const auto lines = Lines(Path("event.log"));
  ASSERT_EQ(lines.size(), 6u);
  const char* parts[] = {"0", "1", "1", "2", "2", "2"};
  const char* seqs[] = {"1", "1", "2", "1", "2", "3"};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i].Find("partition")->text, parts[i]);
    EXPECT_EQ(lines[i].Find("seq")->text, seqs[i]);
  }
  for (int p = 0; p < 3; ++p) EXPECT_FALSE(fs::exists(Path(PartitionEventLogName(p))));
}

TEST_F(EventLogFiles, AFailedJoinKeepsThePartFiles) {
  Write("event_log.part0.jsonl", SeqLine(1));
  Write("event_log.part2.jsonl", SeqLine(1));
  // Part 0 is already copied when part 1 turns out to be missing, yet part 0 must still exist,
  // because parts are removed only after the whole join succeeds.
  Status st = ConcatenateEventLogs(dir_.path(), "event.log", 3);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "opening partition 1 event log: open " +
                                      Path("event_log.part1.jsonl") +
                                      ": no such file or directory");
  EXPECT_TRUE(fs::exists(Path("event_log.part0.jsonl")));

  // A close that fails is reported, and the parts stay: the combined file may be short.
  Write("event_log.part1.jsonl", SeqLine(1));
  telemetry_internal::SetCombinedCloseHook([](int) { return EIO; });
  st = ConcatenateEventLogs(dir_.path(), "event.log", 3);
  // The hook is global, so it is cleared before any assertion can leave the test and pass the
  // failing close on to later tests.
  telemetry_internal::SetCombinedCloseHook(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "closing event.log: close " + Path("event.log") + ": input/output error");
  for (int p = 0; p < 3; ++p) EXPECT_TRUE(fs::exists(Path(PartitionEventLogName(p))));

  fs::create_directory(Path("blocked"));
  fs::create_directory(Path("blocked/event.log"));
  // The directory named event.log cannot be opened for writing. There is no part file in there
  // either, but the combined file is created first, so its error is the one returned.
  st = ConcatenateEventLogs(Path("blocked"), "event.log", 1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(HasPrefix(st.error().Message(), "creating event.log: open ")) << st.error().Message();
}

// DuckDB imports the combined log as it stands: every line parses, counts and keys agree.
TEST_F(EventLogFiles, DuckDBReadsTheCombinedLog) {
  for (int64_t p = 0; p < 2; ++p) {
    auto w = NewPartitionEventLogWriter(dir_.path(), p, nullptr);
    ASSERT_TRUE(w);
    for (int i = 0; i < 50; ++i) {
      EventLogEntry e = Base(i % 2 == 0 ? "update" : "message_sent");
      e.Turn = i;
      e.EventName = "<tag>&co";
      e.Fields.SetInt("depth", i);
      // NaN for every fifth i gives 10 nulls per partition, 20 in the query. Every third i has a
      // payload, 17 per partition or 34, and every second one an owner, 25 or 50.
      e.Fields.SetFloat("ratio", i % 5 == 0 ? std::nan("") : 0.5 * i);
      if (i % 3 == 0) e.Fields.SetObject("payload").SetString("tier", "a\"b\\c\n");
      if (i % 2 == 0) e.ReferenceIDs.SetString("owner", "Customer-00000001");
      ASSERT_TRUE((*w)->Log(e));
    }
    ASSERT_TRUE((*w)->Close());
  }
  ASSERT_TRUE(ConcatenateEventLogs(dir_.path(), "event.log", 2));
  const std::string path = Path("event.log");
  // The path goes into the SQL between single quotes, so it must not contain one itself.
  const std::string src = "read_json_auto('" + path + "', format='newline_delimited')";
  auto res = testing::RunCommand(
      {"duckdb", "-json", ":memory:", "-c",
       "SELECT count(*) AS n, count(DISTINCT partition) AS parts, max(seq) AS top, "
       "sum(CASE WHEN event_name = '<tag>&co' THEN 1 ELSE 0 END) AS raw, "
       "sum(CASE WHEN fields.ratio IS NULL THEN 1 ELSE 0 END) AS nulls, "
       "sum(CASE WHEN fields.payload.tier = 'a\"b\\c' || chr(10) THEN 1 ELSE 0 END) AS tiers, "
       "count(reference_ids) AS refs FROM " +
           src});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  EXPECT_EQ(res.output,
            "[\n" R"({"n":100,"parts":2,"top":50,"raw":100,"nulls":20,"tiers":34,"refs":50})"
            "\n]\n");
  // The characters DuckDB reads back are the bytes in the file, not escapes.
  EXPECT_NE(ReadAll(path).find("\"event_name\":\"<tag>&co\""), std::string::npos);
  auto cols = testing::RunCommand(
      {"duckdb", "-json", ":memory:", "-c",
       "SELECT string_agg(column_name, ',') AS cols FROM (DESCRIBE SELECT * FROM " + src + ")"});
  ASSERT_EQ(cols.exit_code, 0) << cols.output;
  // Keys that no entry set, such as timestamp and operator, give no column. The rest follow the
  // order of the keys in the lines.
  EXPECT_EQ(cols.output,
            "[\n" R"({"cols":"partition,turn,seq,entity_type,instance_id,action_type,event_name,)"
            R"(fields,reference_ids"})"
            "\n]\n");
}

}  // namespace
}  // namespace fen::telemetry
