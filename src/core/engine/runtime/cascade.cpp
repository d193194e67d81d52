// The message cascade: a partition's queue of deliveries drained to empty, breadth-first,
// with the depth and cycle backstops, and the delivery of one message to its handler.
#include <string>

#include "core/engine/runtime/eval/eval.h"
#include "core/engine/runtime/experiment.h"
#include "core/engine/telemetry/entries.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::runtime {

// A machine with at most this many handler groups is scanned: cheaper than the table.
constexpr size_t kScanGroups = 8;

// Builds, per machine type, a table from message index to handler group for handlerGroup. A filled
// table returns at once, so it is built only once. The entries point into each archetype's own
// MessagesAccepted, which must therefore not be moved or resized afterwards.
void Experiment::buildHandlerGroups() {
  if (!machineGroups_.empty()) return;
  machineGroups_.assign(Config->StateMachines.size(), {});
  for (size_t t = 0; t < machineGroups_.size(); t++) {
    const store::Archetype* a = Store->archetype(model::EntityTypeIdx(static_cast<int64_t>(t)));
    // The row of such a type stays empty, and handlerGroup takes an empty row as the sign to scan.
    if (a == nullptr || a->Machine().MessagesAccepted.size() <= kScanGroups) continue;
    std::vector<const model::MessagesAccepted*>& row = machineGroups_[t];
    for (const model::MessagesAccepted& g : a->Machine().MessagesAccepted) {
      const int64_t i = g.MessageIdx.value();
      if (i < 0) continue;  // only the scan finds it
      // The row grows to the highest index met: groups for messages 2 and 5 give six slots, with
      // null in 0, 1, 3 and 4.
      if (static_cast<size_t>(i) >= row.size()) row.resize(static_cast<size_t>(i) + 1, nullptr);
      // The first group of a message keeps the slot, so duplicates resolve as they do in the
      // forward scan.
      if (row[static_cast<size_t>(i)] == nullptr) row[static_cast<size_t>(i)] = &g;
    }
  }
}

// Looks in the state's own groups first, so a state's group hides the machine-wide one for the
// same message. Only then come the machine's groups, by table or by scan. Null means that nobody
// handles the message.
inline const model::MessagesAccepted* Experiment::handlerGroup(const store::Archetype& a,
                                                               const model::State& st,
                                                               model::MessageIdx msg) const {
  for (const model::MessagesAccepted& g : st.MessagesAccepted) {
    if (g.MessageIdx == msg) return &g;
  }
  const std::vector<model::MessagesAccepted>& groups = a.Machine().MessagesAccepted;
  if (groups.size() > kScanGroups && msg.value() >= 0) {
    const size_t t = static_cast<size_t>(a.Index().value());
    if (t < machineGroups_.size() && !machineGroups_[t].empty()) {
      const std::vector<const model::MessagesAccepted*>& row = machineGroups_[t];
      const size_t i = static_cast<size_t>(msg.value());
      // A null from the table is final: it holds every machine-wide group with a non-negative
      // index, so a scan could find nothing more.
      return i < row.size() ? row[i] : nullptr;
    }
  }
  for (const model::MessagesAccepted& g : groups) {
    if (g.MessageIdx == msg) return &g;
  }
  return nullptr;
}

// Delivers one message in order: resolve the recipient's row and state, find the group, test each
// handler's conditions into a mask, let the selector pick one handler, run its actions, then
// re-arm the wake after a transition. With kLog false the logging branches are constant false and
// compile away; with it true either log may still be null, hence elog and dlog.
template <bool kLog>
[[gnu::always_inline]] inline void Experiment::deliverEnvelopeAs(partitionRuntime& p,
                                                                 EntityHandle recipient,
                                                                 int64_t depth,
                                                                 const model::Message& msg) {
  const store::ArchetypeView v = accessRow(recipient);
  // The one early exit that leaves no trace; the others below write a log line.
  if (v.Dropped()) return;
  const bool elog = kLog && p.eventLog != nullptr;
  const bool dlog = kLog && p.decisionLog != nullptr;
  const std::string_view name = kLog ? Config->MessageNameAt(msg.NameIdx) : std::string_view();
  if (v.IsZero()) {
    log::Warn("message dropped: invalid target machine", "message",
              Config->MessageNameAt(msg.NameIdx));
    if (elog)
      logMessageEvent(p, recipient, msg, "message_dropped", "invalid_target_machine", depth);
    return;
  }
  store::Archetype& a = *v.arch();
  const model::StateMachine& m = a.Machine();
  const model::State* st = a.readState(v.row());  // the view is the recipient's row
  if (st == nullptr) {
    log::Warn("message dropped: nil target state", "message", Config->MessageNameAt(msg.NameIdx),
              "target_machine", m.Name);
    if (elog) logMessageEvent(p, recipient, msg, "message_dropped", "nil_target_state", depth);
    return;
  }
  const model::MessagesAccepted* group = handlerGroup(a, *st, msg.NameIdx);
  if (group == nullptr) {
    log::Debug("message dropped: no handler group", "message", Config->MessageNameAt(msg.NameIdx),
               "target_machine", m.Name, "target_state", st->Name);
    if (elog) logMessageEvent(p, recipient, msg, "message_dropped", "no_handler", depth);
    return;
  }

  StepScratch& cs = p.cascadeScratch;
  const size_t nh = group->Handlers.size();
  // The mask buffer is shared by the partition's deliveries and only grows here. The span limits
  // it to this group: after a group of five handlers, a group of two sees two entries and no stale
  // ones.
  if (cs.condMask.size() < nh) cs.condMask.resize(nh);
  std::span<uint8_t> mask(cs.condMask.data(), nh);
  telemetry::DecisionLogEntry& d = cs.decision;
  if (dlog) {
    // Condition results are appended below, so an entry left from the previous delivery would
    // carry its results into this one.
    d = telemetry::DecisionLogEntry{};
  }
  bool anyPassed = false;
  for (size_t i = 0; i < nh; i++) {
    const model::Handler& hd = group->Handlers[i];
    // Without a decision log only the verdict is needed. With one, the results of the handler's
    // conditions are gathered so that the first failure can be named.
    if (!dlog) {
      const bool ok = hd.StepConditions.empty() ||
                      eval::ConditionsPass(v, hd.StepConditions, &msg, Store.get());
      mask[i] = ok ? 1 : 0;
      anyPassed = anyPassed || ok;
      continue;
    }
    bool pass = true;
    std::string_view failed;
    if (!hd.StepConditions.empty()) {
      auto res =
          eval::CheckConditionsInto(cs.condResults, v, hd.StepConditions, &msg, Store.get(), dlog);
      for (size_t k = 0; k < res.size(); k++) {
        if (!res[k].Passed) {
          // Only the first failure is named; when its field is empty, the raw text of the
          // condition's path stands in.
          if (pass) {
            failed = res[k].Field;
            if (failed.empty() && hd.StepConditions[k].Path() != nullptr)
              failed = hd.StepConditions[k].Path()->Raw;
          }
          pass = false;
        }
      }
    }
    mask[i] = pass ? 1 : 0;
    anyPassed = anyPassed || pass;
    // The failed name is copied into the entry now, because the next handler's check reuses
    // cs.condResults.
    d.ConditionResults.push_back(
        telemetry::ConditionEvalResult{hd.Name, pass, std::string(failed)});
  }

  std::span<const double> row;
  const bool stayless = group->SelectorKind == model::SelectorKind::kStaylessProbabilistic;
  // The probability row is chosen by the entity's derived age; for other selector kinds the
  // selector gets an empty span.
  if (stayless && !group->Probabilities.Empty()) {
    row = group->Probabilities.RowForAge(v.DerivedAge()).second;
  }
  const eval::Selection sel = dlog ? eval::SelectInto(cs.probRow, group->SelectorKind, mask, 0, row)
                                   : eval::Select(cs.probRow, group->SelectorKind, mask, 0, row);

  // Resolved before the actions run, since both the decision entry and the handler_selected entry
  // read cs.displayID.
  if (dlog || elog) telemetry::AssignEntityDisplayID(*Store, recipient, &cs.displayID);
  auto decision = [&](std::string_view outcome) {
    if (!dlog) return;
    d.Partition = p.id;
    d.Turn = p.turn;
    d.EntityType = m.Name;
    d.InstanceID = cs.displayID;
    d.State = st->Name;
    d.ConditionMask.assign(mask.begin(), mask.end());
    d.MessageName = name;
    d.SelectorKind = model::String(group->SelectorKind);
    d.Outcome = outcome;
  };

  // The mask {0, 0} gives all_conditions_failed, while {0, 1} with no pick gives selector_none. A
  // group without handlers always ends here too, as no index is below zero handlers, and reports
  // all_conditions_failed.
  if (sel.Index < 0 || static_cast<size_t>(sel.Index) >= nh) {
    const std::string_view reason = anyPassed ? "selector_none" : "all_conditions_failed";
    log::Debug("message dropped: selector returned none", "message",
               Config->MessageNameAt(msg.NameIdx), "target_machine", m.Name, "target_state",
               st->Name, "reason", reason);
    if (elog) logMessageEvent(p, recipient, msg, "message_dropped", reason, depth);
    if (dlog) {
      decision("handler_dropped");
      logDecision(p, d);
    }
    return;
  }

  const model::Handler& hd = group->Handlers[static_cast<size_t>(sel.Index)];
  if (elog) {
    logMessageEvent(p, recipient, msg, "message_delivered", "", depth);
    telemetry::EventLogEntry& e = p.entry;
    e.Reset();
    e.Turn = p.turn;
    e.EntityType = m.Name;
    e.InstanceID = cs.displayID;
    e.ActionType = "handler_selected";
    e.MessageName = name;
    e.Fields.SetString("handler", hd.Name);
    e.Fields.SetInt("handler_idx", sel.Index);
    e.Fields.SetInt("num_handlers", static_cast<int64_t>(nh));
    e.Fields.SetString("selector_kind", model::String(group->SelectorKind));
    // A failed write is reported and the delivery goes on, so logging trouble does not change the
    // simulation.
    if (Status s = p.eventLog->Log(e); !s) {
      log::Error("failed to write handler_selected log entry", "error", s.error());
    }
  }
  if (dlog) {
    decision("handler_selected");
    d.SelectedEvent = hd.Name;
    d.ConditionsPassed = true;
    if (stayless && !row.empty()) d.ProbabilityRow.assign(row.begin(), row.end());
    logDecision(p, d);
  }

  const bool details = elog;
  model::StepResult& r = cs.result;
  if (details) r.Reset();
  // These belong to one delivery; left over, the bindings, spawns or armed wake of the previous
  // handler would leak into this one's actions and arming.
  cs.bindings.clear();
  cs.spawned.clear();
  cs.selfWakeArmed = false;
  // Kept apart from the view, because an action can move the recipient to another row while the
  // handler is still running.
  int64_t arow = v.row();
  const model::State* final = st;
  bool transitioned = false;
  const size_t na = hd.StepActions.size();
  for (size_t i = 0; i < na; i++) {
    const model::StepAction& act = hd.StepActions[i];
    (void)executeAction(p, recipient, a, arow, act, &msg, depth, cs, details ? &r.Updates : nullptr,
                        static_cast<int64_t>(i));
    // Holds the old and the new handle of a moved row. It is cleared after each action even when
    // another entity moved, so that a later action does not act on an old move.
    if (cs.moved) {
      // A pending recipient whose own instant spawn moved its row acts on from there.
      if (cs.moved->first == recipient) {
        recipient = cs.moved->second;
        arow = recipient.Row;
      }
      cs.moved.reset();
    }
    // The last transition whose state resolves decides the arming: a handler that goes to A and
    // then to B is armed for B. If StateAt finds nothing, final stays as it was but the arming
    // still runs.
    if (act.Kind == model::ActionKind::kTransition && !act.StateIdx.IsNone()) {
      transitioned = true;
      if (const model::State* t = m.StateAt(act.StateIdx)) final = t;
    }
  }
  // A handler without a transition leaves the wake arming alone.
  if (transitioned) finishStepArming(p, a, arow, final, cs.selfWakeArmed);
  if (details && !hd.Actions.empty()) {
    r.Kind = model::OutcomeKind::kEventFired;
    r.FromState = st->Name;
    r.Actions = std::span<const model::Action>(hd.Actions);
    r.Spawned.assign(cs.spawned.begin(), cs.spawned.end());
    std::vector<telemetry::EventLogEntry>& es = cs.entries;
    // The entry buffer is reused between deliveries, so only the first n entries belong to this
    // one. The recipient handle is the one after any move.
    const size_t n = telemetry::BuildActionEntries(*Store, recipient, p.turn, r, *Config, &es);
    for (size_t i = 0; i < n; i++) {
      es[i].MessageName = name;
      if (Status s = p.eventLog->Log(es[i]); !s) {
        log::Error("failed to write handler action log entry", "action", es[i].ActionType, "entity",
                   es[i].EntityType, "error", s.error());
      }
    }
  }
}

// Chooses the logging variant for a single delivery; drainCascadeAll makes the same test once for
// the whole drain.
void Experiment::deliverEnvelope(partitionRuntime& p, EntityHandle recipient, int64_t depth,
                                 const model::Message& msg) {
  if (p.eventLog != nullptr || p.decisionLog != nullptr) {
    deliverEnvelopeAs<true>(p, recipient, depth, msg);
  } else {
    deliverEnvelopeAs<false>(p, recipient, depth, msg);
  }
}

// Pops envelopes until the queue is empty. One limit serves both backstops: the greatest depth
// allowed, and how often the same signature may be delivered at one depth. A configured value
// below 1 becomes 10.
void Experiment::drainCascadeAll(partitionRuntime& p) {
  const int64_t limit = Config->MessageCascadeDepth < 1 ? 10 : Config->MessageCascadeDepth;
  // Repeats are counted per drain; counts kept from an earlier drain would stop legitimate
  // deliveries.
  p.sigCounts.Clear();
  int64_t processed = 0;
  const bool logs = p.eventLog != nullptr || p.decisionLog != nullptr;
  while (!p.cascade->Empty()) {
    // Taken out by value, so env and the message it holds stay valid whatever is pushed to the
    // queue during delivery.
    Envelope env = p.cascade->pop();
    // Skipped before the guard below exists, as there is no message to give back.
    if (env.Msg == nullptr) continue;
    const model::Message& msg = *env.Msg;
    // The last envelope of a message gives its storage back to the pool when it leaves.
    struct recycle {
      partitionRuntime& p;
      Envelope& env;
      ~recycle() {
        // Declared after env, the guard runs before env is destroyed, on every way out of the
        // iteration. A count of one means no other envelope shares the message: sent to three
        // recipients, it returns to the pool after the last of them. The cast drops const so that
        // the storage can be filled again.
        if (env.Msg.use_count() == 1) {
          p.messagePool.push_back(std::const_pointer_cast<model::Message>(std::move(env.Msg)));
        }
      }
    } const back{p, env};
    // The event-log entry of a backstop that stopped env: its count under key, between the
    // depth and the recipient.
    auto logBackstop = [&](std::string_view actionType, std::string_view name,
                           std::string_view key, int64_t count) {
      if (p.eventLog == nullptr) return;
      telemetry::EventLogEntry& e = p.entry;
      e.Reset();
      e.Turn = p.turn;
      e.EntityType = Store->MachineName(env.Recipient);
      telemetry::AssignEntityDisplayID(*Store, env.Recipient, &e.InstanceID);
      e.ActionType = actionType;
      e.Fields.SetString("message", name);
      e.Fields.SetInt("depth", env.Depth);
      e.Fields.SetInt(key, count);
      e.Fields.SetString("recipient_machine", Store->MachineName(env.Recipient));
      e.Fields.SetInt("recipient_row", env.Recipient.Row);
      if (Status st = p.eventLog->Log(e); !st) {
        log::Error(Sprintf("failed to write %s log entry", actionType), "error", st.error());
      }
    };
    // With a limit of 10, depth 10 is still delivered and depth 11 is stopped. A stopped envelope
    // is neither counted in sigCounts nor in processed.
    if (env.Depth > limit) {
      const std::string_view name = Config->MessageNameAt(msg.NameIdx);
      log::Warn("cascade depth limit exceeded (backstop)", "message", name, "depth", env.Depth,
                "limit", limit, "turn", p.turn);
      logBackstop("cascade_depth_exceeded", name, "limit", limit);
      p.loops++;
      continue;
    }
    // Depth is part of the signature, so this catches repeats at one depth. A loop that goes one
    // deeper on each round has a new signature every time and is ended by the depth limit instead.
    const cascadeSig sig{env.Recipient.MachineIdx.value(), env.Recipient.Row, msg.Sender,
                         msg.NameIdx.value(), env.Depth};
    const int64_t hits = p.sigCounts.Add(sig);
    if (hits <= limit) {
      if (logs) {
        deliverEnvelopeAs<true>(p, env.Recipient, env.Depth, msg);
      } else {
        deliverEnvelopeAs<false>(p, env.Recipient, env.Depth, msg);
      }
      // Counts envelopes handed to delivery, including those that delivery itself then dropped.
      processed++;
      continue;
    }
    const std::string_view name = Config->MessageNameAt(msg.NameIdx);
    log::Error("cascade cycle detected", "message", name, "target_machine",
               Store->MachineName(env.Recipient), "target_row", env.Recipient.Row, "depth",
               env.Depth, "hits", hits, "envelopes_processed", processed, "turn", p.turn);
    logBackstop("cascade_loop", name, "envelopes_processed", processed);
    // Both backstops raise the same counter. Only this envelope is discarded; the drain carries on
    // with the rest of the queue.
    p.loops++;
  }
}

}  // namespace fen::runtime
