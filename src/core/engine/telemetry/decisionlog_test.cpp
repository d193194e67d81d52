/*
 * Checks the encoder against exact text and the writers and the joining step against real files in
 * a temporary directory. The encoding test compares whole lines from a table of entries, so key
 * order and left-out keys are tested together. The file test builds its expected content with the
 * encoder itself, so it checks which lines arrive and in what order, and leaves their format to
 * the first test. Both end with failing input and compare the error text.
 */
#include "core/engine/telemetry/decisionlog.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fen::telemetry {
namespace {

namespace fs = std::filesystem;

std::string Line(const DecisionLogEntry& e) {
  std::string out;
  Status st = AppendDecisionLogLine(&out, e);
  // EXPECT is used because the ASSERT macros return from the function without a value, which does
  // not compile in one that returns a string.
  EXPECT_TRUE(st);
  return out;
}

// Fills the text keys that are written even when empty and leaves the rest at their defaults, so a
// case shows just what it sets itself.
DecisionLogEntry Base(std::string outcome) {
  DecisionLogEntry e;
  e.Turn = 4;
  e.EntityType = "Order";
  e.InstanceID = "Order-00000002";
  e.State = "open";
  e.Outcome = std::move(outcome);
  return e;
}

TEST(DecisionLogEncoding, KeysAndOmissions) {
  struct Case {
    std::string name;
    DecisionLogEntry entry;
    std::string want;
  };
  std::vector<Case> cases;
  // The shortest line: partition appears although it is 0, while the age of 0 is dropped.
  cases.push_back({"stay_no_event at age 0", Base("stay_no_event"),
                   R"({"partition":0,"turn":4,"entity_type":"Order",)"
                   R"("instance_id":"Order-00000002","state":"open","outcome":"stay_no_event"})"});
  {
    DecisionLogEntry e = Base("event_fired");
    e.Partition = 1;
    e.Age = 3;
    e.AgeKey = 2;
    e.OriginalProbabilityRow = {0.5, 0.25, 0.25};
    e.ConditionMask = {true, false};
    // The passed candidate has an empty FailedField and so gets no failed_field key, while the
    // other one does.
    e.ConditionResults = {{"ship", true, ""}, {"cancel", false, "payload.tier"}};
    // The last element is 0 and is still written, since a row is left out only when it has no
    // elements.
    e.ProbabilityRow = {0.5, 0.5, 0};
    e.RngRoll = 0.75;
    e.SelectedColumn = 1;
    e.SelectedEvent = "ship";
    e.ConditionsPassed = true;
    cases.push_back(
        {"event_fired", e,
         R"({"partition":1,"turn":4,"entity_type":"Order","instance_id":"Order-00000002",)"
         R"("state":"open","age":3,"age_key":2,"original_probability_row":[0.5,0.25,0.25],)"
         R"("condition_mask":[true,false],"condition_results":[{"event_name":"ship",)"
         R"("passed":true},{"event_name":"cancel","passed":false,)"
         R"("failed_field":"payload.tier"}],"probability_row":[0.5,0.5,0],"rng_roll":0.75,)"
         R"("selected_column":1,"selected_event":"ship","conditions_passed":true,)"
         R"("outcome":"event_fired"})"});
  }
  {
    // Column 0 and a roll of exactly 0 are left out.
    DecisionLogEntry e = Base("stay_all_filtered");
    // A mask with a single false is not empty, so its key has to appear.
    e.ConditionMask = {false};
    e.ConditionResults = {{"ship", false, "self.buyer.tier"}};
    e.FallbackToStay = true;
    cases.push_back(
        {"stay_all_filtered", e,
         R"({"partition":0,"turn":4,"entity_type":"Order","instance_id":"Order-00000002",)"
         R"("state":"open","condition_mask":[false],"condition_results":[{"event_name":"ship",)"
         R"("passed":false,"failed_field":"self.buyer.tier"}],"fallback_to_stay":true,)"
         R"("outcome":"stay_all_filtered"})"});
  }
  {
    DecisionLogEntry e = Base("handler_dropped");
    e.ConditionMask = {false, false};
    e.ConditionResults = {{"a", false, "x"}, {"b", false, "y"}};
    e.MessageName = "<ping>&";
    e.SelectorKind = "first_valid_wins";
    cases.push_back(
        {"handler_dropped", e,
         R"({"partition":0,"turn":4,"entity_type":"Order","instance_id":"Order-00000002",)"
         R"("state":"open","condition_mask":[false,false],"condition_results":[)"
         R"({"event_name":"a","passed":false,"failed_field":"x"},{"event_name":"b",)"
         R"("passed":false,"failed_field":"y"}],"outcome":"handler_dropped",)"
         R"("message_name":"<ping>&","selector_kind":"first_valid_wins"})"});
  }
  // The wanted texts omit the newline that ends each line, so it is added here.
  for (const Case& c : cases) EXPECT_EQ(Line(c.entry), c.want + "\n") << c.name;

  DecisionLogEntry bad = Base("stay");
  // The first number is valid, so the key, the bracket and 0.5 are already appended when the NaN
  // is met. The check for "kept" therefore tests the cutting back, not just an early return.
  bad.ProbabilityRow = {0.5, std::nan("")};
  std::string out = "kept";
  Status st = AppendDecisionLogLine(&out, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "json: unsupported value: NaN");
  EXPECT_EQ(out, "kept");
}

TEST(DecisionLogFiles, TwoPartsJoinAndAreRemoved) {
  // The process id keeps test runs at the same time apart. Leftovers have to go, because the
  // writers append and old lines would spoil the comparison.
  const fs::path dir = fs::temp_directory_path() / ("fen_decision_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (int64_t p = 0; p < 2; ++p) {
    // The directory "out" does not exist yet, so the first writer has to create it and the second
    // has to accept it as it is.
    auto w = NewPartitionDecisionLogWriter((dir / "out").string(), p);
    ASSERT_TRUE(w) << w.error().Message();
    DecisionLogEntry e = Base("stay");
    e.Partition = p;
    // Two lines for each part show that the whole of part 0 comes before part 1.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE((*w)->WriteEntry(e));
    ASSERT_TRUE((*w)->Close());
  }
  ASSERT_TRUE(ConcatenateDecisionLogs((dir / "out").string(), "decision.log", 2));
  std::ifstream in(dir / "out" / "decision.log");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string line0 = Line(Base("stay"));
  DecisionLogEntry p1 = Base("stay");
  p1.Partition = 1;
  const std::string line1 = Line(p1);
  EXPECT_EQ(ss.str(), line0 + line0 + line1 + line1);
  EXPECT_FALSE(fs::exists(dir / "out" / PartitionDecisionLogName(0)));
  EXPECT_FALSE(fs::exists(dir / "out" / PartitionDecisionLogName(1)));

  // The first join removed the parts, so asking for even one partition now has to fail on part 0.
  Status st = ConcatenateDecisionLogs((dir / "out").string(), "decision.log", 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "opening partition 0 decision log: open " +
                                      (dir / "out" / "decision_log.part0.jsonl").string() +
                                      ": no such file or directory");
  // The path of the combined file is used as a directory, which makes creating the directory fail.
  auto w = NewDecisionLogWriter((dir / "out" / "decision.log").string(), "x");
  ASSERT_FALSE(w);
  // Searching backwards from position 0 tests only the start of the message; the path and the
  // system's reason after it are not compared.
  EXPECT_EQ(w.error().Message().rfind("creating output directory: mkdir ", 0), 0u);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace fen::telemetry
