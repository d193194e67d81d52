/*
 * Builds event log entries from the entity store and from the result of a step: one entry for a
 * created entity, and one or more for each action. Handles become display identifiers such as
 * "Order-00000002", and an entity that can no longer be named gets an empty one. The main builders
 * fill entries that the caller keeps between calls, and the shorter forms wrap them and return new
 * objects. Field texts, references and identifiers are read from the store as it stands at the
 * call, so the moment of the call decides what the log shows.
 */
#include "core/engine/telemetry/entries.h"

#include <charconv>
#include <optional>

#include "core/engine/model/timing.h"

namespace fen::telemetry {

namespace {

// The "ID" field of the type: through the name index, or by search when it has none.
model::FieldIdx IDField(const model::StateMachine& sm) {
  // When the name index has entries its answer is final: a type whose index lacks "ID" gives
  // kNoField without a search of Fields.
  if (!sm.FieldIndex.empty()) {
    auto it = sm.FieldIndex.find(std::string_view("ID"));
    return it != sm.FieldIndex.end() ? it->second : model::kNoField;
  }
  for (size_t i = 0; i < sm.Fields.size(); ++i) {
    if (sm.Fields[i].Name == "ID") return model::FieldIdx(static_cast<int64_t>(i));
  }
  return model::kNoField;
}

// "%s-%08d" of the type name without its blanks and the identifier, as FormatID writes it.
void AssignDisplayID(std::string_view typeName, int64_t id, std::string* out) {
  out->clear();
  for (char c : typeName) {
    // Only the space character is dropped, so "Sales Order" gives "SalesOrder".
    if (c != ' ') out->push_back(c);
  }
  out->push_back('-');
  // The largest 64-bit magnitude has 20 digits, so the conversion below cannot run out of room and
  // its error code needs no check.
  char digits[24];
  const bool negative = id < 0;
  // Negating as unsigned keeps the smallest int64_t defined, since its magnitude of 2^63 does not
  // fit the signed type.
  const uint64_t mag = negative ? uint64_t{0} - static_cast<uint64_t>(id) : static_cast<uint64_t>(id);
  auto r = std::to_chars(digits, digits + sizeof digits, mag);
  const size_t n = static_cast<size_t>(r.ptr - digits);
  // The width of 8 counts the sign.
  const size_t width = negative ? 7 : 8;
  if (negative) out->push_back('-');
  // For 42 the two digits get six zeros, "00000042"; for -42 they get five after the sign,
  // "-0000042", which is again 8 characters. A longer number is written in full.
  if (n < width) out->append(width - n, '0');
  out->append(digits, n);
}

// A run value as the log shows it: a dimension index as its number.
void SetRunValue(FieldMap& fields, std::string_view key, const model::RunValue& v) {
  using K = model::RunValue::Kind;
  // There is no default case, so a compiler that warns about unhandled enum values can point here
  // when a kind is added.
  switch (v.kind()) {
    case K::kNone:
      fields.SetNull(key);
      return;
    case K::kBool:
      fields.SetBool(key, v.AsBool());
      return;
    case K::kInt:
      fields.SetInt(key, v.AsInt());
      return;
    case K::kFloat:
      fields.SetFloat(key, v.AsFloat());
      return;
    case K::kDimension:
      fields.SetInt(key, v.AsDimension().value());
      return;
    case K::kText:
      fields.SetString(key, v.AsText());
      return;
  }
}

void StartEntry(EventLogEntry* e, int64_t turn, std::string_view type, std::string_view id) {
  // Entries are reused, so whatever an earlier action left has to go before the common part is
  // filled in.
  e->Reset();
  e->Turn = turn;
  e->EntityType.assign(type);
  e->InstanceID.assign(id);
}

}  // namespace

void AssignEntityDisplayID(store::EntityStore& st, model::EntityHandle h, std::string* out) {
  // Cleared before the checks, so that each early return leaves an empty string, which callers
  // read as "no entity to name".
  out->clear();
  store::ArchetypeView v = st.Access(h);
  // A row of a retired segment is never read: it names no entity any more.
  if (v.IsZero() || v.Dropped()) return;
  const model::StateMachine& sm = v.GetMachine();
  const model::FieldIdx id = IDField(sm);
  // The ID is read only when the type has the field and a mapping slot for it; otherwise the
  // result stays empty.
  if (id.IsNone() || model::At(sm.FieldMapping, id) == nullptr) return;
  AssignDisplayID(sm.Name, v.GetInt(id), out);
}

std::string EntityDisplayID(store::EntityStore& st, model::EntityHandle h) {
  std::string out;
  AssignEntityDisplayID(st, h, &out);
  return out;
}

void BuildEntityCreatedEntry(store::EntityStore& st, model::EntityHandle h, int64_t turn,
                             const model::Config* cfg, EventLogEntry* out) {
  out->Reset();
  out->Turn = turn;
  // Turn and action type are set before the lookup, so a handle without a row still gives an
  // entity_created entry, with the type and identifier empty.
  out->ActionType.assign("entity_created");
  store::ArchetypeView v = st.Access(h);
  if (v.IsZero()) return;
  const model::StateMachine& sm = v.GetMachine();
  out->EntityType.assign(sm.Name);
  AssignEntityDisplayID(st, h, &out->InstanceID);
  out->ToState.assign(st.StateName(h));
  const std::optional<store::ExportMap> exported = st.ExportFields(h, /*includeSystem=*/true);
  const model::TimingConfig* timing = cfg != nullptr ? cfg->Timing.get() : nullptr;
  // Goes through the fields of the type, not the exported map, so a field that was not exported
  // still appears, as null or as a formatted timestamp.
  for (const model::Field& f : sm.Fields) {
    if (f.IsSystem) continue;
    const model::Scalar* value = nullptr;
    if (exported) {
      auto it = exported->find(f.Name);
      if (it != exported->end()) value = &it->second;
    }
    if (f.IsTimestamp && timing != nullptr) {
      // A missing or non-integer value is formatted as timestamp 0, and null is written only when
      // the formatter returns no text. Without a timing configuration the field skips this branch
      // and shows its exported value.
      const int64_t* t = value != nullptr ? std::get_if<int64_t>(value) : nullptr;
      std::optional<std::string> text = model::FormatTimestampField(t != nullptr ? *t : 0, *timing);
      if (text) {
        out->Fields.SetString(f.Name, *text);
      } else {
        out->Fields.SetNull(f.Name);
      }
      continue;
    }
    if (value != nullptr) {
      out->Fields.Set(f.Name, *value);
    } else {
      out->Fields.SetNull(f.Name);
    }
  }
  if (const auto refs = st.GetReferences(h)) {
    // One string serves all slots. AssignEntityDisplayID clears it each time, so a target that has
    // no name cannot pick up the identifier of the slot before it.
    std::string id;
    for (const auto& [slot, target] : *refs) {
      AssignEntityDisplayID(st, target, &id);
      // A target in a retired segment names no entity: left out, as the tables leave it.
      if (!id.empty()) out->ReferenceIDs.SetString(slot, id);
    }
  }
}

EventLogEntry BuildEntityCreatedEntry(store::EntityStore& st, model::EntityHandle h,
                                      int64_t turn, const model::Config* cfg) {
  EventLogEntry e;
  BuildEntityCreatedEntry(st, h, turn, cfg, &e);
  return e;
}

// Fills out from the front and returns how many entries are in use. The vector grows when needed
// but is never shortened, so the caller must ignore what lies past the count.
size_t BuildActionEntries(store::EntityStore& st, model::EntityHandle h, int64_t turn,
                          const model::StepResult& result, const model::Config& cfg,
                          std::vector<EventLogEntry>* out) {
  size_t n = 0;
  // With five entries in out and three to write, entries 0 to 2 are overwritten, 3 is returned,
  // and entries 3 and 4 keep their old content. Growing the vector can move its elements, so an
  // entry has to be finished before the next one is requested.
  auto next = [&]() -> EventLogEntry& {
    if (n == out->size()) out->emplace_back();
    return (*out)[n++];
  };
  if (result.Actions.empty()) return 0;
  std::string id;
  AssignEntityDisplayID(st, h, &id);
  const std::string_view typeName = st.MachineName(h);
  const model::StateMachine* sm = cfg.StateMachineAt(h.MachineIdx);
  // Counts the new-entity actions met so far and serves as the index into result.Spawned, so the
  // handles there must be in the order of those actions.
  size_t spawned = 0;
  for (size_t i = 0; i < result.Actions.size(); ++i) {
    const model::Action& action = result.Actions[i];
    // Starts an entry with the part that all kinds share. It takes a new entry on each call, so an
    // update action with three resolved updates gives three entries.
    auto start = [&]() -> EventLogEntry& {
      EventLogEntry& e = next();
      StartEntry(&e, turn, typeName, id);
      e.ActionType.assign(action.Type.view());
      e.EventName.assign(result.EventName);
      e.FromState.assign(result.FromState);
      return e;
    };
    switch (action.Kind) {
      case model::ActionKind::kUpdate: {
        const std::span<const model::ResolvedUpdate> updates =
            result.UpdatesOf(static_cast<int64_t>(i));
        // An update that resolved to nothing still gets one entry without fields, so the action
        // shows up in the log.
        if (updates.empty()) {
          start();
          break;
        }
        // A dimension field shows its text after the step, exported once for the action.
        std::optional<store::ExportMap> exported;
        // A flag of its own is needed because the export may return nothing. Testing the optional
        // alone would repeat the export for each further update.
        bool exportedOnce = false;
        for (const model::ResolvedUpdate& u : updates) {
          EventLogEntry& e = start();
          e.Operator.assign(u.Operator);
          const model::Scalar* value = nullptr;
          if (sm != nullptr) {
            auto it = sm->FieldIndex.find(u.FieldName);
            const model::FieldSlot* slot =
                it != sm->FieldIndex.end() ? model::At(sm->FieldMapping, it->second) : nullptr;
            // Only dimension fields take their value from the export. Two updates of the same
            // dimension field in one action therefore both show the final text, while an int or
            // float shows the value resolved for that update.
            if (slot != nullptr && slot->ValueType == model::ValueTypeEnum::kDimension) {
              if (!exportedOnce) {
                exported = st.ExportFields(h, /*includeSystem=*/false);
                exportedOnce = true;
              }
              if (exported) {
                auto x = exported->find(u.FieldName);
                if (x != exported->end()) value = &x->second;
              }
            }
          }
          if (value != nullptr) {
            e.Fields.Set(u.FieldName, *value);
          } else {
            // Also reached by a dimension for which no exported text was found; it then appears as
            // its number.
            SetRunValue(e.Fields, u.FieldName, u.Value);
          }
          if (action.Path) e.Fields.SetString("indirect_path", action.Path->Raw);
        }
        break;
      }
      case model::ActionKind::kNewEntity: {
        EventLogEntry& e = start();
        if (const model::StateMachine* target = cfg.StateMachineAt(action.EntityIdx)) {
          e.TargetEntityType.assign(target->Name);
        }
        // When there are fewer spawned handles than new-entity actions, the later entries keep an
        // empty target identifier.
        if (spawned < result.Spawned.size()) {
          AssignEntityDisplayID(st, result.Spawned[spawned], &e.TargetInstanceID);
        }
        ++spawned;
        break;
      }
      case model::ActionKind::kTransition: {
        EventLogEntry& e = start();
        if (sm != nullptr) {
          // A state index that the type does not know leaves ToState empty, as Reset left it.
          if (const model::State* to = sm->StateAt(action.StateIdx)) e.ToState.assign(to->Name);
        }
        break;
      }
      case model::ActionKind::kSetReference: {
        EventLogEntry& e = start();
        if (const model::StateMachine* target = cfg.StateMachineAt(action.EntityIdx)) {
          e.TargetEntityType.assign(target->Name);
        }
        const model::ReferenceSlot* slot =
            sm != nullptr ? model::At(sm->ReferenceSlots, action.ReferenceIdx) : nullptr;
        if (slot != nullptr) {
          // The entity referenced there now: the live cell, which a synchronous step writes
          // while its reads keep to the turn's snapshot.
          const store::ArchetypeView v = st.Access(h);
          if (const store::Archetype* a = v.arch(); a != nullptr && !v.Dropped()) {
            const model::EntityHandle ref = a->liveRef(action.ReferenceIdx, v.row());
            // A zero handle means that nothing is referenced now. The entry then names the slot
            // but no target.
            if (!ref.IsZero()) AssignEntityDisplayID(st, ref, &e.TargetInstanceID);
          }
          e.Fields.SetString("reference", slot->Name);
        }
        break;
      }
      // These kinds add nothing to the common part. They are listed by name instead of under a
      // default, so that a new kind can be noticed by the compiler's switch warning.
      case model::ActionKind::kEmitMessage:
      case model::ActionKind::kSetNextWake:
      case model::ActionKind::kForEach:
      case model::ActionKind::kAggregate:
      case model::ActionKind::kPassivate:
      case model::ActionKind::kOther:
        start();
        break;
    }
  }
  return n;
}

std::vector<EventLogEntry> BuildActionEntries(store::EntityStore& st, model::EntityHandle h,
                                              int64_t turn, const model::StepResult& result,
                                              const model::Config& cfg) {
  std::vector<EventLogEntry> out;
  const size_t n = BuildActionEntries(st, h, turn, result, cfg, &out);
  out.resize(n);
  return out;
}

}  // namespace fen::telemetry
