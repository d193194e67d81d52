/*
 * Checks how catalogs, their entries and asset albums are turned into the loaded configuration.
 * Most catalog tests write files into a temporary scenario directory, load a small scenario
 * through LoadConfig and inspect the resulting configuration or the exact text of its issue. The
 * rest call a conversion function directly, where the case needs input or output that a whole load
 * would hide, such as the size of the pieces read. Expected messages are compared to the letter,
 * so rewording an error in the loader means changing it here as well.
 */
#include "core/engine/compile/load/catalog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "core/engine/compile/load/loadconfig.h"
#include "core/engine/model/lookup.h"
#include "core/engine/model/timing.h"
#include "platform/files/localfile.h"
#include "platform/log/linecapture_testutil.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::load {
namespace {

namespace fs = std::filesystem;

// Starts every scenario text in these tests. It is a plain array, so it has to become a
// std::string before a literal can be appended; inside LoadFile the string on the right already
// makes the sum work.
const char kHead[] = "type: fenwold_scenario\nname: t\n";

// A scenario directory of its own per test, removed afterwards.
class CatalogTest : public ::testing::Test {
 protected:
  // The scenario directory sits one level below the temporary root, so a test can place files
  // outside the scenario that are still removed with it. The template must be a writable array
  // because mkdtemp replaces its X's in place; root_ keeps its own copy of the result.
  void SetUp() override {
    char tmpl[] = "/tmp/catalog_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
    dir_ = root_ / "scenario";
    fs::create_directories(dir_ / "sub");
  }
  // remove_all deletes a symbolic link itself and does not follow it, so a link made by a test is
  // removed without touching its target twice.
  void TearDown() override { fs::remove_all(root_); }

  // The stream is a temporary, closed at the end of the statement, so the bytes are written out
  // before a load reads them. Binary mode keeps them exact, which the fingerprint checks rely on.
  // It creates no directories: the parent must exist already, as "sub" does after SetUp.
  void Write(const fs::path& rel, const std::string& text) const {
    std::ofstream(dir_ / rel, std::ios::binary) << text;
  }
  // Writes the scenario file and loads it as the command line does.
  LoadResult LoadFile(const std::string& blocks) const {
    // Each call overwrites the same s.yaml, so one test may load many scenarios in turn while the
    // catalog files beside it stay.
    Write("s.yaml", kHead + blocks);
    return LoadConfig(FileSource{(dir_ / "s.yaml").string()});
  }

  fs::path root_;
  fs::path dir_;
};

// The fallback text keeps this callable on a load without issues, where indexing the first one
// would be out of range. A comparison then fails with a readable message.
std::string FirstMessage(const LoadResult& r) {
  return r.Issues.empty() ? std::string("(no issue)") : r.Issues[0].Message;
}

// Holds the message for exactly one problem. convertCatalogs writes the part from "catalog
// validation" on, and loading puts "converting catalogs: " before it; a test calling
// convertCatalogs directly must expect the text without that prefix.
std::string Problem(const std::string& text) {
  return "converting catalogs: catalog validation found 1 error(s):\n  " + text;
}

TEST_F(CatalogTest, FileCatalogColumnsRowsAndFingerprint) {
  // Three objects that do not match the lines: a blank line, two objects sharing a line, and the
  // last one running over a line end. Entry 0 numbers sku, price and name as 0 to 2, entry 1 adds
  // weight as 3, and entry 2 adds tags as 4.
  const std::string bytes =
      "{\"sku\": \"A-1\", \"price\": 5, \"name\": \"apple\"}\n"
      "\n"
      "{\"name\": \"pear\", \"sku\": \"B-2\", \"weight\": 1e3}  {\"sku\": \"C-3\",\n"
      "  \"tags\": [1, 2.50]}\n";
  Write("sub/products.jsonl", bytes);
  LoadResult r = LoadFile("catalog:\n  products: {file: sub/products.jsonl}\n");
  ASSERT_TRUE(r.Issues.empty()) << FirstMessage(r);
  const model::Catalog& cat = *r.Config->Catalogs.at("products");
  EXPECT_EQ(cat.Name, "products");
  EXPECT_EQ(cat.SourceFile, "sub/products.jsonl");
  // Columns in the order names first appear, within an entry as written.
  EXPECT_EQ(cat.AttrNames, (std::vector<std::string>{"sku", "price", "name", "weight", "tags"}));
  EXPECT_EQ(cat.AttrIndex.at("weight"), 3);
  ASSERT_EQ(cat.Entries.size(), 3u);
  // Every row is as wide as the full column list, even entry 0, which was read before weight and
  // tags had appeared. An attribute index is therefore valid in every entry, and an absent value
  // reads as none.
  for (const model::CatalogEntry& e : cat.Entries) EXPECT_EQ(e.Attrs.size(), 5u);
  EXPECT_EQ(std::get<int64_t>(cat.Entries[0].Attrs[1]), 5);
  EXPECT_TRUE(model::IsNone(cat.Entries[0].Attrs[3]));
  // 1e3 is whole in value but not written as a base-10 integer, so it becomes a double, unlike the
  // price 5 above.
  EXPECT_EQ(std::get<double>(cat.Entries[1].Attrs[3]), 1000.0);
  EXPECT_TRUE(model::IsNone(cat.Entries[1].Attrs[1]));
  // Nested numbers keep their text.
  const model::JSONValuePtr& tags = std::get<model::JSONValuePtr>(cat.Entries[2].Attrs[4]);
  EXPECT_EQ(tags->items[1].text, "2.50");
  EXPECT_EQ(cat.SKUIndex.at("C-3"), model::CatalogIdx(2));
  EXPECT_EQ(r.Config->CatalogFingerprints.at("products"), model::CatalogFingerprint(bytes));

  model::Field field;
  // The catalog's name is all these two lookups need from the field. They run in opposite
  // directions: entry 1 gives its SKU "B-2", and "C-3" gives entry 2 together with true for found.
  field.CatalogName = "products";
  EXPECT_EQ(model::ResolveCatalogValue(*r.Config, field, model::CatalogIdx(1)), "B-2");
  EXPECT_EQ(model::ResolveCatalogIndex(r.Config->Catalogs, "C-3", field),
            (std::pair<model::CatalogIdx, bool>{model::CatalogIdx(2), true}));
}

TEST_F(CatalogTest, InlineCatalogKeepsWrittenKeyOrderAndHashesSortedJSON) {
  LoadResult r = LoadFile(
      "catalog:\n"
      "  menu:\n"
      "    - {name: soup, price: 4.5, sku: S1}\n"
      "    - {sku: S2, name: bread, extra: {b: 1, a: [true, null]}}\n");
  ASSERT_TRUE(r.Issues.empty()) << FirstMessage(r);
  const model::Catalog& cat = *r.Config->Catalogs.at("menu");
  EXPECT_EQ(cat.AttrNames, (std::vector<std::string>{"name", "price", "sku", "extra"}));
  EXPECT_EQ(cat.SourceFile, "");
  EXPECT_EQ(std::get<double>(cat.Entries[0].Attrs[1]), 4.5);
  EXPECT_EQ(cat.SKUIndex.at("S2"), model::CatalogIdx(1));
  // The hashed JSON has no spaces and sorts the keys at each level: the second entry is written
  // sku, name, extra but hashed as extra, name, sku, with a before b inside extra. The list keeps
  // its entry order. Column numbers follow the written order instead, so the two orders must not
  // be mixed up.
  EXPECT_EQ(r.Config->CatalogFingerprints.at("menu"),
            model::CatalogFingerprint("[{\"name\":\"soup\",\"price\":4.5,\"sku\":\"S1\"},"
                                      "{\"extra\":{\"a\":[true,null],\"b\":1},\"name\":\"bread\","
                                      "\"sku\":\"S2\"}]"));
}

// A merged mapping's keys take the merge key's place.
TEST_F(CatalogTest, InlineEntryWithAMergeKeyTakesTheMergedKeysWhereTheMergeStands) {
  LoadResult r = LoadFile(
      "catalog:\n"
      "  menu:\n"
      "    - &base {size: s, colour: red}\n"
      "    - {sku: S2, <<: *base, colour: blue}\n");
  ASSERT_TRUE(r.Issues.empty()) << FirstMessage(r);
  const model::Catalog& cat = *r.Config->Catalogs.at("menu");
  // The first entry already numbers size as 0 and colour as 1, so the second adds only sku. A key
  // written in the entry itself wins over the merged one, hence blue and not red in column 1.
  EXPECT_EQ(cat.AttrNames, (std::vector<std::string>{"size", "colour", "sku"}));
  EXPECT_EQ(std::get<std::string>(cat.Entries[1].Attrs[0]), "s");
  EXPECT_EQ(std::get<std::string>(cat.Entries[1].Attrs[1]), "blue");
}

TEST_F(CatalogTest, ProblemsOfEveryCatalogAreReportedTogether) {
  Write("empty.jsonl", "\n\n  \n");
  Write("nulls.jsonl", "{\"a\": 1}\n{\"a\": 2}\nnull\n");
  Write("list.jsonl", "{\"a\": 1}\n[1, 2]\n");
  Write("broken.jsonl", "{\"a\": 1}\n{\"a\": }\n");
  Write("dupes.jsonl", "{\"sku\": \"x\"}\n{\"sku\": 7}\n{\"sku\": 7}\n{\"sku\": \"x\"}\n");
  Write("blank-sku.jsonl", "{\"sku\": \"\"}\n{\"sku\": \"\"}\n");
  fs::create_directories(root_ / "elsewhere");
  std::ofstream(root_ / "elsewhere" / "secret.jsonl") << "{\"a\": 1}\n";
  // A relative link target is resolved from the link's own directory, so this one leads from the
  // scenario directory to its sibling. The name "escape.jsonl" looks local, and only following the
  // link shows where it goes.
  fs::create_symlink("../elsewhere/secret.jsonl", dir_ / "escape.jsonl");
  // Opening a pipe that has no writer for reading would normally block, so a loader that opened it
  // before checking its kind would hang here instead of failing.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.jsonl").c_str(), 0644), 0);
  // A sparse file just over the limit: the size alone refuses it, nothing is read.
  Write("huge.jsonl", "");
  fs::resize_file(dir_ / "huge.jsonl", static_cast<uintmax_t>(files::kMaxLocalFileBytes) + 1);

  struct Case {
    std::string catalog;  // the value under the catalog's name
    std::string problem;
  };
  // Lines in messages count from 1, while entries count from 0: in dupes.jsonl "x" stands at
  // entries 0 and 3, so the fault is named at 3, and the two numeric 7s raise none. A ".." is
  // accepted as long as the path stays inside: sub/../missing.jsonl gets as far as being opened,
  // with its path folded, while sub/../../x.jsonl is refused by its name.
  const Case cases[] = {
      {"{file: ../x.jsonl}",
       "catalog \"c\": file path \"../x.jsonl\" is not local (path traversal rejected)"},
      {"{file: /data/x.jsonl}",
       "catalog \"c\": file path \"/data/x.jsonl\" is not local (path traversal rejected)"},
      {"{file: \"C:x.jsonl\"}",
       "catalog \"c\": file path \"C:x.jsonl\" is not local (path traversal rejected)"},
      {"{file: sub/NUL/x.jsonl}",
       "catalog \"c\": file path \"sub/NUL/x.jsonl\" is not local (path traversal rejected)"},
      {"{file: sub/../../x.jsonl}",
       "catalog \"c\": file path \"sub/../../x.jsonl\" is not local (path traversal rejected)"},
      {"{file: escape.jsonl}",
       "catalog \"c\": file path \"escape.jsonl\" leads outside the scenario directory through "
       "a symbolic link"},
      {"{file: pipe.jsonl}", "catalog \"c\": file \"pipe.jsonl\" is not a regular file"},
      {"{file: sub}", "catalog \"c\": file \"sub\" is not a regular file"},
      {"{file: huge.jsonl}",
       "catalog \"c\": file \"huge.jsonl\" is 268435457 bytes, above the limit of 268435456 "
       "bytes"},
      {"{file: sub/../missing.jsonl}",
       "catalog \"c\": reading file \"sub/../missing.jsonl\": open " +
           (dir_ / "missing.jsonl").string() + ": no such file or directory"},
      {"{file: empty.jsonl}", "catalog \"c\": no entries"},
      {"[]", "catalog \"c\": no entries"},
      {"{file: nulls.jsonl}", "catalog \"c\": line 3: value is null, expected a JSON object"},
      {"{file: list.jsonl}",
       "catalog \"c\": line 2: json: value is an array, expected a JSON object"},
      {"{file: broken.jsonl}",
       "catalog \"c\": line 2: invalid character '}' looking for beginning of value"},
      // Text SKUs only; an empty text is one like any other.
      {"{file: dupes.jsonl}", "catalog \"c\": duplicate SKU \"x\" at entry 3"},
      {"{file: blank-sku.jsonl}", "catalog \"c\": duplicate SKU \"\" at entry 1"},
      {"[{v: .inf}]", "catalog \"c\": computing fingerprint: json: unsupported value: +Inf"},
      {"[{v: {1: a}}]",
       "catalog \"c\": computing fingerprint: json: unsupported mapping key 1: JSON object keys "
       "are texts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.catalog);
    LoadResult r = LoadFile("catalog:\n  c: " + c.catalog + "\n");
    ASSERT_EQ(r.Issues.size(), 1u);
    EXPECT_EQ(r.Issues[0].Message, Problem(c.problem));
    // A failed conversion still leaves a configuration to look at, only without catalogs. The
    // assertion comes first because the next line dereferences the pointer.
    ASSERT_NE(r.Config, nullptr);
    EXPECT_TRUE(r.Config->Catalogs.empty());
  }

  // Two faulty catalogs and a valid one: both problems arrive in one issue, and "ok" is dropped
  // with them, along with its fingerprint.
  LoadResult two =
      LoadFile("catalog:\n  a: {file: ../x}\n  b: {file: empty.jsonl}\n  ok: [{k: 1}]\n");
  ASSERT_EQ(two.Issues.size(), 1u);
  EXPECT_EQ(two.Issues[0].Message,
            "converting catalogs: catalog validation found 2 error(s):\n"
            "  catalog \"a\": file path \"../x\" is not local (path traversal rejected)\n"
            "  catalog \"b\": no entries");
  EXPECT_TRUE(two.Config->Catalogs.empty());
  EXPECT_TRUE(two.Config->CatalogFingerprints.empty());
}

TEST_F(CatalogTest, AFileCatalogNeedsAScenarioDirectory) {
  // Loaded from bytes, the scenario has no directory. Catalog c still gets the path message, which
  // shows that the name is checked before a directory is asked for; only d, whose name is local,
  // reaches the second message.
  LoadResult r = LoadConfig(BytesSource{NewSourceBuffer(
      std::string(kHead) + "catalog:\n  c: {file: ../x.jsonl}\n  d: {file: d.jsonl}\n", "")});
  ASSERT_EQ(r.Issues.size(), 1u);
  EXPECT_EQ(r.Issues[0].Message,
            "converting catalogs: catalog validation found 2 error(s):\n"
            "  catalog \"c\": file path \"../x.jsonl\" is not local (path traversal rejected)\n"
            "  catalog \"d\": file reference \"d.jsonl\" requires a scenario directory or "
            ".fenwold bundle; a raw config alone cannot resolve a file-backed catalog");
}

// A file larger than the reader's piece: values that straddle the pieces' edges (an object,
// a number at the top level) decode whole, lines count across pieces, and the fingerprint is
// that of every byte.
TEST_F(CatalogTest, AFileIsStreamedAcrossPieces) {
  std::string bytes;
  int64_t n = 0;
  while (bytes.size() < (size_t{5} << 19)) {  // 2.5 MiB
    // The padding runs from 0 to 96 characters, so line lengths vary and the edges of the pieces
    // do not keep falling at the same place within a line.
    bytes += Sprintf("{\"sku\": \"k%d\", \"price\": %d, \"pad\": \"%s\"}\n", n, n * 7,
                     std::string(static_cast<size_t>(n % 97), 'p'));
    ++n;
  }
  Write("big.jsonl", bytes);
  LoadResult ok = LoadFile("catalog:\n  big: {file: big.jsonl}\n");
  ASSERT_TRUE(ok.Issues.empty()) << FirstMessage(ok);
  const model::Catalog& cat = *ok.Config->Catalogs.at("big");
  ASSERT_EQ(static_cast<int64_t>(cat.Entries.size()), n);
  for (int64_t i = 0; i < n; ++i) {
    // Price is the second key of each line, hence column 1. Asserting, not expecting, stops at the
    // first wrong entry instead of reporting thousands.
    ASSERT_EQ(std::get<int64_t>(cat.Entries[static_cast<size_t>(i)].Attrs[1]), i * 7) << i;
  }
  EXPECT_EQ(ok.Config->CatalogFingerprints.at("big"), model::CatalogFingerprint(bytes));

  // A fault far past the first piece names its line.
  Write("bad.jsonl", bytes + "[1]\n");
  LoadResult bad = LoadFile("catalog:\n  bad: {file: bad.jsonl}\n");
  EXPECT_EQ(FirstMessage(bad),
            Problem(Sprintf("catalog \"bad\": line %d: json: value is an array, expected a JSON "
                            "object",
                            n + 1)));
  // A number has no closing mark, so only the end of the input shows that 12 is complete. The n
  // good lines each end in a newline, which puts it on line n + 1.
  Result<std::vector<JSONLEntry>> number = parseJSONLCatalog(bytes + "12");
  ASSERT_FALSE(number.has_value());
  EXPECT_EQ(number.error().Message(),
            Sprintf("line %d: json: value is a number, expected a JSON object", n + 1));
}

// One catalog lists its first 100 faults and counts the rest; the error counts them all.
TEST_F(CatalogTest, FaultsOfOneCatalogAreBounded) {
  std::string bytes;
  // Entry 0 introduces the SKU and entries 1 to 150 repeat it, giving 150 faults: the first 100
  // are listed, up to entry 100, and the other 50 are only counted.
  for (int i = 0; i < 151; ++i) bytes += "{\"sku\": \"same\"}\n";
  Write("dup.jsonl", bytes);
  LoadResult r = LoadFile("catalog:\n  dup: {file: dup.jsonl}\n  ok: [{sku: a}]\n");
  ASSERT_EQ(r.Issues.size(), 1u);
  const std::string& m = r.Issues[0].Message;
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(m.rfind("converting catalogs: catalog validation found 150 error(s):\n  catalog "
                    "\"dup\": duplicate SKU \"same\" at entry 1\n",
                    0),
            0u)
      << m;
  EXPECT_NE(m.find("at entry 100\n  ... and 50 more faults in catalog \"dup\""), std::string::npos)
      << m;
  EXPECT_EQ(m.find("at entry 101"), std::string::npos);
  // One newline ends the heading, 99 separate the 100 listed faults, and one comes before the
  // closing "... and 50 more" line: 101 in all.
  EXPECT_EQ(std::count(m.begin(), m.end(), '\n'), 101);
}

TEST_F(CatalogTest, BothFormsAtOnceIsAProblem) {
  // Built by hand because a catalog's value in a scenario is either a mapping with a file or a
  // list, and this needs both at once.
  model::NameMap<authoring::RawCatalogDef> raw;
  raw["c"].File = "x.jsonl";
  raw["c"].Entries.emplace_back();
  Result<ConvertedCatalogs> got = convertCatalogs(raw, dir_.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(),
            "catalog validation found 1 error(s):\n  catalog \"c\": both a file reference and "
            "inline entries are set; a catalog is one or the other");
}

TEST(NumberToScalarTest, IntegersFloatsAndWhatFitsNeither) {
  EXPECT_EQ(std::get<int64_t>(numberToScalar("5")), 5);
  EXPECT_EQ(std::get<int64_t>(numberToScalar("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(std::get<double>(numberToScalar("5.0")), 5.0);
  EXPECT_EQ(std::get<double>(numberToScalar("1e3")), 1000.0);
  // This is 2^63, one more than the largest int64_t. It falls through to a double, which holds a
  // power of two exactly, so the equality is sound.
  EXPECT_EQ(std::get<double>(numberToScalar("9223372036854775808")), 9223372036854775808.0);
  // 1e400 is beyond the range of a double, so the number survives as JSON with its text unchanged.
  // The scalar needs a name because get_if returns a pointer into it.
  const model::Scalar huge = numberToScalar("1e400");
  const auto* big = std::get_if<model::JSONValuePtr>(&huge);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ((*big)->kind, json::Value::Kind::kNumber);
  EXPECT_EQ((*big)->text, "1e400");
}

TEST(ParseJSONLCatalogTest, StreamsOfObjects) {
  Result<std::vector<JSONLEntry>> none = parseJSONLCatalog("");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // The repeated "a" leaves two attributes, with "a" still first but holding 2. Objects may follow
  // each other without a separator, and {} counts as an entry with no attributes.
  Result<std::vector<JSONLEntry>> got = parseJSONLCatalog("{\"a\":1,\"a\":2,\"b\":3}{}\n");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  ASSERT_EQ((*got)[0].Attrs.size(), 2u);
  EXPECT_EQ((*got)[0].Attrs[0].first, "a");
  EXPECT_EQ(std::get<int64_t>((*got)[0].Attrs[0].second), 2);
  Result<std::vector<JSONLEntry>> cut = parseJSONLCatalog("{\"a\": 1}\n\n{\"b\": ");
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().Message(), "line 3: unexpected end of JSON input");
  Result<std::vector<JSONLEntry>> text = parseJSONLCatalog("\n\"x\"\n");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().Message(), "line 2: json: value is a string, expected a JSON object");
}

// Read in pieces of any size, a text gives what it gives read whole: values cut anywhere
// (inside a key, a string escape, a number, a literal) are read again once complete.
TEST(ParseJSONLCatalogTest, PiecesOfAnySizeReadAsTheWhole) {
  // Good and faulty texts are mixed, since errors must agree too. Numbers are the delicate case:
  // cut after "-12", the number -12.5e+3 already looks complete, so a reader must not accept it
  // before seeing what follows.
  const char* texts[] = {
      "{\"sku\": \"a\\u00e9\", \"n\": -12.5e+3, \"ok\": true, \"no\": false, \"z\": null}\n"
      "\n  {\"list\": [1, {\"x\": [2.50]}], \"s\": \"q\\\"uote\"}{}\n",
      "{\"a\": 1}\n{\"b\": tru}\n",
      "{\"a\": 1}\n\n12345\n",
      "{\"a\": 1} null",
      "{\"a\": 1}\n[1, 2]\n",
      "{\"a\": 1}\n{\"b\": \"unterminated\n",
      "{\"a\": 1e}",
      "   \n\n",
  };
  // Turns entries or an error into one string, so a single comparison covers both outcomes. The
  // ";" after each entry makes even an empty object visible.
  auto show = [](const Result<std::vector<JSONLEntry>>& r) {
    if (!r) return "error: " + r.error().Message();
    std::string out;
    for (const JSONLEntry& e : *r) {
      for (const auto& [k, v] : e.Attrs) out += k + "=" + model::ToString(v) + ",";
      out += ";";
    }
    return out;
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::string whole = show(parseJSONLCatalog(text));
    for (size_t piece = 1; piece <= 13; ++piece) {
      EXPECT_EQ(show(parseJSONLCatalogInPieces(text, piece)), whole) << "piece " << piece;
    }
  }
}

using LogCapture = log::log_internal::LineCapture;

TEST(CatalogAttrValueTypeTest, FirstPresentValueDecides) {
  model::Catalog cat;
  cat.AttrNames = {"n", "label", "never"};
  // Read down the columns: "n" holds nothing, then 3, then 2.5, so the integer decides and the
  // later float causes the warning; "label" holds true and then "x"; "never" stays empty.
  cat.Entries = {{{model::Scalar(), model::Scalar(true), model::Scalar()}},
                 {{model::Scalar(int64_t{3}), model::Scalar("x"), model::Scalar()}},
                 {{model::Scalar(2.5), model::Scalar(), model::Scalar()}}};
  LogCapture logs;
  EXPECT_EQ(catalogAttrValueType(cat, 0, "f", "c", "n"), model::ValueTypeEnum::kInt);
  ASSERT_EQ(logs.Lines().size(), 1u);
  EXPECT_NE(logs.Lines()[0].find("level=WARN msg=\"catalog attribute has inconsistent value "
                                 "types across entries"),
            std::string::npos);
  EXPECT_NE(logs.Lines()[0].find("field=f catalog=c attribute=n derived_type=0"),
            std::string::npos);
  // A boolean and a text are both dimension values: no warning.
  EXPECT_EQ(catalogAttrValueType(cat, 1, "f", "c", "label"), model::ValueTypeEnum::kDimension);
  EXPECT_EQ(catalogAttrValueType(cat, 2, "f", "c", "never"), model::ValueTypeEnum::kDimension);
  // The captured lines add up over all three calls, so a count still at 1 shows that the last two
  // logged nothing.
  EXPECT_EQ(logs.Lines().size(), 1u);
}

TEST(ConvertAssetsTest, AlbumsAndTheirRequiredFields) {
  LoadResult ok = LoadConfig(BytesSource{NewSourceBuffer(
      std::string(kHead) +
          "assets:\n"
          "  cats: {format: png, count: 120, width: 64, height: 64}\n"
          "  docs: {format: pdf, count: 3, prefix: doc, base_url: \"https://cdn.example/d\"}\n",
      "")});
  ASSERT_TRUE(ok.Issues.empty()) << FirstMessage(ok);
  const model::AssetSpec& cats = *ok.Config->Assets.at("cats");
  EXPECT_EQ(cats.Prefix, "cats");
  // The album of 120 pads its file number to three digits, while docs, with 3 files, gets a plain
  // 1. Without a prefix the album's own name is used, and a base_url takes the place of "assets/"
  // and the album name.
  EXPECT_EQ(model::AssetPath(cats, 7), "assets/cats/cats-007.png");
  EXPECT_EQ(model::Sample(*ok.Config->Assets.at("docs"), 3), "https://cdn.example/d/doc-1.pdf");

  struct Case {
    std::string albums;
    std::string message;
  };
  // Several cases break more than one rule, and the message shows which is tested first: format,
  // then count, then width, height and duration as far as the format needs them. The mp4 album
  // with only a count lacks all three sizes but is reported for its width.
  const Case cases[] = {
      {"  a: {format: PNG, count: 1, width: 1, height: 1}\n",
       "asset album \"a\": unsupported format \"PNG\" (want one of png, svg, mp4, pdf, wav)"},
      {"  a: {format: pdf}\n", "asset album \"a\": count must be > 0, got 0"},
      {"  a: {format: wav, count: 2}\n",
       "asset album \"a\": format \"wav\" requires a positive duration, got 0"},
      {"  a: {format: mp4, count: 2}\n",
       "asset album \"a\": format \"mp4\" requires a positive width, got 0"},
      {"  a: {format: svg, count: 2, width: 5, height: -1}\n",
       "asset album \"a\": format \"svg\" requires a positive height, got -1"},
      {"  a: {format: mp4, count: 2, width: 5, height: 5}\n",
       "asset album \"a\": format \"mp4\" requires a positive duration, got 0"},
      // Albums are checked in name order.
      {"  b: {format: gif, count: 1}\n  a: {format: pdf, count: -2}\n",
       "asset album \"a\": count must be > 0, got -2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.albums);
    LoadResult r =
        LoadConfig(BytesSource{NewSourceBuffer(std::string(kHead) + "assets:\n" + c.albums, "")});
    // Unlike catalogs, albums report one problem per load: in the last case both b and a are
    // faulty, yet only a is named.
    ASSERT_EQ(r.Issues.size(), 1u);
    EXPECT_EQ(r.Issues[0].Message, "converting assets: " + c.message);
    EXPECT_TRUE(r.Config->Assets.empty());
  }
}

}  // namespace
}  // namespace fen::load
