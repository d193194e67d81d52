/*
 * Wraps the POSIX calls that make directories and create, write, close and remove files, turning a
 * failed call into an error value. SysErr words those errors from an operation, a path and an
 * errno. A descriptor returned by Create belongs to the caller, who ends it with Close.
 */
#include "core/engine/store/checkpoint/osfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/files/files.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"

namespace fen::store::checkpoint::osfile {
namespace {
Error SysErr(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, files::ErrnoText(err));
}
}  // namespace

// Missing parents are made first by recursion. With only a present, a/b/c makes a/b and then
// a/b/c.
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysErr("mkdir", dir, ENOTDIR));
  }
  const std::string parent = paths::Dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent); !s) return s;
  }
  if (::mkdir(dir.c_str(), 0755) != 0) {
    const int e = errno;
    // Another process may have made dir since the first stat, so EEXIST is success when a
    // directory is there.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysErr("mkdir", dir, e));
  }
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view text, int mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  size_t done = 0;
  // write may take fewer bytes than asked, so each pass resumes at done.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Fail(SysErr("write", path, e));
    }
    done += static_cast<size_t>(n);
  }
  return Close(fd, path);
}

Result<int> Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysErr("open", path, errno));
  return fd;
}

Status Close(int fd, const std::string& path) {
  if (::close(fd) != 0) return Fail(SysErr("close", path, errno));
  return Ok();
}

Status RemoveIfExists(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(SysErr("remove", path, errno));
  return Ok();
}

}  // namespace fen::store::checkpoint::osfile
