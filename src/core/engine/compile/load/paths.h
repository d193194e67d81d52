// Path expressions: a condition or action reaches a field (or reference slot) of another
// entity by following reference slots from the acting entity, written "self." followed by
// slot names and a terminal name (self.customer.region, self.order.customer.owner).
//
// Conversion leaves a path's Field at none; once reference slots are linked the paths of
// events are parsed against the compiled types (linkPathExpressions), and once handlers exist
// those of handlers (linkHandlerPathExpressions). Both collect every problem and go on.
//
// Runs on the compiling thread; besides the records it writes only the Config's dimension
// registry (comparison and update texts of dimension terminals) and logs literal warnings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"

namespace fen::load {

// The hops and terminal of text against the acting type machine: each middle segment a
// reference slot whose target type is resolved, the terminal a field (preferred) or a slot.
[[nodiscard]] Result<model::PathExpr> parsePathExpr(std::string_view text,
                                                    const model::StateMachine& machine,
                                                    const model::Config& cfg);

// Types the comparison value of a path condition against the terminal field of final, the
// type the path reaches; dimension texts are interned into dims.
[[nodiscard]] Status resolveConditionValue(model::Condition& cond, const model::Config& cfg,
                                           const model::PathExpr& path,
                                           const model::StateMachine& final_type,
                                           std::string_view context, model::DimensionRegistry& dims,
                                           const authoring::RawCondition& raw);

// Links the path conditions of a list (condition i paired with raw condition i); returns
// the problems, each beginning with context.
std::vector<std::string> linkConditionPaths(std::vector<model::Condition>& conds,
                                            const std::vector<authoring::RawCondition>& raw,
                                            const model::StateMachine& machine,
                                            const model::Config& cfg,
                                            model::DimensionRegistry& dims,
                                            std::string_view context);

// Links the path targets and set_reference value paths of a list of actions; returns the
// problems, each beginning with context. The first problem of an action ends its checks.
std::vector<std::string> linkActionPaths(std::vector<model::Action>& actions,
                                         const std::vector<authoring::RawAction>& raw,
                                         const model::StateMachine& machine,
                                         const model::Config& cfg, model::DimensionRegistry& dims,
                                         std::string_view context);

// The paths of every event, entity types and states in declared order. Fails with
// "path expression linking found %d error(s):\n  %s".
[[nodiscard]] Status linkPathExpressions(const model::NameMap<authoring::RawStateMachine>& machines,
                                         model::Config& cfg, model::WriteKey key);

// The paths of every handler: each type's own groups, then its states' groups. Fails with
// "handler path expression linking found %d error(s):\n  %s".
[[nodiscard]] Status linkHandlerPathExpressions(
    const model::NameMap<authoring::RawStateMachine>& machines, model::Config& cfg,
    model::WriteKey key);

}  // namespace fen::load
