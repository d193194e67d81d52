// `fen FILE` on scenarios that load but break the semantic rules: each finding is printed as
// "  - [CODE] line N: message" after the loader's issues, in the order of the checks, and
// the program stops with status 1.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

// One fault per rule a loadable scenario can reach, in pass order: the structural pass
// (events, actions, selectors of states and handler groups) first, then reserved field names,
// then passivation; then the warnings of the later passes that the same faults bring (states
// nothing leads to, a sink, handlers of messages nobody sends).
TEST(ValidationTest, OneFaultPerRule) {
  FenRun r = RunFen({"testdata/validate/faults.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const std::string t = "machine \"Ticket\"";
  const std::string h = t + ".handlers state-level messages_accepted";
  const std::string passivate = "a passivate action must run in a terminal state \u2014 ";
  std::vector<std::string> want = {
      "[S6a] line 35: " + t +
          ".open.escalate: an action list may contain at most one transition action, found 2",
      "[S8] line 32: " + t +
          ".open messages_accepted \"ping\": state-level selector_kind \"first_valid_wins\" "
          "conflicts with machine-level selector_kind \"stayless_probabilistic\"",
      "[S4a] line 60: " + t +
          ".stayless: selector_kind \"stayless_probabilistic\" is not valid for events (use "
          "\"probabilistic_with_stay\" or \"first_valid_wins\")",
      "[S4b] line 64: " + t +
          ".unweighted: selector_kind is \"probabilistic_with_stay\" but no probabilities "
          "defined for events",
      "[S4d] line 67: " + t +
          ".narrow: probability row 0 has 2 columns, expected 3 (stay + 2 events)",
      "[S4c] line 72: " + t +
          ".exclusive: selector_kind \"first_valid_wins\" and probabilities are mutually "
          "exclusive",
      "[S7a] line 77: " + h +
          "[0](nudge): selector_kind \"probabilistic_with_stay\" is not valid for handlers (use "
          "\"stayless_probabilistic\" or \"first_valid_wins\")",
      "[S7e] line 77: " + h +
          "[1](poke): selector_kind is \"stayless_probabilistic\" but no probabilities defined "
          "for handlers",
      "[S7d] line 77: " + h +
          "[2](prod): selector_kind \"first_valid_wins\" and probabilities are mutually "
          "exclusive",
      "[S7c] line 77: " + h + "[3](tap): must have at least 1 handler",
      "[S7f] line 77: " + h +
          "[4](jab): probability row 0 has 3 columns, expected 2 (one per handler)",
      "[S13] line 11: " + t +
          ": field name \"_state\" is reserved as a query control key ([_from _limit _state]) "
          "and may not name a field",
      "[S12b] line 41: " + t + ", state \"open\", event \"quit\": " + passivate +
          "either \"open\" is terminal, or a preceding transition action must move the entity "
          "into a terminal state",
      "[S12c] line 32: " + t +
          ", state \"open\", handler \"stop\" (message \"ping\"): " + passivate +
          "a handler on a non-terminal state may only passivate after a transition to a "
          "terminal state",
      "[S12a] line 52: " + t +
          ", state \"waiting\": passive_on_entry is only allowed on a terminal state (one with "
          "no transition to another state)",
      "[S12d] line 4: " + t + ", machine-level handler \"shut\" (message \"close\"): " + passivate +
          "a machine-level handler can fire in any state, so it may only passivate after a "
          "transition to a terminal state",
  };
  const std::string unreachable =
      " is unreachable: no transition or spawn-into-state edge leads to it from the init state "
      "or any spawn root";
  for (const auto& [line, state] : std::vector<std::pair<int, std::string>>{{60, "stayless"},
                                                                            {64, "unweighted"},
                                                                            {67, "narrow"},
                                                                            {72, "exclusive"},
                                                                            {77, "handlers"}}) {
    want.push_back("[B1] line " + std::to_string(line) + ": " + t + " state \"" + state + "\"" +
                   unreachable);
  }
  // The machine-level "close" handler moves every state, "closed" included, to "closed".
  want.push_back("[B3] line 103: " + t +
                 " state \"closed\" is a structural sink: it has transition actions but every "
                 "transition loops back to itself, so an entity can never leave");
  for (const char* m : {"ping", "nudge", "poke", "prod", "tap", "jab", "close"}) {
    want.push_back("[F2] line 4: " + t + " has a handler for message \"" + m +
                   "\", but no machine emits it (dead handler \u2014 it can never fire)");
  }
  std::string err;
  for (const std::string& line : want) err += "  - " + line + "\n";
  err += "Error: compile failed: 29 issue(s)\n";
  EXPECT_EQ(r.err, err);
}

// The loader's issues come first; the elements it reported (an unresolved reference slot and
// transition target) get no second finding.
TEST(ValidationTest, AfterTheLoadIssuesWithoutRepeatingThem) {
  FenRun r = RunFen({"testdata/validate/after_load.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  - [reference] line 4: reference \"owner\" on machine \"Ticket\": entity type "
            "\"Nobody\" not found\n"
            "  - [reference] line 16: transition references unknown state 'nowhere' in state "
            "'open' of machine 'Ticket'\n"
            "  - [S7c] line 13: machine \"Ticket\".open state-level messages_accepted[0](ping): "
            "must have at least 1 handler\n"
            "  - [B1] line 25: machine \"Ticket\" state \"closed\" is unreachable: no "
            "transition or spawn-into-state edge leads to it from the init state or any spawn "
            "root\n"
            "  - [F2] line 4: machine \"Ticket\" has a handler for message \"ping\", but no "
            "machine emits it (dead handler \u2014 it can never fire)\n"
            "Error: compile failed: 5 issue(s)\n");
}

// Policy tables: one that no state binds, and a literal write that would move the bound
// field (and so the policy index) outside its taxonomy.
TEST(ValidationTest, PolicyTables) {
  FenRun r = RunFen({"testdata/validate/policies.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  - [H1a] policy_table \"spare\" (index 1): Policies slice is nil (defined but never "
            "bound to a state?)\n"
            "  - [H3] line 17: machine \"Loan\": update set of 3 into policy-bound taxonomy field "
            "\"risk\" is out of range [0, 3) for taxonomy \"risk\" (would drive the policy index "
            "out of bounds at runtime)\n"
            "Error: compile failed: 2 issue(s)\n");
}

TEST(ValidationTest, ExamplesHaveNoFinding) {
  for (const char* example :
       {"../../examples/shop/shop.yaml", "../../examples/delivery/delivery.yaml"}) {
    SCOPED_TRACE(example);
    FenRun r = RunFen({"-logLevel", "warn", example});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace fen::acceptance
