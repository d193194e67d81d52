/*
 * Checks the CSV reader and writer against tables of input and expected output. Each row of the
 * two reader tables is parsed whole through ReadAll and then again by a Reader that gets the text
 * in small pieces; both ways must give the same records or the same error text. The writer rows
 * compare the text collected by a string sink, and a round trip feeds written text back to the
 * reader. Separate tests cover what a table can't show: a source or sink that fails midway, field
 * positions, refused delimiters, and sinks over a C stream and a file descriptor.
 */
#include "platform/csv/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fen::csv {
namespace {

using Records = std::vector<Record>;

// Reads input through a ChunkSource that hands it out `piece` bytes at a time.
Result<Records> ReadAllInPieces(std::string_view input, ReaderOptions options, size_t piece) {
  // The lambda is mutable because it eats its own copy of the view. For "a,b,c" and a piece of 2
  // the calls give "a,", "b,", "c" and then empty views, which is the only sign of the end that
  // this source gives. The views point into the caller's text, so that text must outlive the
  // Reader.
  Reader r(
      [input, piece]() mutable -> Result<std::string_view> {
        std::string_view next = input.substr(0, piece);
        // substr cuts the last piece short, so the prefix to drop is next.size(); removing a full
        // piece from a shorter rest would be undefined.
        input.remove_prefix(next.size());
        return next;
      },
      options);
  return r.ReadAll();
}

struct ReadCase {
  const char* name;
  std::string input;
  Records want;
  ReaderOptions options = {};
};

TEST(CsvReaderTest, Records) {
  ReaderOptions trim;
  trim.trim_leading_space = true;
  ReaderOptions lazy;
  lazy.lazy_quotes = true;
  ReaderOptions comment;
  comment.comment = '#';
  ReaderOptions any_count;
  // A negative count turns the check off, so "d,e" may follow "a,b,c". With the default the first
  // record fixes the count, as the ParseErrors rows show.
  any_count.fields_per_record = -1;
  ReaderOptions semicolon;
  semicolon.comma = ';';

  // The escapes hide some of the inputs. "even quotes" is eight quote characters: the outer two
  // enclose the field and the inner six collapse in pairs to three. In "cr cr lf" one CR survives,
  // because just the CR next to the LF belongs to the line end. The rows that want {} expect no
  // records at all, not one empty record.
  const ReadCase cases[] = {
      {"simple", "a,b,c\n", {{"a", "b", "c"}}},
      {"crlf", "a,b\r\nc,d\r\n", {{"a", "b"}, {"c", "d"}}},
      {"no final newline", "a,b,c", {{"a", "b", "c"}}},
      {"bare cr stays in field", "a,b\rc,d\r\n", {{"a", "b\rc", "d"}}},
      {"blank lines skipped", "a,b,c\n\n\r\nd,e,f\n\n", {{"a", "b", "c"}, {"d", "e", "f"}}},
      {"quoted with comma, newline and quotes",
       "\"a,a\",\"b\"\"bb\",\"two\nlines\"\n",
       {{"a,a", "b\"bb", "two\nlines"}}},
      {"crlf inside quotes is kept", "A,\"Hello\r\nHi\",B\r\n", {{"A", "Hello\r\nHi", "B"}}},
      {"blank line inside quotes kept", "\"a\n\nb\"\n", {{"a\n\nb"}}},
      {"empty fields", ",,\n\"\",x,\n", {{"", "", ""}, {"", "x", ""}}},
      {"trailing comma at eof", "a,b,c,", {{"a", "b", "c", ""}}},
      {"leading space kept", " a,  b,   c\n", {{" a", "  b", "   c"}}},
      {"leading space trimmed", " a,  b,\t c\n", {{"a", "b", "c"}}, trim},
      {"trim before quote", " \"a\",\" b\",c", {{"a", " b", "c"}}, trim},
      {"trailing space field trimmed to empty", "a,b,c, ", {{"a", "b", "c", ""}}, trim},
      {"comment lines", "#1,2,3\na,b,c\n#x", {{"a", "b", "c"}}, comment},
      {"hash without comment option", "#1,2,3\na,b,c", {{"#1", "2", "3"}, {"a", "b", "c"}}},
      {"lazy quotes", "a \"word\",\"1\"2\",a\",\"b", {{"a \"word\"", "1\"2", "a\"", "b"}}, lazy},
      {"lazy unterminated quote", "\"abc", {{"abc"}}, lazy},
      {"even quotes", "\"\"\"\"\"\"\"\"", {{"\"\"\""}}},
      {"cr before eof dropped", "field1,field2\r", {{"field1", "field2"}}},
      {"quoted then cr at eof", "\"field\"\r", {{"field"}}},
      {"cr cr lf", "field\r\r\nfield\r\r\n", {{"field\r"}, {"field\r"}}},
      {"any field count", "a,b,c\nd,e", {{"a", "b", "c"}, {"d", "e"}}, any_count},
      {"other comma", "a;b,c;\"d;e\"", {{"a", "b,c", "d;e"}}, semicolon},
      {"only blank lines", "\n\r\n\n", {}},
      {"empty input", "", {}},
  };
  for (const ReadCase& c : cases) {
    auto got = ReadAll(c.input, c.options);
    // An ASSERT, since *got is undefined when got holds an error. The message after << is
    // evaluated on failure only, so got.error() isn't touched while there is a value.
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.name;
    // Read in pieces, a record may span any number of them and the result is the same.
    for (size_t piece : {1, 2, 5, 4096}) {
      // Pieces of 1 put a chunk boundary inside every CR LF pair and every doubled quote, where
      // the reader has to carry its state over. 4096 is longer than any row here, so that run gets
      // the whole text in one chunk.
      auto streamed = ReadAllInPieces(c.input, c.options, piece);
      ASSERT_TRUE(streamed.has_value()) << c.name << " in pieces of " << piece;
      EXPECT_EQ(*streamed, c.want) << c.name << " in pieces of " << piece;
    }
  }
}

// cause points at a sentinel. It is matched by identity, so an error made afresh with the same
// text would not do.
struct ErrorCase {
  const char* name;
  std::string input;
  std::string message;
  const Error* cause;
  ReaderOptions options = {};
};

TEST(CsvReaderTest, ParseErrors) {
  ReaderOptions three;
  three.fields_per_record = 3;
  const ErrorCase cases[] = {
      {"bare quote", "a \"word\",\"b\"",
       "parse error on line 1, column 3: bare \" in non-quoted-field", &ErrBareQuote()},
      {"bare quote on line 3", "a,b\nc,d\nx,ab\"c",
       "parse error on line 3, column 5: bare \" in non-quoted-field", &ErrBareQuote()},
      {"doubled quote unquoted", "a\"\"b,c",
       "parse error on line 1, column 2: bare \" in non-quoted-field", &ErrBareQuote()},
      {"trailing quote", "\"a word\",b\"",
       "parse error on line 1, column 11: bare \" in non-quoted-field", &ErrBareQuote()},
      {"extraneous quote", "\"a \"word\",\"b\"",
       "parse error on line 1, column 4: extraneous or missing \" in quoted-field", &ErrQuote()},
      {"text after closing quote", "\"foo\"bar\"\r\n",
       "parse error on line 1, column 5: extraneous or missing \" in quoted-field", &ErrQuote()},
      {"odd quotes", "\"\"\"\"\"\"\"",
       "parse error on line 1, column 8: extraneous or missing \" in quoted-field", &ErrQuote()},
      {"quote error on a later line of the record", "a,\"b\nc\"d,e",
       "record on line 1; parse error on line 2, column 2: extraneous or missing \" in "
       "quoted-field",
       &ErrQuote()},
      {"unterminated quote across lines", "a,b\n\"d\n\n,e",
       "record on line 2; parse error on line 4, column 3: extraneous or missing \" in "
       "quoted-field",
       &ErrQuote()},
      {"field count fixed by first record", "a,b,c\nd,e\nf",
       "record on line 2: wrong number of fields", &ErrFieldCount()},
      {"field count after blank line", "a,b\n\nc\n", "record on line 3: wrong number of fields",
       &ErrFieldCount()},
      {"explicit field count", "a,b\n", "record on line 1: wrong number of fields",
       &ErrFieldCount(), three},
  };
  for (const ErrorCase& c : cases) {
    auto got = ReadAll(c.input, c.options);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().Message(), c.message) << c.name;
    for (size_t piece : {1, 3}) {
      auto streamed = ReadAllInPieces(c.input, c.options, piece);
      ASSERT_FALSE(streamed.has_value()) << c.name;
      // Comparing the full text also checks that lines and columns are counted over the whole
      // input and don't restart with each chunk.
      EXPECT_EQ(streamed.error().Message(), c.message) << c.name << " in pieces of " << piece;
    }
    // The same error must be found in two ways: through the sentinel it wraps, and as a typed
    // ParseError record.
    EXPECT_TRUE(Is(got.error(), *c.cause)) << c.name;
    EXPECT_NE(As<ParseError>(got.error()), nullptr) << c.name;
  }
}

TEST(CsvReaderTest, SourceFailureEndsTheRead) {
  // The source fails inside a quoted field: its error is reported, not a quote error.
  int calls = 0;
  Reader r(
      [&calls]() -> Result<std::string_view> {
        // The first chunk holds one whole record and the start of a quoted field. The first Read
        // can be met from it; the second has to ask for more and gets the failure.
        if (calls++ == 0) return std::string_view("a,b\nc,\"d");
        return Fail("read seed.csv: input/output error");
      },
      {});
  Record rec;
  // Comparing the Result with true asks for two things at once: that there is a value, and that
  // the value is true.
  ASSERT_EQ(r.Read(&rec), true);
  EXPECT_EQ(rec, (Record{"a", "b"}));
  auto failed = r.Read(&rec);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "read seed.csv: input/output error");
}

TEST(CsvReaderTest, ReadReturnsRecordWithFieldCountErrorAndPositions) {
  Reader r("x,\"y\nz\",w\n1,2\n");
  Record rec;
  auto first = r.Read(&rec);
  ASSERT_TRUE(first.has_value() && *first);
  EXPECT_EQ(rec, (Record{"x", "y\nz", "w"}));
  EXPECT_EQ(r.FieldPos(0), (std::pair<int64_t, int64_t>{1, 1}));
  EXPECT_EQ(r.FieldPos(1), (std::pair<int64_t, int64_t>{1, 3}));
  EXPECT_EQ(r.FieldPos(2), (std::pair<int64_t, int64_t>{2, 4}));
  EXPECT_EQ(r.FieldPos(3), (std::pair<int64_t, int64_t>{0, 0}));

  auto second = r.Read(&rec);
  ASSERT_FALSE(second.has_value());
  const ParseError* pe = As<ParseError>(second.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->line, 3);
  EXPECT_EQ(rec, (Record{"1", "2"}));  // the record comes back with the error, as in Go
}

TEST(CsvReaderTest, InvalidDelimiters) {
  for (char comma : {'"', '\n', '\r', '\0'}) {
    ReaderOptions o;
    o.comma = comma;
    // The text holds no delimiter, so the refusal has to come from the options themselves.
    auto got = ReadAll("a", o);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrInvalidDelim()));
  }
  ReaderOptions same;
  // The default comma stays in place here, so comment and delimiter are the same character.
  same.comment = ',';
  EXPECT_FALSE(ReadAll("a", same).has_value());
}

struct WriteCase {
  Records input;
  std::string want;
  WriterOptions options = {};
};

TEST(CsvWriterTest, Quoting) {
  WriterOptions crlf;
  crlf.use_crlf = true;
  WriterOptions pipe;
  pipe.comma = '|';
  // With use_crlf, a line feed inside a field is written as CR LF and a lone CR is dropped;
  // without it both pass unchanged. A leading blank forces quotes and a trailing one doesn't.
  // Three empty fields need no quotes, since their commas already keep the line from being blank.
  // The delimiter decides what is special: with '|' a comma is plain text.
  const WriteCase cases[] = {
      {{{"abc"}}, "abc\n"},
      {{{"abc"}}, "abc\r\n", crlf},
      {{{"\"abc\""}}, "\"\"\"abc\"\"\"\n"},
      {{{"a\"b"}}, "\"a\"\"b\"\n"},
      {{{" abc"}}, "\" abc\"\n"},
      {{{"\tabc"}}, "\"\tabc\"\n"},
      {{{"\u00a0abc"}}, "\"\u00a0abc\"\n"},  // a non-breaking space is white space too
      {{{"abc "}}, "abc \n"},
      {{{"abc,def"}}, "\"abc,def\"\n"},
      {{{"abc", "def"}, {"g"}}, "abc,def\ng\n"},
      {{{"abc\ndef"}}, "\"abc\ndef\"\n"},
      {{{"abc\ndef"}}, "\"abc\r\ndef\"\r\n", crlf},
      {{{"abc\rdef"}}, "\"abcdef\"\r\n", crlf},
      {{{"abc\rdef"}}, "\"abc\rdef\"\n"},
      {{{""}}, "\"\"\n"},  // a lone empty field: an empty line would be skipped
      {{{"a"}, {""}, {"b"}}, "a\n\"\"\nb\n"},
      {{{"", "", ""}}, ",,\n"},
      {{{"a", "", ""}}, "a,,\n"},
      {{{"\\."}}, "\"\\.\"\n"},
      {{{"x\\."}}, "x\\.\n"},
      {{{"x09\x41\xb4\x1c", "aktau"}}, "x09\x41\xb4\x1c,aktau\n"},
      {{{",", ",", ""}}, ",|,|\n", pipe},
  };
  for (const WriteCase& c : cases) {
    std::string out;
    StringSink sink(&out);
    Writer w(&sink, c.options);
    // There is no Flush before out is compared, so WriteAll must itself hand everything it
    // buffered to the sink.
    ASSERT_TRUE(w.WriteAll(c.input).has_value());
    EXPECT_EQ(out, c.want);
  }
}

TEST(CsvWriterTest, RoundTripThroughSmallBuffer) {
  Records records = {{"id", "name", "note"},
                     {"Order-00000001", "a, b", "say \"hi\"\nbye"},
                     {"Order-00000002", " lead", ""},
                     {"Order-00000003", "\\.", "plain"}};
  std::string out;
  size_t chunks = 0;
  FunctionSink sink([&](std::string_view data) {
    ++chunks;
    out.append(data);
    return Ok();
  });
  // A buffer of 8 is shorter than a single "Order-00000001", so the output has to reach the sink
  // in several chunks; the check on chunks proves that it did.
  Writer w(&sink, {}, 8);
  for (const Record& r : records) ASSERT_TRUE(w.Write(r).has_value());
  ASSERT_TRUE(w.Flush().has_value());
  EXPECT_EQ(w.Buffered(), 0u);
  EXPECT_GT(chunks, 1u);
  auto back = ReadAll(out);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, records);

  // A one-column table with empty values and line breaks of every kind reads back whole, as
  // an export re-read as a seed file must.
  const Records column = {{"note"}, {""}, {"a\r\nb"}, {"\r"}, {"x\n"}, {""}, {"\r\n\r\n"}};
  std::string text;
  StringSink to_text(&text);
  Writer column_writer(&to_text);
  // The default options matter: under use_crlf the line breaks inside the fields would be
  // rewritten, and the text could not read back equal.
  ASSERT_TRUE(column_writer.WriteAll(column).has_value());
  auto read = ReadAll(text);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, column);
  auto streamed = ReadAllInPieces(text, {}, 1);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(*streamed, column);
}

TEST(CsvWriterTest, SinkErrorSticks) {
  int calls = 0;
  FunctionSink sink([&](std::string_view) {
    ++calls;
    // The explicit Status sets the lambda's return type; Fail alone gives std::unexpected<Error>.
    return Status(Fail("write: disk full"));
  });
  Writer w(&sink);
  ASSERT_TRUE(w.Write({"a", "b"}).has_value());  // still buffered
  auto flushed = w.Flush();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().Message(), "write: disk full");
  EXPECT_EQ(w.error().Message(), "write: disk full");
  // After the first failure both calls must fail without reaching the sink again, which is why
  // calls stays at 1.
  EXPECT_FALSE(w.Write({"c"}).has_value());
  EXPECT_FALSE(w.Flush().has_value());
  EXPECT_EQ(calls, 1);

  WriterOptions bad;
  bad.comma = '"';
  std::string out;
  StringSink s2(&out);
  Writer w2(&s2, bad);
  // The constructor returns no status, so a bad delimiter shows up at the first Write.
  auto st = w2.Write({"x"});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), ErrInvalidDelim()));
}

TEST(CsvWriterTest, FileSinks) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    FileSink sink(f);
    Writer w(&sink);
    ASSERT_TRUE(w.Write({"a", "b c"}).has_value());
    ASSERT_TRUE(w.Flush().has_value());
  }
  {
    FdSink sink(fileno(f));
    // Both sinks write to one file. Whatever stdio still holds must reach the descriptor before
    // the direct write, or the first line could land after the second.
    std::fflush(f);
    Writer w(&sink);
    ASSERT_TRUE(w.Write({"1", "2"}).has_value());
    ASSERT_TRUE(w.Flush().has_value());
  }
  std::rewind(f);
  char buf[64] = {};
  size_t n = std::fread(buf, 1, sizeof(buf), f);
  std::fclose(f);
  // Built from the byte count n, so nothing here depends on a terminating zero in buf.
  EXPECT_EQ(std::string(buf, n), "a,b c\n1,2\n");

  FdSink closed(-1);
  auto st = closed.Write("x");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "write: Bad file descriptor");
}

}  // namespace
}  // namespace fen::csv
