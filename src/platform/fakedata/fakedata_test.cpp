/*
 * Drives templates through `Generator` and checks the text that comes back, then checks the
 * registry table against `Lookup`, its own examples and the documentation. Random output is tested
 * in three ways: two generators with equal seeds are compared, one expansion is pinned exactly,
 * and whole results are matched against patterns or ranges over many repeats. A `Generator`
 * advances with every expansion, so the seed comparisons hold only while both sides expand the
 * same templates in the same order.
 */
#include "platform/fakedata/fakedata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fen::fakedata {
namespace {

using ::testing::HasSubstr;

// A failure is recorded but does not stop the test; the caller then gets an empty string, which
// later comparisons or patterns normally reject as well.
std::string Must(Generator& g, std::string_view tmpl) {
  Result<std::string> r = g.Expand(tmpl);
  EXPECT_TRUE(r.has_value()) << tmpl << ": " << (r ? "" : r.error().Message());
  return r.value_or("");
}

TEST(Generator, SameSeedSameValuesDifferentSeedOthers) {
  const std::string tmpl =
      "{name} {email} {city} {number:1,1000} {date} {float:0,10} {uuid} ID-###-???";
  // `a` and `b` must be called in lockstep, since the i-th result depends on all the draws before
  // it. `c` need only differ somewhere in its 50 results.
  Generator a(12345), b(12345), c(54321);
  std::vector<std::string> ra, rb, rc;
  for (int i = 0; i < 50; i++) {
    ra.push_back(Must(a, tmpl));
    rb.push_back(Must(b, tmpl));
    rc.push_back(Must(c, tmpl));
  }
  EXPECT_EQ(ra, rb);
  EXPECT_NE(ra, rc);
}

TEST(Generator, AnInstalledSourceDrivesTheDraws) {
  // Two generators of different seeds expand alike under the same installed source.
  Generator g1(1), g2(2);
  // Equal seeds in two separate sources, one per expansion: sharing a single source would let the
  // second expansion continue where the first stopped.
  random::Rng a(5), b(5);
  std::string x, y;
  {
    random::random_internal::ScopedSource s(&a);
    x = *g1.Expand("##-?x?-{number:1,100}");
  }
  {
    random::random_internal::ScopedSource s(&b);
    y = *g2.Expand("##-?x?-{number:1,100}");
  }
  EXPECT_EQ(x, y);
}

TEST(Generator, KnownValuesOfAFixedSeed) {
  // Pinned so that a change of the draws (which would change every scenario's data for a
  // given seed) shows up here.
  Generator g(42);
  const std::string first = Must(g, "{firstname}|{number:1,6}|{color}|##|??");
  Generator again(42);
  EXPECT_EQ(Must(again, "{firstname}|{number:1,6}|{color}|##|??"), first);
  // The two "#" gave 77 and the two "?" gave eG. The comparison above only proves repeatability
  // within one run; this literal also catches a change that affects both generators alike.
  EXPECT_EQ(first, "Omar|2|lavender|77|eG");
}

TEST(Generator, SeedZeroDrawsAnUnpredictableSeed) {
  Generator a(0), b(0);
  // A generator built from 0 reports the replacement seed, so a run with a random seed can be
  // repeated from `seed()`.
  EXPECT_NE(a.seed(), 0u);
  EXPECT_NE(a.seed(), b.seed());
}

TEST(Generator, TemplateSyntax) {
  struct Case {
    std::string tmpl;
    std::string pattern;  // a regular expression the whole expansion matches
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"ID-####", "ID-[0-9]{4}"},
      {"?"
       "?-?"
       "?",
       "[A-Za-z]{2}-[A-Za-z]{2}"},
      {"{nosuch}", "\\{nosuch\\}"},
      {"{nosuch:1,2} tail", "\\{nosuch:1,2\\} tail"},
      {"{}", "\\{\\}"},
      {"{a{b}c}", "\\{a\\{b\\}c\\}"},
      {"x {firstname", "x \\{firstname"},  // unterminated: kept
      {"a } b", "a \\} b"},                // stray closing brace kept
      {"{nosuch#}", "\\{nosuch[0-9]\\}"},  // digits drawn inside tokens too
      {"{number:0,#}", "[0-9]"},           // ... also in a generator's arguments
      {"{number: 3 , 3 }", "3"},           // blanks around arguments
      {"{number:7,7}{number:8,8}", "78"},
      {"<{word}>", "<[a-z]+>"},
      {"{wordlist:2}", "\\[[a-z]+ [a-z]+\\]"},
      {"{firstname} {lastname}", "[A-Z][a-z]+ [A-Z][a-z]+"},
  };
  Generator g(7);
  for (const Case& c : cases) {
    for (int i = 0; i < 20; i++) {
      const std::string out = Must(g, c.tmpl);
      // `regex_match` must consume the whole string, so a pattern also rejects stray text before
      // or after the expected part.
      EXPECT_TRUE(std::regex_match(out, std::regex(c.pattern))) << c.tmpl << " -> " << out;
    }
  }
}

TEST(Generator, LeadingZeroBecomesOneToEight) {
  Generator g(99);
  std::set<char> firsts;
  for (int i = 0; i < 2000; i++) {
    const std::string a = Must(g, "0#");
    const std::string b = Must(g, "0abc");  // a literal 0 too: the rule looks at the text
    const std::string c = Must(g, "#");
    for (const std::string* s : {&a, &b, &c}) {
      ASSERT_FALSE(s->empty());
      EXPECT_NE((*s)[0], '0') << *s;
    }
    // `c` is left out of the set on purpose: a "#" that draws 9 keeps it, whereas a leading 0 is
    // replaced by 1 to 8 and can never give 9.
    firsts.insert(a[0]);
    firsts.insert(b[0]);
    EXPECT_EQ(b.substr(1), "abc");
  }
  EXPECT_EQ(firsts, (std::set<char>{'1', '2', '3', '4', '5', '6', '7', '8'}));
  // Only the first character of the text is concerned, and a token's value is not.
  for (int i = 0; i < 200; i++) {
    // The text begins with "{", so the leading-zero rule does not fire: the token yields 0, the
    // literal 0 follows, and the result is "00".
    EXPECT_EQ(Must(g, "{number:0,0}0"), "00");
    EXPECT_EQ(Must(g, "x0"), "x0");
  }
}

TEST(Generator, EveryGeneratorProducesItsShape) {
  struct Case {
    std::string tmpl;
    std::string pattern;
  };
  // Checks the fields separately, month 01 to 12 and day 01 to 31, so it would accept a date such
  // as 2023-02-31.
  const std::string day = "[0-9]{4}-(0[1-9]|1[0-2])-(0[1-9]|[12][0-9]|3[01])";
  // The patterns also fix the defaults: a plain "{sentence}" has eight words, one capitalised and
  // seven more, while "{words}" and "{wordlist}" have three.
  const Case cases[] = {
      {"{bool}", "true|false"},
      {"{city}", "[A-Z][A-Za-z ]+"},
      {"{color}", "[a-z]+"},
      {"{company}", "[A-Z][a-z]+ [A-Za-z ]+"},
      {"{country}", "[A-Z][A-Za-z ]+"},
      {"{date}", day},
      {"{datetime}", day + "T([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9]Z"},
      {"{email}", "[a-z]+\\.[a-z]+[0-9]{1,2}@example\\.(com|org|net)"},
      {"{firstname}", "[A-Z][a-z]+"},
      {"{float}", "0|0\\.[0-9]+|[0-9.e-]+"},
      {"{ipv4}", "([0-9]{1,3}\\.){3}[0-9]{1,3}"},
      {"{jobtitle}", "[A-Z][a-z]+ [A-Z][a-z]+ [A-Z][a-z]+"},
      {"{lastname}", "[A-Z][A-Za-z]+"},
      {"{name}", "[A-Z][a-z]+ [A-Z][A-Za-z]+"},
      {"{number}", "[0-9]{1,3}"},
      {"{phone}", "[2-9][0-9]{2}-[2-9][0-9]{2}-[0-9]{4}"},
      {"{postcode}", "[0-9]{5}"},
      {"{product}", "[A-Z][a-z]+ [A-Z][a-z]+ [A-Z][a-z]+"},
      {"{sentence:3}", "[A-Z][a-z]* [a-z]+ [a-z]+\\."},
      {"{sentence}", "[A-Z][a-z]*( [a-z]+){7}\\."},
      {"{street}", "[1-9][0-9]{0,3} [A-Z][a-z]+ [A-Z][a-z]+"},
      {"{url}", "https://[a-z]+\\.example\\.com/[a-z]+"},
      {"{username}", "[a-z]+[0-9]{1,3}"},
      {"{uuid}", "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"},
      {"{word}", "[a-z]+"},
      {"{words}", "[a-z]+ [a-z]+ [a-z]+"},
      {"{wordlist}", "\\[[a-z]+ [a-z]+ [a-z]+\\]"},
  };
  std::set<std::string> covered;
  Generator g(2024);
  for (const Case& c : cases) {
    // Cuts the bare name out of the token: in "{sentence:3}" the colon is at index 9, so eight
    // characters from index 1 give "sentence".
    covered.insert(c.tmpl.substr(1, c.tmpl.find_first_of(":}") - 1));
    for (int i = 0; i < 50; i++) {
      const std::string out = Must(g, c.tmpl);
      EXPECT_TRUE(std::regex_match(out, std::regex(c.pattern))) << c.tmpl << " -> " << out;
    }
  }
  // Walks the registry the other way, so a generator added without a case above fails here.
  for (const GeneratorInfo& info : Generators()) {
    EXPECT_TRUE(covered.count(std::string(info.Name))) << "no shape test for " << info.Name;
  }
}

TEST(Generator, RangesAreInclusiveAndRespected) {
  Generator g(5);
  // One set serves the integers, dates and datetimes because their texts cannot collide. Floats
  // are only range-checked, as their values are too many to list.
  std::set<std::string> seen;
  for (int i = 0; i < 400; i++) {
    const std::string n = Must(g, "{number:-2,2}");
    seen.insert(n);
    const double f = std::stod(Must(g, "{float:-1.5,2.5}"));
    EXPECT_GE(f, -1.5);
    EXPECT_LE(f, 2.5);
    seen.insert(Must(g, "{date:2024-02-28,2024-03-01}"));
    // The two ends are one second apart on either side of the Unix epoch, so the range covers a
    // negative and a zero timestamp.
    const std::string t = Must(g, "{datetime:1969-12-31T23:59:59Z,1970-01-01T00:00:00Z}");
    seen.insert(t);
  }
  for (const char* want : {"-2", "-1", "0", "1", "2", "2024-02-28", "2024-02-29", "2024-03-01",
                           "1969-12-31T23:59:59Z", "1970-01-01T00:00:00Z"}) {
    EXPECT_TRUE(seen.count(want)) << want;
  }
  // Five integers, three dates (2024 is a leap year) and two datetimes make 10; an eleventh string
  // would mean a value outside its range.
  EXPECT_EQ(seen.size(), 10u);
  // Degenerate and extreme ranges.
  EXPECT_EQ(Must(g, "{number:5,5}"), "5");
  EXPECT_EQ(Must(g, "{float:2.5,2.5}"), "2.5");
  EXPECT_EQ(Must(g, "{date:2020-01-01,2020-01-01}"), "2020-01-01");
  // This range holds 2^64 values, one more than a `uint64_t` can count, so a plain max - min + 1
  // would wrap to 0. Only success is checked.
  Must(g, "{number:-9223372036854775808,9223372036854775807}");
  // The width, 2e308, is beyond the largest double (about 1.8e308), although both ends are finite.
  Must(g, "{float:-1e308,1e308}");
  // A datetime at an offset comes out in UTC.
  EXPECT_EQ(Must(g, "{datetime:2024-01-01T02:00:00+02:00,2024-01-01T02:00:00+02:00}"),
            "2024-01-01T00:00:00Z");
  // Large floats take the exponent form.
  EXPECT_EQ(Must(g, "{float:1e30,1e30}"), "1e+30");
}

TEST(Generator, ArgumentErrors) {
  struct Case {
    std::string tmpl;
    std::string text;
  };
  // `text` need only be part of the message; an empty one means the expansion must succeed. The
  // last case has nine arguments and must report the limit of eight rather than the "0 or 2" rule.
  const Case cases[] = {
      {"{number:1}",
       "fakedata: generator \"number\" takes 0 or 2 arguments (min,max), got 1 "
       "argument(s)"},
      {"{number:1,2,3}", "takes 0 or 2 arguments"},
      {"{number:a,5}", "fakedata: generator \"number\": min \"a\" is not an integer"},
      {"{number:1,2.5}", "max \"2.5\" is not an integer"},
      {"{number:9,1}", "fakedata: generator \"number\": min 9 is above max 1"},
      {"{number:1,99999999999999999999}", "is not an integer"},
      {"{float:x,1}", "min \"x\" is not a finite number"},
      {"{float:0,inf}", "max \"inf\" is not a finite number"},
      {"{float:NaN,1}", "is not a finite number"},
      {"{float:2,1}", "min \"2\" is above max \"1\""},
      {"{date:2024-02-30,2024-03-01}", "start \"2024-02-30\" is not a date of the form YYYY-MM-DD"},
      {"{date:2024-1-01,2024-03-01}", "is not a date"},
      {"{date:2024-03-01,2024-02-01}", "start \"2024-03-01\" is after end \"2024-02-01\""},
      {"{date:2024-03-01}", "takes 0 or 2 arguments (start,end)"},
      {"{datetime:2024-01-01,2024-01-02}", "is not an RFC 3339 time: parsing time"},
      {"{datetime:2024-01-02T00:00:00Z,2024-01-01T00:00:00Z}", "is after end"},
      {"{words:0}", "count \"0\" is not an integer from 1 to 100"},
      {"{words:101}", "from 1 to 100"},
      {"{sentence:1,2}", "takes at most 1 argument (count), got 2"},
      {"{name:x}", "fakedata: generator \"name\" takes no arguments, got 1 argument(s)"},
      {"{bool:}", ""},  // a colon with nothing after it gives no arguments: not an error
      {"{number:1,2,3,4,5,6,7,8,9}", "more than 8 arguments"},
  };
  Generator g(1);
  for (const Case& c : cases) {
    std::string out = "kept";
    // The valid text and token in front give the expansion something to produce before the bad
    // token, so output left behind by a failure would show up after "kept".
    Status st = g.ExpandAppend("before {word} " + c.tmpl, &out);
    if (c.text.empty()) {
      EXPECT_TRUE(st.has_value()) << c.tmpl;
      continue;
    }
    ASSERT_FALSE(st.has_value()) << c.tmpl;
    EXPECT_THAT(st.error().Message(), HasSubstr(c.text)) << c.tmpl;
    EXPECT_EQ(out, "kept") << "a failed expansion leaves the output as it was";
  }
}

TEST(Registry, NamesSortedLowerCaseWithTypesAndWorkingExamples) {
  std::span<const GeneratorInfo> all = Generators();
  // Without a minimum size, an empty table would pass the loop below without checking anything.
  ASSERT_GE(all.size(), 20u);
  Generator g(3);
  for (size_t i = 0; i < all.size(); i++) {
    const GeneratorInfo& info = all[i];
    if (i > 0) {
      // Strictly less, so duplicate names fail too.
      EXPECT_LT(all[i - 1].Name, info.Name) << "the table must stay sorted";
    }
    for (char c : info.Name)
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) << info.Name;
    // Compares addresses: `Lookup` must return the table's own entry, not an equal copy.
    EXPECT_EQ(Lookup(info.Name), &info);
    EXPECT_FALSE(info.Type.empty());
    EXPECT_EQ(info.Example.substr(1, info.Name.size()), info.Name);
    Result<std::string> r = g.Expand(info.Example);
    EXPECT_TRUE(r.has_value()) << info.Example;
  }
  EXPECT_EQ(Lookup("Name"), nullptr);
  EXPECT_EQ(Lookup(""), nullptr);
  EXPECT_EQ(Lookup("zzz"), nullptr);
  EXPECT_EQ(Lookup("number")->Type, "int");
  EXPECT_EQ(Lookup("float")->Type, "float64");
  EXPECT_EQ(Lookup("date")->Type, "time");
  EXPECT_EQ(Lookup("wordlist")->Type, "[]string");
}

TEST(Registry, TheDocumentationListsEveryGeneratorWithItsType) {
  // The path is relative to the working directory, so the test must be started from the directory
  // it assumes.
  std::ifstream in("../../../docs/fake-data.md");
  ASSERT_TRUE(in.good()) << "docs/fake-data.md";
  std::stringstream text;
  text << in.rdbuf();
  for (const GeneratorInfo& info : Generators()) {
    // The backticks and bars delimit the name, so "word" cannot match the row for "words" or
    // "wordlist".
    const std::string row = "| `" + std::string(info.Name) + "` |";
    const size_t at = text.str().find(row);
    ASSERT_NE(at, std::string::npos) << info.Name << " is not documented";
    // On a last line without a newline, `find` returns npos; the length is then larger than what
    // remains and `substr` stops at the end of the text.
    const std::string line = text.str().substr(at, text.str().find('\n', at) - at);
    EXPECT_THAT(line, HasSubstr("| " + std::string(info.Type) + " |")) << line;
    EXPECT_THAT(line, HasSubstr("`" + std::string(info.Example) + "`")) << line;
  }
}

TEST(Generator, ConcurrentExpansionsAreWholeDrawsOfOneStream) {
  // Each expansion holds the lock throughout, so what the threads get together is exactly
  // what one thread gets from the same seed, in some order.
  constexpr int kThreads = 4, kEach = 500;
  const std::string tmpl = "{name}-{number:1,1000000}-####";
  Generator shared(77);
  // Sized before the threads start, so each one appends only to its own inner vector and needs no
  // lock.
  std::vector<std::vector<std::string>> got(kThreads);
  {
    // Leaving this scope joins the threads, which must happen before `got` is read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&, t] {
        // A failed expansion leaves "?" in the results, which no successful expansion of this
        // template equals, so the final comparison fails.
        for (int i = 0; i < kEach; i++) got[t].push_back(shared.Expand(tmpl).value_or("?"));
      });
    }
  }
  std::vector<std::string> all, want;
  for (auto& v : got) all.insert(all.end(), v.begin(), v.end());
  Generator alone(77);
  for (int i = 0; i < kThreads * kEach; i++) want.push_back(Must(alone, tmpl));
  // Sorting removes the unpredictable order but keeps duplicates. If two expansions interleaved
  // their draws, a name could be paired with another expansion's number and the lists would
  // differ.
  std::sort(all.begin(), all.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace fen::fakedata
