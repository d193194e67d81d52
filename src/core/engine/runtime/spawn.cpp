// Spawn policies: entities a type creates by itself at every turn opening.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/engine/runtime/arith.h"
#include "core/engine/runtime/experiment.h"
#include "platform/random/random.h"
#include "platform/text/text.h"

namespace fen::runtime {

int64_t bernoulliSuccesses(int64_t trials, double p) {
  if (trials <= 0) {
    std::fprintf(stderr,
                 "BUG: spawn-policy gap must be positive, got %lld (advanceTurn guarantees turn > "
                 "prevTurn on both clocks)\n",
                 static_cast<long long>(trials));
    std::fflush(stderr);
    std::_Exit(2);
  }
  if (!(p > 0)) return 0;  // no draw can fall below 0 (NaN included)
  if (p >= 1) return trials;
  // The failures before each success follow the geometric law P(k) = (1-p)^k p: one draw
  // per success (plus the one that runs past the end) in place of one per trial.
  const double logq = std::log1p(-p);
  int64_t successes = 0;
  int64_t pos = 0;  // trials used so far
  for (;;) {
    const double u = random::Float64();
    const double skip = std::floor(std::log1p(-u) / logq);
    if (!(skip < static_cast<double>(trials - pos))) break;  // runs past the last trial
    pos += static_cast<int64_t>(skip) + 1;
    successes++;
    if (pos >= trials) break;
  }
  return successes;
}

Status Experiment::runSpawnPoliciesAll(partitionRuntime& p) {
  for (const spawnPolicyRef& ref : p.spawnPolicies) {
    store::Archetype* a = Store->archetype(ref.machineIdx);
    if (a == nullptr || ref.machine == nullptr || ref.policy == nullptr) continue;
    int64_t n = 0;
    switch (ref.policy->Strategy) {
      case model::SpawnStrategy::kMinActive: {
        const int64_t live = a->TotalCount() - a->PassiveCount();
        if (live < ref.policy->MinActive) n = ref.policy->MinActive - live;
        break;
      }
      case model::SpawnStrategy::kProbability:
        // One trial per turn passed; a clock held at its last turn (gap 0) runs none.
        if (p.gap > 0) {
          n = SatMul(bernoulliSuccesses(p.gap, ref.policy->Probability), ref.policy->Count);
        }
        break;
      case model::SpawnStrategy::kSeedOnly:
        break;
    }
    store::CreateOpts opts;
    opts.Pending = true;
    for (int64_t i = 0; i < n; i++) {
      auto r = Store->CreateEntity(Config.get(), *ref.machine, ref.machine->InitState.get(), opts);
      if (!r) {
        return Fail(
            Errorf("spawn policy for %q (turn %d): %w", ref.machine->Name, p.turn, r.error()));
      }
    }
  }
  return Ok();
}

}  // namespace fen::runtime
