// The compact members of the authoring records are the model's (core/engine/model/text.h).
#pragma once

#include "core/engine/model/text.h"

namespace fen::authoring {

using model::Box;
using model::SparseMap;
using model::SparseVector;
using model::Text;

}  // namespace fen::authoring
