/*
 * Turns event-log entries into JSON lines, reads such lines back and appends them to a partition's
 * file with rising sequence numbers. FieldMap keeps its members sorted by key, so an object's text
 * does not depend on the order they were set in. Log stamps an entry, EncodeLine bounds its size
 * and writes it into the writer's buffer, and the bytes are then handed on to the file.
 * ParseEventLogLine goes the other way through FillObject, TextOf and NumberOf. A writer is set up
 * by openEventLogWriter, which asks lastEventSeq where the numbering stopped before Log continues
 * it.
 */
#include "core/engine/telemetry/eventlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <utility>

#include "core/engine/model/timing.h"
#include "core/engine/telemetry/logfile.h"
#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::telemetry {

// ---------------------------------------------------------------------------------------------
// FieldMap.

FieldMap::FieldMap(const FieldMap& other) { *this = other; }

// Nested maps are copied in depth: SetObject gives this map a child of its own and the assignment
// to it recurses. The self check has to come before Clear, which would empty the source as well.
FieldMap& FieldMap::operator=(const FieldMap& other) {
  if (this == &other) return *this;
  Clear();
  for (const FieldItem& item : other) {
    if (item.IsObject) {
      // An object member without a map is copied as an empty one, which PutObject writes the same
      // way, as {}.
      SetObject(item.Key) = item.Object ? *item.Object : FieldMap();
    } else {
      Set(item.Key, item.Value);
    }
  }
  return *this;
}

// A binary search, so it relies on the key order that slot maintains. An absent key gives null.
const FieldItem* FieldMap::Find(std::string_view key) const {
  const FieldItem* b = begin();
  const FieldItem* e = end();
  const FieldItem* it = std::lower_bound(
      b, e, key, [](const FieldItem& item, std::string_view k) { return item.Key < k; });
  return it != e && it->Key == key ? it : nullptr;
}

// Finds the member of key or makes room for it in order. Elements from n_ on are spares kept for
// reuse, so a new member may still hold an old Value, IsObject and Object, and the setters must
// overwrite what counts. With keys a and c, adding b gives pos 1, and the rotation moves the spare
// from index 2 to 1: a, b, c. The returned reference is good until the next insertion, which may
// shift or reallocate the members.
FieldItem& FieldMap::slot(std::string_view key) {
  auto b = items_.begin();
  auto e = b + static_cast<std::ptrdiff_t>(n_);
  auto it = std::lower_bound(
      b, e, key, [](const FieldItem& item, std::string_view k) { return item.Key < k; });
  if (it != e && it->Key == key) return *it;
  const size_t pos = static_cast<size_t>(it - b);
  // Growth invalidates b, e and it, which is why the position was turned into an index first.
  if (n_ == items_.size()) items_.emplace_back();
  // The spare member at n_ moves into place; the members after pos shift up by one.
  std::rotate(items_.begin() + static_cast<std::ptrdiff_t>(pos),
              items_.begin() + static_cast<std::ptrdiff_t>(n_),
              items_.begin() + static_cast<std::ptrdiff_t>(n_ + 1));
  ++n_;
  FieldItem& item = items_[pos];
  item.Key.assign(key);
  return item;
}

void FieldMap::SetNull(std::string_view key) {
  FieldItem& item = slot(key);
  item.IsObject = false;
  item.Value = std::monostate{};
}

void FieldMap::SetBool(std::string_view key, bool v) {
  FieldItem& item = slot(key);
  item.IsObject = false;
  item.Value = v;
}

void FieldMap::SetInt(std::string_view key, int64_t v) {
  FieldItem& item = slot(key);
  item.IsObject = false;
  item.Value = v;
}

void FieldMap::SetFloat(std::string_view key, double v) {
  FieldItem& item = slot(key);
  item.IsObject = false;
  item.Value = v;
}

void FieldMap::SetString(std::string_view key, std::string_view v) {
  FieldItem& item = slot(key);
  item.IsObject = false;
  // A text member reused for a text keeps its storage.
  if (auto* s = std::get_if<std::string>(&item.Value)) {
    s->assign(v);
  } else {
    item.Value.emplace<std::string>(v);
  }
}

// Text takes the way through SetString to reuse its storage; the other alternatives are assigned
// directly.
void FieldMap::Set(std::string_view key, const model::Scalar& v) {
  if (const auto* s = std::get_if<std::string>(&v)) {
    SetString(key, *s);
    return;
  }
  FieldItem& item = slot(key);
  // Object is left in place when a member becomes a scalar. IsObject decides which of the two
  // counts, and the child map can serve a later SetObject.
  item.IsObject = false;
  item.Value = v;
}

// The child comes back empty, so setting an object key again replaces its members instead of
// merging them. It lives on the heap, so the reference survives a shift of the parent's members.
FieldMap& FieldMap::SetObject(std::string_view key) {
  FieldItem& item = slot(key);
  item.IsObject = true;
  if (!item.Object) item.Object = std::make_unique<FieldMap>();
  item.Object->Clear();
  return *item.Object;
}

// A field added to the entry must be cleared here too, or a reused entry carries the old value
// into its next line. Clearing in place lets the strings keep their storage.
void EventLogEntry::Reset() {
  Partition = 0;
  Turn = 0;
  Seq = 0;
  Timestamp.clear();
  EntityType.clear();
  InstanceID.clear();
  ActionType.clear();
  Operator.clear();
  EventName.clear();
  MessageName.clear();
  FromState.clear();
  ToState.clear();
  Fields.Clear();
  ReferenceIDs.Clear();
  TargetEntityType.clear();
  TargetInstanceID.clear();
}

// ---------------------------------------------------------------------------------------------
// Encoding. A line's size is bounded first (six bytes for every text byte, fixed room for
// numbers), the buffer made that long once, and the line written through a plain cursor
// with no check per piece. A warm buffer (the writer's) never grows.

namespace {

static_assert(std::endian::native == std::endian::little, "words are read little-endian");

// Bytes below 0x80 written as they stand (no HTML escaping).
struct PlainTable {
  bool plain[128];
  constexpr PlainTable() : plain() {
    // DEL (0x7F) counts as plain here and in PlainWord. The two tests must agree, or a byte would
    // be escaped or not depending on its neighbours.
    for (int c = 0; c < 128; ++c) plain[c] = c >= 0x20 && c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;
constexpr char kHex[] = "0123456789abcdef";

// Whether none of eight bytes needs escaping or decoding: no control byte, quote, backslash
// or byte from 0x80.
inline bool PlainWord(uint64_t x) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  // Subtracting one from a zero byte borrows and sets its top bit; XOR with a repeated character
  // turns the bytes equal to it into zeros. A borrow can also mark the byte above a real hit, so
  // the result tells that there is a hit but not where.
  auto hasZero = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  // The same borrow with 0x20 as the limit: 0x1F - 0x20 sets the top bit, 0x20 - 0x20 does not.
  const uint64_t control = (x - 0x2020202020202020ull) & ~x & kHigh;
  return ((x & kHigh) | control | hasZero(x ^ (kOnes * '"')) | hasZero(x ^ (kOnes * '\\'))) == 0;
}

// Room for a text: six bytes per byte ("\u00XX"), the quotes, and a word written past the
// last byte.
inline size_t TextBound(std::string_view s) { return s.size() * 6 + 10; }
// Also covers true, false and null; a 64-bit integer takes at most 20 characters.
constexpr size_t kNumberBound = 64;

// N counts the literal's closing NUL, which is not copied.
template <size_t N>
inline char* Lit(char* w, const char (&s)[N]) {
  std::memcpy(w, s, N - 1);
  return w + (N - 1);
}

// Writes s quoted and escaped and returns the new cursor. TextBound(s) bytes must be free at w,
// since nothing is checked here. For the three bytes a, newline, b the newline fails the word
// test, so the byte loop writes a, then a backslash and n, then b.
char* PutString(char* w, std::string_view s) {
  *w++ = '"';
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    // Eight bytes at a time (the last word padded with blanks); a word with nothing to
    // escape is copied whole.
    const size_t take = n - i < 8 ? n - i : 8;
    uint64_t x;
    if (take == 8) {
      std::memcpy(&x, s.data() + i, 8);
    } else if (n >= 8) {
      // The word that ends with the text, shifted down to its last bytes: one load, no
      // round trip through memory.
      uint64_t last;
      std::memcpy(&last, s.data() + n - 8, 8);
      // With n 11 and i 8, take is 3: the load covers bytes 3 to 10, the shift by 40 bits drops
      // bytes 3 to 7, and blanks fill the five places above the three that remain.
      x = (last >> (8 * (8 - take))) | (0x2020202020202020ull << (8 * take));
    } else {
      // Blanks serve as padding because they pass PlainWord; zero bytes would count as control
      // characters and force the byte loop.
      x = 0x2020202020202020ull;
      for (size_t k = 0; k < take; ++k) {
        const uint64_t shift = 8 * k;
        x = (x & ~(uint64_t{0xFF} << shift)) |
            (uint64_t{static_cast<unsigned char>(s[i + k])} << shift);
      }
    }
    if (PlainWord(x)) {
      // A short word still stores eight bytes but moves the cursor by take. For gold the cursor
      // advances by 4 and the closing quote lands on the first padding blank. The spare bytes in
      // TextBound make room for this.
      std::memcpy(w, &x, 8);
      w += take;
      i += take;
      continue;
    }
    // One byte that needs care sends its whole word through the byte loop; after that the scan
    // goes back to whole words.
    const size_t end = i + take;
    while (i < end) {
      const auto b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        ++i;
        if (kPlain.plain[b]) {
          *w++ = static_cast<char>(b);
          continue;
        }
        *w++ = '\\';
        switch (b) {
          case '"':
          case '\\':
            *w++ = static_cast<char>(b);
            break;
          case '\n':
            *w++ = 'n';
            break;
          case '\r':
            *w++ = 'r';
            break;
          case '\t':
            *w++ = 't';
            break;
          default:
            *w++ = 'u';
            *w++ = '0';
            *w++ = '0';
            *w++ = kHex[b >> 4];
            *w++ = kHex[b & 0xF];
            break;
        }
        continue;
      }
      int size = 0;
      // Size 1 tells an invalid byte from a genuine U+FFFD in the text, which takes three bytes
      // and is copied as it stands.
      const char32_t r = DecodeRune(s.substr(i), &size);
      if ((r == kRuneError && size == 1) || r == 0x2028 || r == 0x2029) {
        // Invalid UTF-8 becomes U+FFFD; U+2028 and U+2029 are escaped for JavaScript readers.
        const char* esc = r == 0x2028 ? "\\u2028" : r == 0x2029 ? "\\u2029" : "\\ufffd";
        std::memcpy(w, esc, 6);
        w += 6;
      } else {
        std::memcpy(w, s.data() + i, static_cast<size_t>(size));
        w += size;
      }
      i += static_cast<size_t>(size);  // may run past end: the next word starts there
    }
  }
  *w++ = '"';
  return w;
}

template <class T>
inline char* PutInt(char* w, T v) {
  // The longest 64-bit value has 20 characters, so the conversion cannot run out of room and its
  // error code is not examined.
  return std::to_chars(w, w + 24, v).ptr;
}

// Go's JSON form of a float: shortest round trip, exponent form below 1e-6 and from 1e21
// ("1e-7", "1e+21"). NaN and the infinities have none: null.
char* PutFloat(char* w, double v) {
  if (!std::isfinite(v)) return Lit(w, "null");
  const double abs = std::fabs(v);
  // Zero lies below 1e-6 too and needs its own test to stay a plain 0. 1e20 is written with all
  // its digits, 1e21 in exponent form.
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char* end = std::to_chars(w, w + kNumberBound, v,
                            exp ? std::chars_format::scientific : std::chars_format::fixed)
                  .ptr;
  // to_chars writes at least two exponent digits, so 1e-07 is shortened to 1e-7 while 1e-10 stays.
  // Positive exponents start at 21 here and have no leading zero.
  if (exp && end - w >= 4 && end[-4] == 'e' && end[-3] == '-' && end[-2] == '0') {
    end[-2] = end[-1];
    --end;
  }
  return end;
}

// A JSON value of a catalog cell, encoded (rare: catalogs holding lists or objects).
std::string EncodeJSON(const model::JSONValuePtr& j) {
  if (!j) return "null";
  std::string text;
  json::WriteOptions opts;
  opts.escape_html = false;
  json::Writer w(&text, opts);
  json::WriteValue(w, *j);
  // A value the JSON writer refuses becomes null, which keeps the line valid JSON.
  return w.status() ? text : std::string("null");
}

// An upper bound for what PutObject writes; the two must change together, as PutObject does not
// check for room. The first 2 is for the braces, the 2 added per member for its colon and comma.
size_t ObjectBound(const FieldMap& m) {
  size_t n = 2;
  for (const FieldItem& item : m) {
    n += TextBound(item.Key) + 2;
    if (item.IsObject) {
      n += item.Object ? ObjectBound(*item.Object) : 2;
    } else if (const auto* t = std::get_if<std::string>(&item.Value)) {
      n += TextBound(*t);
    } else if (const auto* j = std::get_if<model::JSONValuePtr>(&item.Value)) {
      // The value is encoded here for its size and again in PutScalar for its bytes, so it must
      // not change between the two passes.
      n += EncodeJSON(*j).size();
    } else {
      n += kNumberBound;
    }
  }
  return n;
}

char* PutObject(char* w, const FieldMap& m);

// The cases follow the order of the alternatives in model::Scalar: null, bool, int64_t, double,
// text, JSON value. If that order changes, std::get throws for the cases that no longer match.
char* PutScalar(char* w, const model::Scalar& v) {
  switch (v.index()) {
    case 0:
      return Lit(w, "null");
    case 1:
      return std::get<bool>(v) ? Lit(w, "true") : Lit(w, "false");
    case 2:
      return PutInt(w, std::get<int64_t>(v));
    case 3:
      return PutFloat(w, std::get<double>(v));
    case 4:
      return PutString(w, std::get<std::string>(v));
    case 5: {
      const std::string text = EncodeJSON(std::get<model::JSONValuePtr>(v));
      std::memcpy(w, text.data(), text.size());
      return w + text.size();
    }
  }
  // Reached when the index matches no case, as with a variant left without a value.
  return Lit(w, "null");
}

char* PutObject(char* w, const FieldMap& m) {
  *w++ = '{';
  bool first = true;
  for (const FieldItem& item : m) {
    if (!first) *w++ = ',';
    first = false;
    w = PutString(w, item.Key);
    *w++ = ':';
    if (!item.IsObject) {
      w = PutScalar(w, item.Value);
    } else if (item.Object) {
      w = PutObject(w, *item.Object);
    } else {
      w = Lit(w, "{}");
    }
  }
  *w++ = '}';
  return w;
}

size_t LineBound(const EventLogEntry& e) {
  // The keys and punctuation of a line with all parts take 227 bytes and three integers of 20
  // characters another 60, 287 in all. A key added to EncodeLine uses up this margin, and a text
  // added there must also join the list below.
  size_t n = 320;  // keys, punctuation and the three integers
  for (const std::string* t :
       {&e.Timestamp, &e.EntityType, &e.InstanceID, &e.ActionType, &e.Operator, &e.EventName,
        &e.MessageName, &e.FromState, &e.ToState, &e.TargetEntityType, &e.TargetInstanceID}) {
    n += TextBound(*t);
  }
  if (!e.Fields.empty()) n += ObjectBound(e.Fields);
  if (!e.ReferenceIDs.empty()) n += ObjectBound(e.ReferenceIDs);
  return n;
}

// The line of e at position pos of buf (made long enough; it may stay longer); returns the
// line's end.
size_t EncodeLine(std::string* buf, size_t pos, const EventLogEntry& e) {
  const size_t need = pos + LineBound(e);
  // Growth at least doubles the length, so appending many lines to one string does not reallocate
  // for each of them. The resize keeps the bytes before pos, which hold the earlier lines.
  if (buf->size() < need) {
    buf->resize_and_overwrite(std::max(need, buf->size() * 2), [](char*, size_t m) { return m; });
  }
  char* const start = buf->data() + pos;
  char* w = start;
  w = Lit(w, "{\"partition\":");
  w = PutInt(w, e.Partition);
  w = Lit(w, ",\"turn\":");
  w = PutInt(w, e.Turn);
  w = Lit(w, ",\"seq\":");
  w = PutInt(w, e.Seq);
  // An empty optional text or map leaves its key out, so empty and absent look the same to a
  // reader. entity_type, instance_id and action_type are written even when empty.
  if (!e.Timestamp.empty()) w = PutString(Lit(w, ",\"timestamp\":"), e.Timestamp);
  w = PutString(Lit(w, ",\"entity_type\":"), e.EntityType);
  w = PutString(Lit(w, ",\"instance_id\":"), e.InstanceID);
  w = PutString(Lit(w, ",\"action_type\":"), e.ActionType);
  if (!e.Operator.empty()) w = PutString(Lit(w, ",\"operator\":"), e.Operator);
  if (!e.EventName.empty()) w = PutString(Lit(w, ",\"event_name\":"), e.EventName);
  if (!e.MessageName.empty()) w = PutString(Lit(w, ",\"message_name\":"), e.MessageName);
  if (!e.FromState.empty()) w = PutString(Lit(w, ",\"from_state\":"), e.FromState);
  if (!e.ToState.empty()) w = PutString(Lit(w, ",\"to_state\":"), e.ToState);
  if (!e.Fields.empty()) w = PutObject(Lit(w, ",\"fields\":"), e.Fields);
  if (!e.ReferenceIDs.empty()) w = PutObject(Lit(w, ",\"reference_ids\":"), e.ReferenceIDs);
  if (!e.TargetEntityType.empty()) {
    w = PutString(Lit(w, ",\"target_entity_type\":"), e.TargetEntityType);
  }
  if (!e.TargetInstanceID.empty()) {
    w = PutString(Lit(w, ",\"target_instance_id\":"), e.TargetInstanceID);
  }
  w = Lit(w, "}\n");
  return pos + static_cast<size_t>(w - start);
}

}  // namespace

void AppendEventLogLine(std::string* out, const EventLogEntry& entry) {
  // EncodeLine is given the old length as its position and may leave the string as long as its
  // bound, so the string is then cut back to the line's end.
  out->resize(EncodeLine(out, out->size(), entry));
}

// ---------------------------------------------------------------------------------------------
// Reading a line back.

namespace {

// Adds the members of v to *out, recursing for nested objects. A null v leaves *out as it is,
// while a null member is stored as null.
Status FillObject(const json::Value& v, FieldMap* out, std::string_view what) {
  if (v.IsNull()) return Ok();
  if (v.kind != json::Value::Kind::kObject) return Fail(Errorf("%s is not an object", what));
  for (const auto& [key, member] : v.members) {
    switch (member.kind) {
      case json::Value::Kind::kNull:
        out->SetNull(key);
        break;
      case json::Value::Kind::kBool:
        out->SetBool(key, member.b);
        break;
      case json::Value::Kind::kString:
        out->SetString(key, member.text);
        break;
      case json::Value::Kind::kNumber:
        // Integers are tried first, so a double written as 2 comes back as an int64_t.
        // 9223372036854775808 is one too large for that and becomes a double. A number neither
        // parser accepts is kept whole as a JSON value.
        if (Result<int64_t> i = ParseInt(member.text, 10, 64)) {
          out->SetInt(key, *i);
        } else if (Result<double> f = ParseFloat(member.text, 64)) {
          out->SetFloat(key, *f);
        } else {
          out->Set(key, model::JSONValuePtr(std::make_shared<json::Value>(member)));
        }
        break;
      case json::Value::Kind::kArray:
        out->Set(key, model::JSONValuePtr(std::make_shared<json::Value>(member)));
        break;
      case json::Value::Kind::kObject:
        if (Status st = FillObject(member, &out->SetObject(key), what); !st) return st;
        break;
    }
  }
  return Ok();
}

// Null counts as absent and keeps the entry's default; any other kind that is not text is an
// error.
Status TextOf(const json::Value& v, std::string_view key, std::string* out) {
  if (v.IsNull()) return Ok();
  if (v.kind != json::Value::Kind::kString) return Fail(Errorf("%q is not a string", key));
  *out = v.text;
  return Ok();
}

// A uint64_t target is parsed unsigned and so takes values above 9223372036854775807 but no
// negative ones. Other targets go through int64_t. Null keeps the default, as in TextOf.
template <class T>
Status NumberOf(const json::Value& v, std::string_view key, T* out) {
  if (v.IsNull()) return Ok();
  if (v.kind != json::Value::Kind::kNumber) return Fail(Errorf("%q is not a number", key));
  if constexpr (std::is_same_v<T, uint64_t>) {
    Result<uint64_t> n = ParseUint(v.text, 10, 64);
    if (!n) return Fail(Errorf("%q: %w", key, n.error()));
    *out = *n;
  } else {
    Result<int64_t> n = ParseInt(v.text, 10, 64);
    if (!n) return Fail(Errorf("%q: %w", key, n.error()));
    *out = *n;
  }
  return Ok();
}

}  // namespace

// Keys not listed here are skipped without an error, so a line with additional keys still parses.
// A known key with the wrong kind of value fails the whole line, and no partly filled entry is
// returned.
Result<EventLogEntry> ParseEventLogLine(std::string_view line) {
  Result<json::Value> v = json::Parse(line);
  if (!v) return Fail(v.error());
  if (v->kind != json::Value::Kind::kObject) return Fail("event log line is not an object");
  EventLogEntry e;
  for (const auto& [key, member] : v->members) {
    Status st = Ok();
    if (key == "partition") {
      st = NumberOf(member, key, &e.Partition);
    } else if (key == "turn") {
      st = NumberOf(member, key, &e.Turn);
    } else if (key == "seq") {
      st = NumberOf(member, key, &e.Seq);
    } else if (key == "timestamp") {
      st = TextOf(member, key, &e.Timestamp);
    } else if (key == "entity_type") {
      st = TextOf(member, key, &e.EntityType);
    } else if (key == "instance_id") {
      st = TextOf(member, key, &e.InstanceID);
    } else if (key == "action_type") {
      st = TextOf(member, key, &e.ActionType);
    } else if (key == "operator") {
      st = TextOf(member, key, &e.Operator);
    } else if (key == "event_name") {
      st = TextOf(member, key, &e.EventName);
    } else if (key == "message_name") {
      st = TextOf(member, key, &e.MessageName);
    } else if (key == "from_state") {
      st = TextOf(member, key, &e.FromState);
    } else if (key == "to_state") {
      st = TextOf(member, key, &e.ToState);
    } else if (key == "fields") {
      st = FillObject(member, &e.Fields, "\"fields\"");
    } else if (key == "reference_ids") {
      st = FillObject(member, &e.ReferenceIDs, "\"reference_ids\"");
    } else if (key == "target_entity_type") {
      st = TextOf(member, key, &e.TargetEntityType);
    } else if (key == "target_instance_id") {
      st = TextOf(member, key, &e.TargetInstanceID);
    }
    if (!st) return Fail(st.error());
  }
  return e;
}

// ---------------------------------------------------------------------------------------------
// The writer.

std::string PartitionEventLogName(int64_t partition) {
  // Partition 3 gives event_log.part3.jsonl.
  return Sprintf("event_log.part%d.jsonl", partition);
}

// Covers a writer that Close was not called on. The result of this close is dropped, so a caller
// that must know about a failure has to call Close.
EventLogWriter::~EventLogWriter() {
  if (fd_ >= 0) ::close(fd_);
}

// Writes the partition, the sequence number and, with timing, the timestamp into the caller's
// entry; Turn must be set beforehand. The number is taken before the write, so a failed write
// leaves a gap instead of a number used twice.
Status EventLogWriter::Log(EventLogEntry& entry) {
  entry.Partition = partition_;
  entry.Seq = ++seq_;
  if (timing_) {
    // The formatted time is kept while the turn stays the same. stampValid_ is needed for the
    // first entry, whose turn could equal the initial value of stampTurn_.
    if (!stampValid_ || stampTurn_ != entry.Turn) {
      // A turn whose time does not fit has none.
      std::optional<std::string> t = model::FormatTimestampField(entry.Turn, *timing_);
      // An empty stamp makes EncodeLine leave the timestamp key out.
      stamp_ = t ? std::move(*t) : std::string();
      stampTurn_ = entry.Turn;
      stampValid_ = true;
    }
    entry.Timestamp.assign(stamp_);
  }
  // buf_ keeps its length; the line is its first n bytes.
  const size_t n = EncodeLine(&buf_, 0, entry);
  return logfile::WriteAll(fd_, std::string_view(buf_.data(), n), path_);
}

Status EventLogWriter::Close() {
  if (fd_ < 0) return Ok();
  // fd_ is given up before the close, even if that fails, so a second Close returns Ok and the
  // destructor does not close the descriptor again.
  const int fd = std::exchange(fd_, -1);
  return logfile::CloseFile(fd, path_);
}

// Creates the directory first, since the file is opened in it, and reads the last number before
// opening the log for appending. A failure in any of these steps returns an error and no writer.
Result<std::unique_ptr<EventLogWriter>> openEventLogWriter(std::string_view dir,
                                                           std::string_view fileName,
                                                           const model::TimingConfig* timing,
                                                           int64_t partition) {
  if (Status st = logfile::MakeDirAll(dir); !st) {
    return Fail(Errorf("creating output directory: %w", st.error()));
  }
  const std::string path = logfile::JoinPath(dir, fileName);
  // A missing file gives 0, so the first entry of a new log gets seq 1; if the last usable line
  // has seq 41, the next entry gets 42.
  Result<uint64_t> last = lastEventSeq(path);
  if (!last) return Fail(Errorf("reading last event seq of %s: %w", path, last.error()));
  Result<int> fd = logfile::OpenAppend(path);
  if (!fd) return Fail(Errorf("opening event log: %w", fd.error()));
  std::unique_ptr<EventLogWriter> w(new EventLogWriter());
  w->fd_ = *fd;
  w->path_ = path;
  if (timing != nullptr) w->timing_ = *timing;
  w->partition_ = partition;
  w->seq_ = *last;
  return w;
}

Result<std::unique_ptr<EventLogWriter>> NewPartitionEventLogWriter(
    std::string_view dir, int64_t partition, const model::TimingConfig* timing) {
  auto w = openEventLogWriter(dir, PartitionEventLogName(partition), timing, partition);
  if (!w) return Fail(Errorf("opening partition event log: %w", w.error()));
  return w;
}

Status ConcatenateEventLogs(std::string_view dir, std::string_view combinedName,
                            int64_t partitions) {
  // The parts are named by the same function the writers use, so a change of the name pattern
  // reaches both.
  return logfile::Concatenate(dir, combinedName, partitions, &PartitionEventLogName, "event");
}

// ---------------------------------------------------------------------------------------------
// Resuming the sequence.

namespace {

// How much of the file's end is looked at first; lastEventSeq widens it when no usable line is
// found there.
constexpr int64_t kTailWindow = 64 * 1024;

// The "seq" of a line that parses as an object (0 when it has none); nothing otherwise.
std::optional<uint64_t> SeqOfLine(std::string_view line) {
  // Only an object can be a line of the log; anything else is skipped without parsing.
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
  if (i == line.size() || line[i] != '{') return std::nullopt;
  Result<json::Value> v = json::Parse(line);
  if (!v || v->kind != json::Value::Kind::kObject) return std::nullopt;
  const json::Value* seq = v->Find("seq");
  // A line without a seq, or with a null one, still answers with 0 and ends the search; older
  // lines are not consulted.
  if (seq == nullptr || seq->IsNull()) return 0;
  if (seq->kind != json::Value::Kind::kNumber) return std::nullopt;
  Result<uint64_t> n = ParseUint(seq->text, 10, 64);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace

// Looks through the log from its end and returns the seq of the last line that SeqOfLine accepts.
// Lines that do not parse, such as one cut short, are passed over for the one before. A missing
// file, an empty one or one without a usable line gives 0.
Result<uint64_t> lastEventSeq(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return uint64_t{0};
    return Fail(Sprintf("open %s: %s", path, files::ErrnoText(err)));
  }
  // Closes the descriptor on every return below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat sb;
  if (::fstat(fd, &sb) != 0) return Fail(Sprintf("stat %s: %s", path, files::ErrnoText(errno)));
  const int64_t size = sb.st_size;
  std::string buf;     // the bytes [start, size) of the file
  int64_t start = size;
  int64_t limit = size;  // lines ending after this offset were looked at already
  // The window doubles until it passes half the file and then covers all of it. For 300000 bytes
  // it is 65536, 131072, 262144 and 300000, so reading starts at 234464, 168928, 37856 and 0.
  // Reaching 0 is what ends the loop when nothing was found.
  for (int64_t window = kTailWindow;; window = window > size / 2 ? size : window * 2) {
    const int64_t from = std::max<int64_t>(0, size - window);
    // Asks just for the bytes before start; those of earlier rounds stay in buf and the new ones
    // go in front.
    if (from < start) {
      std::string head(static_cast<size_t>(start - from), '\0');
      size_t got = 0;
      while (got < head.size()) {
        const ssize_t n = ::pread(fd, head.data() + got, head.size() - got,
                                  static_cast<off_t>(from + static_cast<int64_t>(got)));
        if (n < 0) {
          if (errno == EINTR) continue;
          return Fail(Sprintf("read %s: %s", path, files::ErrnoText(errno)));
        }
        if (n == 0) break;  // the file shrank: what was read is all there is
        got += static_cast<size_t>(n);
      }
      head.resize(got);
      buf.insert(0, head);
      start = from;
    }
    std::string_view text(buf.data(), static_cast<size_t>(limit - start));
    for (;;) {
      while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      if (text.empty()) break;
      const size_t nl = text.rfind('\n');
      if (nl == std::string_view::npos) {
        // The first line of the part read may be cut: it counts only from the file's start.
        if (start == 0) {
          if (auto seq = SeqOfLine(text)) return *seq;
          text = {};
        }
        break;
      }
      // The newest line is tried first, so the first one accepted is the answer.
      if (auto seq = SeqOfLine(text.substr(nl + 1))) return *seq;
      text = text.substr(0, nl);
    }
    if (start == 0) return uint64_t{0};
    // What is left of text is the first line of this part, perhaps cut. With limit at its end, the
    // next round sees it joined to the bytes before it and does not parse the refused lines again.
    limit = start + static_cast<int64_t>(text.size());
  }
}

}  // namespace fen::telemetry
