/*
 * Runs a small compiled model with a flush output configured and checks that the real export
 * writers leave one non-empty file on disk.
 */
#include "core/engine/runtime/parquetwriters.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/engine/runtime/experiment.h"
#include "core/engine/runtime/testutil_test.h"
#include "platform/testing/peer.h"

namespace fen::runtime {
namespace {

TEST(ArrowExportParquetWriters, AFlushingRunWritesItsRowsThroughTheExportWriters) {
  auto cfg = testutil::Compile(R"(
state_machines:
  Cell:
    init_state: live
    spawn: {seed: 4}
    fields:
      counters: [{name: n}]
    states:
      live:
        decision: first_valid_wins
        events:
          - {name: stop, actions: [{type: update, field: n, value: 3}, {type: passivate}]}
)");
  auto e = Experiment::NewExperiment(cfg, true, Outputs{ArrowExportParquetWriters()});
  testing::TempDir dir;
  e->ConfigureFlushOutput(dir.path(), "run");
  ASSERT_TRUE(e->SeedInstances("Cell", 4));
  auto r = e->Run(2);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Files are opened per entity type on first append, and Cell is the only type declared, hence
  // one path.
  ASSERT_EQ(e->FlushPaths().size(), 1u);
  struct stat sb {};
  // A returned path alone proves no write, so the file must exist and hold bytes; its rows are not
  // read back.
  ASSERT_EQ(stat(e->FlushPaths()[0].c_str(), &sb), 0) << e->FlushPaths()[0];
  EXPECT_GT(sb.st_size, 0);
}

}  // namespace
}  // namespace fen::runtime
