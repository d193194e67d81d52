/*
 * Appends bytes to a caller's string in two independent parts. ThriftWriter shortens field ids to
 * their distance from the last id in the innermost open struct, so a struct must be begun before
 * its first field. Hybrid scans for runs and hands each stretch to RleRun or BitPack, which mark
 * their kind in the low bit of the header.
 */
#include "platform/parquet/encoding.h"

#include <bit>

namespace fen::parquet {

void ThriftWriter::Varint(uint64_t v) {
  while (v >= 0x80) {
    out_->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out_->push_back(static_cast<char>(v));
}

void ThriftWriter::FieldHeader(int16_t id, TType type) {
  // Id 4 after id 1 with type kI32 gives the single byte 0x35. Other distances leave the high four
  // bits zero and write the id in full.
  int delta = id - last_.back();
  if (delta > 0 && delta <= 15) {
    out_->push_back(static_cast<char>((delta << 4) | static_cast<int>(type)));
  } else {
    out_->push_back(static_cast<char>(type));
    Varint(Zigzag(id));
  }
  last_.back() = id;
}

void ThriftWriter::ListHeader(TType elem, uint32_t size) {
  if (size <= 14) {
    out_->push_back(static_cast<char>((size << 4) | static_cast<uint32_t>(elem)));
  } else {
    // A high half of 15 says the size follows, so 14 is the largest that fits inline.
    out_->push_back(static_cast<char>(0xF0 | static_cast<int>(elem)));
    Varint(size);
  }
}

int BitWidth(uint64_t max_value) { return max_value == 0 ? 0 : 64 - std::countl_zero(max_value); }

namespace {

void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

template <class T>
void BitPack(const T* values, size_t n, int bit_width, std::string* out) {
  // n is padded up to a multiple of 8 with zero values.
  size_t groups = (n + 7) / 8;
  PutVarint((static_cast<uint64_t>(groups) << 1) | 1, out);
  if (bit_width == 0) return;
  uint64_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < groups * 8; ++i) {
    uint64_t v = i < n ? static_cast<uint64_t>(values[i]) : 0;
    // At most 7 bits wait here, so a 32-bit value always fits in acc.
    acc |= v << bits;
    bits += bit_width;
    while (bits >= 8) {
      out->push_back(static_cast<char>(acc & 0xFF));
      acc >>= 8;
      bits -= 8;
    }
  }
  // groups * 8 * bit_width is a multiple of 8: nothing is left over.
}

template <class T>
void RleRun(T value, size_t count, int bit_width, std::string* out) {
  PutVarint(static_cast<uint64_t>(count) << 1, out);
  for (int b = 0; b < (bit_width + 7) / 8; ++b) {
    out->push_back(static_cast<char>((static_cast<uint64_t>(value) >> (8 * b)) & 0xFF));
  }
}

template <class T>
void Hybrid(std::span<const T> values, int bit_width, std::string* out) {
  const size_t n = values.size();
  size_t lit_start = 0;
  size_t i = 0;
  while (i < n) {
    size_t j = i + 1;
    while (j < n && values[j] == values[i]) ++j;
    size_t run = j - i;
    if (run < 8) {
      i = j;
      continue;
    }
    // Literals before the run must fill whole groups of 8: take values from the run.
    size_t pending = i - lit_start;
    // Three literals before a run of ten take five values from it, leaving five for RleRun. A run
    // has at least 8 values and pad is at most 7, so one always remains.
    size_t pad = pending % 8 == 0 ? 0 : 8 - pending % 8;
    if (pending > 0) BitPack(values.data() + lit_start, pending + pad, bit_width, out);
    i += pad;
    if (j > i) RleRun(values[i], j - i, bit_width, out);
    i = j;
    lit_start = j;
  }
  if (n > lit_start) BitPack(values.data() + lit_start, n - lit_start, bit_width, out);
}

}  // namespace

void AppendRleBitPacked(std::span<const uint32_t> values, int bit_width, std::string* out) {
  Hybrid(values, bit_width, out);
}

void AppendRleBitPackedLevels(std::span<const uint8_t> levels, std::string* out) {
  Hybrid(levels, 1, out);
}

}  // namespace fen::parquet
