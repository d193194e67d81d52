#include "platform/fingerprint/fingerprint.h"

#include <gtest/gtest.h>

#include <string>

namespace fen::fingerprint {
namespace {

TEST(FingerprintTest, KnownDigests) {
  struct Case {
    std::string in;
    std::string full;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.full) << c.in;
    EXPECT_EQ(Fingerprint(c.in), c.full.substr(0, 16)) << c.in;
  }
  EXPECT_EQ(Fingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(Fingerprint(""), "e3b0c44298fc1c14");
}

TEST(FingerprintTest, EveryByteCounts) {
  const std::string with_nul("a\0b", 3);
  EXPECT_NE(Fingerprint(with_nul), Fingerprint("a"));
  EXPECT_NE(Fingerprint("abc"), Fingerprint("abc\n"));
  // A large input crosses many SHA-256 blocks.
  const std::string million(1000000, 'a');
  EXPECT_EQ(Sha256Hex(million), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Streamed in pieces of any size (none, one byte, a whole block and more), the digest is that
// of the bytes taken whole.
TEST(FingerprintTest, PiecesGiveTheWholeDigest) {
  const std::string text(1000, 'x');
  for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{999}, size_t{5000}}) {
    Hasher h;
    h.Update("");
    for (size_t at = 0; at < text.size(); at += piece) h.Update(text.substr(at, piece));
    EXPECT_EQ(h.Fingerprint(), Fingerprint(text)) << piece;
  }
  Hasher empty;
  EXPECT_EQ(empty.Fingerprint(), Fingerprint(""));
}

}  // namespace
}  // namespace fen::fingerprint
