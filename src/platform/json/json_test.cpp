/*
 * Pins the exact output bytes, error texts and error offsets of the JSON writer, parser, stream
 * decoder, reformatter and typed field readers. The tests mostly run a small input through one
 * entry point and compare whole strings, so a moved space or a changed escape fails. Some chain
 * the parts instead, feeding compact writer output to Indent or a parsed tree to WriteValue, which
 * holds them to one format. The tests share nothing but two constants, and each builds its own
 * writers and decoders, so their order does not matter.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/json/fields.h"

namespace fen::json {
namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The keys run against alphabetical order, so a writer that sorted them would fail. The unsigned
// value is 2^64 - 1, which does not fit in int64_t.
TEST(Writer, CompactKeepsKeyOrder) {
  std::string out;
  Writer w(&out);
  w.BeginObject()
      .Key("zeta")
      .Int(-3)
      .Key("alpha")
      .Uint(18446744073709551615u)
      .Key("list")
      .BeginArray()
      .Bool(true)
      .Null()
      .Float(0.5)
      .String("x")
      .EndArray()
      .Key("empty_obj")
      .BeginObject()
      .EndObject()
      .Key("empty_list")
      .BeginArray()
      .EndArray()
      .EndObject();
  ASSERT_TRUE(w.status().has_value());
  EXPECT_EQ(
      out,
      R"({"zeta":-3,"alpha":18446744073709551615,"list":[true,null,0.5,"x"],"empty_obj":{},"empty_list":[]})");
}

TEST(Writer, IndentedLikeMarshalIndent) {
  std::string out;
  Writer w(&out, WriteOptions{.escape_html = true, .prefix = "", .indent = "  "});
  w.BeginObject()
      .Key("a")
      .BeginArray()
      .Int(1)
      .BeginObject()
      .Key("b")
      .Bool(false)
      .EndObject()
      .EndArray()
      .Key("e")
      .BeginObject()
      .EndObject()
      .Key("f")
      .BeginArray()
      .EndArray()
      .EndObject();
  EXPECT_EQ(out,
            "{\n"
            "  \"a\": [\n"
            "    1,\n"
            "    {\n"
            "      \"b\": false\n"
            "    }\n"
            "  ],\n"
            "  \"e\": {},\n"
            "  \"f\": []\n"
            "}");
  // The same text as re-indenting the compact form, with a prefix too.
  std::string compact;
  Writer c(&compact);
  c.BeginArray().Int(1).BeginArray().EndArray().EndArray();
  std::string pre;
  Writer p(&pre, WriteOptions{.escape_html = true, .prefix = "> ", .indent = "\t"});
  p.BeginArray().Int(1).BeginArray().EndArray().EndArray();
  EXPECT_EQ(pre, Indent(compact, "> ", "\t").value());
  // The prefix comes after each newline and before the tabs, and the first line has none. The
  // closing bracket is at depth zero: prefix, no tab.
  EXPECT_EQ(pre, "[\n> \t1,\n> \t[]\n> ]");
}

// The html and plain columns differ only in the row with the three HTML characters. Control
// characters, U+2028, U+2029 and invalid bytes are escaped whatever escape_html says.
TEST(Writer, StringEscapes) {
  struct Case {
    std::string in;
    std::string html;
    std::string plain;
  };
  const std::vector<Case> cases = {
      {"<&>", R"("\u003c\u0026\u003e")", R"("<&>")"},
      {"a\"b\\c/", R"("a\"b\\c/")", R"("a\"b\\c/")"},
      {"\n\r\t", R"("\n\r\t")", R"("\n\r\t")"},
      {std::string("\x00\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")",
       R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\"", "\"\x7f\""},
      {"line\u2028para\u2029", R"("line\u2028para\u2029")", R"("line\u2028para\u2029")"},
      {"bad\xff\xc3(", R"("bad\ufffd\ufffd(")", R"("bad\ufffd\ufffd(")"},
      {"é世😀", "\"é世😀\"", "\"é世😀\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QuoteString(c.in, true), c.html) << c.html;
    EXPECT_EQ(QuoteString(c.in, false), c.plain) << c.plain;
  }
  std::string out;
  Writer w(&out, WriteOptions{.escape_html = false, .prefix = "", .indent = ""});
  w.BeginObject().Key("<k>").String("a&b").EndObject();
  EXPECT_EQ(out, R"({"<k>":"a&b"})");
}

TEST(Writer, FloatForms) {
  struct Case {
    double f;
    int bits;
    const char* want;
  };
  // The rows sit on both sides of the switch to exponent form, such as 1e20 and 1e21. The 32-bit
  // rows pass a float widened to double; 0.1f widened is about 0.10000000149, so only a search for
  // the shortest text at 32 bits can give 0.1.
  const std::vector<Case> cases = {
      {1e21, 64, "1e+21"},
      {1e20, 64, "100000000000000000000"},
      {1e-7, 64, "1e-7"},
      {0.000001, 64, "0.000001"},
      {1.5e-10, 64, "1.5e-10"},
      {1.5e300, 64, "1.5e+300"},
      {0.1, 64, "0.1"},
      {-2, 64, "-2"},
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {123456789.25, 64, "123456789.25"},
      {5e-324, 64, "5e-324"},
      {0.1f, 32, "0.1"},
      {1e21f, 32, "1e+21"},
      {1e-7f, 32, "1e-7"},
  };
  for (const Case& c : cases) {
    auto got = FormatFloat(c.f, c.bits);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(FormatFloat(kNaN).error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(FormatFloat(kInf).error().Message(), "json: unsupported value: +Inf");
  EXPECT_EQ(FormatFloat(-kInf).error().Message(), "json: unsupported value: -Inf");

  std::string out;
  Writer w(&out);
  // A refused float still takes its place in the array as null, and the 1 after it is written as
  // usual, so a failure does not stop the output.
  w.BeginArray().Float(kNaN).Float(1).Float(kInf).EndArray();
  EXPECT_EQ(out, "[null,1,null]");
  ASSERT_FALSE(w.status().has_value());
  EXPECT_EQ(w.error().Message(), "json: unsupported value: NaN");  // the first failure
}

// Each block breaks one rule of the call order: a key without a value, a key in an array, a close
// without an open, and a value without a key in an object.
TEST(Writer, MisuseFailsButStaysWellFormed) {
  {
    std::string out;
    Writer w(&out);
    w.BeginObject().Key("a").EndObject();
    EXPECT_EQ(out, R"({"a":null})");
    EXPECT_FALSE(w.status().has_value());
  }
  {
    std::string out;
    Writer w(&out);
    w.BeginArray().Key("a").EndArray();
    EXPECT_FALSE(w.status().has_value());
  }
  {
    std::string out;
    Writer w(&out);
    w.EndArray();
    EXPECT_FALSE(w.status().has_value());
    EXPECT_EQ(out, "");
  }
  {
    std::string out;
    Writer w(&out);
    w.BeginObject().Int(1);
    EXPECT_FALSE(w.status().has_value());
  }
}

// status() judges the text as a whole. Writing no value, leaving containers open and starting a
// second value are separate failures with their own texts.
TEST(Writer, SucceedsOnlyForOneCompleteValue) {
  struct Case {
    const char* name;
    void (*write)(Writer&);
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {"scalar", [](Writer& w) { w.Int(1); }, nullptr},
      {"closed object",
       [](Writer& w) { w.BeginObject().Key("a").BeginArray().EndArray().EndObject(); }, nullptr},
      {"nothing", [](Writer&) {}, "json: no value written"},
      {"unclosed array", [](Writer& w) { w.BeginArray().Int(1); },
       "json: 1 container(s) left open"},
      {"unclosed nest", [](Writer& w) { w.BeginObject().Key("a").BeginArray(); },
       "json: 2 container(s) left open"},
      {"two scalars", [](Writer& w) { w.Int(1).Int(2); }, "json: more than one top-level value"},
      {"two objects", [](Writer& w) { w.BeginObject().EndObject().BeginObject().EndObject(); },
       "json: more than one top-level value"},
  };
  for (const Case& c : cases) {
    std::string out;
    Writer w(&out);
    c.write(w);
    Status st = w.status();
    if (c.error == nullptr) {
      EXPECT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value()) << c.name;
      EXPECT_EQ(st.error().Message(), c.error) << c.name;
    }
  }
}

// Quoted keys and strings write as Key and String do, compact and indented; a quoted key is
// refused where Key is.
TEST(Writer, QuotedKeysWriteAsKeys) {
  // Both option sets leave escape_html on, which matches the default of QuoteString. The two must
  // agree for the outputs to match, and the '<' and '&' below would show a difference.
  const WriteOptions indented{.escape_html = true, .prefix = "", .indent = "  "};
  for (const WriteOptions& o : {WriteOptions{}, indented}) {
    std::string a, b;
    Writer wa(&a, o), wb(&b, o);
    wa.BeginObject().Key("x<y").Int(1).Key("z").BeginObject().Key("q").Null().EndObject();
    wa.Key("s").BeginArray().String("a&b").Int(2).EndArray().EndObject();
    wb.BeginObject().QuotedKey(QuoteString("x<y")).Int(1).QuotedKey(QuoteString("z"));
    wb.BeginObject().QuotedKey(QuoteString("q")).Null().EndObject();
    wb.QuotedKey(QuoteString("s")).BeginArray().QuotedString(QuoteString("a&b")).Int(2);
    wb.EndArray().EndObject();
    EXPECT_EQ(a, b);
    EXPECT_TRUE(wb.status().has_value());
  }
  std::string out;
  Writer w(&out);
  // The container is an array, so the key is refused. The text names Key even though QuotedKey was
  // called.
  w.BeginArray().QuotedKey("\"k\"").EndArray();
  EXPECT_EQ(w.error().Message(), "json: Key outside an object");
}

TEST(Writer, RawValues) {
  std::string out;
  Writer w(&out);
  // Raw text is normalised on the way in: its white space goes and its '<' and '>' are escaped,
  // but the number keeps its exact text, trailing zero and exponent included.
  w.BeginObject().Key("r").Raw(" { \"a\" : [ 1 , \"<x>\" ] } ").Key("n").Raw("-1.50e3").EndObject();
  ASSERT_TRUE(w.status().has_value());
  EXPECT_EQ(out, R"({"r":{"a":[1,"\u003cx\u003e"]},"n":-1.50e3})");

  std::string ind;
  Writer wi(&ind, WriteOptions{.escape_html = false, .prefix = "", .indent = "  "});
  wi.BeginObject().Key("r").Raw(R"({"a":[1,{}],"b":"<"})").EndObject();
  EXPECT_EQ(ind,
            "{\n"
            "  \"r\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      {}\n"
            "    ],\n"
            "    \"b\": \"<\"\n"
            "  }\n"
            "}");

  std::string bad;
  Writer wb(&bad);
  // The raw text ends in mid-array. None of it may remain in the output, so a null stands in for
  // it and the 2 follows normally.
  wb.BeginArray().Raw("[1,").Int(2).EndArray();
  EXPECT_EQ(bad, "[null,2]");
  ASSERT_FALSE(wb.status().has_value());
  EXPECT_EQ(wb.error().Message(), "json: invalid raw value: unexpected end of JSON input");
  EXPECT_NE(As<SyntaxError>(wb.error()), nullptr);
}

TEST(Parse, ValuesKeepOrderAndNumberText) {
  // The 0xFF byte has its own ordinary literal because raw literals do not process escapes; the
  // compiler joins the pieces into one text.
  auto v = Parse(R"( {"z": 1.50, "a": [true, false, null, -0, 1e400, 12345678901234567890],
                    "s": "A\u00e9\ud83d\ude00\n\"\/", "lone": "\ud800x", "raw": "é)"
                 "\xff"
                 R"("} )");
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  ASSERT_EQ(v->kind, Value::Kind::kObject);
  ASSERT_EQ(v->members.size(), 5u);
  EXPECT_EQ(v->members[0].first, "z");
  EXPECT_EQ(v->members[0].second.text, "1.50");
  const Value* a = v->Find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->items.size(), 6u);
  EXPECT_TRUE(a->items[0].b);
  EXPECT_EQ(a->items[1].kind, Value::Kind::kBool);
  EXPECT_FALSE(a->items[1].b);
  EXPECT_TRUE(a->items[2].IsNull());
  EXPECT_EQ(a->items[3].text, "-0");
  // 1e400 is beyond the range of double and 12345678901234567890 is beyond int64_t, so both would
  // be lost if the tree held converted numbers.
  EXPECT_EQ(a->items[4].text, "1e400");
  EXPECT_EQ(a->items[5].text, "12345678901234567890");
  EXPECT_EQ(v->Find("s")->text, "Aé😀\n\"/");
  EXPECT_EQ(v->Find("lone")->text, "\ufffdx");
  EXPECT_EQ(v->Find("raw")->text, "é\ufffd");
  EXPECT_EQ(v->Find("missing"), nullptr);
}

TEST(Parse, RepeatedKeysKeepTheLastValue) {
  // Three members take the pairwise comparison in DedupeMembers. The result keeps a in front of b,
  // the place of its first appearance, but with the object from its last.
  auto small = Parse(R"({"a":1,"b":2,"a":{"x":3}})");
  ASSERT_TRUE(small.has_value());
  ASSERT_EQ(small->members.size(), 2u);
  EXPECT_EQ(small->members[0].first, "a");
  EXPECT_EQ(small->members[0].second.Find("x")->text, "3");
  EXPECT_EQ(small->members[1].first, "b");

  // 22 members are written, more than the 8 that DedupeMembers compares pairwise, so this goes
  // through its hash map. k3 and k19 are repeats, which leaves 20.
  std::string big = "{";
  for (int i = 0; i < 20; i++) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += R"("k3":"last","k19":true})";
  auto v = Parse(big);
  ASSERT_TRUE(v.has_value());
  ASSERT_EQ(v->members.size(), 20u);
  EXPECT_EQ(v->members[3].first, "k3");
  EXPECT_EQ(v->members[3].second.text, "last");
  EXPECT_TRUE(v->members[19].second.b);
  EXPECT_EQ(v->members[4].second.text, "4");
}

TEST(Parse, SyntaxErrors) {
  struct Case {
    std::string in;
    std::string msg;
    int64_t offset;
  };
  // An early end of input is reported at the length of the text, while a bad character is reported
  // at its own index, so a trailing comma fails at the closing bracket. The row that begins with
  // EF BB BF expects U+00EF in the message, since the first byte is taken as a code point by
  // itself.
  const std::vector<Case> cases = {
      {"", "unexpected end of JSON input", 0},
      {"   ", "unexpected end of JSON input", 3},
      {R"(["a")", "unexpected end of JSON input", 4},
      {"tru", "unexpected end of JSON input", 3},
      {"[1,]", "invalid character ']' looking for beginning of value", 3},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string", 7},
      {"{1:2}", "invalid character '1' looking for beginning of object key string", 1},
      {R"({"a" 1})", "invalid character '1' after object key", 5},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair", 7},
      {"[1 2]", "invalid character '2' after array element", 3},
      {"01", "invalid character '1' after top-level value", 1},
      {"{} {}", "invalid character '{' after top-level value", 3},
      {"-x", "invalid character 'x' in numeric literal", 1},
      {"1.x", "invalid character 'x' after decimal point in numeric literal", 2},
      {"1e+x", "invalid character 'x' in exponent of numeric literal", 3},
      {"trux", "invalid character 'x' in literal true (expecting 'e')", 3},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')", 1},
      {"\"a\nb\"", "invalid character '\\n' in string literal", 2},
      {R"("\x")", "invalid character 'x' in string escape code", 2},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape", 5},
      {"'a'", "invalid character '\\'' looking for beginning of value", 0},
      {"NaN", "invalid character 'N' looking for beginning of value", 0},
      {"+1", "invalid character '+' looking for beginning of value", 0},
      {"\xef\xbb\xbf{}", "invalid character '\u00ef' looking for beginning of value", 0},
      {std::string("[\x01]"), "invalid character '\\x01' looking for beginning of value", 1},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.in);
    ASSERT_FALSE(v.has_value()) << c.in;
    const SyntaxError* se = As<SyntaxError>(v.error());
    ASSERT_NE(se, nullptr) << c.in;
    EXPECT_EQ(v.error().Message(), c.msg) << c.in;
    EXPECT_EQ(se->offset, c.offset) << c.in;
  }
}

TEST(Parse, NestingIsBounded) {
  // Must match kMaxDepth in read.cpp, which a test cannot name because it sits in an unnamed
  // namespace.
  const size_t limit = 10000;
  std::string deep(limit, '[');
  deep += std::string(limit, ']');
  auto v = Parse(deep);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  std::string back;
  Writer w(&back);
  WriteValue(w, *v);
  EXPECT_EQ(back, deep);

  // One more bracket makes 10001 levels. The bracket that goes over the limit is at offset 10000,
  // counting from 0.
  std::string deeper = "[" + deep + "]";
  auto bad = Parse(deeper);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "invalid character '[' exceeded max depth");
  EXPECT_EQ(As<SyntaxError>(bad.error())->offset, static_cast<int64_t>(limit));
  EXPECT_FALSE(Compact(deeper).has_value());
}

TEST(Decoder, StreamOfValues) {
  const std::string text = "{\"a\":1}\n{\"b\":[2]} 3\"s\"\n\n";
  Decoder d(text);
  auto first = d.Next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->Find("a")->text, "1");
  // The offset stops after the closing brace, 7 bytes in, and the newline is left for the next
  // call. The second value then runs from 8 to 17.
  EXPECT_EQ(d.InputOffset(), 7);
  auto second = d.Next();
  ASSERT_TRUE(second.has_value() && second->has_value());
  EXPECT_EQ((*second)->Find("b")->items[0].text, "2");
  EXPECT_EQ(d.InputOffset(), 17);
  EXPECT_EQ(d.Next().value()->text, "3");
  EXPECT_EQ(d.Next().value()->text, "s");
  auto end = d.Next();
  ASSERT_TRUE(end.has_value());
  EXPECT_FALSE(end->has_value());
  EXPECT_FALSE(d.Next()->has_value());

  Decoder bad("{}\n{x}\n{}\n");
  ASSERT_TRUE(bad.Next().has_value());
  for (int i = 0; i < 2; i++) {  // the error repeats; the decoder does not skip past it
    auto e = bad.Next();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().Message(),
              "invalid character 'x' looking for beginning of object key string");
    EXPECT_EQ(As<SyntaxError>(e.error())->offset, 4);
  }
  EXPECT_EQ(bad.InputOffset(), 2);

  // An end of input within a value is an error, unlike an end between values, which gives
  // std::nullopt.
  Decoder cut("[1, 2");
  auto e = cut.Next();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "unexpected end of JSON input");
  EXPECT_EQ(As<SyntaxError>(e.error())->offset, 5);
}

TEST(Reformat, IndentAndCompact) {
  const std::string src = " {\"a\":[1,2.50,{}],\"b\":{\"c\":[],\"d\":\"\\u0041<\"}} \n";
  auto ind = Indent(src, "", "\t");
  ASSERT_TRUE(ind.has_value());
  EXPECT_EQ(*ind,
            "{\n"
            "\t\"a\": [\n"
            "\t\t1,\n"
            "\t\t2.50,\n"
            "\t\t{}\n"
            "\t],\n"
            "\t\"b\": {\n"
            "\t\t\"c\": [],\n"
            "\t\t\"d\": \"\\u0041<\"\n"
            "\t}\n"
            "} \n");  // leading space dropped, trailing space kept
  auto compact = Compact(*ind);
  ASSERT_TRUE(compact.has_value());
  EXPECT_EQ(*compact, "{\"a\":[1,2.50,{}],\"b\":{\"c\":[],\"d\":\"\\u0041<\"}}");
  EXPECT_EQ(Indent("7", ">", "  ").value(), "7");

  auto bad = Indent("[1,,2]", "", "  ");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(As<SyntaxError>(bad.error())->offset, 3);
  EXPECT_FALSE(Compact("[1] x").has_value());
}

TEST(WriteValue, RoundTripsParsedText) {
  const std::string src = R"({"b":[1,-2.5e-3,true,null,"x\"y"],"a":{"nested":[]},"u":"\u2028<"})";
  auto v = Parse(src);
  ASSERT_TRUE(v.has_value());
  std::string out;
  Writer w(&out);
  WriteValue(w, *v);
  ASSERT_TRUE(w.status().has_value());
  EXPECT_EQ(out, R"({"b":[1,-2.5e-3,true,null,"x\"y"],"a":{"nested":[]},"u":"\u2028\u003c"})");

  // Parse cannot give such a number, so the value is built by hand. 12 is a number but abc is left
  // over, and the check in Raw refuses the whole.
  Value hand;
  hand.kind = Value::Kind::kNumber;
  hand.text = "12abc";
  std::string bad;
  Writer wb(&bad);
  WriteValue(wb, hand);
  EXPECT_EQ(bad, "null");
  EXPECT_FALSE(wb.status().has_value());
}

// Each reader keeps what it has on null and names the Go field and type of a mismatch.
TEST(FieldsTest, NullKeepsAndMismatchesName) {
  struct Case {
    const char* json;
    const char* want;  // "" when the read succeeds
  };
  // 9223372036854775808 is 2^63, one more than int64_t can hold. The message quotes the text of a
  // number, but for the other kinds here gives only the kind.
  const Case ints[] = {
      {"7", ""},
      {"null", ""},
      {"1.5", "json: cannot unmarshal number 1.5 into Go struct field R.n of type int64"},
      {"9223372036854775808",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field R.n of type int64"},
      {"\"7\"", "json: cannot unmarshal string into Go struct field R.n of type int64"},
      {"[]", "json: cannot unmarshal array into Go struct field R.n of type int64"},
  };
  for (const Case& c : ints) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v) << c.json;
    // A start value that no row contains tells a kept value (3, after null) from one that was read
    // (7).
    int64_t n = 3;
    Status st = GetInt(*v, "R.n", n);
    if (*c.want == 0) {
      ASSERT_TRUE(st) << c.json;
      EXPECT_EQ(n, v->IsNull() ? 3 : 7) << c.json;
    } else {
      ASSERT_FALSE(st) << c.json;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
  auto neg = Parse("-1");
  uint64_t u = 0;
  EXPECT_EQ(GetUint(*neg, "R.d", u).error().Message(),
            "json: cannot unmarshal number -1 into Go struct field R.d of type uint64");
  auto f = Parse("2.5e3");
  double d = 0;
  ASSERT_TRUE(GetFloat(*f, "R.f", d));
  EXPECT_EQ(d, 2500);
  auto obj = Parse("{}");
  bool b = true;
  std::string s = "kept";
  EXPECT_EQ(GetBool(*obj, "R.b", b).error().Message(),
            "json: cannot unmarshal object into Go struct field R.b of type bool");
  EXPECT_EQ(GetString(*Parse("true"), "R.s", s).error().Message(),
            "json: cannot unmarshal bool into Go struct field R.s of type string");
  // The failed read must leave the target alone.
  EXPECT_EQ(s, "kept");
  // WantKind counts null as a mismatch, where GetInt above accepts it.
  EXPECT_EQ(WantKind(*Parse("null"), Value::Kind::kArray, "R.a", "[]int").error().Message(),
            "json: cannot unmarshal null into Go struct field R.a of type []int");
}

}  // namespace
}  // namespace fen::json
