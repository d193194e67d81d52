// Packing a directory tree into one zip archive and unpacking an archive into a directory.
//
// ZipDir writes every regular file below a directory, in byte-wise order of the relative
// names, with Deflate level 5, the time 1980-01-01 00:00 and no attributes or comments, so
// that the archive's bytes depend only on the names and contents of the files.
//
// UnzipToDir checks the whole central directory before it creates anything: every name
// (empty, absolute, with a NUL byte, escaping the destination, or naming a target an earlier
// entry names), and the sum of the declared sizes against the destination's free space.
// It then opens the destination once (links in its own path are followed) and creates every
// directory and file below it through that handle without following links, so an entry
// that meets a symbolic link below the destination is refused. Extracted files get 0666,
// directories 0755 (less the umask); recorded modes are ignored and no link is created.
//
// Both run on the caller's thread, stream file data in fixed buffers, and stop at the first
// failure; files already written stay.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/errors/errors.h"

namespace fen::fsutil {

[[nodiscard]] Status ZipDir(const std::string& srcDir, const std::string& archivePath);

struct UnzipOptions {
  // Free bytes for new files in dir, or in its nearest existing ancestor when dir does not
  // exist yet. Null: the file system's own count (statvfs).
  std::function<Result<uint64_t>(const std::string& dir)> FreeSpace;
};

[[nodiscard]] Status UnzipToDir(const std::string& archivePath, const std::string& destDir);
[[nodiscard]] Status UnzipToDir(const std::string& archivePath, const std::string& destDir,
                                const UnzipOptions& options);

// The bytes available to an unprivileged writer in dir or its nearest existing ancestor.
[[nodiscard]] Result<uint64_t> FreeSpace(const std::string& dir);

// A file mode in its usual text form: kind letters, then nine permission characters
// ("Lrwxrwxrwx" for a symbolic link, "prw-r--r--" for a named pipe, "-rw-r--r--").
std::string FileModeString(uint32_t st_mode);

namespace fsutil_internal {
// The relative "/"-separated names of the regular files below srcDir, unsorted.
[[nodiscard]] Result<std::vector<std::string>> collectRegularFiles(const std::string& srcDir);
// The cleaned target of an entry below the absolute destination.
[[nodiscard]] Result<std::string> zipEntryTarget(const std::string& name, const std::string& absDest);
}  // namespace fsutil_internal

}  // namespace fen::fsutil
