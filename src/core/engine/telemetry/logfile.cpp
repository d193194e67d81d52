/*
 * Gives the telemetry logs their file and text primitives: making directories, writing to
 * descriptors, and forming JSON strings and numbers. A failed system call becomes an error naming
 * the operation, the path and the cause. Descriptors are plain ints that the caller owns, except
 * in the join, which opens and closes its own. The join copies the partition files in index order
 * into one combined file and deletes them only once that file has closed without error.
 */
#include "core/engine/telemetry/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <vector>

#include "core/engine/telemetry/eventlog.h"
#include "platform/files/files.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::telemetry {

namespace {
// Null means the real close alone decides the result. There is no lock, so set the hook before
// another thread can reach CloseCombined.
int (*g_close_hook)(int) = nullptr;
}  // namespace

namespace telemetry_internal {
void SetCombinedCloseHook(int (*hook)(int fd)) { g_close_hook = hook; }
}  // namespace telemetry_internal

namespace logfile {

namespace {

Error SysError(std::string_view op, std::string_view path, int err) {
  return NewError(Sprintf("%s %s: %s", op, path, files::ErrnoText(err)));
}

}  // namespace

// Returns 0 or an errno value, not -1. A hook supplies the result but the descriptor is still
// closed here, so the hook must not close fd itself.
int CloseCombined(int fd) {
  if (g_close_hook != nullptr) {
    const int err = g_close_hook(fd);
    ::close(fd);
    return err;
  }
  return ::close(fd) == 0 ? 0 : errno;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

Status MakeDirAll(std::string_view dir) {
  if (dir.empty()) return Ok();
  std::string path(dir);
  struct stat sb;
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return Ok();
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  // Each missing prefix in turn, from the top.
  for (size_t i = 1; i <= path.size(); ++i) {
    // For "a/b" the prefixes are "a" at i = 1 and "a/b" at i = 3, the end of the string.
    if (i < path.size() && path[i] != '/') continue;
    std::string prefix = path.substr(0, i);
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    // A plain file of that name also gives EEXIST, so stat decides. It can overwrite errno, hence
    // the copy in err.
    if (err == EEXIST && ::stat(prefix.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode)) continue;
    return Fail(SysError("mkdir", prefix, err));
  }
  return Ok();
}

Result<int> OpenAppend(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("open", path, errno));
  return fd;
}

Status WriteAll(int fd, std::string_view data, std::string_view path) {
  if (fd < 0) return Fail(SysError("write", path, EBADF));
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("write", path, errno));
    }
    // After a short write the loop goes on with the rest: if 4 of 10 bytes were taken, the next
    // call gets the last 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status CloseFile(int fd, std::string_view path) {
  if (::close(fd) != 0) return Fail(SysError("close", path, errno));
  return Ok();
}

void AppendString(std::string* out, std::string_view s) {
  json::AppendQuotedString(out, s, /*escape_html=*/false);
}

void AppendInt(std::string* out, int64_t v) {
  // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room. It writes no terminator, so the append stops at r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

void AppendUint(std::string* out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out->append(buf, r.ptr);
}

bool AppendFloat(std::string* out, double v) {
  if (!std::isfinite(v)) return false;
  const double abs = std::fabs(v);
  // Zero stays in plain form: 0.000001 is still 'f', while 0.0000001 and 1e21 switch to 'e'.
  const char fmt = abs != 0 && (abs < 1e-6 || abs >= 1e21) ? 'e' : 'f';
  const size_t start = out->size();
  fen::AppendFloat(out, v, fmt, -1, 64);
  if (fmt == 'e') {
    // "e-07" is written "e-7".
    const size_t n = out->size();
    // The length test keeps the check inside this number, since out may already hold other text. A
    // two-digit exponent such as "e-10" has no leading zero and stays as it is.
    if (n - start >= 4 && (*out)[n - 4] == 'e' && (*out)[n - 3] == '-' && (*out)[n - 2] == '0') {
      (*out)[n - 2] = (*out)[n - 1];
      out->pop_back();
    }
  }
  return true;
}

Status Concatenate(std::string_view dir, std::string_view combinedName, int64_t partitions,
                   std::string (*partName)(int64_t), std::string_view kind) {
  const std::string combined = JoinPath(dir, combinedName);
  const int out = ::open(combined.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0) {
    return Fail(Errorf("creating %s: %w", combinedName, SysError("open", combined, errno)));
  }
  std::vector<char> buf(256 * 1024);
  for (int64_t p = 0; p < partitions; ++p) {
    const std::string part = JoinPath(dir, partName(p));
    const int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      // The error is built before close, which could overwrite errno.
      const Error err = SysError("open", part, errno);
      ::close(out);
      return Fail(Errorf("opening partition %d %s log: %w", p, kind, err));
    }
    Error copyErr;
    for (;;) {
      const ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        copyErr = SysError("read", part, errno);
        break;
      }
      if (n == 0) break;
      if (Status st = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)),
                               combined);
          !st) {
        copyErr = st.error();
        break;
      }
    }
    ::close(in);
    if (!copyErr.IsNil()) {
      ::close(out);
      return Fail(Errorf("copying partition %d %s log: %w", p, kind, copyErr));
    }
  }
  // The combined file must be whole before the parts go: a failed close keeps them.
  if (const int err = CloseCombined(out); err != 0) {
    return Fail(Errorf("closing %s: %w", combinedName, SysError("close", combined, err)));
  }
  // Removal is a second pass, so a failure while copying any partition leaves every part file in
  // place.
  for (int64_t p = 0; p < partitions; ++p) {
    const std::string part = JoinPath(dir, partName(p));
    if (::unlink(part.c_str()) != 0) {
      return Fail(Errorf("removing partition %d %s log: %w", p, kind,
                         SysError("remove", part, errno)));
    }
  }
  return Ok();
}

}  // namespace logfile
}  // namespace fen::telemetry
