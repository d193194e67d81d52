// A table of every column type we write, with nulls, unicode, extremes, empty lists and a
// shared dictionary, and its expected JSON forms, for the round-trip tests.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/builder.h"
#include "platform/testing/peer.h"

namespace fen::arrow::testdata {

// S picks from this list by row number modulo its size. Multi-byte characters, an empty string,
// quotes, a backslash and a newline make both the UTF-8 handling and the JSON escaping matter.
inline const std::vector<std::string>& Words() {
  static const std::vector<std::string> w = {"grüße",           "日本語",      "",     "emoji 🎉",
                                             "quote \" and \\", "line\nbreak", "plain"};
  return w;
}
// The position here is the dictionary index. D yields 0 to 3, so the list needs at least four
// entries, and its last one is an empty string that must stay distinct from null.
inline const std::vector<std::string>& Colors() {
  static const std::vector<std::string> c = {"red", "green", "blue", ""};
  return c;
}

// Depends on the row number alone, like the generators below, so AllTypesBatch and
// ExpectedArrowJson reach the same cell separately. Rows 3, 10 and 17 are null; row 0 gives -100.
inline std::optional<int32_t> I32(int64_t i) {
  if (i % 7 == 3) return std::nullopt;
  return static_cast<int32_t>(i * 3 - 100);
}
// Has no nulls, as its field is declared non-nullable. Rows 0 and 1 carry the two int64 extremes,
// and row 2 gives 2000006 - 2^53 = -9007199252740986.
inline int64_t I64(int64_t i) {
  if (i == 0) return std::numeric_limits<int64_t>::min();
  if (i == 1) return std::numeric_limits<int64_t>::max();
  return i * 1000003 - (int64_t{1} << 53);
}
// Multiples of 5 are null. Row 1 is negative zero, which only a bitwise comparison tells from 0.0,
// and adding a third gives values with no short binary form.
inline std::optional<double> F64(int64_t i) {
  if (i % 5 == 0) return std::nullopt;
  if (i == 1) return -0.0;
  if (i == 2) return 1e300;
  return static_cast<double>(i) * 0.25 - 7.5 + 1.0 / 3.0;
}
// Null wins over the value: row 9 is a multiple of 3 but has 9 % 4 == 1, so it is null, while row
// 3 is true.
inline std::optional<bool> B(int64_t i) {
  if (i % 4 == 1) return std::nullopt;
  return i % 3 == 0;
}
// Rows 5 and 11 are null, whereas row 9 picks word 2, the empty string, so both kinds of blank
// occur.
inline std::optional<std::string> S(int64_t i) {
  if (i % 6 == 5) return std::nullopt;
  return Words()[static_cast<size_t>(i) % Words().size()];
}
// Row 4 is null, and row 2 lies one second more than a day before the epoch, which exercises
// negative times.
inline std::optional<int64_t> T(int64_t i) {  // seconds
  if (i % 9 == 4) return std::nullopt;
  if (i == 2) return -86401;
  return 1700000000 + i * 3600;
}
// Row 7 is null and row 6 gives 2, "blue".
inline std::optional<int32_t> D(int64_t i) {  // index into Colors()
  if (i % 8 == 7) return std::nullopt;
  return static_cast<int32_t>(i % 4);
}
// Number of list items, or -1 for a null list.
inline int L(int64_t i) {
  // Row 2 is null and row 3 empty; the others have one to three items, such as 4 % 3 + 1 = 2 for
  // row 4.
  if (i % 5 == 2) return -1;
  if (i % 5 == 3) return 0;
  return static_cast<int>(i % 3) + 1;
}

// AllTypesBatch fetches the types at positions 5, 6 and 7, and the tests also use fixed column
// numbers, so the order matters. ExpectedArrowJson spells the same schema out by hand and has to
// change with it.
inline SchemaPtr AllTypesSchema() {
  auto member = [](const char* n) { return MakeField(n, Int32(), false); };
  auto item = Struct({member("machine"), member("row")});
  return std::make_shared<Schema>(
      std::vector<FieldPtr>{MakeField("i32", Int32(), true), MakeField("i64", Int64(), false),
                            MakeField("f64", Float64(), true), MakeField("b", Bool(), true),
                            MakeField("s", Utf8(), true, {{"note", "unicode strings"}}),
                            MakeField("t", Timestamp(TimeUnit::kSecond, "UTC"), true),
                            MakeField("d", Dictionary(Int32(), Utf8()), true),
                            MakeField("l", List(MakeField("item", item, true)), false)},
      KeyValueMetadata{{"producer", "fenwold test"}, {"k", "v"}});
}

inline std::shared_ptr<StringArray> ColorDictionary() {
  // Built once and shared by all batches, which satisfies the writer's rule that later batches
  // carry the same dictionary. Appending in the order of Colors() keeps the indices from D valid.
  static std::shared_ptr<StringArray> dict = [] {
    StringBuilder b;
    for (const auto& c : Colors()) (void)b.Append(c);
    return *b.Finish();
  }();
  return dict;
}

// Rows [lo, hi) of the table as one batch.
inline RecordBatchPtr AllTypesBatch(int64_t lo, int64_t hi) {
  SchemaPtr schema = AllTypesSchema();
  Int32Builder i32;
  Int64Builder i64;
  Float64Builder f64;
  BooleanBuilder b;
  StringBuilder s;
  TimestampBuilder t(nullptr, schema->field(5)->type);
  Int32Builder d;
  auto list = MakeBuilder(schema->field(7)->type);
  // Both raw pointers reach into the builder tree that list owns, so list has to stay alive while
  // they are used. The casts rely on column 7 being a list of structs.
  auto* lb = static_cast<ListBuilder*>(list.get());
  auto* sb = static_cast<StructBuilder*>(lb->values());
  for (int64_t i = lo; i < hi; ++i) {
    if (auto v = I32(i))
      i32.Append(*v);
    else
      i32.AppendNull();
    i64.Append(I64(i));
    if (auto v = F64(i))
      f64.Append(*v);
    else
      f64.AppendNull();
    // The condition tests whether a value is present, not what it is, so a present false is
    // appended as false.
    if (auto v = B(i))
      b.Append(*v);
    else
      b.AppendNull();
    if (auto v = S(i))
      (void)s.Append(*v);
    else
      s.AppendNull();
    if (auto v = T(i))
      t.Append(*v);
    else
      t.AppendNull();
    if (auto v = D(i))
      d.Append(*v);
    else
      d.AppendNull();
    int n = L(i);
    if (n < 0) {
      lb->AppendNull();
      // Skips the item loop. This works because the list is the last column: anything appended for
      // the row after this point would be missed for null lists.
      continue;
    }
    (void)lb->Append();
    for (int k = 0; k < n; ++k) {
      // Each struct slot needs one value in both members, or the child arrays would end up with
      // different lengths. For row 4 the items are (0, 40) and (1, 41).
      sb->Append();
      static_cast<Int32Builder*>(sb->member(0))->Append(k);
      static_cast<Int32Builder*>(sb->member(1))->Append(static_cast<int32_t>(i * 10 + k));
    }
  }
  auto dict = DictionaryArray::Make(schema->field(6)->type, d.Finish(), ColorDictionary());
  std::vector<ArrayPtr> cols = {i32.Finish(), i64.Finish(), f64.Finish(), b.Finish(),
                                *s.Finish(),  t.Finish(),   *dict,        *list->FinishArray()};
  // The columns must follow the schema's order. With lo == hi the loop adds nothing, and the
  // result is a valid batch of zero rows.
  return *RecordBatch::Make(schema, hi - lo, std::move(cols));
}

inline std::string HexBits(double v) {
  static const char kHex[] = "0123456789abcdef";
  uint64_t bits = std::bit_cast<uint64_t>(v);
  std::string h;
  // Takes the lowest four bits each time and puts their digit in front. Leading zeros are not
  // written, and the do loop makes 0.0 come out as "0x0" rather than without digits.
  do {
    h.insert(h.begin(), kHex[bits & 15]);
    bits >>= 4;
  } while (bits != 0);
  return "\"0x" + h + "\"";
}

// What tools/check/arrow_read.js prints for rows [0, n) written in batches of the given sizes.
inline std::string ExpectedArrowJson(int64_t n, const std::vector<int64_t>& batches) {
  std::string out =
      "{\"schema\":[{\"name\":\"i32\",\"type\":\"int32\",\"nullable\":true},"
      "{\"name\":\"i64\",\"type\":\"int64\",\"nullable\":false},"
      "{\"name\":\"f64\",\"type\":\"float64\",\"nullable\":true},"
      "{\"name\":\"b\",\"type\":\"bool\",\"nullable\":true},"
      "{\"name\":\"s\",\"type\":\"utf8\",\"nullable\":true},"
      "{\"name\":\"t\",\"type\":\"timestamp[s,UTC]\",\"nullable\":true},"
      "{\"name\":\"d\",\"type\":\"dictionary<int32,utf8>\",\"nullable\":true},"
      "{\"name\":\"l\",\"type\":\"list<item:struct<machine:int32 not null,row:int32 not "
      "null>>\",\"nullable\":false}],"
      "\"metadata\":[[\"producer\",\"fenwold test\"],[\"k\",\"v\"]],"
      "\"field_metadata\":[[],[],[],[],[[\"note\",\"unicode strings\"]],[],[],[]],"
      "\"batches\":[";
  // The sizes are only printed, while the columns depend on n alone, so the caller has to pass
  // sizes that add up to n, as 400, 400 and 200 do for 1000.
  for (size_t i = 0; i < batches.size(); ++i) out += (i ? "," : "") + std::to_string(batches[i]);
  out += "],\"columns\":[";
  // Calls cell for each row from 0 to n - 1 and joins the texts; n = 0 gives "[]".
  auto column = [&](auto cell) {
    std::string c = "[";
    for (int64_t i = 0; i < n; ++i) c += (i ? "," : "") + cell(i);
    return c + "]";
  };
  auto opt = [](const auto& v, auto f) { return v ? f(*v) : std::string("null"); };
  out +=
      column([&](int64_t i) { return opt(I32(i), [](int32_t v) { return std::to_string(v); }); });
  out += "," + column([&](int64_t i) { return std::to_string(I64(i)); });
  out += "," + column([&](int64_t i) { return opt(F64(i), HexBits); });
  out += "," + column([&](int64_t i) {
           return opt(B(i), [](bool v) { return std::string(v ? "true" : "false"); });
         });
  out += "," + column([&](int64_t i) {
           return opt(S(i), [](const std::string& v) { return testing::JsonQuote(v); });
         });
  out += "," + column([&](int64_t i) {
           // Seconds are shown in milliseconds, so row 2 prints -86401000.
           return opt(T(i), [](int64_t v) { return std::to_string(v * 1000); });
         });
  out += "," + column([&](int64_t i) {
           return opt(D(i), [](int32_t v) {
             return testing::JsonQuote(Colors()[static_cast<size_t>(v)]);
           });
         });
  out += "," + column([&](int64_t i) {
           int n = L(i);
           // The std::string is spelled out because both returns of the lambda must have the same
           // type.
           if (n < 0) return std::string("null");
           std::string l = "[";
           // Repeats the item rule of AllTypesBatch, k and i * 10 + k, so the two loops must be
           // changed together.
           for (int k = 0; k < n; ++k) {
             l += (k ? "," : "") + std::string("{\"machine\":") + std::to_string(k) +
                  ",\"row\":" + std::to_string(i * 10 + k) + "}";
           }
           return l + "]";
         });
  return out + "]}\n";
}

}  // namespace fen::arrow::testdata
