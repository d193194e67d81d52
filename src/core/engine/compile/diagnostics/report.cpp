// The analysis report: its data (BuildReportData) and its text (BuildReport).

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/engine/compile/diagnostics/diagnostics.h"
#include "core/engine/compile/plan/plan.h"
#include "core/engine/model/relations/relations.h"
#include "platform/text/text.h"

namespace fen::diagnostics {

// Gathers static findings about the configured state machines into ReportData and prints them as
// titled text sections. BuildReport runs the halves in order: BuildReportData reads the config and
// its execution plan, then renderReport passes pieces of the result to one writer per section.
// machinePassivates and buildImmortalCollections also serve the scalability prediction, so
// changing what counts as passivating changes both outputs. Output goes through TextWriter; the
// file version flushes on every call, even for empty text, and returns a Status on a short write
// or failed flush. The section writers drop that Status, so a failed line does not stop the rest.
Status FileTextWriter::Write(std::string_view text) {
  if (!text.empty() && std::fwrite(text.data(), 1, text.size(), file_) != text.size()) {
    return Fail(Sprintf("write: %s", std::strerror(errno)));
  }
  if (std::fflush(file_) != 0) return Fail(Sprintf("write: %s", std::strerror(errno)));
  return Ok();
}

namespace {

// Looks for an explicit passivate action in this list. Transitions into a passive state are not
// seen here; machinePassivates covers them by checking the states themselves.
bool HasPassivate(std::span<const model::Action> actions) {
  for (const model::Action& a : actions) {
    if (a.Kind == model::ActionKind::kPassivate) return true;
  }
  return false;
}

bool HandlersPassivate(std::span<const model::MessagesAccepted> groups) {
  for (const model::MessagesAccepted& g : groups) {
    for (const model::Handler& h : g.Handlers) {
      if (HasPassivate(h.Actions)) return true;
    }
  }
  return false;
}

// The edge lines of one graph: "%s %s %s", first occurrence of each, sorted.
template <class Pred>
std::vector<std::string> collectRelationEdges(std::span<const model::Relation> relations,
                                              Pred accept, std::string_view verb) {
  // The set does both jobs at once: several relations between the same two machines collapse into
  // one line, and iteration yields the lines in sorted order.
  std::set<std::string> seen;
  for (const model::Relation& r : relations) {
    if (!accept(r)) continue;
    seen.insert(Sprintf("%s %s %s", r.SourceEntity.view(), verb, r.TargetEntity.view()));
  }
  return {seen.begin(), seen.end()};
}

// An index that resolves to no machine gives an empty name instead of failing, so a report can
// still be printed.
std::string NameAt(const model::Config& cfg, int64_t idx) {
  const model::StateMachine* sm = cfg.StateMachineAt(model::EntityTypeIdx(idx));
  return sm == nullptr ? std::string() : sm->Name;
}

std::vector<std::vector<std::string>> CyclePaths(const std::vector<plan::Cycle>& cycles) {
  std::vector<std::vector<std::string>> out;
  out.reserve(cycles.size());
  for (const plan::Cycle& c : cycles) out.push_back(c.Path);
  return out;
}

}  // namespace

// True if any state is passive on entry, or any event, state-level handler or machine-level
// handler passivates. Reachability is not considered: one passive state is enough, even if no
// transition leads to it.
bool machinePassivates(const model::StateMachine& sm) {
  for (const auto& st : sm.States) {
    if (st == nullptr) continue;
    if (st->PassiveOnEntry) return true;
    for (const model::Event& ev : st->Events) {
      if (HasPassivate(ev.Actions)) return true;
    }
    if (HandlersPassivate(st->MessagesAccepted)) return true;
  }
  return HandlersPassivate(sm.MessagesAccepted);
}

std::vector<ReferenceSlot> buildImmortalCollections(const model::Config& cfg) {
  std::vector<ReferenceSlot> out;
  for (const auto& sm : cfg.StateMachines) {
    // A parent that retires releases its collections with it, so just the machines that cannot
    // passivate are listed, with one entry per collection slot.
    if (sm->CollectionSlots.empty() || machinePassivates(*sm)) continue;
    for (const model::CollectionSlot& c : sm->CollectionSlots) out.push_back({sm->Name, c.Name});
  }
  return out;
}

// Builds a line such as "Order: seed=5 min_active=10". A seed of zero is left out, and a machine
// without a policy gives the name and colon alone.
std::string SpawnPolicyLine(const model::StateMachine& sm) {
  std::string line = sm.Name + ":";
  if (sm.Spawn == nullptr) return line;
  const model::SpawnPolicy& sp = *sm.Spawn;
  if (sp.Seed > 0) line += Sprintf(" seed=%d", sp.Seed);
  switch (sp.Strategy) {
    case model::SpawnStrategy::kSeedOnly:
      break;
    case model::SpawnStrategy::kMinActive:
      line += Sprintf(" min_active=%d", sp.MinActive);
      break;
    case model::SpawnStrategy::kProbability:
      line += Sprintf(" probability=%v count=%d", sp.Probability, sp.Count);
      break;
  }
  return line;
}

// Copies names and text out of the config and plan, so the result can be rendered or inspected
// separately. Lists follow config order except where they are sorted here.
ReportData BuildReportData(const model::Config& cfg) {
  ReportData d;
  const model::ExecutionPlan& plan = cfg.Plan;

  // Parallelism.
  if (!plan.Partitions.empty()) {
    const int64_t n = static_cast<int64_t>(cfg.StateMachines.size());
    const int64_t p = static_cast<int64_t>(plan.Partitions.size());
    const int64_t i = static_cast<int64_t>(plan.Independent.size());
    // Tested before the serial case because a single independent machine satisfies both: one
    // partition holding all machines, and all machines independent. It is reported as parallel.
    // Three machines split as two together and one independent match neither test and are mixed.
    if (i == n) {
      d.Verdict = "Fully parallel";
    } else if (p == 1 && static_cast<int64_t>(plan.Partitions[0].size()) == n) {
      d.Verdict = "Fully serial";
    } else {
      d.Verdict = "Mixed";
    }
    d.MachineCount = n;
    d.IndependentCount = i;
    for (const std::vector<model::EntityTypeIdx>& part : plan.Partitions) {
      std::vector<std::string> names;
      names.reserve(part.size());
      for (model::EntityTypeIdx idx : part) names.push_back(NameAt(cfg, idx.value()));
      d.Partitions.push_back(std::move(names));
    }
  }

  // Hazards.
  for (plan::PlanHazard& h : plan::VerifyParallelSafe(cfg, plan.Relations)) {
    d.Hazards.push_back({std::move(h.MachineA), std::move(h.MachineB), std::move(h.Reason)});
  }

  // Policy tables, then the states bound to them.
  for (const auto& t : cfg.PolicyTables) {
    // The policy names are copied into the summary before sorting, since the config is const and
    // its own order must stay as it is.
    PolicyTableSummary s{t->Name, t->PolicyNames};
    std::sort(s.Policies.begin(), s.Policies.end());
    d.PolicyTables.push_back(std::move(s));
  }
  for (const auto& sm : cfg.StateMachines) {
    for (const auto& st : sm->States) {
      if (st == nullptr || st->Policy == nullptr) continue;
      // Table and selector start empty and are filled in if their indexes resolve, so a state with
      // an unresolved index still appears in the list.
      PolicyStateReference ref{sm->Name, st->Name, "", ""};
      if (const auto* t = model::At(cfg.PolicyTables, st->Policy->TableIdx)) ref.Table = (*t)->Name;
      if (const model::Field* f = sm->FieldAt(st->Policy->FieldIdx)) ref.Selector = f->Name;
      d.PolicyStates.push_back(std::move(ref));
    }
  }

  // Graphs.
  d.SpawnEdges = collectRelationEdges(plan.Relations, relations::SpawnEdge, "spawns");
  d.MessageEdges = collectRelationEdges(plan.Relations, relations::MessageEdge, "messages");

  // Reference connectivity and slots never set.
  const std::map<model::EntityTypeIdx, std::set<model::ReferenceSlotIdx>> active =
      plan::ActiveReferenceSlots(cfg);
  for (size_t ti = 0; ti < cfg.StateMachines.size(); ++ti) {
    const model::StateMachine& sm = *cfg.StateMachines[ti];
    auto it = active.find(model::EntityTypeIdx(static_cast<int64_t>(ti)));
    for (size_t si = 0; si < sm.ReferenceSlots.size(); ++si) {
      const model::ReferenceSlot& slot = sm.ReferenceSlots[si];
      const bool on = it != active.end() &&
                      it->second.contains(model::ReferenceSlotIdx(static_cast<int64_t>(si)));
      if (!on) {
        d.UnusedSlots.push_back({sm.Name, slot.Name});
      } else if (!slot.EntityIdx.IsNone()) {
        // Added once per slot, without removing duplicates, so two slots on one machine pointing
        // to the same type give two edges. The spawn and message graphs do merge such repeats.
        d.ReferenceEdges.push_back({sm.Name, NameAt(cfg, slot.EntityIdx.value())});
      }
    }
  }
  // Orders by source and then target, so the text does not depend on the order in which machines
  // and slots are declared.
  std::stable_sort(d.ReferenceEdges.begin(), d.ReferenceEdges.end(),
                   [](const ReferenceEdge& a, const ReferenceEdge& b) {
                     if (a.From != b.From) return a.From < b.From;
                     return a.To < b.To;
                   });

  d.ImmortalCollections = buildImmortalCollections(cfg);
  d.SeedTypes = plan.SeedTypes;
  for (const auto& sm : cfg.StateMachines) {
    if (sm->Spawn != nullptr) d.SpawnPolicies.push_back(SpawnPolicyLine(*sm));
  }

  // Spawn and message cycles come from the same relations but stay apart, because the report calls
  // the first fatal and the second a warning.
  plan::Cycles cycles = plan::DetectCycles(plan.Relations);
  d.SpawnCycles = CyclePaths(cycles.Spawn);
  d.MessageCycles = CyclePaths(cycles.Message);

  for (const auto& sm : cfg.StateMachines) {
    for (const auto& st : sm->States) {
      if (st != nullptr && st->DwellDefaulted) d.DefaultedStates.push_back({sm->Name, st->Name});
    }
  }
  return d;
}

// ---------------------------------------------------------------------------------------------
// The text.

namespace {

// One formatted print whose failure is dropped, as every line of the report is.
void Put(TextWriter& w, std::string_view text) { (void)w.Write(text); }

// Formats first and then writes the result in one call, so a line reaches the writer whole.
template <class... A>
void Putf(TextWriter& w, std::string_view format, const A&... args) {
  Put(w, Sprintf(format, args...));
}

// The separator goes before each name but the first, so an empty list gives an empty string and a
// single name has no separator.
std::string JoinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

// Needs the config as well as the data, because an empty partition list is what tells "no
// machines" apart from a real verdict.
void writeParallelismVerdict(const model::Config& cfg, const ReportData& d, TextWriter& w) {
  Put(w, "=== Parallelism Verdict ===\n\n");
  if (cfg.Plan.Partitions.empty()) {
    Put(w, "No machines configured.\n\n");
    return;
  }
  Putf(w, "Verdict: %s (%d machine(s), %d partition(s), %d independent)\n\n", d.Verdict,
       d.MachineCount, d.Partitions.size(), d.IndependentCount);
  // Partition numbers are positions in the plan's list, starting at zero.
  for (size_t i = 0; i < d.Partitions.size(); ++i) {
    Putf(w, "  Partition %d: [%s]\n", i, JoinNames(d.Partitions[i], ", "));
  }
  Put(w, "\n");
}

void writeHazards(const std::vector<Hazard>& hazards, TextWriter& w) {
  Put(w, "=== Hazards ===\n\n");
  if (hazards.empty()) {
    Put(w, "No hazards — all machines can run in parallel.\n\n");
    return;
  }
  for (const Hazard& h : hazards) Putf(w, "  %s <-> %s: %s\n", h.MachineA, h.MachineB, h.Reason);
  Put(w, "\n");
}

void writePolicyTables(const std::vector<PolicyTableSummary>& tables,
                       const std::vector<PolicyStateReference>& states, TextWriter& w) {
  Put(w, "=== Policy Tables ===\n\n");
  // Returns before the state lines, so states bound to a policy are listed just when at least one
  // table exists.
  if (tables.empty()) {
    Put(w, "(none)\n\n");
    return;
  }
  for (const PolicyTableSummary& t : tables) {
    Putf(w, "  %s (%d policies: %s)\n", t.Name, t.Policies.size(), JoinNames(t.Policies, ", "));
  }
  for (const PolicyStateReference& s : states) {
    Putf(w, "  %s.%s -> table %q (selector: %s)\n", s.Machine, s.State, s.Table, s.Selector);
  }
  Put(w, "\n");
}

// Shared layout for sections made of plain lines. The title must bring its own blank line, and
// both paths end with one, which keeps the sections evenly spaced.
void writeLines(std::string_view title, const std::vector<std::string>& lines, TextWriter& w) {
  Put(w, title);
  if (lines.empty()) {
    Put(w, "(none)\n\n");
    return;
  }
  for (const std::string& l : lines) Putf(w, "  %s\n", l);
  Put(w, "\n");
}

void writeSpawnGraph(const std::vector<std::string>& edges, TextWriter& w) {
  writeLines("=== Spawn Graph ===\n\n", edges, w);
}

void writeMessageGraph(const std::vector<std::string>& edges, TextWriter& w) {
  writeLines("=== Message Graph ===\n\n", edges, w);
}

void writeReferenceConnectivity(const std::vector<ReferenceEdge>& edges, TextWriter& w) {
  Put(w, "=== Reference Connectivity ===\n\n");
  if (edges.empty()) {
    Put(w, "(none)\n\n");
    return;
  }
  for (const ReferenceEdge& e : edges) Putf(w, "  %s references %s\n", e.From, e.To);
  Put(w, "\n");
}

void writeUnusedReferenceSlots(const std::vector<ReferenceSlot>& slots, TextWriter& w) {
  Put(w, "=== Unused Reference Slots ===\n\n");
  if (slots.empty()) {
    // A single newline is enough here because the shared one at the end supplies the blank line;
    // the other sections return early and write both.
    Put(w, "(none)\n");
  } else {
    for (const ReferenceSlot& s : slots) {
      Putf(w, "  Warning: Slot %s on %s is declared but never set by any action\n", s.Slot,
           s.Machine);
    }
  }
  Put(w, "\n");
}

// Prints the same list that the prediction shows as collection-handle growth, here with advice on
// how to restructure the machine.
void writeImmortalCollections(const std::vector<ReferenceSlot>& slots, TextWriter& w) {
  Put(w, "=== Collections on Never-Passivating Parents ===\n\n");
  if (slots.empty()) {
    Put(w, "(none)\n");
  } else {
    for (const ReferenceSlot& s : slots) {
      Putf(w,
           "  Warning: Collection %s on %s, whose instances never passivate; under flushing it "
           "retains O(cumulative) child handles and a late aggregate over it is incomplete. Roll "
           "up eagerly (each child updates a parent counter before passivating) instead of "
           "retaining children in a collection.\n",
           s.Slot, s.Machine);
    }
  }
  Put(w, "\n");
}

void writeSeedTypes(const std::vector<std::string>& seeds, TextWriter& w) {
  writeLines("=== Seed Types ===\n\n", seeds, w);
}

void writeSpawnPolicies(const std::vector<std::string>& policies, TextWriter& w) {
  // Omitted altogether when empty, title included, where most sections would print "(none)".
  // Policies are optional, so a config without them gets no extra section.
  if (policies.empty()) return;
  writeLines("=== Spawn Policies ===\n\n", policies, w);
}

void writeDefaultedStates(const std::vector<DefaultedState>& states, TextWriter& w) {
  // Also skipped without a title when empty, since the explanation below makes sense only if some
  // state took the default.
  if (states.empty()) return;
  Put(w, "=== Event-Clock Defaulted States (D7) ===\n\n");
  Put(w, "These states declare no dwell under clock: event, so they defaulted to\n");
  Put(w, "passive_on_entry: true (entities entering them retire). If a state should\n");
  Put(w, "stay active, declare a dwell: (dwell: forever for message-wait states).\n\n");
  for (const DefaultedState& s : states) Putf(w, "  - %s.%s\n", s.Machine, s.State);
  Put(w, "\n");
}

void writeCycleDetection(const std::vector<std::vector<std::string>>& spawn,
                         const std::vector<std::vector<std::string>>& message, TextWriter& w) {
  Put(w, "=== Cycle Detection ===\n\n");
  // The all-clear message needs both lists empty. With one kind present, the other is left out
  // silently.
  if (spawn.empty() && message.empty()) {
    Put(w, "No cycles detected.\n\n");
    return;
  }
  if (!spawn.empty()) {
    Put(w, "Fatal spawn cycles:\n");
    for (const auto& c : spawn) Putf(w, "  %s\n", JoinNames(c, " -> "));
    Put(w, "\n");
  }
  if (!message.empty()) {
    Put(w, "Warning message cycles:\n");
    for (const auto& c : message) Putf(w, "  %s\n", JoinNames(c, " -> "));
    Put(w, "\n");
  }
}

}  // namespace

// Fixes the order of the sections. Each writer depends on its arguments alone, so sections can be
// moved without affecting one another's content.
void renderReport(const model::Config& cfg, TextWriter& w, const ReportData& d) {
  writeParallelismVerdict(cfg, d, w);
  writeHazards(d.Hazards, w);
  writePolicyTables(d.PolicyTables, d.PolicyStates, w);
  writeSpawnGraph(d.SpawnEdges, w);
  writeMessageGraph(d.MessageEdges, w);
  writeReferenceConnectivity(d.ReferenceEdges, w);
  writeUnusedReferenceSlots(d.UnusedSlots, w);
  writeImmortalCollections(d.ImmortalCollections, w);
  writeSeedTypes(d.SeedTypes, w);
  writeSpawnPolicies(d.SpawnPolicies, w);
  writeDefaultedStates(d.DefaultedStates, w);
  writeCycleDetection(d.SpawnCycles, d.MessageCycles, w);
}

// All data is gathered before the first line is written, so the writer sees no output until the
// analysis has finished.
void BuildReport(const model::Config& cfg, TextWriter& w) {
  renderReport(cfg, w, BuildReportData(cfg));
}

}  // namespace fen::diagnostics
