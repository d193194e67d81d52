/*
 * Reads and writes delimited text record by record. On the reading side, NextLine cuts lines out
 * of data_, calling Refill for more input when a ChunkSource is set, and Read splits them into
 * fields, pulling further lines while a quoted field is open. On the writing side, fields are
 * quoted as needed into buf_, which goes to the Sink once it reaches its capacity or on Flush.
 * Callers of Write must therefore finish with Flush; WriteAll does so itself. Line views stay
 * valid only until the next Refill, so field text is copied out before another line is fetched.
 */
#include "platform/csv/csv.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/io/io.h"

namespace fen::csv {

// Allocated once and never freed, so the reference stays valid even while statics are destroyed at
// exit. The three sentinels below work the same way.
const Error& ErrBareQuote() {
  static const Error* err = new Error(NewError("bare \" in non-quoted-field"));
  return *err;
}
const Error& ErrQuote() {
  static const Error* err = new Error(NewError("extraneous or missing \" in quoted-field"));
  return *err;
}
const Error& ErrFieldCount() {
  static const Error* err = new Error(NewError("wrong number of fields"));
  return *err;
}
const Error& ErrInvalidDelim() {
  static const Error* err = new Error(NewError("csv: invalid field or comment delimiter"));
  return *err;
}

namespace {

// Byte length of the white-space rune (Go's unicode.IsSpace) at the front of s, or 0.
size_t LeadingSpaceLen(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(s[0]);
  if (c < 0x80) {
    return (c == ' ' || (c >= '\t' && c <= '\r')) ? 1 : 0;
  }
  // Decode one UTF-8 sequence of two or three bytes; every other white-space rune is in the
  // ranges U+0085..U+3000.
  char32_t r = 0;
  size_t n = 0;
  // For example, the bytes C2 A0 give r = (2 << 6) | 0x20 = 0xA0, a no-break space, and the result
  // is 2.
  if ((c & 0xE0) == 0xC0 && s.size() >= 2) {
    r = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
    n = 2;
    // Rejects a bad continuation byte and overlong forms, which are not valid UTF-8.
    if ((static_cast<unsigned char>(s[1]) & 0xC0) != 0x80 || r < 0x80) return 0;
  } else if ((c & 0xF0) == 0xE0 && s.size() >= 3) {
    unsigned char c1 = static_cast<unsigned char>(s[1]);
    unsigned char c2 = static_cast<unsigned char>(s[2]);
    if ((c1 & 0xC0) != 0x80 || (c2 & 0xC0) != 0x80) return 0;
    r = ((c & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    n = 3;
    if (r < 0x800) return 0;
  } else {
    // Four-byte sequences, stray continuation bytes and sequences cut off by the end of s are not
    // white space.
    return 0;
  }
  bool space = r == 0x85 || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
               r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
  return space ? n : 0;
}

// A delimiter is matched as a single byte, so it must be ASCII: a byte of 0x80 or more could match
// in the middle of a UTF-8 character. Zero is refused here, and Read tests for it separately as
// "no comment character".
bool ValidDelim(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u != 0 && c != '"' && c != '\r' && c != '\n' && u < 0x80;
}

// The cause goes in twice: in the record, which uses its text, and in the list of wrapped errors.
Error MakeParseError(int64_t start_line, int64_t line, int64_t column, const Error& cause) {
  return Error::Typed(ParseError{start_line, line, column, cause}, {cause});
}

}  // namespace

std::string ParseError::Error() const {
  // A wrong field count concerns the whole record, so no column is given.
  if (err.SameAs(ErrFieldCount())) {
    return "record on line " + std::to_string(line) + ": " + err.Message();
  }
  if (start_line != line) {
    return "record on line " + std::to_string(start_line) + "; parse error on line " +
           std::to_string(line) + ", column " + std::to_string(column) + ": " + err.Message();
  }
  return "parse error on line " + std::to_string(line) + ", column " + std::to_string(column) +
         ": " + err.Message();
}

Reader::Reader(std::string_view data, ReaderOptions options) : data_(data), options_(options) {}

Reader::Reader(ChunkSource source, ReaderOptions options)
    : source_(std::move(source)), options_(options) {}

// Erasing and appending move the bytes of pending_, so every view into it dies here, and data_ is
// set again on each path past the first check. With text held in memory there is no source and
// this returns false at once.
bool Reader::Refill() {
  if (!source_ || source_done_) return false;
  // The lines handed out before are finished with; only the unread rest is kept.
  pending_.erase(0, offset_);
  consumed_ += offset_;
  offset_ = 0;
  Result<std::string_view> piece = source_();
  if (!piece) {
    source_err_ = piece.error();
    source_done_ = true;
    // The unread rest stays available, so NextLine can still return a cut-off last line; Read
    // checks source_err_ afterwards.
    data_ = pending_;
    return false;
  }
  if (piece->empty()) {
    source_done_ = true;
    data_ = pending_;
    return false;
  }
  pending_.append(*piece);
  data_ = pending_;
  return true;
}

// Returns the next line without its ending, or false when no input is left. The search resumes
// where it stopped instead of rescanning: with offset_ 10 and 14 bytes in data_, scanned is 4, and
// after Refill has moved offset_ to 0 the search goes on from 4.
bool Reader::NextLine(Line* line) {
  size_t nl = std::string_view::npos;
  for (size_t from = offset_;;) {
    nl = data_.find('\n', from);
    if (nl != std::string_view::npos) break;
    const size_t scanned = data_.size() - offset_;  // bytes of this line looked at already
    if (!Refill()) break;
    from = scanned;  // Refill moved the line to the front
  }
  if (offset_ >= data_.size()) return false;
  std::string_view rest = data_.substr(offset_);
  // From here on nl is relative to the start of the line, as rest is.
  if (nl != std::string_view::npos) nl -= offset_;
  // Counts physical lines, including those Read skips, so that error positions match the input.
  ++num_line_;
  if (nl == std::string_view::npos) {
    offset_ = data_.size();
    // A carriage return just before the end of the input is dropped.
    if (!rest.empty() && rest.back() == '\r') rest.remove_suffix(1);
    *line = Line{rest, false};
    return true;
  }
  offset_ += nl + 1;
  std::string_view text = rest.substr(0, nl);
  const bool cr = !text.empty() && text.back() == '\r';
  // Only one carriage return is taken off; cr remembers it so that a quoted field can restore it.
  if (cr) text.remove_suffix(1);  // "\r\n" ends a record as "\n" does
  *line = Line{text, true, cr};
  return true;
}

std::pair<int64_t, int64_t> Reader::FieldPos(size_t field) const {
  if (field >= field_pos_.size()) return {0, 0};
  return field_pos_[field];
}

Result<bool> Reader::Read(Record* record) {
  const char comma = options_.comma;
  const char comment = options_.comment;
  if (!ValidDelim(comma) || comma == comment || (comment != 0 && !ValidDelim(comment))) {
    return Fail(ErrInvalidDelim());
  }

  // Skip empty lines and comment lines.
  Line line;
  for (;;) {
    if (!NextLine(&line)) {
      if (!source_err_.IsNil()) return Fail(source_err_);
      return false;
    }
    // Checked only where a record begins. Inside an open quoted field lines come straight from
    // NextLine, so one starting with the comment character is data there.
    if (comment != 0 && !line.text.empty() && line.text[0] == comment) continue;
    if (line.text.empty()) continue;
    break;
  }

  const int64_t rec_line = num_line_;
  size_t nfields = 0;
  // Reuses the strings already in *record to save allocations. The returned reference holds only
  // until the next call, which may grow the vector.
  auto new_field = [&]() -> std::string& {
    if (nfields == record->size()) record->emplace_back();
    std::string& f = (*record)[nfields++];
    f.clear();
    return f;
  };
  field_pos_.clear();

  std::string_view s = line.text;
  bool newline = line.newline;
  bool cr = line.cr;
  int64_t pos_line = num_line_;
  int64_t pos_col = 1;
  Error err;

  for (bool more = true; more;) {
    // Trimming comes before the quote test, so a quote after leading spaces still opens a quoted
    // field.
    if (options_.trim_leading_space) {
      size_t i = 0;
      while (size_t n = LeadingSpaceLen(s.substr(i))) i += n;
      s.remove_prefix(i);
      pos_col += static_cast<int64_t>(i);
    }
    if (s.empty() || s[0] != '"') {
      // Unquoted field.
      size_t i = s.find(comma);
      std::string_view field = i == std::string_view::npos ? s : s.substr(0, i);
      if (!options_.lazy_quotes) {
        size_t j = field.find('"');
        if (j != std::string_view::npos) {
          err = MakeParseError(rec_line, num_line_, pos_col + static_cast<int64_t>(j),
                               ErrBareQuote());
          break;
        }
      }
      new_field().assign(field);
      field_pos_.emplace_back(pos_line, pos_col);
      // No comma means the last field. After a trailing comma s is empty but the loop runs once
      // more, so "a," yields two fields, the second empty.
      if (i == std::string_view::npos) break;
      s.remove_prefix(i + 1);
      pos_col += static_cast<int64_t>(i) + 1;
      continue;
    }

    // Quoted field.
    const std::pair<int64_t, int64_t> start{pos_line, pos_col};
    s.remove_prefix(1);
    pos_col += 1;
    std::string& f = new_field();
    for (;;) {
      size_t i = s.find('"');
      if (i != std::string_view::npos) {
        f.append(s.substr(0, i));
        s.remove_prefix(i + 1);
        pos_col += static_cast<int64_t>(i) + 1;
        // Each quote found is judged by the byte after it. With "a""b",c the first pass appends a
        // and sees a doubled quote, the second appends b and sees the comma, so the field is a"b.
        if (!s.empty() && s[0] == '"') {  // "" is a quote
          f.push_back('"');
          s.remove_prefix(1);
          pos_col += 1;
        } else if (!s.empty() && s[0] == comma) {  // end of field
          s.remove_prefix(1);
          pos_col += 1;
          field_pos_.push_back(start);
          break;
        } else if (s.empty()) {  // end of line: end of record
          field_pos_.push_back(start);
          more = false;
          break;
        } else if (options_.lazy_quotes) {  // a bare quote
          f.push_back('"');
        } else {  // a quote followed by something else
          // pos_col is already past the quote, so one is subtracted to point at it: in "a"b the
          // column is 3.
          err = MakeParseError(rec_line, num_line_, pos_col - 1, ErrQuote());
          more = false;
          break;
        }
      } else if (!s.empty() || newline) {
        // The field goes on past this line, keeping the line break as written.
        f.append(s);
        if (newline) f.append(cr ? "\r\n" : "\n");
        pos_col += static_cast<int64_t>(s.size()) + (newline ? 1 : 0);
        Line next;
        // The text of s is already in f, which matters because NextLine may refill and invalidate
        // s.
        if (NextLine(&next)) {
          s = next.text;
          newline = next.newline;
          cr = next.cr;
          if (!s.empty() || newline) {
            ++pos_line;
            pos_col = 1;
          }
        } else {
          // Clearing both makes the next pass take the end-of-input branch below.
          s = {};
          newline = false;
        }
      } else {
        // The input ended inside the quotes.
        if (!options_.lazy_quotes) {
          err = MakeParseError(rec_line, pos_line, pos_col, ErrQuote());
        } else {
          // With lazy quotes the end of the input closes the field, and its text so far is kept.
          field_pos_.push_back(start);
        }
        more = false;
        break;
      }
    }
    if (!err.IsNil()) break;
  }
  // Drops strings left over from a longer earlier record. It comes before the error checks so that
  // a wrong field count still leaves exactly the fields that were read.
  record->resize(nfields);
  // A failed read ends the input early; that, not what the cut looks like, is the error.
  if (!source_err_.IsNil()) return Fail(source_err_);
  if (!err.IsNil()) return Fail(err);

  if (options_.fields_per_record > 0) {
    if (record->size() != static_cast<size_t>(options_.fields_per_record)) {
      return Fail(MakeParseError(rec_line, rec_line, 1, ErrFieldCount()));
    }
  } else if (options_.fields_per_record == 0) {
    // The first record fixes the count for the rest: after one with three fields, a record with
    // two fails above. A negative setting skips both branches.
    options_.fields_per_record = static_cast<int>(record->size());
  }
  return true;
}

// Each record gets a fresh vector because the previous one was moved into the result. On an error
// the records read so far are discarded.
Result<std::vector<Record>> Reader::ReadAll() {
  std::vector<Record> records;
  for (;;) {
    Record record;
    Result<bool> got = Read(&record);
    if (!got) return Fail(got.error());
    if (!*got) return records;
    records.push_back(std::move(record));
  }
}

// Records own their strings, so data need only last for this call.
Result<std::vector<Record>> ReadAll(std::string_view data, ReaderOptions options) {
  Reader reader(data, options);
  return reader.ReadAll();
}

// --- sinks ---

Status StringSink::Write(std::string_view data) {
  out_->append(data);
  return Ok();
}

namespace {
// The record writer buffers already; each chunk goes straight through.
Status WriteThrough(io::Writer w, std::string_view data) {
  w.Write(data);
  if (!w.ok()) return Fail(w.err());
  return Ok();
}
}  // namespace

Status FileSink::Write(std::string_view data) {
  return WriteThrough(io::Writer::ToFile(file_, 0), data);
}

Status FdSink::Write(std::string_view data) { return WriteThrough(io::Writer::ToFd(fd_, 0), data); }

// --- writer ---

Writer::Writer(Sink* sink, WriterOptions options, size_t buffer_size)
    : sink_(sink), options_(options), capacity_(buffer_size == 0 ? 1 : buffer_size) {
  // The capacity is a flush threshold, not a limit: one long field can grow buf_ past it.
  buf_.reserve(capacity_);
}

bool FieldNeedsQuotes(std::string_view field, char comma) {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == '\n' || c == '\r' || c == '"' || c == comma) return true;
  }
  // Quoting protects leading white space, since the reader trims only in front of the opening
  // quote.
  return LeadingSpaceLen(field) > 0;
}

// Line breaks are copied as they are, unlike in Writer::AppendField, which can rewrite them.
void AppendField(std::string* out, std::string_view field, char comma) {
  if (!FieldNeedsQuotes(field, comma)) {
    out->append(field);
    return;
  }
  out->push_back('"');
  for (char c : field) {
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

// Same tests as the free function, which reports what Writer does, so the two must change
// together.
bool Writer::FieldNeedsQuotes(std::string_view field) const {
  if (field.empty()) return false;
  if (field == "\\.") return true;
  for (char c : field) {
    if (c == '\n' || c == '\r' || c == '"' || c == options_.comma) return true;
  }
  return LeadingSpaceLen(field) > 0;
}

// Copies whole runs up to the next quote or line break, then handles that one character.
void Writer::AppendField(std::string_view field) {
  if (!FieldNeedsQuotes(field)) {
    buf_.append(field);
    return;
  }
  buf_.push_back('"');
  while (!field.empty()) {
    size_t i = field.find_first_of("\"\r\n");
    if (i == std::string_view::npos) i = field.size();
    buf_.append(field.substr(0, i));
    field.remove_prefix(i);
    if (field.empty()) break;
    switch (field[0]) {
      case '"':
        buf_.append("\"\"");
        break;
      case '\r':
        // With use_crlf a "\r\n" in the field loses its "\r" here and gets it back with the "\n"
        // below, so it is not written as "\r\r\n".
        if (!options_.use_crlf) buf_.push_back('\r');
        break;
      case '\n':
        if (options_.use_crlf) {
          buf_.append("\r\n");
        } else {
          buf_.push_back('\n');
        }
        break;
    }
    field.remove_prefix(1);
  }
  buf_.push_back('"');
}

Status Writer::MaybeFlush() {
  if (buf_.size() < capacity_) return Ok();
  return Flush();
}

// Shared by both span overloads of Write. A refused delimiter is returned but not stored in err_,
// so it does not block Flush. A record with no fields writes just a line end, which the reader
// skips.
template <class S>
Status Writer::WriteRecord(std::span<const S> record) {
  if (!err_.IsNil()) return Fail(err_);
  if (!ValidDelim(options_.comma)) return Fail(ErrInvalidDelim());
  if (record.size() == 1 && std::string_view(record[0]).empty()) {
    // The loop below then appends nothing for the empty field, leaving just the two quotes on the
    // line.
    buf_.append("\"\"");  // an empty line would be skipped when read back
  }
  for (size_t n = 0; n < record.size(); ++n) {
    if (n > 0) buf_.push_back(options_.comma);
    AppendField(std::string_view(record[n]));
    // Flushing between fields means a record can reach the sink in several pieces.
    if (auto st = MaybeFlush(); !st) return st;
  }
  if (options_.use_crlf) {
    buf_.append("\r\n");
  } else {
    buf_.push_back('\n');
  }
  return MaybeFlush();
}

Status Writer::Write(std::span<const std::string> record) { return WriteRecord(record); }

Status Writer::Write(std::span<const std::string_view> record) { return WriteRecord(record); }

// Stops at the first failure without flushing; earlier records may already have reached the sink.
Status Writer::WriteAll(std::span<const Record> records) {
  for (const Record& r : records) {
    if (auto st = Write(std::span<const std::string>(r)); !st) return st;
  }
  return Flush();
}

// Sends the whole buffer in one call. The sink gets a view of buf_, which is cleared afterwards,
// so it must copy whatever it keeps.
Status Writer::Flush() {
  if (!err_.IsNil()) return Fail(err_);
  if (buf_.empty()) return Ok();
  Status st = sink_->Write(buf_);
  if (!st) {
    // Once set, err_ stops later calls before the sink, so the bytes still in buf_ are not sent
    // again.
    err_ = st.error();
    return st;
  }
  buf_.clear();
  return Ok();
}

}  // namespace fen::csv
