#include "data/filesystem/fsutil/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "platform/files/files.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"
#include "platform/zip/zip.h"

namespace fen::fsutil {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

Error SysErr(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, files::ErrnoText(err));
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept {
    Reset(o.Release());
    return *this;
  }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // close(2) of the held descriptor; the errno value on failure, 0 otherwise.
  int Close() {
    int fd = Release();
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_;
};

// Go's os.MkdirAll with mode 0755.
Status MkdirAll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysErr("mkdir", path, ENOTDIR));
  }
  std::string parent = paths::Dir(path);
  if (parent != path && parent != "." && parent != "/") {
    if (auto s = MkdirAll(parent); !s) return s;
  }
  if (::mkdir(path.c_str(), 0755) != 0) {
    int e = errno;
    if (e == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(SysErr("mkdir", path, e));
  }
  return Ok();
}

Result<std::string> Absolute(const std::string& path) {
  if (paths::IsAbs(path)) return paths::Clean(path);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(SysErr("getwd", ".", errno));
  return paths::Join(std::string(buf), path);
}

Status Walk(int dirfd, const std::string& path, const std::string& rel,
            std::vector<std::string>& out) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    int e = errno;
    ::close(dirfd);
    return Fail(SysErr("open", path, e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  int read_err = errno;
  // The walk descends in name order, as a lexical walk does.
  std::sort(names.begin(), names.end());
  Status result = Ok();
  if (read_err != 0) result = Fail(SysErr("readdirent", path, read_err));
  for (size_t i = 0; result && i < names.size(); ++i) {
    const std::string& n = names[i];
    const std::string childPath = path + "/" + n;
    const std::string childRel = rel.empty() ? n : rel + "/" + n;
    struct stat st {};
    if (::fstatat(::dirfd(d), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      result = Fail(SysErr("lstat", childPath, errno));
      break;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(::dirfd(d), n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        result = Fail(SysErr("open", childPath, errno));
        break;
      }
      result = Walk(sub, childPath, childRel, out);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(childRel);
    } else {
      result = Fail(Errorf("%q is not a regular file (%s)", childPath, FileModeString(st.st_mode)));
    }
  }
  ::closedir(d);
  return result;
}

Status WriteZipEntry(zip::Writer& w, const std::string& srcDir, const std::string& name,
                     std::string& buf) {
  const std::string path = srcDir + "/" + name;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Errorf("zip: opening entry %q: %w", name, SysErr("open", path, errno)));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return Fail(Errorf("zip: opening entry %q: %w", name, SysErr("stat", path, errno)));
  }
  if (auto s = w.CreateHeader({name, zip::kDeflate}, static_cast<uint64_t>(st.st_size)); !s) {
    return Fail(Errorf("zip: creating entry %q: %w", name, s.error()));
  }
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("zip: writing entry %q: %w", name, SysErr("read", path, errno)));
    }
    if (n == 0) break;
    if (auto s = w.Write(std::string_view(buf.data(), static_cast<size_t>(n))); !s) {
      return Fail(Errorf("zip: writing entry %q: %w", name, s.error()));
    }
  }
  if (int e = fd.Close(); e != 0) {
    return Fail(Errorf("zip: closing entry %q: %w", name, SysErr("close", path, e)));
  }
  return Ok();
}

// Opens (creating when missing) each directory of comps below dirfd, never through a link.
// linked: set when a component is a symbolic link.
Result<Fd> OpenDirs(int root, const std::vector<std::string>& comps, size_t count,
                    const std::string& absDest, bool& linked) {
  Fd cur(::dup(root));
  std::string path = absDest;
  for (size_t i = 0; i < count; ++i) {
    const std::string& c = comps[i];
    path += "/" + c;
    if (::mkdirat(cur.get(), c.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(SysErr("mkdir", path, errno));
    }
    int next = ::openat(cur.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      int e = errno;
      struct stat st {};
      if (::fstatat(cur.get(), c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        linked = true;
        return Fail(NewError("symbolic link"));
      }
      return Fail(SysErr("mkdir", path, e == ENOTDIR ? ENOTDIR : e));
    }
    cur.Reset(next);
  }
  return cur;
}

std::vector<std::string> Components(const std::string& target, const std::string& absDest) {
  std::vector<std::string> comps;
  if (target.size() <= absDest.size()) return comps;
  std::string_view rest = std::string_view(target).substr(absDest == "/" ? 1 : absDest.size() + 1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    comps.emplace_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return comps;
}

Error LinkRefusal(const std::string& name) {
  return Errorf("unzip: refusing entry %q that passes through a symbolic link", name);
}

Status ExtractZipEntry(zip::Reader& r, size_t i, int destFd, const std::string& absDest,
                       const std::string& target, std::string& buf) {
  const zip::Entry& e = r.Entries()[i];
  const std::vector<std::string> comps = Components(target, absDest);
  bool linked = false;
  if (e.IsDir()) {
    auto d = OpenDirs(destFd, comps, comps.size(), absDest, linked);
    if (linked) return Fail(LinkRefusal(e.Name));
    if (!d) return Fail(Errorf("unzip: creating dir %q: %w", e.Name, d.error()));
    return Ok();
  }
  const size_t parents = comps.empty() ? 0 : comps.size() - 1;
  auto parent = OpenDirs(destFd, comps, parents, absDest, linked);
  if (linked) return Fail(LinkRefusal(e.Name));
  if (!parent) return Fail(Errorf("unzip: creating parent for %q: %w", e.Name, parent.error()));
  auto data = r.OpenEntry(i);
  if (!data) return Fail(Errorf("unzip: opening entry %q: %w", e.Name, data.error()));
  const std::string base = comps.empty() ? "." : comps.back();
  Fd out(::openat(parent->get(), base.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (out.get() < 0) {
    int err = errno;
    struct stat st {};
    if (::fstatat(parent->get(), base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      return Fail(LinkRefusal(e.Name));
    }
    return Fail(Errorf("unzip: creating %q: %w", e.Name, SysErr("open", target, err)));
  }
  for (;;) {
    auto n = (*data)->Read(buf);
    if (!n) return Fail(Errorf("unzip: extracting %q: %w", e.Name, n.error()));
    if (*n == 0) break;
    size_t done = 0;
    while (done < *n) {
      ssize_t w = ::write(out.get(), buf.data() + done, *n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("unzip: extracting %q: %w", e.Name, SysErr("write", target, errno)));
      }
      done += static_cast<size_t>(w);
    }
  }
  if (int err = out.Close(); err != 0) {
    return Fail(Errorf("unzip: closing %q: %w", e.Name, SysErr("close", target, err)));
  }
  return Ok();
}

}  // namespace

std::string FileModeString(uint32_t m) {
  std::string s;
  const auto kind = m & S_IFMT;
  if (kind == S_IFDIR) s += 'd';
  if (kind == S_IFLNK) s += 'L';
  if (kind == S_IFBLK || kind == S_IFCHR) s += 'D';
  if (kind == S_IFIFO) s += 'p';
  if (kind == S_IFSOCK) s += 'S';
  if (m & S_ISUID) s += 'u';
  if (m & S_ISGID) s += 'g';
  if (kind == S_IFCHR) s += 'c';
  if (m & S_ISVTX) s += 't';
  if (s.empty()) s += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (m & (1u << (8 - i))) ? rwx[i] : '-';
  return s;
}

Result<uint64_t> FreeSpace(const std::string& dir) {
  std::string at = dir.empty() ? "." : dir;
  for (;;) {
    struct statvfs v {};
    if (::statvfs(at.c_str(), &v) == 0) {
      return static_cast<uint64_t>(v.f_bavail) * static_cast<uint64_t>(v.f_frsize);
    }
    if (errno != ENOENT) return Fail(SysErr("statfs", at, errno));
    std::string up = paths::Dir(at);
    if (up == at) return Fail(SysErr("statfs", at, ENOENT));
    at = up;
  }
}

namespace fsutil_internal {

Result<std::vector<std::string>> collectRegularFiles(const std::string& srcDir) {
  std::vector<std::string> out;
  Status st = [&]() -> Status {
    struct stat s {};
    if (::lstat(srcDir.c_str(), &s) != 0) return Fail(SysErr("lstat", srcDir, errno));
    if (!S_ISDIR(s.st_mode)) {
      if (S_ISREG(s.st_mode)) {
        out.push_back(paths::Base(srcDir));
        return Ok();
      }
      return Fail(Errorf("%q is not a regular file (%s)", srcDir, FileModeString(s.st_mode)));
    }
    int fd = ::open(srcDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(SysErr("open", srcDir, errno));
    return Walk(fd, srcDir, "", out);
  }();
  if (!st) return Fail(Errorf("walking %q: %w", srcDir, st.error()));
  return out;
}

Result<std::string> zipEntryTarget(const std::string& name, const std::string& absDest) {
  if (name.empty()) return Fail(NewError("unzip: refusing empty entry name"));
  if (paths::IsAbs(name)) return Fail(Errorf("unzip: refusing absolute entry path %q", name));
  std::string target = paths::Join(absDest, name);
  const std::string prefix = absDest == "/" ? "/" : absDest + "/";
  if (target != absDest && target.compare(0, prefix.size(), prefix) != 0) {
    return Fail(Errorf("unzip: refusing entry %q that escapes the destination", name));
  }
  return target;
}

}  // namespace fsutil_internal

Status ZipDir(const std::string& srcDir, const std::string& archivePath) {
  auto names = fsutil_internal::collectRegularFiles(srcDir);
  if (!names) return Fail(Errorf("zip: %w", names.error()));
  std::sort(names->begin(), names->end());
  if (auto s = MkdirAll(paths::Dir(archivePath)); !s) {
    return Fail(Errorf("zip: creating parent of %q: %w", archivePath, s.error()));
  }
  Fd fd(::open(archivePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (fd.get() < 0) {
    return Fail(Errorf("zip: creating %q: %w", archivePath, SysErr("open", archivePath, errno)));
  }
  Status result = Ok();
  {
    zip::Writer w(fd.get());
    std::string buf(kCopyBuffer, '\0');
    for (const std::string& name : *names) {
      result = WriteZipEntry(w, srcDir, name, buf);
      if (!result) break;
    }
    if (result) {
      if (auto s = w.Close(); !s) {
        result = Fail(Errorf("zip: finalising %q: %w", archivePath, s.error()));
      }
    } else {
      (void)w.Close();
    }
  }
  if (int e = fd.Close(); e != 0 && result) {
    result = Fail(Errorf("zip: closing %q: %w", archivePath, SysErr("close", archivePath, e)));
  }
  return result;
}

Status UnzipToDir(const std::string& archivePath, const std::string& destDir) {
  return UnzipToDir(archivePath, destDir, UnzipOptions{});
}

Status UnzipToDir(const std::string& archivePath, const std::string& destDir,
                  const UnzipOptions& options) {
  auto r = zip::Reader::OpenFile(archivePath);
  if (!r) return Fail(Errorf("unzip: opening %q: %w", archivePath, r.error()));
  auto abs = Absolute(destDir);
  if (!abs) return Fail(Errorf("unzip: resolving %q: %w", destDir, abs.error()));
  const std::string& absDest = *abs;

  // The whole central directory is judged before anything is created.
  const auto& entries = (*r)->Entries();
  std::vector<std::string> targets;
  targets.reserve(entries.size());
  std::set<std::string, std::less<>> seen;
  uint64_t need = 0;
  for (const zip::Entry& e : entries) {
    if (e.Name.find('\0') != std::string::npos) {
      return Fail(Errorf("unzip: refusing entry %q with a NUL byte", e.Name));
    }
    auto t = fsutil_internal::zipEntryTarget(e.Name, absDest);
    if (!t) return Fail(t.error());
    if (!seen.insert(*t).second) return Fail(Errorf("unzip: refusing duplicate entry %q", e.Name));
    need = e.UncompressedSize > UINT64_MAX - need ? UINT64_MAX : need + e.UncompressedSize;
    targets.push_back(std::move(*t));
  }
  auto free = options.FreeSpace ? options.FreeSpace(absDest) : FreeSpace(absDest);
  if (!free) return Fail(Errorf("unzip: %w", free.error()));
  if (need > *free) {
    return Fail(Errorf("unzip: %q needs %d bytes, %q has %d free", archivePath, need, destDir, *free));
  }

  if (auto s = MkdirAll(absDest); !s) return Fail(Errorf("unzip: creating %q: %w", destDir, s.error()));
  Fd dest(::open(absDest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dest.get() < 0) {
    return Fail(Errorf("unzip: creating %q: %w", destDir, SysErr("open", absDest, errno)));
  }
  std::string buf(kCopyBuffer, '\0');
  for (size_t i = 0; i < entries.size(); ++i) {
    if (auto s = ExtractZipEntry(**r, i, dest.get(), absDest, targets[i], buf); !s) return s;
  }
  return Ok();
}

}  // namespace fen::fsutil
