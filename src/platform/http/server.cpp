// The loopback server: threads take turns waiting in accept() on the one listening socket, and
// the thread that accepts a connection serves it itself. It keeps the turn while it can go on
// without waiting (the request already read, the handler run, the answer written in one go
// with head and body together), and gives the turn to an idle thread only before it would
// wait on its connection: for the rest of a request, for a slow reader, or for the next
// request on a kept connection. So a request wakes one thread, mostly the same one, and no
// connection is handed from thread to thread. Connections are accepted once their first bytes
// have come, so one that is opened and left silent holds no thread.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/http/http.h"
#include "platform/http/wire.h"
#include "platform/text/text.h"

namespace fen::http {

namespace {

constexpr int kThreads = 16;           // connections served at once; more wait to be accepted
constexpr int kTimeoutMs = 5000;       // each wait to read or write, and an idle kept connection
constexpr int kMaxKeptRequests = 100;  // requests on one connection before it is closed
constexpr int kBacklog = 64;

// Gives up the accept turn (see the top of the file) before a wait; does nothing when the turn
// was given up already.
using Release = std::function<void()>;

// Reads what the socket holds, waiting at most kTimeoutMs for something to arrive.
ptrdiff_t readSome(int fd, char* buf, size_t n, const Release& release) {
  while (true) {
    const ssize_t got = ::recv(fd, buf, n, MSG_DONTWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    release();
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, kTimeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return -1;
  }
}

// Writes head then body (both may be empty) whole, waiting at most kTimeoutMs each time the
// socket cannot take more. False when the peer is gone or too slow.
bool writeAll(int fd, std::string_view head, std::string_view body, const Release& release) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  int first = 0;
  while (first < 2) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr m{};
    m.msg_iov = iov + first;
    m.msg_iovlen = static_cast<size_t>(2 - first);
    const ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      release();
      pollfd p{fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, kTimeoutMs);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      continue;
    }
    auto left = static_cast<size_t>(n);
    while (first < 2 && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      iov[first].iov_len = 0;
      ++first;
    }
    if (first < 2) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// Closes after a refusal whose request may not have been read to its end: the answer's end is
// signalled first and what the client still sends is read and dropped for a while, so that
// unread bytes do not reset the connection before the client has read the answer.
void lingerAndClose(int fd, const Release& release) {
  release();
  (void)::shutdown(fd, SHUT_WR);
  char buf[16 << 10];
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  size_t dropped = 0;
  while (dropped < (size_t{1} << 20) && std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

bool bodyless(int status) {
  return status == 204 || status == 304 || (status >= 100 && status < 200);
}

// The answer's head: the status line, the common headers the answer does not set itself, the
// answer's headers, a content type when it has none, the length and the connection's fate.
std::string headFor(const Response& res, const std::vector<Header>& common, bool close) {
  std::string h;
  h.reserve(256);
  h += "HTTP/1.1 ";
  h += Itoa(res.Status);
  h += ' ';
  h += StatusText(res.Status);
  h += "\r\n";
  auto add = [&h](std::string_view name, std::string_view value) {
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  };
  for (const Header& c : common) {
    if (!res.HeaderValue(c.Name)) add(c.Name, c.Value);
  }
  bool typed = false;
  for (const Header& x : res.Headers) {
    // The framing is the server's own.
    if (EqualFoldASCII(x.Name, "Content-Length") || EqualFoldASCII(x.Name, "Connection") ||
        EqualFoldASCII(x.Name, "Transfer-Encoding") || EqualFoldASCII(x.Name, "Keep-Alive")) {
      continue;
    }
    typed = typed || EqualFoldASCII(x.Name, "Content-Type");
    add(x.Name, x.Value);
  }
  if (!typed) add("Content-Type", "text/plain; charset=utf-8");
  if (!bodyless(res.Status)) add("Content-Length", Itoa(static_cast<int64_t>(res.Body.size())));
  if (close) {
    add("Connection", "close");
  } else {
    add("Connection", "keep-alive");
    add("Keep-Alive", "timeout=5");
  }
  h += "\r\n";
  return h;
}

}  // namespace

struct Server::impl {
  ServerOptions opts;
  int listenFd = -1;
  std::vector<std::thread> threads;
  std::mutex mu;
  std::condition_variable turnFree;  // signalled when leading turns false or closing true
  bool closing = false;              // guarded by mu
  bool leading = false;              // a thread holds the accept turn; guarded by mu
  std::unordered_set<int> open;      // connections being served; guarded by mu

  void acceptLoop();
  void serve(int fd, const Release& release);
};

void Server::impl::acceptLoop() {
  std::unique_lock<std::mutex> lock(mu);
  while (true) {
    turnFree.wait(lock, [this] { return closing || !leading; });
    if (closing) return;
    leading = true;
    bool held = true;  // this thread holds the turn
    while (held) {
      lock.unlock();
      const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      const int err = errno;
      lock.lock();
      if (closing) {
        if (fd >= 0) ::close(fd);
        leading = false;
        return;
      }
      if (fd < 0) {
        // Out of descriptors or memory, or another lasting failure: the connections wait in
        // the backlog a little while others close, rather than this loop spinning.
        if (err != EINTR && err != ECONNABORTED && err != EAGAIN) {
          lock.unlock();
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          lock.lock();
        }
        continue;
      }
      open.insert(fd);
      lock.unlock();
      serve(fd, [this, &held] {
        if (!held) return;
        std::lock_guard<std::mutex> g(mu);
        held = false;
        leading = false;
        turnFree.notify_one();
      });
      lock.lock();
      open.erase(fd);
      ::close(fd);
    }
  }
}

void Server::impl::serve(int fd, const Release& release) {
  // Spares an answer's last, partial segment the wait for the ACK of those before it, which a
  // client may delay (some 40 ms).
  int yes = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof(yes));
  RequestReader rd([fd, &release](char* buf, size_t n) { return readSome(fd, buf, n, release); },
                   ReadLimits{});
  for (int served = 1;; ++served) {
    Request req;
    int refusal = 0;
    const RequestReader::Got got = rd.ReadHead(req, refusal);
    if (got == RequestReader::Got::kEnd) return;
    Response res;
    bool close = rd.WantsClose() || served == kMaxKeptRequests;
    bool unread = false;  // bytes of this request may be left unread
    auto refuse = [&](int status) {
      opts.OnError(res, status, Sprintf("%d %s", status, ToLower(StatusText(status))));
      close = true;
      unread = true;
    };
    if (got == RequestReader::Got::kRefused) {
      refuse(refusal);
    } else if (opts.Admit && !opts.Admit(req, res)) {
      // Refused before its body was read: the body is not read at all.
      if (rd.HasBody()) {
        close = true;
        unread = true;
      }
    } else {
      bool ok = true;
      if (rd.HasBody() && rd.ExpectsContinue() && rd.StatedLength() > opts.MaxBodyBytes) {
        // A client that waits for leave to send a body too large is refused at once.
        refuse(413);
        ok = false;
      } else if (rd.HasBody()) {
        if (rd.ExpectsContinue() && !writeAll(fd, "HTTP/1.1 100 Continue\r\n\r\n", {}, release)) {
          return;
        }
        switch (rd.ReadBody(req, opts.MaxBodyBytes)) {
          case RequestReader::Body::kOK:
            break;
          case RequestReader::Body::kTooLarge:
            refuse(413);
            ok = false;
            break;
          case RequestReader::Body::kBad:
            refuse(400);
            ok = false;
            break;
        }
      }
      if (ok) {
        if (opts.Serve) {
          opts.Serve(req, res);
        } else {
          opts.OnError(res, 404, "404 page not found");
        }
      }
    }
    if (const std::optional<std::string_view> c = res.HeaderValue("Connection")) {
      close = close || EqualFoldASCII(*c, "close");
    }
    // Pipelined requests behind one that closes the connection are left unanswered.
    unread = unread || (close && rd.Buffered() > 0);
    const std::string head = headFor(res, opts.CommonHeaders, close);
    const bool withBody = req.Method != "HEAD" && !bodyless(res.Status);
    if (!writeAll(fd, head, withBody ? std::string_view(res.Body) : std::string_view(), release)) {
      return;
    }
    if (close) {
      if (unread) {
        lingerAndClose(fd, release);
      } else {
        (void)::shutdown(fd, SHUT_WR);
      }
      return;
    }
  }
}

Result<std::unique_ptr<Server>> Server::Listen(const std::string& host, std::span<const int> ports,
                                               ServerOptions opts) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
    return Fail(Sprintf("listen on %s: no port could be bound", host));
  }
  sockaddr_storage addr{};
  const socklen_t addrLen = found->ai_addrlen;
  std::memcpy(&addr, found->ai_addr, addrLen);
  const int family = found->ai_family;
  ::freeaddrinfo(found);

  int fd = -1;
  int bound = -1;
  for (const int port : ports) {
    if (port < 0 || port > 65535) continue;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    // Address reuse for a restart over connections still in TIME_WAIT, but no port sharing: a
    // port another listener holds stays its own.
    int yes = 1;
    (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    // Accepted once the request's first bytes are in: a silent connection holds no thread.
    int wait = kTimeoutMs / 1000;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &wait, sizeof(wait));
    if (family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(port));
    } else {
      reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(port));
    }
    sockaddr_storage got{};
    socklen_t gotLen = sizeof(got);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), addrLen) == 0 &&
        ::listen(fd, kBacklog) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &gotLen) == 0) {
      bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&got)->sin_port
                                      : reinterpret_cast<sockaddr_in6*>(&got)->sin6_port);
      break;
    }
    ::close(fd);
    fd = -1;
  }
  if (bound <= 0) {
    if (fd >= 0) ::close(fd);
    return Fail(Sprintf("listen on %s: no port could be bound", host));
  }

  std::unique_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<impl>();
  s->host_ = host;
  s->port_ = bound;
  impl& m = *s->impl_;
  m.opts = std::move(opts);
  if (!m.opts.OnError) m.opts.OnError = PlainError;
  m.listenFd = fd;
  m.threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) m.threads.emplace_back([&m] { m.acceptLoop(); });
  return s;
}

std::string Server::Addr() const { return host_ + ":" + Itoa(port_); }

void Server::Close() {
  if (impl_ == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->closing) return;
    impl_->closing = true;
    // Shutting a socket down wakes its waiting thread: accept() fails, reads see the end.
    (void)::shutdown(impl_->listenFd, SHUT_RDWR);
    for (const int fd : impl_->open) (void)::shutdown(fd, SHUT_RDWR);
  }
  impl_->turnFree.notify_all();
  for (std::thread& t : impl_->threads) t.join();
  ::close(impl_->listenFd);
}

Server::~Server() { Close(); }

}  // namespace fen::http
