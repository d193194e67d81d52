// Set-up of the process-wide logger: its minimum level, text or JSON records, and the places
// records go (standard error, log files). Every other package only logs through log::Default.
//
//   std::vector<logging::LogTarget> targets{logging::TargetStderr{}, logging::TargetFile{path}};
//   auto closer = logging::Configure(log::Level::kInfo, /*json=*/false, targets);
//   if (!closer) return Errorf("logging: %w", closer.error());
//   ... (*closer)() once logging is no longer needed
//
// JSON records name the level "severity" with the words DEBUG, INFO, WARNING and ERROR;
// text records keep "level" with DEBUG, INFO, WARN and ERROR.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/log/log.h"

namespace fen::logging {

// The process's standard error.
struct TargetStderr {
  static constexpr const char* kGoTypeName = "logging.TargetStderr";
  void isLogTarget() const {}
};

// A file opened for appending (created with mode 0644 when missing, never truncated).
struct TargetFile {
  static constexpr const char* kGoTypeName = "logging.TargetFile";
  void isLogTarget() const {}
  std::string Path;
};

// Where records go: a closed family. std::monostate stands for an absent (nil) target,
// which Configure refuses.
using LogTarget = std::variant<std::monostate, TargetStderr, TargetFile>;

// Closes every file that the Configure call opened; safe to call more than once. The
// installed logger stays; its writes to a closed file fail quietly.
using Closer = std::function<void()>;

// Installs a process-wide logger writing records at level and above to every target (an
// empty list means standard error alone). On failure nothing stays open and the previous
// logger is kept: "opening log file %s: %w", or "nil or unknown log target %T".
Result<Closer> Configure(log::Level level, bool json, std::span<const LogTarget> targets);

// Configure with TargetStderr writing to the given sink instead of the process's standard
// error (the command line passes its own error stream).
Result<Closer> ConfigureWithStderr(std::shared_ptr<log::Sink> stderr_sink, log::Level level,
                                   bool json, std::span<const LogTarget> targets);

// Passes every record to each of several handlers.
class FanoutHandler : public log::Handler {
 public:
  explicit FanoutHandler(std::vector<std::shared_ptr<log::Handler>> handlers)
      : handlers(std::move(handlers)) {}

  // Whether any handler is enabled for the level.
  bool Enabled(log::Level level) const override;
  // The lowest MinLevel of the handlers.
  log::Level MinLevel() const override;
  // Every enabled handler gets the record, even after one fails; the first error is kept.
  Status Handle(const log::Record& record) override;
  std::shared_ptr<log::Handler> WithAttrs(std::vector<log::Attr> attrs) override;
  std::shared_ptr<log::Handler> WithGroup(std::string name) override;

  std::vector<std::shared_ptr<log::Handler>> handlers;
};

// The attribute rewrite of JSON records: the built-in level (key "level" outside every group,
// holding a level) becomes "severity" with DEBUG (below 0), INFO (0 to 3), WARNING (4 to 7)
// or ERROR (8 and above). Every other attribute is returned unchanged.
log::Attr replaceLevelWithSeverity(std::span<const std::string> groups, const log::Attr& a);

}  // namespace fen::logging
