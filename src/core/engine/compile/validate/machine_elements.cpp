// Pass 2 below the entity type: states and their event selectors and rows, the conditions
// and actions of events and handlers, family brackets, reference paths, accepted-message
// groups and the agreement of state-level and machine-level selectors.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/compile/validate/checks.h"

namespace fen::validate {

namespace rules = issue::rules;
using issue::ForPath;
using model::SelectorKind;
using provenance::ConfigPath;

// Checks one machine's states in declared order, and within a state runs row checks, then events,
// then accepted-message groups, then selector agreement. Issues are appended as they are found, so
// this call order is the order in the report.
void validateStates(const model::Config& cfg, const model::StateMachine& sm, const ConfigPath& mp,
                    const KeySet* unresolvedKeys, issue::IssueList* out) {
  const int64_t fields = length(sm.Fields);
  const int64_t states = length(sm.States);
  for (const auto& st : sm.States) {
    // A null entry is passed over but still counts in the state total, so an index pointing at it
    // stays within bounds.
    if (st == nullptr) continue;
    const ConfigPath sp = mp.State(st->Name);
    validateEventProbabilities(sm, *st, sp, out);
    for (const model::Event& ev : st->Events) {
      const ConfigPath ep = sp.Event(ev.Name);
      validateConditions(cfg, sm, ev.Conditions, fields, unresolvedKeys, ep, out);
      validateActions(cfg, sm, ev.Actions, fields, states, unresolvedKeys, ep, out);
    }
    // The state's path is the base here, so the groups and their handlers are reported under this
    // state with the state-level wording.
    validateMessagesAccepted(cfg, sm, sp, kStateLevel, st->MessagesAccepted, unresolvedKeys, out);
    validateDecisionConsistency(cfg, sm, *st, sp, out);
  }
}

// Compares an event selector with the probability rows beside it. A row needs one column per event
// plus one for staying, so two events call for three columns.
void validateEventProbabilities(const model::StateMachine&, const model::State& st,
                                const ConfigPath& sp, issue::IssueList* out) {
  const SelectorKind kind = st.EventSelectorKind;
  const int64_t events = length(st.Events);
  const model::ProbabilityRows& rows = st.Probabilities.Rows;
  const bool bound = st.Policy != nullptr;
  // There is no return after this issue, so rows of the wrong width are still reported after it.
  if (kind == SelectorKind::kStaylessProbabilistic) {
    out->push_back(ForPath(rules::S4a, sp, sp, kind, SelectorKind::kProbabilisticWithStay,
                           SelectorKind::kFirstValidWins));
  }
  // Missing rows matter just when there is an event to choose and no policy to supply them. A
  // state without events needs no rows.
  if (kind == SelectorKind::kProbabilisticWithStay && events > 0 && rows.empty() && !bound) {
    out->push_back(ForPath(rules::S4b, sp, sp, kind));
  }
  if (rows.empty() && !bound) return;
  // This comes before the return for bound states, so a bound state that also carries rows of its
  // own is still reported.
  if (kind == SelectorKind::kFirstValidWins && !rows.empty()) {
    out->push_back(ForPath(rules::S4c, sp, sp, kind));
  }
  // A bound state takes its rows from the policy table; its own are not compared.
  if (bound) return;
  for (int64_t i = 0; i < rows.size(); ++i) {
    // With one event the expected width is 2, so rows of widths 2, 3 and 1 give issues for rows 1
    // and 2.
    if (rows.Width(i) == events + 1) continue;
    out->push_back(ForPath(rules::S4d, sp, sp, i, rows.Width(i), events + 1, events));
  }
}

// Checks each condition by where its operand comes from: a payload key, a family bracket, a
// reference path or a plain field. The plain field index counts just when none of the others is
// set.
void validateConditions(const model::Config& cfg, const model::StateMachine& sm,
                        std::span<const model::Condition> conditions, int64_t fieldCount,
                        const KeySet* unresolvedKeys, const ConfigPath& owner,
                        issue::IssueList* out) {
  for (size_t i = 0; i < conditions.size(); ++i) {
    const model::Condition& c = conditions[i];
    const ConfigPath cp = conditionPath(owner, static_cast<int64_t>(i));
    if (!c.ValueFromPayload.empty()) {
      // A payload condition reads no field of the entity; only its key's slot matters.
      if (c.PayloadIdx.IsNone()) out->push_back(ForPath(rules::S5a, cp, cp, c.ValueFromPayload));
      // Leaving here means a stale Field, Bracket or Path on a payload condition produces no
      // issue.
      continue;
    }
    // A condition with a bracket or path may leave Field at -1. The unresolved keys are not
    // consulted here, so this issue appears even for an owner in that set.
    if (c.Bracket == nullptr && c.Path == nullptr && !validIndex(c.Field, fieldCount)) {
      out->push_back(ForPath(rules::S5b, cp, cp, c.Field.value(), fieldCount));
    }
    // Bracket and path are tested separately, so a condition that carries both has both checked,
    // the bracket first.
    if (c.Bracket != nullptr) validateBracketExpr(*c.Bracket, sm, cp, out);
    if (c.Path != nullptr) validatePathExpr(*c.Path, cfg, cp, unresolvedKeys, out);
  }
}

namespace {

// The comparison is exact and case-sensitive, so "Set" does not match "set".
bool oneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (word == w) return true;
  }
  return false;
}

}  // namespace

// Checks one action list, first as a whole and then action by action. The transition count goes by
// Kind while the branches go by the Type string, so a record built by hand must keep the two in
// step.
void validateActions(const model::Config& cfg, const model::StateMachine& sm,
                     std::span<const model::Action> actions, int64_t fieldCount, int64_t stateCount,
                     const KeySet* unresolvedKeys, const ConfigPath& owner, issue::IssueList* out) {
  int64_t transitions = 0;
  for (const model::Action& a : actions)
    transitions += a.Kind == model::ActionKind::kTransition ? 1 : 0;
  // The count belongs to the list, so it is reported on the owner and ahead of the issues of
  // single actions.
  if (transitions >= 2) out->push_back(ForPath(rules::S6a, owner, owner, transitions));

  const int64_t machines = length(cfg.StateMachines);
  const int64_t messages = length(cfg.MessageNames);
  const int64_t slots = length(sm.ReferenceSlots);
  const int64_t collections = length(sm.CollectionSlots);
  // The index checks stay silent on an owner whose unresolved names the loader reported.
  const bool skipIndices = skipped(unresolvedKeys, owner);

  for (size_t k = 0; k < actions.size(); ++k) {
    const model::Action& a = actions[k];
    const ConfigPath ap = actionPath(owner, static_cast<int64_t>(k), a.Type);
    // Accepts a value from 0 up to but not including the bound. With a bound of 2, both -1 and 2
    // are reported unless the owner is in the skip set.
    auto index = [&](std::string_view label, int64_t value, int64_t bound) {
      if (validIndex(value, bound) || skipIndices) return;
      out->push_back(ForPath(rules::S6b, ap, ap, label, value, bound));
    };
    // Word checks ignore the skip set, because an unknown word is not an unresolved index.
    auto word = [&](std::string_view label, std::string_view w,
                    std::initializer_list<std::string_view> known) {
      if (!oneOf(w, known)) out->push_back(ForPath(rules::S6c, ap, ap, label, w));
    };
    const std::string& type = a.Type;
    // A new action type needs a branch in this chain, even an empty one, or it falls through to
    // the unknown-type issue at the end.
    if (type == "transition") {
      index("StateIdx", a.StateIdx.value(), stateCount);
    } else if (type == "update" || type == "update_within_state") {
      word("operator", a.Operator, {"add", "set", "subtract"});
      // As with conditions, a bracket or path replaces the plain field, whose index is then left
      // unread.
      if (a.Bracket == nullptr && a.Path == nullptr) {
        index("field index", a.Field.value(), fieldCount);
      }
      if (a.Bracket != nullptr) validateBracketExpr(*a.Bracket, sm, ap, out);
      if (a.Path != nullptr) validatePathExpr(*a.Path, cfg, ap, unresolvedKeys, out);
    } else if (type == "new_entity") {
      index("EntityIdx", a.EntityIdx.value(), machines);
    } else if (type == "set_reference") {
      index("ReferenceIdx", a.ReferenceIdx.value(), slots);
      if (a.ValuePath != nullptr) {
        // The value path gets its own config path, so its issues can be told apart from those of
        // the action itself.
        validatePathExpr(*a.ValuePath, cfg, valuePathOf(ap), unresolvedKeys, out);
      }
    } else if (type == "emit_message") {
      index("MessageIdx", a.MessageIdx.value(), messages);
    } else if (type == "set_next_wake") {
      if (a.Path != nullptr) validatePathExpr(*a.Path, cfg, ap, unresolvedKeys, out);
    } else if (type == "for_each") {
      index("CollectionIdx", a.CollectionIdx.value(), collections);
      index("MessageIdx", a.MessageIdx.value(), messages);
    } else if (type == "aggregate") {
      index("CollectionIdx", a.CollectionIdx.value(), collections);
      word("aggregate operator", a.AggOp, {"count", "sum", "min", "max"});
      index("target field index", a.Field.value(), fieldCount);
    } else if (type == "passivate") {
      // Where a passivate may run is the passivation pass's concern.
    } else {
      out->push_back(ForPath(rules::S6c, ap, ap, "action type", type));
    }
  }
}

// The three checks are independent and may all report. Base 3 with size -1 over 3 fields gives J3a
// and J3b, but the end is 2, so J3c stays quiet.
void validateBracketExpr(const model::BracketExpr& b, const model::StateMachine& sm,
                         const ConfigPath& at, issue::IssueList* out) {
  const int64_t fields = length(sm.Fields);
  const int64_t base = b.FamilyBaseIdx.value();
  if (!validIndex(base, fields)) out->push_back(ForPath(rules::J3a, at, at, base, fields));
  if (b.FamilySize < 1) out->push_back(ForPath(rules::J3b, at, at, b.FamilySize));
  // Wrapping addition: a hand-made record may hold any two numbers.
  const auto end =
      static_cast<int64_t>(static_cast<uint64_t>(base) + static_cast<uint64_t>(b.FamilySize));
  // The end is exclusive: base 1 with size 2 ends at 3 and fits 3 fields, while base 2 with size 2
  // ends at 4 and does not. The sum goes through unsigned numbers because signed overflow is
  // undefined in C++.
  if (fields < end) out->push_back(ForPath(rules::J3c, at, at, base, end, fields));
}

// Checks the machine each hop leads to, then the field or reference slot where the path ends,
// measured on the machine of the last hop.
void validatePathExpr(const model::PathExpr& x, const model::Config& cfg, const ConfigPath& at,
                      const KeySet* unresolvedKeys, issue::IssueList* out) {
  if (x.Hops.empty()) {
    out->push_back(ForPath(rules::S9a, at, at, x.Raw));
    // The code below takes the last hop, which needs a non-empty list. This issue is raised before
    // the skip set is consulted, so it is never silenced.
    return;
  }
  const bool silent = skipped(unresolvedKeys, at);
  const int64_t machines = length(cfg.StateMachines);
  for (size_t h = 0; h < x.Hops.size(); ++h) {
    const int64_t target = x.Hops[h].TargetMachineIdx.value();
    // The loop goes on after a bad hop, so each bad hop gets an issue with its own position.
    if (validIndex(target, machines) || silent) continue;
    out->push_back(ForPath(rules::S9b, at, at, x.Raw, static_cast<int64_t>(h), target, machines));
  }
  const model::StateMachine* last = cfg.StateMachineAt(x.Hops.back().TargetMachineIdx);
  // Without a machine for the last hop there are no bounds for the terminal indices, so a bad last
  // hop yields S9b and no S9c.
  if (last == nullptr || silent) return;
  const int64_t field = x.FieldIdx.value();
  // A negative field index is passed over, since a path may end at a reference slot instead.
  if (field >= 0 && field >= length(last->Fields)) {
    out->push_back(
        ForPath(rules::S9c, at, at, x.Raw, "FieldIdx", field, length(last->Fields), last->Name));
  }
  if (!x.RefSlotIdx.IsNone() && x.RefSlotIdx.value() >= length(last->ReferenceSlots)) {
    out->push_back(ForPath(rules::S9c, at, at, x.Raw, "RefSlotIdx", x.RefSlotIdx,
                           length(last->ReferenceSlots), last->Name));
  }
}

// Compares the selectors of a message accepted at both levels. Groups are matched by message name,
// so the check works even when the message index is unresolved.
void validateDecisionConsistency(const model::Config&, const model::StateMachine& sm,
                                 const model::State& st, const ConfigPath& sp,
                                 issue::IssueList* out) {
  if (st.MessagesAccepted.empty() || sm.MessagesAccepted.empty()) return;
  for (const model::MessagesAccepted& g : st.MessagesAccepted) {
    // When the type accepts the message more than once, its last group counts.
    const model::MessagesAccepted* machine = nullptr;
    for (const model::MessagesAccepted& m : sm.MessagesAccepted) {
      if (m.Message == g.Message) machine = &m;
    }
    // A message accepted at state level alone has nothing to disagree with.
    if (machine == nullptr || machine->SelectorKind == g.SelectorKind) continue;
    out->push_back(ForPath(rules::S8, sp, sp, g.Message, g.SelectorKind, machine->SelectorKind));
  }
}

// Serves both levels: base and level set the reported location, while the rules stay the same.
// Unlike event rows, handler rows have no stay column, so two handlers need exactly two columns.
void validateMessagesAccepted(const model::Config& cfg, const model::StateMachine& sm,
                              const ConfigPath& base, std::string_view level,
                              std::span<const model::MessagesAccepted> groups,
                              const KeySet* unresolvedKeys, issue::IssueList* out) {
  const int64_t messages = length(cfg.MessageNames);
  const int64_t fields = length(sm.Fields);
  const int64_t states = length(sm.States);
  for (size_t i = 0; i < groups.size(); ++i) {
    const model::MessagesAccepted& g = groups[i];
    const ConfigPath gp = groupPath(base, level, static_cast<int64_t>(i), g.Message);
    const SelectorKind kind = g.SelectorKind;
    const int64_t handlers = length(g.Handlers);
    const model::ProbabilityRows& rows = g.Probabilities.Rows;
    // The valid selectors differ from those of events: here the stayless kind is accepted and the
    // one with stay is refused.
    if (kind == SelectorKind::kProbabilisticWithStay) {
      out->push_back(ForPath(rules::S7a, gp, gp, kind, SelectorKind::kStaylessProbabilistic,
                             SelectorKind::kFirstValidWins));
    }
    // The skip set is asked about the base, not the group, so a key for the state or machine
    // covers its groups.
    if (!validIndex(g.MessageIdx, messages) && !skipped(unresolvedKeys, base)) {
      out->push_back(ForPath(rules::S7b, gp, gp, g.MessageIdx.value(), messages));
    }
    if (handlers == 0) out->push_back(ForPath(rules::S7c, gp, gp));
    if (kind == SelectorKind::kFirstValidWins && !rows.empty()) {
      out->push_back(ForPath(rules::S7d, gp, gp, kind));
    }
    // An empty group is already reported as S7c, so requiring a handler here avoids a second issue
    // for the same gap.
    if (kind == SelectorKind::kStaylessProbabilistic && handlers > 0 && rows.empty()) {
      out->push_back(ForPath(rules::S7e, gp, gp, kind));
    }
    for (int64_t j = 0; j < rows.size(); ++j) {
      if (rows.Width(j) == handlers) continue;
      out->push_back(ForPath(rules::S7f, gp, gp, j, rows.Width(j), handlers));
    }
    for (size_t j = 0; j < g.Handlers.size(); ++j) {
      const model::Handler& h = g.Handlers[j];
      const ConfigPath hp = handlerPath(gp, static_cast<int64_t>(j), h.Name);
      // Handlers go through the same checks as events, conditions before actions, but under the
      // handler's own path.
      validateConditions(cfg, sm, h.Conditions, fields, unresolvedKeys, hp, out);
      validateActions(cfg, sm, h.Actions, fields, states, unresolvedKeys, hp, out);
    }
  }
}

}  // namespace fen::validate
