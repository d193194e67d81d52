// The generated scenario the compile benchmarks share.
#pragma once

#include <string>

#include "platform/text/text.h"

namespace fen::bench {

// Every block of the scenario language: metadata, timing, the scheduling regime, taxonomies,
// an inline catalog, an asset album and a policy table; then pairs of entity types, added
// until the text has at least min_lines lines and min_pairs pairs. Each pair is a type of a
// few states (fields of every kind, dwell, guarded events, actions that update, transition,
// wake, send messages with typed payloads, update through a reference, create children
// bound to one another, walk and fold a collection; handlers with conditions, probability
// rows) and a passive child type whose states take their rows from the policy table and
// handle a message per state.
inline std::string GenerateScenario(int min_lines, int min_pairs = 0) {
  // The blocks below refer to these names, so renaming one here means renaming it there: each
  // machine's catalog and families read goods, its pic reads pics, and each child's c0 takes its
  // rows from pace. The policies are keyed low and high, the same values the tier taxonomy hands
  // out. state_machines has to stay the last key, because the loop appends its entries directly
  // below it, indented by two spaces.
  std::string out =
      "type: fenwold_scenario\n"
      "name: bench\n"
      "default_turns: 50\n"
      "metadata:\n"
      "  display_name: Generated scenario\n"
      "  tags: [bench, generated]\n"
      "timing:\n"
      "  turn_duration: 1h\n"
      "  start_time: \"2024-03-01T00:00:00Z\"\n"
      "scheduling: {clock: event, work: frame, update: sync, order: fixed, wake_queue: heap}\n"
      "taxonomy:\n"
      "  tier:\n"
      "    distribution: {low: 0.6, high: 0.4}\n"
      "catalog:\n"
      "  goods:\n"
      "    - {sku: G1, name: Widget, price: 2.5}\n"
      "    - {sku: G2, name: Gadget, price: 4}\n"
      "assets:\n"
      "  pics: {format: png, width: 64, height: 64, count: 10}\n"
      "policy_tables:\n"
      "  pace:\n"
      "    policies:\n"
      "      low: [[0.5, 0.5]]\n"
      "      high: {0: [0.2, 0.8], 5: [0.6, 0.4]}\n"
      "state_machines:\n";
  // Counts newlines, so every line of text must end in one to be counted. The header contributes
  // 25.
  int lines = 0;
  for (char c : out) lines += c == '\n';
  // Both minimums must be met before the loop stops, and they are tested only between pairs, so
  // the text overshoots rather than ending inside a block. With min_lines 10000 and min_pairs 0,
  // 31 pairs give 25 + 31 * 321 = 9976 lines, so a 32nd is added and the result has 10297. With
  // both at 0 no pair is added and state_machines stays empty. Nothing here is random: equal
  // arguments give equal text.
  for (int m = 0; lines < min_lines || m < min_pairs; ++m) {
    // The three numbers are all m: the machine's own name, a peer of the machine's own type, and
    // the child type of the same pair. No pair refers to another, so any number of them is
    // complete in itself. The nudge handler reads the payload key amount, which the emit_message
    // action in the states below has to supply. The text ends with the states key so that the loop
    // can append the states under it.
    std::string block = fen::Sprintf(
        "  Machine%d:\n"
        "    init_state: s0\n"
        "    spawn: {seed: 5}\n"
        "    reference:\n"
        "      - {name: peer, entity: Machine%d}\n"
        "    collections:\n"
        "      - {name: kids, entity: Child%d}\n"
        "    fields:\n"
        "      taxonomy:\n"
        "        - name: tier\n"
        "      catalog:\n"
        "        - {name: good, func: random, source: goods}\n"
        "      families:\n"
        "        - {name: stock, family: goods, init: 0}\n"
        "      counters:\n"
        "        - name: visits\n"
        "          init: 0\n"
        "        - name: kid_total\n"
        "      timestamp:\n"
        "        - {name: born, on: create}\n"
        "      measures:\n"
        "        - name: spend\n"
        "          init: 0.5\n"
        "      dimensions:\n"
        "        - name: mood\n"
        "          init: calm\n"
        "        - name: pic\n"
        "          func: asset\n"
        "          album: pics\n"
        "    messages_accepted:\n"
        "      - message: nudge\n"
        "        handlers:\n"
        "          - name: count\n"
        "            actions:\n"
        "              - type: update\n"
        "                field: visits\n"
        "                value_from_payload: amount\n"
        "    states:\n",
        m, m, m);
    // The bound 4 is also the modulus in the transition below; changing one without the other
    // would leave states unreached or name a state that does not exist.
    for (int s = 0; s < 4; ++s) {
      // The arguments fill the %d places strictly in order: state name, description (state,
      // machine), the visits threshold, the next state, and the child type twice. For s = 3 that
      // gives a threshold of 3 and a transition back to s0, so the states form a ring. The
      // threshold rises with s, and linger is what raises visits, by 1 on the entity and on its
      // peer. The probability row has three columns, one for staying and one for each of the two
      // events, so adding an event needs another column. The child bound as first must be created
      // before the one whose sibling names it.
      block += fen::Sprintf(
          "      s%d:\n"
          "        description: state %d of machine %d\n"
          "        decision: probabilistic_with_stay\n"
          "        dwell: {dist: normal, mean: 3, stddev: 1, max: 9}\n"
          "        probabilities:\n"
          "          - [0.5, 0.3, 0.2]\n"
          "        events:\n"
          "          - name: advance\n"
          "            conditions:\n"
          "              - field: visits\n"
          "                operator: atLeast\n"
          "                value: %d\n"
          "              - field: tier\n"
          "                operator: is\n"
          "                value: high\n"
          "              - field: mood\n"
          "                operator: is_not\n"
          "                value: angry\n"
          "            actions:\n"
          "              - type: transition\n"
          "                state: s%d\n"
          "              - type: update\n"
          "                field: spend\n"
          "                value: {distribution: uniform, min: 0.5, max: 2}\n"
          "              - type: emit_message\n"
          "                target: peer\n"
          "                message: nudge\n"
          "                payload:\n"
          "                  amount: 1\n"
          "                  from: self.visits\n"
          "                  grade: {taxonomy: tier, value: low}\n"
          "          - name: linger\n"
          "            actions:\n"
          "              - type: update\n"
          "                field: visits\n"
          "                operator: add\n"
          "                value: 1\n"
          "              - type: set_next_wake\n"
          "                dwell: {dist: uniform, min: 1, max: 4}\n"
          "              - type: update_reference\n"
          "                target: peer\n"
          "                field: visits\n"
          "                operator: add\n"
          "                value: 1\n"
          "              - type: new_entity\n"
          "                entity: Child%d\n"
          "                state: c0\n"
          "                bind: first\n"
          "                references: {owner: self}\n"
          "              - type: new_entity\n"
          "                entity: Child%d\n"
          "                state: c0\n"
          "                references:\n"
          "                  owner: self\n"
          "                  sibling: {bound: first}\n"
          "              - type: for_each\n"
          "                collection: kids\n"
          "                message: ping\n"
          "              - type: aggregate\n"
          "                collection: kids\n"
          "                operator: sum\n"
          "                field: kid_total\n"
          "                child_field: size\n",
          s, s, m, s, (s + 1) % 4, m, m);
    }
    // Appended after all four states, since its two-space indentation closes the machine's
    // mapping. The child declares what the machine's actions use: the owner and sibling
    // references, state c0, the ping message and the size field that aggregate sums. The rows of
    // pace have two columns, one more than c0 has events. Size starts at 1 and grow adds 1, so a
    // ping moves the child to c1 only after grow has run twice.
    block += fen::Sprintf(
        "  Child%d:\n"
        "    passive: true\n"
        "    init_state: c0\n"
        "    reference:\n"
        "      - {name: owner, entity: Machine%d}\n"
        "      - {name: sibling, entity: Child%d}\n"
        "    fields:\n"
        "      taxonomy:\n"
        "        - name: tier\n"
        "          func: inherit\n"
        "      counters:\n"
        "        - name: size\n"
        "          init: 1\n"
        "    states:\n"
        "      c0:\n"
        "        policy_table: pace\n"
        "        policy_field: tier\n"
        "        events:\n"
        "          - name: grow\n"
        "            actions:\n"
        "              - {type: update, field: size, operator: add, value: 1}\n"
        "        messages_accepted:\n"
        "          - message: ping\n"
        "            handlers:\n"
        "              - name: finish\n"
        "                conditions:\n"
        "                  - {field: size, operator: atLeast, value: 3}\n"
        "                actions:\n"
        "                  - {type: transition, state: c1}\n"
        "      c1:\n"
        "        terminal: true\n",
        m, m, m);
    // Only the new block is scanned, so counting stays linear in the length of the text. Each pair
    // adds 38 + 4 * 63 + 31 = 321 lines.
    for (char c : block) lines += c == '\n';
    out += block;
  }
  return out;
}

// The benchmark scenario: 10,000 lines.
inline constexpr int kScenarioLines = 10000;

}  // namespace fen::bench
