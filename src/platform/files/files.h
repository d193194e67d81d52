// Whole-file reads and the system's error texts, in the forms the rest of the program prints
// ("open scenario.yaml: no such file or directory").
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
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

// An open file read front to back in pieces.
class Stream {
 public:
  virtual ~Stream() = default;
  // Fills up to buf.size() bytes; 0 at the end. Errors read "read PATH: CAUSE".
  virtual Result<size_t> Read(std::span<char> buf) = 0;
};

// Where a reader of files gets them: the disk, or texts held in memory (the language
// server's unsaved buffers, tests). Shared read-only; safe to call from any thread.
class Reader {
 public:
  virtual ~Reader() = default;
  // The whole file, as ReadFile reads it (max_bytes: refused without being read whole).
  virtual Result<std::string> ReadFile(const std::string& path,
                                       const ReadOptions& options) const = 0;
  // The file opened for reading in pieces; max_bytes is not applied.
  virtual Result<std::unique_ptr<Stream>> Open(const std::string& path,
                                               const ReadOptions& options) const = 0;
  // Whether path names a regular file of at least one byte.
  virtual bool IsNonEmptyRegularFile(const std::string& path) const = 0;
};

// The disk, through the functions above. Lives as long as the process.
const Reader& Disk();

// Files held in memory under their paths; every other path reads as missing ("open PATH: no
// such file or directory"). Add before sharing.
class MemoryReader : public Reader {
 public:
  void Add(std::string path, std::string text) { files_[std::move(path)] = std::move(text); }
  Result<std::string> ReadFile(const std::string& path, const ReadOptions& options) const override;
  Result<std::unique_ptr<Stream>> Open(const std::string& path,
                                       const ReadOptions& options) const override;
  bool IsNonEmptyRegularFile(const std::string& path) const override;

 private:
  std::map<std::string, std::string, std::less<>> files_;
};

}  // namespace fen::files
