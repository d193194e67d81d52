#include "core/engine/model/text.h"

#include <cstring>
#include <new>
#include <ostream>

namespace fen::model {

namespace {

// The longer words a scenario repeats in block after block: action types, update operators,
// field strategies and decisions.
constexpr std::string_view kKeywords[] = {
    "transition",
    "new_entity",
    "set_reference",
    "emit_message",
    "set_next_wake",
    "for_each",
    "aggregate",
    "passivate",
    "update_reference",
    "update_within_state",
    "subtract",
    "from_catalog",
    "first_valid_wins",
    "probabilistic_with_stay",
    "stayless_probabilistic",
};
static_assert(alignof(std::string_view) >= 4, "keyword pointers keep two low bits clear");

}  // namespace

const std::string_view* Text::Keyword(std::string_view s) {
  for (const std::string_view& k : kKeywords) {
    if (k.size() == s.size() && k == s) return &k;
  }
  return nullptr;
}

void Text::assign(std::string_view s) {
  uint64_t bits = 0;
  if (s.size() <= kInline) {
    if (!s.empty()) {
      bits = (uint64_t{s.size()} << 1) | 1;
      std::memcpy(reinterpret_cast<char*>(&bits) + 1, s.data(), s.size());
    }
  } else if (const std::string_view* k = Keyword(s)) {
    bits = reinterpret_cast<uint64_t>(k) | 2;
  } else {
    void* mem = ::operator new(sizeof(Block) + s.size());
    Block* b = new (mem) Block{s.size()};
    std::memcpy(b->chars(), s.data(), s.size());
    bits = reinterpret_cast<uint64_t>(mem);
  }
  release();  // after the copy: s may point into this text
  bits_ = bits;
}

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.view(); }

}  // namespace fen::model
