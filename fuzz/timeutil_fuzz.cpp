// Durations and RFC 3339 times, as a timing block's turn_duration and start_time are read.
// Besides not crashing: a parsed duration formats to a text that parses to the same duration,
// and a parsed time formats (to the nanosecond) to a text that parses to the same instant and
// offset (within the 24 hours an offset is read with). The first 16 bytes, read as two
// integers, also drive the instant arithmetic.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/timeutil/timeutil.h"

namespace tu = fen::timeutil;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto d = tu::ParseDuration(text);
  if (d.has_value()) {
    auto back = tu::ParseDuration(tu::FormatDuration(*d));
    Check(back.has_value() && *back == *d);
  }

  auto t = tu::ParseRFC3339(text);
  if (t.has_value()) {
    // As in Go, "-24:60" is read (25 hours west) but written "-25:00", which is not; every
    // offset the parser writes back within 24 hours round-trips.
    auto back = tu::ParseRFC3339(tu::FormatRFC3339Nano(*t));
    if (std::abs(t->Offset()) < 25 * 3600) Check(back.has_value() && *back == *t);
    (void)tu::FormatRFC3339(*t);
    (void)tu::FormatRFC3339Millis(t->UTC());
    (void)t->UnixNano();
    (void)t->UnixMilli();
    if (d.has_value()) (void)tu::Sub(tu::Add(*t, *d), *t);
  }

  if (size >= 16) {
    int64_t sec;
    int64_t nsec;
    std::memcpy(&sec, data, 8);
    std::memcpy(&nsec, data + 8, 8);
    const tu::Time u = tu::FromUnix(sec, nsec);
    const tu::Civil c = u.ToCivil();
    (void)tu::FormatRFC3339Nano(u);
    (void)tu::Sub(u, tu::Time());
    (void)tu::Add(u, nsec);
    (void)tu::CivilFromDays(sec);
    (void)tu::DaysFromCivil(sec, static_cast<int>(nsec % 13), static_cast<int>((nsec >> 8) % 32));
    // Within ten thousand years either side, the clock reading leads back to the instant.
    if (sec > -(int64_t{1} << 38) && sec < (int64_t{1} << 38)) {
      const tu::Time v =
          tu::FromCivil(c.year, c.month, c.day, c.hour, c.minute, c.second, c.nanosecond, 0);
      Check(v == u);
    }
  }
  return 0;
}
