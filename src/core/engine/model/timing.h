// Timing of a scenario (turns and the instants they stand for) and the fingerprints that tie
// saved state to the scenario and catalogs it was made from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace fen::model {

// Builds the timing block from its texts. The turn duration is required and uses the
// duration syntax ("24h", "1h30m", "1.5h"); it must be positive. An empty start time means
// 2024-01-01T00:00:00Z; otherwise it is RFC 3339 with a zone, and the zone offset written is
// kept.
Result<TimingConfig> ParseTimingConfig(std::string_view turn_duration, std::string_view start_time);

// The turn whose interval holds the instant (rounded toward negative infinity, so instants
// before the start give negative turns) and whether the instant falls exactly on the turn's
// start. The distance from the start saturates at the 64-bit nanosecond range. A turn
// duration below 1 ns gives turn 0, not exact.
std::pair<int64_t, bool> TurnForTimestamp(const timeutil::Time& instant,
                                          const TimingConfig& timing);

// The instant of a turn as RFC 3339 text in the start time's zone, whole seconds only ("Z"
// for UTC). None for a negative turn, or when the turn's distance from the start does not
// fit in 64-bit nanoseconds.
std::optional<std::string> FormatTimestampField(int64_t turn, const TimingConfig& timing);

// 16 lower-case hexadecimal digits: the first 8 bytes of the SHA-256 digest of the bytes.
// A scenario's covers its text exactly as read.
std::string ConfigFingerprint(std::string_view scenario_bytes);
// A catalog's covers the bytes of its file, or the JSON encoding of its inline entries.
std::string CatalogFingerprint(std::string_view catalog_bytes);

// The differences between two maps of catalog name to fingerprint, as texts: first each name
// of the left map in ascending byte order (absent on the right, or a different fingerprint),
// then each name only the right map has. Empty when they agree.
std::vector<std::string> CompareCatalogFingerprints(const NameMap<std::string>& left,
                                                    const NameMap<std::string>& right,
                                                    std::string_view left_label,
                                                    std::string_view right_label);

}  // namespace fen::model
