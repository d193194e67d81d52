// Formatted text with Go's verbs, Go's quoting and Go's number text forms.
//
//   Sprintf("machine %q, state %q: %d event(s)", m, s, n)
//   Errorf("loading %s: %w", path, err)       // the result wraps err
//
// Arguments are turned into FmtValue by ToFmt: integers, floats, bools, strings, Error,
// std::optional (empty prints "<nil>"), nullptr, vectors and spans (printed "[a b c]"),
// std::map / std::unordered_map (printed "map[k:v ...]" with keys sorted), FmtValue itself,
// and any type with `std::string String() const` (Go's Stringer). A type may also declare
// `static constexpr const char* kGoTypeName` to control what %T prints.
//
// An enumeration prints as its number. One that has a text form declares a free function
// `String(E)` beside it (found by argument-dependent lookup, so this package needs to know
// nothing of the enumeration's): then %v, %s, %q, %x and %X print that text and the other
// verbs (%d, ...) the number, as Go does for an integer type with a String method.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "platform/errors/errors.h"

namespace fen {

struct FmtValue {
  enum class Kind : uint8_t { kNil, kBool, kInt, kUint, kFloat, kString, kError, kList, kMap };
  Kind kind = Kind::kNil;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  int float_bits = 64;          // 32 for float, as Go's float32 prints shorter
  std::string s;                // kString: the text; kError: the message
  Error err;                    // kError: the error, so %w can wrap it
  std::vector<FmtValue> items;  // kList: elements; kMap: key0, value0, key1, value1, ...
  std::string type_name;        // what %T prints: "int", "string", "float64", "[]string", ...
  // kInt of an enumeration with a text form: s holds the text, which the string verbs print.
  bool has_text = false;
};

FmtValue ToFmt(const FmtValue& v);
FmtValue ToFmt(bool v);
FmtValue ToFmt(char v);  // a byte, printed as a number by %v like Go's byte
FmtValue ToFmt(const char* v);
FmtValue ToFmt(std::string_view v);
FmtValue ToFmt(const std::string& v);
FmtValue ToFmt(const Error& v);
FmtValue ToFmt(std::nullptr_t);
FmtValue ToFmt(double v);
FmtValue ToFmt(float v);
FmtValue ToFmt(const std::vector<bool>& v);

// The container forms are declared up front so that nested containers (a vector of
// vectors, a map of lists) find one another.
template <class T>
FmtValue ToFmt(const std::optional<T>& v);
template <class T>
FmtValue ToFmt(std::span<const T> v);
template <class T>
FmtValue ToFmt(const std::vector<T>& v);
template <class K, class V, class C, class A>
FmtValue ToFmt(const std::map<K, V, C, A>& m);
template <class K, class V, class H, class E, class A>
FmtValue ToFmt(const std::unordered_map<K, V, H, E, A>& m);

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
FmtValue ToFmt(T v) {
  FmtValue out;
  if constexpr (std::is_signed_v<T>) {
    out.kind = FmtValue::Kind::kInt;
    out.i = static_cast<int64_t>(v);
    out.type_name = sizeof(T) == 8 ? "int64" : sizeof(T) == 4 ? "int32" : sizeof(T) == 2 ? "int16" : "int8";
    if constexpr (std::is_same_v<T, long> || std::is_same_v<T, long long>) out.type_name = "int";
    if constexpr (std::is_same_v<T, int>) out.type_name = "int";
  } else {
    out.kind = FmtValue::Kind::kUint;
    out.u = static_cast<uint64_t>(v);
    out.type_name = sizeof(T) == 8 ? "uint64" : sizeof(T) == 4 ? "uint32" : sizeof(T) == 2 ? "uint16" : "uint8";
  }
  return out;
}

template <class T>
concept FmtStringer = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};

// An enumeration with a text form: `String(v)` declared in the enumeration's namespace.
template <class T>
concept FmtEnumText = std::is_enum_v<T> && requires(T v) {
  { String(v) } -> std::convertible_to<std::string_view>;
};

template <class T>
  requires(std::is_enum_v<T> && !FmtStringer<T>)
FmtValue ToFmt(T v) {
  FmtValue out = ToFmt(static_cast<std::underlying_type_t<T>>(v));
  if constexpr (FmtEnumText<T>) {
    out.has_text = true;
    out.s = std::string(std::string_view(String(v)));
  }
  return out;
}

template <FmtStringer T>
FmtValue ToFmt(const T& v) {
  FmtValue out;
  out.kind = FmtValue::Kind::kString;
  out.s = v.String();
  if constexpr (requires { T::kGoTypeName; }) {
    out.type_name = T::kGoTypeName;
  } else {
    out.type_name = "string";
  }
  return out;
}

template <class T>
FmtValue ToFmt(const std::optional<T>& v) {
  if (!v) return ToFmt(nullptr);
  return ToFmt(*v);
}

template <class T>
FmtValue ToFmt(std::span<const T> v) {
  FmtValue out;
  out.kind = FmtValue::Kind::kList;
  out.items.reserve(v.size());
  for (const T& e : v) out.items.push_back(ToFmt(e));
  // The element type comes from the first element (no copy of it), else from T{}.
  std::string elem;
  if (!out.items.empty()) {
    elem = out.items.front().type_name;
  } else if constexpr (std::is_default_constructible_v<T>) {
    elem = ToFmt(T{}).type_name;
  }
  out.type_name = "[]" + (elem.empty() ? std::string("interface {}") : elem);
  return out;
}

template <class T>
FmtValue ToFmt(const std::vector<T>& v) {
  return ToFmt(std::span<const T>(v.data(), v.size()));
}

// Maps print with their keys in sorted order (as Go's fmt does).
FmtValue MakeFmtMap(std::vector<std::pair<FmtValue, FmtValue>> entries);

template <class K, class V, class C, class A>
FmtValue ToFmt(const std::map<K, V, C, A>& m) {
  std::vector<std::pair<FmtValue, FmtValue>> entries;
  for (const auto& [k, v] : m) entries.emplace_back(ToFmt(k), ToFmt(v));
  return MakeFmtMap(std::move(entries));
}

template <class K, class V, class H, class E, class A>
FmtValue ToFmt(const std::unordered_map<K, V, H, E, A>& m) {
  std::vector<std::pair<FmtValue, FmtValue>> entries;
  for (const auto& [k, v] : m) entries.emplace_back(ToFmt(k), ToFmt(v));
  return MakeFmtMap(std::move(entries));
}

// Go's fmt.Sprintf over already converted arguments. Bad verbs and missing or extra
// arguments print as Go does ("%!d(string=x)", "%!v(MISSING)", "%!(EXTRA int=1)").
// One deliberate difference: outside Errorf, %w of an error prints it as %v would.
std::string SprintfV(std::string_view format, std::span<const FmtValue> args);

template <class... A>
std::string Sprintf(std::string_view format, const A&... args) {
  std::array<FmtValue, sizeof...(A)> values{ToFmt(args)...};
  return SprintfV(format, std::span<const FmtValue>(values.data(), values.size()));
}

// Go's fmt.Errorf: the text of Sprintf; every argument consumed by a %w verb is wrapped.
Error ErrorfV(std::string_view format, std::span<const FmtValue> args);

template <class... A>
Error Errorf(std::string_view format, const A&... args) {
  std::array<FmtValue, sizeof...(A)> values{ToFmt(args)...};
  return ErrorfV(format, std::span<const FmtValue>(values.data(), values.size()));
}

// Go's fmt.Sprint / %v of one value.
std::string FormatValue(const FmtValue& v);
template <class T>
std::string Sprint(const T& v) {
  return FormatValue(ToFmt(v));
}

// --- strconv ---

// Go's strconv.Quote: double-quoted, with \a \b \f \n \r \t \v \\ \" escapes, \xNN for
// invalid UTF-8 bytes, \uXXXX / \UXXXXXXXX for non-printable runes; printable Unicode kept.
std::string Quote(std::string_view s);
// Go's strconv.QuoteToASCII.
std::string QuoteToASCII(std::string_view s);
// Quote appending to *out (no temporary string).
void AppendQuote(std::string* out, std::string_view s);
// Go's strconv.QuoteRune / QuoteRuneToASCII: 'a', '\n', '\u00a0'; an invalid rune
// quotes as U+FFFD.
std::string QuoteRune(char32_t r);
void AppendQuoteRune(std::string* out, char32_t r, bool ascii_only = false);
// Go's strconv.CanBackquote.
bool CanBackquote(std::string_view s);
// Go's strconv.Unquote for "...", `...` and '...'.
Result<std::string> Unquote(std::string_view s);

// Go's strconv.FormatFloat. fmt is one of 'f', 'e', 'E', 'g', 'G'; prec -1 means the
// shortest text that reads back to the same value; bits is 64 or 32.
std::string FormatFloat(double f, char fmt, int prec, int bits = 64);
// FormatFloat appending to *out; 'x' and 'X' give Go's hexadecimal form (-0x1.8p+01).
void AppendFloat(std::string* out, double f, char fmt, int prec, int bits = 64);
std::string FormatInt(int64_t v, int base = 10);
std::string FormatUint(uint64_t v, int base = 10);
inline std::string Itoa(int64_t v) { return FormatInt(v, 10); }
std::string FormatBool(bool v);

// The errors of the parse functions are typed NumError records ("strconv.ParseInt: parsing
// \"x\": invalid syntax") wrapping ErrSyntax() or ErrRange().
struct NumError {
  std::string func;  // "ParseInt", "ParseFloat", ...
  std::string num;
  ::fen::Error err;  // qualified: the member function below reuses the name
  std::string Error() const;
};
const Error& ErrSyntax();  // "invalid syntax"
const Error& ErrRange();   // "value out of range"

// Go's strconv.ParseInt: base 0 reads the 0x / 0o / 0b / 0 prefix and allows underscores;
// bits 0 means 64. Overflow fails with ErrRange().
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);
inline Result<int64_t> Atoi(std::string_view s) { return ParseInt(s, 10, 64); }
// Go's strconv.ParseFloat: decimal and hexadecimal forms, "inf", "infinity", "nan" in any
// case with a sign; underscores only as Go allows. Overflow fails with ErrRange (the
// result is then +-Inf); underflow to zero or a denormal does not fail.
Result<double> ParseFloat(std::string_view s, int bits = 64);
// Go's strconv.ParseBool: 1 t T TRUE true True 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

// --- strings and Unicode ---

constexpr char32_t kRuneError = 0xFFFD;
// Decodes one rune at the front of s; an invalid or short sequence gives kRuneError with
// size 1; an empty input gives kRuneError with size 0.
char32_t DecodeRune(std::string_view s, int* size);
void AppendRune(std::string* out, char32_t r);
bool ValidUTF8(std::string_view s);
// Number of runes (invalid bytes count one each).
size_t RuneCount(std::string_view s);
// Go's unicode.IsPrint (letters, marks, numbers, punctuation, symbols and ASCII space).
bool IsPrint(char32_t r);
// Go's unicode.IsSpace.
bool IsSpace(char32_t r);
// Go's strings.TrimSpace (Unicode white space).
std::string_view TrimSpace(std::string_view s);
// Go's strings.ToLower / ToUpper (Unicode simple case mapping).
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
// Go's strings.Fields.
std::vector<std::string_view> Fields(std::string_view s);
// Go's strings.Split (an empty separator splits into runes).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string JoinStrings(std::span<const std::string> parts, std::string_view sep);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

}  // namespace fen
