// The scalability prediction: each entity type as a Markov chain over its states gives an
// offspring matrix, whose spectral radius classes the growth and whose summed powers project
// the rows an unflushed run holds.

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/engine/compile/diagnostics/diagnostics.h"
#include "core/engine/model/relations/relations.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::diagnostics {

// Estimates how many rows and bytes a run without flushing would hold, and prints the answer as
// text. BuildScalabilityPrediction walks the state machines once; machineBranching turns each into
// an expected lifetime and expected children by type, which become one row of a parent-by-child
// matrix. That matrix feeds spectralRadius for the growth class, projectRowsByMachine for the row
// totals and weightedBytesPerRow for the average row size. Matrix rows and columns, lifetimes and
// p.Machines all share the order of cfg.StateMachines, so they must be reordered together.
// WriteScalabilityPrediction formats the finished result and estimates nothing itself.
std::string_view String(GrowthClass c) {
  switch (c) {
    case GrowthClass::kBounded:
      return "bounded";
    case GrowthClass::kLinear:
      return "linear";
    case GrowthClass::kGeometric:
      return "geometric";
    case GrowthClass::kUnbounded:
      return "unbounded";
  }
  return "unknown";
}

void WriteJSON(json::Writer& w, const MachineGrowth& g) {
  w.BeginObject();
  w.Key("machine").String(g.Machine);
  w.Key("expected_lifetime_steps").Float(g.Lifetime);
  w.Key("immortal").Bool(g.Immortal);
  // A machine with no expected children omits the "offspring" key entirely, so readers must treat
  // it as optional.
  if (!g.Offspring.empty()) {
    w.Key("offspring").BeginObject();
    for (const auto& [name, c] : g.Offspring) w.Key(name).Float(c);
    w.EndObject();
  }
  w.Key("bytes_per_row").Float(g.BytesPerRow);
  w.Key("projected_rows").Float(g.ProjectedRows);
  w.EndObject();
}

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// Ceiling for matrix powers and their sums. It keeps supercritical growth finite over hundreds of
// generations, where an infinity times zero would turn into NaN.
constexpr double kPowerCap = 1e15;
constexpr double kRowCap = 1e18;

// A dense n x n matrix, row-major.
struct Matrix {
  size_t n = 0;
  std::vector<double> a;
  explicit Matrix(size_t size) : n(size), a(size * size, 0.0) {}
  // Row i is the parent type and column j the child type throughout this code, so at(i, j) is the
  // expected number of j created by one i.
  double& at(size_t i, size_t j) { return a[i * n + j]; }
  double at(size_t i, size_t j) const { return a[i * n + j]; }
};

// Row size derived from the schema: a fixed 29 bytes plus a cost per declared slot. Two ints, one
// float, one dimension and one reference give 29 + 16 + 8 + 4 + 16 = 73. Contents of collections
// are not counted, just 24 bytes per collection slot.
double RowBytes(const model::StateMachine& sm) {
  return 29.0 + 8.0 * static_cast<double>(sm.IntCount) + 8.0 * static_cast<double>(sm.FloatCount) +
         4.0 * static_cast<double>(sm.DimensionCount) +
         16.0 * static_cast<double>(sm.ReferenceSlots.size()) +
         24.0 * static_cast<double>(sm.CollectionSlots.size());
}

// Per-state rates of one entity type. The maps are ordered, so sums come out the same on
// every run.
struct stateRates {
  // Per-step probability of leaving the state, by retiring or by moving elsewhere. It is at least
  // the sum of next; the difference is the share that retires.
  double pLeave = 0;
  std::map<int64_t, double> spawns;  // entity type -> expected creations per step
  std::map<int64_t, double> next;    // state -> per-step probability of moving there
  bool passive = false;
};

struct Branching {
  std::vector<double> offspring;  // by entity type
  // Set when an event that can create entities also has conditions. The rates ignore those
  // conditions, so the text output adds a note.
  bool gated = false;
  // Expected steps before retirement, or infinity when the chain can reach a state it has no way
  // to leave.
  double lifetime = 0;
};

// A missing or short probability row reads as zero, so the caller treats the event as one that
// does not fire.
double RowEntry(std::span<const double> row, bool has_row, size_t k) {
  if (!has_row || k >= row.size()) return 0;
  return row[k];
}

// Works in three passes: per-state rates from the events, expected visits to each state, then
// visits times dwell time for lifetime and children. A machine without states returns zero
// lifetime and no children.
Branching machineBranching(const model::Config& cfg, const model::StateMachine& sm) {
  const size_t n = cfg.StateMachines.size();
  Branching out;
  out.offspring.assign(n, 0.0);
  const size_t ns = sm.States.size();
  if (ns == 0) return out;

  std::vector<stateRates> rates(ns);
  for (size_t s = 0; s < ns; ++s) {
    const model::State* st = sm.States[s].get();
    stateRates& r = rates[s];
    // A skipped null or eventless state keeps pLeave at zero, so if it is visited and not passive
    // its dwell time comes out infinite.
    if (st == nullptr) continue;
    r.passive = st->PassiveOnEntry;
    if (r.passive || st->Events.empty()) continue;
    const bool has_row = !st->Probabilities.Rows.empty();
    std::span<const double> row;
    // When a state has several probability rows, the last one stands for the whole run.
    if (has_row) row = st->Probabilities.Rows[st->Probabilities.Rows.size() - 1];
    for (size_t k = 0; k < st->Events.size(); ++k) {
      const model::Event& ev = st->Events[k];
      double d = 0;
      switch (st->EventSelectorKind) {
        case model::SelectorKind::kFirstValidWins:
          // Conditions are assumed to hold, so the first event takes the whole step and later
          // events get zero.
          d = k == 0 ? 1.0 : 0.0;
          break;
        case model::SelectorKind::kProbabilisticWithStay:
          // Column 0 is the chance of staying, so event k reads column k + 1. With the row 0.7,
          // 0.2, 0.1 the events get 0.2 and 0.1, and the 0.7 is simply not counted as leaving.
          d = RowEntry(row, has_row, k + 1);
          break;
        case model::SelectorKind::kStaylessProbabilistic:
        case model::SelectorKind::kUnset:
          d = RowEntry(row, has_row, k);
          break;
      }
      // The negated test also drops NaN, and it runs before the gating check so that events with
      // no weight cannot set the flag.
      if (!(d > 0)) continue;
      bool spawns = false;
      bool retiring = false;
      int64_t target = -1;
      for (const model::Action& a : ev.Actions) {
        switch (a.Kind) {
          case model::ActionKind::kNewEntity:
            spawns = true;
            break;
          case model::ActionKind::kPassivate:
            retiring = true;
            break;
          case model::ActionKind::kTransition:
            if (!a.StateIdx.IsNone()) {
              target = a.StateIdx.value();
              const model::State* ts = sm.StateAt(a.StateIdx);
              // Moving into a passive state counts as retirement at once, so no visit to that
              // state needs to be modelled.
              if (ts != nullptr && ts->PassiveOnEntry) retiring = true;
            }
            break;
          case model::ActionKind::kUpdate:
          case model::ActionKind::kSetReference:
          case model::ActionKind::kEmitMessage:
          case model::ActionKind::kSetNextWake:
          case model::ActionKind::kForEach:
          case model::ActionKind::kAggregate:
          case model::ActionKind::kOther:
            break;
        }
      }
      if (!ev.Conditions.empty() && spawns) out.gated = true;
      // Retirement takes precedence over a transition in the same event. Its probability goes into
      // pLeave but not into next, which is how mass drains out of the chain below. A transition
      // back to the same state adds to neither, since the entity stays where it is.
      if (retiring) {
        r.pLeave += d;
      } else if (target >= 0 && target != static_cast<int64_t>(s)) {
        r.next[target] += d;
        r.pLeave += d;
      }
      // Added per action, so an event with probability 0.2 and two creations of the same type
      // contributes 0.4 per step. Creations count even when the event also retires its entity.
      for (const model::Action& a : ev.Actions) {
        if (a.Kind == model::ActionKind::kNewEntity && !a.EntityIdx.IsNone())
          r.spawns[a.EntityIdx.value()] += d;
      }
    }
  }

  // Expected visits.
  size_t start = 0;
  if (sm.InitState != nullptr) {
    auto it = sm.StateIndex.find(sm.InitState->Name);
    if (it != sm.StateIndex.end() && !it->second.IsNone() && it->second.pos() < ns) {
      start = it->second.pos();
    }
  }
  // p is the probability mass on each state at the current jump, q the mass after the next jump,
  // and v the accumulated expected visits.
  std::vector<double> p(ns, 0.0), q(ns, 0.0), v(ns, 0.0);
  p[start] = 1;
  // Each pass is one jump between states, not one step of time. The limit of 200 ends cycles that
  // lose no mass to retirement.
  for (int pass = 0; pass < 200; ++pass) {
    std::fill(q.begin(), q.end(), 0.0);
    double t = 0;
    for (size_t j = 0; j < ns; ++j) {
      if (!(p[j] > 1e-12)) continue;
      t += p[j];
      // Passive mass counts toward t but is neither visited nor moved on, so it is gone after this
      // pass.
      if (rates[j].passive) continue;
      v[j] += p[j];
      if (rates[j].pLeave > 1e-12) {
        for (const auto& [target, w] : rates[j].next) {
          // A target outside the states (never made by the loader) carries no mass.
          if (target < 0 || static_cast<size_t>(target) >= ns) continue;
          // Dividing by pLeave gives the chance of this target given that the entity leaves. With
          // 0.2 to move and 0.1 to retire, two thirds of the mass moves and one third disappears.
          q[static_cast<size_t>(target)] += w / rates[j].pLeave * p[j];
        }
      }
    }
    if (!(t > 1e-9)) break;
    p.swap(q);
  }

  // Lifetime and offspring.
  for (size_t j = 0; j < ns; ++j) {
    if (rates[j].passive || !(v[j] > 0)) continue;
    // A visit lasts 1 / pLeave steps on average, so one visit with pLeave 0.25 adds 4 steps. A
    // state with no way out makes both the dwell time and the lifetime infinite.
    const double steps = rates[j].pLeave > 1e-12 ? v[j] / rates[j].pLeave : kInf;
    out.lifetime += steps;
    for (const auto& [type, w] : rates[j].spawns) {
      if (type < 0 || static_cast<size_t>(type) >= n) continue;
      out.offspring[static_cast<size_t>(type)] += w * steps;
    }
  }
  for (double& c : out.offspring) {
    // An infinite dwell time gives infinite children; a large finite number replaces it because
    // the matrix code relies on finite entries. The lifetime itself stays infinite, and callers
    // test for that.
    if (std::isinf(c) || std::isnan(c)) c = 1e9;
  }
  return out;
}

// Power iteration: a vector of ones is repeatedly multiplied by the matrix and rescaled to length
// 1, and the length after the last product is the estimate. For a single type with 0.5 children
// the result is 0.5.
double spectralRadius(const Matrix& m) {
  if (m.n == 0) return 0;
  std::vector<double> x(m.n, 1.0), y(m.n, 0.0);
  double norm = 0;
  for (int pass = 0; pass < 100; ++pass) {
    std::fill(y.begin(), y.end(), 0.0);
    for (size_t j = 0; j < m.n; ++j) {
      const double xj = x[j];
      if (xj == 0) continue;
      const double* row = &m.a[j * m.n];
      for (size_t k = 0; k < m.n; ++k) {
        if (row[k] != 0) y[k] += xj * row[k];
      }
    }
    double sq = 0;
    for (double e : y) sq += e * e;
    norm = std::sqrt(sq);
    // The vector vanishes when spawning has no cycle. If A creates B and B creates nothing, the
    // second product is zero and so is the radius. Returning here also avoids dividing by zero.
    if (!(norm > 1e-12)) return 0;
    for (size_t k = 0; k < m.n; ++k) x[k] = y[k] / norm;
  }
  return norm;
}

// C = M + M^2 + ... + M^G, every power entry and running sum capped at 1e15. The product
// skips zero entries (all entries are finite and non-negative, so the sums are the same),
// and the two power buffers are reused across generations.
Matrix cumulativeOffspring(const Matrix& m, int64_t generations) {
  // The sum starts at the first power, so the founders themselves are not included; the caller
  // adds them. One type with 0.5 children over three generations gives 0.5 + 0.25 + 0.125 = 0.875.
  Matrix c = m;
  Matrix p = m;
  Matrix q(m.n);
  const size_t n = m.n;
  for (int64_t g = 1; g < generations; ++g) {
    std::fill(q.a.begin(), q.a.end(), 0.0);
    for (size_t j = 0; j < n; ++j) {
      const double* prow = &p.a[j * n];
      double* qrow = &q.a[j * n];
      for (size_t l = 0; l < n; ++l) {
        const double pjl = prow[l];
        if (pjl == 0) continue;
        const double* mrow = &m.a[l * n];
        for (size_t k = 0; k < n; ++k) {
          if (mrow[k] != 0) qrow[k] += pjl * mrow[k];
        }
      }
    }
    double s = 0;
    for (size_t i = 0; i < n * n; ++i) {
      q.a[i] = std::min(q.a[i], kPowerCap);
      c.a[i] = std::min(c.a[i] + q.a[i], kPowerCap);
      s += q.a[i];
    }
    // Once a power has died out, later powers would add nothing noticeable to the sum.
    if (s < 1e-12) break;
    std::swap(p.a, q.a);
  }
  return c;
}

// The integer part of a non-negative finite float below 2^63, for the generation count.
int64_t Truncate(double v) {
  if (!(v > 0)) return 0;
  return model::SaturatingInt64(std::trunc(v));
}

std::vector<double> projectRowsByMachine(const model::Config& cfg, const Matrix& m,
                                         const std::vector<double>& lifetimes, double seeds,
                                         double turns, double meanLifetime) {
  const size_t n = cfg.StateMachines.size();
  double l = meanLifetime;
  // With no usable mean lifetime, one generation is taken to last one turn.
  if (!(l > 0) || std::isinf(l)) l = 1;
  // With 100 turns and a mean lifetime of 8 this is 12 + 1 = 13 generations. The limit of 400
  // applies before the conversion and bounds the cost of the matrix products.
  const int64_t generations = Truncate(std::min(turns / l, 400.0)) + 1;
  const Matrix c = cumulativeOffspring(m, generations);

  std::vector<bool> targeted(n, false);
  for (const model::Relation& r : cfg.Plan.Relations) {
    if (!relations::SpawnEdge(r)) continue;
    auto it = cfg.StateMachineIndex.find(r.TargetEntity.view());
    if (it != cfg.StateMachineIndex.end() && !it->second.IsNone() && it->second.pos() < n) {
      targeted[it->second.pos()] = true;
    }
  }
  // If every type is the target of some spawn edge there are no natural roots. All types are then
  // seeded, as otherwise the projection would be zero.
  const bool all_targeted = std::all_of(targeted.begin(), targeted.end(), [](bool b) { return b; });

  std::vector<double> rows(n, 0.0);
  for (size_t j = 0; j < n; ++j) {
    // Types created by others get their rows through the parents' descendants, so seeding them too
    // would count them twice.
    if (targeted[j] && !all_targeted) continue;
    const model::StateMachine& sm = *cfg.StateMachines[j];
    double e = seeds;
    if (sm.Spawn != nullptr) {
      const model::SpawnPolicy& sp = *sm.Spawn;
      // A seed count in the machine's own policy replaces the run-wide seeds; zero keeps the
      // run-wide value.
      if (sp.Seed >= 1) e = static_cast<double>(sp.Seed);
      switch (sp.Strategy) {
        case model::SpawnStrategy::kSeedOnly:
          break;
        case model::SpawnStrategy::kMinActive: {
          double f = lifetimes[j];
          // With no finite lifetime the population is filled about once and needs no replacement,
          // so the added term comes to about MinActive.
          if (!(f > 0) || std::isinf(f)) f = std::max(turns, 1.0);
          // Retired entities are replaced once per lifetime. Keeping 10 active with a lifetime of
          // 20 over 100 turns adds 10 / 20 * 100 = 50 founders.
          e += static_cast<double>(sp.MinActive) / f * turns;
          break;
        }
        case model::SpawnStrategy::kProbability:
          e += static_cast<double>(sp.Count) * sp.Probability * turns;
          break;
      }
    }
    rows[j] += e;
    // Row j of the cumulative matrix scales each founder into its expected descendants of type k.
    for (size_t k = 0; k < n; ++k) rows[k] += c.at(j, k) * e;
  }
  for (double& r : rows) r = std::min(r, kRowCap);
  return rows;
}

double weightedBytesPerRow(const model::Config& cfg, const Matrix& m) {
  const size_t n = cfg.StateMachines.size();
  if (n == 0) return 0;
  // Each type starts at weight 1, so types that nobody creates still count and the total cannot be
  // zero. If A creates 3 of B, the weights are 1 and 4, and B's row size makes up four fifths of
  // the average.
  std::vector<double> w(n, 1.0);
  for (size_t j = 0; j < n; ++j) {
    for (size_t i = 0; i < n; ++i) w[i] += m.at(j, i);
  }
  double total = 0;
  for (double x : w) total += x;
  double out = 0;
  for (size_t i = 0; i < n; ++i) out += RowBytes(*cfg.StateMachines[i]) * w[i] / total;
  return out;
}

}  // namespace

namespace diagnostics_internal {
// The order matters: immortal spawners override any radius. The band from 0.95 to 1.05 is treated
// as linear, since the radius is an estimate. Below it, an active spawn policy still adds founders
// over time, so a radius of 0.4 is linear with such a policy and bounded without.
GrowthClass ClassifyGrowth(double radius, bool immortalSpawners, bool activeSpawnPolicy) {
  if (immortalSpawners) return GrowthClass::kUnbounded;
  if (radius > 1.05) return GrowthClass::kGeometric;
  if (radius >= 0.95) return GrowthClass::kLinear;
  return activeSpawnPolicy ? GrowthClass::kLinear : GrowthClass::kBounded;
}
}  // namespace diagnostics_internal

ScalabilityPrediction BuildScalabilityPrediction(const model::Config& cfg, int64_t seeds,
                                                 int64_t turns) {
  const size_t n = cfg.StateMachines.size();
  ScalabilityPrediction p;
  p.Seeds = seeds;
  p.Turns = turns;
  Matrix m(n);
  std::vector<double> lifetimes(n, 0.0);

  for (size_t i = 0; i < n; ++i) {
    const model::StateMachine& sm = *cfg.StateMachines[i];
    MachineGrowth g;
    g.Machine = sm.Name;
    g.BytesPerRow = RowBytes(sm);
    // Immortality comes from whether any action or state can passivate, message handlers included.
    // The lifetime looks at events alone, so a machine retired just by a message can have an
    // infinite lifetime and still not be immortal.
    g.Immortal = !machinePassivates(sm);
    Branching b = machineBranching(cfg, sm);
    g.Lifetime = b.lifetime;
    lifetimes[i] = b.lifetime;
    if (b.gated) p.ConditionGated = true;
    for (size_t j = 0; j < n; ++j) {
      const double c = b.offspring[j];
      if (!(c > 0)) continue;
      m.at(i, j) = c;
      g.Offspring[cfg.StateMachines[j]->Name] = c;
      if (g.Immortal) {
        p.ImmortalSpawners.push_back(Sprintf("%s -> %s", sm.Name, cfg.StateMachines[j]->Name));
      }
    }
    p.Machines.push_back(std::move(g));
  }
  // Sorted so the output does not depend on the order of machines in the config.
  std::sort(p.ImmortalSpawners.begin(), p.ImmortalSpawners.end());

  p.Radius = spectralRadius(m);
  bool active_policy = false;
  for (const auto& sm : cfg.StateMachines) {
    if (sm->Spawn != nullptr && sm->Spawn->Strategy != model::SpawnStrategy::kSeedOnly) {
      active_policy = true;
    }
  }
  p.Class =
      diagnostics_internal::ClassifyGrowth(p.Radius, !p.ImmortalSpawners.empty(), active_policy);

  double sum = 0;
  int64_t count = 0;
  // Infinite and zero lifetimes are left out, because one infinite value would make the mean
  // useless as a generation length.
  for (double l : lifetimes) {
    if (l > 0 && std::isfinite(l)) {
      sum += l;
      ++count;
    }
  }
  const double mean = count > 0 ? sum / static_cast<double>(count) : 1.0;

  const std::vector<double> rows = projectRowsByMachine(
      cfg, m, lifetimes, static_cast<double>(seeds), static_cast<double>(turns), mean);
  double total = 0;
  for (size_t i = 0; i < n; ++i) {
    p.Machines[i].ProjectedRows = rows[i];
    total += rows[i];
  }
  p.ProjectedRows = std::min(total, kRowCap);
  // The range is a fixed 40 percent either side of the estimate, not a computed confidence
  // interval.
  p.Low = 0.6 * p.ProjectedRows;
  p.High = 1.4 * p.ProjectedRows;
  p.BytesPerRow = weightedBytesPerRow(cfg, m);
  p.PeakResidentBytes = p.ProjectedRows * p.BytesPerRow;
  p.ImmortalCollections = buildImmortalCollections(cfg);
  return p;
}

// ---------------------------------------------------------------------------------------------
// The text.

std::string humanCount(double x) {
  if (x >= 1e12) return Sprintf("%.1fT", x / 1e12);
  if (x >= 1e9) return Sprintf("%.1fB", x / 1e9);
  if (x >= 1e6) return Sprintf("%.1fM", x / 1e6);
  if (x >= 1e3) return Sprintf("%.1fk", x / 1e3);
  return Sprintf("%.0f", x);
}

std::string humanBytes(double x) {
  static constexpr std::string_view kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  size_t u = 0;
  // The second test keeps the index on the last unit, so very large sizes print as many TiB.
  while (x >= 1024 && u + 1 < std::size(kUnits)) {
    x /= 1024;
    ++u;
  }
  std::string s = Sprintf("%.1f", x);
  // Whole values lose the decimal: 2048 prints as 2 KiB, while 1536 keeps it as 1.5 KiB.
  if (s.size() >= 2 && s.ends_with(".0")) s.resize(s.size() - 2);
  return s + " " + std::string(kUnits[u]);
}

void WriteScalabilityPrediction(TextWriter& w, const ScalabilityPrediction& p) {
  auto put = [&w](std::string_view text) { (void)w.Write(text); };
  const bool unbounded = p.Class == GrowthClass::kUnbounded;
  put("=== Scalability Prediction (no flush) ===\n\n");
  if (unbounded) {
    put("  growth class: unbounded by construction (spectral radius moot — immortal spawners "
        "dominate)\n");
  } else {
    put(Sprintf("  spawn spectral radius r = %.2f  (%s)\n", p.Radius, String(p.Class)));
  }
  for (const std::string& s : p.ImmortalSpawners) {
    put(Sprintf("  immortal spawner: %s   [unbounded by construction]\n", s));
  }
  // With immortal spawners the projection is shown as a lower bound instead of an approximation.
  put(Sprintf("  projected rows @ %d turns, %d seeds %s %s  (range %s - %s)\n", p.Turns, p.Seeds,
              unbounded ? ">=" : "~=", humanCount(p.ProjectedRows), humanCount(p.Low),
              humanCount(p.High)));
  put(Sprintf("  projected peak resident ~= %s  (bytes/row=%.0f, schema-derived)\n",
              humanBytes(p.PeakResidentBytes), p.BytesPerRow));
  for (const ReferenceSlot& c : p.ImmortalCollections) {
    put(
        Sprintf("  collection-handle growth: %s on %s  [unbounded - see the immortal-collection "
                "warning]\n",
                c.Slot, c.Machine));
  }
  if (p.ConditionGated) {
    put("  note: condition-gated spawns assumed firable - treat the projection as an upper-ish "
        "bound\n");
  }
  put("\n");
  switch (p.Class) {
    case GrowthClass::kLinear:
      put("  VERDICT: linear growth - fits while turns x bytes/row stays inside your budget\n");
      break;
    case GrowthClass::kBounded:
      put("  VERDICT: bounded - fine without --flush\n");
      break;
    case GrowthClass::kGeometric:
    case GrowthClass::kUnbounded:
      put(Sprintf("  VERDICT: %s growth - run with --flush beyond small horizons\n",
                  String(p.Class)));
      break;
  }
  put("\n");
}

}  // namespace fen::diagnostics
