#include "platform/files/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/text/text.h"

namespace fen::files {

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Result<std::string> ReadFile(const std::string& path, const ReadOptions& options) {
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a writer.
  const int flags = O_RDONLY | O_CLOEXEC | (options.regular_only ? O_NONBLOCK | O_NOCTTY : 0);
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Errorf("open %s: %s", path, ErrnoText(errno)));
  const bool regular = S_ISREG(st.st_mode);
  if (options.regular_only) {
    if (!regular) return Fail(Errorf("open %s: not a regular file", path));
    // Reads of a regular file never block; back to ordinary reads.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  }
  const int64_t limit = options.max_bytes;
  std::string out;
  if (regular && st.st_size > 0 && (limit <= 0 || st.st_size <= limit)) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("read %s: %s", path, ErrnoText(errno)));
    }
    if (n == 0) break;
    if (limit > 0 && static_cast<int64_t>(out.size()) + n > limit) {
      return Fail(Errorf("read %s: file is larger than the limit of %d bytes", path, limit));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace fen::files
