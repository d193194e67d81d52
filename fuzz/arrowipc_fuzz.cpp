// The Arrow IPC file reader (checkpoint files come from elsewhere): any bytes give an error
// or checked batches, never a crash or an allocation by a declared size; fixed-width values
// read straight into memory of the caller's get the verdict and the values of the column
// read as an array.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace fen::arrow;
  auto r = ipc::FileReader::Open(ipc::BufferInputFile(std::string(reinterpret_cast<const char*>(data), size)));
  if (!r) return 0;
  for (int i = 0; i < (*r)->num_record_batches(); ++i) {
    (void)(*r)->ReadRecordBatch(i);
    auto b = (*r)->OpenRecordBatch(i);
    if (!b) continue;
    // A damaged length can be far larger than the input: compare the leading rows then.
    const int64_t n = std::min<int64_t>((*b)->num_rows(), 1 << 16);
    std::vector<std::byte> into;
    for (int c = 0; c < (*b)->num_columns(); ++c) {
      auto col = (*b)->ReadColumn(c);
      const int w = (*r)->schema()->field(c)->type->byte_width();
      if (w == 0) continue;
      into.assign(static_cast<size_t>(n * w), std::byte{0});
      auto st = (*b)->ReadValuesInto(c, 0, into);
      if (static_cast<bool>(st) != static_cast<bool>(col)) std::abort();
      if (st && n > 0 && std::memcmp(into.data(), (*col)->data()->buffers[1]->data(), into.size()) != 0) {
        std::abort();
      }
    }
  }
  return 0;
}
