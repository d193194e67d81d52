// Whole-file reads and the system's error texts, in the forms the rest of the program prints
// ("open scenario.yaml: no such file or directory").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace fen::files {

// The text of an errno value as system error texts read here: strerror with a lower-case
// first letter ("no such file or directory").
std::string ErrnoText(int err);

struct ReadOptions {
  // Fail with "read PATH: file is larger than the limit of N bytes" past this size; 0 means
  // no limit.
  int64_t max_bytes = 0;
  // Refuse anything but a regular file ("open PATH: not a regular file") before reading, so
  // that a FIFO or a device never blocks the caller.
  bool regular_only = false;
};

// Reads the whole file at path. Errors read "open PATH: CAUSE" or "read PATH: CAUSE".
Result<std::string> ReadFile(const std::string& path, const ReadOptions& options = {});

}  // namespace fen::files
