// `fen FILE` on the corners of taxonomies, entity types, spawn blocks, fields, catalogs and
// asset albums: each fault is one issue with the loader's exact text (the phase's wrapping
// included, no line), followed by what validation finds in the partial scenario, and status 1.
#include <gtest/gtest.h>

#include <string>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

// A failed build leaves a scenario without entity types (and, when the taxonomies stopped it,
// without their values); validation says nothing of what the build never made.
TEST(LoaderEdgesTest, EachFaultIsReportedWithItsText) {
  struct Case {
    std::string file;
    std::string issue;
  };
  const Case cases[] = {
      // A catalog line that holds JSON but not an object, and an inline entry whose nested
      // mapping has a number for a key: the reader's own words, naming no other language.
      {"catalog_not_object.yaml",
       "converting catalogs: catalog validation found 1 error(s):\n"
       "  catalog \"products\": line 2: json: value is an array, expected a JSON object"},
      {"catalog_nested_key.yaml",
       "converting catalogs: catalog validation found 1 error(s):\n"
       "  catalog \"menu\": computing fingerprint: json: unsupported mapping key 1: JSON object "
       "keys are texts"},

      {"taxonomy_self.yaml",
       "resolving taxonomy order: circular taxonomy dependency involving: [segment]"},
      // The missing parent is reported, not the cycle beside it.
      {"taxonomy_missing_beats_cycle.yaml",
       "resolving taxonomy order: taxonomy \"street\": dependency \"district\" not found"},
      // Finalisation stops at size, declared first: colour, left without values, is not
      // reported.
      {"taxonomy_negative.yaml",
       "taxonomy \"size\" distribution: entry 0 is negative (-0.5); probabilities must be >= 0"},
      {"taxonomy_only_type.yaml", "taxonomy \"segment\": no sampling strategy defined"},
      {"taxonomy_nested_key.yaml",
       "taxonomy \"price_band\": conditional distribution key \"medium\" is not a value of "
       "parent \"size\""},
      {"taxonomy_unicode_lookup.yaml",
       "taxonomy \"ton\": missing lookup for parent value \"青\" (from \"färg\")"},

      {"spawn_empty.yaml",
       "state machine \"Shopper\": spawn block declares neither a seed nor a strategy "
       "(min_active, probability)"},
      {"spawn_min_active_zero.yaml",
       "state machine \"Shopper\": spawn block declares neither a seed nor a strategy "
       "(min_active, probability)"},
      {"spawn_probability_zero.yaml",
       "state machine \"Shopper\": spawn probability must be in (0, 1], got 0"},
      {"spawn_seed_negative.yaml",
       "state machine \"Shopper\": spawn seed must be non-negative, got -1"},
      {"spawn_count_without_probability.yaml",
       "state machine \"Shopper\": spawn count is only valid together with probability"},
      {"spawn_count_negative.yaml",
       "state machine \"Shopper\": spawn count must be non-negative, got -1"},
      {"entity_type_empty_name.yaml", "state machine name is empty"},

      {"history_passive.yaml",
       "machine \"Shopper\": field \"visits\" declares history: 2, but the machine is passive "
       "(never stepped), so its history would never advance"},
      {"field_named_age.yaml", "duplicate field name \"Age\" in state machine \"Shopper\""},
      {"field_named_like_member.yaml",
       "duplicate field name \"stock[0]\" in state machine \"Shopper\""},
      {"field_family_unknown_catalog.yaml",
       "machine \"Shopper\": family \"stock\" references unknown catalog \"shelves\""},
      {"field_random_catalog_label.yaml",
       "state machine \"Shopper\": catalog field \"bin\": source catalog \"bins\" entry 2 has no "
       "string attribute to use as a display label; a func:random catalog needs a per-entry "
       "label (e.g. an sku or name) so its value round-trips through export and import"},
      {"field_from_catalog_attribute.yaml",
       "state machine \"Shopper\": catalog field \"weight\": attribute \"weight\" not found in "
       "catalog \"bins\""},
      {"timestamp_enter_without_state.yaml",
       "timestamp field \"seen_at\": `on: enter` requires a `state`"},
      {"timestamp_enter_capitalised.yaml",
       "timestamp field \"seen_at\": unknown trigger `on: Enter` (want \"create\" or \"enter\")"},
      {"timestamp_enter_other_state.yaml",
       "timestamp field \"seen_at\": `on: enter` state \"paying\" not found on machine "
       "\"Shopper\""},

      // Every catalog's problem, in name order, in one error.
      {"catalog_paths.yaml",
       "converting catalogs: catalog validation found 4 error(s):\n"
       "  catalog \"absolute\": file path \"/data/products.jsonl\" is not local (path traversal "
       "rejected)\n"
       "  catalog \"device\": file path \"data/NUL\" is not local (path traversal rejected)\n"
       "  catalog \"drive\": file path \"C:products.jsonl\" is not local (path traversal "
       "rejected)\n"
       "  catalog \"escape\": file path \"data/sub/../../../products.jsonl\" is not local (path "
       "traversal rejected)"},
      {"catalog_blank_file.yaml",
       "converting catalogs: catalog validation found 1 error(s):\n"
       "  catalog \"products\": no entries"},
      {"catalog_null_line.yaml",
       "converting catalogs: catalog validation found 1 error(s):\n"
       "  catalog \"products\": line 3: value is null, expected a JSON object"},
      // Albums are converted in name order; the first fault ends the conversion.
      {"album_first_by_name.yaml",
       "converting assets: asset album \"a_sounds\": format \"wav\" requires a positive "
       "duration, got 0"},
      {"album_mp4_sizes.yaml",
       "converting assets: asset album \"clips\": format \"mp4\" requires a positive width, got "
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/loader/edges/" + c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "  - [reference] " + c.issue + "\nError: compile failed: 1 issue(s)\n");
  }
}

// Anchors and merge keys across the blocks, a null spawn, a probability of 1, a history of
// 64, a lookup value written as a number, SKUs that are numbers and a catalog path that
// steps down and back up: all accepted. The catalog attribute whose values differ in type
// is logged, and does not fail the build.
TEST(LoaderEdgesTest, CornersThatCompile) {
  FenRun r = RunFen({"testdata/loader/edges/edges_ok.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
  EXPECT_NE(r.err.find("level=WARN msg=\"catalog attribute has inconsistent value types across "
                       "entries; from_catalog field type is derived from the first present value "
                       "and other entries coerce to it\" field=price_paid catalog=products "
                       "attribute=price derived_type=0"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find(" - ["), std::string::npos) << r.err;
}

}  // namespace
}  // namespace fen::acceptance
