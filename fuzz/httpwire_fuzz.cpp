// HTTP requests as any local program may send them, read off a stream by the server's request
// reader: request lines, header blocks, lengths, chunks and trailers, pipelined one after
// another, handed over in pieces of any size. Besides not crashing: the reader never reads
// past what the stream holds, refusals are only the statuses it promises, bodies stay within
// the cap, and every head it takes, written out again, reads back the same.
//
// Input: the first byte sets the size of the pieces (1 to 64 bytes), the rest is the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/http/wire.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

constexpr size_t kCap = 256;

fen::http::RequestReader Over(std::string_view text, size_t step, size_t* pos) {
  return fen::http::RequestReader(
      [text, step, pos](char* buf, size_t n) -> ptrdiff_t {
        Check(*pos <= text.size());
        const size_t k = std::min({n, step, text.size() - *pos});
        std::memcpy(buf, text.data() + *pos, k);
        *pos += k;
        return static_cast<ptrdiff_t>(k);
      },
      fen::http::ReadLimits{512, 4096, 16});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t pos = 0;
  fen::http::RequestReader rd = Over(input, step, &pos);
  for (int requests = 0; requests < 64; ++requests) {
    fen::http::Request q;
    int status = 0;
    const fen::http::RequestReader::Got got = rd.ReadHead(q, status);
    if (got == fen::http::RequestReader::Got::kEnd) break;
    if (got == fen::http::RequestReader::Got::kRefused) {
      Check(status == 400 || status == 414 || status == 431 || status == 501);
      break;
    }
    Check(!q.Method.empty() && !q.RawTarget.empty() && q.Headers.size() <= 16);

    // The head written out again reads back the same.
    std::string again = q.Method + " " + q.RawTarget + " HTTP/1.1\r\n";
    for (const fen::http::Header& h : q.Headers) again += h.Name + ": " + h.Value + "\r\n";
    again += "\r\n";
    size_t againPos = 0;
    fen::http::RequestReader back = Over(again, again.size(), &againPos);
    fen::http::Request r;
    Check(back.ReadHead(r, status) == fen::http::RequestReader::Got::kRequest);
    Check(r.Method == q.Method && r.RawTarget == q.RawTarget && r.TargetOK == q.TargetOK);
    Check(r.Headers.size() == q.Headers.size());
    for (size_t i = 0; i < r.Headers.size(); ++i) {
      Check(r.Headers[i].Name == q.Headers[i].Name && r.Headers[i].Value == q.Headers[i].Value);
    }

    if (rd.ReadBody(q, kCap) != fen::http::RequestReader::Body::kOK) {
      Check(q.Body.size() <= kCap);
      break;
    }
    Check(q.Body.size() <= kCap);
  }
  Check(pos <= input.size());
  return 0;
}
