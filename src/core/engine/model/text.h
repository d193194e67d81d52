// Compact members for records that hold one member per key a block may have while any one
// block sets only a few of them (the authoring records, the plan's relations, actions):
//
//   * Text: an owning text of one word. Empty costs nothing but the word, up to seven bytes
//     live inside it, a longer keyword of the scenario language ("emit_message") points at
//     the one static copy, other longer texts take one exact block. It reads like a string:
//     converts to std::string_view and std::string, compares with texts, prints through String().
//   * Box<T>: an optional T held on the heap, one word while absent; copies are deep.
//   * SparseMap<V>: a name map (ordered by name) held on the heap, one word while empty;
//     reading an empty one allocates nothing.
//   * SparseVector<T>: a vector held on the heap, one word while empty.
#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fen::model {

class Text {
 public:
  static_assert(std::endian::native == std::endian::little, "the inline form needs little end");
  static constexpr size_t kInline = 7;  // longest text held inside the word

  Text() noexcept = default;
  Text(std::string_view s) { assign(s); }  // NOLINT: reads like a string
  Text(const char* s) { assign(std::string_view(s)); }
  Text(const std::string& s) { assign(std::string_view(s)); }
  Text(const Text& other) {
    if (other.owns_block()) {
      assign(other.view());
    } else {
      bits_ = other.bits_;
    }
  }
  Text(Text&& other) noexcept : bits_(std::exchange(other.bits_, 0)) {}
  Text& operator=(const Text& other) {
    if (this == &other) return *this;
    if (other.owns_block()) {
      assign(other.view());
    } else {
      release();
      bits_ = other.bits_;
    }
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    std::swap(bits_, other.bits_);
    return *this;
  }
  Text& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  Text& operator=(const char* s) { return *this = std::string_view(s); }
  Text& operator=(const std::string& s) { return *this = std::string_view(s); }
  ~Text() { release(); }

  bool empty() const { return bits_ == 0; }
  size_t size() const {
    if (bits_ == 0) return 0;
    if (bits_ & 1) return (bits_ & 0xff) >> 1;
    if (bits_ & 2) return word()->size();
    return block()->size;
  }
  const char* data() const {
    if (bits_ & 1) return reinterpret_cast<const char*>(&bits_) + 1;
    if (bits_ == 0) return "";
    if (bits_ & 2) return word()->data();
    return block()->chars();
  }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }          // NOLINT
  operator std::string() const { return std::string(view()); }  // NOLINT
  std::string String() const { return std::string(view()); }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size(); }

  void clear() {
    release();
    bits_ = 0;
  }
  // Replaces the text; s may point into this text.
  void assign(std::string_view s);

  friend bool operator==(const Text& a, const Text& b) { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Text& a, const char* b) { return a.view() == b; }
  friend bool operator==(const Text& a, const std::string& b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const Text& a, std::string_view b) {
    return a.view() <=> b;
  }
  friend std::strong_ordering operator<=>(const Text& a, const char* b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const Text& a, const std::string& b) {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const Text& a, std::string_view b) {
    std::string out(a.view());
    out += b;
    return out;
  }
  friend std::string operator+(std::string_view a, const Text& b) {
    std::string out(a);
    out += b.view();
    return out;
  }
  friend std::ostream& operator<<(std::ostream& os, const Text& t);

 private:
  // A text longer than kInline: its size, then its bytes.
  struct Block {
    size_t size;
    char* chars() { return reinterpret_cast<char*>(this + 1); }
    const char* chars() const { return reinterpret_cast<const char*>(this + 1); }
  };
  const Block* block() const { return reinterpret_cast<const Block*>(bits_); }
  const std::string_view* word() const {
    return reinterpret_cast<const std::string_view*>(bits_ & ~uint64_t{3});
  }
  // The static copy of a keyword longer than kInline, or nullptr.
  static const std::string_view* Keyword(std::string_view s);
  bool owns_block() const { return bits_ != 0 && (bits_ & 3) == 0; }
  void release() {
    if (owns_block()) ::operator delete(reinterpret_cast<void*>(bits_));
  }

  // 0: empty; low bit set: inline, the size times two plus one in the low byte and the bytes
  // after it; low bits 10: a pointer to a keyword's static view; else a Block pointer (both
  // pointers are aligned, so their two low bits are clear).
  uint64_t bits_ = 0;
};
static_assert(sizeof(Text) == 8);

template <class T>
class Box {
 public:
  Box() noexcept = default;
  Box(const Box& other) : p_(other.p_ ? std::make_unique<T>(*other.p_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) p_ = other.p_ ? std::make_unique<T>(*other.p_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(T value) {
    emplace(std::move(value));
    return *this;
  }

  bool has_value() const { return p_ != nullptr; }
  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  T& value() { return *p_; }
  const T& value() const { return *p_; }
  template <class... A>
  T& emplace(A&&... args) {
    p_ = std::make_unique<T>(std::forward<A>(args)...);
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

template <class V>
class SparseMap {
 public:
  using Map = std::map<std::string, V, std::less<>>;
  using key_type = std::string;
  using mapped_type = V;
  using value_type = typename Map::value_type;
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  SparseMap() noexcept = default;
  SparseMap(const SparseMap& other)
      : p_(other.empty() ? nullptr : std::make_unique<Map>(*other.p_)) {}
  SparseMap(SparseMap&&) noexcept = default;
  SparseMap& operator=(const SparseMap& other) {
    if (this != &other) p_ = other.empty() ? nullptr : std::make_unique<Map>(*other.p_);
    return *this;
  }
  SparseMap& operator=(SparseMap&&) noexcept = default;

  bool empty() const { return p_ == nullptr || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  iterator begin() { return mut().begin(); }
  iterator end() { return mut().end(); }
  template <class K>
  const_iterator find(const K& key) const {
    return get().find(key);
  }
  template <class K>
  bool contains(const K& key) const {
    return get().contains(key);
  }
  template <class K>
  size_t count(const K& key) const {
    return get().count(key);
  }
  template <class K>
  const V& at(const K& key) const {
    auto it = get().find(key);
    if (it == get().end()) return get().at(std::string(key));  // throws as std::map does
    return it->second;
  }
  V& operator[](const std::string& key) { return mut()[key]; }
  V& operator[](std::string&& key) { return mut()[std::move(key)]; }
  template <class... A>
  auto emplace(A&&... args) {
    return mut().emplace(std::forward<A>(args)...);
  }
  template <class M>
  auto insert_or_assign(std::string key, M&& value) {
    return mut().insert_or_assign(std::move(key), std::forward<M>(value));
  }
  void clear() { p_.reset(); }
  // The map itself (an empty one shared by all empty maps).
  operator const Map&() const { return get(); }  // NOLINT: reads like the map
  const Map& get() const {
    static const Map kEmpty;
    return p_ ? *p_ : kEmpty;
  }
  Map& mut() {
    if (!p_) p_ = std::make_unique<Map>();
    return *p_;
  }

  friend bool operator==(const SparseMap& a, const SparseMap& b) { return a.get() == b.get(); }

 private:
  std::unique_ptr<Map> p_;
};

template <class T>
class SparseVector {
 public:
  using Vector = std::vector<T>;
  using value_type = T;
  using const_iterator = typename Vector::const_iterator;
  using iterator = const_iterator;

  SparseVector() noexcept = default;
  SparseVector(Vector v) { *this = std::move(v); }  // NOLINT: reads like the vector
  SparseVector(const SparseVector& other) { *this = other.get(); }
  SparseVector(SparseVector&&) noexcept = default;
  SparseVector& operator=(const SparseVector& other) {
    if (this != &other) *this = other.get();
    return *this;
  }
  SparseVector& operator=(SparseVector&&) noexcept = default;
  SparseVector& operator=(Vector v) {
    p_ = v.empty() ? nullptr : std::make_unique<Vector>(std::move(v));
    return *this;
  }

  bool empty() const { return p_ == nullptr || p_->empty(); }
  size_t size() const { return p_ ? p_->size() : 0; }
  const_iterator begin() const { return get().begin(); }
  const_iterator end() const { return get().end(); }
  const T& operator[](size_t i) const { return get()[i]; }
  void push_back(T v) { mut().push_back(std::move(v)); }
  void clear() { p_.reset(); }
  // The vector itself (an empty one shared by all empty vectors).
  const Vector& get() const {
    static const Vector kEmpty;
    return p_ ? *p_ : kEmpty;
  }
  operator const Vector&() const { return get(); }                              // NOLINT
  operator std::span<const T>() const { return {get().data(), get().size()}; }  // NOLINT
  Vector& mut() {
    if (!p_) p_ = std::make_unique<Vector>();
    return *p_;
  }

  friend bool operator==(const SparseVector& a, const SparseVector& b) {
    return a.get() == b.get();
  }
  friend bool operator==(const SparseVector& a, const Vector& b) { return a.get() == b; }

 private:
  std::unique_ptr<Vector> p_;
};

}  // namespace fen::model
