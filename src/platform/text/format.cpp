// Go's fmt verbs over FmtValue: Sprintf, Errorf and the %v forms of values.

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/text.h"

namespace fen {

namespace {

// Index 16 holds the letter of the 0x prefix, so passing one table picks the case of both the
// digits and the prefix.
constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
constexpr int kMaxWidth = 1000000;  // widths and precisions above this are rejected

using Kind = FmtValue::Kind;

// The name %T prints for an error: Go's names for plain, wrapping and joined errors, and
// "*pkg.Name" for an error carrying a typed record of type fen::...::pkg::Name.
std::string ErrorTypeName(const Error& err) {
  const errors_internal::Rep* rep = err.rep();
  if (rep == nullptr) return "<nil>";
  if (rep->record_type != nullptr) {
    // __cxa_demangle returns a malloc'd buffer, hence std::free as the deleter. If demangling
    // fails, the error is named by the number of errors it wraps, like one without a record.
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(rep->record_type->name(), nullptr, nullptr, &status), std::free);
    if (status == 0 && name) {
      std::string_view full(name.get());
      size_t last = full.rfind("::");
      if (last == std::string_view::npos) return "*main." + std::string(full);
      // For fen::net::dns::ParseError, type is "ParseError", scope is "fen::net::dns" and pkg is
      // "dns", which gives "*dns.ParseError".
      std::string_view type = full.substr(last + 2);
      std::string_view scope = full.substr(0, last);
      size_t prev = scope.rfind("::");
      std::string_view pkg = prev == std::string_view::npos ? scope : scope.substr(prev + 2);
      return "*" + std::string(pkg) + "." + std::string(type);
    }
  }
  if (rep->wrapped.empty()) return "*errors.errorString";
  return rep->wrapped.size() == 1 ? "*fmt.wrapError" : "*fmt.wrapErrors";
}

// An explicit type_name wins. The names by kind are a fallback for values built without one, such
// as errors and the empty maps from MakeFmtMap.
std::string TypeName(const FmtValue& v) {
  if (!v.type_name.empty()) return v.type_name;
  switch (v.kind) {
    case Kind::kNil:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kUint:
      return "uint";
    case Kind::kFloat:
      return v.float_bits == 32 ? "float32" : "float64";
    case Kind::kString:
      return "string";
    case Kind::kError:
      return ErrorTypeName(v.err);
    case Kind::kList:
      return "[]interface {}";
    case Kind::kMap:
      return "map[interface {}]interface {}";
  }
  return "<nil>";
}

// The state of one verb. DoPrintf replaces the whole struct at each '%', so nothing carries over
// from one verb to the next, but all elements of a list or map print under the same flags.
struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  bool plus_v = false;
  bool sharp_v = false;
  bool wid_present = false;
  bool prec_present = false;
  int wid = 0;
  int prec = 0;
};

// Appends formatted text straight to the caller's string, which must outlive the printer. Most
// formatters remember where their text starts and pad afterwards from that point. A printer serves
// one call: wrapped and reordered are never reset.
class Printer {
 public:
  Printer(std::string* out, bool wrap_errs) : out_(*out), wrap_errs_(wrap_errs) {}

  void DoPrintf(std::string_view format, std::span<const FmtValue> args);

  std::vector<int> wrapped;  // argument indices consumed by %w (Errorf only)
  bool reordered = false;

  void PrintValue(const FmtValue& v, char32_t verb, int depth);

 private:
  void WritePadding(size_t n, bool zero) { out_.append(n, zero ? '0' : ' '); }

  // Pads out_[start..] to the width, counting runes as Go does.
  void PadFrom(size_t start, bool zero) {
    // A width of 0 or one already reached changes nothing. Left-justified text is filled with
    // spaces even if zero is requested, since zeros on the right would change a number.
    if (!f_.wid_present || f_.wid == 0) return;
    size_t n = RuneCount(std::string_view(out_).substr(start));
    if (static_cast<size_t>(f_.wid) <= n) return;
    size_t pad = static_cast<size_t>(f_.wid) - n;
    if (f_.minus) {
      out_.append(pad, ' ');
    } else {
      out_.insert(start, pad, zero ? '0' : ' ');
    }
  }

  void PadString(std::string_view s) {
    size_t start = out_.size();
    out_.append(s);
    PadFrom(start, f_.zero);
  }

  void BadVerb(char32_t verb, const FmtValue* v);
  void WriteVerb(char32_t verb) { AppendRune(&out_, verb); }

  void FmtBool(bool b, char32_t verb, const FmtValue& v);
  void FmtInteger(uint64_t u, bool is_signed, char32_t verb, const FmtValue& v);
  void FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits);
  void FmtUnicode(uint64_t u);
  void FmtC(uint64_t c);
  void FmtQc(uint64_t c);
  void FmtFloat(double x, int bits, char32_t verb, const FmtValue& v);
  void FmtFloatWith(double x, int bits, char verb, int prec);
  void FmtString(std::string_view s, char32_t verb, const FmtValue& v);
  void FmtS(std::string_view s) { PadString(Truncate(s)); }
  void FmtQ(std::string_view s);
  void FmtSx(std::string_view s, const char* digits);
  void FmtList(const FmtValue& v, char32_t verb, int depth);
  void FmtMap(const FmtValue& v, char32_t verb, int depth);

  // Precision counts runes, not bytes. With "héllo" and precision 2, 'h' takes one byte and 'é'
  // two, so the loop stops at i = 3 and returns "hé".
  std::string_view Truncate(std::string_view s) const {
    if (!f_.prec_present) return s;
    int n = f_.prec;
    size_t i = 0;
    while (i < s.size()) {
      if (n == 0) return s.substr(0, i);
      n--;
      int size = 1;
      if (static_cast<unsigned char>(s[i]) >= 0x80) DecodeRune(s.substr(i), &size);
      i += size;
    }
    return s;
  }

  std::string& out_;
  bool wrap_errs_;
  bool erroring_ = false;
  Flags f_;
};

// Reports a verb that does not suit the value, inside the output itself: %d given the string "hi"
// prints "%!d(string=hi)". The value is printed with 'v', which each kind accepts, so this cannot
// call itself without end. A null v prints as <nil>.
void Printer::BadVerb(char32_t verb, const FmtValue* v) {
  erroring_ = true;
  out_.append("%!");
  WriteVerb(verb);
  out_.push_back('(');
  if (v != nullptr && v->kind != Kind::kNil) {
    out_.append(TypeName(*v));
    out_.push_back('=');
    PrintValue(*v, 'v', 0);
  } else {
    out_.append("<nil>");
  }
  out_.push_back(')');
  erroring_ = false;
}

void Printer::FmtBool(bool b, char32_t verb, const FmtValue& v) {
  if (verb == 't' || verb == 'v') {
    PadString(b ? "true" : "false");
  } else {
    BadVerb(verb, &v);
  }
}

void Printer::FmtInteger(uint64_t u, bool is_signed, char32_t verb, const FmtValue& v) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v && !is_signed) {
        // %#v of an unsigned number: 0x hex.
        bool sharp = f_.sharp;
        // FmtIntegerBase adds the 0x prefix only when sharp is set. The old value is put back
        // because later elements of the same list use these flags too.
        f_.sharp = true;
        FmtIntegerBase(u, 16, false, 'v', kLowerDigits);
        f_.sharp = sharp;
      } else {
        FmtIntegerBase(u, 10, is_signed, verb, kLowerDigits);
      }
      return;
    case 'd':
      FmtIntegerBase(u, 10, is_signed, verb, kLowerDigits);
      return;
    case 'b':
      FmtIntegerBase(u, 2, is_signed, verb, kLowerDigits);
      return;
    case 'o':
    case 'O':
      FmtIntegerBase(u, 8, is_signed, verb, kLowerDigits);
      return;
    case 'x':
      FmtIntegerBase(u, 16, is_signed, verb, kLowerDigits);
      return;
    case 'X':
      FmtIntegerBase(u, 16, is_signed, verb, kUpperDigits);
      return;
    case 'c':
      FmtC(u);
      return;
    case 'q':
      FmtQc(u);
      return;
    case 'U':
      FmtUnicode(u);
      return;
    default:
      BadVerb(verb, &v);
  }
}

// Writes the digits backwards into buf, then emits sign, prefix, zeros and digits in that order.
// The caller passes signed values as their 64-bit pattern and says so with is_signed.
void Printer::FmtIntegerBase(uint64_t u, int base, bool is_signed, char32_t verb,
                             const char* digits) {
  const bool negative = is_signed && static_cast<int64_t>(u) < 0;
  // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude 2^63 does not fit in
  // int64_t.
  if (negative) u = ~u + 1;
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      // Precision 0 and value 0 print nothing but the padding.
      if (f_.wid_present) WritePadding(static_cast<size_t>(f_.wid), false);
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) prec--;  // room for the sign
  }
  // Base 2 needs the most room, 64 digits. Zeros from a large precision go directly to out_ and
  // never into buf.
  char buf[72];
  int i = sizeof buf;
  switch (base) {
    case 10:
      while (u >= 10) {
        uint64_t next = u / 10;
        buf[--i] = static_cast<char>('0' + (u - next * 10));
        u = next;
      }
      break;
    case 16:
      while (u >= 16) {
        buf[--i] = digits[u & 0xF];
        u >>= 4;
      }
      break;
    case 8:
      while (u >= 8) {
        buf[--i] = static_cast<char>('0' + (u & 7));
        u >>= 3;
      }
      break;
    default:
      while (u >= 2) {
        buf[--i] = static_cast<char>('0' + (u & 1));
        u >>= 1;
      }
      break;
  }
  // The loops stop while one digit is left, so zero still prints as "0".
  buf[--i] = digits[u];
  const int nd = static_cast<int>(sizeof buf) - i;
  const int zeros = prec > nd ? prec - nd : 0;

  size_t start = out_.size();
  if (negative) {
    out_.push_back('-');
  } else if (f_.plus) {
    out_.push_back('+');
  } else if (f_.space) {
    out_.push_back(' ');
  }
  if (verb == 'O') out_.append("0o");
  if (f_.sharp) {
    switch (base) {
      case 2:
        out_.append("0b");
        break;
      case 8:
        // Octal needs one leading zero at most, so none is added when the precision already
        // supplied some or the number is itself 0.
        if (zeros == 0 && buf[i] != '0') out_.push_back('0');
        break;
      case 16:
        out_.push_back('0');
        out_.push_back(digits[16]);
        break;
      default:
        break;
    }
  }
  out_.append(static_cast<size_t>(zeros), '0');
  out_.append(buf + i, static_cast<size_t>(nd));
  // Zeros were already handled through prec, so only spaces are left to add here.
  PadFrom(start, false);
}

void Printer::FmtUnicode(uint64_t u) {
  size_t start = out_.size();
  out_.append("U+");
  char buf[20];
  int i = sizeof buf;
  uint64_t x = u;
  while (x >= 16) {
    buf[--i] = kUpperDigits[x & 0xF];
    x >>= 4;
  }
  buf[--i] = kUpperDigits[x];
  int nd = static_cast<int>(sizeof buf) - i;
  // At least four digits are shown, so 0x41 prints as "U+0041". A precision can raise that minimum
  // but not lower it.
  int prec = 4;
  if (f_.prec_present && f_.prec > 4) prec = f_.prec;
  if (prec > nd) out_.append(static_cast<size_t>(prec - nd), '0');
  out_.append(buf + i, static_cast<size_t>(nd));
  // The range check comes before the cast, because narrowing a larger number to char32_t could
  // turn it into an unrelated character.
  if (f_.sharp && u <= 0x10FFFF && IsPrint(static_cast<char32_t>(u))) {
    out_.append(" '");
    AppendRune(&out_, static_cast<char32_t>(u));
    out_.push_back('\'');
  }
  PadFrom(start, false);
}

void Printer::FmtC(uint64_t c) {
  // Negative integers arrive here as huge unsigned values, so they become kRuneError like anything
  // else above the last code point.
  char32_t r = c > 0x10FFFF ? kRuneError : static_cast<char32_t>(c);
  size_t start = out_.size();
  AppendRune(&out_, r);
  PadFrom(start, f_.zero);
}

void Printer::FmtQc(uint64_t c) {
  char32_t r = c > 0x10FFFF ? kRuneError : static_cast<char32_t>(c);
  size_t start = out_.size();
  AppendQuoteRune(&out_, r, f_.plus);
  PadFrom(start, f_.zero);
}

void Printer::FmtFloat(double x, int bits, char32_t verb, const FmtValue& v) {
  switch (verb) {
    case 'v':
      // -1 stands for no precision given, while the f and e families default to 6. A precision in
      // the format overrides either one.
      FmtFloatWith(x, bits, 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloatWith(x, bits, static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'e':
    case 'E':
      FmtFloatWith(x, bits, static_cast<char>(verb), 6);
      return;
    case 'F':
      FmtFloatWith(x, bits, 'f', 6);
      return;
    default:
      break;
  }
  BadVerb(verb, &v);
}

void Printer::FmtFloatWith(double x, int bits, char verb, int prec) {
  if (f_.prec_present) prec = f_.prec;
  const size_t start = out_.size();
  // A '+' is written first and removed again if AppendFloat brought its own sign. From then on
  // out_[start] is a sign, and the later steps can rely on that.
  out_.push_back('+');
  AppendFloat(&out_, x, verb, prec, bits);
  if (out_[start + 1] == '-' || out_[start + 1] == '+') out_.erase(start, 1);
  // out_[start] is now the sign: '+', or '-'.
  if (f_.space && out_[start] == '+' && !f_.plus) out_[start] = ' ';
  if (out_[start + 1] == 'I' || out_[start + 1] == 'N') {
    // Infinities and NaN are not padded with zeros; NaN shows a sign only if asked.
    if (out_[start + 1] == 'N' && !f_.space && !f_.plus) out_.erase(start, 1);
    // An infinity keeps its sign even without the plus flag, so positive infinity prints as
    // "+Inf".
    PadFrom(start, false);
    return;
  }
  if (f_.sharp && verb != 'b') {
    // A decimal point always; for %g the trailing zeros are kept up to the precision.
    std::string num = out_.substr(start);
    out_.resize(start);
    // digits is the number of significant digits still owed. For %#g of 1.5 it starts at 6, drops
    // to 4 after '1' and '5', and the four zeros added give "1.50000". For the f and e verbs it
    // stays at or below 0, so only a missing point is added.
    int digits = 0;
    if (verb == 'g' || verb == 'G' || verb == 'x') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool has_point = false;
    bool saw_nonzero = false;
    for (size_t i = 1; i < num.size(); i++) {
      char c = num[i];
      if (c == '.') {
        has_point = true;
        continue;
      }
      // The exponent is set aside so that the point and zeros go before it. In the hexadecimal
      // forms 'e' is a digit, and only 'p' starts the exponent.
      if (c == 'p' || c == 'P' || ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X')) {
        tail = num.substr(i);
        num.resize(i);
        break;
      }
      // Leading zeros are not significant, so counting starts at the first nonzero digit.
      if (c != '0') saw_nonzero = true;
      if (saw_nonzero) digits--;
    }
    if (!has_point) {
      // A plain 0 has no nonzero digit, yet its single digit counts: %#g of 0 gives "0.00000".
      if (num.size() == 2 && num[1] == '0') digits--;
      num.push_back('.');
    }
    while (digits > 0) {
      num.push_back('0');
      digits--;
    }
    num += tail;
    out_ += num;
  }
  if (f_.plus || out_[start] != '+') {
    size_t len = RuneCount(std::string_view(out_).substr(start));
    // Zeros go after the sign, not before it: %08.2f of -3.14159 is first "-3.14", five runes
    // long, and then becomes "-0003.14".
    if (f_.zero && !f_.minus && f_.wid_present && static_cast<size_t>(f_.wid) > len) {
      out_.insert(start + 1, static_cast<size_t>(f_.wid) - len, '0');
      return;
    }
    PadFrom(start, f_.zero);
    return;
  }
  // The sign is an unrequested '+', so it is dropped before padding and does not count toward the
  // width.
  out_.erase(start, 1);
  PadFrom(start, f_.zero);
}

void Printer::FmtQ(std::string_view s) {
  // Truncating before quoting makes the precision count runes of the source text, not the quotes
  // or escapes.
  s = Truncate(s);
  size_t start = out_.size();
  if (f_.sharp && CanBackquote(s)) {
    out_.push_back('`');
    out_.append(s);
    out_.push_back('`');
  } else if (f_.plus) {
    out_.append(QuoteToASCII(s));
  } else {
    AppendQuote(&out_, s);
  }
  PadFrom(start, f_.zero);
}

// Encodes bytes, not runes, and the precision limits the number of input bytes. The final width is
// worked out in advance, so the padding can be written before the digits.
void Printer::FmtSx(std::string_view s, const char* digits) {
  size_t length = s.size();
  if (f_.prec_present && static_cast<size_t>(f_.prec) < length)
    length = static_cast<size_t>(f_.prec);
  size_t width = 2 * length;
  if (width > 0) {
    if (f_.space) {
      // With both flags each byte takes four characters plus separators: three bytes need 2 * 3 *
      // 2 + 2 = 14, as in "0x61 0x62 0x63". With sharp alone there is a single prefix, so the same
      // bytes need 8.
      if (f_.sharp) width *= 2;
      width += length - 1;
    } else if (f_.sharp) {
      width += 2;
    }
  } else {
    if (f_.wid_present) WritePadding(static_cast<size_t>(f_.wid), f_.zero);
    return;
  }
  const size_t wid = f_.wid_present ? static_cast<size_t>(f_.wid) : 0;
  if (wid > width && !f_.minus) WritePadding(wid - width, f_.zero);
  if (f_.sharp) {
    out_.push_back('0');
    out_.push_back(digits[16]);
  }
  for (size_t i = 0; i < length; i++) {
    if (f_.space && i > 0) {
      out_.push_back(' ');
      if (f_.sharp) {
        out_.push_back('0');
        out_.push_back(digits[16]);
      }
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    out_.push_back(digits[c >> 4]);
    out_.push_back(digits[c & 0xF]);
  }
  if (wid > width && f_.minus) WritePadding(wid - width, false);
}

void Printer::FmtString(std::string_view s, char32_t verb, const FmtValue& v) {
  switch (verb) {
    case 'v':
      // Under %#v a string is quoted, as it would be written in source code.
      if (f_.sharp_v) {
        FmtQ(s);
      } else {
        FmtS(s);
      }
      return;
    case 's':
      FmtS(s);
      return;
    case 'x':
      FmtSx(s, kLowerDigits);
      return;
    case 'X':
      FmtSx(s, kUpperDigits);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(verb, &v);
  }
}

void Printer::FmtList(const FmtValue& v, char32_t verb, int depth) {
  // A byte list prints as text for the string verbs, as Go's []byte does.
  if ((verb == 's' || verb == 'q' || verb == 'x' || verb == 'X') && v.type_name == "[]uint8") {
    std::string bytes;
    bytes.reserve(v.items.size());
    // Only the u field of each element is read, so a list typed "[]uint8" must hold unsigned
    // elements.
    for (const FmtValue& e : v.items) bytes.push_back(static_cast<char>(e.u));
    FmtString(bytes, verb, v);
    return;
  }
  if (f_.sharp_v) {
    out_.append(TypeName(v));
    out_.push_back('{');
    for (size_t i = 0; i < v.items.size(); i++) {
      if (i > 0) out_.append(", ");
      PrintValue(v.items[i], verb, depth + 1);
    }
    out_.push_back('}');
    return;
  }
  out_.push_back('[');
  for (size_t i = 0; i < v.items.size(); i++) {
    if (i > 0) out_.push_back(' ');
    // Width and the other flags apply to each element, not to the list as a whole: %3d of 1 and 2
    // prints "[  1   2]".
    PrintValue(v.items[i], verb, depth + 1);
  }
  out_.push_back(']');
}

void Printer::FmtMap(const FmtValue& v, char32_t verb, int depth) {
  if (f_.sharp_v) {
    out_.append(TypeName(v));
    out_.push_back('{');
  } else {
    out_.append("map[");
  }
  // items holds keys and values alternately, so i moves in steps of two and i + 1 is the value
  // that belongs to key i.
  for (size_t i = 0; i + 1 < v.items.size(); i += 2) {
    if (i > 0) {
      if (f_.sharp_v) {
        out_.append(", ");
      } else {
        out_.push_back(' ');
      }
    }
    PrintValue(v.items[i], verb, depth + 1);
    out_.push_back(':');
    PrintValue(v.items[i + 1], verb, depth + 1);
  }
  out_.push_back(f_.sharp_v ? '}' : ']');
}

// Dispatches one value to the formatter for its kind. depth is 0 for an argument itself and grows
// inside lists and maps. The checks before the switch come first because they override the kind.
void Printer::PrintValue(const FmtValue& v, char32_t verb, int depth) {
  if (verb == 'T' && depth == 0) {
    FmtS(TypeName(v));
    return;
  }
  if (verb == 'w') {
    // %w takes an error: in Errorf it is wrapped, in Sprintf it prints as %v.
    if (v.kind != Kind::kError) {
      BadVerb(verb, &v);
      return;
    }
    verb = 'v';
  }
  if (v.has_text && (verb == 'v' || verb == 's' || verb == 'q' || verb == 'x' || verb == 'X')) {
    // An enumeration with a text form, as Go prints a Stringer.
    FmtString(v.s, verb, v);
    return;
  }
  // A value with a text form also gets here for verbs outside the list above, so %d prints it
  // according to its kind.
  switch (v.kind) {
    case Kind::kNil:
      if (verb == 'v') {
        PadString("<nil>");
      } else {
        BadVerb(verb, nullptr);
      }
      return;
    case Kind::kBool:
      FmtBool(v.b, verb, v);
      return;
    case Kind::kInt:
      FmtInteger(static_cast<uint64_t>(v.i), true, verb, v);
      return;
    case Kind::kUint:
      FmtInteger(v.u, false, verb, v);
      return;
    case Kind::kFloat:
      FmtFloat(v.f, v.float_bits, verb, v);
      return;
    case Kind::kString:
      FmtString(v.s, verb, v);
      return;
    case Kind::kError:
      if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
        bool sharp_v = f_.sharp_v;
        // With sharp_v set the message would come out quoted; an error under %#v prints its bare
        // message. The flag is restored for the elements that follow in the same list.
        f_.sharp_v = false;
        FmtString(v.err.Message(), verb, v);
        f_.sharp_v = sharp_v;
      } else {
        BadVerb(verb, &v);
      }
      return;
    case Kind::kList:
      FmtList(v, verb, depth);
      return;
    case Kind::kMap:
      FmtMap(v, verb, depth);
      return;
  }
}

// A decimal number at format[i..end); Go gives up (and swallows the rest of the format)
// on absurdly long numbers.
bool ParseNum(std::string_view format, size_t* i, size_t end, int* num) {
  *num = 0;
  bool isnum = false;
  size_t k = *i;
  // The limit is tested before each further digit is added, so num never goes beyond 10000009 and
  // cannot overflow an int.
  for (; k < end && format[k] >= '0' && format[k] <= '9'; k++) {
    if (*num > kMaxWidth) {
      *num = 0;
      *i = end;
      return false;
    }
    *num = *num * 10 + (format[k] - '0');
    isnum = true;
  }
  *i = k;
  return isnum;
}

// "[n]" at format[i]: the zero-based index, the bytes consumed, whether it parsed.
bool ParseArgNumber(std::string_view format, int* index, size_t* wid) {
  // The shortest valid form, "[1]", has three bytes. When there is no closing bracket, wid is 1
  // and the caller skips just the '['.
  if (format.size() < 3) {
    *wid = 1;
    return false;
  }
  for (size_t i = 1; i < format.size(); i++) {
    if (format[i] == ']') {
      size_t k = 1;
      int n;
      bool ok = ParseNum(format, &k, i, &n);
      *wid = i + 1;
      // The digits must reach exactly to the bracket, so "[2x]" fails although it starts with a
      // number. "[0]" parses to index -1, which the caller rejects.
      if (!ok || k != i) return false;
      *index = n - 1;
      return true;
    }
  }
  *wid = 1;
  return false;
}

// Reads a '*' width or precision from the arguments. Anything but an integer within kMaxWidth
// returns false and leaves num at 0.
bool IntFromArg(std::span<const FmtValue> args, size_t* arg_num, int* num) {
  bool is_int = false;
  *num = 0;
  if (*arg_num < args.size()) {
    const FmtValue& a = args[*arg_num];
    if (a.kind == Kind::kInt && a.i >= -kMaxWidth && a.i <= kMaxWidth) {
      *num = static_cast<int>(a.i);
      is_int = true;
    } else if (a.kind == Kind::kUint && a.u <= static_cast<uint64_t>(kMaxWidth)) {
      *num = static_cast<int>(a.u);
      is_int = true;
    }
    // The argument is used up even if it was unsuitable, so the next verb does not pick it up by
    // mistake.
    ++*arg_num;
  }
  return is_int;
}

// Copies literal text and handles one verb per turn of the loop: flags, argument index, width,
// precision, a further index, then the verb. Mistakes in the format never stop the caller; they
// appear in the output as "%!" notes.
void Printer::DoPrintf(std::string_view format, std::span<const FmtValue> args) {
  const size_t end = format.size();
  size_t arg_num = 0;
  bool after_index = false;
  size_t i = 0;
  while (i < end) {
    bool good_arg_num = true;
    size_t lasti = i;
    while (i < end && format[i] != '%') i++;
    if (i > lasti) out_.append(format.substr(lasti, i - lasti));
    if (i >= end) break;
    i++;  // the '%'

    f_ = Flags();
    for (; i < end; i++) {
      char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only to the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    // Reads an optional "[n]" and moves arg_num to it. An index out of range leaves arg_num alone
    // and clears good_arg_num, which later prints BADINDEX. Even a bad index sets reordered and so
    // silences the report of extra arguments.
    auto arg_number = [&](size_t* at) {
      if (*at >= end || format[*at] != '[') return false;
      reordered = true;
      int index = 0;
      size_t wid = 1;
      bool ok = ParseArgNumber(format.substr(*at), &index, &wid);
      *at += wid;
      if (ok && index >= 0 && static_cast<size_t>(index) < args.size()) {
        arg_num = static_cast<size_t>(index);
        return true;
      }
      good_arg_num = false;
      return ok;
    };

    after_index = arg_number(&i);

    if (i < end && format[i] == '*') {
      i++;
      f_.wid_present = IntFromArg(args, &arg_num, &f_.wid);
      if (!f_.wid_present) out_.append("%!(BADWIDTH)");
      // A negative width from an argument means left-justify: -5 acts like the minus flag with
      // width 5.
      if (f_.wid < 0) {
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      // The index was spent on the width, so another may follow for the value. With "%[2]*[1]d"
      // and the arguments 7 and 4, the width is 4 and the value 7, giving "   7".
      after_index = false;
    } else {
      f_.wid_present = ParseNum(format, &i, end, &f_.wid);
      if (after_index && f_.wid_present) good_arg_num = false;  // "%[3]2d"
    }

    if (i + 1 < end && format[i] == '.') {
      i++;
      if (after_index) good_arg_num = false;  // "%[3].2d"
      after_index = arg_number(&i);
      if (i < end && format[i] == '*') {
        i++;
        f_.prec_present = IntFromArg(args, &arg_num, &f_.prec);
        // A negative precision counts as none at all, and is reported as BADPREC.
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) out_.append("%!(BADPREC)");
        after_index = false;
      } else {
        f_.prec_present = ParseNum(format, &i, end, &f_.prec);
        // A point without digits means precision 0, so "%.f" prints no decimals.
        if (!f_.prec_present) {
          f_.prec = 0;
          f_.prec_present = true;
        }
      }
    }

    // Skipped if an index was just read, since two in a row are not allowed before a verb.
    if (!after_index) after_index = arg_number(&i);

    if (i >= end) {
      out_.append("%!(NOVERB)");
      break;
    }

    char32_t verb = static_cast<unsigned char>(format[i]);
    int size = 1;
    if (verb >= 0x80) verb = DecodeRune(format.substr(i), &size);
    i += static_cast<size_t>(size);

    if (verb == '%') {
      out_.push_back('%');  // takes no argument and ignores width and precision
    } else if (!good_arg_num) {
      out_.append("%!");
      WriteVerb(verb);
      out_.append("(BADINDEX)");
    } else if (arg_num >= args.size()) {
      out_.append("%!");
      WriteVerb(verb);
      out_.append("(MISSING)");
    } else {
      // The index is recorded whatever the argument holds; ErrorfV later drops those that are not
      // errors.
      if (verb == 'w' && wrap_errs_) wrapped.push_back(static_cast<int>(arg_num));
      // The flags move out of sharp and plus so that number formatting does not see them: %+v of 5
      // prints "5", without a sign.
      if (verb == 'v' || verb == 'w') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintValue(args[arg_num], verb, 0);
      // Counting goes on from the argument just used, so a plain %d after %[3]d takes the fourth.
      arg_num++;
    }
  }

  // Extra arguments are reported unless the format picked arguments by index.
  if (!reordered && arg_num < args.size()) {
    // The flags of the last verb must not affect how the extra arguments print. One left-over
    // string "x" gives "%!(EXTRA string=x)".
    f_ = Flags();
    out_.append("%!(EXTRA ");
    for (size_t k = arg_num; k < args.size(); k++) {
      if (k > arg_num) out_.append(", ");
      if (args[k].kind == Kind::kNil) {
        out_.append("<nil>");
      } else {
        out_.append(TypeName(args[k]));
        out_.push_back('=');
        PrintValue(args[k], 'v', 0);
      }
    }
    out_.push_back(')');
  }
}

// Go's fmtsort order of map keys.
int CompareKeys(const FmtValue& a, const FmtValue& b) {
  // Keys of different kinds are ordered by the position of their kind in the enumeration.
  if (a.kind != b.kind) return a.kind < b.kind ? -1 : 1;
  switch (a.kind) {
    case Kind::kNil:
      return 0;
    case Kind::kBool:
      return a.b == b.b ? 0 : (!a.b ? -1 : 1);
    case Kind::kInt:
      return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    case Kind::kUint:
      return a.u < b.u ? -1 : a.u > b.u ? 1 : 0;
    case Kind::kFloat: {
      bool an = std::isnan(a.f), bn = std::isnan(b.f);
      // Two NaNs must compare equal and NaN must sort before all numbers. Plain < would make NaN
      // equivalent to every number, which is not a valid ordering for the sort.
      if (an || bn) return an && bn ? 0 : an ? -1 : 1;  // NaN first
      return a.f < b.f ? -1 : a.f > b.f ? 1 : 0;
    }
    case Kind::kString:
      return a.s.compare(b.s) < 0 ? -1 : a.s == b.s ? 0 : 1;
    case Kind::kError: {
      int c = a.err.Message().compare(b.err.Message());
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case Kind::kList:
    case Kind::kMap: {
      // Compares element by element, and if one is a prefix of the other the shorter comes first.
      size_t n = std::min(a.items.size(), b.items.size());
      for (size_t i = 0; i < n; i++) {
        if (int c = CompareKeys(a.items[i], b.items[i]); c != 0) return c;
      }
      return a.items.size() < b.items.size() ? -1 : a.items.size() > b.items.size() ? 1 : 0;
    }
  }
  return 0;
}

}  // namespace

FmtValue ToFmt(const FmtValue& v) { return v; }

FmtValue ToFmt(bool v) {
  FmtValue out;
  out.kind = Kind::kBool;
  out.b = v;
  out.type_name = "bool";
  return out;
}

FmtValue ToFmt(char v) {
  FmtValue out;
  out.kind = Kind::kUint;
  // Going through unsigned char keeps bytes from 0x80 up positive where char is signed: 0xE9
  // becomes 233.
  out.u = static_cast<unsigned char>(v);
  out.type_name = "uint8";
  return out;
}

FmtValue ToFmt(const char* v) {
  // A null pointer prints as <nil>; building a string_view from it would be undefined behaviour.
  if (v == nullptr) return ToFmt(nullptr);
  return ToFmt(std::string_view(v));
}

FmtValue ToFmt(std::string_view v) {
  FmtValue out;
  out.kind = Kind::kString;
  out.s.assign(v);
  out.type_name = "string";
  return out;
}

FmtValue ToFmt(const std::string& v) { return ToFmt(std::string_view(v)); }

FmtValue ToFmt(const Error& v) {
  // An empty error becomes a nil value, so the kError values made here always hold a real error.
  if (!v) return ToFmt(nullptr);
  FmtValue out;
  out.kind = Kind::kError;
  out.err = v;
  // s and type_name stay empty: the message is read from err, and the type name is
  // worked out only when %T or an error form asks for it.
  return out;
}

FmtValue ToFmt(std::nullptr_t) { return FmtValue(); }

FmtValue ToFmt(double v) {
  FmtValue out;
  out.kind = Kind::kFloat;
  out.f = v;
  out.type_name = "float64";
  return out;
}

FmtValue ToFmt(float v) {
  FmtValue out;
  out.kind = Kind::kFloat;
  out.f = v;
  // f holds the value widened to double, so float_bits is what tells AppendFloat it began as a
  // float.
  out.float_bits = 32;
  out.type_name = "float32";
  return out;
}

FmtValue ToFmt(const std::vector<bool>& v) {
  FmtValue out;
  out.kind = Kind::kList;
  out.type_name = "[]bool";
  out.items.reserve(v.size());
  // vector<bool> yields proxy objects, and the bool loop variable turns each into a plain bool.
  for (bool b : v) out.items.push_back(ToFmt(b));
  return out;
}

FmtValue MakeFmtMap(std::vector<std::pair<FmtValue, FmtValue>> entries) {
  // Sorting makes the output independent of the order in which the entries came. Equal keys keep
  // their given order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return CompareKeys(a.first, b.first) < 0; });
  FmtValue out;
  out.kind = Kind::kMap;
  if (!entries.empty()) {
    // The type is taken from the first entry after sorting, and must be read before the loop below
    // moves the entries away.
    out.type_name =
        "map[" + TypeName(entries.front().first) + "]" + TypeName(entries.front().second);
  }
  out.items.reserve(entries.size() * 2);
  for (auto& [k, v] : entries) {
    out.items.push_back(std::move(k));
    out.items.push_back(std::move(v));
  }
  return out;
}

std::string SprintfV(std::string_view format, std::span<const FmtValue> args) {
  std::string out;
  out.reserve(format.size() + 16 * args.size());
  // Without wrap_errs, %w prints an error like %v and records nothing.
  Printer p(&out, false);
  p.DoPrintf(format, args);
  return out;
}

// Formats the text and collects the errors given to %w as causes. With no %w in use the result is
// a plain error; otherwise it is wrapped, even if none of the arguments turned out to be an error.
Error ErrorfV(std::string_view format, std::span<const FmtValue> args) {
  std::string text;
  text.reserve(format.size() + 16 * args.size());
  Printer p(&text, true);
  p.DoPrintf(format, args);
  if (p.wrapped.empty()) return Error::New(std::move(text));
  std::vector<int>& idx = p.wrapped;
  // Sorting puts the causes in argument order and brings repeats together, which the duplicate
  // check below relies on. "%[2]w %[1]w %[2]w" records 1, 0, 1, which becomes 0, 1, 1 and yields
  // two causes. Without explicit indices they already rise.
  if (p.reordered) std::sort(idx.begin(), idx.end());
  std::vector<Error> causes;
  causes.reserve(idx.size());
  for (size_t i = 0; i < idx.size(); i++) {
    if (i > 0 && idx[i - 1] == idx[i]) continue;
    const FmtValue& a = args[static_cast<size_t>(idx[i])];
    if (a.kind == Kind::kError && a.err) causes.push_back(a.err);
  }
  return Error::Wrap(std::move(text), std::move(causes));
}

std::string FormatValue(const FmtValue& v) {
  std::string out;
  Printer p(&out, false);
  // Skips DoPrintf, so the flags keep their defaults and no width or precision applies.
  p.PrintValue(v, 'v', 0);
  return out;
}

}  // namespace fen
