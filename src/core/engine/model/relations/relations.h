// Relations between entity types: the edges of a scenario's type graph (reference slots,
// spawns, messages and updates of a reference), extracted from a compiled Config once its
// handlers are linked. The list keeps unresolved and same-type relations too; the edge
// tests decide which of them join two different types.
//
//   std::vector<Relation> rels = relations::BuildRelations(&cfg);
//   for (const Relation& r : rels) if (relations::SpawnEdge(r)) ...
//
// The Relation record itself belongs to package model (the execution plan holds the list).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "core/engine/model/config.h"

namespace fen::json {
class Writer;
}

namespace fen::relations {

using Relation = model::Relation;

// Not unresolved, SourceEntity and TargetEntity both non-empty, and different.
bool ResolvedCrossEntity(const Relation& r);
// Kind "spawn" and ResolvedCrossEntity.
bool SpawnEdge(const Relation& r);
// Kind "message" or "update_reference" and ResolvedCrossEntity.
bool MessageEdge(const Relation& r);
// Kind "reference" and ResolvedCrossEntity.
bool ReferenceEdge(const Relation& r);

// Every relation of cfg in walking order: for each entity type, its reference slots, then
// each state (the actions of its events, then of the handlers of the groups it accepts),
// then the type's own handler groups. An absent cfg gives an empty list. Reads only.
std::vector<Relation> BuildRelations(const model::Config* cfg);

// The text of an authored value: none (or a decoded null) gives ""; a boolean true or
// false; an integer in decimal; a float in integer form when it is whole and fits a signed
// 64-bit integer (5.0 gives "5"), else the shortest round-trip text, in exponent form when
// the decimal exponent is below -4 or at least 6 ("1e-07", "1.2345675e+06", "2.5"); a text
// as itself; a decoded JSON value in its natural form (lists "[a b]", objects "map[k:v]").
std::string FormatModelValue(const model::Scalar& v);

// One relation as a JSON object, keys in field order: "kind", "source_entity", then
// "target_entity", "target", "source_state", "source_event", "source_message",
// "source_handler", "action_index", "target_state", "message", "field", "operator",
// "value", "unresolved", "synthetic", each left out when empty, absent or false.
void WriteRelationJSON(json::Writer& w, const Relation& r);
// A JSON array of relations.
void WriteRelationsJSON(json::Writer& w, std::span<const Relation> rels);

}  // namespace fen::relations
