/*
 * Pins down, character for character, the text the formatter returns for quoting, floats,
 * integers, strings, containers, enumerations and faulty format strings. Each test fills a table
 * of Case rows, so the formatting calls run while the table is being built, and Check then
 * compares the finished strings. The tests share nothing but constants and can run in any order.
 * The small types declared between them feed the formatter arguments it treats differently: a
 * class with a String member, one that also names its own type, and enumerations with and without
 * a String function.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/text/text.h"

namespace fen {
namespace {

// One table row. The what text is a label for failure messages; in many rows it looks like the
// format string, but changing it does not change what is formatted.
struct Case {
  const char* what;
  std::string got;
  std::string want;
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports all wrong rows of a table.
// The label is needed because the reported source line is the same for each row.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Has a String member but no kGoTypeName: %s, %v and %q are expected to use the returned text,
// while %T falls back to the plain name string.
struct Color {
  std::string String() const { return "red"; }
};
// Same shape as Color plus kGoTypeName, which the %T row expects in place of string. The constant
// and that row have to change together.
struct Path {
  static constexpr const char* kGoTypeName = "provenance.ConfigPath";
  std::string String() const { return "sm=A|state=B"; }
};

// NaN compares unequal even to itself, so the rows check its printed text and not the value.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

TEST(Sprintf, QuotedStrings) {
  // Raw string literals hold the wanted text where backslashes are part of the output. Precision
  // cuts the input before the quotes are added, so %.2q keeps h and é and then quotes them. Width
  // counts the quotes: "a" is three characters, so %6q adds three spaces.
  Check({
      {"control bytes", Sprintf("%q", "a\x01\n\t\x7f\"\\"), R"("a\x01\n\t\x7f\"\\")"},
      {"bell and friends", Sprintf("%q", "\a\b\f\r\v"), R"("\a\b\f\r\v")"},
      {"invalid utf-8", Sprintf("%q", "ok\xff\xc3"), R"("ok\xff\xc3")"},
      {"surrogate bytes", Sprintf("%q", "\xed\xa0\x80"), R"("\xed\xa0\x80")"},
      {"printable unicode", Sprintf("%q", "héllo 世界 😀"), "\"héllo 世界 😀\""},
      {"no-break space", Sprintf("%q", "a\u00a0b"), R"("a\u00a0b")"},
      {"zero width space", Sprintf("%q", "\u200b"), R"("\u200b")"},
      {"private use plane", Sprintf("%q", "\U0010ffff"), R"("\U0010ffff")"},
      {"ascii only", Sprintf("%+q", "é😀"), R"("\u00e9\U0001f600")"},
      {"backquoted", Sprintf("%#q", "say \"hi\""), "`say \"hi\"`"},
      {"backquote impossible", Sprintf("%#q", "a`b"), R"("a`b")"},
      {"rune", Sprintf("%q %q %q", 'a', 0x1F600, '\''), R"('a' '😀' '\'')"},
      {"rune out of range", Sprintf("%q", 0x110000), "'\xef\xbf\xbd'"},
      {"truncated then quoted", Sprintf("%.2q", "héllo"), R"("hé")"},
      {"padded", Sprintf("%6q|%-6q|", "a", "b"), "   \"a\"|\"b\"   |"},
  });
}

// The %v rows sit on both sides of the switch to exponent form: 123456 has exponent 5 and stays
// plain, 1e6 has exponent 6 and switches; 0.0001 stays plain and 0.00001 switches.
TEST(Sprintf, FloatForms) {
  // The values 0.125, 0.5 and 1.5 are exact in binary, so they are true ties and go to the even
  // digit: 0.12, 0 and 2. Zero padding goes between sign and digits, giving -003.142 for width 8,
  // but infinities are padded with spaces since zeros would make no sense there.
  Check({
      {"%v 0.5", Sprintf("%v", 0.5), "0.5"},
      {"%v 2", Sprintf("%v", 2.0), "2"},
      {"%v 1e6", Sprintf("%v", 1e6), "1e+06"},
      {"%v 123456", Sprintf("%v", 123456.0), "123456"},
      {"%v 1e-7", Sprintf("%v", 1e-7), "1e-07"},
      {"%v 1e-4", Sprintf("%v", 0.0001), "0.0001"},
      {"%v 1e-5", Sprintf("%v", 0.00001), "1e-05"},
      {"%v 1e21", Sprintf("%v", 1e21), "1e+21"},
      {"%v 1e100", Sprintf("%v", 1e100), "1e+100"},
      {"%v NaN", Sprintf("%v", kNaN), "NaN"},
      {"%v +Inf", Sprintf("%v", kInf), "+Inf"},
      {"%v -Inf", Sprintf("%v", -kInf), "-Inf"},
      {"%v -0", Sprintf("%v", -0.0), "-0"},
      {"%v float32 keeps its short form", Sprintf("%v", 0.1f), "0.1"},
      {"%g shortest digits", Sprintf("%g", 1.0 / 3), "0.3333333333333333"},
      {"%.2f", Sprintf("%.2f", 3.14159), "3.14"},
      {"%.2f rounds half to even on exact ties", Sprintf("%.2f %.0f %.0f", 0.125, 0.5, 1.5),
       "0.12 0 2"},
      {"%5.1f", Sprintf("%5.1f", 3.14159), "  3.1"},
      {"%-8.3f|", Sprintf("%-8.3f|", 2.5), "2.500   |"},
      {"%f default precision", Sprintf("%f", 1.0), "1.000000"},
      {"%.0f", Sprintf("%.0f", 2.5), "2"},
      {"%e", Sprintf("%e", 1234.5678), "1.234568e+03"},
      {"%E", Sprintf("%E", 1e-10), "1.000000E-10"},
      {"%.3g", Sprintf("%.3g", 1234.0), "1.23e+03"},
      {"%.3g small", Sprintf("%.3g", 1.5), "1.5"},
      {"%.3g integral", Sprintf("%.3g", 100.0), "100"},
      {"%G", Sprintf("%G", 1e-10), "1E-10"},
      {"%+.1f", Sprintf("%+.1f", 2.0), "+2.0"},
      {"% .1f", Sprintf("% .1f", 2.0), " 2.0"},
      {"%08.3f negative", Sprintf("%08.3f", -3.14159), "-003.142"},
      {"%+08.2f", Sprintf("%+08.2f", 1.5), "+0001.50"},
      {"%08f of Inf pads with spaces", Sprintf("%08f", kInf), "    +Inf"},
      {"%+v NaN shows sign", Sprintf("%+.1f", kNaN), "+NaN"},
      {"%#g keeps zeros", Sprintf("%#g", 1.0), "1.00000"},
      {"%#.0f keeps the point", Sprintf("%#.0f", 3.0), "3."},
      {"%x", Sprintf("%x", 1.0), "0x1p+00"},
      {"%.2x", Sprintf("%X", -3.0), "-0X1.8P+01"},
      {"%b", Sprintf("%b", 1.0), "4503599627370496p-52"},
      {"%d of float", Sprintf("%d", 1.5), "%!d(float64=1.5)"},
  });
}

// For integers, precision is the least number of digits and width is the least number of
// characters including the sign. So %6.3d of -7 first becomes -007 and then gets two spaces, while
// %08d of -42 gets five zeros after the sign.
TEST(Sprintf, IntegersAndFlags) {
  // A char argument counts as a number under %v and as a character under %c. A verb that does not
  // fit gives %!verb(type=value), and the width then applies to the value inside the parentheses:
  // ab is padded to four there. The two 64-bit extremes fail if an argument is narrowed or its
  // signedness is lost.
  Check({
      {"%08d", Sprintf("%08d", 42), "00000042"},
      {"%08d negative", Sprintf("%08d", -42), "-0000042"},
      {"%-08d ignores zero", Sprintf("%-08d|", 42), "42      |"},
      {"%+d", Sprintf("%+d %+d", 5, -5), "+5 -5"},
      {"% d", Sprintf("% d", 5), " 5"},
      {"%.3d", Sprintf("%.3d", 7), "007"},
      {"%6.3d", Sprintf("%6.3d", -7), "  -007"},
      {"%.0d of zero", Sprintf("[%.0d]", 0), "[]"},
      {"%x", Sprintf("%x %X %#x %#X", 255, 255, 255, 255), "ff FF 0xff 0XFF"},
      {"%x negative", Sprintf("%x", -255), "-ff"},
      {"%o %#o %O %b", Sprintf("%o %#o %O %b", 8, 8, 8, 5), "10 010 0o10 101"},
      {"%c", Sprintf("%c%c%c", 'H', 0x4E16, 0x1F600), "H世😀"},
      {"%U", Sprintf("%U %#U", 0x41, 0x4E16), "U+0041 U+4E16 '世'"},
      {"int64 extremes",
       Sprintf("%d %d", std::numeric_limits<int64_t>::min(), std::numeric_limits<uint64_t>::max()),
       "-9223372036854775808 18446744073709551615"},
      {"%v of char is a number", Sprintf("%v %c", 'a', 'a'), "97 a"},
      {"%#v unsigned is hex", Sprintf("%#v %#v", 255u, -1), "0xff -1"},
      {"%t", Sprintf("%t %v %5t|", true, false, true), "true false  true|"},
      {"%d of bool", Sprintf("%d", true), "%!d(bool=true)"},
      {"%t of int", Sprintf("%t", 1), "%!t(int=1)"},
      {"width with a bad verb", Sprintf("%-4d|", "ab"), "%!d(string=ab  )|"},
      {"%%", Sprintf("100%% %5%"), "100% %"},
  });
}

// Width and precision count characters, not bytes: é is two bytes long yet gets four spaces for
// width 5. Under %x, precision counts input bytes, so %.1x of "hi" stops after 68.
TEST(Sprintf, StringsAndTypes) {
  // With the space flag the # prefix is repeated for each byte, and without it one prefix covers
  // the whole string. The typed error row relies on ParseInt failing on "x" with a NumError.
  Check({
      {"%-5s|", Sprintf("%-5s|", "ab"), "ab   |"},
      {"%5s counts runes", Sprintf("%5s|", "é"), "    é|"},
      {"%05s zero pads", Sprintf("%05s", "ab"), "000ab"},
      {"%.3s truncates runes", Sprintf("%.3s", "héllo"), "hél"},
      {"%x of string", Sprintf("%x %X", "hi\xff", "hi"), "6869ff 6869"},
      {"% x and %#x of string", Sprintf("% x|%#x|% #x", "hi", "hi", "hi"),
       "68 69|0x6869|0x68 0x69"},
      {"%.1x of string", Sprintf("%.1x", "hi"), "68"},
      {"%s of int", Sprintf("%s", 5), "%!s(int=5)"},
      {"%d of string", Sprintf("%d", "x"), "%!d(string=x)"},
      {"%#v of string", Sprintf("%#v", "a\"b"), R"("a\"b")"},
      {"Stringer", Sprintf("%s %v %q", Color{}, Color{}, Color{}), "red red \"red\""},
      {"%T", Sprintf("%T %T %T %T %T %T", 1, "s", 1.5, 1.5f, true, uint8_t{1}),
       "int string float64 float32 bool uint8"},
      {"%T of containers",
       Sprintf("%T %T", std::vector<std::string>{}, std::map<std::string, int>{{"a", 1}}),
       "[]string map[string]int"},
      {"%T of nil and Stringer names", Sprintf("%T %T %T", nullptr, Color{}, Path{}),
       "<nil> string provenance.ConfigPath"},
      {"%T of errors", Sprintf("%T %T", NewError("x"), Errorf("y: %w", NewError("x"))),
       "*errors.errorString *fmt.wrapError"},
      {"%T of a typed error", Sprintf("%T", ErrOf(ParseInt("x"))), "*fen.NumError"},
      {"%10T", Sprintf("%6T|", 1), "   int|"},
  });
}

// A verb is applied to each element of a container, so %03d pads the numbers inside the brackets
// one by one and an unsuitable verb is reported per element.
TEST(Sprintf, CompositeValues) {
  // An unordered_map has no fixed iteration order, so the expected a, b, c depends on the
  // formatter sorting the keys.
  std::unordered_map<std::string, int> m{{"b", 2}, {"a", 1}, {"c", 3}};
  std::map<int, std::string> im{{10, "x"}, {-1, "y"}};
  // An empty optional prints as <nil> under %v and as a verb error under %d; a filled one prints
  // like the value it holds.
  std::optional<int> none;
  std::optional<int> five = 5;
  // Vectors of uint8_t are treated as text by %s and %x, so {1, 255} gives 01ff rather than a
  // bracketed list.
  Check({
      {"%v of list", Sprintf("%v", std::vector<std::string>{"a", "b", "c"}), "[a b c]"},
      {"%q of list", Sprintf("%q", std::vector<std::string>{"a", "b"}), R"(["a" "b"])"},
      {"%03d of list", Sprintf("%03d", std::vector<int>{1, 22}), "[001 022]"},
      {"%d of strings", Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]"},
      {"empty list", Sprintf("%v", std::vector<int>{}), "[]"},
      {"bool list", Sprintf("%v %T", std::vector<bool>{true, false}, std::vector<bool>{}),
       "[true false] []bool"},
      {"nested list", Sprintf("%v", std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]"},
      {"%#v of list", Sprintf("%#v", std::vector<std::string>{"a", "b"}), R"([]string{"a", "b"})"},
      {"byte list as text",
       Sprintf("%s %x", std::vector<uint8_t>{'h', 'i'}, std::vector<uint8_t>{1, 255}), "hi 01ff"},
      {"map sorted by key", Sprintf("%v", m), "map[a:1 b:2 c:3]"},
      {"int keys sort numerically", Sprintf("%v", im), "map[-1:y 10:x]"},
      {"%#v of map", Sprintf("%#v", std::map<std::string, int>{{"a", 1}, {"b", 2}}),
       R"(map[string]int{"a":1, "b":2})"},
      {"optional", Sprintf("%v %v %d", none, five, none), "<nil> 5 %!d(<nil>)"},
      {"nullptr", Sprintf("%v %s", nullptr, nullptr), "<nil> %!s(<nil>)"},
      {"error", Sprintf("%v|%s|%q", NewError("boom"), NewError("boom"), NewError("boom")),
       "boom|boom|\"boom\""},
      {"nil error", Sprintf("%v", Error()), "<nil>"},
      {"%w outside Errorf prints the error", Sprintf("x: %w", NewError("boom")), "x: boom"},
      {"Sprint", Sprint(std::vector<double>{0.5, 1e6}), "[0.5 1e+06]"},
  });
}

// Mistakes in a format string show up inside the returned text. In the "%-" row the format ends
// before a verb, which gives NOVERB, and the argument 1 is then left over and reported as EXTRA.
TEST(Sprintf, ArgumentErrors) {
  // Each star takes one argument ahead of the value, so the arguments 4, 1 mean width 4 and value
  // 1. A star argument of the wrong type is still used up, which leaves 1 to be printed without a
  // width. Using an explicit index turns off the EXTRA report, as the unused 8 shows.
  Check({
      {"missing", Sprintf("%d and %q", 1), "1 and %!q(MISSING)"},
      {"extra", Sprintf("%d", 1, "two", 3.5), "1%!(EXTRA string=two, float64=3.5)"},
      {"extra nil", Sprintf("x", nullptr), "x%!(EXTRA <nil>)"},
      {"no verb", Sprintf("50%"), "50%!(NOVERB)"},
      {"no verb after flags", Sprintf("%-", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {"unknown verb", Sprintf("%z", 1), "%!z(int=1)"},
      {"unicode verb", Sprintf("%é", 1), "%!é(int=1)"},
      {"explicit index", Sprintf("%[2]d %[1]d", 1, 2), "2 1"},
      {"index reuse, no extra", Sprintf("%[1]d %[1]d", 7, 8), "7 7"},
      {"bad index", Sprintf("%[3]d", 1), "%!d(BADINDEX)"},
      {"star width and precision", Sprintf("%*d|%-*d|%.*f", 4, 1, 3, 2, 2, 3.14159),
       "   1|2  |3.14"},
      {"bad star width", Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {"huge width is refused", Sprintf("%99999999999d", 1), "%!(NOVERB)%!(EXTRA int=1)"},
      {"%w of a non-error", Errorf("%w", 1).Message(), "%!w(int=1)"},
      {"%w of nil", Errorf("x: %w", Error()).Message(), "x: %!w(<nil>)"},
  });
}

}  // namespace
}  // namespace fen

namespace fmt_enum_test {
// An enumeration with a text form in its own namespace, as another package declares one.
enum class Mode : int { kTick = 0, kEvent = 1 };
// Being in the namespace of Mode, it can be found from fen through argument-dependent lookup. The
// enumeration has int as its fixed underlying type, so numbers without a name are valid values,
// and 5 gives Mode(5).
std::string String(Mode m) {
  return m == Mode::kTick    ? "tick"
         : m == Mode::kEvent ? "event"
                             : fen::Sprintf("Mode(%d)", static_cast<int>(m));
}
// One without a text form.
enum class Kind : int { kA = 0, kB = 2 };
}  // namespace fmt_enum_test

namespace fen {
namespace {

// With a String function, text verbs work on the returned text: %x of kTick is the hex of its
// letters, 74 69 63 6b. %d still prints the number.
TEST(FormatTest, EnumerationsWithAndWithoutTextForm) {
  using fmt_enum_test::Kind;
  using fmt_enum_test::Mode;
  // Kind has no String function and is expected to behave as its int value, so %v of kB gives 2
  // and %s is a verb error that names the type int.
  Check({
      {"%s", Sprintf("%s", Mode::kEvent), "event"},
      {"%v", Sprintf("%v", Mode::kTick), "tick"},
      {"%q", Sprintf("%q", Mode::kEvent), "\"event\""},
      {"%x", Sprintf("%x", Mode::kTick), "7469636b"},
      {"%d keeps the number", Sprintf("%d", Mode::kEvent), "1"},
      {"width", Sprintf("[%6s]", Mode::kTick), "[  tick]"},
      {"unknown number", Sprintf("%s", static_cast<Mode>(5)), "Mode(5)"},
      {"in a list", Sprintf("%v", std::vector<Mode>{Mode::kTick, Mode::kEvent}), "[tick event]"},
      {"no text form %d", Sprintf("%d", Kind::kB), "2"},
      {"no text form %v", Sprintf("%v", Kind::kB), "2"},
      {"no text form %s", Sprintf("%s", Kind::kA), "%!s(int=0)"},
  });
}

}  // namespace
}  // namespace fen
