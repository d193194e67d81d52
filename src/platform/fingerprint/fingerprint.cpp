/*
 * Computes SHA-256 through libcrypto, either in one call or piece by piece with Hasher, and writes
 * digests as hex. The short fingerprint is the first 8 of the 32 digest bytes in both forms, so
 * they agree for equal input. A failed library call ends the process.
 */
#include "platform/fingerprint/fingerprint.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace fen::fingerprint {
namespace {

std::string Hex(const uint8_t* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(n * 2, '\0');
  for (size_t i = 0; i < n; i++) {
    // High half first: byte 0xba gives 'b' then 'a'.
    out[2 * i] = kDigits[data[i] >> 4];
    out[2 * i + 1] = kDigits[data[i] & 0xF];
  }
  return out;
}

[[noreturn]] void DigestFailed() {
  std::fputs("fingerprint: SHA-256 digest failed\n", stderr);
  std::abort();
}

}  // namespace

Hasher::Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(),
                                           nullptr) != 1) {
    DigestFailed();
  }
}

Hasher::~Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Hasher::Update(std::string_view bytes) {
  // An empty view may carry a null pointer, and adding no bytes leaves the digest unchanged
  // anyway.
  if (bytes.empty()) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size()) != 1) {
    DigestFailed();
  }
}

// Finalizes the context, so it may be called once per Hasher, with no Update afterwards.
// Fingerprint goes through here and uses up that one call too.
Digest Hasher::Sum() {
  Digest digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest.data(), &len) != 1 ||
      len != digest.size()) {
    DigestFailed();
  }
  return digest;
}

std::string Hasher::Fingerprint() {
  Digest d = Sum();
  return Hex(d.data(), 8);
}

Digest Sha256(std::string_view bytes) {
  Digest digest{};
  unsigned int len = 0;
  // EVP_Digest fails only when libcrypto cannot allocate its context or has no SHA-256;
  // neither leaves a meaningful digest to return, so stop loudly instead of handing out a
  // fingerprint that would match unrelated inputs.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len != digest.size()) {
    std::fputs("fingerprint: SHA-256 digest failed\n", stderr);
    std::abort();
  }
  return digest;
}

std::string Sha256Hex(std::string_view bytes) {
  Digest d = Sha256(bytes);
  return Hex(d.data(), d.size());
}

std::string Fingerprint(std::string_view bytes) {
  Digest d = Sha256(bytes);
  return Hex(d.data(), 8);
}

}  // namespace fen::fingerprint
