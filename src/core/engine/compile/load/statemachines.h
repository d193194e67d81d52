// The entity types: every entry of `state_machines` becomes one StateMachine of the Config,
// with its seed file, reference and collection slots, passive flag, spawn policy, fields
// (fields.h) and states, numbered in the order the author declared them.
//
//   Status s = convertStateMachines(raw.StateMachines, cfg, order);
//   // on success every entity type is in cfg->StateMachines; on failure those converted
//   // before the failing one are
//
// The slot targets and the initial state are left unresolved (-1, none) for reference
// linking; message handlers are converted later by their own phase.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/compile/load/capture.h"
#include "core/engine/model/authoring/authoring.h"
#include "core/engine/model/config.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::load {

// Converts every entity type, declared names first in document order, then the others
// sorted by name; the first failure ends the conversion. Warnings go to logger (the
// process-wide logger when null).
[[nodiscard]] Status convertStateMachines(
    const model::NameMap<authoring::RawStateMachine>& machines, model::Config* cfg,
    const DeclOrder& order, model::WriteKey key, const log::Logger* logger = nullptr);

// Converts one entity type and appends it to cfg->StateMachines (and StateMachineIndex).
// A type that fails is not appended. key gives write access to the records the Config
// already holds (the dimension registry; the states once stored).
[[nodiscard]] Status convertSingleMachine(const std::string& name,
                                          const std::vector<std::string>& declaredStates,
                                          model::Config* cfg, const authoring::RawStateMachine& raw,
                                          model::WriteKey key,
                                          const log::Logger* logger = nullptr);

// The spawn policy of a spawn block; every message names the entity type first.
[[nodiscard]] Result<std::shared_ptr<const model::SpawnPolicy>> convertSpawnPolicy(
    std::string_view name, const authoring::RawSpawnPolicy& raw);

}  // namespace fen::load
