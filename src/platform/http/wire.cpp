/*
 * Reads HTTP/1.x requests from a byte source through one string buffer, in which pos_ marks the
 * first byte not yet taken. ReadHead parses the request line and headers and stores the framing in
 * chunked_ and length_, which ReadBody then follows. A body must therefore be read before the next
 * ReadHead, or its bytes would be parsed as a request line. Lines come from readLine and body
 * bytes from take, and both call fill when the buffer runs short.
 */
#include "platform/http/wire.h"

#include <algorithm>

namespace fen::http {

namespace {

constexpr size_t kReadChunk = 16 << 10;
constexpr size_t kDirectChunk = 1 << 20;

// RFC 9110 token characters (methods, header names).
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    const bool ok = (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') ||
                    std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A decimal length of at most 18 digits (no sign, no blanks).
bool parseLength(std::string_view s, uint64_t& out) {
  // Eighteen digits stay below 2^63, so the sum in v cannot overflow. Leading zeros count as
  // digits too.
  if (s.empty() || s.size() > 18) return false;
  uint64_t v = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  out = v;
  return true;
}

// A chunk size: hex digits, then optional extensions after ";" (ignored).
bool parseChunkSize(std::string_view line, uint64_t& out) {
  std::string_view s = line.substr(0, line.find(';'));
  s = trim(s);
  // Fifteen hex digits fill at most 60 bits, so v cannot overflow. "1A;x=1" is cut to "1A" and
  // gives 1 * 16 + 10 = 26.
  if (s.empty() || s.size() > 15) return false;
  uint64_t v = 0;
  for (const char c : s) {
    int d = 0;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return false;
    }
    v = v * 16 + static_cast<uint64_t>(d);
  }
  out = v;
  return true;
}

// Whether a comma-separated header value lists token (letter case ignored).
bool listsToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    if (EqualFoldASCII(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

bool RequestReader::fill() {
  // With all bytes taken the buffer starts again at 0; otherwise the new bytes go behind the
  // unread ones. Either way the storage may move or be overwritten, so a line handed out by
  // readLine must not be used after a fill.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  const size_t old = buf_.size();
  buf_.resize(old + kReadChunk);
  const ptrdiff_t n = source_(buf_.data() + old, kReadChunk);
  // An error (-1) counts as no bytes here, so the buffer shrinks back to what it held before the
  // read.
  buf_.resize(old + static_cast<size_t>(std::max<ptrdiff_t>(n, 0)));
  return n > 0;
}

bool RequestReader::readLine(size_t max, std::string_view& line, bool& tooLong) {
  size_t scanned = 0;  // bytes after pos_ known to hold no line feed
  while (true) {
    const size_t nl = buf_.find('\n', pos_ + scanned);
    if (nl != std::string::npos) {
      size_t end = nl;
      // A bare line feed ends a line too. The check against pos_ keeps an empty line from looking
      // at a byte that was already taken.
      if (end > pos_ && buf_[end - 1] == '\r') --end;
      if (end - pos_ > max) {
        tooLong = true;
        return false;
      }
      line = std::string_view(buf_.data() + pos_, end - pos_);
      pos_ = nl + 1;
      return true;
    }
    scanned = buf_.size() - pos_;
    // A line of exactly max bytes may still have its CR here and wait for the line feed. With max
    // 8192, 8193 pending bytes are still allowed, and 8194 prove the line too long.
    if (scanned > max + 1) {
      tooLong = true;
      return false;
    }
    // tooLong stays unset here, which is how callers tell ended input from an overlong line.
    if (!fill()) return false;
  }
}

size_t RequestReader::take(size_t n, std::string* out) {
  size_t got = 0;
  while (got < n) {
    // The source is asked only once the buffer is empty, so bytes that were read along with the
    // head come first and the order holds.
    if (pos_ == buf_.size()) {
      if (out != nullptr && n - got >= kReadChunk) {
        // A large rest goes straight into the body, not through the buffer, a MiB at most at
        // a time: the body grows as its bytes come, not as its stated length says.
        const size_t want = std::min(n - got, kDirectChunk);
        const size_t old = out->size();
        out->resize(old + want);
        const ptrdiff_t r = source_(out->data() + old, want);
        out->resize(old + static_cast<size_t>(std::max<ptrdiff_t>(r, 0)));
        if (r <= 0) return got;
        got += static_cast<size_t>(r);
        continue;
      }
      if (!fill()) return got;
    }
    const size_t k = std::min(n - got, buf_.size() - pos_);
    if (out != nullptr) out->append(buf_.data() + pos_, k);
    pos_ += k;
    got += k;
  }
  return got;
}

RequestReader::Got RequestReader::ReadHead(Request& req, int& status) {
  req = Request{};
  status = 0;
  chunked_ = false;
  length_ = 0;
  expectContinue_ = false;
  wantsClose_ = false;
  // Bytes of the next request may already be buffered behind pos_. Moving them to the front drops
  // the finished request, so the buffer does not keep growing over a connection with pipelined
  // requests.
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  auto refuse = [&status](int s) {
    status = s;
    return Got::kRefused;
  };

  std::string_view line;
  bool tooLong = false;
  // Empty lines before a request line are skipped, a few at most.
  for (int skipped = 0;; ++skipped) {
    if (!readLine(limits_.MaxLine, line, tooLong)) return tooLong ? refuse(414) : Got::kEnd;
    // Four empty lines are skipped. The fifth line is taken as it is, and if it is empty too it
    // fails the space check below with 400.
    if (!line.empty() || skipped == 4) break;
  }
  // The target is what lies between the first and the last space. "GET /a b HTTP/1.1" thus yields
  // the target "/a b", which the loop below refuses for its space.
  const size_t sp1 = line.find(' ');
  const size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp1 == sp2) return refuse(400);
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!isToken(method) || target.empty()) return refuse(400);
  for (const char c : target) {
    if (c == ' ' || isControl(c)) return refuse(400);
  }
  bool http10 = false;
  if (version == "HTTP/1.0") {
    http10 = true;
  } else if (version != "HTTP/1.1") {
    return refuse(400);
  }
  // These must be copies: line points into buf_, which the next readLine may refill.
  req.Method = std::string(method);
  req.RawTarget = std::string(target);

  // Each line counts two bytes for its ending, even if it ended in a bare line feed. The closing
  // empty line counts as well.
  size_t head = line.size() + 2;
  while (true) {
    if (!readLine(limits_.MaxHead, line, tooLong)) return tooLong ? refuse(431) : Got::kEnd;
    head += line.size() + 2;
    if (head > limits_.MaxHead) return refuse(431);
    if (line.empty()) break;
    // A folded line (a continuation starting with a blank) is obsolete and refused.
    if (line.front() == ' ' || line.front() == '\t') return refuse(400);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) return refuse(400);
    const std::string_view value = trim(line.substr(colon + 1));
    for (const char c : value) {
      if (c != '\t' && isControl(c)) return refuse(400);
    }
    // Checked before the push, so exactly MaxHeaders fields are accepted and one more is refused.
    if (req.Headers.size() == limits_.MaxHeaders) return refuse(431);
    req.Headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }

  // The framing: a length or chunks, never both (a request that could be read two ways is
  // refused rather than guessed at), and no coding other than chunked.
  bool haveLength = false;
  bool haveCoding = false;
  bool keepAlive = false;
  for (const Header& h : req.Headers) {
    if (EqualFoldASCII(h.Name, "Content-Length")) {
      uint64_t n = 0;
      // Repeated lengths pass if their values agree, so "5" and "05" are accepted together, while
      // "5" and "6" are refused.
      if (!parseLength(h.Value, n) || (haveLength && n != length_)) return refuse(400);
      haveLength = true;
      length_ = n;
    } else if (EqualFoldASCII(h.Name, "Transfer-Encoding")) {
      if (haveCoding) return refuse(400);
      haveCoding = true;
      if (!EqualFoldASCII(h.Value, "chunked")) return refuse(501);
      chunked_ = true;
    } else if (EqualFoldASCII(h.Name, "Connection")) {
      wantsClose_ = wantsClose_ || listsToken(h.Value, "close");
      keepAlive = keepAlive || listsToken(h.Value, "keep-alive");
    } else if (EqualFoldASCII(h.Name, "Expect")) {
      expectContinue_ = !http10 && EqualFoldASCII(h.Value, "100-continue");
    }
  }
  if (haveLength && haveCoding) return refuse(400);
  // An HTTP/1.0 connection closes unless keep-alive is listed. A listed "close" wins over
  // keep-alive in both versions.
  if (http10 && !keepAlive) wantsClose_ = true;
  req.Prepare();
  return Got::kRequest;
}

RequestReader::Body RequestReader::ReadBody(Request& req, size_t cap) {
  req.Body.clear();
  // An oversized body is still consumed up to this bound. With cap 1000, a stated length of 3000
  // is read and dropped, while 5000 is left unread; both return kTooLarge.
  const uint64_t drop = static_cast<uint64_t>(cap) * 4;
  if (!chunked_) {
    if (length_ > cap) {
      if (length_ <= drop) (void)take(static_cast<size_t>(length_), nullptr);
      return Body::kTooLarge;
    }
    // The length is only the client's claim, so at most 1 MiB is reserved before bytes arrive.
    req.Body.reserve(static_cast<size_t>(std::min<uint64_t>(length_, kDirectChunk)));
    return take(static_cast<size_t>(length_), &req.Body) == length_ ? Body::kOK : Body::kBad;
  }
  std::string_view line;
  bool tooLong = false;
  uint64_t seen = 0;
  bool over = false;
  while (true) {
    uint64_t size = 0;
    if (!readLine(limits_.MaxLine, line, tooLong) || !parseChunkSize(line, size)) return Body::kBad;
    if (size == 0) break;
    seen += size;
    // seen already includes the chunk about to be read, so a chunk that would pass cap is never
    // stored. What was collected so far is freed, and later chunks are only counted and dropped.
    if (seen > cap) {
      if (!over) {
        over = true;
        req.Body.clear();
        req.Body.shrink_to_fit();
      }
      if (seen > drop) return Body::kTooLarge;
    }
    if (take(static_cast<size_t>(size), over ? nullptr : &req.Body) != size) return Body::kBad;
    // The data must be followed directly by a line end. Anything else means the chunk was longer
    // than its stated size.
    if (!readLine(limits_.MaxLine, line, tooLong) || !line.empty()) return Body::kBad;
  }
  // Trailer fields are read and ignored.
  size_t trailers = 0;
  // The trailer lines share one budget of MaxHead bytes, so endless trailers cannot hold the
  // reader here.
  while (true) {
    if (!readLine(limits_.MaxLine, line, tooLong)) return Body::kBad;
    trailers += line.size() + 2;
    if (trailers > limits_.MaxHead) return Body::kBad;
    if (line.empty()) break;
  }
  return over ? Body::kTooLarge : Body::kOK;
}

}  // namespace fen::http
