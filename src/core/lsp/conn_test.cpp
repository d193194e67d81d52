/*
 * Checks the framing layer from both ends: frameReader is fed bytes held in memory, and conn
 * writes into a pipe whose contents are compared byte for byte. The pipe tests write and read on
 * one thread, so what they write has to fit in the pipe's buffer, and the write end has to be
 * closed before Drain reads the other. Failed reads are compared by their full text, so a change
 * of wording in the decoder shows up here.
 */
#include "core/lsp/conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "core/lsp/position.h"
#include "core/lsp/server.h"

namespace fen::lsp {
namespace {

// The length counts bytes, not characters: "{}" gives "Content-Length: 2", a blank line and the
// two bytes.
std::string Frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ConnTest, ReadsFrames) {
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"m","params":{"a":[1,2]}})";
  struct Case {
    std::string name, input;
  };
  // Each variant must decode to the same message. In the last one a reader that kept the first
  // length, 3, would cut the body to three bytes and fail to decode it.
  const Case cases[] = {
      {"plain", Frame(body)},
      {"any letter case, blanks around name and value",
       "  content-LENGTH :  " + std::to_string(body.size()) + "  \r\n\r\n" + body},
      {"other headers ignored",
       "Content-Type: application/vscode-jsonrpc; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nno colon here\r\n\r\n" + body},
      {"bare line feeds", "Content-Length: " + std::to_string(body.size()) + "\n\n" + body},
      {"the second length counts",
       "Content-Length: 3\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body},
  };
  for (const Case& c : cases) {
    memorySource src(c.input);
    frameReader r(&src);
    Result<rpcMessage> m = r.read();
    ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error().Message();
    EXPECT_EQ(m->ID, "7") << c.name;
    EXPECT_EQ(m->Method, "m") << c.name;
    ASSERT_NE(m->ParamsTree, nullptr) << c.name;
    Result<rpcMessage> next = r.read();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(Is(next.error(), ErrEOF())) << c.name;
  }
}

TEST(ConnTest, BadFrames) {
  struct Case {
    std::string name, input, want;
  };
  // End of input is a plain EOF until body bytes have arrived: with five promised, none sent gives
  // "EOF" and two sent give "unexpected EOF". The huge length is 128 * 1024 * 1024 + 1, one past
  // kMaxContentLength. A negative length is reported as a missing one. The quoted header value
  // keeps its leading blank, while the parser's own text shows it trimmed.
  const Case cases[] = {
      {"end of input between frames", "", "EOF"},
      {"end of input inside a header block", "Content-Length: 5\r\n", "EOF"},
      {"end of input before the body", "Content-Length: 5\r\n\r\n", "EOF"},
      {"truncated body", "Content-Length: 5\r\n\r\n{}", "unexpected EOF"},
      {"no length", "Content-Type: x\r\n\r\n{}", "message frame has no Content-Length header"},
      {"negative length", "Content-Length: -1\r\n\r\n{}",
       "message frame has no Content-Length header"},
      {"bad length", "Content-Length: 1x\r\n\r\n{}",
       R"(invalid Content-Length " 1x": strconv.Atoi: parsing "1x": invalid syntax)"},
      {"length out of range", "Content-Length: 99999999999999999999\r\n\r\n",
       R"(invalid Content-Length " 99999999999999999999": strconv.Atoi: parsing )"
       R"("99999999999999999999": value out of range)"},
      {"huge length", "Content-Length: 134217729\r\n\r\n{}",
       "message frame Content-Length 134217729 exceeds the limit of 134217728 bytes"},
      {"endless header line", std::string(70000, 'a'),
       "message frame header line exceeds 65536 bytes"},
      {"body not JSON", Frame("hello"),
       "decoding JSON-RPC frame: invalid character 'h' looking for beginning of value"},
      {"empty body", Frame(""), "decoding JSON-RPC frame: unexpected end of JSON input"},
      {"method of the wrong kind", Frame(R"({"method":5})"),
       "decoding JSON-RPC frame: json: cannot unmarshal number into Go struct field "
       "rpcMessage.method of type string"},
      {"not an object", Frame("[1]"),
       "decoding JSON-RPC frame: json: cannot unmarshal array into Go value of type "
       "lsp.rpcMessage"},
  };
  for (const Case& c : cases) {
    memorySource src(c.input);
    frameReader r(&src);
    Result<rpcMessage> m = r.read();
    ASSERT_FALSE(m.has_value()) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
  }
}

// A source that never ends and never sends a line feed, counting what it gave.
class endless : public byteSource {
 public:
  Result<size_t> readSome(char* buf, size_t n) override {
    for (size_t i = 0; i < n; ++i) buf[i] = 'x';
    given += n;
    return n;
  }
  size_t given = 0;
};

TEST(ConnTest, HeaderLineBoundStopsReading) {
  endless src;
  frameReader r(&src);
  Result<rpcMessage> m = r.read();
  ASSERT_FALSE(m.has_value());
  // The reader takes input a buffer at a time, so it may pass the limit by up to one fill: at most
  // 65536 + 4096 = 69632 bytes.
  EXPECT_LE(src.given, static_cast<size_t>(kMaxHeaderLine) + kReadBuffer);
}

TEST(ConnTest, IdsAndNullFields) {
  // An id is kept as raw JSON, so a string id holds its quotes and an explicit null is the text
  // null, not the empty string of an absent id. An explicit null for params counts as present too.
  const std::string input =
      Frame(R"({"id":"abc","method":"x","params":null})") + Frame(R"({"id":null})");
  memorySource src(input);
  frameReader r(&src);
  Result<rpcMessage> a = r.read();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->ID, R"("abc")");
  EXPECT_TRUE(a->hasParams());
  Result<rpcMessage> b = r.read();
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->ID, "null");  // a request with the id null is still a request
  EXPECT_TRUE(b->Method.empty());
}

// read returns 0 only once every write end of the pipe is closed; with one still open this would
// block for good. A read error also ends the loop.
std::string Drain(int fd) {
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(ConnTest, WritesFrames) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    conn c(-1, fds[1]);
    EXPECT_TRUE(c.reply("7", "").has_value());
    EXPECT_TRUE(c.replyError(R"("s")", kMethodNotFound, "unsupported method: x").has_value());
    EXPECT_TRUE(c.notify("n", R"({"a":"<&>"})").has_value());
  }
  ::close(fds[1]);
  const std::string got = Drain(fds[0]);
  ::close(fds[0]);
  const std::string a = R"({"jsonrpc":"2.0","id":7,"result":null})";
  const std::string b =
      R"({"jsonrpc":"2.0","id":"s","error":{"code":-32601,"message":"unsupported method: x"}})";
  const std::string n = R"({"jsonrpc":"2.0","method":"n","params":{"a":"\u003c\u0026\u003e"}})";
  EXPECT_EQ(got, Frame(a) + Frame(b) + Frame(n));
}

// A publication written by the server goes out as the bytes notify writes after reformatting.
TEST(ConnTest, WrittenNotificationMatchesNotify) {
  issue::IssueList issues;
  for (int i = 1; i <= 3; ++i) {
    issue::ValidationIssue v;
    v.Position.Line = i;
    v.Position.Col = 2;
    v.Message = "field <x> & \"y\" \u2028 \xff\t" + std::to_string(i);
    issues.push_back(v);
  }
  // The accented letter is two bytes but one UTF-16 unit, the emoji four bytes but two units, so
  // byte and UTF-16 columns differ after them.
  const std::string text = "a: 1\n  b: \xc3\xa9\n  c: \xf0\x9f\x98\x80 d\n";
  for (const std::string& params :
       {publishParams("file:///a%20b/s.yaml", 3, issues, text, kUTF16),
        publishParams("untitled:x", 0, issue::IssueList{}, "", kUTF8)}) {
    // got[0] comes from notify and got[1] from notifyWritten, each through a pipe of its own.
    std::string got[2];
    for (int written = 0; written < 2; ++written) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      {
        conn c(-1, fds[1]);
        const Status st = written == 1 ? c.notifyWritten("textDocument/publishDiagnostics", params)
                                       : c.notify("textDocument/publishDiagnostics", params);
        EXPECT_TRUE(st.has_value());
      }
      ::close(fds[1]);
      got[written] = Drain(fds[0]);
      ::close(fds[0]);
    }
    EXPECT_EQ(got[1], got[0]);
  }
}

TEST(ConnTest, WriteToClosedOutputFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  conn c(-1, fds[1]);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. With the
  // signal ignored the write fails with EPIPE and notify can report it.
  signal(SIGPIPE, SIG_IGN);
  Status st = c.notify("n", "{}");
  EXPECT_FALSE(st.has_value());
  ::close(fds[1]);
}

}  // namespace
}  // namespace fen::lsp
