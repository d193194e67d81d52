// A small HTTP layer: request targets read into decoded segments and query pairs, a router of
// method-and-path patterns, a static file server over a tree built into the program, and a
// loopback HTTP/1.1 server (requests read by wire.h's RequestReader).
//
//   http::Router r(http::PlainError);
//   (void)r.Handle("GET /items/{id}", [](const http::Request& q, http::Response& s) {
//     s.SetBody(200, "text/plain", std::string(q.PathValue("id")));
//   });
//   auto srv = http::Server::Listen("127.0.0.1", {8080, 0}, opts);   // first port that binds
//
// Patterns are "[METHOD ]PATH". A PATH segment "{name}" matches one non-empty segment, and a
// PATH ending in "/" matches every path below it. A GET pattern also serves HEAD. When several
// patterns match, the most specific wins (the one whose matches are a subset of the others');
// two patterns that overlap with neither more specific are refused when the second is added.
// A path that matches patterns of other methods only answers 405 with an Allow header.
// Paths holding a "." or ".." segment never reach a handler (404).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"

namespace fen::http {

struct Header {
  std::string Name;
  std::string Value;
};

// A request target read apart: the path split at "/" and each segment percent-decoded (so an
// escaped "/" stays inside its segment), the query split at "&" into decoded pairs ("+" is a
// blank; a pair with a bad escape is dropped).
struct Target {
  std::string Path;                   // decoded as a whole, for display and prefix tests
  std::vector<std::string> Segments;  // the decoded segments after the first "/"; "/" is {""}
  std::vector<std::pair<std::string, std::string>> Query;
};
// Fails for a target that is not a path from "/" ("invalid request target") or a path with a
// bad percent escape ("invalid URL escape %q"). Allocates only the result.
[[nodiscard]] Result<Target> ParseTarget(std::string_view target);

// Percent-decodes text; "+" reads as a blank when plusIsBlank. nullopt for a bad escape.
std::optional<std::string> Unescape(std::string_view text, bool plusIsBlank);

struct Request {
  std::string Method;
  std::string RawTarget;  // as sent
  std::vector<Header> Headers;
  std::string Body;
  // Set by ParseTarget through Prepare; the router refuses a request whose target is bad.
  Target URL;
  bool TargetOK = false;
  // Filled by the router: the wildcard values of the matched pattern.
  std::vector<std::pair<std::string, std::string>> Values;

  // Parses RawTarget into URL.
  void Prepare();
  // The first header of that name, compared without letter case.
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
  // A wildcard's value, or the empty text.
  std::string_view PathValue(std::string_view name) const;
  // The first value of a query key, or the empty text.
  std::string_view QueryValue(std::string_view key) const;
};

struct Response {
  int Status = 200;
  std::vector<Header> Headers;
  std::string Body;

  // Replaces a header of the same name (letter case ignored) or adds it.
  void SetHeader(std::string_view name, std::string_view value);
  std::optional<std::string_view> HeaderValue(std::string_view name) const;
  void SetBody(int status, std::string_view contentType, std::string body);
};

using Handler = std::function<void(const Request&, Response&)>;
// Writes a refusal of the router or the file server (404, 405, 400, 413, ...).
using ErrorWriter = std::function<void(Response&, int status, std::string_view text)>;
// text/plain: the text and a line feed.
void PlainError(Response& res, int status, std::string_view text);

class Router {
 public:
  explicit Router(ErrorWriter onError = PlainError);

  // Adds a pattern. Fails for a malformed pattern, a repeated one, or one that conflicts with
  // a pattern already added (they overlap and neither is more specific).
  [[nodiscard]] Status Handle(std::string_view pattern, Handler h);
  // Routes one request (Prepare must have run); fills req.Values for the handler.
  void Serve(Request& req, Response& res) const;
  const ErrorWriter& OnError() const { return onError_; }

  struct segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct pattern {
    std::string source;
    std::string method;  // empty: any method
    std::vector<segment> segs;
    bool subtree = false;  // the PATH ended in "/": one or more further segments
    Handler handler;
  };

 private:
  ErrorWriter onError_;
  std::vector<pattern> patterns_;
};

// Whether a and b are equal with ASCII letter case ignored (header names).
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The statuses' reason phrases ("Not Found"); "Unknown" for others.
std::string_view StatusText(int status);

// --- static files ---

struct File {
  std::string_view Name;  // relative, "/"-separated: "ui/index.html"
  std::string_view Data;
};

// A read-only tree of files. The data lives as long as the program (built-in arrays).
class FileTree {
 public:
  explicit FileTree(std::vector<File> files) : files_(std::move(files)) {}
  // The files under dir, with dir and its "/" taken off their names; fails when none is.
  [[nodiscard]] Result<FileTree> Sub(std::string_view dir) const;
  const File* Find(std::string_view name) const;
  std::span<const File> Files() const { return files_; }

 private:
  std::vector<File> files_;
};

// The content type of a file name by its extension (text types in UTF-8).
std::string_view ContentTypeFor(std::string_view name);

// Serves tree: the request path, with stripPrefix removed (a path that does not begin with it
// answers 404) or else its leading "/", names a file; an empty name or one ending in "/" means
// its "index.html". Names with "." or ".." segments, and names not in the tree, answer 404.
Handler FileServer(std::shared_ptr<const FileTree> tree, std::string stripPrefix,
                   ErrorWriter onError = PlainError);

// --- the server ---

struct ServerOptions {
  size_t MaxBodyBytes = size_t{64} << 20;  // larger bodies answer 413
  // Runs on every request before routing, the body not yet read; false means res is the
  // answer as filled and nothing else runs.
  std::function<bool(const Request&, Response&)> Admit;
  std::function<void(Request&, Response&)> Serve;
  ErrorWriter OnError = PlainError;   // the server's own refusals (400, 413, 414, 431, 501)
  std::vector<Header> CommonHeaders;  // added to every answer
};

// A TCP listener on one host and its serving threads, each of which accepts a connection and
// serves it itself (16 connections at once; more wait to be accepted). Sockets are bound
// without port sharing, so a port another listener holds is not taken. Each wait to read or
// write, and an idle kept-alive connection, times out after 5 s; a connection serves at most
// 100 requests. Request heads are capped as ReadLimits says (414, 431), bodies at
// MaxBodyBytes (413), by their stated length or their chunks.
class Server {
 public:
  // Binds host on the first of ports that can be bound (0: a port the system chooses) and
  // starts serving on threads of its own. Fails with "listen on %s: no port could be bound".
  [[nodiscard]] static Result<std::unique_ptr<Server>> Listen(const std::string& host,
                                                              std::span<const int> ports,
                                                              ServerOptions opts);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // host:port, such as "127.0.0.1:8080".
  std::string Addr() const;
  int Port() const { return port_; }
  // Stops listening, closes the connections, waits for the serving threads. Idempotent.
  void Close();

 private:
  struct impl;
  Server() = default;
  std::unique_ptr<impl> impl_;
  std::string host_;
  int port_ = 0;
};

}  // namespace fen::http
