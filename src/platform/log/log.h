// Structured logging: records of a time, a level, a message and typed key/value attributes,
// written by handlers as text lines or JSON lines.
//
//   log::Info("experiment complete", "turns", 30, "entities", n);
//   log::Warn("clamped value", log::String("field", name), "to", 1.0);
//   auto logger = log::Default()->With({log::Int("partition", p)});
//   logger->Debug("turn", "turn", t);
//
// Arguments after the message are either attributes or key/value pairs; a key without a
// value, or a value where a key is expected, is logged under the key "!BADKEY". The level is
// tested before anything is built, so a disabled record costs no formatting.
//
// Text lines:  time=2024-01-31T23:59:59.000+02:00 level=INFO msg="hello world" k=v g.k=1
// JSON lines:  {"time":"2024-01-31T23:59:59.5+02:00","level":"INFO","msg":"hi","g":{"k":1}}
// Text values are quoted (Go's strconv.Quote) when empty or when they hold a blank, '=', '"',
// a control character or a rune that does not print.
//
// Every handler writes each record as one whole line under its sink's lock, so records from
// many threads never interleave within a line.
#pragma once

#include <atomic>
#include <climits>
#include <concepts>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/timeutil/timeutil.h"

namespace fen::log {

// A level is a signed integer; the named ones are 4 apart so that levels between them exist.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

constexpr int LevelValue(Level l) { return static_cast<int>(l); }
constexpr Level MakeLevel(int v) { return static_cast<Level>(v); }
// "DEBUG", "INFO", "WARN", "ERROR", or the nearest name below with an offset ("INFO+2").
std::string LevelString(Level l);

// An instant with the zone offset it is shown in (records carry the local offset).
using Time = timeutil::Time;

class Attr;

class Value {
 public:
  enum class Kind : uint8_t {
    kAny,  // a value held as its text; a default-constructed Value is the nil value
    kBool,
    kInt64,
    kUint64,
    kFloat64,
    kString,
    kTime,
    kLevel,
    kError,
    kGroup,
  };

  Value() = default;  // nil
  static Value OfString(std::string v);
  static Value OfInt64(int64_t v);
  static Value OfUint64(uint64_t v);
  static Value OfFloat64(double v);
  static Value OfBool(bool v);
  static Value OfTime(Time v);
  static Value OfLevel(Level v);
  static Value OfError(fen::Error v);
  static Value OfGroup(std::vector<Attr> attrs);
  // Any other value, kept as the text it prints as.
  static Value OfText(std::string text);

  Kind kind() const { return kind_; }
  bool IsNil() const { return kind_ == Kind::kAny && nil_; }
  const std::string& str() const { return str_; }  // kString and kAny
  int64_t int64() const { return num_.i; }
  uint64_t uint64() const { return num_.u; }
  double float64() const { return num_.f; }
  bool boolean() const { return num_.b; }
  Time time() const { return time_; }
  Level level() const { return static_cast<Level>(num_.i); }
  const fen::Error& error() const { return err_; }
  const std::vector<Attr>& group() const { return group_; }

 private:
  Kind kind_ = Kind::kAny;
  bool nil_ = true;
  union {
    int64_t i;
    uint64_t u;
    double f;
    bool b;
  } num_{0};
  std::string str_;
  Time time_{};
  fen::Error err_;
  std::vector<Attr> group_;
};

class Attr {
 public:
  Attr() = default;
  Attr(std::string key, Value value) : key(std::move(key)), value(std::move(value)) {}
  // An attribute with an empty key and a nil value; handlers skip it.
  bool IsEmpty() const { return key.empty() && value.IsNil(); }

  std::string key;
  Value value;
};

inline Attr String(std::string key, std::string v) {
  return {std::move(key), Value::OfString(std::move(v))};
}
inline Attr Int64(std::string key, int64_t v) { return {std::move(key), Value::OfInt64(v)}; }
inline Attr Int(std::string key, int64_t v) { return {std::move(key), Value::OfInt64(v)}; }
inline Attr Uint64(std::string key, uint64_t v) { return {std::move(key), Value::OfUint64(v)}; }
inline Attr Float64(std::string key, double v) { return {std::move(key), Value::OfFloat64(v)}; }
inline Attr Bool(std::string key, bool v) { return {std::move(key), Value::OfBool(v)}; }
inline Attr TimeAttr(std::string key, Time v) { return {std::move(key), Value::OfTime(v)}; }
inline Attr ErrorAttr(std::string key, fen::Error v) {
  return {std::move(key), Value::OfError(std::move(v))};
}
inline Attr Any(std::string key, std::string text) {
  return {std::move(key), Value::OfText(std::move(text))};
}
inline Attr Group(std::string key, std::vector<Attr> attrs) {
  return {std::move(key), Value::OfGroup(std::move(attrs))};
}

struct Record {
  Time time{};  // the Unix epoch means "no time": the time key is left out
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Where handlers write lines. Write is called with one whole record at a time and
// serialises its callers.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Write(std::string_view line) = 0;
};

// A file descriptor, not owned. Each line is one write(2) (repeated on short writes).
std::shared_ptr<Sink> FdSink(int fd);
// A stdio stream, not owned; each line is written and flushed.
std::shared_ptr<Sink> FileSink(std::FILE* file);
// A descriptor owned by the sink; Close closes it once, after which writes fail instead of
// reaching whatever the number is reused for.
class OwnedFdSink : public Sink {
 public:
  explicit OwnedFdSink(int fd) : fd_(fd) {}
  ~OwnedFdSink() override;
  Status Write(std::string_view line) override;
  Status Close();

 private:
  std::mutex mu_;
  int fd_;
};

class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // A level below which Enabled is false for good (the lowest level when unknown); the
  // process-wide logger drops such records before it is even looked up.
  virtual Level MinLevel() const { return MakeLevel(INT_MIN); }
  virtual Status Handle(const Record& record) = 0;
  // A handler whose records carry these attributes too (inside the current groups).
  virtual std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) = 0;
  // A handler whose later attributes sit inside a group of this name.
  virtual std::shared_ptr<Handler> WithGroup(std::string name) = 0;
};

// Rewrites an attribute before it is written: given the names of the enclosing groups and
// the attribute, returns the attribute to write (an empty Attr drops it). Called for the
// built-in time, level and msg attributes (with no groups) and for every non-group attribute.
using ReplaceAttrFunc = std::function<Attr(std::span<const std::string> groups, const Attr& a)>;

struct HandlerOptions {
  Level level = Level::kInfo;  // minimum level written
  ReplaceAttrFunc replace_attr;
};

// Formats records as text or JSON lines; see the top of this file.
class LineHandler : public Handler {
 public:
  LineHandler(bool json, std::shared_ptr<Sink> sink, HandlerOptions options);
  bool Enabled(Level level) const override;
  Level MinLevel() const override { return options_.level; }
  Status Handle(const Record& record) override;
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) override;
  std::shared_ptr<Handler> WithGroup(std::string name) override;

  // The line Handle would write, with its newline.
  std::string Format(const Record& record) const;

 private:
  // Attributes added by WithAttrs, each tagged with how many of groups_ enclose it.
  struct Added {
    size_t depth;
    Attr attr;
  };
  std::shared_ptr<Handler> Self();

  bool json_;
  std::shared_ptr<Sink> sink_;
  HandlerOptions options_;
  std::vector<std::string> groups_;
  std::vector<Added> added_;
};

std::shared_ptr<LineHandler> NewTextHandler(std::shared_ptr<Sink> sink, HandlerOptions options);
std::shared_ptr<LineHandler> NewJSONHandler(std::shared_ptr<Sink> sink, HandlerOptions options);

// --- building attributes from plain arguments ---

namespace log_internal {
template <class T>
concept HasString = requires(const T& t) {
  { t.String() } -> std::convertible_to<std::string>;
};
template <class T>
concept KeyLike = std::is_convertible_v<const T&, std::string_view>;
}  // namespace log_internal

inline Value ToValue(const Value& v) { return v; }
inline Value ToValue(std::string_view v) { return Value::OfString(std::string(v)); }
inline Value ToValue(const std::string& v) { return Value::OfString(v); }
inline Value ToValue(const char* v) { return Value::OfString(v == nullptr ? "" : v); }
inline Value ToValue(bool v) { return Value::OfBool(v); }
inline Value ToValue(double v) { return Value::OfFloat64(v); }
inline Value ToValue(float v) { return Value::OfFloat64(static_cast<double>(v)); }
inline Value ToValue(const fen::Error& v) { return Value::OfError(v); }
inline Value ToValue(Level v) { return Value::OfLevel(v); }
inline Value ToValue(Time v) { return Value::OfTime(v); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) Value ToValue(T v) {
  if constexpr (std::is_signed_v<T>) {
    return Value::OfInt64(static_cast<int64_t>(v));
  } else {
    return Value::OfUint64(static_cast<uint64_t>(v));
  }
}
template <log_internal::HasString T>
Value ToValue(const T& v) {
  return Value::OfText(v.String());
}

namespace log_internal {
inline void AppendArgs(std::vector<Attr>&) {}

template <class First, class... Rest>
void AppendArgs(std::vector<Attr>& out, const First& first, const Rest&... rest);

// A key followed by its value.
template <class K, class V, class... Rest>
void AppendPair(std::vector<Attr>& out, const K& key, const V& value, const Rest&... rest) {
  out.emplace_back(std::string(std::string_view(key)), ToValue(value));
  AppendArgs(out, rest...);
}

template <class First, class... Rest>
void AppendArgs(std::vector<Attr>& out, const First& first, const Rest&... rest) {
  if constexpr (std::is_same_v<First, Attr>) {
    out.push_back(first);
    AppendArgs(out, rest...);
  } else if constexpr (KeyLike<First> && sizeof...(Rest) > 0) {
    AppendPair(out, first, rest...);
  } else {
    out.emplace_back("!BADKEY", ToValue(first));
    AppendArgs(out, rest...);
  }
}
}  // namespace log_internal

// --- loggers ---

class Logger {
 public:
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  const std::shared_ptr<Handler>& handler() const { return handler_; }
  bool Enabled(Level level) const { return handler_->Enabled(level); }

  std::shared_ptr<Logger> With(std::vector<Attr> attrs) const;
  std::shared_ptr<Logger> WithGroup(std::string name) const;

  // Writes a record with the current time; the handler's error is returned (callers of the
  // convenience forms drop it).
  Status LogAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const;

  template <class... A>
  void Log(Level level, std::string_view msg, const A&... args) const {
    if (!Enabled(level)) return;
    std::vector<Attr> attrs;
    attrs.reserve(sizeof...(A));
    log_internal::AppendArgs(attrs, args...);
    (void)LogAttrs(level, msg, std::move(attrs));
  }
  template <class... A>
  void Debug(std::string_view msg, const A&... args) const {
    Log(Level::kDebug, msg, args...);
  }
  template <class... A>
  void Info(std::string_view msg, const A&... args) const {
    Log(Level::kInfo, msg, args...);
  }
  template <class... A>
  void Warn(std::string_view msg, const A&... args) const {
    Log(Level::kWarn, msg, args...);
  }
  template <class... A>
  void Error(std::string_view msg, const A&... args) const {
    Log(Level::kError, msg, args...);
  }

 private:
  std::shared_ptr<Handler> handler_;
};

// The process-wide logger. Until SetDefault is called it writes text lines at info level and
// above to standard error. Both are safe to call from any thread; Default hands out a counted
// reference (the free functions below do not).
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

// The logger a function that takes an optional one writes to: the given one, or else the
// process-wide one, held for the life of this value (a SetDefault meanwhile cannot free it).
class LoggerOrDefault {
 public:
  explicit LoggerOrDefault(const Logger* logger)
      : held_(logger == nullptr ? Default() : nullptr),
        logger_(logger != nullptr ? logger : held_.get()) {}
  const Logger& operator*() const { return *logger_; }
  const Logger* operator->() const { return logger_; }
  const Logger* get() const { return logger_; }

 private:
  std::shared_ptr<Logger> held_;
  const Logger* logger_;
};

namespace log_internal {
// The level below which the process-wide logger writes nothing (its handler's MinLevel).
extern std::atomic<int> default_min_level;
// The process-wide logger as this thread last saw it, refreshed when SetDefault has run
// since; no reference count is touched. nullptr while the thread is ending.
const Logger* CachedDefault();

template <class... A>
void LogDefault(Level level, std::string_view msg, const A&... args) {
  // A disabled record costs one relaxed load and a compare, on any number of threads.
  if (LevelValue(level) < default_min_level.load(std::memory_order_relaxed)) return;
  if (const Logger* logger = CachedDefault()) {
    logger->Log(level, msg, args...);
  } else {
    Default()->Log(level, msg, args...);
  }
}
}  // namespace log_internal

// Write through the process-wide logger. A record below its level allocates nothing and
// touches no shared state but one read-only atomic.
template <class... A>
void Debug(std::string_view msg, const A&... args) {
  log_internal::LogDefault(Level::kDebug, msg, args...);
}
template <class... A>
void Info(std::string_view msg, const A&... args) {
  log_internal::LogDefault(Level::kInfo, msg, args...);
}
template <class... A>
void Warn(std::string_view msg, const A&... args) {
  log_internal::LogDefault(Level::kWarn, msg, args...);
}
template <class... A>
void Error(std::string_view msg, const A&... args) {
  log_internal::LogDefault(Level::kError, msg, args...);
}

// Whether a text value must be quoted in a text line.
bool NeedsQuoting(std::string_view s);

}  // namespace fen::log
