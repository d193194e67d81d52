// Element paths of the parts of events and handlers, and the action walker.
#include "core/engine/model/walk.h"

#include <string>

#include "core/engine/compile/validate/checks.h"
#include "platform/text/text.h"

namespace fen::validate {

using provenance::ConfigPath;

// The detail starts with the owner's own text, so the result reads whole by itself: with i = 2 it
// is the owner, then "condition[2]".
ConfigPath conditionPath(const ConfigPath& owner, int64_t i) {
  return owner.Detail(Sprintf("%s condition[%d]", owner, i));
}

ConfigPath actionPath(const ConfigPath& owner, int64_t k, std::string_view type) {
  return owner.Detail(Sprintf("%s action[%d](%s)", owner, k, type));
}

// The level word stands between the base and the list name, which keeps groups of different levels
// apart even when base, index and message are equal.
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

// Builds a readable place for each action before calling visit. The event test has to come first:
// an event site carries a state too, so testing State first would send it to the branch that reads
// Group and Handler. With neither set, the action belongs to a machine-level handler.
void forEachActionInMachine(const model::StateMachine& sm, const ActionVisitor& visit) {
  model::ForEachAction(sm, [&visit](const model::Action& a, const model::ActionSite& site) {
    std::string where;
    if (site.Event != nullptr) {
      where = Sprintf("state %q event %q", site.State->Name, site.Event->Name);
    } else if (site.State != nullptr) {
      where = Sprintf("state %q message %q handler %q", site.State->Name, site.Group->Message,
                      site.Handler->Name);
    } else {
      where =
          Sprintf("machine-level message %q handler %q", site.Group->Message, site.Handler->Name);
    }
    visit(a, where);
  });
}

// The pointers are borrowed from sm, so the list must not outlive it or a change to its actions.
std::vector<const model::Action*> collectMachineActions(const model::StateMachine& sm) {
  std::vector<const model::Action*> out;
  model::ForEachAction(
      sm, [&out](const model::Action& a, const model::ActionSite&) { out.push_back(&a); });
  return out;
}

}  // namespace fen::validate
