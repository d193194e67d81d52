// Inlay hints: static population estimates after each entity type's line and marks after
// unreachable or passive-by-default states, from a fresh compile and the static analyses.
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "core/engine/compile/compile.h"
#include "core/engine/compile/diagnostics/diagnostics.h"
#include "core/engine/compile/validate/reachability.h"
#include "core/lsp/server.h"
#include "platform/text/text.h"

namespace fen::lsp {

namespace {

// The growth prediction is made for 100 seeds over 100 turns. The seed figure is also shown for a
// type listed in SeedTypes that declares no spawn seed, so changing it alters both the displayed
// seed and the projected peak.
constexpr int64_t kHintSeeds = 100;
constexpr int64_t kHintTurns = 100;

// A float count as an integer: the largest integer from 2^63 on, 0 below 0, else rounded
// half away from zero.
int64_t RowsAsInt(double x) {
  // NaN needs its own test: it compares false with both bounds and would otherwise reach the cast,
  // where converting it to an integer is undefined.
  if (std::isnan(x) || x < 0) return 0;
  // 2^63 is exact as a double while 2^63 - 1 is not, so the bound is written as the former. A
  // value such as 1e19 stops here instead of overflowing the cast.
  if (x >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  return static_cast<int64_t>(std::round(x));
}

}  // namespace

// The largest unit that fits is chosen first, then one decimal is printed: 1500 gives 1.5k and
// 2500000 gives 2.5M. Values below 1000, negative ones included, stay plain integers.
std::string humanCount(int64_t n) {
  const double x = static_cast<double>(n);
  if (x >= 1e12) return Sprintf("%.1fT", x / 1e12);
  if (x >= 1e9) return Sprintf("%.1fB", x / 1e9);
  if (x >= 1e6) return Sprintf("%.1fM", x / 1e6);
  if (x >= 1e3) return Sprintf("%.1fk", x / 1e3);
  return Itoa(n);
}

// An empty result means there is nothing to show, and machineCountLabel then leaves the part out.
// Seed-only spawning is empty because the seed number travels separately in machineCount.
std::string spawnDescriptor(const model::StateMachine& sm) {
  if (sm.Spawn == nullptr) return "";
  switch (sm.Spawn->Strategy) {
    case model::SpawnStrategy::kMinActive:
      return Sprintf("min_active=%d", sm.Spawn->MinActive);
    case model::SpawnStrategy::kProbability:
      return Sprintf("probability=%g count=%d", sm.Spawn->Probability, sm.Spawn->Count);
    case model::SpawnStrategy::kSeedOnly:
      return "";
  }
  return "";
}

// Joins the non-empty parts in the order seed, spawn rule, peak. Seed 100, min_active=3 and a
// projection of 2500 give those three parts with the last as "peak ~2.5k"; zeros and an empty
// spawn text give an empty label, which inlayHintsFor takes as no hint.
std::string machineCountLabel(const std::string& /*machine*/, int64_t seed,
                              const std::string& spawn, int64_t projected) {
  std::string out;
  auto add = [&](const std::string& part) {
    if (!out.empty()) out += " \u00b7 ";
    out += part;
  };
  if (seed > 0) add(Sprintf("seed %d", seed));
  if (!spawn.empty()) add(spawn);
  if (projected > 0) add("peak ~" + humanCount(projected));
  return out;
}

staticResult staticCounts(std::string_view text, const std::string& dir) {
  staticResult out;
  compile::CompileResult r =
      compile::Compile(load::BytesSource{load::NewSourceBuffer(std::string(text), dir)});
  // A scenario that does not compile gives an empty result, so its hints vanish instead of
  // describing a partial config.
  if (r.Config == nullptr || r.hasErrors) return out;
  const model::Config& cfg = *r.Config;
  const diagnostics::ReportData data = diagnostics::BuildReportData(cfg);
  const diagnostics::ScalabilityPrediction prediction =
      diagnostics::BuildScalabilityPrediction(cfg, kHintSeeds, kHintTurns);
  std::map<std::string, double, std::less<>> rows;
  for (const diagnostics::MachineGrowth& g : prediction.Machines) {
    rows.emplace(g.Machine, g.ProjectedRows);
  }
  for (const auto& sm : cfg.StateMachines) {
    machineCount c;
    c.Machine = sm->Name;
    // A declared seed of 1 or more wins; otherwise membership in SeedTypes brings the assumed 100.
    if (sm->Spawn != nullptr && sm->Spawn->Seed >= 1) {
      c.Seed = sm->Spawn->Seed;
    } else {
      for (const std::string& seedType : data.SeedTypes) {
        if (seedType == sm->Name) c.Seed = kHintSeeds;
      }
    }
    c.Spawn = spawnDescriptor(*sm);
    if (auto it = rows.find(sm->Name); it != rows.end()) c.ProjectedRows = RowsAsInt(it->second);
    out.counts.push_back(std::move(c));
  }
  // Unreachable marks must come before defaulted ones, because inlayHintsFor keeps the first mark
  // it meets for a state.
  for (const validate::UnreachableState& u : validate::UnreachableStates(cfg)) {
    out.marks.push_back(stateMark{u.Machine, u.State, "unreachable"});
  }
  for (const diagnostics::DefaultedState& d : data.DefaultedStates) {
    out.marks.push_back(stateMark{d.Machine, d.State, "defaulted"});
  }
  return out;
}

// Joins two views of one scenario by name: the analyses know the figures, the symbols know the
// lines. Hints come out in symbol order, a machine's own before those of its states, and a name
// without a match gives none.
std::vector<inlayHint> inlayHintsFor(const staticResult& counts,
                                     const std::vector<editor::ScenarioSymbol>& symbols,
                                     std::string_view text, std::string_view enc) {
  std::vector<inlayHint> out;
  if (counts.counts.empty()) return out;
  // Both maps hold pointers into counts, which must therefore stay unchanged while they are in
  // use.
  std::map<std::string, const machineCount*, std::less<>> byName;
  for (const machineCount& c : counts.counts) byName.emplace(c.Machine, &c);
  std::map<std::pair<std::string, std::string>, const stateMark*> marks;
  // emplace ignores a second mark for the same key, so a state that is both unreachable and
  // defaulted shows as unreachable.
  for (const stateMark& m : counts.marks) marks.emplace(std::make_pair(m.Machine, m.State), &m);
  const Lines lines(text);
  for (const editor::ScenarioSymbol& sym : symbols) {
    if (sym.Kind != "machine") continue;
    // Symbol lines count from 1, so 0 or less gives no place to anchor a hint. The states below
    // are still examined when the machine gets no hint itself.
    if (auto it = byName.find(sym.Name); it != byName.end() && sym.Line > 0) {
      const machineCount& c = *it->second;
      std::string label = machineCountLabel(c.Machine, c.Seed, c.Spawn, c.ProjectedRows);
      if (!label.empty()) {
        out.push_back(inlayHint{endOfLinePos(lines, sym.Line, enc), std::move(label), 1,
                                "Fenwold: static population estimate (no run)", true});
      }
    }
    for (const editor::ScenarioSymbol& st : sym.Children) {
      if (st.Kind != "state" || st.Line <= 0) continue;
      auto it = marks.find(std::make_pair(sym.Name, st.Name));
      if (it == marks.end()) continue;
      const bool unreachable = it->second->Kind == "unreachable";
      out.push_back(inlayHint{
          endOfLinePos(lines, st.Line, enc), unreachable ? "unreachable" : "passive (default)", 1,
          unreachable ? "Fenwold: no transition or spawn-into-state edge reaches this state"
                      : "Fenwold: passive_on_entry was inferred by the event-clock dwell "
                        "default, not declared \u2014 a possible forgotten dwell",
          true});
    }
  }
  return out;
}

}  // namespace fen::lsp
