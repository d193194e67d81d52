// `fen FILE` on a help-desk scenario whose one event, or one added state, carries a fault in
// its rows, dwell, conditions, actions, payloads or update_reference shorthand. Each fault stops
// the entity-type conversion: the program prints the loader's text behind the location of the
// fault, and nothing about the entity types the stopped build never converted, and exits with
// status 1. The same scenario without the fault compiles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "run_fen.h"

namespace fen::acceptance {
namespace {

namespace fs = std::filesystem;

// Everything up to the body of the first state's one event.
const char kDesk[] = R"(type: fenwold_scenario
name: desk
taxonomy:
  tier: {options: [bronze, silver, "01"]}
  size: {options: [small, big]}
catalog:
  bins: [{label: a}, {label: b}]
  other: [{label: x}]
state_machines:
  Ticket:
    init_state: open
    reference: [{name: owner, entity: Ticket}]
    collections: [{name: kids, entity: Ticket}]
    fields:
      counters: [{name: n, history: 3}, {name: c}]
      measures: [{name: m}]
      dimensions: [{name: d}]
      taxonomy: [{name: tier}]
      catalog: [{name: bin, func: random, source: bins}, {name: ob, func: random, source: other}]
      families: [{name: stock, family: bins, init: 0}]
    states:
      open:
        probabilities: [[0.5, 0.5]]
        events:
          - name: e
)";

// An event body that is fine, for cases whose fault lies in an added state.
const char kFineEvent[] = "            actions: [{type: update, field: c, value: 1}]\n";

// Where the loader places a fault in the body of event e. Both locations end in a colon and a
// space, so a case appends only the message itself.
const char kAtEvent[] = "machine \"Ticket\", state \"open\", event \"e\": ";
// The counterpart for faults in the state s that InState adds.
const char kAtState[] = "machine \"Ticket\", state \"s\": ";
// The end of the output: the one issue, and no finding about the entity types never built.
const char kOneIssue[] = "\nError: compile failed: 1 issue(s)\n";

// Gives each test a directory of its own, so that tests running side by side do not overwrite each
// other's desk.yaml. The directory and its contents go away with the object.
class DeskDir {
 public:
  DeskDir() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/fen_behaviour_XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) root_ = tmpl;
  }
  // An empty root_ means that no directory was created, and nothing is removed then. The overload
  // with an error code keeps a failed removal from throwing out of the destructor.
  ~DeskDir() {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
  }
  // Each call replaces the previous desk.yaml, so one DeskDir serves a whole table of cases as
  // long as they run one after another.
  FenRun Run(const std::string& text) const {
    // The stream is a temporary that is flushed and closed at the end of this statement, before
    // the program opens the file.
    std::ofstream(root_ / "desk.yaml") << text;
    // The file is named relative to the working directory, so the random directory name is not
    // part of the arguments.
    return RunFen({"desk.yaml"}, InDir(root_.string()));
  }

 private:
  fs::path root_;
};

struct Case {
  const char* name;
  // Pasted directly behind kDesk, so its indentation belongs to the case: keys of event e stand at
  // twelve spaces, a further state at six.
  std::string body;   // the event's body, optionally followed by further states
  std::string issue;  // the one load issue, without its "  - [reference] " lead
};

// Standard error is compared as a whole and not searched. A second finding, a warning or another
// issue count therefore fails the case, which is how the tests show that loading stopped at the
// fault.
void RunCases(const DeskDir& dir, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FenRun r = dir.Run(kDesk + c.body);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "  - [reference] " + c.issue + kOneIssue);
  }
}

// Closes event e with a valid action and opens a state s beside open, so the only fault is the one
// in state_body. The lines of state_body must be indented by eight spaces to land inside s.
std::string InState(const std::string& state_body) {
  return kFineEvent + std::string("      s:\n") + state_body;
}

// The counterpart to the refusals below, with values right at their limits: lag 3 on a history of
// 3 where lag 4 is refused, the wake 3.0 where 2.5 is refused, and a draw into the measure m where
// the counter c is refused. If a check becomes too strict, this test fails.
TEST(BehaviourTest, TheFaultlessDeskCompiles) {
  DeskDir dir;
  // Taxonomy values are matched as written (01), a lag may reach the history depth, a bracket
  // reads a family member, a uniform draw may have min equal to max, and a whole float is a
  // valid wake.
  FenRun r = dir.Run(
      kDesk +
      std::string("            conditions:\n"
                  "              - {field: tier, operator: is, value: 01}\n"
                  "              - {field: n, operator: is, value: 1, lag: 3}\n"
                  "              - {field: 'stock[self.bin]', operator: atLeast, value: 2}\n"
                  "            actions:\n"
                  "              - {type: update, field: m, value: {distribution: uniform, min: "
                  "1, max: 1}}\n"
                  "              - {type: set_next_wake, value: 3.0}\n"
                  "              - {type: emit_message, target: owner, message: note, payload: "
                  "{level: {taxonomy: tier, value: silver}, n: self.n}}\n"
                  "      s:\n        probabilities: [[0.2], [0.3], [0.5]]\n"
                  "        dwell: {dist: normal, mean: 5, stddev: 0}\n"
                  "        events:\n          - name: a\n          - name: b\n"));
  // Warnings do not change the exit status; only the success line and the absence of loader
  // findings are required.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
  // Validation may warn about the fixture's wiring (a state nothing leads to, a message no
  // one handles); the loader itself has nothing to say.
  EXPECT_EQ(r.err.find("[reference]"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[parse]"), std::string::npos) << r.err;
}

// Faults in a state's own keys rather than in its events. Names such as First_wins and Fixed show
// that keywords are matched with their letter case, and the doubled name shows that text outside
// ASCII is quoted unescaped.
TEST(BehaviourTest, StatesRowsAndDwell) {
  DeskDir dir;
  // A std::string rather than the array, so that + can join it with the literals in the table.
  const std::string at = kAtState;
  // Several cases leave just one thing wrong. The row 0.6, -0.1, 0.5 adds up to 1, so only the
  // sign can be at fault, and entry 1 is its second number because counting starts at 0. The keys
  // 0 and 00 differ as text but are the same age. A max of 0 fails against the default min of 1.
  // NaN is neither above nor below 0, so the check must demand mean > 0 instead of rejecting mean
  // <= 0; infinity is above 0 and needs the separate finite test.
  RunCases(
      dir,
      {
          {"terminal with an event",
           InState("        terminal: true\n        events: [{name: x}]\n"),
           at + "terminal: true cannot be combined with explicit events or probabilities (it "
                "already expands to an absorbing state)"},
          {"decision word in other letter case", InState("        decision: First_wins\n"),
           at + "invalid decision \"First_wins\""},
          {"negative entry", InState("        probabilities: [[0.6, -0.1, 0.5]]\n"),
           "machine \"Ticket\", state \"s\", probability row 0: entry 1 is negative (-0.1); "
           "probabilities must be >= 0"},
          {"keyed rows without age 0", InState("        probabilities: {1: [1]}\n"),
           at + "keyed probabilities must include age key 0 (the row that applies from age 0)"},
          {"two keys of one age", InState("        probabilities: {0: [1], 00: [1]}\n"),
           at + "probability age keys must be strictly increasing, got 0 after 0"},
          {"empty event name", InState("        events: [{name: ''}]\n"),
           at + "event name is empty"},
          {"unicode names are quoted as written",
           InState("        events: [{name: \"fermé\"}, {name: \"fermé\"}]\n"),
           at + "duplicate event name \"fermé\""},
          {"fixed takes no min", InState("        dwell: {dist: fixed, value: 3, min: 1}\n"),
           at + "dwell dist \"fixed\" does not take \"min\""},
          {"normal max below the default min",
           InState("        dwell: {dist: normal, mean: 5, stddev: 0, max: 0}\n"),
           at + "dwell max must be >= min, got min=1 max=0"},
          {"exponential mean 0", InState("        dwell: {dist: exponential, mean: 0}\n"),
           at + "dwell dist \"exponential\" requires mean > 0"},
          {"exponential mean NaN", InState("        dwell: {dist: exponential, mean: .nan}\n"),
           at + "dwell dist \"exponential\" requires mean > 0"},
          {"normal mean infinite",
           InState("        dwell: {dist: normal, mean: .inf, stddev: 1}\n"),
           at + "dwell mean must be a finite number, got +Inf"},
          {"forever takes nothing", InState("        dwell: {dist: forever, value: 1}\n"),
           at + "dwell dist \"forever\" does not take \"value\""},
          {"dist word in other letter case", InState("        dwell: {dist: Fixed, value: 1}\n"),
           at + "unknown dwell dist \"Fixed\" (valid: fixed, uniform, normal, exponential, "
                "forever)"},
          {"a merged state carries the fault along",
           kFineEvent + std::string("      s: &base\n        dwell: {dist: fixed, value: 0}\n"
                                    "      t:\n        <<: *base\n"),
           at + "dwell value must be >= 1, got 0"},
      });
}

// Each case breaks the match between a condition and the field it names: history depth, kind of
// field, permitted operators, catalog or value.
TEST(BehaviourTest, Conditions) {
  DeskDir dir;
  const std::string at = kAtEvent;
  // Wraps one condition in a flow list. The merge case writes its own block list instead, because
  // it needs a first condition to anchor and a second one to merge it.
  auto cond = [](const std::string& c) { return "            conditions: [" + c + "]\n"; };
  // The field n declares a history of 3, so lag 4 is one too many, while c declares none and
  // refuses even lag 1. The tier values include the text 01, which the number 1 does not match.
  // The family stock is built over bins, so ob, drawn from the catalog other, cannot index it. In
  // the merge case the second condition's own key wins over the merged one, which the message
  // shows by quoting atMost and not is.
  RunCases(
      dir,
      {
          {"lag beyond the history", cond("{field: n, operator: is, value: 1, lag: 4}"),
           at + "condition on field \"n\": lag 4 on field \"n\" exceeds its declared history "
                "depth 3"},
          {"lag without history", cond("{field: c, operator: is, value: 1, lag: 1}"),
           at + "condition on field \"c\": lag condition on field \"c\" requires the field to "
                "declare history: K (machine \"Ticket\")"},
          {"lag on a bracket", cond("{field: 'stock[self.bin]', operator: is, value: 1, lag: 1}"),
           at + "condition on field \"stock[self.bin]\": lag is only supported on a direct field "
                "of this machine, not on payload, bracket, or indirect-path conditions (field "
                "\"stock[self.bin]\")"},
          {"an integer is looked up as a value name", cond("{field: tier, operator: is, value: 1}"),
           at + "condition on field \"tier\": taxonomy \"tier\" has no value \"1\""},
          {"dimension field ordered", cond("{field: d, operator: atLeast, value: x}"),
           at + "condition on field \"d\": dimension field \"d\" supports only is/is_not, not "
                "\"atLeast\""},
          {"misspelt field", cond("{field: cc, operator: is, value: 1}"),
           at + "condition on field \"cc\": unsupported value type in condition for: cc"},
          {"payload bracket in an event",
           cond("{field: 'stock[payload.k]', operator: is, value: 1}"),
           at + "condition on field \"stock[payload.k]\": bracket expression \"stock[payload.k]\": "
                "payload.* is only valid in handler conditions"},
          {"bracket source of another catalog",
           cond("{field: 'stock[self.ob]', operator: is, value: 1}"),
           at + "condition on field \"stock[self.ob]\": bracket expression \"stock[self.ob]\": "
                "source field \"ob\" is from catalog \"other\" but family \"stock\" is from "
                "catalog \"bins\""},
          {"value that is no number", cond("{field: m, operator: atMost, value: .nan}"),
           at + "condition on field \"m\": condition value NaN on field \"m\" is not a finite "
                "number"},
          {"merged condition keeps its own operator",
           "            conditions:\n              - &c {field: d, operator: is, value: x}\n"
           "              - {<<: *c, operator: atMost}\n",
           at + "condition on field \"d\": dimension field \"d\" supports only is/is_not, not "
                "\"atMost\""},
      });
}

// Faults in the actions of event e. Many of them are type errors that a lenient loader would
// convert silently, such as a float into a counter or a number written as text.
TEST(BehaviourTest, Actions) {
  DeskDir dir;
  const std::string at = kAtEvent;
  // One or more actions in flow style; the text a is placed between the brackets unchanged.
  auto act = [](const std::string& a) { return "            actions: [" + a + "]\n"; };
  // The form of a literal counts for updates: 2.0 is refused for the counter c although it is
  // whole, and the message prints it as 2. A wake looks at the value instead, so 2.5 and infinity
  // fail as non-integers, while a quoted 3 fails because it is text. A missing value is reported
  // as <nil>. A for_each with a payload is checked by the same rule as emit_message, so its error
  // carries that name.
  RunCases(
      dir,
      {
          {"unknown type", act("{type: Update}"),
           at + "unknown action type \"Update\" on machine \"Ticket\""},
          {"a leading bracket is no bracket expression",
           act("{type: update, field: '[self.bin]', value: 1}"),
           at + "unknown field \"[self.bin]\" in update action"},
          {"float literal into a counter", act("{type: update, field: c, value: 2.0}"),
           at + "machine \"Ticket\", update action on \"c\": update writes float literal 2 into "
                "int field \"c\" and would silently truncate; use an int literal or widen the "
                "field to a float measure"},
          {"draw into a counter",
           act("{type: update, field: c, value: {distribution: normal, mean: 5, std: 1}}"),
           at + "update action on \"c\" (machine \"Ticket\"): only float (measure) fields can "
                "draw their value from a distribution"},
          {"misspelt distribution key", act("{type: update, field: m, value: {distrbution: x}}"),
           at + "update action on \"m\" (machine \"Ticket\"): update value is a map but has no "
                "\"distribution\" key (keys: [distrbution]); did you misspell \"distribution\"?"},
          {"distribution parameter written as text",
           act("{type: update, field: m, value: {distribution: normal, mean: \"5\", std: 1}}"),
           at + "update action on \"m\" (machine \"Ticket\"): normal distribution: parameter "
                "\"mean\" must be a number, got 5 (string)"},
          {"wake with a fraction", act("{type: set_next_wake, value: 2.5}"),
           at + "set_next_wake value must be a positive integer on machine \"Ticket\", got "
                "non-integer 2.5"},
          {"wake that never comes", act("{type: set_next_wake, value: .inf}"),
           at + "set_next_wake value must be a positive integer on machine \"Ticket\", got "
                "non-integer +Inf"},
          {"wake without a value", act("{type: set_next_wake}"),
           at + "set_next_wake value must be a positive integer on machine \"Ticket\", got <nil> "
                "(<nil>)"},
          {"wake written as text", act("{type: set_next_wake, value: \"3\"}"),
           at + "set_next_wake value must be a positive integer on machine \"Ticket\", got 3 "
                "(string)"},
          {"wake with dwell and value",
           act("{type: set_next_wake, value: 3, dwell: {dist: fixed, value: 2}}"),
           at + "set_next_wake on machine \"Ticket\": dwell cannot be combined with "
                "value/value_from_payload/value_from_sender"},
          {"emit without a target", act("{type: emit_message, message: ping, payload: {k: 1}}"),
           at + "emit_message on machine \"Ticket\" has no target (specify target: sender or a "
                "reference slot name)"},
          {"emit into the past", act("{type: emit_message, target: owner, message: p, delay: -1}"),
           at + "emit_message delay must be >= 0 on machine \"Ticket\", got -1"},
          {"for_each with a payload but no message",
           act("{type: for_each, collection: kids, payload: {k: 1}}"),
           at + "emit_message on machine \"Ticket\" has a payload but no message name"},
          {"aggregate average", act("{type: aggregate, collection: kids, operator: avg, field: c}"),
           at + "aggregate on machine \"Ticket\": unknown operator \"avg\" (expected sum, count, "
                "max or min)"},
          {"visibility in other letter case",
           act("{type: new_entity, entity: Ticket, visibility: Instant}"),
           at + "new_entity on machine \"Ticket\": unknown visibility \"Instant\" (expected "
                "\"deferred\" or \"instant\")"},
          {"payload value in an event", act("{type: update, field: c, value_from_payload: k}"),
           at + "value_from_payload is only valid in handler actions, found in event action on "
                "machine \"Ticket\""},
      });
}

// Covers two stages: the type of a single payload value, and the agreement between emits of the
// same message, where one key must have one type throughout.
TEST(BehaviourTest, Payloads) {
  DeskDir dir;
  // Payload errors name the machine a second time after the event, so the shared lead is longer
  // here than in the other tests.
  const std::string at = std::string(kAtEvent) + "machine \"Ticket\": ";
  // Builds one emit_message action for each payload given. All of them send the message note to
  // owner, so two payloads become two emit sites of the same message, which the agreement cases
  // depend on.
  auto emit = [](const std::string& first, const std::string& second = "") {
    std::string out = "            actions:\n";
    for (const std::string& p : {first, second}) {
      if (!p.empty()) {
        out += "              - {type: emit_message, target: owner, message: note, payload: " + p +
               "}\n";
      }
    }
    return out;
  };
  // In the agreement cases each payload is valid alone and only the pair conflicts: the number 3
  // against a tier value, tier against size, and the dimension d against the number 1. In the last
  // case k reaches the first payload through a YAML merge, so the error appears only if merged
  // keys are typed as well. A single issue is reported even though two emits are involved.
  RunCases(
      dir,
      {
          {"plain text", emit("{k: hello}"),
           at + "payload key \"k\": unsupported payload value type string \"hello\""},
          {"boolean", emit("{k: true}"),
           at + "payload key \"k\": unsupported payload value type bool"},
          {"categorical value without its taxonomy's value",
           emit("{k: {taxonomy: tier, value: gold}}"),
           at + "payload key \"k\": taxonomy \"tier\" has no value \"gold\""},
          {"self reference to a missing field", emit("{k: self.a.b}"),
           at + "payload key \"k\": self.a.b: field \"a.b\" not found on machine \"Ticket\""},
          {"number here, category there", emit("{k: 3}", "{k: {taxonomy: tier, value: silver}}"),
           at + "payload key \"k\" for message \"note\" is categorical (dimension \"tier\") at one "
                "emit site but numeric/non-categorical at another"},
          {"two taxonomies",
           emit("{k: {taxonomy: tier, value: silver}}", "{k: {taxonomy: size, value: big}}"),
           at + "payload key \"k\" for message \"note\" has conflicting dimensions across emit "
                "sites: \"tier\" vs \"size\""},
          {"dimension here, number there", emit("{k: self.d}", "{k: 1}"),
           at + "payload key \"k\" for message \"note\" is a dimension at one emit site but a "
                "different type at another"},
          {"a merged key is typed like the others", emit("{<<: {k: 1}, j: 2}", "{k: self.d}"),
           at + "payload key \"k\" for message \"note\" is a dimension at one emit site but a "
                "different type at another"},
      });
}

// update_reference is a shorthand that the loader rewrites into a message to the entity in a
// reference slot. These tests check the faults found during that rewriting, which come under a
// heading of their own.
TEST(BehaviourTest, UpdateReference) {
  DeskDir dir;
  auto act = [](const std::string& a) { return "            actions: [" + a + "]\n"; };
  // The heading comes once, followed by the number of errors and then the list.
  const std::string head = "desugaring update_reference: update_reference desugaring found ";
  // Starts with a line break and two spaces because each error is an indented line of its own
  // under the heading.
  const std::string at = std::string("\n  ") + kAtEvent;
  // Unlike the other faults, these are gathered before loading stops: three errors in the order of
  // the actions, yet still one issue in the closing count. In the second case the first action
  // names no operator and is taken as add. Both actions update c through owner, and the message
  // name is made from slot and field, __update_owner_c, so they would share one message and cannot
  // use different operators.
  RunCases(
      dir,
      {
          {"every fault is listed",
           act("{type: update_reference, target: sender, field: c, value: 1}, "
               "{type: update_reference, target: owner, value: 1}, "
               "{type: update_reference, target: boss, field: c, value: 1}"),
           head + "3 error(s):" + at +
               "update_reference does not support target: sender (use emit_message in handlers)" +
               at + "update_reference missing field" + at + "unknown reference slot \"boss\""},
          {"an add never becomes a set",
           act("{type: update_reference, target: owner, field: c, value: 1}, "
               "{type: update_reference, target: owner, field: c, operator: set, value: 0}"),
           head + "1 error(s):" + at +
               "update_reference of field \"c\" through slot \"owner\" uses operator \"set\", but "
               "machine \"Ticket\", state \"open\", event \"e\" updates it through message "
               "\"__update_owner_c\" with operator \"add\""},
      });

  // A slot that names no entity type finds one by the casing rule (helper: Helper), or fails.
  auto scenario = [](const std::string& type) {
    // A complete scenario instead of kDesk, whose owner slot names its entity type outright. Here
    // helper names none, and the parameter is the name of the only other machine, so the two runs
    // below differ in nothing else.
    return "type: fenwold_scenario\nname: desk\nstate_machines:\n  Ticket:\n"
           "    init_state: open\n    reference: [{name: helper}]\n    states:\n      open:\n"
           "        probabilities: [[0.5, 0.5]]\n        events:\n          - name: e\n"
           "            actions: [{type: update_reference, target: helper, field: load, value: "
           "1}]\n  " +
           type +
           ":\n    init_state: idle\n    fields:\n      counters: [{name: load}]\n"
           "    states:\n      idle: {}\n";
  };
  FenRun r = dir.Run(scenario("Helper"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Config loaded and validated successfully.\n");
  // No machine matches helper now. Aide is not chosen in its place, although it has the counter
  // load and is the only other machine.
  r = dir.Run(scenario("Aide"));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "  - [reference] " + head + "1 error(s):" + at +
                       "cannot resolve entity type for reference slot \"helper\"" + kOneIssue);
}

}  // namespace
}  // namespace fen::acceptance
