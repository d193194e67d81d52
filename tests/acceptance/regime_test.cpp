// `fen FILE` on scenarios whose scheduling regime, policy tables or cross-checks of handlers,
// senders and bindings are faulty: each is one issue worded as the loader words it. The
// support example, which uses a policy table, the scheduling block and update_reference,
// compiles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

// Each fixture goes through the built program, and the whole error stream is compared with a text
// put together from the case. A missing finding, an extra one or a changed order therefore fails
// the case just as a changed word does.
TEST(RegimeTest, RegimePolicyAndCrossCheckErrors) {
  // Validation then reads what the build left: its findings follow the loader's issue. The
  // fixtures' states have events without rows (S4b). A build stopped by a policy table leaves
  // a scenario whose later phases never ran (initial states, transitions and the plan
  // unlinked, the table unbound), of which nothing is reported.
  const std::string noRows =
      ": selector_kind is \"probabilistic_with_stay\" but no probabilities defined for events";
  // The file is a name under testdata/regime/. The issue is the text after the "[reference] "
  // code, which the loop puts in front; where a phase collects several errors, the issue holds
  // their lines too, each after a newline and two spaces.
  struct Case {
    std::string file;
    std::string issue;
    // Unlike the issue, each entry brings its own code, since these findings come from different
    // checks. The order is the order of printing, and the empty default stands for a build after
    // which nothing more is reported.
    std::vector<std::string> validation = {};  // "[CODE] ..." after the loader's issue
  };
  // A case may hold several errors and still be one issue: policy_coverage.yaml lists two under
  // one heading and has no findings after it, so its closing line counts 1.
  const Case cases[] = {
      {"clock_tick.yaml",
       "converting scheduling: scheduling.clock: unknown value \"Tick\" (valid: tick, event)",
       {"[S4b] line 9: machine \"A\".s" + noRows}},
      {"event_turn.yaml",
       "scheduling: clock: event is incompatible with work: turn (every entity acts every turn, "
       "so there are no empty ticks to skip)",
       {"[S4b] line 9: machine \"A\".s" + noRows,
        "[W2] dwell: is ignored under work: turn (every entity is processed each turn "
        "regardless of NextWake)"}},
      {"event_history.yaml",
       "scheduling: clock: event is incompatible with bounded field history (machine \"A\" "
       "field \"level\" declares history: 4): a history ring advances once per stepped turn, "
       "but the event clock steps an entity only when it is due, so a lag: k read would no "
       "longer align to turns; use clock: tick or remove the history declaration",
       {"[S4b] line 10: machine \"A\".s" + noRows}},
      {"event_no_dwell.yaml",
       "machine \"A\", state \"s\": declares events but no dwell under clock: event — events "
       "need a rate under event time; declare dwell: (e.g. { dist: fixed, value: 1 } to step "
       "every executed turn) or remove the events",
       {"[S4b] line 8: machine \"A\".s" + noRows,
        "[I2] scheduling: work: event requires at least one wake source (a set_next_wake action "
        "or a state dwell:) \u2014 without one NextWake stays 0 for every entity, the wake "
        "filter never gates anything, and every entity runs every turn (silently degrading to "
        "work: turn, almost certainly not intended)",
        "[I5] clock: event has no wake sources (no dwell, no set_next_wake, no delayed "
        "emit_message); it will silently behave like clock: tick"}},
      {"policy_rows.yaml",
       "converting policy tables: policy table conversion found 1 error(s):\n  policy_table "
       "\"pace\", policy \"low\": row 0 sums to 0.4 (must be >= 0.5)",
       {}},
      {"policy_coverage.yaml",
       "linking policy tables: policy table linking found 2 error(s):\n"
       "  machine \"Ticket\", state \"open\": policy_table \"pace\" has no policy for taxonomy "
       "value \"high\" (from taxonomy \"priority\")\n"
       "  machine \"Ticket\", state \"open\": policy_table \"pace\" has a policy for \"urgent\", "
       "which is not a value of taxonomy \"priority\"",
       {}},
      {"policy_orders.yaml",
       "linking policy tables: policy table linking found 1 error(s):\n  machine \"Ticket\", "
       "state \"escalated\": policy_table \"pace\" is bound through taxonomy \"urgency\", whose "
       "values are ordered differently from taxonomy \"priority\" that machine \"Ticket\", "
       "state \"open\" binds it through",
       {}},
      {"sender_positions.yaml",
       "value_from_sender validation found 1 error(s):\n  machine \"Desk\", message \"report\": "
       "value_from_sender field \"score\" is field 4 on sender machine \"Mail\" but field 3 on "
       "sender machine \"Phone\"; every sender of the message must hold it at the same "
       "position",
       {"[S4b] line 21: machine \"Phone\".s" + noRows, "[S4b] line 28: machine \"Mail\".s" + noRows,
        "[F4] line 15: machine \"Phone\" uses reference \"desk\" as emit target for message "
        "\"report\", but no set_reference, new_entity references block, or seed ever writes it "
        "(the action operates through an unset reference and silently no-ops)",
        "[F4] line 22: machine \"Mail\" uses reference \"desk\" as emit target for message "
        "\"report\", but no set_reference, new_entity references block, or seed ever writes it "
        "(the action operates through an unset reference and silently no-ops)"}},
      {"bindings.yaml",
       "binding validation found 1 error(s):\n  machine \"Shop\", state \"open\", event "
       "\"sell\": references[order]: bound \"o\" is not defined by an earlier new_entity bind "
       "in this action list",
       {"[S4b] line 7: machine \"Shop\".open" + noRows}},
  };
  for (const Case& c : cases) {
    // The checks in the loop do not stop it at a failure, so the file name is attached to tell
    // which fixture a failed comparison belongs to.
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/regime/" + c.file});
    EXPECT_EQ(r.status, 1);
    // The success line goes to standard output, so a refused scenario must leave that stream
    // empty.
    EXPECT_EQ(r.out, "");
    std::string want = "  - [reference] " + c.issue + "\n";
    for (const std::string& v : c.validation) want += "  - " + v + "\n";
    // The loader's issue counts as one however many lines it spans, and each validation finding
    // adds one. For sender_positions.yaml that is 1 + 4, so the text ends in "5 issue(s)"; for
    // policy_rows.yaml it is 1 + 0.
    want += "Error: compile failed: " + std::to_string(1 + c.validation.size()) + " issue(s)\n";
    // Equality, not a search: a log record printed beside the issues would fail the case as well.
    EXPECT_EQ(r.err, want);
  }
}

// This reads the example itself, not a copy under testdata, so a change to the example or to the
// loader that makes the two disagree shows up here. The path is relative and climbs two
// directories from where the program runs.
TEST(RegimeTest, SupportExampleCompiles) {
  FenRun r = RunFen({"../../examples/support/support.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
  // This asks more than status 0 does: a scenario can compile and still print a warning, and the
  // example must print none.
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace fen::acceptance
