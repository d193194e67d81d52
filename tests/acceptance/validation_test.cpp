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

// Corners of the scenario language, one fixture each: every finding (in pass order, after
// the loader's issues) with its line, and the count of issues the program fails with.
TEST(ValidationTest, EdgeFixtures) {
  struct Case {
    std::string file;
    std::vector<std::string> issues;  // each printed as "  - " and the text
  };
  const Case cases[] = {
      {"empty_name.yaml",
       {"[S1a] config: name is empty", "[S1b] config: no state machines defined"}},
      {"reported_event.yaml",
       {"[reference] line 13: transition references unknown state 'nowhere' in state 'open' of "
        "machine 'Order'",
        "[S6a] line 13: machine \"Order\".open.ship: an action list may contain at most one "
        "transition action, found 2"}},
      {"machine_handler_transitions.yaml",
       {"[S6a] line 6: machine \"Order\" machine-level messages_accepted[0](go) handler[0](both): "
        "an action list may contain at most one transition action, found 2",
        "[S12a] line 25: machine \"Order\", state \"closed\": passive_on_entry is only allowed on "
        "a terminal state (one with no transition to another state)",
        "[F4] line 6: machine \"Order\" uses reference \"peer\" as emit target for message \"go\", "
        "but no set_reference, new_entity references block, or seed ever writes it (the action "
        "operates through an unset reference and silently no-ops)"}},
      {"passivation.yaml",
       {"[S12b] line 20: machine \"A\", state \"busy\", event \"early\": a passivate action must "
        "run in a terminal state \u2014 either \"busy\" is terminal, or a preceding transition "
        "action must move the entity into a terminal state",
        "[S12b] line 28: machine \"A\", state \"busy\", event \"twice\": a passivate action must "
        "run in a terminal state \u2014 either \"busy\" is terminal, or a preceding transition "
        "action must move the entity into a terminal state",
        "[S12a] line 52: machine \"B\", state \"idle\": passive_on_entry is only allowed on a "
        "terminal state (one with no transition to another state)",
        "[S12d] line 37: machine \"B\", machine-level handler \"first\" (message \"stop\"): a "
        "passivate action must run in a terminal state \u2014 a machine-level handler can fire in "
        "any state, so it may only passivate after a transition to a terminal state",
        "[B1] line 17: machine \"A\" state \"busy\" is unreachable: no transition or "
        "spawn-into-state edge leads to it from the init state or any spawn root",
        "[B1] line 32: machine \"A\" state \"done\" is unreachable: no transition or "
        "spawn-into-state edge leads to it from the init state or any spawn root",
        "[B3] line 11: machine \"A\" state \"loop\" is a structural sink: it has transition "
        "actions but every transition loops back to itself, so an entity can never leave",
        "[B3] line 58: machine \"B\" state \"gone\" is a structural sink: it has transition "
        "actions but every transition loops back to itself, so an entity can never leave",
        "[F4] line 37: machine \"B\" uses reference \"me\" as emit target for message \"stop\", "
        "but no set_reference, new_entity references block, or seed ever writes it (the action "
        "operates through an unset reference and silently no-ops)"}},
      {"passivate_after_unresolved.yaml",
       {"[reference] line 15: transition references unknown state 'nowhere' in state 'busy' of "
        "machine 'A'",
        "[S12b] line 15: machine \"A\", state \"busy\", event \"lost\": a passivate action must "
        "run in a terminal state \u2014 either \"busy\" is terminal, or a preceding transition "
        "action must move the entity into a terminal state"}},
      {"reserved_names.yaml",
       {"[S13] line 10: machine \"Or\\\"der\": field name \"_from\" is reserved as a query control "
        "key ([_from _limit _state]) and may not name a field",
        "[S13] line 13: machine \"Or\\\"der\": field name \"_limit\" is reserved as a query "
        "control key ([_from _limit _state]) and may not name a field"}},
      {"escaped_names.yaml",
       {"[S4c] line 10: machine \"A\\u200bB\\\\C\u00e9\".s: selector_kind \"first_valid_wins\" and "
        "probabilities are mutually exclusive"}},
      {"anchors_and_merges.yaml",
       {"[S6a] line 13: machine \"A\".one.hop: an action list may contain at most one transition "
        "action, found 2",
        "[S6a] line 17: machine \"A\".two.hop: an action list may contain at most one transition "
        "action, found 2",
        "[S4c] line 20: machine \"A\".three: selector_kind \"first_valid_wins\" and probabilities "
        "are mutually exclusive",
        "[S4c] line 22: machine \"A\".four: selector_kind \"first_valid_wins\" and probabilities "
        "are mutually exclusive",
        "[B1] line 20: machine \"A\" state \"three\" is unreachable: no transition or "
        "spawn-into-state edge leads to it from the init state or any spawn root",
        "[B1] line 22: machine \"A\" state \"four\" is unreachable: no transition or "
        "spawn-into-state edge leads to it from the init state or any spawn root"}},
      {"selector_levels.yaml",
       {"[S8] line 20: machine \"A\".one messages_accepted \"pong\": state-level selector_kind "
        "\"stayless_probabilistic\" conflicts with machine-level selector_kind "
        "\"first_valid_wins\"",
        "[F4] line 5: machine \"A\" uses reference \"me\" as emit target for message \"ping\", but "
        "no set_reference, new_entity references block, or seed ever writes it (the action "
        "operates through an unset reference and silently no-ops)"}},
      {"merged_handlers.yaml",
       {"[S8] line 13: machine \"A\".s messages_accepted \"ping\": state-level selector_kind "
        "\"stayless_probabilistic\" conflicts with machine-level selector_kind "
        "\"first_valid_wins\"",
        "[S8] line 24: machine \"A\".t messages_accepted \"ping\": state-level selector_kind "
        "\"stayless_probabilistic\" conflicts with machine-level selector_kind "
        "\"first_valid_wins\"",
        "[F4] line 5: machine \"A\" uses reference \"me\" as emit target for message \"ping\", "
        "but no set_reference, new_entity references block, or seed ever writes it (the action "
        "operates through an unset reference and silently no-ops)"}},
      {"age_rows.yaml",
       {"[S4d] line 9: machine \"A\".s: probability row 1 has 2 columns, expected 3 (stay + 2 "
        "events)",
        "[S4d] line 9: machine \"A\".s: probability row 2 has 4 columns, expected 3 (stay + 2 "
        "events)"}},
      {"empty_blocks.yaml",
       {"[S4b] line 16: machine \"A\".t: selector_kind is \"probabilistic_with_stay\" but no "
        "probabilities defined for events",
        "[B1] line 16: machine \"A\" state \"t\" is unreachable: no transition or spawn-into-state "
        "edge leads to it from the init state or any spawn root"}},
      {"policy_writes.yaml",
       {"[H3] line 30: machine \"Loan\": update set of 5 into policy-bound taxonomy field \"risk\" "
        "is out of range [0, 5) for taxonomy \"risk\" (would drive the policy index out of bounds "
        "at runtime)",
        "[H3] line 30: machine \"Loan\": update set of -1 into policy-bound taxonomy field "
        "\"risk\" is out of range [0, 5) for taxonomy \"risk\" (would drive the policy index out "
        "of bounds at runtime)",
        "[H3] line 30: machine \"Loan\": update set of 16 into policy-bound taxonomy field "
        "\"risk\" is out of range [0, 5) for taxonomy \"risk\" (would drive the policy index out "
        "of bounds at runtime)",
        "[H3] line 30: machine \"Loan\": update set of 9223372036854775807 into policy-bound "
        "taxonomy field \"risk\" is out of range [0, 5) for taxonomy \"risk\" (would drive the "
        "policy index out of bounds at runtime)",
        "[H3] line 30: machine \"Loan\": update set of 6 into policy-bound taxonomy field \"risk\" "
        "is out of range [0, 5) for taxonomy \"risk\" (would drive the policy index out of bounds "
        "at runtime)",
        "[F4] line 17: machine \"Bank\" uses reference \"loan\" as emit target for message "
        "\"rate\", but no set_reference, new_entity references block, or seed ever writes it (the "
        "action operates through an unset reference and silently no-ops)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"-logLevel", "error", "testdata/validate/edges/" + c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string err;
    for (const std::string& line : c.issues) err += "  - " + line + "\n";
    err += "Error: compile failed: " + std::to_string(c.issues.size()) + " issue(s)\n";
    EXPECT_EQ(r.err, err);
  }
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
