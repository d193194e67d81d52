/*
 * Keeps one label set per thread, so partition loops on different threads can switch phases
 * without locks and without disturbing each other's labels.
 */
#include "core/engine/runtime/labels.h"

namespace fen::runtime {

namespace {
constinit thread_local Labels thread_labels{};
}  // namespace

phaseCtxs newPhaseCtxs(int64_t partIdx) {
  return phaseCtxs{Labels{partIdx, ""}, Labels{partIdx, "spawn"}, Labels{partIdx, "activate"},
                   Labels{partIdx, "step"}, Labels{partIdx, "cascade"}};
}

void SetThreadLabels(const Labels& labels) { thread_labels = labels; }
Labels ThreadLabels() { return thread_labels; }

}  // namespace fen::runtime
