/*
 * Tests the manifest's rules, its JSON form and its fingerprint checks. The rule table works in
 * memory on JSON text, while the read and write tests go through a temporary directory. Most
 * expectations compare whole messages, so rewording an error in manifest.cpp, or changing the
 * order in which Validate checks, breaks them. The typed errors are also looked up with As, to
 * show that wrapping does not hide them.
 */
#include "core/engine/store/checkpoint/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/testing/peer.h"

namespace fen::store::checkpoint {
namespace {

// machines is pasted as raw JSON between the array brackets, so "" gives an empty list and several
// entries need their own commas. Nothing is escaped, so layout must be plain text.
std::string Manifest(std::string_view layout, std::string_view machines, int version = 4) {
  return "{\"format_version\": " + std::to_string(version) + ", \"config_fingerprint\": \"ab\", " +
         "\"layout\": \"" + std::string(layout) + "\", \"machines\": [" + std::string(machines) + "]}";
}

// Each rule is tried on both sides of its limit where that is possible, for example 65536 and
// 65537 rows against one segment of 2^16, or seg_shift 31 and 32. Keys a case does not set stay at
// zero, which is why many entries give no counts.
TEST(Manifest, ValidationRulesAsATable) {
  const std::string seg16 = R"("seg_shift": 16)";
  struct Case {
    std::string text;
    std::string error;  // empty: valid
  } cases[] = {
      {Manifest("flat", ""), ""},
      {"{\"format_version\": 4, \"layout\": \"flat\"}", ""},
      {Manifest("Flat", ""), "checkpoint: unknown layout \"Flat\" (want \"flat\" or \"segmented\")"},
      {"{\"format_version\": 4}", "checkpoint: unknown layout \"\" (want \"flat\" or \"segmented\")"},
      {Manifest("nonsense", "", 3),
       "checkpoint format version 3 is not supported by this reader (want 4)"},
      {Manifest("flat", R"({"name": "A", "active_count": 5, "total_count": 4})"),
       "checkpoint: machine \"A\" ActiveCount 5 out of range [0,4]"},
      {Manifest("flat", R"({"name": "A", "seg_shift": 0, "segments": []})"), ""},
      {Manifest("flat", R"({"name": "A", "seg_shift": 16})"),
       "checkpoint: machine \"A\" carries segmented fields (seg_shift=16, 0 segments) under the flat layout"},
      {Manifest("segmented", R"({"name": "A", "seg_shift": 16})"), ""},
      {Manifest("segmented", R"({"name": "A", "total_count": 65536, "seg_shift": 16, "segments": [{}]})"), ""},
      {Manifest("segmented", R"({"name": "A", "total_count": 65537, "seg_shift": 16, "segments": [{}]})"),
       "checkpoint: machine \"A\" lists 1 segments, want 2 for TotalCount 65537 at seg_shift 16"},
      {Manifest("segmented", R"({"name": "A", "seg_shift": 0})"),
       "checkpoint: machine \"A\" seg_shift 0 out of range [1,31] for the segmented layout"},
      {Manifest("segmented", R"({"name": "A", "seg_shift": 32})"),
       "checkpoint: machine \"A\" seg_shift 32 out of range [1,31] for the segmented layout"},
      {Manifest("segmented", R"({"name": "A", "seg_shift": 31})"), ""},
      // Near 2^63 the segment count is computed without overflow.
      {Manifest("segmented", R"({"name": "A", "total_count": 9223372036854775807, "seg_shift": 31})"),
       "checkpoint: machine \"A\" lists 0 segments, want 4294967296 for TotalCount 9223372036854775807 at seg_shift 31"},
      {Manifest("segmented", R"({"name": "A", "total_count": 2, "seg_shift": 1, "segments": [{"passive_count": 2}]})"), ""},
      {Manifest("segmented", R"({"name": "A", "total_count": 2, "seg_shift": 1, "segments": [{"passive_count": 3}]})"),
       "checkpoint: machine \"A\" segment 0 PassiveCount 3 out of range [0,2]"},
      {Manifest("segmented", R"({"name": "A", "total_count": 2, "seg_shift": 1, "segments": [{"passive_count": -1}]})"),
       "checkpoint: machine \"A\" segment 0 PassiveCount -1 out of range [0,2]"},
      {Manifest("segmented", R"({"name": "A", "total_count": 2, "seg_shift": 1, "segments": [{"dropped": true}]})"),
       "checkpoint: machine \"A\" segment 0 is dropped but not frozen (only a flushed segment can have been dropped)"},
      {Manifest("segmented", R"({"name": "A", "total_count": 2, "seg_shift": 1, "segments": [{"frozen": true}]})"), ""},
  };
  for (const Case& c : cases) {
    auto m = DecodeManifest(c.text);
    // Every text has to decode, including the invalid ones, so an expected error can only come
    // from Validate. ASSERT ends the whole test here, while the EXPECT checks below let the
    // remaining cases run.
    ASSERT_TRUE(m) << c.text << ": " << m.error().Message();
    auto st = m->Validate();
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.text << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.text;
      EXPECT_EQ(st.error().Message(), c.error) << c.text;
    }
  }
}

// Walks through the three ways ReadManifest can fail, each with its own prefix: validating,
// decoding and reading.
TEST(Manifest, ReadRefusesAndKeepsTheTypedErrors) {
  testing::TempDir tmp;
  // Layout and version are both wrong on purpose: the version error must win.
  testing::WriteFileOrDie(tmp.File("manifest.json"), Manifest("weird", "", 3));
  auto m = ReadManifest(tmp.path());
  ASSERT_FALSE(m);
  // The error was wrapped with the file path by ReadManifest, so this lookup has to see through
  // the wrapping.
  const auto* v = As<FormatVersionMismatchError>(m.error());
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->Want, 4);
  EXPECT_EQ(v->Got, 3);
  EXPECT_EQ(m.error().Message(), "invalid checkpoint manifest \"" + tmp.File("manifest.json") +
                                     "\": checkpoint format version 3 is not supported by this reader (want 4)");
  // 4.5 is well-formed JSON but not an integer, so the failure comes from decoding and Validate is
  // never reached.
  testing::WriteFileOrDie(tmp.File("manifest.json"), "{\"format_version\": 4.5}");
  m = ReadManifest(tmp.path());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(),
            "decoding checkpoint manifest \"" + tmp.File("manifest.json") +
                "\": json: cannot unmarshal number 4.5 into Go struct field "
                "CheckpointManifest.format_version of type int64");
  // With the file gone but its directory still there, the read itself fails and the system's
  // reason is passed on.
  std::filesystem::remove(tmp.File("manifest.json"));
  m = ReadManifest(tmp.path());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "reading checkpoint manifest \"" + tmp.File("manifest.json") +
                                     "\": open " + tmp.File("manifest.json") + ": no such file or directory");
}

TEST(Manifest, WriteAndReadBackCompareEqual) {
  testing::TempDir tmp;
  CheckpointManifest m;
  m.FormatVersion = 4;
  m.ConfigFingerprint = "0123456789abcdef";
  m.Layout = "segmented";
  m.CatalogFingerprints = {{"zeta", "z1"}, {"alpha", "a1"}};
  // 65537 rows at shift 16 need two segments: a full one with 65536 passive rows, frozen and
  // dropped, and a second for the last row. "Empty" has a shift but no rows, so its list must be
  // empty too.
  m.Machines = {{"Order Item", 3, 65537, 41, 16, {{65536, true, true}, {0, false, false}}},
                {"Empty", 0, 0, 0, 16, {}}};
  // The directory "cp" does not exist yet, so this also covers its creation.
  ASSERT_TRUE(WriteManifest(tmp.File("cp"), m));
  auto back = ReadManifest(tmp.File("cp"));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, m);

  CheckpointManifest flat;
  flat.FormatVersion = 4;
  flat.ConfigFingerprint = "f";
  flat.Layout = "flat";
  flat.Machines = {{"A", 1, 2, 3, 0, {}}};
  // The exact text pins the key order and the indent, and shows that catalog_fingerprints,
  // seg_shift and segments are absent when empty or zero.
  auto text = EncodeManifest(flat);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "{\n  \"format_version\": 4,\n  \"config_fingerprint\": \"f\",\n  \"layout\": \"flat\",\n"
            "  \"machines\": [\n    {\n      \"name\": \"A\",\n      \"active_count\": 1,\n"
            "      \"total_count\": 2,\n      \"next_id\": 3\n    }\n  ]\n}");

  // An invalid manifest creates neither directory nor file.
  flat.Layout = "Flat";
  auto st = WriteManifest(tmp.File("never"), flat);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "checkpoint: refusing to write invalid manifest: checkpoint: "
                                  "unknown layout \"Flat\" (want \"flat\" or \"segmented\")");
  EXPECT_FALSE(std::filesystem::exists(tmp.File("never")));
}

TEST(Manifest, FingerprintTests) {
  CheckpointManifest m;
  EXPECT_FALSE(m.VerifyFingerprint(""));  // empty never matches
  m.ConfigFingerprint = "aa";
  // The argument is the wanted value, yet the message names the manifest's "aa" first.
  auto st = m.VerifyFingerprint("bb");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "checkpoint config fingerprint \"aa\" does not match scenario \"bb\"");
  EXPECT_NE(As<FingerprintMismatchError>(st.error()), nullptr);
  EXPECT_TRUE(m.VerifyFingerprint("aa"));

  m.CatalogFingerprints = {{"a", "old"}, {"b", "x"}};
  // The maps give one difference of each kind: "a" differs in value, "b" is only in the manifest
  // and "c" only in the scenario. All three must be reported together, not just the first.
  st = m.VerifyCatalogFingerprints({{"a", "new"}, {"c", "y"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "catalog fingerprint mismatch:\n"
            "  catalog \"a\" fingerprint \"old\" in checkpoint manifest does not match \"new\" in scenario\n"
            "  catalog \"b\" present in checkpoint manifest but absent from scenario\n"
            "  catalog \"c\" present in scenario but absent from checkpoint manifest");
  // Two empty catalog maps agree, unlike an empty config fingerprint, which is refused above.
  CheckpointManifest none;
  EXPECT_TRUE(none.VerifyCatalogFingerprints({}));
}

}  // namespace
}  // namespace fen::store::checkpoint
