/*
 * Table-driven tests for the conversions between text and values: quoting and unquoting, number
 * formatting, and integer, float and bool parsing. Most tests loop over rows that pair an input
 * with an expected result or an expected error. Parsers hand back a result that holds either a
 * value or an error, so the loops assert has_value() before reading one side or the other. Errors
 * are compared by their exact message or by kind through Is. Quoting and float formatting are also
 * checked in reverse, by feeding their output to Unquote and ParseFloat.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "platform/text/text.h"

namespace fen {
namespace {

// Quote keeps printable non-ASCII text as it is, while QuoteToASCII escapes it, so the two
// expected columns differ just for rows with such text.
TEST(Quote, EscapesAndUnquoteRoundTrip) {
  struct Case {
    std::string in;
    std::string quoted;
    std::string ascii;
  };
  // The NUL row passes a length of 5 because a plain C string would end at the NUL. Bytes that are
  // not valid UTF-8 come out as \x escapes, one per byte, whereas a properly encoded U+FFFD counts
  // as an ordinary printable character. U+2028 and U+FEFF are valid but not printable, so even
  // Quote escapes them.
  const std::vector<Case> cases = {
      {"", R"("")", R"("")"},
      {"plain", R"("plain")", R"("plain")"},
      {"tab\there\r\n", R"("tab\there\r\n")", R"("tab\there\r\n")"},
      {std::string("nul\0x", 5), R"("nul\x00x")", R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")", R"("\x1b[0m")"},
      {"bad\xff\xfe", R"("bad\xff\xfe")", R"("bad\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")", R"("\xe2\x82")"},  // truncated sequence
      {"Ünïcödé", "\"Ünïcödé\"", R"("\u00dcn\u00efc\u00f6d\u00e9")"},
      {"\u2028", R"("\u2028")", R"("\u2028")"},
      {"\U0001F600", "\"\U0001F600\"", R"("\U0001f600")"},
      {"\ufeff", R"("\ufeff")", R"("\ufeff")"},
      {"\ufffd", "\"\ufffd\"", R"("\ufffd")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.quoted;
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << c.quoted;
    // The return trip is checked for valid UTF-8 input, starting from the Quote form and not the
    // ASCII form.
    if (ValidUTF8(c.in)) {
      auto back = Unquote(c.quoted);
      ASSERT_TRUE(back.has_value()) << c.quoted;
      EXPECT_EQ(*back, c.in);
    }
  }
}

TEST(Quote, Unquote) {
  struct Case {
    std::string in;
    std::string want;
  };
  // \x41 and \101 both spell A, in hex and in octal. Back quotes take no escapes, so the backslash
  // and n stay two characters, but a carriage return inside them is dropped. Single quotes hold
  // exactly one character, which may take several bytes.
  const std::vector<Case> ok = {
      {R"("a\x41\101\u00e9\U0001F600\"")", "aAAé😀\""},
      {R"("\xff")", "\xff"},  // \x gives a raw byte
      {"`raw \\n\r line`", "raw \\n line"},
      {R"('a')", "a"},
      {R"('\'')", "'"},
      {R"('世')", "世"},
  };
  for (const Case& c : ok) {
    auto got = Unquote(c.in);
    ASSERT_TRUE(got.has_value()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
  const std::vector<std::string> bad = {
      "",         "\"",      "\"a",         "a\"",
      R"("\")",   R"("\9")", R"("\400")",   "'ab'",
      "''",       R"("\z")", "`a`b`",       "\"a\nb\"",
      R"("\'")",  R"('\"')", R"("\udead")", R"("\U00110000")",
      R"("a"b")", "`abc",
  };
  for (const std::string& in : bad) {
    auto got = Unquote(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_TRUE(Is(got.error(), ErrSyntax())) << in;
  }
}

TEST(FormatFloat, Forms) {
  struct Case {
    double f;
    char fmt;
    int prec;
    // The width decides how many digits the shortest form needs: 0.1f widened to double prints
    // 0.10000000149011612 at 64 bits, yet 0.1 is enough at 32.
    int bits;
    const char* want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // A precision of -1 asks for the shortest digits that identify the value. Exact ties round to
  // even, so 0.5 gives 0 and 1.5 gives 2. The 'x' row for 3.0 is 1.5 times 2 to the 1, and the 'b'
  // row is 2^52 times 2^-52, which is 1. Negative zero keeps its sign.
  const std::vector<Case> cases = {
      {0.1, 'g', -1, 64, "0.1"},
      {0.1, 'g', -1, 32, "0.1"},
      {0.1f, 'g', -1, 64, "0.10000000149011612"},
      {1e6, 'g', -1, 64, "1e+06"},
      {1e-7, 'g', -1, 64, "1e-07"},
      {1e-7, 'e', -1, 64, "1e-07"},
      {1e21, 'f', -1, 64, "1000000000000000000000"},
      {1e-7, 'f', -1, 64, "0.0000001"},
      {123.456, 'e', 2, 64, "1.23e+02"},
      {123.456, 'E', -1, 64, "1.23456E+02"},
      {123.456, 'f', 1, 64, "123.5"},
      {123.456, 'g', 4, 64, "123.5"},
      {123456789, 'g', 4, 64, "1.235e+08"},
      {0, 'e', 3, 64, "0.000e+00"},
      {0, 'g', -1, 64, "0"},
      {-0.0, 'f', 2, 64, "-0.00"},
      {5e-324, 'g', -1, 64, "5e-324"},
      {std::numeric_limits<double>::max(), 'g', -1, 64, "1.7976931348623157e+308"},
      {1e300, 'e', 0, 64, "1e+300"},
      {0.5, 'f', 0, 64, "0"},
      {1.5, 'f', 0, 64, "2"},
      {1, 'x', -1, 64, "0x1p+00"},
      {3.0, 'x', 3, 64, "0x1.800p+01"},
      {1.0, 'b', -1, 64, "4503599627370496p-52"},
      {nan, 'g', -1, 64, "NaN"},
      {inf, 'f', 2, 64, "+Inf"},
      {-inf, 'e', -1, 64, "-Inf"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.f, c.fmt, c.prec, c.bits), c.want) << c.want;
  }
  // Shortest text reads back to the same value.
  for (double f : {1.0 / 3, 2.0 / 3, 1e23, 9007199254740993.0, 4.35, 1.7976931348623157e308,
                   2.2250738585072014e-308}) {
    std::string s = FormatFloat(f, 'g', -1);
    auto back = ParseFloat(s);
    ASSERT_TRUE(back.has_value()) << s;
    // Exact equality is intended here, since a shortest form that lost even the last bit would be
    // wrong.
    EXPECT_EQ(*back, f) << s;
  }
  EXPECT_EQ(FormatInt(-255, 16), "-ff");
  // The largest 64-bit value takes 13 digits in base 36.
  EXPECT_EQ(FormatUint(std::numeric_limits<uint64_t>::max(), 36), "3w5e11264sgsf");
}

TEST(ParseInt, AcceptanceAndErrors) {
  struct Case {
    const char* in;
    int base;
    int bits;
    // Compared on success rows only; the zeros in error rows are fillers.
    int64_t want;
    const char* err;  // nullptr: success
  };
  // Base 0 takes the base from the prefix, so 017 is octal 15, and it also permits single
  // underscores between digits or after a prefix. With an explicit base 10 the same underscore is
  // a syntax error. The limits are asymmetric: at 8 bits -128 fits and 128 does not.
  const std::vector<Case> cases = {
      {"0", 10, 64, 0, nullptr},
      {"-42", 10, 64, -42, nullptr},
      {"+42", 10, 64, 42, nullptr},
      {"9223372036854775807", 10, 64, std::numeric_limits<int64_t>::max(), nullptr},
      {"-9223372036854775808", 10, 64, std::numeric_limits<int64_t>::min(), nullptr},
      {"9223372036854775808", 10, 64, 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", 10, 64, 0,
       "strconv.ParseInt: parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", 10, 64, 0,
       "strconv.ParseInt: parsing \"99999999999999999999999\": value out of range"},
      {"127", 10, 8, 127, nullptr},
      {"128", 10, 8, 0, "strconv.ParseInt: parsing \"128\": value out of range"},
      {"-128", 10, 8, -128, nullptr},
      {"0x1F", 0, 64, 31, nullptr},
      {"0o17", 0, 64, 15, nullptr},
      {"017", 0, 64, 15, nullptr},
      {"0b101", 0, 64, 5, nullptr},
      {"1_000", 0, 64, 1000, nullptr},
      {"0x_1F", 0, 64, 31, nullptr},
      {"1_000", 10, 64, 0, "strconv.ParseInt: parsing \"1_000\": invalid syntax"},
      {"1__0", 0, 64, 0, "strconv.ParseInt: parsing \"1__0\": invalid syntax"},
      {"_10", 0, 64, 0, "strconv.ParseInt: parsing \"_10\": invalid syntax"},
      {"ff", 16, 64, 255, nullptr},
      {"z", 36, 64, 35, nullptr},
      {"", 10, 64, 0, "strconv.ParseInt: parsing \"\": invalid syntax"},
      {"x", 10, 64, 0, "strconv.ParseInt: parsing \"x\": invalid syntax"},
      {"-", 10, 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
      {" 1", 10, 64, 0, "strconv.ParseInt: parsing \" 1\": invalid syntax"},
      {"1.5", 10, 64, 0, "strconv.ParseInt: parsing \"1.5\": invalid syntax"},
      {"12", 1, 64, 0, "strconv.ParseInt: parsing \"12\": invalid base 1"},
      {"12", 10, 65, 0, "strconv.ParseInt: parsing \"12\": invalid bit size 65"},
  };
  for (const Case& c : cases) {
    auto got = ParseInt(c.in, c.base, c.bits);
    if (c.err == nullptr) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a success.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.err);
    }
  }
  // The letter e is not a decimal digit, so this is a syntax error and not a range error.
  auto range = ParseInt("1e100");
  ASSERT_FALSE(range.has_value());
  EXPECT_TRUE(Is(range.error(), ErrSyntax()));
  auto over = ParseInt("99999999999999999999");
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(Is(over.error(), ErrRange()));
  // The structured error carries the bare function name and the input text; the "strconv." prefix
  // appears only in the message.
  const NumError* ne = As<NumError>(over.error());
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(ne->func, "ParseInt");
  EXPECT_EQ(ne->num, "99999999999999999999");

  EXPECT_EQ(ParseUint("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616").error().Message(),
            "strconv.ParseUint: parsing \"18446744073709551616\": value out of range");
  // A minus sign is bad syntax for an unsigned parse, not a value out of range.
  EXPECT_EQ(ParseUint("-1").error().Message(), "strconv.ParseUint: parsing \"-1\": invalid syntax");
  EXPECT_EQ(Atoi("12").value(), 12);
}

TEST(ParseFloat, AcceptanceAndErrors) {
  struct Case {
    const char* in;
    int bits;
    double want;
    // The table stores addresses of the shared error objects, so ErrRange and ErrSyntax must
    // return references that outlive it.
    const Error* err;  // nullptr: success
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow is an error but underflow gives a signed zero. Hex floats need a p exponent: 0X1.8P1
  // is 1.5 times 2, or 3, while 0x1 alone fails. Underscores may separate mantissa digits but not
  // exponent digits. At 32 bits 3.5e38 is above the largest float, though it would fit a double.
  const std::vector<Case> cases = {
      {"1.5", 64, 1.5, nullptr},
      {"-0.25e1", 64, -2.5, nullptr},
      {"+.5", 64, 0.5, nullptr},
      {"5.", 64, 5, nullptr},
      {"1E3", 64, 1000, nullptr},
      {"1e-400", 64, 0, nullptr},  // underflow is not an error
      {"-1e-400", 64, -0.0, nullptr},
      {"4e-320", 64, 4e-320, nullptr},  // denormal
      {"0e999999", 64, 0, nullptr},
      {"1e400", 64, inf, &ErrRange()},
      {"-1e400", 64, -inf, &ErrRange()},
      {"0x1p-2", 64, 0.25, nullptr},
      {"0X1.8P1", 64, 3, nullptr},
      {"0x1p2000", 64, inf, &ErrRange()},
      {"0x1", 64, 0, &ErrSyntax()},
      {"inf", 64, inf, nullptr},
      {"-Infinity", 64, -inf, nullptr},
      {"+INF", 64, inf, nullptr},
      {"infin", 64, 0, &ErrSyntax()},
      {"+nan", 64, 0, &ErrSyntax()},
      {"1_000.5", 64, 1000.5, nullptr},
      {"0x_1p0", 64, 1, nullptr},
      {"_1", 64, 0, &ErrSyntax()},
      {"1__0", 64, 0, &ErrSyntax()},
      {"1_", 64, 0, &ErrSyntax()},
      {"1e_5", 64, 0, &ErrSyntax()},
      {"1e+1__2", 64, 0, &ErrSyntax()},
      {"", 64, 0, &ErrSyntax()},
      {".", 64, 0, &ErrSyntax()},
      {"1e", 64, 0, &ErrSyntax()},
      {"1e+", 64, 0, &ErrSyntax()},
      {"1.2.3", 64, 0, &ErrSyntax()},
      {" 1", 64, 0, &ErrSyntax()},
      {"1x", 64, 0, &ErrSyntax()},
      {"3.4028234e38", 32, 3.4028234e38f, nullptr},
      {"3.5e38", 32, inf, &ErrRange()},
      {"1e-50", 32, 0, nullptr},
      {"0.1", 32, static_cast<double>(0.1f), nullptr},
  };
  for (const Case& c : cases) {
    auto got = ParseFloat(c.in, c.bits);
    if (c.err == nullptr) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.in;
      // Zero and negative zero compare equal, so the sign is checked separately; the -1e-400 row
      // depends on it.
      EXPECT_EQ(std::signbit(*got), std::signbit(c.want)) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_TRUE(Is(got.error(), *c.err)) << c.in << ": " << got.error().Message();
    }
  }
  // NaN never equals itself, so it cannot be a row in the table.
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  EXPECT_EQ(ParseFloat("1e400").error().Message(),
            "strconv.ParseFloat: parsing \"1e400\": value out of range");
  EXPECT_EQ(ParseFloat("x1").error().Message(),
            "strconv.ParseFloat: parsing \"x1\": invalid syntax");
}

TEST(ParseBool, Forms) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    EXPECT_TRUE(ParseBool(t).value()) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    EXPECT_FALSE(ParseBool(f).value()) << f;
  // Words outside the two lists, such as yes, are syntax errors.
  EXPECT_EQ(ParseBool("yes").error().Message(),
            "strconv.ParseBool: parsing \"yes\": invalid syntax");
}

}  // namespace
}  // namespace fen
