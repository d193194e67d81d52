// Quoting, number text forms and number parsing with Go's strconv rules.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/text/text.h"

namespace fen {

// The shared cause for malformed input. It is built on first use and never deleted, so the
// returned reference stays valid even while other static objects are being destroyed at exit.
const Error& ErrSyntax() {
  static const Error* err = new Error(NewError("invalid syntax"));
  return *err;
}
// Same lifetime as ErrSyntax. ParseInt checks for this object with SameAs to tell a range failure
// from a syntax failure, so range failures in ParseUint must be built from it.
const Error& ErrRange() {
  static const Error* err = new Error(NewError("value out of range"));
  return *err;
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Sets the bit 0x20 that separates the cases in ASCII. Other characters may change too, but only
// letters land between 'a' and 'z', so callers may compare the result with letters or letter
// ranges. Digits already have the bit and stay as they are.
inline char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// --- quoting ---

void AppendEscapedRune(std::string* out, char32_t r, char quote, bool ascii_only) {
  // Must come before the printable tests: the quote and the backslash are both printable and would
  // otherwise be copied bare, ending the literal early or starting an escape. Only the quote in
  // use is escaped, so an apostrophe inside double quotes stays plain.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && IsPrint(r)) {
      out->push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  // The control characters without a short escape end up here. All are below 0x80, so two hex
  // digits are enough: byte 1 gives \x01.
  if (r < ' ' || r == 0x7F) {
    out->append("\\x");
    out->push_back(kLowerHex[(r >> 4) & 0xF]);
    out->push_back(kLowerHex[r & 0xF]);
    return;
  }
  // Surrogates and values past U+10FFFF are not characters, so they are written as the replacement
  // character and the escape can be read back by UnquoteChar, which refuses such values.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x10000) {
    out->append("\\u");
    for (int s = 12; s >= 0; s -= 4) out->push_back(kLowerHex[(r >> s) & 0xF]);
  } else {
    out->append("\\U");
    for (int s = 28; s >= 0; s -= 4) out->push_back(kLowerHex[(r >> s) & 0xF]);
  }
}

void AppendQuotedWith(std::string* out, std::string_view s, char quote, bool ascii_only) {
  // Room for the text and both quotes. Escapes make the result longer, and the string then grows
  // as usual.
  out->reserve(out->size() + s.size() + 2);
  out->push_back(quote);
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Plain printable ASCII runs are copied as they stand.
    if (c >= 0x20 && c < 0x7F && c != static_cast<unsigned char>(quote) && c != '\\') {
      size_t j = i + 1;
      while (j < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x7F || d == static_cast<unsigned char>(quote) || d == '\\') break;
        j++;
      }
      out->append(s.data() + i, j - i);
      i = j;
      continue;
    }
    int size = 1;
    char32_t r = c;
    if (c >= 0x80) r = DecodeRune(s.substr(i), &size);
    // A decoded size of 1 together with kRuneError marks a byte that is not valid UTF-8. It is
    // written as \x with its own value so that no data is lost. A real replacement character in
    // the input takes three bytes, so it does not match here and is handled as an ordinary
    // character.
    if (size == 1 && r == kRuneError) {
      out->append("\\x");
      out->push_back(kLowerHex[c >> 4]);
      out->push_back(kLowerHex[c & 0xF]);
      i++;
      continue;
    }
    AppendEscapedRune(out, r, quote, ascii_only);
    i += size;
  }
  out->push_back(quote);
}

// Leaves v untouched when c is not a hex digit.
bool Unhex(char c, char32_t* v) {
  if (c >= '0' && c <= '9') {
    *v = static_cast<char32_t>(c - '0');
  } else if (c >= 'a' && c <= 'f') {
    *v = static_cast<char32_t>(c - 'a' + 10);
  } else if (c >= 'A' && c <= 'F') {
    *v = static_cast<char32_t>(c - 'A' + 10);
  } else {
    return false;
  }
  return true;
}

// Go's UnquoteChar: decodes the first character or escape of s. Returns false on a
// syntax error.
bool UnquoteChar(std::string_view* s, char quote, char32_t* value, bool* multibyte) {
  // Escapes are read through this copy and s is moved forward only after the whole escape has been
  // accepted, so a failed escape leaves the caller's view where it was.
  std::string_view in = *s;
  if (in.empty()) return false;
  unsigned char c = static_cast<unsigned char>(in[0]);
  // An unescaped closing quote is not a character of the literal. Unquote stops its loop at the
  // quote, so this mainly catches the empty literal of two apostrophes, were it to be reached.
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    int size;
    *value = DecodeRune(in, &size);
    *multibyte = true;
    s->remove_prefix(size);
    return true;
  }
  *multibyte = false;
  if (c != '\\') {
    *value = c;
    s->remove_prefix(1);
    return true;
  }
  if (in.size() <= 1) return false;
  char e = in[1];
  in.remove_prefix(2);
  switch (e) {
    case 'a':
      *value = '\a';
      break;
    case 'b':
      *value = '\b';
      break;
    case 'f':
      *value = '\f';
      break;
    case 'n':
      *value = '\n';
      break;
    case 'r':
      *value = '\r';
      break;
    case 't':
      *value = '\t';
      break;
    case 'v':
      *value = '\v';
      break;
    case 'x':
    case 'u':
    case 'U': {
      // The digit counts are fixed, so \x41 followed by 2 is the letter A and then the digit 2.
      // Too few digits are a syntax error.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (in.size() < n) return false;
      char32_t v = 0;
      for (size_t j = 0; j < n; j++) {
        char32_t x;
        if (!Unhex(in[j], &x)) return false;
        v = (v << 4) | x;
      }
      in.remove_prefix(n);
      if (e != 'x') {
        if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
        *multibyte = true;
      }
      *value = v;
      break;
    }
    case '0':
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
    case '7': {
      // An octal escape has exactly three digits, the first of which is e itself: \101 goes
      // through 1 and 8 to 65, the letter A.
      char32_t v = static_cast<char32_t>(e - '0');
      if (in.size() < 2) return false;
      for (int j = 0; j < 2; j++) {
        if (in[j] < '0' || in[j] > '7') return false;
        v = (v << 3) | static_cast<char32_t>(in[j] - '0');
      }
      in.remove_prefix(2);
      // Three octal digits can reach 511, but the escape stands for one byte, so \400, which is
      // 256, is refused.
      if (v > 255) return false;
      *value = v;
      break;
    }
    case '\\':
      *value = '\\';
      break;
    case '\'':
    case '"':
      // Only the quote that surrounds the literal may be escaped; \' inside double quotes is a
      // syntax error.
      if (e != quote) return false;
      *value = static_cast<char32_t>(e);
      break;
    default:
      return false;
  }
  *s = in;
  return true;
}

// --- float text ---

// Decimal digits of a value: 0.d[0]d[1]...d[nd-1] x 10^dp. Zero has nd == 0.
struct Digits {
  // Not null-terminated; nd gives the length. The 'g' path of AppendFloat asks for at most 780
  // digits, so they all fit.
  char d[800];
  int nd = 0;
  int dp = 0;
};

// Reads to_chars' scientific text ("-1.2345e+06") into digits; returns whether the
// value was negative.
void ScientificDigits(const char* p, const char* end, Digits* digs) {
  // The sign is skipped here because AppendFloat takes it from signbit, which also tells -0 from
  // 0.
  if (p < end && *p == '-') p++;
  digs->nd = 0;
  bool nonzero = false;
  for (; p < end && *p != 'e'; p++) {
    if (*p == '.') continue;
    if (*p != '0') nonzero = true;
    if (digs->nd < static_cast<int>(sizeof(digs->d))) digs->d[digs->nd++] = *p;
  }
  int exp = 0;
  if (p < end) {  // 'e'
    p++;
    // The sign is read by hand because std::from_chars does not accept a leading plus for
    // integers.
    bool neg = *p == '-';
    p++;
    std::from_chars(p, end, exp);
    if (neg) exp = -exp;
  }
  // Zero is brought to the single form nd == 0 and dp == 0, whatever number of zeros was printed,
  // so AppendE and AppendF can rely on it.
  if (!nonzero) {
    digs->nd = 0;
    digs->dp = 0;
    return;
  }
  while (digs->nd > 0 && digs->d[digs->nd - 1] == '0') digs->nd--;
  // The text has one digit before the point, while Digits puts the point before the first digit,
  // hence the extra one: 1.2345e+06 becomes the digits 12345 with dp 7.
  digs->dp = exp + 1;
}

// Writes one digit, then prec digits after the point, filling with zeros once d runs out. It cuts
// and does not round, so d must already be rounded to the wanted length. Digits 123 with dp 4 and
// prec 2 give 1.23e+03.
void AppendE(std::string* out, bool neg, const Digits& d, int prec, char fmt) {
  if (neg) out->push_back('-');
  out->push_back(d.nd != 0 ? d.d[0] : '0');
  if (prec > 0) {
    out->push_back('.');
    int i = 1;
    int m = std::min(d.nd, prec + 1);
    if (i < m) {
      out->append(d.d + i, m - i);
      i = m;
    }
    for (; i <= prec; i++) out->push_back('0');
  }
  out->push_back(fmt);
  // Zero has no leading digit to take an exponent from, so it is printed with +00.
  int exp = d.nd == 0 ? 0 : d.dp - 1;
  if (exp < 0) {
    out->push_back('-');
    exp = -exp;
  } else {
    out->push_back('+');
  }
  // At least two exponent digits are written. Three are enough, since the exponents of a double
  // lie between -324 and 308.
  if (exp < 10) {
    out->push_back('0');
    out->push_back(static_cast<char>('0' + exp));
  } else if (exp < 100) {
    out->push_back(static_cast<char>('0' + exp / 10));
    out->push_back(static_cast<char>('0' + exp % 10));
  } else {
    out->push_back(static_cast<char>('0' + exp / 100));
    out->push_back(static_cast<char>('0' + (exp / 10) % 10));
    out->push_back(static_cast<char>('0' + exp % 10));
  }
}

void AppendF(std::string* out, bool neg, const Digits& d, int prec) {
  if (neg) out->push_back('-');
  if (d.dp > 0) {
    // When the value has fewer digits than integer places, the gap is filled with zeros: the digit
    // 1 with dp 3 gives 100.
    int m = std::min(d.nd, d.dp);
    out->append(d.d, m);
    for (; m < d.dp; m++) out->push_back('0');
  } else {
    out->push_back('0');
  }
  if (prec > 0) {
    out->push_back('.');
    for (int i = 1; i <= prec; i++) {
      // j is the index in d of the i-th decimal. It is negative for zeros between the point and
      // the first digit: digits 12 with dp -3 and prec 5 start at j = -3, write three zeros, then
      // 1 and 2, giving 0.00012.
      int j = d.dp + i - 1;
      out->push_back(j >= 0 && j < d.nd ? d.d[j] : '0');
    }
  }
}

// Appends the result of std::to_chars, growing the string as needed.
template <class T, class... Args>
void AppendToChars(std::string* out, size_t room, T v, Args... args) {
  // room must be an upper bound on the length of the text; callers that pass a precision add it to
  // a fixed allowance. Short results go through the stack, so out grows by the real length only.
  if (room <= 512) {
    char buf[512];
    auto r = std::to_chars(buf, buf + room, v, args...);
    out->append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  // Long results are written straight into the string, which is enlarged to the bound first and
  // then cut back to what was used.
  size_t old = out->size();
  out->resize(old + room);
  char* begin = out->data() + old;
  auto r = std::to_chars(begin, out->data() + out->size(), v, args...);
  out->resize(old + static_cast<size_t>(r.ptr - begin));
}

// Go's %x float form: -0x1.yyyyp+dd.
void AppendHexFloat(std::string* out, double v, int prec, char fmt, int bits) {
  uint64_t mant;
  int exp;
  int mantbits;
  bool neg;
  if (bits == 32) {
    float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    neg = (b >> 31) != 0;
    mantbits = 23;
    exp = static_cast<int>((b >> 23) & 0xFF);
    mant = b & ((1u << 23) - 1);
    // An exponent field of 0 means zero or a subnormal: there is no implied leading 1, and the
    // scale is that of field value 1. Other values get the implied bit added.
    if (exp == 0) {
      exp++;
    } else {
      mant |= uint64_t{1} << 23;
    }
    exp -= 127;
  } else {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    neg = (b >> 63) != 0;
    mantbits = 52;
    exp = static_cast<int>((b >> 52) & 0x7FF);
    mant = b & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      exp++;
    } else {
      mant |= uint64_t{1} << 52;
    }
    exp -= 1023;
  }
  // Zero would otherwise keep the smallest exponent; this makes it print as 0x0p+00.
  if (mant == 0) exp = 0;
  // Puts the leading 1 at bit 60, which leaves 60 bits, or 15 hex digits, for the fraction, the
  // same for both widths. The loop below moves subnormals up to that position and lowers the
  // exponent to match.
  mant <<= 60 - mantbits;
  while (mant != 0 && (mant & (uint64_t{1} << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // From 15 digits on, the whole fraction fits and there is nothing to round.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t{1} << 60) - 1);
    mant >>= 60 - shift;
    // Rounds half to even. extra holds the dropped bits and 1 << 59 is exactly half; on a tie the
    // lowest kept bit tips the comparison only when it is odd. With 1.5 and prec 0, mant is 1 and
    // extra is exactly half, so mant becomes 2.
    if ((extra | (mant & 1)) > (uint64_t{1} << 59)) mant++;
    mant <<= 60 - shift;
    // Rounding carried into a new leading bit, as in that example: halving the mantissa and
    // raising the exponent gives 0x1p+01.
    if (mant & (uint64_t{1} << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = fmt == 'X' ? kUpperHex : kLowerHex;
  if (neg) out->push_back('-');
  out->push_back('0');
  out->push_back(fmt);
  out->push_back(static_cast<char>('0' + ((mant >> 60) & 1)));
  // Drops the leading digit out of the top and brings the next hex digit to bits 60 to 63, where
  // the loops below read it.
  mant <<= 4;
  if (prec < 0 && mant != 0) {
    out->push_back('.');
    while (mant != 0) {
      out->push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  } else if (prec > 0) {
    out->push_back('.');
    for (int i = 0; i < prec; i++) {
      out->push_back(hex[(mant >> 60) & 15]);
      mant <<= 4;
    }
  }
  out->push_back(fmt == 'X' ? 'P' : 'p');
  if (exp < 0) {
    out->push_back('-');
    exp = -exp;
  } else {
    out->push_back('+');
  }
  // At least two digits, as in the decimal forms, but up to four here, since the smallest
  // subnormal double has binary exponent -1074.
  if (exp < 100) {
    out->push_back(static_cast<char>('0' + exp / 10));
    out->push_back(static_cast<char>('0' + exp % 10));
  } else if (exp < 1000) {
    out->push_back(static_cast<char>('0' + exp / 100));
    out->push_back(static_cast<char>('0' + (exp / 10) % 10));
    out->push_back(static_cast<char>('0' + exp % 10));
  } else {
    out->push_back(static_cast<char>('0' + exp / 1000));
    out->push_back(static_cast<char>('0' + (exp / 100) % 10));
    out->push_back(static_cast<char>('0' + (exp / 10) % 10));
    out->push_back(static_cast<char>('0' + exp % 10));
  }
}

// Go's %b float form: decimal mantissa, 'p', binary exponent (4503599627370496p-52).
void AppendBinaryFloat(std::string* out, double v, bool f32) {
  uint64_t mant;
  int exp;
  bool neg;
  if (f32) {
    float f = static_cast<float>(v);
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    neg = (b >> 31) != 0;
    exp = static_cast<int>((b >> 23) & 0xFF);
    mant = b & ((1u << 23) - 1);
    if (exp == 0) {
      exp++;
    } else {
      mant |= uint64_t{1} << 23;
    }
    exp += -127 - 23;
  } else {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    neg = (b >> 63) != 0;
    exp = static_cast<int>((b >> 52) & 0x7FF);
    mant = b & ((uint64_t{1} << 52) - 1);
    if (exp == 0) {
      exp++;
    } else {
      mant |= uint64_t{1} << 52;
    }
    // The mantissa is printed as a whole number, so the exponent also gives up its 52 fraction
    // bits. For 1.0 the field is 1023, which leaves -52, and the mantissa is 2^52.
    exp += -1023 - 52;
  }
  if (neg) out->push_back('-');
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, mant);
  out->append(buf, r.ptr);
  out->push_back('p');
  // std::to_chars writes a minus sign itself but never a plus.
  if (exp >= 0) out->push_back('+');
  r = std::to_chars(buf, buf + sizeof buf, exp);
  out->append(buf, r.ptr);
}

// --- number parsing ---

Error NumErr(const char* func, std::string_view num, const Error& err) {
  // num is copied, so the error can outlive the text being parsed. err is stored in the NumError,
  // where ParseInt reads it back, and is also handed to Error::Typed in a list.
  return Error::Typed(NumError{func, std::string(num), err}, {err});
}

// Go's underscoreOK: underscores only between digits or after a base prefix.
bool UnderscoreOK(std::string_view s) {
  // Remembers the kind of the last character: '^' at the start, '0' for a digit or base prefix,
  // '_' for an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so 0x_1 is accepted although _1 is not.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must be followed by a digit, so 1_.5 fails here, 1__5 fails in the test above,
    // and 1_ fails at the final return.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Only s is folded to lower case, so prefix must be given in lower case.
size_t CommonPrefixLenIgnoreCase(std::string_view s, std::string_view prefix) {
  size_t n = std::min(s.size(), prefix.size());
  for (size_t i = 0; i < n; i++) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    if (c != prefix[i]) return i;
  }
  return n;
}

// Go's special(): infinities and NaN. Returns the bytes consumed, 0 when none.
size_t SpecialFloat(std::string_view s, double* f) {
  if (s.empty()) return 0;
  double sign = 1;
  size_t nsign = 0;
  switch (s[0]) {
    case '+':
    case '-':
      if (s[0] == '-') sign = -1;
      nsign = 1;
      s.remove_prefix(1);
      [[fallthrough]];
    case 'i':
    case 'I': {
      size_t n = CommonPrefixLenIgnoreCase(s, "infinity");
      // Only inf and infinity count as complete words. For infin the length is cut to 3, so
      // ParseFloat sees that not all the text was used and reports a syntax error.
      if (n > 3 && n < 8) n = 3;
      if (n == 3 || n == 8) {
        *f = sign * std::numeric_limits<double>::infinity();
        return nsign + n;
      }
      return 0;
    }
    case 'n':
    case 'N':
      // Reached only without a sign, because the sign cases go on to the infinity branch. A signed
      // nan therefore gives 0 here and is later refused by ReadFloat.
      if (CommonPrefixLenIgnoreCase(s, "nan") == 3) {
        *f = std::numeric_limits<double>::quiet_NaN();
        return 3;
      }
      return 0;
    default:
      return 0;
  }
}

// The syntax of a decimal or hexadecimal float as Go reads it. On success `clean` holds
// the digits, point and exponent without sign, prefix or underscores, and `scale` is the
// position of the value's leading digit: above 0 the value is at least 1 (in units of
// the base's digit), used to tell overflow from underflow.
struct FloatSyntax {
  bool neg = false;
  bool hex = false;
  bool zero = true;
  int64_t scale = 0;
  std::string clean;
};

// Checks the syntax in one pass and collects the fields of FloatSyntax. On false, out may be
// partly filled and must not be used.
bool ReadFloat(std::string_view s, FloatSyntax* out) {
  size_t i = 0;
  if (i >= s.size()) return false;
  if (s[i] == '+') {
    i++;
  } else if (s[i] == '-') {
    out->neg = true;
    i++;
  }
  char exp_char = 'e';
  // At least one character must follow the prefix. A bare 0x is read as the digit 0 and then fails
  // on the leftover x.
  if (i + 2 < s.size() && s[i] == '0' && Lower(s[i + 1]) == 'x') {
    out->hex = true;
    exp_char = 'p';
    i += 2;
  }
  bool underscores = false;
  bool sawdot = false;
  bool sawdigits = false;
  int64_t nd = 0;
  int64_t dp = 0;
  out->clean.reserve(s.size());
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    if (c == '.') {
      if (sawdot) break;
      sawdot = true;
      dp = nd;
      out->clean.push_back('.');
      continue;
    }
    bool digit = (c >= '0' && c <= '9') || (out->hex && Lower(c) >= 'a' && Lower(c) <= 'f');
    if (!digit) break;
    sawdigits = true;
    out->clean.push_back(c);
    // Leading zeros are not significant and leave nd at 0; after the point each one moves the
    // value one place down. For 0.001 the point sets dp to 0, two zeros make it -2, and then the 1
    // is counted. Any decrease before the point is overwritten when dp is set from nd.
    if (c == '0' && nd == 0) {
      dp--;
      continue;
    }
    nd++;
  }
  if (!sawdigits) return false;
  if (!sawdot) dp = nd;
  // A hex digit is worth four bits and the 'p' exponent counts in powers of two, so dp is turned
  // into bits before the two are added.
  if (out->hex) dp *= 4;
  out->zero = nd == 0;
  int64_t e = 0;
  if (i < s.size() && Lower(s[i]) == exp_char) {
    out->clean.push_back(exp_char);
    i++;
    if (i >= s.size()) return false;
    int esign = 1;
    if (s[i] == '+') {
      i++;
    } else if (s[i] == '-') {
      i++;
      esign = -1;
      out->clean.push_back('-');
    }
    // At least one digit must come directly after the exponent letter and its sign, so an
    // underscore cannot stand there.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') {
        underscores = true;
        continue;
      }
      out->clean.push_back(s[i]);
      // Stops growing once it reaches 10000, so a very long exponent cannot overflow e. The full
      // digits still go to clean, and e serves only the scale.
      if (e < 10000) e = e * 10 + (s[i] - '0');
    }
    e *= esign;
  } else if (out->hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  if (i != s.size()) return false;
  // Underscores were skipped above, so their places are checked on the full text, whose sign and
  // prefix UnderscoreOK needs to see.
  if (underscores && !UnderscoreOK(s)) return false;
  out->scale = dp + e;
  return true;
}

// Converts the collected text in the precision of F. std::from_chars reports overflow and
// underflow with the same code and leaves v unset, so scale decides: 1e400 has scale 401 and gives
// infinity, 1e-400 has scale -399 and gives 0. Infinity still returns true here; ParseFloat turns
// it into a range error.
template <class F>
bool ConvertFloat(const FloatSyntax& syn, F* v) {
  const char* b = syn.clean.data();
  const char* e = b + syn.clean.size();
  auto r = std::from_chars(b, e, *v, syn.hex ? std::chars_format::hex : std::chars_format::general);
  if (r.ec == std::errc()) return r.ptr == e;
  if (r.ec != std::errc::result_out_of_range) return false;
  if (syn.zero || syn.scale <= 0) {
    *v = 0;  // underflow is not an error
  } else {
    *v = std::numeric_limits<F>::infinity();
  }
  return true;
}

}  // namespace

// Gives text such as strconv.ParseInt: parsing "x": invalid syntax. The input is quoted, so
// control characters and bad bytes in it show up as escapes.
std::string NumError::Error() const {
  std::string out = "strconv.";
  out += func;
  out += ": parsing ";
  AppendQuotedWith(&out, num, '"', false);
  out += ": ";
  out += err.Message();
  return out;
}

void AppendQuote(std::string* out, std::string_view s) { AppendQuotedWith(out, s, '"', false); }

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuotedWith(&out, s, '"', false);
  return out;
}

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuotedWith(&out, s, '"', true);
  return out;
}

void AppendQuoteRune(std::string* out, char32_t r, bool ascii_only) {
  // Done before quoting, so a bad value is shown as the replacement character itself where that
  // may be printed, not as an escape of the number passed in.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  out->push_back('\'');
  AppendEscapedRune(out, r, '\'', ascii_only);
  out->push_back('\'');
}

std::string QuoteRune(char32_t r) {
  std::string out;
  AppendQuoteRune(&out, r, false);
  return out;
}

// Tells whether s can stand between backquotes unchanged. Nothing can be escaped there, so a
// backquote, invalid UTF-8 and control characters other than tab rule it out; a line feed is
// refused too. An empty string is accepted.
bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    int size;
    char32_t r = DecodeRune(s.substr(i), &size);
    i += size;
    if (size > 1) {
      // U+FEFF is invisible and would be easy to lose in raw text, so it is the one multi-byte
      // character that is refused.
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// Accepts one complete literal in double quotes, single quotes or backquotes and returns its
// content. Anything before or after the literal is a syntax error, as is a lone quote character.
Result<std::string> Unquote(std::string_view in) {
  if (in.size() < 2) return Fail(ErrSyntax());
  char quote = in[0];
  if (quote == '`') {
    if (in.back() != '`') return Fail(ErrSyntax());
    std::string_view body = in.substr(1, in.size() - 2);
    if (body.find('`') != std::string_view::npos) return Fail(ErrSyntax());
    std::string out;
    out.reserve(body.size());
    for (char c : body) {
      if (c != '\r') out.push_back(c);  // carriage returns are dropped from raw strings
    }
    return out;
  }
  if (quote != '"' && quote != '\'') return Fail(ErrSyntax());
  std::string_view s = in.substr(1);
  std::string out;
  out.reserve(in.size());
  while (!s.empty() && s[0] != quote) {
    if (s[0] == '\n') return Fail(ErrSyntax());
    char32_t r;
    bool multibyte;
    if (!UnquoteChar(&s, quote, &r, &multibyte)) return Fail(ErrSyntax());
    // A \x or octal escape stands for one byte even from 0x80 up, so "\xff" yields the single byte
    // 0xFF and may produce text that is not UTF-8. Other characters are encoded.
    if (r < 0x80 || !multibyte) {
      out.push_back(static_cast<char>(r));
    } else {
      AppendRune(&out, r);
    }
    // Single quotes hold exactly one character. After it the closing quote must follow, so 'ab'
    // fails in the next test.
    if (quote == '\'') break;
  }
  if (s.empty() || s[0] != quote) return Fail(ErrSyntax());
  s.remove_prefix(1);
  if (!s.empty()) return Fail(ErrSyntax());
  if (quote == '\'' && out.empty()) return Fail(ErrSyntax());
  return out;
}

// Appends f in the form named by fmt. A prec below 0 asks for the shortest digits that read back
// as the same value, judged as a float when bits is 32 and as a double otherwise. NaN and
// infinities are handled first, since they look the same in all forms.
void AppendFloat(std::string* out, double f, char fmt, int prec, int bits) {
  if (std::isnan(f)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(f)) {
    out->append(f > 0 ? "+Inf" : "-Inf");
    return;
  }
  const bool f32 = bits == 32;
  if (f32) f = static_cast<float>(f);
  if (prec < -1) prec = -1;
  switch (fmt) {
    case 'f':
    case 'F':
      if (prec < 0) {
        // The float overload is needed for the shortest form: 0.1f gives 0.1, while the same value
        // taken as a double needs many more digits to be told from its neighbours.
        if (f32) {
          AppendToChars(out, 64, static_cast<float>(f), std::chars_format::fixed);
        } else {
          AppendToChars(out, 340, f, std::chars_format::fixed);
        }
      } else {
        // The largest doubles have 309 digits before the point, so 340 covers them with sign and
        // point, and the requested decimals are added on top.
        AppendToChars(out, 340 + static_cast<size_t>(prec), f, std::chars_format::fixed, prec);
      }
      return;
    case 'e':
    case 'E': {
      size_t start = out->size();
      if (prec < 0) {
        if (f32) {
          AppendToChars(out, 64, static_cast<float>(f), std::chars_format::scientific);
        } else {
          AppendToChars(out, 64, f, std::chars_format::scientific);
        }
      } else {
        AppendToChars(out, 40 + static_cast<size_t>(prec), f, std::chars_format::scientific, prec);
      }
      if (fmt == 'E') {
        // The search begins where this number starts, so an 'e' in text that was already in out is
        // left alone.
        size_t e = out->find('e', start);
        if (e != std::string::npos) (*out)[e] = 'E';
      }
      return;
    }
    case 'g':
    case 'G': {
      const bool shortest = prec < 0;
      // A 'g' precision counts significant digits, and there must be at least one, so 0 is treated
      // as 1.
      int digits = prec == 0 ? 1 : prec;
      char buf[832];
      Digits digs;
      if (shortest) {
        auto r = f32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(f),
                                     std::chars_format::scientific)
                     : std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
        ScientificDigits(buf, r.ptr, &digs);
      } else {
        // Digits past the 767th are always zero for a double, so a shorter request
        // gives the same digits.
        int request = std::min(digits, 780);
        auto r =
            std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific, request - 1);
        ScientificDigits(buf, r.ptr, &digs);
      }
      const bool neg = std::signbit(f);
      int p = shortest ? digs.nd : digits;
      int eprec = p;
      if (eprec > digs.nd && digs.nd >= digs.dp) eprec = digs.nd;
      if (shortest) eprec = 6;
      int exp = digs.dp - 1;
      // exp is the exponent of the leading digit. In shortest form the limit is 6, so 1e6 is
      // written as 1e+06 and 123456 stays plain. With precision 3, 1234 has exponent 3 and becomes
      // 1.23e+03, while 100 has exponent 2 and stays 100.
      if (exp < -4 || exp >= eprec) {
        if (p > digs.nd) p = digs.nd;
        AppendE(out, neg, digs, p - 1, fmt == 'g' ? 'e' : 'E');
        return;
      }
      // Keeps just the digits that exist, so no trailing zeros are added: 1.5 with precision 3 has
      // nd 2 and dp 1, which leaves one decimal.
      if (p > digs.dp) p = digs.nd;
      AppendF(out, neg, digs, std::max(p - digs.dp, 0));
      return;
    }
    case 'x':
    case 'X':
      AppendHexFloat(out, f, prec, fmt, f32 ? 32 : 64);
      return;
    case 'b':
      AppendBinaryFloat(out, f, f32);
      return;
    default:
      out->push_back('%');
      out->push_back(fmt);
      return;
  }
}

std::string FormatFloat(double f, char fmt, int prec, int bits) {
  std::string out;
  AppendFloat(&out, f, fmt, prec, bits);
  return out;
}

std::string FormatUint(uint64_t v, int base) {
  // std::to_chars requires a base from 2 to 36, so other bases fall back to 10.
  if (base < 2 || base > 36) base = 10;
  char buf[65];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, r.ptr);
}

std::string FormatInt(int64_t v, int base) {
  if (base < 2 || base > 36) base = 10;
  // Base 2 is the longest case: 64 digits and a minus sign for the smallest int64_t.
  char buf[66];
  auto r = std::to_chars(buf, buf + sizeof buf, v, base);
  return std::string(buf, r.ptr);
}

std::string FormatBool(bool v) { return v ? "true" : "false"; }

// Parses s without accepting a sign. Base 0 takes the base from the prefix and permits
// underscores; bits of 0 means 64. Failures carry the whole input, prefix included, which is why
// s0 is kept.
Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  const char* fn = "ParseUint";
  if (s.empty()) return Fail(NumErr(fn, s, ErrSyntax()));
  const std::string_view s0 = s;
  const bool base0 = base == 0;
  if (base == 0) {
    base = 10;
    if (s[0] == '0') {
      if (s.size() >= 3 && Lower(s[1]) == 'b') {
        base = 2;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
        base = 16;
        s.remove_prefix(2);
      } else {
        // A leading 0 without a complete prefix means octal. For "0" nothing is left, the loop
        // does not run and the result is 0; for "0x" the x is left and fails as a digit.
        base = 8;
        s.remove_prefix(1);
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(NumErr(fn, s0, Error::New("invalid base " + Itoa(base))));
  }
  if (bits == 0) {
    bits = 64;
  } else if (bits < 0 || bits > 64) {
    return Fail(NumErr(fn, s0, Error::New("invalid bit size " + Itoa(bits))));
  }
  // The smallest n for which n * base no longer fits in 64 bits. For base 16 it is 2^60.
  const uint64_t cutoff = std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(base) + 1;
  // Shifting a 64-bit value by 64 is undefined, so the full width is a case of its own.
  const uint64_t max_val =
      bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return Fail(NumErr(fn, s0, ErrSyntax()));
    }
    if (d >= static_cast<unsigned>(base)) return Fail(NumErr(fn, s0, ErrSyntax()));
    if (n >= cutoff) return Fail(NumErr(fn, s0, ErrRange()));  // n*base overflows
    n *= static_cast<uint64_t>(base);
    uint64_t n1 = n + d;
    // The first test catches a 64-bit wrap of the addition, the second a narrower limit: with 8
    // bits, 256 fails on its last digit, as 25 * 10 + 6 is above 255. The error returns at once,
    // so characters after that digit are not checked.
    if (n1 < n || n1 > max_val) return Fail(NumErr(fn, s0, ErrRange()));
    n = n1;
  }
  if (underscores && !UnderscoreOK(s0)) return Fail(NumErr(fn, s0, ErrSyntax()));
  return n;
}

// Takes off one sign and lets ParseUint do the digits, so a second sign is a syntax error there.
// Its errors are wrapped again so that the message names ParseInt and shows the input with its
// sign.
Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  const char* fn = "ParseInt";
  if (s.empty()) return Fail(NumErr(fn, s, ErrSyntax()));
  const std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  // Resolved here as well, because the cutoff below shifts by bits - 1. Sizes below 0 or above 64
  // never get that far, since ParseUint refuses them.
  if (bits == 0) bits = 64;
  auto un = ParseUint(s, base, bits);
  if (!un) {
    const NumError* ne = As<NumError>(un.error());
    if (ne == nullptr || !ne->err.SameAs(ErrRange())) {
      return Fail(NumErr(fn, s0, ne != nullptr ? ne->err : ErrSyntax()));
    }
    return Fail(NumErr(fn, s0, ErrRange()));
  }
  // The negative side reaches one further than the positive one. For 8 bits the cutoff is 128, so
  // 127 and -128 pass while 128 and -129 are range errors.
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!neg && *un >= cutoff) return Fail(NumErr(fn, s0, ErrRange()));
  if (neg && *un > cutoff) return Fail(NumErr(fn, s0, ErrRange()));
  // Negated in unsigned arithmetic, because the magnitude 2^63 does not fit in int64_t and could
  // not be negated as a signed value.
  uint64_t u = neg ? (~*un + 1) : *un;
  return static_cast<int64_t>(u);
}

// Tries the words for infinity and NaN first, then the number syntax, then the conversion. A word
// followed by more text is a syntax error.
Result<double> ParseFloat(std::string_view s, int bits) {
  const char* fn = "ParseFloat";
  double special = 0;
  size_t n = SpecialFloat(s, &special);
  if (n > 0) {
    if (n == s.size()) return special;
    return Fail(NumErr(fn, s, ErrSyntax()));
  }
  FloatSyntax syn;
  if (!ReadFloat(s, &syn)) return Fail(NumErr(fn, s, ErrSyntax()));
  double v;
  // The text is converted straight to float, because going through double first would round twice
  // and could end on a neighbouring float.
  if (bits == 32) {
    float f;
    if (!ConvertFloat(syn, &f)) return Fail(NumErr(fn, s, ErrSyntax()));
    v = f;
  } else {
    if (!ConvertFloat(syn, &v)) return Fail(NumErr(fn, s, ErrSyntax()));
  }
  // The sign was left out of clean, so it is applied here; this also makes "-0" a negative zero.
  if (syn.neg) v = -v;
  // Written infinities have already been returned above, so an infinity at this point means the
  // number was too large.
  if (std::isinf(v)) return Fail(NumErr(fn, s, ErrRange()));
  return v;
}

// Accepts just these twelve spellings. Other mixtures of case, such as tRUE, and surrounding
// spaces are syntax errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Fail(NumErr("ParseBool", s, ErrSyntax()));
}

}  // namespace fen
