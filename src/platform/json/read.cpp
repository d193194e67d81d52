// Reading JSON: a strict scanner with Go's syntax error texts, the generic Value tree,
// the stream Decoder, and Indent / Compact built on the same scanner.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/json/json.h"
#include "platform/json/reformat.h"
#include "platform/text/text.h"

namespace fen::json {

namespace {

// Nesting deeper than this is refused, so hostile input cannot exhaust memory or the
// stack of code that walks the tree.
constexpr size_t kMaxDepth = 10000;

inline bool IsSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Go's quoting of a byte in syntax errors: 'x', '"', '\'', '\n', '\x00'...
std::string QuoteChar(unsigned char c) {
  // The two quote characters are handled apart: within single quotes it is the single one that
  // needs the backslash, so swapping the outer quotes below would not be enough.
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  // The byte is taken as a code point, so 0xEF is reported as U+00EF, whatever UTF-8 sequence it
  // starts.
  AppendRune(&rune, c);
  std::string q = Quote(rune);
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

// Checks the grammar over a borrowed text, which must outlive it, and copies no token. Methods
// that return bool set err_ before they return false.
class Scanner {
 public:
  explicit Scanner(std::string_view src, size_t pos = 0) : src_(src), pos_(pos) {}

  size_t pos() const { return pos_; }
  bool AtEnd() const { return pos_ >= src_.size(); }
  char Peek() const { return src_[pos_]; }
  const Error& error() const { return err_; }

  void SkipSpace() {
    while (pos_ < src_.size() && IsSpaceByte(src_[pos_])) pos_++;
  }

  bool InvalidChar(size_t at, std::string_view context) {
    std::string msg = "invalid character ";
    msg += QuoteChar(static_cast<unsigned char>(src_[at]));
    msg += ' ';
    msg.append(context);
    err_ = Error::Typed(SyntaxError{std::move(msg), static_cast<int64_t>(at)});
    return false;
  }

  bool UnexpectedEnd() {
    err_ = Error::Typed(
        SyntaxError{"unexpected end of JSON input", static_cast<int64_t>(src_.size())});
    return false;
  }

  // Walks exactly one value from the current position, telling the sink about each
  // token. Leaves the position just after the value.
  template <class Sink>
  bool Walk(Sink& sink);

 private:
  bool ScanString(size_t* start);
  bool ScanNumber();
  bool ScanLiteral(std::string_view word);

  std::string_view src_;
  size_t pos_;
  Error err_;
};

// Checks a literal without decoding it. DecodeString relies on this: after success each escape is
// complete. UTF-8 is not checked here; decoding replaces what is invalid.
bool Scanner::ScanString(size_t* start) {
  *start = pos_;
  pos_++;  // opening quote
  while (true) {
    if (pos_ >= src_.size()) return UnexpectedEnd();
    unsigned char c = static_cast<unsigned char>(src_[pos_]);
    if (c == '"') {
      pos_++;
      return true;
    }
    if (c < 0x20) return InvalidChar(pos_, "in string literal");
    if (c != '\\') {
      // The run of plain bytes that follows, in one tight loop.
      const char* p = src_.data() + pos_ + 1;
      const char* end = src_.data() + src_.size();
      while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
      pos_ = static_cast<size_t>(p - src_.data());
      continue;
    }
    pos_++;
    if (pos_ >= src_.size()) return UnexpectedEnd();
    switch (src_[pos_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        pos_++;
        break;
      case 'u':
        pos_++;
        for (int i = 0; i < 4; i++, pos_++) {
          if (pos_ >= src_.size()) return UnexpectedEnd();
          char h = src_[pos_];
          bool hex = (h >= '0' && h <= '9') || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F');
          if (!hex) return InvalidChar(pos_, "in \\u hexadecimal character escape");
        }
        break;
      default:
        return InvalidChar(pos_, "in string escape code");
    }
  }
}

bool Scanner::ScanNumber() {
  // Gives false at the end of input too, which is why the code below tests for the end first: that
  // is UnexpectedEnd, while a wrong byte is InvalidChar.
  auto digit = [&](size_t at) { return at < src_.size() && src_[at] >= '0' && src_[at] <= '9'; };
  if (src_[pos_] == '-') {
    pos_++;
    if (pos_ >= src_.size()) return UnexpectedEnd();
    if (!digit(pos_)) return InvalidChar(pos_, "in numeric literal");
  }
  // A leading zero is the whole integer part. For 01 the scan succeeds after the 0, and the 1 is
  // then refused as text after the value.
  if (src_[pos_] == '0') {
    pos_++;
  } else {
    while (digit(pos_)) pos_++;
  }
  if (pos_ < src_.size() && src_[pos_] == '.') {
    pos_++;
    if (pos_ >= src_.size()) return UnexpectedEnd();
    if (!digit(pos_)) return InvalidChar(pos_, "after decimal point in numeric literal");
    while (digit(pos_)) pos_++;
  }
  if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
    pos_++;
    if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) pos_++;
    if (pos_ >= src_.size()) return UnexpectedEnd();
    if (!digit(pos_)) return InvalidChar(pos_, "in exponent of numeric literal");
    while (digit(pos_)) pos_++;
  }
  return true;
}

bool Scanner::ScanLiteral(std::string_view word) {
  pos_++;  // the first letter was checked by the caller
  for (size_t i = 1; i < word.size(); i++, pos_++) {
    if (pos_ >= src_.size()) return UnexpectedEnd();
    if (src_[pos_] != word[i]) {
      std::string context = "in literal ";
      context.append(word);
      context += " (expecting '";
      context += word[i];
      context += "')";
      return InvalidChar(pos_, context);
    }
  }
  return true;
}

// A state machine with its own stack instead of recursion, so nesting uses no call stack here.
// kValue and kAfter skip white space themselves, while kKey expects that done. The sink gets
// slices of the source, and by the time of an error it may already have received part of the
// value, so callers must discard its output.
template <class Sink>
bool Scanner::Walk(Sink& sink) {
  enum class State { kValue, kKey, kAfter };
  std::vector<bool> stack;  // true: object, false: array
  State state = State::kValue;
  while (true) {
    switch (state) {
      case State::kValue: {
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        char c = Peek();
        if (c == '{' || c == '[') {
          // Tested before the push: 10000 containers may be open, and the next bracket is refused
          // at its own offset.
          if (stack.size() >= kMaxDepth) return InvalidChar(pos_, "exceeded max depth");
          const bool object = c == '{';
          pos_++;
          stack.push_back(object);
          if (object) {
            sink.BeginObject();
          } else {
            sink.BeginArray();
          }
          SkipSpace();
          if (AtEnd()) return UnexpectedEnd();
          // An immediate close is accepted only here, right after the opening bracket. After a
          // comma the next state demands a value or key, so [1,] fails at the closing bracket.
          if (Peek() == (object ? '}' : ']')) {
            pos_++;
            stack.pop_back();
            if (object) {
              sink.EndObject();
            } else {
              sink.EndArray();
            }
            state = State::kAfter;
          } else {
            state = object ? State::kKey : State::kValue;
          }
          continue;
        }
        size_t start = pos_;
        if (c == '"') {
          if (!ScanString(&start)) return false;
          sink.String(src_.substr(start, pos_ - start));
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!ScanNumber()) return false;
          sink.Number(src_.substr(start, pos_ - start));
        } else if (c == 't' || c == 'f' || c == 'n') {
          if (!ScanLiteral(c == 't' ? "true" : c == 'f' ? "false" : "null")) return false;
          sink.Literal(src_.substr(start, pos_ - start));
        } else {
          return InvalidChar(pos_, "looking for beginning of value");
        }
        state = State::kAfter;
        continue;
      }
      case State::kKey: {
        // White space is already skipped and input remains.
        if (Peek() != '"') return InvalidChar(pos_, "looking for beginning of object key string");
        size_t start;
        if (!ScanString(&start)) return false;
        sink.Key(src_.substr(start, pos_ - start));
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        if (Peek() != ':') return InvalidChar(pos_, "after object key");
        pos_++;
        state = State::kValue;
        continue;
      }
      case State::kAfter: {
        // The outermost value is complete. What follows it is left unread, since Parse refuses
        // more text while Decoder reads it as the next value.
        if (stack.empty()) return true;
        SkipSpace();
        if (AtEnd()) return UnexpectedEnd();
        char c = Peek();
        if (stack.back()) {
          if (c == ',') {
            pos_++;
            sink.Comma();
            SkipSpace();
            if (AtEnd()) return UnexpectedEnd();
            state = State::kKey;
          } else if (c == '}') {
            pos_++;
            // The state stays kAfter, so the next turn looks for a comma or a close in the
            // enclosing container, or returns if there is none.
            stack.pop_back();
            sink.EndObject();
          } else {
            return InvalidChar(pos_, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            pos_++;
            sink.Comma();
            state = State::kValue;
          } else if (c == ']') {
            pos_++;
            stack.pop_back();
            sink.EndArray();
          } else {
            return InvalidChar(pos_, "after array element");
          }
        }
        continue;
      }
    }
  }
}

inline int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// Needs at least four hex digits at the start of s. Each adds four bits: 00e9 gives 0xE9.
char32_t ReadU4(std::string_view s) {
  char32_t r = 0;
  for (int i = 0; i < 4; i++) r = (r << 4) | static_cast<char32_t>(HexVal(s[i]));
  return r;
}

// Decodes a scanned string literal (quotes included). Invalid UTF-8 and lone surrogate
// escapes become U+FFFD.
void DecodeString(std::string_view lit, std::string* out) {
  std::string_view s = lit.substr(1, lit.size() - 2);
  out->clear();
  // With nothing to change, one copy will do. A literal with invalid UTF-8 must take the loop even
  // without a backslash.
  if (s.find('\\') == std::string_view::npos && ValidUTF8(s)) {
    out->assign(s);
    return;
  }
  out->reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // The next byte exists, because ScanString does not accept a literal that ends in the middle
      // of an escape.
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          char32_t r = ReadU4(s.substr(i));
          i += 4;
          if (r >= 0xD800 && r < 0xDC00) {
            // A high surrogate pairs with a following \u low surrogate.
            if (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              char32_t lo = ReadU4(s.substr(i + 2));
              if (lo >= 0xDC00 && lo < 0xE000) {
                r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
                i += 6;
                AppendRune(out, r);
                break;
              }
            }
            r = kRuneError;
          } else if (r >= 0xDC00 && r < 0xE000) {
            r = kRuneError;
          }
          AppendRune(out, r);
          break;
        }
        default:  // '"', '\\', '/'
          out->push_back(e);
          break;
      }
      continue;
    }
    if (c < 0x80) {
      // A run of ASCII bytes without escapes is appended at once.
      size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80 && s[j] != '\\') ++j;
      out->append(s.data() + i, j - i);
      i = j;
      continue;
    }
    int size;
    char32_t r = DecodeRune(s.substr(i), &size);
    // Size 1 tells an invalid byte from a U+FFFD that is really in the text, which takes three
    // bytes and is copied like other characters.
    if (r == kRuneError && size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out->append(s.data() + i, static_cast<size_t>(size));
    }
    i += static_cast<size_t>(size);
  }
}

// Keeps the first position and the last value of each repeated key.
void DedupeMembers(std::vector<std::pair<std::string, Value>>* members) {
  auto& m = *members;
  const size_t n = m.size();
  if (n < 2) return;
  // first[i] is the index of the earliest member with the key of member i, so first[i] == i marks
  // the members that stay. For keys a, b, a it is 0, 1, 0.
  std::vector<size_t> first(n);
  bool dup = false;
  if (n <= 8) {
    for (size_t i = 0; i < n; i++) {
      first[i] = i;
      for (size_t j = 0; j < i; j++) {
        if (m[j].first == m[i].first) {
          first[i] = j;
          dup = true;
          break;
        }
      }
    }
  } else {
    // The map's keys are views into the member strings, so no member may move while it exists; it
    // goes out of scope before the moves below.
    std::unordered_map<std::string_view, size_t> seen;
    seen.reserve(n);
    for (size_t i = 0; i < n; i++) {
      auto [it, inserted] = seen.emplace(m[i].first, i);
      first[i] = it->second;
      if (!inserted) dup = true;
    }
  }
  if (!dup) return;
  // Going upwards makes the last value win when a key occurs more than twice. The keys stay where
  // they are.
  for (size_t i = 0; i < n; i++) {
    if (first[i] != i) m[first[i]].second = std::move(m[i].second);
  }
  size_t w = 0;
  for (size_t i = 0; i < n; i++) {
    if (first[i] != i) continue;
    // Closes the gaps in order. w never passes i, so no member still to be read is overwritten;
    // the test avoids moving one onto itself.
    if (w != i) m[w] = std::move(m[i]);
    w++;
  }
  m.resize(w);
}

// Builds the tree in place from the scanner's tokens. stack_ points to the open containers,
// outermost first, and each new value is created inside the last one.
class ValueSink {
 public:
  explicit ValueSink(Value* root) : root_(root) {}

  void BeginObject() { Open(Value::Kind::kObject); }
  void BeginArray() { Open(Value::Kind::kArray); }
  void EndObject() {
    // Repeats are resolved once, when the members are complete. Containers nested in this object
    // are already closed, so no pointer on the stack refers to what is moved.
    DedupeMembers(&stack_.back()->members);
    stack_.pop_back();
  }
  void EndArray() { stack_.pop_back(); }
  // key_ waits for the next Place(), which takes it. A nested object cannot overwrite it, since
  // opening that object has already used it.
  void Key(std::string_view lit) { DecodeString(lit, &key_); }
  void Comma() {}
  void String(std::string_view lit) {
    Value* v = Place();
    v->kind = Value::Kind::kString;
    DecodeString(lit, &v->text);
  }
  void Number(std::string_view lit) {
    Value* v = Place();
    v->kind = Value::Kind::kNumber;
    v->text.assign(lit);
  }
  void Literal(std::string_view lit) {
    Value* v = Place();
    if (lit[0] == 'n') {
      v->kind = Value::Kind::kNull;
    } else {
      v->kind = Value::Kind::kBool;
      v->b = lit[0] == 't';
    }
  }

 private:
  // The slot for the next value. Only the innermost container grows, so the pointers on
  // the stack stay valid.
  Value* Place() {
    if (stack_.empty()) return root_;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::kArray) return &top->items.emplace_back();
    // The moved-from key_ is cleared by DecodeString before the next key is written to it.
    return &top->members.emplace_back(std::move(key_), Value()).second;
  }
  void Open(Value::Kind kind) {
    Value* v = Place();
    v->kind = kind;
    stack_.push_back(v);
  }

  Value* root_;
  std::vector<Value*> stack_;
  std::string key_;
};

// Copies tokens to out_ with new white space. The options are held by reference and must outlive
// the sink. Starting depth_ at base_depth lets a value be laid out as part of an enclosing text.
class ReformatSink {
 public:
  ReformatSink(const internal::ReformatOptions& o, std::string* out)
      : o_(o), out_(*out), depth_(o.base_depth) {}

  void BeginObject() { Open('{'); }
  void BeginArray() { Open('['); }
  void EndObject() { Close('}'); }
  void EndArray() { Close(']'); }
  void Key(std::string_view lit) {
    Token(lit);
    out_.push_back(':');
    if (o_.indenting) out_.push_back(' ');
  }
  void Comma() {
    out_.push_back(',');
    Newline();
  }
  void String(std::string_view lit) { Token(lit); }
  void Number(std::string_view lit) { Token(lit); }
  void Literal(std::string_view lit) { Token(lit); }

 private:
  void Newline() {
    if (!o_.indenting) return;
    out_.push_back('\n');
    out_.append(o_.prefix);
    for (size_t i = 0; i < depth_; i++) out_.append(o_.indent);
  }
  // The line break after '{' or '[' waits for the first element, so that empty
  // containers stay "{}" and "[]".
  void Pending() {
    if (!need_indent_) return;
    need_indent_ = false;
    depth_++;
    Newline();
  }
  void Open(char c) {
    // The new container may itself be the first element of its parent, whose line break is then
    // due before this bracket.
    Pending();
    out_.push_back(c);
    need_indent_ = true;
  }
  void Close(char c) {
    // Still set means that no element came: depth_ was not raised, so there is neither a level to
    // drop nor a line to break.
    if (need_indent_) {
      need_indent_ = false;
    } else {
      depth_--;
      Newline();
    }
    out_.push_back(c);
  }
  void Token(std::string_view lit) {
    Pending();
    if (!o_.escape) {
      out_.append(lit);
      return;
    }
    size_t start = 0;
    for (size_t i = 0; i < lit.size(); i++) {
      unsigned char c = static_cast<unsigned char>(lit[i]);
      if (c == '<' || c == '>' || c == '&') {
        out_.append(lit.data() + start, i - start);
        out_.append(c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026");
        start = i + 1;
      } else if (c == 0xE2 && i + 2 < lit.size() &&
                 static_cast<unsigned char>(lit[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(lit[i + 2]) & ~1u) == 0xA8) {
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8, so masking the lowest bit of the
        // third byte matches both.
        out_.append(lit.data() + start, i - start);
        out_.append(static_cast<unsigned char>(lit[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        start = i + 3;
        i += 2;
      }
    }
    out_.append(lit.data() + start, lit.size() - start);
  }

  const internal::ReformatOptions& o_;
  std::string& out_;
  size_t depth_;
  bool need_indent_ = false;
};

}  // namespace

namespace internal {

// Appends to out while it scans, so after a failure out can hold a partial text. Indent and
// Compact return the error instead and drop it.
Status Reformat(std::string_view src, const ReformatOptions& options, std::string* out) {
  Scanner scan(src);
  ReformatSink sink(options, out);
  if (!scan.Walk(sink)) return Fail(scan.error());
  size_t end = scan.pos();
  scan.SkipSpace();
  if (!scan.AtEnd()) {
    scan.InvalidChar(scan.pos(), "after top-level value");
    return Fail(scan.error());
  }
  // end was taken before the white space was skipped, so what is appended is exactly that space.
  if (options.keep_trailing_space) out->append(src.substr(end));
  return Ok();
}

}  // namespace internal

Value::Value() = default;
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;

// Searches from the back, so that a tree built by hand with a repeated key gives its last value,
// as a parsed one does.
const Value* Value::Find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

Result<Value> Parse(std::string_view text) {
  Value root;
  Scanner scan(text);
  ValueSink sink(&root);
  if (!scan.Walk(sink)) return Fail(scan.error());
  scan.SkipSpace();
  if (!scan.AtEnd()) {
    scan.InvalidChar(scan.pos(), "after top-level value");
    return Fail(scan.error());
  }
  return root;
}

Result<std::optional<Value>> Decoder::Next() {
  // The scanner gets the whole text and a start, not the rest of it, so error offsets count from
  // the beginning of the stream.
  Scanner scan(text_, pos_);
  scan.SkipSpace();
  if (scan.AtEnd()) return std::optional<Value>();
  Value v;
  ValueSink sink(&v);
  // On an error the position stays where it was, so every later call reports it again.
  if (!scan.Walk(sink)) return Fail(scan.error());
  pos_ = scan.pos();
  return std::optional<Value>(std::move(v));
}

Result<std::string> Indent(std::string_view src, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(src.size() + src.size() / 2);
  internal::ReformatOptions o;
  o.indenting = true;
  o.prefix = prefix;
  o.indent = indent;
  o.keep_trailing_space = true;
  if (Status st = internal::Reformat(src, o, &out); !st) return Fail(st.error());
  return out;
}

Result<std::string> Compact(std::string_view src) {
  std::string out;
  out.reserve(src.size());
  internal::ReformatOptions o;
  if (Status st = internal::Reformat(src, o, &out); !st) return Fail(st.error());
  return out;
}

// Recurses once per level. A parsed tree has at most kMaxDepth nested containers; one built by
// hand has no such limit.
void WriteValue(Writer& w, const Value& v) {
  switch (v.kind) {
    case Value::Kind::kNull:
      w.Null();
      return;
    case Value::Kind::kBool:
      w.Bool(v.b);
      return;
    case Value::Kind::kNumber:
      w.Raw(v.text);  // checked: a number text that is not JSON makes the writer fail
      return;
    case Value::Kind::kString:
      w.String(v.text);
      return;
    case Value::Kind::kArray:
      w.BeginArray();
      for (const Value& e : v.items) WriteValue(w, e);
      w.EndArray();
      return;
    case Value::Kind::kObject:
      w.BeginObject();
      for (const auto& [k, e] : v.members) {
        w.Key(k);
        WriteValue(w, e);
      }
      w.EndObject();
      return;
  }
}

}  // namespace fen::json
