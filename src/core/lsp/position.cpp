/*
 * Converts positions by decoding UTF-8 one code point at a time and adding up widths in the agreed
 * encoding. Lines finds the line starts once, and the column functions then work on the view of a
 * single line. rangeFor and endOfLinePos go from engine to editor positions through encodeColumn;
 * engineCursor goes the other way through decodeColumn. The overloads that take a text build a
 * Lines for one call, so a caller with several positions in one text does better to build it once
 * and pass it in.
 */
#include "core/lsp/position.h"

#include <algorithm>

#include "platform/text/text.h"

namespace fen::lsp {

namespace {

// The width of code point r in the agreed encoding; size is its UTF-8 length as decoded (an
// invalid byte is one character of one byte, which UTF-16 writes as one unit).
int64_t Width(char32_t r, int size, bool utf8) {
  if (utf8) return size;
  return r > 0xFFFF && r != kRuneError ? 2 : 1;
}

bool IsTokenChar(char32_t r) {
  return (r >= 'A' && r <= 'Z') || (r >= 'a' && r <= 'z') || (r >= '0' && r <= '9') || r == '_' ||
         r == '.' || r == '-';
}

}  // namespace

Lines::Lines(std::string_view text) : text_(text) {
  // Even an empty text has a line starting at 0, which gives clamp a valid upper bound. A closing
  // line feed opens an empty last line: "ab\n" has starts 0 and 3.
  starts_.push_back(0);
  for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    starts_.push_back(static_cast<int64_t>(i) + 1);
  }
}

int64_t Lines::clamp(int64_t k) const { return std::clamp<int64_t>(k, 0, count() - 1); }

int64_t Lines::start(int64_t k) const { return starts_[static_cast<size_t>(clamp(k))]; }

std::string_view Lines::line(int64_t k) const {
  k = clamp(k);
  const size_t begin = static_cast<size_t>(starts_[static_cast<size_t>(k)]);
  // One byte before the next start is the line feed, which is left out. The last line has no next
  // start and runs to the end of the text.
  size_t end =
      k + 1 < count() ? static_cast<size_t>(starts_[static_cast<size_t>(k) + 1]) - 1 : text_.size();
  // On an empty line the byte before end belongs to the previous line, or to nothing at all, hence
  // the test against begin.
  if (end > begin && text_[end - 1] == '\r') end--;
  return text_.substr(begin, end - begin);
}

int64_t encodeColumn(std::string_view line, int64_t column, std::string_view enc) {
  const bool utf8 = isUTF8(enc);
  if (column < 1) column = 1;
  int64_t width = 0;
  size_t at = 0;
  // Column 3 of U+00E9, U+1F600, x takes two characters: 1 + 2 = 3 units in UTF-16, 2 + 4 = 6
  // bytes in UTF-8. A column past the end stops at the full width.
  for (int64_t taken = 0; taken < column - 1 && at < line.size(); ++taken) {
    int size = 0;
    char32_t r = DecodeRune(line.substr(at), &size);
    width += Width(r, size, utf8);
    at += static_cast<size_t>(size);
  }
  return width;
}

Decoded decodeColumn(std::string_view line, int64_t character, std::string_view enc) {
  const bool utf8 = isUTF8(enc);
  Decoded d;
  int64_t width = 0;
  size_t at = 0;
  while (at < line.size() && width < character) {
    int size = 0;
    char32_t r = DecodeRune(line.substr(at), &size);
    width += Width(r, size, utf8);
    at += static_cast<size_t>(size);
    d.chars++;
  }
  d.bytes = static_cast<int64_t>(at);
  return d;
}

int64_t tokenRuneLen(std::string_view line, int64_t column) {
  if (column < 1) return 0;
  size_t at = 0;
  for (int64_t i = 0; i < column - 1; ++i) {
    // A column just past the last character passes this loop and gets its 0 from the next one;
    // columns further out return here.
    if (at >= line.size()) return 0;
    int size = 0;
    DecodeRune(line.substr(at), &size);
    at += static_cast<size_t>(size);
  }
  int64_t n = 0;
  while (at < line.size()) {
    int size = 0;
    char32_t r = DecodeRune(line.substr(at), &size);
    if (!IsTokenChar(r)) break;
    n++;
    at += static_cast<size_t>(size);
  }
  return n;
}

lspRange rangeFor(const Lines& lines, int64_t line, int64_t column, std::string_view enc) {
  if (line < 1) return lspRange{};
  const int64_t k = std::min(line, lines.count()) - 1;
  const std::string_view text = lines.line(k);
  lspRange r;
  r.start.line = r.end.line = k;
  if (column >= 1) {
    r.start.character = encodeColumn(text, column, enc);
    const int64_t n = tokenRuneLen(text, column);
    // Asking for at least one character gives a position on a colon a visible range. Past the end
    // of the line both ends stop at the same width and the range is empty.
    r.end.character = encodeColumn(text, column + (n >= 1 ? n : 1), enc);
  } else {
    r.start.character = 0;
    // A line has at most as many characters as bytes, so this column reaches its end without
    // counting them.
    r.end.character = encodeColumn(text, static_cast<int64_t>(text.size()) + 1, enc);
  }
  return r;
}

lspRange rangeFor(std::string_view text, int64_t line, int64_t column, std::string_view enc) {
  return rangeFor(Lines(text), line, column, enc);
}

EngineCursor engineCursor(const Lines& lines, int64_t line, int64_t character,
                          std::string_view enc) {
  const int64_t k = std::clamp<int64_t>(line, 0, lines.count() - 1);
  const Decoded d = decodeColumn(lines.line(k), character, enc);
  return EngineCursor{k + 1, d.chars + 1, lines.start(k) + d.bytes};
}

EngineCursor engineCursor(std::string_view text, int64_t line, int64_t character,
                          std::string_view enc) {
  return engineCursor(Lines(text), line, character, enc);
}

lspPosition endOfLinePos(const Lines& lines, int64_t line, std::string_view enc) {
  const int64_t k = std::clamp<int64_t>(line, 1, lines.count()) - 1;
  const std::string_view text = lines.line(k);
  const int64_t column = static_cast<int64_t>(RuneCount(text)) + 1;
  return lspPosition{k, encodeColumn(text, column, enc)};
}

}  // namespace fen::lsp
