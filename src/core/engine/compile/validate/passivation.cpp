// Pass 4: an entity may become passive (on entering a state, or by a passivate action) only
// where it can never leave again, in a terminal state. Terminality is computed from the
// transitions here; the loader's own terminal flag is not read.
#include <algorithm>

#include "core/engine/compile/validate/checks.h"

namespace fen::validate {

namespace rules = issue::rules;
using issue::ForPath;
using provenance::ConfigPath;

namespace {

// Whether the actions hold a transition to a resolved state other than s.
bool leaves(std::span<const model::Action> actions, int64_t s) {
  for (const model::Action& a : actions) {
    if (a.Kind == model::ActionKind::kTransition && !a.StateIdx.IsNone() &&
        a.StateIdx.value() != s) {
      return true;
    }
  }
  return false;
}

bool groupLeaves(const model::MessagesAccepted& g, int64_t s) {
  for (const model::Handler& h : g.Handlers) {
    if (leaves(h.Actions, s)) return true;
  }
  return false;
}

// Whether a handler that can be delivered in state st transitions out of s. A message is
// delivered to the state's own group for it when the state has one, so a machine-level group
// for that message never runs there and its transitions do not count.
bool handlersLeave(const model::StateMachine& sm, const model::State& st, int64_t s) {
  for (const model::MessagesAccepted& g : st.MessagesAccepted) {
    if (groupLeaves(g, s)) return true;
  }
  for (const model::MessagesAccepted& g : sm.MessagesAccepted) {
    const bool shadowed =
        std::ranges::any_of(st.MessagesAccepted, [&](const model::MessagesAccepted& own) {
          return own.MessageIdx == g.MessageIdx;
        });
    if (!shadowed && groupLeaves(g, s)) return true;
  }
  return false;
}

}  // namespace

bool stateIsTerminal(const model::StateMachine& sm, int64_t s) {
  const model::State* st = sm.StateAt(model::MachineStateIdx(s));
  if (st == nullptr) return false;
  for (const model::Event& ev : st->Events) {
    if (leaves(ev.Actions, s)) return false;
  }
  // Machine-level handlers fire in any state whose own groups do not take their message, so
  // their transitions leave every such state.
  return !handlersLeave(sm, *st, s);
}

bool passivateInNonTerminalState(const model::StateMachine& sm, int64_t start,
                                 std::span<const model::Action> actions) {
  int64_t current = start;
  for (const model::Action& a : actions) {
    switch (a.Kind) {
      case model::ActionKind::kTransition:
        // An unresolved target moves nothing.
        if (!a.StateIdx.IsNone()) current = a.StateIdx.value();
        break;
      case model::ActionKind::kPassivate:
        if (!stateIsTerminal(sm, current)) return true;
        break;
      case model::ActionKind::kUpdate:
      case model::ActionKind::kNewEntity:
      case model::ActionKind::kSetReference:
      case model::ActionKind::kEmitMessage:
      case model::ActionKind::kSetNextWake:
      case model::ActionKind::kForEach:
      case model::ActionKind::kAggregate:
      case model::ActionKind::kOther:
        break;
    }
  }
  return false;
}

issue::IssueList validatePassivation(const model::Config& cfg) {
  issue::IssueList out;
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    const ConfigPath mp = provenance::MachinePath(sm->Name);
    for (size_t j = 0; j < sm->States.size(); ++j) {
      const auto& st = sm->States[j];
      if (st == nullptr) continue;
      const auto s = static_cast<int64_t>(j);
      const ConfigPath sp = mp.State(st->Name);
      if (st->PassiveOnEntry && !stateIsTerminal(*sm, s)) {
        out.push_back(ForPath(rules::S12a, sp, sm->Name, st->Name));
      }
      for (const model::Event& ev : st->Events) {
        if (!passivateInNonTerminalState(*sm, s, ev.Actions)) continue;
        out.push_back(
            ForPath(rules::S12b, sp.Event(ev.Name), sm->Name, st->Name, ev.Name, st->Name));
      }
      for (const model::MessagesAccepted& g : st->MessagesAccepted) {
        for (const model::Handler& h : g.Handlers) {
          if (!passivateInNonTerminalState(*sm, s, h.Actions)) continue;
          out.push_back(ForPath(rules::S12c, sp, sm->Name, st->Name, h.Name, g.Message));
        }
      }
    }
    for (const model::MessagesAccepted& g : sm->MessagesAccepted) {
      for (const model::Handler& h : g.Handlers) {
        // A machine-level handler knows nothing of the state it fires in.
        if (!passivateInNonTerminalState(*sm, model::kNoIndex, h.Actions)) continue;
        out.push_back(ForPath(rules::S12d, mp, sm->Name, h.Name, g.Message));
      }
    }
  }
  return out;
}

}  // namespace fen::validate
