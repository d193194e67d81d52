// The build: one ConfigBuilder turns the decoded authoring records into a compiled Config,
// phase by phase in a fixed order (the table in build.cpp).
//
//   ConfigBuilder b{raw, order, dir, source_map};
//   BuildResult r = b.Build();
//   // r.Config is always present (partial after a failure); r.Err joins what failed
//
// The early phases are fatal: the first error ends the build with the Config as filled so
// far. From reference linking on every phase runs on whatever the earlier ones left, and
// their errors are joined into one (texts separated by "\n"). A ConfigBuilder is used once;
// Build keeps no state between calls, so builders on different threads never meet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/engine/compile/load/capture.h"
#include "core/engine/compile/load/handlers.h"
#include "core/engine/compile/load/policy.h"
#include "core/engine/compile/provenance/provenance.h"
#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "core/engine/model/extent.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::load {

// A set of ConfigPath keys: the sites whose names the loader could not resolve and has
// already reported (validation does not report them again). Empty when nothing was added.
using KeySet = std::unordered_set<std::string>;

// One unresolved name found by reference linking, with its place in the text.
struct Finding {
  std::string Message;
  provenance::Position Position;
};

// What reference linking reports: every finding, in the order recorded. Only made with at
// least one finding. Text: "linkReferences found %d error(s):\n  %s", the messages joined by
// "\n  ".
struct LinkError {
  static constexpr const char* kGoTypeName = "*load.LinkError";
  std::vector<Finding> Findings;
  std::string Error() const;
};

struct BuildResult {
  // Always present. Still the builder's own (non-const) Config: LoadConfig sets its
  // fingerprint before handing it out as const.
  std::shared_ptr<model::Config> Config;
  KeySet unresolvedKeys;  // empty after a fatal phase
  fen::Error Err;         // nil on success
  // What the Config holds: everything but after a fatal phase, which leaves the later parts
  // unmade.
  model::BuildExtent Extent = model::BuildExtent::kAll;
};

// The input of Build.
struct ConfigBuilder {
  authoring::RawConfig raw;      // the decoded scenario; desugaring rewrites it in place
  DeclOrder order;               // declared names captured from the node tree
  std::string configDir;         // the scenario directory
  provenance::SourceMap source;  // positions of the scenario's elements
  // Where the build's notices go; the process-wide logger (as it is when Build starts)
  // when unset.
  std::shared_ptr<log::Logger> logger;

  // Makes a new Config and runs every phase on it. Call once: the decoded entity types in
  // raw are released on the way, once the last phase reading them has run.
  BuildResult Build();

 private:
  // Write access to the records of the Config being built, for the phases.
  static model::WriteKey Key() { return model::WriteKey(); }
};

// The two rewrites of a Config after Build, each the only way to make it. Both are made
// before any engine thread reads the Config, while its owner is the only user.
struct ConfigRewrites {
  // The clock override's write, for ApplyClockOverride once it has checked the word and the
  // regime: sets Regime.Clock (work, update, order and wake queue keep their values) and
  // re-applies the event-clock state defaults (build phase 29), returning their error. Their
  // warnings go to logger (the process-wide one when null).
  static Status ClockOverride(const std::shared_ptr<const model::Config>& cfg,
                              model::ClockMode clock, const log::Logger* logger = nullptr);
  // A checkpoint restore's write: stores a rebuilt plan in a Config whose plan has no
  // partitions. false, changing nothing, when the Config already has a plan with partitions.
  static bool StoreRebuiltPlan(const std::shared_ptr<const model::Config>& cfg,
                               model::ExecutionPlan plan);
};

// --- the phase driver, offered for its tests ---

// What one build carries from phase to phase. The scratch records live here and never in
// the Config, so the published model holds no pointer into records being rewritten.
struct BuildState {
  ConfigBuilder* builder = nullptr;
  model::Config* config = nullptr;
  // Write access to records already stored in config (linking fills indices in them).
  std::optional<model::WriteKey> key;
  const log::Logger* logger = nullptr;  // never null while phases run
  KeySet unresolvedKeys;
  // Handler payload conditions waiting for every emit site to type their keys (phases 16 to
  // 22); each points into a handler of config.
  PendingPayloadConditions pendingPayloadConds;
  // Each policy table's converted policies until a state binds it (phases 8 to 13).
  UnboundPolicyTables unboundPolicies;
};

enum class PhaseKind : uint8_t {
  kNoError,    // cannot fail
  kFatal,      // the first error ends the build
  kCollected,  // always runs; its error joins the list
};

struct Phase {
  int number;
  std::string_view name;
  PhaseKind kind;
  // The error is returned as "<wrap>: <error>" (wrapping it) when wrap is set, else as is.
  std::string_view wrap;
  Status (*run)(BuildState& state);
};

// The phases of Build, in order.
std::span<const Phase> BuildPhases();

// The last phase that reads the decoded entity types (raw.StateMachines): once it has run,
// runPhases releases them.
inline constexpr int kLastRawMachinesPhase = 21;

// What a Config holds when a fatal error of the phase with this number stopped the build.
model::BuildExtent ExtentBefore(int phase);

// Runs phases in order on state: a fatal error returns at once (the unresolved keys are
// dropped, the extent is set); collected errors are wrapped and joined. The builder's raw.StateMachines are
// emptied after phase kLastRawMachinesPhase. The result's Config is left for the
// caller to set.
BuildResult runPhases(BuildState& state, std::span<const Phase> phases);

// Phase 1: cascade depth (authored when above 0, else 10) and default turns (100 for an
// absent or zero value, else clamped into [1, 10000] with a warning in the log).
void applyCascadeDepthAndTurns(const authoring::RawConfig& raw, model::Config* cfg,
                               const log::Logger& logger);
// Phase 12: a 24-hour turn from 2024-01-01T00:00:00Z when the scenario has no timing block
// and some entity type has a timestamp field.
void applyDefaultTiming(const authoring::RawConfig& raw, model::Config* cfg);
// Phase 23: payload keys no emit site typed become numeric.
void settlePayloadKinds(model::Config* cfg);
// Phase 28: the key of every unresolved message or update_reference relation's site (the
// entity type, or its state and event when the relation has one) joins keys.
void addUnresolvedMessageRelations(std::span<const model::Relation> relations, KeySet* keys);

}  // namespace fen::load
