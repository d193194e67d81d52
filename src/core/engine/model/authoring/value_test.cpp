/*
 * Checks that a Value survives copying, moving and assignment whole, and that equality and the
 * accessors respect its kind. EveryKind supplies one sample per kind and three of the four tests
 * loop over them, so a new kind needs a sample there to be covered.
 */
#include "core/engine/model/authoring/value.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace fen::authoring {
namespace {

// One value of every kind, each with the text it was written as.
std::vector<Value> EveryKind() {
  std::vector<Value> out;
  out.push_back(Value().SetScalarText("~"));
  out.push_back(Value::Bool(true).SetScalarText("yes"));
  out.push_back(Value::Int(-12).SetScalarText("-012"));
  out.push_back(Value::Uint(18446744073709551615u).SetScalarText("18446744073709551615"));
  out.push_back(Value::Float(12.5).SetScalarText("12.50"));
  // The quotes make the written text differ from the string, so this sample keeps a separate
  // scalar text in alt_.
  out.push_back(Value::String("abc").SetScalarText("'abc'"));
  out.push_back(Value::MakeList({Value::Int(1), Value::String("x")}));
  Value m = Value::MakeMap();
  m.Set(Value::String("k"), Value::MakeList({Value::Bool(false)}));
  // A second, non-string key makes GoTypeName take its map[interface {}]interface {} branch.
  m.Set(Value::Int(2), Value::String("two"));
  out.push_back(std::move(m));
  return out;
}

TEST(ValueTest, CopiesAndMovesKeepKindContentAndScalarText) {
  const std::vector<Value> all = EveryKind();
  for (const Value& v : all) {
    Value copy = v;
    EXPECT_EQ(copy, v);
    EXPECT_EQ(copy.kind(), v.kind());
    EXPECT_EQ(copy.ScalarText(), v.ScalarText());
    EXPECT_EQ(copy.GoTypeName(), v.GoTypeName());
    EXPECT_EQ(copy.Number(), v.Number());
    Value moved = std::move(copy);
    EXPECT_EQ(moved, v);
    EXPECT_EQ(moved.ScalarText(), v.ScalarText());
    // Assigning over a value of every other kind replaces it whole.
    for (const Value& other : all) {
      Value target = other;
      target = v;
      EXPECT_EQ(target, v);
      EXPECT_EQ(target.ScalarText(), v.ScalarText());
      EXPECT_EQ(target.AsString(), v.AsString());
      EXPECT_EQ(target.items(), v.items());
      EXPECT_EQ(target.entries(), v.entries());
      Value source = v;
      // Puts the target back to other's content; without this the move would replace a value that
      // already equals v.
      target = other;
      target = std::move(source);
      EXPECT_EQ(target, v);
    }
  }
}

TEST(ValueTest, EqualityComparesKindAndContentButNotScalarText) {
  const std::vector<Value> all = EveryKind();
  for (size_t i = 0; i < all.size(); ++i) {
    for (size_t j = 0; j < all.size(); ++j) {
      // No two samples share a kind, so only the diagonal may be equal.
      EXPECT_EQ(all[i] == all[j], i == j) << i << " " << j;
    }
  }
  // all[2] carries the text -012 and this value has none, yet they are equal.
  EXPECT_EQ(Value::Int(-12), all[2]);
  EXPECT_NE(Value::Int(1), Value::Uint(1));
  EXPECT_NE(Value::Int(1), Value::Float(1));
  EXPECT_EQ(Value::String(""), Value::String(""));
  EXPECT_NE(Value::String(""), Value());
  EXPECT_NE(Value::MakeList(), Value::MakeMap());
  // A list holding one null is allocated, while the empty one is a null pointer.
  EXPECT_NE(Value::MakeList({Value()}), Value::MakeList());
}

TEST(ValueTest, AccessorsOfOtherKindsAreEmpty) {
  for (const Value& v : EveryKind()) {
    if (!v.IsString()) {
      EXPECT_EQ(v.AsString(), "");
    }
    if (!v.IsList()) {
      // v is const, so this calls the overload that returns the shared empty list, not the
      // thread's scratch list.
      EXPECT_TRUE(v.items().empty());
    }
    if (!v.IsMap()) {
      EXPECT_TRUE(v.entries().empty());
    }
    if (!v.IsInt()) {
      EXPECT_EQ(v.AsInt(), 0);
    }
    if (!v.IsBool()) {
      EXPECT_FALSE(v.AsBool());
    }
  }
  EXPECT_EQ(Value::Int(3).ScalarText(), "");
}

TEST(ValueTest, ChangingACopyLeavesTheOriginal) {
  Value list = Value::MakeList({Value::Int(1)});
  Value copy = list;
  copy.items().push_back(Value::Int(2));
  EXPECT_EQ(list.items().size(), 1u);
  EXPECT_EQ(copy.items().size(), 2u);

  Value map = Value::MakeMap();
  map.Set(Value::String("a"), Value::Int(1));
  Value map2 = map;
  // The key a exists, so its value is replaced in place and the entry stays first, as the last
  // check expects.
  map2.Set(Value::String("a"), Value::Int(9));
  map2.AppendUnique(Value::String("b"), Value::Int(2));
  ASSERT_NE(map.Find("a"), nullptr);
  EXPECT_EQ(*map.Find("a"), Value::Int(1));
  EXPECT_EQ(map.Find("b"), nullptr);
  EXPECT_EQ(*map2.Find("a"), Value::Int(9));
  EXPECT_EQ(*map2.Find(Value::String("b")), Value::Int(2));
  EXPECT_EQ(map2.entries().front().first, Value::String("a"));
}

}  // namespace
}  // namespace fen::authoring
