// The compile-time checks of the seed files that seed-root entity types declare: a missing,
// unreadable or malformed file, or a header column that seeding would ignore, is reported
// with the other findings instead of surfacing only in the log of a later run.
//
//   issue::IssueList found = seed::ValidateSeeds(*cfg, source);   // L2a / L2b warnings
//
// A seed file is read only when it is a regular, non-empty file whose load_file stays inside
// the scenario directory: devices and pipes are never opened (they could block every
// compile), and a load_file that is rooted or climbs out of the directory is refused.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/compile/issue/issue.h"
#include "core/engine/compile/load/loadconfig.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/files/files.h"

namespace fen::seed {

// L2a reasons.
inline constexpr std::string_view kNoReadableSeedFile = "no readable seed file";
inline constexpr std::string_view kNotCSV = "could not be parsed as CSV";
inline constexpr std::string_view kNoDataRows = "has a header but no data rows";
inline constexpr std::string_view kNotLocal =
    "load_file must be a relative path inside the scenario directory";

// The seed file of a load file: the scenario directory joined with it, and whether it can be
// read: both texts non-empty, the load file local to the directory (paths::IsLocal), and the
// path an existing, non-empty regular file that no symbolic link takes out of the directory
// (files::ResolveLocalFile, as for catalogs). Unlike a catalog it may be of any size: it is
// read record by record.
struct SeedFile {
  std::string Path;
  bool Valid = false;
};
SeedFile ValidSeedFile(std::string_view loadFile, std::string_view dir,
                       const files::Reader& reader = files::Disk());

// The header row of a seed file and the number of data rows after it, read with the seed
// file's CSV rules (every record as wide as the header). The whole file is read, so a bad
// later row is found, but record by record: memory stays within one 64 KiB piece and the
// longest record, whatever the file's size. An open failure comes back as the system's
// "open PATH: ..." text (a file that is not regular: "open PATH: not a regular file"), a
// reading failure as "reading CSV: %w". An empty file: no header, 0 rows.
struct SeedHeader {
  std::vector<std::string> Header;
  int64_t Rows = 0;
};
Result<SeedHeader> seedReadHeader(const std::string& path,
                                  const files::Reader& reader = files::Disk());

// Whether seeding knows a header column of entity type sm: "StateMachine", "current_state",
// "state", a reference slot name, a slot name followed by "_id", or a field name.
bool seedKnownColumn(std::string_view header, const model::StateMachine& sm);

// For each seed type of the plan, in order, that declares a load file: one L2a issue when
// the file is unusable (refused, missing, empty, unreadable as CSV, no data rows), else one
// L2b issue per unknown header column. Stage validation, no path, no position. Never fails.
issue::IssueList ValidateSeeds(const model::Config& cfg, const load::ConfigSource& source,
                               const files::Reader& reader = files::Disk());

}  // namespace fen::seed
