/*
 * Pins the Thrift compact encoding and the RLE/bit-packed encoding to exact bytes, spelled as hex
 * so that a failure shows which byte moved. Each test walks a table of cases, encodes into a fresh
 * string and compares the text. A change that alters the output fails here even if a reader could
 * still decode it.
 */
#include "platform/parquet/encoding.h"

#include <gtest/gtest.h>

namespace fen::parquet {
namespace {

// Going through unsigned char matters: a negative char would index before the start of kHex.
std::string Hex(const std::string& s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (!out.empty()) out += ' ';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(Thrift, MatchesTheCheckedByteExamples) {
  struct Case {
    const char* name;
    void (*write)(ThriftWriter&);
    const char* want;
  };
  const Case cases[] = {
      {"required int64 column",
       [](ThriftWriter& t) {
         t.StructBegin();
         // The header byte holds the id step in its high half and the type in its low half, and
         // the value is zigzagged: id 1 with value 2 gives 15 04, then id 3 gives 25 00.
         t.FieldI32(1, 2);
         t.FieldI32(3, 0);
         t.FieldBinary(4, "id");
         t.StructEnd();
       },
       "15 04 25 00 18 02 69 64 00"},
      {"optional timestamp column",
       [](ThriftWriter& t) {
         t.StructBegin();
         t.FieldI32(1, 2);
         t.FieldI32(3, 1);
         t.FieldBinary(4, "t");
         t.FieldI32(6, 9);
         t.FieldStruct(10);
         t.FieldStruct(8);
         t.FieldBool(1, true);
         t.FieldStruct(2);
         t.FieldStruct(1);
         t.StructEnd();
         t.StructEnd();
         t.StructEnd();
         t.StructEnd();
         t.StructEnd();
       },
       "15 04 25 02 18 01 74 25 12 4C 8C 11 1C 1C 00 00 00 00 00"},
      {"data page header",
       [](ThriftWriter& t) {
         t.StructBegin();
         t.FieldI32(1, 0);
         t.FieldI32(2, 80);
         t.FieldI32(3, 80);
         t.FieldStruct(5);
         t.FieldI32(1, 10);
         t.FieldI32(2, 0);
         t.FieldI32(3, 3);
         t.FieldI32(4, 3);
         t.StructEnd();
         t.StructEnd();
       },
       "15 00 15 A0 01 15 A0 01 2C 15 14 15 00 15 06 15 06 00 00"},
      {"list of three i32, long list, long-form field id, i64",
       [](ThriftWriter& t) {
         t.StructBegin();
         t.FieldList(2, TType::kI32, 3);
         t.I32(0);
         t.I32(3);
         t.I32(8);
         // Fifteen elements no longer fit beside the type, so F5 is followed by the count 0F; the
         // step of 27 to field 30 likewise needs the long form 06 3C.
         t.FieldList(3, TType::kI32, 15);
         for (int i = 0; i < 15; ++i) t.I32(0);
         t.FieldI64(30, -1);
         t.FieldBool(31, false);
         t.StructEnd();
       },
       "29 35 00 06 10 19 F5 0F 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 06 3C 01 12 00"},
  };
  for (const Case& c : cases) {
    std::string out;
    ThriftWriter t(&out);
    c.write(t);
    EXPECT_EQ(Hex(out), c.want) << c.name;
  }
}

TEST(RleBitPacked, MatchesTheCheckedExamplesAndMixesRuns) {
  struct Case {
    const char* name;
    std::vector<uint32_t> values;
    int bit_width;
    const char* want;
  };
  // An odd header counts bit-packed groups of eight and an even one is twice a run length: 05 is
  // two groups, so ten levels are padded to sixteen, while C8 01 is 200, a run of 100.
  const Case cases[] = {
      {"noisy levels: one padded bit-packed run", {1, 1, 0, 1, 1, 1, 1, 0, 1, 1}, 1, "05 7B 03"},
      {"dictionary indices", {0, 1, 2, 1, 0, 0, 2, 1}, 2, "03 64 60"},
      {"bit width 3, 0..7", {0, 1, 2, 3, 4, 5, 6, 7}, 3, "03 88 C6 FA"},
      {"a long run", std::vector<uint32_t>(100, 5), 3, "C8 01 05"},
      {"literals padded from the run after them",
       {1, 2, 3, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7},
       3,
       "03 D1 FE FF 0A 07"},
      {"bit width 0", std::vector<uint32_t>(9, 0), 0, "12"},
      {"wide values",
       {0x12345, 0x12345},
       17,
       "03 45 23 8B 46 02 00 00 00 00 00 00 00 00 00 00 00 00"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendRleBitPacked(c.values, c.bit_width, &out);
    EXPECT_EQ(Hex(out), c.want) << c.name;
  }
  // BitWidth takes the largest value, not the number of values.
  EXPECT_EQ(BitWidth(0), 0);
  EXPECT_EQ(BitWidth(1), 1);
  EXPECT_EQ(BitWidth(2), 2);
  EXPECT_EQ(BitWidth(7), 3);
  EXPECT_EQ(BitWidth(8), 4);
}

}  // namespace
}  // namespace fen::parquet
