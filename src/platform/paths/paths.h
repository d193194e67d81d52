// Lexical path operations on slash-separated paths, with the results of Go's path/filepath
// on Unix, and locality tests that also apply the Windows rules (drive colons, backslashes,
// reserved device names), because scenario files travel between systems.
//
//   Join("out", "run", "experiments")   // "out/run/experiments"
//   Clean("a/../b/./c/")                // "b/c"
//   IsLocal("data/seed.csv")            // true; "../x", "/x", "C:x", "nul.txt" are not
//
// Nothing here touches the file system.
#pragma once

#include <concepts>
#include <span>
#include <string>
#include <string_view>

namespace fen::paths {

// The shortest path equal to path by purely lexical processing: repeated slashes collapse,
// "." elements vanish, an element followed by ".." cancels, ".." at the root of a rooted
// path vanishes, and a trailing slash is dropped. An empty result is ".".
std::string Clean(std::string_view path);

// Joins the elements with "/" and cleans the result. Empty elements are skipped; when all
// are empty (or there are none) the result is the empty text.
std::string Join(std::span<const std::string_view> elems);
std::string Join(std::span<const std::string> elems);
template <class... A>
requires(sizeof...(A) >= 1 && (std::convertible_to<const A&, std::string_view> && ...)) std::string
    Join(const A&... elems) {
  const std::string_view parts[] = {std::string_view(elems)...};
  return Join(std::span<const std::string_view>(parts));
}

// All but the last element, cleaned; "." when path has no slash, "/" for a rooted path
// whose only element is the last one.
std::string Dir(std::string_view path);
// The last element, trailing slashes removed; "." for an empty path, "/" for a path of
// slashes only.
std::string Base(std::string_view path);
// The suffix beginning at the final dot of the last element, or the empty text.
std::string Ext(std::string_view path);
// Whether the path begins with "/".
bool IsAbs(std::string_view path);

// Whether name, one path element, is a device name that Windows reserves: CON, PRN, AUX,
// NUL, COM1 to COM9, LPT1 to LPT9 (and COM/LPT with a superscript 1, 2 or 3), CONIN$ and
// CONOUT$, in any letter case, also when followed by an extension or a colon and with
// trailing spaces ("nul.txt", "CON ", "com1.tar.gz").
bool IsReservedName(std::string_view name);

// Whether path stays inside the directory it is resolved against, judged on the text
// alone: not empty; no NUL byte; not beginning with "/" or "\"; no ":" (so no drive
// letter); no element (split at "/" and "\") that is a reserved device name; and after
// cleaning (with "\" read as a separator) neither ".." nor beginning with "../".
bool IsLocal(std::string_view path);

// Whether text may stand as exactly one element of a path: not empty, not "." or "..",
// none of "/", "\", ":" or a NUL byte, and not a reserved device name.
bool IsSafeSegment(std::string_view text);

}  // namespace fen::paths
