// Structural checks: the scenario root (pass 1), each entity type's own lists and reference
// slots (the start of pass 2, which then goes on with the states) and the reserved field
// names (pass 3).
#include <array>
#include <string>
#include <vector>

#include "core/engine/compile/validate/checks.h"

namespace fen::validate {

namespace rules = issue::rules;
using issue::ForPath;
using provenance::ConfigPath;

issue::IssueList validateConfigRoot(const model::Config& cfg) {
  issue::IssueList out;
  const ConfigPath none;
  const int64_t n = length(cfg.StateMachines);
  if (cfg.Name.empty()) out.push_back(ForPath(rules::S1a, none));
  if (n == 0) out.push_back(ForPath(rules::S1b, none));
  if (length(cfg.StateMachineIndex) != n) {
    out.push_back(ForPath(rules::S1c, none, length(cfg.StateMachineIndex), n));
  }
  for (const auto& [name, i] : cfg.StateMachineIndex) {
    if (validIndex(i, n)) {
      const auto& sm = cfg.StateMachines[i.pos()];
      const std::string& at = sm != nullptr ? sm->Name : std::string();
      if (sm == nullptr || at != name) out.push_back(ForPath(rules::S1e, none, name, at));
    } else {
      out.push_back(ForPath(rules::S1d, none, name, i, n));
    }
  }
  for (const auto& [name, def] : cfg.Taxonomy) {
    const ConfigPath tax = provenance::TaxonomyPath(name);
    if (def.Name != name) out.push_back(ForPath(rules::S1f, tax, name, def.Name));
    if (def.Values.empty()) out.push_back(ForPath(rules::S1g, tax, name));
    if (def.ValueIndex.size() != def.Values.size()) {
      out.push_back(ForPath(rules::S1h, tax, name, length(def.ValueIndex), length(def.Values)));
    }
  }
  return out;
}

namespace {

// S2a to S2d: the entity type's initial state, its lists and their name indices, and its
// system fields. An initial state whose name the loader reported unresolved (at the entity
// type's key) is not reported again.
void validateMachineShape(const model::StateMachine& sm, const ConfigPath& mp,
                          const KeySet* unresolvedKeys, issue::IssueList* out) {
  const int64_t states = length(sm.States);
  const int64_t fields = length(sm.Fields);
  if (sm.InitState == nullptr && !skipped(unresolvedKeys, mp)) {
    out->push_back(ForPath(rules::S2a, mp, mp));
  }
  if (states == 0) out->push_back(ForPath(rules::S2b, mp, mp, "states"));
  if (length(sm.StateIndex) != states) {
    out->push_back(
        ForPath(rules::S2c, mp, mp, "StateIndex", length(sm.StateIndex), "States", states));
  }
  if (fields == 0) out->push_back(ForPath(rules::S2b, mp, mp, "fields"));
  if (length(sm.FieldIndex) != fields) {
    out->push_back(
        ForPath(rules::S2c, mp, mp, "FieldIndex", length(sm.FieldIndex), "Fields", fields));
  }
  if (length(sm.FieldMapping) != fields) {
    out->push_back(
        ForPath(rules::S2c, mp, mp, "FieldMapping", length(sm.FieldMapping), "Fields", fields));
  }
  if (!validIndex(sm.AgeIdx, fields)) {
    out->push_back(ForPath(rules::S2d, mp, mp, "AgeIdx", sm.AgeIdx.value(), fields));
  }
  if (!validIndex(sm.TurnIdx, fields)) {
    out->push_back(ForPath(rules::S2d, mp, mp, "TurnIdx", sm.TurnIdx.value(), fields));
  }
}

}  // namespace

void validateReferenceSlots(const model::Config& cfg, const model::StateMachine& sm,
                            const ConfigPath& mp, const KeySet* unresolvedKeys,
                            issue::IssueList* out) {
  const int64_t n = length(cfg.StateMachines);
  for (size_t i = 0; i < sm.ReferenceSlots.size(); ++i) {
    const model::ReferenceSlot& slot = sm.ReferenceSlots[i];
    if (validIndex(slot.EntityIdx, n)) continue;
    // The slot's own segment, under the entity type's display.
    const ConfigPath at = mp.Reference(slot.Name, mp.String());
    if (skipped(unresolvedKeys, at)) continue;
    out->push_back(ForPath(rules::S3a, at, mp, slot.Name, static_cast<int64_t>(i), slot.EntityIdx));
  }
  if (sm.ReferenceIndex.size() != sm.ReferenceSlots.size()) {
    out->push_back(
        ForPath(rules::S3b, mp, mp, length(sm.ReferenceIndex), length(sm.ReferenceSlots)));
  }
}

issue::IssueList validateStateMachines(const model::Config& cfg, const KeySet* unresolvedKeys) {
  issue::IssueList out;
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    const ConfigPath mp = provenance::MachinePath(sm->Name);
    validateMachineShape(*sm, mp, unresolvedKeys, &out);
    validateReferenceSlots(cfg, *sm, mp, unresolvedKeys, &out);
    validateStates(cfg, *sm, mp, unresolvedKeys, &out);
    validateMessagesAccepted(cfg, *sm, mp, kMachineLevel, sm->MessagesAccepted, unresolvedKeys,
                             &out);
  }
  return out;
}

issue::IssueList validateFilterReservedNames(const model::Config& cfg) {
  // The query control keys, in the order the message lists them.
  static const std::vector<std::string> kReserved = {"_from", "_limit", "_state"};
  issue::IssueList out;
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    for (const model::Field& f : sm->Fields) {
      bool reserved = false;
      for (const std::string& r : kReserved) reserved = reserved || f.Name == r;
      if (!reserved) continue;
      // The display is empty: the message names the entity type and field itself.
      const ConfigPath at = provenance::MachinePath(sm->Name).Field(f.Name, "");
      out.push_back(ForPath(rules::S13, at, sm->Name, f.Name, kReserved));
    }
  }
  return out;
}

}  // namespace fen::validate
