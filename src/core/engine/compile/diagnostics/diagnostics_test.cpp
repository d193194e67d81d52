/*
 * Compiles small YAML scenarios and compares the report and prediction texts with the exact
 * expected output, then checks the data behind them where the text rounds or hides a number. A
 * scenario string becomes a Config, the Config goes through BuildReport or
 * BuildScalabilityPrediction, and a string-backed writer collects the text. Several scenarios
 * serve more than one test, so an edit to one can shift the expected values of another. Entries of
 * Machines are read by index, which relies on the order in which the scenario declares its types.
 * The thresholds, number formats, block layout and JSON are tested on hand-made values, without a
 * scenario.
 */
#include "core/engine/compile/diagnostics/diagnostics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/engine/compile/diagnostics/diagnostics_testutil.h"

namespace fen::diagnostics {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string Report(const model::Config& cfg) {
  std::string out;
  // The writer keeps a pointer to out, so out must be declared before it and outlive it.
  StringTextWriter w(&out);
  BuildReport(cfg, w);
  return out;
}

std::string PredictionText(const ScalabilityPrediction& p) {
  std::string out;
  StringTextWriter w(&out);
  WriteScalabilityPrediction(w, p);
  return out;
}

// ---------------------------------------------------------------------------------------------
// The report.

const char kOneOrder[] =
    "state_machines:\n"
    "  Order:\n"
    "    init_state: open\n"
    "    states:\n"
    "      open: {}\n";

// A single type that nothing spawns is its own partition and a seed type. Sections that find
// nothing still print their heading with "(none)", but the spawn-policy and event-clock sections
// are absent altogether, heading included. This scenario has neither, so the exact comparison
// would catch a stray heading.
TEST(ReportTest, OneSeededType) {
  auto cfg = MustCompile(kOneOrder);
  EXPECT_EQ(Report(*cfg),
            "=== Parallelism Verdict ===\n\n"
            "Verdict: Fully parallel (1 machine(s), 1 partition(s), 1 independent)\n\n"
            "  Partition 0: [Order]\n\n"
            "=== Hazards ===\n\n"
            "No hazards — all machines can run in parallel.\n\n"
            "=== Policy Tables ===\n\n(none)\n\n"
            "=== Spawn Graph ===\n\n(none)\n\n"
            "=== Message Graph ===\n\n(none)\n\n"
            "=== Reference Connectivity ===\n\n(none)\n\n"
            "=== Unused Reference Slots ===\n\n(none)\n\n"
            "=== Collections on Never-Passivating Parents ===\n\n(none)\n\n"
            "=== Seed Types ===\n\n  Order\n\n"
            "=== Cycle Detection ===\n\nNo cycles detected.\n\n");
}

// A default Config has no partitions, so a sentence replaces the verdict line and the partition
// list while the later sections still appear. The data keeps an empty verdict and zero counts, so
// the sentence comes from the renderer and is not stored as a verdict.
TEST(ReportTest, EmptyPlanSaysNoMachinesAndKeepsTheOtherSections) {
  model::Config cfg;
  const std::string text = Report(cfg);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means that
  // the text begins with this prefix.
  EXPECT_EQ(text.rfind("=== Parallelism Verdict ===\n\nNo machines configured.\n\n"
                       "=== Hazards ===\n\n",
                       0),
            0u)
      << text;
  EXPECT_TRUE(text.ends_with("=== Cycle Detection ===\n\nNo cycles detected.\n\n")) << text;
  ReportData d = BuildReportData(cfg);
  EXPECT_EQ(d.Verdict, "");
  EXPECT_EQ(d.MachineCount, 0);
  EXPECT_EQ(d.IndependentCount, 0);
  EXPECT_THAT(d.Partitions, IsEmpty());
}

// Puts many findings into two types. Shop spawns Order twice and itself once in one event, has a
// slot that no action sets, and holds a collection although it never leaves its state. Order sets
// its shop slot through a set_reference and then ends. The probability row has one entry more than
// there are events.
const char kSpawnerAndChild[] =
    "state_machines:\n"
    "  Shop:\n"
    "    init_state: open\n"
    "    spawn:\n"
    "      seed: 5\n"
    "      min_active: 3\n"
    "    reference:\n"
    "      - {name: partner, entity: Shop}\n"
    "    collections:\n"
    "      - {name: orders, entity: Order}\n"
    "    states:\n"
    "      open:\n"
    "        events:\n"
    "          - name: wait\n"
    "          - name: sell\n"
    "            actions:\n"
    "              - type: new_entity\n"
    "                entity: Order\n"
    "                state: placed\n"
    "              - type: new_entity\n"
    "                entity: Order\n"
    "                state: placed\n"
    "              - type: new_entity\n"
    "                entity: Shop\n"
    "                state: open\n"
    "        probabilities: [[0.5, 0.25, 0.25]]\n"
    "  Order:\n"
    "    init_state: placed\n"
    "    reference:\n"
    "      - {name: shop, entity: Shop}\n"
    "    states:\n"
    "      placed:\n"
    "        events:\n"
    "          - name: find\n"
    "            actions:\n"
    "              - type: set_reference\n"
    "                reference: shop\n"
    "                entity: Shop\n"
    "              - type: transition\n"
    "                state: done\n"
    "        decision: first_valid_wins\n"
    "      done:\n"
    "        terminal: true\n";

// Self edges are dropped from the report: Shop spawns Shop, yet the spawn graph lists only Order
// and no cycle is found. The prediction does count that spawn and names "Shop -> Shop" as an
// immortal spawner. Hazards name each pair alphabetically (Order, Shop), while the partition keeps
// declaration order (Shop, Order). The set_reference on slot shop yields the reference edge and
// keeps that slot off the unused list.
TEST(ReportTest, SpawnerAndChild) {
  auto cfg = MustCompile(kSpawnerAndChild);
  EXPECT_EQ(Report(*cfg),
            "=== Parallelism Verdict ===\n\n"
            "Verdict: Fully serial (2 machine(s), 1 partition(s), 0 independent)\n\n"
            "  Partition 0: [Shop, Order]\n\n"
            "=== Hazards ===\n\n"
            "  Order <-> Shop: spawn edge\n"
            "  Order <-> Shop: reference edge\n"
            "  Order <-> Shop: scan edge\n\n"
            "=== Policy Tables ===\n\n(none)\n\n"
            "=== Spawn Graph ===\n\n  Shop spawns Order\n\n"
            "=== Message Graph ===\n\n(none)\n\n"
            "=== Reference Connectivity ===\n\n  Order references Shop\n\n"
            "=== Unused Reference Slots ===\n\n"
            "  Warning: Slot partner on Shop is declared but never set by any action\n\n"
            "=== Collections on Never-Passivating Parents ===\n\n"
            "  Warning: Collection orders on Shop, whose instances never passivate; under "
            "flushing it retains O(cumulative) child handles and a late aggregate over it is "
            "incomplete. Roll up eagerly (each child updates a parent counter before "
            "passivating) instead of retaining children in a collection.\n\n"
            "=== Seed Types ===\n\n  Shop\n\n"
            "=== Spawn Policies ===\n\n  Shop: seed=5 min_active=3\n\n"
            "=== Cycle Detection ===\n\nNo cycles detected.\n\n");
  ReportData d = BuildReportData(*cfg);
  EXPECT_THAT(d.SpawnEdges, ElementsAre("Shop spawns Order"));  // twice in the scenario, once here

  // A shop never leaves its state, so its children per lifetime are infinite (1e9 each); the
  // power sum then runs into its cap of 1e15 per entry.
  ScalabilityPrediction p = BuildScalabilityPrediction(*cfg, 100, 100);
  EXPECT_TRUE(std::isinf(p.Machines[0].Lifetime));
  // Order picks its first event with certainty and moves to a terminal state, so it lasts exactly
  // one step.
  EXPECT_EQ(p.Machines[1].Lifetime, 1);
  // One sale makes two Orders and one Shop, but an infinite lifetime puts both at the same limit
  // of 1e9, so the ratio between them is lost.
  EXPECT_EQ(p.Machines[0].Offspring,
            (std::map<std::string, double>{{"Order", 1e9}, {"Shop", 1e9}}));
  EXPECT_EQ(p.Machines[1].ProjectedRows, 8e15);  // 5 seeds + 3 kept active, times 1e15
  // The total adds both types, 8e15 + 8e15 = 1.6e16, printed as 16000.0T because T is the largest
  // unit. The range is 0.6 and 1.4 times that. Memory is 1.6e16 rows x 81 bytes = 1.296e18 bytes,
  // or about 1178705.1 TiB. The header still shows the 100 seeds passed in, although Shop's own
  // policy starts it with 5.
  EXPECT_EQ(PredictionText(p),
            "=== Scalability Prediction (no flush) ===\n\n"
            "  growth class: unbounded by construction (spectral radius moot — immortal "
            "spawners dominate)\n"
            "  immortal spawner: Shop -> Order   [unbounded by construction]\n"
            "  immortal spawner: Shop -> Shop   [unbounded by construction]\n"
            "  projected rows @ 100 turns, 100 seeds >= 16000.0T  (range 9600.0T - 22400.0T)\n"
            "  projected peak resident ~= 1178705.1 TiB  (bytes/row=81, schema-derived)\n"
            "  collection-handle growth: orders on Shop  [unbounded - see the "
            "immortal-collection warning]\n\n"
            "  VERDICT: unbounded growth - run with --flush beyond small horizons\n\n");
}

// A slot whose target does not resolve (a validation error; the Config is complete) is never
// an edge, and is unused while no set_reference names it.
TEST(ReportTest, UnresolvedSlot) {
  auto cfg = CompileAny(
      "state_machines:\n"
      "  A:\n"
      "    init_state: s\n"
      "    reference:\n"
      "      - {name: lost, entity: Nowhere}\n"
      "    states:\n"
      "      s: {}\n");
  ReportData d = BuildReportData(*cfg);
  EXPECT_THAT(d.ReferenceEdges, IsEmpty());
  EXPECT_THAT(d.UnusedSlots, ElementsAre(ReferenceSlot{"A", "lost"}));
}

// Calls SpawnPolicyLine on a hand-made type, so combinations can be tried without writing a
// scenario for each.
TEST(ReportTest, SpawnPolicyLines) {
  auto sm = std::make_shared<model::StateMachine>();
  sm->Name = "Order";
  struct Case {
    model::SpawnPolicy policy;
    const char* want;
  };
  // The policy fields are seed, strategy, minimum active, probability and count, in that order. A
  // seed of 0 is left out, and a seed-only policy without a seed leaves just the name and colon.
  // The strategy decides which other values appear, and a count of 1 is still printed. Small
  // probabilities switch to exponent form, so 0.00001 reads 1e-05.
  const Case cases[] = {
      {{5, model::SpawnStrategy::kMinActive, 3, 0, 0}, "Order: seed=5 min_active=3"},
      {{0, model::SpawnStrategy::kProbability, 0, 0.5, 2}, "Order: probability=0.5 count=2"},
      {{0, model::SpawnStrategy::kProbability, 0, 0.00001, 1}, "Order: probability=1e-05 count=1"},
      {{0, model::SpawnStrategy::kSeedOnly, 0, 0, 0}, "Order:"},
      {{7, model::SpawnStrategy::kSeedOnly, 0, 0, 0}, "Order: seed=7"},
  };
  for (const Case& c : cases) {
    sm->Spawn = std::make_shared<model::SpawnPolicy>(c.policy);
    EXPECT_EQ(SpawnPolicyLine(*sm), c.want);
  }
}

// The table declares gold before basic, so the sorted order in the report differs from the order
// here and a missing sort would show. The active state names the table and the field that selects
// a policy, and gives no probabilities of its own.
const char kPolicies[] =
    "taxonomy:\n"
    "  tier:\n"
    "    distribution: {gold: 0.5, basic: 0.5}\n"
    "policy_tables:\n"
    "  churn:\n"
    "    policies:\n"
    "      gold: [[0.9, 0.1]]\n"
    "      basic: [[0.5, 0.5]]\n"
    "state_machines:\n"
    "  Member:\n"
    "    init_state: active\n"
    "    fields:\n"
    "      taxonomy:\n"
    "        - name: tier\n"
    "    states:\n"
    "      active:\n"
    "        policy_table: churn\n"
    "        policy_field: tier\n"
    "        events:\n"
    "          - name: leave\n"
    "            actions:\n"
    "              - type: transition\n"
    "                state: gone\n"
    "      gone:\n"
    "        terminal: true\n";

TEST(ReportTest, PolicyTables) {
  auto cfg = MustCompile(kPolicies);
  EXPECT_EQ(Report(*cfg),
            "=== Parallelism Verdict ===\n\n"
            "Verdict: Fully parallel (1 machine(s), 1 partition(s), 1 independent)\n\n"
            "  Partition 0: [Member]\n\n"
            "=== Hazards ===\n\nNo hazards — all machines can run in parallel.\n\n"
            "=== Policy Tables ===\n\n"
            "  churn (2 policies: basic, gold)\n"
            "  Member.active -> table \"churn\" (selector: tier)\n\n"
            "=== Spawn Graph ===\n\n(none)\n\n"
            "=== Message Graph ===\n\n(none)\n\n"
            "=== Reference Connectivity ===\n\n(none)\n\n"
            "=== Unused Reference Slots ===\n\n(none)\n\n"
            "=== Collections on Never-Passivating Parents ===\n\n(none)\n\n"
            "=== Seed Types ===\n\n  Member\n\n"
            "=== Cycle Detection ===\n\nNo cycles detected.\n\n");
  // The bound state takes its rows from the table, so it has none of its own: its events
  // count for nothing and the member stays.
  EXPECT_EQ(PredictionText(BuildScalabilityPrediction(*cfg, 100, 100)),
            "=== Scalability Prediction (no flush) ===\n\n"
            "  spawn spectral radius r = 0.00  (bounded)\n"
            "  projected rows @ 100 turns, 100 seeds ~= 100  (range 60 - 140)\n"
            "  projected peak resident ~= 6 KiB  (bytes/row=61, schema-derived)\n\n"
            "  VERDICT: bounded - fine without --flush\n\n");
}

// Two types message each other through reference slots that no action sets. Neither spawns the
// other, so the message graph has a cycle while the spawn graph stays empty.
const char kMessageCycle[] =
    "state_machines:\n"
    "  A:\n"
    "    init_state: s\n"
    "    reference:\n"
    "      - {name: b, entity: B}\n"
    "    states:\n"
    "      s:\n"
    "        events:\n"
    "          - name: ping\n"
    "            actions:\n"
    "              - type: emit_message\n"
    "                target: b\n"
    "                message: ping\n"
    "        decision: first_valid_wins\n"
    "    messages_accepted:\n"
    "      - message: pong\n"
    "        handlers:\n"
    "          - name: got\n"
    "  B:\n"
    "    init_state: s\n"
    "    reference:\n"
    "      - {name: a, entity: A}\n"
    "    states:\n"
    "      s:\n"
    "        events:\n"
    "          - name: pong\n"
    "            actions:\n"
    "              - type: emit_message\n"
    "                target: a\n"
    "                message: pong\n"
    "        decision: first_valid_wins\n"
    "    messages_accepted:\n"
    "      - message: ping\n"
    "        handlers:\n"
    "          - name: got\n";

// A message edge follows the slot's declared target, so it exists even though the slot is never
// set. The reference section needs a slot that is set, so it prints "(none)" and both slots are
// reported as unused. The hazards still list a reference edge for the pair. The loop is printed
// once, starting from A and closed by repeating A, and not a second time starting from B.
TEST(ReportTest, MessageCyclesOnly) {
  auto cfg = MustCompile(kMessageCycle);
  EXPECT_EQ(Report(*cfg),
            "=== Parallelism Verdict ===\n\n"
            "Verdict: Fully serial (2 machine(s), 1 partition(s), 0 independent)\n\n"
            "  Partition 0: [A, B]\n\n"
            "=== Hazards ===\n\n"
            "  A <-> B: reference edge\n"
            "  A <-> B: message edge\n\n"
            "=== Policy Tables ===\n\n(none)\n\n"
            "=== Spawn Graph ===\n\n(none)\n\n"
            "=== Message Graph ===\n\n  A messages B\n  B messages A\n\n"
            "=== Reference Connectivity ===\n\n(none)\n\n"
            "=== Unused Reference Slots ===\n\n"
            "  Warning: Slot b on A is declared but never set by any action\n"
            "  Warning: Slot a on B is declared but never set by any action\n\n"
            "=== Collections on Never-Passivating Parents ===\n\n(none)\n\n"
            "=== Seed Types ===\n\n  A\n  B\n\n"
            "=== Cycle Detection ===\n\n"
            "Warning message cycles:\n  A -> B -> A\n\n");
}

// Only the open state declares a dwell. The waiting state has none, so under the event clock it
// takes the default and is entered passive.
const char kEventClock[] =
    "scheduling: {clock: event, work: event}\n"
    "state_machines:\n"
    "  Ticket:\n"
    "    init_state: open\n"
    "    states:\n"
    "      open:\n"
    "        dwell: {dist: fixed, value: 2}\n"
    "        decision: first_valid_wins\n"
    "        events:\n"
    "          - name: close\n"
    "            actions:\n"
    "              - type: transition\n"
    "                state: waiting\n"
    "      waiting: {}\n";

// Only the state without a dwell is listed, and the section appears just before cycle detection.
// At 53 bytes a row, 100 tickets take 5300 bytes, which is 5.2 KiB.
TEST(ReportTest, EventClockDefaults) {
  auto cfg = MustCompile(kEventClock);
  EXPECT_EQ(Report(*cfg),
            "=== Parallelism Verdict ===\n\n"
            "Verdict: Fully parallel (1 machine(s), 1 partition(s), 1 independent)\n\n"
            "  Partition 0: [Ticket]\n\n"
            "=== Hazards ===\n\nNo hazards — all machines can run in parallel.\n\n"
            "=== Policy Tables ===\n\n(none)\n\n"
            "=== Spawn Graph ===\n\n(none)\n\n"
            "=== Message Graph ===\n\n(none)\n\n"
            "=== Reference Connectivity ===\n\n(none)\n\n"
            "=== Unused Reference Slots ===\n\n(none)\n\n"
            "=== Collections on Never-Passivating Parents ===\n\n(none)\n\n"
            "=== Seed Types ===\n\n  Ticket\n\n"
            "=== Event-Clock Defaulted States (D7) ===\n\n"
            "These states declare no dwell under clock: event, so they defaulted to\n"
            "passive_on_entry: true (entities entering them retire). If a state should\n"
            "stay active, declare a dwell: (dwell: forever for message-wait states).\n\n"
            "  - Ticket.waiting\n\n"
            "=== Cycle Detection ===\n\nNo cycles detected.\n\n");
  // Entering the defaulted state retires the ticket after one step.
  ScalabilityPrediction p = BuildScalabilityPrediction(*cfg, 100, 100);
  // The lifetime counts steps, not clock time: the fixed dwell of 2 does not lengthen it.
  EXPECT_EQ(p.Machines[0].Lifetime, 1);
  // The defaulted passive-on-entry flag counts as a way to passivate, so the type is not immortal
  // although no action in it says passivate.
  EXPECT_FALSE(p.Machines[0].Immortal);
  EXPECT_EQ(PredictionText(p),
            "=== Scalability Prediction (no flush) ===\n\n"
            "  spawn spectral radius r = 0.00  (bounded)\n"
            "  projected rows @ 100 turns, 100 seeds ~= 100  (range 60 - 140)\n"
            "  projected peak resident ~= 5.2 KiB  (bytes/row=53, schema-derived)\n\n"
            "  VERDICT: bounded - fine without --flush\n\n");
}

// A failed write must not stop the report. The byte total shows that every piece was still
// offered, and the number of attempts shows that the text went out in many pieces. Without the
// second check, one single large write would pass too.
TEST(ReportTest, FailingWriterGetsEveryLine) {
  auto cfg = MustCompile(kSpawnerAndChild);
  std::string whole = Report(*cfg);
  FailingWriter w;
  BuildReport(*cfg, w);
  EXPECT_EQ(w.bytes, whole.size());
  EXPECT_GT(w.attempts, 20);
}

// ---------------------------------------------------------------------------------------------
// The prediction.

TEST(PredictionTest, EmptyConfig) {
  // With no types there are no rows to average over. The row size must come out as a plain 0,
  // since a 0 / 0 would give NaN, which compares unequal to 0 and fails here.
  model::Config cfg;
  ScalabilityPrediction p = BuildScalabilityPrediction(cfg, 100, 100);
  EXPECT_EQ(p.Radius, 0);
  EXPECT_EQ(p.Class, GrowthClass::kBounded);
  EXPECT_THAT(p.Machines, IsEmpty());
  EXPECT_EQ(p.ProjectedRows, 0);
  EXPECT_EQ(p.BytesPerRow, 0);
  EXPECT_EQ(p.PeakResidentBytes, 0);
}

// One type whose single state carries the given event block.
std::string OneType(const std::string& states, const std::string& extra = "") {
  // The extra text lands between init_state and states, so it must be whole lines indented by four
  // spaces. The states text is indented by six and must end in a newline, because callers append
  // further types straight after it.
  return "state_machines:\n"
         "  A:\n"
         "    init_state: s\n" +
         extra + "    states:\n" + states;
}

// Reads the first entry of Machines only, which is A. The type B is appended after it, so it never
// takes that place.
TEST(PredictionTest, LifetimesAndOffspring) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::string text;
    double lifetime;
    double offspringB;  // -1: no offspring entry
  };
  // A spawn target that is terminal from the start and spawns nothing, so the offspring measured
  // for A comes from A alone.
  const std::string b_type =
      "  B:\n"
      "    init_state: s\n"
      "    states:\n"
      "      s:\n"
      "        terminal: true\n";
  // In the half-probability case A leaves with probability 0.5 a step, so it lasts 1 / 0.5 = 2
  // steps, and firing half the time with one child each gives 2 x 0.5 = 1 child. A type that never
  // leaves has an infinite lifetime, and its child count is held at 1e9. Under first_valid_wins
  // the first event counts as certain even with a condition, so the second event's spawn adds no
  // offspring entry at all.
  const Case cases[] = {
      {"passivate with probability 1",
       OneType("      s:\n"
               "        decision: first_valid_wins\n"
               "        events:\n"
               "          - name: go\n"
               "            actions:\n"
               "              - type: passivate\n"),
       1, -1},
      {"initial state without events", OneType("      s: {}\n"), inf, -1},
      {"spawns and never leaves",
       OneType("      s:\n"
               "        decision: first_valid_wins\n"
               "        events:\n"
               "          - name: make\n"
               "            actions:\n"
               "              - type: new_entity\n"
               "                entity: B\n"
               "                state: s\n") +
           b_type,
       inf, 1e9},
      {"stay row of one half: two steps",
       OneType("      s:\n"
               "        events:\n"
               "          - name: go\n"
               "            actions:\n"
               "              - type: new_entity\n"
               "                entity: B\n"
               "                state: s\n"
               "              - type: transition\n"
               "                state: t\n"
               "        probabilities: [[0.5, 0.5]]\n"
               "      t:\n"
               "        terminal: true\n") +
           b_type,
       2, 1},
      {"first valid wins counts the first event only, conditions or not",
       OneType("      s:\n"
               "        decision: first_valid_wins\n"
               "        events:\n"
               "          - name: first\n"
               "            conditions:\n"
               "              - {field: n, operator: atLeast, value: 1}\n"
               "            actions:\n"
               "              - type: transition\n"
               "                state: t\n"
               "          - name: second\n"
               "            actions:\n"
               "              - type: new_entity\n"
               "                entity: B\n"
               "                state: s\n"
               "      t:\n"
               "        terminal: true\n",
               "    fields:\n"
               "      counters:\n"
               "        - name: n\n") +
           b_type,
       1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = MustCompile(c.text);
    ScalabilityPrediction p = BuildScalabilityPrediction(*cfg, 100, 100);
    // The checks below index the first entry, so an empty list must end the test here and not read
    // out of bounds.
    ASSERT_GE(p.Machines.size(), 1u);
    EXPECT_EQ(p.Machines[0].Lifetime, c.lifetime);
    // The negative marker means that the map has no entry, which is not the same as an entry of 0:
    // types with no expected children are left out of it.
    if (c.offspringB < 0) {
      EXPECT_THAT(p.Machines[0].Offspring, IsEmpty());
    } else {
      EXPECT_EQ(p.Machines[0].Offspring.at("B"), c.offspringB);
    }
  }
}

// The only event of A spawns B and does not move A to another state, so A never leaves whatever
// the probabilities are. The condition on that event is there to set the condition-gated flag. B
// is terminal and spawns nothing.
std::string ImmortalSpawnerText() {
  return OneType(
             "      s:\n"
             "        events:\n"
             "          - name: make\n"
             "            conditions:\n"
             "              - {field: n, operator: atLeast, value: 0}\n"
             "            actions:\n"
             "              - type: new_entity\n"
             "                entity: B\n"
             "                state: s\n"
             "        probabilities: [[0.9, 0.1]]\n",
             "    fields:\n"
             "      counters:\n"
             "        - name: n\n") +
         "  B:\n"
         "    init_state: s\n"
         "    states:\n"
         "      s:\n"
         "        terminal: true\n";
}

// Uses a seed count large enough to pass the row limit. The infinite lifetime must not leak into
// the row or memory figures, where it would print as infinity or turn into NaN.
TEST(PredictionTest, RowsAreCappedAndStayFinite) {
  auto cfg = MustCompile(ImmortalSpawnerText());
  // 1e9 children per A times 1e10 seeds: 1e19 B rows, capped.
  ScalabilityPrediction p = BuildScalabilityPrediction(*cfg, 10'000'000'000, 100);
  EXPECT_EQ(p.Machines[1].ProjectedRows, 1e18);
  EXPECT_EQ(p.ProjectedRows, 1e18);
  // The limit applies to the projected rows, not to the range around them, so the upper end goes
  // past 1e18.
  EXPECT_EQ(p.High, 1.4e18);
  EXPECT_TRUE(std::isinf(p.Machines[0].Lifetime));
  EXPECT_EQ(p.Machines[0].Offspring.at("B"), 1e9);
  EXPECT_TRUE(std::isfinite(p.PeakResidentBytes));
  // 1e18 divided by 1e12 is 1000000.0T, as there is no unit above T.
  EXPECT_NE(PredictionText(p).find(" >= 1000000.0T  (range 600000.0T - 1400000.0T)\n"),
            std::string::npos)
      << PredictionText(p);
}

// Follows one immortal spawner through the fields and the text. An unbounded class replaces the
// spectral radius line with the list of spawners and writes the row count with ">=" where other
// classes use "~=".
TEST(PredictionTest, ImmortalSpawnerIsUnbounded) {
  auto cfg = MustCompile(ImmortalSpawnerText());
  ScalabilityPrediction p = BuildScalabilityPrediction(*cfg, 100, 100);
  EXPECT_EQ(p.Class, GrowthClass::kUnbounded);
  EXPECT_THAT(p.ImmortalSpawners, ElementsAre("A -> B"));
  EXPECT_TRUE(p.ConditionGated);
  EXPECT_TRUE(p.Machines[0].Immortal);
  // B has no passivate action either, but its terminal state is enough to make it count as
  // passivating.
  EXPECT_FALSE(p.Machines[1].Immortal);
  // 1e9 children per A (it never leaves), 100 A seeds: 1e11 B rows, plus the seeds.
  EXPECT_EQ(p.Machines[0].ProjectedRows, 100);
  EXPECT_EQ(p.Machines[1].ProjectedRows, 1e11);
  // Whole numbers of this size are exact in a double, so the 100 seeds are not lost beside 1e11
  // and the sum can be compared for equality.
  EXPECT_EQ(p.ProjectedRows, 1e11 + 100);
  const std::string text = PredictionText(p);
  // Memory and row size are formatted from the prediction itself, so this pins the layout and
  // wording without fixing the row size of the schema. The 100 seeds vanish in the rounding to
  // 100.0B.
  EXPECT_EQ(text,
            "=== Scalability Prediction (no flush) ===\n\n"
            "  growth class: unbounded by construction (spectral radius moot — immortal "
            "spawners dominate)\n"
            "  immortal spawner: A -> B   [unbounded by construction]\n"
            "  projected rows @ 100 turns, 100 seeds >= 100.0B  (range 60.0B - 140.0B)\n" +
                Sprintf("  projected peak resident ~= %s  (bytes/row=%.0f, schema-derived)\n",
                        humanBytes(p.PeakResidentBytes), p.BytesPerRow) +
                "  note: condition-gated spawns assumed firable - treat the projection as an "
                "upper-ish bound\n\n"
                "  VERDICT: unbounded growth - run with --flush beyond small horizons\n\n");
}

// Nothing spawns here, so the rows are just the seeds: 100, with a range of 60 to 140.
TEST(PredictionTest, SeedsAndPolicySeeds) {
  auto plain = MustCompile(kOneOrder);
  ScalabilityPrediction p = BuildScalabilityPrediction(*plain, 100, 100);
  EXPECT_EQ(p.ProjectedRows, 100);
  EXPECT_EQ(p.Low, 60);
  EXPECT_EQ(p.High, 140);
  // With one type, the weighted mean row size is that type's own size.
  EXPECT_EQ(p.Machines[0].BytesPerRow, p.BytesPerRow);
  EXPECT_EQ(p.PeakResidentBytes, 100 * p.BytesPerRow);
  // Three integer system columns (ID, turn number, age) at the least.
  EXPECT_GE(p.BytesPerRow, 29 + 8 * 3);

  auto seeded = MustCompile(OneType("      s: {}\n", "    spawn:\n      seed: 7\n"));
  // A seed in the type's own spawn policy replaces the argument, so the result is 7 and not 100 or
  // 107.
  EXPECT_EQ(BuildScalabilityPrediction(*seeded, 100, 100).ProjectedRows, 7);
}

// In a ring each type is spawned by another, so picking only unspawned types as roots would leave
// nothing to start from and predict 0 rows. Each type here lives one step and makes one child of
// the other type, which gives a spectral radius of 1 and so linear growth.
TEST(PredictionTest, SpawnRingMakesEveryTypeARoot) {
  std::string text = "state_machines:\n";
  for (const char* name : {"A", "B"}) {
    // Wrapping the name in a string compares the text; comparing two char pointers with == would
    // compare addresses.
    const char* child = std::string(name) == "A" ? "B" : "A";
    // Spawn and transition sit in the same event, so each entity makes exactly one child and then
    // ends. Without the transition the types would never leave, and the class would be unbounded
    // instead of linear.
    text += Sprintf(
        "  %s:\n"
        "    init_state: s\n"
        "    states:\n"
        "      s:\n"
        "        decision: first_valid_wins\n"
        "        events:\n"
        "          - name: make\n"
        "            actions:\n"
        "              - {type: new_entity, entity: %s, state: s}\n"
        "              - {type: transition, state: t}\n"
        "      t:\n"
        "        terminal: true\n",
        name, child);
  }
  compile::CompileResult r = compile::Compile(
      load::BytesSource{load::NewSourceBuffer("type: fenwold_scenario\nname: t\n" + text, "")});
  ASSERT_NE(r.Config, nullptr);  // a spawn cycle is an error, but the Config is still analysed
  ScalabilityPrediction p = BuildScalabilityPrediction(*r.Config, 10, 100);
  // The radius comes from an iterative method, so it is compared with a tolerance.
  EXPECT_NEAR(p.Radius, 1, 1e-12);
  EXPECT_EQ(p.Class, GrowthClass::kLinear);
  // Each is a root with 10 seeds, and each generation adds 10 of the other: G = 100 / 1 + 1.
  EXPECT_EQ(p.Machines[0].ProjectedRows, 10 + 10 * 101);
}

TEST(PredictionTest, GrowthClassThresholds) {
  using diagnostics_internal::ClassifyGrowth;
  struct Case {
    double radius;
    bool immortal, policy;
    GrowthClass want;
  };
  // The values sit on both sides of each limit: 1.05 itself is still linear and only more than
  // that is geometric, while 0.95 already counts as linear. A spawn policy lifts 0.9499 from
  // bounded to linear. Immortal spawners win over any radius, shown with both 0 and 3.
  const Case cases[] = {
      {1.0500001, false, false, GrowthClass::kGeometric},
      {1.05, false, false, GrowthClass::kLinear},
      {0.95, false, false, GrowthClass::kLinear},
      {0.9499, false, false, GrowthClass::kBounded},
      {0.9499, false, true, GrowthClass::kLinear},
      {0, false, false, GrowthClass::kBounded},
      {0, true, false, GrowthClass::kUnbounded},
      {3, true, true, GrowthClass::kUnbounded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyGrowth(c.radius, c.immortal, c.policy), c.want) << c.radius;
  }
}

TEST(PredictionTest, HumanForms) {
  struct Case {
    double x;
    const char* count;
    const char* bytes;
  };
  // Counts step at 1000 and bytes at 1024, so 1000 and 1023 read "1.0k" as counts but stay plain
  // bytes. Counts keep a trailing ".0" once they have a unit, and bytes drop it. For example,
  // 1.5e9 / 2^30 = 1.397 gives "1.4 GiB". The last row goes past the largest unit of each scale,
  // where the number just keeps growing: 1125.9T and 1024 TiB.
  const Case cases[] = {
      {0, "0", "0 B"},
      {29, "29", "29 B"},
      {999, "999", "999 B"},
      {1000, "1.0k", "1000 B"},
      {1023, "1.0k", "1023 B"},
      {1024, "1.0k", "1 KiB"},
      {1536, "1.5k", "1.5 KiB"},
      {2000, "2.0k", "2 KiB"},
      {1048576, "1.0M", "1 MiB"},
      {1.5e9, "1.5B", "1.4 GiB"},
      {2e12, "2.0T", "1.8 TiB"},
      {std::pow(2.0, 50), "1125.9T", "1024 TiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(humanCount(c.x), c.count) << c.x;
    EXPECT_EQ(humanBytes(c.x), c.bytes) << c.x;
  }
}

// Fills the prediction by hand with values that do not fit together, such as a low end above the
// projected rows. The writer must print the fields as they are and not derive one from another.
TEST(PredictionTest, BlockLayout) {
  ScalabilityPrediction p;
  p.Radius = 1.234;
  p.Class = GrowthClass::kGeometric;
  p.Seeds = 100;
  p.Turns = 7;
  p.ProjectedRows = 999;
  p.Low = 1000;
  p.High = 1.5e9;
  p.BytesPerRow = 53.4;
  p.PeakResidentBytes = 1536;
  // The collection line depends on this list and not on the growth class, so it appears for a
  // geometric prediction too.
  p.ImmortalCollections = {{"Shop", "orders"}};
  EXPECT_EQ(PredictionText(p),
            "=== Scalability Prediction (no flush) ===\n\n"
            "  spawn spectral radius r = 1.23  (geometric)\n"
            "  projected rows @ 7 turns, 100 seeds ~= 999  (range 1.0k - 1.5B)\n"
            "  projected peak resident ~= 1.5 KiB  (bytes/row=53, schema-derived)\n"
            "  collection-handle growth: orders on Shop  [unbounded - see the "
            "immortal-collection warning]\n\n"
            "  VERDICT: geometric growth - run with --flush beyond small horizons\n\n");

  ScalabilityPrediction bounded;
  // The largest whole number of bytes that still prints without a unit step. The other fields keep
  // their defaults, which shows the shortest form of the block.
  bounded.PeakResidentBytes = 1023;
  EXPECT_EQ(PredictionText(bounded),
            "=== Scalability Prediction (no flush) ===\n\n"
            "  spawn spectral radius r = 0.00  (bounded)\n"
            "  projected rows @ 0 turns, 0 seeds ~= 0  (range 0 - 0)\n"
            "  projected peak resident ~= 1023 B  (bytes/row=0, schema-derived)\n\n"
            "  VERDICT: bounded - fine without --flush\n\n");
  // Only the closing verdict is checked for the linear class, since its wording differs from the
  // other classes.
  bounded.Class = GrowthClass::kLinear;
  EXPECT_TRUE(PredictionText(bounded).ends_with(
      "  VERDICT: linear growth - fits while turns x bytes/row stays inside your budget\n\n"));

  FailingWriter w;
  WriteScalabilityPrediction(w, p);
  // The full length is reached only if the writer goes on after each failed write.
  EXPECT_EQ(w.bytes, PredictionText(p).size());
}

// The values follow the order in which the struct declares its fields. The lifetime is a finite 2
// although the type is marked immortal, because JSON has no infinity and the writer fails on one.
// Whole numbers appear without a decimal point, and the exact comparison also fixes the order of
// the keys.
TEST(PredictionTest, MachineGrowthJSON) {
  MachineGrowth g{"A", 2, true, {{"B", 1.5}}, 53, 100};
  std::string out;
  json::Writer w(&out);
  WriteJSON(w, g);
  EXPECT_EQ(out,
            "{\"machine\":\"A\",\"expected_lifetime_steps\":2,\"immortal\":true,"
            "\"offspring\":{\"B\":1.5},\"bytes_per_row\":53,\"projected_rows\":100}");
}

}  // namespace
}  // namespace fen::diagnostics
