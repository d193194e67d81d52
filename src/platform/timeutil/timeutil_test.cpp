/*
 * Pins the exact results and error texts of the duration, calendar and instant functions, mostly
 * through tables of an input beside the wanted output. The table loops name the failing input in
 * their messages, and assert that a Result holds a value, or an error, before reading it. Parsing
 * and formatting are checked against each other as well as against literals, so a change to one
 * side shows up even where both would still agree. The cases share no state except the last one,
 * which changes the process's TZ variable and puts it back.
 */
#include "platform/timeutil/timeutil.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <string>

namespace fen::timeutil {
namespace {

// Accepted spellings, from a bare zero up to both ends of the 64-bit range. Units may come in any
// order, as "10.5s4m" shows, and a leading minus applies to the whole sum: "-2m3.4s" is -(120 s +
// 3.4 s).
TEST(DurationTest, Parse) {
  struct Case {
    std::string in;
    int64_t want;
  };
  // Several rows guard precision. 9007199254740993 is 2^53 + 1, which a double cannot hold, so
  // whole parts must stay in integers. The long run of 3s times one hour falls about 0.0000001 ns
  // short of 20 minutes, yet exactly 20 minutes is wanted. The last two rows reach kMinDuration,
  // whose magnitude is one more than kMaxDuration, so a parser that builds a positive int64_t and
  // negates it at the end would reject them.
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"5s", 5 * kSecond},
      {"+5m", 5 * kMinute},
      {"-2h", -2 * kHour},
      {"1h30m", 90 * kMinute},
      {"1.5s", 1500 * kMillisecond},
      {"1.5h", 90 * kMinute},
      {"5.s", 5 * kSecond},
      {".5s", 500 * kMillisecond},
      {"1.0040s", 1004 * kMillisecond},
      {"300ms", 300 * kMillisecond},
      {"10ns", 10},
      {"11us", 11 * kMicrosecond},
      {"1\xC2\xB5s", kMicrosecond},  // micro sign
      {"1\xCE\xBCs", kMicrosecond},  // Greek mu
      {"10.5s4m", 4 * kMinute + 10500 * kMillisecond},
      {"-2m3.4s", -(2 * kMinute + 3400 * kMillisecond)},
      {"1h2m3s4ms5us6ns",
       kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5 * kMicrosecond + 6},
      {"39h9m14.425s", 39 * kHour + 9 * kMinute + 14425 * kMillisecond},
      // Fractions of large units stay exact to the nanosecond; excess digits are ignored.
      {"0.3333333333333333333h", 20 * kMinute},
      {"0.830103483285477580700h", 49 * kMinute + 48 * kSecond + 372539827},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", kMaxDuration},
      {"9223372036854775.807us", kMaxDuration},
      {"9223372036854ms775us807ns", kMaxDuration},
      {"-9223372036854775808ns", kMinDuration},
      {"-9223372036854775.808us", kMinDuration},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ParseDuration(c.in);
    // A fatal assertion, because the next line dereferences the result. The streamed operands are
    // evaluated only when the assertion fails, so error() is not called on a success.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Rejected inputs with their full messages. Without any digits the whole duration is invalid;
// digits with nothing after them miss a unit; digits followed by other text name that text, up to
// the next digit or dot, as the unknown unit.
TEST(DurationTest, ParseErrors) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The quoted input is escaped: bytes outside ASCII appear as \x and two hex digits, and a quote
  // gets a backslash. The "\xff" "ff" literal is split because a hex escape takes as many hex
  // digits as follow it. Among the range rows, 3000000h is 1.08e19 ns against a limit of about
  // 9.22e18, and "9223372036854775.808us" fails by a single nanosecond although its negative is a
  // valid duration.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1 day", R"(time: unknown unit " day" in duration "1 day")"},
      {"1H", R"(time: unknown unit "H" in duration "1H")"},
      {"1\xC2\xB5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      // Out of the 64-bit range.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"99999999999999999999999h", R"(time: invalid duration "99999999999999999999999h")"},
  };
  for (const Case& c : cases) {
    Result<int64_t> got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.message) << c.in;
  }
}

// Checks both directions from one table, so a row has to hold the canonical spelling: 90 s is
// "1m30s", never "90s". Below one second the unit shrinks to ms, µs or ns; from one minute up the
// lower units are written even when zero, as in "24h0m0s".
TEST(DurationTest, FormatAndRoundTrip) {
  struct Case {
    int64_t d;
    std::string want;
  };
  // The kMinDuration row matters most: its magnitude, 9223372036854775808, does not fit in
  // int64_t, so the formatter cannot simply negate the value.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\xC2\xB5s"},
      {kMicrosecond, "1\xC2\xB5s"},
      {1500 * kMicrosecond, "1.5ms"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMillisecond, "1.5s"},
      {90 * kSecond, "1m30s"},
      {90 * kMinute, "1h30m0s"},
      {24 * kHour, "24h0m0s"},
      {-kHour, "-1h0m0s"},
      {-1, "-1ns"},
      {4 * kMinute + 5001 * kMillisecond, "4m5.001s"},
      {8 * kMinute + 1, "8m0.000000001s"},
      {kMaxDuration, "2562047h47m16.854775807s"},
      {kMinDuration, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want);
    // Parses the literal, not the formatter's output, so this check stands even if the formatting
    // check above fails.
    Result<int64_t> back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(*back, c.d) << c.want;
  }
}

// The checked helpers report overflow as nullopt, while the saturating ones pick the limit that
// has the sign of the true result.
TEST(ArithmeticTest, CheckedAndSaturating) {
  constexpr int64_t kMax = kMaxDuration, kMin = kMinDuration;
  EXPECT_EQ(CheckedAdd(2, 3), 5);
  EXPECT_EQ(CheckedAdd(kMax, 1), std::nullopt);
  EXPECT_EQ(CheckedAdd(kMin, -1), std::nullopt);
  // The two extremes have opposite signs, so their sum is in range: (2^63 - 1) - 2^63 = -1.
  EXPECT_EQ(CheckedAdd(kMax, kMin), -1);
  EXPECT_EQ(CheckedMul(3, -4), -12);
  EXPECT_EQ(CheckedMul(kMax, 2), std::nullopt);
  // The true product is 2^63, one above kMaxDuration. This is the one case where multiplying by -1
  // overflows.
  EXPECT_EQ(CheckedMul(kMin, -1), std::nullopt);
  EXPECT_EQ(CheckedMul(kMin, 1), kMin);
  // 106752 days are 9.2233728e18 ns, just over the limit of about 9.22337204e18; 106751 days would
  // still fit.
  EXPECT_EQ(CheckedMul(106752, 24 * kHour), std::nullopt);  // more days than fit
  EXPECT_EQ(SaturatingAdd(kMax, 1), kMax);
  EXPECT_EQ(SaturatingAdd(kMin, -5), kMin);
  EXPECT_EQ(SaturatingAdd(-5, 3), -2);
  EXPECT_EQ(SaturatingMul(kMax / 2, 3), kMax);
  EXPECT_EQ(SaturatingMul(kMax / 2, -3), kMin);
  // Two negative factors make a positive product, so this clamps to the upper limit even though
  // kMin is an operand.
  EXPECT_EQ(SaturatingMul(kMin, -1), kMax);
  EXPECT_EQ(SaturatingMul(-7, 6), -42);
}

TEST(CivilTest, LeapYearsAndMonthLengths) {
  struct Case {
    int64_t year;
    bool leap;
  };
  // Century years are leap only when divisible by 400, hence 2000 and 1600 but not 1900 or 2100.
  // Year 0 and negative years follow the same rule, so 0 and -4 are leap and -100 is not.
  for (const Case& c :
       {Case{2024, true}, Case{2023, false}, Case{2000, true}, Case{1900, false}, Case{2100, false},
        Case{1600, true}, Case{0, true}, Case{-4, true}, Case{-100, false}}) {
    EXPECT_EQ(IsLeapYear(c.year), c.leap) << c.year;
    EXPECT_EQ(DaysIn(2, c.year), c.leap ? 29 : 28) << c.year;
  }
  EXPECT_EQ(DaysIn(1, 2023), 31);
  EXPECT_EQ(DaysIn(4, 2023), 30);
  EXPECT_EQ(DaysIn(12, 2023), 31);
  // A month out of range yields 0 rather than an error, so a check of the form day <=
  // DaysIn(month, year) rejects any day from 1 up.
  EXPECT_EQ(DaysIn(0, 2023), 0);
  EXPECT_EQ(DaysIn(13, 2023), 0);
}

TEST(CivilTest, DaysConvertBothWays) {
  EXPECT_EQ(DaysFromCivil(1970, 1, 1), 0);
  EXPECT_EQ(DaysFromCivil(1969, 12, 31), -1);
  EXPECT_EQ(DaysFromCivil(2000, 3, 1), 11017);
  EXPECT_EQ(DaysFromCivil(2024, 1, 1), 19723);
  // Year 0 exists in this calendar, directly before year 1, and the day count simply runs
  // negative.
  EXPECT_EQ(DaysFromCivil(0, 1, 1), -719528);
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its
  // commas into more macro arguments.
  EXPECT_EQ(CivilFromDays(-719528), (CivilDate{0, 1, 1}));
  // Every day over more than four thousand years follows the day before it.
  CivilDate prev = CivilFromDays(-800001);
  // The range runs from about the year -220 to 4160, so it crosses the epoch, year 0 and many
  // 400-year cycles. The assertions inside are fatal, so a broken conversion stops at the first
  // bad day instead of reporting up to 1.6 million of them.
  for (int64_t days = -800000; days <= 800000; days++) {
    const CivilDate d = CivilFromDays(days);
    ASSERT_EQ(DaysFromCivil(d.year, d.month, d.day), days);
    const bool next_day = d.year == prev.year && d.month == prev.month && d.day == prev.day + 1;
    // A new month may begin only after the last day of the previous one, as DaysIn gives it, which
    // ties the conversion to the leap-year rule.
    const bool next_month = d.day == 1 && prev.day == DaysIn(prev.month, prev.year) &&
                            ((d.year == prev.year && d.month == prev.month + 1) ||
                             (d.year == prev.year + 1 && d.month == 1 && prev.month == 12));
    ASSERT_TRUE(next_day || next_month) << days;
    prev = d;
  }
  // Far outside any calendar the conversions neither overflow nor crash.
  EXPECT_EQ(DaysFromCivil(INT64_MAX, 12, 31), INT64_MAX);
  EXPECT_EQ(DaysFromCivil(INT64_MIN, 1, 1), INT64_MIN);
  (void)CivilFromDays(INT64_MAX);
  (void)CivilFromDays(INT64_MIN);
}

TEST(CivilTest, FromCivilCarriesLikeGo) {
  struct Case {
    Time got;
    std::string want;
  };
  // Carries run in both directions. Day 0 of March 2024 is February 29, while February 29 of 2023
  // becomes March 1. A nanosecond of -1 borrows from the second and, through it, from the day and
  // the year. 1500000000 ns become 1.5 s, and the offset of 3600 leaves the clock reading as
  // given.
  const Case cases[] = {
      {FromCivil(2024, 13, 1, 0, 0, 0, 0, 0), "2025-01-01T00:00:00Z"},
      {FromCivil(2024, 0, 1, 0, 0, 0, 0, 0), "2023-12-01T00:00:00Z"},
      {FromCivil(2024, 3, 0, 0, 0, 0, 0, 0), "2024-02-29T00:00:00Z"},
      {FromCivil(2023, 2, 29, 0, 0, 0, 0, 0), "2023-03-01T00:00:00Z"},
      {FromCivil(2024, 1, 1, 23, 59, 60, 0, 0), "2024-01-02T00:00:00Z"},
      {FromCivil(2024, 1, 1, 0, 0, 0, -1, 0), "2023-12-31T23:59:59.999999999Z"},
      {FromCivil(2024, 1, 1, 0, 0, 0, 1500000000, 3600), "2024-01-01T00:00:01.5+01:00"},
      {FromCivil(-1, 1, 1, 0, 0, 0, 0, 0), "-0001-01-01T00:00:00Z"},
      {FromCivil(10000, 1, 1, 0, 0, 0, 0, 0), "10000-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.got), c.want);

  // The offset is -05:30, so the instant is 18:04:56 in UTC. ToCivil has to apply the offset again
  // to return the 12:34:56 that went in.
  const Civil civil = FromCivil(2024, 2, 29, 12, 34, 56, 789, -19800).ToCivil();
  EXPECT_EQ(civil, (Civil{2024, 2, 29, 12, 34, 56, 789}));
}

// Each row checks the instant, the kept offset and the UTC text separately, since an offset
// applied with the wrong sign or dropped would show in different fields.
TEST(RFC3339Test, ParseWithOffsets) {
  struct Case {
    std::string in;
    int64_t unix;
    int32_t nsec;
    int32_t offset;
    std::string utc;  // FormatRFC3339Nano of the instant in UTC
  };
  // The offset is subtracted to reach UTC: 23:59:59+02:00 gives 21:59:59Z. Before the epoch the
  // nanoseconds still count forward, so a millisecond before 1970 is second -1 plus 999000000 ns.
  // Fraction digits past the ninth are dropped, and both +00:00 and -00:00 come back as "Z".
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", 1704067200, 0, 0, "2024-01-01T00:00:00Z"},
      {"2024-01-31T23:59:59+02:00", 1706738399, 0, 7200, "2024-01-31T21:59:59Z"},
      {"2024-03-10T08:15:00-05:30", 1710078300, 0, -19800, "2024-03-10T13:45:00Z"},
      {"2024-12-31T23:30:00-01:00", 1735691400, 0, -3600, "2025-01-01T00:30:00Z"},
      {"2024-01-01T00:00:00.5Z", 1704067200, 500000000, 0, "2024-01-01T00:00:00.5Z"},
      {"2024-01-01T00:00:00,25Z", 1704067200, 250000000, 0, "2024-01-01T00:00:00.25Z"},
      {"2024-01-01T00:00:00.123456789123+01:00", 1704063600, 123456789, 3600,
       "2023-12-31T23:00:00.123456789Z"},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0, "1969-12-31T23:59:59.999Z"},
      {"2024-02-29T12:00:00Z", 1709208000, 0, 0, "2024-02-29T12:00:00Z"},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0, "2000-02-29T00:00:00Z"},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0, "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0, "9999-12-31T23:59:59Z"},
      {"2024-01-01T00:00:00+00:00", 1704067200, 0, 0, "2024-01-01T00:00:00Z"},
      {"2024-01-01T00:00:00-00:00", 1704067200, 0, 0, "2024-01-01T00:00:00Z"},
      // Lenient corners of the reference parser: a one-digit hour, a 24-hour offset.
      {"2024-01-01T1:02:03Z", 1704070923, 0, 0, "2024-01-01T01:02:03Z"},
      {"2024-01-02T00:00:00+24:00", 1704067200, 0, 86400, "2024-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_TRUE(t.has_value()) << c.in << ": " << t.error().Message();
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->Offset(), c.offset) << c.in;
    EXPECT_EQ(FormatRFC3339Nano(t->UTC()), c.utc) << c.in;
  }
}

// Failures have two shapes: text that does not match the layout names the remaining input and the
// layout element it failed on, while a value out of range or extra text gives a message of its
// own.
TEST(RFC3339Test, ParseErrors) {
  struct Case {
    std::string in;
    std::string message;
  };
  // The middle part shared by the mismatch messages; a row puts the quoted input before it and the
  // two quoted elements after it.
  const std::string as = R"( as "2006-01-02T15:04:05Z07:00": cannot parse )";
  // The remaining input is quoted from the start of the failing element, so "2024-1-01..." reports
  // "1-01..." against "01". A one-digit minute fails here, although a one-digit hour is accepted
  // in the table of good inputs. Day checks depend on the year: February 29 is refused for 2023
  // and 1900.
  const Case cases[] = {
      {"", R"(parsing time "")" + as + R"("" as "2006")"},
      {"x", R"(parsing time "x")" + as + R"("x" as "2006")"},
      {"20x4-01-01T00:00:00Z",
       R"(parsing time "20x4-01-01T00:00:00Z")" + as + R"("20x4-01-01T00:00:00Z" as "2006")"},
      {"2024-01-01", R"(parsing time "2024-01-01")" + as + R"("" as "T")"},
      {"2024-01-01 00:00:00Z",
       R"(parsing time "2024-01-01 00:00:00Z")" + as + R"(" 00:00:00Z" as "T")"},
      {"2024/01/01T00:00:00Z",
       R"(parsing time "2024/01/01T00:00:00Z")" + as + R"("/01/01T00:00:00Z" as "-")"},
      {"2024-1-01T00:00:00Z",
       R"(parsing time "2024-1-01T00:00:00Z")" + as + R"("1-01T00:00:00Z" as "01")"},
      {"2024-01-01T00:0:00Z", R"(parsing time "2024-01-01T00:0:00Z")" + as + R"("0:00Z" as "04")"},
      {"2024-01-01T00:00:00", R"(parsing time "2024-01-01T00:00:00")" + as + R"("" as "Z07:00")"},
      {"2024-01-01T00:00:00+0200",
       R"(parsing time "2024-01-01T00:00:00+0200")" + as + R"("+0200" as "Z07:00")"},
      {"2024-01-01T00:00:00x02:00",
       R"(parsing time "2024-01-01T00:00:00x02:00")" + as + R"("x02:00" as "Z07:00")"},
      {"2024-01-01T00:00:00.Z",
       R"(parsing time "2024-01-01T00:00:00.Z")" + as + R"(".Z" as "Z07:00")"},
      {"2024-13-01T00:00:00Z", R"(parsing time "2024-13-01T00:00:00Z": month out of range)"},
      {"2024-00-01T00:00:00Z", R"(parsing time "2024-00-01T00:00:00Z": month out of range)"},
      {"2023-02-29T00:00:00Z", R"(parsing time "2023-02-29T00:00:00Z": day out of range)"},
      {"1900-02-29T00:00:00Z", R"(parsing time "1900-02-29T00:00:00Z": day out of range)"},
      {"2024-04-31T00:00:00Z", R"(parsing time "2024-04-31T00:00:00Z": day out of range)"},
      {"2024-01-00T00:00:00Z", R"(parsing time "2024-01-00T00:00:00Z": day out of range)"},
      {"2024-01-01T24:00:00Z", R"(parsing time "2024-01-01T24:00:00Z": hour out of range)"},
      {"2024-01-01T00:60:00Z", R"(parsing time "2024-01-01T00:60:00Z": minute out of range)"},
      {"2024-01-01T00:00:60Z", R"(parsing time "2024-01-01T00:00:60Z": second out of range)"},
      {"2024-01-01T00:00:00+25:00",
       R"(parsing time "2024-01-01T00:00:00+25:00": time zone offset hour out of range)"},
      {"2024-01-01T00:00:00+01:61",
       R"(parsing time "2024-01-01T00:00:00+01:61": time zone offset minute out of range)"},
      {"2024-01-01T00:00:00Zjunk",
       R"(parsing time "2024-01-01T00:00:00Zjunk": extra text: "junk")"},
      {"2024-01-01T00:00:00+02:00\xff",
       R"(parsing time "2024-01-01T00:00:00+02:00\xff": extra text: "\xff")"},
  };
  for (const Case& c : cases) {
    Result<Time> t = ParseRFC3339(c.in);
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().Message(), c.message) << c.in;
    // The text alone is not enough: the error must also be retrievable as a ParseError.
    EXPECT_NE(As<ParseError>(t.error()), nullptr) << c.in;
  }
}

TEST(RFC3339Test, FormatsAndRoundTrips) {
  // 2024-01-31T23:59:59.120450000 at +02:00.
  const Time t = FromCivil(2024, 1, 31, 23, 59, 59, 120450000, 7200);
  EXPECT_EQ(FormatRFC3339(t), "2024-01-31T23:59:59+02:00");
  // The fraction .120450000 loses its trailing zeros here, while the millisecond form below keeps
  // three digits, ".120".
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-01-31T23:59:59.12045+02:00");
  EXPECT_EQ(FormatRFC3339Millis(t), "2024-01-31T23:59:59.120+02:00");
  EXPECT_EQ(FormatRFC3339(t.UTC()), "2024-01-31T21:59:59Z");
  // 23:59:59 at +02:00 is 21:59:59 in UTC, and 5 h 30 min earlier on the clock is 16:29:59.
  EXPECT_EQ(FormatRFC3339(t.In(-19800)), "2024-01-31T16:29:59-05:30");
  EXPECT_TRUE(t.Equal(t.In(-19800)));
  // operator== also compares the offset, so it differs from Equal for one instant shown in two
  // zones.
  EXPECT_FALSE(t == t.In(-19800));

  const Time whole = FromUnix(1704067200, 0);
  EXPECT_EQ(FormatRFC3339Nano(whole), "2024-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Millis(whole), "2024-01-01T00:00:00.000Z");
  // Milliseconds are cut, not rounded.
  EXPECT_EQ(FormatRFC3339Millis(FromUnix(1704067200, 999999999)), "2024-01-01T00:00:00.999Z");

  // These texts are already in the form the formatter writes; one with "+00:00" or a trailing zero
  // in the fraction would parse but come back spelled differently.
  for (const char* text : {"2024-01-31T23:59:59+02:00", "1969-12-31T23:59:59.000000001Z",
                           "2024-03-10T08:15:00.5-05:30", "0001-01-01T00:00:00Z"}) {
    Result<Time> parsed = ParseRFC3339(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(FormatRFC3339Nano(*parsed), text);
  }
}

TEST(TimeTest, AddSubAndUnixNano) {
  const Time epoch;
  // Nanoseconds stay within 0..999999999, so going back by one borrows a whole second: second -1
  // with 999999999 ns.
  EXPECT_EQ(FormatRFC3339Nano(Add(epoch, -1)), "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Add(epoch, -1).Unix(), -1);
  const Time t = FromCivil(2024, 1, 31, 23, 59, 59, 0, 7200);
  EXPECT_EQ(Add(t, kSecond).Offset(), 7200);
  EXPECT_EQ(FormatRFC3339(Add(t, kSecond)), "2024-02-01T00:00:00+02:00");
  EXPECT_EQ(Sub(Add(t, 36 * kHour + 7), t), 36 * kHour + 7);
  EXPECT_EQ(Sub(t, Add(t, 1)), -1);
  EXPECT_EQ(Sub(t, t.UTC()), 0);
  // The seconds differ by -1 and the nanoseconds by +999999999, so the parts must be combined:
  // -1000000000 + 999999999 = -1.
  EXPECT_EQ(Sub(FromUnix(0, 999999999), FromUnix(1, 0)), -1);

  // Beyond about 292 years the difference saturates instead of wrapping.
  const Time y1 = FromCivil(1, 1, 1, 0, 0, 0, 0, 0);
  const Time y9999 = FromCivil(9999, 12, 31, 0, 0, 0, 0, 0);
  EXPECT_EQ(Sub(y9999, y1), kMaxDuration);
  EXPECT_EQ(Sub(y1, y9999), kMinDuration);
  EXPECT_EQ(Sub(Add(epoch, kMaxDuration), epoch), kMaxDuration);
  // The limit is reached exactly, not by clamping. The earlier instant is second -9223372037 plus
  // 145224192 ns, and those seconds times 1e9 already overflow although the full sum fits.
  // Clamping the product before adding the nanoseconds would give a wrong answer; the UnixNano
  // check on kMinDuration below guards the same case.
  EXPECT_EQ(Sub(Add(epoch, kMinDuration), epoch), kMinDuration);
  EXPECT_TRUE(y1.Before(y9999));
  EXPECT_TRUE(y9999.After(y1));
  EXPECT_EQ(y1.Compare(y1.In(3600)), 0);

  EXPECT_EQ(FromUnix(1, 5).UnixNano(), kSecond + 5);
  EXPECT_EQ(FromUnixNano(-1).UnixNano(), -1);
  // Rounds toward the earlier millisecond; plain integer division would truncate to 0.
  EXPECT_EQ(FromUnixNano(-1).UnixMilli(), -1);
  EXPECT_EQ(FromUnixNano(kMinDuration).UnixNano(), kMinDuration);
  // Year 9999 lies beyond the 2262 limit of a nanosecond count, and year 1 before its 1678 limit,
  // so both clamp.
  EXPECT_EQ(y9999.UnixNano(), kMaxDuration);
  EXPECT_EQ(y1.UnixNano(), kMinDuration);
  // Adding to the last representable second clamps instead of overflowing.
  const Time last = FromUnix(INT64_MAX, 0);
  EXPECT_EQ(Add(last, kMaxDuration).Unix(), INT64_MAX);
}

// Sets a zone with a fixed offset so that the expected value does not depend on the machine. TZ is
// process-wide, so the checks are non-fatal: a fatal one would return before the variable is
// restored.
TEST(TimeTest, NowUsesTheLocalOffset) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may invalidate the string getenv returned. Afterwards the old
  // pointer serves only to tell whether the variable was set.
  const std::string saved = old ? old : "";
  // POSIX counts TZ offsets west of UTC, so -5:30 means 5 h 30 min east, or 19800 s. The angle
  // brackets allow a sign and digits in the zone's name.
  setenv("TZ", "<+0530>-5:30", 1);
  // localtime_r is not required to reread TZ, so the change is applied explicitly.
  tzset();
  const Time now = Now();
  EXPECT_EQ(now.Offset(), 19800);
  // Two separate clock reads may straddle a second, so a small difference is allowed.
  EXPECT_LE(std::llabs(now.Unix() - static_cast<long long>(::time(nullptr))), 2);
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    // A variable that was not set is removed again, since an empty TZ is not the same as none.
    unsetenv("TZ");
  }
  // Makes the C library pick up the restored zone, so that later tests in this process do not run
  // in the temporary one.
  tzset();
}

}  // namespace
}  // namespace fen::timeutil
