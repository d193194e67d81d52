#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/http/http.h"
#include "platform/text/text.h"

namespace fen::http {

struct Server::impl {
  httplib::Server svr;
  ServerOptions opts;
  std::thread thread;
  std::atomic<bool> done{false};
  std::atomic<bool> closed{false};
};

namespace {

Request FromLibrary(const httplib::Request& in, bool withBody) {
  Request r;
  r.Method = in.method;
  r.RawTarget = in.target;
  r.Headers.reserve(in.headers.size());
  for (const auto& [k, v] : in.headers) {
    // The library adds the peer's address as headers of its own; they are not the client's.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
      continue;
    }
    r.Headers.push_back({k, v});
  }
  if (withBody) r.Body = in.body;
  r.Prepare();
  return r;
}

void ToLibrary(Response& in, httplib::Response& out) {
  out.status = in.Status;
  bool typed = false;
  for (const Header& h : in.Headers) {
    typed = typed || EqualFoldASCII(h.Name, "Content-Type");
    out.set_header(h.Name, h.Value);
  }
  if (!typed) out.set_header("Content-Type", "text/plain; charset=utf-8");
  out.body = std::move(in.Body);
}

}  // namespace

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, std::span<const int> ports,
                                               ServerOptions opts) {
  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<impl>();
  s->host_ = host;
  impl& m = *s->impl_;
  m.opts = std::move(opts);
  httplib::Server& svr = m.svr;
  // Address reuse for a restart over connections still in TIME_WAIT, but no port sharing: a
  // port another listener holds stays its own.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    (void)setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  svr.set_payload_max_length(m.opts.MaxBodyBytes);
  // The library writes an answer's head and body apart: without this, a small body on a kept
  // connection waits for the ACK of the head, which the client delays (some 40 ms).
  svr.set_tcp_nodelay(true);
  httplib::Headers common;
  for (const Header& h : m.opts.CommonHeaders) common.emplace(h.Name, h.Value);
  svr.set_default_headers(common);
  const ServerOptions* o = &m.opts;
  svr.set_pre_routing_handler([o](const httplib::Request& in, httplib::Response& out) {
    if (!o->Admit) return httplib::Server::HandlerResponse::Unhandled;
    const Request r = FromLibrary(in, false);
    Response res;
    if (o->Admit(r, res)) return httplib::Server::HandlerResponse::Unhandled;
    ToLibrary(res, out);
    return httplib::Server::HandlerResponse::Handled;
  });
  svr.set_error_handler(
      httplib::Server::HandlerWithResponse([o](const httplib::Request&, httplib::Response& out) {
        if (!out.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        Response res;
        o->OnError(res, out.status, Sprintf("%d %s", out.status, ToLower(StatusText(out.status))));
        const int status = out.status;
        ToLibrary(res, out);
        out.status = status;
        return httplib::Server::HandlerResponse::Handled;
      }));
  auto serve = [o](const httplib::Request& in, httplib::Response& out) {
    Request r = FromLibrary(in, true);
    Response res;
    if (o->Serve) {
      o->Serve(r, res);
    } else {
      o->OnError(res, 404, "404 page not found");
    }
    ToLibrary(res, out);
  };
  // Bodies are read here, not by the library, so that a chunked body meets the same cap as
  // one with a length (the library checks only a stated length). Past the cap the rest of the
  // body is read and dropped, up to four times the cap, and the answer is 413.
  const size_t cap = m.opts.MaxBodyBytes;
  auto serveWithBody = [o, cap](const httplib::Request& in, httplib::Response& out,
                                const httplib::ContentReader& reader) {
    std::string body;
    size_t seen = 0;
    bool over = false;
    auto receive = [&](const char* data, size_t n) {
      seen += n;
      if (seen > cap) {
        over = true;
        body.clear();
        body.shrink_to_fit();
        return seen <= cap * 4;
      }
      body.append(data, n);
      return true;
    };
    bool read = false;
    if (in.is_multipart_form_data()) {
      // No route reads form parts: they are counted against the cap and dropped.
      read = reader([](const httplib::MultipartFormData&) { return true; },
                    [&](const char* data, size_t n) {
                      const bool more = receive(data, n);
                      body.clear();
                      return more;
                    });
    } else {
      read = reader(receive);
    }
    Response res;
    // The library refuses a stated length over the cap itself (413) before reading.
    if (over || (!read && out.status == 413)) {
      o->OnError(res, 413, "413 payload too large");
      res.SetHeader("Connection", "close");
    } else if (!read) {
      o->OnError(res, 400, "400 bad request");
      res.SetHeader("Connection", "close");
    } else {
      Request r = FromLibrary(in, false);
      r.Body = std::move(body);
      if (o->Serve) {
        o->Serve(r, res);
      } else {
        o->OnError(res, 404, "404 page not found");
      }
    }
    ToLibrary(res, out);
  };
  // Every method the library dispatches goes to the one entry; the router sorts them out.
  svr.Get(".*", serve);
  svr.Options(".*", serve);
  svr.Post(".*", httplib::Server::HandlerWithContentReader(serveWithBody));
  svr.Put(".*", httplib::Server::HandlerWithContentReader(serveWithBody));
  svr.Patch(".*", httplib::Server::HandlerWithContentReader(serveWithBody));
  svr.Delete(".*", httplib::Server::HandlerWithContentReader(serveWithBody));

  int bound = -1;
  for (int port : ports) {
    if (port == 0) {
      bound = svr.bind_to_any_port(host);
    } else if (svr.bind_to_port(host, port)) {
      bound = port;
    }
    if (bound > 0) break;
    bound = -1;
  }
  if (bound < 0) return Fail(Sprintf("listen on %s: no port could be bound", host));
  s->port_ = bound;
  m.thread = std::thread([&m] {
    (void)m.svr.listen_after_bind();
    m.done.store(true);
  });
  return s;
}

std::string Server::Addr() const { return host_ + ":" + Itoa(port_); }

void Server::Close() {
  if (impl_ == nullptr || impl_->closed.exchange(true) || !impl_->thread.joinable()) return;
  // stop() does nothing until the serving thread is running, so wait for that first.
  while (!impl_->done.load() && !impl_->svr.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->svr.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

Server::~Server() { Close(); }

}  // namespace fen::http
