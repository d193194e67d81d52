/*
 * Turns the names written in raw machines into indexes on the compiled Config: reference and
 * collection slots first, then initial states and the actions of events. linkReferences drives
 * three passes, each over all machines before the next begins, and gathers every problem with its
 * source position instead of stopping at the first. Actions go through linkAction, which events
 * reach from the third pass and handlers through linkHandlerActions; a LinkSite decides how
 * problems are worded. Raw and converted lists are matched by position, so conversion must have
 * kept their order. The collection slots must be linked before an action that uses them, because
 * the action reads the child type stored there.
 */
#include "core/engine/compile/load/linking.h"

#include <memory>
#include <set>
#include <utility>

#include "core/engine/compile/load/desugar.h"
#include "platform/text/text.h"

namespace fen::load {

namespace {

using authoring::RawAction;
using model::ValueTypeEnum;

// Exact lookups in the name-to-index maps; none when the name is absent.
template <class I>
I IndexIn(const model::NameMap<I>& index, std::string_view name) {
  // A default-made index is the none value, so callers test the result with IsNone and never see
  // position 0 for a missing name.
  auto it = index.find(name);
  return it == index.end() ? I() : it->second;
}
// A filled index map is final: a name it lacks is none, without a scan.
model::FieldIdx FieldOf(const model::StateMachine& sm, std::string_view name) {
  auto it = sm.FieldIndex.find(name);
  if (it != sm.FieldIndex.end()) return it->second;
  // A type built without its index map: scan the fields.
  if (sm.FieldIndex.empty()) {
    // With duplicate names the first field wins.
    for (size_t i = 0; i < sm.Fields.size(); ++i) {
      if (sm.Fields[i].Name == name) return model::FieldIdx(static_cast<int64_t>(i));
    }
  }
  return model::kNoField;
}

// The types an aggregate can fold or store, as checked in resolveCollectionAction.
bool Numeric(ValueTypeEnum t) { return t == ValueTypeEnum::kInt || t == ValueTypeEnum::kFloat; }

// Collects findings: message, position from the source map, and the path's key.
class Findings {
 public:
  // Keeps a reference to source and the bare pointer unresolved, so both must outlive this object.
  // A null unresolved means the caller does not want the keys.
  Findings(const provenance::SourceMap& source, KeySet* unresolved)
      : source_(source), unresolved_(unresolved) {}

  // The key recorded is that of the whole path, so a problem filed under a machine's path marks
  // the machine and one filed under an event marks that event.
  void Add(const provenance::ConfigPath& path, std::string message) {
    out_.push_back(Finding{std::move(message), source_.Lookup(path)});
    if (unresolved_ != nullptr) unresolved_->insert(path.Key());
  }

  // Moves the findings into the error, so call it once, after the last pass.
  Status Result() {
    if (out_.empty()) return Ok();
    return Fail(Error::Typed(LinkError{std::move(out_)}));
  }

 private:
  const provenance::SourceMap& source_;
  KeySet* unresolved_;
  std::vector<Finding> out_;
};

const model::NameMap<authoring::RawState> kNoRawStates;

// Pass 1: the target type of each reference slot, by the entry's entity (exactly) or the
// slot's name (by casing).
void linkReferenceSlots(const authoring::RawStateMachine& raw, model::StateMachine& sm,
                        const model::Config& cfg, Findings& findings) {
  // Raw entry i describes slot i. The second bound keeps a shorter slot list from being read past
  // its end.
  for (size_t i = 0; i < raw.References.size() && i < sm.ReferenceSlots.size(); ++i) {
    const authoring::RawReference& ref = raw.References[i];
    // A written entity must match a type name exactly and is never retried by casing or by the
    // slot's name; only an entry without one falls back to the name. An empty target stands for
    // "not resolved" in both cases.
    std::string target =
        ref.Entity.empty()
            ? resolveReferenceName(ref.Name, cfg)
            : (cfg.StateMachineIndex.contains(ref.Entity) ? std::string(ref.Entity) : "");
    if (!target.empty()) {
      sm.ReferenceSlots[i].EntityIdx = IndexIn(cfg.StateMachineIndex, target);
      continue;
    }
    // The slot's EntityIdx is left as it was, and the loop goes on so that one run reports every
    // bad reference.
    provenance::ConfigPath path = provenance::MachinePath(sm.Name).Reference(ref.Name, "");
    if (!ref.Entity.empty()) {
      findings.Add(path, Sprintf("reference %q on machine %q: entity type %q not found", ref.Name,
                                 sm.Name, ref.Entity));
    } else {
      findings.Add(path, Sprintf("reference %q on machine %q: cannot resolve entity type", ref.Name,
                                 sm.Name));
    }
  }
}

// Pass 2: the member type of each collection slot; a parent maps a child type to at most
// one collection.
void linkCollectionSlots(const authoring::RawStateMachine& raw, model::StateMachine& sm,
                         const model::Config& cfg, Findings& findings) {
  // Collections have no path of their own here, so each of their problems is filed under the
  // machine.
  const provenance::ConfigPath path = provenance::MachinePath(sm.Name);
  std::map<model::EntityTypeIdx, std::string>
      claimed;  // child type -> the collection that claimed it
  for (size_t j = 0; j < raw.Collections.size() && j < sm.CollectionSlots.size(); ++j) {
    const authoring::RawCollectionSlot& c = raw.Collections[j];
    if (c.Entity.empty()) {
      findings.Add(path,
                   Sprintf("collection %q on machine %q: missing entity type", c.Name, sm.Name));
      continue;
    }
    const model::EntityTypeIdx child = IndexIn(cfg.StateMachineIndex, c.Entity);
    if (child.IsNone()) {
      findings.Add(path, Sprintf("collection %q on machine %q: entity type %q not found", c.Name,
                                 sm.Name, c.Entity));
      continue;
    }
    // Replaces the list with exactly this one type. resolveCollectionAction later reads element 0
    // as the child type, and takes an empty list as unresolved.
    sm.CollectionSlots[j].AllowedEntityIdxs.assign(1, child);
    // try_emplace keeps the first claim, so later clashes are all reported against it: with a, b
    // and c holding one type, the texts name a and b, then a and c. The clashing slot stays
    // linked, but the finding makes the whole step fail.
    auto [it, fresh] = claimed.try_emplace(child, c.Name);
    if (!fresh) {
      findings.Add(path, Sprintf("collections %q and %q on machine %q both target child type %q; "
                                 "a child type may map to at most one collection slot per parent",
                                 it->second, c.Name, sm.Name, c.Entity));
    }
  }
}

// Where the actions being linked sit; it chooses the wording of what is found wrong. An
// event's problems name its state and machine after the text, a handler's lead with the
// context of its list.
struct LinkSite {
  // The two views below borrow their text, so a LinkSite must not outlive the strings it was made
  // from.
  bool InHandler = false;
  std::string_view State;    // an event's state
  std::string_view Context;  // the list's context, for the resolvers and a handler's problems
};

// The problem as an event or as a handler says it.
std::string say(const LinkSite& site, std::string event_text, std::string handler_text) {
  // Callers build both texts before the call and one is dropped. That is why a handler site can
  // leave State empty: only the event text mentions it.
  return site.InHandler ? Sprintf("%s: %s", site.Context, handler_text) : std::move(event_text);
}

// Pass 3 for one action of an event or a handler: the names its kind links.
void linkAction(model::Action& act, const RawAction& a, const model::StateMachine& sm,
                const model::Config& cfg, const LinkSite& site, std::vector<std::string>& out) {
  const std::string_view state = site.State;
  // The model's table row for the kind decides which names are looked up, so kinds that link the
  // same names share a branch. Each branch appends its problems to out and returns; links that did
  // resolve stay in the action.
  switch (model::RowOf(act.Kind).Links) {
    case model::ActionLinks::kState:
      // An absent name is no problem at this step and leaves the index untouched.
      if (a.State.empty()) return;
      act.StateIdx = IndexIn(sm.StateIndex, a.State);
      if (act.StateIdx.IsNone()) {
        out.push_back(say(site,
                          Sprintf("transition references unknown state '%s' in state '%s' of "
                                  "machine '%s'",
                                  a.State, state, sm.Name),
                          Sprintf("transition references unknown state %q", a.State)));
      }
      return;
    case model::ActionLinks::kEntity: {
      if (!a.Entity.empty()) {
        act.EntityIdx = IndexIn(cfg.StateMachineIndex, a.Entity);
        if (act.EntityIdx.IsNone()) {
          out.push_back(say(site,
                            Sprintf("new_entity references unknown machine '%s' in state '%s' of "
                                    "machine '%s'",
                                    a.Entity, state, sm.Name),
                            Sprintf("new_entity references unknown machine %q", a.Entity)));
        }
      }
      // The state belongs to the machine being created, not to sm, so it is looked up in the
      // child's index. When the entity is unknown there is no child and the state is skipped,
      // which avoids a second problem with the same cause.
      if (const model::StateMachine* child = cfg.StateMachineAt(act.EntityIdx);
          !a.State.empty() && child != nullptr) {
        act.StateIdx = IndexIn(child->StateIndex, a.State);
        if (act.StateIdx.IsNone()) {
          out.push_back(say(
              site,
              Sprintf("new_entity references unknown state '%s' on machine '%s' in "
                      "state '%s' of machine '%s'",
                      a.State, a.Entity, state, sm.Name),
              Sprintf("new_entity references unknown state %q on machine %q", a.State, a.Entity)));
        }
      }
      if (!a.References.empty()) {
        ResolvedReferences refs =
            resolveRawReferences(sm, cfg, act.EntityIdx, site.InHandler, site.Context, a);
        // The resolver has already put the context in front of each problem, so they bypass say
        // and read the same for events and handlers.
        for (std::string& p : refs.Problems) out.push_back(std::move(p));
        // Entries that resolved are kept even when others failed; with none resolved the action's
        // own list is not overwritten.
        if (!refs.References.empty()) act.References = std::move(refs.References);
      }
      return;
    }
    case model::ActionLinks::kReference: {
      // Slot and entity are checked separately, so one action can yield a problem for each: an
      // unknown slot x and an unknown type Y give two texts.
      if (!a.Reference.empty()) {
        act.ReferenceIdx = IndexIn(sm.ReferenceIndex, a.Reference);
        if (act.ReferenceIdx.IsNone()) {
          out.push_back(
              say(site,
                  Sprintf("set_reference references unknown reference slot %q in state "
                          "'%s' of machine '%s'",
                          a.Reference, state, sm.Name),
                  Sprintf("set_reference references unknown reference slot %q", a.Reference)));
        }
      }
      if (!a.Entity.empty()) {
        act.EntityIdx = IndexIn(cfg.StateMachineIndex, a.Entity);
        if (act.EntityIdx.IsNone()) {
          out.push_back(say(site,
                            Sprintf("set_reference references unknown entity type %q in state "
                                    "'%s' of machine '%s'",
                                    a.Entity, state, sm.Name),
                            Sprintf("set_reference references unknown entity type %q", a.Entity)));
        }
      }
      // Both match checks need the target type, so an unknown entity is reported alone.
      const model::StateMachine* target = cfg.StateMachineAt(act.EntityIdx);
      if (!a.MatchField.empty() && target != nullptr) {
        // The field must exist under the same name on both machines, but the stored index is the
        // one on sm. The check on the target below only proves that the name exists there, since
        // its position may differ.
        act.MatchField = FieldOf(sm, a.MatchField);
        if (act.MatchField.IsNone()) {
          out.push_back(say(site,
                            Sprintf("set_reference match_field %q not found on machine '%s' in "
                                    "state '%s'",
                                    a.MatchField, sm.Name, state),
                            Sprintf("set_reference match_field %q not found on machine %q",
                                    a.MatchField, sm.Name)));
        }
        if (FieldOf(*target, a.MatchField).IsNone()) {
          out.push_back(say(site,
                            Sprintf("set_reference match_field %q not found on target machine "
                                    "'%s' in state '%s' of machine '%s'",
                                    a.MatchField, target->Name, state, sm.Name),
                            Sprintf("set_reference match_field %q not found on target machine %q",
                                    a.MatchField, target->Name)));
        }
      }
      if (!a.MatchState.empty() && target != nullptr) {
        // Unlike the match field, the state is indexed on the target, whose entities are the ones
        // being matched.
        act.MatchStateIdx = IndexIn(target->StateIndex, a.MatchState);
        if (act.MatchStateIdx.IsNone()) {
          out.push_back(say(site,
                            Sprintf("set_reference match_state %q not found on target machine "
                                    "'%s' in state '%s' of machine '%s'",
                                    a.MatchState, target->Name, state, sm.Name),
                            Sprintf("set_reference match_state %q not found on target machine %q",
                                    a.MatchState, target->Name)));
        }
      }
      return;
    }
    case model::ActionLinks::kCollection:
      // The resolver leads its texts with the context in events too, so say is not used here.
      for (std::string& p : resolveCollectionAction(act, sm, cfg, site.Context, a)) {
        out.push_back(std::move(p));
      }
      return;
    case model::ActionLinks::kNothing:
      return;
  }
}

// Pass 3: the initial state, then the actions of every event, state by state.
void linkStatesAndEvents(const authoring::RawStateMachine& raw, model::StateMachine& sm,
                         const model::Config& cfg, Findings& findings, model::WriteKey key) {
  const provenance::ConfigPath machine_path = provenance::MachinePath(sm.Name);
  const model::MachineStateIdx init = IndexIn(sm.StateIndex, raw.InitState);
  // StateAt yields null when the name was not found, which guards the read through init.pos() in
  // the next line.
  if (const model::State* st = sm.StateAt(init); st != nullptr) {
    sm.InitState = sm.States[init.pos()];
  } else {
    findings.Add(machine_path, Sprintf("InitState '%s' not found in states for StateMachine '%s'",
                                       raw.InitState, sm.Name));
  }

  for (const auto& stored : sm.States) {
    if (stored == nullptr) continue;
    auto rs = raw.States.find(stored->Name);
    // A state with no raw counterpart has no written names to link and is passed over.
    if (rs == raw.States.end()) continue;
    model::State& st = model::Mutable(stored, key);
    const std::vector<authoring::RawEvent>& events = rs->second.Events;
    // Events and their actions are paired with the raw ones by position; if conversion dropped or
    // reordered an entry, names would be linked to the wrong action.
    for (size_t e = 0; e < events.size() && e < st.Events.size(); ++e) {
      const authoring::RawEvent& rev = events[e];
      model::Event& ev = st.Events[e];
      const provenance::ConfigPath path = machine_path.State(st.Name).Event(ev.Name);
      const std::string context =
          Sprintf("machine %q, state %q, event %q", sm.Name, st.Name, ev.Name);
      const LinkSite site{false, st.Name, context};
      // Collected over all actions of the event, then filed one by one under the event's path, so
      // each problem stays a separate finding.
      std::vector<std::string> problems;
      for (size_t i = 0; i < rev.Actions.size() && i < ev.Actions.size(); ++i) {
        linkAction(ev.Actions[i], rev.Actions[i], sm, cfg, site, problems);
      }
      for (std::string& p : problems) findings.Add(path, std::move(p));
    }
  }
}

}  // namespace

// The predicate accepts a candidate spelling only if a type of that name exists;
// linkReferenceSlots reads an empty result as unresolved.
std::string resolveReferenceName(std::string_view slot, const model::Config& cfg) {
  return resolveNameByCasing(
      slot, [&cfg](std::string_view name) { return cfg.StateMachineIndex.contains(name); });
}

// Writes into the stored machines through key, even when it ends in failure: links that resolved
// remain next to the reported problems. Findings come out grouped by pass and, within a pass, in
// the order of cfg.StateMachines. A machine without a raw counterpart is skipped in all three
// passes.
Status linkReferences(const model::NameMap<authoring::RawStateMachine>& machines,
                      model::Config& cfg, const provenance::SourceMap& source, KeySet* unresolved,
                      model::WriteKey key) {
  Findings findings(source, unresolved);
  // The passes run one after the other: collection actions (pass 3) read the child types
  // that pass 2 resolved.
  for (const auto& stored : cfg.StateMachines) {
    if (stored == nullptr) continue;
    auto raw = machines.find(stored->Name);
    if (raw == machines.end()) continue;
    linkReferenceSlots(raw->second, model::Mutable(stored, key), cfg, findings);
  }
  for (const auto& stored : cfg.StateMachines) {
    if (stored == nullptr) continue;
    auto raw = machines.find(stored->Name);
    if (raw == machines.end()) continue;
    linkCollectionSlots(raw->second, model::Mutable(stored, key), cfg, findings);
  }
  for (const auto& stored : cfg.StateMachines) {
    if (stored == nullptr) continue;
    auto raw = machines.find(stored->Name);
    if (raw == machines.end()) continue;
    linkStatesAndEvents(raw->second, model::Mutable(stored, key), cfg, findings, key);
  }
  return findings.Result();
}

// Returns early when a problem leaves nothing for the next check to look at, and otherwise gathers
// all problems. It expects the action's kind, field, message and aggregation to be set already,
// and linkCollectionSlots to have run on sm.
std::vector<std::string> resolveCollectionAction(model::Action& act, const model::StateMachine& sm,
                                                 const model::Config& cfg, std::string_view context,
                                                 const RawAction& a) {
  std::vector<std::string> out;
  act.CollectionIdx = IndexIn(sm.CollectionIndex, a.Collection);
  if (act.CollectionIdx.IsNone() || act.CollectionIdx.pos() >= sm.CollectionSlots.size()) {
    // An index beyond the slot list is treated like an unknown name and reset to none, so that no
    // later reader uses it as a position.
    act.CollectionIdx = {};
    out.push_back(Sprintf("%s: %s references unknown collection %q on machine %q", context, a.Type,
                          a.Collection, sm.Name));
    return out;
  }
  const model::CollectionSlot& slot = sm.CollectionSlots[act.CollectionIdx.pos()];
  const model::StateMachine* child =
      slot.AllowedEntityIdxs.empty() ? nullptr : cfg.StateMachineAt(slot.AllowedEntityIdxs[0]);
  // This happens when linkCollectionSlots could not resolve the collection's type, so the action
  // gets a problem of its own besides the one on the machine.
  if (child == nullptr) {
    out.push_back(Sprintf("%s: collection %q on machine %q has unresolved child type", context,
                          a.Collection, sm.Name));
    return out;
  }
  if (act.Kind == model::ActionKind::kForEach) {
    // for_each has no field to check; besides the collection it needs only the message.
    if (act.MessageIdx.IsNone()) {
      out.push_back(Sprintf("%s: for_each on machine %q has no message", context, sm.Name));
    }
    return out;
  }
  // Other kinds that use a collection are done once it and its child type are known.
  if (act.Kind != model::ActionKind::kAggregate) return out;
  const model::Field* target = sm.FieldAt(act.Field);
  // A count reads no field of the children, so child_field is not asked for and only the presence
  // of a target is checked.
  if (act.AggKind == model::Aggregation::kCount) {
    if (target == nullptr) {
      out.push_back(
          Sprintf("%s: aggregate count on machine %q requires a target field", context, sm.Name));
    }
    return out;
  }
  if (a.ChildField.empty()) {
    out.push_back(Sprintf("%s: aggregate %s on machine %q requires a child_field", context,
                          act.AggOp, sm.Name));
    return out;
  }
  // The folded field is looked up on the child type, while the target above belongs to sm.
  act.ChildField = FieldOf(*child, a.ChildField);
  const model::Field* folded = child->FieldAt(act.ChildField);
  if (folded == nullptr) {
    act.ChildField = model::kNoField;
    out.push_back(Sprintf("%s: aggregate child_field %q not found on child type %q", context,
                          a.ChildField, child->Name));
    return out;
  }
  // No return here: the target is checked as well, so an action with two wrong fields reports both
  // in one run.
  if (!Numeric(folded->ValueType)) {
    out.push_back(
        Sprintf("%s: aggregate %s requires a numeric child_field, but %q on %q is not "
                "int/float",
                context, act.AggOp, a.ChildField, child->Name));
  }
  if (target == nullptr) {
    out.push_back(Sprintf("%s: aggregate %s on machine %q requires a target field", context,
                          act.AggOp, sm.Name));
  } else if (!Numeric(target->ValueType)) {
    out.push_back(
        Sprintf("%s: aggregate %s requires a numeric target field, but %q on %q is not "
                "int/float",
                context, act.AggOp, target->Name, sm.Name));
  } else if (target->ValueType == ValueTypeEnum::kInt &&
             folded->ValueType == ValueTypeEnum::kFloat) {
    // Only float into int is refused, since a folded 2.5 would lose its 0.5. An int child field
    // may go into a float target.
    out.push_back(
        Sprintf("%s: aggregate %s folds float child_field %q on %q into int target "
                "field %q on %q; widen the target to a float measure to avoid silent "
                "truncation",
                context, act.AggOp, a.ChildField, child->Name, target->Name, sm.Name));
  }
  return out;
}

// Two machines are involved: the keys of the block name slots of the child being created, while a
// source names a slot of sm, the machine that runs the action. A failing entry is left out of the
// result and the others go on, so References and Problems can both be filled.
ResolvedReferences resolveRawReferences(const model::StateMachine& sm, const model::Config& cfg,
                                        model::EntityTypeIdx child_idx, bool handler,
                                        std::string_view context, const RawAction& a) {
  ResolvedReferences out;
  if (a.References.empty()) return out;
  const model::StateMachine* child = cfg.StateMachineAt(child_idx);
  // Without the child type no slot name can be checked, so the whole block gives a single problem.
  if (child == nullptr) {
    out.Problems.push_back(
        Sprintf("%s: references block on new_entity with unknown entity type", context));
    return out;
  }
  for (const auto& [slot_name, e] : a.References) {
    const model::ReferenceSlotIdx slot = IndexIn(child->ReferenceIndex, slot_name);
    if (slot.IsNone()) {
      out.Problems.push_back(
          Sprintf("%s: references[%s]: unknown reference slot on target "
                  "machine %q",
                  context, slot_name, child->Name));
      continue;
    }
    model::ReferenceSpec spec;
    // The forms are tried in a fixed order: bound, source, entity. With bound set the other keys
    // of the entry are not read, and the name is stored without a check here.
    if (!e.Bound.empty()) {
      spec.BoundName = e.Bound;
    } else if (e.Source == "sender") {
      // Events pass handler as false, so the same entry is accepted in a handler and refused in an
      // event.
      if (!handler) {
        out.Problems.push_back(
            Sprintf("%s: references[%s]: source \"sender\" is only valid in handler actions",
                    context, slot_name));
        continue;
      }
      spec.SourceIsSender = true;
    } else if (e.Source == "self") {
      // The words sender and self are taken before any lookup, so a slot of sm with one of these
      // names cannot be chosen as a source.
      spec.SourceIsSelf = true;
    } else if (!e.Source.empty()) {
      spec.SourceRefIdx = IndexIn(sm.ReferenceIndex, e.Source);
      if (spec.SourceRefIdx.IsNone()) {
        out.Problems.push_back(Sprintf("%s: references[%s]: unknown reference %q on machine %q",
                                       context, slot_name, e.Source, sm.Name));
        continue;
      }
    } else {
      // The last form picks an entity by type. Only here are match_field and match_state read.
      if (e.Entity.empty()) {
        out.Problems.push_back(
            Sprintf("%s: references[%s]: must specify source, entity, bound, or a string shorthand",
                    context, slot_name));
        continue;
      }
      const model::StateMachine* of = cfg.GetStateMachine(e.Entity);
      if (of == nullptr) {
        out.Problems.push_back(
            Sprintf("%s: references[%s]: unknown entity type %q", context, slot_name, e.Entity));
        continue;
      }
      spec.EntityIdx = IndexIn(cfg.StateMachineIndex, e.Entity);
      if (!e.MatchField.empty()) {
        // The index kept is the position on sm; the target is only checked for the name. If the
        // field is at 0 on sm and at 3 on the target, the spec holds 0.
        spec.MatchField = FieldOf(sm, e.MatchField);
        if (spec.MatchField.IsNone()) {
          out.Problems.push_back(
              Sprintf("%s: references[%s]: match_field %q not found on "
                      "machine %q",
                      context, slot_name, e.MatchField, sm.Name));
          continue;
        }
        if (FieldOf(*of, e.MatchField).IsNone()) {
          out.Problems.push_back(
              Sprintf("%s: references[%s]: match_field %q not found on "
                      "target machine %q",
                      context, slot_name, e.MatchField, of->Name));
          continue;
        }
      }
      if (!e.MatchState.empty()) {
        // The state is one of the referenced type, so its index comes from that machine and not
        // from sm or the child.
        spec.MatchStateIdx = IndexIn(of->StateIndex, e.MatchState);
        if (spec.MatchStateIdx.IsNone()) {
          out.Problems.push_back(
              Sprintf("%s: references[%s]: match_state %q not found on "
                      "machine %q",
                      context, slot_name, e.MatchState, e.Entity));
          continue;
        }
      }
    }
    // Reached only when every check of the entry passed, so a half-filled spec is never stored.
    out.References[slot] = std::move(spec);
  }
  return out;
}

std::vector<std::string> linkActionSlice(std::vector<model::Action>& actions,
                                         const std::vector<RawAction>& raw,
                                         const model::StateMachine& sm, const model::Config& cfg,
                                         std::string_view context) {
  std::vector<std::string> out;
  // State stays empty because a handler's problems are worded from the context alone.
  const LinkSite site{true, {}, context};
  for (size_t i = 0; i < raw.size() && i < actions.size(); ++i) {
    linkAction(actions[i], raw[i], sm, cfg, site, out);
  }
  return out;
}

// Joins all problems of one handler into a single text, so a caller that counts failed statuses
// counts handlers and not problems. The two spaces after the line break line the texts up with the
// caller's own list. Links made before a problem stay in the handler when this fails.
Status linkHandlerActions(model::Handler& handler, const authoring::RawHandler& raw,
                          const model::StateMachine& sm, const model::Config& cfg,
                          std::string_view context) {
  std::vector<std::string> problems =
      linkActionSlice(handler.Actions, raw.Actions, sm, cfg, context);
  if (problems.empty()) return Ok();
  return Fail(JoinStrings(problems, "\n  "));
}

}  // namespace fen::load
