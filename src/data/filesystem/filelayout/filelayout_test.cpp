#include "data/filesystem/filelayout/filelayout.h"

#include <gtest/gtest.h>

#include <set>

namespace fen::filelayout {
namespace {

TEST(FileLayoutTest, PathsUnderTheRoot) {
  struct Case {
    std::string root;
    std::string scenario_dir, experiment_dir;
  };
  const Case cases[] = {
      {".", "run", "run/experiments/1700000000000000000"},
      {"", "run", "run/experiments/1700000000000000000"},
      {"out//data/", "out/data/run", "out/data/run/experiments/1700000000000000000"},
      {"/tmp/x/../y", "/tmp/y/run", "/tmp/y/run/experiments/1700000000000000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.root);
    const std::string exp = "1700000000000000000";
    EXPECT_EQ(ScenarioDir(c.root, "run"), c.scenario_dir);
    EXPECT_EQ(ExperimentsDir(c.root, "run"), c.scenario_dir + "/experiments");
    EXPECT_EQ(ExperimentDir(c.root, "run", exp), c.experiment_dir);
    EXPECT_EQ(CheckpointsDir(c.root, "run", exp), c.experiment_dir + "/checkpoints");
    EXPECT_EQ(CheckpointDir(c.root, "run", exp, "cp1"), c.experiment_dir + "/checkpoints/cp1");
    EXPECT_EQ(ExperimentDocumentsDir(c.root, "run", exp), c.experiment_dir + "/documents");
    EXPECT_EQ(ExperimentDocumentIndexPath(c.root, "run", exp),
              c.experiment_dir + "/documents/index.json");
  }
}

TEST(FileLayoutTest, UnsafeIdentifiersGiveNoPath) {
  const char* unsafe[] = {"",    ".",    "..",   "a/b",    "a\\b",    "C:x",     "nul",
                          "NUL", "Com1", "lpt9", "conin$", "CONOUT$", "nul.txt", "/abs"};
  for (const char* id : unsafe) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(localSegment(id));
    EXPECT_EQ(ScenarioDir(".", id), "");
    EXPECT_EQ(ExperimentsDir(".", id), "");
    EXPECT_EQ(ExperimentDir(".", id, "e"), "");
    EXPECT_EQ(ExperimentDir(".", "run", id), "");
    EXPECT_EQ(CheckpointsDir(".", "run", id), "");
    EXPECT_EQ(CheckpointDir(".", id, "e", "c"), "");
    EXPECT_EQ(CheckpointDir(".", "run", id, "c"), "");
    EXPECT_EQ(CheckpointDir(".", "run", "e", id), "");
    EXPECT_EQ(ExperimentDocumentsDir(".", "run", id), "");
    EXPECT_EQ(ExperimentDocumentIndexPath(".", id, "e"), "");
  }
  for (const char* id : {"run.1", "buffer", "1700000000000000000", "com10", "console", "a b"}) {
    EXPECT_TRUE(localSegment(id)) << id;
  }
}

TEST(FileLayoutTest, NewIDIsTwelveLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewID();
    ASSERT_EQ(id.size(), 12u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(FileLayoutTest, TimestampsAreUTC) {
  const timeutil::Time local = timeutil::FromCivil(2024, 1, 31, 23, 59, 59, 999'999'999, 7200);
  EXPECT_EQ(FormatTimestamp(local), "20240131-215959");
  EXPECT_EQ(FormatTimestamp(timeutil::FromCivil(2024, 2, 1, 0, 30, 0, 0, 3600)), "20240131-233000");
  EXPECT_EQ(FormatTimestamp(timeutil::FromCivil(999, 3, 4, 5, 6, 7, 0, 0)), "09990304-050607");

  EXPECT_EQ(CheckpointSegment(local, 42, "0a1b2c3d4e5f"), "20240131-215959-t0000042-0a1b2c3d4e5f");
  EXPECT_EQ(CheckpointSegment(local, 123456789, "abc"), "20240131-215959-t123456789-abc");
  EXPECT_EQ(CheckpointSegment(local, 0, "abc"), "20240131-215959-t0000000-abc");
}

}  // namespace
}  // namespace fen::filelayout
