#include "core/engine/model/event.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace fen::model {
namespace {

TEST(VocabularyTest, Membership) {
  struct Case {
    std::string_view word;
    bool action, int_op, float_op, dim_op;
  };
  const Case cases[] = {
      {"transition", true, false, false, false},
      {"update", true, false, false, false},
      {"update_within_state", true, false, false, false},
      {"passivate", true, false, false, false},
      {"update_reference", false, false, false, false},
      {"Transition", false, false, false, false},
      {"is", false, true, true, true},
      {"is_not", false, true, true, true},
      {"atLeast", false, true, true, false},
      {"atMost", false, true, true, false},
      {"atleast", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(knownActionTypes.contains(c.word), c.action) << c.word;
    EXPECT_EQ(intOperators.contains(c.word), c.int_op) << c.word;
    EXPECT_EQ(floatOperators.contains(c.word), c.float_op) << c.word;
    EXPECT_EQ(dimensionOperators.contains(c.word), c.dim_op) << c.word;
  }
  // Every offered action type is accepted, and only one more word besides.
  for (std::string_view t : ActionTypes) EXPECT_TRUE(knownActionTypes.contains(t)) << t;
  EXPECT_EQ(knownActionTypes.size(), ActionTypes.size() + 1);
  EXPECT_EQ(ActionTypes.front(), "transition");
  EXPECT_EQ(ActionTypes.back(), "passivate");
}

TEST(VocabularyTest, SelectorKindByName) {
  EXPECT_EQ(selectorKindByName.find("first_valid_wins"), SelectorKind::kFirstValidWins);
  EXPECT_EQ(selectorKindByName.find("probabilistic_with_stay"),
            SelectorKind::kProbabilisticWithStay);
  EXPECT_EQ(selectorKindByName.find("stayless_probabilistic"),
            SelectorKind::kStaylessProbabilistic);
  EXPECT_EQ(selectorKindByName.find("unknown"), std::nullopt);
  EXPECT_EQ(selectorKindByName.find("First_Valid_Wins"), std::nullopt);
  // The names of the table are the text forms of the kinds.
  for (const auto& [name, kind] : selectorKindByName.entries) EXPECT_EQ(String(kind), name);
}

TEST(PathExprTest, RefTarget) {
  PathExpr p;
  p.Raw = "self.owner.account";
  EXPECT_FALSE(p.IsRefTarget());
  EXPECT_EQ(p.FieldIdx, -1);
  p.RefSlotIdx = 0;
  EXPECT_TRUE(p.IsRefTarget());
  p.FieldIdx = 4;
  p.RefSlotIdx = -1;
  EXPECT_FALSE(p.IsRefTarget());
}

TEST(AuthoredUpdateRefTest, JSON) {
  struct Case {
    AuthoredUpdateRef ref;
    std::string want;
  };
  const Case cases[] = {
      {{"owner", "balance", "add", Scalar(3.0)},
       R"({"target":"owner","field":"balance","operator":"add","value":3})"},
      {{"owner", "balance", "", Scalar()}, R"({"target":"owner","field":"balance"})"},
      {{"", "", "set", Scalar(true)}, R"({"target":"","field":"","operator":"set","value":true})"},
      {{"owner", "note", "set", Scalar(std::string("x"))},
       R"({"target":"owner","field":"note","operator":"set","value":"x"})"},
  };
  for (const Case& c : cases) {
    std::string out;
    json::Writer w(&out);
    WriteJSON(w, c.ref);
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace fen::model
