/*
 * Puts one buffer in front of three kinds of target. Write collects bytes in buf_, Drain hands
 * them to the descriptor, stream or string, and Flush empties what is left. The first failure
 * stays in err_, turns later Write and Drain calls into no-ops and is returned by each later
 * Flush.
 */
#include "platform/io/io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/text/text.h"

namespace fen::io {

Writer::Writer(Kind kind, int fd, std::FILE* file, std::string* out, size_t buffer)
    : kind_(kind), fd_(fd), file_(file), out_(out), cap_(buffer) {
  if (cap_ > 0) buf_.reserve(cap_);
}

Writer Writer::ToFd(int fd, size_t buffer) { return Writer(Kind::kFd, fd, nullptr, nullptr, buffer); }
Writer Writer::ToFile(std::FILE* file, size_t buffer) {
  return Writer(Kind::kFile, -1, file, nullptr, buffer);
}
// With no buffer, the string is up to date after each Write, without a Flush.
Writer Writer::ToString(std::string* out) { return Writer(Kind::kString, -1, nullptr, out, 0); }

Writer::Writer(Writer&& o) noexcept
    : kind_(o.kind_),
      fd_(o.fd_),
      file_(o.file_),
      out_(o.out_),
      buf_(std::move(o.buf_)),
      cap_(o.cap_),
      offset_(o.offset_),
      err_(std::move(o.err_)) {
  // The source becomes a string writer without a string, so its destructor has nothing to flush
  // and cannot touch the target that moved away.
  o.buf_.clear();
  o.kind_ = Kind::kString;
  o.out_ = nullptr;
}

Writer& Writer::operator=(Writer&& o) noexcept {
  if (this != &o) {
    (void)Flush();
    kind_ = o.kind_;
    fd_ = o.fd_;
    file_ = o.file_;
    out_ = o.out_;
    buf_ = std::move(o.buf_);
    cap_ = o.cap_;
    offset_ = o.offset_;
    err_ = std::move(o.err_);
    o.buf_.clear();
    o.kind_ = Kind::kString;
    o.out_ = nullptr;
  }
  return *this;
}

Writer::~Writer() { (void)Flush(); }

void Writer::Drain(std::string_view data) {
  if (!err_.IsNil() || data.empty()) return;
  switch (kind_) {
    case Kind::kString:
      if (out_ != nullptr) out_->append(data);
      return;
    case Kind::kFile: {
      // errno is cleared first so that a stale value is not reported; if the failed call sets
      // none, EIO stands in.
      errno = 0;
      if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
        err_ = Errorf("write: %s", std::strerror(errno != 0 ? errno : EIO));
      }
      return;
    }
    case Kind::kFd:
      while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
          if (errno == EINTR) continue;
          err_ = Errorf("write: %s", std::strerror(errno));
          return;
        }
        // Without this case a write that makes no progress would loop forever.
        if (n == 0) {
          err_ = Error::New("write: short write");
          return;
        }
        data.remove_prefix(static_cast<size_t>(n));
      }
      return;
  }
}

void Writer::Write(std::string_view data) {
  if (!err_.IsNil()) return;
  // Counted before any draining, so bytes whose write then fails are included.
  offset_ += data.size();
  if (cap_ == 0) {
    Drain(data);
    return;
  }
  // Buffered bytes go out first to keep the order. With cap_ 4 and 3 bytes held, 1 more still fits
  // and stays buffered; 2 more drain the 3 and are then buffered themselves.
  if (buf_.size() + data.size() > cap_) {
    Drain(buf_);
    buf_.clear();
    if (data.size() >= cap_) {
      Drain(data);
      return;
    }
  }
  buf_.append(data);
}

void Writer::WriteByte(char c) { Write(std::string_view(&c, 1)); }

void Writer::WriteU32LE(uint32_t v) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  Write(std::string_view(b, 4));
}

void Writer::WriteU64LE(uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  Write(std::string_view(b, 8));
}

Status Writer::Flush() {
  if (!buf_.empty()) {
    Drain(buf_);
    buf_.clear();
  }
  if (err_.IsNil() && kind_ == Kind::kFile && file_ != nullptr) {
    errno = 0;
    if (std::fflush(file_) != 0) err_ = Errorf("write: %s", std::strerror(errno != 0 ? errno : EIO));
  }
  if (!err_.IsNil()) return Fail(err_);
  return Ok();
}

}  // namespace fen::io
