// `fen FILE` on scenarios that probe the loader's front: strict decoding, the document type,
// fatal and collected build phases, the scheduling regime, the event-clock defaults, policy
// tables and the cross-checks of handlers, senders and bindings. Each case names the issues the
// loader prints (parse, reference, A9, A10) in order; the validation findings that follow
// belong to other checks and are not compared here, except that a refused document type
// has none.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

const char kOk[] = "Config loaded and validated successfully.\n";

// The printed issues ("  - [CODE] ..." with their continuation lines), without log records
// and the closing count.
std::vector<std::string> IssuesOf(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream in(err);
  std::string line;
  bool open = false;
  while (std::getline(in, line)) {
    if (line.rfind("  - [", 0) == 0) {
      out.push_back(line);
      open = true;
    } else if (line.rfind("time=", 0) == 0 || line.rfind("Error: ", 0) == 0) {
      open = false;
    } else if (open) {
      out.back() += "\n" + line;
    }
  }
  return out;
}

// The issues the loader itself reports.
std::vector<std::string> LoaderIssues(const std::string& err) {
  std::vector<std::string> out;
  for (const std::string& i : IssuesOf(err)) {
    for (const char* code : {"[parse]", "[reference]", "[A9]", "[A10]"}) {
      if (i.rfind(std::string("  - ") + code + " ", 0) == 0) out.push_back(i);
    }
  }
  return out;
}

TEST(LoaderFrontTest, IssuesOfTheLoader) {
  struct Case {
    std::string file;
    std::vector<std::string> issues;  // without the "  - " in front
  };
  const std::string a9 =
      "[A9] config: does not declare `type: fenwold_scenario`; add it as the first line so a "
      "reader can tell this document from the other yamls in a scenario package (a theme, an KRV "
      "overlay). The simulation is unaffected.";
  const Case cases[] = {
      // Strict decoding: every wrong form and undeclared key of the document, each at its line.
      {"wrong_forms.yaml",
       {"[parse] line 3: cannot unmarshal !!str `5` into int64",
        "[parse] line 5: cannot unmarshal !!seq into authoring.RawScheduling",
        "[parse] line 9: cannot unmarshal !!str `maybe` into bool"}},
      {"huge_number.yaml", {"[parse] line 3: cannot unmarshal !!float `9999999...` into int64"}},
      {"nested_duplicates.yaml",
       {"[parse] line 3: field colour not found in type authoring.RawConfig",
        "[parse] line 9: mapping key \"s\" already defined at line 8",
        "[parse] line 11: field nope not found in type authoring.RawStateMachine"}},
      {"policy_unknown_key.yaml", {"[parse] policy_table: unknown field \"extra\" (line 11)"}},
      // A warning leads; a fatal phase is one reference issue without a line.
      {"no_type_fatal_phase.yaml",
       {a9,
        "[reference] timing: parsing turn_duration \"forever\": time: invalid duration "
        "\"forever\""}},
      {"catalog_stops.yaml",
       {"[reference] converting catalogs: catalog validation found 1 error(s):\n  catalog "
        "\"items\": reading file \"missing.csv\": open testdata/front/missing.csv: no such "
        "file or directory"}},
      // Unresolved names hide the build's other collected errors.
      {"unresolved_and_scheduling.yaml",
       {"[reference] line 5: InitState 'nowhere' not found in states for StateMachine 'A'"}},
      // Scheduling words, through a merge key, nulls and escapes.
      {"scheduling_merge.yaml",
       {"[reference] scheduling: clock: event is incompatible with work: turn (every entity acts "
        "every turn, so there are no empty ticks to skip)"}},
      {"scheduling_unicode.yaml",
       {"[reference] converting scheduling: scheduling.clock: unknown value "
        "\"T\u00efck\\u200b\\t\" "
        "(valid: tick, event)"}},
      {"scheduling_two_bad.yaml",
       {"[reference] converting scheduling: scheduling.work: unknown value \"Frame\" (valid: "
        "turn, frame, event)"}},
      {"wake_queue_wheel.yaml",
       {"[reference] converting scheduling: scheduling.wake_queue: \"wheel\" is not implemented "
        "yet (available: heap)"}},
      {"wake_queue_unknown.yaml",
       {"[reference] converting scheduling: scheduling.wake_queue: unknown value \"Heap\" "
        "(valid: heap)"}},
      {"history_first_type.yaml",
       {"[reference] scheduling: clock: event is incompatible with bounded field history "
        "(machine \"B\" field \"m\" declares history: 7): a history ring advances once per "
        "stepped turn, but the event clock steps an entity only when it is due, so a lag: k "
        "read would no longer align to turns; use clock: tick or remove the history "
        "declaration"}},
      {"event_clock_wait.yaml",
       {"[reference] machine \"A\", state \"wait\": a message-wait state (handlers transition "
        "out) with no dwell under clock: event \u2014 defaulting it passive would dead-end "
        "revival; declare dwell: forever (sleep until a message revives it) or a finite dwell"}},
      // Policy tables: every bad row of every policy.
      {"policy_rows.yaml",
       {"[reference] converting policy tables: policy table conversion found 3 error(s):\n"
        "  policy_table \"pace\", policy \"low\": row 0 sums to 0.4 (must be >= 0.5)\n"
        "  policy_table \"pace\", policy \"low\": row 2 sums to 0.30000000000000004 (must be "
        ">= 0.5)\n"
        "  policy_table \"pace\", policy \"high\": row 1 sums to 0.2 (must be >= 0.5)"}},
      {"policy_negative.yaml",
       {"[reference] converting policy tables: policy table conversion found 1 error(s):\n"
        "  policy_table \"pace\", policy \"low\", row 0: entry 1 is negative (-0.1); "
        "probabilities must be >= 0"}},
      {"policy_width.yaml",
       {"[reference] linking policy tables: policy table linking found 1 error(s):\n"
        "  machine \"T\", state \"open\": policy_table \"pace\", policy \"low\", row 0 has 3 "
        "columns, want 2 (stay + 1 events)"}},
      {"policy_merge.yaml",
       {"[reference] linking policy tables: policy table linking found 1 error(s):\n"
        "  machine \"T\", state \"open\": policy_table \"pace\" has a policy for \"mid\", which "
        "is not a value of taxonomy \"priority\""}},
      {"policy_and_rows.yaml",
       {"[reference] linking policy tables: policy table linking found 1 error(s):\n"
        "  machine \"T\", state \"open\": cannot specify both probabilities and policy_table"}},
      {"policy_counter.yaml",
       {"[reference] linking policy tables: policy table linking found 1 error(s):\n"
        "  machine \"T\", state \"open\": policy_field \"n\" must be a taxonomy field"}},
      {"policy_no_tables.yaml",
       {"[reference] linking policy tables: policy table linking found 1 error(s):\n"
        "  machine \"T\", state \"open\": policy_table \"pace\" not found"}},
      // Cross-checks.
      {"handler_only.yaml",
       {"[reference] handler-only field validation found 1 error(s):\n"
        "  machine \"A\", state \"s\", event \"e\": target: sender is only valid in handler "
        "actions"}},
      {"value_from_sender.yaml",
       {"[reference] value_from_sender validation found 2 error(s):\n"
        "  machine \"Desk\", state \"on\", message \"report\": value_from_sender field \"score\" "
        "not found on sender machine \"Mail\"\n"
        "  machine \"Desk\", state \"on\", message \"report\": update value_from_sender reads "
        "float field \"score\" on sender \"Phone\" into int field \"got\" and would silently "
        "truncate; widen the target to a float measure"}},
      {"source_sender.yaml",
       {"[reference] source: sender validation found 1 error(s):\n"
        "  machine \"Desk\", state \"on\", message \"report\": source: sender type \"Phone\" does "
        "not match reference slot \"caller\" target type \"Mail\""}},
      {"bindings.yaml",
       {"[reference] binding validation found 2 error(s):\n"
        "  machine \"Shop\", state \"open\", event \"sell\": references[order]: bound \"r\" is "
        "not defined by an earlier new_entity bind in this action list\n"
        "  machine \"Shop\", state \"open\", event \"sell\": references[order]: bound \"o\" is a "
        "\"Receipt\" but slot expects \"Order\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/front/" + c.file});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    std::vector<std::string> want;
    for (const std::string& i : c.issues) want.push_back("  - " + i);
    EXPECT_EQ(LoaderIssues(r.err), want) << r.err;
  }
}

// A type that is not the scenario's ends the load: one issue, nothing validated.
TEST(LoaderFrontTest, AnotherDocumentTypeIsTheOnlyIssue) {
  FenRun r = RunFen({"testdata/front/type_number.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "  - [A10] line 2: config: document declares type \"5\"; a Fenwold scenario config "
            "must declare `type: fenwold_scenario`\nError: compile failed: 1 issue(s)\n");
}

// Scenarios that compile, some with a warning in the log.
TEST(LoaderFrontTest, ScenariosThatCompile) {
  struct Case {
    std::string file;
    std::string warning;  // a log record's message, or empty for none
  };
  const Case cases[] = {
      {"scheduling_nulls.yaml", ""},
      // An empty type is no type: the A9 warning at the type key's line.
      {"type_null.yaml", ""},
      {"wake_queue_heap_tick.yaml",
       "msg=\"scheduling.wake_queue is ignored under clock: tick (the tick clock needs no wake "
       "queue)\" context=scheduling wake_queue=heap"},
      {"event_clock_init.yaml",
       "msg=\"event-clock dwell default applied to an init state: every instance retires "
       "immediately\" context=scheduling machine=A state=s"},
      {"policy_ok.yaml", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    FenRun r = RunFen({"testdata/front/" + c.file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOk);
    std::vector<std::string> issues = IssuesOf(r.err);
    if (c.file == "type_null.yaml") {
      ASSERT_EQ(issues.size(), 1u) << r.err;
      EXPECT_EQ(issues[0].rfind("  - [A9] line 1: config: does not declare", 0), 0u) << r.err;
    } else {
      EXPECT_TRUE(issues.empty()) << r.err;
    }
    if (!c.warning.empty()) {
      EXPECT_NE(r.err.find("level=WARN " + c.warning + "\n"), std::string::npos) << r.err;
    } else {
      EXPECT_EQ(r.err.find("level=WARN msg=\"scheduling"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace fen::acceptance
