// The resolved-scenario dump: assembly (BuildDump) and encoding (WriteDump).

#include "core/engine/compile/diagnostics/dump.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "core/engine/model/distribution.h"
#include "platform/json/json.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::diagnostics {

namespace {

// An index that StateMachineAt cannot resolve gives an empty string, so a row holding a bad index
// is still dumped instead of ending the build. The three lookups below follow the same rule for
// states, fields and reference slots.
std::string MachineNameAt(const model::Config& cfg, int64_t idx) {
  const model::StateMachine* sm = cfg.StateMachineAt(model::EntityTypeIdx(idx));
  return sm == nullptr ? std::string() : sm->Name;
}

// The index counts within sm's own states, so the same number names different states in different
// machines. The caller must pick the machine first, as ActionRow does for an action's target.
std::string StateNameAt(const model::StateMachine& sm, int64_t idx) {
  const model::State* st = sm.StateAt(model::MachineStateIdx(idx));
  return st == nullptr ? std::string() : st->Name;
}

std::string FieldNameAt(const model::StateMachine& sm, model::FieldIdx idx) {
  const model::Field* f = sm.FieldAt(idx);
  return f == nullptr ? std::string() : f->Name;
}

std::string SlotNameAt(const model::StateMachine& sm, int64_t idx) {
  const model::ReferenceSlot* s = model::At(sm.ReferenceSlots, idx);
  return s == nullptr ? std::string() : s->Name;
}

// Iterating ProbabilityRows yields spans, which are views of the model's storage. Copying the
// numbers out lets the dump rows stand without that storage.
std::vector<std::vector<double>> CopyRows(const model::ProbabilityRows& rows) {
  std::vector<std::vector<double>> out;
  out.reserve(static_cast<size_t>(rows.size()));
  for (std::span<const double> row : rows) out.emplace_back(row.begin(), row.end());
  return out;
}

// Mixes two forms on purpose of the output: Passive and SpawnPolicies are readable text, while
// Partitions and Independent keep the raw entity type numbers, which a reader can match against
// the state machine index of the same dump.
ExecutionPlanDump buildPlanDump(const model::Config& cfg) {
  ExecutionPlanDump d;
  for (size_t i = 0; i < cfg.Stepped.size(); ++i) {
    // Stepped is indexed by entity type, so position i is also the type's index. With Stepped =
    // {true, false, true}, only the name of type 1 goes into Passive.
    if (cfg.Stepped[i]) continue;
    const model::StateMachine* sm =
        cfg.StateMachineAt(model::EntityTypeIdx(static_cast<int64_t>(i)));
    if (sm != nullptr) d.Passive.push_back(sm->Name);
  }
  for (const auto& sm : cfg.StateMachines) {
    // SpawnPolicyLine is called only for a machine that has a Spawn. The others add no line, so
    // positions in SpawnPolicies do not match entity type numbers.
    if (sm->Spawn != nullptr) d.SpawnPolicies.push_back(SpawnPolicyLine(*sm));
  }
  d.SeedTypes = cfg.Plan.SeedTypes;
  for (const auto& part : cfg.Plan.Partitions) {
    // The inner list is added before it is filled, so an empty partition still takes its place and
    // the later ones keep their positions. The reference stays valid because nothing else is added
    // to d.Partitions while it is in use.
    std::vector<int64_t>& out = d.Partitions.emplace_back();
    for (model::EntityTypeIdx t : part) out.push_back(t.value());
  }
  for (model::EntityTypeIdx t : cfg.Plan.Independent) d.Independent.push_back(t.value());
  return d;
}

RegimeDump buildRegimeDump(const model::Regime& r) {
  return {model::String(r.Clock), model::String(r.Work), model::String(r.Update),
          model::String(r.Order)};
}

// A config without timing gives nullopt, and WriteDocument then leaves out the whole "timing" key.
// Otherwise both values are turned into text here, so the encoder needs no time handling.
std::optional<TimingDump> buildTimingDump(const model::Config& cfg) {
  if (cfg.Timing == nullptr) return std::nullopt;
  return TimingDump{timeutil::FormatDuration(cfg.Timing->TurnDuration),
                    timeutil::FormatRFC3339(cfg.Timing->StartTime)};
}

// Builds one row for a single distribution. An empty parent marks the unconditional one, and the
// encoder then leaves out "parent_value".
TaxonomyNormalizationEntry NormalizationRow(const std::string& name, const std::string& parent,
                                            const model::CategoricalDistribution& dist) {
  TaxonomyNormalizationEntry e;
  e.TaxonomyName = name;
  e.ParentValue = parent;
  std::vector<double> probs;
  probs.reserve(dist.size());
  // The probabilities in the row are the ones the config holds. The second copy in probs exists
  // only as input for NormalizeDistribution, so nothing that call does to it reaches the dumped
  // numbers.
  for (const auto& [value, p] : dist) {
    e.Distribution.emplace(value, p);
    probs.push_back(p);
  }
  // Only whether NormalizeDistribution returns a value is kept; the value itself is dropped.
  e.EpsilonApplied = model::NormalizeDistribution(probs).has_value();
  return e;
}

std::vector<TaxonomyNormalizationEntry> buildTaxonomyNormalization(const model::Config& cfg) {
  // Taxonomy is a name map, so its walk is already in byte order of the names, and so are
  // the parent values of each conditional table.
  std::vector<TaxonomyNormalizationEntry> out;
  for (const auto& [name, t] : cfg.Taxonomy) {
    // A taxonomy can give several rows: one for its own distribution, if not empty, then one for
    // each parent value. One with no own distribution and two parent values gives two rows; one
    // with neither gives none.
    if (!t.Distribution.empty()) out.push_back(NormalizationRow(name, "", t.Distribution));
    for (const auto& [parent, dist] : t.ConditionalDistributions) {
      out.push_back(NormalizationRow(name, parent, dist));
    }
  }
  return out;
}

// Follows TaxonomyOrder rather than the name map, so the rows come in the config's resolved order.
// Position is the place in that order, while Idx is the taxonomy's own index; the two can differ.
std::vector<TaxonomyOrderEntry> buildTaxonomyOrder(const model::Config& cfg) {
  std::vector<TaxonomyOrderEntry> out;
  for (size_t pos = 0; pos < cfg.TaxonomyOrder.size(); ++pos) {
    const std::string& name = cfg.TaxonomyOrder[pos];
    TaxonomyOrderEntry e;
    e.Name = name;
    e.Position = static_cast<int64_t>(pos);
    // This default stands only for a name that has no definition in Taxonomy. Such a name keeps
    // its row, with name and position but no values. For a known name, IsRoot is set again below
    // from whether it has a dependency.
    e.IsRoot = true;
    auto it = cfg.Taxonomy.find(name);
    if (it != cfg.Taxonomy.end()) {
      const model::TaxonomyDefinition& t = it->second;
      e.Idx = t.Idx.value();
      e.IsRoot = t.Dependency.empty();
      e.DependencyName = t.Dependency;
      e.Values = t.Values;
      for (const auto& [v, idx] : t.ValueIndex) e.ValueIndex.emplace(v, idx.value());
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Shows, for each machine, how a field's position in Fields maps to a value type and an index in
// the storage for that type. SliceIndex is therefore a different number from FieldIndex and must
// not be used in its place.
std::vector<FieldMappingEntry> buildFieldMappings(const model::Config& cfg) {
  std::vector<FieldMappingEntry> out;
  for (const auto& sm : cfg.StateMachines) {
    FieldMappingEntry e;
    e.MachineName = sm->Name;
    e.IntCount = sm->IntCount;
    e.FloatCount = sm->FloatCount;
    e.AgeIdx = sm->AgeIdx.value();
    e.TurnIdx = sm->TurnIdx.value();
    for (size_t i = 0; i < sm->Fields.size(); ++i) {
      const model::Field& f = sm->Fields[i];
      FieldMappingSlot s;
      s.Name = f.Name;
      s.FieldIndex = static_cast<int64_t>(i);
      // FieldMapping runs parallel to Fields but may be shorter. A field past its end is still
      // listed, with ValueType and SliceIndex left at the defaults of FieldMappingSlot.
      if (i < sm->FieldMapping.size()) {
        s.ValueType = static_cast<int64_t>(sm->FieldMapping[i].ValueType);
        s.SliceIndex = sm->FieldMapping[i].SliceIndex.value();
      }
      s.TaxonomyName = f.TaxonomyName;
      s.CatalogName = f.CatalogName;
      s.IsSystem = f.IsSystem;
      s.IsFamily = f.IsFamily;
      e.Fields.push_back(std::move(s));
    }
    for (const auto& [name, idx] : sm->FieldIndex) e.FieldIndex.emplace(name, idx.value());
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<ProbabilityMatrixEntry> buildProbabilityMatrices(const model::Config& cfg) {
  std::vector<ProbabilityMatrixEntry> out;
  for (const auto& sm : cfg.StateMachines) {
    for (const auto& st : sm->States) {
      // A state without probability rows has no matrix to show and is skipped, so the number of
      // entries can be smaller than the number of states.
      if (st == nullptr || st->Probabilities.Rows.empty()) continue;
      ProbabilityMatrixEntry e;
      e.MachineName = sm->Name;
      e.StateName = st->Name;
      e.SelectorKind = std::string(model::String(st->EventSelectorKind));
      // The header has one column more than the state has events: events "a" and "b" give the
      // columns "stay", "a", "b". An event at position i is thus named at column i + 1.
      e.Columns.push_back("stay");
      for (const model::Event& ev : st->Events) e.Columns.push_back(ev.Name);
      e.AgeKeys = st->Probabilities.AgeKeys;
      e.Rows = CopyRows(st->Probabilities.Rows);
      out.push_back(std::move(e));
    }
  }
  return out;
}

std::vector<DwellDumpEntry> buildDwells(const model::Config& cfg) {
  std::vector<DwellDumpEntry> out;
  for (const auto& sm : cfg.StateMachines) {
    for (const auto& st : sm->States) {
      // A state is listed if it has a dwell or is marked as defaulted. The second test keeps a
      // defaulted state visible even when its Dwell is null; the encoder then writes the flag
      // without a "dwell" key.
      if (st == nullptr || (st->Dwell == nullptr && !st->DwellDefaulted)) continue;
      out.push_back({sm->Name, st->Name, st->Dwell, st->DwellDefaulted, st->PassiveOnEntry});
    }
  }
  return out;
}

// No tables at all gives nullopt, which makes WriteDocument drop the key instead of writing an
// empty list.
std::optional<std::vector<PolicyTableDumpEntry>> buildPolicyTablesDump(const model::Config& cfg) {
  if (cfg.PolicyTables.empty()) return std::nullopt;
  std::vector<PolicyTableDumpEntry> out;
  for (const auto& t : cfg.PolicyTables) {
    PolicyTableDumpEntry e;
    e.Name = t->Name;
    for (size_t i = 0; i < t->Policies.size(); ++i) {
      PolicyDumpPolicy p;
      // PolicyNames runs parallel to Policies but may be shorter. A policy without a name keeps an
      // empty one and sorts to the front below.
      if (i < t->PolicyNames.size()) p.PolicyName = t->PolicyNames[i];
      p.AgeKeys = t->Policies[i].AgeKeys;
      p.Rows = CopyRows(t->Policies[i].Rows);
      e.Policies.push_back(std::move(p));
    }
    // Policies are listed by name in byte order, not by their position in the table, so the list
    // position is not a policy index. The stable sort keeps policies with equal or empty names in
    // table order, which makes the output repeatable.
    std::stable_sort(e.Policies.begin(), e.Policies.end(),
                     [](const PolicyDumpPolicy& a, const PolicyDumpPolicy& b) {
                       return a.PolicyName < b.PolicyName;
                     });
    out.push_back(std::move(e));
  }
  return out;
}

// A null bracket becomes nullopt, so the row has no "bracket" key. CatalogName may be empty and is
// then left out on its own by WriteBracket.
std::optional<BracketDump> DumpBracket(const std::shared_ptr<const model::BracketExpr>& b) {
  if (b == nullptr) return std::nullopt;
  return BracketDump{b->FamilyBaseIdx.value(), b->FamilySize, b->Source, b->SourceIdx,
                     b->CatalogName};
}

// Copies both the integer and the float value whatever ValueType says; the encoder leaves out the
// one that is zero. FieldName is looked up in sm, the machine that owns the condition, and is
// empty when the index does not resolve.
ConditionEntry ConditionRow(const model::StateMachine& sm, const DumpPlace& place,
                            const model::Condition& c) {
  ConditionEntry e;
  e.Place = place;
  e.FieldIndex = c.Field.value();
  e.FieldName = FieldNameAt(sm, c.Field);
  e.Operator = std::string(c.Operator);
  e.ValueType = static_cast<int64_t>(c.ValueType);
  e.IntValue = c.IntValue;
  e.FloatValue = c.FloatValue;
  e.Bracket = DumpBracket(c.Bracket);
  return e;
}

// The collection slot an action walks, when in range.
const model::CollectionSlot* CollectionAt(const model::StateMachine& sm, int64_t idx) {
  return model::At(sm.CollectionSlots, idx);
}

// Builds the row in two steps: first the parts read for each action whatever its kind, then the
// extra parts for some kinds. Raw indices are copied even when they do not resolve, so a row with
// an index but no name shows a broken link.
ActionEntry ActionRow(const model::Config& cfg, const model::StateMachine& sm,
                      const DumpPlace& place, const model::Action& a) {
  ActionEntry e;
  e.Place = place;
  e.ActionType = std::string(a.Type);
  e.FieldIndex = a.Field.value();
  e.FieldName = FieldNameAt(sm, a.Field);
  e.Operator = std::string(a.Operator);
  e.Value = a.Value;
  e.TargetEntityIdx = a.EntityIdx.value();
  e.TargetStateIdx = a.StateIdx.value();
  e.ReferenceIdx = a.ReferenceIdx.value();
  e.MessageIdx = a.MessageIdx.value();
  // StateIdx is read in the target machine when EntityIdx resolves, and in the acting machine
  // otherwise. With StateIdx 2 and a target "B", the name is that of state 2 of "B"; with no
  // target it is state 2 of sm. Testing sm first would name the wrong state.
  if (const model::StateMachine* target = cfg.StateMachineAt(a.EntityIdx)) {
    e.TargetEntityName = target->Name;
    e.TargetStateName = StateNameAt(*target, a.StateIdx.value());
  } else if (const model::State* st = sm.StateAt(a.StateIdx)) {
    e.TargetEntityName = sm.Name;
    e.TargetStateName = st->Name;
  }
  e.ReferenceName = SlotNameAt(sm, a.ReferenceIdx.value());
  e.MessageName = std::string(cfg.MessageNameAt(a.MessageIdx));
  e.Bracket = DumpBracket(a.Bracket);
  switch (a.Kind) {
    case model::ActionKind::kNewEntity:
      e.Visibility = a.Visibility == model::SpawnVisibility::kInstant ? "instant" : "deferred";
      e.BindName = std::string(a.BindName);
      break;
    // The index is kept even when the slot is out of range; only the name then stays empty.
    case model::ActionKind::kForEach:
      e.CollectionIdx = a.CollectionIdx.value();
      if (const model::CollectionSlot* c = CollectionAt(sm, a.CollectionIdx.value())) {
        e.CollectionName = c->Name;
      }
      break;
    case model::ActionKind::kAggregate: {
      e.AggOp = std::string(a.AggOp);
      e.CollectionIdx = a.CollectionIdx.value();
      const model::CollectionSlot* c = CollectionAt(sm, a.CollectionIdx.value());
      // Each break in this case leaves the switch with what is filled so far. An unknown
      // collection thus still shows its operation and index, and an unknown child type still shows
      // the collection's name.
      if (c == nullptr) break;
      e.CollectionName = c->Name;
      if (c->AllowedEntityIdxs.empty()) break;
      // ChildField counts within the fields of the collected entities, not of sm. When the
      // collection allows several entity types, the first one stands for them all, so the name
      // shown is the one that type uses.
      const model::StateMachine* child = cfg.StateMachineAt(c->AllowedEntityIdxs.front());
      if (child == nullptr) break;
      if (const model::Field* f = child->FieldAt(a.ChildField)) {
        // Unlike the other indices, the child field's index is recorded only when it resolves,
        // together with its name.
        e.ChildFieldIdx = a.ChildField.value();
        e.ChildFieldName = f->Name;
      }
      break;
    }
    // The kinds that need nothing more are listed by name instead of falling under a default, so a
    // compiler with switch warnings can point out a kind added later.
    case model::ActionKind::kTransition:
    case model::ActionKind::kUpdate:
    case model::ActionKind::kSetReference:
    case model::ActionKind::kEmitMessage:
    case model::ActionKind::kSetNextWake:
    case model::ActionKind::kPassivate:
    case model::ActionKind::kOther:
      break;
  }
  return e;
}

// Visits every event and handler of cfg in dump order: per entity type, its own handler
// groups, then per state its events and then its handler groups. visit(sm, place, conditions,
// actions).
template <class Visit>
void WalkElements(const model::Config& cfg, Visit visit) {
  for (const auto& sm : cfg.StateMachines) {
    for (const model::MessagesAccepted& g : sm->MessagesAccepted) {
      // DumpPlace is filled by position: machine, state, event, message, selector kind. Empty
      // state and event names mark a group that belongs to the entity type itself, and WritePlace
      // leaves those keys out.
      DumpPlace place{sm->Name, "", "", g.Message, std::string(model::String(g.SelectorKind))};
      // All handlers of a group share one place, so their rows differ only in content and order.
      // The place lives only for the visit, and a visitor must copy it if it wants to keep it, as
      // the row builders do.
      for (const model::Handler& h : g.Handlers) visit(*sm, place, h.Conditions, h.Actions);
    }
    for (const auto& st : sm->States) {
      if (st == nullptr) continue;
      for (const model::Event& ev : st->Events) {
        DumpPlace place{sm->Name, st->Name, ev.Name, "", ""};
        visit(*sm, place, ev.Conditions, ev.Actions);
      }
      for (const model::MessagesAccepted& g : st->MessagesAccepted) {
        DumpPlace place{sm->Name, st->Name, "", g.Message,
                        std::string(model::String(g.SelectorKind))};
        for (const model::Handler& h : g.Handlers) visit(*sm, place, h.Conditions, h.Actions);
      }
    }
  }
}

// Shares its walk with buildActions, so rows in both lists come in the same order of places. An
// element with no conditions adds no row here even if it has actions.
std::vector<ConditionEntry> buildConditions(const model::Config& cfg) {
  std::vector<ConditionEntry> out;
  WalkElements(cfg, [&](const model::StateMachine& sm, const DumpPlace& place,
                        std::span<const model::Condition> conds, std::span<const model::Action>) {
    for (const model::Condition& c : conds) out.push_back(ConditionRow(sm, place, c));
  });
  return out;
}

std::vector<ActionEntry> buildActions(const model::Config& cfg) {
  std::vector<ActionEntry> out;
  WalkElements(cfg, [&](const model::StateMachine& sm, const DumpPlace& place,
                        std::span<const model::Condition>, std::span<const model::Action> acts) {
    for (const model::Action& a : acts) out.push_back(ActionRow(cfg, sm, place, a));
  });
  return out;
}

// Gives one entry per machine, even one without slots or links, so the list has the same length
// and order as StateMachines.
std::vector<CrossReferenceEntry> buildCrossReferences(const model::Config& cfg) {
  std::vector<CrossReferenceEntry> out;
  for (const auto& sm : cfg.StateMachines) {
    CrossReferenceEntry e;
    e.MachineName = sm->Name;
    for (size_t i = 0; i < sm->ReferenceSlots.size(); ++i) {
      const model::ReferenceSlot& s = sm->ReferenceSlots[i];
      e.ReferenceSlots.push_back({static_cast<int64_t>(i), s.Name, s.EntityIdx.value(),
                                  MachineNameAt(cfg, s.EntityIdx.value())});
    }
    if (sm->InitState != nullptr) e.InitStateName = sm->InitState->Name;
    for (const auto& st : sm->States) {
      if (st == nullptr) continue;
      // LinkedActions comes from the events of the states alone; actions in message handlers are
      // found in the full action list instead. Duplicates are kept, so two events that move to
      // "done" give "transition -> done" twice.
      for (const model::Event& ev : st->Events) {
        for (const model::Action& a : ev.Actions) {
          switch (a.Kind) {
            case model::ActionKind::kNewEntity:
              // The three link texts use the lookups that return an empty string on failure, so an
              // unresolved target shows as an arrow with nothing after it.
              e.LinkedActions.push_back("new_entity -> " + MachineNameAt(cfg, a.EntityIdx.value()));
              break;
            case model::ActionKind::kTransition:
              e.LinkedActions.push_back("transition -> " + StateNameAt(*sm, a.StateIdx.value()));
              break;
            case model::ActionKind::kSetReference:
              e.LinkedActions.push_back("set_reference -> " +
                                        SlotNameAt(*sm, a.ReferenceIdx.value()));
              break;
            case model::ActionKind::kUpdate:
            case model::ActionKind::kEmitMessage:
            case model::ActionKind::kSetNextWake:
            case model::ActionKind::kForEach:
            case model::ActionKind::kAggregate:
            case model::ActionKind::kPassivate:
            case model::ActionKind::kOther:
              break;
          }
        }
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Lists the fields that name a taxonomy. A name without a definition is kept and marked as not
// resolved, so the row shows the broken reference instead of hiding it.
std::vector<TaxonomyReferenceEntry> buildTaxonomyReferences(const model::Config& cfg) {
  std::vector<TaxonomyReferenceEntry> out;
  for (const auto& sm : cfg.StateMachines) {
    for (size_t i = 0; i < sm->Fields.size(); ++i) {
      const model::Field& f = sm->Fields[i];
      if (f.TaxonomyName.empty()) continue;
      out.push_back({sm->Name, f.Name, static_cast<int64_t>(i), f.TaxonomyName,
                     cfg.Taxonomy.contains(f.TaxonomyName)});
    }
  }
  return out;
}

std::optional<std::map<std::string, std::vector<std::string>>> buildMessagePayloadKeys(
    const model::Config& cfg) {
  // A message without keys has no entry; none at all is null.
  std::optional<std::map<std::string, std::vector<std::string>>> out;
  for (size_t i = 0; i < cfg.MessagePayloadKeys.size(); ++i) {
    const std::vector<std::string>& keys = cfg.MessagePayloadKeys[i];
    if (keys.empty()) continue;
    // The map is created before the name is checked. A message with keys but no name therefore
    // adds no entry, yet it makes the result an empty object instead of null.
    if (!out) out.emplace();
    const std::string_view name = cfg.MessageNameAt(model::MessageIdx(static_cast<int64_t>(i)));
    if (name.empty()) continue;
    (*out)[std::string(name)] = keys;
  }
  return out;
}

// Works like buildMessagePayloadKeys, including the difference between null and an empty object,
// but turns each taxonomy index into its name.
std::optional<std::map<std::string, std::vector<std::string>>> buildMessagePayloadDims(
    const model::Config& cfg) {
  std::optional<std::map<std::string, std::vector<std::string>>> out;
  for (size_t i = 0; i < cfg.MessagePayloadDims.size(); ++i) {
    const std::vector<model::TaxonomyIdx>& dims = cfg.MessagePayloadDims[i];
    if (dims.empty()) continue;
    if (!out) out.emplace();
    const std::string_view name = cfg.MessageNameAt(model::MessageIdx(static_cast<int64_t>(i)));
    if (name.empty()) continue;
    std::vector<std::string> names;
    names.reserve(dims.size());
    for (model::TaxonomyIdx t : dims) {
      const std::string* tn = model::At(cfg.TaxonomyNames, t);
      // An index that does not resolve adds an empty name instead of being skipped, so each
      // dimension keeps its position in the list.
      names.push_back(tn == nullptr ? std::string() : *tn);
    }
    (*out)[std::string(name)] = std::move(names);
  }
  return out;
}

std::optional<std::vector<CatalogDumpEntry>> buildCatalogsDump(const model::Config& cfg) {
  if (cfg.Catalogs.empty()) return std::nullopt;
  std::vector<CatalogDumpEntry> out;
  for (const auto& [name, c] : cfg.Catalogs) {  // a name map: byte order
    CatalogDumpEntry e;
    e.Name = name;
    // A null catalog still gives an entry with its name, but with no attributes or rows.
    if (c != nullptr) {
      e.AttrNames = c->AttrNames;
      for (const model::CatalogEntry& entry : c->Entries) {
        std::map<std::string, model::Scalar> obj;
        // Names and values are paired by position up to the shorter of the two lists. With names
        // {"id", "size"} and one value, the object gets only "id". Were a name repeated, the later
        // value would replace the earlier one.
        for (size_t i = 0; i < c->AttrNames.size() && i < entry.Attrs.size(); ++i) {
          obj[c->AttrNames[i]] = entry.Attrs[i];
        }
        // Each object is a map, so its keys come out in byte order. The declared order of the
        // attributes survives only in AttrNames.
        e.Entries.push_back(std::move(obj));
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Copies a name index into a std::map, whose byte order of keys keeps the output repeatable. Plain
// integers are copied as they are, and other index types are unwrapped through value(); if
// constexpr is needed because an integer has no such method.
template <class Idx>
std::map<std::string, int64_t> CopyIndex(const model::NameMap<Idx>& index) {
  std::map<std::string, int64_t> out;
  for (const auto& [name, idx] : index) {
    if constexpr (std::is_integral_v<Idx>) {
      out.emplace(name, idx);
    } else {
      out.emplace(name, idx.value());
    }
  }
  return out;
}

}  // namespace

// Each builder reads only cfg and none reads another's result, so the order of these calls does
// not matter. The order of keys in the output is set by WriteDocument alone.
DumpResult BuildDump(const model::Config& cfg) {
  DumpResult d;
  d.Plan = buildPlanDump(cfg);
  d.Regime = buildRegimeDump(cfg.Regime);
  d.Timing = buildTimingDump(cfg);
  d.TaxonomyNormalization = buildTaxonomyNormalization(cfg);
  d.TaxonomyOrder = buildTaxonomyOrder(cfg);
  d.FieldMappings = buildFieldMappings(cfg);
  d.ProbabilityMatrices = buildProbabilityMatrices(cfg);
  d.Dwells = buildDwells(cfg);
  d.PolicyTables = buildPolicyTablesDump(cfg);
  d.Conditions = buildConditions(cfg);
  d.Actions = buildActions(cfg);
  d.CrossReferences = buildCrossReferences(cfg);
  d.TaxonomyReferences = buildTaxonomyReferences(cfg);
  d.MessageNames = cfg.MessageNames;
  d.MessageNameIndex = CopyIndex(cfg.MessageNameIndex);
  d.MessagePayloadKeys = buildMessagePayloadKeys(cfg);
  d.MessagePayloadDims = buildMessagePayloadDims(cfg);
  d.Catalogs = buildCatalogsDump(cfg);
  d.StateMachineIndex = CopyIndex(cfg.StateMachineIndex);
  d.PolicyTableIndex = CopyIndex(cfg.PolicyTableIndex);
  d.ConfigName = cfg.Name;
  d.MessageCascadeDepth = cfg.MessageCascadeDepth;
  d.DefaultTurns = cfg.DefaultTurns;
  return d;
}

// ---------------------------------------------------------------------------------------------
// Encoding.

namespace {

// How an empty list or object is written.
enum class Empty { kNull, kEmpty };

// The Empty argument matters only for an empty list: kNull writes null and kEmpty writes [].
// Readers of the dump can tell these apart, so changing the argument at a call changes the format.
void Strings(json::Writer& w, const std::vector<std::string>& list, Empty empty) {
  if (list.empty() && empty == Empty::kNull) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : list) w.String(s);
  w.EndArray();
}

void Ints(json::Writer& w, const std::vector<int64_t>& list, Empty empty) {
  if (list.empty() && empty == Empty::kNull) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (int64_t v : list) w.Int(v);
  w.EndArray();
}

// Only a missing set of rows becomes null; an empty row inside a set is written as [], so the rows
// after it keep their positions.
void Rows(json::Writer& w, const std::vector<std::vector<double>>& rows) {
  if (rows.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const auto& row : rows) {
    w.BeginArray();
    for (double v : row) w.Float(v);
    w.EndArray();
  }
  w.EndArray();
}

void IntMap(json::Writer& w, const std::map<std::string, int64_t>& m, Empty empty) {
  if (m.empty() && empty == Empty::kNull) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : m) w.Key(k).Int(v);
  w.EndObject();
}

// Three cases stay distinct: nullopt is written as null, a map without entries as {}, and an empty
// list under a key as null.
void StringListMap(json::Writer& w,
                   const std::optional<std::map<std::string, std::vector<std::string>>>& m) {
  if (!m) {
    w.Null();
    return;
  }
  w.BeginObject();
  for (const auto& [k, v] : *m) {
    w.Key(k);
    Strings(w, v, Empty::kNull);
  }
  w.EndObject();
}

// The callback writes the item itself and must write exactly one complete value, because the array
// around it is opened and closed here.
template <class T, class F>
void List(json::Writer& w, const std::vector<T>& list, Empty empty, F each) {
  if (list.empty() && empty == Empty::kNull) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const T& item : list) each(item);
  w.EndArray();
}

// Leaves out the key together with the value, so an absent key stands for an empty string. It must
// be called while an object is open, as must OptInt and WritePlace.
void OptString(json::Writer& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Key(key).String(v);
}
// Zero is left out even where it is a real index. An action on field 0 has no "field_index" but
// still shows "field_name", so the name is what tells it from an action without a field.
void OptInt(json::Writer& w, std::string_view key, int64_t v) {
  if (v != 0) w.Key(key).Int(v);
}

void WritePlace(json::Writer& w, const DumpPlace& p) {
  w.Key("machine_name").String(p.MachineName);
  OptString(w, "state_name", p.StateName);
  OptString(w, "event_name", p.EventName);
  OptString(w, "handler_message", p.HandlerMessage);
  OptString(w, "selector_kind", p.SelectorKind);
}

// Writes its own key, so unlike the list helpers it must not be called after Key. With no bracket
// it writes nothing at all.
void WriteBracket(json::Writer& w, const std::optional<BracketDump>& b) {
  if (!b) return;
  w.Key("bracket").BeginObject();
  w.Key("family_base_idx").Int(b->FamilyBaseIdx);
  w.Key("family_size").Int(b->FamilySize);
  w.Key("source").String(b->Source);
  w.Key("source_idx").Int(b->SourceIdx);
  OptString(w, "catalog_name", b->CatalogName);
  w.EndObject();
}

void WritePlan(json::Writer& w, const ExecutionPlanDump& p) {
  w.BeginObject();
  w.Key("seed_types");
  Strings(w, p.SeedTypes, Empty::kNull);
  // The spawn policies and passive types appear only when there are some. The other lists of the
  // plan keep their key and show null when empty.
  if (!p.SpawnPolicies.empty()) {
    w.Key("spawn_policies");
    Strings(w, p.SpawnPolicies, Empty::kEmpty);
  }
  w.Key("partitions");
  List(w, p.Partitions, Empty::kNull,
       [&](const std::vector<int64_t>& part) { Ints(w, part, Empty::kNull); });
  w.Key("independent");
  Ints(w, p.Independent, Empty::kNull);
  if (!p.Passive.empty()) {
    w.Key("passive");
    Strings(w, p.Passive, Empty::kEmpty);
  }
  w.EndObject();
}

// The order of the statements is the order of keys in the output. Each Key must be followed by
// exactly one value, so a section that may be absent has to test before it writes its key.
void WriteDocument(json::Writer& w, const DumpResult& d) {
  w.BeginObject();
  w.Key("config_name").String(d.ConfigName);
  w.Key("plan");
  WritePlan(w, d.Plan);
  w.Key("regime").BeginObject();
  w.Key("clock").String(d.Regime.Clock);
  w.Key("work").String(d.Regime.Work);
  w.Key("update").String(d.Regime.Update);
  w.Key("order").String(d.Regime.Order);
  w.EndObject();
  if (d.Timing) {
    w.Key("timing").BeginObject();
    w.Key("turn_duration").String(d.Timing->TurnDuration);
    w.Key("start_time").String(d.Timing->StartTime);
    w.EndObject();
  }

  w.Key("taxonomy_normalization");
  List(w, d.TaxonomyNormalization, Empty::kNull, [&](const TaxonomyNormalizationEntry& e) {
    w.BeginObject();
    w.Key("taxonomy_name").String(e.TaxonomyName);
    OptString(w, "parent_value", e.ParentValue);
    w.Key("distribution").BeginObject();
    for (const auto& [v, p] : e.Distribution) w.Key(v).Float(p);
    w.EndObject();
    w.Key("epsilon_applied").Bool(e.EpsilonApplied);
    w.EndObject();
  });

  w.Key("taxonomy_order");
  // An empty list here is written as [], while an empty normalization list above is null. The
  // choice is made per section and is part of the output format.
  List(w, d.TaxonomyOrder, Empty::kEmpty, [&](const TaxonomyOrderEntry& e) {
    w.BeginObject();
    w.Key("name").String(e.Name);
    w.Key("idx").Int(e.Idx);
    w.Key("position").Int(e.Position);
    w.Key("is_root").Bool(e.IsRoot);
    OptString(w, "dependency_name", e.DependencyName);
    w.Key("values");
    Strings(w, e.Values, Empty::kNull);
    w.Key("value_index");
    IntMap(w, e.ValueIndex, Empty::kEmpty);
    w.EndObject();
  });

  w.Key("field_mappings");
  List(w, d.FieldMappings, Empty::kEmpty, [&](const FieldMappingEntry& e) {
    w.BeginObject();
    w.Key("machine_name").String(e.MachineName);
    w.Key("int_count").Int(e.IntCount);
    w.Key("float_count").Int(e.FloatCount);
    w.Key("age_idx").Int(e.AgeIdx);
    w.Key("turn_idx").Int(e.TurnIdx);
    w.Key("fields");
    List(w, e.Fields, Empty::kEmpty, [&](const FieldMappingSlot& s) {
      w.BeginObject();
      w.Key("name").String(s.Name);
      w.Key("field_index").Int(s.FieldIndex);
      w.Key("value_type").Int(s.ValueType);
      w.Key("slice_index").Int(s.SliceIndex);
      OptString(w, "taxonomy_name", s.TaxonomyName);
      OptString(w, "catalog_name", s.CatalogName);
      // Flags like this one are written only when true, so an absent flag means false. Others,
      // such as "is_root" and "epsilon_applied", are written either way.
      if (s.IsSystem) w.Key("is_system").Bool(true);
      if (s.IsFamily) w.Key("is_family").Bool(true);
      w.EndObject();
    });
    w.Key("field_index");
    IntMap(w, e.FieldIndex, Empty::kEmpty);
    w.EndObject();
  });

  w.Key("probability_matrices");
  List(w, d.ProbabilityMatrices, Empty::kNull, [&](const ProbabilityMatrixEntry& e) {
    w.BeginObject();
    w.Key("machine_name").String(e.MachineName);
    w.Key("state_name").String(e.StateName);
    w.Key("selector_kind").String(e.SelectorKind);
    w.Key("columns");
    Strings(w, e.Columns, Empty::kEmpty);
    if (!e.AgeKeys.empty()) {
      w.Key("age_keys");
      Ints(w, e.AgeKeys, Empty::kEmpty);
    }
    w.Key("rows");
    Rows(w, e.Rows);
    w.EndObject();
  });

  if (!d.Dwells.empty()) {
    w.Key("dwells");
    List(w, d.Dwells, Empty::kEmpty, [&](const DwellDumpEntry& e) {
      w.BeginObject();
      w.Key("machine_name").String(e.MachineName);
      w.Key("state_name").String(e.StateName);
      // The dwell writes its own JSON, directly after its key. Without this test a state that is
      // only marked as defaulted would be read through a null pointer.
      if (e.Dwell != nullptr) {
        w.Key("dwell");
        e.Dwell->WriteJSON(w);
      }
      if (e.DwellDefaulted) w.Key("dwell_defaulted").Bool(true);
      if (e.PassiveOnEntry) w.Key("passive_on_entry").Bool(true);
      w.EndObject();
    });
  }

  if (d.PolicyTables) {
    w.Key("policy_tables");
    List(w, *d.PolicyTables, Empty::kEmpty, [&](const PolicyTableDumpEntry& e) {
      w.BeginObject();
      w.Key("name").String(e.Name);
      w.Key("policies");
      List(w, e.Policies, Empty::kNull, [&](const PolicyDumpPolicy& p) {
        w.BeginObject();
        w.Key("policy_name").String(p.PolicyName);
        if (!p.AgeKeys.empty()) {
          w.Key("age_keys");
          Ints(w, p.AgeKeys, Empty::kEmpty);
        }
        w.Key("rows");
        Rows(w, p.Rows);
        w.EndObject();
      });
      w.EndObject();
    });
  }

  w.Key("conditions");
  List(w, d.Conditions, Empty::kNull, [&](const ConditionEntry& e) {
    w.BeginObject();
    WritePlace(w, e.Place);
    // A condition writes its field index even when it is 0, unlike an action, whose index goes
    // through OptInt.
    w.Key("field_index").Int(e.FieldIndex);
    w.Key("field_name").String(e.FieldName);
    w.Key("operator").String(e.Operator);
    w.Key("value_type").Int(e.ValueType);
    OptInt(w, "int_value", e.IntValue);
    if (e.FloatValue != 0) w.Key("float_value").Float(e.FloatValue);
    WriteBracket(w, e.Bracket);
    w.EndObject();
  });

  w.Key("actions");
  List(w, d.Actions, Empty::kNull, [&](const ActionEntry& e) {
    w.BeginObject();
    WritePlace(w, e.Place);
    w.Key("action_type").String(e.ActionType);
    OptInt(w, "field_index", e.FieldIndex);
    OptString(w, "field_name", e.FieldName);
    OptString(w, "operator", e.Operator);
    // The value is tested with IsNone and not against zero, so the test depends on a value being
    // present, not on its size.
    if (!model::IsNone(e.Value)) {
      w.Key("value");
      model::WriteScalarJSON(w, e.Value);
    }
    OptString(w, "target_entity_name", e.TargetEntityName);
    OptInt(w, "target_entity_idx", e.TargetEntityIdx);
    OptString(w, "target_state_name", e.TargetStateName);
    OptInt(w, "target_state_idx", e.TargetStateIdx);
    OptInt(w, "reference_idx", e.ReferenceIdx);
    OptString(w, "reference_name", e.ReferenceName);
    OptInt(w, "message_idx", e.MessageIdx);
    OptString(w, "message_name", e.MessageName);
    WriteBracket(w, e.Bracket);
    OptString(w, "visibility", e.Visibility);
    OptString(w, "bind_name", e.BindName);
    OptInt(w, "collection_idx", e.CollectionIdx);
    OptString(w, "collection_name", e.CollectionName);
    OptInt(w, "child_field_idx", e.ChildFieldIdx);
    OptString(w, "child_field_name", e.ChildFieldName);
    OptString(w, "agg_op", e.AggOp);
    w.EndObject();
  });

  w.Key("cross_references");
  List(w, d.CrossReferences, Empty::kEmpty, [&](const CrossReferenceEntry& e) {
    w.BeginObject();
    w.Key("machine_name").String(e.MachineName);
    w.Key("reference_slots");
    List(w, e.ReferenceSlots, Empty::kEmpty, [&](const CrossReferenceSlotEntry& s) {
      w.BeginObject();
      w.Key("slot_index").Int(s.SlotIndex);
      w.Key("name").String(s.Name);
      w.Key("entity_idx").Int(s.EntityIdx);
      w.Key("target_machine").String(s.TargetMachine);
      w.EndObject();
    });
    w.Key("init_state_name").String(e.InitStateName);
    w.Key("linked_actions");
    Strings(w, e.LinkedActions, Empty::kNull);
    w.EndObject();
  });

  w.Key("taxonomy_references");
  List(w, d.TaxonomyReferences, Empty::kNull, [&](const TaxonomyReferenceEntry& e) {
    w.BeginObject();
    w.Key("machine_name").String(e.MachineName);
    w.Key("field_name").String(e.FieldName);
    w.Key("field_index").Int(e.FieldIndex);
    w.Key("taxonomy_name").String(e.TaxonomyName);
    w.Key("resolved").Bool(e.Resolved);
    w.EndObject();
  });

  w.Key("message_names");
  Strings(w, d.MessageNames, Empty::kNull);
  w.Key("message_name_index");
  IntMap(w, d.MessageNameIndex, Empty::kNull);
  w.Key("message_payload_keys");
  StringListMap(w, d.MessagePayloadKeys);
  w.Key("message_payload_dims");
  StringListMap(w, d.MessagePayloadDims);
  w.Key("message_cascade_depth").Int(d.MessageCascadeDepth);
  w.Key("default_turns").Int(d.DefaultTurns);

  w.Key("catalogs");
  // Unlike "policy_tables", this key is present even without data: no catalogs gives null.
  if (!d.Catalogs) {
    w.Null();
  } else {
    List(w, *d.Catalogs, Empty::kEmpty, [&](const CatalogDumpEntry& e) {
      w.BeginObject();
      w.Key("name").String(e.Name);
      w.Key("attr_names");
      Strings(w, e.AttrNames, Empty::kNull);
      w.Key("entries");
      List(w, e.Entries, Empty::kEmpty, [&](const std::map<std::string, model::Scalar>& obj) {
        w.BeginObject();
        for (const auto& [k, v] : obj) {
          w.Key(k);
          model::WriteScalarJSON(w, v);
        }
        w.EndObject();
      });
      w.EndObject();
    });
  }

  w.Key("state_machine_index");
  IntMap(w, d.StateMachineIndex, Empty::kNull);
  w.Key("policy_table_index");
  IntMap(w, d.PolicyTableIndex, Empty::kNull);
  w.EndObject();
}

}  // namespace

// Builds the whole text in memory, so a caller gets either the complete document or an error, not
// a part of one.
Result<std::string> EncodeDump(const DumpResult& doc) {
  std::string out;
  json::Writer w(&out, json::WriteOptions{.escape_html = true, .prefix = "", .indent = "  "});
  WriteDocument(w, doc);
  // One check after the whole document is enough here, since WriteDocument returns nothing and the
  // writer holds the status. On failure the partial text is dropped with the local string.
  if (Status st = w.status(); !st) return Fail(st.error());
  out.push_back('\n');
  return out;
}

// Encoding ends before the writer is touched, so an encoding error writes nothing. The text then
// goes out in a single Write, whose status is returned as it is.
Status WriteDump(const DumpResult& doc, TextWriter& w) {
  Result<std::string> text = EncodeDump(doc);
  if (!text) return Fail(text.error());
  return w.Write(*text);
}

// The output goes to whatever stream the caller passes as out, which need not be the standard
// output. A failed encoding or write comes back as the returned status.
Status DumpToStdout(const model::Config& cfg, std::FILE* out) {
  FileTextWriter w(out);
  return WriteDump(BuildDump(cfg), w);
}

}  // namespace fen::diagnostics
