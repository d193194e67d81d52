// Files that a scenario names beside itself (catalogs, seed files): where the name resolves
// under the scenario directory, and whether it may be read at all. Every reader of such a
// file goes through ResolveLocalFile, so that all of them refuse the same names.
//
//   LocalFile f = ResolveLocalFile("shop", "data/products.jsonl", kMaxLocalFileBytes);
//   if (f.Fault != LocalFault::kNone) ...   // refused: never opened
//   else ReadFile(f.Path, {.max_bytes = kMaxLocalFileBytes, .regular_only = true});
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fen::files {

// The largest file a scenario may name beside itself and that is read whole: 256 MiB.
inline constexpr int64_t kMaxLocalFileBytes = int64_t{256} << 20;
// No byte limit, for files that are read record by record (seed files).
inline constexpr int64_t kNoByteLimit = 0;

// Why a name is refused, tested in this order.
enum class LocalFault : uint8_t {
  kNone,
  kNotLocal,    // the name alone leaves the directory (paths::IsLocal)
  kOutside,     // the file it resolves to, symbolic links followed, lies outside the directory
  kNotRegular,  // a directory, FIFO, socket or device
  kTooLarge,    // more than the byte limit
};

struct LocalFile {
  std::string Path;  // the directory joined with the name (cleaned); set for every outcome
  LocalFault Fault = LocalFault::kNone;
  bool Exists = false;  // the name resolves to an existing file (links followed)
  int64_t Size = 0;     // its size in bytes when it exists
};

// Resolves name under dir and checks it without opening it; max_bytes is the size limit
// (kNoByteLimit for none). A name that does not resolve to an existing file has no fault and
// Exists false: reading it then names the system's error. Reads only file metadata;
// allocates the path texts.
LocalFile ResolveLocalFile(std::string_view dir, std::string_view name, int64_t max_bytes);

}  // namespace fen::files
