/*
 * Keeps a decoded value in a tagged union, where kind_ decides which members are alive and so what
 * is destroyed, copied or compared. A new Value is null with a live text_, and the factories
 * switch kind from there. CopyFrom and MoveFrom fill raw storage, so move assignment calls Destroy
 * first. An empty list or map can be a null pointer, which the const readers answer with shared
 * empty objects.
 */
#include "core/engine/model/authoring/value.h"

#include <new>
#include <utility>

namespace fen::authoring {

// kind_ stays as it was, so a second call would free the same members again; the storage has to be
// refilled before the destructor runs.
void Value::Destroy() noexcept {
  switch (kind_) {
    case Kind::kString:
      alt_.~Text();
      text_.~Text();
      break;
    case Kind::kList:
      delete list_;
      break;
    case Kind::kMap:
      delete map_;
      break;
    default:
      text_.~Text();
      break;
  }
}

void Value::CopyFrom(const Value& other) {
  kind_ = other.kind_;
  text_is_s_ = other.text_is_s_;
  switch (kind_) {
    case Kind::kString:
      new (&alt_) Text(other.alt_);
      new (&text_) Text(other.text_);
      break;
    case Kind::kList:
      u_ = 0;
      list_ = other.list_ != nullptr ? new List(*other.list_) : nullptr;
      break;
    case Kind::kMap:
      u_ = 0;
      map_ = other.map_ != nullptr ? new Map(*other.map_) : nullptr;
      break;
    default:
      u_ = other.u_;
      new (&text_) Text(other.text_);
      break;
  }
}

void Value::MoveFrom(Value& other) noexcept {
  kind_ = other.kind_;
  text_is_s_ = other.text_is_s_;
  switch (kind_) {
    case Kind::kString:
      new (&alt_) Text(std::move(other.alt_));
      new (&text_) Text(std::move(other.text_));
      break;
    case Kind::kList:
      u_ = 0;
      list_ = std::exchange(other.list_, nullptr);
      break;
    case Kind::kMap:
      u_ = 0;
      map_ = std::exchange(other.map_, nullptr);
      break;
    default:
      u_ = other.u_;
      new (&text_) Text(std::move(other.text_));
      break;
  }
  // Runs while other.kind_ still names the old kind, since that picks the members to end. Only
  // then is other rebuilt as null with a live, empty text_, ready for reuse or its own destructor.
  other.Destroy();
  other.kind_ = Kind::kNull;
  other.text_is_s_ = false;
  other.u_ = 0;
  new (&other.text_) Text();
}

Value::Value(const Value& other) { CopyFrom(other); }

Value::Value(Value&& other) noexcept { MoveFrom(other); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is complete before the old content goes, so a failed allocation leaves this value
    // intact, and other may be an element nested inside it.
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    Destroy();
    MoveFrom(other);
  }
  return *this;
}

const Text& Value::EmptyText() {
  static const Text empty;
  return empty;
}

const Value::List& Value::EmptyList() {
  static const List empty;
  return empty;
}

const Value::Map& Value::EmptyMap() {
  static const Map empty;
  return empty;
}

Value::List& Value::items() {
  if (kind_ == Kind::kList) {
    if (list_ == nullptr) list_ = new List();
    return *list_;
  }
  // Writes meant for a non-list land here and are lost: the next such call on this thread clears
  // and returns the same object.
  thread_local List scratch;
  scratch.clear();
  return scratch;
}

Value& Value::SetScalarText(std::string_view text) {
  switch (kind_) {
    case Kind::kString:
      // A string abc written as abc only sets the flag; written as 'abc', it keeps those five
      // bytes in alt_. The flag is reset in that case, or the new text would stay hidden behind
      // the string.
      if (text == text_.view()) {
        text_is_s_ = true;
        alt_.clear();
      } else {
        text_is_s_ = false;
        alt_ = text;
      }
      break;
    case Kind::kList:
    case Kind::kMap:
      break;
    default:
      text_ = text;
      break;
  }
  return *this;
}

// Skips the search that Set does; if the key were already there, both entries would remain and
// Find would return the earlier one.
void Value::AppendUnique(Value key, Value v) {
  if (kind_ != Kind::kMap) return;
  if (map_ == nullptr) map_ = new Map();
  map_->emplace_back(std::move(key), std::move(v));
}

Value Value::Bool(bool b) {
  Value v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

Value Value::Int(int64_t i) {
  Value v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

Value Value::Uint(uint64_t u) {
  Value v;
  v.kind_ = Kind::kUint;
  v.u_ = u;
  return v;
}

Value Value::Float(double f) {
  Value v;
  v.kind_ = Kind::kFloat;
  v.f_ = f;
  return v;
}

Value Value::String(std::string_view s) {
  Value v;
  v.kind_ = Kind::kString;
  // Value() made only text_ live, but Destroy ends alt_ too for a string, so alt_ must begin its
  // life here.
  new (&v.alt_) Text();
  v.text_ = s;
  return v;
}

Value Value::MakeList(List items) {
  Value v;
  // list_ shares storage with text_, so the text's lifetime ends before the pointer is written.
  v.text_.~Text();
  v.kind_ = Kind::kList;
  v.list_ = items.empty() ? nullptr : new List(std::move(items));
  return v;
}

Value Value::MakeMap(Map entries) {
  Value v;
  v.text_.~Text();
  v.kind_ = Kind::kMap;
  v.map_ = entries.empty() ? nullptr : new Map(std::move(entries));
  return v;
}

double Value::Number() const {
  switch (kind_) {
    case Kind::kInt:
      // Beyond 2^53 the result may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(i_);
    case Kind::kUint:
      return static_cast<double>(u_);
    case Kind::kFloat:
      return f_;
    default:
      return 0;
  }
}

const Value* Value::Find(const Value& key) const {
  for (const auto& [k, v] : entries()) {
    if (k == key) return &v;
  }
  return nullptr;
}

const Value* Value::Find(std::string_view key) const {
  for (const auto& [k, v] : entries()) {
    if (k.kind_ == Kind::kString && k.AsString() == key) return &v;
  }
  return nullptr;
}

void Value::Set(Value key, Value v) {
  if (kind_ != Kind::kMap) return;
  if (map_ == nullptr) map_ = new Map();
  Map& map = *map_;
  for (auto& entry : map) {
    // Keys match by kind as well as content, so Int(1) and Uint(1) make two entries.
    if (entry.first == key) {
      entry.second = std::move(v);
      return;
    }
  }
  map.emplace_back(std::move(key), std::move(v));
}

std::string Value::GoTypeName() const {
  switch (kind_) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      // One non-string key changes the type of the whole map; an empty map has none and so reports
      // string keys.
      for (const auto& entry : entries()) {
        if (!entry.first.IsString()) return "map[interface {}]interface {}";
      }
      return "map[string]interface {}";
  }
  return "<nil>";
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Value::Kind::kNull:
      return true;
    case Value::Kind::kBool:
      return a.b_ == b.b_;
    case Value::Kind::kInt:
      return a.i_ == b.i_;
    case Value::Kind::kUint:
      return a.u_ == b.u_;
    case Value::Kind::kFloat:
      return a.f_ == b.f_;
    case Value::Kind::kString:
      return a.AsString() == b.AsString();
    case Value::Kind::kList:
      return a.items() == b.items();
    case Value::Kind::kMap:
      // Entries are compared in stored order, so maps with the same pairs in a different order are
      // unequal.
      return a.entries() == b.entries();
  }
  return false;
}

FmtValue ToFmt(const Value& v) {
  FmtValue out;
  switch (v.kind()) {
    case Value::Kind::kNull:
      out = fen::ToFmt(nullptr);
      break;
    case Value::Kind::kBool:
      out = fen::ToFmt(v.AsBool());
      break;
    case Value::Kind::kInt:
      out = fen::ToFmt(v.AsInt());
      break;
    case Value::Kind::kUint:
      out = fen::ToFmt(v.AsUint());
      break;
    case Value::Kind::kFloat:
      out = fen::ToFmt(v.AsFloat());
      break;
    case Value::Kind::kString:
      out = fen::ToFmt(v.AsString().view());
      break;
    case Value::Kind::kList:
      out.kind = FmtValue::Kind::kList;
      out.items.reserve(v.items().size());
      for (const Value& item : v.items()) out.items.push_back(ToFmt(item));
      break;
    case Value::Kind::kMap: {
      std::vector<std::pair<FmtValue, FmtValue>> entries;
      entries.reserve(v.entries().size());
      for (const auto& [k, e] : v.entries()) entries.emplace_back(ToFmt(k), ToFmt(e));
      out = MakeFmtMap(std::move(entries));
      break;
    }
  }
  // Set after the switch so that this name replaces whatever a branch assigned with out; nested
  // values pass here too through the recursion.
  out.type_name = v.GoTypeName();
  return out;
}

}  // namespace fen::authoring
