// Where an experiment lives on disk, and how identifiers and time stamps in path names are
// formed. Every path is computed from the output root and the scenario, experiment and
// checkpoint identifiers; nothing is cached and nothing is created on disk.
//
//   <root>/<scenario>/experiments/<experiment>/            event.log, decision.log, tables
//   <root>/<scenario>/experiments/<experiment>/checkpoints/<checkpoint>.zip and <checkpoint>/
//   <root>/<scenario>/experiments/<experiment>/documents/index.json
//
// An identifier must be a safe path segment (see localSegment). A function whose path
// covers an unsafe identifier returns the empty text, which means "no such place": callers
// must not use it as a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/timeutil/timeutil.h"

namespace fen::filelayout {

// Text naming a directory.
using Dir = std::string;

Dir ScenarioDir(std::string_view root, std::string_view scenario_id);
Dir ExperimentsDir(std::string_view root, std::string_view scenario_id);
Dir ExperimentDir(std::string_view root, std::string_view scenario_id,
                  std::string_view experiment_id);
Dir CheckpointsDir(std::string_view root, std::string_view scenario_id,
                   std::string_view experiment_id);
Dir CheckpointDir(std::string_view root, std::string_view scenario_id,
                  std::string_view experiment_id, std::string_view checkpoint_id);
Dir ExperimentDocumentsDir(std::string_view root, std::string_view scenario_id,
                           std::string_view experiment_id);
std::string ExperimentDocumentIndexPath(std::string_view root, std::string_view scenario_id,
                                        std::string_view experiment_id);

// 12 lower-case hexadecimal digits from 6 secure random bytes. When the secure source fails
// the program stops ("filelayout: generating id: ..."); there is no weaker fallback.
std::string NewID();

// The time in UTC as "YYYYMMDD-hhmmss".
std::string FormatTimestamp(const timeutil::Time& t);

// FormatTimestamp(t) + "-t" + the turn in at least seven digits + "-" + id,
// e.g. "20240131-215959-t0000042-0a1b2c3d4e5f".
std::string CheckpointSegment(const timeutil::Time& t, int64_t turn, std::string_view id);

// Whether text may stand as exactly one path component: not empty, not "." or "..", none of
// "/", "\" and ":", and not a device name that Windows reserves (in any case, with or
// without an extension).
bool localSegment(std::string_view text);

}  // namespace fen::filelayout
