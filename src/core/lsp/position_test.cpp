/*
 * Checks the position conversions against expected values written out by hand, so a change in
 * clamping, carriage return handling or encoding widths shows up as a wrong number. Two tests run
 * tables through the text overloads of rangeFor and engineCursor; the other two call the column,
 * token and end-of-line functions directly. A recurring sample line mixes characters of two, four
 * and one UTF-8 bytes, which makes character, UTF-16 and byte counts differ.
 */
#include "core/lsp/position.h"

#include <gtest/gtest.h>

#include <string>

namespace fen::lsp {
namespace {

// Arguments run start line, start character, end line, end character, counted from 0 as the editor
// does.
lspRange R(int64_t l0, int64_t c0, int64_t l1, int64_t c1) { return {{l0, c0}, {l1, c1}}; }

TEST(PositionTest, RangeForIssues) {
  // U+00E9 (2 UTF-8 bytes), U+1F600 (4 bytes, a surrogate pair), then x.
  const std::string accents = "\xC3\xA9\xF0\x9F\x98\x80x";
  struct Case {
    std::string name, text;
    int64_t line, col;
    std::string enc;
    lspRange want;
  };
  // In the first row 8 characters precede the token and it is 14 long, so the range runs from 8 to
  // 22. In the accented rows column 3 is the x, behind 3 UTF-16 units or 6 bytes.
  const Case cases[] = {
      {"token runs to the end of the line", "a\n  name: Order_Item-2.b\n", 2, 9, "utf-16",
       R(1, 8, 1, 22)},
      {"a colon is one character", "  key: v\n", 1, 6, "utf-16", R(0, 5, 0, 6)},
      {"a blank is one character", "  key: v\n", 1, 7, "utf-16", R(0, 6, 0, 7)},
      {"column 0 underlines the line", "ab\ncd ef\n", 2, 0, "utf-16", R(1, 0, 1, 5)},
      {"line 0 is the start of the text", "ab\n", 0, 5, "utf-16", R(0, 0, 0, 0)},
      {"a line beyond the text is the last", "ab\ncd", 9, 1, "utf-16", R(1, 0, 1, 2)},
      {"past the end of the line is empty at its end", "ab\n", 1, 7, "utf-16", R(0, 2, 0, 2)},
      {"CR LF: the CR is never counted", "ab\r\ncd\r\n", 1, 0, "utf-16", R(0, 0, 0, 2)},
      {"utf-16 counts a surrogate pair as two", accents, 1, 3, "utf-16", R(0, 3, 0, 4)},
      {"utf-8 counts bytes", accents, 1, 3, "utf-8", R(0, 6, 0, 7)},
      {"any other encoding is utf-16", accents, 1, 3, "UTF-8", R(0, 3, 0, 4)},
      {"whole line in utf-8", accents + "\r\n", 1, 0, "utf-8", R(0, 0, 0, 7)},
  };
  for (const Case& c : cases) {
    // The row's name is printed on failure, and EXPECT lets the remaining rows run.
    EXPECT_EQ(rangeFor(c.text, c.line, c.col, c.enc), c.want) << c.name;
  }
}

TEST(PositionTest, EngineCursor) {
  const std::string accents = "\xC3\xA9\xF0\x9F\x98\x80x";
  struct Case {
    std::string name, text;
    int64_t line, character;
    std::string enc;
    EngineCursor want;
  };
  const std::string ten = "0123456789";
  // In the first row the fourth line starts at byte 6, after three two-byte lines. Its ten
  // characters are all taken, which gives column 11 and byte 16.
  const Case cases[] = {
      {"past the end of a line", "a\nb\nc\n" + ten + "\n", 3, 100, "utf-16", {4, 11, 16}},
      {"a negative line is the first", "abc\n", -4, 1, "utf-16", {1, 2, 1}},
      {"beyond the last line is the last", "abc\nde", 7, 1, "utf-16", {2, 2, 5}},
      {"after the surrogate pair in utf-16", accents, 0, 3, "utf-16", {1, 3, 6}},
      {"inside the surrogate pair takes it whole", accents, 0, 2, "utf-16", {1, 3, 6}},
      {"inside a utf-8 sequence takes it whole", accents, 0, 1, "utf-8", {1, 2, 2}},
      {"after the pair in utf-8", accents, 0, 6, "utf-8", {1, 3, 6}},
      {"the CR is not part of the line", "ab\r\ncd", 0, 9, "utf-16", {1, 3, 2}},
      {"an empty text", "", 3, 3, "utf-16", {1, 1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(engineCursor(c.text, c.line, c.character, c.enc), c.want) << c.name;
  }
}

TEST(PositionTest, ColumnsAndTokens) {
  const std::string accents = "\xC3\xA9\xF0\x9F\x98\x80x";
  EXPECT_EQ(encodeColumn(accents, 0, "utf-16"), 0);  // below 1 reads 1
  EXPECT_EQ(encodeColumn(accents, 99, "utf-16"), 4);
  EXPECT_EQ(encodeColumn(accents, 99, "utf-8"), 7);
  // The eight characters up to the blank belong to the token; the blank ends it.
  EXPECT_EQ(tokenRuneLen("ab-c.d_e f", 1), 8);
  EXPECT_EQ(tokenRuneLen("ab: c", 3), 0);
  EXPECT_EQ(tokenRuneLen("ab", 3), 0);
  EXPECT_EQ(tokenRuneLen(accents, 1), 0);  // no character above U+007F is a token character
  EXPECT_EQ(tokenRuneLen(accents, 3), 1);
  // The literal is split because a hex escape takes in as many hex digits as follow it, and a and
  // b are hex digits.
  EXPECT_EQ(tokenRuneLen("\xFF"
                         "ab",
                         2),
            2);  // an invalid byte counts one character
}

TEST(PositionTest, EndOfLine) {
  const std::string text = "machine: A\r\n\xC3\xA9\xF0\x9F\x98\x80x\nlast";
  // Lines views the string, so text is a named variable that outlives it.
  const Lines lines(text);
  EXPECT_EQ(endOfLinePos(lines, 1, "utf-16"), (lspPosition{0, 10}));  // before the CR
  EXPECT_EQ(endOfLinePos(lines, 2, "utf-16"), (lspPosition{1, 4}));
  EXPECT_EQ(endOfLinePos(lines, 2, "utf-8"), (lspPosition{1, 7}));
  EXPECT_EQ(endOfLinePos(lines, 0, "utf-16"), (lspPosition{0, 10}));  // clamped to the first
  EXPECT_EQ(endOfLinePos(lines, 99, "utf-16"), (lspPosition{2, 4}));  // and to the last
}

}  // namespace
}  // namespace fen::lsp
