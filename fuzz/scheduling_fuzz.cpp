// The engine checkpoint's "scheduling.json" reader: any text gives an error or a state; a
// state without non-finite floats writes back to text that reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/engine/runtime/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fen::runtime::checkpoint_internal;
  auto s = decodeSchedulingState(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!s) return 0;
  auto text = encodeSchedulingState(*s);
  if (!text) std::abort();
  auto back = decodeSchedulingState(*text);
  if (!back || !(*back == *s)) std::abort();
  // Every envelope converts into the engine's form and back without loss of what it keeps.
  for (const auto& p : s->Partitions) {
    for (const auto& j : p.FutureQueue) {
      fen::runtime::Envelope env = envelopeFromJSON(j);
      if (env.Msg == nullptr) std::abort();
      auto again = envelopeToJSON(env);
      if (again.Recipient != j.Recipient || again.When != j.When ||
          again.Message.Payload.size() != j.Message.Payload.size()) {
        std::abort();
      }
    }
  }
  return 0;
}
