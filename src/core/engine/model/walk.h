// One walk over every action of an entity type, with the place each action sits in: the
// planner, the relations, validation and the view all read the actions in this order.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/model/event.h"

namespace fen::model {

// Where an action sits: an event of a state, or a handler of a message group of a state or
// of the type itself.
struct ActionSite {
  const model::State* State = nullptr;             // none for the type's own handlers
  const model::Event* Event = nullptr;             // none in a handler
  const model::MessagesAccepted* Group = nullptr;  // the handler's group; none in an event
  const model::Handler* Handler = nullptr;         // none in an event
  int64_t Index = 0;                               // the action's place in its list

  bool InHandler() const { return Handler != nullptr; }
  std::string_view StateName() const {
    return State == nullptr ? std::string_view() : std::string_view(State->Name);
  }
};

// Calls fn(action, site) for every action of sm: per state its events' actions, then the
// actions of the handlers of its message groups; then the handlers of the type's own groups.
template <class Fn>
void ForEachAction(const StateMachine& sm, Fn&& fn) {
  auto list = [&fn](const std::vector<Action>& actions, ActionSite site) {
    for (size_t i = 0; i < actions.size(); ++i) {
      site.Index = static_cast<int64_t>(i);
      fn(actions[i], static_cast<const ActionSite&>(site));
    }
  };
  auto groups = [&list](const std::vector<MessagesAccepted>& gs, const model::State* st) {
    for (const MessagesAccepted& g : gs) {
      for (const Handler& h : g.Handlers) list(h.Actions, ActionSite{st, nullptr, &g, &h, 0});
    }
  };
  for (const auto& st : sm.States) {
    if (st == nullptr) continue;
    for (const Event& ev : st->Events)
      list(ev.Actions, ActionSite{st.get(), &ev, nullptr, nullptr, 0});
    groups(st->MessagesAccepted, st.get());
  }
  groups(sm.MessagesAccepted, nullptr);
}

}  // namespace fen::model
