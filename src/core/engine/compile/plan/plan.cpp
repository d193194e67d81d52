/*
 * Turns the relations between entity types, and the reads found in the types' actions, into a
 * schedule. Hazards are gathered as pairs of names, looked up as positions in StateMachines and
 * merged by union-find; each resulting group is one partition. FinalizeSchedule stores that plan
 * with its seed types first and only then searches the stored relations for cycles and the seeds
 * for passive types, so a failing call has already changed the Config. BuildExecutionPlan shares
 * the partitioning but does none of these checks.
 */
#include "core/engine/compile/plan/plan.h"

#include <algorithm>
#include <numeric>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/engine/model/relations/relations.h"
#include "core/engine/model/walk.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::plan {

namespace {

// The hazards of each unordered pair of type names, the smaller name first; each pair keeps
// its distinct reasons in the order met.
class HazardSet {
 public:
  // The swap puts an edge and its reverse under one key: (b, a) and (a, b) both go to (a, b). A
  // linear search of the reasons is enough, as VerifyParallelSafe passes only four different
  // texts.
  void Add(std::string_view a, std::string_view b, std::string_view reason) {
    if (b < a) std::swap(a, b);
    std::vector<std::string>& reasons = pairs_[{std::string(a), std::string(b)}];
    if (std::find(reasons.begin(), reasons.end(), reason) == reasons.end()) {
      reasons.emplace_back(reason);
    }
  }

  std::vector<PlanHazard> Sorted() const {
    std::vector<PlanHazard> out;
    for (const auto& [pair, reasons] : pairs_) {  // ordered by first, then second name
      for (const std::string& r : reasons) out.push_back(PlanHazard{pair.first, pair.second, r});
    }
    return out;
  }

 private:
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> pairs_;
};

// A graph of type names: each name's targets once, in the order first met.
struct TypeGraph {
  std::map<std::string, std::vector<std::string>> targets;

  void AddEdge(const std::string& from, const std::string& to) {
    std::vector<std::string>& list = targets[from];
    if (std::find(list.begin(), list.end(), to) == list.end()) list.push_back(to);
    // A name that is only a target gets an entry as well, so FindCycles can prepare a mark and
    // sorted targets for each name before it starts.
    targets.try_emplace(to);
  }
};

// The key under which a cycle and each of its rotations are the same: the smallest
// rotation (name by name), closed again, joined by "->".
std::string CanonicalKey(const std::vector<std::string>& closed) {
  const size_t n = closed.size() - 1;  // the open cycle: the last name repeats the first
  size_t best = 0;
  // Compares rotations at their first differing name. For b, c, a, b the start at c loses to b,
  // the start at a wins, and the key is a->b->c->a.
  for (size_t start = 1; start < n; ++start) {
    for (size_t k = 0; k < n; ++k) {
      const std::string& x = closed[(start + k) % n];
      const std::string& y = closed[(best + k) % n];
      if (x == y) continue;
      if (x < y) best = start;
      break;
    }
  }
  std::string key;
  for (size_t k = 0; k <= n; ++k) {
    if (k > 0) key += "->";
    key += closed[(best + k) % n];
  }
  return key;
}

// Every cycle of g that a depth-first search from each name in byte order finds, each once.
// The search keeps its own stack, so a long chain of types cannot exhaust the thread's.
std::vector<Cycle> FindCycles(const TypeGraph& g, std::string_view type) {
  // An edge to a name on the current path closes a cycle. A finished name has had its edges
  // followed and is not entered again, yet a graph with a cycle still gives at least one, which is
  // what FinalizeSchedule's check for emptiness needs.
  enum class Mark : uint8_t { kUnvisited, kOnPath, kFinished };
  std::unordered_map<std::string_view, Mark> mark;
  // Sorted copies, because the graph lists targets in the order met while the search follows them
  // in byte order. The views point into g, which must not change during the search.
  std::unordered_map<std::string_view, std::vector<std::string_view>> sorted_targets;
  for (const auto& [name, targets] : g.targets) {
    mark[name] = Mark::kUnvisited;
    std::vector<std::string_view>& s = sorted_targets[name];
    s.assign(targets.begin(), targets.end());
    std::sort(s.begin(), s.end());
  }

  std::vector<Cycle> out;
  std::unordered_set<std::string> seen;
  struct Frame {
    std::string_view name;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  std::vector<std::string_view> path;
  std::unordered_map<std::string_view, size_t> place;  // position on path

  for (const auto& [root, _] : g.targets) {
    if (mark[root] != Mark::kUnvisited) continue;
    auto enter = [&](std::string_view name) {
      mark[name] = Mark::kOnPath;
      place[name] = path.size();
      path.push_back(name);
      stack.push_back(Frame{name, 0});
    };
    enter(root);
    while (!stack.empty()) {
      Frame& f = stack.back();
      const std::vector<std::string_view>& targets = sorted_targets[f.name];
      if (f.next == targets.size()) {
        mark[f.name] = Mark::kFinished;
        place.erase(f.name);
        path.pop_back();
        stack.pop_back();
        continue;
      }
      // next moves on before enter runs, because enter pushes onto stack and may relocate the
      // frames; f must not be used after that call.
      std::string_view t = targets[f.next++];
      switch (mark[t]) {
        case Mark::kUnvisited:
          enter(t);
          break;
        case Mark::kOnPath: {
          Cycle c;
          c.Type = type;
          // With a, b, c on the path and an edge from c to b, the slice from b gives b, c and then
          // the closing b; a only led there and is left out.
          for (size_t i = place[t]; i < path.size(); ++i) c.Path.emplace_back(path[i]);
          c.Path.emplace_back(t);
          if (seen.insert(CanonicalKey(c.Path)).second) out.push_back(std::move(c));
          break;
        }
        case Mark::kFinished:
          break;
      }
    }
  }
  return out;
}

std::string JoinNames(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

}  // namespace

std::vector<PlanHazard> VerifyParallelSafe(const model::Config& cfg,
                                           std::span<const model::Relation> relations) {
  HazardSet hazards;
  // The first test that holds names the reason, so a relation adds at most one hazard.
  for (const model::Relation& r : relations) {
    if (relations::SpawnEdge(r)) {
      hazards.Add(r.SourceEntity, r.TargetEntity, "spawn edge");
    } else if (relations::MessageEdge(r)) {
      hazards.Add(r.SourceEntity, r.TargetEntity, "message edge");
    } else if (relations::ReferenceEdge(r)) {
      hazards.Add(r.SourceEntity, r.TargetEntity, "reference edge");
    }
  }
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    // Reading another type's entities ties the two types together; a scan of the acting type
    // itself, or one that resolves to no type, adds nothing.
    auto scan = [&](model::EntityTypeIdx idx) {
      const model::StateMachine* other = cfg.StateMachineAt(idx);
      if (other != nullptr && other->Name != sm->Name) {
        hazards.Add(sm->Name, other->Name, "scan edge");
      }
    };
    model::ForEachAction(*sm, [&](const model::Action& a, const model::ActionSite&) {
      switch (a.Kind) {
        case model::ActionKind::kSetReference:
          scan(a.EntityIdx);
          break;
        case model::ActionKind::kNewEntity:
          for (const auto& [slot, spec] : a.References) scan(spec.EntityIdx);
          break;
        case model::ActionKind::kTransition:
        case model::ActionKind::kUpdate:
        case model::ActionKind::kEmitMessage:
        case model::ActionKind::kSetNextWake:
        case model::ActionKind::kForEach:
        case model::ActionKind::kAggregate:
        case model::ActionKind::kPassivate:
        case model::ActionKind::kOther:
          break;
      }
    });
  }
  return hazards.Sorted();
}

namespace {

// The plan's partitions and independent types; its relations are left to the caller.
model::ExecutionPlan partitionPlan(const model::Config& cfg,
                                   std::span<const model::Relation> relations) {
  model::ExecutionPlan plan;
  const size_t n = cfg.StateMachines.size();
  if (n == 0) return plan;

  std::vector<size_t> parent(n);
  std::iota(parent.begin(), parent.end(), size_t{0});
  std::vector<uint32_t> rank(n, 0);
  auto find = [&parent](size_t x) {
    // The first loop finds the root, the second points the nodes passed straight at it. With 3
    // under 2 under 1, find(3) returns 1 and leaves 3 directly under 1; exchange yields the old
    // parent to walk on to.
    size_t root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) x = std::exchange(parent[x], root);
    return root;
  };
  auto index = [&cfg, n](const std::string& name) -> std::optional<size_t> {
    auto it = cfg.StateMachineIndex.find(name);
    if (it == cfg.StateMachineIndex.end() || it->second.IsNone() || it->second.pos() >= n) {
      return std::nullopt;
    }
    return it->second.pos();
  };

  for (const PlanHazard& h : VerifyParallelSafe(cfg, relations)) {
    std::optional<size_t> a = index(h.MachineA);
    std::optional<size_t> b = index(h.MachineB);
    if (!a || !b) continue;
    const size_t ra = find(*a);
    const size_t rb = find(*b);
    if (ra == rb) continue;
    // The tree of lower rank goes under the other, which keeps the chains that find walks short;
    // only a tie can make the result deeper, so only a tie raises the rank.
    if (rank[ra] < rank[rb]) {
      parent[ra] = rb;
    } else if (rank[rb] < rank[ra]) {
      parent[rb] = ra;
    } else {
      parent[rb] = ra;
      ++rank[ra];
    }
  }

  // The root need not be the smallest member. With three types and one hazard whose MachineA is at
  // 2 and MachineB at 0, the tie makes 2 the root, so the partitions come out as [1], [0, 2].
  std::map<size_t, std::vector<model::EntityTypeIdx>> groups;  // by root index
  for (size_t i = 0; i < n; ++i) {
    groups[find(i)].push_back(model::EntityTypeIdx(static_cast<int64_t>(i)));
  }
  for (auto& [root, members] : groups) {
    // Read before the move below empties members.
    if (members.size() == 1) plan.Independent.push_back(members.front());
    plan.Partitions.push_back(std::move(members));
  }
  return plan;
}

}  // namespace

model::ExecutionPlan BuildExecutionPlan(const model::Config& cfg,
                                        std::span<const model::Relation> relations) {
  model::ExecutionPlan plan = partitionPlan(cfg, relations);
  plan.Relations.assign(relations.begin(), relations.end());
  return plan;
}

Cycles DetectCycles(std::span<const model::Relation> relations) {
  TypeGraph spawn;
  TypeGraph message;
  for (const model::Relation& r : relations) {
    // Two separate tests, so a relation may enter both graphs. Kept apart, the graphs do not show
    // a mixed loop: a spawning b while b messages a is a cycle in neither.
    if (relations::SpawnEdge(r)) spawn.AddEdge(r.SourceEntity, r.TargetEntity);
    if (relations::MessageEdge(r)) message.AddEdge(r.SourceEntity, r.TargetEntity);
  }
  return Cycles{FindCycles(spawn, "spawn"), FindCycles(message, "message")};
}

std::map<model::EntityTypeIdx, std::set<model::ReferenceSlotIdx>> ActiveReferenceSlots(
    const model::Config& cfg) {
  std::map<model::EntityTypeIdx, std::set<model::ReferenceSlotIdx>> out;
  for (size_t i = 0; i < cfg.StateMachines.size(); ++i) {
    const auto& sm = cfg.StateMachines[i];
    if (sm == nullptr) continue;
    model::ForEachAction(*sm, [&](const model::Action& a, const model::ActionSite&) {
      if (a.Kind != model::ActionKind::kSetReference || a.ReferenceIdx.IsNone()) return;
      // Through a path the slot written belongs to the type the path reaches, not to the
      // acting type.
      model::EntityTypeIdx owner(static_cast<int64_t>(i));
      if (a.Path != nullptr && !a.Path->Hops.empty()) {
        // The last hop decides: hops to B and then C put the slot under C. If that type is
        // unresolved the write is dropped, not charged to the acting type.
        owner = a.Path->Hops.back().TargetMachineIdx;
        if (owner.IsNone()) return;
      }
      out[owner].insert(a.ReferenceIdx);
    });
  }
  return out;
}

std::string FormatCycles(std::span<const Cycle> cycles) {
  std::string out;
  for (size_t i = 0; i < cycles.size(); ++i) {
    if (i > 0) out += "; ";
    out += JoinNames(cycles[i].Path, " -> ");
  }
  return out;
}

Status FinalizeSchedule(model::Config& cfg, std::vector<model::Relation> relations,
                        const log::Logger& logger) {
  // Partitioning and the search for spawn targets below both read relations, so they must come
  // before the vector is moved into the plan.
  model::ExecutionPlan plan = partitionPlan(cfg, relations);

  std::unordered_set<std::string_view> spawned;
  for (const model::Relation& r : relations) {
    if (relations::SpawnEdge(r)) spawned.insert(r.TargetEntity);
  }
  for (const auto& sm : cfg.StateMachines) {
    if (sm != nullptr && !spawned.contains(sm->Name)) plan.SeedTypes.push_back(sm->Name);
  }
  plan.Relations = std::move(relations);
  cfg.Plan = std::move(plan);

  Cycles cycles = DetectCycles(cfg.Plan.Relations);
  // Each type on a spawn cycle is the target of a spawn edge, so none of them is in SeedTypes;
  // that is an error, while message cycles below only give a warning.
  if (!cycles.Spawn.empty()) {
    return Fail(Errorf("fatal spawn cycle(s) detected: %s", FormatCycles(cycles.Spawn)));
  }
  for (const Cycle& c : cycles.Message) {
    logger.Warn("message cycle detected (handled at runtime by cascade guard)", "config", cfg.Name,
                "cycle", JoinNames(c.Path, " -> "));
  }

  // Emptied first so that a repeated call does not append. A null entry gives false, which keeps
  // Stepped aligned with the positions in StateMachines.
  cfg.Stepped.clear();
  cfg.Stepped.reserve(cfg.StateMachines.size());
  for (const auto& sm : cfg.StateMachines) cfg.Stepped.push_back(sm != nullptr && !sm->Passive);

  // A passive type gets here when no spawn edge targets it, since that alone makes a type a seed.
  for (const std::string& seed : cfg.Plan.SeedTypes) {
    const model::StateMachine* sm = cfg.GetStateMachine(seed);
    if (sm != nullptr && sm->Passive) {
      return Fail(Errorf(
          "passive machine %q cannot be a seed root (passive entities are created by a parent, "
          "not seeded)",
          seed));
    }
  }

  if (cfg.Plan.Independent.size() > 1) {
    std::vector<std::string> names;
    for (model::EntityTypeIdx idx : cfg.Plan.Independent) {
      if (const model::StateMachine* sm = cfg.StateMachineAt(idx)) names.push_back(sm->Name);
    }
    logger.Info("parallel execution plan: independent machines detected", "config", cfg.Name,
                "independent", log::Value::OfText("[" + JoinNames(names, " ") + "]"), "partitions",
                static_cast<int64_t>(cfg.Plan.Partitions.size()));
  }
  return Ok();
}

}  // namespace fen::plan
