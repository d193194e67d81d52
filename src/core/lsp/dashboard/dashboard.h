// The validation dashboard: one finished run of an editor buffer, served on a loopback HTTP
// server as a JSON API and a page built into the program.
//
//   dashboard::Server srv;                                   // idle
//   if (Status st = srv.Start({}); !st) ...                  // listens on 127.0.0.1:8080, else any
//   port auto d = dashboard::RunBuffer({}, text, dir);            // compile, 50 turns, in a temp
//   dir if (d) srv.Swap(*d);                                     // the previous run's dir is
//   deleted srv.URL();                                               // "http://127.0.0.1:8080/"
//   srv.Close();                                             // stops; no directory is left
//
// Every request is checked before routing: a Host other than 127.0.0.1 or localhost, or an
// Origin other than http on one of those, is refused with 403. Answers carry
// "Content-Security-Policy: default-src 'self'" and "X-Content-Type-Options: nosniff".
//
// Threads: RunBuffer, Start, Swap, URL and Close run on the caller's thread (the language
// server's read loop); requests are served on the HTTP server's threads. A dashboard is held
// by shared ownership: a request that began before a Swap finishes against the dashboard it
// started with, which stays in memory after its directory is deleted. A held experiment never
// runs again, so any number of requests read it at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/compile/issue/issue.h"
#include "core/engine/model/config.h"
#include "core/experiment/experiment.h"
#include "platform/errors/errors.h"
#include "platform/http/http.h"
#include "platform/json/json.h"

namespace fen::dashboard {

inline constexpr int kBufferTurns = 50;
inline constexpr int64_t kBufferSeeds = 100;

// One run scenario, read-only once made.
struct Dashboard {
  std::shared_ptr<const model::Config> cfg;
  std::string yaml;  // the text exactly as compiled
  std::unique_ptr<experiment::Experiment> exp;
  issue::IssueList issues;  // every issue of the compile, in its order
  std::string root;         // the temporary directory; removed by the server, not here
};

// Compiles text against dir, refuses it unless it compiles without errors ("buffer did not
// compile clean: %d issue(s)", counting every issue), runs it for 50 turns with 100 seeds in a
// new directory "lsp-dashboard-XXXXXX" of the system's temporary directory, and returns the
// finished run. A failure removes the directory it made.
[[nodiscard]] Result<std::shared_ptr<Dashboard>> RunBuffer(std::stop_token ctx,
                                                           std::string_view text,
                                                           const std::string& dir);
// Runs exp for 50 turns and waits for the end: "run: %w" on a refusal, a cancelled wait or a
// failed run.
[[nodiscard]] Status runToCompletion(std::stop_token ctx, experiment::Experiment& exp);

// The route table of one dashboard: the JSON API and the page's files. Fatal when the page's
// files are missing from the program.
std::shared_ptr<const http::Router> Handler(std::shared_ptr<const Dashboard> d);

// The refusal of a request that does not come from this dashboard's own address: the error
// text for a foreign Host or Origin, nullopt for a request that may proceed.
std::optional<std::string> refuseCaller(const http::Request& req);

// Encodes the value, then answers with status, "application/json" and the text plus a line
// feed; a value the encoder refuses (a NaN or infinite float) answers 500 {"error": TEXT}.
void writeJSON(http::Response& res, int status, const std::function<void(json::Writer&)>& fill);

// The dashboard's JSON error writer: {"error": text} and a line feed.
void writeError(http::Response& res, int status, std::string_view text);

class Server {
 public:
  // ports: the ports tried in order on 127.0.0.1 (0: one the system chooses).
  explicit Server(std::vector<int> ports = {8080, 0}) : ports_(std::move(ports)) {}
  ~Server() { Close(); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens, once; "no free loopback port for the validation dashboard" when no port binds.
  [[nodiscard]] Status Start(std::stop_token ctx);
  // "http://" + host:port + "/", or empty before Start.
  std::string URL() const;
  // Installs d and deletes the previous dashboard's directory (errors ignored).
  void Swap(std::shared_ptr<Dashboard> d);
  // Stops serving and deletes the current dashboard's directory. Idempotent.
  void Close();
  // The entry of every admitted request: the current route table, or 503 without one.
  void ServeHTTP(http::Request& req, http::Response& res) const;

 private:
  std::vector<int> ports_;
  mutable std::mutex mu_;
  std::unique_ptr<http::Server> srv_;            // guarded by mu_
  std::string url_;                              // guarded by mu_
  std::shared_ptr<const Dashboard> cur_;         // guarded by mu_
  std::shared_ptr<const http::Router> handler_;  // guarded by mu_
};

// The page's files, built into the program: "ui/index.html", "ui/app.js", "ui/style.css",
// "ui/favicon.svg".
const http::FileTree& EmbeddedFiles();

}  // namespace fen::dashboard
