/*
 * Checks the template functions against literal names and full error texts, then the renderer
 * itself. The table tests run every case through one function, and an empty err means that the
 * template must be accepted. Because whole messages are compared, a change of wording in the code
 * under test or in fakedata breaks these tests.
 */
#include "core/engine/faker/faker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/text/text.h"

namespace fen::faker {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(GeneratorNames, TokensInOrder) {
  struct Case {
    std::string tmpl;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"Hi {g1} and {g2:1,10}", {"g1", "g2"}},
      {"no braces at all", {}},
      {"{a{b}c}", {"a{b}c"}},
      {"{}", {""}},
      {"a } lone closing {x}", {"x"}},
      {"{a:b:c}", {"a"}},
      {"{a}{b}", {"a", "b"}},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> got = generatorNames(c.tmpl);
    ASSERT_TRUE(got.has_value()) << c.tmpl;
    EXPECT_EQ(*got, c.names) << c.tmpl;
  }
  // In the second text the first token closes, but "{b{c}" runs out at depth 1 with its outer
  // brace still open.
  for (const std::string bad : {"{g1", "ok {a} then {b{c}"}) {
    Result<std::vector<std::string>> got = generatorNames(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().Message(), Sprintf("unterminated '{' in template %q", bad));
  }
}

TEST(Validate, Texts) {
  struct Case {
    std::string tmpl;
    std::string err;  // empty: valid
  };
  // {date} passes here because time counts as a scalar; ValidateNumeric refuses it below. "{}"
  // parses to an empty name and fails only at the lookup, and {Name} shows that the lookup is
  // case-sensitive.
  const Case cases[] = {
      {"plain text without tokens", ""},
      {"", ""},
      {"{name} <{email}> {number:1,9} {float} {bool} {date}", ""},
      {"{}", "no faker generator named \"\" (template \"{}\")"},
      {"{name} {nosuch:1}", "no faker generator named \"nosuch\" (template \"{name} {nosuch:1}\")"},
      {"{word} {wordlist:2}",
       "faker generator \"wordlist\" renders a []string, not a single scalar value (template "
       "\"{word} {wordlist:2}\")"},
      {"{Name}", "no faker generator named \"Name\" (template \"{Name}\")"},
      {"x {name", "unterminated '{' in template \"x {name\""},
  };
  for (const Case& c : cases) {
    Status st = Validate(c.tmpl);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.tmpl << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.tmpl;
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

TEST(ValidateNumeric, Texts) {
  const std::string single =
      "a numeric faker field must be a single generator token with no surrounding text, got %q";
  struct Case {
    std::string tmpl;
    std::string err;
  };
  // The order of the checks decides the message. {wordlist} fails Validate's scalar test before
  // the numeric one, and "{number}{number}" fails the single-token test before its type is looked
  // at. {number:5,1} passes all of these and is stopped by the trial render.
  const Case cases[] = {
      {"{number:1,10}", ""},
      {"{float:0.5,2}", ""},
      {"{number}", ""},
      {"{number} units", Sprintf(single, "{number} units")},
      {"x{number}", Sprintf(single, "x{number}")},
      {" {number}", Sprintf(single, " {number}")},
      {"{number}{number}", Sprintf(single, "{number}{number}")},
      {"plain", Sprintf(single, "plain")},
      {"", Sprintf(single, "")},
      {"{city}", "faker generator \"city\" renders a string, not a number (template \"{city}\")"},
      {"{bool}", "faker generator \"bool\" renders a bool, not a number (template \"{bool}\")"},
      {"{date}", "faker generator \"date\" renders a time, not a number (template \"{date}\")"},
      {"{wordlist}",
       "faker generator \"wordlist\" renders a []string, not a single scalar value (template "
       "\"{wordlist}\")"},
      {"{nosuch}", "no faker generator named \"nosuch\" (template \"{nosuch}\")"},
      {"{number:x", "unterminated '{' in template \"{number:x\""},
      {"{number:5,1}",
       "numeric faker template \"{number:5,1}\" cannot render: fakedata: generator \"number\": "
       "min 5 is above max 1"},
      // One token, then plain text that ends in "}": the shape passes, the number does not.
      {"{number:3,3} }",
       "numeric faker template \"{number:3,3} }\" renders \"3 }\", not a "
       "number: strconv.ParseFloat: parsing \"3 }\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Status st = ValidateNumeric(c.tmpl);
    if (c.err.empty()) {
      EXPECT_TRUE(st.has_value()) << c.tmpl << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.tmpl;
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

TEST(ValidateNumeric, TheRenderErrorIsWrapped) {
  // The argument a gets past the name and type checks, which ignore what follows the colon, so the
  // trial render is the step that reports it. The fakedata error must stay reachable as the single
  // cause.
  Status st = ValidateNumeric("{number:a,1}");
  ASSERT_FALSE(st.has_value());
  ASSERT_EQ(st.error().Causes().size(), 1u);
  EXPECT_EQ(st.error().Causes()[0].Message(),
            "fakedata: generator \"number\": min \"a\" is not an integer");
}

TEST(ValidateNumeric, GivesTheSameAnswerEveryTime) {
  // The trial render has a fixed seed: a template is accepted or refused for good.
  for (int i = 0; i < 20; i++) {
    // Both templates are ranges, so a trial without a fixed seed could render a different value
    // each time.
    EXPECT_TRUE(ValidateNumeric("{number:-5,5}").has_value());
    EXPECT_TRUE(ValidateNumeric("{float:1,2}").has_value());
  }
}

TEST(Render, ExpandsAndReproducesBySeed) {
  // Equal seeds must give equal draws, so both generators receive the same calls in the same
  // order.
  Faker a(9), b(9);
  for (int i = 0; i < 20; i++) {
    Result<std::string> x = a.Render("ID-#### {name} {nosuch}");
    Result<std::string> y = b.Render("ID-#### {name} {nosuch}");
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*x, *y);
    // Each # becomes a digit. An unknown token is left in the output as written, although Validate
    // would refuse it.
    EXPECT_THAT(*x, ::testing::MatchesRegex("ID-[0-9]{4} [A-Z][a-z]+ [A-Z][A-Za-z]+ \\{nosuch\\}"));
  }
  // Rendering fails when one argument is given where none or two are allowed, and the fakedata
  // error arrives without a prefix.
  Result<std::string> bad = a.Render("{number:1}");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "fakedata: generator \"number\" takes 0 or 2 arguments (min,max), got 1 argument(s)");
  EXPECT_THAT(generatorNames("").value(), IsEmpty());
  EXPECT_THAT(generatorNames("{a}").value(), ElementsAre("a"));
}

}  // namespace
}  // namespace fen::faker
