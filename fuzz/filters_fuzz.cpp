// Filter values as a caller sends them: a time bound read in a zone and turned into a turn
// test never crashes, and a bound that reads gives a test that answers for any turn.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/experiment/experiment.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const auto op = static_cast<fen::experiment::FilterOp>(data[0] % 4);
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  fen::model::TimingConfig timing;
  timing.TurnDuration = int64_t{3600} * 1000000000;
  timing.StartTime = fen::timeutil::FromCivil(2024, 1, 1, 0, 0, 0, 0, -5 * 3600);
  auto t = fen::experiment::timestampTurnComparator(&timing, op, value, "timestamp");
  if (t) {
    (void)(*t)(0);
    (void)(*t)(std::numeric_limits<int64_t>::max());
    (void)(*t)(std::numeric_limits<int64_t>::min());
  } else if (!fen::Is(t.error(), fen::experiment::ErrInvalidFilter())) {
    std::abort();
  }
  return 0;
}
