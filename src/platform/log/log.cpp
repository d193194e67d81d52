/*
 * Turns log calls into single text or JSON lines and hands them to a sink. A Logger stamps the
 * time and passes a Record to its handler; LineHandler::Format runs the attributes through a
 * LineState, and the finished line reaches the sink, whose mutex keeps whole lines apart. Derived
 * handlers are copies that share the sink, so they also share its lock. The process-wide logger
 * lives in one atomic slot, with a per-thread cache in front that a generation counter marks
 * stale. SetDefault must publish the logger before it bumps that counter.
 */
#include "platform/log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

namespace fen::log {

// Picks the nearest named level at or below the value and prints the signed distance: 2 gives
// "INFO+2", 10 gives "ERROR+2". Values under kDebug have no name below them, so -6 gives
// "DEBUG-2".
std::string LevelString(Level l) {
  const int v = LevelValue(l);
  auto name = [](const char* base, int offset) {
    if (offset == 0) return std::string(base);
    return Sprintf("%s%+d", base, offset);
  };
  if (v < LevelValue(Level::kInfo)) return name("DEBUG", v - LevelValue(Level::kDebug));
  if (v < LevelValue(Level::kWarn)) return name("INFO", v - LevelValue(Level::kInfo));
  if (v < LevelValue(Level::kError)) return name("WARN", v - LevelValue(Level::kWarn));
  return name("ERROR", v - LevelValue(Level::kError));
}

// --- values ---

Value Value::OfString(std::string v) {
  // Each factory sets kind_, clears nil_ and fills just the member that belongs to the kind. The
  // accessors do not check kind_, so a reader must switch on kind() before touching num_, whose
  // members share storage.
  Value out;
  out.kind_ = Kind::kString;
  out.nil_ = false;
  out.str_ = std::move(v);
  return out;
}
Value Value::OfInt64(int64_t v) {
  Value out;
  out.kind_ = Kind::kInt64;
  out.nil_ = false;
  out.num_.i = v;
  return out;
}
Value Value::OfUint64(uint64_t v) {
  Value out;
  out.kind_ = Kind::kUint64;
  out.nil_ = false;
  out.num_.u = v;
  return out;
}
Value Value::OfFloat64(double v) {
  Value out;
  out.kind_ = Kind::kFloat64;
  out.nil_ = false;
  out.num_.f = v;
  return out;
}
Value Value::OfBool(bool v) {
  Value out;
  out.kind_ = Kind::kBool;
  out.nil_ = false;
  out.num_.b = v;
  return out;
}
Value Value::OfTime(Time v) {
  Value out;
  out.kind_ = Kind::kTime;
  out.nil_ = false;
  out.time_ = v;
  return out;
}
Value Value::OfLevel(Level v) {
  Value out;
  out.kind_ = Kind::kLevel;
  out.nil_ = false;
  // Levels share num_.i with integers, because level() reads that member back; only kind_ tells
  // the two apart.
  out.num_.i = LevelValue(v);
  return out;
}
Value Value::OfError(fen::Error v) {
  Value out;
  out.kind_ = Kind::kError;
  out.nil_ = false;
  out.err_ = std::move(v);
  return out;
}
Value Value::OfGroup(std::vector<Attr> attrs) {
  Value out;
  out.kind_ = Kind::kGroup;
  out.nil_ = false;
  out.group_ = std::move(attrs);
  return out;
}
// Shares kAny with the nil value and differs by nil_ alone, so an empty text prints as an empty
// string and not as <nil>.
Value Value::OfText(std::string text) {
  Value out;
  out.kind_ = Kind::kAny;
  out.nil_ = false;
  out.str_ = std::move(text);
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // Blanks, '=', '"' and control characters need quotes; a backslash alone does not.
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      ++i;
      continue;
    }
    int size = 0;
    char32_t r = DecodeRune(s.substr(i), &size);
    // An undecodable byte comes back as kRuneError with size 1. A U+FFFD really present in the
    // text takes three bytes, so it is judged by IsSpace and IsPrint like other runes.
    if ((r == kRuneError && size == 1) || IsSpace(r) || !IsPrint(r)) return true;
    i += static_cast<size_t>(size);
  }
  return false;
}

// --- sinks ---

namespace {

// Each line goes out whole through a writer of its own, so that one failed line does not
// silence the lines after it.
Status WriteLine(io::Writer w, std::string_view line) {
  w.Write(line);
  return w.Flush();
}

// Borrows the descriptor: there is no destructor that closes it, so the caller must keep it open
// while the sink is in use.
class FdSinkImpl : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  Status Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    return WriteLine(io::Writer::ToFd(fd_, 0), line);
  }

 private:
  std::mutex mu_;
  const int fd_;
};

class FileSinkImpl : public Sink {
 public:
  explicit FileSinkImpl(std::FILE* f) : f_(f) {}
  Status Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    return WriteLine(io::Writer::ToFile(f_, 0), line);
  }

 private:
  std::mutex mu_;
  std::FILE* const f_;
};

}  // namespace

std::shared_ptr<Sink> FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }
std::shared_ptr<Sink> FileSink(std::FILE* file) { return std::make_shared<FileSinkImpl>(file); }

OwnedFdSink::~OwnedFdSink() { (void)Close(); }

Status OwnedFdSink::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  // Tested under the same lock that Close takes, so a write either finishes before the descriptor
  // is closed or fails here.
  if (fd_ < 0) return Fail("write: file already closed");
  return WriteLine(io::Writer::ToFd(fd_, 0), line);
}

Status OwnedFdSink::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Cleared before ::close, so that a close that reports an error is not tried again by a second
  // Close or by the destructor; by then the number may belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return Fail(Errorf("close: %s", std::strerror(errno)));
  return Ok();
}

// --- line handler ---

namespace {

// The state of formatting one record.
class LineState {
 public:
  LineState(std::string* buf, bool json, const ReplaceAttrFunc* replace)
      : buf_(buf), json_(json), replace_(replace) {}

  void PushGroup(std::string_view name) { stack_.emplace_back(name); }
  // The group has a brace to close only if it was opened, that is when opened_ has caught up with
  // the stack. A group whose members were all dropped therefore leaves no trace. sep_ needs no
  // reset: an opened group holds at least one key, which left it at ",".
  void PopGroup() {
    if (opened_ == stack_.size()) {
      if (json_) buf_->push_back('}');
      --opened_;
    }
    stack_.pop_back();
  }
  size_t depth() const { return stack_.size(); }

  // Writes an attribute after the rewrite hook; false when nothing was written.
  bool AppendAttr(const Attr& in) {
    // Groups skip the hook, but their members come back through here one by one and meet it with
    // the group's name on the stack. The second test is whether a hook was set at all. The span
    // points into stack_, so the hook must not keep it.
    if (in.value.kind() != Value::Kind::kGroup && *replace_) {
      Attr a = (*replace_)(std::span<const std::string>(stack_.data(), stack_.size()), in);
      return AppendResolved(a);
    }
    return AppendResolved(in);
  }

  void CloseAll() {
    if (json_) {
      for (; opened_ > 0; --opened_) buf_->push_back('}');
    }
  }

 private:
  bool AppendResolved(const Attr& a) {
    if (a.IsEmpty()) return false;
    if (a.value.kind() == Value::Kind::kGroup) {
      const std::vector<Attr>& attrs = a.value.group();
      if (attrs.empty()) return false;
      // A group with an empty key adds no level: its members are written straight into the
      // enclosing group.
      if (!a.key.empty()) PushGroup(a.key);
      bool any = false;
      // The call stands on the left of || on purpose; the other way round, members after the first
      // one written would be skipped.
      for (const Attr& member : attrs) any = AppendAttr(member) || any;
      if (!a.key.empty()) PopGroup();
      return any;
    }
    AppendKey(a.key);
    AppendValue(a.value);
    return true;
  }

  // Opens in the output the groups that enclose the next key and are not open yet.
  void OpenPending() {
    // Groups open lazily, just before a key that is sure to be written. With a and b pending after
    // an earlier key, JSON gets ,"a":{"b":{ and clearing sep_ keeps a comma from following a
    // brace. Text lines only count the groups as open, since their names go into the key.
    for (; opened_ < stack_.size(); ++opened_) {
      if (json_) {
        buf_->append(sep_);
        json::AppendQuotedString(buf_, stack_[opened_], false);
        buf_->append(":{");
        sep_ = "";
      }
    }
  }

  void AppendKey(std::string_view key) {
    OpenPending();
    buf_->append(sep_);
    if (json_) {
      json::AppendQuotedString(buf_, key, false);
      buf_->push_back(':');
      sep_ = ",";
      return;
    }
    if (stack_.empty()) {
      AppendText(key);
    } else {
      // The dotted path is quoted as a whole: groups g and h with key k give g.h.k=, and a blank
      // in any part puts quotes around the full path.
      std::string full;
      for (const std::string& g : stack_) full.append(g).push_back('.');
      full.append(key);
      AppendText(full);
    }
    buf_->push_back('=');
    sep_ = " ";
  }

  void AppendText(std::string_view s) {
    if (json_) {
      json::AppendQuotedString(buf_, s, false);
    } else if (NeedsQuoting(s)) {
      buf_->append(Quote(s));
    } else {
      buf_->append(s);
    }
  }

  // Times are written in their own zone: RFC 3339 with milliseconds in text lines, with
  // the fraction's non-zero digits in JSON.
  void AppendTime(const Time& t) {
    if (json_) {
      buf_->push_back('"');
      buf_->append(timeutil::FormatRFC3339Nano(t));
      buf_->push_back('"');
    } else {
      buf_->append(timeutil::FormatRFC3339Millis(t));
    }
  }

  void AppendValue(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kString:
        AppendText(v.str());
        break;
      case Value::Kind::kAny:
        // In JSON the nil value becomes the string "<nil>", not null.
        AppendText(v.IsNil() ? std::string_view("<nil>") : std::string_view(v.str()));
        break;
      case Value::Kind::kInt64:
        buf_->append(FormatInt(v.int64()));
        break;
      case Value::Kind::kUint64:
        buf_->append(FormatUint(v.uint64()));
        break;
      case Value::Kind::kFloat64:
        if (json_) {
          Result<std::string> f = json::FormatFloat(v.float64());
          if (f) {
            buf_->append(*f);
          } else {
            // JSON has no form for some doubles, such as NaN. The error text goes in as a quoted
            // string, which keeps the line parseable.
            AppendText("!ERROR:" + f.error().Message());
          }
        } else {
          buf_->append(FormatFloat(v.float64(), 'g', -1, 64));
        }
        break;
      case Value::Kind::kBool:
        buf_->append(v.boolean() ? "true" : "false");
        break;
      case Value::Kind::kTime:
        AppendTime(v.time());
        break;
      case Value::Kind::kLevel:
        AppendText(LevelString(v.level()));
        break;
      case Value::Kind::kError:
        AppendText(v.error().Message());
        break;
      case Value::Kind::kGroup:
        break;  // written by AppendResolved
    }
  }

  std::string* buf_;
  bool json_;
  const ReplaceAttrFunc* replace_;
  std::vector<std::string> stack_;  // enclosing group names
  size_t opened_ = 0;               // how many of stack_ are open in the output
  // Empty at the start and right after an opening brace; otherwise "," in JSON and " " in text.
  const char* sep_ = "";
};

}  // namespace

LineHandler::LineHandler(bool json, std::shared_ptr<Sink> sink, HandlerOptions options)
    : json_(json), sink_(std::move(sink)), options_(std::move(options)) {}

bool LineHandler::Enabled(Level level) const {
  return LevelValue(level) >= LevelValue(options_.level);
}

// Reads only the handler's own fields and changes none, so several threads may format at once
// without a lock. A replace_attr hook can therefore run concurrently too.
std::string LineHandler::Format(const Record& r) const {
  std::string buf;
  buf.reserve(128);
  if (json_) buf.push_back('{');
  LineState state(&buf, json_, &options_.replace_attr);
  // The built-in attributes are outside every group.
  if (r.time.Unix() != 0 || r.time.Nanosecond() != 0) state.AppendAttr(TimeAttr("time", r.time));
  state.AppendAttr(Attr("level", Value::OfLevel(r.level)));
  state.AppendAttr(String("msg", r.message));

  // Depths in added_ do not decrease, because groups_ only grows from copy to copy, so pushing is
  // enough and nothing is popped between entries. Example: a=1 added, then group g, then b=2, and
  // a record with c=3 gives a=1 g.b=2 g.c=3, or "a":1,"g":{"b":2,"c":3} in JSON.
  for (const Added& added : added_) {
    while (state.depth() < added.depth) state.PushGroup(groups_[state.depth()]);
    state.AppendAttr(added.attr);
  }
  if (!r.attrs.empty()) {
    while (state.depth() < groups_.size()) state.PushGroup(groups_[state.depth()]);
    for (const Attr& a : r.attrs) state.AppendAttr(a);
  }
  state.CloseAll();
  if (json_) buf.push_back('}');
  buf.push_back('\n');
  return buf;
}

Status LineHandler::Handle(const Record& record) { return sink_->Write(Format(record)); }

// The receiver itself when it is shared, else an equal copy.
std::shared_ptr<Handler> LineHandler::Self() {
  // weak_from_this yields an empty pointer for a handler no shared_ptr owns, where
  // shared_from_this would throw.
  if (std::shared_ptr<Handler> self = weak_from_this().lock()) return self;
  return std::make_shared<LineHandler>(*this);
}

std::shared_ptr<Handler> LineHandler::WithAttrs(std::vector<Attr> attrs) {
  if (attrs.empty()) return Self();
  auto h = std::make_shared<LineHandler>(*this);
  h->added_.reserve(h->added_.size() + attrs.size());
  // The tag is the number of groups at this moment; groups added later do not enclose these
  // attributes.
  for (Attr& a : attrs) h->added_.push_back(Added{groups_.size(), std::move(a)});
  return h;
}

std::shared_ptr<Handler> LineHandler::WithGroup(std::string name) {
  if (name.empty()) return Self();
  auto h = std::make_shared<LineHandler>(*this);
  h->groups_.push_back(std::move(name));
  return h;
}

std::shared_ptr<LineHandler> NewTextHandler(std::shared_ptr<Sink> sink, HandlerOptions options) {
  return std::make_shared<LineHandler>(false, std::move(sink), std::move(options));
}

std::shared_ptr<LineHandler> NewJSONHandler(std::shared_ptr<Sink> sink, HandlerOptions options) {
  return std::make_shared<LineHandler>(true, std::move(sink), std::move(options));
}

// --- loggers ---

std::shared_ptr<Logger> Logger::With(std::vector<Attr> attrs) const {
  if (attrs.empty()) return std::make_shared<Logger>(handler_);
  return std::make_shared<Logger>(handler_->WithAttrs(std::move(attrs)));
}

std::shared_ptr<Logger> Logger::WithGroup(std::string name) const {
  if (name.empty()) return std::make_shared<Logger>(handler_);
  return std::make_shared<Logger>(handler_->WithGroup(std::move(name)));
}

Status Logger::LogAttrs(Level level, std::string_view msg, std::vector<Attr> attrs) const {
  // Tested again although Log has done so, because LogAttrs can also be called directly.
  if (!Enabled(level)) return Ok();
  Record r;
  r.time = timeutil::Now();
  r.level = level;
  r.message.assign(msg);
  r.attrs = std::move(attrs);
  return handler_->Handle(r);
}

namespace {

std::atomic<std::shared_ptr<Logger>>& DefaultSlot() {
  // Never destroyed, so that logging during static destruction stays safe.
  static auto* slot = new std::atomic<std::shared_ptr<Logger>>(
      std::make_shared<Logger>(NewTextHandler(FdSink(STDERR_FILENO), HandlerOptions{})));
  return *slot;
}

// Bumped by every SetDefault; a thread's cache is current while it holds the same number.
std::atomic<uint64_t> default_generation{1};

// A thread's view of the process-wide logger. It keeps the logger alive while the thread
// may still use it; `ended` tells the rare record written after the cache is destroyed (in
// a thread_local or static destructor) to take a counted reference instead.
thread_local bool cache_ended = false;
// Generation 0 differs from the counter's starting value of 1, so a thread's first lookup loads
// the slot. cache_ended stays outside the struct because it must still be readable once the struct
// is destroyed.
struct DefaultCache {
  uint64_t generation = 0;
  std::shared_ptr<Logger> logger;
  ~DefaultCache() { cache_ended = true; }
};
thread_local DefaultCache cache;

}  // namespace

namespace log_internal {
// Has to match the level of the handler built in DefaultSlot, which does not set it; only
// SetDefault changes it afterwards.
std::atomic<int> default_min_level{LevelValue(Level::kInfo)};

// The pointer is borrowed from this thread's cache and holds until a later call here finds a newer
// generation. A replaced logger thus stays alive until the threads that cached it look again or
// end.
const Logger* CachedDefault() {
  if (cache_ended) return nullptr;
  const uint64_t generation = default_generation.load(std::memory_order_acquire);
  if (cache.generation != generation) {
    // If SetDefault runs between the two loads, the newer logger is stored under the older number,
    // which merely causes one more refresh next time.
    cache.logger = DefaultSlot().load(std::memory_order_acquire);
    cache.generation = generation;
  }
  return cache.logger.get();
}
}  // namespace log_internal

std::shared_ptr<Logger> Default() { return DefaultSlot().load(std::memory_order_acquire); }

void SetDefault(std::shared_ptr<Logger> logger) {
  if (logger == nullptr) return;
  // Callers are serialised so that the level and the logger always come from one call.
  static std::mutex* mu = new std::mutex();
  std::lock_guard<std::mutex> lock(*mu);
  // Read before the logger is moved from, and only once: if a handler's MinLevel drops later, the
  // early test in LogDefault will not notice.
  const int min_level = LevelValue(logger->handler()->MinLevel());
  DefaultSlot().store(std::move(logger), std::memory_order_release);
  log_internal::default_min_level.store(min_level, std::memory_order_relaxed);
  // Bumped last, with release order to pair with the acquire load in CachedDefault: a thread that
  // sees the new number also sees the new logger. Bumped earlier, it could let a thread cache the
  // old logger under the new number and keep it until the next SetDefault.
  default_generation.fetch_add(1, std::memory_order_release);
}

}  // namespace fen::log
