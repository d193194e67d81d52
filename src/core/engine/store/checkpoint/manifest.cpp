/*
 * Turns a checkpoint manifest into JSON and back, and decides whether one may be used.
 * WriteManifest validates, creates the directory, encodes and writes; ReadManifest reads, decodes
 * and validates, so both directions pass the same rules. Decoding only checks JSON kinds and
 * leaves absent keys at their defaults, which Validate then accepts or refuses. The two
 * fingerprint checks are separate calls that neither reading nor writing makes, so a caller has to
 * ask for them. Errors are wrapped with %w on the way out, which keeps the typed ones reachable
 * through As.
 */
#include "core/engine/store/checkpoint/manifest.h"

#include <charconv>

#include "core/engine/model/timing.h"
#include "core/engine/store/checkpoint/osfile.h"
#include "platform/files/files.h"
#include "platform/json/fields.h"
#include "platform/json/json.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"

namespace fen::store::checkpoint {

// Got is printed before Want here, the reverse of the member order. Both have the same type, so a
// swap would compile and only the message would be wrong. The other mismatch errors follow the
// same pattern.
std::string FormatVersionMismatchError::Error() const {
  return Sprintf("checkpoint format version %d is not supported by this reader (want %d)", Got,
                 Want);
}
std::string FingerprintMismatchError::Error() const {
  return Sprintf("checkpoint config fingerprint %q does not match scenario %q", Got, Want);
}
std::string LayoutMismatchError::Error() const {
  return Sprintf("checkpoint layout %q is not supported by this reader (want %q)", Got, Want);
}
std::string SegShiftMismatchError::Error() const {
  return Sprintf("checkpoint: machine %q was written with segment shift %d, store uses %d",
                 Machine, Got, Want);
}

// The checks run from the general to the particular and stop at the first failure. The version
// comes first, so a manifest with version 3 and an unknown layout is reported as a version
// mismatch.
Status CheckpointManifest::Validate() const {
  if (FormatVersion != kFormatVersion) {
    return Fail(Error::Typed(FormatVersionMismatchError{kFormatVersion, FormatVersion}));
  }
  if (Layout != kLayoutFlat && Layout != kLayoutSegmented) {
    return Fail(Sprintf("checkpoint: unknown layout %q (want %q or %q)", Layout, kLayoutFlat,
                        kLayoutSegmented));
  }
  for (const MachineManifest& m : Machines) {
    // Together the two tests also prove TotalCount >= 0, since it is at least an ActiveCount that
    // is not negative. The shift and mask further down rely on that.
    if (m.ActiveCount < 0 || m.TotalCount < m.ActiveCount) {
      return Fail(Sprintf("checkpoint: machine %q ActiveCount %d out of range [0,%d]", m.Name,
                          m.ActiveCount, m.TotalCount));
    }
    if (Layout == kLayoutFlat) {
      // Both fields must be at their defaults, which EncodeManifest leaves out. An explicit
      // "seg_shift": 0 with an empty list decodes to the same values and passes.
      if (m.SegShift != 0 || !m.Segments.empty()) {
        return Fail(Sprintf(
            "checkpoint: machine %q carries segmented fields (seg_shift=%d, %d segments) under "
            "the flat layout",
            m.Name, m.SegShift, m.Segments.size()));
      }
      continue;
    }
    // The range has to be checked before the shift below, because shifting by a negative or too
    // large count is undefined.
    if (m.SegShift < 1 || m.SegShift > 31) {
      return Fail(Sprintf("checkpoint: machine %q seg_shift %d out of range [1,31] for the "
                          "segmented layout",
                          m.Name, m.SegShift));
    }
    // The one is 64 bits wide because 1 << 31 does not fit a 32-bit int.
    const int64_t size = int64_t{1} << m.SegShift;
    // ceil(TotalCount / size) without forming TotalCount + size - 1, which can overflow.
    const int64_t want = (m.TotalCount >> m.SegShift) + ((m.TotalCount & (size - 1)) != 0 ? 1 : 0);
    // Example at seg_shift 16: 65537 rows give 65537 >> 16 = 1 plus 1 for the remainder, so 2
    // segments; 65536 rows give exactly 1, and 0 rows give 0.
    if (static_cast<int64_t>(m.Segments.size()) != want) {
      return Fail(Sprintf(
          "checkpoint: machine %q lists %d segments, want %d for TotalCount %d at seg_shift %d",
          m.Name, m.Segments.size(), want, m.TotalCount, m.SegShift));
    }
    for (size_t k = 0; k < m.Segments.size(); ++k) {
      const SegmentMeta& s = m.Segments[k];
      // The upper bound is inclusive, as every row of a segment may be passive: at seg_shift 1 the
      // size is 2, so 2 passes and 3 is refused.
      if (s.PassiveCount < 0 || s.PassiveCount > size) {
        return Fail(Sprintf("checkpoint: machine %q segment %d PassiveCount %d out of range [0,%d]",
                            m.Name, k, s.PassiveCount, size));
      }
      // Frozen without dropped is fine; only the reverse combination is refused.
      if (s.Dropped && !s.Frozen) {
        return Fail(Sprintf("checkpoint: machine %q segment %d is dropped but not frozen (only a "
                            "flushed segment can have been dropped)",
                            m.Name, k));
      }
    }
  }
  return Ok();
}

Status CheckpointManifest::VerifyFingerprint(const std::string& want) const {
  // Two empty strings would compare equal, so emptiness is tested on both sides: a missing
  // fingerprint counts as a mismatch, not as a match.
  if (!want.empty() && !ConfigFingerprint.empty() && want == ConfigFingerprint) return Ok();
  return Fail(Error::Typed(FingerprintMismatchError{want, ConfigFingerprint}));
}

Status CheckpointManifest::VerifyCatalogFingerprints(
    const model::NameMap<std::string>& scenario) const {
  // The two labels end up in the difference lines, so their order must follow the order of the two
  // maps.
  std::vector<std::string> lines = model::CompareCatalogFingerprints(
      CatalogFingerprints, scenario, "checkpoint manifest", "scenario");
  if (lines.empty()) return Ok();
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) {
    // The separator carries the indent of the second and later lines; the first line gets its
    // indent from the format string below.
    if (i > 0) joined += "\n  ";
    joined += lines[i];
  }
  return Fail(Sprintf("catalog fingerprint mismatch:\n  %s", joined));
}

// Does not validate: WriteManifest does that before it calls here. The optional keys left out are
// those whose absence decodes to the same value, so a manifest compares equal after a round trip.
Result<std::string> EncodeManifest(const CheckpointManifest& m) {
  std::string out;
  json::Writer w(&out, json::WriteOptions{.escape_html = true, .prefix = "", .indent = "  "});
  w.BeginObject();
  w.Key("format_version").Int(m.FormatVersion);
  w.Key("config_fingerprint").String(m.ConfigFingerprint);
  if (!m.CatalogFingerprints.empty()) {
    w.Key("catalog_fingerprints").BeginObject();
    for (const auto& [name, fp] : m.CatalogFingerprints) w.Key(name).String(fp);
    w.EndObject();
  }
  w.Key("layout").String(m.Layout);
  w.Key("machines").BeginArray();
  for (const MachineManifest& mm : m.Machines) {
    w.BeginObject();
    w.Key("name").String(mm.Name);
    w.Key("active_count").Int(mm.ActiveCount);
    w.Key("total_count").Int(mm.TotalCount);
    w.Key("next_id").Int(mm.NextID);
    // Zero is left out because the decoder's default is zero. A valid segmented manifest has a
    // shift of at least 1, so there the key is present.
    if (mm.SegShift != 0) w.Key("seg_shift").Int(mm.SegShift);
    if (!mm.Segments.empty()) {
      w.Key("segments").BeginArray();
      for (const SegmentMeta& s : mm.Segments) {
        w.BeginObject();
        w.Key("passive_count").Int(s.PassiveCount);
        w.Key("frozen").Bool(s.Frozen);
        w.Key("dropped").Bool(s.Dropped);
        w.EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  // The writer calls above are not checked one by one; its status is asked once here, before any
  // text is handed out.
  if (auto st = w.status(); !st) return Fail(st.error());
  return out;
}

namespace {

// Returns from the enclosing function with the error, so it only fits functions whose result can
// be built from Fail. It expands to one complete if statement, which lets it stand as the whole
// body of a for loop.
#define FEN_TRY(expr)               \
  if (auto _st = (expr); !_st) {    \
    return Fail(_st.error());       \
  }

Status DecodeSegment(const json::Value& v, SegmentMeta& s) {
  // A null entry leaves s at the defaults its caller set. It still takes a place in the list, so
  // [null] counts as one segment in Validate.
  if (v.IsNull()) return Ok();
  FEN_TRY(json::WantKind(v, json::Value::Kind::kObject, "MachineManifest.segments", "checkpoint.SegmentMeta"));
  for (const auto& [k, x] : v.members) {
    if (k == "passive_count") {
      FEN_TRY(json::GetInt(x, "SegmentMeta.passive_count", s.PassiveCount));
    } else if (k == "frozen") {
      FEN_TRY(json::GetBool(x, "SegmentMeta.frozen", s.Frozen));
    } else if (k == "dropped") {
      FEN_TRY(json::GetBool(x, "SegmentMeta.dropped", s.Dropped));
    }
  }
  return Ok();
}

Status DecodeMachine(const json::Value& v, MachineManifest& m) {
  if (v.IsNull()) return Ok();
  FEN_TRY(json::WantKind(v, json::Value::Kind::kObject, "CheckpointManifest.machines", "checkpoint.MachineManifest"));
  for (const auto& [k, x] : v.members) {
    if (k == "name") {
      FEN_TRY(json::GetString(x, "MachineManifest.name", m.Name));
    } else if (k == "active_count") {
      FEN_TRY(json::GetInt(x, "MachineManifest.active_count", m.ActiveCount));
    } else if (k == "total_count") {
      FEN_TRY(json::GetInt(x, "MachineManifest.total_count", m.TotalCount));
    } else if (k == "next_id") {
      FEN_TRY(json::GetInt(x, "MachineManifest.next_id", m.NextID));
    } else if (k == "seg_shift") {
      FEN_TRY(json::GetInt(x, "MachineManifest.seg_shift", m.SegShift));
    } else if (k == "segments") {
      // Null is treated like a missing key and leaves the list empty.
      if (x.IsNull()) continue;
      FEN_TRY(json::WantKind(x, json::Value::Kind::kArray, "MachineManifest.segments", "[]checkpoint.SegmentMeta"));
      // The list gets its full length first, so each entry is decoded in place by index and starts
      // from defaults.
      m.Segments.assign(x.items.size(), SegmentMeta{});
      for (size_t i = 0; i < x.items.size(); ++i) FEN_TRY(DecodeSegment(x.items[i], m.Segments[i]));
    }
  }
  return Ok();
}

}  // namespace

Result<CheckpointManifest> DecodeManifest(std::string_view text) {
  auto root = json::Parse(text);
  if (!root) return Fail(root.error());
  CheckpointManifest m;
  const json::Value& v = *root;
  // A bare null gives a default manifest without error. Its format version is 0, so Validate
  // refuses it in ReadManifest.
  if (v.IsNull()) return m;
  FEN_TRY(json::WantKind(v, json::Value::Kind::kObject, "", "checkpoint.CheckpointManifest"));
  for (const auto& [k, x] : v.members) {
    if (k == "format_version") {
      FEN_TRY(json::GetInt(x, "CheckpointManifest.format_version", m.FormatVersion));
    } else if (k == "config_fingerprint") {
      FEN_TRY(json::GetString(x, "CheckpointManifest.config_fingerprint", m.ConfigFingerprint));
    } else if (k == "catalog_fingerprints") {
      if (x.IsNull()) continue;
      FEN_TRY(json::WantKind(x, json::Value::Kind::kObject, "CheckpointManifest.catalog_fingerprints", "map[string]string"));
      for (const auto& [name, fp] : x.members) {
        std::string s;
        FEN_TRY(json::GetString(fp, "CheckpointManifest.catalog_fingerprints", s));
        m.CatalogFingerprints[name] = std::move(s);
      }
    } else if (k == "layout") {
      FEN_TRY(json::GetString(x, "CheckpointManifest.layout", m.Layout));
    } else if (k == "machines") {
      if (x.IsNull()) continue;
      FEN_TRY(json::WantKind(x, json::Value::Kind::kArray, "CheckpointManifest.machines", "[]checkpoint.MachineManifest"));
      // As with segments, a null element becomes a default machine and is not skipped.
      m.Machines.assign(x.items.size(), MachineManifest{});
      for (size_t i = 0; i < x.items.size(); ++i) FEN_TRY(DecodeMachine(x.items[i], m.Machines[i]));
    }
  }
  return m;
}

Status WriteManifest(const std::string& dir, const CheckpointManifest& manifest) {
  // This must stay ahead of MkdirAll, so that a refused manifest leaves the disk untouched.
  if (auto st = manifest.Validate(); !st) {
    return Fail(Errorf("checkpoint: refusing to write invalid manifest: %w", st.error()));
  }
  if (auto st = osfile::MkdirAll(dir); !st) {
    return Fail(Errorf("creating checkpoint directory %q: %w", dir, st.error()));
  }
  auto text = EncodeManifest(manifest);
  if (!text) return Fail(Errorf("marshaling checkpoint manifest: %w", text.error()));
  const std::string path = paths::Join(dir, kManifestFile);
  if (auto st = osfile::WriteFile(path, *text, 0644); !st) {
    return Fail(Errorf("writing checkpoint manifest %q: %w", path, st.error()));
  }
  return Ok();
}

Result<CheckpointManifest> ReadManifest(const std::string& dir) {
  const std::string path = paths::Join(dir, kManifestFile);
  auto text = files::ReadFile(path, files::ReadOptions{.max_bytes = 0, .regular_only = true});
  if (!text) return Fail(Errorf("reading checkpoint manifest %q: %w", path, text.error()));
  auto m = DecodeManifest(*text);
  if (!m) return Fail(Errorf("decoding checkpoint manifest %q: %w", path, m.error()));
  // Decoding accepts any integer for the counts and any string for the layout, so the range and
  // layout rules are first applied here.
  if (auto st = m->Validate(); !st) {
    return Fail(Errorf("invalid checkpoint manifest %q: %w", path, st.error()));
  }
  return m;
}

}  // namespace fen::store::checkpoint
