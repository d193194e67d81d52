/*
 * Checks the checkpoint metadata and config files against a temporary directory. One test writes
 * both files and compares their exact bytes, then reads the metadata back; the other puts broken
 * metadata in place and compares the start of each error message. The second test reuses one path
 * for its cases, so each case first removes what the last one left.
 */
#include "core/engine/checkpoint/zipmeta.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/testing/peer.h"
#include "platform/text/text.h"

namespace fen::checkpoint {
namespace {

// Opens in binary mode so that line endings and NUL bytes arrive unchanged. A file that cannot be
// opened gives an empty string.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ZipMeta, WritesAndReadsBack) {
  testing::TempDir tmp;
  const CheckpointZipMeta meta{1, "a<b>&c", "0123456789abcdef", 42, "config.yaml"};
  ASSERT_TRUE(WriteCheckpointZipMeta(tmp.path(), meta));
  EXPECT_EQ(ReadAll(tmp.File("checkpoint-zip.json")),
            "{\n  \"zip_format_version\": 1,\n  \"scenario_name\": \"a\\u003cb\\u003e\\u0026c\",\n"
            "  \"config_fingerprint\": \"0123456789abcdef\",\n  \"turn\": 42,\n"
            "  \"config_file\": \"config.yaml\"\n}");
  auto back = ReadCheckpointZipMeta(tmp.path());
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, meta);

  // The length is given because the text holds a NUL: 7 bytes of "name: x", 2 of line ending, 1
  // NUL and 4 of "tail" make 14. Without it the view would end after 9 bytes.
  const std::string_view yaml("name: x\r\n\0tail", 14);
  ASSERT_TRUE(WriteCheckpointZipConfig(tmp.path(), yaml));
  EXPECT_EQ(ReadAll(tmp.File("config.yaml")), yaml);
}

TEST(ZipMeta, ReadFailures) {
  testing::TempDir tmp;
  const std::string path = tmp.File("checkpoint-zip.json");
  struct Case {
    const char* text;  // nullptr: no file
    std::string want;
  };
  const Case cases[] = {
      {nullptr, Sprintf("reading checkpoint zip meta %q: open %s: no such file or directory", path,
                        path)},
      {"{", Sprintf("decoding checkpoint zip meta %q: ", path)},
      {R"({"turn": "7", "zip_format_version": 1})",
       Sprintf("decoding checkpoint zip meta %q: json: cannot unmarshal string into Go struct "
               "field CheckpointZipMeta.turn of type int64",
               path)},
      {R"({"zip_format_version": 1.5})",
       Sprintf("decoding checkpoint zip meta %q: json: cannot unmarshal number 1.5", path)},
      {R"({"zip_format_version": 2})",
       Sprintf("invalid checkpoint zip meta %q: checkpoint zip format version 2 is not supported "
               "by this reader (want 1)",
               path)},
      {R"({"scenario_name": "x"})",
       Sprintf("invalid checkpoint zip meta %q: checkpoint zip format version 0 is not supported "
               "by this reader (want 1)",
               path)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    std::remove(path.c_str());
    if (c.text != nullptr) testing::WriteFileOrDie(path, c.text);
    auto r = ReadCheckpointZipMeta(tmp.path());
    ASSERT_FALSE(r);
    // Only the start has to match, so a case can leave the end of the message open, as the one
    // with the lone brace does.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
  }
  testing::WriteFileOrDie(path, R"({"zip_format_version": 2, "unknown": [1]})");
  const Error err = ReadCheckpointZipMeta(tmp.path()).error();
  // The typed error must survive the wrapping that adds the path, and the unknown key must not
  // turn this into a decoding failure.
  const auto* m = As<CheckpointZipFormatMismatchError>(err);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->Want, 1);
  EXPECT_EQ(m->Got, 2);
}

}  // namespace
}  // namespace fen::checkpoint
