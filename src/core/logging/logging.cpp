/*
 * Builds the process-wide logger from a list of targets: each target is turned into a sink, each
 * sink gets a text or JSON handler, and several handlers are joined behind a FanoutHandler. The
 * new default logger is installed only after the whole list has been handled, so an early error
 * return leaves the old one in place. The file sinks are shared between the handlers and the
 * returned Closer.
 */
#include "core/logging/logging.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "platform/files/files.h"
#include "platform/text/text.h"

namespace fen::logging {

namespace {

std::string TargetTypeName(const LogTarget& t) {
  if (std::holds_alternative<TargetStderr>(t)) return TargetStderr::kGoTypeName;
  if (std::holds_alternative<TargetFile>(t)) return TargetFile::kGoTypeName;
  return "<nil>";
}

// The bounds are tested in rising order, so each test needs just its upper limit: 3 fails the
// first and passes the second (INFO), while 4 goes on to WARNING.
const char* SeverityText(int level) {
  if (level < 0) return "DEBUG";
  if (level < 4) return "INFO";
  if (level < 8) return "WARNING";
  return "ERROR";
}

}  // namespace

log::Attr replaceLevelWithSeverity(std::span<const std::string> groups, const log::Attr& a) {
  // The kind test spares a caller's own top-level "level" attribute when it holds, say, a string;
  // the group test spares one nested in a group.
  if (groups.empty() && a.key == "level" && a.value.kind() == log::Value::Kind::kLevel) {
    return log::String("severity", SeverityText(log::LevelValue(a.value.level())));
  }
  return a;
}

bool FanoutHandler::Enabled(log::Level level) const {
  for (const auto& h : handlers) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

log::Level FanoutHandler::MinLevel() const {
  // With no handlers the result stays at INT_MAX, in keeping with Enabled, which is then false.
  int lowest = INT_MAX;
  for (const auto& h : handlers) lowest = std::min(lowest, log::LevelValue(h->MinLevel()));
  return log::MakeLevel(lowest);
}

Status FanoutHandler::Handle(const log::Record& record) {
  Error first;
  for (const auto& h : handlers) {
    // Enabled on the fan-out is true as soon as one handler wants the level, so each handler's own
    // minimum has to be checked again here.
    if (!h->Enabled(record.level)) continue;
    // Handlers take the record by const reference, so each sees it as logged.
    if (Status st = h->Handle(record); !st && !first) first = st.error();
  }
  if (first) return Fail(first);
  return Ok();
}

std::shared_ptr<log::Handler> FanoutHandler::WithAttrs(std::vector<log::Attr> attrs) {
  std::vector<std::shared_ptr<log::Handler>> out;
  out.reserve(handlers.size());
  // The attributes are passed on without a move because every handler in the loop needs them. The
  // derived handlers go into a new FanoutHandler, so the receiver's list is unchanged.
  for (const auto& h : handlers) out.push_back(h->WithAttrs(attrs));
  return std::make_shared<FanoutHandler>(std::move(out));
}

std::shared_ptr<log::Handler> FanoutHandler::WithGroup(std::string name) {
  std::vector<std::shared_ptr<log::Handler>> out;
  out.reserve(handlers.size());
  for (const auto& h : handlers) out.push_back(h->WithGroup(name));
  return std::make_shared<FanoutHandler>(std::move(out));
}

Result<Closer> ConfigureWithStderr(std::shared_ptr<log::Sink> stderr_sink, log::Level level,
                                   bool json, std::span<const LogTarget> targets) {
  // A span does not own its elements, so the default list is static and outlives the reassignment
  // below.
  static const LogTarget kStderrOnly[] = {TargetStderr{}};
  if (stderr_sink == nullptr) stderr_sink = log::FdSink(STDERR_FILENO);
  if (targets.empty()) targets = kStderrOnly;

  std::vector<std::shared_ptr<log::OwnedFdSink>> files;
  auto close_all = [&files] {
    for (auto& f : files) (void)f->Close();
  };
  std::vector<std::shared_ptr<log::Handler>> handlers;
  for (const LogTarget& target : targets) {
    std::shared_ptr<log::Sink> sink;
    if (const auto* file = std::get_if<TargetFile>(&target)) {
      // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the
      // descriptor out of programs started later by exec.
      int fd = ::open(file->Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) {
        // The message is built before close_all, since closing files may overwrite errno.
        Error cause = NewError(Sprintf("open %s: %s", file->Path, files::ErrnoText(errno)));
        close_all();
        return Fail(Errorf("opening log file %s: %w", file->Path, cause));
      }
      auto owned = std::make_shared<log::OwnedFdSink>(fd);
      // This second owner lets the cleanup and the Closer close the very sink that the handler
      // writes to.
      files.push_back(owned);
      sink = std::move(owned);
    } else if (std::holds_alternative<TargetStderr>(target)) {
      sink = stderr_sink;
    } else {
      close_all();
      return Fail(Errorf("nil or unknown log target %s", TargetTypeName(target)));
    }
    log::HandlerOptions options;
    options.level = level;
    if (json) {
      options.replace_attr = replaceLevelWithSeverity;
      handlers.push_back(log::NewJSONHandler(std::move(sink), std::move(options)));
    } else {
      handlers.push_back(log::NewTextHandler(std::move(sink), std::move(options)));
    }
  }

  std::shared_ptr<log::Handler> handler;
  // The list has at least one entry here, because empty targets were replaced above; a single
  // handler is used directly, without the fan-out.
  if (handlers.size() == 1) {
    handler = std::move(handlers.front());
  } else {
    handler = std::make_shared<FanoutHandler>(std::move(handlers));
  }
  log::SetDefault(std::make_shared<log::Logger>(std::move(handler)));
  return Closer([files = std::move(files)] {
    for (const auto& f : files) (void)f->Close();
  });
}

Result<Closer> Configure(log::Level level, bool json, std::span<const LogTarget> targets) {
  return ConfigureWithStderr(log::FdSink(STDERR_FILENO), level, json, targets);
}

}  // namespace fen::logging
