// Sending messages and the event-log entries about messages and failed spawns.
#include <string>

#include "core/engine/runtime/arith.h"
#include "core/engine/runtime/experiment.h"
#include "core/engine/telemetry/entries.h"
#include "platform/log/log.h"

namespace fen::runtime {

namespace {

// A message no envelope holds, from the pool of given-back ones, or a new one. A message
// lives while an envelope carries it; the last envelope to leave gives its storage back.
std::shared_ptr<model::Message> acquireMessage(partitionRuntime& p) {
  // A pooled message still has the fields of its last use, so the caller must overwrite every one
  // of them, as enqueueMessage does.
  auto& pool = p.messagePool;
  if (pool.empty()) return std::make_shared<model::Message>();
  // Moving the pointer out before pop_back leaves the caller as the holder of the pool's
  // reference.
  std::shared_ptr<model::Message> m = std::move(pool.back());
  pool.pop_back();
  return m;
}

}  // namespace

int64_t Experiment::nextMessageID(partitionRuntime& p) {
  // A lone partition's thread is the only one numbering during a run (and runs never
  // overlap), so its counter needs no atomic read-modify-write.
  if (partitions.size() <= 1) {
    // The counter holds the last number given out, so from 0 the first message gets ID 1.
    const int64_t id = msgIDCounter.load(std::memory_order_relaxed) + 1;
    msgIDCounter.store(id, std::memory_order_relaxed);
    return id;
  }
  if (p.msgIDNext >= p.msgIDEnd) {
    constexpr int64_t kBlock = 1024;
    // With several partitions each takes 1024 numbers at a time, so the shared counter is touched
    // once per block. From a counter at 0, the first partition to ask gets 1 to 1024 and the next
    // 1025 to 2048. IDs are therefore unique, but they do not show the order of sending across
    // partitions. Relaxed order is enough because the counter publishes no other data.
    p.msgIDNext = msgIDCounter.fetch_add(kBlock, std::memory_order_relaxed) + 1;
    p.msgIDEnd = p.msgIDNext + kBlock;
  }
  // msgIDEnd is one past the block's last number, so the test above asks for a new block exactly
  // when this one is used up.
  return p.msgIDNext++;
}

// Pairs payload cells with the message's key names by position; the shorter of the two lists ends
// the loop.
void Experiment::payloadLogMap(const model::Message& m, telemetry::FieldMap& out) const {
  const std::vector<std::string>& keys = Config->PayloadKeysOf(m.NameIdx);
  for (size_t i = 0; i < keys.size() && i < m.Payload.size(); i++) {
    // A cell the sender never sent shows no value at all.
    if (m.Payload[i].Taxonomy == model::kPayloadCellAbsent) continue;
    out.Set(keys[i], Config->DecodePayloadValue(m.Payload[i]));
  }
}

// Stamps a message and queues it for this turn's cascade or for a later turn. The payload is
// copied, so the caller may reuse its buffer, as stepPlanned does with its scratch.
void Experiment::enqueueMessage(partitionRuntime& p, EntityHandle sender, EntityHandle recipient,
                                model::MessageIdx nameIdx, int64_t depth, int64_t delay,
                                std::span<const model::PayloadValue> payload) {
  const store::ArchetypeView v = accessRow(recipient);
  // A recipient in dropped storage gets nothing: no ID is used up and no log entry is written.
  if (v.Dropped()) return;
  // Asks for the recipient's row while the rest of the step runs, before its delivery.
  if (!v.IsZero()) v.arch()->PrefetchRecipient(recipient.Row, wakeGated);
  std::shared_ptr<model::Message> msg = acquireMessage(p);
  msg->ID = nextMessageID(p);
  msg->NameIdx = nameIdx;
  msg->Sender = sender;
  // A reused message keeps its cells' storage: assign allocates only past its capacity.
  msg->Payload.assign(payload.begin(), payload.end());
  // Depth grows by one per send and saturates instead of wrapping: a send at depth 0 travels at
  // depth 1.
  const int64_t newDepth = SatAdd(depth, 1);
  // Must come before the pushes below, which move msg away.
  if (p.eventLog != nullptr) logMessageSent(p, sender, recipient, *msg, newDepth);
  // A negative delay counts as 0. At turn 10, delays of -2 and 0 both give 10 and join the
  // cascade, while a delay of 3 gives 13 and waits in futureQueue. The sum saturates, so a huge
  // delay cannot wrap round into the past.
  const int64_t when = SatAdd(p.turn, delay < 0 ? 0 : delay);
  if (when <= p.turn) {
    p.cascade->push(Envelope{recipient, newDepth, when, std::move(msg)});
  } else {
    p.futureQueue->Push(Envelope{recipient, newDepth, when, std::move(msg)});
  }
}

void Experiment::logMessageSent(partitionRuntime& p, EntityHandle sender, EntityHandle recipient,
                                const model::Message& m, int64_t depth) {
  if (p.eventLog == nullptr) return;
  // One entry per partition is reused by all the log methods here, so each must Reset it first or
  // fields of the previous entry would leak into this one.
  telemetry::EventLogEntry& e = p.entry;
  e.Reset();
  e.Turn = p.turn;
  e.EntityType = Store->MachineName(sender);
  telemetry::AssignEntityDisplayID(*Store, sender, &e.InstanceID);
  e.ActionType = "message_sent";
  e.MessageName = Config->MessageNameAt(m.NameIdx);
  e.TargetEntityType = Store->MachineName(recipient);
  telemetry::AssignEntityDisplayID(*Store, recipient, &e.TargetInstanceID);
  e.Fields.SetInt("depth", depth);
  if (!m.Payload.empty()) payloadLogMap(m, e.Fields.SetObject("payload"));
  if (Status st = p.eventLog->Log(e); !st) {
    log::Error("failed to write message_sent log entry", "error", st.error());
  }
}

// Logs a message that was not delivered, from the sender's side. It takes a name index rather than
// a message, so it can be called when none was built, and the entry has no payload.
void Experiment::logMessageDropped(partitionRuntime& p, EntityHandle sender,
                                   model::MessageIdx nameIdx, std::string_view reason,
                                   int64_t depth) {
  if (p.eventLog == nullptr) return;
  telemetry::EventLogEntry& e = p.entry;
  e.Reset();
  e.Turn = p.turn;
  e.EntityType = Store->MachineName(sender);
  telemetry::AssignEntityDisplayID(*Store, sender, &e.InstanceID);
  e.ActionType = "message_dropped";
  e.Fields.SetString("message", Config->MessageNameAt(nameIdx));
  e.Fields.SetString("reason", reason);
  e.Fields.SetInt("depth", depth);
  if (Status st = p.eventLog->Log(e); !st) {
    log::Error("failed to write message_dropped log entry", "error", st.error());
  }
}

// Names the child by its type alone, with no target instance ID.
void Experiment::logSpawnDropped(partitionRuntime& p, EntityHandle spawner,
                                 std::string_view childType, std::string_view reason) {
  if (p.eventLog == nullptr) return;
  telemetry::EventLogEntry& e = p.entry;
  e.Reset();
  e.Turn = p.turn;
  e.EntityType = Store->MachineName(spawner);
  telemetry::AssignEntityDisplayID(*Store, spawner, &e.InstanceID);
  e.ActionType = "spawn_dropped";
  e.TargetEntityType = childType;
  e.Fields.SetString("reason", reason);
  if (Status st = p.eventLog->Log(e); !st) {
    log::Error("failed to write spawn_dropped log entry", "error", st.error());
  }
}

// Here the recipient is the acting entity and the sender the target, the reverse of
// logMessageSent.
void Experiment::logMessageEvent(partitionRuntime& p, EntityHandle recipient,
                                 const model::Message& m, std::string_view actionType,
                                 std::string_view reason, int64_t depth) {
  if (p.eventLog == nullptr) return;
  telemetry::EventLogEntry& e = p.entry;
  e.Reset();
  e.Turn = p.turn;
  e.EntityType = Store->MachineName(recipient);
  telemetry::AssignEntityDisplayID(*Store, recipient, &e.InstanceID);
  e.ActionType = actionType;
  e.TargetEntityType = Store->MachineName(m.Sender);
  telemetry::AssignEntityDisplayID(*Store, m.Sender, &e.TargetInstanceID);
  e.Fields.SetString("message", Config->MessageNameAt(m.NameIdx));
  e.Fields.SetInt("depth", depth);
  // An empty reason leaves the field out instead of writing an empty string.
  if (!reason.empty()) e.Fields.SetString("reason", reason);
  if (!m.Payload.empty()) payloadLogMap(m, e.Fields.SetObject("payload"));
  if (Status st = p.eventLog->Log(e); !st) {
    log::Error("failed to write message event log entry", "action", actionType, "error",
               st.error());
  }
}

}  // namespace fen::runtime
