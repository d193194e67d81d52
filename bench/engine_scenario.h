// The generated scenario of the engine benchmark: G independent groups (one partition each).
// A group's Boss and Worker entities come from generated seed files (WriteEngineSeedFiles),
// worker i pointing at boss i; each boss creates, in its first turn, one passive Kid that
// points back at it and joins its collection; from then on the population stays steady.
// Workers walk four states by probability rows, with conditions on an integer, a float and a
// dimension field, updates, transitions and messages to their boss; bosses handle them
// (first_valid_wins with payload conditions, and stayless_probabilistic) and now and then
// tell all their kids through for_each.
#pragma once

#include <fstream>
#include <string>

#include "platform/text/text.h"

namespace fen::bench {

inline std::string GenerateEngineScenario(int groups, long long bossesPerGroup) {
  std::string out =
      "type: fenwold_scenario\n"
      "name: engine_bench\n"
      "scheduling: {clock: tick, work: turn, update: async, order: random}\n"
      "state_machines:\n";
  for (int g = 0; g < groups; ++g) {
    out +=
        fen::Sprintf(R"(  Boss%d:
    init_state: w0
    load_file: boss%d.csv
    spawn: {seed: %d}
    collections: [{name: kids, entity: Kid%d}]
    fields:
      counters: [{name: got}]
    states:
      w0:
        decision: first_valid_wins
        events:
          - name: grow
            actions:
              - {type: new_entity, entity: Kid%d, references: {parent: self}}
              - {type: transition, state: w1}
      w1:
        events:
          - {name: ping, actions: [{type: for_each, collection: kids, message: tick%d}]}
        probabilities: [[0.9, 0.1]]
    messages_accepted:
      - message: work%d
        decision: first_valid_wins
        handlers:
          - name: big
            conditions: [{value_from_payload: v, operator: atLeast, value: 10}]
            actions: [{type: update, field: got, value: 2}]
          - {name: small, actions: [{type: update, field: got, value: 1}]}
      - message: report%d
        decision: stayless_probabilistic
        handlers:
          - name: r1
            conditions: [{field: got, operator: atLeast, value: 0}]
            actions: [{type: update, field: got, value: 1}]
          - {name: r2, actions: [{type: update, field: got, value: 3}]}
        probabilities: [[0.5, 0.5]]
  Worker%d:
    init_state: q0
    load_file: worker%d.csv
    spawn: {seed: %d}
    reference: [{name: boss, entity: Boss%d}]
    fields:
      counters: [{name: c}]
      measures: [{name: x}]
      dimensions: [{name: d}]
    states:
      q0:
        events:
          - name: a
            conditions: [{field: c, operator: atMost, value: 1000000000}]
            actions: [{type: update, field: c, value: 1}, {type: transition, state: q1}]
          - name: b
            conditions: [{field: x, operator: atLeast, value: 0.0}]
            actions:
              - {type: update, field: x, value: 0.5}
              - {type: emit_message, target: boss, message: work%d, payload: {v: self.c}}
              - {type: transition, state: q2}
        probabilities: [[0.4, 0.3, 0.3]]
      q1:
        events:
          - name: a
            conditions: [{field: d, operator: is_not, value: busy}]
            actions: [{type: update, field: d, operator: set, value: busy}, {type: transition, state: q2}]
          - name: b
            actions: [{type: emit_message, target: boss, message: report%d}, {type: transition, state: q3}]
        probabilities: [[0.5, 0.25, 0.25]]
      q2:
        events:
          - name: a
            conditions: [{field: c, operator: atLeast, value: 0}]
            actions: [{type: transition, state: q3}]
          - {name: b, actions: [{type: transition, state: q0}]}
        probabilities: [[0.5, 0.25, 0.25]]
      q3:
        events:
          - name: a
            actions: [{type: update, field: d, operator: set, value: idle}, {type: transition, state: q0}]
          - name: b
            actions:
              - {type: emit_message, target: boss, message: work%d, payload: {v: self.c}}
              - {type: transition, state: q1}
        probabilities: [[0.5, 0.25, 0.25]]
  Kid%d:
    init_state: k
    passive: true
    reference: [{name: parent, entity: Boss%d}]
    fields:
      counters: [{name: n}]
    states:
      k: {}
    messages_accepted:
      - message: tick%d
        handlers:
          - {name: h, actions: [{type: update, field: n, value: 1}]}
)",
                     g, g, static_cast<int>(bossesPerGroup), g, g, g, g, g,  // Boss
                     g, g, static_cast<int>(bossesPerGroup), g, g, g, g,     // Worker
                     g, g, g);                                               // Kid
  }
  return out;
}

// Writes the seed files of GenerateEngineScenario into dir: bossN.csv with the bosses and
// workerN.csv with one worker per boss, worker i referring to Boss<N>[i]. False when a file
// cannot be written.
inline bool WriteEngineSeedFiles(const std::string& dir, int groups, long long bossesPerGroup) {
  for (int g = 0; g < groups; ++g) {
    std::ofstream boss(dir + fen::Sprintf("/boss%d.csv", g));
    std::ofstream worker(dir + fen::Sprintf("/worker%d.csv", g));
    boss << "got\n";
    worker << "c,boss\n";
    const std::string ref = fen::Sprintf("Boss%d[", g);
    for (long long i = 0; i < bossesPerGroup; ++i) {
      boss << "0\n";
      worker << "0," << ref << i << "]\n";
    }
    if (!boss.flush() || !worker.flush()) return false;
  }
  return true;
}

}  // namespace fen::bench
