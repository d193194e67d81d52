// JSON writing with Go's encoding/json rules, and reading.
//
// Writing: Writer appends to a string. Keys come out in the order given; compact by
// default, or indented (each element on its own line, prefix + indent per level, empty
// objects and arrays as "{}" and "[]"). Strings escape '"', '\\', control characters
// (\n \r \t as such, others \u00XX), U+2028 and U+2029, and '<' '>' '&' as \u003c \u003e
// \u0026 unless escape_html is off; invalid UTF-8 becomes U+FFFD. Floats use Go's form
// (shortest round trip; exponent form below 1e-6 or from 1e21, "1e-07" written "1e-7");
// NaN and infinities make the writer fail ("json: unsupported value: NaN").
//
// Reading: Parse gives a generic ordered tree whose numbers keep their decimal text;
// Decoder reads a stream of whole values one after another (a catalog file), reporting
// the byte offset of a syntax error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace fen::json {

struct WriteOptions {
  bool escape_html = true;
  std::string prefix;  // written after every newline of indented output
  std::string indent;  // empty: compact
};

class Writer {
 public:
  explicit Writer(std::string* out, WriteOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view value);
  Writer& Int(int64_t value);
  Writer& Uint(uint64_t value);
  Writer& Float(double value);  // NaN / Inf: the writer fails, and writes "null" in its place
  Writer& Bool(bool value);
  Writer& Null();
  // A value already encoded as JSON (compact); it is re-indented when the writer indents.
  Writer& Raw(std::string_view encoded);
  // A key already quoted with this writer's escaping (QuoteString(key, options().escape_html)),
  // for writers of many objects with the same keys.
  Writer& QuotedKey(std::string_view quoted);
  // A string value already quoted the same way (QuoteString(text, options().escape_html)).
  Writer& QuotedString(std::string_view quoted);
  const WriteOptions& options() const { return options_; }
  // Makes room for more bytes of output.
  void Reserve(size_t more) { out_->reserve(out_->size() + more); }
  size_t Size() const { return out_->size(); }

  // The first failure met so far, if any.
  const Error& error() const { return error_; }
  // The outcome of the whole text: the first failure; else success only when exactly one
  // complete value was written ("json: no value written", "json: N container(s) left
  // open", "json: more than one top-level value").
  Status status() const;

 private:
  void BeforeValue();
  bool BeginKey();
  void EndKey();
  void Newline(size_t depth);
  std::string* out_;
  WriteOptions options_;
  bool indenting_ = false;
  struct Level {
    bool object;
    bool empty;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  int64_t roots_ = 0;  // values begun outside every container
  Error error_;
};

// The JSON string literal of s, with the quotes.
std::string QuoteString(std::string_view s, bool escape_html = true);
void AppendQuotedString(std::string* out, std::string_view s, bool escape_html = true);
// Go's encoding/json text of a float; fails for NaN and infinities.
Result<std::string> FormatFloat(double f, int bits = 64);
// Re-indents compact or indented JSON text as Go's json.Indent does.
Result<std::string> Indent(std::string_view src, std::string_view prefix, std::string_view indent);
// Compacts JSON text as Go's json.Compact does.
Result<std::string> Compact(std::string_view src);

// A decoded JSON value. Objects keep their keys in document order; numbers keep the
// decimal text they were written with (Go's json.Number).
struct Value {
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };
  Kind kind = Kind::kNull;
  bool b = false;
  std::string text;  // kNumber: the literal; kString: the decoded text
  std::vector<Value> items;                          // kArray
  std::vector<std::pair<std::string, Value>> members;  // kObject (a repeated key keeps the last)

  // Defined where Value is complete: the members vector names Value while it is not, which
  // clang refuses in implicitly defined members.
  Value();
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();

  bool IsNull() const { return kind == Kind::kNull; }
  const Value* Find(std::string_view key) const;  // object member, or nullptr
};

// A syntax error with the byte offset (from 0) at which it was found.
struct SyntaxError {
  std::string msg;
  int64_t offset = 0;
  std::string Error() const { return msg; }
};

// Parses exactly one value (white space around it allowed).
Result<Value> Parse(std::string_view text);

// Reads values one after another from text ("{...}\n{...}\n").
class Decoder {
 public:
  explicit Decoder(std::string_view text) : text_(text) {}
  // The next value, std::nullopt at the end of input, or a SyntaxError.
  Result<std::optional<Value>> Next();
  // Byte offset just after the last value read.
  int64_t InputOffset() const { return static_cast<int64_t>(pos_); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Writes a decoded value (numbers as their text).
void WriteValue(Writer& w, const Value& v);

}  // namespace fen::json
