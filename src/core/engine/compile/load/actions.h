// Actions: the first pass over the authored actions of an event or handler. Each action is
// checked against the rules of its type word; the names that belong to the acting entity type
// (target field, bracket member, reference slot of emit_message) are resolved, messages are
// registered, payloads built, value distributions parsed, wake literals and literal update
// values checked. Indices that later passes fill (states, entity types, collections, paths,
// payload positions, sender fields) stay -1.
//
// Runs on the compiling thread; writes only the Config's message table, dimension registry
// and payload tables, and logs warnings for literals that silently coerce.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::load {

// The compiled actions, in authored order, or the first error (nothing of the list is kept).
// Messages are registered in cfg; dimension literals are interned into dims, its registry;
// warnings go to logger (the process-wide logger when null).
// handler accepts the forms that read the handled message.
[[nodiscard]] Result<std::vector<model::Action>> convertActionsInner(
    const std::vector<authoring::RawAction>& actions, const model::StateMachine& machine,
    model::Config& cfg, model::DimensionRegistry& dims, bool handler,
    const log::Logger* logger = nullptr);

// The index of a message name, appending it to MessageNames when it is new.
model::MessageIdx registerMessage(model::Config& cfg, std::string_view name);

// Where a bracket expression stands; the two sites word some messages differently.
enum class BracketSite { kAction, kCondition };

// family[prefix.key]: one member of a field family picked at run time by an integer read
// from the entity's own field (self), the handled payload or the sender.
[[nodiscard]] Result<model::BracketExpr> parseBracketExpr(std::string_view text,
                                                          const model::StateMachine& machine,
                                                          bool handler, BracketSite site);

// True when text is written as a bracket expression: a "[" that is not the first character,
// and a final "]".
bool isBracketForm(std::string_view text);

// The distribution an update's value draws from, nothing when the value is no mapping, or
// the error of a mapping that is no valid distribution.
[[nodiscard]] Result<std::optional<model::ValueDistribution>> parseValueDistribution(
    const authoring::Value& value);
// One numeric parameter of a distribution; refuses missing, non-numeric and non-finite ones.
[[nodiscard]] Result<double> distParam(const authoring::Value& mapping, std::string_view kind,
                                       std::string_view name);

// A set_next_wake literal must be a positive whole number.
[[nodiscard]] Status validateWakeLiteral(const authoring::Value& value, std::string_view machine);

// Refuses a float literal written into an integer field.
[[nodiscard]] Status rejectFloatLiteralIntoIntField(const authoring::Value& value,
                                                    model::ValueTypeEnum type,
                                                    std::string_view field, std::string_view label);

// Logs a warning when a text literal is written into a numeric or taxonomy field.
void warnActionValueTypeMismatch(const authoring::Value& value, model::ValueTypeEnum type,
                                 std::string_view taxonomy, std::string_view field,
                                 std::string_view label, const log::Logger* logger = nullptr);

}  // namespace fen::load
