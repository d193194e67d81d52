// `fen FILE` on scenarios whose entity types, spawn blocks or fields are wrong: each problem
// is printed once, as the loader words it, and the program stops with status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

TEST(EntityTypesTest, ConversionErrors) {
  struct Case {
    std::string file;
    std::string issue;
  };
  // Each fault stops the build before any entity type is linked: the loader's one issue is
  // all, with no finding about what the stopped build never made.
  const Case cases[] = {
      {"spawn_two_strategies.yaml",
       "state machine \"Customer\": spawn block declares multiple strategies (min_active, "
       "probability are mutually exclusive)"},
      // Customer converts; Visitor's probability stops the build before the plan is made.
      {"spawn_probability.yaml",
       "state machine \"Visitor\": spawn probability must be in (0, 1], got 1.5"},
      {"undefined_taxonomy_field.yaml",
       "state machine \"Customer\": taxonomy field \"segment\" references undefined taxonomy "
       "\"segment\""},
      {"history_depth.yaml",
       "machine \"Customer\": field \"visits\": history depth 65 out of range [1, 64]"},
      {"catalog_field_func.yaml",
       "state machine \"Order\": catalog field \"product\": unknown func \"sample\" (must be "
       "\"random\" or \"from_catalog\")"},
      {"timestamp_trigger.yaml",
       "timestamp field \"placed_at\": `state` is not valid with `on: create`"},
      {"init_not_finite.yaml",
       "state machine \"Order\": field \"amount\": init must be a finite number, got NaN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/" + c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "  - [reference] " + c.issue + "\nError: compile failed: 1 issue(s)\n");
  }
}

// The bundled example uses taxonomies, a catalog file, asset albums and every kind of field.
// Its two types share nothing, so at the info level the plan's record of independent types
// is logged; warnings and issues would still show.
TEST(EntityTypesTest, ShopExampleCompiles) {
  FenRun r = RunFen({"-logLevel", "warn", "../../examples/shop/shop.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace fen::acceptance
