// HTTP/1.x requests read off a byte stream: the request line and headers, then the body by its
// stated length or its chunks. The bytes come from a source passed in (a socket, or a buffer
// in the fuzz target); bytes read past one request stay for the next, so pipelined requests
// on one connection each get their turn.
//
//   http::RequestReader rd(source, {});
//   http::Request req;
//   int status = 0;
//   while (rd.ReadHead(req, status) == http::RequestReader::Got::kRequest) { ... }
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/http.h"

namespace fen::http {

struct ReadLimits {
  size_t MaxLine = 8192;      // the request line (longer: 414) and each chunk-size line
  size_t MaxHead = 64 << 10;  // the request line and the headers together (more: 431)
  size_t MaxHeaders = 100;    // header fields (more: 431)
};

class RequestReader {
 public:
  // Reads at most n bytes into buf: the count read, 0 at the end of the input, -1 on an error
  // or a time-out (both end the connection).
  using Source = std::function<ptrdiff_t(char* buf, size_t n)>;

  RequestReader(Source source, ReadLimits limits) : source_(std::move(source)), limits_(limits) {}

  enum class Got {
    kRequest,  // req holds the method, the target (prepared) and the headers
    kEnd,      // the input ended, failed or timed out before the head was whole
    kRefused,  // status holds the refusal: 400, 414, 431 or 501; the connection cannot go on
  };
  // Reads the next request's head into req (emptied first). Allocates the request's fields and
  // grows the buffer to at most one head plus one read.
  [[nodiscard]] Got ReadHead(Request& req, int& status);

  enum class Body {
    kOK,        // req.Body holds the whole body (empty when the head announced none)
    kTooLarge,  // the body passed cap; it was read and dropped up to four times cap
    kBad,       // a malformed chunk, or the input ended inside the body
  };
  // Reads the body the last head announced into req.Body. Only kOK leaves the stream at the
  // next request.
  [[nodiscard]] Body ReadBody(Request& req, size_t cap);

  // Whether the last head announced a body (a length above zero, or chunks).
  bool HasBody() const { return chunked_ || length_ > 0; }
  // The length the last head stated for its body (0 for chunks or none).
  uint64_t StatedLength() const { return chunked_ ? 0 : length_; }
  // Whether the client asked for "100 Continue" before it sends the body.
  bool ExpectsContinue() const { return expectContinue_; }
  // Whether the client wants the connection closed after this answer (HTTP/1.0 without
  // keep-alive, or "Connection: close").
  bool WantsClose() const { return wantsClose_; }
  // Bytes read and not yet taken by a request.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  // Reads more bytes onto buf_; false at the end of the input.
  bool fill();
  // The next line from pos_ (without its CR LF) into line; false when the input ended first
  // or the line passed max (tooLong set).
  bool readLine(size_t max, std::string_view& line, bool& tooLong);
  // Takes up to n bytes of body: appended to out unless drop. The count taken, 0 at the end.
  size_t take(size_t n, std::string* out);

  Source source_;
  ReadLimits limits_;
  std::string buf_;
  size_t pos_ = 0;
  // The last head's framing.
  bool chunked_ = false;
  uint64_t length_ = 0;
  bool expectContinue_ = false;
  bool wantsClose_ = false;
};

}  // namespace fen::http
