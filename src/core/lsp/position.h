// Positions in the two counts that meet in the language server. The compiler and the editor
// features count lines and columns from 1, columns in characters (code points); the editor
// counts both from 0, characters in the encoding agreed at initialisation: UTF-16 code units
// ("utf-16", the default) or UTF-8 bytes ("utf-8").
//
//   Lines lines(text);                                 // line starts, found once per text
//   lspRange r = rangeFor(lines, issue.Line, issue.Col, enc);
//   EngineCursor c = engineCursor(lines, pos.line, pos.character, enc);
//
// Lines are cut at line feeds; one carriage return ending a line is not part of it. Nothing
// here fails: out-of-range lines and characters are clamped. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace fen::lsp {

// The agreed position encoding: any text other than exactly "utf-8" counts as UTF-16.
inline constexpr std::string_view kUTF16 = "utf-16";
inline constexpr std::string_view kUTF8 = "utf-8";
inline bool isUTF8(std::string_view enc) { return enc == kUTF8; }

struct lspPosition {
  int64_t line = 0;
  int64_t character = 0;
  friend bool operator==(const lspPosition&, const lspPosition&) = default;
};

// The end is exclusive.
struct lspRange {
  lspPosition start;
  lspPosition end;
  friend bool operator==(const lspRange&, const lspRange&) = default;
};

// The line starts of one text. Views the text, which must outlive it.
class Lines {
 public:
  explicit Lines(std::string_view text);
  // The number of lines: one more than the line feeds.
  int64_t count() const { return static_cast<int64_t>(starts_.size()); }
  // Line k (from 0, clamped to the lines) without its line feed and its one carriage return.
  std::string_view line(int64_t k) const;
  // The byte offset at which line k (from 0, clamped) starts.
  int64_t start(int64_t k) const;
  std::string_view text() const { return text_; }

 private:
  int64_t clamp(int64_t k) const;
  std::string_view text_;
  std::vector<int64_t> starts_;
};

// The agreed-encoding width of the characters before engine column `column` (below 1 reads 1).
int64_t encodeColumn(std::string_view line, int64_t column, std::string_view enc);

// Walks the line until the widths reach `character`: the characters and the bytes taken. A
// character inside a code point (a surrogate half, a UTF-8 continuation) takes the whole point.
struct Decoded {
  int64_t chars = 0;
  int64_t bytes = 0;
};
Decoded decodeColumn(std::string_view line, int64_t character, std::string_view enc);

// The length in characters of the token (ASCII letters, digits, '_', '.', '-') that starts at
// engine column `column`; 0 when the column lies outside the line or on no token character.
int64_t tokenRuneLen(std::string_view line, int64_t column);

// The range of the token at an engine position (both from 1): empty at the start of the text
// for line 0 or below, the whole line for a column of 0 or below, one character when no token
// starts there; a line beyond the text means its last line.
lspRange rangeFor(const Lines& lines, int64_t line, int64_t column, std::string_view enc);
lspRange rangeFor(std::string_view text, int64_t line, int64_t column, std::string_view enc);

// The engine position of an editor position, and its byte offset in the text.
struct EngineCursor {
  int64_t line = 1;  // from 1
  int64_t col = 1;   // from 1, in characters
  int64_t byte = 0;  // from 0
  friend bool operator==(const EngineCursor&, const EngineCursor&) = default;
};
EngineCursor engineCursor(const Lines& lines, int64_t line, int64_t character,
                          std::string_view enc);
EngineCursor engineCursor(std::string_view text, int64_t line, int64_t character,
                          std::string_view enc);

// Just past the last character of engine line `line` (from 1, clamped to the text).
lspPosition endOfLinePos(const Lines& lines, int64_t line, std::string_view enc);

}  // namespace fen::lsp
