/*
 * Turns a compiled Config into a tree of named records and writes that tree as JSON.
 * BuildScenarioModel sets up a ViewBuilder and runs it once per state machine; the builder
 * resolves indexes to names, looks up source positions and descends from entity to fields, states,
 * events, conditions and actions. Large tables and probability rows are not copied but pointed to,
 * which is why the finished view also takes a share in the Config. The write functions follow the
 * same tree downwards and read only the view, so a name that did not resolve while building
 * reaches the JSON as empty text, a missing key or a flag.
 */
#include "core/engine/compile/view/view.h"

#include <algorithm>
#include <set>
#include <utility>

#include "core/engine/model/relations/relations.h"
#include "core/engine/model/walk.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::load {

namespace {

using provenance::ConfigPath;

// What building a view reads: the Config, the form and the source map.
struct ViewBuilder {
  // Borrowed, not owned: the Config must outlive the builder, which BuildScenarioModel ensures by
  // keeping its shared pointer until all entities are built.
  const model::Config& cfg;
  ModelForm form;
  const provenance::SourceMap* source;

  // A position is absent in two cases, without a source map and when the map does not know the
  // path, and callers need not tell them apart.
  OptPosition position(const ConfigPath& path) const {
    if (source == nullptr) return std::nullopt;
    provenance::Position p = source->Lookup(path);
    if (!p.Known()) return std::nullopt;
    return p;
  }

  // An index without a machine gives an empty name; callers that must report this set a separate
  // flag.
  std::string machineName(model::EntityTypeIdx idx) const {
    const model::StateMachine* sm = cfg.StateMachineAt(idx);
    return sm != nullptr ? sm->Name : std::string();
  }

  ModelEntity entity(const model::StateMachine& sm) const;
  std::vector<ModelField> fields(const model::StateMachine& sm, const ModelEntity& e) const;
  ModelState state(const model::StateMachine& sm, const model::State& st,
                   const ConfigPath& path) const;
  ModelCondition condition(const model::StateMachine& sm, const model::Condition& c) const;
  ModelAction action(const model::StateMachine& sm, const model::Action& a) const;
};

// Categories not listed, such as "taxonomy", "catalog" and "dimension", fall through to "string".
std::string_view fieldType(std::string_view category) {
  if (category == "counter") return "int";
  if (category == "measure") return "float";
  if (category == "timestamp") return "timestamp";
  return "string";
}

// Lists fields by category, not in declared order: taxonomy, catalog, then families, then counter,
// dimension, measure and timestamp. Inside one category the order of sm.Fields is kept. A field
// whose category is in neither list is left out of the view, so a new category has to be added to
// one of the loops.
std::vector<ModelField> ViewBuilder::fields(const model::StateMachine& sm,
                                            const ModelEntity& e) const {
  std::vector<ModelField> out;
  const ConfigPath base = provenance::MachinePath(sm.Name);
  auto add = [&](const model::Field& f, std::string_view category) {
    ModelField m;
    m.Name = f.Name;
    m.Category = category;
    m.Type = fieldType(category);
    m.FilterType = model::FilterTypeOf(f);
    m.Func = f.Func;
    if (category == "catalog") {
      m.Init = f.CatalogName;
    } else if (category == "taxonomy") {
      // An inherited value is attributed to the first reference slot's entity. The name stays
      // empty without slots, and also when that slot does not resolve.
      if (f.Strategy == model::FieldStrategy::kInherit) {
        m.InheritedFrom = e.References.empty() ? std::string() : e.References.front().Entity;
      }
      if (auto it = cfg.Taxonomy.find(f.TaxonomyName); it != cfg.Taxonomy.end()) {
        m.Values = it->second.Values;
        // Sorts the view's copy only. The definition in the Config must keep its order, because
        // condition() finds a value there by its index.
        std::sort(m.Values.begin(), m.Values.end());
      }
    } else if (category == "timestamp") {
      // For a timestamp the strategy word gives way to what sets it. Func stays empty when neither
      // creation nor a state entry stamps the field.
      m.Func.clear();
      const auto idx = sm.FieldIndex.find(f.Name);
      const model::FieldIdx fi = idx != sm.FieldIndex.end() ? idx->second : model::kNoField;
      // Creation wins over state entry, and among states the first in sm.States wins. A field
      // stamped on entering "open" and "closed", in that order, shows "enter: open" only.
      if (std::find(sm.CreateTimestampFields.begin(), sm.CreateTimestampFields.end(), fi) !=
          sm.CreateTimestampFields.end()) {
        m.Func = "create";
      } else {
        for (const auto& st : sm.States) {
          const auto& stamped = st->EnterTimestampFields;
          if (std::find(stamped.begin(), stamped.end(), fi) != stamped.end()) {
            m.Func = "enter: " + st->Name;
            break;
          }
        }
      }
    } else {
      m.Init = relations::FormatModelValue(f.InitAuthored);
    }
    m.Position = position(base.Field(f.Name, ""));
    out.push_back(std::move(m));
  };
  // Families sit in a list of their own, so the categories are split into two loops to place them
  // after the catalogs.
  for (std::string_view category : {"taxonomy", "catalog"}) {
    for (const model::Field& f : sm.Fields) {
      if (f.Category == category) add(f, category);
    }
  }
  for (const model::FieldFamily& fam : sm.Families) {
    ModelField m;
    m.Name = fam.Name;
    m.Category = "family";
    m.Type = "family";
    m.Init = relations::FormatModelValue(fam.Init);
    m.Position = position(base.Field(fam.Name, ""));
    out.push_back(std::move(m));
  }
  for (std::string_view category : {"counter", "dimension", "measure", "timestamp"}) {
    for (const model::Field& f : sm.Fields) {
      if (f.Category == category) add(f, category);
    }
  }
  return out;
}

// Renders the compared value as text according to its stored type. A field index that does not
// resolve leaves Field empty, and the value is still filled in where possible.
ModelCondition ViewBuilder::condition(const model::StateMachine& sm,
                                      const model::Condition& c) const {
  ModelCondition m;
  const model::Field* f = sm.FieldAt(c.Field);
  if (f != nullptr) m.Field = f->Name;
  m.Operator = c.Operator;
  switch (c.ValueType) {
    case model::ValueTypeEnum::kFloat:
      m.Value = relations::FormatModelValue(model::Scalar(c.FloatValue));
      break;
    case model::ValueTypeEnum::kDimension:
      if (cfg.Dimensions != nullptr) {
        // The stored value is a key into the Config's dimension table; without the table or an
        // entry, Value stays empty.
        if (std::optional<std::string_view> text = cfg.Dimensions->Resolve(c.DimValue)) {
          m.Value = *text;
        }
      }
      break;
    default: {
      // The number is the fallback, replaced only when a taxonomy field yields a non-empty word.
      // With IntValue 2 and "gold" at index 2 the value reads "gold"; on a counter, or with no
      // word at index 2, it reads "2".
      m.Value = std::to_string(c.IntValue);
      if (f == nullptr || f->Category != "taxonomy") break;
      auto it = cfg.Taxonomy.find(f->TaxonomyName);
      if (it == cfg.Taxonomy.end()) break;
      const std::string* value = it->second.ValueAt(model::ValueIdx(c.IntValue));
      if (value != nullptr && !value->empty()) m.Value = *value;
      break;
    }
  }
  return m;
}

// The form decides the path: an action that came from an authored reference update is shown as
// written in the authored form, while everything else is shown from its resolved indexes.
ModelAction ViewBuilder::action(const model::StateMachine& sm, const model::Action& a) const {
  ModelAction m;
  // This branch returns early, so none of the compiled action's own type, message or indexes mix
  // with the authored words.
  if (form == ModelFormAuthored && a.AuthoredUpdateRef != nullptr) {
    const model::AuthoredUpdateRef& u = *a.AuthoredUpdateRef;
    m.Type = "update_reference";
    m.Target = u.Target;
    m.Field = u.Field;
    m.Operator = u.Operator;
    m.Value = relations::FormatModelValue(u.Value);
    // Goes from the target name to its slot and on to the slot's machine. A failure at either step
    // leaves target null, and the action is then marked unresolved while keeping the name as
    // authored.
    auto it = sm.ReferenceIndex.find(u.Target);
    const model::ReferenceSlot* slot =
        it == sm.ReferenceIndex.end() ? nullptr : model::At(sm.ReferenceSlots, it->second);
    const model::StateMachine* target =
        slot == nullptr ? nullptr : cfg.StateMachineAt(slot->EntityIdx);
    if (target != nullptr) {
      m.TargetEntity = target->Name;
    } else {
      m.Unresolved = true;
    }
    return m;
  }
  m.Type = a.Type;
  m.Operator = a.Operator;
  m.Value = relations::FormatModelValue(a.Value);
  // These lookups run for every kind of action; an index that does not apply just leaves its text
  // empty and so drops out of the JSON.
  if (const model::Field* f = sm.FieldAt(a.Field)) m.Field = f->Name;
  if (const model::ReferenceSlot* r = model::At(sm.ReferenceSlots, a.ReferenceIdx)) {
    m.Reference = r->Name;
  }
  m.Message = cfg.MessageNameAt(a.MessageIdx);
  switch (a.Kind) {
    case model::ActionKind::kNewEntity:
      // The state index of a new entity counts in the created type's states, so it must be looked
      // up in created and not in sm.
      if (const model::StateMachine* created = cfg.StateMachineAt(a.EntityIdx)) {
        m.Entity = created->Name;
        if (const model::State* st = created->StateAt(a.StateIdx)) m.State = st->Name;
      }
      // The flag follows the entity index alone; a start state that is not found only leaves State
      // empty.
      m.Unresolved = a.EntityIdx.IsNone();
      break;
    case model::ActionKind::kTransition:
      if (const model::State* st = sm.StateAt(a.StateIdx)) m.State = st->Name;
      m.Unresolved = a.StateIdx.IsNone();
      break;
    case model::ActionKind::kSetReference:
      m.Unresolved = a.ReferenceIdx.IsNone();
      break;
    case model::ActionKind::kEmitMessage:
      // For a message, Target is the name of the reference slot it goes through and TargetEntity
      // the type that slot points to. An index without a slot leaves both empty and sets no flag.
      if (const model::ReferenceSlot* r = model::At(sm.ReferenceSlots, a.TargetRefIdx)) {
        m.Target = r->Name;
        m.TargetEntity = machineName(r->EntityIdx);
      }
      break;
    default:
      break;
  }
  return m;
}

// The caller passes the state's own path, and the paths of events, actions and probability rows
// are all derived from it.
ModelState ViewBuilder::state(const model::StateMachine& sm, const model::State& st,
                              const ConfigPath& path) const {
  ModelState m;
  m.Name = st.Name;
  m.Description = st.Description;
  m.Terminal = st.Terminal;
  m.Position = position(path);
  for (const model::Event& e : st.Events) {
    ModelEvent me;
    me.Name = e.Name;
    const ConfigPath epath = path.Event(e.Name);
    me.Position = position(epath);
    for (const model::Condition& c : e.Conditions) me.Conditions.push_back(condition(sm, c));
    // Counts by index because an action's source path is made from its place in the event.
    for (size_t i = 0; i < e.Actions.size(); ++i) {
      ModelAction a = action(sm, e.Actions[i]);
      a.Position = position(epath.Action(static_cast<int64_t>(i)));
      me.Actions.push_back(std::move(a));
    }
    m.Events.push_back(std::move(me));
  }
  const model::AgeMatrix& probs = st.Probabilities;
  // Authored rows are used only when there are as many as Len() reports. With 2 authored rows and
  // a length of 3, even the authored form shows the compiled rows.
  if (form == ModelFormAuthored && static_cast<int64_t>(probs.Authored.size()) == probs.Len()) {
    // The loop variable must stay a reference: the span stored below points into the row, and a
    // copy would be gone after each pass.
    for (const model::ProbabilityDistribution& row : probs.Authored) {
      m.Probabilities.emplace_back(row.data(), row.size());
    }
  } else {
    for (std::span<const double> row : probs.Rows) m.Probabilities.push_back(row);
  }
  m.AgeKeys = probs.AgeKeys;
  // With a source map there is one entry per row shown, absent ones included, so row j and
  // position j belong together. This step therefore has to follow the filling of m.Probabilities.
  if (source != nullptr) {
    std::vector<OptPosition> rows;
    for (size_t j = 0; j < m.Probabilities.size(); ++j) {
      rows.push_back(position(path.ProbRow(static_cast<int64_t>(j))));
    }
    m.ProbabilityPositions = std::move(rows);
  }
  if (st.Policy != nullptr) {
    const auto idx = st.Policy->TableIdx.value();
    // Checks the sign before the cast, since a negative index would turn into a huge size_t. With
    // 3 tables, -1 and 3 both leave PolicyTable empty.
    if (idx >= 0 && static_cast<size_t>(idx) < cfg.PolicyTables.size()) {
      m.PolicyTable = cfg.PolicyTables[static_cast<size_t>(idx)]->Name;
    }
    if (const model::Field* f = sm.FieldAt(st.Policy->FieldIdx)) m.PolicySelector = f->Name;
  }
  return m;
}

// The action kinds and event names an entity type's event log entries can carry.
void addVocabulary(const model::Config& cfg, const model::StateMachine& sm, ModelEntity* e) {
  // Sets keep the words sorted and unique, as the view's lists require. "entity_created" is put in
  // at the start, so it is listed even for a type without actions.
  std::set<std::string> kinds{"entity_created"};
  std::set<std::string> names;
  model::ForEachAction(sm, [&](const model::Action& a, const model::ActionSite&) {
    if (a.Type.empty()) return;
    kinds.insert(a.Type);
    if (a.Kind != model::ActionKind::kEmitMessage) return;
    kinds.insert("message_sent");
    // An emit action that stems from an authored reference update still adds its kinds, but its
    // message name is held back, as the author wrote an update and not that message.
    if (a.AuthoredUpdateRef != nullptr) return;
    std::string_view msg = cfg.MessageNameAt(a.MessageIdx);
    if (!msg.empty()) names.insert(std::string(msg));
  });
  auto groups = [&](const std::vector<model::MessagesAccepted>& list) {
    for (const model::MessagesAccepted& g : list) {
      kinds.insert("message_delivered");
      kinds.insert("handler_selected");
      // Synthetic groups count towards the kinds, but their message names are withheld in the same
      // way.
      if (!g.Synthetic && !g.Message.empty()) names.insert(g.Message);
    }
  };
  for (const auto& st : sm.States) {
    for (const model::Event& ev : st->Events) names.insert(ev.Name);
    groups(st->MessagesAccepted);
  }
  // Machine-level groups belong to no state, so the loop above does not reach them.
  groups(sm.MessagesAccepted);
  e->ActionTypes.assign(kinds.begin(), kinds.end());
  e->EventNames.assign(names.begin(), names.end());
}

// Assembles one entity type. References come first because both Kind and the fields are derived
// from them.
ModelEntity ViewBuilder::entity(const model::StateMachine& sm) const {
  ModelEntity e;
  e.Name = sm.Name;
  const ConfigPath path = provenance::MachinePath(sm.Name);
  e.Position = position(path);
  for (const model::ReferenceSlot& slot : sm.ReferenceSlots) {
    e.References.push_back({slot.Name, machineName(slot.EntityIdx), slot.EntityIdx.IsNone()});
  }
  e.Kind = e.References.empty() ? "root" : "child";
  e.Passive = sm.Passive;
  e.LoadFile = sm.LoadFile;
  if (sm.InitState != nullptr) {
    e.InitState = sm.InitState->Name;
  } else {
    e.InitStateUnresolved = true;
  }
  e.Spawn = sm.Spawn;
  // Reads e.References for inherited fields; called any earlier, it would leave InheritedFrom
  // empty.
  e.Fields = fields(sm, e);
  for (const auto& st : sm.States) e.States.push_back(state(sm, *st, path.State(st->Name)));
  addVocabulary(cfg, sm, &e);
  return e;
}

// --- JSON ---

void writePosition(json::Writer& w, const OptPosition& p) {
  if (!p.has_value()) return;
  w.Key("position");
  provenance::WritePositionJSON(w, *p);
}

// With always set, an empty text is still written as "", so readers can count on the key;
// otherwise the key is left out.
void writeText(json::Writer& w, std::string_view key, const std::string& v, bool always) {
  if (v.empty() && !always) return;
  w.Key(key).String(v);
}

// A missing key means false, so a flag is never written as false.
void writeFlag(json::Writer& w, std::string_view key, bool v) {
  if (v) w.Key(key).Bool(true);
}

void writeStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& v,
                  bool always) {
  if (v.empty() && !always) return;
  w.Key(key).BeginArray();
  for (const std::string& s : v) w.String(s);
  w.EndArray();
}

// Only the type is sure to be there; which of the other keys appear depends on what action() could
// fill in.
void writeAction(json::Writer& w, const ModelAction& a) {
  w.BeginObject();
  writeText(w, "type", a.Type, true);
  writeText(w, "state", a.State, false);
  writeText(w, "entity", a.Entity, false);
  writeText(w, "field", a.Field, false);
  writeText(w, "operator", a.Operator, false);
  writeText(w, "value", a.Value, false);
  writeText(w, "target", a.Target, false);
  writeText(w, "target_entity", a.TargetEntity, false);
  writeText(w, "reference", a.Reference, false);
  writeText(w, "message", a.Message, false);
  writeFlag(w, "unresolved", a.Unresolved);
  writePosition(w, a.Position);
  w.EndObject();
}

// The keys for terminal, events and probabilities are written even when false or empty, whereas
// age keys, policy names and positions appear only when there is something to show.
void writeState(json::Writer& w, const ModelState& s) {
  w.BeginObject();
  writeText(w, "name", s.Name, true);
  writeText(w, "description", s.Description, false);
  w.Key("terminal").Bool(s.Terminal);
  w.Key("events").BeginArray();
  for (const ModelEvent& e : s.Events) {
    w.BeginObject();
    writeText(w, "name", e.Name, true);
    w.Key("conditions").BeginArray();
    for (const ModelCondition& c : e.Conditions) {
      w.BeginObject();
      w.Key("field").String(c.Field);
      w.Key("operator").String(c.Operator);
      w.Key("value").String(c.Value);
      w.EndObject();
    }
    w.EndArray();
    w.Key("actions").BeginArray();
    for (const ModelAction& a : e.Actions) writeAction(w, a);
    w.EndArray();
    writePosition(w, e.Position);
    w.EndObject();
  }
  w.EndArray();
  w.Key("probabilities").BeginArray();
  for (std::span<const double> row : s.Probabilities) {
    w.BeginArray();
    for (double p : row) w.Float(p);
    w.EndArray();
  }
  w.EndArray();
  if (!s.AgeKeys.empty()) {
    w.Key("age_keys").BeginArray();
    for (int64_t k : s.AgeKeys) w.Int(k);
    w.EndArray();
  }
  writeText(w, "policy_table", s.PolicyTable, false);
  writeText(w, "policy_selector", s.PolicySelector, false);
  writePosition(w, s.Position);
  if (s.ProbabilityPositions.has_value() && !s.ProbabilityPositions->empty()) {
    w.Key("probability_positions").BeginArray();
    for (const OptPosition& p : *s.ProbabilityPositions) {
      if (p.has_value()) {
        provenance::WritePositionJSON(w, *p);
      } else {
        // An unknown row position becomes null instead of being skipped, which keeps the array in
        // step with "probabilities": if only row 1 of 3 is unknown, the middle entry is null.
        w.Null();
      }
    }
    w.EndArray();
  }
  w.EndObject();
}

void writeField(json::Writer& w, const ModelField& f) {
  w.BeginObject();
  writeText(w, "name", f.Name, true);
  writeText(w, "category", f.Category, true);
  writeText(w, "type", f.Type, true);
  writeText(w, "filter_type", f.FilterType, false);
  writeStrings(w, "values", f.Values, false);
  writeText(w, "func", f.Func, false);
  writeText(w, "init", f.Init, false);
  writeText(w, "inherited_from", f.InheritedFrom, false);
  writePosition(w, f.Position);
  w.EndObject();
}

// "init_state" is written even when empty, and "init_state_unresolved" next to it tells readers
// that the machine has no start state.
void writeEntity(json::Writer& w, const ModelEntity& e) {
  w.BeginObject();
  writeText(w, "name", e.Name, true);
  writeText(w, "kind", e.Kind, true);
  writeFlag(w, "passive", e.Passive);
  writeText(w, "load_file", e.LoadFile, false);
  writeText(w, "init_state", e.InitState, true);
  writeFlag(w, "init_state_unresolved", e.InitStateUnresolved);
  if (e.Spawn != nullptr) {
    w.Key("spawn");
    model::WriteJSON(w, *e.Spawn);
  }
  w.Key("references").BeginArray();
  for (const ModelRef& r : e.References) {
    w.BeginObject();
    w.Key("name").String(r.Name);
    w.Key("entity").String(r.Entity);
    writeFlag(w, "unresolved", r.Unresolved);
    w.EndObject();
  }
  w.EndArray();
  w.Key("fields").BeginArray();
  for (const ModelField& f : e.Fields) writeField(w, f);
  w.EndArray();
  w.Key("states").BeginArray();
  for (const ModelState& s : e.States) writeState(w, s);
  w.EndArray();
  writeStrings(w, "action_types", e.ActionTypes, true);
  writeStrings(w, "event_names", e.EventNames, true);
  writePosition(w, e.Position);
  w.EndObject();
}

}  // namespace

// Fails only on a null Config. Names that do not resolve are no error here; they show up as flags
// or empty text inside the view.
Result<std::shared_ptr<const ScenarioModel>> BuildScenarioModel(
    std::shared_ptr<const model::Config> cfg, ModelForm form, const provenance::SourceMap* source) {
  if (cfg == nullptr) return Fail("building scenario model: nil config");
  const ViewBuilder b{*cfg, form, source};
  auto m = std::make_shared<ScenarioModel>();
  m->Name = cfg->Name;
  m->Metadata = cfg->Metadata;
  m->Timing = cfg->Timing;
  const model::Regime& r = cfg->Regime;
  m->Scheduling = {{"clock", model::String(r.Clock)},
                   {"order", model::String(r.Order)},
                   {"update", model::String(r.Update)},
                   {"wake_queue", std::string(model::String(r.WakeQueue))},
                   {"work", model::String(r.Work)}};
  // These point into the Config and are not copies, so they hold only while the view's Config
  // member keeps it alive.
  m->Taxonomy = &cfg->Taxonomy;
  m->Catalogs = &cfg->Catalogs;
  m->Assets = &cfg->Assets;
  m->PolicyTables = &cfg->PolicyTables;
  m->Relations = cfg->Plan.Relations;
  m->Entities.reserve(cfg->StateMachines.size());
  for (const auto& sm : cfg->StateMachines) {
    // Null machines are skipped, so a place in Entities can differ from the machine's index in the
    // Config.
    if (sm != nullptr) m->Entities.push_back(b.entity(*sm));
  }
  // Moved last, because the lines above still read through cfg. The move hands over the shared
  // pointer and leaves the Config itself in place, so the pointers and spans taken earlier stay
  // valid.
  m->Config = std::move(cfg);
  return std::shared_ptr<const ScenarioModel>(std::move(m));
}

// Optional sections are left out when null or empty, while name, relations and entities are
// written for every scenario.
void WriteJSON(json::Writer& w, const ScenarioModel& m) {
  w.BeginObject();
  w.Key("name").String(m.Name);
  if (m.Metadata != nullptr) {
    w.Key("metadata");
    model::WriteJSON(w, *m.Metadata);
  }
  if (m.Timing != nullptr) {
    w.Key("timing");
    model::WriteJSON(w, *m.Timing);
  }
  if (!m.Scheduling.empty()) {
    w.Key("scheduling").BeginObject();
    for (const auto& [k, v] : m.Scheduling) w.Key(k).String(v);
    w.EndObject();
  }
  if (m.Taxonomy != nullptr && !m.Taxonomy->empty()) {
    w.Key("taxonomy").BeginObject();
    for (const auto& [name, t] : *m.Taxonomy) {
      w.Key(name);
      model::WriteJSON(w, t);
    }
    w.EndObject();
  }
  if (m.Catalogs != nullptr && !m.Catalogs->empty()) {
    w.Key("catalogs").BeginObject();
    for (const auto& [name, c] : *m.Catalogs) {
      w.Key(name);
      model::WriteJSON(w, *c);
    }
    w.EndObject();
  }
  if (m.Assets != nullptr && !m.Assets->empty()) {
    w.Key("assets").BeginObject();
    for (const auto& [name, a] : *m.Assets) {
      w.Key(name);
      model::WriteJSON(w, *a);
    }
    w.EndObject();
  }
  if (m.PolicyTables != nullptr && !m.PolicyTables->empty()) {
    w.Key("policy_tables").BeginArray();
    for (const auto& p : *m.PolicyTables) model::WriteJSON(w, *p);
    w.EndArray();
  }
  w.Key("relations");
  relations::WriteRelationsJSON(w, m.Relations);
  w.Key("entities").BeginArray();
  for (const ModelEntity& e : m.Entities) writeEntity(w, e);
  w.EndArray();
  w.EndObject();
}

// The writer appends to out and keeps its own status, so a single check after the whole tree is
// enough. On failure the partial text is dropped and only the error is returned.
Result<std::string> ScenarioModelJSON(const ScenarioModel& m, const std::string& indent) {
  std::string out;
  json::WriteOptions options;
  options.indent = indent;
  json::Writer w(&out, options);
  WriteJSON(w, m);
  if (Status st = w.status(); !st) return Fail(st.error());
  return out;
}

}  // namespace fen::load
