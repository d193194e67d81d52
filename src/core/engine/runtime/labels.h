// Profiler labels of the running thread: which partition and which phase of its turn loop it
// is in. A thread-local tag (no profiler hook is attached); tests and debuggers read it.
#pragma once

#include <cstdint>
#include <string_view>

namespace fen::runtime {

// A label set: the partition (-1 for none) and the phase ("" outside the phases, else
// "spawn", "activate", "step" or "cascade").
struct Labels {
  int64_t partition = -1;
  std::string_view phase;
};

// The five label sets of one partition's loop, made once per call of the loop.
struct phaseCtxs {
  Labels base, spawn, activate, step, cascade;
};
phaseCtxs newPhaseCtxs(int64_t partIdx);

// Puts labels on the calling thread. Allocates nothing.
void SetThreadLabels(const Labels& labels);
// The calling thread's labels ({-1, ""} when none).
Labels ThreadLabels();

}  // namespace fen::runtime
