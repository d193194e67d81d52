/*
 * Finds a program on the search path and runs it as a child, gathering its output and the way it
 * ended. Run goes through fixed stages: refuse bad input, create a pipe, spawn, read until the
 * pipe closes, then reap the child and translate its status. Reading comes before reaping because
 * a child that fills the pipe blocks until someone drains it. Both waiting stages look for a stop
 * request at short intervals.
 */
#include "platform/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/text/text.h"

extern char** environ;

namespace fen::process {

namespace {

// The system calls take C strings, which end at the first NUL, so "a\0b" would silently reach the
// program as "a".
bool HoldsNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // The regular-file test matters because directories usually carry the execute permission as
  // well.
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// How often a running program is checked for a stop request.
constexpr int kPollMillis = 20;

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty() || HoldsNul(name) || name.find('/') != std::string_view::npos) return "";
  const char* env = std::getenv("PATH");
  if (env == nullptr) return "";
  std::string_view rest(env);
  while (true) {
    // With no colon left, substr(0, npos) takes the whole remainder, so the last entry is still
    // tried before the loop ends.
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (IsExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

std::string Completed::Describe() const {
  if (exit_code >= 0) return Sprintf("exit status %d", exit_code);
  if (signal == SIGKILL) return "signal: killed";
  const char* name = ::strsignal(signal);
  return Sprintf("signal: %s", name != nullptr ? name : "unknown");
}

Result<Completed> Run(const std::string& path, const std::vector<std::string>& args,
                      std::stop_token stop) {
  if (HoldsNul(path)) return Fail("process: argument holds a NUL byte");
  for (const auto& a : args) {
    if (HoldsNul(a)) return Fail("process: argument holds a NUL byte");
  }
  // Nothing is spawned here, but the signal is filled in so that Describe gives "signal: killed",
  // as for a program stopped midway.
  if (stop.stop_requested()) {
    Completed c;
    c.stopped = true;
    c.signal = SIGKILL;
    return c;
  }
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copies that dup2 puts on
  // descriptors 1 and 2 lose the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    return Fail(Sprintf("process: starting %s: %s", path, std::strerror(errno)));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own, so that a stop kills whatever the program started too.
  posix_spawnattr_setpgroup(&attr, 0);
  // A child inherits the caller's blocked signals, so an empty mask is set. The group and the mask
  // take effect only through the flags below.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // Two extra slots hold the program name and the closing null. The pointers borrow from path and
  // args, which outlive the spawn call.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  // The parent must also close its own write end, or the read loop would never see the end of the
  // output.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawn returns its error number, so rc is used and not errno.
    return Fail(Sprintf("process: starting %s: %s", path, std::strerror(rc)));
  }

  Completed c;
  bool killed = false;
  // The negative pid addresses the whole group. This runs only before the child is reaped, while
  // its pid cannot be reused.
  auto kill_if_asked = [&] {
    if (!killed && stop.stop_requested()) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
  };
  char buf[65536];
  for (;;) {
    kill_if_asked();
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, kPollMillis);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    // Zero means every write end is closed, including those inherited by processes the program
    // started.
    if (got == 0) break;
    c.output.append(buf, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  int status = 0;
  for (;;) {
    // A program may close its output and keep running, so this wait does not block and a stop
    // still gets through.
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    kill_if_asked();
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
  }
  if (WIFEXITED(status)) {
    c.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    c.signal = WTERMSIG(status);
  }
  c.stopped = killed;
  return c;
}

}  // namespace fen::process
