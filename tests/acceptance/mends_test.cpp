// `fen FILE` on what a user meets first: a file of two YAML documents is refused at the
// second's line; a build that stops at its first fault reports that fault alone; a state
// whose way out is shadowed by its own handler may be passive; a large faulty catalog is
// reported in bounded lines and memory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

namespace fs = std::filesystem;

const char kOk[] = "Config loaded and validated successfully.\n";

TEST(MendsTest, ASecondDocumentIsRefusedAtItsLine) {
  FenRun r = RunFen({"testdata/mends/two_documents.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "  - [parse] line 8: scenario file holds more than one YAML document (the second "
            "starts at line 8)\n"
            "Error: compile failed: 1 issue(s)\n");
}

// A machine-level handler's transition does not count for a state whose own group takes the
// message: such a state stays terminal, with passive_on_entry authored or set by the event
// clock's default.
TEST(MendsTest, AShadowedWayOutLeavesTheStateTerminal) {
  for (const char* file : {"shadowed_exit.yaml", "shadowed_event_clock.yaml"}) {
    SCOPED_TRACE(file);
    FenRun r = RunFen({"-logLevel", "warn", std::string("testdata/mends/") + file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOk);
    EXPECT_EQ(r.err, "");
  }
}

// A catalog file of many entries that all repeat one SKU: the first 100 faults and a count of
// the rest are printed, and the file is streamed, so the program's peak memory grows by far
// less than the file's size over that of a run on a small faulty catalog.
TEST(MendsTest, AFaultyCatalogIsBoundedInLinesAndMemory) {
  char tmpl[] = "/tmp/fen_mends_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const std::string head =
      "type: fenwold_scenario\nname: shop\ncatalog:\n  items: {file: items.jsonl}\n"
      "state_machines:\n  A:\n    init_state: s\n    states:\n      s: {}\n";
  std::ofstream(root / "shop.yaml") << head;
  const std::string pad(200, 'x');
  auto write = [&](int64_t entries) {
    std::ofstream out(root / "items.jsonl", std::ios::binary);
    for (int64_t i = 0; i < entries; ++i) {
      out << "{\"sku\": \"same\", \"name\": \"item " << i << "\", \"note\": \"" << pad << "\"}\n";
    }
  };
  // Freed memory is handed back at once, so that only what is held counts.
  FenOptions options = InDir(root.string());
  options.env = {"ASAN_OPTIONS=quarantine_size_mb=0"};

  write(200);
  FenRun small = RunFen({"shop.yaml"}, options);
  ASSERT_EQ(small.status, 1) << small.err;
  const int64_t entries = 160000;  // about 40 MB
  write(entries);
  const auto file_kb = static_cast<long>(fs::file_size(root / "items.jsonl") / 1024);
  FenRun big = RunFen({"shop.yaml"}, options);
  fs::remove_all(root);
  ASSERT_EQ(big.status, 1) << big.err.substr(0, 2000);

  const std::string want_head =
      "  - [reference] converting catalogs: catalog validation found " +
      std::to_string(entries - 1) +
      " error(s):\n  catalog \"items\": duplicate SKU \"same\" at entry 1\n";
  EXPECT_EQ(big.err.substr(0, want_head.size()), want_head);
  const std::string want_tail = "  catalog \"items\": duplicate SKU \"same\" at entry 100\n"
                                "  ... and " +
                                std::to_string(entries - 101) +
                                " more faults in catalog \"items\"\n"
                                "Error: compile failed: 1 issue(s)\n";
  ASSERT_GE(big.err.size(), want_tail.size());
  EXPECT_EQ(big.err.substr(big.err.size() - want_tail.size()), want_tail);
  EXPECT_EQ(std::count(big.err.begin(), big.err.end(), '\n'), 103);  // head, 100, rest, end

  // Beyond a small run's peak: the reader's piece and one entry, far from the file's size.
  const long grown_kb = big.peak_rss_kb - small.peak_rss_kb;
  EXPECT_LT(grown_kb, file_kb / 4) << "peak " << big.peak_rss_kb << " KiB against "
                                   << small.peak_rss_kb << " KiB for a file of " << file_kb
                                   << " KiB";
}

}  // namespace
}  // namespace fen::acceptance
