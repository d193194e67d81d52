// The index of an entity-store checkpoint directory, "manifest.json": the format version,
// the scenario's fingerprints, the layout (flat or segmented) and one entry per entity type
// with its counts and, segmented, its per-segment state. Written last, read first; the same
// validation runs before writing and after reading.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::store::checkpoint {

using Layout = std::string;
inline const Layout kLayoutFlat = "flat";
inline const Layout kLayoutSegmented = "segmented";

inline constexpr int64_t kFormatVersion = 4;
inline constexpr const char* kManifestFile = "manifest.json";

struct SegmentMeta {
  int64_t PassiveCount = 0;
  bool Frozen = false;
  bool Dropped = false;
  friend bool operator==(const SegmentMeta&, const SegmentMeta&) = default;
};

struct MachineManifest {
  std::string Name;
  int64_t ActiveCount = 0;
  int64_t TotalCount = 0;
  int64_t NextID = 0;
  int64_t SegShift = 0;
  std::vector<SegmentMeta> Segments;
  friend bool operator==(const MachineManifest&, const MachineManifest&) = default;
};

struct CheckpointManifest {
  int64_t FormatVersion = 0;
  std::string ConfigFingerprint;
  model::NameMap<std::string> CatalogFingerprints;
  checkpoint::Layout Layout;
  std::vector<MachineManifest> Machines;

  // The first rule the manifest breaks, or none. Changes nothing.
  [[nodiscard]] Status Validate() const;
  // None when want is not empty and equals the manifest's fingerprint; else a
  // FingerprintMismatchError.
  [[nodiscard]] Status VerifyFingerprint(const std::string& want) const;
  // None when both maps hold the same catalogs with the same fingerprints; else one error
  // listing every difference.
  [[nodiscard]] Status VerifyCatalogFingerprints(const model::NameMap<std::string>& scenario) const;

  friend bool operator==(const CheckpointManifest&, const CheckpointManifest&) = default;
};

struct FormatVersionMismatchError {
  int64_t Want = 0;
  int64_t Got = 0;
  std::string Error() const;
};
struct FingerprintMismatchError {
  std::string Want;
  std::string Got;
  std::string Error() const;
};
struct LayoutMismatchError {
  Layout Want;
  Layout Got;
  std::string Error() const;
};
struct SegShiftMismatchError {
  std::string Machine;
  int64_t Want = 0;
  int64_t Got = 0;
  std::string Error() const;
};

// The manifest's JSON text: two-space indent, keys in field order, empty optional keys left
// out, no trailing line break.
[[nodiscard]] Result<std::string> EncodeManifest(const CheckpointManifest& m);
// Decodes the JSON text (unknown keys ignored, missing ones left at zero); does not validate.
[[nodiscard]] Result<CheckpointManifest> DecodeManifest(std::string_view text);

// Validates, creates dir (0755, with parents) and writes dir/manifest.json (0644).
[[nodiscard]] Status WriteManifest(const std::string& dir, const CheckpointManifest& manifest);
// Reads, decodes and validates dir/manifest.json.
[[nodiscard]] Result<CheckpointManifest> ReadManifest(const std::string& dir);

}  // namespace fen::store::checkpoint
