/*
 * Converts the archive metadata to JSON and back, and places it and the scenario YAML in a
 * checkpoint directory. Writing encodes first and touches the disk only when that succeeded;
 * reading loads the file, decodes it and then compares the version. The decoder itself accepts any
 * version number, so ReadCheckpointZipMeta is where a foreign format is refused, and code that
 * calls the decoder directly gets no such check. Each step wraps its failure in its own words, so
 * the message tells reading, decoding and version trouble apart.
 */
#include "core/engine/checkpoint/zipmeta.h"

#include "core/engine/store/checkpoint/osfile.h"
#include "platform/files/files.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"

namespace fen::checkpoint {

namespace osfile = store::checkpoint::osfile;

std::string CheckpointZipFormatMismatchError::Error() const {
  return Sprintf("checkpoint zip format version %d is not supported by this reader (want %d)",
                 Got, Want);
}

Result<std::string> EncodeCheckpointZipMeta(const CheckpointZipMeta& meta) {
  std::string out;
  json::Writer w(&out, json::WriteOptions{.escape_html = true, .prefix = "", .indent = "  "});
  w.BeginObject();
  w.Key("zip_format_version").Int(meta.ZipFormatVersion);
  w.Key("scenario_name").String(meta.ScenarioName);
  w.Key("config_fingerprint").String(meta.ConfigFingerprint);
  w.Key("turn").Int(meta.Turn);
  w.Key("config_file").String(meta.ConfigFile);
  w.EndObject();
  // The writer keeps its error until asked, so one check after the last call covers all the keys,
  // and a partly written text is dropped.
  if (Status st = w.status(); !st) return Fail(st.error());
  return out;
}

namespace {

// Messages name a field CheckpointZipMeta.FIELD.
std::string fieldName(std::string_view field) { return "CheckpointZipMeta." + std::string(field); }

Status getInt(const json::Value& v, std::string_view field, int64_t& out) {
  return json::GetInt(v, fieldName(field), out);
}

Status getString(const json::Value& v, std::string_view field, std::string& out) {
  return json::GetString(v, fieldName(field), out);
}

}  // namespace

Result<CheckpointZipMeta> DecodeCheckpointZipMeta(std::string_view text) {
  auto root = json::Parse(text);
  if (!root) return Fail(root.error());
  CheckpointZipMeta m;
  // A bare null decodes without error to a zero value; ReadCheckpointZipMeta then refuses it,
  // because version 0 is not 1.
  if (root->IsNull()) return m;
  if (root->kind != json::Value::Kind::kObject) {
    return Fail(json::UnmarshalTypeError(*root, fieldName(""), "checkpoint.CheckpointZipMeta"));
  }
  for (const auto& [k, x] : root->members) {
    // Starts as Ok so that a key matching no branch below passes through untouched.
    Status st = Ok();
    if (k == "zip_format_version") {
      st = getInt(x, "zip_format_version", m.ZipFormatVersion);
    } else if (k == "scenario_name") {
      st = getString(x, "scenario_name", m.ScenarioName);
    } else if (k == "config_fingerprint") {
      st = getString(x, "config_fingerprint", m.ConfigFingerprint);
    } else if (k == "turn") {
      st = getInt(x, "turn", m.Turn);
    } else if (k == "config_file") {
      st = getString(x, "config_file", m.ConfigFile);
    }
    if (!st) return Fail(st.error());
  }
  return m;
}

Status WriteCheckpointZipMeta(const std::string& dir, const CheckpointZipMeta& meta) {
  auto text = EncodeCheckpointZipMeta(meta);
  if (!text) return Fail(Errorf("marshaling checkpoint zip meta: %w", text.error()));
  const std::string path = paths::Join(dir, kZipMetaFile);
  if (Status st = osfile::WriteFile(path, *text, 0644); !st) {
    return Fail(Errorf("writing checkpoint zip meta %q: %w", path, st.error()));
  }
  return Ok();
}

Result<CheckpointZipMeta> ReadCheckpointZipMeta(const std::string& dir) {
  const std::string path = paths::Join(dir, kZipMetaFile);
  // The file is loaded whole, so its size is capped at 1 << 20 = 1048576 bytes.
  auto text = files::ReadFile(path, files::ReadOptions{.max_bytes = 1 << 20, .regular_only = true});
  if (!text) return Fail(Errorf("reading checkpoint zip meta %q: %w", path, text.error()));
  auto meta = DecodeCheckpointZipMeta(*text);
  if (!meta) return Fail(Errorf("decoding checkpoint zip meta %q: %w", path, meta.error()));
  if (meta->ZipFormatVersion != kZipFormatVersion) {
    // The braces fill Want first and Got second, while the message prints Got first. Error::Typed
    // keeps the struct itself in the chain, so As can still find it beneath the text with the
    // path.
    return Fail(Errorf("invalid checkpoint zip meta %q: %w", path,
                       Error::Typed(CheckpointZipFormatMismatchError{kZipFormatVersion,
                                                                     meta->ZipFormatVersion})));
  }
  return meta;
}

Status WriteCheckpointZipConfig(const std::string& dir, std::string_view yaml) {
  const std::string path = paths::Join(dir, kZipConfigFile);
  if (Status st = osfile::WriteFile(path, yaml, 0644); !st) {
    return Fail(Errorf("writing embedded config %q: %w", path, st.error()));
  }
  return Ok();
}

}  // namespace fen::checkpoint
