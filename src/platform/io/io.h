// A small buffered byte writer shared by every file format we write (CSV, JSON lines, Arrow
// IPC, Parquet, zip). It writes to a file descriptor, a stdio stream or a string, keeps the
// first error it meets and refuses further bytes after it, and counts what it accepted, so
// format writers can record offsets without asking the file.
//
//   io::Writer w = io::Writer::ToFd(fd);
//   w.Write(header); w.Write(body);
//   if (auto st = w.Flush(); !st) ...       // first error, or ok
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace fen::io {

class Writer {
 public:
  // Buffer size used when none is given.
  static constexpr size_t kDefaultBuffer = 64 * 1024;

  // Writes to a file descriptor (not closed by the writer); short writes and EINTR are retried.
  static Writer ToFd(int fd, size_t buffer = kDefaultBuffer);
  // Writes to a stdio stream (not closed by the writer); Flush also flushes the stream.
  static Writer ToFile(std::FILE* file, size_t buffer = kDefaultBuffer);
  // Appends to a string owned by the caller, which must outlive the writer.
  static Writer ToString(std::string* out);

  Writer(Writer&& other) noexcept;
  Writer& operator=(Writer&& other) noexcept;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Flushes what is buffered; an error at this point is lost, so call Flush first.
  ~Writer();

  // Buffers the bytes; writes through when the buffer fills. After an error, does nothing.
  // Allocates nothing once the buffer exists.
  void Write(std::string_view data);
  void WriteByte(char c);
  // Little-endian fixed-width integers, as the binary formats store them.
  void WriteU32LE(uint32_t v);
  void WriteU64LE(uint64_t v);

  // Writes out the buffer (and flushes a stdio stream). Returns the first error met, if any.
  [[nodiscard]] Status Flush();

  // The first error met so far (nil while all is well).
  const Error& err() const { return err_; }
  bool ok() const { return err_.IsNil(); }
  // Bytes accepted by Write since the writer was made (buffered or written).
  uint64_t offset() const { return offset_; }

 private:
  enum class Kind { kFd, kFile, kString };
  Writer(Kind kind, int fd, std::FILE* file, std::string* out, size_t buffer);
  void Drain(std::string_view data);

  Kind kind_;
  int fd_ = -1;
  std::FILE* file_ = nullptr;
  std::string* out_ = nullptr;
  std::string buf_;
  size_t cap_ = 0;
  uint64_t offset_ = 0;
  Error err_;
};

}  // namespace fen::io
