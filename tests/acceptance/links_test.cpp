// `fen FILE` on scenarios whose names across entity types do not resolve: each unresolved
// name is a reference issue at its line, in the order the linker meets them; handler, path
// and schedule problems are one issue each, worded as the loader words them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

TEST(LinksTest, UnresolvedNamesAndLinkingErrors) {
  // Validation then reads what linking left: its findings follow the reference issues. The
  // fixtures' states have events without rows (S4b); S2a, S6b and S5b repeat a name the loader
  // reported at a site it does not mark as reported.
  const std::string noRows =
      ": selector_kind is \"probabilistic_with_stay\" but no probabilities defined for events";
  const std::string unreachable =
      " is unreachable: no transition or spawn-into-state edge leads to it from the init state "
      "or any spawn root";
  struct Case {
    std::string file;
    std::vector<std::string> issues;
    std::vector<std::string> validation = {};  // "[CODE] ..." after the reference issues
  };
  const Case cases[] = {
      // Slots, then initial states, then event actions.
      {"unresolved.yaml",
       {"line 4: reference \"buyer\" on machine \"Order\": entity type \"Client\" not found",
        "line 4: InitState 'opn' not found in states for StateMachine 'Order'",
        "line 11: transition references unknown state 'shiped' in state 'open' of machine "
        "'Order'"},
       // The unresolved initial state is not reported again (S2a).
       {"[S4b] line 9: machine \"Order\".open" + noRows,
        // Without an initial state nothing leads anywhere.
        "[B1] line 9: machine \"Order\" state \"open\"" + unreachable,
        "[B1] line 15: machine \"Order\" state \"shipped\"" + unreachable}},
      // customer_account and order_line resolve by casing; capitals are not lowered, and an
      // explicit entity must be the exact name.
      {"casing.yaml",
       {"line 10: reference \"CUSTOMERACCOUNT\" on machine \"Invoice\": cannot resolve entity "
        "type",
        "line 10: reference \"payer\" on machine \"Invoice\": entity type \"customer_account\" "
        "not found"}},
      {"match_field.yaml",
       {"line 12: set_reference match_field \"zone\" not found on target machine 'Courier' in "
        "state 'open' of machine 'Order'",
        "line 15: set_reference match_field \"depot\" not found on machine 'Order' in state "
        "'open'"},
       {"[S4b] line 10: machine \"Order\".open" + noRows}},
      {"handler_transition.yaml",
       {"converting handlers: handler conversion found 1 error(s):\n  machine \"Courier\", state "
        "\"idle\", message \"pickup\", handler \"take\": transition references unknown state "
        "\"drivng\""},
       // The handler's unresolved transition is not reported again (S6b).
       {"[S4b] line 8: machine \"Order\".open" + noRows,
        "[B1] line 23: machine \"Courier\" state \"driving\"" + unreachable,
        "[F4] line 4: machine \"Order\" uses reference \"courier\" as emit target for message "
        "\"pickup\", but no set_reference, new_entity references block, or seed ever writes it "
        "(the action operates through an unset reference and silently no-ops)"}},
      {"path_field.yaml",
       {"linking path expressions: path expression linking found 1 error(s):\n  machine "
        "\"Order\", state \"open\", event \"regular\", condition on \"self.customer.visit\": path "
        "expression \"self.customer.visit\": terminal \"visit\" is not a field or reference slot "
        "on machine \"Customer\""},
       {"[S4b] line 13: machine \"Order\".open" + noRows,
        "[S5b] line 15: machine \"Order\".open.regular condition[0]: field index -1 out of range "
        "[0, 3)"}},
      // The planner stopped before it set the stepped flags.
      {"spawn_cycle.yaml",
       {"fatal spawn cycle(s) detected: Egg -> Hen -> Egg"},
       {"[S4b] line 7: machine \"Hen\".s" + noRows, "[S4b] line 14: machine \"Egg\".s" + noRows,
        "[S10c] plan: Stepped length (0) != StateMachines length (2)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/links/" + c.file});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    std::string want;
    for (const std::string& i : c.issues) want += "  - [reference] " + i + "\n";
    for (const std::string& v : c.validation) want += "  - " + v + "\n";
    want += "Error: compile failed: " + std::to_string(c.issues.size() + c.validation.size()) +
            " issue(s)\n";
    EXPECT_EQ(r.err, want);
  }
}

// The second example: handlers at both levels, payload conditions, references filled by
// new_entity and set_reference (from the sender and through a path), and paths in
// conditions and updates. Its types all meet, so the plan has one partition and nothing is
// logged.
TEST(LinksTest, DeliveryExampleCompiles) {
  FenRun r = RunFen({"../../examples/delivery/delivery.yaml"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace fen::acceptance
