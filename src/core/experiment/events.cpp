// Event queries: pages of the event log, read back line by line. The log is streamed, never
// held whole; an unfiltered query decodes only the lines of its page.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/experiment/experiment.h"
#include "platform/files/files.h"
#include "platform/text/text.h"

namespace fen::experiment {

// Turns a caller's start and size into a window of at most 1000 events. A negative start becomes 0
// and a limit of zero or less becomes 100, so (-5, 0) gives from 0, limit 100, end 100.
pageWindow clampPage(int64_t from, int64_t limit) {
  pageWindow w;
  w.from = from < 0 ? 0 : from;
  w.limit = limit <= 0 ? 100 : (limit > 1000 ? 1000 : limit);
  // The end saturates: a start near the largest integer gives an empty page, not an overflow.
  w.end = w.from > std::numeric_limits<int64_t>::max() - w.limit
              ? std::numeric_limits<int64_t>::max()
              : w.from + w.limit;
  return w;
}

// An empty filter field means no restriction. Only the entity type is checked against the config;
// action and event names are taken as given, so an unknown one is not rejected here.
Result<eventMatcher> compileEventFilters(const model::Config& cfg, const EventFilters& f) {
  if (!f.EntityType.empty() &&
      cfg.StateMachineIndex.find(f.EntityType) == cfg.StateMachineIndex.end()) {
    return Fail(Errorf("%w: unknown entity type %q", ErrInvalidFilter(), f.EntityType));
  }
  eventMatcher m{f.EntityType, f.ActionType, f.EventName, std::nullopt};
  // The operator is read only when a timestamp value is present; without one, turn stays empty.
  if (!f.TimestampValue.empty()) {
    auto t = timestampTurnComparator(cfg.Timing.get(), f.TimestampOp, f.TimestampValue,
                                     "timestamp");
    if (!t) return Fail(t.error());
    m.turn = *t;
  }
  return m;
}

namespace {

// Lines of a file with a 64 KiB starting buffer that grows to hold lines of up to 4 MiB (the
// line feed included); a trailing carriage return is dropped.
class lineScanner {
 public:
  static constexpr size_t kStart = 64 << 10;
  static constexpr size_t kMax = 4 << 20;
  explicit lineScanner(std::FILE* f) : f_(f), buf_(kStart) {}

  // The returned view points into buf_ and holds only until the next call, which may move or
  // reallocate the bytes. False means the end or a failure, so the caller must look at Err()
  // afterwards.
  bool Next(std::string_view* line) {
    for (;;) {
      if (void* nl = std::memchr(buf_.data() + start_, '\n', end_ - start_)) {
        const size_t at = static_cast<const char*>(nl) - buf_.data();
        *line = trim(std::string_view(buf_.data() + start_, at - start_));
        start_ = at + 1;
        return true;
      }
      if (eof_) {
        // The last line may lack its line feed; it is handed out once, and the next call then
        // returns false.
        if (end_ > start_) {
          *line = trim(std::string_view(buf_.data() + start_, end_ - start_));
          start_ = end_;
          return true;
        }
        return false;
      }
      // Moving the unread tail to the front comes before the size test, so the buffer grows only
      // when a single line fills it: 64 KiB doubles six times to reach 4 MiB.
      if (start_ > 0) {
        std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      }
      if (end_ == buf_.size()) {
        if (buf_.size() >= kMax) {
          err_ = NewError("bufio.Scanner: token too long");
          return false;
        }
        buf_.resize(std::min(buf_.size() * 2, kMax));
      }
      const size_t n = std::fread(buf_.data() + end_, 1, buf_.size() - end_, f_);
      if (n == 0) {
        if (std::ferror(f_)) {
          err_ = NewError(files::ErrnoText(errno));
          return false;
        }
        eof_ = true;
      }
      end_ += n;
    }
  }
  const Error& Err() const { return err_; }

 private:
  static std::string_view trim(std::string_view s) {
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
  }
  std::FILE* f_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  Error err_;
};

struct fileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

// Total counts the events that match, not those on the page, so the loop reads to the end of the
// log even after the page is full.
Result<EventPage> Experiment::ReadEvents(int64_t from, int64_t limit, const EventFilters& f) const {
  if (Status() != kReady) return Fail(ErrNotReady());
  auto m = compileEventFilters(Config(), f);
  if (!m) return Fail(m.error());
  const bool filtered = f.filtered();
  const pageWindow win = clampPage(from, limit);
  EventPage page;
  page.From = win.from;
  page.Limit = win.limit;
  const std::string path = EventLogPath();
  if (path.empty()) return page;
  std::unique_ptr<std::FILE, fileCloser> file(std::fopen(path.c_str(), "rb"));
  if (file == nullptr) {
    // A log that was never written is an empty page, not an error.
    if (errno == ENOENT) return page;
    return Fail(Errorf("reading event log: %s", files::ErrnoText(errno)));
  }
  lineScanner sc(file.get());
  std::string_view line;
  int64_t counter = 0;
  int64_t index = 0;
  while (sc.Next(&line)) {
    if (line.empty()) continue;
    // Numbers the non-blank lines from 0, for error messages; counter numbers the matches, and the
    // two differ once a filter drops a line.
    const int64_t lineIdx = index++;
    if (filtered) {
      // Matching needs the decoded event, so with a filter one malformed line anywhere in the log
      // fails the query.
      auto e = telemetry::ParseEventLogLine(line);
      if (!e) return Fail(Errorf("decoding event log line %d: %w", lineIdx, e.error()));
      if (!m->matches(*e)) continue;
      if (win.contains(counter)) page.Events.push_back(std::move(*e));
      ++counter;
      continue;
    }
    if (win.contains(counter)) {
      auto e = telemetry::ParseEventLogLine(line);
      if (!e) return Fail(Errorf("decoding event log line %d: %w", lineIdx, e.error()));
      page.Events.push_back(std::move(*e));
    }
    ++counter;
  }
  if (sc.Err()) return Fail(Errorf("scanning event log: %w", sc.Err()));
  page.Total = counter;
  return page;
}

}  // namespace fen::experiment
