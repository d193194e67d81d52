// SHA-256 digests and the short fingerprints derived from them.
//
//   Fingerprint("abc")  == "ba7816bf8f01cfea"   // first 8 digest bytes, lower-case hex
//   Sha256Hex("")       == "e3b0c442...b855"    // all 32 bytes
//
// A fingerprint ties saved state to the exact bytes it was made from (a scenario text, a
// catalog file); equal bytes always give equal fingerprints.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace fen::fingerprint {

using Digest = std::array<uint8_t, 32>;

// The SHA-256 digest of bytes.
Digest Sha256(std::string_view bytes);

// The full digest of bytes as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view bytes);

// The first 8 bytes of the SHA-256 digest of bytes as 16 lower-case hexadecimal digits,
// most significant first.
std::string Fingerprint(std::string_view bytes);

// The same digest taken piece by piece, for bytes that are streamed and never held whole:
// Update with each piece in order, then Fingerprint (once) equals Fingerprint of all of them.
class Hasher {
 public:
  Hasher();
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  void Update(std::string_view bytes);
  Digest Sum();
  std::string Fingerprint();

 private:
  void* ctx_;  // the library's digest context
};

}  // namespace fen::fingerprint
