/*
 * Tests the HTTP layer from the inside out: target parsing, routing and static files on plain
 * structs, then the request reader over text cut into pieces, then a real server over loopback
 * sockets. The router tests call it directly with a prepared request, so they see answers before
 * any server has framed them. The reader tests must take each head and its body in turn, since
 * both come off one stream. The server tests use small blocking clients that either read until the
 * connection closes or wait for an expected text with a time limit.
 */
#include "platform/http/http.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "platform/http/wire.h"

namespace fen::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(ParseTarget, SplitsAndDecodes) {
  // One target covers the decoding rules: %20 becomes a blank, %2F a slash inside its segment, + a
  // blank in the query. The pair with %zz is dropped without failing the target, and the repeated
  // _from keeps both entries in their order.
  Result<Target> t =
      ParseTarget("/experiments/x/Order%20Item/a%2Fb?_from=3&_limit=&x=a+b&bad=%zz&_from=9");
  ASSERT_TRUE(t.has_value());
  // The whole path no longer shows that the last slash was escaped; only the segments keep \"a/b\"
  // apart from two segments.
  EXPECT_EQ(t->Path, "/experiments/x/Order Item/a/b");
  EXPECT_THAT(t->Segments, ElementsAre("experiments", "x", "Order Item", "a/b"));
  EXPECT_THAT(t->Query, ElementsAre(Pair("_from", "3"), Pair("_limit", ""), Pair("x", "a b"),
                                    Pair("_from", "9")));
  // A trailing slash leaves an empty last segment, which is how \"/ui/\" is told from \"/ui\".
  EXPECT_THAT(ParseTarget("/")->Segments, ElementsAre(""));
  EXPECT_THAT(ParseTarget("/ui/")->Segments, ElementsAre("ui", ""));
  // In turn: empty, no leading slash, a full URL, an escape cut short, an escape with a non-hex
  // digit, and a raw blank.
  for (const char* bad : {"", "health", "http://x/", "/a%2", "/a%g1", "/a b"}) {
    EXPECT_FALSE(ParseTarget(bad).has_value()) << bad;
  }
}

// A router over the dashboard's shape of routes; each handler answers its pattern.
Router ShapeRouter() {
  Router r;
  for (const char* p :
       {"GET /health", "POST /validate", "GET /experiments", "GET /experiments/{eid}",
        "GET /experiments/{eid}/entities", "GET /experiments/{eid}/{type}",
        "GET /experiments/{eid}/{type}/{id}", "GET /ui/", "GET /"}) {
    // The handler outlives the loop, so it captures its own string by value.
    const std::string name = p;
    // Every pattern must be accepted although many overlap: in each overlapping pair one is
    // strictly narrower, as \"GET /experiments/{eid}/entities\" is within \"GET
    // /experiments/{eid}/{type}\", and \"GET /\" is wider than all the other GET patterns.
    EXPECT_TRUE(r.Handle(p,
                         [name](const Request& q, Response& s) {
                           // The body names the pattern that won and then its wildcard values, so
                           // /experiments/x gives \"GET /experiments/{eid} eid=x\" and a wrong
                           // match shows in the text.
                           std::string body = name;
                           for (const auto& [k, v] : q.Values) body += " " + k + "=" + v;
                           s.SetBody(200, "text/plain", body);
                         })
                    .has_value())
        << p;
  }
  return r;
}

Response Route(const Router& r, std::string method, std::string target) {
  Request q;
  q.Method = std::move(method);
  q.RawTarget = std::move(target);
  // Must run before Serve: it fills the URL the router matches on and sets TargetOK, without which
  // the router refuses the request.
  q.Prepare();
  Response s;
  r.Serve(q, s);
  return s;
}

TEST(Router, MostSpecificPatternWins) {
  const Router r = ShapeRouter();
  // The HEAD row expects a body because the router runs the GET handler unchanged; leaving the
  // body out is seen only in the server test below. \"/ui\" falls to \"GET /\" since a subtree
  // pattern needs a further segment, and \"/%2e%2e/x\" is refused because dot segments are looked
  // for after decoding.
  struct Case {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/health", 200, "GET /health"},
      {"HEAD", "/health", 200, "GET /health"},
      {"POST", "/validate", 200, "POST /validate"},
      {"GET", "/validate", 200, "GET /"},  // the page's files answer it
      {"GET", "/experiments", 200, "GET /experiments"},
      {"GET", "/experiments/x", 200, "GET /experiments/{eid} eid=x"},
      {"GET", "/experiments/x/entities", 200, "GET /experiments/{eid}/entities eid=x"},
      {"GET", "/experiments/x/order_item", 200,
       "GET /experiments/{eid}/{type} eid=x type=order_item"},
      {"GET", "/experiments/x/Order%20Item/7", 200,
       "GET /experiments/{eid}/{type}/{id} eid=x type=Order Item id=7"},
      {"GET", "/experiments/x/a%2Fb", 200, "GET /experiments/{eid}/{type} eid=x type=a/b"},
      {"GET", "/experiments/", 200, "GET /"},  // a wildcard needs a non-empty segment
      {"GET", "/ui/", 200, "GET /ui/"},
      {"GET", "/ui/app.js", 200, "GET /ui/"},
      {"GET", "/ui", 200, "GET /"},
      {"GET", "/x/y/z", 200, "GET /"},
      {"DELETE", "/health", 405, "method not allowed\n"},
      {"POST", "/experiments/x", 405, "method not allowed\n"},
      {"GET", "/ui/../../etc/passwd", 404, "404 page not found\n"},
      {"GET", "/%2e%2e/x", 404, "404 page not found\n"},
      {"GET", "/./health", 404, "404 page not found\n"},
      {"GET", "/a%zz", 400, "400 bad request\n"},
  };
  for (const Case& c : cases) {
    const Response s = Route(r, c.method, c.target);
    EXPECT_EQ(s.Status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(s.Body, c.body) << c.method << " " << c.target;
  }
  EXPECT_EQ(Route(r, "DELETE", "/health").HeaderValue("Allow"), "GET, HEAD");
  // Both \"POST /validate\" and the catch-all \"GET /\" match this path, so the header lists the
  // methods of the two together, with HEAD added for GET.
  EXPECT_EQ(Route(r, "PUT", "/validate").HeaderValue("Allow"), "GET, HEAD, POST");
}

TEST(Router, RefusesConflictsAndBadPatterns) {
  // The order of the calls below matters, since each pattern is judged against those accepted
  // before it. The handlers are null because nothing is ever served.
  Router r;
  ASSERT_TRUE(r.Handle("GET /a/{x}", nullptr).has_value());
  EXPECT_FALSE(r.Handle("GET /a/{y}", nullptr).has_value());  // the same paths
  // Both this and \"GET /a/{x}\" match /a/b, yet /a/c fits only the earlier one and /z/b only this
  // one, so neither is a subset of the other.
  EXPECT_FALSE(r.Handle("GET /{y}/b", nullptr).has_value());  // overlap, neither narrower
  EXPECT_TRUE(r.Handle("POST /{y}/b", nullptr).has_value());  // another method
  EXPECT_TRUE(r.Handle("GET /a/b", nullptr).has_value());     // narrower
  // The path is narrower than /a/{x} but the method is wider than GET, so neither pattern contains
  // the other.
  EXPECT_FALSE(r.Handle("/a/c", nullptr).has_value());        // any method: not narrower
  EXPECT_TRUE(r.Handle("/c/d", nullptr).has_value());         // any method, other path
  // In turn: empty, no path, a lower-case method, no leading slash, an empty segment, a dot-dot
  // segment, a wildcard name used twice, and a brace inside a literal.
  for (const char* bad :
       {"", "GET", "get /x", "GET x", "GET /a//b", "GET /a/../b", "GET /{x}/{x}", "GET /a{b}"}) {
    EXPECT_FALSE(r.Handle(bad, nullptr).has_value()) << bad;
  }
}

TEST(FileServer, ServesTheTreeOnly) {
  // secret.txt lies outside ui, so any answer that holds \"no\" would mean a request got out of
  // the subtree.
  const FileTree all({{"ui/index.html", "<p>"}, {"ui/app.js", "js"}, {"secret.txt", "no"}});
  Result<FileTree> ui = all.Sub("ui");
  ASSERT_TRUE(ui.has_value());
  EXPECT_FALSE(all.Sub("none").has_value());
  auto tree = std::make_shared<const FileTree>(std::move(*ui));
  Router r;
  // Both routes share one tree and differ in what they strip: \"/ui/app.js\" loses \"/ui/\" here
  // and \"/app.js\" loses its first slash on the route below, and both end at \"app.js\".
  ASSERT_TRUE(r.Handle("GET /ui/", FileServer(tree, "/ui/")).has_value());
  ASSERT_TRUE(r.Handle("GET /", FileServer(tree, "")).has_value());
  struct Case {
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"/", 200, "<p>"},
      {"/index.html", 200, "<p>"},
      {"/app.js", 200, "js"},
      {"/ui/", 200, "<p>"},
      {"/ui/app.js", 200, "js"},
      {"/secret.txt", 404, "404 page not found\n"},
      {"/ui/../secret.txt", 404, "404 page not found\n"},
      {"/..%2fsecret.txt", 404, "404 page not found\n"},
      {"/ui%2fapp.js", 404, "404 page not found\n"},
      {"/validate", 404, "404 page not found\n"},
  };
  // \"/ui%2fapp.js\" is a single segment, so it misses the /ui/ route and reaches the root one,
  // where it names \"ui/app.js\"; the tree holds only \"app.js\", hence 404. \"/validate\" is 404
  // here because no such file exists, not because the route is unknown.
  for (const Case& c : cases) {
    const Response s = Route(r, "GET", c.target);
    EXPECT_EQ(s.Status, c.status) << c.target;
    EXPECT_EQ(s.Body, c.body) << c.target;
  }
  EXPECT_EQ(Route(r, "GET", "/app.js").HeaderValue("Content-Type"),
            "text/javascript; charset=utf-8");
}

// --- requests read off a stream ---

// A reader over text handed out step bytes at a time, as a socket may.
RequestReader ReaderOver(const std::string& text, size_t step, ReadLimits limits = {}) {
  // The position is held through a pointer because the lambda's own captures are const, and so
  // that copies of the lambda go on from one shared place.
  auto pos = std::make_shared<size_t>(0);
  return RequestReader(
      [text, step, pos](char* buf, size_t n) -> ptrdiff_t {
        // Limited by the room offered, the step and what is left. With 10 bytes of text, a step of
        // 4 and enough room the calls return 4, 4, 2 and then 0, which the reader takes as the end
        // of input.
        const size_t k = std::min({n, step, text.size() - *pos});
        std::memcpy(buf, text.data() + *pos, k);
        *pos += k;
        return static_cast<ptrdiff_t>(k);
      },
      limits);
}

TEST(RequestReader, ReadsHeadsAndBodiesInAnyPieces) {
  // Five requests back to back. The first follows a stray blank line, the second ends its lines
  // with a bare line feed and has a chunk extension and a trailer, both to be skipped, and the
  // last three differ in how they ask for the connection to be kept or closed.
  const std::string text =
      "\r\nPOST /a?x=1 HTTP/1.1\r\nHost: h\r\nX-Pad:   two words \t\r\nContent-Length: 5\r\n\r\n"
      "hello"
      "POST /b HTTP/1.1\nTransfer-Encoding: Chunked\nExpect: 100-continue\n\n"
      "3;ext=1\r\nabc\r\n10\r\n0123456789abcdef\r\n0\r\nTrailer: t\r\n\r\n"
      "GET /c HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"
      "GET /d HTTP/1.0\r\n\r\n"
      "GET /e HTTP/1.1\r\nConnection: upgrade, close\r\n\r\n";
  // A step of 1 splits every token and line end, while the full size delivers all the requests in
  // one go, so the reader must hold on to the bytes after one request for the next call.
  for (const size_t step : {size_t{1}, size_t{7}, text.size()}) {
    RequestReader rd = ReaderOver(text, step);
    // The same object is used for all the requests, so each read has to replace what the last one
    // left: the second body must not begin with \"hello\".
    Request q;
    int status = 0;
    ASSERT_EQ(rd.ReadHead(q, status), RequestReader::Got::kRequest) << step;
    EXPECT_EQ(q.Method, "POST");
    EXPECT_EQ(q.RawTarget, "/a?x=1");
    EXPECT_TRUE(q.TargetOK);
    EXPECT_EQ(q.QueryValue("x"), "1");
    EXPECT_EQ(q.HeaderValue("x-pad"), "two words");
    EXPECT_TRUE(rd.HasBody());
    EXPECT_FALSE(rd.WantsClose());
    ASSERT_EQ(rd.ReadBody(q, 64), RequestReader::Body::kOK);
    EXPECT_EQ(q.Body, "hello");

    ASSERT_EQ(rd.ReadHead(q, status), RequestReader::Got::kRequest);
    EXPECT_EQ(q.RawTarget, "/b");
    EXPECT_TRUE(rd.ExpectsContinue());
    ASSERT_EQ(rd.ReadBody(q, 64), RequestReader::Body::kOK);
    // Chunk sizes are hexadecimal: 3 bytes and then 10, that is 16, make the 19 bytes expected
    // here.
    EXPECT_EQ(q.Body, "abc0123456789abcdef");

    // HTTP/1.0 keeps the connection only when asked to; "close" among other tokens counts.
    const std::pair<const char*, bool> closes[] = {{"/c", false}, {"/d", true}, {"/e", true}};
    for (const auto& [target, close] : closes) {
      ASSERT_EQ(rd.ReadHead(q, status), RequestReader::Got::kRequest) << target;
      EXPECT_EQ(q.RawTarget, target);
      EXPECT_FALSE(rd.HasBody());
      EXPECT_EQ(rd.WantsClose(), close) << target;
      ASSERT_EQ(rd.ReadBody(q, 64), RequestReader::Body::kOK);
    }
    EXPECT_EQ(rd.ReadHead(q, status), RequestReader::Got::kEnd);
  }
}

TEST(RequestReader, RefusesBadHeads) {
  // The limits are shrunk so that short inputs can pass them, each in its own way.
  ReadLimits small;
  small.MaxLine = 64;
  small.MaxHead = 256;
  small.MaxHeaders = 3;
  // Four headers against a limit of three. The whole head is only 42 bytes, so it is the count
  // that refuses it and not the size.
  const std::string many = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n";
  // A request line that is too long gives 414 even when its line end never arrives, so the cap is
  // checked while the line is still coming in. Two different lengths, or a length beside chunked,
  // give 400 because the end of the body would be ambiguous. The twenty-digit length does not fit
  // in 64 bits, and a transfer coding other than plain chunked gives 501.
  const struct {
    std::string head;
    int status;
  } cases[] = {
      {"GET /\r\n\r\n", 400},
      {"GET / HTTP/2.0\r\n\r\n", 400},
      {"G(T / HTTP/1.1\r\n\r\n", 400},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"GET /" + std::string(80, 'a') + " HTTP/1.1\r\n\r\n", 414},
      {"GET /" + std::string(80, 'a'), 414},
      {many, 431},
      {"GET / HTTP/1.1\r\nA: " + std::string(300, 'v') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nA: 1\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nName : v\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nA: x\x7fy\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    RequestReader rd = ReaderOver(c.head, 5, small);
    Request q;
    int status = 0;
    EXPECT_EQ(rd.ReadHead(q, status), RequestReader::Got::kRefused) << c.head;
    EXPECT_EQ(status, c.status) << c.head;
  }
  // The input ending before a head is whole is the end of the connection, not a refusal.
  for (const char* cut : {"", "\r\n", "GET / HTTP/1.1\r\nHost: x\r\n"}) {
    RequestReader rd = ReaderOver(cut, 3, small);
    Request q;
    int status = 0;
    EXPECT_EQ(rd.ReadHead(q, status), RequestReader::Got::kEnd) << cut;
  }
}

TEST(RequestReader, CapsAndChecksBodies) {
  // All rows are read with a cap of 10. Two chunks of 6 make 12 and pass it only together, while a
  // stated length of 10 with 4 bytes sent is within the cap but cut short. The last size is
  // hexadecimal for 2 to the power 60 and is reported as malformed, not as too large.
  const struct {
    std::string request;
    RequestReader::Body want;
  } cases[] = {
      {"POST / HTTP/1.1\r\nContent-Length: 11\r\n\r\n" + std::string(11, 'x'),
       RequestReader::Body::kTooLarge},
      {"POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n" + std::string(4, 'x'),
       RequestReader::Body::kBad},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n6\r\nabcdef\r\n6\r\nabcdef\r\n0\r\n\r\n",
       RequestReader::Body::kTooLarge},
      // Far past the cap the rest is not even read.
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nfffff\r\nabc",
       RequestReader::Body::kTooLarge},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       RequestReader::Body::kBad},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcd\r\n0\r\n\r\n",
       RequestReader::Body::kBad},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       RequestReader::Body::kBad},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n1000000000000000\r\n",
       RequestReader::Body::kBad},
  };
  for (const auto& c : cases) {
    RequestReader rd = ReaderOver(c.request, 4);
    Request q;
    int status = 0;
    ASSERT_EQ(rd.ReadHead(q, status), RequestReader::Got::kRequest) << c.request;
    EXPECT_EQ(rd.ReadBody(q, 10), c.want) << c.request;
    // Holds for the failing rows too: what was gathered before the refusal must stay within the
    // cap.
    EXPECT_LE(q.Body.size(), size_t{10});
  }
  // A body of several MiB, read past the buffer straight into the request, whole.
  std::string big(size_t{3} << 20, 'b');
  // Puts a varying letter at every 4099th byte, 'a' at 0 and 'r' at 4099. The odd spacing does not
  // line up with power-of-two buffers, so a block lost, doubled or shifted changes the comparison.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  // The first step needs many reads for the 3 MiB; the second is larger than the whole request, so
  // there each read is bounded only by the room the reader offers.
  for (const size_t step : {size_t{100} << 10, size_t{8} << 20}) {
    RequestReader rd = ReaderOver(
        "PUT / HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, step);
    Request q;
    int status = 0;
    ASSERT_EQ(rd.ReadHead(q, status), RequestReader::Got::kRequest);
    ASSERT_EQ(rd.ReadBody(q, size_t{4} << 20), RequestReader::Body::kOK);
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of text.
    EXPECT_TRUE(q.Body == big) << step;
  }
}

// --- the server, over loopback ---

// One request over a fresh connection; the whole answer as text.
std::string Exchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(fd);
    // The empty text also stands for \"nobody is listening\", which the check after Close relies
    // on.
    return "";
  }
  size_t off = 0;
  while (off < request.size()) {
    // Send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error return instead of a SIGPIPE that would end the test program.
    const ssize_t n = ::send(fd, request.data() + off, request.size() - off, MSG_NOSIGNAL);
    // Not a failure of the test: a server may refuse a large body and close early, and its answer
    // is still read below.
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string out;
  char buf[4096];
  // Reads until the peer closes, so requests should carry \"Connection: close\"; otherwise the
  // call lasts until the server gives up on the idle connection.
  while (true) {
    const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// A plain listener on a port the system chooses, standing in for another program.
struct Squatter {
  int fd = -1;
  int port = 0;
  Squatter() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed port in the address asks the system for a free one, which is read back with
    // getsockname below.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Squatter() { ::close(fd); }
};

TEST(Server, FallsBackAndAdmitsBeforeRouting) {
  Squatter taken;
  // Declared before the servers, and so destroyed after them, because the Serve function holds it
  // by reference while serving threads may still run.
  Router router;
  ASSERT_TRUE(router
                  .Handle("GET /hi", [](const Request&,
                                        Response& s) { s.SetBody(200, "text/plain", "hello"); })
                  .has_value());
  ASSERT_TRUE(router
                  .Handle("POST /echo",
                          [](const Request& q, Response& s) {
                            s.SetBody(200, "text/plain", std::to_string(q.Body.size()));
                          })
                  .has_value());
  ServerOptions opts;
  opts.MaxBodyBytes = 1024;
  // Looks only at the headers, since the body has not been read when it runs. Returning false
  // sends the answer as filled and skips the router.
  opts.Admit = [](const Request& q, Response& s) {
    if (q.HeaderValue("X-Refuse")) {
      s.SetBody(403, "text/plain", "refused");
      return false;
    }
    return true;
  };
  opts.Serve = [&router](Request& q, Response& s) { router.Serve(q, s); };
  opts.CommonHeaders = {{"X-Content-Type-Options", "nosniff"}};
  // The first port is already held, so binding has to move on to 0, where the system picks one.
  const int ports[] = {taken.port, 0};
  Result<std::unique_ptr<Server>> srv = Server::Listen("127.0.0.1", ports, opts);
  ASSERT_TRUE(srv.has_value()) << srv.error().Message();
  const int port = (*srv)->Port();
  EXPECT_NE(port, taken.port);
  EXPECT_GT(port, 0);

  const std::string ok = Exchange(port, "GET /hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(ok, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(ok, ::testing::HasSubstr("X-Content-Type-Options: nosniff"));
  EXPECT_THAT(ok, ::testing::EndsWith("hello"));
  const std::string head =
      Exchange(port, "HEAD /hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(head, ::testing::StartsWith("HTTP/1.1 200"));
  // Ending at the blank line proves that the server sent no body, though the handler set
  // \"hello\".
  EXPECT_THAT(head, ::testing::EndsWith("\r\n\r\n"));
  const std::string refused =
      Exchange(port, "GET /hi HTTP/1.1\r\nHost: x\r\nX-Refuse: 1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 403"));
  EXPECT_THAT(refused, ::testing::EndsWith("refused"));
  const std::string small = Exchange(
      port,
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nConnection: close\r\n\r\nabcde");
  EXPECT_THAT(small, ::testing::EndsWith("\r\n\r\n5"));
  const std::string big = Exchange(port,
                                   "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2048\r\n"
                                   "Connection: close\r\n\r\n" +
                                       std::string(2048, 'x'));
  EXPECT_THAT(big, ::testing::StartsWith("HTTP/1.1 413"));
  EXPECT_THAT(big, ::testing::HasSubstr("413 payload too large"));
  // The chunk size 258 in the requests below is hexadecimal for these 600 bytes. Two chunks make
  // 1200 and pass the cap of 1024 although no length was stated; one alone is accepted.
  const std::string chunk(600, 'y');
  const std::string chunked = Exchange(
      port,
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "258\r\n" +
          chunk + "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n");
  EXPECT_THAT(chunked, ::testing::StartsWith("HTTP/1.1 413"));
  const std::string chunkedSmall = Exchange(
      port,
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "258\r\n" +
          chunk + "\r\n0\r\n\r\n");
  EXPECT_THAT(chunkedSmall, ::testing::EndsWith("\r\n\r\n600"));
  const std::string trace =
      Exchange(port, "DELETE /hi HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(trace, ::testing::StartsWith("HTTP/1.1 405"));
  EXPECT_THAT(trace, ::testing::HasSubstr("Allow: GET, HEAD"));
  const std::string longPath = Exchange(
      port, "GET /" + std::string(8000, 'a') + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // A 404 shows that the 8000-byte path got through the default line limit to the router; a
  // refusal of its length would have been 414.
  EXPECT_THAT(longPath, ::testing::StartsWith("HTTP/1.1 404"));

  // Only one listener holds a port: a second server on it takes another.
  const int again[] = {port, 0};
  Result<std::unique_ptr<Server>> second = Server::Listen("127.0.0.1", again, opts);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE((*second)->Port(), port);
  (*second)->Close();
  (*srv)->Close();
  (*srv)->Close();
  // Closing the first server twice must do no harm, and afterwards the connect fails, so the text
  // is empty.
  EXPECT_EQ(Exchange(port, "GET /hi HTTP/1.1\r\nHost: x\r\n\r\n"), "");

  // With no fallback in the list, the held port makes the whole call fail.
  const int none[] = {taken.port};
  Result<std::unique_ptr<Server>> failed = Server::Listen("127.0.0.1", none, opts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "listen on 127.0.0.1: no port could be bound");
}

// A client connection left open between exchanges, reading with a time-out.
struct Client {
  int fd = -1;
  explicit Client(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~Client() { ::close(fd); }
  void Send(const std::string& text) const {
    EXPECT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
  }
  // Reads until the text holds until (or the peer closes, or a second passes).
  std::string ReadUntil(const std::string& until) const {
    std::string out;
    char buf[4096];
    // Searches everything read so far, so a text split over two reads is still found. The result
    // may hold more than the text waited for.
    while (out.find(until) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      // The second is counted for each wait, so a peer that keeps sending starts it anew.
      if (::poll(&p, 1, 1000) <= 0) break;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Whether the peer closed within a second, all sent bytes read.
  bool Closed() const {
    char buf[4096];
    while (true) {
      pollfd p{fd, POLLIN, 0};
      // Silence for a second means the connection is still open. Pending bytes are read and thrown
      // away, so call this only after the answer has been looked at.
      if (::poll(&p, 1, 1000) <= 0) return false;
      const ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return true;
    }
  }
};

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  // Moves on by one character after a match, so overlapping matches count as well.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(Server, KeepsConnectionsAndServesOthersMeanwhile) {
  Router router;
  ASSERT_TRUE(
      router
          .Handle("POST /echo", [](const Request& q,
                                   Response& s) { s.SetBody(200, "text/plain", "got " + q.Body); })
          .has_value());
  ServerOptions opts;
  opts.Serve = [&router](Request& q, Response& s) { router.Serve(q, s); };
  const int ports[] = {0};
  Result<std::unique_ptr<Server>> srv = Server::Listen("127.0.0.1", ports, opts);
  ASSERT_TRUE(srv.has_value());
  const int port = (*srv)->Port();

  // Pipelined requests on one connection are answered in order, and it stays open.
  const Client kept(port);
  // Both requests go out in one send, before any answer, so the server must keep the second while
  // it serves the first.
  kept.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\nb");
  const std::string two = kept.ReadUntil("got b");
  EXPECT_EQ(Count(two, "HTTP/1.1 200 OK\r\n"), 2u) << two;
  EXPECT_THAT(two, ::testing::HasSubstr("Connection: keep-alive\r\n"));
  EXPECT_LT(two.find("got a"), two.find("got b"));

  // While it idles, and while another client sits silent, other clients are served; a client
  // asking for "100 Continue" gets it before it sends the body.
  const Client silent(port);
  const Client other(port);
  other.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  // Compares the whole text, so nothing but the interim answer may arrive before the body is sent.
  EXPECT_EQ(other.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  other.Send("xyz");
  EXPECT_THAT(other.ReadUntil("got xyz"), ::testing::EndsWith("got xyz"));
  // One that would wait for leave to send a body past the cap is refused at once.
  const Client huge(port);
  // The stated length is far above the default cap of 64 MiB, so the refusal can come from the
  // head alone and no body is ever sent.
  huge.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n"
      "Expect: 100-continue\r\n\r\n");
  EXPECT_THAT(huge.ReadUntil("too large\n"), ::testing::StartsWith("HTTP/1.1 413"));
  EXPECT_TRUE(huge.Closed());

  // HTTP/1.0 without keep-alive is closed after its answer; so is a refused head, with the
  // server's refusal.
  const Client old(port);
  old.Send("POST /echo HTTP/1.0\r\nContent-Length: 1\r\n\r\nc");
  EXPECT_THAT(old.ReadUntil("got c"), ::testing::HasSubstr("Connection: close\r\n"));
  EXPECT_TRUE(old.Closed());
  const Client bad(port);
  // One header line of 71680 bytes without a colon. The answer is 431 and not 400, so the size
  // limit acts before the line's form is judged.
  bad.Send("GET / HTTP/1.1\r\nHost: x\r\n" + std::string(70 << 10, 'h') + "\r\n\r\n");
  const std::string refused = bad.ReadUntil("large\n");
  EXPECT_THAT(refused, ::testing::StartsWith("HTTP/1.1 431"));
  EXPECT_THAT(refused, ::testing::EndsWith("431 request header fields too large\n"));
  EXPECT_TRUE(bad.Closed());

  // Closing does not wait out the time-outs of idle connections.
  const auto t0 = std::chrono::steady_clock::now();
  (*srv)->Close();
  // Two seconds is well under the 5 s idle time-out, so a Close that waited for the silent clients
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_TRUE(kept.Closed());
}

}  // namespace
}  // namespace fen::http
