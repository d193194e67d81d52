// Comma-separated values with the rules of Go's encoding/csv.
//
// Reading: fields separated by the comma; a field in double quotes may hold commas, line
// breaks and doubled quotes; a record's "\r\n" ending reads as "\n", while a quoted field
// keeps the "\r\n" it holds as written; empty lines are skipped; a trailing newline is
// optional. By default every record must have as many fields as the first.
// Failures are ParseError records whose text reads like Go's ("parse error on line 3,
// column 5: bare \" in non-quoted-field", "record on line 2: wrong number of fields").
//
//   csv::Reader r(text);
//   auto rows = r.ReadAll();             // Result<std::vector<Record>>
//
// Writing: a field is quoted when it holds the comma, a double quote, CR or LF, when it
// begins with a white-space character, or when it is exactly "\."; inner quotes are doubled.
// An empty field is not quoted, except as a record's only field: that record is written as
// "" so that it does not read back as a skipped empty line. Output goes through a buffer
// into a Sink.
//
//   std::string out;
//   csv::StringSink sink(&out);
//   csv::Writer w(&sink);
//   w.Write({"a", "b,c"});
//   w.Flush();                            // out == "a,\"b,c\"\n"
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace fen::csv {

using Record = std::vector<std::string>;

// The causes inside a ParseError (compare with Is).
const Error& ErrBareQuote();   // "bare \" in non-quoted-field"
const Error& ErrQuote();       // "extraneous or missing \" in quoted-field"
const Error& ErrFieldCount();  // "wrong number of fields"
// A comma or comment character that cannot be used ("csv: invalid field or comment delimiter").
const Error& ErrInvalidDelim();

// A reading failure with its place. Lines and columns are 1-based; columns count bytes.
struct ParseError {
  int64_t start_line = 0;  // line where the record starts
  int64_t line = 0;        // line where the error occurred
  int64_t column = 0;      // column where the error occurred
  ::fen::Error err;        // one of the sentinels above

  std::string Error() const;
};

struct ReaderOptions {
  char comma = ',';
  char comment = 0;           // lines starting with this character are skipped (0: none)
  int fields_per_record = 0;  // >0: exact count; 0: set by the first record; <0: any count
  bool lazy_quotes = false;   // accept quotes inside unquoted and quoted fields
  bool trim_leading_space = false;
};

// Hands out the input in pieces: the next piece, or an empty one at the end. A piece stays
// valid until the next call.
using ChunkSource = std::function<Result<std::string_view>()>;

// Reads records from text held in memory (the text must outlive the reader), or from a
// ChunkSource, holding then no more than the current record's lines and one piece.
class Reader {
 public:
  explicit Reader(std::string_view data, ReaderOptions options = {});
  explicit Reader(ChunkSource source, ReaderOptions options = {});

  // Reads the next record into *record (its strings are reused). Returns true when a record
  // was read and false at the end of the input. A wrong field count is reported as a
  // ParseError with *record still filled, as Go's Read does; other errors leave it
  // unspecified. After an error the reader should not be used further.
  Result<bool> Read(Record* record);

  // Reads all remaining records. Any error fails the whole call.
  Result<std::vector<Record>> ReadAll();

  // Line and column (1-based) where field i of the most recently read record starts.
  // Out-of-range indices give {0, 0}.
  std::pair<int64_t, int64_t> FieldPos(size_t field) const;

  // Bytes consumed so far.
  size_t InputOffset() const { return consumed_ + offset_; }

 private:
  // One input line: its text without the line ending, whether a "\n" ended it, and whether
  // a "\r" stood before that "\n".
  struct Line {
    std::string_view text;
    bool newline = false;
    bool cr = false;
  };
  bool NextLine(Line* line);
  // Streaming: moves the unread input to the front of pending_ and appends the next piece;
  // false at the end or after a source error (kept in source_err_).
  bool Refill();

  std::string_view data_;
  ChunkSource source_;  // streaming when set: data_ then views pending_
  std::string pending_;
  bool source_done_ = false;
  size_t consumed_ = 0;  // streaming: bytes dropped from the front of pending_
  ::fen::Error source_err_;
  ReaderOptions options_;
  size_t offset_ = 0;
  int64_t num_line_ = 0;
  std::vector<std::pair<int64_t, int64_t>> field_pos_;
};

// Reads all records of text with the default options.
Result<std::vector<Record>> ReadAll(std::string_view data, ReaderOptions options = {});

// Where a Writer's bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view data) = 0;
};

// Appends to a string.
class StringSink : public Sink {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  Status Write(std::string_view data) override;

 private:
  std::string* out_;
};

// Writes to a stdio stream (not closed by the sink).
class FileSink : public Sink {
 public:
  explicit FileSink(std::FILE* file) : file_(file) {}
  Status Write(std::string_view data) override;

 private:
  std::FILE* file_;
};

// Writes to a file descriptor (not closed by the sink), retrying short writes.
class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  Status Write(std::string_view data) override;

 private:
  int fd_;
};

// Hands each flushed chunk to a function.
class FunctionSink : public Sink {
 public:
  explicit FunctionSink(std::function<Status(std::string_view)> fn) : fn_(std::move(fn)) {}
  Status Write(std::string_view data) override { return fn_(data); }

 private:
  std::function<Status(std::string_view)> fn_;
};

// Whether Writer encloses the field in double quotes (a comma, quote, CR or LF in it, white
// space first, or exactly "\."), and the field appended to *out as Writer writes it with
// "\n" line ends. Allocate only as *out grows.
bool FieldNeedsQuotes(std::string_view field, char comma = ',');
void AppendField(std::string* out, std::string_view field, char comma = ',');

struct WriterOptions {
  char comma = ',';
  bool use_crlf = false;  // end records (and line breaks inside fields) with "\r\n"
};

// Buffered record writer. Once the sink fails, the error sticks: every later Write and Flush
// returns it.
class Writer {
 public:
  static constexpr size_t kDefaultBufferSize = 4096;

  explicit Writer(Sink* sink, WriterOptions options = {}, size_t buffer_size = kDefaultBufferSize);

  Status Write(std::span<const std::string> record);
  Status Write(std::span<const std::string_view> record);
  Status Write(std::initializer_list<std::string_view> record) {
    return Write(std::span<const std::string_view>(record.begin(), record.size()));
  }
  // Writes every record and flushes.
  Status WriteAll(std::span<const Record> records);
  // Hands the buffered bytes to the sink.
  Status Flush();
  // The sticky error, or nil.
  Error error() const { return err_; }
  // Bytes waiting in the buffer.
  size_t Buffered() const { return buf_.size(); }

 private:
  template <class S>
  Status WriteRecord(std::span<const S> record);
  bool FieldNeedsQuotes(std::string_view field) const;
  void AppendField(std::string_view field);
  Status MaybeFlush();

  Sink* sink_;
  WriterOptions options_;
  size_t capacity_;
  std::string buf_;
  Error err_;
};

}  // namespace fen::csv
