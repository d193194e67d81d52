/*
 * Turns the texts of a scenario's timing into numbers and maps between instants and turn numbers
 * by integer arithmetic on nanoseconds. ParseTimingConfig refuses durations that are not positive,
 * which gives the two conversions a usable divisor and factor; TurnForTimestamp divides the
 * distance from the start, and FormatTimestampField multiplies it back. The fingerprint functions
 * hash bytes, and the comparison reports where two sets of such fingerprints differ. Nothing here
 * keeps state between calls.
 */
#include "core/engine/model/timing.h"

#include "platform/fingerprint/fingerprint.h"
#include "platform/text/text.h"

namespace fen::model {

Result<TimingConfig> ParseTimingConfig(std::string_view turn_duration,
                                       std::string_view start_time) {
  if (turn_duration.empty()) return Fail("timing: turn_duration is required");
  Result<int64_t> d = timeutil::ParseDuration(turn_duration);
  if (!d) return Fail(Errorf("timing: parsing turn_duration %q: %w", turn_duration, d.error()));
  if (*d <= 0) {
    return Fail(
        Errorf("timing: turn_duration must be positive, got %s", timeutil::FormatDuration(*d)));
  }
  TimingConfig timing;
  timing.TurnDuration = *d;
  if (start_time.empty()) {
    timing.StartTime = timeutil::FromCivil(2024, 1, 1, 0, 0, 0, 0, 0);
  } else {
    Result<timeutil::Time> t = timeutil::ParseRFC3339(start_time);
    if (!t) return Fail(Errorf("timing: parsing start_time %q: %w", start_time, t.error()));
    timing.StartTime = *t;
  }
  return timing;
}

std::pair<int64_t, bool> TurnForTimestamp(const timeutil::Time& instant,
                                          const TimingConfig& timing) {
  const int64_t dur = timing.TurnDuration;
  if (dur < 1) return {0, false};
  const int64_t d = timeutil::Sub(instant, timing.StartTime);
  // C++ division truncates toward zero, so a negative remainder needs one turn less: 30 minutes
  // before the start with 1 h turns gives quotient 0 and remainder -30 min, hence turn -1. At
  // exactly 2 h before, the remainder is 0 and -2 stands.
  int64_t turn = d / dur;
  const int64_t rem = d % dur;
  if (rem < 0) --turn;  // toward negative infinity (dur > 0)
  return {turn, rem == 0};
}

std::optional<std::string> FormatTimestampField(int64_t turn, const TimingConfig& timing) {
  if (turn < 0) return std::nullopt;
  // The checked product refuses an overflow instead of wrapping to a wrong instant.
  std::optional<int64_t> offset = timeutil::CheckedMul(turn, timing.TurnDuration);
  if (!offset) return std::nullopt;
  return timeutil::FormatRFC3339(timeutil::Add(timing.StartTime, *offset));
}

std::string ConfigFingerprint(std::string_view scenario_bytes) {
  return fingerprint::Fingerprint(scenario_bytes);
}

std::string CatalogFingerprint(std::string_view catalog_bytes) {
  return fingerprint::Fingerprint(catalog_bytes);
}

std::vector<std::string> CompareCatalogFingerprints(const NameMap<std::string>& left,
                                                    const NameMap<std::string>& right,
                                                    std::string_view left_label,
                                                    std::string_view right_label) {
  std::vector<std::string> out;
  for (const auto& [name, fp] : left) {
    auto it = right.find(name);
    if (it == right.end()) {
      out.push_back(
          Sprintf("catalog %q present in %s but absent from %s", name, left_label, right_label));
    } else if (it->second != fp) {
      out.push_back(Sprintf("catalog %q fingerprint %q in %s does not match %q in %s", name, fp,
                            left_label, it->second, right_label));
    }
  }
  // Shared names were compared in the first pass, so this one looks only for names missing on the
  // left; comparing again would report each mismatch twice.
  for (const auto& [name, fp] : right) {
    if (!left.contains(name)) {
      out.push_back(
          Sprintf("catalog %q present in %s but absent from %s", name, right_label, left_label));
    }
  }
  return out;
}

}  // namespace fen::model
