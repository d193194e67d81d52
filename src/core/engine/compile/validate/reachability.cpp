// Pass 5: the states no entity can ever be in, and the states an entity can never leave.
#include "core/engine/compile/validate/reachability.h"

#include <algorithm>
#include <deque>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/passes.h"

namespace fen::validate {

namespace rules = issue::rules;
using issue::ForPath;

namespace {

// Adds the transitions among actions as edges from each state of `from`.
void addTransitions(const std::vector<model::Action>& actions, std::span<const int64_t> from,
                    int64_t n, StateGraph* g) {
  // Targets outside [0, n) are dropped here, because the search later uses each successor as an
  // index into the graph.
  for (const model::Action& a : actions) {
    if (a.Kind != model::ActionKind::kTransition || !validIndex(a.StateIdx, n)) continue;
    for (int64_t s : from) {
      // The set merges repeated transitions to one target. The flag is set only together with an
      // insertion, so a flagged state has at least one successor.
      g->successors[static_cast<size_t>(s)].insert(a.StateIdx.value());
      g->transitions[static_cast<size_t>(s)] = true;
    }
  }
}

// The index of sm's initial state, -1 when it has none or its name names no state.
int64_t initIndex(const model::StateMachine& sm) {
  if (sm.InitState == nullptr) return -1;
  // The state is found by its name in StateIndex, not through the InitState pointer, so a machine
  // whose index lacks the name has no starting point even though InitState is set.
  const auto it = sm.StateIndex.find(sm.InitState->Name);
  if (it == sm.StateIndex.end() || !validIndex(it->second, length(sm.States))) return -1;
  return it->second.value();
}

void reachCheckB1(issue::IssueList* out, const model::StateMachine& sm, const StateGraph& g,
                  const std::set<int64_t>& roots) {
  const provenance::ConfigPath machine = provenance::MachinePath(sm.Name);
  for (int64_t i : reachUnreachableIndices(sm, g, roots)) {
    const auto& st = sm.States[static_cast<size_t>(i)];
    // A null state is still reported, under an empty name, so the findings match the indices one
    // for one.
    const std::string name = st != nullptr ? st->Name : std::string();
    out->push_back(ForPath(rules::B1, machine.State(name), sm.Name, name));
  }
}

void reachCheckB3(issue::IssueList* out, const model::StateMachine& sm, const StateGraph& g) {
  const provenance::ConfigPath machine = provenance::MachinePath(sm.Name);
  for (size_t i = 0; i < g.successors.size(); ++i) {
    // A state without usable transitions is an ordinary end state, not a sink.
    if (!g.transitions[i]) continue;
    const std::set<int64_t>& next = g.successors[i];
    // The size is tested first, which keeps begin() from being dereferenced on an empty set.
    // Successors {1} make state 1 a sink, while {1, 2} give it a way out.
    if (next.size() != 1 || *next.begin() != static_cast<int64_t>(i)) continue;
    const auto& st = sm.States[i];
    const std::string name = st != nullptr ? st->Name : std::string();
    out->push_back(ForPath(rules::B3, machine.State(name), sm.Name, name));
  }
}

}  // namespace

// Edges come from two places: a state's own events and handlers start at that state alone, and
// machine-level handlers start at every state that does not shadow them.
StateGraph reachBuildStateGraph(const model::StateMachine& sm) {
  const int64_t n = length(sm.States);
  StateGraph g;
  g.successors.resize(static_cast<size_t>(n));
  g.transitions.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    const auto& st = sm.States[static_cast<size_t>(i)];
    // A null state keeps its empty slot, so positions in the graph stay equal to positions in
    // States.
    if (st == nullptr) continue;
    const int64_t self[] = {i};
    for (const model::Event& ev : st->Events) addTransitions(ev.Actions, self, n, &g);
    for (const model::MessagesAccepted& group : st->MessagesAccepted) {
      for (const model::Handler& h : group.Handlers) addTransitions(h.Actions, self, n, &g);
    }
  }
  // A machine-level handler can fire in any state that has no group of its own for the
  // message (a state's own group shadows the machine-level one).
  std::vector<int64_t> from;
  from.reserve(static_cast<size_t>(n));
  for (const model::MessagesAccepted& group : sm.MessagesAccepted) {
    // The list is rebuilt for each group, since which states shadow it depends on the group's
    // message.
    from.clear();
    for (int64_t i = 0; i < n; ++i) {
      const auto& st = sm.States[static_cast<size_t>(i)];
      const bool shadowed =
          st != nullptr &&
          std::ranges::any_of(st->MessagesAccepted, [&](const model::MessagesAccepted& own) {
            return own.MessageIdx == group.MessageIdx;
          });
      // A null state has no groups and so counts as not shadowed. For states 0, 1 and 2 where only
      // 2 has its own group for the message, from becomes {0, 1}.
      if (!shadowed) from.push_back(i);
    }
    for (const model::Handler& h : group.Handlers) addTransitions(h.Actions, from, n, &g);
  }
  return g;
}

// The result is indexed by the type being spawned, not by the spawner. Any type may spawn any
// other, so the whole config must be scanned before one machine can be judged.
std::vector<std::set<int64_t>> reachSpawnRootsByMachine(const model::Config& cfg) {
  const int64_t types = length(cfg.StateMachines);
  std::vector<std::set<int64_t>> roots(static_cast<size_t>(types));
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    for (const model::Action* a : collectMachineActions(*sm)) {
      // The type index has to be checked before pos() is used on it, and the state index is then
      // checked against the child's states, not the spawner's.
      if (a->Kind != model::ActionKind::kNewEntity || !validIndex(a->EntityIdx, types)) continue;
      const auto& child = cfg.StateMachines[a->EntityIdx.pos()];
      if (child == nullptr || !validIndex(a->StateIdx, length(child->States))) continue;
      roots[a->EntityIdx.pos()].insert(a->StateIdx.value());
    }
  }
  return roots;
}

// A breadth-first search over the graph, started from the initial state and the spawn roots
// together.
std::set<int64_t> reachReachableStates(const model::StateMachine& sm, const StateGraph& g,
                                       const std::set<int64_t>& roots) {
  const int64_t n = length(g.successors);
  std::set<int64_t> visited;
  std::deque<int64_t> queue;
  auto visit = [&](int64_t s) {
    // States are marked when they enter the queue, so each enters at most once and cycles end. The
    // range check protects the lookup in successors below.
    if (!validIndex(s, n) || !visited.insert(s).second) return;
    queue.push_back(s);
  };
  if (const int64_t init = initIndex(sm); init >= 0) visit(init);
  for (int64_t r : roots) visit(r);
  while (!queue.empty()) {
    const int64_t s = queue.front();
    queue.pop_front();
    for (int64_t next : g.successors[static_cast<size_t>(s)]) visit(next);
  }
  return visited;
}

std::vector<int64_t> reachUnreachableIndices(const model::StateMachine& sm, const StateGraph& g,
                                             const std::set<int64_t>& roots) {
  const std::set<int64_t> reached = reachReachableStates(sm, g, roots);
  const int64_t init = initIndex(sm);
  std::vector<int64_t> out;
  for (int64_t i = 0; i < length(sm.States); ++i) {
    // An init of -1 equals no index, so a machine with neither an initial state nor roots gets all
    // its states listed.
    if (i != init && !reached.contains(i)) out.push_back(i);
  }
  return out;
}

issue::IssueList validateReachability(const model::Config& cfg) {
  issue::IssueList out;
  const std::vector<std::set<int64_t>> roots = reachSpawnRootsByMachine(cfg);
  for (size_t i = 0; i < cfg.StateMachines.size(); ++i) {
    const auto& sm = cfg.StateMachines[i];
    if (sm == nullptr) continue;
    const StateGraph g = reachBuildStateGraph(*sm);
    // Null machines keep their entry in roots, so i fits both lists. B1 runs before B3, which
    // groups the findings by machine and then by rule.
    reachCheckB1(&out, *sm, g, roots[i]);
    reachCheckB3(&out, *sm, g);
  }
  return out;
}

std::vector<UnreachableState> UnreachableStates(const model::Config& cfg) {
  std::vector<UnreachableState> out;
  const std::vector<std::set<int64_t>> roots = reachSpawnRootsByMachine(cfg);
  for (size_t i = 0; i < cfg.StateMachines.size(); ++i) {
    const auto& sm = cfg.StateMachines[i];
    if (sm == nullptr) continue;
    const StateGraph g = reachBuildStateGraph(*sm);
    // This is the same helper that B1 uses, so the two results cannot drift apart.
    for (int64_t s : reachUnreachableIndices(*sm, g, roots[i])) {
      const auto& st = sm->States[static_cast<size_t>(s)];
      out.push_back({sm->Name, st != nullptr ? st->Name : std::string()});
    }
  }
  return out;
}

}  // namespace fen::validate
