// The compiler from bytes: scenario text in a scenario directory that holds a small catalog
// file and a seed file (fuzz/scenario/), so inputs that name them reach the catalog reader
// and the seed-file checks. Every input must compile to issues without a crash, a hang or a
// leak; the result is dropped.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/engine/compile/compile.h"
#include "core/engine/compile/load/capture.h"
#include "core/engine/compile/load/loadconfig.h"
#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace {

// Log records are formatted as usual (the formatting is fuzzed too) and then dropped.
class DiscardSink : public fen::log::Sink {
 public:
  fen::Status Write(std::string_view) override { return fen::Ok(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fen::log::HandlerOptions options;
  options.level = fen::log::Level::kDebug;
  fen::log::SetDefault(std::make_shared<fen::log::Logger>(
      fen::log::NewTextHandler(std::make_shared<DiscardSink>(), options)));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  fen::load::BytesSource source{
      fen::load::NewSourceBuffer(std::move(bytes), FEN_FUZZ_SCENARIO_DIR)};
  auto result = fen::compile::Compile(source);
  (void)result;
  return 0;
}
