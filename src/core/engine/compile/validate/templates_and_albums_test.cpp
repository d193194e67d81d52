// Passes 14 and 15: fake-data template fields and asset album fields.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/engine/compile/validate/passes.h"
#include "core/engine/compile/validate/fixture_test.h"

namespace fen::validate {
namespace {

using namespace fen::validate::testing;
using VT = model::ValueTypeEnum;

// One row for either pass: the tests below put text into Template or into Album, and leave the
// rest of the set-up alike.
struct FieldCase {
  const char* name;
  VT type;
  std::string func;
  std::string text;  // the template (pass 14) or the album (pass 15)
  std::vector<Found> want;
};

// The common start of the messages, for the A8 rules as well as the A7 ones. It depends on the
// machine being called Shop and the field f.
std::string a7(const std::string& rest) { return "machine \"Shop\" field \"f\": " + rest; }

TEST(FakerTemplatesTest, Rules) {
  const std::string single =
      "a numeric faker field must be a single generator token with no surrounding text, got %q";
  // The rows also pin the order of the checks. An int field with an empty template gives A7b, not
  // A7d, because emptiness is tested before the type. The template " {number}" is not blank, yet
  // fails as a measure, since trimming serves the emptiness test alone and the generator check
  // sees the leading blank. In "{number:3,3} }" the equal bounds make the output certain, so the
  // expected text can quote the rendered "3 }".
  const FieldCase cases[] = {
      {"a blank template with faker",
       VT::kDimension,
       "faker",
       "  ",
       {{"A7b", a7("func: faker requires a non-empty template")}}},
      {"a blank template with another strategy", VT::kDimension, "random", "  ", {}},
      {"a template without faker",
       VT::kDimension,
       "default",
       "{name}",
       {{"A7a", a7("template is only valid with func: faker")}}},
      {"faker on an int field",
       VT::kInt,
       "faker",
       "{number}",
       {{"A7d", a7("func: faker is only valid on a dimension or a measure")}}},
      {"faker on an int field without a template",
       VT::kInt,
       "faker",
       "",
       {{"A7b", a7("func: faker requires a non-empty template")}}},
      {"a dimension of plain text", VT::kDimension, "faker", "no tokens here", {}},
      {"a dimension of names", VT::kDimension, "faker", "{firstname} <{email}>", {}},
      {"a dimension naming an unknown generator",
       VT::kDimension,
       "faker",
       "{name} {nosuch}",
       {{"A7c", a7("no faker generator named \"nosuch\" (template \"{name} {nosuch}\")")}}},
      {"a dimension with an unclosed brace",
       VT::kDimension,
       "faker",
       "x {name",
       {{"A7c", a7("unterminated '{' in template \"x {name\"")}}},
      {"a measure with a blank before its token: the template as written",
       VT::kFloat,
       "faker",
       " {number}",
       {{"A7c", a7(Sprintf(single, " {number}"))}}},
      {"a measure of two tokens",
       VT::kFloat,
       "faker",
       "{number}{number}",
       {{"A7c", a7(Sprintf(single, "{number}{number}"))}}},
      {"a measure whose token is followed by text ending in a brace",
       VT::kFloat,
       "faker",
       "{number:3,3} }",
       {{"A7c", a7("numeric faker template \"{number:3,3} }\" renders \"3 }\", not a number: "
                   "strconv.ParseFloat: parsing \"3 }\": invalid syntax")}}},
      {"a measure of text",
       VT::kFloat,
       "faker",
       "{city}",
       {{"A7c", a7("faker generator \"city\" renders a string, not a number (template "
                   "\"{city}\")")}}},
      {"a measure of numbers", VT::kFloat, "faker", "{number:1,10}", {}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto shop = Machine("Shop", {"s"});
    // The reference points into Fields, so no further field may be added to the machine while f is
    // in use.
    model::Field& f = shop->Fields[static_cast<size_t>(AddField(*shop, "f"))];
    f.ValueType = c.type;
    f.SetFunc(c.func);
    f.Template = c.text;
    auto cfg = Scenario({shop});
    const issue::IssueList got = validateFakerTemplates(*cfg);
    EXPECT_EQ(Summary(got), c.want);
    for (const issue::ValidationIssue& is : got) {
      EXPECT_EQ(is.path.Key(), "sm=Shop|field=f");
      EXPECT_TRUE(is.IsError());
    }
  }
}

// Guards against a check that depends on a random draw. "{number:1,2} }" can render as "1 }" or "2
// }", and the message quotes what was rendered, so a fresh draw on each call would soon change the
// text.
TEST(FakerTemplatesTest, TheSameAnswerOnEveryCompile) {
  auto shop = Machine("Shop", {"s"});
  for (const char* t : {"{number:-1000,1000}", "{float:0,1}", "{number:1,2} }"}) {
    // The reference is taken again on each turn, because adding the next field may move the
    // earlier ones.
    model::Field& f = shop->Fields[static_cast<size_t>(AddField(*shop, t))];
    f.ValueType = VT::kFloat;
    f.SetFunc("faker");
    f.Template = t;
  }
  auto cfg = Scenario({shop});
  const std::vector<Found> first = Summary(validateFakerTemplates(*cfg));
  // The two well-formed templates pass, including the one with a negative lower bound, which
  // leaves the finding for the stray brace.
  ASSERT_EQ(first.size(), 1u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Summary(validateFakerTemplates(*cfg)), first);
}

TEST(AssetAlbumsTest, Rules) {
  // The type is judged before the album, so a float field with no album gives A8d and not A8b. An
  // album name is not trimmed, unlike a template in its emptiness test: " " is looked up as it
  // stands and reported as unknown. The last row uses a declared album, to show that A8a depends
  // on the strategy and not on whether the album exists.
  const FieldCase cases[] = {
      {"asset on a float field, even without an album",
       VT::kFloat,
       "asset",
       "",
       {{"A8d", a7("func: asset is only valid on a dimension")}}},
      {"asset on a dimension without an album",
       VT::kDimension,
       "asset",
       "",
       {{"A8b", a7("func: asset requires a non-empty album")}}},
      {"an undeclared album",
       VT::kDimension,
       "asset",
       "photos",
       {{"A8c", a7("unknown asset album \"photos\"")}}},
      {"an album of blanks is a name",
       VT::kDimension,
       "asset",
       " ",
       {{"A8c", a7("unknown asset album \" \"")}}},
      {"a declared album", VT::kDimension, "asset", "covers", {}},
      {"an album without asset",
       VT::kDimension,
       "faker",
       "covers",
       {{"A8a", a7("album is only valid with func: asset")}}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto shop = Machine("Shop", {"s"});
    model::Field& f = shop->Fields[static_cast<size_t>(AddField(*shop, "f"))];
    f.ValueType = c.type;
    f.SetFunc(c.func);
    f.Album = c.text;
    auto cfg = Scenario({shop});
    auto album = std::make_shared<model::AssetSpec>();
    album->Name = "covers";
    // The pass looks an album up by this map key. It is declared in every case, so the A8c rows
    // fail for their own names and not because the config has no albums.
    cfg->Assets.emplace("covers", album);
    const issue::IssueList got = validateAssetAlbums(*cfg);
    EXPECT_EQ(Summary(got), c.want);
    for (const issue::ValidationIssue& is : got) EXPECT_EQ(is.path.Key(), "sm=Shop|field=f");
  }
}

}  // namespace
}  // namespace fen::validate
