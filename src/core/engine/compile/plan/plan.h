// The schedule planner: from the relations between entity types it decides which types are
// seeded at the start of a run, which types must share one partition (one engine thread)
// and which may run alone, and it refuses types that spawn one another in a cycle.
//
//   std::vector<model::Relation> rels = relations::BuildRelations(cfg);
//   Status st = plan::FinalizeSchedule(*cfg, rels, logger);  // fills Plan and Stepped
//
// Every function reads only its arguments (FinalizeSchedule writes the Config it is given)
// and keeps no state, so any thread may call them.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::plan {

// A reason why two entity types must share a partition. MachineA sorts before MachineB
// byte-wise; Reason is "spawn edge", "message edge", "reference edge" or "scan edge".
struct PlanHazard {
  std::string MachineA;
  std::string MachineB;
  std::string Reason;

  friend bool operator==(const PlanHazard&, const PlanHazard&) = default;
};

// A cycle of entity types: Path is closed (its first name repeats at the end); Type is
// "spawn" or "message".
struct Cycle {
  std::vector<std::string> Path;
  std::string Type;

  friend bool operator==(const Cycle&, const Cycle&) = default;
};

struct Cycles {
  std::vector<Cycle> Spawn;
  std::vector<Cycle> Message;
};

// Every hazard of cfg: first from the relations (spawn, message and reference edges, in list
// order), then the scans of set_reference and new_entity bindings that read another type;
// pairs sorted by their names, each pair's distinct reasons in the order first met.
std::vector<PlanHazard> VerifyParallelSafe(const model::Config& cfg,
                                           std::span<const model::Relation> relations);

// Partitions (the connected groups of hazards, ordered by their root index, members
// ascending), Independent (members of one-type partitions) and the given Relations;
// SeedTypes stays empty. A Config without entity types gives an empty plan.
model::ExecutionPlan BuildExecutionPlan(const model::Config& cfg,
                                        std::span<const model::Relation> relations);

// The spawn cycles and message cycles among different types, each once (a rotation of a
// cycle found earlier is the same cycle), in the order a depth-first search in byte order
// finds them.
Cycles DetectCycles(std::span<const model::Relation> relations);

// For each entity type index, the reference slots some set_reference action of the type
// writes (in its events, its states' handlers and its own handlers). Types without such an
// action have no entry.
std::map<model::EntityTypeIdx, std::set<model::ReferenceSlotIdx>> ActiveReferenceSlots(
    const model::Config& cfg);

// Cycles written as their names joined by " -> ", several joined by "; ".
std::string FormatCycles(std::span<const Cycle> cycles);

// Fills cfg.Plan (partitions, independent types, the seed types: those no spawn edge
// targets, in cfg's order, and the relations, moved in) and cfg.Stepped (true for each type that is
// not passive). Fails with "fatal spawn cycle(s) detected: %s" (the plan is kept, Stepped is
// not set) or, for the first passive seed type, "passive machine %q cannot be a seed root
// (passive entities are created by a parent, not seeded)". Logs a warning per message cycle
// and an information record when more than one type is independent, both to logger.
[[nodiscard]] Status FinalizeSchedule(model::Config& cfg, std::vector<model::Relation> relations,
                                      const log::Logger& logger);

}  // namespace fen::plan
