// `fen FILE` on scenarios whose states, events, conditions, actions or payloads are wrong:
// each problem is printed once, where it lies and as the loader words it, and the program
// stops with status 1. A scenario whose rows only need normalising compiles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

TEST(StatesTest, ConversionErrors) {
  // A failed build leaves a scenario without entity types, which validation then reports.
  struct Case {
    std::string file;
    std::string issue;
  };
  const Case cases[] = {
      {"row_sum.yaml",
       "machine \"Ticket\", state \"open\": probability row 0 sums to 0.4 (must be >= 0.5)"},
      {"dwell.yaml",
       "machine \"Ticket\", state \"open\": dwell uniform requires 1 <= min <= max, got min=0 "
       "max=4"},
      {"duplicate_event.yaml",
       "machine \"Ticket\", state \"open\": duplicate event name \"close\""},
      {"condition.yaml",
       "machine \"Ticket\", state \"open\", event \"close\": condition on field \"owner\": "
       "dimension field \"owner\" supports only is/is_not, not \"atLeast\""},
      {"bracket_operator.yaml",
       "machine \"Ticket\", state \"open\", event \"close\": condition on field "
       "\"stock[self.bin]\": "
       "unknown operator \"over\" in bracket condition on field \"stock[self.bin]\" of machine "
       "\"Ticket\" (expected is, is_not, atLeast or atMost)"},
      {"for_each_delay.yaml",
       "machine \"Ticket\", state \"open\", event \"close\": for_each delay must be >= 0 on "
       "machine \"Ticket\", got -1"},
      {"payload_kinds.yaml",
       "machine \"Ticket\", state \"open\", event \"grade\": machine \"Ticket\": payload key "
       "\"level\" for message \"note\" is categorical (dimension \"tier\") at one emit site but "
       "numeric/non-categorical at another"},
      {"update_reference.yaml",
       "desugaring update_reference: update_reference desugaring found 1 error(s):\n"
       "  machine \"Ticket\", state \"open\", event \"reset\": update_reference of field \"load\" "
       "through slot \"owner\" uses operator \"set\", but machine \"Ticket\", state \"open\", "
       "event \"assign\" updates it through message \"__update_owner_load\" with operator "
       "\"add\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/states/" + c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "  - [reference] " + c.issue + "\nError: compile failed: 1 issue(s)\n");
  }
}

TEST(StatesTest, RowsThatNeedNormalisingCompileWithAWarning) {
  FenRun r = RunFen({"testdata/states/normalise.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
  EXPECT_NE(r.err.find("level=WARN msg=\"distribution sum deviates from 1.0; will be "
                       "renormalized\" context=open sum=0.6 threshold=0.01"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace fen::acceptance
