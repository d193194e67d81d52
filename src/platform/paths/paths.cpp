/*
 * Works on path text alone. Clean does the main work: it rebuilds a path element by element, and
 * Join, Dir and IsLocal pass their results through it. It splits at "/" only, so IsLocal turns
 * backslashes into slashes before calling it. IsLocal and IsSafeSegment share the device name
 * test, which strips a name down to its base and compares it without regard to ASCII case.
 */
#include "platform/paths/paths.h"

namespace fen::paths {

namespace {

bool IsSlash(char c) { return c == '/' || c == '\\'; }

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Upper(a[i]) != Upper(b[i])) return false;
  }
  return true;
}

// Expects a name already cut by IsReservedName. "COM10" does not match, as its rest is two
// characters long.
bool IsReservedBaseName(std::string_view name) {
  if (name.size() == 3) {
    for (std::string_view dev : {"CON", "PRN", "AUX", "NUL"}) {
      if (EqualFoldAscii(name, dev)) return true;
    }
    return false;
  }
  if (name.size() >= 4 &&
      (EqualFoldAscii(name.substr(0, 3), "COM") || EqualFoldAscii(name.substr(0, 3), "LPT"))) {
    std::string_view rest = name.substr(3);
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // Windows counts the superscript digits one, two and three as port numbers too.
    return rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3";
  }
  return EqualFoldAscii(name, "CONIN$") || EqualFoldAscii(name, "CONOUT$");
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] can no longer be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Drops the last element with its slash: for "/a/b/.." out goes from "/a/b" to "/a".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A leading ".." has nothing to cancel, so it is kept and protected; otherwise the second
        // ".." in "../.." would remove the first.
        dotdot = out.size();
      }
    } else {
      // A rooted path already has its slash in out, so the first element adds none.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

namespace {
template <class S>
std::string JoinElems(std::span<const S> elems) {
  for (size_t i = 0; i < elems.size(); ++i) {
    // Leading empty elements must go, or {"", "a"} would become the rooted "/a". Later ones only
    // leave a double slash, which Clean collapses.
    if (elems[i].empty()) continue;
    std::string joined;
    for (size_t j = i; j < elems.size(); ++j) {
      if (j > i) joined.push_back('/');
      joined += elems[j];
    }
    return Clean(joined);
  }
  return "";
}
}  // namespace

std::string Join(std::span<const std::string_view> elems) { return JoinElems(elems); }
std::string Join(std::span<const std::string> elems) { return JoinElems(elems); }

std::string Dir(std::string_view path) {
  size_t end = path.rfind('/');
  // The slash stays on, so "/a" gives "/" and not an empty text.
  return Clean(end == std::string_view::npos ? std::string_view() : path.substr(0, end + 1));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path = path.substr(slash + 1);
  if (path.empty()) return "/";
  return std::string(path);
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool IsReservedName(std::string_view name) {
  // A device name may be followed by anything after a dot or a colon.
  std::string_view base = name;
  // Cut before trimming, so that "nul .txt" is reduced to "nul " and then "nul".
  size_t cut = base.find_first_of(".:");
  if (cut != std::string_view::npos) base = base.substr(0, cut);
  // Trailing spaces are ignored.
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  return IsReservedBaseName(base);
}

bool IsLocal(std::string_view path) {
  if (path.empty() || IsSlash(path[0])) return false;
  if (path.find(':') != std::string_view::npos) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  bool has_dots = false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = start;
    while (end < path.size() && !IsSlash(path[end])) ++end;
    std::string_view part = path.substr(start, end - start);
    if (part == "." || part == "..") has_dots = true;
    if (IsReservedName(part)) return false;
    start = end + 1;
  }
  // Without "." or ".." elements the path cannot climb, so cleaning is not needed.
  if (!has_dots) return true;
  std::string slashed(path);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string cleaned = Clean(slashed);
  // "a/../../b" cleans to "../b" and is refused, while a name such as "..x" passes.
  return !(cleaned == ".." || cleaned.starts_with("../"));
}

bool IsSafeSegment(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The explicit length of 4 keeps the NUL in the set; a plain C string would end before it.
  if (text.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) return false;
  return !IsReservedName(text);
}

}  // namespace fen::paths
