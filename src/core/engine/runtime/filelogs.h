// The log backend that writes real files: the event log and the decision log as JSON lines,
// one part file per partition during a run, joined into the experiment's logs afterwards.
#pragma once

#include <memory>

#include "core/engine/runtime/outputs.h"

namespace fen::runtime {

std::shared_ptr<LogBackend> NewFileLogs();

}  // namespace fen::runtime
