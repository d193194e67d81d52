#include "core/engine/model/authoring/decode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "platform/yaml/yaml.h"

namespace fen::authoring {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A record with one field of every reader's kind.
struct Probe {
  static constexpr std::string_view kGoTypeName = "authoring.Probe";
  std::string S = "unset";
  int64_t I = -7;
  double F = -7;
  bool B = false;
  Value V;
  std::optional<int64_t> O;
  std::vector<std::string> L = {"unset"};
  std::map<std::string, int64_t, std::less<>> M = {{"unset", 1}};
  std::vector<Probe> Items;
};

bool Decode(Decoder& d, const yaml::Node* n, Probe* out);

constexpr FieldDef<Probe> kProbeFields[] = {
    {"s", DecodeMember<&Probe::S>},         {"i", DecodeMember<&Probe::I>},
    {"f", DecodeMember<&Probe::F>},         {"b", DecodeMember<&Probe::B>},
    {"v", DecodeMember<&Probe::V>},         {"o", DecodeMember<&Probe::O>},
    {"l", DecodeMember<&Probe::L>},         {"m", DecodeMember<&Probe::M>},
    {"items", DecodeMember<&Probe::Items>},
};

bool Decode(Decoder& d, const yaml::Node* n, Probe* out) {
  return d.Record<Probe>(n, kProbeFields, out);
}

struct Decoded {
  std::shared_ptr<const yaml::Document> doc;
  Probe probe;
  std::vector<std::string> problems;
  Error stopped;
};

Decoded DecodeProbe(std::string_view text, bool strict = true) {
  Decoded out;
  Result<std::shared_ptr<const yaml::Document>> doc = yaml::Parse(text);
  EXPECT_TRUE(doc.has_value()) << doc.error().Message();
  if (!doc) return out;
  out.doc = *doc;
  Decoder d(strict);
  Decode(d, out.doc->document(), &out.probe);
  out.problems = d.problems();
  out.stopped = d.stopped();
  return out;
}

TEST(DecodeScalars, IntoTypedFields) {
  struct Case {
    std::string yaml;
    std::string want;  // the field's value printed with %v, or the one problem
  };
  const Case cases[] = {
      // int64: every integer form; floats truncate toward zero.
      {"i: 42", "42"},
      {"i: -0x1F", "-31"},
      {"i: 1_000", "1000"},
      {"i: 0o17", "15"},
      {"i: 017", "15"},
      {"i: 0b101", "5"},
      {"i: 1.9", "1"},
      {"i: -1.9", "-1"},
      {"i: abc", "line 1: cannot unmarshal !!str `abc` into int64"},
      {"i: '5'", "line 1: cannot unmarshal !!str `5` into int64"},
      {"i: true", "line 1: cannot unmarshal !!bool `true` into int64"},
      {"i: 1e300", "line 1: cannot unmarshal !!float `1e300` into int64"},
      {"i: .nan", "line 1: cannot unmarshal !!float `.nan` into int64"},
      {"i: 9223372036854775808", "line 1: cannot unmarshal !!int `9223372...` into int64"},
      {"i: 99999999999999999999", "line 1: cannot unmarshal !!float `9999999...` into int64"},
      {"i: [1]", "line 1: cannot unmarshal !!seq into int64"},
      {"i: {a: 1}", "line 1: cannot unmarshal !!map into int64"},
      // Values longer than 10 characters are cut to 7, counted in characters.
      {"i: abcdefghij", "line 1: cannot unmarshal !!str `abcdefghij` into int64"},
      {"i: abcdefghijk", "line 1: cannot unmarshal !!str `abcdefg...` into int64"},
      {"i: ééééééééééé", "line 1: cannot unmarshal !!str `ééééééé...` into int64"},
      // float64 takes any number.
      {"f: 3", "3"},
      {"f: 2.5", "2.5"},
      {"f: -.inf", "-Inf"},
      {"f: 18446744073709551615", "1.8446744073709552e+19"},
      {"f: x", "line 1: cannot unmarshal !!str `x` into float64"},
      {"f: 1e400", "line 1: cannot unmarshal !!str `1e400` into float64"},
      // bool takes booleans and the yes/no words.
      {"b: true", "true"},
      {"b: 'yes'", "true"},
      {"b: On", "true"},
      {"b: n", "false"},
      {"b: 1", "line 1: cannot unmarshal !!int `1` into bool"},
      {"b: maybe", "line 1: cannot unmarshal !!str `maybe` into bool"},
      // text takes any scalar as written.
      {"s: 0x1F", "0x1F"},
      {"s: 1.50", "1.50"},
      {"s: TRUE", "TRUE"},
      {"s: [a]", "line 1: cannot unmarshal !!seq into string"},
      {"s:\n  a: 1", "line 2: cannot unmarshal !!map into string"},
      // The collections refuse scalars.
      {"l: a", "line 1: cannot unmarshal !!str `a` into []string"},
      {"m: [1]", "line 1: cannot unmarshal !!seq into map[string]int64"},
      {"items: [3]", "line 1: cannot unmarshal !!int `3` into authoring.Probe"},
      {"items: [[3]]", "line 1: cannot unmarshal !!seq into authoring.Probe"},
  };
  for (const Case& c : cases) {
    Decoded got = DecodeProbe(c.yaml);
    ASSERT_TRUE(got.stopped.IsNil()) << c.yaml << ": " << got.stopped.Message();
    std::string value;
    if (!got.problems.empty()) {
      value = got.problems.size() == 1 ? got.problems[0] : Sprint(got.problems);
    } else if (c.yaml.starts_with("i")) {
      value = Sprint(got.probe.I);
    } else if (c.yaml.starts_with("f")) {
      value = Sprint(got.probe.F);
    } else if (c.yaml.starts_with("b")) {
      value = Sprint(got.probe.B);
    } else {
      value = got.probe.S;
    }
    EXPECT_EQ(value, c.want) << c.yaml;
  }
}

TEST(DecodeScalars, ExplicitTagThatDoesNotFitStops) {
  Decoded got = DecodeProbe("s: ok\ni: !!int abc\n");
  EXPECT_EQ(got.stopped.Message(), "yaml: cannot decode !!str `abc` as a !!int");
  Decoded fits = DecodeProbe("i: !!int '12'\nf: !!float 2\ns: !!str 5\n");
  EXPECT_TRUE(fits.stopped.IsNil());
  EXPECT_EQ(fits.probe.I, 12);
  EXPECT_EQ(fits.probe.F, 2.0);
  EXPECT_EQ(fits.probe.S, "5");
}

TEST(DecodeNulls, LeaveScalarsAndEmptyCollections) {
  Decoded got = DecodeProbe("s: ~\ni:\nf: null\nb: Null\nv: ~\no: ~\nl: ~\nm:\n");
  ASSERT_THAT(got.problems, IsEmpty());
  EXPECT_EQ(got.probe.S, "unset");
  EXPECT_EQ(got.probe.I, -7);
  EXPECT_EQ(got.probe.F, -7);
  EXPECT_TRUE(got.probe.V.IsNull());
  EXPECT_FALSE(got.probe.O.has_value());
  EXPECT_THAT(got.probe.L, IsEmpty());
  EXPECT_THAT(got.probe.M, IsEmpty());

  Decoded set = DecodeProbe("o: 0\n");
  ASSERT_TRUE(set.probe.O.has_value());  // an explicit zero differs from an absent key
  EXPECT_EQ(*set.probe.O, 0);

  // In lists, a null record item is dropped, a null text item too; a null map value stays.
  Decoded items = DecodeProbe("items: [~, {s: a}, ~]\nl: [x, ~, y]\nm: {a: ~, b: 2}\n");
  ASSERT_EQ(items.probe.Items.size(), 1u);
  EXPECT_EQ(items.probe.Items[0].S, "a");
  EXPECT_THAT(items.probe.L, ElementsAre("x", "y"));
  EXPECT_EQ(items.probe.M.count("a"), 1u);
  EXPECT_EQ(items.probe.M["b"], 2);
}

// The probe's text, optional and map fields in their compact forms.
struct CompactProbe {
  static constexpr std::string_view kGoTypeName = "authoring.Probe";
  Text S = "unset";
  Box<int64_t> O;
  SparseMap<int64_t> M;
  std::vector<Text> L;
};

constexpr FieldDef<CompactProbe> kCompactProbeFields[] = {
    {"s", DecodeMember<&CompactProbe::S>},
    {"o", DecodeMember<&CompactProbe::O>},
    {"m", DecodeMember<&CompactProbe::M>},
    {"l", DecodeMember<&CompactProbe::L>},
};

TEST(DecodeCompactMembers, ReadAsTheirStandardForms) {
  const std::vector<std::string> docs = {
      "s: plain\no: 3\nm: {b: 2, a: 1}\nl: [x, 'long enough text', ~]\n",
      "s: ~\no: ~\nm: ~\nl: ~\n",
      "s: 012\no: 1.9\nm: {}\n",
      "s: [a]\no: [1]\nm: [1]\nl: {a: 1}\n",
      "s: {a: 1}\no: text\nm: text\nl: text\n",
      "m: {a: x, b: ~}\nl: [[a], {b: c}, d]\n",
      "s: &t 'a text longer than seven'\nl: [*t, *t]\n",
  };
  size_t with_problems = 0;
  for (const std::string& text : docs) {
    SCOPED_TRACE(text);
    Result<std::shared_ptr<const yaml::Document>> doc = yaml::Parse(text);
    ASSERT_TRUE(doc.has_value());
    Decoder standard(true), compact(true);
    Probe p;
    CompactProbe c;
    Decode(standard, (*doc)->document(), &p);
    compact.Record<CompactProbe>((*doc)->document(), kCompactProbeFields, &c);
    EXPECT_EQ(compact.problems(), standard.problems());
    if (!compact.problems().empty()) ++with_problems;
    EXPECT_EQ(c.S, p.S);
    EXPECT_EQ(c.O.has_value(), p.O.has_value());
    if (c.O && p.O) {
      EXPECT_EQ(*c.O, *p.O);
    }
    p.M.erase("unset");  // the probe's map starts with one entry, which decoding keeps
    EXPECT_EQ(c.M.get(), p.M);
    std::vector<std::string> list(c.L.begin(), c.L.end());
    if (p.L != std::vector<std::string>{"unset"}) {
      EXPECT_EQ(list, p.L);
    }
  }
  EXPECT_EQ(with_problems, 3u);  // the wrong forms: lists, mappings and texts
}

TEST(DecodeRecords, UnknownAndRepeatedKeysAreGatheredInOrder) {
  const std::string text =
      "s: a\n"
      "extra: 1\n"
      "items:\n"
      "  - s: b\n"
      "    Name: x\n"
      "  - i: [1]\n"
      "m:\n"
      "  k: 1\n"
      "  j: 2\n"
      "  k: 3\n"
      "  k: 4\n"
      "  j: 5\n";
  Decoded got = DecodeProbe(text);
  EXPECT_TRUE(got.stopped.IsNil());
  EXPECT_THAT(got.problems, ElementsAre("line 2: field extra not found in type authoring.Probe",
                                        "line 5: field Name not found in type authoring.Probe",
                                        "line 6: cannot unmarshal !!seq into int64",
                                        "line 10: mapping key \"k\" already defined at line 8",
                                        "line 11: mapping key \"k\" already defined at line 8",
                                        "line 12: mapping key \"j\" already defined at line 9",
                                        "line 11: mapping key \"k\" already defined at line 10"));
  // A mapping with a repeated key is not decoded at all.
  EXPECT_EQ(Sprint(got.probe.M), "map[unset:1]");
  EXPECT_EQ(got.probe.Items.size(), 2u);

  // Outside strict mode undeclared keys are ignored; repeated keys are still reported.
  Decoded loose = DecodeProbe("extra: 1\ns: a\ns: b\n", /*strict=*/false);
  EXPECT_THAT(loose.problems, ElementsAre("line 3: mapping key \"s\" already defined at line 2"));
}

TEST(DecodeRecords, RepeatedKeysInALargeMappingAreReportedInOrder) {
  std::string text = "m:\n";
  for (int i = 0; i < 40; ++i) text += Sprintf("  k%d: %d\n", i, i);
  text += "  k3: 0\n  k1: 0\n";
  Decoded got = DecodeProbe(text);
  EXPECT_THAT(got.problems, ElementsAre("line 43: mapping key \"k1\" already defined at line 3",
                                        "line 42: mapping key \"k3\" already defined at line 5"));
}

TEST(DecodeAliases, AreFollowedAndMergesFillIn) {
  const std::string text =
      "items:\n"
      "  - &base {s: shared, i: 3, l: [a]}\n"
      "  - *base\n"
      "  - <<: *base\n"
      "    i: 9\n"
      "  - <<: [{s: first}, {s: second, f: 1.5}]\n"
      "s: &word hello\n"
      "l: [*word, x]\n";
  Decoded got = DecodeProbe(text);
  ASSERT_THAT(got.problems, IsEmpty());
  ASSERT_TRUE(got.stopped.IsNil()) << got.stopped.Message();
  ASSERT_EQ(got.probe.Items.size(), 4u);
  EXPECT_EQ(got.probe.Items[1].S, "shared");
  EXPECT_EQ(got.probe.Items[1].I, 3);
  EXPECT_EQ(got.probe.Items[2].S, "shared");  // merged in
  EXPECT_EQ(got.probe.Items[2].I, 9);         // the explicit key wins
  EXPECT_THAT(got.probe.Items[2].L, ElementsAre("a"));
  EXPECT_EQ(got.probe.Items[3].S, "first");  // the first merged mapping wins
  EXPECT_EQ(got.probe.Items[3].F, 1.5);
  EXPECT_THAT(got.probe.L, ElementsAre("hello", "x"));

  // Problems inside an aliased node name the anchored node's line; unknown keys of merged
  // mappings are still undeclared.
  Decoded bad = DecodeProbe("a: &x {i: q}\nitems: [*x, {<<: *x, z: 1}]\n");
  EXPECT_THAT(bad.problems, ElementsAre("line 1: field a not found in type authoring.Probe",
                                        "line 1: cannot unmarshal !!str `q` into int64",
                                        "line 2: field z not found in type authoring.Probe",
                                        "line 1: cannot unmarshal !!str `q` into int64"));

  Decoded merge_scalar = DecodeProbe("items: [{<<: 3}]\n");
  EXPECT_EQ(merge_scalar.stopped.Message(),
            "yaml: map merge requires map or sequence of maps as the value");
}

// The map, record and "any" readers take exactly the pairs yaml::MergedPairs lists for a
// node, so an order captured from those pairs never names a key the decoded value lacks nor
// misses one it has.
TEST(DecodeAliases, MergesReadTheMergedPairs) {
  const char* cases[] = {
      "{<<: *base, west: 5}",
      "{west: 5, <<: *base, up: 6}",
      "{<<: *base, north: 7}",
      "{<<: [*base, *more], west: 5}",
      "{<<: {<<: *more, deep: 8}, top: 9}",
      "{<<: [{<<: *base, east: 10}, *more]}",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    Decoded got = DecodeProbe(Sprintf("x: &base {east: 1, north: 2}\ny: &more {south: 3, north: "
                                      "4}\nm: %s\nv: %s\nitems: [%s]\n",
                                      c, c, "{<<: *base, i: 11}"),
                              /*strict=*/false);
    ASSERT_TRUE(got.stopped.IsNil()) << got.stopped.Message();
    ASSERT_THAT(got.problems, IsEmpty());
    std::map<std::string, int64_t, std::less<>> want;
    for (const yaml::Pair& p : yaml::MergedPairs(*got.doc->root()->Get("m"))) {
      want.emplace(std::string(p.key->value), *ParseInt(p.value->value, 10, 64));
    }
    std::map<std::string, int64_t, std::less<>> map = got.probe.M;
    map.erase("unset");  // decoding adds to the map it is given
    EXPECT_EQ(map, want);
    std::map<std::string, int64_t, std::less<>> any;
    for (const auto& [k, v] : got.probe.V.entries()) any.emplace(k.AsString(), v.AsInt());
    EXPECT_EQ(any, want);
  }
  // A merge value of the wrong shape stops the decode, nested under a source too; a source
  // that repeats a key is reported and merges nothing.
  Decoded nested = DecodeProbe("m: {<<: {<<: 3, a: 1}}\n", /*strict=*/false);
  EXPECT_EQ(nested.stopped.Message(),
            "yaml: map merge requires map or sequence of maps as the value");
  Decoded repeated = DecodeProbe("m: {<<: {a: 1, a: 2}, b: 3}\n", /*strict=*/false);
  EXPECT_THAT(repeated.problems,
              ElementsAre("line 1: mapping key \"a\" already defined at line 1"));
  EXPECT_EQ(repeated.probe.M, (std::map<std::string, int64_t, std::less<>>{{"b", 3}, {"unset", 1}}));
}

TEST(DecodeAny, KeepsResolvedValues) {
  Decoded got = DecodeProbe(
      "v:\n"
      "  n: ~\n"
      "  i: 3\n"
      "  f: 2.50\n"
      "  t: 'x y'\n"
      "  b: false\n"
      "  l: [1, two, [3]]\n"
      "  1: int key\n");
  ASSERT_THAT(got.problems, IsEmpty());
  const Value& v = got.probe.V;
  ASSERT_TRUE(v.IsMap());
  EXPECT_EQ(v.entries().size(), 7u);
  EXPECT_TRUE(v.Find("n")->IsNull());
  EXPECT_EQ(v.Find("i")->AsInt(), 3);
  EXPECT_EQ(v.Find("f")->AsFloat(), 2.5);
  EXPECT_EQ(v.Find("t")->AsString(), "x y");
  EXPECT_EQ(v.Find(Value::Int(1))->AsString(), "int key");
  EXPECT_EQ(Sprintf("%v", *v.Find("l")), "[1 two [3]]");
  EXPECT_EQ(Sprintf("%T", v), "map[interface {}]interface {}");
  EXPECT_EQ(Sprintf("%T %T", *v.Find("l"), *v.Find("i")), "[]interface {} int");

  // Equal keys of different spellings keep one entry (the later value).
  Decoded same = DecodeProbe("v: {1: a, 0x1: b}\n");
  ASSERT_EQ(same.probe.V.entries().size(), 1u);
  EXPECT_EQ(same.probe.V.Find(Value::Int(1))->AsString(), "b");
  // Merged mappings fill in the keys that are missing.
  Decoded merged = DecodeProbe("v: {s: &m {x: 1, y: 1}, t: {<<: *m, y: 2}}\n");
  EXPECT_EQ(Sprintf("%v", merged.probe.V), "map[s:map[x:1 y:1] t:map[x:1 y:2]]");
}

TEST(DecodeAliases, HostileDocumentsStopInsteadOfExhaustingTheStack) {
  // Each anchor nests 900 lists deep and holds the previous anchor at its bottom, so the
  // decode nests far deeper than the text does. Plenty of plain nodes keep the share of
  // aliased nodes low, so that the depth guard is what stops it.
  std::string text = "l: [";
  for (int i = 0; i < 20000; ++i) text += "x, ";
  text += "x]\n";
  for (int level = 0; level < 4; ++level) {
    text += Sprintf("k%d: &a%d ", level, level);
    text += std::string(900, '[');
    if (level > 0) text += Sprintf("*a%d", level - 1);
    text += std::string(900, ']');
    text += "\n";
  }
  text += "v: *a3\n";
  Result<std::shared_ptr<const yaml::Document>> doc = yaml::Parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  Decoder d(/*known_fields=*/false);
  Probe probe;
  Decode(d, (*doc)->document(), &probe);
  EXPECT_EQ(d.stopped().Message(), Sprintf("yaml: exceeded max depth of %d", kMaxDecodeDepth));

  // Without the plain nodes nearly every node decoded is reached through an alias.
  Decoder bomb(/*known_fields=*/false);
  Result<std::shared_ptr<const yaml::Document>> aliased =
      yaml::Parse(text.substr(text.find('\n') + 1));
  ASSERT_TRUE(aliased.has_value());
  Decode(bomb, (*aliased)->document(), &probe);
  EXPECT_EQ(bomb.stopped().Message(), "yaml: document contains excessive aliasing");
}

TEST(DecodeOutcome, StopWinsOverGatheredProblems) {
  Decoder d(/*known_fields=*/true);
  d.Problem("line 1: field x not found in type authoring.Probe");
  Status gathered = d.Outcome();
  ASSERT_FALSE(gathered);
  const auto* te = As<model::YAMLTypeError>(gathered.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(gathered.error().Message(),
            "yaml: unmarshal errors:\n  line 1: field x not found in type authoring.Probe");

  // A block decoder's type error joins the list; any other error stops the decode.
  EXPECT_FALSE(d.Unmarshaled(Fail(Error::Typed(model::YAMLTypeError{{"line 2: b"}}))));
  EXPECT_EQ(d.problems().size(), 2u);
  EXPECT_FALSE(d.Unmarshaled(Fail(NewError("dwell: bad"))));
  EXPECT_FALSE(d.Unmarshaled(Fail(NewError("second"))));
  EXPECT_EQ(d.Outcome().error().Message(), "dwell: bad");
}

TEST(CheckKnownFields, NamesTheFirstUnknownKey) {
  Result<std::shared_ptr<const yaml::Document>> doc =
      yaml::Parse("name: a\nentity: b\nmode: c\nkind: d\n");
  ASSERT_TRUE(doc.has_value());
  constexpr std::string_view keys[] = {"name", "entity"};
  Status st = checkKnownFields((*doc)->root(), "reference", keys);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "reference: unknown field \"mode\" (line 3)");
  EXPECT_TRUE(checkKnownFields((*doc)->root(), "reference",
                               std::array<std::string_view, 4>{"name", "entity", "mode", "kind"}));
  Result<std::shared_ptr<const yaml::Document>> list = yaml::Parse("[a, b]");
  EXPECT_TRUE(checkKnownFields((*list)->root(), "reference", keys));  // only mappings
}

TEST(YamlKindName, Words) {
  EXPECT_EQ(yamlKindName(yaml::Kind::kDocument), "document");
  EXPECT_EQ(yamlKindName(yaml::Kind::kAlias), "alias");
  EXPECT_EQ(yamlKindName(static_cast<yaml::Kind>(3)), "kind-3");
}

}  // namespace
}  // namespace fen::authoring
