// Message handlers: the messages_accepted lists of entity types (for the whole type) and of
// states (for that state only) become MessagesAccepted groups with their selector, handler
// rows and Handler records; messages and the payload keys that handler brackets read are
// registered, conditions on a payload key are queued until every emit site has typed its
// keys, and each handler's actions are linked.
//
//   PendingPayloadConditions pending;  // the build's own queue
//   Status st = convertAllHandlers(raw.StateMachines, cfg, key, &pending);  // one text per list
//   ...
//   Status st2 = resolvePayloadConditions(cfg, key, &pending);               // drains it
//
// Entity types are visited in declared order and states in index order, so message numbers
// and payload key positions first given here are the same on every compile of a scenario.
// Runs on the compiling thread over a Config no other thread sees yet.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::load {

// A payload condition whose typing waits until every message's payload keys are known.
// Cond points at the condition in its handler's list, which the loader fills whole before it
// queues the condition and never resizes afterwards. The queue is the build's own: it lives
// in the build's state, never in the Config, and is drained within the build.
struct PendingPayloadCondition {
  model::Condition* Cond = nullptr;
  std::string MessageName;  // the handled message
  model::Scalar RawValue;   // the comparison value as written
  std::string RawText;      // its text as written, which taxonomy values are matched against
};
using PendingPayloadConditions = std::vector<PendingPayloadCondition>;

// Converts and links every handler list. A failing list loses all its groups and the pass
// goes on; fails with "handler conversion found %d error(s):\n  %s", one text per failed
// list or handler linking, in visiting order. The site of each handler whose actions fail to
// link (its state, or the entity type for a machine-level handler) joins reported, when
// given, so that validation does not report those actions again. The payload conditions of
// every list that converts join pending, for resolvePayloadConditions.
// Warnings go to logger (the process-wide logger when null).
[[nodiscard]] Status convertAllHandlers(const model::NameMap<authoring::RawStateMachine>& machines,
                                        model::Config& cfg, model::WriteKey key,
                                        PendingPayloadConditions* pending,
                                        const log::Logger* logger = nullptr,
                                        std::unordered_set<std::string>* reported = nullptr);

// The groups of one list, or the first error (every message begins with location). The
// payload conditions of the list are appended to pending only when the whole list converts.
[[nodiscard]] Result<std::vector<model::MessagesAccepted>> convertMessagesAccepted(
    const std::vector<authoring::RawMessagesAccepted>& groups, const model::StateMachine& machine,
    model::Config& cfg, model::DimensionRegistry& dims, std::string_view location,
    std::vector<PendingPayloadCondition>& pending, const log::Logger* logger = nullptr);

// The handlers of one group of message, or the first error (beginning with location).
[[nodiscard]] Result<std::vector<model::Handler>> convertHandlers(
    const std::vector<authoring::RawHandler>& handlers, const model::StateMachine& machine,
    model::Config& cfg, model::DimensionRegistry& dims, std::string_view message,
    std::string_view location, std::vector<PendingPayloadCondition>& pending,
    const log::Logger* logger = nullptr);

// The position of key among the payload keys of message, appended (with the kind code
// PayloadKindUnseen) when new; -1 when the message has no index.
int64_t payloadKeyIndexForMessage(model::Config& cfg, std::string_view message,
                                  std::string_view key);

// Types every queued payload condition against its key's kind code, in queue order; the
// first error ends the step and leaves the queue as it is, success empties it.
[[nodiscard]] Status resolvePayloadConditions(model::Config& cfg, model::WriteKey key,
                                              PendingPayloadConditions* pending);

// One queued condition. Taxonomy values are matched against raw_text, the value as written.
[[nodiscard]] Status resolvePayloadCondition(model::Config& cfg, model::DimensionRegistry& dims,
                                             model::Condition& cond, std::string_view message,
                                             const model::Scalar& raw_value,
                                             std::string_view raw_text);

}  // namespace fen::load
