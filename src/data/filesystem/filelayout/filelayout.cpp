/*
 * Computes the paths of an experiment's files by joining checked identifiers below a root, and
 * forms the names used in them. Each directory function builds on its parent's, and an empty
 * result is passed down, so one bad identifier empties every path below it. The root itself is not
 * checked.
 */
#include "data/filesystem/filelayout/filelayout.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "platform/paths/paths.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace fen::filelayout {

// "." and both separators are refused here, the backslash on every platform; the other exclusions
// rest on paths::IsLocal.
bool localSegment(std::string_view text) {
  if (text == ".") return false;
  if (text.find_first_of("/\\") != std::string_view::npos) return false;
  return paths::IsLocal(text);
}

Dir ScenarioDir(std::string_view root, std::string_view scenario_id) {
  if (!localSegment(scenario_id)) return {};
  return paths::Join(root, scenario_id);
}

Dir ExperimentsDir(std::string_view root, std::string_view scenario_id) {
  Dir dir = ScenarioDir(root, scenario_id);
  if (dir.empty()) return {};
  return paths::Join(dir, "experiments");
}

Dir ExperimentDir(std::string_view root, std::string_view scenario_id,
                  std::string_view experiment_id) {
  // Both identifiers are checked before joining, so an empty parent from ExperimentsDir is never
  // combined with a valid experiment_id.
  if (!localSegment(scenario_id) || !localSegment(experiment_id)) return {};
  return paths::Join(ExperimentsDir(root, scenario_id), experiment_id);
}

Dir CheckpointsDir(std::string_view root, std::string_view scenario_id,
                   std::string_view experiment_id) {
  Dir dir = ExperimentDir(root, scenario_id, experiment_id);
  if (dir.empty()) return {};
  return paths::Join(dir, "checkpoints");
}

Dir CheckpointDir(std::string_view root, std::string_view scenario_id,
                  std::string_view experiment_id, std::string_view checkpoint_id) {
  if (!localSegment(checkpoint_id)) return {};
  Dir dir = CheckpointsDir(root, scenario_id, experiment_id);
  if (dir.empty()) return {};
  return paths::Join(dir, checkpoint_id);
}

Dir ExperimentDocumentsDir(std::string_view root, std::string_view scenario_id,
                           std::string_view experiment_id) {
  Dir dir = ExperimentDir(root, scenario_id, experiment_id);
  if (dir.empty()) return {};
  return paths::Join(dir, "documents");
}

std::string ExperimentDocumentIndexPath(std::string_view root, std::string_view scenario_id,
                                        std::string_view experiment_id) {
  Dir dir = ExperimentDocumentsDir(root, scenario_id, experiment_id);
  if (dir.empty()) return {};
  return paths::Join(dir, "index.json");
}

std::string NewID() {
  std::array<uint8_t, 6> bytes{};
  if (Status st = random::SecureBytes(bytes); !st) {
    std::string msg = Sprintf("filelayout: generating id: %v", st.error());
    std::fprintf(stderr, "%s\n", msg.c_str());
    std::fflush(stderr);
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
    // flush before it.
    std::_Exit(2);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(12, '0');
  // Each byte fills two digits, high half first: if bytes[1] is 0xa3, id[2] is 'a' and id[3] is
  // '3'.
  for (size_t i = 0; i < bytes.size(); ++i) {
    id[2 * i] = kHex[bytes[i] >> 4];
    id[2 * i + 1] = kHex[bytes[i] & 0x0f];
  }
  return id;
}

// Fixed widths make text order equal time order for four-digit years.
std::string FormatTimestamp(const timeutil::Time& t) {
  const timeutil::Civil c = t.UTC().ToCivil();
  return Sprintf("%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Within one second, names sort by turn through 9999999, since turn 42 is written as 0000042. The
// id is inserted unchecked.
std::string CheckpointSegment(const timeutil::Time& t, int64_t turn, std::string_view id) {
  return Sprintf("%s-t%07d-%s", FormatTimestamp(t), turn, id);
}

}  // namespace fen::filelayout
