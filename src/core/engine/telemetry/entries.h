// The event-log entries that describe an entity: its display ID, the "entity_created" entry
// of a new entity and the entries of the actions one step or handler carried out. The
// engine fills the message entries itself from the same record.
//
//   telemetry::EventLogEntry e;
//   telemetry::BuildEntityCreatedEntry(store, h, turn, cfg.get(), &e);
//   std::vector<telemetry::EventLogEntry> entries;   // reused across steps
//   size_t n = telemetry::BuildActionEntries(store, h, turn, result, *cfg, &entries);
//   for (size_t i = 0; i < n; ++i) writer.Log(entries[i]);
//
// Allocation: the Into forms reuse the entries they are given; an update action exports the
// acting entity's fields once (which allocates) only when it wrote a dimension field.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/model/event.h"
#include "core/engine/store/store.h"
#include "core/engine/telemetry/eventlog.h"

namespace fen::telemetry {

// The entity's display ID (the store's FormatID of its type and "ID" value); empty when the
// handle names no entity or its type has no "ID" field.
std::string EntityDisplayID(store::EntityStore& st, model::EntityHandle h);
// The same, written over *out (no allocation once out has grown).
void AssignEntityDisplayID(store::EntityStore& st, model::EntityHandle h, std::string* out);

// The "entity_created" entry of h at turn: "to_state" its state, "fields" its non-system
// fields (timestamp fields as times when cfg has timing, null before they are set),
// "reference_ids" its set references. cfg may be null. *out is reset first.
void BuildEntityCreatedEntry(store::EntityStore& st, model::EntityHandle h, int64_t turn,
                             const model::Config* cfg, EventLogEntry* out);
EventLogEntry BuildEntityCreatedEntry(store::EntityStore& st, model::EntityHandle h,
                                      int64_t turn, const model::Config* cfg);

// The entries of the actions in result carried out by h at turn, in order: one per action,
// one per resolved write of an update. The first n elements of *out are filled (reset
// first; the vector grows as needed) and n is returned.
size_t BuildActionEntries(store::EntityStore& st, model::EntityHandle h, int64_t turn,
                          const model::StepResult& result, const model::Config& cfg,
                          std::vector<EventLogEntry>* out);
std::vector<EventLogEntry> BuildActionEntries(store::EntityStore& st, model::EntityHandle h,
                                              int64_t turn, const model::StepResult& result,
                                              const model::Config& cfg);

}  // namespace fen::telemetry
