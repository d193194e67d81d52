// Durations, instants and their text forms, with the rules and messages of Go's time package.
//
//   Result<int64_t> d = ParseDuration("1h30m");      // nanoseconds
//   FormatDuration(90 * kSecond) == "1m30s"
//   Result<Time> t = ParseRFC3339("2024-01-31T23:59:59+02:00");
//   FormatRFC3339(t->UTC()) == "2024-01-31T21:59:59Z"
//
// A duration is a signed 64-bit count of nanoseconds (about +-292 years). A Time is an
// instant (Unix seconds and nanoseconds) together with the fixed zone offset it is shown in;
// an offset of 0 is written "Z".
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace fen::timeutil {

constexpr int64_t kNanosecond = 1;
constexpr int64_t kMicrosecond = 1000 * kNanosecond;
constexpr int64_t kMillisecond = 1000 * kMicrosecond;
constexpr int64_t kSecond = 1000 * kMillisecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kMinDuration = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxDuration = std::numeric_limits<int64_t>::max();

// --- checked and saturating 64-bit arithmetic ---

// a + b, or nothing when the sum does not fit in 64 bits.
inline std::optional<int64_t> CheckedAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// a * b, or nothing when the product does not fit in 64 bits.
inline std::optional<int64_t> CheckedMul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}
// a + b, clamped to the 64-bit range.
inline int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b < 0 ? kMinDuration : kMaxDuration;
}
// a * b, clamped to the 64-bit range.
inline int64_t SaturatingMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? kMinDuration : kMaxDuration;
}

// --- durations ---

// Go's time.ParseDuration: an optional sign, then one or more decimal numbers (with an
// optional fraction) each followed by a unit among "ns", "us" (or "µs", "μs"), "ms", "s",
// "m", "h"; "0" alone needs no unit. Errors are Go's: `time: invalid duration "x"`,
// `time: missing unit in duration "1"`, `time: unknown unit "d" in duration "1d"`.
Result<int64_t> ParseDuration(std::string_view s);

// Go's Duration.String: "1h30m0s", "1.5s", "500ms", "1µs", "0s", "-1h0m0s".
std::string FormatDuration(int64_t d);

// --- civil dates (proleptic Gregorian calendar) ---

bool IsLeapYear(int64_t year);
// Days in the month (1..12) of the year; 0 for a month outside 1..12.
int DaysIn(int month, int64_t year);
// Days since 1970-01-01 of a civil date; month 1..12, day 1..31 (days past the month's end
// count on into the next month). Clamped to the 64-bit range for years beyond any calendar.
int64_t DaysFromCivil(int64_t year, int month, int day);

struct CivilDate {
  int64_t year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
// The civil date of a count of days since 1970-01-01.
CivilDate CivilFromDays(int64_t days);

// The parts of an instant as read on a clock in its zone.
struct Civil {
  int64_t year = 1970;
  int month = 1;       // 1..12
  int day = 1;         // 1..31
  int hour = 0;        // 0..23
  int minute = 0;      // 0..59
  int second = 0;      // 0..59
  int nanosecond = 0;  // 0..999999999
  friend bool operator==(const Civil&, const Civil&) = default;
};

// --- instants ---

class Time {
 public:
  // 1970-01-01T00:00:00Z.
  constexpr Time() = default;

  // Seconds since the Unix epoch (at offset 0).
  int64_t Unix() const { return sec_; }
  // The nanoseconds within the second, 0..999999999.
  int32_t Nanosecond() const { return nsec_; }
  // The zone offset east of UTC in seconds; 0 is UTC.
  int32_t Offset() const { return offset_; }

  // Nanoseconds since the Unix epoch, clamped to the 64-bit range (which covers the years
  // 1678 to 2262).
  int64_t UnixNano() const;
  // Milliseconds since the Unix epoch (rounded toward the earlier millisecond).
  int64_t UnixMilli() const;

  // The same instant shown in UTC, or at a fixed offset east of UTC in seconds.
  Time UTC() const { return In(0); }
  Time In(int32_t offset) const {
    Time t = *this;
    t.offset_ = offset;
    return t;
  }

  // The clock reading in the time's own zone.
  Civil ToCivil() const;

  // Instant comparisons (the zone offset plays no part).
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // -1, 0 or +1.
  int Compare(const Time& o) const { return Before(o) ? -1 : After(o) ? 1 : 0; }

  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  friend struct TimeBuilder;  // the constructors below

  int64_t sec_ = 0;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// The instant sec seconds plus nsec nanoseconds after the epoch, in UTC; nsec may lie outside
// 0..999999999 and is carried into the seconds (seconds clamp at the 64-bit range).
Time FromUnix(int64_t sec, int64_t nsec);
// The instant of a count of nanoseconds since the epoch, in UTC.
inline Time FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

// The instant read as the given clock time at a fixed offset east of UTC (seconds). As Go's
// time.Date, values outside their usual ranges are carried: month 13 is January of the next
// year, day 0 the last day of the month before, second 60 the next minute.
Time FromCivil(int64_t year, int month, int day, int hour, int minute, int second,
               int64_t nanosecond, int32_t offset);

// The wall clock, in the local zone's current offset (from localtime_r).
Time Now();

// t moved by d nanoseconds, keeping its offset (seconds clamp at the 64-bit range).
Time Add(const Time& t, int64_t d);
// t - u in nanoseconds, clamped to [kMinDuration, kMaxDuration] when it does not fit.
int64_t Sub(const Time& t, const Time& u);

// --- RFC 3339 text ---

// Go's time.ParseError: the text of a failed parse.
struct ParseError {
  std::string layout;
  std::string value;
  std::string layout_elem;
  std::string value_elem;
  std::string message;  // when set, replaces the "cannot parse ... as ..." part
  std::string Error() const;
};

// The layout text that parse errors name.
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

// Go's time.Parse(time.RFC3339, s): "2006-01-02T15:04:05" with an optional fraction of
// seconds ("." or "," and digits, read to the nanosecond, further digits cut), then "Z" or a
// "+hh:mm" / "-hh:mm" offset. The result keeps the written offset. A failure is a typed
// ParseError, for example
//   parsing time "2024-01-01" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T"
Result<Time> ParseRFC3339(std::string_view s);

// "2006-01-02T15:04:05Z07:00": whole seconds (the fraction is cut off).
std::string FormatRFC3339(const Time& t);
// "2006-01-02T15:04:05.999999999Z07:00": the fraction without trailing zeros, none when 0.
std::string FormatRFC3339Nano(const Time& t);
// "2006-01-02T15:04:05.000Z07:00": always three digits of milliseconds (cut, not rounded).
std::string FormatRFC3339Millis(const Time& t);

}  // namespace fen::timeutil
