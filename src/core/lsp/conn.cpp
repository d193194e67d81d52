/*
 * Reads and writes JSON-RPC messages framed by a Content-Length header. Inbound bytes pass from a
 * source into frameReader's buffer, readBody takes the headers and exactly the announced number of
 * body bytes, and decodeMessage turns these into an rpcMessage. Outbound, the reply, notify and
 * call methods fill an rpcMessage that write encodes, and writeFrame adds the header and sends it
 * under a mutex; notifyWritten builds its body directly. frameReader takes no lock around its
 * buffer position, so only one thread at a time may read.
 */
#include "core/lsp/conn.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/lsp/decode.h"
#include "platform/text/text.h"

namespace fen::lsp {

const Error& ErrEOF() {
  static const Error err = NewError("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err = NewError("unexpected EOF");
  return err;
}

namespace {

// Turns a parsed value back into JSON text. The id and result are kept in this form, quotes
// included for a string id, so encodeMessage can write them back unchanged through Raw.
std::string Compacted(const json::Value& v) {
  std::string out;
  json::Writer w(&out);
  json::WriteValue(w, v);
  return out;
}

Status DecodeInto(const json::Value& root, rpcMessage* m) {
  decoder d;
  // The decoder may turn the root down without setting an error; the message then keeps its
  // defaults and decoding still succeeds.
  if (!d.top(root, "lsp.rpcMessage")) return d.err ? Fail(d.err) : Ok();
  d.str(root, "rpcMessage", "", "jsonrpc", &m->JSONRPC);
  d.str(root, "rpcMessage", "", "method", &m->Method);
  if (const json::Value* id = member(root, "id")) m->ID = Compacted(*id);
  if (const json::Value* result = member(root, "result")) m->Result = Compacted(*result);
  if (const json::Value* e = d.object(root, "rpcMessage", "", "error", "lsp.rpcError")) {
    rpcError re;
    d.int64(*e, "rpcError", "error", "code", &re.Code);
    d.str(*e, "rpcError", "error", "message", &re.Message);
    m->Error = std::move(re);
  }
  // The field reads above record trouble in the decoder instead of returning it, so one check at
  // the end covers them all.
  if (d.err) return Fail(d.err);
  return Ok();
}

}  // namespace

Result<rpcMessage> decodeMessage(std::string_view body) {
  Result<json::Value> root = json::Parse(body);
  if (!root) return Fail(Errorf("decoding JSON-RPC frame: %w", root.error()));
  rpcMessage m;
  // The parameters are the big part of a frame (a whole document): moved out, not copied.
  if (const json::Value* params = member(*root, "params"); params != nullptr) {
    auto& members = root->members;
    for (size_t i = members.size(); i-- > 0;) {
      // The member is found by address, so the one moved is exactly the one that the lookup chose,
      // even if the key is repeated. Erasing invalidates params, which is why the loop ends at
      // once.
      if (&members[i].second != params) continue;
      m.ParamsTree = std::make_shared<const json::Value>(std::move(members[i].second));
      members.erase(members.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  if (Status st = DecodeInto(*root, &m); !st) {
    return Fail(Errorf("decoding JSON-RPC frame: %w", st.error()));
  }
  return m;
}

// An empty string means that the field is left out. ID, Params and Result are inserted raw, so
// they must already be valid JSON text. ParamsTree, which decodeMessage fills, is not read here.
Result<std::string> encodeMessage(const rpcMessage& m) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject();
  w.Key("jsonrpc").String(m.JSONRPC);
  if (!m.ID.empty()) w.Key("id").Raw(m.ID);
  if (!m.Method.empty()) w.Key("method").String(m.Method);
  if (!m.Params.empty()) w.Key("params").Raw(m.Params);
  if (!m.Result.empty()) w.Key("result").Raw(m.Result);
  if (m.Error) {
    w.Key("error").BeginObject();
    w.Key("code").Int(m.Error->Code);
    w.Key("message").String(m.Error->Message);
    w.EndObject();
  }
  w.EndObject();
  if (Status st = w.status(); !st) return Fail(Errorf("encoding JSON-RPC frame: %w", st.error()));
  return out;
}

Result<size_t> fdSource::readSome(char* buf, size_t n) {
  while (true) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    // A signal interrupted the call before any data arrived, so the read is simply tried again.
    if (errno == EINTR) continue;
    return Fail(Errorf("read: %s", std::strerror(errno)));
  }
}

// Once the data is used up this returns 0, the same sign of end of input that a descriptor gives.
// Only the view moves forward, so the bytes behind it must outlive the source.
Result<size_t> memorySource::readSome(char* buf, size_t n) {
  const size_t take = std::min(n, data_.size());
  std::memcpy(buf, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

// Overwrites the buffer, so it may be called only when pos_ equals end_. False means either end of
// input or a failure; err_ is set only for the latter.
bool frameReader::fill() {
  pos_ = end_ = 0;
  Result<size_t> got = src_->readSome(buf_, sizeof buf_);
  if (!got) {
    err_ = got.error();
    return false;
  }
  end_ = *got;
  return end_ > 0;
}

Result<std::string> frameReader::readLine() {
  std::string line;
  while (true) {
    if (pos_ == end_ && !fill()) return Fail(err_ ? err_ : ErrEOF());
    const char* start = buf_ + pos_;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', end_ - pos_));
    const size_t take = nl != nullptr ? static_cast<size_t>(nl - start) : end_ - pos_;
    // Checking before the append bounds the memory used by a line that never ends. The line feed
    // is not counted, but a carriage return before it is.
    if (line.size() + take > static_cast<size_t>(kMaxHeaderLine)) {
      return Fail(Errorf("message frame header line exceeds %d bytes", kMaxHeaderLine));
    }
    line.append(start, take);
    pos_ += take;
    if (nl != nullptr) {
      pos_++;  // the line feed
      return line;
    }
  }
}

Result<std::string> frameReader::readBody() {
  int64_t length = -1;
  while (true) {
    Result<std::string> line = readLine();
    if (!line) return Fail(line.error());
    std::string_view text = *line;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    // The blank line ends the headers. Lines without a colon and headers other than Content-Length
    // are skipped, and if the length is given twice the last one counts.
    if (text.empty()) break;
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = TrimSpace(text.substr(0, colon));
    if (ToLower(name) != "content-length") continue;
    std::string_view raw = text.substr(colon + 1);
    std::string_view value = TrimSpace(raw);
    Result<int64_t> n = ParseInt(value, 10, 64);
    if (!n) {
      // The conversion's own text, as a decimal conversion of the whole value reports it.
      const NumError* ne = As<NumError>(n.error());
      const std::string cause = ne != nullptr
                                    ? Sprintf("strconv.Atoi: parsing %q: %s", value, ne->err)
                                    : n.error().Message();
      return Fail(Errorf("invalid Content-Length %q: %s", raw, cause));
    }
    length = *n;
  }
  // The starting value -1 survives when no length header was seen; a negative header value is
  // refused here as well.
  if (length < 0) return Fail("message frame has no Content-Length header");
  if (length > kMaxContentLength) {
    return Fail(Errorf("message frame Content-Length %d exceeds the limit of %d bytes", length,
                       kMaxContentLength));
  }
  std::string body;
  // At most 64 KiB is reserved up front, so a large announced length costs memory only as the
  // bytes arrive.
  body.reserve(static_cast<size_t>(std::min<int64_t>(length, 1 << 16)));
  const size_t want = static_cast<size_t>(length);
  while (body.size() < want) {
    if (pos_ == end_) {
      if (want - body.size() >= sizeof buf_) {
        // A big body skips the small buffer: read straight into the growing text.
        const size_t old = body.size();
        // The chunk grows with what has already arrived. For a body of 300000 bytes with full
        // reads from an empty buffer, the first three chunks are 65536, 65536 and 131072 bytes.
        const size_t chunk = std::min(want - old, std::max<size_t>(old, 1 << 16));
        body.resize(old + chunk);
        Result<size_t> got = src_->readSome(body.data() + old, chunk);
        if (!got) return Fail(got.error());
        // A read may return less than asked for; cutting the text back drops the unfilled tail,
        // which would otherwise count as body.
        body.resize(old + *got);
        if (*got == 0) return Fail(old == 0 ? ErrEOF() : ErrUnexpectedEOF());
        continue;
      }
      if (!fill()) {
        if (err_) return Fail(err_);
        return Fail(body.empty() ? ErrEOF() : ErrUnexpectedEOF());
      }
    }
    // Taking no more than the body still needs leaves the start of the next frame in the buffer
    // for the next call.
    const size_t take = std::min(want - body.size(), end_ - pos_);
    body.append(buf_ + pos_, take);
    pos_ += take;
  }
  return body;
}

Result<rpcMessage> frameReader::read() {
  Result<std::string> body = readBody();
  if (!body) return Fail(body.error());
  return decodeMessage(*body);
}

// The reader holds a pointer to this object's own source_, so it is valid only while the conn
// stays where it is.
conn::conn(int in_fd, int out_fd) : source_(in_fd), reader_(&source_), out_fd_(out_fd) {
  // Best effort: not a pipe, or over the system's limit for an unprivileged process, keeps
  // the size it has.
  (void)::fcntl(in_fd, F_SETPIPE_SZ, 1 << 20);
}

Status conn::writeAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(out_fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("write: %s", std::strerror(errno)));
    }
    // One write may accept only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status conn::write(rpcMessage m) {
  m.JSONRPC = "2.0";
  Result<std::string> body = encodeMessage(m);
  if (!body) return Fail(body.error());
  return writeFrame(*body);
}

Status conn::writeFrame(std::string_view body) {
  // The length counts the bytes of the body alone: {"jsonrpc":"2.0"} is announced as 17.
  std::string frame = "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  frame.reserve(frame.size() + body.size());
  frame.append(body);
  // The lock covers the whole frame because writeAll may need several writes, and another thread's
  // bytes in between would break the framing. The frame is built beforehand to keep the lock
  // short.
  std::lock_guard<std::mutex> lock(mu_);
  return writeAll(frame);
}

// Sends a notification without building an rpcMessage, which saves copying the parameters into
// one. They are inserted as they are, so they must be valid JSON text.
Status conn::notifyWritten(std::string_view method, std::string_view params) {
  // encodeMessage's order and form: jsonrpc, method, params.
  std::string body = R"({"jsonrpc":"2.0","method":)";
  body.reserve(body.size() + method.size() + params.size() + 16);
  json::AppendQuotedString(&body, method);
  body.append(R"(,"params":)");
  body.append(params.empty() ? std::string_view("null") : params);
  body.push_back('}');
  return writeFrame(body);
}

Status conn::reply(std::string_view id, std::string_view result) {
  rpcMessage m;
  m.ID = id;
  // encodeMessage would leave out an empty result, and the reply would then carry neither result
  // nor error, so "null" is written instead.
  m.Result = result.empty() ? std::string("null") : std::string(result);
  return write(std::move(m));
}

Status conn::replyError(std::string_view id, int64_t code, std::string message) {
  rpcMessage m;
  m.ID = id;
  m.Error = rpcError{code, std::move(message)};
  return write(std::move(m));
}

Status conn::notify(std::string_view method, std::string_view params) {
  rpcMessage m;
  m.Method = method;
  m.Params = params.empty() ? std::string("null") : std::string(params);
  return write(std::move(m));
}

// Only sends the request; the response arrives through the reader and is matched by id. Unlike
// notify, empty parameters are left out of the message, not sent as null.
Status conn::call(std::string_view id, std::string_view method, std::string_view params) {
  rpcMessage m;
  m.ID = id;
  m.Method = method;
  m.Params = params;
  return write(std::move(m));
}

}  // namespace fen::lsp
