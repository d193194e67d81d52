// Static analysis of a compiled scenario: the analysis report (what runs in parallel and why
// not, the spawn, message and reference graphs, slots nothing sets, cycles, defaulted
// states), the scalability prediction (how far an unflushed run grows) and, in dump.h, the
// resolved-scenario dump.
//
//   diagnostics::ReportData data = diagnostics::BuildReportData(*cfg);
//   diagnostics::ScalabilityPrediction p = diagnostics::BuildScalabilityPrediction(*cfg, 100, 100);
//   diagnostics::FileTextWriter out(stdout);
//   diagnostics::WriteScalabilityPrediction(out, p);
//
// Everything here reads a compiled Config only, never fails and keeps no state, so any
// number of threads may call it at once on one Config.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::json {
class Writer;
}

namespace fen::diagnostics {

// ---------------------------------------------------------------------------------------------
// Where the texts go.

// A destination for text, written piece by piece. A failed write is reported by its Status;
// the report and prediction writers ignore it and attempt every later piece anyway.
class TextWriter {
 public:
  virtual ~TextWriter() = default;
  virtual Status Write(std::string_view text) = 0;
};

// Writes to a stdio stream (not closed), flushing after every write.
class FileTextWriter : public TextWriter {
 public:
  explicit FileTextWriter(std::FILE* file) : file_(file) {}
  Status Write(std::string_view text) override;

 private:
  std::FILE* file_;
};

// Appends to a string owned by the caller.
class StringTextWriter : public TextWriter {
 public:
  explicit StringTextWriter(std::string* out) : out_(out) {}
  Status Write(std::string_view text) override {
    out_->append(text);
    return Ok();
  }

 private:
  std::string* out_;
};

// ---------------------------------------------------------------------------------------------
// The analysis report's data.

// Why two entity types cannot run in parallel (a planner hazard).
struct Hazard {
  std::string MachineA;  // "machine_a"
  std::string MachineB;  // "machine_b"
  std::string Reason;    // "reason"
  friend bool operator==(const Hazard&, const Hazard&) = default;
};

// One policy table: its name and its policy names, sorted.
struct PolicyTableSummary {
  std::string Name;                   // "name"
  std::vector<std::string> Policies;  // "policies"
  friend bool operator==(const PolicyTableSummary&, const PolicyTableSummary&) = default;
};

// A state bound to a policy table, and the field whose value picks the policy.
struct PolicyStateReference {
  std::string Machine;   // "machine"
  std::string State;     // "state"
  std::string Table;     // "table"
  std::string Selector;  // "selector"
  friend bool operator==(const PolicyStateReference&, const PolicyStateReference&) = default;
};

// An active reference slot as an edge between entity types.
struct ReferenceEdge {
  std::string From;  // "from"
  std::string To;    // "to"
  friend bool operator==(const ReferenceEdge&, const ReferenceEdge&) = default;
};

// An entity type and one of its reference or collection slots (not the model's slot record).
struct ReferenceSlot {
  std::string Machine;  // "machine"
  std::string Slot;     // "slot"
  friend bool operator==(const ReferenceSlot&, const ReferenceSlot&) = default;
};

// A state whose dwell and passive-on-entry flag came from the event-clock default.
struct DefaultedState {
  std::string Machine;  // "machine"
  std::string State;    // "state"
  friend bool operator==(const DefaultedState&, const DefaultedState&) = default;
};

// Everything the analysis report prints. Texts sort by bytes.
struct ReportData {
  std::string Verdict;  // "Fully parallel", "Fully serial", "Mixed"; empty without partitions
  int64_t MachineCount = 0;
  int64_t IndependentCount = 0;
  std::vector<std::vector<std::string>> Partitions;  // entity type names per partition
  std::vector<Hazard> Hazards;
  std::vector<PolicyTableSummary> PolicyTables;
  std::vector<PolicyStateReference> PolicyStates;
  std::vector<std::string> SpawnEdges;        // "A spawns B", unique, sorted
  std::vector<std::string> MessageEdges;      // "A messages B", unique, sorted
  std::vector<ReferenceEdge> ReferenceEdges;  // sorted by From, then To
  std::vector<ReferenceSlot> UnusedSlots;
  std::vector<ReferenceSlot> ImmortalCollections;
  std::vector<std::string> SeedTypes;  // the plan's, unchanged
  std::vector<std::string> SpawnPolicies;
  std::vector<std::vector<std::string>> SpawnCycles;    // closed: first name repeated last
  std::vector<std::vector<std::string>> MessageCycles;  // closed
  std::vector<DefaultedState> DefaultedStates;
};

// The report's data of cfg. Never fails.
ReportData BuildReportData(const model::Config& cfg);

// Whether entities of sm can become passive: a state passive on entry, or a "passivate"
// action in an event or handler of its states or of the type itself.
bool machinePassivates(const model::StateMachine& sm);

// (type, collection slot) for every collection slot of the types that never passivate.
std::vector<ReferenceSlot> buildImmortalCollections(const model::Config& cfg);

// The spawn-policy line of one entity type: "Order: seed=5 min_active=3".
std::string SpawnPolicyLine(const model::StateMachine& sm);

// The analysis report of cfg as text. Every line is attempted; write failures are ignored.
void BuildReport(const model::Config& cfg, TextWriter& w);
// The same from data already built; reads cfg only to test whether the plan has partitions.
void renderReport(const model::Config& cfg, TextWriter& w, const ReportData& data);

// ---------------------------------------------------------------------------------------------
// The scalability prediction.

enum class GrowthClass : uint8_t { kBounded, kLinear, kGeometric, kUnbounded };
// "bounded", "linear", "geometric", "unbounded".
std::string_view String(GrowthClass c);

// The growth model of one entity type.
struct MachineGrowth {
  std::string Machine;                      // "machine"
  double Lifetime = 0;                      // "expected_lifetime_steps"; may be +infinity
  bool Immortal = false;                    // "immortal": the type never passivates
  std::map<std::string, double> Offspring;  // "offspring", left out when empty: positive only
  double BytesPerRow = 0;                   // "bytes_per_row"
  double ProjectedRows = 0;                 // "projected_rows", at most 1e18
};

// Keys as above, in that order. An infinite lifetime fails the writer, as every
// non-finite float does.
void WriteJSON(json::Writer& w, const MachineGrowth& g);

// How large an unflushed experiment grows.
struct ScalabilityPrediction {
  double Radius = 0;  // spectral radius of the offspring matrix
  GrowthClass Class = GrowthClass::kBounded;
  std::vector<std::string> ImmortalSpawners;  // "spawner -> spawned", sorted
  int64_t Seeds = 0;
  int64_t Turns = 0;
  double ProjectedRows = 0;  // at most 1e18
  double Low = 0;            // 0.6 x ProjectedRows
  double High = 0;           // 1.4 x ProjectedRows
  double BytesPerRow = 0;    // weighted mean row size
  double PeakResidentBytes = 0;
  std::vector<ReferenceSlot> ImmortalCollections;
  bool ConditionGated = false;          // some counted spawn sits behind a condition
  std::vector<MachineGrowth> Machines;  // one per entity type, declaration order
};

// The prediction for seeds entities per root type after turns turns. Never fails; its
// work is bounded by constants (200 walk passes per type, 100 power iterations, 400 matrix
// products) and its matrix products skip zero entries.
ScalabilityPrediction BuildScalabilityPrediction(const model::Config& cfg, int64_t seeds,
                                                 int64_t turns);

// The prediction as a text block. Every line is attempted; write failures are ignored.
void WriteScalabilityPrediction(TextWriter& w, const ScalabilityPrediction& p);

// "999", "1.0k", "1.5B": decimal steps with one decimal.
std::string humanCount(double x);
// "29 B", "1.5 KiB", "1 MiB": steps of 1024, one decimal, a trailing ".0" dropped.
std::string humanBytes(double x);

namespace diagnostics_internal {
// The growth class of a prediction: unbounded with immortal spawners; else by the radius
// (above 1.05 geometric, from 0.95 linear); else bounded, or linear when some type has a
// min_active or probability spawn policy.
GrowthClass ClassifyGrowth(double radius, bool immortalSpawners, bool activeSpawnPolicy);
}  // namespace diagnostics_internal

}  // namespace fen::diagnostics
