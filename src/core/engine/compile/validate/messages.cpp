// Passes 8, 9 and 16: the message-name table, the contracts between the types that send
// messages and the types that handle them, and the messages for_each sends to collections.
#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "core/engine/compile/validate/checks.h"
#include "core/engine/compile/validate/passes.h"

namespace fen::validate {

namespace rules = issue::rules;
using issue::ForPath;
using provenance::ConfigPath;

namespace {

// MessageNames[m], or "<message m>" when m names no message.
std::string messageLabel(const model::Config& cfg, model::MessageIdx m) {
  // The range check guards the array read and also picks the fallback text: with two names, index
  // 1 gives the second name, while 7 gives "<message 7>".
  if (validIndex(m, length(cfg.MessageNames))) {
    return cfg.MessageNames[static_cast<size_t>(m.value())];
  }
  return Sprintf("<message %d>", m.value());
}

// Null covers two cases at once, an index outside StateMachines and an entry that is itself null,
// so callers need a single test. The pointer is borrowed from cfg and must not outlive it.
const model::StateMachine* machineAt(const model::Config& cfg, model::EntityTypeIdx i) {
  return validIndex(i, length(cfg.StateMachines)) ? cfg.StateMachines[i.pos()].get() : nullptr;
}
// For type indices kept as plain integers, as in the emitter sets.
const model::StateMachine* machineAt(const model::Config& cfg, int64_t i) {
  return machineAt(cfg, model::EntityTypeIdx(i));
}

// Calls visit with each group of sm's states (states in order), then each of sm's own.
template <class F>
void forEachGroup(const model::StateMachine& sm, F&& visit) {
  // The same message may appear in the groups of several states, so visit can see it more than
  // once. A visitor that reports must filter repeats itself.
  for (const auto& st : sm.States) {
    if (st == nullptr) continue;
    for (const model::MessagesAccepted& g : st->MessagesAccepted) visit(g);
  }
  for (const model::MessagesAccepted& g : sm.MessagesAccepted) visit(g);
}

// Calls visit with the path of every condition of sm that has one: per state its events'
// conditions, then its handlers'; then the handlers of sm's own groups.
void messagingMachineConditionPaths(const model::StateMachine& sm,
                                    const std::function<void(const model::PathExpr&)>& visit) {
  // Conditions without a path are passed over here, so visit can take a reference and needs no
  // null test.
  auto conditions = [&](const std::vector<model::Condition>& list) {
    for (const model::Condition& c : list) {
      if (c.Path != nullptr) visit(*c.Path);
    }
  };
  // The order is part of the contract: F4 keeps the first use it meets of a slot, so reordering
  // these loops can change the wording of its findings.
  for (const auto& st : sm.States) {
    if (st == nullptr) continue;
    for (const model::Event& ev : st->Events) conditions(ev.Conditions);
    for (const model::MessagesAccepted& g : st->MessagesAccepted) {
      for (const model::Handler& h : g.Handlers) conditions(h.Conditions);
    }
  }
  for (const model::MessagesAccepted& g : sm.MessagesAccepted) {
    for (const model::Handler& h : g.Handlers) conditions(h.Conditions);
  }
}

// An unknown message yields a shared empty set, so callers can loop over the result without a test
// and the const index gains no entry. Otherwise the reference points into index and lives only as
// long as it does.
const std::set<int64_t>& emittersOf(const std::map<int64_t, std::set<int64_t>>& index,
                                    model::MessageIdx m) {
  static const std::set<int64_t> kNone;
  const auto it = index.find(m.value());
  return it != index.end() ? it->second : kNone;
}

// F1a, F1b.
void messagingCheckEmitHasHandler(issue::IssueList* out, const model::Config& cfg,
                                  const std::map<int64_t, std::set<int64_t>>& emitters) {
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    const ConfigPath machine = provenance::MachinePath(sm->Name);
    // inbound is the message whose handler holds the emit, or a negative index when the emit sits
    // in an event. F1a needs it to work out who "the sender" can be.
    messagingWalkEmits(*sm, [&](const model::Action& a, model::MessageIdx inbound) {
      const std::string label = messageLabel(cfg, a.MessageIdx);
      if (a.TargetIsSender) {
        if (inbound.value() < 0) return;  // an event's action answers no message
        // The set is sorted by type index, so when both type 1 and type 2 send the inbound
        // message, type 1 is reported first, whatever order their emits were found in.
        for (int64_t s : emittersOf(emitters, inbound)) {
          const model::StateMachine* sender = machineAt(cfg, s);
          // Accepting the answer in one state, or at machine level, is enough to count as a
          // handler. The sender's state at the time of the answer is not considered.
          if (sender == nullptr || machineAccepts(*sender, a.MessageIdx)) continue;
          out->push_back(ForPath(rules::F1a, machine, sm->Name, label, sender->Name, sender->Name));
        }
        return;
      }
      // An emit with no target, or with one that did not resolve to a slot of this type, is passed
      // over: there is no receiver to check.
      if (!validIndex(a.TargetRefIdx, length(sm->ReferenceSlots))) return;
      const model::ReferenceSlot& slot = sm->ReferenceSlots[a.TargetRefIdx.pos()];
      // The slot's type may itself be unresolved; machineAt then gives null and the emit is not
      // judged.
      const model::StateMachine* target = machineAt(cfg, slot.EntityIdx);
      if (target == nullptr || machineAccepts(*target, a.MessageIdx)) return;
      out->push_back(
          ForPath(rules::F1b, machine, sm->Name, label, slot.Name, target->Name, target->Name));
    });
  }
}

// The (child type, message) pairs that some for_each action delivers: a for_each sends its
// message to every member of a collection, so the child type's handler for it does fire.
std::set<std::pair<int64_t, int64_t>> forEachDeliveries(const model::Config& cfg) {
  // Pairs, not bare messages: a delivery to one child type must not excuse the handler of another
  // type that accepts the same message.
  std::set<std::pair<int64_t, int64_t>> out;
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    for (const model::Action* a : collectMachineActions(*sm)) {
      // An unresolved message or collection delivers nothing. The range check must come before the
      // slot is read below.
      if (a->Kind != model::ActionKind::kForEach || a->MessageIdx.value() < 0 ||
          !validIndex(a->CollectionIdx, length(sm->CollectionSlots))) {
        continue;
      }
      const model::CollectionSlot& c = sm->CollectionSlots[a->CollectionIdx.pos()];
      // The first allowed type stands for the collection, as it does in checkForEachAction; the
      // two must agree on which type is the child.
      if (!c.AllowedEntityIdxs.empty()) {
        // The child index is stored unchecked. An unresolved -1 does no harm, since F2 looks up
        // pairs built from real positions in StateMachines.
        out.insert({c.AllowedEntityIdxs.front().value(), a->MessageIdx.value()});
      }
    }
  }
  return out;
}

// F2.
void messagingCheckHandlerIsEmitted(issue::IssueList* out, const model::Config& cfg,
                                    const std::map<int64_t, std::set<int64_t>>& emitters) {
  const std::set<std::pair<int64_t, int64_t>> delivered = forEachDeliveries(cfg);
  for (size_t e = 0; e < cfg.StateMachines.size(); ++e) {
    const auto& sm = cfg.StateMachines[e];
    if (sm == nullptr) continue;
    const ConfigPath machine = provenance::MachinePath(sm->Name);
    // Message indices already judged for this type. It starts empty for each type, so two states
    // of one type handling the same message give one finding, while two types give one each.
    std::set<int64_t> examined;
    forEachGroup(*sm, [&](const model::MessagesAccepted& g) {
      const int64_t m = g.MessageIdx.value();
      // Negative messages are unresolved and are skipped. insert reports false for a repeat, so
      // this line both tests and marks the message.
      if (m < 0 || !examined.insert(m).second) return;
      if (!emittersOf(emitters, g.MessageIdx).empty()) return;
      // The emitter index holds emit_message actions only, so deliveries by for_each have to be
      // looked up separately before a handler is called dead.
      if (delivered.contains({static_cast<int64_t>(e), m})) return;
      out->push_back(ForPath(rules::F2, machine, sm->Name, messageLabel(cfg, g.MessageIdx)));
    });
  }
}

// F4.
void messagingCheckTargetSlotWritten(issue::IssueList* out, const model::Config& cfg,
                                     const SlotSet& written, const KeySet* unresolvedKeys) {
  for (size_t e = 0; e < cfg.StateMachines.size(); ++e) {
    const auto& sm = cfg.StateMachines[e];
    if (sm == nullptr) continue;
    const int64_t slots = length(sm->ReferenceSlots);
    // Slot index -> how it is used; the first use found stays. Ordered by slot index.
    std::map<int64_t, std::string> used;
    // text is a callable so that the string is built only for a use that is kept. The range check
    // also drops unresolved slots, which lets the report loop below index ReferenceSlots directly.
    auto describe = [&](model::ReferenceSlotIdx slot, const auto& text) {
      const int64_t j = slot.value();
      if (!validIndex(j, slots) || used.contains(j)) return;
      used.emplace(j, text());
    };
    // A path counts as a use of the slot it leaves this type through, which is its first hop.
    // Later hops are not looked up here.
    auto viaPath = [&](const std::shared_ptr<const model::PathExpr>& p) {
      if (p == nullptr || p->Hops.empty()) return;
      describe(p->Hops.front().RefSlotIdx, [&] { return Sprintf("path %q", p->Raw); });
    };
    // Actions are scanned before conditions, and an emit target before the paths of the same
    // action. A slot used both as an emit target and in a condition's path is therefore described
    // as the emit target.
    for (const model::Action* a : collectMachineActions(*sm)) {
      if (a->Kind == model::ActionKind::kEmitMessage && !a->TargetIsSender &&
          !a->TargetRefIdx.IsNone()) {
        describe(a->TargetRefIdx, [&] {
          return Sprintf("emit target for message %q", messageLabel(cfg, a->MessageIdx));
        });
      }
      viaPath(a->Path);
      viaPath(a->ValuePath);
    }
    // Condition paths come last and so supply the text only for slots that no action of this type
    // uses.
    messagingMachineConditionPaths(*sm, [&](const model::PathExpr& p) {
      if (p.Hops.empty()) return;
      describe(p.Hops.front().RefSlotIdx, [&] { return Sprintf("path %q", p.Raw); });
    });
    const ConfigPath machine = provenance::MachinePath(sm->Name);
    for (const auto& [j, text] : used) {
      // written is keyed by type and slot together, because slot indices restart at 0 in each
      // type: slot 0 of type 0 and slot 0 of type 1 are different entries.
      if (written.contains({static_cast<int64_t>(e), j})) continue;
      const std::string& slot = sm->ReferenceSlots[static_cast<size_t>(j)].Name;
      // The loader reported this slot's entity type: the slot is not judged again.
      if (skipped(unresolvedKeys, machine.Reference(slot, ""))) continue;
      out->push_back(ForPath(rules::F4, machine, sm->Name, slot, text));
    }
  }
}

void messagingCheckSenderField(issue::IssueList* out, const model::Config& cfg,
                               const model::StateMachine& sm, const model::MessagesAccepted& g,
                               const model::Handler& h, const std::string& f,
                               const std::set<int64_t>& senders) {
  // Each sender is judged on its own, so a field missing from two of three senders gives two
  // findings, in order of type index.
  for (int64_t s : senders) {
    const model::StateMachine* sender = machineAt(cfg, s);
    if (sender == nullptr || fieldNamed(*sender, f) != nullptr) continue;
    // f is passed twice because the F7 text names the field twice, once after "sender." and once
    // as the field the sender lacks.
    out->push_back(ForPath(rules::F7, provenance::MachinePath(sm.Name), sm.Name, h.Name, g.Message,
                           f, sender->Name, f));
  }
}

// F7.
void messagingCheckSenderBrackets(issue::IssueList* out, const model::Config& cfg,
                                  const std::map<int64_t, std::set<int64_t>>& emitters) {
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    forEachGroup(*sm, [&](const model::MessagesAccepted& g) {
      const std::set<int64_t>& senders = emittersOf(emitters, g.MessageIdx);
      // Without an emitter there is no sender type whose fields could be checked. The handler
      // itself is F2's concern.
      if (senders.empty()) return;
      for (const model::Handler& h : g.Handlers) {
        // The list holds no repeats, so a field read in both a condition and an action of one
        // handler is reported once per sender.
        for (const std::string& f : messagingHandlerSenderFields(h)) {
          messagingCheckSenderField(out, cfg, *sm, g, h, f, senders);
        }
      }
    });
  }
}

// Holds its own strings, in the order the F8 text takes them. validateForEachMessages adds the
// path, which this check does not know.
struct ForEachFinding {
  std::string location;
  std::string message;
  std::string child;
  std::string collection;
};

// The F8 arguments when a for_each action sends a message its collection's child type does
// not accept.
std::optional<ForEachFinding> checkForEachAction(const model::Action& a,
                                                 const model::StateMachine& sm,
                                                 const model::Config& cfg,
                                                 const std::string& location) {
  // Each early return here and below means that the action, its collection or the child type gives
  // nothing to judge. None of them produces a finding.
  if (a.Kind != model::ActionKind::kForEach || a.CollectionIdx.IsNone()) return std::nullopt;
  if (!validIndex(a.CollectionIdx, length(sm.CollectionSlots))) return std::nullopt;
  const model::CollectionSlot& c = sm.CollectionSlots[a.CollectionIdx.pos()];
  if (c.AllowedEntityIdxs.empty()) return std::nullopt;
  const model::StateMachine* child = machineAt(cfg, c.AllowedEntityIdxs.front());
  if (child == nullptr) return std::nullopt;
  // An unresolved message does not count as accepted, so it is reported, unlike an unresolved
  // collection or child type. The sign test keeps a negative index from matching a group whose own
  // message is unresolved.
  if (a.MessageIdx.value() >= 0 && machineAccepts(*child, a.MessageIdx)) return std::nullopt;
  return ForEachFinding{location, std::string(cfg.MessageNameAt(a.MessageIdx)), child->Name,
                        c.Name};
}

}  // namespace

// True when a group in a state or at machine level names m. Once found is set the comparison is
// skipped, but the walk still runs to its end because forEachGroup has no way to stop.
bool machineAccepts(const model::StateMachine& sm, model::MessageIdx m) {
  bool found = false;
  forEachGroup(sm, [&](const model::MessagesAccepted& g) { found = found || g.MessageIdx == m; });
  return found;
}

provenance::ConfigPath fieldPath(const model::StateMachine& sm, const model::Field& f) {
  return provenance::MachinePath(sm.Name).Field(f.Name,
                                                Sprintf("machine %q field %q", sm.Name, f.Name));
}

const model::Field* fieldNamed(const model::StateMachine& sm, std::string_view name) {
  // A filled index is final: a name missing from it gives null with no scan of Fields. The scan
  // below serves machines whose index was not built and returns the first field of that name.
  if (!sm.FieldIndex.empty()) {
    const auto it = sm.FieldIndex.find(name);
    return it != sm.FieldIndex.end() ? sm.FieldAt(it->second) : nullptr;
  }
  for (const model::Field& f : sm.Fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// Maps each message to the types that emit it, whether to a reference, to the sender or with no
// target at all. If types 1 and 2 both emit message 0, the result is 0 -> {1, 2}; a type that
// emits it twice still appears once. Unresolved messages get no entry.
std::map<int64_t, std::set<int64_t>> messagingEmitterIndex(const model::Config& cfg) {
  std::map<int64_t, std::set<int64_t>> out;
  for (size_t i = 0; i < cfg.StateMachines.size(); ++i) {
    const auto& sm = cfg.StateMachines[i];
    if (sm == nullptr) continue;
    for (const model::Action* a : collectMachineActions(*sm)) {
      if (a->Kind != model::ActionKind::kEmitMessage || a->MessageIdx.value() < 0) continue;
      out[a->MessageIdx.value()].insert(static_cast<int64_t>(i));
    }
  }
  return out;
}

// Collects (type, slot) pairs from three sources: a load file, set_reference and new_entity. The
// first two fill slots of the type that has them, the third fills slots of the type being created.
SlotSet referenceSlotsWritten(const model::Config& cfg) {
  SlotSet out;
  const int64_t types = length(cfg.StateMachines);
  for (int64_t i = 0; i < types; ++i) {
    const auto& sm = cfg.StateMachines[static_cast<size_t>(i)];
    if (sm == nullptr) continue;
    // A load file counts as writing all of the type's slots; which ones the file really fills is
    // not examined here.
    if (!sm->LoadFile.empty()) {
      for (int64_t j = 0; j < length(sm->ReferenceSlots); ++j) out.insert({i, j});
    }
    for (const model::Action* a : collectMachineActions(*sm)) {
      switch (a->Kind) {
        // set_reference writes a slot of the acting type itself, hence i as the first half of the
        // pair.
        case model::ActionKind::kSetReference:
          if (validIndex(a->ReferenceIdx, length(sm->ReferenceSlots))) {
            out.insert({i, a->ReferenceIdx.value()});
          }
          break;
        case model::ActionKind::kNewEntity:
          // The first half is the created type, not the creator: when type 1 creates type 0 and
          // wires slot 0, the pair is {0, 0}. Slot keys are not checked against that type, but F4
          // looks up only slots that exist.
          if (!validIndex(a->EntityIdx, types)) break;
          for (const auto& [k, spec] : a->References) out.insert({a->EntityIdx.value(), k.value()});
          break;
        // The remaining kinds are listed instead of using a default, so a compiler that checks
        // enum switches can point here when a kind is added.
        case model::ActionKind::kTransition:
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
  return out;
}

// Visits emits state by state, events before handlers, and the machine's own handlers last. F1
// findings within a type come out in this order.
void messagingWalkEmits(const model::StateMachine& sm,
                        const std::function<void(const model::Action&, model::MessageIdx)>& visit) {
  auto actions = [&](const std::vector<model::Action>& list, model::MessageIdx inbound) {
    for (const model::Action& a : list) {
      // for_each actions carry a message too but are not visited. They go to a collection and have
      // their own check in F8.
      if (a.Kind == model::ActionKind::kEmitMessage) visit(a, inbound);
    }
  };
  auto groups = [&](const std::vector<model::MessagesAccepted>& list) {
    for (const model::MessagesAccepted& g : list) {
      for (const model::Handler& h : g.Handlers) actions(h.Actions, g.MessageIdx);
    }
  };
  for (const auto& st : sm.States) {
    if (st == nullptr) continue;
    // An event is not triggered by a message, so its emits carry kNoMessage, which F1a recognises
    // by its negative value.
    for (const model::Event& ev : st->Events) actions(ev.Actions, model::kNoMessage);
    groups(st->MessagesAccepted);
  }
  groups(sm.MessagesAccepted);
}

// Returns the names read through brackets, without the prefix: "sender.region" gives "region".
// Conditions come before actions, in order of first appearance, and that order carries over to the
// F7 findings.
std::vector<std::string> messagingHandlerSenderFields(const model::Handler& h) {
  constexpr std::string_view kSender = "sender.";
  std::vector<std::string> out;
  auto bracket = [&](const std::shared_ptr<const model::BracketExpr>& b) {
    if (b == nullptr || !b->Source.starts_with(kSender)) return;
    std::string name = b->Source.substr(kSender.size());
    // A linear search in the vector drops repeats and still keeps first-seen order, which a sorted
    // set would lose.
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  };
  for (const model::Condition& c : h.Conditions) bracket(c.Bracket);
  for (const model::Action& a : h.Actions) bracket(a.Bracket);
  return out;
}

issue::IssueList validateMessages(const model::Config& cfg) {
  issue::IssueList out;
  // These findings concern the configuration's tables and no single machine, so they carry an
  // empty path.
  const ConfigPath none;
  const int64_t names = length(cfg.MessageNames);
  // A length mismatch does not end the pass. The entries are still checked one by one, so three
  // entries for two names can give S11a and S11b together.
  if (length(cfg.MessageNameIndex) != names) {
    out.push_back(ForPath(rules::S11a, none, length(cfg.MessageNameIndex), names));
  }
  // Entries in the order their names were declared (their first place in MessageNames),
  // then the entries whose name is not declared at all, by name.
  std::map<std::string_view, int64_t> declared;
  for (int64_t i = 0; i < names; ++i) {
    // emplace leaves an existing key alone, so a name declared twice keeps its first position. The
    // views point into cfg.MessageNames, which stays unchanged here.
    declared.emplace(cfg.MessageNames[static_cast<size_t>(i)], i);
  }
  std::vector<std::pair<int64_t, const std::pair<const std::string, model::MessageIdx>*>> order;
  for (const auto& entry : cfg.MessageNameIndex) {
    const auto it = declared.find(entry.first);
    // Undeclared names all get the rank names, one past the last real position, which puts them
    // after the declared ones.
    order.emplace_back(it != declared.end() ? it->second : names, &entry);
  }
  // The sort must be stable: undeclared entries share one rank and rely on keeping the index's
  // order by name. With names {b} and entries a, b, z the ranks are 1, 0, 1, giving b, a, z.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rank, entry] : order) {
    const std::string& n = entry->first;
    const int64_t m = entry->second.value();
    // The range test has to come first, because the branch below reads MessageNames at m.
    if (!validIndex(m, names)) {
      out.push_back(ForPath(rules::S11b, none, n, m, names));
    } else if (cfg.MessageNames[static_cast<size_t>(m)] != n) {
      out.push_back(ForPath(rules::S11c, none, n, m, cfg.MessageNames[static_cast<size_t>(m)]));
    }
  }
  return out;
}

issue::IssueList validateMessagingContracts(const model::Config& cfg,
                                            const KeySet* unresolvedKeys) {
  issue::IssueList out;
  // Built once and shared by F1, F2 and F7, so that they agree on who sends what.
  const std::map<int64_t, std::set<int64_t>> emitters = messagingEmitterIndex(cfg);
  const SlotSet written = referenceSlotsWritten(cfg);
  // The order of these four calls is the order of the findings: all F1 results for all types, then
  // F2, F4 and F7.
  messagingCheckEmitHasHandler(&out, cfg, emitters);
  messagingCheckHandlerIsEmitted(&out, cfg, emitters);
  messagingCheckTargetSlotWritten(&out, cfg, written, unresolvedKeys);
  messagingCheckSenderBrackets(&out, cfg, emitters);
  return out;
}

issue::IssueList validateForEachMessages(const model::Config& cfg) {
  issue::IssueList out;
  // The location text and the path are made only for an action that is reported.
  auto check = [&](const model::StateMachine& sm, const std::vector<model::Action>& actions,
                   const auto& location, const auto& path) {
    for (const model::Action& a : actions) {
      if (a.Kind != model::ActionKind::kForEach) continue;
      // The check does not know where the action sits, so location comes from the caller. path()
      // runs only once there is a finding.
      if (auto f = checkForEachAction(a, sm, cfg, location())) {
        out.push_back(ForPath(rules::F8, path(), f->location, f->message, f->child, f->collection));
      }
    }
  };
  for (const auto& sm : cfg.StateMachines) {
    if (sm == nullptr) continue;
    // The lambdas capture the loop variables by reference. That holds because check calls them
    // before the iteration ends; they must not be stored.
    auto machine = [&] { return provenance::MachinePath(sm->Name); };
    for (const auto& st : sm->States) {
      if (st == nullptr) continue;
      auto state = [&] { return machine().State(st->Name); };
      for (const model::Event& ev : st->Events) {
        // An event has its own step in the path, so the finding points at the event as well as
        // naming it in the text.
        check(
            *sm, ev.Actions,
            [&] { return Sprintf("machine %q, state %q, event %q", sm->Name, st->Name, ev.Name); },
            [&] { return state().Event(ev.Name); });
      }
      for (const model::MessagesAccepted& g : st->MessagesAccepted) {
        for (const model::Handler& h : g.Handlers) {
          // A handler adds no step to the path: the finding is placed on the state, and only the
          // location text names the handler.
          check(
              *sm, h.Actions,
              [&] {
                return Sprintf("machine %q, state %q, handler %q", sm->Name, st->Name, h.Name);
              },
              state);
        }
      }
    }
    // The machine's own handlers follow those of all its states, and their findings are placed on
    // the machine itself.
    for (const model::MessagesAccepted& g : sm->MessagesAccepted) {
      for (const model::Handler& h : g.Handlers) {
        check(
            *sm, h.Actions, [&] { return Sprintf("machine %q, handler %q", sm->Name, h.Name); },
            machine);
      }
    }
  }
  return out;
}

}  // namespace fen::validate
