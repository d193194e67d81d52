/*
 * Decides whether a name may be read from under a directory, using path text and metadata alone.
 * The cheap test of the name comes first, then existence, then containment of the real path, then
 * file type and size; the first fault found is returned.
 */
#include "platform/files/localfile.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <memory>

#include "platform/paths/paths.h"

namespace fen::files {

namespace {

// The canonical absolute path of path (links followed), or empty when it does not resolve.
std::string realPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, so it is released with free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  return resolved != nullptr ? std::string(resolved.get()) : std::string();
}

bool within(std::string_view root, std::string_view path) {
  if (root == "/" || path == root) return true;
  // The slash test stops a sibling with the same prefix: "/a/scn2/x" is not within "/a/scn".
  return path.size() > root.size() && path.substr(0, root.size()) == root &&
         path[root.size()] == '/';
}

}  // namespace

LocalFile ResolveLocalFile(std::string_view dir, std::string_view name, int64_t max_bytes) {
  LocalFile out;
  out.Path = paths::Join(dir, name);
  if (!paths::IsLocal(name)) {
    out.Fault = LocalFault::kNotLocal;
    return out;
  }
  struct stat st;
  if (::stat(out.Path.c_str(), &st) != 0) return out;
  out.Exists = true;
  out.Size = static_cast<int64_t>(st.st_size);
  // Both sides are made canonical, so a linked directory compares equal to its target.
  const std::string root = realPath(dir.empty() ? std::string(".") : std::string(dir));
  const std::string target = realPath(out.Path);
  if (root.empty() || target.empty() || !within(root, target)) {
    out.Fault = LocalFault::kOutside;
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.Fault = LocalFault::kNotRegular;
    return out;
  }
  if (max_bytes > 0 && out.Size > max_bytes) out.Fault = LocalFault::kTooLarge;
  return out;
}

}  // namespace fen::files
