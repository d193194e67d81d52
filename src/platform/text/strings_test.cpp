/*
 * Pins the behaviour of the UTF-8, character class and string functions declared in text.h, using
 * literal inputs and expected results. The loops stream the quoted input or the code point on
 * failure, so a broken entry in a table can be told from the rest. The tests share no state and
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/text.h"

namespace fen {
namespace {

TEST(UTF8, DecodeRune) {
  struct Case {
    std::string in;
    char32_t rune;
    int size;
  };
  const std::vector<Case> cases = {
      {"", kRuneError, 0},
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe4\xb8\x96", 0x4E16, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xef\xbf\xbd", 0xFFFD, 3},  // a real U+FFFD is not an error
      {"\xc0\x80", kRuneError, 1},  // overlong
      {"\xe0\x80\x80", kRuneError, 1},
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\xe4\xb8", kRuneError, 1},          // short
      {"\x80", kRuneError, 1},
      {"\xff", kRuneError, 1},
  };
  for (const Case& c : cases) {
    // The sentinel differs from every expected size, even the 0 for empty input, so a call that
    // leaves size unwritten fails the check.
    int size = -1;
    EXPECT_EQ(DecodeRune(c.in, &size), c.rune) << Quote(c.in);
    EXPECT_EQ(size, c.size) << Quote(c.in);
  }
  std::string out;
  // A surrogate (0xD800) and a value above U+10FFFF cannot be encoded, so each comes out as one
  // U+FFFD.
  for (char32_t r : {char32_t{'a'}, char32_t{0xE9}, char32_t{0x4E16}, char32_t{0x1F600},
                     char32_t{0xD800}, char32_t{0x110000}}) {
    AppendRune(&out, r);
  }
  EXPECT_EQ(out, "aé世😀\ufffd\ufffd");
  EXPECT_TRUE(ValidUTF8("aé世😀"));
  EXPECT_FALSE(ValidUTF8("a\xed\xa0\x80"));
  EXPECT_EQ(RuneCount("aé\xff世"), 4u);
}

TEST(Unicode, Classes) {
  for (char32_t r : {char32_t{'a'}, char32_t{' '}, char32_t{0xE9}, char32_t{0x0301},
                     char32_t{0x4E16}, char32_t{0x1F600}, char32_t{0x20AC}}) {
    EXPECT_TRUE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
  // U+0085 and U+00A0 are white space in the list below yet not printable here, so neither class
  // follows from the other.
  for (char32_t r :
       {char32_t{'\t'}, char32_t{0x7F}, char32_t{0x85}, char32_t{0xA0}, char32_t{0x200B},
        char32_t{0x2028}, char32_t{0xE000}, char32_t{0xD800}, char32_t{0x110000}}) {
    EXPECT_FALSE(IsPrint(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {char32_t{' '}, char32_t{'\v'}, char32_t{0x85}, char32_t{0xA0},
                     char32_t{0x2003}, char32_t{0x3000}}) {
    EXPECT_TRUE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
  for (char32_t r : {char32_t{'x'}, char32_t{0x200B}, char32_t{0xFEFF}, kRuneError}) {
    EXPECT_FALSE(IsSpace(r)) << static_cast<uint32_t>(r);
  }
}

TEST(Strings, TrimAndCase) {
  EXPECT_EQ(TrimSpace(" \t\n x y \r\n"), "x y");
  EXPECT_EQ(TrimSpace("\u3000\u00a0x\u2003\u0085"), "x");
  EXPECT_EQ(TrimSpace("\xff x \xff"), "\xff x \xff");  // invalid bytes are not space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace(""), "");
  EXPECT_EQ(ToLower("HeLLo ÀÉÎ ΣΑΣ"), "hello àéî σασ");
  EXPECT_EQ(ToUpper("straße àéî"), "STRAßE ÀÉÎ");  // simple mapping: ß stays
  // The literal is split because the hex escape would otherwise take the B as another digit.
  // Lowercasing replaces the bad byte with U+FFFD.
  EXPECT_EQ(ToLower("A\xff"
                    "B"),
            "a\ufffdb");
}

TEST(Strings, FieldsSplitJoin) {
  EXPECT_EQ(Fields("  a b\u3000c\t\n"), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_EQ(Split("a,b,,c", ","), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(Split("abc", "x"), (std::vector<std::string>{"abc"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  // An empty separator cuts between runes, and the bad byte stays as it was, unlike in ToLower.
  EXPECT_EQ(Split("aé\xff", ""), (std::vector<std::string>{"a", "é", "\xff"}));
  EXPECT_TRUE(Split("", "").empty());
  std::vector<std::string> parts{"x", "y", "z"};
  EXPECT_EQ(JoinStrings(parts, ", "), "x, y, z");
  EXPECT_EQ(JoinStrings({}, ", "), "");
  EXPECT_TRUE(HasPrefix("fenwold", "fen"));
  EXPECT_TRUE(HasSuffix("fenwold", "wold"));
  EXPECT_FALSE(HasPrefix("fe", "fen"));
}

}  // namespace
}  // namespace fen
