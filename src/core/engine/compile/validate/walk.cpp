// Element paths of the parts of events and handlers, and the action walker.
#include <string>

#include "core/engine/compile/validate/checks.h"
#include "platform/text/text.h"

namespace fen::validate {

using provenance::ConfigPath;

ConfigPath conditionPath(const ConfigPath& owner, int64_t i) {
  return owner.Detail(Sprintf("%s condition[%d]", owner, i));
}

ConfigPath actionPath(const ConfigPath& owner, int64_t k, std::string_view type) {
  return owner.Detail(Sprintf("%s action[%d](%s)", owner, k, type));
}

ConfigPath groupPath(const ConfigPath& base, std::string_view level, int64_t i,
                     std::string_view message) {
  return base.Detail(Sprintf("%s %s messages_accepted[%d](%s)", base, level, i, message));
}

ConfigPath handlerPath(const ConfigPath& group, int64_t j, std::string_view name) {
  return group.Detail(Sprintf("%s handler[%d](%s)", group, j, name));
}

ConfigPath valuePathOf(const ConfigPath& action) {
  return action.Detail(action.String() + " value_path");
}

void forEachActionInMachine(const model::StateMachine& sm, const ActionVisitor& visit) {
  for (const auto& st : sm.States) {
    if (st == nullptr) continue;
    for (const model::Event& ev : st->Events) {
      if (ev.Actions.empty()) continue;
      const std::string where = Sprintf("state %q event %q", st->Name, ev.Name);
      for (const model::Action& a : ev.Actions) visit(a, where);
    }
    for (const model::MessagesAccepted& group : st->MessagesAccepted) {
      for (const model::Handler& h : group.Handlers) {
        if (h.Actions.empty()) continue;
        const std::string where =
            Sprintf("state %q message %q handler %q", st->Name, group.Message, h.Name);
        for (const model::Action& a : h.Actions) visit(a, where);
      }
    }
  }
  for (const model::MessagesAccepted& group : sm.MessagesAccepted) {
    for (const model::Handler& h : group.Handlers) {
      if (h.Actions.empty()) continue;
      const std::string where =
          Sprintf("machine-level message %q handler %q", group.Message, h.Name);
      for (const model::Action& a : h.Actions) visit(a, where);
    }
  }
}

std::vector<const model::Action*> collectMachineActions(const model::StateMachine& sm) {
  std::vector<const model::Action*> out;
  forEachActionInMachine(sm,
                         [&out](const model::Action& a, const std::string&) { out.push_back(&a); });
  return out;
}

}  // namespace fen::validate
