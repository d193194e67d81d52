/*
 * Checks the YAML parser and its helpers by feeding them literal texts and comparing the trees,
 * tags, positions and error messages that come back. MustParse and ParseError wrap Parse for the
 * two expected outcomes, so a test body can go straight to the tree or to the message. The view
 * tests give one text to both Parse and ParseView, walk the two trees together with
 * ExpectSameTree, and then use PointsInto to tell values lying in the input buffer from copies.
 * Nodes are reached as raw pointers through a Document, so a test holds the shared pointer while
 * it reads them. Limits are tried at the exact value and one step past it.
 */
#include "platform/yaml/yaml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace fen::yaml {
namespace {

// Records a failure but does not stop the calling test, since EXPECT_TRUE carries on; the caller
// gets nullptr and must check it before use if it wants to avoid a crash. The streamed doc.error()
// is evaluated only when the expectation fails, so it is not touched on a good parse.
std::shared_ptr<const Document> MustParse(std::string_view text, const Limits& limits = {}) {
  auto doc = Parse(text, limits);
  EXPECT_TRUE(doc.has_value()) << text << " -> " << doc.error().Message();
  return doc.has_value() ? *doc : nullptr;
}

// Returns the message of the expected failure. A text that parses after all yields "<parsed>",
// which matches no real message, so the caller's comparison fails with a readable value. It also
// checks that the error is a SyntaxError, so callers cover the error's type without asking.
std::string ParseError(std::string_view text, const Limits& limits = {}) {
  auto doc = Parse(text, limits);
  if (doc.has_value()) return "<parsed>";
  EXPECT_NE(As<SyntaxError>(doc.error()), nullptr) << text;
  return doc.error().Message();
}

// Follows one document through each node kind and checks where each node is said to start, with
// lines and columns counted from 1.
TEST(YamlTest, TreeKindsPositionsAndAliases) {
  // Columns count characters, not bytes: "ä" and "ü" take two bytes each.
  auto doc = MustParse(
      "name: x\n"
      "ä: [ü, &v y, *v]\n"
      "list:\n"
      "- 1\n"
      "- {k: v}\n");
  ASSERT_NE(doc, nullptr);
  const Node* d = doc->document();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->kind, Kind::kDocument);
  const Node* root = doc->root();
  ASSERT_EQ(root->kind, Kind::kMapping);
  EXPECT_EQ(root->tag, "!!map");
  EXPECT_EQ((std::pair{root->line, root->column}), (std::pair{1, 1}));
  // A mapping keeps keys and values alternating in one content list: three pairs give six entries,
  // with pair i at 2i and 2i + 1. Index 2 is therefore the second key and index 3 its value.
  ASSERT_EQ(root->content.size(), 6u);

  const Node* key = root->content[2];
  EXPECT_EQ(key->value, "ä");
  EXPECT_EQ((std::pair{key->line, key->column}), (std::pair{2, 1}));
  const Node* flow = root->content[3];
  EXPECT_EQ(flow->kind, Kind::kSequence);
  EXPECT_EQ(flow->style, kStyleFlow);
  EXPECT_EQ((std::pair{flow->line, flow->column}), (std::pair{2, 4}));
  ASSERT_EQ(flow->content.size(), 3u);
  EXPECT_EQ(flow->content[0]->column, 5);
  const Node* anchored = flow->content[1];
  EXPECT_EQ(doc->AnchorOf(anchored), "v");
  EXPECT_EQ(anchored->column, 8);  // the node starts at its anchor
  const Node* alias = flow->content[2];
  EXPECT_EQ(alias->kind, Kind::kAlias);
  EXPECT_EQ(alias->value, "v");
  // The alias node stays in the tree with the anchor's name as its value and no children. alias()
  // gives the target, or null on a node that is no alias, while Resolve() gives the target or the
  // node itself.
  EXPECT_EQ(alias->alias(), anchored);
  EXPECT_TRUE(alias->content.empty());
  EXPECT_EQ(anchored->alias(), nullptr);
  EXPECT_EQ(alias->Resolve(), anchored);
  EXPECT_EQ(alias->ShortTag(), "!!str");
  // In "ä: [ü, &v y, *v]" the star is the 14th character but the 16th byte, so a parser counting
  // bytes would report 16 here.
  EXPECT_EQ((std::pair{alias->line, alias->column}), (std::pair{2, 14}));

  const Node* list = root->Get("list");
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->kind, Kind::kSequence);
  EXPECT_EQ(list->style, kStylePlain);
  EXPECT_EQ((std::pair{list->line, list->column}), (std::pair{4, 1}));  // at the first "-"
  EXPECT_EQ(list->content[0]->tag, "!!int");
  const Node* inner = list->content[1];
  EXPECT_EQ(inner->Get("k")->value, "v");
  EXPECT_EQ((std::pair{inner->line, inner->column}), (std::pair{5, 3}));

  // Get answers null both for an absent key and for a node that is not a mapping, so lookups need
  // no check of the kind first.
  EXPECT_EQ(root->Get("missing"), nullptr);
  EXPECT_EQ(list->Get("k"), nullptr);  // not a mapping
  EXPECT_EQ(root->Get("name")->Resolve(), root->Get("name"));
}

TEST(YamlTest, DocumentsAndLineBreaks) {
  // Text without any document gives a valid Document whose document() and root() are null, not an
  // error. A bare "---" does open a document, and its root is then a null scalar and not a null
  // pointer.
  auto empty = MustParse("");
  EXPECT_EQ(empty->document(), nullptr);
  EXPECT_EQ(empty->root(), nullptr);
  EXPECT_EQ(MustParse("# only a comment\n")->root(), nullptr);

  auto dashes = MustParse("---\n");
  const Node* null_root = dashes->root();
  ASSERT_NE(null_root, nullptr);
  EXPECT_TRUE(null_root->IsNullScalar());

  // Only the first document is read: the broken second one is never reached, but where it
  // starts is known.
  auto first = MustParse("a: 1\n---\nb: [\n");
  EXPECT_EQ(first->root()->Get("a")->value, "1");
  EXPECT_EQ(first->NextDocumentLine(), 2);
  EXPECT_EQ(MustParse("---\na: 1\n...\n# done\n")->NextDocumentLine(), 0);
  EXPECT_EQ(MustParse("a: 1\n...\n\nb: 2\n")->NextDocumentLine(), 4);
  EXPECT_EQ(dashes->NextDocumentLine(), 0);

  // CRLF line ends count one line each; a later anchor of the same name wins.
  auto crlf = MustParse("a: &x 1\r\nb: &x 2\r\nc: *x\r\n");
  // The alias takes the latest definition before it, so *x means the node under b and not the one
  // under a.
  const Node* c = crlf->root()->Get("c");
  EXPECT_EQ(c->line, 3);
  EXPECT_EQ(c->alias(), crlf->root()->Get("b"));
}

// Checks the tag and the style bits together, because quoting, block style and an explicit tag
// each change how a scalar's type is found.
TEST(YamlTest, ScalarTags) {
  auto doc = MustParse(
      "- plain\n"
      "- '5'\n"
      "- \"true\"\n"
      "- |\n"
      "  7\n"
      "- >\n"
      "  null\n"
      "- !!str 5\n"
      "- !custom [1]\n"
      "- ! 12\n"
      "- !<tag:yaml.org,2002:int> 7\n"
      "- !!int '5'\n"
      "- {<<: {a: 1}, \"<<\": 2}\n"
      "-\n");
  const auto& items = doc->root()->content;
  // Twelve items are parsed but the table below covers the first ten; the merge mapping and the
  // empty item are checked by hand after the loop. This size check must stay fatal, as the later
  // indexing relies on it.
  ASSERT_EQ(items.size(), 12u);
  struct Want {
    std::string_view tag;
    int style;
  };
  // Styles are compared for equality, so an extra bit fails as well as a missing one. Quoted and
  // block scalars are strings even when they read 5, true, 7 or null. An explicit tag overrides
  // that, as in !!int '5', and the long form tag:yaml.org,2002:int comes out shortened to !!int.
  const Want want[] = {
      {"!!str", kStylePlain},
      {"!!str", kStyleSingleQuoted},
      {"!!str", kStyleDoubleQuoted},
      {"!!str", kStyleLiteral},
      {"!!str", kStyleFolded},
      {"!!str", kStyleTagged},
      {"!custom", kStyleTagged | kStyleFlow},
      {"!!int", kStylePlain},  // the non-specific tag resolves like no tag
      {"!!int", kStyleTagged},
      {"!!int", kStyleTagged | kStyleSingleQuoted},
  };
  for (size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(items[i]->tag, want[i].tag) << i;
    EXPECT_EQ(items[i]->style, want[i].style) << i;
  }
  const Node* merge = items[10];
  // Entries 0 and 2 are the two keys of this mapping. The plain << is a merge key, the quoted one
  // an ordinary string.
  EXPECT_EQ(merge->content[0]->tag, "!!merge");
  EXPECT_EQ(merge->content[2]->tag, "!!str");
  EXPECT_TRUE(items[11]->IsNullScalar());
}

// Calls ResolvePlainTag directly, so texts that a parser would not hand over as a plain scalar,
// such as a lone "-", can be tried too.
TEST(YamlTest, PlainScalarResolution) {
  struct Case {
    std::string_view text;
    std::string_view tag;
  };
  // Integers reach from the smallest signed to the largest unsigned 64-bit value;
  // 18446744073709551615 is still !!int, while the longer 99999999999999999999 falls back to
  // !!float. A hex number that is too wide has no such fallback and becomes !!str. Floats may
  // underflow, as 1e-400 does, but not overflow. Dates must exist, so 29 February passes for 2024
  // and fails for 2023. A time after "T" needs a zone, whereas one after a blank does not.
  const Case cases[] = {
      {"", "!!null"},
      {"~", "!!null"},
      {"null", "!!null"},
      {"Null", "!!null"},
      {"NULL", "!!null"},
      {"nULL", "!!str"},
      {"true", "!!bool"},
      {"True", "!!bool"},
      {"FALSE", "!!bool"},
      {"tRUE", "!!str"},
      {"yes", "!!str"},
      {"off", "!!str"},
      {"0", "!!int"},
      {"-7", "!!int"},
      {"+7", "!!int"},
      {"0x1F", "!!int"},
      {"-0x1f", "!!int"},
      {"0o17", "!!int"},
      {"017", "!!int"},
      {"0b101", "!!int"},
      {"-0b101", "!!int"},
      {"1_000", "!!int"},
      {"1_000_", "!!int"},  // underscores are dropped before the integer test
      {"9223372036854775807", "!!int"},
      {"-9223372036854775808", "!!int"},
      {"18446744073709551615", "!!int"},
      {"0x", "!!str"},
      {"0xG", "!!str"},
      {"0xFFFFFFFFFFFFFFFFFF", "!!str"},
      {"1.5", "!!float"},
      {"+1.5", "!!float"},
      {".5", "!!float"},
      {"-.5", "!!float"},
      {"1.", "!!float"},
      {"1e3", "!!float"},
      {"1E-3", "!!float"},
      {"08", "!!float"},  // not octal, but a decimal float
      {"99999999999999999999", "!!float"},
      {"1e-400", "!!float"},
      {".5_0", "!!float"},
      {"1e400", "!!str"},  // out of range
      {".5e999", "!!str"},
      {"._5", "!!str"},
      {".", "!!str"},
      {"1e", "!!str"},
      {"1.2.3", "!!str"},
      {"12:30", "!!str"},
      {"-", "!!str"},
      {".inf", "!!float"},
      {"-.Inf", "!!float"},
      {"+.INF", "!!float"},
      {".nan", "!!float"},
      {".NaN", "!!float"},
      {".nAn", "!!str"},
      {"2024-01-02", "!!timestamp"},
      {"2024-1-2", "!!timestamp"},
      {"2024-02-29", "!!timestamp"},
      {"2024-01-02T10:20:30Z", "!!timestamp"},
      {"2024-01-02t10:20:30.5+02:00", "!!timestamp"},
      {"2024-01-02 10:20:30", "!!timestamp"},
      {"2024-01-02  1:2:3.25", "!!timestamp"},
      {"2023-02-29", "!!str"},
      {"2024-13-01", "!!str"},
      {"2024-01-02T10:20:30", "!!str"},
      {"2024-01-02T25:00:00Z", "!!str"},
      {"24-01-02", "!!str"},
      {"<<", "!!merge"},
      {"abc", "!!str"},
      {"Yes", "!!str"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolvePlainTag(c.text), c.tag) << c.text;
}

// Pins the full message text including the line number, so a change of wording or of the reported
// line shows up here.
TEST(YamlTest, SyntaxErrors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      {"a: b: c", "yaml: line 1: mapping values are not allowed in this context"},
      {"a: 1\nb: 2\nc: d: e", "yaml: line 3: mapping values are not allowed in this context"},
      {"value: -", "yaml: line 1: block sequence entries are not allowed in this context"},
      {"@foo", "yaml: line 1: found character that cannot start any token"},
      {"a: 1\n@foo", "yaml: line 2: found character that cannot start any token"},
      {"a: 1\nb: 2\nc 2\nd: 3\n", "yaml: line 3: could not find expected ':'"},
      {"a:\n  b: 1\n c: 2", "yaml: line 3: did not find expected key"},
      {"- a\nb: c", "yaml: line 2: did not find expected '-' indicator"},
      {"a:\n- b: *,", "yaml: line 2: did not find expected alphabetic or numeric character"},
      // Problems found at the end of the input stay on its last line.
      {"v: [A,", "yaml: line 1: did not find expected node content"},
      {"v:\n- [A,\n", "yaml: line 2: did not find expected node content"},
      {"{a: 1", "yaml: line 1: did not find expected ',' or '}'"},
      {"x: \"abc", "yaml: line 1: found unexpected end of stream"},
      {"x: \"\\q\"", "yaml: line 1: found unknown escape character"},
      {"a: b\n\tc: d", "yaml: line 2: found a tab character that violates indentation"},
      {"a: 1\nx: \x01", "yaml: line 2: control characters are not allowed"},
      {"a: 1\nb: 2\nx: \xff", "yaml: line 3: invalid leading UTF-8 octet"},
      {"a: *b\n", "yaml: line 1: unknown anchor 'b' referenced"},
      {"b: *a\na: &a 1", "yaml: line 1: unknown anchor 'a' referenced"},
      {"a: &a\n  b: *a\n", "yaml: line 2: anchor 'a' value contains itself"},
      {"&a [*a]", "yaml: line 1: anchor 'a' value contains itself"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.text), c.message) << c.text;

  auto err = Parse("a: 1\nb: c: d");
  ASSERT_FALSE(err.has_value());
  const SyntaxError* se = As<SyntaxError>(err.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->line, 2);
  EXPECT_EQ(se->problem, "mapping values are not allowed in this context");
}

TEST(YamlTest, AliasExpansionIsCountedWithNestedExpansions) {
  // a is 3 nodes; b = [*a, *a] expands to 1 + 2 * (1 + 3) = 9 nodes; c holds one *b.
  // An expanding decoder visits 3 + 3 (the aliases in b) + 9 (the alias in c) = 15 nodes.
  const std::string_view text = "a: &a [1, 2]\nb: &b [*a, *a]\nc: [*b]\n";
  Limits limits;
  // The limit is inclusive: exactly 15 counted nodes pass, and the accepted tree still holds
  // aliases, not expanded copies.
  limits.max_alias_expansion = 15;
  auto ok = MustParse(text, limits);
  EXPECT_EQ(ok->root()->Get("c")->content[0]->Resolve(), ok->root()->Get("b"));
  limits.max_alias_expansion = 14;
  EXPECT_EQ(ParseError(text, limits), "yaml: line 3: document contains excessive aliasing");
}

// A hang or a blow-up here is caught by the test run's time limit; no timing is asserted.
TEST(YamlTest, HostileInputFailsFast) {
  // Billion laughs: nine levels of nine aliases each would expand to ~10^9 nodes.
  std::string bomb =
      "a: &a [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  // Each round writes one line that refers nine times to the line before, for example "b: &b
  // [*a,*a,...]". Line a already has nine items, so b to i complete the nine levels.
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) bomb += (i ? ",*" : "*") + prev;
    bomb += "]\n";
  }
  EXPECT_EQ(ParseError(bomb), "yaml: line 7: document contains excessive aliasing");

  // 10,000 nested lists, in flow and in block style, and nested flow mappings.
  const int n = 10000;
  EXPECT_EQ(ParseError(std::string(n, '[') + std::string(n, ']')),
            "yaml: line 1: exceeded max depth of 1000");
  std::string block;
  for (int i = 0; i < n; ++i) block += "- ";
  // All the dashes stand on one line, so each "- " opens a sequence inside the one before and the
  // depth grows without any line break.
  block += "x\n";
  EXPECT_EQ(ParseError(block), "yaml: line 1: exceeded max depth of 1000");
  std::string maps;
  // The braces are left open on purpose: getting the depth message instead of one about a missing
  // '}' shows that parsing stops at the limit and does not read to the end.
  for (int i = 0; i < n; ++i) maps += "{a: ";
  EXPECT_EQ(ParseError(maps), "yaml: line 1: exceeded max depth of 1000");

  // Exactly at the depth limit is fine.
  Limits shallow;
  // Depth counts collections and not the scalar inside them, so three lists around x make 3. Block
  // and flow levels add up: in the next text the mapping, the block list and the flow list make 3,
  // one more than allowed.
  shallow.max_depth = 3;
  EXPECT_NE(MustParse("[[[x]]]", shallow), nullptr);
  EXPECT_EQ(ParseError("a:\n  - [x]", Limits{.max_depth = 2}),
            "yaml: line 2: exceeded max depth of 2");
}

TEST(YamlTest, SizeAndNodeBudgets) {
  Limits limits;
  // "a: [1,2]" is exactly 8 bytes long, and the blank in the second text makes it 9. This message
  // carries no line number, as it concerns the input as a whole.
  limits.max_document_bytes = 8;
  EXPECT_NE(MustParse("a: [1,2]", limits), nullptr);
  EXPECT_EQ(ParseError("a: [1, 2]", limits),
            "yaml: document of 9 bytes exceeds the limit of 8 bytes");

  Limits nodes;
  nodes.max_nodes = 5;  // document, mapping, key, sequence, item
  EXPECT_NE(MustParse("a: [1]", nodes), nullptr);
  // The second item is the sixth node. The document node counts towards the limit as well, so a
  // text with a single scalar already uses two.
  EXPECT_EQ(ParseError("a: [1, 2]", nodes), "yaml: line 1: document exceeds 5 nodes");
}

TEST(YamlTest, KindNames) {
  EXPECT_EQ(KindName(Kind::kDocument), "document");
  EXPECT_EQ(KindName(Kind::kSequence), "sequence");
  EXPECT_EQ(KindName(Kind::kMapping), "mapping");
  EXPECT_EQ(KindName(Kind::kScalar), "scalar");
  EXPECT_EQ(KindName(Kind::kAlias), "alias");
  // The value 3 belongs to none of the five kinds, and such a value gets a name built from its
  // number instead of an empty one.
  EXPECT_EQ(KindName(static_cast<Kind>(3)), "kind-3");
}

// The key texts of MergedPairs of the root's value under key, joined by blanks.
std::string MergedKeys(const Document& doc, std::string_view key) {
  // Resolve lets the key's value be an alias to a mapping. The key must exist in the root, since
  // the result of Get is used unchecked.
  const Node* m = doc.root()->Get(key)->Resolve();
  std::string out;
  for (const Pair& p : MergedPairs(*m)) {
    if (!out.empty()) out += ' ';
    out += p.key->value;
    out += '=';
    // A value that is a mapping or a sequence has no text and prints as nothing after the "=",
    // which is why the quoted case below reads "<<=".
    out += p.value->Resolve()->value;
  }
  return out;
}

TEST(YamlTest, MergedPairsListEachKeyOnceWhereTheMergeStands) {
  auto doc = MustParse(
      "base: &base {east: b1, north: b2}\n"
      "more: &more {south: m1, north: m2}\n"
      "first: {<<: *base, west: w}\n"
      "middle: {west: w, <<: *base, up: u}\n"
      "override: {<<: *base, north: own}\n"
      "list: {<<: [*base, *more], west: w}\n"
      "nested: {<<: {<<: *more, deep: d}, top: t}\n"
      "tagged: {!!merge \"<<\": *base}\n"
      "quoted: {\"<<\": *base}\n"
      "repeat: {a: 1, a: 2}\n"
      "wrong: {<<: [1, *base], <<: scalar}\n"
      "inline: {<<: {x: 1}, <<: {x: 2, y: 3}}\n");
  ASSERT_NE(doc, nullptr);
  struct Case {
    std::string_view key;
    std::string_view want;
  };
  // The order of the wanted pairs matters as much as their values: merged keys appear at the place
  // of the <<, so "middle" has west before them and up after. For "inline" the first source gives
  // x=1, the second finds x taken and adds only y=3. Merging also goes through several levels, as
  // "nested" shows.
  const Case cases[] = {
      {"first", "east=b1 north=b2 west=w"},
      {"middle", "west=w east=b1 north=b2 up=u"},
      {"override", "east=b1 north=own"},  // the mapping's own key wins wherever it stands
      {"list", "east=b1 north=b2 south=m1 west=w"},  // earlier sources win over later ones
      {"nested", "south=m1 north=m2 deep=d top=t"},
      {"tagged", "east=b1 north=b2"},
      {"quoted", "<<="},  // a quoted "<<" is an ordinary key (its value is a mapping)
      {"repeat", "a=1"},
      {"wrong", "east=b1 north=b2"},  // what is no mapping brings nothing
      {"inline", "x=1 y=3"},
  };
  for (const Case& c : cases) EXPECT_EQ(MergedKeys(*doc, c.key), c.want) << c.key;

  const Node* root = doc->root();
  // Entry 0 is the key of the first pair. An explicit !!merge tag makes even a quoted "<<" a merge
  // key, so the tag decides and not the text alone.
  EXPECT_TRUE(IsMergeKey(*root->Get("first")->content[0]));
  EXPECT_TRUE(IsMergeKey(*root->Get("tagged")->content[0]));
  EXPECT_FALSE(IsMergeKey(*root->Get("quoted")->content[0]));
  EXPECT_EQ(MergedGet(*root->Get("first"), "north")->Resolve()->value, "b2");
  EXPECT_EQ(MergedGet(*root->Get("first"), "missing"), nullptr);
  EXPECT_TRUE(MergedPairs(*root->Get("first")->content[1]).empty());  // an alias is no mapping
  // Values come as written: an alias stays an alias.
  EXPECT_EQ(MergedPairs(*root->Get("quoted"))[0].value->kind, Kind::kAlias);
}

TEST(YamlTest, LargeCollectionsKeepEveryChildInOrder) {
  // A long list at the root and one inside a mapping take different ways out of the
  // parser's scratch storage; both must come out whole.
  const int n = 10000;
  std::string items;
  for (int i = 0; i < n; ++i) {
    if (i > 0) items += ',';
    items += static_cast<char>('0' + i % 10);
  }
  // Both texts are built as std::string, and the loop keeps them alive while the body reads them.
  for (const std::string& text : {"[" + items + "]", "k: [" + items + "]\nafter: [1, 2]\n"}) {
    auto doc = MustParse(text);
    ASSERT_NE(doc, nullptr);
    const Node* list = doc->root()->kind == Kind::kSequence ? doc->root() : doc->root()->Get("k");
    ASSERT_EQ(list->content.size(), static_cast<size_t>(n)) << text.substr(0, 10);
    // The step of 997 keeps the run short and, not being a multiple of 10, hits different digits,
    // so children that were shifted or swapped would be noticed.
    for (int i = 0; i < n; i += 997) {
      EXPECT_EQ(list->content[static_cast<size_t>(i)]->value, std::to_string(i % 10));
      // Each item takes two characters, its digit and a comma. The first stands in column 2 after
      // "[" or in column 5 after "k: [", so item 997 of the bare list is expected in column 1996.
      EXPECT_EQ(list->content[static_cast<size_t>(i)]->column, 2 * i + (text[0] == '[' ? 2 : 5));
    }
    EXPECT_EQ(list->content.back()->value, std::to_string((n - 1) % 10));
  }
}

TEST(YamlTest, FloatFormsAndSpecialWords) {
  // Whole numbers such as "-1" and "0" pass too, so this check alone cannot tell a float from an
  // integer; ResolvePlainTag calls "0" an !!int.
  for (std::string_view yes : {"1.5", "-1", "+.5", "1.", "1e5", "1.5E-3", "0"}) {
    EXPECT_TRUE(IsYAMLStyleFloat(yes)) << yes;
  }
  // The whole text has to match, so a trailing blank is refused. The word .inf is left to
  // SpecialFloat.
  for (std::string_view no : {"", ".", "+", "1e", "e5", "1.5.2", "0x10", ".inf", "1 "}) {
    EXPECT_FALSE(IsYAMLStyleFloat(no)) << no;
  }
  for (std::string_view inf : {".inf", ".Inf", ".INF", "+.inf", "+.Inf", "+.INF"}) {
    EXPECT_EQ(SpecialFloat(inf), std::numeric_limits<double>::infinity()) << inf;
  }
  EXPECT_EQ(SpecialFloat("-.INF"), -std::numeric_limits<double>::infinity());
  // NaN is not equal to itself, so it has to be tested with isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(*SpecialFloat(".NaN")));
  // Infinity may carry one sign but NaN none, and mixed case such as ".iNf" is not accepted. The
  // last two checks of this test hold ResolvePlainTag to the same words.
  for (std::string_view no : {".iNf", "+.nan", "-.nan", "inf", "nan", "+-.inf", ""}) {
    EXPECT_FALSE(SpecialFloat(no).has_value()) << no;
  }
  EXPECT_EQ(ResolvePlainTag("-.Inf"), kFloatTag);
  EXPECT_EQ(ResolvePlainTag("+.nan"), kStrTag);
}

// Walks two trees side by side, expecting the same shape, texts, tags, styles, places and
// anchors, and alias targets at the same places of each tree.
void ExpectSameTree(const Document& want, const Document& got, std::string_view what) {
  // ASSERT leaves this function only, not the calling test. Comparing the two null checks first
  // means one empty and one filled document fail here before either is walked.
  ASSERT_EQ(want.document() == nullptr, got.document() == nullptr) << what;
  if (want.document() == nullptr) return;
  std::vector<std::pair<const Node*, const Node*>> seen;  // want node -> got node
  std::function<void(const Node*, const Node*)> walk = [&](const Node* w, const Node* g) {
    // The pair is entered before its children are walked. An anchor stands before its aliases in
    // the text, so by the time an alias is met its target is already in the list.
    seen.emplace_back(w, g);
    const std::string at = std::string(what) + " at " + std::to_string(w->line) + ":" +
                           std::to_string(w->column);
    ASSERT_EQ(w->kind, g->kind) << at;
    EXPECT_EQ(w->value, g->value) << at;
    EXPECT_EQ(w->tag, g->tag) << at;
    EXPECT_EQ(w->style, g->style) << at;
    EXPECT_EQ((std::pair{w->line, w->column}), (std::pair{g->line, g->column})) << at;
    EXPECT_EQ(want.AnchorOf(w), got.AnchorOf(g)) << at;
    if (w->kind == Kind::kAlias) {
      // The targets are different objects in the two trees, so pointers cannot be compared
      // directly. The wanted target is looked up in seen to find its partner in the other tree; if
      // it is missing, target stays null and the check below fails for an alias that has a target.
      const Node* target = nullptr;
      for (const auto& [from, to] : seen) {
        if (from == w->alias()) target = to;
      }
      EXPECT_EQ(g->alias(), target) << at;
    }
    // Sizes must agree before the loop, which indexes both lists by the same i. A failure here
    // ends this call alone, and the walk goes on with the node's siblings.
    ASSERT_EQ(w->content.size(), g->content.size()) << at;
    for (size_t i = 0; i < w->content.size(); ++i) walk(w->content[i], g->content[i]);
  };
  walk(want.document(), got.document());
}

// True when the whole of part lies within the buffer of text. It compares addresses, not
// characters, so an equal copy elsewhere gives false. Empty parts give false because they hold no
// bytes that could be viewed.
bool PointsInto(std::string_view text, std::string_view part) {
  return !part.empty() && part.data() >= text.data() &&
         part.data() + part.size() <= text.data() + text.size();
}

// Calls each(node) for every node of the tree.
void ForEachNode(const Node* n, const std::function<void(const Node*)>& each) {
  if (n == nullptr) return;
  each(n);
  // Aliases have no children of their own, so their targets are visited once, where they stand,
  // and a shared node is not repeated.
  for (const Node* child : n->content) ForEachNode(child, each);
}

TEST(YamlViewTest, ViewParsedTreesEqualCopyParsedOnesOnTheFixtures) {
  // The scenarios and fixtures of the repository, read from the source tree.
  const std::filesystem::path top = "../../..";
  std::vector<std::filesystem::path> files;
  // The paths are relative, so the test has to run three directories below the top of the source
  // tree; the iterator throws if a directory is not found.
  for (const char* dir : {"examples", "tests/acceptance/testdata", "fuzz/corpus/compile"}) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top / dir)) {
      if (entry.path().extension() == ".yaml") files.push_back(entry.path());
    }
  }
  // Guards against a loop over few or no files, which would pass without comparing anything.
  ASSERT_GE(files.size(), 50u);
  size_t viewed = 0;
  for (const auto& path : files) {
    // Binary mode keeps line ends as they are on disk, since a translated CRLF would change what
    // is tested.
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    // The viewing tree refers to this string's bytes, so it must stay unchanged and outlive that
    // tree.
    const std::string text = buffer.str();
    auto copied = Parse(text);
    auto viewing = ParseView(text);
    ASSERT_EQ(copied.has_value(), viewing.has_value()) << path;
    // Fixtures that do not parse are useful too: both ways of parsing have to fail with the same
    // message.
    if (!copied) {
      EXPECT_EQ(copied.error().Message(), viewing.error().Message()) << path;
      continue;
    }
    ExpectSameTree(**copied, **viewing, path.string());
    // Parse must copy every text it keeps, so not one value may lie in the input buffer, whatever
    // the node's kind.
    ForEachNode((*copied)->document(), [&](const Node* n) {
      EXPECT_FALSE(PointsInto(text, n->value)) << path << " line " << n->line;
    });
    ForEachNode((*viewing)->document(), [&](const Node* n) {
      if (n->kind == Kind::kScalar && PointsInto(text, n->value)) ++viewed;
    });
  }
  EXPECT_GT(viewed, 1000u);  // most scalars of the fixtures are written verbatim

  // UTF-16 text is read through libyaml's conversion: nothing there is viewed.
  using namespace std::string_literals;
  // Both strings spell k: [a, 'b'], the first in little-endian and the second in big-endian order,
  // each after its byte order mark. The s suffix is needed because the texts contain zero bytes,
  // at which a plain literal would be cut off.
  for (const std::string& text : {"\xFF\xFEk\0:\0 \0[\0a\0,\0 \0'\0b\0'\0]\0"s,
                                  "\xFE\xFF\0k\0:\0 \0[\0a\0,\0 \0'\0b\0'\0]"s}) {
    auto copied = Parse(text);
    auto viewing = ParseView(text);
    ASSERT_TRUE(copied.has_value() && viewing.has_value());
    ExpectSameTree(**copied, **viewing, "UTF-16");
    const Node* list = (*viewing)->root()->Get("k");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->content.size(), 2u);
    EXPECT_EQ(list->content[1]->value, "b");
    EXPECT_FALSE(PointsInto(text, list->content[1]->value));
  }
}

TEST(YamlViewTest, ViewsOnlyTextWrittenVerbatim) {
  struct Case {
    std::string_view text;  // a document whose root is a sequence or a scalar
    std::vector<std::string_view> values;
    std::vector<bool> viewed;  // whether each value is a view of the text
  };
  // Each row lists the expected values and, in the same order, whether each is a view. A doubled
  // quote or an escape forces a copy, as the value's bytes differ from the text. In the third text
  // the emoji is character 9 but byte 12, counted from 0, so a view cut at the character index
  // would start three bytes too early.
  const Case cases[] = {
      {"[plain, 'single', \"double\", 'it''s', \"tab\\tend\", \"\\u00e4\"]",
       {"plain", "single", "double", "it's", "tab\tend", "\xC3\xA4"},
       {true, true, true, false, false, false}},
      // Folding: a plain or quoted scalar over lines, and block scalars, are processed text.
      {"- a\n  b\n- 'c\n\n  d'\n- \"e\\\n  f\"\n- |\n  lit\n- >\n  fo\n  ld\n- one line\n",
       {"a b", "c\nd", "ef", "lit\n", "fo ld\n", "one line"},
       {false, false, false, false, false, true}},
      // Characters of several bytes and CRLF, LS and NEL line ends before a scalar move its
      // byte offset away from libyaml's character index.
      {"- \xC3\xA4\xE2\x82\xAC\r\n- '\xF0\x9F\x98\x80 x'\r\n- a\xE2\x80\xA8- y\xC2\x85- z\n",
       {"\xC3\xA4\xE2\x82\xAC", "\xF0\x9F\x98\x80 x", "a", "y", "z"},
       {true, true, true, true, true}},
      // A byte order mark is skipped without being counted.
      {"\xEF\xBB\xBF[\xC3\xA4, b]", {"\xC3\xA4", "b"}, {true, true}},
      {"key: value", {}, {}},
      {"'' ", {""}, {false}},
  };
  for (const Case& c : cases) {
    const std::string text(c.text);
    auto viewing = ParseView(text);
    ASSERT_TRUE(viewing.has_value()) << c.text << ": " << viewing.error().Message();
    auto copied = Parse(text);
    ASSERT_TRUE(copied.has_value()) << c.text;
    ExpectSameTree(**copied, **viewing, c.text);
    const Node* root = (*viewing)->root();
    // An empty list of values marks the mapping case, where the key and the value must both be
    // views.
    if (c.values.empty()) {
      EXPECT_TRUE(PointsInto(text, root->content[0]->value));
      EXPECT_TRUE(PointsInto(text, root->content[1]->value));
      continue;
    }
    std::vector<const Node*> items;
    if (root->kind == Kind::kSequence) {
      items.assign(root->content.begin(), root->content.end());
    } else {
      items.push_back(root);
    }
    ASSERT_EQ(items.size(), c.values.size()) << c.text;
    for (size_t i = 0; i < items.size(); ++i) {
      // Both checks are needed: the value alone would not reveal a copy, and the address alone
      // would not reveal a view of the wrong bytes.
      EXPECT_EQ(items[i]->value, c.values[i]) << c.text << " #" << i;
      EXPECT_EQ(PointsInto(text, items[i]->value), c.viewed[i]) << c.text << " #" << i;
    }
  }
}

TEST(YamlViewTest, ErrorsAndLimitsAreThoseOfParse) {
  struct Case {
    std::string_view text;
    Limits limits;
  };
  // Takes failures from the earlier tests, covering syntax, aliases and each limit, and expects
  // ParseView to report them word for word as Parse does.
  const Case cases[] = {
      {"a: 1\nb: c: d", {}},
      {"x: \"\\q\"", {}},
      {"a: *b\n", {}},
      {"&a [*a]", {}},
      {"a: [1, 2]", {.max_document_bytes = 8}},
      {"a: [1, 2]", {.max_nodes = 5}},
      {"[[[x]]]", {.max_depth = 2}},
      {"a: &a [1, 2]\nb: &b [*a, *a]\nc: [*b]\n", {.max_alias_expansion = 14}},
  };
  for (const Case& c : cases) {
    auto copied = Parse(c.text, c.limits);
    auto viewing = ParseView(c.text, c.limits);
    ASSERT_FALSE(copied.has_value()) << c.text;
    ASSERT_FALSE(viewing.has_value()) << c.text;
    EXPECT_EQ(viewing.error().Message(), copied.error().Message()) << c.text;
    ASSERT_NE(As<SyntaxError>(viewing.error()), nullptr) << c.text;
  }
  auto empty = ParseView("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->document(), nullptr);
}

TEST(YamlTest, ATreeOutlivesTheTextItWasParsedFrom) {
  auto text = std::make_unique<std::string>("a: &x [one, 'two', \"three\"]\nb: *x\n");
  auto doc = MustParse(*text);
  // Freed memory may still hold the old bytes, so the text is overwritten before it is released.
  // Assigning the same length fits the existing capacity, so a value still pointing there would
  // read '#' and fail. Anchor and alias names are checked below as well as scalar values.
  text->assign(text->size(), '#');
  text.reset();
  const Node* a = doc->root()->Get("a");
  ASSERT_EQ(a->content.size(), 3u);
  EXPECT_EQ(a->content[0]->value, "one");
  EXPECT_EQ(a->content[2]->value, "three");
  EXPECT_EQ(doc->root()->Get("b")->value, "x");
  EXPECT_EQ(doc->root()->Get("b")->alias(), a);
  EXPECT_EQ(doc->AnchorOf(a), "x");
}

TEST(YamlTest, ValueAndContentReadEmptyWhereTheOtherIsHeld) {
  auto with_alias = MustParse("m: &q {k: v}\ns: [1]\nt: text\ne: []\nr: *q\n");
  const Node* root = with_alias->root();
  for (std::string_view key : {"m", "s", "e"}) {
    EXPECT_TRUE(root->Get(key)->value.empty()) << key;
    // Not just empty but without any address: a collection's value is the same as a default string
    // view.
    EXPECT_EQ(root->Get(key)->value.data(), nullptr) << key;
  }
  EXPECT_EQ(root->Get("m")->content.size(), 2u);
  EXPECT_TRUE(root->Get("e")->content.empty());
  // An empty list must still give equal begin and end, so that loops over content need no special
  // case.
  EXPECT_EQ(root->Get("e")->content.begin(), root->Get("e")->content.end());
  const Node* t = root->Get("t");
  EXPECT_TRUE(t->content.empty());
  // A scalar's content is an empty range with null iterators, while its value supports the usual
  // string view calls such as size and substr.
  EXPECT_EQ(t->content.begin(), nullptr);
  EXPECT_EQ(t->value.size(), 4u);
  EXPECT_EQ(t->value.substr(1, 2), "ex");
  const Node* r = root->Get("r");
  EXPECT_EQ(r->value, "q");
  EXPECT_TRUE(r->content.empty());
  EXPECT_EQ(r->alias(), root->Get("m"));
  // A node made by hand holds neither.
  Node odd;
  EXPECT_TRUE(odd.value.empty());
  EXPECT_TRUE(odd.content.empty());
  EXPECT_EQ(odd.alias(), nullptr);
}

}  // namespace
}  // namespace fen::yaml
