/*
 * Cross-checks authored state machines against the compiled Config for rules that one condition or
 * action cannot settle alone: who sends a message, what a sender's field looks like, and which
 * entity a bind name stands for. An index from message name to sending entity types feeds the two
 * sender checks, which walk authored and compiled handler actions in step. Findings are gathered
 * and returned together as one error, so an author sees them at once. Most checks just read, but
 * validateValueFromSender also writes the resolved field index into the compiled actions, so it
 * needs the WriteKey and a Config whose machines and fields are already indexed.
 */
#include "core/engine/compile/load/crosschecks.h"

#include <optional>
#include <vector>

#include "platform/text/text.h"

namespace fen::load {

namespace {

using Findings = std::vector<std::string>;

// One finding under "binding validation" reads "binding validation found 1 error(s):" followed by
// the finding on its own indented line; an empty list is success.
Status joined(std::string_view what, const Findings& findings) {
  if (findings.empty()) return Ok();
  return Fail(
      Errorf("%s found %d error(s):\n  %s", what, findings.size(), JoinStrings(findings, "\n  ")));
}

// Files one entity type under the name of each message its actions send. The target is a set, so a
// type sending the same message from several places appears once, and in name order, which keeps
// later findings in a stable order.
void addSenders(const model::Config& cfg, const std::vector<model::Action>& actions,
                const std::string& type, bool include_for_each, SenderTypeIndex* out) {
  for (const model::Action& a : actions) {
    // A for_each counts as a send just when the caller asks for it, and then only if it carries a
    // message, which the MessageIdx test below decides.
    const bool sends = a.Kind == model::ActionKind::kEmitMessage ||
                       (include_for_each && a.Kind == model::ActionKind::kForEach);
    if (!sends || a.MessageIdx.IsNone()) continue;
    std::string_view msg = cfg.MessageNameAt(a.MessageIdx);
    // An index without a name is skipped, so no senders are filed under an empty key.
    if (msg.empty()) continue;
    (*out)[std::string(msg)].insert(type);
  }
}

void addGroupSenders(const model::Config& cfg, const std::vector<model::MessagesAccepted>& groups,
                     const std::string& type, bool include_for_each, SenderTypeIndex* out) {
  for (const model::MessagesAccepted& g : groups) {
    for (const model::Handler& h : g.Handlers) {
      addSenders(cfg, h.Actions, type, include_for_each, out);
    }
  }
}

// Pairs the authored handler blocks of an owner with the compiled ones by position (block,
// handler, action), stopping at the shorter list of each pair, and visits each pair as
// visit(context, message, authored action, compiled action). Groups is const for the checks
// that only read.
template <class Groups, class Visit>
void walkPairedBlocks(std::string_view context,
                      const std::vector<authoring::RawMessagesAccepted>& raw, Groups& compiled,
                      const Visit& visit) {
  for (size_t i = 0; i < raw.size() && i < compiled.size(); ++i) {
    const authoring::RawMessagesAccepted& rb = raw[i];
    auto& cb = compiled[i];
    for (size_t j = 0; j < rb.Handlers.size() && j < cb.Handlers.size(); ++j) {
      const auto& ra = rb.Handlers[j].Actions;
      auto& ca = cb.Handlers[j].Actions;
      for (size_t k = 0; k < ra.size() && k < ca.size(); ++k) {
        // The authored action supplies what was written, such as a sender field's name, and the
        // compiled one supplies resolved indices. The pairing holds only while conversion keeps
        // one compiled action per authored action, in the same order.
        visit(context, rb.Message, ra[k], ca[k]);
      }
    }
  }
}

// A mismatch between the two configs is an internal error and not an authoring mistake, so callers
// return it at once and drop the findings gathered so far.
Status missingMachine(std::string_view name) {
  return Fail(Errorf("BUG: machine %q in raw config but not in final config", name));
}
Status missingState(std::string_view state, std::string_view machine) {
  return Fail(
      Errorf("BUG: state %q on machine %q in raw config but not in final config", state, machine));
}

const std::set<std::string>& sendersOf(const SenderTypeIndex& index, std::string_view message) {
  // Static, so that the reference returned for an unknown message stays valid after the call.
  static const std::set<std::string> kNone;
  auto it = index.find(message);
  return it == index.end() ? kNone : it->second;
}

// The written target of an update when it holds integers: the path's text or the field's
// name; nothing when the target holds no integers or there is none.
std::optional<std::string> integerTarget(const model::StateMachine& sm, const model::Action& a) {
  // A resolved path decides alone: if it ends on a float field the answer is nothing, without
  // falling back to a.Field.
  if (a.Path != nullptr && !a.Path->FieldIdx.IsNone()) {
    if (a.Path->ValueType == model::ValueTypeEnum::kInt) return a.Path->Raw;
    return std::nullopt;
  }
  if (const model::Field* f = sm.FieldAt(a.Field); f != nullptr) {
    if (f->ValueType == model::ValueTypeEnum::kInt) return f->Name;
  }
  return std::nullopt;
}

}  // namespace

// Covers the three places where actions live: events of a state, handlers of a state, and handlers
// of the machine itself. The sender recorded is the type's name in each case.
SenderTypeIndex buildSenderTypeIndex(const model::Config& cfg, bool include_for_each) {
  SenderTypeIndex out;
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    for (const auto& st : sm->States) {
      for (const model::Event& e : st->Events) {
        addSenders(cfg, e.Actions, sm->Name, include_for_each, &out);
      }
      addGroupSenders(cfg, st->MessagesAccepted, sm->Name, include_for_each, &out);
    }
    addGroupSenders(cfg, sm->MessagesAccepted, sm->Name, include_for_each, &out);
  }
  return out;
}

// Reads the authored form alone and visits state events only, since the same members are allowed
// in handlers. One action can add several findings, for example when it has both target: sender
// and value_from_sender.
Status validateHandlerOnlyFields(const authoring::NameMap<authoring::RawStateMachine>& machines) {
  Findings findings;
  for (const auto& [name, sm] : machines) {
    for (const auto& [sname, st] : sm.States) {
      for (const authoring::RawEvent& e : st.Events) {
        const std::string where = Sprintf("machine %q, state %q, event %q", name, sname, e.Name);
        for (const authoring::RawCondition& c : e.Conditions) {
          if (!c.ValueFromPayload.empty()) {
            findings.push_back(
                where + ": value_from_payload condition is only valid in handler conditions");
          }
        }
        for (const authoring::RawAction& a : e.Actions) {
          if (a.Target == "sender") {
            findings.push_back(where + ": target: sender is only valid in handler actions");
          }
          if (!a.ValueFromPayload.empty()) {
            findings.push_back(where + ": value_from_payload is only valid in handler actions");
          }
          if (!a.ValueFromSender.empty()) {
            findings.push_back(where + ": value_from_sender is only valid in handler actions");
          }
          if (a.Source == "sender") {
            findings.push_back(where + ": source: sender is only valid in handler actions");
          }
        }
      }
    }
  }
  return joined("handler-only field validation", findings);
}

// Resolves each value_from_sender name to one field index that fits all senders of the message. It
// runs in one pass per action: collect the emitters, let them choose the index, compare the
// for_each senders with it, then write the result if nothing disagreed.
Status validateValueFromSender(const authoring::NameMap<authoring::RawStateMachine>& machines,
                               model::Config& cfg, model::WriteKey key) {
  const SenderTypeIndex senders = buildSenderTypeIndex(cfg);
  // A superset of the index above. The difference between the two is the set of types that send
  // the message by for_each alone.
  const SenderTypeIndex all_senders = buildSenderTypeIndex(cfg, /*include_for_each=*/true);
  Findings findings;
  // The visitor captures this by reference, so the loop below must set it before walking a
  // machine's handlers; integerTarget uses it to find the type of the updated field.
  const model::StateMachine* owner = nullptr;  // the entity type being walked
  auto visit = [&](std::string_view context, std::string_view message,
                   const authoring::RawAction& raw, model::Action& action) {
    if (raw.ValueFromSender.empty()) return;
    const std::set<std::string>& emitters = sendersOf(senders, message);
    if (emitters.empty()) return;  // stays unresolved: -1, the field name in Value
    const std::string& field = raw.ValueFromSender;
    std::optional<model::FieldIdx> chosen;
    std::string chosen_type;
    bool disagree = false;
    // One position for every sender: the engine reads the sender's field at the stored
    // index whatever the sender's type, so a type holding the field elsewhere (or not at
    // all) would have another field read, or one past its columns.
    auto agree = [&](const std::string& type, model::FieldIdx idx) {
      // The first index stays the reference for later senders. If the field is at 2 on the first
      // type and at 3 on the next two, both of those are reported against the first.
      if (!chosen.has_value()) {
        chosen = idx;
        chosen_type = type;
      } else if (idx != *chosen) {
        findings.push_back(Sprintf(
            "%s, message %q: value_from_sender field %q is field %d on sender machine %q but "
            "field %d on sender machine %q; every sender of the message must hold it at the "
            "same position",
            context, message, field, chosen->value(), chosen_type, idx.value(), type));
        disagree = true;
      }
    };
    // Each sender once: those that emit the message first, then those that only send it
    // by for_each, whose field must agree with the emitters' but does not choose it.
    auto check = [&](const std::string& type, bool emits) {
      const model::StateMachine* sender = cfg.GetStateMachine(type);
      if (sender == nullptr) return;
      auto fit = sender->FieldIndex.find(field);
      if (fit == sender->FieldIndex.end()) {
        findings.push_back(
            Sprintf("%s, message %q: value_from_sender field %q not found on sender machine %q",
                    context, message, field, type));
        if (!emits) disagree = true;
        return;
      }
      if (!emits) {
        // Without an index chosen by an emitter there is nothing to compare with, so a type that
        // sends by for_each alone never decides the position.
        if (chosen.has_value()) agree(type, fit->second);
        return;
      }
      const model::Field* f = sender->FieldAt(fit->second);
      // Concerns updates alone, and only when the sender's field is float and the written target
      // is int. Returning here keeps this sender from choosing the index or being compared with
      // it.
      if (action.Kind == model::ActionKind::kUpdate && f != nullptr &&
          f->ValueType == model::ValueTypeEnum::kFloat && owner != nullptr) {
        if (std::optional<std::string> target = integerTarget(*owner, action); target) {
          findings.push_back(Sprintf(
              "%s, message %q: update value_from_sender reads float field %q on sender %q into "
              "int field %q and would silently truncate; widen the target to a float measure",
              context, message, field, type, *target));
          return;
        }
      }
      agree(type, fit->second);
    };
    // Emitters are visited in name order, so the index comes from the first of them that holds the
    // field and passes the float check.
    for (const std::string& type : emitters) check(type, true);
    for (const std::string& type : sendersOf(all_senders, message)) {
      if (!emitters.contains(type)) check(type, false);
    }
    // The index is written and the placeholder in Value cleared together, so that a resolved
    // action no longer carries the field's name. After a disagreement both stay as they were.
    if (chosen.has_value() && !disagree) {
      action.ValueFromSender = *chosen;
      action.Value = model::Scalar();
    }
  };
  for (const auto& [name, rsm] : machines) {
    auto it = cfg.StateMachineIndex.find(name);
    if (it == cfg.StateMachineIndex.end()) return missingMachine(name);
    // Held by reference to the Config's own pointer, because Mutable is given that pointer with
    // the key to reach the actions that get edited in place.
    const auto& smp = cfg.StateMachines[it->second.pos()];
    owner = smp.get();
    // The machine's own handlers come first and those of each state follow, with the context text
    // telling the two apart in findings.
    walkPairedBlocks(Sprintf("machine %q", name), rsm.MessagesAccepted,
                     model::Mutable(smp, key).MessagesAccepted, visit);
    for (const auto& [sname, rst] : rsm.States) {
      auto sit = owner->StateIndex.find(sname);
      if (sit == owner->StateIndex.end()) return missingState(sname, name);
      walkPairedBlocks(Sprintf("machine %q, state %q", name, sname), rst.MessagesAccepted,
                       model::Mutable(owner->States[sit->second.pos()], key).MessagesAccepted,
                       visit);
    }
  }
  // Actions resolved before a problem was found keep their new index even when this returns an
  // error.
  return joined("value_from_sender validation", findings);
}

// A set_reference with source: sender stores the sending entity in a slot, so each type that emits
// the message must be the slot's target type. A message sent by both the target type and another
// gives one finding, for the other.
Status validateSourceSender(const authoring::NameMap<authoring::RawStateMachine>& machines,
                            const model::Config& cfg) {
  const SenderTypeIndex senders = buildSenderTypeIndex(cfg);
  Findings findings;
  const model::StateMachine* owner = nullptr;
  auto visit = [&](std::string_view context, std::string_view message,
                   const authoring::RawAction& raw, const model::Action& action) {
    if (action.Kind != model::ActionKind::kSetReference || raw.Source != "sender" ||
        owner == nullptr)
      return;
    // A slot that cannot be found or whose target type is unresolved is passed over without a
    // finding, as there is no type to compare with.
    const model::ReferenceSlot* slot = model::At(owner->ReferenceSlots, action.ReferenceIdx);
    if (slot == nullptr || slot->EntityIdx.IsNone()) return;
    const model::StateMachine* target = cfg.StateMachineAt(slot->EntityIdx);
    if (target == nullptr) return;
    for (const std::string& type : sendersOf(senders, message)) {
      if (type == target->Name) continue;
      findings.push_back(Sprintf(
          "%s, message %q: source: sender type %q does not match reference slot %q target type "
          "%q",
          context, message, type, slot->Name, target->Name));
    }
  };
  // Same order of walking as in validateValueFromSender, but over const blocks, since nothing is
  // changed here.
  for (const auto& [name, rsm] : machines) {
    owner = cfg.GetStateMachine(name);
    if (owner == nullptr) return missingMachine(name);
    walkPairedBlocks(Sprintf("machine %q", name), rsm.MessagesAccepted, owner->MessagesAccepted,
                     visit);
    for (const auto& [sname, rst] : rsm.States) {
      const model::State* st = owner->GetState(sname);
      if (st == nullptr) return missingState(sname, name);
      walkPairedBlocks(Sprintf("machine %q, state %q", name, sname), rst.MessagesAccepted,
                       st->MessagesAccepted, visit);
    }
  }
  return joined("source: sender validation", findings);
}

namespace {

// Follows one action list from top to bottom with a table of the names bound so far. Each call
// starts with an empty table, so a name bound in one event or handler is unknown in the next.
void checkBindList(const model::Config& cfg, std::string_view context,
                   const std::vector<authoring::RawAction>& actions, Findings* findings) {
  std::map<std::string, model::EntityTypeIdx, std::less<>> scope;  // bind name -> entity type
  for (const authoring::RawAction& a : actions) {
    if (model::ActionKindOf(a.Type) != model::ActionKind::kNewEntity) continue;
    const model::StateMachine* created = a.Entity.empty() ? nullptr : cfg.GetStateMachine(a.Entity);
    for (const auto& [slot_name, spec] : a.References) {
      if (spec.Bound.empty()) continue;
      auto it = scope.find(spec.Bound);
      // An undefined name is reported even when the entity type being created is unknown; the type
      // comparison further down needs that type and is skipped without it.
      if (it == scope.end()) {
        findings->push_back(Sprintf(
            "%s: references[%s]: bound %q is not defined by an earlier new_entity bind in this "
            "action list",
            context, slot_name, spec.Bound));
        continue;
      }
      if (created == nullptr) continue;
      auto sit = created->ReferenceIndex.find(slot_name);
      if (sit == created->ReferenceIndex.end()) continue;
      const model::ReferenceSlot* slot = model::At(created->ReferenceSlots, sit->second);
      // Types are compared by index. Suppose "o" was bound to an Order and the slot expects a
      // Customer: the indices differ and the finding names both types.
      if (slot == nullptr || slot->EntityIdx.IsNone() || slot->EntityIdx == it->second) continue;
      const model::StateMachine* bound_type = cfg.StateMachineAt(it->second);
      const model::StateMachine* slot_type = cfg.StateMachineAt(slot->EntityIdx);
      findings->push_back(Sprintf("%s: references[%s]: bound %q is a %q but slot expects %q",
                                  context, slot_name, spec.Bound,
                                  bound_type != nullptr ? bound_type->Name : "",
                                  slot_type != nullptr ? slot_type->Name : ""));
    }
    // The name is recorded after the action's own references were checked, so an action cannot
    // refer to the entity it is creating. Binding the same name again replaces the earlier type
    // for the actions that follow. An unknown entity type binds nothing, so later uses of its name
    // are reported as undefined.
    if (!a.Bind.empty() && created != nullptr) {
      scope[a.Bind] = cfg.StateMachineIndex.at(created->Name);
    }
  }
}

}  // namespace

// Applies checkBindList to the actions of events, of state handlers and of machine handlers, with
// a context text for each site.
Status validateBindings(const authoring::NameMap<authoring::RawStateMachine>& machines,
                        const model::Config& cfg) {
  Findings findings;
  for (const auto& [name, rsm] : machines) {
    // A machine absent from the Config is skipped here instead of being reported as an internal
    // error, unlike in the two sender checks.
    if (cfg.GetStateMachine(name) == nullptr) continue;
    for (const auto& [sname, rst] : rsm.States) {
      for (const authoring::RawEvent& e : rst.Events) {
        checkBindList(cfg, Sprintf("machine %q, state %q, event %q", name, sname, e.Name),
                      e.Actions, &findings);
      }
      for (const authoring::RawMessagesAccepted& g : rst.MessagesAccepted) {
        for (const authoring::RawHandler& h : g.Handlers) {
          checkBindList(cfg,
                        Sprintf("machine %q, state %q, message %q, handler %q", name, sname,
                                g.Message, h.Name),
                        h.Actions, &findings);
        }
      }
    }
    // Handlers of the machine belong to no state, so their context leaves the state out.
    for (const authoring::RawMessagesAccepted& g : rsm.MessagesAccepted) {
      for (const authoring::RawHandler& h : g.Handlers) {
        checkBindList(cfg, Sprintf("machine %q, message %q, handler %q", name, g.Message, h.Name),
                      h.Actions, &findings);
      }
    }
  }
  return joined("binding validation", findings);
}

}  // namespace fen::load
