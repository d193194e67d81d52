/*
 * Turns an editor buffer into a finished run and keeps the current one on a loopback HTTP server.
 * RunBuffer compiles the text, runs it in a fresh temporary directory and returns a Dashboard;
 * Swap installs it with a route table of its own, and ServeHTTP passes requests to that table. The
 * directory belongs to whoever holds the Dashboard until Swap takes it, after which the server
 * deletes it on the next Swap or on Close.
 */
#include "core/lsp/dashboard/dashboard.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/engine/compile/compile.h"
#include "core/engine/compile/load/loadconfig.h"
#include "platform/files/files.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::dashboard {

namespace {

void RemoveTree(const std::string& root) {
  if (root.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);  // failures are ignored
}

// A new directory "lsp-dashboard-XXXXXX" in the system's temporary directory.
Result<std::string> MakeTempDir() {
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / "lsp-dashboard-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so on success tmpl holds the real directory name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    // errno is saved before the formatting calls, which could change it.
    const int err = errno;
    return Fail(Sprintf("mkdir %s: %s", tmpl, files::ErrnoText(err)));
  }
  return tmpl;
}

}  // namespace

Status runToCompletion(std::stop_token ctx, experiment::Experiment& exp) {
  // Run only starts the turns, so its success says nothing about the outcome. Err is read after
  // Wait, once the run has ended.
  if (Status st = exp.Run(ctx, kBufferTurns); !st) return Fail(Errorf("run: %w", st.error()));
  if (Status st = exp.Wait(ctx); !st) return Fail(Errorf("run: %w", st.error()));
  if (Error err = exp.Err()) return Fail(Errorf("run: %w", err));
  return Ok();
}

Result<std::shared_ptr<Dashboard>> RunBuffer(std::stop_token ctx, std::string_view text,
                                             const std::string& dir) {
  compile::CompileResult r =
      compile::Compile(load::BytesSource{load::NewSourceBuffer(std::string(text), dir)});
  // Warnings alone do not stop the run, though they are counted in the message when an error does.
  if (r.Config == nullptr || issue::HasErrors(r.Issues)) {
    return Fail(Sprintf("buffer did not compile clean: %d issue(s)", r.Issues.size()));
  }
  Result<std::string> root = MakeTempDir();
  if (!root) return Fail(Errorf("temp dir: %w", root.error()));

  experiment::ExperimentOptions opts;
  opts.Config = r.Config;
  opts.SeedCount = kBufferSeeds;
  opts.ConfigDir = dir;
  opts.NoSeedFiles = false;
  opts.Root = *root;
  opts.ScenarioID = "buffer";
  opts.ExperimentID = "buffer";
  opts.ScenarioName = r.Config->Name;
  opts.Flush = false;
  opts.EventLog = false;
  opts.DecisionLog = false;
  opts.CreatedAt = timeutil::Now();
  Result<std::unique_ptr<experiment::Experiment>> exp = experiment::Experiment::New(opts);
  if (!exp) {
    RemoveTree(*root);
    return Fail(Errorf("new experiment: %w", exp.error()));
  }
  if (Status st = runToCompletion(ctx, **exp); !st) {
    exp->reset();  // the run's thread has ended before the directory goes
    RemoveTree(*root);
    return Fail(st.error());
  }
  auto d = std::make_shared<Dashboard>();
  d->cfg = r.Config;
  d->yaml = std::string(text);
  d->exp = std::move(*exp);
  d->issues = std::move(r.Issues);
  d->root = std::move(*root);
  return d;
}

// --- the server ---

Status Server::Start(std::stop_token) {
  std::lock_guard<std::mutex> lock(mu_);
  // A set url_ marks a listening server, so a second Start changes nothing. A failed Start leaves
  // it empty and can be tried again.
  if (!url_.empty()) return Ok();
  http::ServerOptions opts;
  opts.Admit = [](const http::Request& req, http::Response& res) {
    if (std::optional<std::string> why = refuseCaller(req)) {
      writeError(res, 403, *why);
      return false;
    }
    return true;
  };
  opts.Serve = [this](http::Request& req, http::Response& res) { ServeHTTP(req, res); };
  opts.OnError = writeError;
  opts.CommonHeaders = {{"Content-Security-Policy", "default-src 'self'"},
                        {"X-Content-Type-Options", "nosniff"}};
  Result<std::unique_ptr<http::Server>> srv = http::Server::Listen("127.0.0.1", ports_, opts);
  if (!srv) return Fail("no free loopback port for the validation dashboard");
  srv_ = std::move(*srv);
  // The address is asked of the server because port 0 lets the system choose the real one.
  url_ = "http://" + srv_->Addr() + "/";
  return Ok();
}

std::string Server::URL() const {
  std::lock_guard<std::mutex> lock(mu_);
  return url_;
}

void Server::Swap(std::shared_ptr<Dashboard> d) {
  std::shared_ptr<const Dashboard> prev;
  {
    std::lock_guard<std::mutex> lock(mu_);
    prev = std::move(cur_);
    cur_ = std::move(d);
    handler_ = cur_ != nullptr ? Handler(cur_) : nullptr;
  }
  // Deleting the tree happens outside the lock, so requests do not wait for the file system.
  if (prev != nullptr) RemoveTree(prev->root);
}

void Server::Close() {
  std::unique_ptr<http::Server> srv;
  std::shared_ptr<const Dashboard> cur;
  {
    std::lock_guard<std::mutex> lock(mu_);
    srv = std::move(srv_);
    cur = std::move(cur_);
    url_.clear();
    handler_.reset();
  }
  // Serving threads take mu_ in ServeHTTP, so the server is closed without holding it; a close
  // that waited for them under the lock would never return. The directory goes last, and a second
  // Close finds both pointers null.
  if (srv != nullptr) srv->Close();
  if (cur != nullptr) RemoveTree(cur->root);
}

void Server::ServeHTTP(http::Request& req, http::Response& res) const {
  std::shared_ptr<const http::Router> h;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copying the pointer keeps this table and its dashboard alive while the request is served
    // without the lock.
    h = handler_;
  }
  if (h == nullptr) {
    res.SetBody(503, "text/plain; charset=utf-8", "validation dashboard has no scenario yet\n");
    return;
  }
  h->Serve(req, res);
}

}  // namespace fen::dashboard
