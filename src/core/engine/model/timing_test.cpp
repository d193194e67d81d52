/*
 * Pins down parsing, turn arithmetic, timestamp text and fingerprints with fixed examples. Two
 * helpers parse the inputs and record a test failure when an input is malformed, so the tables
 * below can be written as plain text. Most tests loop over such a table, and one feeds the output
 * of FormatTimestampField back into TurnForTimestamp to show that the two agree.
 */
#include "core/engine/model/timing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

namespace fen::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A text that does not parse marks the test as failed but does not stop it: the default Time is
// returned and the remaining cases still run.
timeutil::Time At(std::string_view rfc3339) {
  Result<timeutil::Time> t = timeutil::ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(timeutil::Time());
}

// Goes through ParseTimingConfig, so the timings in these tests obey its rules; a timing it would
// refuse has to be made by changing a field afterwards. A failed parse is recorded with its
// message and gives a default config.
TimingConfig MustTiming(std::string_view duration, std::string_view start) {
  Result<TimingConfig> t = ParseTimingConfig(duration, start);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error().Message());
  return t.value_or(TimingConfig());
}

TEST(ParseTimingConfigTest, Accepts) {
  TimingConfig def = MustTiming("24h", "");
  EXPECT_EQ(def.TurnDuration, 24 * timeutil::kHour);
  EXPECT_EQ(timeutil::FormatRFC3339Nano(def.StartTime), "2024-01-01T00:00:00Z");

  TimingConfig zoned = MustTiming("1h30m", "2024-03-01T08:00:00.25+02:00");
  EXPECT_EQ(zoned.TurnDuration, 90 * timeutil::kMinute);
  EXPECT_EQ(zoned.StartTime.Offset(), 2 * 3600);  // the written zone is kept
  EXPECT_EQ(timeutil::FormatRFC3339Nano(zoned.StartTime), "2024-03-01T08:00:00.25+02:00");
}

TEST(ParseTimingConfigTest, Refuses) {
  // The prefix is the part of the message written by ParseTimingConfig itself; the parser's own
  // wording after it is left open.
  struct Case {
    const char* duration;
    const char* start;
    const char* want_prefix;
    bool wraps;  // the parser's error stays reachable
  };
  const Case cases[] = {
      {"", "", "timing: turn_duration is required", false},
      {"0s", "", "timing: turn_duration must be positive, got 0s", false},
      {"-1h", "", "timing: turn_duration must be positive, got -1h0m0s", false},
      {"1 day", "", "timing: parsing turn_duration \"1 day\": time: ", true},
      {"24h", "2024-01-01T00:00:00", "timing: parsing start_time \"2024-01-01T00:00:00\": ", true},
      {"24h", "tomorrow", "timing: parsing start_time \"tomorrow\": parsing time ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    Result<TimingConfig> t = ParseTimingConfig(c.duration, c.start);
    ASSERT_FALSE(t.has_value());
    EXPECT_THAT(t.error().Message(), StartsWith(c.want_prefix));
    // Without a wrapped error there is no foreign text at the end, so the whole message must match
    // and not just its beginning.
    if (!c.wraps) {
      EXPECT_EQ(t.error().Message(), c.want_prefix);
    }
    // Unwrap gives an error that tests true only where the message was built around the parser's
    // error, so this checks the chain and not the text.
    EXPECT_EQ(static_cast<bool>(Unwrap(t.error())), c.wraps);
  }
}

TEST(TurnForTimestampTest, TurnsAndBoundaries) {
  TimingConfig hourly = MustTiming("1h", "2024-01-01T00:00:00Z");
  // The offset moves the start to 18:30 UTC on the day before. Midnight UTC is then 5 h 30 min
  // later, which is turn 5 and not exact, while 20:30 UTC is exactly turn 2.
  TimingConfig shifted = MustTiming("1h", "2024-01-01T00:00:00+05:30");  // 2023-12-31T18:30Z
  struct Case {
    const TimingConfig* timing;
    const char* instant;
    int64_t turn;
    bool exact;
  };
  // The instants before the start tell flooring from truncation: 23:30 is half a turn early and
  // belongs to turn -1, and 22:00 is exactly two turns early. One nanosecond past a boundary is
  // enough to lose exactness.
  const Case cases[] = {
      {&hourly, "2024-01-01T00:00:00Z", 0, true},
      {&hourly, "2024-01-01T02:00:00Z", 2, true},
      {&hourly, "2024-01-01T02:30:00Z", 2, false},
      {&hourly, "2023-12-31T23:30:00Z", -1, false},
      {&hourly, "2023-12-31T22:00:00Z", -2, true},
      {&hourly, "2024-01-01T04:00:00+02:00", 2, true},  // same instant as 02:00Z
      {&hourly, "2024-01-01T02:00:00.000000001Z", 2, false},
      {&shifted, "2024-01-01T00:00:00Z", 5, false},
      {&shifted, "2023-12-31T20:30:00Z", 2, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TurnForTimestamp(At(c.instant), *c.timing), std::make_pair(c.turn, c.exact))
        << c.instant;
  }

  // The parser refuses a zero duration, so the field is cleared by hand to reach the guard in
  // front of the division.
  TimingConfig zero = hourly;
  zero.TurnDuration = 0;
  EXPECT_EQ(TurnForTimestamp(At("2024-01-01T05:00:00Z"), zero), std::make_pair(int64_t{0}, false));

  // Far beyond the nanosecond range: the distance saturates instead of wrapping.
  TimingConfig fine = MustTiming("1ns", "2024-01-01T00:00:00Z");
  // With turns of 1 ns the turn number equals the distance itself, so the saturated limits of
  // int64_t show up unchanged as the first and last possible turns.
  EXPECT_EQ(TurnForTimestamp(At("9999-01-01T00:00:00Z"), fine).first,
            std::numeric_limits<int64_t>::max());
  EXPECT_EQ(TurnForTimestamp(At("0001-01-01T00:00:00Z"), fine).first,
            std::numeric_limits<int64_t>::min());
}

TEST(FormatTimestampFieldTest, Instants) {
  TimingConfig daily = MustTiming("24h", "");
  TimingConfig halting = MustTiming("1.5s", "2024-01-01T00:00:00Z");
  TimingConfig zoned = MustTiming("1h", "2024-06-30T23:00:00-05:30");
  struct Case {
    const TimingConfig* timing;
    int64_t turn;
    std::optional<std::string> want;
  };
  // Turn 3 of 1.5 s lies at 4.5 s and prints as second 4. Turn 2 of the zoned timing is two hours
  // after 23:00 on 30 June, so the date rolls into July in the written zone. The last turn number
  // fits in 64 bits, but its product with a day in nanoseconds does not.
  const Case cases[] = {
      {&daily, 0, "2024-01-01T00:00:00Z"},
      {&daily, 31, "2024-02-01T00:00:00Z"},
      {&daily, -1, std::nullopt},
      {&halting, 1, "2024-01-01T00:00:01Z"},  // 1.5 s: the fraction is cut
      {&halting, 3, "2024-01-01T00:00:04Z"},
      {&zoned, 2, "2024-07-01T01:00:00-05:30"},  // in the start time's zone
      {&daily, std::numeric_limits<int64_t>::max() / 1000, std::nullopt},  // overflows ns
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatTimestampField(c.turn, *c.timing), c.want) << c.turn;
  }
}

TEST(FormatTimestampFieldTest, RoundTripsThroughTurnForTimestamp) {
  for (const char* start :
       {"2024-01-01T00:00:00Z", "2024-03-10T01:15:00+09:45", "1999-12-31T23:59:59-08:00"}) {
    // The starts and the 90-minute turns are whole seconds, so the text loses no fraction and the
    // way back must be exact; with 1.5 s turns it would not be.
    TimingConfig timing = MustTiming("90m", start);
    // The largest turn lies 945,000,000 s, about 30 years, after the start, well inside the range
    // of 64-bit nanoseconds.
    for (int64_t turn : {0, 1, 7, 1000, 175000}) {
      std::optional<std::string> text = FormatTimestampField(turn, timing);
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(TurnForTimestamp(At(*text), timing), std::make_pair(turn, true))
          << start << " turn " << turn << " " << *text;
    }
  }
}

TEST(FingerprintTest, KnownDigests) {
  // These are the leading 16 digits of the published SHA-256 test value for "abc". The config and
  // catalog functions must agree on equal bytes.
  EXPECT_EQ(ConfigFingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(ConfigFingerprint(""), "e3b0c44298fc1c14");
  EXPECT_EQ(CatalogFingerprint("abc"), "ba7816bf8f01cfea");
  EXPECT_EQ(CatalogFingerprint(std::string_view()), "e3b0c44298fc1c14");
}

TEST(CompareCatalogFingerprintsTest, Texts) {
  NameMap<std::string> empty;
  NameMap<std::string> same{{"a", "1111"}, {"b", "2222"}};
  EXPECT_THAT(CompareCatalogFingerprints(empty, empty, "checkpoint", "scenario"), IsEmpty());
  EXPECT_THAT(CompareCatalogFingerprints(same, same, "checkpoint", "scenario"), IsEmpty());

  // Written out of order on purpose of the check: "mid" must come before "zeta", and the names
  // found only on the right follow after both. "alpha" has the same fingerprint on both sides and
  // gives no text.
  NameMap<std::string> left{{"zeta", "aa"}, {"alpha", "11"}, {"mid", "22"}};
  NameMap<std::string> right{{"beta", "33"}, {"mid", "99"}, {"alpha", "11"}, {"omega", "44"}};
  EXPECT_THAT(
      CompareCatalogFingerprints(left, right, "checkpoint", "scenario"),
      ElementsAre(
          "catalog \"mid\" fingerprint \"22\" in checkpoint does not match \"99\" in scenario",
          "catalog \"zeta\" present in checkpoint but absent from scenario",
          "catalog \"beta\" present in scenario but absent from checkpoint",
          "catalog \"omega\" present in scenario but absent from checkpoint"));
}

}  // namespace
}  // namespace fen::model
