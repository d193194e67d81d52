/*
 * Puts authored states and dwells through the loader and compares either the resulting records or
 * the text of the one issue reported. Most cases arrive as YAML: LoadStates wraps a states block
 * in a small machine "A", and OnlyIssue yields the error text, empty when the load succeeded.
 * stateOrder, resolveDecision and convertDwell are also called directly, with inputs built in C++.
 * The tables run in a loop that names the current case with SCOPED_TRACE, and a case that expects
 * an error goes no further, since there is no record to inspect. Messages are compared whole, so a
 * changed wording or location in the conversion fails here.
 */
#include "core/engine/compile/load/states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/compile/load/convert_testutil.h"

namespace fen::load {
namespace {

using testutil::Load;
using testutil::OnlyIssue;

// A template because it takes both the normalised Rows and the Authored rows; a row needs only
// begin and end. The copy gives both sides of a comparison the same nested vector type, which has
// == and can be printed by gtest.
template <class Rows>
std::vector<std::vector<double>> Plain(const Rows& rows) {
  std::vector<std::vector<double>> out;
  for (const auto& r : rows) out.emplace_back(r.begin(), r.end());
  return out;
}

// Entries are compared within 1e-12 because normalising does floating-point arithmetic, and a
// topped-up 0.7 need not be the very double the literal 0.7 gives. The size assertions guard the
// indexing below them. A failed one leaves only this helper, so the calling test still runs its
// later checks.
void ExpectRows(const model::ProbabilityRows& rows, const std::vector<std::vector<double>>& want) {
  const std::vector<std::vector<double>> got = Plain(rows);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].size(), want[i].size()) << "row " << i;
    for (size_t j = 0; j < want[i].size(); ++j) EXPECT_NEAR(got[i][j], want[i][j], 1e-12);
  }
}

// The first state named in a states block (its first key, indented by six).
std::string FirstState(const std::string& states) {
  // The raw strings of the tests may open with a line break, so the first line can be empty; the
  // loop passes over it like over any line that is not a key at depth six.
  size_t at = 0;
  while (at < states.size()) {
    // find returns npos, the largest size_t, when the last line has no line break; the minimum
    // turns that into the end of the text.
    const size_t end = std::min(states.find('\n', at), states.size());
    const std::string_view line = std::string_view(states).substr(at, end - at);
    // Exactly six spaces mark a state name: the seventh character must not be a space, or the line
    // belongs to a state's contents. The length test comes first because line[6] is read after it.
    if (line.size() > 6 && line.substr(0, 6) == "      " && line[6] != ' ') {
      // For "      zeta:" the colon is at 10, and 10 - 6 leaves the four characters of zeta.
      // Quotes around a key are kept, so the key '' is returned as two quote characters and
      // init_state becomes an empty YAML string too.
      return std::string(line.substr(6, line.find(':') - 6));
    }
    at = end + 1;
  }
  return "";
}

// One entity type "A" whose states block is given; it starts in the block's first state.
LoadResult LoadStates(const std::string& states) {
  // The block is appended unchanged below "    states:", so state names must be indented by six
  // and their contents deeper, or they would not nest under that key.
  return Load("state_machines:\n  A:\n    init_state: " + FirstState(states) +
              "\n    fields:\n      counters: [{name: n}]\n    states:\n" + states);
}

// zeta is declared first although alpha sorts before it, so indices taken from byte order would
// swap the two records. The event go also transitions to alpha before alpha appears, so a
// reference to a later state has to resolve.
TEST(StatesTest, OrderIndicesAndRecords) {
  LoadResult r = LoadStates(R"(
      zeta:
        description: last word
        decision: first_wins
        passive_on_entry: true
        events:
          - {name: go, actions: [{type: transition, state: alpha}]}
          - {name: stay}
      alpha:
        terminal: true
        dwell: forever
)");
  // An assertion rather than an expectation, because the next line dereferences the config, which
  // needs a load without issues.
  ASSERT_EQ(OnlyIssue(r), "");
  const model::StateMachine& a = *r.Config->GetStateMachine("A");
  // Declared order, not byte order.
  ASSERT_EQ(a.States.size(), 2u);
  EXPECT_EQ(a.States[0]->Name, "zeta");
  EXPECT_EQ(a.States[1]->Name, "alpha");
  EXPECT_EQ(a.StateIndex,
            (model::NameMap<model::MachineStateIdx>{{"zeta", model::MachineStateIdx{0}},
                                                    {"alpha", model::MachineStateIdx{1}}}));
  const model::State& zeta = *a.States[0];
  EXPECT_EQ(zeta.Index, model::MachineStateIdx{0});
  EXPECT_EQ(zeta.Description, "last word");
  EXPECT_EQ(zeta.EventSelectorKind, model::SelectorKind::kFirstValidWins);
  EXPECT_EQ(zeta.DecisionAuthored, "first_wins");
  EXPECT_TRUE(zeta.PassiveOnEntry);
  EXPECT_FALSE(zeta.Terminal);
  // A state without a dwell key has a null pointer, not a spec filled with defaults, and is not
  // marked as defaulted either.
  EXPECT_EQ(zeta.Dwell, nullptr);
  EXPECT_FALSE(zeta.DwellDefaulted);
  ASSERT_EQ(zeta.Events.size(), 2u);
  EXPECT_EQ(zeta.Events[0].Name, "go");
  EXPECT_EQ(zeta.Events[0].Actions.size(), 1u);
  EXPECT_EQ(zeta.Events[1].Name, "stay");
  // zeta has two events but no probabilities, and no row is made up for it: both the normalised
  // and the authored rows stay empty.
  EXPECT_TRUE(zeta.Probabilities.Empty());
  EXPECT_TRUE(zeta.Probabilities.Authored.empty());

  // terminal: one row [1], passive on entry.
  const model::State& alpha = *a.States[1];
  EXPECT_EQ(alpha.Index, model::MachineStateIdx{1});
  EXPECT_TRUE(alpha.Terminal);
  EXPECT_TRUE(alpha.PassiveOnEntry);
  // alpha names no decision, so this is the default for events, the same that an empty word gives
  // in DecisionWords.
  EXPECT_EQ(alpha.EventSelectorKind, model::SelectorKind::kProbabilisticWithStay);
  EXPECT_EQ(Plain(alpha.Probabilities.Rows), (std::vector<std::vector<double>>{{1.0}}));
  EXPECT_FALSE(alpha.Probabilities.Sparse());
  // The dwell of alpha is the bare word forever instead of a mapping with dist, and has to give
  // the same kind as the long form.
  ASSERT_NE(alpha.Dwell, nullptr);
  EXPECT_EQ(alpha.Dwell->Kind, model::DwellKind::kForever);
}

TEST(StatesTest, StateOrderWithoutDeclaredNames) {
  authoring::NameMap<authoring::RawState> states{{"b", {}}, {"a", {}}, {"c", {}}};
  EXPECT_EQ(stateOrder(states, {}), (std::vector<std::string>{"a", "b", "c"}));
  // x is dropped because no state has that name, the second c adds nothing, and the undeclared b
  // follows the declared names, which gives c, a, b.
  EXPECT_EQ(stateOrder(states, {"c", "x", "a", "c"}), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(StatesTest, RowsAreCheckedAndNormalised) {
  struct Case {
    const char* name;
    std::string probabilities;
    std::vector<std::vector<double>> rows;  // normalised
    // The numbers as written, which must survive the topping up or scaling that changes rows.
    std::vector<std::vector<double>> authored;
    // Empty for the list form; for a mapping, the ages in ascending order, each matching the row
    // at the same position. Sorting comes before the check for age 0, so {-1, 0} starts at -1 and
    // is refused although it contains 0.
    std::vector<int64_t> keys;
    std::string error;  // after the state's location, unless it names its own
  };
  const std::string kLoc = "machine \"A\", state \"s\": ";
  // A sum from 0.5 up to 1 has the shortfall added to the first entry: 0.3 + 0.3 lacks 0.4, so the
  // row becomes 0.7, 0.3. A larger sum is divided out: 1, 1 becomes 0.5, 0.5. The sum 0.5 itself
  // passes, being on the limit. In the last case 1 and 01 are different texts for the same age, so
  // the clash appears only once the keys are integers.
  const Case cases[] = {
      {"short row is topped up", "[[0.3, 0.3]]", {{0.7, 0.3}}, {{0.3, 0.3}}, {}, ""},
      {"long row is scaled", "[[1, 1]]", {{0.5, 0.5}}, {{1, 1}}, {}, ""},
      {"half passes", "[[0.25, 0.25]]", {{0.75, 0.25}}, {{0.25, 0.25}}, {}, ""},
      {"dense rows by age",
       "[[1, 0], [0.5, 0.5]]",
       {{1, 0}, {0.5, 0.5}},
       {{1, 0}, {0.5, 0.5}},
       {},
       ""},
      {"column form is one row",
       "[[0.2], [0.3], [0.5]]",
       {{0.2, 0.3, 0.5}},
       {{0.2, 0.3, 0.5}},
       {},
       ""},
      {"keyed rows are sorted",
       "{5: [0, 1], 0: [1, 0]}",
       {{1, 0}, {0, 1}},
       {{1, 0}, {0, 1}},
       {0, 5},
       ""},
      {"low sum", "[[0.2, 0.2]]", {}, {}, {}, "probability row 0 sums to 0.4 (must be >= 0.5)"},
      {"second row low",
       "[[1], [0.1, 0.1]]",
       {},
       {},
       {},
       "probability row 1 sums to 0.2 (must be >= 0.5)"},
      {"NaN entry",
       "[[.nan, 1]]",
       {},
       {},
       {},
       "machine \"A\", state \"s\", probability row 0: entry 0 is not a finite number (NaN); "
       "probabilities must be finite"},
      {"negative entry",
       "[[1.5, -0.5]]",
       {},
       {},
       {},
       "machine \"A\", state \"s\", probability row 0: entry 1 is negative (-0.5); "
       "probabilities must be >= 0"},
      {"no age 0",
       "{1: [1]}",
       {},
       {},
       {},
       "keyed probabilities must include age key 0 (the row that applies from age 0)"},
      {"empty mapping",
       "{}",
       {},
       {},
       {},
       "keyed probabilities must include age key 0 (the row that applies from age 0)"},
      {"negative first key",
       "{-1: [1], 0: [1]}",
       {},
       {},
       {},
       "keyed probabilities must include age key 0 (the row that applies from age 0)"},
      {"equal keys",
       "{0: [1], 1: [1], 01: [1]}",
       {},
       {},
       {},
       "probability age keys must be strictly increasing, got 1 after 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The probabilities are pasted after the key on one line, so each case must write them in YAML
    // flow form.
    LoadResult r = LoadStates("      s:\n        probabilities: " + c.probabilities + "\n");
    const std::string issue = OnlyIssue(r);
    if (!c.error.empty()) {
      // Faults of a single entry put the row into the location ("state "s", probability row 0:
      // ..."), so their text does not begin with kLoc. Such cases spell out the whole message and
      // are recognised by its first word.
      EXPECT_EQ(issue, c.error.starts_with("machine") ? c.error : kLoc + c.error);
      continue;
    }
    ASSERT_EQ(issue, "");
    const model::State& s = *r.Config->GetStateMachine("A")->GetState("s");
    ExpectRows(s.Probabilities.Rows, c.rows);
    // Exact comparison is right here, unlike for the normalised rows, because authored numbers
    // pass through without arithmetic.
    EXPECT_EQ(Plain(s.Probabilities.Authored), c.authored);
    EXPECT_EQ(s.Probabilities.AgeKeys, c.keys);
  }
}

// A scenario whose rows need normalising compiles, and says so in the log.
TEST(StatesTest, NormalisingLogsTheDeviation) {
  // Created before the load, whose warnings it has to catch.
  testutil::LogCapture logs;
  LoadResult r = LoadStates("      s:\n        probabilities: [[0.3, 0.3]]\n");
  ASSERT_EQ(OnlyIssue(r), "");
  std::vector<testutil::Captured> w =
      logs.Warnings("distribution sum deviates from 1.0; will be renormalized");
  // One deviating row gives one warning, and its context is the bare state name, not the full
  // location used in errors. The sum is that of the row as authored, 0.3 + 0.3, taken before the
  // missing 0.4 is added.
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].Attr("context"), "s");
  EXPECT_EQ(w[0].Attr("sum"), "0.6");
  EXPECT_EQ(w[0].Attr("threshold"), "0.01");
}

TEST(StatesTest, StateFaults) {
  struct Case {
    const char* name;
    std::string states;
    std::string want;
  };
  // A fault inside an event carries the event's name after the state's, while an empty state name
  // is located by its machine alone. Decision words are matched with their case. The duplicate
  // event has another one between the two, so comparing neighbours would not find it.
  const Case cases[] = {
      {"terminal with an event", "      s:\n        terminal: true\n        events: [{name: e}]\n",
       "machine \"A\", state \"s\": terminal: true cannot be combined with explicit events or "
       "probabilities (it already expands to an absorbing state)"},
      {"terminal with a row", "      s:\n        terminal: true\n        probabilities: [[1]]\n",
       "machine \"A\", state \"s\": terminal: true cannot be combined with explicit events or "
       "probabilities (it already expands to an absorbing state)"},
      {"unknown decision", "      s:\n        decision: random\n",
       "machine \"A\", state \"s\": invalid decision \"random\""},
      {"decision in other case", "      s:\n        decision: First_Wins\n",
       "machine \"A\", state \"s\": invalid decision \"First_Wins\""},
      {"empty event name", "      s:\n        events: [{name: ''}]\n",
       "machine \"A\", state \"s\": event name is empty"},
      {"duplicate event name", "      s:\n        events: [{name: e}, {name: f}, {name: e}]\n",
       "machine \"A\", state \"s\": duplicate event name \"e\""},
      {"empty state name", "      '':\n        events: [{name: e}]\n",
       "machine \"A\": state name is empty"},
      {"dwell fault", "      s:\n        dwell: {dist: fixed, value: 0}\n",
       "machine \"A\", state \"s\": dwell value must be >= 1, got 0"},
      {"condition fault wrapped",
       "      s:\n        events: [{name: e, conditions: [{field: nope, operator: is, value: "
       "1}]}]\n",
       "machine \"A\", state \"s\", event \"e\": condition on field \"nope\": unsupported value "
       "type in condition for: nope"},
      {"action fault wrapped", "      s:\n        events: [{name: e, actions: [{type: jump}]}]\n",
       "machine \"A\", state \"s\", event \"e\": unknown action type \"jump\" on machine \"A\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(OnlyIssue(LoadStates(c.states)), c.want);
  }
  // One event name in two states is fine.
  EXPECT_EQ(OnlyIssue(LoadStates("      s:\n        events: [{name: e}]\n"
                                 "      t:\n        events: [{name: e}]\n")),
            "");
}

TEST(StatesTest, DecisionWords) {
  using K = model::SelectorKind;
  struct Case {
    const char* word;
    K event;
    K handler;
  };
  // Only the empty word and stochastic depend on the holder: an event then gets the selector with
  // stay for both, a handler gets first valid wins and the stayless one. The remaining words give
  // the same selector to either holder.
  const Case cases[] = {
      {"", K::kProbabilisticWithStay, K::kFirstValidWins},
      {"first_wins", K::kFirstValidWins, K::kFirstValidWins},
      {"stochastic", K::kProbabilisticWithStay, K::kStaylessProbabilistic},
      {"first_valid_wins", K::kFirstValidWins, K::kFirstValidWins},
      {"probabilistic_with_stay", K::kProbabilisticWithStay, K::kProbabilisticWithStay},
      {"stayless_probabilistic", K::kStaylessProbabilistic, K::kStaylessProbabilistic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(resolveDecision(c.word, "event"), c.event);
    EXPECT_EQ(resolveDecision(c.word, "handler"), c.handler);
  }
  Result<K> bad = resolveDecision("first", "handler");
  ASSERT_FALSE(bad);
  // The message holds the word but neither holder nor location; for a state, the machine and state
  // name are put in front of it, as StateFaults shows.
  EXPECT_EQ(bad.error().Message(), "invalid decision \"first\"");
}

// A parameter left out stays an empty optional, which differs from a given zero: an exponential
// dwell without max converts, one with max 0 is refused.
authoring::RawDwell Dw(std::string dist, std::optional<int64_t> value = {},
                       std::optional<int64_t> min = {}, std::optional<int64_t> max = {},
                       std::optional<double> mean = {}, std::optional<double> sd = {}) {
  authoring::RawDwell d;
  d.Dist = std::move(dist);
  d.Value = value;
  d.Min = min;
  d.Max = max;
  d.Mean = mean;
  d.StdDev = sd;
  return d;
}

// Sets every field, so the ones a distribution does not use are expected to be 0 and a stray value
// in them fails the case.
model::DwellSpec Spec(model::DwellKind kind, int64_t value, int64_t min, int64_t max, double mean,
                      double sd) {
  model::DwellSpec d;
  d.Kind = kind;
  d.Value = value;
  d.Min = min;
  d.Max = max;
  d.Mean = mean;
  d.Std = sd;
  return d;
}

TEST(DwellTest, Forms) {
  struct Case {
    const char* name;
    authoring::RawDwell in;
    std::string error;  // after "L: "; empty when the dwell converts
    model::DwellSpec want;
  };
  // NaN fails every ordered comparison, so as a stddev or an exponential mean it is reported by
  // the range rule (>= 0 or > 0). Infinity passes those rules and is caught by the finite check. A
  // normal mean has no range rule, so both get the finite message.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  using K = model::DwellKind;
  // A normal dwell without bounds gets Min 1 and Max 0. An authored max of 0 is refused, so Max 0
  // in a converted normal or exponential spec means that no upper bound was given. The "listed
  // order" case lacks value and has both max and stddev: the message names max, so keys that do
  // not belong are refused before missing ones are noticed.
  const Case cases[] = {
      {"fixed", Dw("fixed", 3), "", Spec(K::kFixed, 3, 0, 0, 0, 0)},
      {"fixed without value", Dw("fixed"), "dwell dist \"fixed\" requires value", {}},
      {"fixed zero", Dw("fixed", 0), "dwell value must be >= 1, got 0", {}},
      {"fixed with min", Dw("fixed", 3, 1), "dwell dist \"fixed\" does not take \"min\"", {}},
      {"fixed refuses in listed order",
       Dw("fixed", {}, {}, 1, {}, 1),
       "dwell dist \"fixed\" does not take \"max\"",
       {}},
      {"uniform", Dw("uniform", {}, 2, 5), "", Spec(K::kUniform, 0, 2, 5, 0, 0)},
      {"uniform equal bounds", Dw("uniform", {}, 4, 4), "", Spec(K::kUniform, 0, 4, 4, 0, 0)},
      {"uniform without max",
       Dw("uniform", {}, 2),
       "dwell dist \"uniform\" requires min and max",
       {}},
      {"uniform reversed",
       Dw("uniform", {}, 2, 1),
       "dwell uniform requires 1 <= min <= max, got min=2 max=1",
       {}},
      {"uniform from 0",
       Dw("uniform", {}, 0, 4),
       "dwell uniform requires 1 <= min <= max, got min=0 max=4",
       {}},
      {"uniform with mean",
       Dw("uniform", {}, 1, 2, 0),
       "dwell dist \"uniform\" does not take \"mean\"",
       {}},
      {"normal defaults", Dw("normal", {}, {}, {}, 5, 0), "", Spec(K::kNormal, 0, 1, 0, 5, 0)},
      {"normal bounds", Dw("normal", {}, 2, 9, 5, 1.5), "", Spec(K::kNormal, 0, 2, 9, 5, 1.5)},
      {"normal max 0",
       Dw("normal", {}, {}, 0, 5, 0),
       "dwell max must be >= min, got min=1 max=0",
       {}},
      {"normal min 0", Dw("normal", {}, 0, {}, 5, 0), "dwell min must be >= 1, got 0", {}},
      {"normal negative stddev",
       Dw("normal", {}, {}, {}, 5, -1),
       "dwell stddev must be >= 0, got -1",
       {}},
      {"normal without stddev",
       Dw("normal", {}, {}, {}, 5),
       "dwell dist \"normal\" requires mean and stddev",
       {}},
      {"normal with value",
       Dw("normal", 1, {}, {}, 5, 1),
       "dwell dist \"normal\" does not take \"value\"",
       {}},
      {"normal NaN mean",
       Dw("normal", {}, {}, {}, nan, 1),
       "dwell mean must be a finite number, got NaN",
       {}},
      {"normal infinite mean",
       Dw("normal", {}, {}, {}, inf, 1),
       "dwell mean must be a finite number, got +Inf",
       {}},
      {"normal NaN stddev",
       Dw("normal", {}, {}, {}, 1, nan),
       "dwell stddev must be >= 0, got NaN",
       {}},
      {"normal infinite stddev",
       Dw("normal", {}, {}, {}, 1, inf),
       "dwell stddev must be a finite number, got +Inf",
       {}},
      {"exponential", Dw("exponential", {}, {}, 7, 2.5), "",
       Spec(K::kExponential, 0, 0, 7, 2.5, 0)},
      {"exponential mean 0",
       Dw("exponential", {}, {}, {}, 0),
       "dwell dist \"exponential\" requires mean > 0",
       {}},
      {"exponential without mean",
       Dw("exponential"),
       "dwell dist \"exponential\" requires mean > 0",
       {}},
      {"exponential NaN mean",
       Dw("exponential", {}, {}, {}, nan),
       "dwell dist \"exponential\" requires mean > 0",
       {}},
      {"exponential infinite mean",
       Dw("exponential", {}, {}, {}, inf),
       "dwell mean must be a finite number, got +Inf",
       {}},
      {"exponential max 0", Dw("exponential", {}, {}, 0, 2), "dwell max must be >= 1, got 0", {}},
      {"exponential with min",
       Dw("exponential", {}, 1, {}, 2),
       "dwell dist \"exponential\" does not take \"min\"",
       {}},
      {"forever", Dw("forever"), "", Spec(K::kForever, 0, 0, 0, 0, 0)},
      {"forever with value",
       Dw("forever", 1),
       "dwell dist \"forever\" does not take \"value\"",
       {}},
      {"unknown",
       Dw("Fixed", 1),
       "unknown dwell dist \"Fixed\" (valid: fixed, uniform, normal, exponential, forever)",
       {}},
      {"empty dist",
       Dw(""),
       "unknown dwell dist \"\" (valid: fixed, uniform, normal, exponential, forever)",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<model::DwellSpec> got = convertDwell(c.in, "L");
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message(), "L: " + c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->Kind, c.want.Kind);
    EXPECT_EQ(got->Value, c.want.Value);
    EXPECT_EQ(got->Min, c.want.Min);
    EXPECT_EQ(got->Max, c.want.Max);
    // Exact equality holds for the doubles because mean and deviation are carried over unchanged.
    EXPECT_EQ(got->Mean, c.want.Mean);
    EXPECT_EQ(got->Std, c.want.Std);
  }
}

// The dwell of a state arrives through YAML: a key with a zero value still counts as given.
TEST(DwellTest, ThroughTheState) {
  EXPECT_EQ(OnlyIssue(LoadStates("      s:\n        dwell: {dist: forever, max: 0}\n")),
            "machine \"A\", state \"s\": dwell dist \"forever\" does not take \"max\"");
  EXPECT_EQ(
      OnlyIssue(LoadStates("      s:\n        dwell: {dist: normal, mean: .inf, stddev: 1}\n")),
      "machine \"A\", state \"s\": dwell mean must be a finite number, got +Inf");
  // A dwell key with nothing after it is a YAML null and counts as no dwell at all: no issue and
  // no spec.
  LoadResult r = LoadStates("      s:\n        dwell:\n");
  ASSERT_EQ(OnlyIssue(r), "");
  EXPECT_EQ(r.Config->GetStateMachine("A")->GetState("s")->Dwell, nullptr);
}

}  // namespace
}  // namespace fen::load
