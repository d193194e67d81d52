// The two files a checkpoint archive adds to the engine's checkpoint directory: the archive
// metadata "checkpoint-zip.json" and the scenario text "config.yaml". The engine's own files
// (store, scheduling state, retired Parquet) are written by runtime::WriteCheckpoint.
//
// Everything runs on the caller's thread; nothing is cached.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace fen::checkpoint {

inline constexpr int64_t kZipFormatVersion = 1;
inline constexpr const char* kZipMetaFile = "checkpoint-zip.json";
inline constexpr const char* kZipConfigFile = "config.yaml";

// The content of "checkpoint-zip.json". Only ZipFormatVersion is checked on reading; the
// other values are informative.
struct CheckpointZipMeta {
  int64_t ZipFormatVersion = 0;
  std::string ScenarioName;
  std::string ConfigFingerprint;
  int64_t Turn = 0;
  std::string ConfigFile;
  friend bool operator==(const CheckpointZipMeta&, const CheckpointZipMeta&) = default;
};

// A metadata file of a version this reader does not know.
struct CheckpointZipFormatMismatchError {
  int64_t Want = 0;
  int64_t Got = 0;
  std::string Error() const;
};

// The JSON text: keys in field order, two-space indent, "<>&" escaped, no final newline.
[[nodiscard]] Result<std::string> EncodeCheckpointZipMeta(const CheckpointZipMeta& meta);
// Unknown keys are ignored, missing ones leave zero; a wrongly typed value fails.
[[nodiscard]] Result<CheckpointZipMeta> DecodeCheckpointZipMeta(std::string_view text);

// Writes dir/checkpoint-zip.json (0644, created or truncated).
[[nodiscard]] Status WriteCheckpointZipMeta(const std::string& dir, const CheckpointZipMeta& meta);
// Reads dir/checkpoint-zip.json; a version other than 1 fails with a wrapped
// CheckpointZipFormatMismatchError.
[[nodiscard]] Result<CheckpointZipMeta> ReadCheckpointZipMeta(const std::string& dir);
// Writes the YAML bytes unchanged to dir/config.yaml (0644, created or truncated).
[[nodiscard]] Status WriteCheckpointZipConfig(const std::string& dir, std::string_view yaml);

}  // namespace fen::checkpoint
