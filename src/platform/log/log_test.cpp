/*
 * Compares whole output lines against expected text, from single attribute values through both
 * handlers up to the process-wide logger. gtest builds a new fixture for each test, so each starts
 * with an empty sink; Text and JSON return a formatted record, while the chaining and logger tests
 * read what reached the sink. Records built with an empty Time print no time key, which keeps
 * their expected lines fixed. Lines made by a Logger carry the wall clock, so tests look past it.
 * The default logger is shared by the process, so tests that replace it save it first and put it
 * back.
 */
#include "platform/log/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

namespace fen::log {
namespace {

// 23:59:59 on 31 January 2024, two hours east of UTC.
const Time kT = timeutil::FromCivil(2024, 1, 31, 23, 59, 59, 0, 7200);

// Appends without a lock, so it suits tests that log from one thread; the test with several
// writers uses a file.
class StringSink : public Sink {
 public:
  Status Write(std::string_view line) override {
    text.append(line);
    return Ok();
  }
  std::string text;
};

class LogTest : public ::testing::Test {
 protected:
  std::string Text(const Record& r, HandlerOptions o = {}) {
    return NewTextHandler(sink_, o)->Format(r);
  }
  std::string JSON(const Record& r, HandlerOptions o = {}) {
    return NewJSONHandler(sink_, o)->Format(r);
  }

  std::shared_ptr<StringSink> sink_ = std::make_shared<StringSink>();
};

TEST_F(LogTest, LevelNames) {
  // A value between two names takes the lower name plus the distance: 7 is 4 + 3, so WARN+3. Below
  // the lowest name the distance is negative, so -5 gives DEBUG-1.
  const std::pair<int, const char*> cases[] = {{-4, "DEBUG"}, {-5, "DEBUG-1"}, {-1, "DEBUG+3"},
                                               {0, "INFO"},   {2, "INFO+2"},   {4, "WARN"},
                                               {7, "WARN+3"}, {8, "ERROR"},    {12, "ERROR+4"}};
  for (const auto& [v, name] : cases) EXPECT_EQ(LevelString(MakeLevel(v)), name);
}

TEST_F(LogTest, TextQuotesOnlyWhatNeedsIt) {
  // An empty value is quoted so that it stays visible. A lone backslash needs no quotes. The byte
  // 0xff is not valid UTF-8 and is shown as a byte escape, while U+00A0 and U+200B are valid but
  // look like a space or nothing, so they appear as code points.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\t", "\"tab\\t\""},
      {"back\\slash", "back\\slash"},
      {"<&>", "<&>"},
      {"ünï", "ünï"},
      {"\x7f", "\"\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"zw\u200bsp", "\"zw\\u200bsp\""},
  };
  for (const auto& [in, out] : cases) {
    Record r{Time{}, Level::kInfo, "m", {String("k", in)}};
    EXPECT_EQ(Text(r), "level=INFO msg=m k=" + out + "\n") << in;
  }
}

TEST_F(LogTest, TextAndJSONRecords) {
  // The unsigned value is 2^64 - 1, which a signed conversion would print as -1.
  Record r{timeutil::Add(kT, 5 * timeutil::kMillisecond),
           Level::kWarn,
           "clamped value",
           {String("field", "a b"), Int64("n", -3), Uint64("u", 18446744073709551615u),
            Float64("f", 0.5), Float64("big", 1e21), Bool("ok", true),
            ErrorAttr("err", NewError("open x: denied")), Any("any", "<x>"),
            TimeAttr("at", timeutil::Add(kT, 250 * timeutil::kMicrosecond)),
            Attr("lvl", Value::OfLevel(Level::kError)),
            Group("g", {Int("a", 1), Group("h", {String("b", "")}), Group("empty", {})}),
            Group("", {Int("inline", 2)}), Attr()}};
  // Nested groups become dotted keys, as in g.h.b. The empty group and the empty Attr print
  // nothing, and a group with an empty key puts its members at the outer level. Text times have
  // three fraction digits, so 250 microseconds shows as .000.
  EXPECT_EQ(Text(r),
            "time=2024-01-31T23:59:59.005+02:00 level=WARN msg=\"clamped value\" field=\"a b\" "
            "n=-3 u=18446744073709551615 f=0.5 big=1e+21 ok=true err=\"open x: denied\" "
            "any=<x> at=2024-01-31T23:59:59.000+02:00 lvl=ERROR g.a=1 g.h.b=\"\" inline=2\n");
  // JSON keeps the finer fraction, so the same 250 microseconds reads .00025, and it leaves the
  // angle brackets unescaped.
  EXPECT_EQ(JSON(r),
            "{\"time\":\"2024-01-31T23:59:59.005+02:00\",\"level\":\"WARN\","
            "\"msg\":\"clamped value\",\"field\":\"a b\",\"n\":-3,\"u\":18446744073709551615,"
            "\"f\":0.5,\"big\":1e+21,\"ok\":true,\"err\":\"open x: denied\",\"any\":\"<x>\","
            "\"at\":\"2024-01-31T23:59:59.00025+02:00\",\"lvl\":\"ERROR\","
            "\"g\":{\"a\":1,\"h\":{\"b\":\"\"}},\"inline\":2}\n");
}

TEST_F(LogTest, NonFiniteFloats) {
  Record r{Time{},
           Level::kInfo,
           "m",
           {Float64("f", std::numeric_limits<double>::quiet_NaN()),
            Float64("g", -std::numeric_limits<double>::infinity())}};
  EXPECT_EQ(Text(r), "level=INFO msg=m f=NaN g=-Inf\n");
  // JSON has no NaN: the value becomes an error text and the line stays valid JSON.
  EXPECT_EQ(JSON(r),
            "{\"level\":\"INFO\",\"msg\":\"m\",\"f\":\"!ERROR:json: unsupported value: NaN\","
            "\"g\":\"!ERROR:json: unsupported value: -Inf\"}\n");
}

TEST_F(LogTest, WithAttrsAndGroupsNestLaterAttributes) {
  auto base = NewJSONHandler(sink_, {});
  // The order of calls decides the nesting: a is bound before any group and stays at the top, b
  // lands in g, and c, which comes with the record, lands in g.h.
  auto h = base->WithAttrs({Int("a", 1)})->WithGroup("g")->WithAttrs({Int("b", 2)})->WithGroup("h");
  ASSERT_TRUE(h->Handle(Record{Time{}, Level::kInfo, "m", {Int("c", 3)}}).has_value());
  // Without c, group h is empty and disappears, but g stays because it holds b.
  ASSERT_TRUE(h->Handle(Record{Time{}, Level::kInfo, "m", {}}).has_value());
  // A group that ends up with nothing in it is left out.
  ASSERT_TRUE(base->WithGroup("x")->Handle(Record{Time{}, Level::kInfo, "m", {}}).has_value());
  // Emptiness carries upward: x holds only the empty y, so neither is written.
  ASSERT_TRUE(base->WithGroup("x")
                  ->Handle(Record{Time{}, Level::kInfo, "m", {Group("y", {})}})
                  .has_value());
  EXPECT_EQ(sink_->text,
            "{\"level\":\"INFO\",\"msg\":\"m\",\"a\":1,\"g\":{\"b\":2,\"h\":{\"c\":3}}}\n"
            "{\"level\":\"INFO\",\"msg\":\"m\",\"a\":1,\"g\":{\"b\":2}}\n"
            "{\"level\":\"INFO\",\"msg\":\"m\"}\n"
            "{\"level\":\"INFO\",\"msg\":\"m\"}\n");

  auto text = NewTextHandler(sink_, {});
  sink_->text.clear();
  auto t = text->WithAttrs({Int("a", 1)})->WithGroup("g")->WithAttrs({Int("b", 2)})->WithGroup("h");
  ASSERT_TRUE(t->Handle(Record{Time{}, Level::kInfo, "m", {Int("c", 3)}}).has_value());
  EXPECT_EQ(sink_->text, "level=INFO msg=m a=1 g.b=2 g.h.c=3\n");
  // The receiver is unchanged.
  EXPECT_EQ(text->Format(Record{Time{}, Level::kInfo, "m", {}}), "level=INFO msg=m\n");
}

TEST_F(LogTest, ReplaceAttrSeesGroupsAndCanDrop) {
  std::vector<std::string> seen;
  HandlerOptions o;
  o.replace_attr = [&](std::span<const std::string> groups, const Attr& a) {
    std::string path;
    for (const auto& g : groups) path += g + "/";
    // Recorded before the checks below, so dropped attributes are listed in seen too.
    seen.push_back(path + a.key);
    // Returning an empty Attr removes the attribute from the line.
    if (a.key == "drop" || a.key == "time") return Attr();
    if (a.key == "level") return String("lv", LevelString(a.value.level()));
    return a;
  };
  auto h = NewTextHandler(sink_, o)->WithGroup("g");
  ASSERT_TRUE(
      h
          ->Handle(Record{
              kT, Level::kDebug, "m", {Int("drop", 1), Group("s", {Int("k", 2), Int("drop", 3)})}})
          .has_value());
  EXPECT_EQ(sink_->text, "lv=DEBUG msg=m g.s.k=2\n");
  // The built-in keys come first with an empty path, although the handler is inside g. Group s
  // itself is not passed to the callback, only its members.
  EXPECT_EQ(seen,
            (std::vector<std::string>{"time", "level", "msg", "g/drop", "g/s/k", "g/s/drop"}));
}

struct Counted {
  // Static, so that copies of the value made while logging add to the same total.
  static inline int calls = 0;
  std::string String() const {
    ++calls;
    return "counted";
  }
};

TEST_F(LogTest, LoggerChecksLevelBeforeBuildingAndPairsArguments) {
  Logger logger(NewTextHandler(sink_, HandlerOptions{Level::kWarn, nullptr}));
  Counted::calls = 0;
  // Both levels are below kWarn, so String() must not run: a dropped record costs no formatting of
  // its arguments.
  logger.Debug("dropped", "v", Counted{});
  logger.Info("dropped", "v", Counted{});
  EXPECT_EQ(Counted::calls, 0);
  EXPECT_EQ(sink_->text, "");

  // A string key takes the next argument as its value, an Attr stands alone, and a last string
  // with no partner is filed under !BADKEY.
  logger.Warn("kept", "v", Counted{}, Int("n", 1), "dangling");
  // The 5 is not a key, so it becomes a !BADKEY by itself and pairing starts again at "k".
  logger.Error("odd", 5, "k", std::string("s"), "level", Level::kInfo, "sz", size_t{7});
  EXPECT_EQ(Counted::calls, 1);
  std::string lines = sink_->text;
  // Drop the time keys, which hold the wall clock.
  std::string first = lines.substr(lines.find(" level=") + 1);
  EXPECT_EQ(first.substr(0, first.find('\n')),
            "level=WARN msg=kept v=counted n=1 !BADKEY=dangling");
  std::string rest = lines.substr(lines.find('\n') + 1);
  // The search stops at the first match, the record's own level, not the later argument that is
  // also named level.
  std::string second = rest.substr(rest.find(" level=") + 1);
  EXPECT_EQ(second, "level=ERROR msg=odd !BADKEY=5 k=s level=INFO sz=7\n");

  sink_->text.clear();
  // p is bound before the group opens and keeps its plain key, while k becomes g.k.
  auto with = logger.With({Int("p", 2)})->WithGroup("g");
  with->Warn("w", "k", 1);
  EXPECT_NE(sink_->text.find(" level=WARN msg=w p=2 g.k=1\n"), std::string::npos) << sink_->text;
}

TEST_F(LogTest, ConcurrentRecordsStayWholeLines) {
  char path[] = "/tmp/fen_log_test_XXXXXX";
  // mkstemp writes the chosen name into path, which must therefore be a writable array; the same
  // name is used to read the file back.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  auto sink = std::make_shared<OwnedFdSink>(fd);
  Logger logger(NewJSONHandler(sink, {}));
  constexpr int kThreads = 8, kEach = 300;
  {
    // The jthreads join when this scope ends, so every record is written before the sink is
    // closed.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // t is copied because the loop changes it while the thread runs.
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          logger.Info("step", "thread", t, "i", i, "pad", std::string(200, 'x'));
      });
    }
  }
  ASSERT_TRUE(sink->Close().has_value());
  EXPECT_FALSE(sink->Write("late\n").has_value());  // a closed sink refuses, never reuses the fd
  std::ifstream in(path);
  std::string line;
  int count = 0;
  // Mixed writes would break the start, middle or end checks, and a lost line would show in the
  // count, 8 * 300 = 2400.
  while (std::getline(in, line)) {
    ++count;
    ASSERT_EQ(line.front(), '{');
    ASSERT_NE(line.find("\"msg\":\"step\",\"thread\":"), std::string::npos) << line;
    ASSERT_EQ(line.substr(line.size() - 3), "x\"}") << line;
  }
  EXPECT_EQ(count, kThreads * kEach);
  unlink(path);
}

TEST_F(LogTest, SetDefaultReplacesTheProcessLogger) {
  auto before = Default();
  ASSERT_NE(before, nullptr);
  SetDefault(std::make_shared<Logger>(NewTextHandler(sink_, {})));
  Info("to default", "k", "v");
  SetDefault(before);
  EXPECT_NE(sink_->text.find("level=INFO msg=\"to default\" k=v\n"), std::string::npos);
}

// Counts what the process-wide logger asks of its handler.
class CountingHandler : public Handler {
 public:
  explicit CountingHandler(std::optional<Level> min) : min_(min) {}
  bool Enabled(Level level) const override {
    ++enabled_calls;
    return LevelValue(level) >= LevelValue(min_.value_or(Level::kWarn));
  }
  // With no minimum given, the base class answers here, while Enabled still refuses levels below
  // kWarn.
  Level MinLevel() const override { return min_ ? *min_ : Handler::MinLevel(); }
  Status Handle(const Record& r) override {
    std::lock_guard<std::mutex> lock(mu);
    messages.push_back(r.message);
    return Ok();
  }
  // Returning the same object keeps all counts in one place; shared_from_this needs the handler to
  // be owned by a shared_ptr.
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) override { return shared_from_this(); }
  std::shared_ptr<Handler> WithGroup(std::string) override { return shared_from_this(); }

  mutable std::atomic<int> enabled_calls{0};
  std::mutex mu;
  std::vector<std::string> messages;  // guarded by mu

 private:
  std::optional<Level> min_;
};

TEST_F(LogTest, DefaultLoggerTestsItsLevelFirstAndReachesEveryThread) {
  auto before = Default();
  // A handler with a known lowest level is not even asked about a record below it.
  auto warn = std::make_shared<CountingHandler>(Level::kWarn);
  SetDefault(std::make_shared<Logger>(warn));
  Debug("dropped", "k", 1);
  Info("dropped too");
  EXPECT_EQ(warn->enabled_calls.load(), 0);
  Warn("kept");
  EXPECT_EQ(warn->messages, (std::vector<std::string>{"kept"}));

  // One that does not say is asked every time, and decides.
  auto unknown = std::make_shared<CountingHandler>(std::nullopt);
  SetDefault(std::make_shared<Logger>(unknown));
  Debug("asked");
  EXPECT_EQ(unknown->enabled_calls.load(), 1);
  EXPECT_TRUE(unknown->messages.empty());

  // A thread that logged through one logger writes to its replacement afterwards.
  auto first = std::make_shared<CountingHandler>(Level::kDebug);
  auto second = std::make_shared<CountingHandler>(Level::kDebug);
  SetDefault(std::make_shared<Logger>(first));
  // Orders the two threads: 1 means "one" has been logged, 2 means the logger has been replaced.
  // Without it "two" could reach the first handler.
  std::atomic<int> step{0};
  std::jthread worker([&] {
    Debug("one");
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    Debug("two");
  });
  while (step.load() != 1) std::this_thread::yield();
  SetDefault(std::make_shared<Logger>(second));
  step = 2;
  // Joining first makes it sound to read messages below without taking mu.
  worker.join();
  EXPECT_EQ(first->messages, (std::vector<std::string>{"one"}));
  EXPECT_EQ(second->messages, (std::vector<std::string>{"two"}));
  SetDefault(before);
}

}  // namespace
}  // namespace fen::log
