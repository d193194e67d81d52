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

TEST(RegimeTest, RegimePolicyAndCrossCheckErrors) {
  struct Case {
    std::string file;
    std::string issue;
  };
  const Case cases[] = {
      {"clock_tick.yaml",
       "converting scheduling: scheduling.clock: unknown value \"Tick\" (valid: tick, event)"},
      {"event_turn.yaml",
       "scheduling: clock: event is incompatible with work: turn (every entity acts every turn, "
       "so there are no empty ticks to skip)"},
      {"event_history.yaml",
       "scheduling: clock: event is incompatible with bounded field history (machine \"A\" "
       "field \"level\" declares history: 4): a history ring advances once per stepped turn, "
       "but the event clock steps an entity only when it is due, so a lag: k read would no "
       "longer align to turns; use clock: tick or remove the history declaration"},
      {"event_no_dwell.yaml",
       "machine \"A\", state \"s\": declares events but no dwell under clock: event — events "
       "need a rate under event time; declare dwell: (e.g. { dist: fixed, value: 1 } to step "
       "every executed turn) or remove the events"},
      {"policy_rows.yaml",
       "converting policy tables: policy table conversion found 1 error(s):\n  policy_table "
       "\"pace\", policy \"low\": row 0 sums to 0.4 (must be >= 0.5)"},
      {"policy_coverage.yaml",
       "linking policy tables: policy table linking found 2 error(s):\n"
       "  machine \"Ticket\", state \"open\": policy_table \"pace\" has no policy for taxonomy "
       "value \"high\" (from taxonomy \"priority\")\n"
       "  machine \"Ticket\", state \"open\": policy_table \"pace\" has a policy for \"urgent\", "
       "which is not a value of taxonomy \"priority\""},
      {"policy_orders.yaml",
       "linking policy tables: policy table linking found 1 error(s):\n  machine \"Ticket\", "
       "state \"escalated\": policy_table \"pace\" is bound through taxonomy \"urgency\", whose "
       "values are ordered differently from taxonomy \"priority\" that machine \"Ticket\", "
       "state \"open\" binds it through"},
      {"sender_positions.yaml",
       "value_from_sender validation found 1 error(s):\n  machine \"Desk\", message \"report\": "
       "value_from_sender field \"score\" is field 4 on sender machine \"Mail\" but field 3 on "
       "sender machine \"Phone\"; every sender of the message must hold it at the same "
       "position"},
      {"bindings.yaml",
       "binding validation found 1 error(s):\n  machine \"Shop\", state \"open\", event "
       "\"sell\": references[order]: bound \"o\" is not defined by an earlier new_entity bind "
       "in this action list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/regime/" + c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "  - [reference] " + c.issue + "\nError: compile failed: 1 issue(s)\n");
  }
}

TEST(RegimeTest, SupportExampleCompiles) {
  FenRun r = RunFen({"../../examples/support/support.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace fen::acceptance
