/*
 * Checks logger set-up and fan-out through in-memory sinks and real files in a scratch directory.
 * Most tests install a logger with the fixture's Setup, log through the process-wide default and
 * then compare the text caught by stderr_ or read back from disk. The fixture saves the default
 * logger before each test and restores it afterwards, because that logger is state shared by the
 * whole process. The fan-out test builds its handlers by hand and leaves the default logger alone.
 */
#include "core/logging/logging.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fen::logging {
namespace {

namespace fs = std::filesystem;

// Keeps written lines in a string. With fail set, Write returns its error before appending, so
// text then shows only what was accepted earlier.
class StringSink : public log::Sink {
 public:
  Status Write(std::string_view line) override {
    if (fail) return Fail("sink down");
    text.append(line);
    return Ok();
  }
  std::string text;
  bool fail = false;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts this process's open descriptors from /proc. Listing the directory opens a descriptor too,
// but that adds the same amount to each count, so two results can be compared.
int OpenFdCount() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// Each test gets a scratch directory and leaves the process logger as it found it.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = log::Default();
    // The process id and test name keep tests that run at the same time in separate directories;
    // the removal below clears what an earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() /
           ("fen_logging_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    log::SetDefault(saved_);
    fs::remove_all(dir_);
  }
  Result<Closer> Setup(log::Level level, bool json, std::vector<LogTarget> targets) {
    return ConfigureWithStderr(stderr_, level, json, targets);
  }

  std::shared_ptr<log::Logger> saved_;
  fs::path dir_;
  // The sink is shared with the handlers, so a test can read or clear the text while the logger is
  // installed.
  std::shared_ptr<StringSink> stderr_ = std::make_shared<StringSink>();
};

TEST_F(LoggingTest, FileTargetGetsTheSameLinesAsStderrAndIsAppendedTo) {
  const fs::path file = dir_ / "fen.log";
  // The temporary stream closes at the end of this statement, so the line is on disk before the
  // logger opens the file.
  std::ofstream(file) << "earlier line\n";
  for (bool json : {false, true}) {
    // Without this, the second pass would take the text record of the first pass as its own first
    // line.
    stderr_->text.clear();
    auto closer = Setup(log::Level::kInfo, json, {TargetStderr{}, TargetFile{file.string()}});
    ASSERT_TRUE(closer.has_value()) << closer.error().Message();
    log::Info("experiment complete", "turns", 3);
    (*closer)();
    (*closer)();               // a second call is harmless
    log::Info("after close");  // reaches standard error only; the closed file is not written
    // The cut ends just after the first line feed, which leaves out the "after close" record that
    // standard error also received.
    const std::string first = stderr_->text.substr(0, stderr_->text.find('\n') + 1);
    if (json) {
      EXPECT_NE(first.find("\"severity\":\"INFO\",\"msg\":\"experiment complete\",\"turns\":3}\n"),
                std::string::npos)
          << first;
    } else {
      EXPECT_NE(first.find(" level=INFO msg=\"experiment complete\" turns=3\n"), std::string::npos)
          << first;
    }
    EXPECT_NE(ReadFile(file).find(first), std::string::npos);
    EXPECT_EQ(ReadFile(file).find("after close"), std::string::npos);
  }
  const std::string content = ReadFile(file);
  EXPECT_EQ(content.rfind("earlier line\n", 0), 0u) << content;
  // One earlier line plus one record from each of the two passes makes three.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
}

TEST_F(LoggingTest, FailuresKeepThePreviousLoggerAndLeaveNothingOpen) {
  const std::string good = (dir_ / "good.log").string();
  // Opening with O_CREAT creates a missing file but not missing directories, so this path fails
  // with "no such file or directory".
  const std::string missing = (dir_ / "no" / "such" / "x.log").string();
  auto before = log::Default();
  const int fds = OpenFdCount();

  // The good file comes first so that a descriptor is already open when the second target fails; a
  // missed close would raise the count checked below.
  auto r = Setup(log::Level::kInfo, false, {TargetFile{good}, TargetFile{missing}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "opening log file " + missing + ": open " + missing + ": no such file or directory");
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(log::Default(), before);

  // A default-constructed variant holds its first alternative, std::monostate, which is the absent
  // target.
  r = Setup(log::Level::kInfo, false, {TargetFile{good}, LogTarget{}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "nil or unknown log target <nil>");
  EXPECT_EQ(OpenFdCount(), fds);
  EXPECT_EQ(log::Default(), before);
}

// Counts calls to String, which shows whether a logged value was ever formatted. The counter is
// static because the logger may work on copies of the object, so tests reset it first.
struct Counted {
  static inline int calls = 0;
  std::string String() const {
    ++calls;
    return "x";
  }
};

TEST_F(LoggingTest, MinimumLevelDropsRecordsBeforeFormatting) {
  auto closer = Setup(log::Level::kWarn, false, {});  // empty list: standard error alone
  ASSERT_TRUE(closer.has_value());
  Counted::calls = 0;
  log::Debug("d", "v", Counted{});
  log::Info("i", "v", Counted{});
  EXPECT_EQ(Counted::calls, 0);
  EXPECT_EQ(stderr_->text, "");
  log::Warn("w", "v", Counted{});
  EXPECT_EQ(Counted::calls, 1);
  EXPECT_NE(stderr_->text.find(" level=WARN msg=w v=x\n"), std::string::npos);
}

TEST_F(LoggingTest, JSONSeverityWordsByLevelRange) {
  // The cases sit on both sides of each limit: -1 and 0, 3 and 4, with 8 as the first ERROR value.
  const std::pair<int, const char*> cases[] = {{-4, "DEBUG"},  {-1, "DEBUG"}, {0, "INFO"},
                                               {2, "INFO"},    {3, "INFO"},   {4, "WARNING"},
                                               {6, "WARNING"}, {8, "ERROR"},  {12, "ERROR"}};
  // The minimum must let through the lowest case, -4, or its record would never reach the sink.
  auto closer = Setup(log::Level::kDebug, true, {TargetStderr{}});
  ASSERT_TRUE(closer.has_value());
  for (const auto& [level, word] : cases) {
    stderr_->text.clear();
    log::Default()->Log(log::MakeLevel(level), "m");
    EXPECT_NE(stderr_->text.find(std::string("\"severity\":\"") + word + "\",\"msg\":\"m\"}"),
              std::string::npos)
        << level << " " << stderr_->text;
    EXPECT_EQ(stderr_->text.find("\"level\""), std::string::npos);
  }
}

TEST_F(LoggingTest, OnlyTheBuiltInLevelIsRenamed) {
  auto closer = Setup(log::Level::kInfo, true, {TargetStderr{}});
  ASSERT_TRUE(closer.has_value());
  // This attribute holds a real level, so only the enclosing group keeps it from being renamed.
  log::Default()->WithGroup("g")->Info("m", "level", log::Level::kWarn);
  // Here "level" at the top holds a string and is kept for its kind, while the one inside "h" is
  // kept for its group.
  log::Info("m", "level", "loud",
            log::Group("h", {log::Attr("level", log::Value::OfLevel(log::Level::kError))}));
  const std::string out = stderr_->text;
  EXPECT_NE(out.find("\"severity\":\"INFO\",\"msg\":\"m\",\"g\":{\"level\":\"WARN\"}}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(
          "\"severity\":\"INFO\",\"msg\":\"m\",\"level\":\"loud\",\"h\":{\"level\":\"ERROR\"}}\n"),
      std::string::npos)
      << out;

  const std::string groups[] = {"g"};
  log::Attr in_group =
      replaceLevelWithSeverity(groups, log::Attr("level", log::Value::OfLevel(log::Level::kInfo)));
  EXPECT_EQ(in_group.key, "level");
  log::Attr top =
      replaceLevelWithSeverity({}, log::Attr("level", log::Value::OfLevel(log::MakeLevel(6))));
  EXPECT_EQ(top.key, "severity");
  EXPECT_EQ(top.value.str(), "WARNING");
}

TEST_F(LoggingTest, FanoutReachesEveryEnabledHandler) {
  auto a = std::make_shared<StringSink>();
  auto b = std::make_shared<StringSink>();
  auto c = std::make_shared<StringSink>();
  a->fail = true;
  // The failing sink comes first, so a loop that stopped at the first error would leave b empty.
  FanoutHandler fan({log::NewTextHandler(a, {log::Level::kInfo, nullptr}),
                     log::NewTextHandler(b, {log::Level::kInfo, nullptr}),
                     log::NewJSONHandler(c, {log::Level::kError, nullptr})});
  EXPECT_TRUE(fan.Enabled(log::Level::kInfo));
  EXPECT_FALSE(fan.Enabled(log::Level::kDebug));
  EXPECT_FALSE(FanoutHandler({}).Enabled(log::Level::kError));

  // With a zero time the lines begin at the level, which lets the checks below compare whole
  // lines.
  log::Record r{timeutil::Time{}, log::Level::kInfo, "m", {log::Int("k", 1)}};
  Status st = fan.Handle(r);
  ASSERT_FALSE(st.has_value());  // the first failure is reported...
  EXPECT_EQ(st.error().Message(), "sink down");
  EXPECT_EQ(b->text, "level=INFO msg=m k=1\n");  // ...and later handlers still ran
  EXPECT_EQ(c->text, "");                        // not enabled at info

  a->fail = false;
  // The attribute added before the group stays outside it, while the record's own k lands inside,
  // hence "p=1 g.k=1".
  auto derived = fan.WithAttrs({log::Int("p", 1)})->WithGroup("g");
  ASSERT_TRUE(derived->Handle(r).has_value());
  EXPECT_EQ(a->text, "level=INFO msg=m p=1 g.k=1\n");
  ASSERT_EQ(fan.handlers.size(), 3u);
  // The derived handler wrote to the same sink, so its line has to go before the original is
  // checked.
  b->text.clear();
  ASSERT_TRUE(fan.Handle(r).has_value());
  EXPECT_EQ(b->text, "level=INFO msg=m k=1\n");  // the receiver is unchanged
}

}  // namespace
}  // namespace fen::logging
