/*
 * Exercises three value holders of the model through their public behaviour: a string type that
 * stores its text in different ways, an optional deep-copying box, and a map that reads as empty
 * before anything is stored. The text tests run one shared list of samples through copies, moves
 * and assignments, then look at aliasing, shared keyword storage, comparison and printing. The box
 * and map tests follow one object from empty through filling and copying to empty again, so the
 * steps within a test depend on their order.
 */
#include "core/engine/model/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/text/text.h"

namespace fen::model {
namespace {

using ::testing::ElementsAre;

// Texts on both sides of the inline limit, one with a zero byte.
const std::vector<std::string>& Samples() {
  // The explicit length 3 keeps the "b" after the zero byte; built from the bare literal the
  // string would stop at "a". The two samples of 7 and 8 bytes differ by one byte in length.
  static const std::vector<std::string> all = {"",
                                               "a",
                                               "abcdefg",
                                               "abcdefgh",
                                               std::string("a\0b", 3),
                                               std::string(7, '\0'),
                                               std::string(300, 'x'),
                                               "emit_message",
                                               "probabilistic_with_stay"};
  return all;
}

// The inner loop pairs each of the nine samples with all nine, 81 pairs, so an assignment is tried
// from every kind of storage onto every other kind and onto its own.
TEST(TextTest, HoldsEveryTextThroughCopiesMovesAndAssignments) {
  for (const std::string& s : Samples()) {
    Text t = s;
    EXPECT_EQ(t.view(), s);
    EXPECT_EQ(t.size(), s.size());
    EXPECT_EQ(t.empty(), s.empty());
    EXPECT_EQ(std::string(t), s);
    Text copy = t;
    EXPECT_EQ(copy, t);
    Text moved = std::move(copy);
    EXPECT_EQ(moved.view(), s);
    for (const std::string& other : Samples()) {
      Text target = other;
      target = t;
      EXPECT_EQ(target.view(), s);
      Text source = t;
      // Puts the other text back first, so the move assignment also has to replace different
      // contents instead of the value copied just above.
      target = other;
      target = std::move(source);
      EXPECT_EQ(target.view(), s);
      target = std::string_view(other);
      EXPECT_EQ(target.view(), other);
    }
  }
}

TEST(TextTest, AssignsFromItsOwnBytes) {
  Text shortText = "abcdef";
  // The view points into the bytes being overwritten, so assignment has to cope with overlapping
  // source and target: dropping the first 2 of "abcdef" leaves "cdef".
  shortText = shortText.view().substr(2);
  EXPECT_EQ(shortText, "cdef");
  // 44 bytes in all; cutting the first 36 leaves 4 of the 40 "y" and the tail, a long text that
  // shrinks to 8 bytes from its own buffer.
  Text longText = std::string(40, 'y') + "tail";
  longText = longText.view().substr(36);
  EXPECT_EQ(longText, "yyyytail");
  longText = longText;  // NOLINT: self-assignment keeps the text
  EXPECT_EQ(longText, "yyyytail");
  longText.assign(longText.view());
  EXPECT_EQ(longText, "yyyytail");
}

TEST(TextTest, KeywordsShareOneCopyAndOtherTextsOwnTheirs) {
  const Text a = std::string("emit_message"), b = "emit_message";
  Text c = a;
  // Equal addresses, not just equal contents: one text was built from a std::string and the other
  // from a literal, so the sharing goes by content.
  EXPECT_EQ(a.data(), b.data());
  EXPECT_EQ(c.data(), a.data());
  c = "emit_messages";  // not a keyword
  // The temporary lives until the comparison is done, so the two addresses belong to two live
  // texts and differ only if each has its own bytes.
  EXPECT_NE(c.data(), Text("emit_messages").data());
  c = a;
  EXPECT_EQ(c, "emit_message");
  Text d = "transition";
  d = d.view().substr(0, 5);  // from its own shared bytes
  EXPECT_EQ(d, "trans");
}

TEST(TextTest, ComparesAndLooksUpLikeAString) {
  const Text a = "alpha", b = "alphabetic";
  const std::string s = "alpha";
  EXPECT_TRUE(a == s && s == a && a == "alpha" && "alpha" == a && a == std::string_view(s));
  EXPECT_TRUE(a != b && a < b && b > s && s < b && "beta" > b);
  EXPECT_EQ(a + "!", "alpha!");
  EXPECT_EQ(std::string("<") + b, "<alphabetic");

  // The transparent std::less<> lets find and count take a Text as the key. The later write
  // through a hits the existing "alpha" and replaces 1 by 5.
  std::map<std::string, int, std::less<>> byName = {{"alpha", 1}, {"alphabetic", 2}};
  EXPECT_EQ(byName.find(b)->second, 2);
  EXPECT_EQ(byName.count(a), 1u);
  EXPECT_EQ(byName.count(Text("gamma")), 0u);
  byName[a] = 5;
  EXPECT_EQ(byName.at("alpha"), 5);
}

TEST(TextTest, PrintsAsAGoString) {
  const Text t = "say \"hi\"";
  EXPECT_EQ(Sprintf("%s|%q|%v|%T", t, t, t, t), "say \"hi\"|\"say \\\"hi\\\"\"|say \"hi\"|string");
  EXPECT_EQ(Sprintf("%q", Text()), "\"\"");
  EXPECT_EQ(Sprintf("%v", std::vector<Text>{"a", "bb"}), "[a bb]");
}

TEST(BoxTest, CopiesAreDeepAndAbsentIsEmpty) {
  Box<std::vector<int>> box;
  EXPECT_FALSE(box.has_value());
  Box<std::vector<int>> empty_copy = box;
  EXPECT_FALSE(empty_copy);
  box.emplace(std::vector<int>{1, 2});
  Box<std::vector<int>> copy = box;
  // Growing the copy to three elements must leave the box at two; a shared vector would show the 3
  // in both.
  copy->push_back(3);
  EXPECT_THAT(*box, ElementsAre(1, 2));
  EXPECT_THAT(*copy, ElementsAre(1, 2, 3));
  copy = box;
  EXPECT_THAT(copy.value(), ElementsAre(1, 2));
  Box<std::vector<int>> moved = std::move(copy);
  EXPECT_THAT(*moved, ElementsAre(1, 2));
  moved.reset();
  EXPECT_FALSE(moved.has_value());
}

TEST(SparseMapTest, ReadsEmptyWithoutAMapAndCopiesDeep) {
  SparseMap<int> map;
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.size(), 0u);
  // Comparing with the end of get() works on an empty map because get() has a real map to refer to
  // even then.
  EXPECT_EQ(map.find("a"), map.get().end());
  EXPECT_FALSE(map.contains("a"));
  EXPECT_EQ(&map.get(), &SparseMap<int>().get());  // every empty map reads the same one
  EXPECT_THROW((void)map.at("a"), std::out_of_range);

  map["b"] = 2;
  map.emplace("a", 1);
  map.insert_or_assign("b", 3);
  // The pairs come out in key order, "a" before "b", although "b" went in first; its value is 3
  // because insert_or_assign replaced the 2.
  std::vector<std::pair<std::string, int>> seen(map.begin(), map.end());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, int>>{{"a", 1}, {"b", 3}}));
  SparseMap<int> copy = map;
  copy["c"] = 4;
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.at(std::string_view("c")), 4);
  const std::map<std::string, int, std::less<>>& plain = copy;
  EXPECT_EQ(plain.size(), 3u);
  copy.clear();
  EXPECT_TRUE(copy.empty());
  EXPECT_FALSE(copy == map);
}

}  // namespace
}  // namespace fen::model
