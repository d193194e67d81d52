/*
 * Runs the program under test as a child process and gathers its output, exit status and peak
 * memory into one result. Three pipes become the child's standard streams; the parent closes its
 * copies of the child's ends, then serves the pipes from one poll loop, so neither output has to
 * wait for the other to end. The loop stops when both outputs are closed or the deadline passes,
 * and the child is reaped after it. A failed setup comes back as a result whose error text says
 * why.
 */
#include "run_fen.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace fen::acceptance {

std::string FenPath() { return FEN_BINARY; }

namespace {

// A value of -1 means not open, which the poll loop relies on to skip a finished stream.
struct Pipe {
  int read = -1;
  int write = -1;
};

Pipe MakePipe() {
  int fds[2];
  // Close-on-exec keeps the original descriptors out of the child; otherwise it would hold a
  // writer to its own input and wait forever for its end. The dup2 copies do not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  return {fds[0], fds[1]};
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

FenRun Failed(const std::string& why) {
  FenRun r;
  r.err = "run_fen: " + why + ": " + std::strerror(errno);
  return r;
}

}  // namespace

FenRun RunFen(const std::vector<std::string>& args, const FenOptions& options) {
  ::signal(SIGPIPE, SIG_IGN);  // a program that exits early must not kill the test
  Pipe in = MakePipe(), out = MakePipe(), err = MakePipe();
  if (in.read < 0 || out.read < 0 || err.read < 0) return Failed("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.read, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  if (!options.workdir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workdir.c_str());
  }

  const std::string program = FenPath();
  std::vector<std::string> argv_text;
  argv_text.reserve(args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken once argv_text is complete, because growing it could move the strings.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The environment: the test's own, each given entry replacing one of the same name.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const std::string& set : options.env) {
      const size_t eq = set.find('=');
      // The comparison includes the equals sign: "A=1" replaces "A=0" but leaves "AB=2".
      if (eq != std::string::npos && entry.compare(0, eq + 1, set, 0, eq + 1) == 0) {
        replaced = true;
      }
    }
    if (!replaced) env_text.push_back(entry);
  }
  env_text.insert(env_text.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, the outputs would never report their end.
  CloseFd(in.read);
  CloseFd(out.write);
  CloseFd(err.write);
  if (rc != 0) {
    errno = rc;
    CloseFd(in.write);
    CloseFd(out.read);
    CloseFd(err.read);
    return Failed("spawn " + program);
  }

  FenRun result;
  size_t written = 0;
  // With no input to send, the child sees end of file at once.
  if (options.stdin_text.empty()) CloseFd(in.write);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  char buf[65536];
  while (out.read >= 0 || err.read >= 0) {
    // Recomputed each round, so steady output cannot extend the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) {
      result.timed_out = true;
      ::kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      if (fd >= 0) fds[n++] = pollfd{fd, events, 0};
    };
    add(out.read, POLLIN);
    add(err.read, POLLIN);
    add(in.write, POLLOUT);
    int ready = ::poll(fds, n, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.write) {
        ssize_t w = ::write(in.write, options.stdin_text.data() + written,
                            options.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write, as when the child has closed its input, ends the input but not the run.
        if (w < 0 || written == options.stdin_text.size()) CloseFd(in.write);
        continue;
      }
      // A reference, so that closing also clears the field the loop tests.
      int& fd = fds[i].fd == out.read ? out.read : err.read;
      std::string& sink = fds[i].fd == out.read ? result.out : result.err;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        CloseFd(fd);
      }
    }
  }
  CloseFd(in.write);
  CloseFd(out.read);
  CloseFd(err.read);

  int status = 0;
  struct rusage usage {};
  // wait4 also gives the resource usage of this one child.
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  result.peak_rss_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The shell's convention: a child killed at the deadline by SIGKILL (9) gives 137.
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace fen::acceptance
