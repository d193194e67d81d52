// What the two JSON-lines logs share: their directory, files opened for appending, whole
// writes, the JSON number and text forms, and the join of per-partition part files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace fen::telemetry::logfile {

// Creates dir and its missing parents with mode 0755. Errors read "mkdir PATH: CAUSE".
[[nodiscard]] Status MakeDirAll(std::string_view dir);
// Opens path for appending, creating it with mode 0644. Errors read "open PATH: CAUSE".
Result<int> OpenAppend(const std::string& path);
// Writes all of data (repeating short writes). Errors read "write PATH: CAUSE".
[[nodiscard]] Status WriteAll(int fd, std::string_view data, std::string_view path);
// Closes fd; errors read "close PATH: CAUSE".
[[nodiscard]] Status CloseFile(int fd, std::string_view path);

// dir joined with name (name alone when dir is empty).
std::string JoinPath(std::string_view dir, std::string_view name);

// JSON text forms, HTML escaping off.
void AppendString(std::string* out, std::string_view s);
void AppendInt(std::string* out, int64_t v);
void AppendUint(std::string* out, uint64_t v);
// False, appending nothing, for NaN and infinities.
bool AppendFloat(std::string* out, double v);

// The join: truncates dir/combinedName, appends the part file partName(p) of every
// partition in order, closes and checks the combined file, then removes the parts. kind
// ("event", "decision") goes into the messages.
[[nodiscard]] Status Concatenate(std::string_view dir, std::string_view combinedName,
                                 int64_t partitions, std::string (*partName)(int64_t),
                                 std::string_view kind);

// The hook that stands in for close(2) on the combined file (null: close(2)).
int CloseCombined(int fd);

}  // namespace fen::telemetry::logfile
