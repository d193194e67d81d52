/*
 * Packs a text into one word: zero when empty, the bytes themselves when short, otherwise the
 * address of a heap block.
 */
#include "core/engine/model/authoring/text.h"

#include <cstring>
#include <new>
#include <ostream>

namespace fen::authoring {

void Text::assign(std::string_view s) {
  uint64_t bits = 0;
  if (s.size() <= kInline) {
    if (!s.empty()) {
      // Three bytes give 3 << 1 | 1 = 7 in the tag; the set low bit marks inline text.
      bits = (uint64_t{s.size()} << 1) | 1;
      std::memcpy(reinterpret_cast<char*>(&bits) + 1, s.data(), s.size());
    }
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

}  // namespace fen::authoring
