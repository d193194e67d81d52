/*
 * Checks the taxonomy steps from outside: a test writes a small taxonomy block as text, Load wraps
 * it into a whole scenario and runs the loader, and the expectations read either the finished
 * Config or the message of the issue that ended the build. Because the steps run in a fixed order,
 * the state of the Config after a failure also shows how far they got. Only the lowering test
 * builds an authored record by hand and calls lowerTaxonomy directly, since it must compare both
 * sides afterwards. The tests share no state.
 */
#include "core/engine/compile/load/taxonomy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/engine/compile/load/loadconfig.h"

namespace fen::load {
namespace {

// Loads a scenario made of the given top-level blocks.
LoadResult Load(const std::string& blocks) {
  // The blocks are appended as they stand, so they must begin in the first column and bring their
  // own line ends.
  std::string text = "type: fenwold_scenario\nname: t\n" + blocks;
  return LoadConfig(BytesSource{NewSourceBuffer(std::move(text), "")});
}

// The tests stream Messages(r)[0] into assertions that the issue list is empty. The streamed part
// is evaluated only when such an assertion fails, so there is at least one message to index.
std::vector<std::string> Messages(const LoadResult& r) {
  std::vector<std::string> out;
  for (const issue::ValidationIssue& i : r.Issues) out.push_back(i.Message);
  return out;
}

TEST(TaxonomyTest, NamesFollowDeclarationAndOrderPutsParentsFirst) {
  struct Case {
    std::string blocks;
    std::vector<std::string> names;
    std::vector<std::string> order;
  };
  // In each case the two lists differ, so mixing up the numbering with the parent order would
  // show: in the first, b is declared ahead of its parent a, which gives names b, a but order a,
  // b.
  const Case cases[] = {
      {"taxonomy:\n"
       "  b: {dependency: a, lookups: {x: p}}\n"
       "  a: {options: [x]}\n",
       {"b", "a"},
       {"a", "b"}},
      {"taxonomy:\n  z: {options: [x]}\n  a: {options: [y]}\n", {"z", "a"}, {"a", "z"}},
      {"taxonomy:\n"
       "  c: {dependency: b, options: [x]}\n"
       "  b: {dependency: a, options: [y]}\n"
       "  a: {options: [z]}\n",
       {"c", "b", "a"},
       {"a", "b", "c"}},
      // Two dependents of one root: both follow it, in name order.
      {"taxonomy:\n"
       "  y: {dependency: r, options: [p]}\n"
       "  r: {options: [v]}\n"
       "  x: {dependency: r, options: [q]}\n",
       {"y", "r", "x"},
       {"r", "x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    LoadResult r = Load(c.blocks);
    ASSERT_TRUE(r.Issues.empty()) << Messages(r)[0];
    ASSERT_NE(r.Config, nullptr);
    EXPECT_EQ(r.Config->TaxonomyNames, c.names);
    EXPECT_EQ(r.Config->TaxonomyOrder, c.order);
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(r.Config->TaxonomyIdxByName.at(c.names[i]).value(), static_cast<int64_t>(i));
      EXPECT_EQ(r.Config->TaxonomyAt(model::TaxonomyIdx(static_cast<int64_t>(i)))->Name,
                c.names[i]);
      const model::TaxonomyDefinition& t = r.Config->Taxonomy.at(c.names[i]);
      EXPECT_EQ(t.Name, c.names[i]);
      EXPECT_EQ(t.Idx.value(), static_cast<int64_t>(i));
    }
  }
}

TEST(TaxonomyTest, ValueRegistryAndDistributions) {
  LoadResult r = Load(
      "taxonomy:\n"
      "  size:\n"
      "    distribution: {x: 1.5, y: 0.5}\n"
      "    options: [y, z]\n"
      "  price:\n"
      "    dependency: size\n"
      "    lookups: {x: 12.5, y: cheap, z: 12.5}\n"
      "  colour:\n"
      "    dependency: size\n"
      "    nested_distributions:\n"
      "      y: {red: 1}\n"
      "      x: {green: 0.2, red: 0.2}\n"
      "      z: {}\n"
      "    weights: {blue: 3}\n");
  ASSERT_TRUE(r.Issues.empty()) << Messages(r)[0];
  const model::Config& cfg = *r.Config;

  const model::TaxonomyDefinition& size = cfg.Taxonomy.at("size");
  // The distribution brings x and y; the options then add only z, since y is registered already.
  EXPECT_EQ(size.Values, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(size.ValueIndex.at("z"), model::ValueIdx(2));
  EXPECT_EQ(size.ValueIndex.size(), 3u);
  // The authored entries are kept; the working distribution is scaled to sum to 1.
  EXPECT_DOUBLE_EQ(size.AuthoredDistribution.at("x"), 1.5);
  // The entries sum to 2, so x becomes 1.5 / 2 = 0.75 and y becomes 0.5 / 2 = 0.25.
  EXPECT_DOUBLE_EQ(size.Distribution.at("x"), 0.75);
  EXPECT_DOUBLE_EQ(size.Distribution.at("y"), 0.25);

  // A numeric lookup value is a value by its text; each value once.
  const model::TaxonomyDefinition& price = cfg.Taxonomy.at("price");
  EXPECT_EQ(price.Values, (std::vector<std::string>{"12.5", "cheap"}));
  EXPECT_EQ(std::get<double>(price.Lookups.at("x")), 12.5);
  EXPECT_EQ(std::get<std::string>(price.Lookups.at("y")), "cheap");

  // Children in parent order as written, then the weights' keys.
  const model::TaxonomyDefinition& colour = cfg.Taxonomy.at("colour");
  // y brings red, x adds green and repeats red, z adds nothing, and blue appears only among the
  // weights.
  EXPECT_EQ(colour.Values, (std::vector<std::string>{"red", "green", "blue"}));
  // Written order is kept, not name order; sorted, x would come first and green would be
  // registered ahead of red.
  EXPECT_EQ(colour.CondKeyOrder, (std::vector<std::string>{"y", "x", "z"}));
  // A deficit goes to the first of the largest entries.
  EXPECT_DOUBLE_EQ(colour.ConditionalDistributions.at("x").at("green"), 0.8);
  // A sum below 1 is topped up, not scaled: green and red sum to 0.4, the missing 0.6 goes to
  // green, and red stays at 0.2, where scaling would have given 0.5 each.
  EXPECT_DOUBLE_EQ(colour.ConditionalDistributions.at("x").at("red"), 0.2);
  EXPECT_DOUBLE_EQ(colour.AuthoredConditionalDistributions.at("x").at("green"), 0.2);
  // An empty inner distribution still counts as present for its parent value.
  EXPECT_TRUE(colour.ConditionalDistributions.at("z").empty());
  EXPECT_EQ(colour.Weights.at("blue"), 3);
  // size is the only root; its dependents follow by name, so colour precedes price although price
  // is declared first.
  EXPECT_EQ(cfg.TaxonomyOrder, (std::vector<std::string>{"size", "colour", "price"}));
}

// A lookup value has one text, as written, in the registry and as what sampling yields for
// it: a number written 12.50 or 1e3 is not reformatted on one side only.
TEST(TaxonomyTest, LookupValuesKeepTheirWrittenText) {
  LoadResult r = Load(
      "taxonomy:\n"
      "  size: {distribution: {a: 1, b: 1, c: 1, d: 1, e: 1}}\n"
      "  price:\n"
      "    dependency: size\n"
      "    lookups: {a: 12.50, b: 1e3, c: 7, d: true, e: 12.5}\n");
  ASSERT_TRUE(r.Issues.empty()) << Messages(r)[0];
  const model::TaxonomyDefinition& price = r.Config->Taxonomy.at("price");
  // 12.50 and 12.5 are the same number but two texts, so they stay two values.
  EXPECT_EQ(price.Values, (std::vector<std::string>{"12.50", "1e3", "7", "true", "12.5"}));
  // Each text a lookup yields must be found in ValueIndex; a reformatted number such as 1000 for
  // 1e3 would have no index.
  for (const char* parent : {"a", "b", "c", "d", "e"}) {
    std::optional<std::string> text = price.LookupText(parent);
    ASSERT_TRUE(text.has_value()) << parent;
    EXPECT_TRUE(price.ValueIndex.contains(*text)) << parent << " -> " << *text;
  }
  EXPECT_EQ(price.LookupText("a"), "12.50");
  EXPECT_EQ(std::get<double>(price.Lookups.at("a")), 12.5);  // still a number for measures
  // A parent value without a lookup gives no text at all, which differs from an empty text.
  EXPECT_FALSE(price.LookupText("z").has_value());
}

TEST(TaxonomyTest, FailuresEndTheBuildWithTheirText) {
  struct Case {
    std::string blocks;
    std::string message;
  };
  // The text shows which step stopped the build: negative probabilities are found by finalisation,
  // messages with the resolving prefix come from the ordering, and the rest from the completeness
  // check that runs last. Entry numbers count from 0, so in {x: 0.5, y: -0.5} the bad y is entry
  // 1. In the second case r is a root and gets placed, so it is not listed with a and b.
  const Case cases[] = {
      {"taxonomy:\n  a: {dependency: a, options: [x]}\n",
       "resolving taxonomy order: circular taxonomy dependency involving: [a]"},
      {"taxonomy:\n"
       "  b: {dependency: a, options: [x]}\n"
       "  a: {dependency: b, options: [y]}\n"
       "  r: {options: [z]}\n",
       "resolving taxonomy order: circular taxonomy dependency involving: [a b]"},
      // A dependent of a cycle cannot be placed either.
      {"taxonomy:\n"
       "  c: {dependency: a, options: [x]}\n"
       "  b: {dependency: a, options: [x]}\n"
       "  a: {dependency: b, options: [y]}\n",
       "resolving taxonomy order: circular taxonomy dependency involving: [a b c]"},
      // A missing parent is named even when a cycle exists elsewhere.
      {"taxonomy:\n"
       "  b: {dependency: a, options: [x]}\n"
       "  a: {dependency: b, options: [y]}\n"
       "  m: {dependency: gone, options: [z]}\n",
       "resolving taxonomy order: taxonomy \"m\": dependency \"gone\" not found"},
      {"taxonomy:\n  a: {type: categorical}\n", "taxonomy \"a\": no sampling strategy defined"},
      {"taxonomy:\n  a: {weights: {}}\n", "taxonomy \"a\": no sampling strategy defined"},
      {"taxonomy:\n"
       "  p: {options: [x, y]}\n"
       "  c: {dependency: p, nested_distributions: {x: {a: 1}}}\n",
       "taxonomy \"c\": missing conditional distribution for parent value \"y\" (from \"p\")"},
      {"taxonomy:\n"
       "  p: {options: [x]}\n"
       "  c: {dependency: p, nested_distributions: {x: {a: 1}, w: {a: 1}}}\n",
       "taxonomy \"c\": conditional distribution key \"w\" is not a value of parent \"p\""},
      {"taxonomy:\n"
       "  p: {options: [x, y]}\n"
       "  c: {dependency: p, lookups: {y: 1}}\n",
       "taxonomy \"c\": missing lookup for parent value \"x\" (from \"p\")"},
      {"taxonomy:\n"
       "  p: {options: [x]}\n"
       "  c: {dependency: p, lookups: {x: 1, q: 2}}\n",
       "taxonomy \"c\": lookup key \"q\" is not a value of parent \"p\""},
      {"taxonomy:\n  a: {distribution: {x: 0.5, y: -0.5}}\n",
       "taxonomy \"a\" distribution: entry 1 is negative (-0.5); probabilities must be >= 0"},
      {"taxonomy:\n  p: {options: [x]}\n  c: {nested_distributions: {x: {a: -1}}}\n",
       "taxonomy \"c\" conditional distribution \"x\": entry 0 is negative (-1); probabilities "
       "must be >= 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocks);
    LoadResult r = Load(c.blocks);
    ASSERT_EQ(r.Issues.size(), 1u);
    EXPECT_EQ(r.Issues[0].Message, c.message);
    EXPECT_EQ(r.Issues[0].Rule.Code, "reference");
    EXPECT_EQ(r.Issues[0].Position.Line, 0);
    ASSERT_NE(r.Config, nullptr);  // the partial configuration is still handed back
  }
}

// The failing taxonomy stands in the middle of the declared order, so one record before it and one
// after it show how far finalisation went.
TEST(TaxonomyTest, AFailedFinalisationLeavesLaterTaxonomiesUntouched) {
  LoadResult r = Load(
      "taxonomy:\n"
      "  first: {distribution: {x: 2}}\n"
      "  bad: {distribution: {x: -1}}\n"
      "  last: {distribution: {y: 2}}\n");
  ASSERT_EQ(r.Issues.size(), 1u);
  const model::Config& cfg = *r.Config;
  EXPECT_EQ(cfg.Taxonomy.at("first").Idx, model::TaxonomyIdx(0));
  EXPECT_DOUBLE_EQ(cfg.Taxonomy.at("first").Distribution.at("x"), 1);
  EXPECT_EQ(cfg.Taxonomy.at("first").Values, (std::vector<std::string>{"x"}));
  // Numbered with the others, but neither normalised nor given its values.
  EXPECT_EQ(cfg.Taxonomy.at("last").Idx, model::TaxonomyIdx(2));
  EXPECT_DOUBLE_EQ(cfg.Taxonomy.at("last").Distribution.at("y"), 2);
  EXPECT_TRUE(cfg.Taxonomy.at("last").AuthoredDistribution.empty());
  EXPECT_TRUE(cfg.Taxonomy.at("last").Values.empty());
  // Ordering runs after finalisation, so it had no turn.
  EXPECT_TRUE(cfg.TaxonomyOrder.empty());
}

TEST(TaxonomyTest, WithoutDependencyKeysAreComparedWithNothing) {
  // anything and k are values of no taxonomy here. The coverage check needs a parent's values to
  // compare the keys with, and free names no parent, so the load passes.
  LoadResult r = Load(
      "taxonomy:\n"
      "  free: {nested_distributions: {anything: {a: 1}}, lookups: {k: v}}\n");
  EXPECT_TRUE(r.Issues.empty());
}

TEST(TaxonomyTest, LoweringSharesNothingWithTheAuthoredBlock) {
  model::NameMap<authoring::TaxonomyDefinition> raw;
  authoring::TaxonomyDefinition& in = raw["t"];
  in.Distribution = {{"x", 1.0}};
  in.Lookups.emplace("p", authoring::Value::MakeList({authoring::Value::Int(1)}));
  in.valueOrder = {"x"};
  TaxonomyMap out = lowerTaxonomy(raw);
  // Writing to the compiled record and then reading the authored one would reveal a shared map.
  out.at("t").Distribution["x"] = 5;
  EXPECT_DOUBLE_EQ(raw.at("t").Distribution.at("x"), 1.0);
  EXPECT_EQ(out.at("t").ValueOrder, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(out.at("t").Weights.empty());
  // A list value is kept as its JSON form.
  const auto* list = std::get_if<model::JSONValuePtr>(&out.at("t").Lookups.at("p"));
  ASSERT_NE(list, nullptr);
  EXPECT_EQ((*list)->items.size(), 1u);
}

}  // namespace
}  // namespace fen::load
