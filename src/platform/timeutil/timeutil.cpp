/*
 * Converts between nanosecond durations, instants, civil dates and their text forms. An instant is
 * kept as seconds since 1970, a nanosecond part and a UTC offset that only affects how it is
 * shown. Sums that could leave 64 bits are done in 128 bits and then clamped, so results saturate
 * at the ends of the range instead of wrapping. The parsers eat a string view from the front and
 * report errors with the untouched original text, while the number helpers fill a buffer from its
 * end.
 */
#include "platform/timeutil/timeutil.h"

#include <time.h>

#include <cstring>

namespace fen::timeutil {
namespace {

__extension__ typedef __int128 Int128;

constexpr int64_t kSecondsPerDay = 86400;

// Saturates rather than wraps, so a far date or a huge difference keeps its sign and stays on the
// right side of nearer ones.
int64_t Clamp64(Int128 v) {
  if (v > static_cast<Int128>(kMaxDuration)) return kMaxDuration;
  if (v < static_cast<Int128>(kMinDuration)) return kMinDuration;
  return static_cast<int64_t>(v);
}

// Floor division and its non-negative remainder, for a positive divisor.
Int128 FloorDiv(Int128 a, int64_t b) {
  Int128 q = a / b;
  // C++ division truncates toward zero: -1 / 86400 gives 0 with remainder -1. Stepping q down to
  // -1 puts that second in the day before 1970.
  if (a % b < 0) q--;
  return q;
}

// The quoting of the time package's messages: printable ASCII is kept (with \" and \\),
// every other byte becomes \xNN.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up would be negative and the shift below would index
    // kHex out of bounds.
    const auto b = static_cast<unsigned char>(ch);
    if (b < ' ' || b >= 0x80) {
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
      continue;
    }
    if (b == '"' || b == '\\') out.push_back('\\');
    out.push_back(ch);
  }
  out.push_back('"');
  return out;
}

Error InvalidDuration(std::string_view orig) {
  return Error::New("time: invalid duration " + Quote(orig));
}

// One more than the largest int64_t, and the magnitude of the smallest. The parser accepts it as a
// magnitude so that the most negative duration can be read.
constexpr uint64_t kBit63 = uint64_t{1} << 63;

// Consumes leading decimal digits; false on overflow past 2^63.
bool LeadingInt(std::string_view* s, uint64_t* x) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < s->size(); i++) {
    const char c = (*s)[i];
    if (c < '0' || c > '9') break;
    // Testing before the multiplication keeps v * 10 + 9 inside uint64_t; the second test then
    // catches the last few values above 2^63. Without any digit the function succeeds with 0 and
    // leaves s alone, so callers compare sizes to see whether a number was there.
    if (v > kBit63 / 10) return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > kBit63) return false;
  }
  *x = v;
  s->remove_prefix(i);
  return true;
}

// Consumes the leading digits of a fraction; digits past 63 bits of precision are skipped.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  uint64_t v = 0;
  double sc = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s->size(); i++) {
    const char c = (*s)[i];
    if (c < '0' || c > '9') break;
    // Surplus digits are still consumed, or they would be taken for the start of the next number.
    // For "25" the result is x = 25 and scale = 100.
    if (overflow) continue;
    if (v > (kBit63 - 1) / 10) {
      overflow = true;
      continue;
    }
    const uint64_t y = v * 10 + static_cast<uint64_t>(c - '0');
    if (y > kBit63) {
      overflow = true;
      continue;
    }
    v = y;
    sc *= 10;
  }
  *x = v;
  *scale = sc;
  s->remove_prefix(i);
}

uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kMicrosecond;  // µs, μs
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  // No unit is zero long, so 0 is free to mean an unknown one.
  return 0;
}

// Writes the fraction v / 10^prec without trailing zeros (and without the point when it is
// 0) backwards before buf[w]; returns the new start and v / 10^prec.
int FormatFrac(char* buf, int w, uint64_t* v, int prec) {
  // Digits come out lowest first, so print stays false through the trailing zeros. With v =
  // 1500000 and prec = 6 this writes ".5" and leaves v = 1. The division runs prec times even when
  // nothing is printed, as the caller needs the whole part.
  bool print = false;
  for (int i = 0; i < prec; i++) {
    const uint64_t digit = *v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    *v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

int FormatInt(char* buf, int w, uint64_t v) {
  // The loop below writes nothing for zero, so its single digit is made here.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

Int128 DaysFromCivil128(Int128 year, int month, Int128 day) {
  // Carry the month into the year first, so that any month counts.
  Int128 m = static_cast<Int128>(month) - 1;
  Int128 carry = m / 12;
  m %= 12;
  // Month 0 gives m = -1 and carry = 0; the remainder is moved up to 11 and the year down by one,
  // which is December of the year before.
  if (m < 0) {
    m += 12;
    carry--;
  }
  Int128 y = year + carry;
  const int mm = static_cast<int>(m) + 1;  // 1..12
  // Howard Hinnant's days_from_civil, with the year starting in March.
  if (mm <= 2) y--;
  const Int128 era = FloorDiv(y, 400);
  const Int128 yoe = y - era * 400;                            // [0, 399]
  // Days before the month, counted from March: March gives 0, and January (10 months on) gives
  // (1530 + 2) / 5 = 306. Putting February last keeps the leap day from shifting the other months.
  const int doy = (153 * (mm > 2 ? mm - 3 : mm + 9) + 2) / 5;  // [0, 365], day 1
  const Int128 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;    // [0, 146096]
  // 719468 is the number of days from 0000-03-01 to 1970-01-01, which makes the latter day 0. The
  // day is simply added, so day 0 is the last day of the previous month.
  return era * 146097 + doe - 719468 + (day - 1);
}

// Appends x as decimal, zero-padded to width digits, with a leading '-' when negative.
void AppendInt(std::string* out, int64_t x, int width) {
  uint64_t u = static_cast<uint64_t>(x);
  if (x < 0) {
    out->push_back('-');
    // Negating as unsigned is defined even for the smallest int64_t, whose magnitude has no signed
    // form.
    u = 0 - u;
  }
  char buf[24];
  int w = FormatInt(buf, sizeof buf, u);
  // The width counts digits without the sign: -5 at width 4 prints as "-0005".
  for (int digits = static_cast<int>(sizeof buf) - w; digits < width; digits++) out->push_back('0');
  out->append(buf + w, sizeof buf - static_cast<size_t>(w));
}

enum class Fraction { kNone, kTrimmed, kMillis };

std::string FormatRFC3339With(const Time& t, Fraction frac) {
  const Civil c = t.ToCivil();
  std::string out;
  out.reserve(36);
  AppendInt(&out, c.year, 4);
  out.push_back('-');
  AppendInt(&out, c.month, 2);
  out.push_back('-');
  AppendInt(&out, c.day, 2);
  out.push_back('T');
  AppendInt(&out, c.hour, 2);
  out.push_back(':');
  AppendInt(&out, c.minute, 2);
  out.push_back(':');
  AppendInt(&out, c.second, 2);
  if (frac != Fraction::kNone) {
    // All nine digits are laid out first so that leading zeros survive: 5000000 ns becomes
    // "005000000", and trimming then leaves ".005".
    char digits[9];
    uint32_t ns = static_cast<uint32_t>(c.nanosecond);
    for (int i = 8; i >= 0; i--) {
      digits[i] = static_cast<char>('0' + ns % 10);
      ns /= 10;
    }
    int n = 3;
    if (frac == Fraction::kTrimmed) {
      n = 9;
      while (n > 0 && digits[n - 1] == '0') n--;
    }
    if (n > 0) {
      out.push_back('.');
      out.append(digits, static_cast<size_t>(n));
    }
  }
  const int32_t offset = t.Offset();
  if (offset == 0) {
    out.push_back('Z');
    return out;
  }
  // Whole minutes only, as RFC 3339 has no seconds in an offset.
  int32_t zone = offset / 60;
  // Division truncates toward zero, so -5400 seconds gives -90 and prints "-01:30", while -30
  // seconds gives 0 and prints "+00:00".
  if (zone < 0) {
    out.push_back('-');
    zone = -zone;
  } else {
    out.push_back('+');
  }
  AppendInt(&out, zone / 60, 2);
  out.push_back(':');
  AppendInt(&out, zone % 60, 2);
  return out;
}

// The bounds test lets callers probe past the end of the text without checking its size first.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Two digits, or (when not fixed) one: the number and the rest of s; false without a digit.
bool GetNum(std::string_view* s, bool fixed, int* n) {
  // When this returns false, both s and n are unchanged. With fixed unset, "7:04" yields 7 and
  // leaves ":04".
  if (!IsDigit(*s, 0)) return false;
  if (!IsDigit(*s, 1)) {
    if (fixed) return false;
    *n = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *n = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

}  // namespace

// Builds Time values for the free constructors, which may not touch its fields otherwise.
struct TimeBuilder {
  // Stores the fields unchecked, so the caller must pass nsec within [0, 999999999]; FromWide
  // establishes that before calling.
  static Time Make(int64_t sec, int32_t nsec, int32_t offset) {
    Time t;
    t.sec_ = sec;
    t.nsec_ = nsec;
    t.offset_ = offset;
    return t;
  }
  // Seconds and nanoseconds from a wide count, clamped to the representable range.
  static Time FromWide(Int128 sec, Int128 nsec, int32_t offset) {
    // Floor division keeps the nanosecond part non-negative: -1 ns becomes a carry of -1 second
    // and 999999999 ns. The clamp has to come after the carry, which can itself push sec over a
    // limit.
    Int128 carry = FloorDiv(nsec, kSecond);
    nsec -= carry * kSecond;
    sec += carry;
    if (sec > static_cast<Int128>(kMaxDuration)) return Make(kMaxDuration, 999999999, offset);
    if (sec < static_cast<Int128>(kMinDuration)) return Make(kMinDuration, 0, offset);
    return Make(static_cast<int64_t>(sec), static_cast<int32_t>(nsec), offset);
  }
};

// --- durations ---

Result<int64_t> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit; the sign is already gone, so "-0" and "+0"
  // pass too.
  if (s == "0") return 0;
  if (s.empty()) return Fail(InvalidDuration(orig));
  // Each round reads one number with its unit and adds it to d, so "1h30m" takes two. For "1.5h"
  // the round has v = 1, f = 5 and scale = 10, giving 3600 s plus 5 * 360 s.
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    const size_t before = s.size();
    if (!LeadingInt(&s, &v)) return Fail(InvalidDuration(orig));
    // LeadingInt also succeeds without digits, so only the shrunken size shows that there were
    // some. This lets ".5s" and "1.s" through.
    const bool pre = before != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      const size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = at != s.size();
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));  // no digits, as in ".s"
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) i++;
    // Reached when the number ends the text or a second point follows it, as in "1.2.3s".
    if (i == 0) return Fail(Error::New("time: missing unit in duration " + Quote(orig)));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    const uint64_t unit = UnitNanos(u);
    if (unit == 0) {
      return Fail(Error::New("time: unknown unit " + Quote(u) + " in duration " + Quote(orig)));
    }
    // Dividing the limit avoids a product that could wrap and look valid.
    if (v > kBit63 / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // The fraction is below one unit (at most an hour), so this product is small and a
      // double holds it to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kBit63) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kBit63) return Fail(InvalidDuration(orig));
  }
  // A magnitude of 2^63 fits only with a minus sign, so this return has to come before the limit
  // for positive values.
  if (neg) return static_cast<int64_t>(0 - d);  // -2^63 included
  if (d > kBit63 - 1) return Fail(InvalidDuration(orig));
  return static_cast<int64_t>(d);
}

std::string FormatDuration(int64_t d) {
  // The longest result, "-2562047h47m16.854775808s", takes 25 bytes. Text is built from the end,
  // so units are written before their numbers and the sign comes last.
  char buf[32];
  int w = sizeof buf;
  uint64_t u = static_cast<uint64_t>(d);
  const bool neg = d < 0;
  if (neg) u = 0 - u;
  if (u < static_cast<uint64_t>(kSecond)) {
    // Below a second, one smaller unit with a fraction: "1.5ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
    } else if (u < static_cast<uint64_t>(kMicrosecond)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < static_cast<uint64_t>(kMillisecond)) {
      prec = 3;
      // The two UTF-8 bytes go in reverse order because the buffer fills backwards.
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FormatFrac(buf, w, &u, prec);
    w = FormatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // This divides u down to whole seconds for the steps below. For 5400 s they print 0 seconds,
    // then 30 minutes, then 1 hour: "1h30m0s". Smaller units are kept even when zero.
    w = FormatFrac(buf, w, &u, 9);
    w = FormatInt(buf, w, u % 60);  // whole seconds
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FormatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        w = FormatInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - static_cast<size_t>(w));
}

// --- civil dates ---

bool IsLeapYear(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // With 0 days, no day from 1 up can be valid in such a month.
  if (month < 1 || month > 12) return 0;
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

int64_t DaysFromCivil(int64_t year, int month, int day) {
  return Clamp64(DaysFromCivil128(year, month, day));
}

CivilDate CivilFromDays(int64_t days) {
  // Howard Hinnant's civil_from_days.
  const Int128 z = static_cast<Int128>(days) + 719468;
  const Int128 era = FloorDiv(z, 146097);
  const int64_t doe = static_cast<int64_t>(z - era * 146097);                 // [0, 146096]
  // The corrections take out the leap days so that dividing by 365 gives the year. Day 0 has era =
  // 4 and doe = 135080, hence yoe = 369, doy = 306 and mp = 10, which is 1 January 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;  // [0, 399]
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);                // [0, 365]
  const int64_t mp = (5 * doy + 2) / 153;                                     // [0, 11]
  CivilDate out;
  out.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a year that began in March, so they belong to the next calendar year.
  out.year = static_cast<int64_t>(era) * 400 + yoe + (out.month <= 2 ? 1 : 0);
  return out;
}

// --- instants ---

int64_t Time::UnixNano() const { return Clamp64(static_cast<Int128>(sec_) * kSecond + nsec_); }

int64_t Time::UnixMilli() const {
  // The nanosecond part is never negative, so this rounds down: 1 ns before 1970 is -1000 + 999 =
  // -1.
  return Clamp64(static_cast<Int128>(sec_) * 1000 + nsec_ / kMillisecond);
}

Civil Time::ToCivil() const {
  // Widened first, as adding the offset to seconds near a limit would overflow. Second -1 at
  // offset 0 gives day -1 and rem = 86399, or 23:59:59.
  const Int128 local = static_cast<Int128>(sec_) + offset_;
  const Int128 days = FloorDiv(local, kSecondsPerDay);
  const int64_t rem = static_cast<int64_t>(local - days * kSecondsPerDay);
  const CivilDate date = CivilFromDays(static_cast<int64_t>(days));
  Civil c;
  c.year = date.year;
  c.month = date.month;
  c.day = date.day;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  return c;
}

Time FromUnix(int64_t sec, int64_t nsec) { return TimeBuilder::FromWide(sec, nsec, 0); }

Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
               int64_t nanosecond, int32_t offset) {
  const Int128 days = DaysFromCivil128(year, month, day);
  // The time fields are plain summands with no range check, so hour 25 lands at 1 o'clock on the
  // next day. Subtracting the offset turns local time into UTC.
  const Int128 sec = days * kSecondsPerDay + static_cast<Int128>(hour) * 3600 +
                     static_cast<Int128>(minute) * 60 + second - offset;
  return TimeBuilder::FromWide(sec, nanosecond, offset);
}

Time Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  int32_t offset = 0;
  tm local{};
  const time_t secs = ts.tv_sec;
  // If the local time cannot be determined, the offset stays 0 and the time reads as UTC.
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<int32_t>(local.tm_gmtoff);
  return TimeBuilder::Make(static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec),
                           offset);
}

Time Add(const Time& t, int64_t d) {
  // Quotient and remainder both take the sign of d, so the nanosecond sum may be negative or
  // exceed a second; FromWide settles either case.
  return TimeBuilder::FromWide(static_cast<Int128>(t.Unix()) + d / kSecond,
                               static_cast<Int128>(t.Nanosecond()) + d % kSecond, t.Offset());
}

int64_t Sub(const Time& t, const Time& u) {
  // Offsets play no part: the same instant in two zones differs by 0.
  return Clamp64((static_cast<Int128>(t.Unix()) - u.Unix()) * kSecond +
                 (t.Nanosecond() - u.Nanosecond()));
}

// --- RFC 3339 ---

std::string ParseError::Error() const {
  // An empty message selects the general wording. A message that is set follows the value
  // directly, so it must bring its own ": ".
  if (message.empty()) {
    return "parsing time " + Quote(value) + " as " + Quote(layout) + ": cannot parse " +
           Quote(value_elem) + " as " + Quote(layout_elem);
  }
  return "parsing time " + Quote(value) + message;
}

Result<Time> ParseRFC3339(std::string_view value) {
  const std::string_view orig = value;
  auto fail = [orig](std::string_view layout_elem, std::string_view value_elem,
                     std::string message) {
    return Fail(Error::Typed(ParseError{std::string(kRFC3339Layout), std::string(orig),
                                        std::string(layout_elem), std::string(value_elem),
                                        std::move(message)}));
  };
  // Captures value by reference, so the error records the text still unread at the time of the
  // call, after the offending number.
  auto out_of_range = [&](std::string_view layout_elem, std::string_view what) {
    return fail(layout_elem, value, ": " + std::string(what) + " out of range");
  };
  // The literal text between two elements of the layout.
  auto skip = [&](char literal) {
    if (value.empty() || value[0] != literal) return false;
    value.remove_prefix(1);
    return true;
  };

  // 2006: four digits.
  if (value.size() < 4 || !IsDigit(value, 0) || !IsDigit(value, 1) || !IsDigit(value, 2) ||
      !IsDigit(value, 3)) {
    return fail("2006", value, "");
  }
  const int year =
      (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
  value.remove_prefix(4);

  if (!skip('-')) return fail("-", value, "");
  int month = 0;
  std::string_view hold = value;
  if (!GetNum(&value, true, &month)) return fail("01", hold, "");
  if (month < 1 || month > 12) return out_of_range("01", "month");

  if (!skip('-')) return fail("-", value, "");
  int day = 0;
  hold = value;
  // Any two digits; the day is checked against the month once everything is read.
  if (!GetNum(&value, true, &day)) return fail("02", hold, "");

  if (!skip('T')) return fail("T", value, "");
  int hour = 0;
  hold = value;
  // The hour alone may have a single digit, so "T7:04:05" is read.
  if (!GetNum(&value, false, &hour)) return fail("15", hold, "");
  if (hour >= 24) return out_of_range("15", "hour");

  if (!skip(':')) return fail(":", value, "");
  int minute = 0;
  hold = value;
  if (!GetNum(&value, true, &minute)) return fail("04", hold, "");
  if (minute >= 60) return out_of_range("04", "minute");

  if (!skip(':')) return fail(":", value, "");
  int second = 0;
  hold = value;
  if (!GetNum(&value, true, &second)) return fail("05", hold, "");
  if (second >= 60) return out_of_range("05", "second");

  // A fraction of a second: "." or "," and at least one digit; digits past the ninth are cut.
  int64_t nsec = 0;
  // A point without a digit after it is left in place and then fails as a bad zone.
  if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
    size_t n = 2;
    while (IsDigit(value, n)) n++;
    // The count includes the point, so 10 means nine digits. For ".5" nsec starts as 5 and the
    // second loop multiplies by ten eight times, giving 500000000.
    const size_t used = n > 10 ? 10 : n;
    for (size_t i = 1; i < used; i++) nsec = nsec * 10 + (value[i] - '0');
    for (size_t i = used; i < 10; i++) nsec *= 10;
    value.remove_prefix(n);
  }

  // Z07:00
  int32_t offset = 0;
  // Needed for the error text, since value moves past the offset before its digits and sign are
  // checked.
  hold = value;
  if (!value.empty() && value[0] == 'Z') {
    value.remove_prefix(1);
  } else {
    if (value.size() < 6 || value[3] != ':') return fail("Z07:00", hold, "");
    const char sign = value[0];
    std::string_view hh = value.substr(1, 2), mm = value.substr(4, 2);
    value.remove_prefix(6);
    int hr = 0, mn = 0;
    bool ok = GetNum(&hh, true, &hr);
    if (ok) ok = GetNum(&mm, true, &mn);
    // As in Go, an offset of 24 hours or 60 minutes is still accepted.
    std::string_view range;
    if (hr > 24) range = "time zone offset hour";
    if (mn > 60) range = "time zone offset minute";
    if (!range.empty()) return out_of_range("Z07:00", range);
    if (!ok || (sign != '+' && sign != '-')) return fail("Z07:00", hold, "");
    // "+05:30" gives (5 * 60 + 30) * 60 = 19800 seconds.
    offset = (hr * 60 + mn) * 60;
    if (sign == '-') offset = -offset;
  }

  if (!value.empty()) return fail("", value, ": extra text: " + Quote(value));
  // The day limit needs both month and year: 2023-02-29 fails here because DaysIn gives 28.
  // FromCivil would otherwise carry it silently into March.
  if (day < 1 || day > DaysIn(month, year)) return fail("", value, ": day out of range");
  return FromCivil(year, month, day, hour, minute, second, nsec, offset);
}

// Fractions are cut, not rounded. For 120000000 ns the three forms print no fraction, ".12" and
// ".120".
std::string FormatRFC3339(const Time& t) { return FormatRFC3339With(t, Fraction::kNone); }
std::string FormatRFC3339Nano(const Time& t) { return FormatRFC3339With(t, Fraction::kTrimmed); }
std::string FormatRFC3339Millis(const Time& t) { return FormatRFC3339With(t, Fraction::kMillis); }

}  // namespace fen::timeutil
