// File-system steps of the checkpoint writers and readers, with the system's error texts
// ("open PATH: CAUSE", "mkdir PATH: CAUSE").
#pragma once

#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace fen::store::checkpoint::osfile {

// Creates dir and any missing parents with mode 0755.
[[nodiscard]] Status MkdirAll(const std::string& dir);
// Creates or truncates path with mode and writes text.
[[nodiscard]] Status WriteFile(const std::string& path, std::string_view text, int mode);
// Creates or truncates path for reading and writing with mode 0666; the descriptor.
[[nodiscard]] Result<int> Create(const std::string& path);
// close(2); "close PATH: CAUSE".
[[nodiscard]] Status Close(int fd, const std::string& path);
// Removes path; a missing file is no error.
[[nodiscard]] Status RemoveIfExists(const std::string& path);

}  // namespace fen::store::checkpoint::osfile
