// Hand-built configurations for the validation tests: a well-formed scenario that validation
// finds nothing in, which each test then damages in one place.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/engine/compile/issue/issue.h"
#include "core/engine/model/config.h"

namespace fen::validate::testing {

// Write access to a record a test made non-const and stored as const (sound for such a
// record, as for the loader's own).
template <class T>
T& Edit(const std::shared_ptr<const T>& p) {
  return const_cast<T&>(*p);
}

// An entity type with the system fields ID, TurnNumber and Age (AgeIdx 2, TurnIdx 1), the
// given states in order (the first is the initial state) and consistent name indices.
inline std::shared_ptr<model::StateMachine> Machine(const std::string& name,
                                                    const std::vector<std::string>& states) {
  auto sm = std::make_shared<model::StateMachine>();
  sm->Name = name;
  for (const char* f : {"ID", "TurnNumber", "Age"}) {
    model::Field field;
    field.Name = f;
    field.IsSystem = true;
    sm->FieldIndex.emplace(f, model::FieldIdx{static_cast<int64_t>(sm->Fields.size())});
    sm->FieldMapping.push_back(
        model::FieldSlot{model::ValueTypeEnum::kInt, model::SlotIdx{sm->IntCount++}});
    sm->Fields.push_back(std::move(field));
  }
  sm->TurnIdx = model::FieldIdx{1};
  sm->AgeIdx = model::FieldIdx{2};
  for (const std::string& s : states) {
    auto st = std::make_shared<model::State>();
    st->Name = s;
    st->Index = model::MachineStateIdx(static_cast<int64_t>(sm->States.size()));
    st->EventSelectorKind = model::SelectorKind::kFirstValidWins;
    sm->StateIndex.emplace(s, st->Index);
    sm->States.push_back(std::move(st));
  }
  if (!sm->States.empty()) sm->InitState = sm->States.front();
  return sm;
}

// Adds a field of the given value type (and taxonomy) to sm, keeping its indices in step;
// returns its index.
inline int64_t AddField(model::StateMachine& sm, const std::string& name,
                        const std::string& taxonomy = "") {
  model::Field f;
  f.Name = name;
  f.TaxonomyName = taxonomy;
  const auto idx = static_cast<int64_t>(sm.Fields.size());
  sm.FieldIndex.emplace(name, model::FieldIdx{idx});
  sm.FieldMapping.push_back(
      model::FieldSlot{model::ValueTypeEnum::kInt, model::SlotIdx{sm.IntCount++}});
  sm.Fields.push_back(std::move(f));
  return idx;
}

// A state of sm, by position, for editing.
inline model::State& StateOf(const model::StateMachine& sm, size_t i) {
  return Edit(sm.States.at(i));
}

// A well-formed scenario named "shop" holding the given entity types, all stepped, each a
// seed type of the plan.
inline std::shared_ptr<model::Config> Scenario(
    const std::vector<std::shared_ptr<model::StateMachine>>& machines) {
  auto cfg = std::make_shared<model::Config>();
  cfg->Name = "shop";
  for (const auto& sm : machines) {
    cfg->StateMachineIndex.emplace(sm->Name, static_cast<int64_t>(cfg->StateMachines.size()));
    cfg->Stepped.push_back(!sm->Passive);
    cfg->Plan.SeedTypes.push_back(sm->Name);
    cfg->StateMachines.push_back(sm);
  }
  return cfg;
}

// Adds a message name to cfg; returns its index.
inline model::MessageIdx AddMessage(model::Config& cfg, const std::string& name) {
  const model::MessageIdx idx{static_cast<int64_t>(cfg.MessageNames.size())};
  cfg.MessageNameIndex.emplace(name, idx);
  cfg.MessageNames.push_back(name);
  return idx;
}

// Adds a taxonomy with the given values.
inline void AddTaxonomy(model::Config& cfg, const std::string& name,
                        const std::vector<std::string>& values) {
  model::TaxonomyDefinition t;
  t.Name = name;
  for (const std::string& v : values) {
    t.ValueIndex.emplace(v, model::ValueIdx{static_cast<int64_t>(t.Values.size())});
    t.Values.push_back(v);
  }
  cfg.AddTaxonomy(std::move(t));
}

inline model::Action Act(const std::string& type) {
  model::Action a;
  a.SetType(type);
  return a;
}

inline model::Action Transition(int64_t to) {
  model::Action a = Act("transition");
  a.StateIdx = model::MachineStateIdx(to);
  return a;
}

inline model::Event EventOf(const std::string& name, std::vector<model::Action> actions,
                            std::vector<model::Condition> conditions = {}) {
  model::Event e;
  e.Name = name;
  e.Actions = std::move(actions);
  e.Conditions = std::move(conditions);
  return e;
}

inline model::Handler HandlerOf(const std::string& name, std::vector<model::Action> actions,
                                std::vector<model::Condition> conditions = {}) {
  model::Handler h;
  h.Name = name;
  h.Actions = std::move(actions);
  h.Conditions = std::move(conditions);
  return h;
}

inline model::MessagesAccepted Group(
    const model::Config& cfg, const std::string& message, std::vector<model::Handler> handlers,
    model::SelectorKind kind = model::SelectorKind::kFirstValidWins) {
  model::MessagesAccepted g;
  g.Message = message;
  const auto it = cfg.MessageNameIndex.find(message);
  if (it != cfg.MessageNameIndex.end()) g.MessageIdx = it->second;
  g.SelectorKind = kind;
  g.Handlers = std::move(handlers);
  for (model::Handler& h : g.Handlers) h.MessageIdx = g.MessageIdx;
  return g;
}

// Code and message of each finding, for comparing whole lists.
struct Found {
  std::string code;
  std::string message;
  friend bool operator==(const Found&, const Found&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Found& f) {
    return os << "[" << f.code << "] " << f.message;
  }
};

inline std::vector<Found> Summary(const issue::IssueList& issues) {
  std::vector<Found> out;
  for (const issue::ValidationIssue& is : issues) out.push_back({is.Rule.Code, is.Message});
  return out;
}

inline std::vector<std::string> Codes(const issue::IssueList& issues) {
  std::vector<std::string> out;
  for (const issue::ValidationIssue& is : issues) out.push_back(is.Rule.Code);
  return out;
}

}  // namespace fen::validate::testing
