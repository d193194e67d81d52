// `fen FILE` on scenarios whose taxonomies, catalogs or asset albums are faulty: each problem
// is one issue with the loader's text, and the program exits with status 1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

namespace fs = std::filesystem;

// A failed build leaves a scenario without entity types; validation says nothing of what the
// build never made, so the loader's issue is the only one.
const char kPartialFailed[] = "Error: compile failed: 1 issue(s)\n";

TEST(LoaderBlocksTest, FaultyBlocksAreReportedWithTheirText) {
  struct Case {
    std::string file;
    std::string issue;
  };
  const Case cases[] = {
      {"taxonomy_cycle.yaml",
       "  - [reference] resolving taxonomy order: circular taxonomy dependency involving: [city "
       "region]\n"},
      {"taxonomy_missing_parent.yaml",
       "  - [reference] resolving taxonomy order: taxonomy \"city\": dependency \"country\" not "
       "found\n"},
      {"taxonomy_missing_value.yaml",
       "  - [reference] taxonomy \"price_band\": missing conditional distribution for parent "
       "value \"large\" (from \"size\")\n"},
      {"catalog_outside.yaml",
       "  - [reference] converting catalogs: catalog validation found 1 error(s):\n"
       "  catalog \"products\": file path \"../products.jsonl\" is not local (path traversal "
       "rejected)\n"},
      {"catalog_duplicate_sku.yaml",
       "  - [reference] converting catalogs: catalog validation found 1 error(s):\n"
       "  catalog \"products\": duplicate SKU \"A-1\" at entry 2\n"},
      {"catalog_bad_line.yaml",
       "  - [reference] converting catalogs: catalog validation found 1 error(s):\n"
       "  catalog \"products\": line 3: invalid character '\"' after object key:value pair\n"},
      {"album_without_size.yaml",
       "  - [reference] converting assets: asset album \"photos\": format \"png\" requires a "
       "positive width, got 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/loader/" + c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.issue + kPartialFailed);
  }
}

TEST(LoaderBlocksTest, TaxonomiesCatalogsAndAlbumsCompile) {
  FenRun r = RunFen({"testdata/loader/catalogs_ok.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
  EXPECT_EQ(r.err, "");
}

// A catalog file that is a symbolic link out of the scenario directory, or a pipe, is
// refused before it is opened.
TEST(LoaderBlocksTest, CatalogFilesMustBeRegularFilesInsideTheDirectory) {
  char tmpl[] = "/tmp/fen_acceptance_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  fs::create_directories(root / "scenario");
  std::ofstream(root / "secret.jsonl") << "{\"sku\": \"x\"}\n";
  fs::create_symlink("../secret.jsonl", root / "scenario" / "linked.jsonl");
  ASSERT_EQ(::mkfifo((root / "scenario" / "pipe.jsonl").c_str(), 0644), 0);
  std::ofstream(root / "scenario" / "shop.yaml")
      << "type: fenwold_scenario\nname: shop\ncatalog:\n"
         "  linked: {file: linked.jsonl}\n  piped: {file: pipe.jsonl}\n";

  FenRun r = RunFen({"scenario/shop.yaml"}, InDir(root.string()));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  - [reference] converting catalogs: catalog validation found 2 error(s):\n"
            "  catalog \"linked\": file path \"linked.jsonl\" leads outside the scenario "
            "directory through a symbolic link\n"
            "  catalog \"piped\": file \"pipe.jsonl\" is not a regular file\n" +
                std::string(kPartialFailed));
  fs::remove_all(root);
}

}  // namespace
}  // namespace fen::acceptance
