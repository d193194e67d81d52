// The JSON writer: Go's encoding/json string, number and indentation rules.

#include "platform/json/json.h"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "platform/json/reformat.h"
#include "platform/text/text.h"

namespace fen::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes below 0x80 that go out as they stand; '<', '>' and '&' only without HTML escaping.
struct SafeTable {
  bool plain[128];
  bool html[128];
  constexpr SafeTable() : plain(), html() {
    for (int c = 0; c < 128; c++) {
      bool ok = c >= 0x20 && c != '"' && c != '\\';
      plain[c] = ok;
      html[c] = ok && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

// Appends nothing when it fails, so a caller can put something else in the number's place.
bool AppendGoFloat(std::string* out, double f, int bits, Error* err) {
  if (std::isnan(f) || std::isinf(f)) {
    *err = Error::New("json: unsupported value: " + fen::FormatFloat(f, 'g', -1, bits));
    return false;
  }
  const double abs = std::fabs(f);
  char fmt = 'f';
  // Zero is below the lower bound but must stay in plain form, so it is left out of the test.
  if (abs != 0) {
    if (bits == 32) {
      float a = static_cast<float>(abs);
      // The bounds are compared as floats, so that a 32-bit value is judged at its own precision.
      if (a < 1e-6f || a >= 1e21f) fmt = 'e';
    } else if (abs < 1e-6 || abs >= 1e21) {
      fmt = 'e';
    }
  }
  const size_t start = out->size();
  AppendFloat(out, f, fmt, -1, bits == 32 ? 32 : 64);
  if (fmt == 'e') {
    // "e-07" is written "e-7".
    size_t n = out->size();
    // Only a padded one-digit exponent is shortened: "1e-07" becomes "1e-7", while "1e-10" has a 1
    // in that place and stays. The length check keeps the test within the text appended just now.
    if (n - start >= 4 && (*out)[n - 4] == 'e' && (*out)[n - 3] == '-' && (*out)[n - 2] == '0') {
      (*out)[n - 2] = (*out)[n - 1];
      out->pop_back();
    }
  }
  return true;
}

}  // namespace

// Copies s in runs: start marks the first byte not yet written, and i moves ahead over bytes that
// need no escape. Each escape first writes the pending run, then its own text, and sets start
// behind the escaped bytes.
void AppendQuotedString(std::string* out, std::string_view s, bool escape_html) {
  const bool* safe = escape_html ? kSafe.html : kSafe.plain;
  out->reserve(out->size() + s.size() + 2);
  out->push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (safe[b]) {
        i++;
        continue;
      }
      out->append(s.data() + start, i - start);
      switch (b) {
        case '\\':
        case '"':
          out->push_back('\\');
          out->push_back(static_cast<char>(b));
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
          break;
      }
      i++;
      start = i;
      continue;
    }
    int size;
    char32_t r = DecodeRune(s.substr(i), &size);
    // The size tells a broken byte from a real U+FFFD, which takes three bytes in UTF-8 and is
    // copied as it is. Only one byte is skipped, so decoding resumes at the very next one.
    if (r == kRuneError && size == 1) {
      out->append(s.data() + start, i - start);
      out->append("\\ufffd");
      i++;
      start = i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      // Valid JSON, but not valid JavaScript: always escaped.
      out->append(s.data() + start, i - start);
      out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
      i += static_cast<size_t>(size);
      start = i;
      continue;
    }
    i += static_cast<size_t>(size);
  }
  out->append(s.data() + start, s.size() - start);
  out->push_back('"');
}

std::string QuoteString(std::string_view s, bool escape_html) {
  std::string out;
  AppendQuotedString(&out, s, escape_html);
  return out;
}

Result<std::string> FormatFloat(double f, int bits) {
  std::string out;
  Error err;
  if (!AppendGoFloat(&out, f, bits, &err)) return Fail(err);
  return out;
}

Writer::Writer(std::string* out, WriteOptions options)
    : out_(out),
      options_(std::move(options)),
      indenting_(!options_.indent.empty() || !options_.prefix.empty()) {}

Status Writer::status() const {
  // A recorded error comes before the structural checks, so the caller sees the first cause and
  // not what followed from it.
  if (error_) return Fail(error_);
  if (roots_ == 0) return Fail("json: no value written");
  if (!stack_.empty()) return Fail(Sprintf("json: %d container(s) left open", stack_.size()));
  return Ok();
}

void Writer::Newline(size_t depth) {
  out_->push_back('\n');
  out_->append(options_.prefix);
  for (size_t i = 0; i < depth; i++) out_->append(options_.indent);
}

// Called ahead of each value to write the separator its place needs. Inside an object, BeginKey
// has already written the comma and line break, so only the pending key is used up here. Errors
// are recorded but do not stop the output.
void Writer::BeforeValue() {
  if (stack_.empty()) {
    if (++roots_ == 2 && !error_) error_ = Error::New("json: more than one top-level value");
    return;
  }
  Level& top = stack_.back();
  if (top.object) {
    if (!after_key_) {
      if (!error_) error_ = Error::New("json: a value inside an object needs a key first");
      return;
    }
    after_key_ = false;
    return;
  }
  if (!top.empty) out_->push_back(',');
  // The open array is already on the stack, so its size is the depth of the elements.
  if (indenting_) Newline(stack_.size());
  top.empty = false;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_->push_back('{');
  // Pushed only after BeforeValue, which has to see the enclosing container. The level starts as
  // an object and empty.
  stack_.push_back({true, true});
  return *this;
}

Writer& Writer::EndObject() {
  // A mismatched end writes nothing and leaves the stack alone, so the container that is really
  // open can still be closed.
  if (stack_.empty() || !stack_.back().object) {
    if (!error_) error_ = Error::New("json: EndObject without a matching BeginObject");
    return *this;
  }
  if (after_key_) {
    // Keep the output well formed: the dangling key gets null.
    if (!error_) error_ = Error::New("json: a key has no value");
    out_->append("null");
    after_key_ = false;
  }
  bool empty = stack_.back().empty;
  // Popped before the line break, so the brace lines up with the line that opened the object. An
  // empty object gets no break and stays "{}".
  stack_.pop_back();
  if (!empty && indenting_) Newline(stack_.size());
  out_->push_back('}');
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_->push_back('[');
  stack_.push_back({false, true});
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty() || stack_.back().object) {
    if (!error_) error_ = Error::New("json: EndArray without a matching BeginArray");
    return *this;
  }
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indenting_) Newline(stack_.size());
  out_->push_back(']');
  return *this;
}

bool Writer::BeginKey() {
  if (stack_.empty() || !stack_.back().object) {
    if (!error_) error_ = Error::New("json: Key outside an object");
    return false;
  }
  // The earlier key still waits for its value. It gets null, so that the comma and the new key
  // below follow a complete member.
  if (after_key_) {
    if (!error_) error_ = Error::New("json: a key has no value");
    out_->append("null");
  }
  Level& top = stack_.back();
  if (!top.empty) out_->push_back(',');
  if (indenting_) Newline(stack_.size());
  top.empty = false;
  return true;
}

void Writer::EndKey() {
  out_->push_back(':');
  if (indenting_) out_->push_back(' ');
  after_key_ = true;
}

Writer& Writer::Key(std::string_view key) {
  if (!BeginKey()) return *this;
  AppendQuotedString(out_, key, options_.escape_html);
  EndKey();
  return *this;
}

// The text goes out unchanged, so the caller must pass it with its quotes and escapes in place.
Writer& Writer::QuotedKey(std::string_view quoted) {
  if (!BeginKey()) return *this;
  out_->append(quoted);
  EndKey();
  return *this;
}

Writer& Writer::String(std::string_view value) {
  BeforeValue();
  AppendQuotedString(out_, value, options_.escape_html);
  return *this;
}

Writer& Writer::QuotedString(std::string_view quoted) {
  BeforeValue();
  out_->append(quoted);
  return *this;
}

Writer& Writer::Int(int64_t value) {
  BeforeValue();
  // The longest int64, the minimum, takes 20 characters with its sign, so to_chars cannot run out
  // of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_->append(buf, r.ptr);
  return *this;
}

Writer& Writer::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_->append(buf, r.ptr);
  return *this;
}

Writer& Writer::Float(double value) {
  BeforeValue();
  Error err;
  // NaN and the infinities have no JSON form. The error is kept for status, and null fills the
  // place so the text stays well formed.
  if (!AppendGoFloat(out_, value, 64, &err)) {
    if (!error_) error_ = err;
    out_->append("null");
  }
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_->append(value ? "true" : "false");
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_->append("null");
  return *this;
}

Writer& Writer::Raw(std::string_view encoded) {
  BeforeValue();
  // Taken after BeforeValue, so cutting back to it on failure keeps the comma and indentation
  // already written.
  const size_t start = out_->size();
  internal::ReformatOptions ro;
  ro.indenting = indenting_;
  ro.prefix = options_.prefix;
  ro.indent = options_.indent;
  ro.escape = options_.escape_html;
  // Nested lines of the raw value are indented from the current depth, as if they had been written
  // through this writer.
  ro.base_depth = stack_.size();
  Status st = internal::Reformat(encoded, ro, out_);
  if (!st) {
    // Removes whatever part was written before the failure, so null stands alone as the value.
    out_->resize(start);
    out_->append("null");
    if (!error_) error_ = Errorf("json: invalid raw value: %w", st.error());
  }
  return *this;
}

}  // namespace fen::json
