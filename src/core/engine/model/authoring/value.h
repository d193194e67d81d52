// A free YAML value: what a scenario key of form "any" holds once decoded (a condition's or
// action's value, a field's init, payload entries, taxonomy lookups, catalog attributes).
//
// Scalars keep the type they resolved to (null, bool, int, a uint64 too large for int64,
// float, text); lists keep their items; mappings keep their entries in authored order with
// unique keys (a later entry with an equal key replaces the earlier value in place).
// %v of a Value prints as Go prints the same decoded value ("<nil>", "[a b]", "map[a:1]"
// with keys sorted), and %T names the Go type ("int", "float64", "map[string]interface {}").
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/model/authoring/text.h"
#include "platform/text/text.h"

namespace fen::authoring {

class Value {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };
  using List = std::vector<Value>;
  using Map = std::vector<std::pair<Value, Value>>;

  Value() noexcept : u_(0) { new (&text_) Text(); }  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value() { Destroy(); }

  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Float(double f);
  static Value String(std::string_view s);
  static Value MakeList(List items = {});
  static Value MakeMap(Map entries = {});

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsBool() const { return kind_ == Kind::kBool; }
  bool IsInt() const { return kind_ == Kind::kInt; }
  bool IsUint() const { return kind_ == Kind::kUint; }
  bool IsFloat() const { return kind_ == Kind::kFloat; }
  bool IsString() const { return kind_ == Kind::kString; }
  bool IsList() const { return kind_ == Kind::kList; }
  bool IsMap() const { return kind_ == Kind::kMap; }
  // A value that is a number: int, uint or float.
  bool IsNumber() const { return IsInt() || IsUint() || IsFloat(); }

  // Accessors; each is meaningful only for its kind (and gives the zero value otherwise).
  bool AsBool() const { return kind_ == Kind::kBool && b_; }
  int64_t AsInt() const { return kind_ == Kind::kInt ? i_ : 0; }
  uint64_t AsUint() const { return kind_ == Kind::kUint ? u_ : 0; }
  double AsFloat() const { return kind_ == Kind::kFloat ? f_ : 0; }
  const Text& AsString() const;  // empty unless a string
  const List& items() const;     // empty unless a list
  List& items();                 // a list's items (for anything else a scratch list)
  const Map& entries() const;    // empty unless a map
  // The number as a float64: int, uint and float; 0 for anything else.
  double Number() const;

  // A scalar as the author wrote it ("01", "12.50", "yes"), set by the decoder; empty for
  // values made in code and for lists and mappings (which ignore it). Equality ignores it.
  const Text& ScalarText() const;
  Value& SetScalarText(std::string_view text);

  // Map: the value under a key, or nullptr.
  const Value* Find(const Value& key) const;
  const Value* Find(std::string_view key) const;  // a string key
  // Map: sets key to v; an equal key keeps its place and takes the new value. Linear in the
  // number of entries: the decoder, which builds large maps, indexes them itself. Anything
  // but a map is left as it is.
  void Set(Value key, Value v);
  // Map: appends an entry whose key is known not to be present yet.
  void AppendUnique(Value key, Value v);

  // Go's %T of the decoded value: "<nil>" for null, "bool", "int", "uint64", "float64",
  // "string", "[]interface {}", "map[string]interface {}" (every key a string) or
  // "map[interface {}]interface {}".
  std::string GoTypeName() const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  static const Text& EmptyText();
  static const List& EmptyList();
  static const Map& EmptyMap();
  // Ends the lifetime of the members the kind uses; the value is then raw storage.
  void Destroy() noexcept;
  // Into raw storage (after Destroy or in a constructor).
  void CopyFrom(const Value& other);
  void MoveFrom(Value& other) noexcept;  // leaves other null

  // Three words whatever the kind: nothing but the kind is on the heap for a null, bool or
  // number made in code, or for a decoded scalar or string of up to seven bytes.
  Kind kind_ = Kind::kNull;
  bool text_is_s_ = false;  // kString: the scalar text as written is the string itself
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double f_;
    Text alt_;  // kString: the scalar text when it differs from the string
  };
  union {
    Text text_;    // kString: the string; null, bool and numbers: the scalar text
    List* list_;   // kList, nullptr while empty
    Map* map_;     // kMap, nullptr while empty
  };
};
static_assert(sizeof(Value) == 24);

inline const Text& Value::AsString() const {
  return kind_ == Kind::kString ? text_ : EmptyText();
}
inline const Value::List& Value::items() const {
  return kind_ == Kind::kList && list_ != nullptr ? *list_ : EmptyList();
}
inline const Value::Map& Value::entries() const {
  return kind_ == Kind::kMap && map_ != nullptr ? *map_ : EmptyMap();
}
inline const Text& Value::ScalarText() const {
  switch (kind_) {
    case Kind::kString:
      return text_is_s_ ? text_ : alt_;
    case Kind::kList:
    case Kind::kMap:
      return EmptyText();
    default:
      return text_;
  }
}

// For fen::Sprintf and friends: %v, %d, %q, %T behave as for the Go value.
FmtValue ToFmt(const Value& v);

}  // namespace fen::authoring
