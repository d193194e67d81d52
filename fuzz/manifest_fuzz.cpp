// The checkpoint manifest reader: any text gives an error or a manifest; a manifest that
// validates writes back to text that reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/engine/store/checkpoint/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fen::store::checkpoint;
  auto m = DecodeManifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m || !m->Validate()) return 0;
  auto text = EncodeManifest(*m);
  if (!text) std::abort();
  auto back = DecodeManifest(*text);
  if (!back || !(*back == *m)) std::abort();
  return 0;
}
