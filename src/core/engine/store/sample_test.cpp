// Field sampling at creation, through CreateEntity with a configuration: taxonomy fields in
// dependency order, catalog rows and attributes, asset paths and fake-data templates, and the
// failures that take the new row back.
#include "core/engine/store/sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "core/engine/compile/compile.h"
#include "core/engine/store/store.h"
#include "core/engine/store/testutil_test.h"

namespace fen::store {
namespace {

using model::FieldIdx;
using ::testing::HasSubstr;
using testutil::F;
using testutil::MakeConfig;
using testutil::TypeBuilder;

// A taxonomy with its values in order (Values and ValueIndex filled as the loader does).
model::TaxonomyDefinition Tax(std::string name, std::vector<std::string> values,
                              std::string dependency = "") {
  // ValueIndex is filled while values still holds its strings, because the move into t.Values
  // further down empties it. The position in the list becomes the stored index, so {"FR", "JP"}
  // gives FR 0 and JP 1.
  model::TaxonomyDefinition t;
  t.Name = std::move(name);
  t.Dependency = std::move(dependency);
  for (size_t i = 0; i < values.size(); ++i) {
    t.ValueIndex[values[i]] = model::ValueIdx(static_cast<int64_t>(i));
  }
  t.Values = std::move(values);
  return t;
}

// The braces at the call site build a std::map, so the keys are inserted in sorted order whatever
// order the test lists them in.
model::CategoricalDistribution Dist(std::map<std::string, double> m) {
  model::CategoricalDistribution d;
  for (auto& [k, v] : m) d[k] = v;
  return d;
}

// One entity type over a configuration the test fills; creation samples with it.
struct Fixture {
  // The store is not built here. Tests first add taxonomies, catalogs and assets to cfg, and the
  // first call that needs the store builds it from the filled configuration.
  Fixture(std::shared_ptr<model::StateMachine> t, bool segmented = false) : type(std::move(t)) {
    cfg = MakeConfig({type});
    segmentedLayout = segmented;
  }
  void AddTaxonomy(model::TaxonomyDefinition t) {
    // TaxonomyOrder takes the order of the calls, so a test must add a parent taxonomy before its
    // children. The name is copied before t is moved away on the next line.
    cfg->TaxonomyOrder.push_back(t.Name);
    cfg->AddTaxonomy(std::move(t));
  }
  ArchetypeEntityStore& Store() {
    // FromConfig derives its plans from cfg at this moment, and later calls return the same store.
    // Anything the sampling depends on therefore has to be in cfg before the first creation.
    if (!store) store = ArchetypeEntityStore::FromConfig(cfg, segmentedLayout);
    return *store;
  }
  Result<EntityRef> Create() {
    // Passing a configuration that is not null is what turns sampling on; CreateEntity skips it
    // for a null one.
    return Store().CreateEntity(cfg.get(), *type, type->States[0].get(), CreateOpts{});
  }
  // Creates one entity and expects success. A failure is recorded with its message but does not
  // stop the test, and the caller then gets an empty view.
  ArchetypeView Make() {
    Result<EntityRef> r = Create();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Message());
    return r ? r->View : ArchetypeView();
  }
  int64_t Int(ArchetypeView v, const std::string& f) const { return v.GetInt(F(*type, f)); }
  double Float(ArchetypeView v, const std::string& f) const { return v.GetFloat(F(*type, f)); }
  // A dimension field stores a number, and the archetype of the row turns it back into text.
  // Comparing the numbers themselves would tie a test to the order in which texts were first seen.
  std::string Dim(ArchetypeView v, const std::string& f) const {
    return v.arch()->resolveDimension(v.GetDimension(F(*type, f)));
  }
  // The error of a creation that must fail; the store must then be as before.
  std::string Failure() {
    // The active count is taken before the attempt and compared with two counters afterwards.
    // Count covers the active rows, while TotalCount would also show a row that was appended and
    // left pending. One number serves for both because these fixtures hold no pending rows.
    const int64_t before = Store().Count(type->Name);
    Result<EntityRef> r = Create();
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(Store().Count(type->Name), before);
    EXPECT_EQ(Store().archetype(model::EntityTypeIdx(0))->TotalCount(), before)
        << "the new row is taken back";
    return r ? "" : r.error().Message();
  }

  // The same object sits in cfg and is passed to CreateEntity, so the store finds the type by its
  // address and F looks fields up in the definition the rows were laid out with.
  std::shared_ptr<model::StateMachine> type;
  std::shared_ptr<model::Config> cfg;
  std::unique_ptr<ArchetypeEntityStore> store;
  // Read once, when Store() builds the store; changing it after that has no effect.
  bool segmentedLayout = false;
};

// The root taxonomy of most tests here, with FR at index 0 and JP at index 1. Many expected
// numbers below are these indices.
model::TaxonomyDefinition Country() {
  model::TaxonomyDefinition t = Tax("country", {"FR", "JP"});
  t.Distribution = Dist({{"FR", 0.5}, {"JP", 0.5}});
  return t;
}

// The cities have the indices Paris 0, Lyon 1 and Tokyo 2. The distributions are keyed by the text
// of the parent value, not by its index, so a country field holding 1 has to be turned into "JP"
// before a city can be drawn.
model::TaxonomyDefinition City() {
  model::TaxonomyDefinition t = Tax("city", {"Paris", "Lyon", "Tokyo"}, "country");
  t.ConditionalDistributions["FR"] = Dist({{"Paris", 0.5}, {"Lyon", 0.5}});
  t.ConditionalDistributions["JP"] = Dist({{"Tokyo", 1.0}});
  return t;
}

TEST(SampleTaxonomies, ParentsAreSampledFirstAndChildrenFollowThem) {
  // The child is declared first among the fields; the dependency order still wins.
  Fixture fx(TypeBuilder("Shop")
                 .Int("city", -1, "random")
                 .Int("country", -1, "random")
                 .State("s")
                 .Build());
  // Country goes in before City, which gives the order country, city in TaxonomyOrder although the
  // type declares the fields the other way round.
  fx.AddTaxonomy(Country());
  fx.AddTaxonomy(City());
  std::set<std::pair<int64_t, int64_t>> seen;
  // The expected chances are 1/4 for FR with Paris, 1/4 for FR with Lyon and 1/2 for JP with
  // Tokyo. Missing one of them in 300 draws is practically impossible, so the exact set comparison
  // is stable.
  for (int i = 0; i < 300; ++i) {
    ArchetypeView v = fx.Make();
    seen.emplace(fx.Int(v, "country"), fx.Int(v, "city"));
  }
  // FR (0) with Paris (0) or Lyon (1); JP (1) with Tokyo (2) only.
  EXPECT_EQ(seen, (std::set<std::pair<int64_t, int64_t>>{{0, 0}, {0, 1}, {1, 2}}));
}

TEST(SampleTaxonomies, ATaxonomyFieldThatIsNotSampledStillServesAsParent) {
  // Neither "inherit" nor an empty strategy makes the field a drawn one, so country keeps its
  // start value 1. The child must then read that stored value from the row, which here means JP.
  for (const char* func : {"inherit", ""}) {
    Fixture fx(
        TypeBuilder("Shop").Int("country", 1, func).Int("city", -1, "random").State("s").Build());
    fx.AddTaxonomy(Country());
    fx.AddTaxonomy(City());
    for (int i = 0; i < 20; ++i) {
      ArchetypeView v = fx.Make();
      EXPECT_EQ(fx.Int(v, "country"), 1) << func;
      EXPECT_EQ(fx.Int(v, "city"), 2) << func;  // Tokyo, the only city of JP
    }
  }
}

TEST(SampleTaxonomies, AMissingParentSamplesWithTheEmptyValueAndFails) {
  Fixture fx(TypeBuilder("Shop").Int("city", -1, "random").State("s").Build());
  // Country exists in the configuration, but the type has no country field. The parent value is
  // therefore the empty string, and City has no distribution under that key.
  fx.AddTaxonomy(Country());
  fx.AddTaxonomy(City());
  EXPECT_EQ(fx.Failure(),
            "creating Shop entity: sampling taxonomy \"city\": taxonomy \"city\": no conditional "
            "distribution for parent value \"\"");
  // A field whose strategy is not exactly "random" is not sampled.
  Fixture quiet(TypeBuilder("Shop").Int("city", 7, "Random").State("s").Build());
  // Were this field sampled, the creation would fail on the empty parent value as above. A
  // successful creation that still reads 7 shows that the strategy is compared with its exact
  // case.
  quiet.AddTaxonomy(City());
  EXPECT_EQ(quiet.Int(quiet.Make(), "city"), 7);
}

// A lookup gives one fixed value per parent value instead of a draw. For an integer field its text
// must be one of the taxonomy's values and the index is stored; for a float field the number
// itself is stored.
TEST(SampleTaxonomies, LookupsByFieldType) {
  model::TaxonomyDefinition capital = Tax("capital", {"Paris", "Tokyo"}, "country");
  capital.Lookups["FR"] = std::string("Paris");
  capital.Lookups["JP"] = int64_t{5};  // its text "5" is not one of the values
  // The value list is empty because a float field takes the number directly and needs no index.
  model::TaxonomyDefinition rate = Tax("rate", {}, "country");
  rate.Lookups["FR"] = 2.5;
  rate.Lookups["JP"] = std::string("high");  // not a number: 0.0

  struct Case {
    // Start value of the country field, which is not sampled here: 0 is FR and 1 is JP.
    int64_t country;
    int64_t capital;  // -2: the creation fails
    double rate;
  };
  // With country 0, the lookup "Paris" has index 0 in capital and the rate is 2.5. With country 1,
  // the lookup 5 becomes the text "5", which has no index, so the creation fails.
  for (const Case& c : {Case{0, 0, 2.5}, Case{1, -2, 0.0}}) {
    Fixture fx(TypeBuilder("Shop")
                   .Int("country", c.country)
                   .Int("capital", -1, "random")
                   .Float("rate", -1, "random")
                   .State("s")
                   .Build());
    fx.AddTaxonomy(Country());
    fx.AddTaxonomy(capital);
    fx.AddTaxonomy(rate);
    // Failure() makes its own attempt at a creation, so this branch must come before the call to
    // Make(), which expects success.
    if (c.capital == -2) {
      EXPECT_EQ(fx.Failure(),
                "creating Shop entity: taxonomy \"capital\": sampled value \"5\" not in value "
                "registry");
      continue;
    }
    ArchetypeView v = fx.Make();
    EXPECT_EQ(fx.Int(v, "capital"), c.capital);
    EXPECT_EQ(fx.Float(v, "rate"), c.rate);
  }
  // No lookup for the parent value.
  Fixture fx(TypeBuilder("Shop").Int("country", 0).Float("rate", -1, "random").State("s").Build());
  // Country is 0 here, which is FR, while the table has an entry for JP alone.
  model::TaxonomyDefinition partial = Tax("rate", {}, "country");
  partial.Lookups["JP"] = 1.0;
  fx.AddTaxonomy(Country());
  fx.AddTaxonomy(partial);
  EXPECT_EQ(fx.Failure(),
            "creating Shop entity: sampling taxonomy \"rate\": taxonomy \"rate\": no lookup for "
            "parent value \"FR\"");
}

// With a dependency, Weights is not drawn from. The parent value selects its entry, and the field
// type decides whether the index of that value or the weight itself is stored.
TEST(SampleTaxonomies, DependentWeightsAreATableKeyedByTheParent) {
  model::TaxonomyDefinition tier = Tax("tier", {"FR", "JP"}, "country");
  // The keys repeat the parent's values, so JP leads to index 1 in an integer field and to the
  // weight 7 in a float field.
  tier.Weights = {{"FR", 3}, {"JP", 7}};
  Fixture fx(TypeBuilder("Shop").Int("country", 1).Int("tier", -1, "random").State("s").Build());
  fx.AddTaxonomy(Country());
  fx.AddTaxonomy(tier);
  EXPECT_EQ(fx.Int(fx.Make(), "tier"), 1);  // the parent value's own index

  Fixture fl(TypeBuilder("Shop").Int("country", 1).Float("tier", -1, "random").State("s").Build());
  fl.AddTaxonomy(Country());
  fl.AddTaxonomy(tier);
  EXPECT_EQ(fl.Float(fl.Make(), "tier"), 7.0);  // the weight under the parent value

  model::TaxonomyDefinition only = Tax("tier", {"FR"}, "country");
  // Country 1 is JP, which has no entry in this table, so the creation must fail instead of
  // falling back to another weight.
  only.Weights = {{"FR", 3}};
  Fixture miss(TypeBuilder("Shop").Int("country", 1).Int("tier", -1, "random").State("s").Build());
  miss.AddTaxonomy(Country());
  miss.AddTaxonomy(only);
  EXPECT_THAT(miss.Failure(), HasSubstr("taxonomy \"tier\": no weight for parent value \"JP\""));
}

TEST(SampleWeights, DrawsAndRefusals) {
  struct Case {
    // Weights are signed, so both a negative entry and a negative sum can reach the draw and need
    // a defined answer.
    model::NameMap<int64_t> weights;
    std::set<std::string> want;  // every key drawn, over many draws
    std::string err;
  };
  // The sum decides whether a draw is possible. {-5, 10} sums to 5 and still draws, {-5, 2} sums
  // to -3 and is refused, and INT64_MAX plus 1 must be reported instead of overflowing. A sum of
  // zero made of zeros is allowed and gives every key the same chance.
  const Case cases[] = {
      {{{"a", 0}, {"b", 5}}, {"b"}, ""},
      {{{"a", 0}, {"b", 0}}, {"a", "b"}, ""},  // all zero: a uniform pick
      {{{"a", 1}, {"b", 1}, {"c", 0}}, {"a", "b"}, ""},
      {{{"a", -5}, {"b", 10}}, {"b"}, ""},  // a positive sum still draws
      {{{"a", -5}, {"b", 2}},
       {},
       "taxonomy \"t\": weights sum to -3; a weighted draw needs a positive sum"},
      {{{"a", INT64_MAX}, {"b", 1}},
       {},
       "taxonomy \"t\": weights sum beyond the largest 64-bit integer"},
  };
  for (const Case& c : cases) {
    std::set<std::string> got;
    // For two keys of equal weight, the chance that one is absent from 400 draws is about 2 in 2
    // to the power of 400, so the set of keys seen can be compared exactly.
    for (int i = 0; i < 400; ++i) {
      Result<std::string_view> k = sampleWeights("t", c.weights);
      if (!c.err.empty()) {
        ASSERT_FALSE(k.has_value());
        EXPECT_EQ(k.error().Message(), c.err);
        // A refusal depends on the weights and not on the random draw, so one attempt settles the
        // case.
        break;
      }
      ASSERT_TRUE(k.has_value());
      // The result is a view, so its text is copied into the set as a string of its own.
      got.emplace(*k);
    }
    if (c.err.empty()) {
      EXPECT_EQ(got, c.want);
    }
  }
  // An empty table is not an error: the result is a success that holds an empty key.
  EXPECT_EQ(sampleWeights("t", {}).value(), "");

  // Through creation, a negative total fails the creation instead of reaching a draw.
  model::TaxonomyDefinition neg = Tax("size", {"s", "m"});
  // The weights -1 and -1 sum to -2. The message must carry the taxonomy name and the creation
  // prefix around the text that sampleWeights returns.
  neg.Weights = {{"s", -1}, {"m", -1}};
  Fixture fx(TypeBuilder("Shop").Int("size", -1, "random").State("s").Build());
  fx.AddTaxonomy(neg);
  EXPECT_EQ(fx.Failure(),
            "creating Shop entity: sampling taxonomy \"size\": taxonomy \"size\": weights sum to "
            "-2; a weighted draw needs a positive sum");
}

TEST(SampleTaxonomy, StrategiesInOrderAndTheirFailures) {
  model::TaxonomyDefinition dist = Tax("d", {"x", "y"});
  dist.Distribution = Dist({{"x", 0.3}, {"y", 0.7}});
  // If the options were consulted before the distribution, "x" would not be drawn at all and the
  // share below would be 0.
  dist.Options = {"never"};  // the distribution comes first
  int x = 0;
  // With 20000 draws at probability 0.3, the standard error of the share is about 0.0032. The
  // tolerance of 0.02 is some six times that, so a chance failure is very unlikely.
  constexpr int kDraws = 20000;
  for (int i = 0; i < kDraws; ++i) x += SampleTaxonomy(dist, "").value() == "x";
  EXPECT_NEAR(static_cast<double>(x) / kDraws, 0.3, 0.02);

  model::TaxonomyDefinition opts = Tax("o", {"p", "q", "r"});
  opts.Options = {"p", "q", "r"};
  std::set<std::string> got;
  // Three equally likely options over 200 draws make a missing one practically impossible.
  for (int i = 0; i < 200; ++i) got.insert(SampleTaxonomy(opts, "").value());
  EXPECT_EQ(got, (std::set<std::string>{"p", "q", "r"}));

  // A taxonomy without a distribution, weights, options or lookups is an error, whereas an empty
  // distribution given directly, as in the next check, yields an empty string.
  EXPECT_EQ(SampleTaxonomy(Tax("none", {}), "").error().Message(),
            "taxonomy \"none\": no sampling strategy defined");
  EXPECT_EQ(sampleCategoricalDistribution({}), "");
  // Probabilities that sum below 1 give the last value when the draw passes them.
  EXPECT_EQ(sampleCategoricalDistribution(Dist({{"a", 0.0}, {"b", 0.0}})), "b");
}

// The parameter selects the segmented or the flat column layout, so each TEST_P below must give
// the same results in both.
class CatalogTest : public ::testing::TestWithParam<bool> {};
INSTANTIATE_TEST_SUITE_P(Layouts, CatalogTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "segmented" : "flat"; });

// Any attribute identifies its row: row 2 has sku "P2", price 212.9 and weight 2. The price is a
// double and the weight an integer, which lets the test check conversion in both directions.
std::shared_ptr<model::Catalog> Products() {
  auto c = std::make_shared<model::Catalog>();
  c->Name = "products";
  c->AttrNames = {"sku", "price", "weight"};
  // These indices must match the order of AttrNames and of the values in each entry, since
  // attributes are read by position.
  c->AttrIndex = {{"sku", 0}, {"price", 1}, {"weight", 2}};
  for (int64_t i = 0; i < 4; ++i) {
    c->Entries.push_back(
        model::CatalogEntry{{std::string("P") + std::to_string(i), i * 100 + 12.9, i}});
  }
  return c;
}

// Two fields each draw a row of the same catalog. The fields that copy an attribute must follow
// the random field declared later, and the expected values below are therefore computed from
// second.
TEST_P(CatalogTest, RowsDrawnIndependentlyAndAttributesFromTheLaterRow) {
  Fixture fx(TypeBuilder("Order")
                 .Add([] {
                   model::Field f;
                   f.Name = "first";
                   f.CatalogName = "products";
                   f.Func = "random";
                   return f;
                 }())
                 .Add([] {
                   model::Field f;
                   f.Name = "second";
                   f.CatalogName = "products";
                   f.Func = "random";
                   return f;
                 }())
                 .Add([] {
                   model::Field f;
                   f.Name = "price_int";
                   f.CatalogName = "products";
                   f.CatalogAttr = "price";
                   f.Func = "from_catalog";
                   // A start value that no price can give, since the lowest one truncates to 12. A
                   // field that was left unfilled would show up as -7.
                   f.InitInt = -7;
                   return f;
                 }())
                 .Add([] {
                   model::Field f;
                   f.Name = "price_text";
                   f.ValueType = model::ValueTypeEnum::kDimension;
                   f.CatalogName = "products";
                   f.CatalogAttr = "price";
                   f.Func = "from_catalog";
                   return f;
                 }())
                 .Add([] {
                   model::Field f;
                   f.Name = "weight";
                   f.ValueType = model::ValueTypeEnum::kFloat;
                   f.CatalogName = "products";
                   f.CatalogAttr = "weight";
                   f.Func = "from_catalog";
                   return f;
                 }())
                 .Add([] {
                   model::Field f;
                   f.Name = "unbound";  // its catalog has no "random" field on the type
                   f.CatalogName = "other";
                   f.CatalogAttr = "price";
                   f.Func = "from_catalog";
                   // The field must keep this value, because there is no drawn row of its catalog
                   // from which a price could be taken.
                   f.InitInt = 42;
                   return f;
                 }())
                 .State("s")
                 .Build(),
             GetParam());
  // The key is the name that the fields use in CatalogName. The entries are added after the
  // fixture is made but before its first creation builds the store.
  fx.cfg->Catalogs["products"] = Products();
  // A second, separate catalog object, so that renaming it leaves "products" as it is.
  auto other = Products();
  other->Name = "other";
  fx.cfg->Catalogs["other"] = other;
  bool differed = false;
  for (int i = 0; i < 200; ++i) {
    ArchetypeView v = fx.Make();
    const int64_t first = fx.Int(v, "first"), second = fx.Int(v, "second");
    ASSERT_GE(first, 0);
    ASSERT_LT(second, 4);
    // Two independent draws from four rows agree one time in four, so 200 creations with equal
    // rows would mean that one draw was reused for both fields.
    differed |= first != second;
    EXPECT_EQ(fx.Int(v, "price_int"), second * 100 + 12);  // 12.9 truncated
    // A double becomes text with six decimals, so row 2 gives "212.900000", while the integer
    // field above keeps 212.
    EXPECT_EQ(fx.Dim(v, "price_text"), std::to_string(second * 100 + 12) + ".900000");
    // The attribute is stored as an integer and must be converted for the float field.
    EXPECT_EQ(fx.Float(v, "weight"), static_cast<double>(second));
    EXPECT_EQ(fx.Int(v, "unbound"), 42);
  }
  EXPECT_TRUE(differed) << "two random fields of one catalog draw independently";
}

TEST_P(CatalogTest, AssetAndFakerFields) {
  auto album = std::make_shared<model::AssetSpec>();
  album->Name = "cats";
  album->Format = "png";
  // Three assets are numbered from 1 to 3, and the expected paths below list each of them.
  album->Count = 3;
  // Builds a field whose last argument is an album name for "asset" and a template otherwise. Func
  // has to be assigned before that choice, because the choice reads f.Func after func has been
  // moved from.
  auto field = [](std::string name, model::ValueTypeEnum vt, std::string func, std::string arg) {
    model::Field f;
    f.Name = std::move(name);
    f.ValueType = vt;
    f.Func = std::move(func);
    (f.Func == "asset" ? f.Album : f.Template) = std::move(arg);
    return f;
  };
  using VT = model::ValueTypeEnum;
  Fixture fx(TypeBuilder("Pet")
                 .Add(field("photo", VT::kDimension, "asset", "cats"))
                 .Add(field("tag", VT::kDimension, "faker", " {word}-## "))
                 .Add(field("weight", VT::kFloat, "faker", " {number:42,42}\t"))
                 .Add(field("score", VT::kFloat, "faker", "{float:1.5,2.5}"))
                 .State("s")
                 .Build(),
             GetParam());
  fx.cfg->Assets["cats"] = album;
  std::set<std::string> photos;
  // With three equally likely assets, missing one in 100 draws has a chance of about 1 in 10 to
  // the power of 17.
  for (int i = 0; i < 100; ++i) {
    ArchetypeView v = fx.Make();
    photos.insert(fx.Dim(v, "photo"));
    // The blanks around the template are part of the text and must survive in a dimension field.
    EXPECT_THAT(fx.Dim(v, "tag"), ::testing::MatchesRegex(" [a-z]+-[0-9][0-9] "));
    // The template renders as " 42" followed by a tab. For a number the surrounding white space
    // must be dropped before parsing, unlike for the text field above.
    EXPECT_EQ(fx.Float(v, "weight"), 42.0);
    EXPECT_GE(fx.Float(v, "score"), 1.5);
    EXPECT_LE(fx.Float(v, "score"), 2.5);
  }
  EXPECT_EQ(photos, (std::set<std::string>{"assets/cats/cats-1.png", "assets/cats/cats-2.png",
                                           "assets/cats/cats-3.png"}));
}

TEST(SampleFakerFields, Failures) {
  using VT = model::ValueTypeEnum;
  struct Case {
    model::Field field;
    std::string err;
  };
  // Sets both the template and the album, so that one helper can build asset and faker fields; the
  // strategy decides which of the two is used.
  auto f = [](VT vt, std::string func, std::string tmpl, std::string album = "") {
    model::Field x;
    x.Name = "f";
    x.ValueType = vt;
    x.Func = std::move(func);
    x.Template = std::move(tmpl);
    x.Album = std::move(album);
    return x;
  };
  const Case cases[] = {
      {f(VT::kDimension, "asset", "", "dogs"),
       "creating T entity: asset field \"f\": unknown asset album \"dogs\""},
      {f(VT::kDimension, "asset", "", "empty"),
       "creating T entity: asset field \"f\": asset album \"empty\" has no assets"},
      {f(VT::kFloat, "faker", "abc"),
       "creating T entity: faker measure \"f\": parsing rendered value \"abc\" from template "
       "\"abc\" as a number: strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {f(VT::kFloat, "faker", "1e999"),
       "creating T entity: faker measure \"f\": parsing rendered value \"1e999\" from template "
       "\"1e999\" as a number: strconv.ParseFloat: parsing \"1e999\": value out of range"},
      {f(VT::kDimension, "faker", "{number:1}"),
       "creating T entity: faker field \"f\": rendering template \"{number:1}\": fakedata: "
       "generator \"number\" takes 0 or 2 arguments (min,max), got 1 argument(s)"},
  };
  for (const Case& c : cases) {
    // Each case gets a fixture of its own, since the field under test is part of the type and the
    // store is built from that type.
    Fixture fx(TypeBuilder("T").Add(c.field).State("s").Build());
    // The album's Count is left at its default, which leads to the message that it has no assets.
    // It is registered for every case, so "dogs" is unknown although the configuration does have
    // an album.
    auto empty = std::make_shared<model::AssetSpec>();
    empty->Name = "empty";
    fx.cfg->Assets["empty"] = empty;
    EXPECT_EQ(fx.Failure(), c.err);
  }
  // A faker integer field is left as it is (validation refuses it).
  Fixture fx(TypeBuilder("T").Add(f(VT::kInt, "faker", "{number:5,5}")).State("s").Build());
  // The template would render as 5, so reading 0 shows that nothing was written to the integer
  // field.
  EXPECT_EQ(fx.Int(fx.Make(), "f"), 0);
}

TEST(SampleFakerFields, CreationWithoutAConfigurationSamplesNothing) {
  using VT = model::ValueTypeEnum;
  // The template names a generator that does not exist, and the creation below still has to
  // succeed because the template is not rendered.
  model::Field tag;
  tag.Name = "tag";
  tag.ValueType = VT::kDimension;
  tag.Func = "faker";
  tag.Template = "{nosuch:1}";
  Fixture fx(TypeBuilder("T").Int("country", 5, "random").Add(tag).State("s").Build());
  fx.AddTaxonomy(Country());
  // The store was built from a configuration with sampling plans, yet the null passed in this call
  // decides: the new row keeps its start values.
  Result<EntityRef> r = fx.Store().CreateEntity(nullptr, *fx.type, fx.type->States[0].get(), {});
  ASSERT_TRUE(r.has_value());
  // The start value 5 is not an index of Country, whose values end at 1, so a draw could not have
  // produced it.
  EXPECT_EQ(fx.Int(r->View, "country"), 5);
  EXPECT_EQ(r->View.GetDimension(F(*fx.type, "tag")), model::kEmptyDimension);
}

}  // namespace
}  // namespace fen::store

namespace fen::store {
namespace {

// The bundled example, compiled for real: every drawn field of its entities is filled.
TEST(SampleExample, ShopEntitiesGetTheirDrawnFields) {
  // The path is relative to the directory the test runs in, so the test depends on being started
  // at the expected depth of the tree.
  compile::CompileResult res =
      compile::Compile(load::FileSource{"../../../../examples/shop/shop.yaml"});
  ASSERT_FALSE(res.hasErrors) << ::testing::PrintToString(res.Issues.size());
  ASSERT_NE(res.Config, nullptr);
  // This is a reference into the object that res holds. The store shares ownership of the same
  // object, and both live until the test ends.
  const model::Config& cfg = *res.Config;
  auto store = ArchetypeEntityStore::FromConfig(res.Config, /*segmented=*/false);
  const model::StateMachine& customer = *cfg.GetStateMachine("Customer");
  const model::StateMachine& order = *cfg.GetStateMachine("Order");
  const model::Catalog& products = *cfg.Catalogs.at("products");
  const int64_t priceCol = products.AttrIndex.at("price");
  for (int i = 0; i < 50; ++i) {
    // Creation passes the same configuration the store was built from, so the plans and the data
    // they refer to belong together.
    Result<EntityRef> c = store->CreateEntity(&cfg, customer, customer.InitState.get(), {});
    ASSERT_TRUE(c.has_value()) << c.error().Message();
    auto dim = [&](const EntityRef& e, const model::StateMachine& m, const std::string& f) {
      return e.View.arch()->resolveDimension(e.View.GetDimension(F(m, f)));
    };
    EXPECT_THAT(dim(*c, customer, "full_name"),
                ::testing::MatchesRegex("[A-Z][a-z]+ [A-Z][A-Za-z]+"));
    EXPECT_THAT(dim(*c, customer, "email"),
                ::testing::MatchesRegex("[a-z.]+[0-9]+@example\\.[a-z]+"));
    EXPECT_THAT(dim(*c, customer, "city"), ::testing::MatchesRegex("[0-9]{5} [A-Z][A-Za-z ]+"));
    EXPECT_THAT(dim(*c, customer, "avatar"),
                ::testing::MatchesRegex("assets/avatars/avatars-[01][0-9]\\.png"));
    const int64_t region = c->View.GetInt(F(customer, "region"));
    const int64_t segment = c->View.GetInt(F(customer, "segment"));
    // Region and segment hold indices, so a value outside 0 to 2 or 0 to 1 would not name a value
    // of the taxonomy.
    EXPECT_TRUE(region >= 0 && region < 3) << region;
    EXPECT_TRUE(segment >= 0 && segment < 2) << segment;

    // No references are passed, so the order's fields must be filled by sampling alone.
    Result<EntityRef> o = store->CreateEntity(&cfg, order, order.InitState.get(), {});
    ASSERT_TRUE(o.has_value()) << o.error().Message();
    const int64_t product = o->View.GetInt(F(order, "product"));
    // These two checks stop the test on failure, because product is used below to index the
    // catalog's entries.
    ASSERT_GE(product, 0);
    ASSERT_LT(product, static_cast<int64_t>(products.Entries.size()));
    const model::Scalar& price =
        products.Entries[static_cast<size_t>(product)].Attrs[static_cast<size_t>(priceCol)];
    // The price may have been loaded as a double or as an integer, and std::get throws for the
    // wrong one. An integer is converted just as the float field does it, so the comparison can be
    // exact.
    const double want = std::holds_alternative<double>(price)
                            ? std::get<double>(price)
                            : static_cast<double>(std::get<int64_t>(price));
    EXPECT_EQ(o->View.GetFloat(F(order, "unit_price")), want);
    EXPECT_THAT(dim(*o, order, "tracking_code"), ::testing::MatchesRegex("TRK-[0-9]{8}"));
    EXPECT_THAT(dim(*o, order, "receipt"),
                ::testing::MatchesRegex("assets/receipts/receipts-[0-9]{2}\\.pdf"));
    const double fee = o->View.GetFloat(F(order, "delivery_fee"));
    EXPECT_TRUE(fee >= 2.5 && fee <= 9.5) << fee;
  }
}

}  // namespace
}  // namespace fen::store
