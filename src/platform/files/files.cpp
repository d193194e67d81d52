/*
 * Opens and reads files with POSIX calls and turns each failure into a message naming the step,
 * the path and the cause. On disk, OpenForReading yields a checked descriptor and ReadSome reads
 * from it; ReadFile loops over ReadSome until the end, while Open hands the descriptor to a stream
 * that closes it later. The memory reader answers the same calls from its map and words its errors
 * the same way, so callers can swap one for the other. Its streams point into the map rather than
 * holding a copy.
 */
#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/text/text.h"

namespace fen::files {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // Tests the ASCII range directly, so the result doesn't depend on the locale: "Permission
  // denied" becomes "permission denied".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

namespace {

// Opens path for reading; regular_only refuses anything but a regular file before a read
// could block. The descriptor is owned by the caller.
Result<int> OpenForReading(const std::string& path, const ReadOptions& options, struct stat* st) {
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | (options.regular_only ? O_NONBLOCK | O_NOCTTY : 0);
  int fd;
  do {
    // A signal can interrupt open before it finishes; that is no failure of the file, so the call
    // is repeated.
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  if (::fstat(fd, st) != 0) {
    // close may overwrite errno, so the cause is saved before the descriptor is released.
    const int err = errno;
    ::close(fd);
    return Fail(Errorf("open %s: %s", path, ErrnoText(err)));
  }
  if (options.regular_only) {
    // Checked on the open descriptor rather than the path, so the file tested is the one that will
    // be read.
    if (!S_ISREG(st->st_mode)) {
      ::close(fd);
      return Fail(Errorf("open %s: not a regular file", path));
    }
    // Reads of a regular file never block; back to ordinary reads.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  return fd;
}

// May return fewer bytes than buf holds, so callers loop until they get 0, which means the end.
// Interrupted reads are retried here.
Result<size_t> ReadSome(int fd, const std::string& path, std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(Errorf("read %s: %s", path, ErrnoText(errno)));
  }
}

// Owns the descriptor from construction and closes it once; a copy would close the same number
// twice, hence no copying.
class FdStream : public Stream {
 public:
  FdStream(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdStream() override { ::close(fd_); }
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;
  Result<size_t> Read(std::span<char> buf) override { return ReadSome(fd_, path_, buf); }

 private:
  const int fd_;
  const std::string path_;
};

// Holds a view, not the text: the string it was made from must outlive the stream and stay
// unchanged.
class StringStream : public Stream {
 public:
  explicit StringStream(std::string_view text) : rest_(text) {}
  Result<size_t> Read(std::span<char> buf) override {
    // With 10 bytes left and a 4-byte buffer, successive calls return 4, 4, 2 and then 0.
    const size_t n = std::min(buf.size(), rest_.size());
    std::memcpy(buf.data(), rest_.data(), n);
    rest_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view rest_;
};

class DiskReader : public Reader {
 public:
  Result<std::string> ReadFile(const std::string& path, const ReadOptions& options) const override {
    return files::ReadFile(path, options);
  }
  Result<std::unique_ptr<Stream>> Open(const std::string& path,
                                       const ReadOptions& options) const override {
    struct stat st;
    Result<int> fd = OpenForReading(path, options, &st);
    if (!fd) return Fail(fd.error());
    return std::unique_ptr<Stream>(std::make_unique<FdStream>(*fd, path));
  }
  bool IsNonEmptyRegularFile(const std::string& path) const override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  }
};

}  // namespace

Result<std::string> ReadFile(const std::string& path, const ReadOptions& options) {
  struct stat st;
  Result<int> opened = OpenForReading(path, options, &st);
  if (!opened) return Fail(opened.error());
  // Closes the descriptor on each way out, including the error returns inside the loop.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*opened};
  const int64_t limit = options.max_bytes;
  std::string out;
  // The reported size only saves reallocations. The loop below still reads to the real end, since
  // a file can grow or report size 0 yet have content.
  if (S_ISREG(st.st_mode) && st.st_size > 0 && (limit <= 0 || st.st_size <= limit)) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    Result<size_t> n = ReadSome(closer.fd, path, buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    // Tested before appending, so out never exceeds the limit. A file of exactly limit bytes
    // passes; one byte more fails.
    if (limit > 0 && static_cast<int64_t>(out.size() + *n) > limit) {
      return Fail(Errorf("read %s: file is larger than the limit of %d bytes", path, limit));
    }
    out.append(buf, *n);
  }
  return out;
}

const Reader& Disk() {
  // Never deleted, so the reference stays usable even while static objects are destroyed at exit.
  static const DiskReader* disk = new DiskReader();
  return *disk;
}

Result<std::string> MemoryReader::ReadFile(const std::string& path,
                                           const ReadOptions& options) const {
  auto it = files_.find(path);
  if (it == files_.end()) return Fail(Errorf("open %s: %s", path, ErrnoText(ENOENT)));
  if (options.max_bytes > 0 && static_cast<int64_t>(it->second.size()) > options.max_bytes) {
    return Fail(
        Errorf("read %s: file is larger than the limit of %d bytes", path, options.max_bytes));
  }
  return it->second;
}

Result<std::unique_ptr<Stream>> MemoryReader::Open(const std::string& path,
                                                   const ReadOptions&) const {
  auto it = files_.find(path);
  if (it == files_.end()) return Fail(Errorf("open %s: %s", path, ErrnoText(ENOENT)));
  // The stream views the string inside files_, so this reader must outlive it and the entry must
  // not be replaced meanwhile.
  return std::unique_ptr<Stream>(std::make_unique<StringStream>(it->second));
}

bool MemoryReader::IsNonEmptyRegularFile(const std::string& path) const {
  auto it = files_.find(path);
  return it != files_.end() && !it->second.empty();
}

}  // namespace fen::files
