// Conditions: the authored guards of events and handlers turned into compiled Condition
// records, one per authored condition and in authored order. A condition tests a field of
// the acting entity (now, or a past value from the field's history), one member of a field
// family picked by a bracket expression, a payload key of the handled message, or a field
// reached through references (a path, typed once references are linked).
//
// Runs on the compiling thread; besides the records it only interns dimension literals into
// the Config's registry and logs warnings for text literals compared with numeric fields.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::load {

// True for "self." followed by at least two more dot-separated segments (empty segments
// count): a field or slot reached through reference slots.
bool isIndirectPath(std::string_view text);

// The compiled conditions, in authored order, or the first error as
// "condition on field %q: %w". Dimension literals are interned into dims, the Config's
// registry. handler accepts the forms that read the handled message;
// label names the site in warnings ("machine %q, state %q, event %q" for events), which go
// to logger (the process-wide logger when null).
[[nodiscard]] Result<std::vector<model::Condition>> convertConditions(
    const std::vector<authoring::RawCondition>& conds, const model::StateMachine& machine,
    model::DimensionRegistry& dims, const model::NameMap<model::TaxonomyDefinition>& taxonomies,
    bool handler, std::string_view label, const log::Logger* logger = nullptr);

// One condition (unwrapped errors).
[[nodiscard]] Result<model::Condition> parseCondition(
    std::string_view field, std::string_view op, const authoring::Value& value,
    std::string_view payload_key, int64_t lag, const model::StateMachine& machine,
    model::DimensionRegistry& dims, const model::NameMap<model::TaxonomyDefinition>& taxonomies,
    bool handler, std::string_view label, const log::Logger* logger = nullptr);

// Logs a warning when value is a text compared with a numeric field (it compares as 0).
void warnNonNumericComparison(std::string_view field, std::string_view op,
                              const authoring::Value& value, std::string_view payload_key,
                              int64_t lag, std::string_view field_type, std::string_view label,
                              const log::Logger* logger = nullptr);

}  // namespace fen::load
