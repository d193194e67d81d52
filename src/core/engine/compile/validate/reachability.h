// The states of a scenario that no entity can ever be in, for the editor's hints.
//
//   for (const validate::UnreachableState& u : validate::UnreachableStates(*cfg)) ...
#pragma once

#include <string>
#include <vector>

#include "core/engine/model/config.h"

namespace fen::validate {

// One state that neither the initial state, nor a new_entity start state, nor a transition
// from one of them leads to.
struct UnreachableState {
  std::string Machine;  // the entity type's name
  std::string State;    // the state's name

  friend bool operator==(const UnreachableState&, const UnreachableState&) = default;
};

// Entity types in declaration order, each one's unreachable states in ascending index; the
// states that the reachability warnings report. Empty when all are reachable. Reads only;
// safe from any thread.
std::vector<UnreachableState> UnreachableStates(const model::Config& cfg);

}  // namespace fen::validate
