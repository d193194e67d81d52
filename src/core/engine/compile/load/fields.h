// The fields of one entity type: the authored `fields` block turned into the type's ordered
// Field list, with the system fields, catalog families and history rings added, the name
// index and the mapping of every field to a typed column, and the timestamp triggers.
//
// The position of a field is its FieldIdx everywhere (conditions, actions, the store,
// exports, checkpoints), so the order is fixed and never depends on a map walk:
//   1. "ID", "TurnNumber", "Age";
//   2-7. taxonomy, catalog, counter, dimension, measure and timestamp fields, each list in
//        declaration order;
//   8. the members of each family "name[i]", families in declaration order, members in
//      catalog entry order;
//   9. the history ring "name@hK" of each field of groups 1-8 that keeps history, in field
//      order;
//   10. "HistoryHead", when any field keeps history.
//
// One entity type is converted by calling, in this order: convertFields, expandFamilies,
// expandHistories, buildFieldMapping, then (once the states exist) resolveTimestampTriggers.
// Every function returns its first error; none keeps state between calls.
#pragma once

#include <cstdint>
#include <vector>

#include "core/engine/compile/load/catalog.h"
#include "core/engine/compile/load/taxonomy.h"
#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::load {

// The deepest history ring a field may keep.
inline constexpr int64_t kMaxHistoryDepth = 64;
// The most family member fields one entity type may have: a family has one member per
// entry of its catalog, and a catalog file may hold many entries.
inline constexpr int64_t kMaxFamilyFields = 10000;

// Every taxonomy field names a taxonomy of the scenario, else "taxonomy field %q references
// undefined taxonomy %q".
[[nodiscard]] Status resolveTaxonomyReferences(
    const std::vector<authoring::RawTaxonomyField>& fields, const TaxonomyMap& taxonomies);

// The fields of groups 1 to 7. Dimension initial values are interned into dims as they are
// met (dims may not be null). Initial values that are NaN or infinite are refused; other
// floats become integers by truncation, saturating at the int64 range.
[[nodiscard]] Result<std::vector<model::Field>> convertFields(const TaxonomyMap& taxonomies,
                                                              const CatalogMap& catalogs,
                                                              model::DimensionRegistry* dims,
                                                              const authoring::RawFields& raw);

// Appends the members of every family (group 8) and fills Families and FamilyIndex. Refuses
// an unknown catalog, a non-finite init, and more than kMaxFamilyFields members in all.
[[nodiscard]] Status expandFamilies(model::StateMachine* sm,
                                    const std::vector<authoring::RawFamilyField>& families,
                                    const CatalogMap& catalogs);

// Appends the history rings (group 9) and "HistoryHead" (10), and fills Histories.
[[nodiscard]] Status expandHistories(model::StateMachine* sm);

// Fills FieldIndex, FieldMapping, the three column counts, AgeIdx, TurnIdx and
// HistoryHeadIdx; refuses a field name given twice.
[[nodiscard]] Status buildFieldMapping(model::StateMachine* sm);

// Attaches every timestamp field to its trigger: "create" fields to CreateTimestampFields,
// "enter" fields to the EnterTimestampFields of their state. Needs FieldIndex and the
// type's states; key gives write access to the states, which are stored const.
[[nodiscard]] Status resolveTimestampTriggers(
    model::StateMachine* sm, const std::vector<authoring::RawTimestampField>& timestamps,
    model::WriteKey key);

}  // namespace fen::load
