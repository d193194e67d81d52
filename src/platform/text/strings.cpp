// UTF-8 decoding, Unicode classes and the string helpers of text.h.

#include <utf8proc.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"

namespace fen {

// Decodes the first rune of s and stores its length in bytes. Bad input gives kRuneError with size
// 1 and empty input gives size 0, so a loop over non-empty text always advances. An encoded U+FFFD
// returns the same rune with size 3, which is why callers must test the size as well to detect an
// error.
char32_t DecodeRune(std::string_view s, int* size) {
  if (s.empty()) {
    *size = 0;
    return kRuneError;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    *size = 1;
    return b0;
  }
  // Bounds of the second byte depend on the first, which rules out overlong forms,
  // surrogates (ED A0..BF) and values above U+10FFFF.
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    *size = 1;
    return kRuneError;
  }
  // The length test comes first so that p[1] is not read past the end. Failure consumes one byte,
  // not the whole sequence, so decoding resumes at the very next byte and a valid character there
  // is not lost.
  if (n < static_cast<size_t>(need) || p[1] < lo || p[1] > hi) {
    *size = 1;
    return kRuneError;
  }
  // Each continuation byte adds six bits. For E2 82 AC, r goes from 0x2 to 0x82 to 0x20AC.
  r = (r << 6) | (p[1] & 0x3F);
  for (int i = 2; i < need; i++) {
    if (p[i] < 0x80 || p[i] > 0xBF) {
      *size = 1;
      return kRuneError;
    }
    r = (r << 6) | (p[i] & 0x3F);
  }
  *size = need;
  return r;
}

void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
    return;
  }
  // Replacing surrogates and too-large values before the length is chosen means the output is
  // always valid UTF-8.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  char buf[4];
  int n;
  if (r < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out->append(buf, n);
}

bool ValidUTF8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    int size;
    // The size test lets a genuine three-byte U+FFFD pass.
    if (DecodeRune(s.substr(i), &size) == kRuneError && size == 1) return false;
    i += size;
  }
  return true;
}

// An invalid byte counts as one rune, so the truncated pair E2 82 counts as two.
size_t RuneCount(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
    } else {
      int size;
      DecodeRune(s.substr(i), &size);
      i += size;
    }
    count++;
  }
  return count;
}

// The ASCII space is the one space that counts as printable; other separators, controls, format
// characters and unassigned code points fall to the default.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > 0x10FFFF) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the run of typographic spaces; the zero-width U+200B just after it is not a space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

namespace {

// The rune at s[i] and its size; ASCII without a call.
inline char32_t RuneAt(std::string_view s, size_t i, int* size) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    *size = 1;
    return c;
  }
  return DecodeRune(s.substr(i), size);
}

// The start of the last rune of s (an invalid byte counts as one rune).
size_t LastRuneStart(std::string_view s) {
  // s must not be empty, or end - 1 would wrap around. A rune has at most four bytes, so the
  // search looks back no further than that.
  size_t end = s.size();
  size_t lim = end >= 4 ? end - 4 : 0;
  for (size_t start = end - 1;; start--) {
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      int size;
      DecodeRune(s.substr(start), &size);
      // The rune must reach exactly to the end. In "a" followed by 0x80, the search finds the a,
      // which ends too early, so the stray last byte is returned as its own rune.
      if (start + size == end) return start;
      break;
    }
    // Stopping at lim also keeps the unsigned start from going below zero.
    if (start == lim) break;
  }
  return end - 1;
}

// Applies map to each rune and builds a new string, whose byte length may differ from the input's.
template <class Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    int size;
    char32_t r = RuneAt(s, i, &size);
    if (r < 0x80) {
      // The result is narrowed to one byte, so map must send ASCII to ASCII, as both callers do.
      out.push_back(static_cast<char>(map(r)));
    } else if (r == kRuneError && size == 1) {
      AppendRune(&out, kRuneError);  // an invalid byte becomes U+FFFD
    } else {
      AppendRune(&out, map(r));
    }
    i += size;
  }
  return out;
}

}  // namespace

// The result is a view into the caller's text, so it is valid only as long as that text is.
std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    int size;
    char32_t r = RuneAt(s, start, &size);
    if (!IsSpace(r) || (r == kRuneError && size == 1)) break;
    start += size;
  }
  s.remove_prefix(start);
  while (!s.empty()) {
    // The loop condition guarantees the non-empty input LastRuneStart needs.
    size_t last = LastRuneStart(s);
    int size;
    char32_t r = RuneAt(s, last, &size);
    if (!IsSpace(r) || (r == kRuneError && size == 1)) break;
    s.remove_suffix(s.size() - last);
  }
  return s;
}

std::string ToLower(std::string_view s) {
  return MapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r)));
  });
}

std::string ToUpper(std::string_view s) {
  return MapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
    // U+00DF has no simple upper-case mapping; utf8proc maps it to U+1E9E anyway.
    if (r == 0xDF) return r;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r)));
  });
}

// Splits around runs of white space and never yields an empty field. The views point into s. Here
// start holds the beginning of the current field, or npos between fields.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  size_t start = std::string_view::npos;
  while (i < s.size()) {
    int size;
    char32_t r = RuneAt(s, i, &size);
    bool space = IsSpace(r) && !(r == kRuneError && size == 1);
    if (space) {
      if (start != std::string_view::npos) {
        out.push_back(s.substr(start, i - start));
        start = std::string_view::npos;
      }
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += size;
  }
  // Text that does not end in a space leaves its last field open, so it is added here.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// An empty separator splits into single runes, and empty text then gives no pieces. Otherwise
// there is one more piece than separators, so "a,,b" gives a, an empty string and b, and empty
// text gives one empty string.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    size_t i = 0;
    while (i < s.size()) {
      int size;
      RuneAt(s, i, &size);
      out.emplace_back(s.substr(i, size));
      i += size;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    // Matches do not overlap: "aaa" split by "aa" gives an empty string and "a".
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

std::string JoinStrings(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  // Without this return, parts.size() - 1 would wrap around for an empty list.
  if (parts.empty()) return out;
  size_t total = sep.size() * (parts.size() - 1);
  for (const std::string& p : parts) total += p.size();
  out.reserve(total);
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace fen
