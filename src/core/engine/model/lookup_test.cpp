/*
 * Checks the lookups in both directions and the asset paths, mostly through tables of inputs and
 * expected results. The LookupTest fixture holds one taxonomy and three small catalogs whose rows
 * are shaped to reach the different fallbacks. The text index is tested apart from it, by
 * comparing its answers with a plain scan while eight threads share the first use, and again on a
 * copied catalog. The asset tests need no configuration and work on album specs alone.
 */
#include "core/engine/model/lookup.h"

#include <gtest/gtest.h>

#include <thread>

namespace fen::model {
namespace {

// Builds a catalog together with its indexes, so tests state only names and rows. AttrIndex has to
// be filled first because the SKU column is looked up in it. When the names include "sku", each
// row must be long enough to reach that column, as it is indexed without a check. If two rows
// share a SKU, the later one takes the index entry.
std::shared_ptr<Catalog> MakeCatalog(std::string name, std::vector<std::string> attrs,
                                     std::vector<std::vector<Scalar>> rows) {
  auto cat = std::make_shared<Catalog>();
  cat->Name = std::move(name);
  cat->AttrNames = std::move(attrs);
  for (size_t i = 0; i < cat->AttrNames.size(); ++i) {
    cat->AttrIndex[cat->AttrNames[i]] = static_cast<int64_t>(i);
  }
  auto sku = cat->AttrIndex.find("sku");
  for (size_t r = 0; r < rows.size(); ++r) {
    if (sku != cat->AttrIndex.end()) {
      if (auto* text = std::get_if<std::string>(&rows[r][static_cast<size_t>(sku->second)])) {
        cat->SKUIndex[*text] = CatalogIdx(static_cast<int64_t>(r));
      }
    }
    // The row is moved from only after its SKU has been read for the index.
    cat->Entries.push_back(CatalogEntry{std::move(rows[r])});
  }
  return cat;
}

// An empty name means the field refers to no catalog or no taxonomy, so FieldOf("") refers to
// neither.
Field FieldOf(std::string catalog, std::string taxonomy = "") {
  Field f;
  f.Name = "f";
  f.CatalogName = std::move(catalog);
  f.TaxonomyName = std::move(taxonomy);
  return f;
}

class LookupTest : public ::testing::Test {
 protected:
  LookupTest() {
    TaxonomyDefinition size;
    size.Name = "size";
    size.Values = {"S", "M", "L"};
    for (size_t i = 0; i < size.Values.size(); ++i) {
      size.ValueIndex[size.Values[i]] = ValueIdx(static_cast<int64_t>(i));
    }
    cfg_.AddTaxonomy(size);

    // Row 1's sku is a number, so its display text falls back to the first text attribute;
    // row 3 repeats a name used by row 0.
    cfg_.Catalogs["products"] =
        MakeCatalog("products", {"price", "name", "sku"},
                    {{int64_t{5}, std::string("widget"), std::string("P-0")},
                     {2.5, std::string("gadget"), int64_t{77}},
                     {int64_t{1}, Scalar(), std::string("P-2")},
                     {int64_t{9}, std::string("widget"), std::string("P-3")}});
    // No row here holds a text, which forces the "catalog_<row>" fallback. The last row also has
    // an empty value.
    cfg_.Catalogs["weights"] =
        MakeCatalog("weights", {"kg", "fragile"},
                    {{int64_t{1}, true}, {int64_t{2}, false}, {3.5, true}, {int64_t{4}, Scalar()}});
    // The second row has one attribute while the catalog names two, so looking for "label" there
    // runs past the end of the entry.
    cfg_.Catalogs["tags"] =
        MakeCatalog("tags", {"n", "label"}, {{int64_t{1}, std::string("red")}, {int64_t{2}}});
  }
  Config cfg_;
};

// With three values, index 2 is the last valid one, while 3 and -1 lie just outside. An unknown
// taxonomy and a field without one also give the empty string.
TEST_F(LookupTest, ResolveTaxonomyValue) {
  struct Case {
    Field field;
    int64_t idx;
    std::string want;
  };
  const Case cases[] = {
      {FieldOf("", "size"), 0, "S"}, {FieldOf("", "size"), 2, "L"},  {FieldOf("", "size"), 3, ""},
      {FieldOf("", "size"), -1, ""}, {FieldOf("", "colour"), 0, ""}, {FieldOf(""), 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveTaxonomyValue(cfg_, c.field, ValueIdx{c.idx}), c.want)
        << c.field.TaxonomyName << " " << c.idx;
  }
}

// Each case goes through both overloads, which take the row and the field in opposite order.
TEST_F(LookupTest, ResolveCatalogValue) {
  struct Case {
    const char* catalog;
    int64_t row;
    std::string want;
  };
  const Case cases[] = {
      {"products", 3, "P-3"},     // the sku
      {"products", 1, "gadget"},  // sku is no text: first text attribute
      {"products", 2, "P-2"},    {"weights", 3, "catalog_3"},  // no text attribute at all
      {"tags", 1, "catalog_1"},  // entry shorter than the attribute list
      {"products", -1, ""},      {"products", 4, ""},         {"unknown", 0, ""}, {"", 0, ""},
  };
  for (const Case& c : cases) {
    Field f = FieldOf(c.catalog);
    const CatalogIdx row{c.row};
    EXPECT_EQ(ResolveCatalogValue(cfg_.Catalogs, row, f), c.want) << c.catalog << " " << c.row;
    EXPECT_EQ(ResolveCatalogValue(cfg_, f, row), c.want) << c.catalog << " " << c.row;
  }
  // An empty map behaves like an unknown catalog.
  EXPECT_EQ(ResolveCatalogValue(CatalogMap{}, CatalogIdx{0}, FieldOf("products")), "");
}

// The row is compared even when nothing is found, so a miss must return row 0 along with false.
// The "catalog_2" case shows that a fallback text cannot be turned back into its row, since no
// attribute holds it.
TEST_F(LookupTest, ResolveCatalogIndex) {
  struct Case {
    const char* catalog;
    const char* display;
    int64_t row;
    bool found;
  };
  const Case cases[] = {
      {"products", "P-3", 3, true},     // through the SKU index
      {"products", "gadget", 1, true},  // scanned
      {"products", "widget", 0, true},  // the first matching row
      {"products", "77", 0, false},     // numbers never match text
      {"weights", "catalog_2", 0, false}, {"unknown", "P-3", 0, false}, {"", "P-3", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveCatalogIndex(cfg_.Catalogs, c.display, FieldOf(c.catalog)),
              std::make_pair(CatalogIdx{c.row}, c.found))
        << c.catalog << " " << c.display;
  }
  // Every display text of a row with a text attribute leads back to that row.
  const Field f = FieldOf("products");
  // This holds because the four display texts P-0, gadget, P-2 and P-3 differ. Row 3 comes back as
  // itself although its name "widget" appears first in row 0, because its display text is the SKU.
  for (CatalogIdx row : {CatalogIdx{0}, CatalogIdx{1}, CatalogIdx{2}, CatalogIdx{3}}) {
    EXPECT_EQ(ResolveCatalogIndex(cfg_.Catalogs, ResolveCatalogValue(cfg_, f, row), f),
              std::make_pair(row, true));
  }
}

// The row-order scan the index stands for.
std::pair<CatalogIdx, bool> ScanFor(const Catalog& cat, std::string_view display) {
  // Deliberately uses neither index, so it can serve as an independent reference for the answers.
  for (size_t row = 0; row < cat.Entries.size(); ++row) {
    for (const Scalar& attr : cat.Entries[row].Attrs) {
      const std::string* text = std::get_if<std::string>(&attr);
      if (text != nullptr && *text == display) return {CatalogIdx(static_cast<int64_t>(row)), true};
    }
  }
  return {CatalogIdx(0), false};
}

TEST(CatalogTextIndexTest, AnswersAsTheRowOrderScanOnEveryThreadAndCopy) {
  // Texts repeat across rows, within a row and across columns; no SKU column, so every
  // answer comes from the text index.
  std::vector<std::vector<Scalar>> rows;
  // Columns a and a2 run through t0 to t36 and column b through t0 to t52. For example, t1 is
  // first met in row 1 through column a, while t40 occurs only in column b and first in row 36, as
  // 36 * 7 % 53 = 40.
  for (int r = 0; r < 300; ++r) {
    rows.push_back({std::string("t") + std::to_string(r % 37), int64_t{r},
                    std::string("t") + std::to_string((r * 7) % 53), Scalar(),
                    std::string("t") + std::to_string(r % 37)});
  }
  CatalogMap catalogs;
  catalogs["c"] = MakeCatalog("c", {"a", "n", "b", "none", "a2"}, rows);
  const Field f = FieldOf("c");
  std::vector<std::string> probes{"missing", "", "t0"};
  // The probes t53 to t59 match no row, so misses are compared as well as hits.
  for (int i = 0; i < 60; ++i) probes.push_back("t" + std::to_string(i));

  // The first use races on eight threads; every answer is the scan's.
  std::vector<std::vector<std::pair<CatalogIdx, bool>>> got(8);
  {
    // The jthreads join when this block ends, so all results are written before they are compared.
    // Each thread appends only to its own element of got, whose size is fixed beforehand, and t is
    // captured by value because the loop goes on changing it.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (const std::string& p : probes) got[t].push_back(ResolveCatalogIndex(catalogs, p, f));
      });
    }
  }
  for (int t = 0; t < 8; ++t) {
    for (size_t i = 0; i < probes.size(); ++i) {
      ASSERT_EQ(got[t][i], ScanFor(*catalogs["c"], probes[i])) << probes[i];
    }
  }
  // A copy of the catalog builds its own index over its own entries.
  CatalogMap copied;
  copied["c"] = std::make_shared<Catalog>(*catalogs["c"]);
  // Drops the original catalog before the copy is queried. The index keys are views into a
  // catalog's strings, so the copy must answer from its own entries and not from an index over the
  // old ones.
  catalogs.clear();
  for (const std::string& p : probes) {
    EXPECT_EQ(ResolveCatalogIndex(copied, p, f), ScanFor(*copied["c"], p)) << p;
  }
}

AssetSpec Album(std::string name, std::string format, int64_t count, std::string prefix = "",
                std::string base = "") {
  AssetSpec a;
  a.Name = std::move(name);
  a.Format = std::move(format);
  a.Count = count;
  a.Prefix = std::move(prefix);
  a.BaseURL = std::move(base);
  return a;
}

// Counts 9 and 10 sit on either side of a change in width: asset 1 is "1" in the first album and
// "01" in the second. The prefixed album keeps its name as the folder, and the remote one has its
// base in place of the whole "assets/cats" part.
TEST(AssetPathTest, Paths) {
  AssetSpec cats = Album("cats", "png", 120);
  AssetSpec nine = Album("d", "svg", 9);
  AssetSpec ten = Album("d", "svg", 10);
  AssetSpec prefixed = Album("cats", "mp4", 120, "kitty");
  AssetSpec remote = Album("cats", "png", 120, "", "https://cdn.example.org/media");
  struct Case {
    const AssetSpec* spec;
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {&cats, 7, "assets/cats/cats-007.png"},
      {&cats, 120, "assets/cats/cats-120.png"},
      {&nine, 1, "assets/d/d-1.svg"},
      {&nine, 9, "assets/d/d-9.svg"},
      {&ten, 1, "assets/d/d-01.svg"},
      {&ten, 10, "assets/d/d-10.svg"},
      {&prefixed, 7, "assets/cats/kitty-007.mp4"},
      {&remote, 7, "https://cdn.example.org/media/cats-007.png"},
  };
  for (const Case& c : cases) EXPECT_EQ(AssetPath(*c.spec, c.n), c.want);
}

// 123 leaves 3 and so gives asset 4, while 10 wraps to asset 1 and -1 reaches the last asset.
TEST(AssetPathTest, SampleWrapsIntoRange) {
  AssetSpec ten = Album("d", "wav", 10);
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {{0, "assets/d/d-01.wav"},
                        {9, "assets/d/d-10.wav"},
                        {10, "assets/d/d-01.wav"},
                        {123, "assets/d/d-04.wav"},
                        {-1, "assets/d/d-10.wav"}};
  for (const Case& c : cases) EXPECT_EQ(Sample(ten, c.n), c.want) << c.n;

  // A Count of 0 must not be used as a divisor, so any number gives asset 1. Its width is one
  // digit, hence no padding.
  AssetSpec none = Album("d", "wav", 0);
  EXPECT_EQ(Sample(none, 5), "assets/d/d-1.wav");
}

}  // namespace
}  // namespace fen::model
