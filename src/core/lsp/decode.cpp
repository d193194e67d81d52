/*
 * Reads typed fields out of a parsed JSON tree and words each failure like Go's JSON decoder. The
 * field readers find their value through member, check its kind and write the output only once the
 * value fits. Failures inside a record go through mismatch, which keeps the first one in err and
 * drops the rest, so a caller can read a whole record and look at err once at the end. A false or
 * null result alone does not tell a missing field from a bad one; err does.
 */
#include "core/lsp/decode.h"

#include "platform/text/text.h"

namespace fen::lsp {

namespace {

// Only A to Z are folded, byte by byte; other bytes, including those of UTF-8 letters, must be
// equal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

using Kind = json::Value::Kind;

}  // namespace

// One pass serves both rules. With the members "URI" and "uri", asking for "uri" notes the first
// as a fallback and then returns the second, because an exact match wins wherever it stands.
const json::Value* member(const json::Value& obj, std::string_view key) {
  if (obj.kind != Kind::kObject) return nullptr;
  const json::Value* folded = nullptr;
  // A repeated key: the last one counts, as the tree keeps it.
  for (const auto& [name, value] : obj.members) {
    if (name == key) return &value;
    if (folded == nullptr && EqualFoldASCII(name, key)) folded = &value;
  }
  return folded;
}

std::string_view kindWord(const json::Value& v) {
  switch (v.kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  // Reached only by a kind outside the enumerators above; it keeps the function from ending
  // without a result.
  return "value";
}

std::string decoder::join(std::string_view prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  std::string out(prefix);
  out += '.';
  out += key;
  return out;
}

// With literal set, the value's own text follows the kind word: a version of 1.5 gives "cannot
// unmarshal number 1.5 into Go struct field textDocumentItem.textDocument.version of type int32".
void decoder::mismatch(const json::Value& v, std::string_view record, std::string_view path,
                       std::string_view goType, bool literal) {
  if (err) return;
  std::string what(kindWord(v));
  if (literal) what += " " + v.text;
  err = Errorf("json: cannot unmarshal %s into Go struct field %s.%s of type %s", what, record,
               path, goType);
}

bool decoder::top(const json::Value& v, std::string_view goType) {
  if (v.kind == Kind::kObject) return true;
  if (v.kind == Kind::kNull) return false;
  // Built here and not through mismatch because the whole value has no record or field to name; it
  // therefore needs its own check that err is still free.
  if (!err) err = Errorf("json: cannot unmarshal %s into Go value of type %s", kindWord(v), goType);
  return false;
}

// Unlike the keyed readers, this takes the finished path, since a list element has no key of its
// own to join.
bool decoder::element(const json::Value& v, std::string_view record, std::string_view path,
                      std::string_view goType) {
  if (v.kind == Kind::kObject) return true;
  if (v.kind != Kind::kNull) mismatch(v, record, path, goType);
  return false;
}

bool decoder::str(const json::Value& obj, std::string_view record, std::string_view prefix,
                  std::string_view key, std::string* out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr || v->IsNull()) return false;
  if (v->kind != Kind::kString) {
    mismatch(*v, record, join(prefix, key), "string");
    return false;
  }
  *out = v->text;
  return true;
}

// The width is checked by ParseInt, so bits must suit the type the caller stores into.
bool decoder::integer(const json::Value& obj, std::string_view record, std::string_view prefix,
                      std::string_view key, int bits, std::string_view goType, int64_t* out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr || v->IsNull()) return false;
  if (v->kind != Kind::kNumber) {
    mismatch(*v, record, join(prefix, key), goType);
    return false;
  }
  // With bits at 32, 2147483647 passes and 2147483648 fails. The kind was right in that case, so
  // the message adds the number itself.
  Result<int64_t> n = ParseInt(v->text, 10, bits);
  if (!n) {
    mismatch(*v, record, join(prefix, key), goType, true);  // a fraction, or out of range
    return false;
  }
  *out = *n;
  return true;
}

bool decoder::int32(const json::Value& obj, std::string_view record, std::string_view prefix,
                    std::string_view key, int32_t* out) {
  int64_t n = 0;
  if (!integer(obj, record, prefix, key, 32, "int32", &n)) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

bool decoder::int64(const json::Value& obj, std::string_view record, std::string_view prefix,
                    std::string_view key, int64_t* out) {
  // The width is 64 bits, but the type named in a failure is "int".
  return integer(obj, record, prefix, key, 64, "int", out);
}

bool decoder::boolean(const json::Value& obj, std::string_view record, std::string_view prefix,
                      std::string_view key, bool* out) {
  const json::Value* v = member(obj, key);
  if (v == nullptr || v->IsNull()) return false;
  if (v->kind != Kind::kBool) {
    mismatch(*v, record, join(prefix, key), "bool");
    return false;
  }
  *out = v->b;
  return true;
}

const json::Value* decoder::object(const json::Value& obj, std::string_view record,
                                   std::string_view prefix, std::string_view key,
                                   std::string_view goType) {
  const json::Value* v = member(obj, key);
  if (v == nullptr || v->IsNull()) return nullptr;
  if (v->kind != Kind::kObject) {
    mismatch(*v, record, join(prefix, key), goType);
    return nullptr;
  }
  // Points into the caller's tree and owns nothing, so it is usable only as long as that tree
  // lives.
  return v;
}

// Checks the list alone; its items may be of any kind, and callers check them one by one, as
// strings does.
const json::Value* decoder::array(const json::Value& obj, std::string_view record,
                                  std::string_view prefix, std::string_view key,
                                  std::string_view goType) {
  const json::Value* v = member(obj, key);
  if (v == nullptr || v->IsNull()) return nullptr;
  if (v->kind != Kind::kArray) {
    mismatch(*v, record, join(prefix, key), goType);
    return nullptr;
  }
  return v;
}

bool decoder::strings(const json::Value& obj, std::string_view record, std::string_view prefix,
                      std::string_view key, std::vector<std::string>* out) {
  const json::Value* list = array(obj, record, prefix, key, "[]string");
  if (list == nullptr) return false;
  // Cleared only once a list is found, so a missing field keeps the old texts while an empty list
  // removes them.
  out->clear();
  for (const json::Value& item : list->items) {
    if (item.kind == Kind::kString) {
      out->push_back(item.text);
    } else if (item.kind == Kind::kNull) {
      // A null item becomes an empty text, which keeps the later items at their positions.
      out->emplace_back();
    } else {
      // The texts before the bad item stay in out: ["a", null, 3] leaves "a" and "" there and
      // returns false. The path names the list without an index, and the type is that of one item.
      mismatch(item, record, join(prefix, key), "string");
      return false;
    }
  }
  return true;
}

}  // namespace fen::lsp
