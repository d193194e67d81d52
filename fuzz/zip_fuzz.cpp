// The zip reader: an archive from elsewhere must give an error or entries whose data read
// back within their declared sizes, never a crash, a hang or an allocation by a declared size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/zip/zip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = fen::zip::Reader::OpenBytes(std::string(reinterpret_cast<const char*>(data), size));
  if (!r) return 0;
  char buf[4096];
  uint64_t budget = 1 << 22;  // bytes read per input, all entries together
  for (size_t i = 0; i < (*r)->Entries().size() && budget > 0; ++i) {
    const uint64_t declared = (*r)->Entries()[i].UncompressedSize;
    auto e = (*r)->OpenEntry(i);
    if (!e) continue;
    uint64_t got = 0;
    while (budget > 0) {
      auto n = (*e)->Read(buf);
      if (!n || *n == 0) break;
      got += *n;
      budget = *n > budget ? 0 : budget - *n;
      if (got > declared) std::abort();  // never more than declared
    }
  }
  return 0;
}
