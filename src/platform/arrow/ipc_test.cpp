/*
 * Builds Arrow files in memory from the generated tables, reads them back through the file reader,
 * and compares the values as text or raw bytes. Valid files go through a write, read and render
 * path, and the rendered text is matched against the output of Node scripts that use apache-arrow,
 * in both directions. Damaged files start from a good byte string with bytes or words overwritten;
 * the reader must then succeed or return an error. Rendering and the column-by-column comparison
 * are shared helpers, so a change to either affects several tests at once.
 */
#include "platform/arrow/ipc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <span>

#include "platform/arrow/testdata_table.h"
#include "platform/testing/peer.h"

namespace fen::arrow {
namespace {

using testing::RunCommand;

// Batches go out in the order given, so the first one also brings the dictionaries. Close has to
// run before the return, because it writes the footer that a reader starts from. The result is the
// complete file as a string.
std::string WriteFile(const std::vector<RecordBatchPtr>& batches, SchemaPtr schema) {
  std::string bytes;
  io::Writer out = io::Writer::ToString(&bytes);
  auto w = ipc::FileWriter::Open(&out, schema);
  EXPECT_TRUE(w) << w.error().Message();
  for (const auto& b : batches) {
    auto st = (*w)->WriteRecordBatch(*b);
    EXPECT_TRUE(st) << st.error().Message();
  }
  EXPECT_TRUE((*w)->Close());
  return bytes;
}

// Renders one value the way tools/check/arrow_read.js does.
std::string Render(const Array& a, int64_t i) {
  // The null test comes before any value is fetched, since the slot behind a null holds nothing
  // meaningful. Recursion passes through here too, so null list items and struct members also
  // print as null.
  if (a.IsNull(i)) return "null";
  switch (a.type_id()) {
    case TypeId::kInt32:
      return std::to_string(static_cast<const Int32Array&>(a).Value(i));
    case TypeId::kInt64:
      return std::to_string(static_cast<const Int64Array&>(a).Value(i));
    case TypeId::kFloat64:
      // Doubles are compared by bit pattern, which keeps -0.0 apart from 0.0 and leaves no room
      // for decimal rounding.
      return testdata::HexBits(static_cast<const Float64Array&>(a).Value(i));
    case TypeId::kTimestamp:
      // Turns seconds into milliseconds: 1700000000 prints as 1700000000000. The factor fits only
      // columns whose unit is seconds.
      return std::to_string(static_cast<const TimestampArray&>(a).Value(i) * 1000);
    case TypeId::kBool:
      return static_cast<const BooleanArray&>(a).Value(i) ? "true" : "false";
    case TypeId::kUtf8:
      return testing::JsonQuote(static_cast<const StringArray&>(a).Value(i));
    case TypeId::kDictionary: {
      const auto& d = static_cast<const DictionaryArray&>(a);
      // The index is resolved to its string, so a dictionary cell renders exactly like a plain
      // utf8 cell.
      return testing::JsonQuote(d.dictionary()->Value(d.GetIndex(i)));
    }
    case TypeId::kList: {
      const auto& l = static_cast<const ListArray&>(a);
      std::string s = "[";
      // k is a position in the child array shared by all rows, not an index within this list. A
      // list with offset 3 and length 2 prints children 3 and 4, with a comma only before 4;
      // length 0 gives "[]".
      for (int32_t k = l.value_offset(i); k < l.value_offset(i) + l.value_length(i); ++k) {
        s += (k > l.value_offset(i) ? "," : "") + Render(*l.values(), k);
      }
      return s + "]";
    }
    case TypeId::kStruct: {
      const auto& st = static_cast<const StructArray&>(a);
      std::string s = "{";
      for (int f = 0; f < st.num_fields(); ++f) {
        // Names come from the type and values from the field arrays, matched by position. A
        // struct's children are read at the struct's own row i.
        s += (f ? "," : "") + testing::JsonQuote(st.type()->children()[f]->name) + ":" +
             Render(*st.field(f), i);
      }
      return s + "}";
    }
  }
  return "?";
}

// The columns part of arrow_read.js's output, from our own reader.
std::string RenderColumns(ipc::FileReader& r) {
  // The file is ordered by batch but the output by column, so all batches are read and held first,
  // then walked once for each column.
  std::vector<RecordBatchPtr> batches;
  for (int i = 0; i < r.num_record_batches(); ++i) {
    auto b = r.ReadRecordBatch(i);
    EXPECT_TRUE(b) << b.error().Message();
    batches.push_back(*b);
  }
  std::string out = "\"columns\":[";
  for (int c = 0; c < r.schema()->num_fields(); ++c) {
    out += c ? ",[" : "[";
    // This flag lives outside the batch loop so that the comma also appears between the last row
    // of one batch and the first of the next. Batches of 400, 400 and 200 rows give one list of
    // 1000 values.
    bool first = true;
    for (const auto& b : batches) {
      for (int64_t i = 0; i < b->num_rows(); ++i) {
        out += (first ? "" : ",") + Render(*b->column(c), i);
        first = false;
      }
    }
    out += "]";
  }
  // The extra brace and the newline close the object that the script's full output opens before
  // its schema part, so the text can equal that output's tail exactly.
  return out + "]}\n";
}

// Keeps everything from the key to the end. If the key is absent, find returns npos and substr
// throws std::out_of_range.
std::string ColumnsPart(const std::string& json) { return json.substr(json.find("\"columns\":")); }

TEST(IpcFile, EveryTypeRoundTripsThroughOurReaderAndApacheArrow) {
  testing::TempDir dir;
  auto schema = testdata::AllTypesSchema();
  // The row ranges join without a gap, so the batches together hold rows 0 to 999, and the last
  // one is shorter than the others.
  std::vector<RecordBatchPtr> batches = {testdata::AllTypesBatch(0, 400),
                                         testdata::AllTypesBatch(400, 800),
                                         testdata::AllTypesBatch(800, 1000)};
  std::string bytes = WriteFile(batches, schema);
  std::string want = testdata::ExpectedArrowJson(1000, {400, 400, 200});

  auto r = ipc::FileReader::Open(ipc::BufferInputFile(bytes));
  ASSERT_TRUE(r) << r.error().Message();
  // With metadata included, the schema's key/value pairs and the note on column "s" must survive
  // as well as names and types.
  EXPECT_TRUE(SchemaEquals(*(*r)->schema(), *schema, /*check_metadata=*/true));
  EXPECT_EQ(RenderColumns(**r), ColumnsPart(want));

  std::string path = dir.File("all.arrow");
  testing::WriteFileOrDie(path, bytes);
  auto res = RunCommand({"node", testing::ToolsDir() + "/check/arrow_read.js", path});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  // Unlike the comparison with our own reader above, this covers the whole output: schema,
  // metadata, batch sizes and columns.
  EXPECT_EQ(res.output, want);
}

TEST(IpcFile, EmptyTablesReadBack) {
  testing::TempDir dir;
  auto schema = testdata::AllTypesSchema();
  struct Case {
    const char* name;
    std::vector<RecordBatchPtr> batches;
    std::string batches_json;
  };
  // apache-arrow shows a file without batches as one empty batch.
  Case cases[] = {{"no batch", {}, "[0]"},
                  {"one empty batch", {testdata::AllTypesBatch(0, 0)}, "[0]"}};
  for (auto& c : cases) {
    std::string bytes = WriteFile(c.batches, schema);
    auto r = ipc::FileReader::Open(ipc::BufferInputFile(bytes));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    // Our reader keeps the two cases apart, reporting 0 batches and 1 batch, although the script
    // prints "[0]" for both.
    ASSERT_EQ((*r)->num_record_batches(), static_cast<int>(c.batches.size())) << c.name;
    if (!c.batches.empty()) {
      EXPECT_EQ((*(*r)->ReadRecordBatch(0))->num_rows(), 0);
    }
    std::string path = dir.File("empty.arrow");
    testing::WriteFileOrDie(path, bytes);
    auto res = RunCommand({"node", testing::ToolsDir() + "/check/arrow_read.js", path});
    ASSERT_EQ(res.exit_code, 0) << c.name << ": " << res.output;
    // The eight empty lists stand for the eight columns of AllTypesSchema; a column added there
    // needs another pair of brackets here.
    EXPECT_NE(
        res.output.find("\"batches\":" + c.batches_json + ",\"columns\":[[],[],[],[],[],[],[],[]]"),
        std::string::npos)
        << c.name << ": " << res.output;
  }
}

TEST(IpcFile, ReadsWhatApacheArrowWrites) {
  testing::TempDir dir;
  std::string path = dir.File("theirs.arrow");
  auto res = RunCommand({"node", testing::ToolsDir() + "/check/arrow_write.js", path});
  ASSERT_EQ(res.exit_code, 0) << res.output;
  auto file = ipc::OpenInputFile(path);
  ASSERT_TRUE(file) << file.error().Message();
  auto r = ipc::FileReader::Open(*file);
  ASSERT_TRUE(r) << r.error().Message();
  const Schema& s = *(*r)->schema();
  // An ASSERT, because the lines below index fields 5 and 6 and render seven columns per row.
  ASSERT_EQ(s.num_fields(), 7);
  EXPECT_EQ(s.field(5)->type->ToString(), "timestamp[s, tz=UTC]");
  EXPECT_EQ(s.field(6)->type->ToString(), "dictionary<values=utf8, indices=int32, ordered=false>");
  ASSERT_EQ((*r)->num_record_batches(), 2);
  std::string rendered;
  for (int b = 0; b < 2; ++b) {
    auto batch = (*r)->ReadRecordBatch(b);
    ASSERT_TRUE(batch) << batch.error().Message();
    for (int64_t i = 0; i < (*batch)->num_rows(); ++i) {
      // Renders row by row, with spaces between cells and a newline after each row, so both
      // batches run together into one text of six lines.
      for (int c = 0; c < 7; ++c) rendered += (c ? " " : "") + Render(*(*batch)->column(c), i);
      rendered += "\n";
    }
  }
  // 9007199254740993 is 2^53 + 1, which a double cannot hold, so an int64 that passed through a
  // double would show up here. The timestamp 1700000000000 is 1700000000 seconds after Render's
  // factor of 1000.
  EXPECT_EQ(rendered,
            "1 9007199254740993 \"0x3fe0000000000000\" true \"grüße\" 1700000000000 \"red\"\n"
            "null -1 null false null null \"blue\"\n"
            "-3 null \"0xfe37e43c8800759c\" null \"\" 0 \"red\"\n"
            "11 9007199254741003 \"0x3fe0000000000000\" true \"grüße\" 1700000000000 \"red\"\n"
            "null -1 null false null null \"blue\"\n"
            "-3 null \"0xfe37e43c8800759c\" null \"\" 0 \"red\"\n");
}

// The values bytes of a fixed-width array, or empty for other types.
std::string FixedValues(const Array& a, int64_t first, int64_t rows) {
  // A width of 0 marks a type without fixed-width values, and the empty string is returned before
  // buffer 1 is touched.
  const int w = a.type()->byte_width();
  if (w == 0) return "";
  // Buffer 1 holds the values and buffer 0 the validity bits. Rows become bytes by the width:
  // first 10 and 15 rows of width 8 copy bytes 80 to 199.
  const uint8_t* p = a.data()->buffers[1]->data();
  return std::string(reinterpret_cast<const char*>(p) + first * w, static_cast<size_t>(rows * w));
}

// Whether ReadColumn and ReadValuesInto of every column of every batch agree: the same
// success, the same values. Returns the number of failed reads.
int CheckColumnsAgree(ipc::FileReader& r) {
  int failures = 0;
  for (int i = 0; i < r.num_record_batches(); ++i) {
    auto b = r.OpenRecordBatch(i);
    // A batch that cannot be opened counts as one failure, and the remaining batches are still
    // tried.
    if (!b) {
      ++failures;
      continue;
    }
    // A damaged length may be far larger than the file: compare the leading rows then.
    const int64_t n = std::min<int64_t>((*b)->num_rows(), 1 << 20);
    for (int c = 0; c < (*b)->num_columns(); ++c) {
      auto col = (*b)->ReadColumn(c);
      const int w = r.schema()->field(c)->type->byte_width();
      const bool fixed = w > 0;
      // Only a failed ReadColumn is counted. ReadValuesInto must give the same verdict, so
      // counting it as well would count the same damage twice.
      if (!col) ++failures;
      if (!fixed) continue;
      std::string into(static_cast<size_t>(n * w), '\0');
      auto st = (*b)->ReadValuesInto(c, 0, std::as_writable_bytes(std::span(into.data(), into.size())));
      EXPECT_EQ(static_cast<bool>(st), static_cast<bool>(col))
          << "column " << c << ": " << (st ? (*col ? "" : col.error().Message()) : st.error().Message());
      // Contents can be compared only when both reads succeeded; when both fail, agreement on the
      // failure is all that is asked.
      if (st && col) {
        EXPECT_EQ(into, FixedValues(**col, 0, n)) << "column " << c;
        // A window of rows, as a caller reading in chunks asks for.
        const int64_t first = n / 3, rows = n / 2;
        std::string part(static_cast<size_t>(rows * w), '\0');
        EXPECT_TRUE((*b)->ReadValuesInto(c, first, std::as_writable_bytes(std::span(part.data(), part.size()))));
        EXPECT_EQ(part, FixedValues(**col, first, rows)) << "column " << c;
      }
    }
  }
  return failures;
}

TEST(IpcFile, ColumnsReadOneAtATimeMatchTheBatch) {
  testing::TempDir dir;
  auto schema = testdata::AllTypesSchema();
  // A small body is read whole; one past 1 MiB is read buffer by buffer from the file.
  for (int64_t rows : {int64_t{30}, int64_t{120000}}) {
    std::string path = dir.File("cols.arrow");
    // The second batch has just 7 rows, so even the large file contains a small body. At 120000
    // rows the int32 and int64 values alone take 1,440,000 bytes, which is past 1 MiB.
    testing::WriteFileOrDie(path, WriteFile({testdata::AllTypesBatch(0, rows), testdata::AllTypesBatch(rows, rows + 7)}, schema));
    auto file = ipc::OpenInputFile(path);
    ASSERT_TRUE(file) << file.error().Message();
    auto r = ipc::FileReader::Open(*file);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(CheckColumnsAgree(**r), 0) << rows;
    // CheckColumnsAgree compares values only for fixed-width columns. Rendering against the whole
    // batch also covers bools, strings, dictionaries and lists.
    auto whole = (*r)->ReadRecordBatch(0);
    ASSERT_TRUE(whole) << whole.error().Message();
    auto b = (*r)->OpenRecordBatch(0);
    ASSERT_TRUE(b) << b.error().Message();
    ASSERT_EQ((*b)->num_rows(), rows);
    ASSERT_EQ((*b)->num_columns(), 8);
    for (int c = 0; c < 8; ++c) {
      auto col = (*b)->ReadColumn(c);
      ASSERT_TRUE(col) << col.error().Message();
      // First, middle and last row: 0, 15 and 29 for a batch of 30.
      for (int64_t i : {int64_t{0}, rows / 2, rows - 1}) {
        EXPECT_EQ(Render(**col, i), Render(*(*whole)->column(c), i)) << rows << " column " << c;
      }
    }
    struct Bad {
      const char* name;
      int column;
      int64_t first;
      size_t bytes;
      const char* want;
    };
    // Columns are positions in AllTypesSchema, and column 1 is the int64 one, of width 8. So 16
    // bytes from the last row ask for one row too many, 12 bytes are one and a half rows, and
    // column 8 is just past the last of eight.
    const Bad bad[] = {
        {"a bool column", 3, 0, 8, "column \"b\" of type bool has no fixed-width values"},
        {"a list column", 7, 0, 8, "has no fixed-width values"},
        {"a negative first row", 1, -1, 8, "are not inside"},
        {"rows past the end", 1, rows - 1, 16, "are not inside"},
        {"a size not a multiple of the width", 1, 0, 12, "are not inside"},
        {"a column past the last", 8, 0, 8, "column 8 out of range"},
    };
    // 64 bytes exceed each size in the table, so the span handed over is valid and the refusal
    // must come from the reader's own checks.
    std::string buf(64, '\0');
    for (const Bad& c : bad) {
      auto st = (*b)->ReadValuesInto(c.column, c.first, std::as_writable_bytes(std::span(buf.data(), c.bytes)));
      ASSERT_FALSE(st) << c.name;
      EXPECT_NE(st.error().Message().find(c.want), std::string::npos) << c.name << ": " << st.error().Message();
    }
    EXPECT_FALSE((*b)->ReadColumn(-1));
  }
  auto out = ipc::FileReader::Open(ipc::BufferInputFile(WriteFile({testdata::AllTypesBatch(0, 5)}, schema)));
  ASSERT_TRUE(out);
  // The file has a single batch, so index 1 is the first one out of range.
  EXPECT_FALSE((*out)->OpenRecordBatch(1));
}

TEST(IpcFile, ADictionaryThatChangesBetweenBatchesIsRefused) {
  auto schema = std::make_shared<Schema>(
      std::vector<FieldPtr>{MakeField("d", Dictionary(Int32(), Utf8()), true)});
  // Each call builds a new one-entry dictionary, so the second "a" batch is accepted because its
  // contents are equal, not because the object is the same.
  auto batch = [&](const char* word) {
    StringDictionaryBuilder b;
    EXPECT_TRUE(b.Append(word));
    return *RecordBatch::Make(schema, 1, {*b.FinishArray()});
  };
  std::string bytes;
  io::Writer out = io::Writer::ToString(&bytes);
  auto w = ipc::FileWriter::Open(&out, schema);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->WriteRecordBatch(*batch("a")));
  EXPECT_TRUE((*w)->WriteRecordBatch(*batch("a")));  // equal contents are fine
  auto st = (*w)->WriteRecordBatch(*batch("b"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("one dictionary per field"), std::string::npos);

  // An empty dictionary with every index null reads as nulls in apache-arrow too.
  Int32Builder ib;
  // Both indices are null because a dictionary without entries has no valid index to point at.
  ib.AppendNull();
  ib.AppendNull();
  StringBuilder none;
  auto d = DictionaryArray::Make(schema->field(0)->type, ib.Finish(), *none.Finish());
  ASSERT_TRUE(d);
  testing::TempDir dir;
  std::string path = dir.File("all-null.arrow");
  testing::WriteFileOrDie(path, WriteFile({*RecordBatch::Make(schema, 2, {*d})}, schema));
  auto res = RunCommand({"node", testing::ToolsDir() + "/check/arrow_read.js", path});
  EXPECT_NE(res.output.find("\"batches\":[2],\"columns\":[[null,null]]"), std::string::npos)
      << res.output;
}

// A small good file and damaged copies of it.
TEST(IpcFile, DamagedFilesGiveClearErrors) {
  auto schema = testdata::AllTypesSchema();
  const std::string good = WriteFile({testdata::AllTypesBatch(0, 20)}, schema);
  // Stores v lowest byte first, as the file does: 0x7FFFFFF0 becomes F0 FF FF 7F. It overwrites
  // four bytes in place, so the file's size does not change.
  auto le32 = [](std::string* s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
  };
  uint32_t footer_len;
  // The file ends with a 4-byte footer length and the 6-byte magic, hence 10 bytes from the end.
  // memcpy is used because that position need not be aligned for a uint32_t.
  std::memcpy(&footer_len, good.data() + good.size() - 10, 4);
  const size_t footer_at = good.size() - 10 - footer_len;
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;  // part of the error text
  };
  std::vector<Case> cases;
  cases.push_back({"empty", "", "too short"});
  // Half a file still begins with the magic, so it is the check at the end that has to reject it.
  cases.push_back({"truncated", good.substr(0, good.size() / 2), "bad magic"});
  {
    std::string b = good;
    b[0] = 'X';
    cases.push_back({"wrong magic", b, "bad magic"});
  }
  {
    std::string b = good;
    // A footer as long as the whole file would have to start 10 bytes before the file does.
    le32(&b, b.size() - 10, static_cast<uint32_t>(good.size()));
    cases.push_back({"footer length past the start", b, "does not fit"});
  }
  {
    std::string b = good;
    le32(&b, footer_at, 0x7FFFFFF0u);  // root offset far outside the footer
    cases.push_back({"hostile root offset", b, "footer flatbuffer has a bad root offset"});
  }
  {
    // Every 4-byte word of the footer in turn replaced with a large offset: never a crash.
    for (size_t at = footer_at + 4; at + 4 <= good.size() - 10; at += 4) {
      // Each case starts from a new copy of the good bytes, so exactly one word is damaged. The
      // empty expected text means that either outcome, a read or an error, is accepted.
      std::string b = good;
      le32(&b, at, 0x00FFFFF0u);
      cases.push_back({"hostile offset inside the footer", b, ""});
    }
  }
  {
    // Large offsets written over the first words of the dictionary batch's metadata.
    size_t msg = good.find("\xFF\xFF\xFF\xFF", 8 + 8);  // the message after the schema
    // The search began at byte 16 to step over the 8 bytes of padded magic and the schema
    // message's own marker and length, so the match is the next message.
    ASSERT_NE(msg, std::string::npos);
    // Starting 8 bytes in leaves the marker and the metadata length intact, so the damage falls on
    // the metadata itself, in 16 words one at a time.
    for (size_t at = msg + 8; at < msg + 8 + 64; at += 4) {
      std::string c = good;
      le32(&c, at, 0x7FFFFFF0u);
      cases.push_back({"hostile offset in a message", c, ""});
    }
  }
  for (const Case& c : cases) {
    auto r = ipc::FileReader::Open(ipc::BufferInputFile(c.bytes));
    Error err;
    if (!r) {
      err = r.error();
    } else {
      // Opening can succeed on a damaged file, since batches are read later. Each batch is
      // therefore read too, up to the first error.
      for (int i = 0; i < (*r)->num_record_batches() && !err; ++i) {
        auto batch = (*r)->ReadRecordBatch(i);
        if (!batch) err = batch.error();
      }
    }
    if (*c.want != '\0') {
      ASSERT_TRUE(err) << c.name;
      EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.name << ": " << err.Message();
    }
    if (err) {
      // rfind with position 0 matches only at the very start, so this is a prefix test, applied
      // also to cases that expect no particular text.
      EXPECT_EQ(err.Message().rfind("arrow: ", 0), 0u) << c.name << ": " << err.Message();
    }
  }
}

TEST(IpcFile, WriteAndOpenErrorsAreReported) {
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    // Writes to /dev/full fail with "no space left". The inner scope destroys the writer and then
    // out before the descriptor is closed.
    io::Writer out = io::Writer::ToFd(fd);
    auto w = ipc::FileWriter::Open(&out, testdata::AllTypesSchema());
    ASSERT_TRUE(w);
    Status st = (*w)->WriteRecordBatch(*testdata::AllTypesBatch(0, 5000));
    // Output may sit in a buffer, so the failure can surface either while the batch is written or
    // when Close flushes. Close is tried only if the batch seemed to succeed.
    if (st) st = (*w)->Close();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().Message().find("space left on device"), std::string::npos)
        << st.error().Message();
  }
  ::close(fd);
  testing::TempDir dir;
  auto missing = ipc::OpenInputFile(dir.File("missing.arrow"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.File("missing.arrow") + ": no such file or directory");
  // On Linux a directory can be opened for reading without an error, so the refusal needs a check
  // of the file type, which this message shows.
  auto directory = ipc::OpenInputFile(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().Message(), "open " + dir.path() + ": not a regular file");
}

TEST(IpcFile, EveryDamagedByteIsReadSafely) {
  // Each byte of a small file in turn set to a few values: the reader either reads the
  // file or fails with an error; the sanitizers catch any read outside the buffers.
  const std::string good = WriteFile({testdata::AllTypesBatch(0, 12)}, testdata::AllTypesSchema());
  int failures = 0;
  for (size_t at = 0; at < good.size(); ++at) {
    // These values set or clear the top bit and give very large, zero and tiny numbers in
    // whichever field the byte belongs to. Where the byte already has the value, the file is
    // simply the good one.
    for (char value : {'\xFF', '\x7F', '\x00', '\x80', '\x01'}) {
      std::string b = good;
      b[at] = value;
      auto r = ipc::FileReader::Open(ipc::BufferInputFile(b));
      if (!r) {
        ++failures;
        // Without an open reader there are no batches to try, so the damage counts once and the
        // next value follows.
        continue;
      }
      for (int i = 0; i < (*r)->num_record_batches(); ++i) {
        auto batch = (*r)->ReadRecordBatch(i);
        if (!batch) ++failures;
      }
      // Read a column at a time, fixed-width values into memory of ours: the same verdicts.
      CheckColumnsAgree(**r);
    }
  }
  // Guards against a loop that proves nothing. No exact count is expected, because a changed data
  // byte can be just another valid value.
  EXPECT_GT(failures, 0);
}

TEST(IpcFile, ABufferPastTheBodyIsRefused) {
  // One int64 column; its values buffer length is made larger than the body.
  auto schema = std::make_shared<Schema>(std::vector<FieldPtr>{MakeField("a", Int64(), false)});
  Int64Builder b;
  b.AppendValues(std::vector<int64_t>{1, 2, 3});
  std::string bytes = WriteFile({*RecordBatch::Make(schema, 3, {b.Finish()})}, schema);
  // The buffers are {validity: offset 0, length 0} and {values: offset 0, length 24}: find the
  // values buffer's length.
  std::string pattern("\x18\x00\x00\x00\x00\x00\x00\x00", 8);
  // Finds the values buffer's offset, eight zero bytes, followed by its length, 0x18 = 24 for
  // three int64 values. The explicit size of 8 is needed because the literals contain zero bytes.
  size_t at = bytes.find(std::string("\x00\x00\x00\x00\x00\x00\x00\x00", 8) + pattern);
  ASSERT_NE(at, std::string::npos);
  // Skips the 8-byte offset and changes the lowest byte of the length.
  bytes[at + 8] = 0x40;  // length 64 in a body of 24 bytes
  auto r = ipc::FileReader::Open(ipc::BufferInputFile(bytes));
  // Opening must still succeed: the buffer lengths belong to the batch's metadata, so the error is
  // expected only when the batch is read.
  ASSERT_TRUE(r) << r.error().Message();
  auto batch = (*r)->ReadRecordBatch(0);
  ASSERT_FALSE(batch);
  EXPECT_NE(batch.error().Message().find("lies outside the message body"), std::string::npos)
      << batch.error().Message();
}

}  // namespace
}  // namespace fen::arrow
