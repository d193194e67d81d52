// The language server's framed JSON-RPC 2.0 connection: one message per frame, a header block
// ("Content-Length: N", any other header ignored, blank line) and N bytes of JSON.
//
//   conn c(in_fd, out_fd);
//   Result<rpcMessage> m = c.read();          // the read loop only
//   (void)c.reply(m->ID, "{\"ok\":true}");    // any thread: each frame goes out whole
//
// It knows nothing of the methods: it frames, decodes and encodes. Reading is bounded: a
// Content-Length above kMaxContentLength or a header line above kMaxHeaderLine fails the read
// without allocating it, and the body buffer grows only as bytes arrive. Writing is
// unbuffered: a frame is two writes under one lock, so frames from several threads never mix.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"
#include "platform/json/json.h"

namespace fen::lsp {

// End of input ("EOF") and end of input inside a body ("unexpected EOF").
const Error& ErrEOF();
const Error& ErrUnexpectedEOF();

inline constexpr int64_t kMaxContentLength = int64_t{128} << 20;  // 128 MiB
inline constexpr int64_t kMaxHeaderLine = int64_t{64} << 10;      // 64 KiB
inline constexpr size_t kReadBuffer = 4096;

inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

struct rpcError {
  int64_t Code = 0;
  std::string Message;
};

// Every message in both directions. With a method and an id a request, with a method and no
// id a notification, without a method a response to a request of the server's own.
struct rpcMessage {
  std::string JSONRPC;  // "2.0" on every message written; ignored on input
  std::string ID;       // raw JSON as the peer wrote it (compacted); empty when absent
  std::string Method;
  // Raw JSON of the parameters of a message written; a message read holds them decoded in
  // ParamsTree instead (absent when the message had none), so a big text is decoded once.
  std::string Params;
  std::shared_ptr<const json::Value> ParamsTree;
  std::string Result;  // raw JSON of a reply's result; empty when absent
  std::optional<rpcError> Error;

  bool hasParams() const { return ParamsTree != nullptr || !Params.empty(); }
};

// Decodes one frame body: "decoding JSON-RPC frame: %w" with the decoder's text on failure.
// Pure; the fuzz target drives it with the frame reader.
Result<rpcMessage> decodeMessage(std::string_view body);
// The compact JSON of a message (keys "jsonrpc", "id", "method", "params", "result", "error").
Result<std::string> encodeMessage(const rpcMessage& m);

// Where frames are read from: a file descriptor, or bytes held in memory (tests, fuzzing).
class byteSource {
 public:
  virtual ~byteSource() = default;
  // Up to n bytes into buf; 0 at the end of input; an error for a failed read.
  virtual Result<size_t> readSome(char* buf, size_t n) = 0;
};

class fdSource : public byteSource {
 public:
  explicit fdSource(int fd) : fd_(fd) {}
  Result<size_t> readSome(char* buf, size_t n) override;

 private:
  int fd_;
};

class memorySource : public byteSource {
 public:
  explicit memorySource(std::string_view data) : data_(data) {}
  Result<size_t> readSome(char* buf, size_t n) override;

 private:
  std::string_view data_;
};

// Reads frames from a source through a 4096-byte buffer. One reader per connection, used by
// one thread.
class frameReader {
 public:
  explicit frameReader(byteSource* src) : src_(src) {}
  // The next message. ErrEOF() at the end of input between frames or inside a header block.
  Result<rpcMessage> read();
  // The next frame's body, undecoded.
  Result<std::string> readBody();

 private:
  // One header line without its line feed; ErrEOF() at the end of input (even after part of
  // a line), an error past kMaxHeaderLine.
  Result<std::string> readLine();
  bool fill();  // false at the end of input or on error (kept in err_)

  byteSource* src_;
  char buf_[kReadBuffer];
  size_t pos_ = 0;
  size_t end_ = 0;
  Error err_;
};

class conn {
 public:
  // An input pipe is widened to 1 MiB where the system allows, so that a whole document
  // sent in one didChange crosses it in a few reads instead of one per 64 KiB.
  conn(int in_fd, int out_fd);

  // The read loop's: the next message or the read error.
  Result<rpcMessage> read() { return reader_.read(); }
  // Sets JSONRPC, encodes and writes the message as one frame. Any thread.
  Status write(rpcMessage m);
  // A reply: the result as encoded JSON (empty encodes as null).
  Status reply(std::string_view id, std::string_view result);
  Status replyError(std::string_view id, int64_t code, std::string message);
  Status notify(std::string_view method, std::string_view params);
  // A notification whose parameters are one value written by a json::Writer with the default
  // options (compact, HTML escaped): they go out as they stand, which is the bytes notify
  // writes after reformatting them. The diagnostics publication's path, where the parameters
  // can run to many kilobytes.
  Status notifyWritten(std::string_view method, std::string_view params);
  // A request of the server's own; the answer is not awaited.
  Status call(std::string_view id, std::string_view method, std::string_view params);

 private:
  Status writeAll(std::string_view data);
  // Writes the header for body and body as one frame, in one write where the pipe takes it.
  Status writeFrame(std::string_view body);

  fdSource source_;
  frameReader reader_;
  int out_fd_;
  std::mutex mu_;  // one frame at a time on out_fd_
};

}  // namespace fen::lsp
