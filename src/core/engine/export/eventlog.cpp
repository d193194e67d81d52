/*
 * Reads an event log of one JSON object per line and returns its entries or writes them as Arrow,
 * Parquet, CSV or JSON lines. lineScanner cuts the file into lines, decodeEntry fills an
 * EventLogEntry from a line, and logSource joins the two and applies the predicate. The tabular
 * outputs share textCells and one column list, so their cells agree. A missing log counts as an
 * empty one. Entries and lines are read into reused storage, so a caller must use or move them
 * before asking for the next.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/engine/export/arrowexport/arrowexport.h"
#include "core/engine/export/export.h"
#include "platform/arrow/builder.h"
#include "platform/arrow/ipc.h"
#include "platform/csv/csv.h"
#include "platform/text/text.h"

namespace fen::exports {

namespace {

constexpr size_t kStartBuffer = 64 * 1024;
// The limit includes the newline: a full buffer of this size without one is an error, so the
// longest line is one byte shorter.
constexpr size_t kMaxLine = 4 * 1024 * 1024;
// Entries per Arrow or Parquet batch at most.
constexpr int64_t kBatchEntries = 65536;

// Reads a file line by line: a 64 KiB buffer that grows to 4 MiB, the longest line taken;
// lines come without their "\n" and a "\r" before it.
class lineScanner {
 public:
  // The descriptor is borrowed: the scanner does not close it, so its owner must stay alive while
  // lines are read.
  explicit lineScanner(int fd) : fd_(fd) { buf_.resize(kStartBuffer); }

  // The next line, false at the end or after an error (then err()).
  bool Next(std::string_view* line) {
    // Each pass searches the unread bytes for a newline and reads more only when there is none.
    // The view handed out points into buf_, and the next call may move or overwrite those bytes.
    for (;;) {
      const char* base = buf_.data();
      const void* nl = std::memchr(base + start_, '\n', end_ - start_);
      if (nl != nullptr) {
        size_t at = static_cast<size_t>(static_cast<const char*>(nl) - base);
        *line = Trim(std::string_view(base + start_, at - start_));
        start_ = at + 1;
        return true;
      }
      // A last line without a newline is still returned; setting start_ to end_ makes the
      // following call report the end.
      if (eof_) {
        if (start_ == end_) return false;
        *line = Trim(std::string_view(base + start_, end_ - start_));
        start_ = end_;
        return true;
      }
      // Moves the unfinished line to the front to make room. With start_ 60000 and end_ 65536,
      // 5536 bytes move and 60000 become free.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      // After the move above, a full buffer means that one line fills all of it, so only then does
      // it double.
      if (end_ == buf_.size()) {
        if (buf_.size() >= kMaxLine) {
          err_ = NewError("bufio.Scanner: token too long");
          return false;
        }
        buf_.resize(std::min(kMaxLine, buf_.size() * 2));
      }
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0) {
        // A signal interrupted the read before any data came, so it is simply tried again.
        if (errno == EINTR) continue;
        err_ = NewError(Sprintf("read: %s", std::strerror(errno)));
        return false;
      }
      if (n == 0) {
        // Not a return yet: the next pass must still hand out bytes left after the last newline.
        eof_ = true;
      } else {
        end_ += static_cast<size_t>(n);
      }
    }
  }
  const Error& err() const { return err_; }

 private:
  static std::string_view Trim(std::string_view s) {
    // Removes one "\r" at most, so a line ending in two keeps the first.
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }
  int fd_;
  std::string buf_;
  // buf_[start_, end_) holds the bytes read but not yet returned; start_ never passes end_.
  size_t start_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
  Error err_;
};

// A file descriptor closed on every way out.
class fileHandle {
 public:
  fileHandle() = default;
  ~fileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the system had given its
  // number to another file.
  fileHandle(const fileHandle&) = delete;
  fileHandle& operator=(const fileHandle&) = delete;
  // False with missing set when the file does not exist; false with err for another failure.
  bool Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ >= 0) return true;
    // ENOENT is kept apart from other failures because logSource and the JSON lines copy treat a
    // missing log as empty.
    missing_ = errno == ENOENT;
    err_ = NewError(Sprintf("open %s: %s", path, std::strerror(errno)));
    return false;
  }
  int fd() const { return fd_; }
  bool missing() const { return missing_; }
  const Error& err() const { return err_; }

 private:
  int fd_ = -1;
  bool missing_ = false;
  Error err_;
};

// A null leaves *out untouched, which after clearEntry means an empty text. The error texts follow
// the wording of Go's encoding/json.
Status stringMember(const json::Value& v, std::string_view key, std::string* out) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      return Ok();
    case json::Value::Kind::kString:
      *out = v.text;
      return Ok();
    default:
      return Fail(Sprintf("json: cannot unmarshal %s into Go struct field EventLogEntry.%s of type string",
                          v.kind == json::Value::Kind::kNumber ? "number" : "value", key));
  }
}

// Parses the number's own text instead of going through a double, so large integers keep all their
// digits. The whole text must be used up: 12 is taken, while 1.5 and 1e3 stop at the "." and the
// "e" and fail, as does a value too large for T. A null leaves *out untouched.
template <class T>
Status intMember(const json::Value& v, std::string_view key, T* out) {
  if (v.kind == json::Value::Kind::kNull) return Ok();
  if (v.kind == json::Value::Kind::kNumber) {
    T x{};
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), x);
    if (r.ec == std::errc() && r.ptr == v.text.data() + v.text.size()) {
      *out = x;
      return Ok();
    }
    return Fail(Sprintf("json: cannot unmarshal number %s into Go struct field EventLogEntry.%s",
                        v.text, key));
  }
  return Fail(Sprintf("json: cannot unmarshal value into Go struct field EventLogEntry.%s", key));
}

// Numbers of "fields" pass through 64-bit floats, as a generic decode would give them.
Status checkNumbers(const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNumber: {
      // The parsed value is thrown away; the point is to refuse numbers outside the range of a
      // double, such as 1e999. Arrays and objects are searched recursively.
      double d;
      auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
      if (r.ec != std::errc()) {
        return Fail(Sprintf("json: cannot unmarshal number %s into Go value of type float64", v.text));
      }
      return Ok();
    }
    case json::Value::Kind::kArray:
      for (const auto& x : v.items) {
        if (auto st = checkNumbers(x); !st) return st;
      }
      return Ok();
    case json::Value::Kind::kObject:
      for (const auto& [k, x] : v.members) {
        if (auto st = checkNumbers(x); !st) return st;
      }
      return Ok();
    default:
      return Ok();
  }
}

// Empties the entry, keeping the texts' storage for the next line.
void clearEntry(EventLogEntry* e) {
  e->Partition = 0;
  e->Turn = 0;
  e->Seq = 0;
  for (std::string* t : {&e->Timestamp, &e->EntityType, &e->InstanceID, &e->ActionType,
                         &e->Operator, &e->EventName, &e->MessageName, &e->FromState, &e->ToState,
                         &e->TargetEntityType, &e->TargetInstanceID}) {
    t->clear();
  }
  e->Fields.clear();
  e->ReferenceIDs.clear();
}

// JSON's number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool ValidNumber(std::string_view n) {
  // std::from_chars alone is not strict enough, since it accepts 007 and "1.", which JSON forbids.
  size_t i = 0;
  auto digit = [&](size_t k) { return k < n.size() && n[k] >= '0' && n[k] <= '9'; };
  if (i < n.size() && n[i] == '-') ++i;
  if (!digit(i)) return false;
  // Nothing but a fraction or an exponent may follow a leading zero: for 012 the index stops at 1
  // and the length check at the end fails.
  if (n[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n.size() && n[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n.size() && (n[i] == 'e' || n[i] == 'E')) {
    ++i;
    if (i < n.size() && (n[i] == '+' || n[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n.size();
}

// The common line, decoded without building a tree: no backslash anywhere (so no string
// holds an escape), valid UTF-8, the known keys with values of their types. False sends the
// line to the general decoder, which also gives the errors.
class fastLine {
 public:
  // The views cut by this class point into s, so the line must outlive the decoding.
  explicit fastLine(std::string_view s) : s_(s) {}

  bool Decode(EventLogEntry* e) {
    // Without a backslash the bytes between two quotes are the string's value, so keys and texts
    // can be cut straight from the line. A false from here on may leave the entry partly filled.
    if (std::memchr(s_.data(), '\\', s_.size()) != nullptr) return false;
    Ws();
    if (!Eat('{')) return false;
    Ws();
    if (Eat('}')) return End();
    for (;;) {
      std::string_view key;
      if (!String(&key)) return false;
      Ws();
      if (!Eat(':')) return false;
      Ws();
      if (!Member(key, e)) return false;
      Ws();
      // After a comma the loop demands another key, so a trailing comma as in {"turn":1,} ends in
      // false.
      if (Eat(',')) {
        Ws();
        continue;
      }
      if (Eat('}')) return End();
      return false;
    }
  }

 private:
  // Only white space may follow the closing brace; a second value on the line is refused.
  bool End() {
    Ws();
    return p_ == s_.size();
  }
  void Ws() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  bool Eat(char c) {
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  // Compares a prefix only. For "nullx" the word matches, and the "x" then fails the caller's test
  // for a comma or closing brace.
  bool Literal(std::string_view lit) {
    if (s_.substr(p_, lit.size()) != lit) return false;
    p_ += lit.size();
    return true;
  }
  // Reads a quoted string and leaves p_ just after its closing quote. Raw control bytes are
  // refused, as JSON requires them escaped. The UTF-8 check runs only when a byte of 0x80 or more
  // was seen, which spares plain ASCII texts the cost.
  bool String(std::string_view* out) {
    if (!Eat('"')) return false;
    size_t start = p_;
    bool high = false;
    for (; p_ < s_.size(); ++p_) {
      unsigned char c = static_cast<unsigned char>(s_[p_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) high = true;
    }
    if (p_ >= s_.size()) return false;
    *out = s_.substr(start, p_ - start);
    ++p_;
    return !high || ValidUTF8(*out);
  }
  // Gathers digits and minus signs first and judges them afterwards: ValidNumber refuses 007 and
  // 1-2, and from_chars refuses values too large for T. A null gathers nothing and gives false, so
  // a null number is left to the general decoder.
  template <class T>
  bool Int(T* out) {
    size_t start = p_;
    while (p_ < s_.size() && (s_[p_] == '-' || (s_[p_] >= '0' && s_[p_] <= '9'))) ++p_;
    const char* b = s_.data() + start;
    const char* end = s_.data() + p_;
    if (b == end || (p_ < s_.size() && (s_[p_] == '.' || s_[p_] == 'e' || s_[p_] == 'E'))) {
      return false;
    }
    if (!ValidNumber(std::string_view(b, static_cast<size_t>(end - b)))) return false;
    auto r = std::from_chars(b, end, *out);
    return r.ec == std::errc() && r.ptr == end;
  }
  // A null leaves the text as it was, in step with stringMember.
  bool Text(std::string* out) {
    if (Literal("null")) return true;
    std::string_view v;
    if (!String(&v)) return false;
    out->assign(v);
    return true;
  }
  // A whole value of any kind, skipped: its text.
  bool Skip(std::string_view* out) {
    size_t start = p_;
    if (p_ >= s_.size()) return false;
    char c = s_[p_];
    if (c == '"') {
      std::string_view v;
      if (!String(&v)) return false;
    } else if (c == '{' || c == '[') {
      // Counts nesting until the outermost bracket closes.
      int depth = 0;
      for (; p_ < s_.size(); ++p_) {
        char d = s_[p_];
        // Strings are read whole so that brackets inside them do not count.
        if (d == '"') {
          std::string_view v;
          if (!String(&v)) return false;
          // String stops after the closing quote and the loop adds one more, so this steps back.
          // In ["a"] it leaves p_ at 4, the "]"; 3 here becomes 4 again.
          --p_;
        } else if (d == '{' || d == '[') {
          ++depth;
        } else if (d == '}' || d == ']') {
          if (--depth == 0) {
            ++p_;
            break;
          }
        }
      }
      // The line ended before the value did.
      if (depth != 0) return false;
    } else {
      while (p_ < s_.size() && s_[p_] != ',' && s_[p_] != '}' && s_[p_] != ' ') ++p_;
    }
    *out = s_.substr(start, p_ - start);
    return true;
  }
  bool Member(std::string_view k, EventLogEntry* e) {
    // The first letter narrows the choice to a few comparisons. An unknown key, and both object
    // members, leave the switch and are handled below.
    switch (k.empty() ? '\0' : k[0]) {
      case 'p':
        if (k == "partition") return Int(&e->Partition);
        break;
      case 't':
        if (k == "turn") return Int(&e->Turn);
        if (k == "timestamp") return Text(&e->Timestamp);
        if (k == "to_state") return Text(&e->ToState);
        if (k == "target_entity_type") return Text(&e->TargetEntityType);
        if (k == "target_instance_id") return Text(&e->TargetInstanceID);
        break;
      case 's':
        if (k == "seq") return Int(&e->Seq);
        break;
      case 'e':
        if (k == "entity_type") return Text(&e->EntityType);
        if (k == "event_name") return Text(&e->EventName);
        break;
      case 'i':
        if (k == "instance_id") return Text(&e->InstanceID);
        break;
      case 'a':
        if (k == "action_type") return Text(&e->ActionType);
        break;
      case 'o':
        if (k == "operator") return Text(&e->Operator);
        break;
      case 'm':
        if (k == "message_name") return Text(&e->MessageName);
        break;
      case 'f':
        if (k == "from_state") return Text(&e->FromState);
        break;
      default:
        break;
    }
    if (k == "fields" && p_ < s_.size() && s_[p_] == '{') {
      // FlatFields gives up at the first nested value, perhaps after storing some members. The
      // position and the map are therefore reset before the object is read again by the general
      // parser.
      size_t save = p_;
      if (FlatFields(e)) return true;
      p_ = save;
      e->Fields.clear();
    }
    std::string_view raw;
    if (!Skip(&raw)) return false;
    // The value of an unknown key is passed over without being stored.
    if (k != "fields" && k != "reference_ids") return true;
    if (raw == "null") return true;
    auto v = json::Parse(raw);
    if (!v || v->kind != json::Value::Kind::kObject) return false;
    if (k == "fields") {
      // Applies the same range check as the general decoder, which will then report the error for
      // this line.
      if (!checkNumbers(*v)) return false;
      e->Fields = std::move(v->members);
      return true;
    }
    e->ReferenceIDs.clear();
    for (auto& [rk, rv] : v->members) {
      if (rv.kind == json::Value::Kind::kString) {
        e->ReferenceIDs.emplace_back(std::move(rk), std::move(rv.text));
      } else if (rv.kind == json::Value::Kind::kNull) {
        // A null reference keeps its key with an empty text.
        e->ReferenceIDs.emplace_back(std::move(rk), "");
      } else {
        // Another kind of value is an error, but the message is left to decodeEntry, which runs
        // the general decoder after a false.
        return false;
      }
    }
    return true;
  }

  // A "fields" object of plain values (texts, numbers, true, false, null), read directly.
  bool FlatFields(EventLogEntry* e) {
    if (!Eat('{')) return false;
    Ws();
    if (Eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!String(&key)) return false;
      Ws();
      if (!Eat(':')) return false;
      Ws();
      if (p_ >= s_.size()) return false;
      json::Value v;
      char c = s_[p_];
      if (c == '"') {
        std::string_view t;
        if (!String(&t)) return false;
        v.kind = json::Value::Kind::kString;
        v.text.assign(t);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        size_t start = p_;
        // Takes every character a number can contain in any order; the two checks below decide
        // whether they form one.
        while (p_ < s_.size() && (s_[p_] == '-' || s_[p_] == '+' || s_[p_] == '.' ||
                                  s_[p_] == 'e' || s_[p_] == 'E' || (s_[p_] >= '0' && s_[p_] <= '9'))) {
          ++p_;
        }
        std::string_view num = s_.substr(start, p_ - start);
        // The number is stored as its text; the double only proves that it is in range.
        double d;
        auto r = std::from_chars(num.data(), num.data() + num.size(), d);
        if (r.ec != std::errc() || r.ptr != num.data() + num.size()) return false;
        if (!ValidNumber(num)) return false;
        v.kind = json::Value::Kind::kNumber;
        v.text.assign(num);
      } else if (Literal("true")) {
        v.kind = json::Value::Kind::kBool;
        v.b = true;
      } else if (Literal("false")) {
        v.kind = json::Value::Kind::kBool;
      } else if (!Literal("null")) {
        // Nested objects and arrays end up here, and Member then reads the whole object again by
        // the general parser.
        return false;
      }
      // A repeated key keeps its last value, as the general decoder does.
      bool replaced = false;
      // The later value takes the earlier one's place: a:1, b:2, a:3 becomes a:3, b:2. The search
      // is linear in the number of members.
      for (auto& [mk, mv] : e->Fields) {
        if (mk == key) {
          mv = std::move(v);
          replaced = true;
          break;
        }
      }
      if (!replaced) e->Fields.emplace_back(std::string(key), std::move(v));
      Ws();
      if (Eat(',')) {
        Ws();
        continue;
      }
      // Without a comma the object must end here.
      return Eat('}');
    }
  }

  std::string_view s_;
  size_t p_ = 0;
};

// A false from the fast path does not mean a bad line, only one it does not handle, such as a text
// with an escape. The full parse then either fills the entry or names the error.
Status decodeEntry(std::string_view line, EventLogEntry* e) {
  clearEntry(e);
  if (fastLine(line).Decode(e)) return Ok();
  auto parsed = json::Parse(line);
  if (!parsed) return Fail(parsed.error());
  const json::Value& v = *parsed;
  if (v.kind != json::Value::Kind::kObject) {
    return Fail("json: cannot unmarshal value into Go value of type telemetry.EventLogEntry");
  }
  // The fast path may have stored members before giving up. In
  // {"reference_ids":{"a":"b"},"seq":null} the null stops it after the reference is stored, and
  // without this second clearing the loop below would add that reference again.
  clearEntry(e);
  // Members are taken in the order the parser gives them, and unknown keys are ignored.
  for (const auto& [k, x] : v.members) {
    Status st = Ok();
    if (k == "partition") {
      st = intMember(x, k, &e->Partition);
    } else if (k == "turn") {
      st = intMember(x, k, &e->Turn);
    } else if (k == "seq") {
      st = intMember(x, k, &e->Seq);
    } else if (k == "timestamp") {
      st = stringMember(x, k, &e->Timestamp);
    } else if (k == "entity_type") {
      st = stringMember(x, k, &e->EntityType);
    } else if (k == "instance_id") {
      st = stringMember(x, k, &e->InstanceID);
    } else if (k == "action_type") {
      st = stringMember(x, k, &e->ActionType);
    } else if (k == "operator") {
      st = stringMember(x, k, &e->Operator);
    } else if (k == "event_name") {
      st = stringMember(x, k, &e->EventName);
    } else if (k == "message_name") {
      st = stringMember(x, k, &e->MessageName);
    } else if (k == "from_state") {
      st = stringMember(x, k, &e->FromState);
    } else if (k == "to_state") {
      st = stringMember(x, k, &e->ToState);
    } else if (k == "target_entity_type") {
      st = stringMember(x, k, &e->TargetEntityType);
    } else if (k == "target_instance_id") {
      st = stringMember(x, k, &e->TargetInstanceID);
    } else if (k == "fields") {
      if (x.kind == json::Value::Kind::kObject) {
        st = checkNumbers(x);
        e->Fields = x.members;
      } else if (x.kind != json::Value::Kind::kNull) {
        st = Fail("json: cannot unmarshal value into Go struct field EventLogEntry.fields of type map[string]interface {}");
      }
    } else if (k == "reference_ids") {
      if (x.kind == json::Value::Kind::kObject) {
        for (const auto& [rk, rv] : x.members) {
          if (rv.kind == json::Value::Kind::kNull) {
            e->ReferenceIDs.emplace_back(rk, "");
          } else if (rv.kind == json::Value::Kind::kString) {
            e->ReferenceIDs.emplace_back(rk, rv.text);
          } else {
            st = Fail("json: cannot unmarshal value into Go struct field EventLogEntry.reference_ids of type string");
            break;
          }
        }
      } else if (x.kind != json::Value::Kind::kNull) {
        st = Fail("json: cannot unmarshal value into Go struct field EventLogEntry.reference_ids of type map[string]string");
      }
    }
    // The first bad member ends the decoding and leaves the entry partly filled, so its contents
    // mean nothing after an error.
    if (!st) return st;
  }
  return Ok();
}

// The entries of a log that pass the predicate, one at a time.
class logSource {
 public:
  logSource(const EventPredicate& pred, bool positional) : pred_(pred), positional_(positional) {}

  // False when the log does not exist; an error for any other failure.
  Result<bool> Open(const std::string& path) {
    if (!file_.Open(path)) {
      if (file_.missing()) return false;
      return Fail(Errorf("export: opening event log: %w", file_.err()));
    }
    scanner_ = std::make_unique<lineScanner>(file_.fd());
    return true;
  }

  // The next selected entry and its line; false at the end.
  Result<bool> Next(EventLogEntry* e, std::string_view* raw) {
    // No scanner means that Open found no file, so a missing log reads like an empty one.
    if (scanner_ == nullptr) return false;
    std::string_view line;
    while (scanner_->Next(&line)) {
      if (line.empty()) continue;
      int64_t pos = index_++;
      if (auto st = decodeEntry(line, e); !st) {
        if (positional_) return Fail(Errorf("export: decoding event log line %d: %w", pos, st.error()));
        return Fail(Errorf("export: decoding event log line: %w", st.error()));
      }
      if (pred_ && !pred_(*e)) continue;
      // The view points into the scanner's buffer and holds only until the next call.
      if (raw != nullptr) *raw = line;
      return true;
    }
    // The scanner returns false both at the end and on failure; without this check a read error
    // would look like a shorter log.
    if (scanner_->err()) return Fail(Errorf("export: scanning event log: %w", scanner_->err()));
    return false;
  }

 private:
  // Held by reference, so the caller's predicate must outlive this object. An empty predicate
  // selects all entries.
  const EventPredicate& pred_;
  bool positional_;
  fileHandle file_;
  std::unique_ptr<lineScanner> scanner_;
  // Position of the next line that is not blank, used for error messages.
  int64_t index_ = 0;
};

// Declared ahead because writeJSON and writeSortedObject call each other for nested objects.
void writeJSON(json::Writer& w, const json::Value& v);

void writeSortedObject(json::Writer& w, const std::vector<std::pair<std::string, json::Value>>& m) {
  // Sorts pointers so that whole JSON values are neither copied nor moved. Ordering the keys by
  // their bytes makes the output independent of their order in the log.
  std::vector<const std::pair<std::string, json::Value>*> sorted;
  sorted.reserve(m.size());
  for (const auto& kv : m) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* kv : sorted) {
    w.Key(kv->first);
    writeJSON(w, kv->second);
  }
  w.EndObject();
}

void writeJSON(json::Writer& w, const json::Value& v) {
  switch (v.kind) {
    case json::Value::Kind::kNull:
      w.Null();
      return;
    case json::Value::Kind::kBool:
      w.Bool(v.b);
      return;
    case json::Value::Kind::kNumber: {
      // Numbers are written from a double, so integers beyond 2^53 can change: 9007199254740993
      // becomes 9007199254740992. The result is ignored because decoding has already refused
      // numbers that do not fit.
      double d = 0;
      (void)std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
      w.Float(d);
      return;
    }
    case json::Value::Kind::kString:
      w.String(v.text);
      return;
    case json::Value::Kind::kArray:
      w.BeginArray();
      for (const auto& x : v.items) writeJSON(w, x);
      w.EndArray();
      return;
    case json::Value::Kind::kObject:
      writeSortedObject(w, v.members);
      return;
  }
}

Result<std::string> marshalRefs(const std::vector<std::pair<std::string, std::string>>& m) {
  // No references give an empty text, not "{}", so an absent member and an empty object produce
  // the same cell.
  if (m.empty()) return std::string();
  std::vector<const std::pair<std::string, std::string>*> sorted;
  for (const auto& kv : m) sorted.push_back(&kv);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  for (const auto* kv : sorted) w.Key(kv->first).String(kv->second);
  w.EndObject();
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

// The order is shared by the schema, the CSV header and textCells, and must change in all of them
// together. The first two columns are integers; text cell i belongs to column i + 2, so cell 11 is
// "fields", column 13. An entry's Seq is decoded but has no column.
const char* const kColumns[15] = {"partition",   "turn",           "timestamp",    "entity_type",
                                  "instance_id", "action_type",    "operator",     "event_name",
                                  "message_name", "from_state",    "to_state",
                                  "target_entity_type", "target_instance_id", "fields",
                                  "reference_ids"};

// The thirteen text cells of an entry, in column order (after partition and turn).
Status textCells(const EventLogEntry& e, std::string* fields, std::string* refs,
                 std::string_view (&out)[13]) {
  // Both objects are turned into JSON text in the caller's strings, which lets the caller keep
  // them alive for the cells.
  auto f = marshalEventMap(e.Fields);
  if (!f) return Fail(Errorf("export: encoding event log fields: %w", f.error()));
  *fields = std::move(*f);
  auto r = marshalRefs(e.ReferenceIDs);
  if (!r) return Fail(Errorf("export: encoding event log reference_ids: %w", r.error()));
  *refs = std::move(*r);
  // The cells are views into the entry and the two strings, so none of these may change until the
  // cells have been copied or written.
  out[0] = e.Timestamp;
  out[1] = e.EntityType;
  out[2] = e.InstanceID;
  out[3] = e.ActionType;
  out[4] = e.Operator;
  out[5] = e.EventName;
  out[6] = e.MessageName;
  out[7] = e.FromState;
  out[8] = e.ToState;
  out[9] = e.TargetEntityType;
  out[10] = e.TargetInstanceID;
  out[11] = *fields;
  out[12] = *refs;
  return Ok();
}

// Batches of at most 65,536 entries of the log; one empty batch for an empty log.
class eventLogReader final : public arrowexport::RecordReader {
 public:
  eventLogReader(const EventPredicate& pred, arrow::MemoryPool* mem)
      : src_(pred, true), mem_(mem != nullptr ? mem : arrow::DefaultMemoryPool()) {}

  Result<bool> Open(const std::string& path) { return src_.Open(path); }

  const arrow::SchemaPtr& Schema() const override { return schema_; }
  const arrow::RecordBatchPtr& RecordBatch() const override { return cur_; }
  const Error& Err() const override { return err_; }

  // Builds the next batch from new builders after letting go of the previous one. An error or the
  // end of the log is remembered, and later calls return false at once. A failure partway drops
  // the rows gathered for that batch.
  bool Next() override {
    cur_.reset();
    if (err_ || done_) return false;
    arrow::Int64Builder partition(mem_), turn(mem_);
    std::vector<std::unique_ptr<arrow::StringBuilder>> texts;
    for (int i = 0; i < 13; ++i) texts.push_back(std::make_unique<arrow::StringBuilder>(mem_));
    int64_t n = 0;
    while (n < kBatchEntries) {
      auto more = src_.Next(&entry_, nullptr);
      if (!more) {
        err_ = more.error();
        return false;
      }
      if (!*more) {
        // Leaves only the inner loop, so the rows gathered so far still go out as a last, shorter
        // batch.
        done_ = true;
        break;
      }
      std::string_view cells[13];
      if (auto st = textCells(entry_, &fields_, &refs_, cells); !st) {
        err_ = st.error();
        return false;
      }
      partition.Append(entry_.Partition);
      turn.Append(entry_.Turn);
      for (int i = 0; i < 13; ++i) {
        if (auto st = texts[static_cast<size_t>(i)]->Append(cells[i]); !st) {
          err_ = st.error();
          return false;
        }
      }
      ++n;
    }
    // An empty log passes this test once and yields its one empty batch. A log of exactly 65,536
    // entries fills the first batch, and the second call finds no rows and ends here.
    if (n == 0 && emitted_) return false;
    std::vector<arrow::ArrayPtr> cols;
    // The columns must be added in schema order: the two integers, then the texts.
    cols.push_back(partition.Finish());
    cols.push_back(turn.Finish());
    for (auto& t : texts) {
      auto a = t->Finish();
      if (!a) {
        err_ = a.error();
        return false;
      }
      cols.push_back(std::move(*a));
    }
    auto b = arrow::RecordBatch::Make(schema_, n, std::move(cols));
    if (!b) {
      err_ = b.error();
      return false;
    }
    cur_ = std::move(*b);
    emitted_ = true;
    return true;
  }

 private:
  logSource src_;
  arrow::MemoryPool* mem_;
  arrow::SchemaPtr schema_ = eventLogSchema();
  arrow::RecordBatchPtr cur_;
  Error err_;
  bool done_ = false;
  bool emitted_ = false;
  EventLogEntry entry_;
  std::string fields_, refs_;
};

}  // namespace

namespace exports_internal {
// Gives other source files access to decodeEntry, which is local to this one.
Status decodeEventLogLine(std::string_view line, EventLogEntry* e) { return decodeEntry(line, e); }
}  // namespace exports_internal

arrow::SchemaPtr eventLogSchema() {
  // Built once on the first call, which C++ makes safe between threads, and shared by later
  // callers.
  static const arrow::SchemaPtr schema = [] {
    std::vector<arrow::FieldPtr> f;
    for (int i = 0; i < 15; ++i) {
      // Columns 0 and 1 are 64-bit integers, the rest text. textCells fills a missing text with an
      // empty one instead of a null.
      f.push_back(arrow::MakeField(kColumns[i], i < 2 ? arrow::Int64() : arrow::Utf8(), false));
    }
    return std::make_shared<arrow::Schema>(std::move(f));
  }();
  return schema;
}

Result<std::string> marshalEventMap(const std::vector<std::pair<std::string, json::Value>>& m) {
  // As in marshalRefs, an empty map gives an empty text and not "{}".
  if (m.empty()) return std::string();
  std::string out;
  json::Writer w(&out);
  writeSortedObject(w, m);
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

Result<std::vector<EventLogEntry>> readEventLog(const std::string& logPath,
                                                const EventPredicate& pred) {
  std::vector<EventLogEntry> out;
  logSource src(pred, true);
  auto open = src.Open(logPath);
  if (!open) return Fail(open.error());
  // A missing log gives an empty list, not an error.
  if (!*open) return out;
  EventLogEntry e;
  for (;;) {
    auto more = src.Next(&e, nullptr);
    if (!more) return Fail(more.error());
    if (!*more) break;
    // Moving from the entry is fine because decodeEntry clears all of it before filling it again.
    out.push_back(std::move(e));
  }
  return out;
}

Status WriteEventLogArrow(const std::string& logPath, const EventPredicate& pred,
                          arrow::MemoryPool* mem, io::Writer* w) {
  eventLogReader r(pred, mem);
  // Opening the log comes before the Arrow writer, so a log that cannot be opened leaves the
  // output untouched. A missing log goes on and gives a file with one empty batch.
  if (auto open = r.Open(logPath); !open) return Fail(open.error());
  auto fw = arrow::ipc::FileWriter::Open(w, eventLogSchema());
  if (!fw) return Fail(Errorf("export: creating event log arrow writer: %w", fw.error()));
  while (r.Next()) {
    if (auto st = (*fw)->WriteRecordBatch(*r.RecordBatch()); !st) {
      (void)(*fw)->Close();
      return Fail(Errorf("export: writing event log arrow: %w", st.error()));
    }
  }
  // Next returns false for the end and for a failure alike, so this check keeps a broken log from
  // passing as a complete file.
  if (r.Err()) {
    (void)(*fw)->Close();
    return Fail(r.Err());
  }
  // An Arrow file ends with a footer that readers need, so a failed close means a failed export.
  if (auto st = (*fw)->Close(); !st) {
    return Fail(Errorf("export: closing event log arrow writer: %w", st.error()));
  }
  return Ok();
}

Status WriteEventLogParquet(const std::string& logPath, const EventPredicate& pred,
                            arrow::MemoryPool* mem, io::Writer* w) {
  auto r = std::make_unique<eventLogReader>(pred, mem);
  if (auto open = r->Open(logPath); !open) return Fail(open.error());
  const eventLogReader* reader = r.get();
  // Set by the destructor of keep, so it has to outlive the reader handed to WriteBuffered.
  Error readErr;
  auto pw = arrowexport::NewParquetWriter(mem, w);
  // The reader stays alive until WriteBuffered returns; its error is the log's own.
  struct keep final : arrowexport::RecordReader {
    explicit keep(std::unique_ptr<eventLogReader> r, Error* out) : r_(std::move(r)), out_(out) {}
    // WriteBuffered takes ownership of the reader, which is gone by the time the call returns;
    // copying the error out here is what lets the caller still see it.
    ~keep() override { *out_ = r_->Err(); }
    const arrow::SchemaPtr& Schema() const override { return r_->Schema(); }
    bool Next() override { return r_->Next(); }
    const arrow::RecordBatchPtr& RecordBatch() const override { return r_->RecordBatch(); }
    const Error& Err() const override { return r_->Err(); }
    std::unique_ptr<eventLogReader> r_;
    Error* out_;
  };
  (void)reader;
  Status st = pw->WriteBuffered(std::make_unique<keep>(std::move(r), &readErr));
  if (!st) {
    (void)pw->Close();
    // An error of the log itself is returned as it is, giving the same message as the Arrow
    // export; other errors are the writer's.
    if (readErr) return Fail(readErr);
    return Fail(Errorf("export: writing event log parquet: %w", st.error()));
  }
  if (auto c = pw->Close(); !c) {
    return Fail(Errorf("export: closing event log parquet writer: %w", c.error()));
  }
  return Ok();
}

Status WriteEventLogCSV(const std::string& logPath, const EventPredicate& pred, io::Writer* w) {
  logSource src(pred, true);
  auto open = src.Open(logPath);
  if (!open) return Fail(open.error());
  std::string line;
  line.reserve(4096);
  for (int i = 0; i < 15; ++i) {
    if (i > 0) line.push_back(',');
    line.append(kColumns[i]);
  }
  line.push_back('\n');
  // The header is written even when the log is missing, so the output is then a table without
  // rows.
  w->Write(line);
  if (!w->ok()) return Fail(Errorf("export: writing event log csv header: %w", w->err()));
  EventLogEntry e;
  std::string fields, refs;
  int64_t row = 0;
  // A 64-bit integer needs at most 20 characters with its sign, so to_chars cannot run out of
  // room.
  char num[24];
  // The condition only skips the loop for a missing log; otherwise the loop ends by the break or a
  // return.
  while (*open) {
    auto more = src.Next(&e, nullptr);
    if (!more) return Fail(more.error());
    if (!*more) break;
    std::string_view cells[13];
    if (auto st = textCells(e, &fields, &refs, cells); !st) return st;
    line.clear();
    auto r = std::to_chars(num, num + sizeof num, e.Partition);
    line.append(num, static_cast<size_t>(r.ptr - num));
    line.push_back(',');
    r = std::to_chars(num, num + sizeof num, e.Turn);
    line.append(num, static_cast<size_t>(r.ptr - num));
    for (const auto& c : cells) {
      // The comma comes first, as the two numbers already stand on the line. Digits need no
      // quoting, so only texts go through AppendField.
      line.push_back(',');
      csv::AppendField(&line, c);
    }
    line.push_back('\n');
    w->Write(line);
    if (!w->ok()) return Fail(Errorf("export: writing event log csv row %d: %w", row, w->err()));
    // Counts data rows from zero, without the header, for the error message.
    ++row;
  }
  // Buffered bytes may fail only now, so success is not reported before the flush.
  if (auto st = w->Flush(); !st) {
    return Fail(Errorf("export: flushing event log csv: %w", st.error()));
  }
  return Ok();
}

Status WriteEventLogJSONL(const std::string& logPath, const EventPredicate& pred, io::Writer* w) {
  // Without a predicate the file is copied byte for byte. Nothing is decoded, so blank lines, "\r"
  // and even malformed lines come through unchanged.
  if (!pred) {
    fileHandle f;
    if (!f.Open(logPath)) {
      if (f.missing()) return Ok();
      return Fail(Errorf("export: opening event log: %w", f.err()));
    }
    std::string buf(64 * 1024, '\0');
    for (;;) {
      ssize_t n = ::read(f.fd(), buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("export: copying event log: %w",
                           NewError(Sprintf("read: %s", std::strerror(errno)))));
      }
      if (n == 0) break;
      w->Write(std::string_view(buf.data(), static_cast<size_t>(n)));
      if (!w->ok()) return Fail(Errorf("export: copying event log: %w", w->err()));
    }
    if (auto st = w->Flush(); !st) return Fail(Errorf("export: copying event log: %w", st.error()));
    return Ok();
  }
  // With a predicate each line that is not blank must decode, or the export fails. Errors here
  // carry no line position.
  logSource src(pred, false);
  auto open = src.Open(logPath);
  if (!open) return Fail(open.error());
  EventLogEntry e;
  std::string_view raw;
  while (*open) {
    auto more = src.Next(&e, &raw);
    if (!more) return Fail(more.error());
    if (!*more) break;
    // Writes the line's original text instead of encoding the entry again, which keeps key order,
    // number spelling and unknown members. Blank lines and a trailing "\r" are lost, and the last
    // line gets a newline even if the log had none.
    w->Write(raw);
    if (!w->ok()) return Fail(Errorf("export: writing event log line: %w", w->err()));
    w->WriteByte('\n');
    if (!w->ok()) return Fail(Errorf("export: writing event log newline: %w", w->err()));
  }
  if (auto st = w->Flush(); !st) return Fail(Errorf("export: writing event log line: %w", st.error()));
  return Ok();
}

}  // namespace fen::exports
