/*
 * Exercises a flag set the way a command line does: define flags, parse arguments, then look at
 * the values, the leftover arguments, the error text or the usage text. Most tests use a fixture
 * that defines six flags and keeps the returned pointers, so the effect of a parse is seen by
 * dereferencing them afterwards. Values stay in the set between calls, so table tests build a new
 * fixture for each row.
 */
#include "platform/flags/flags.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fen::flags {
namespace {

// The set comes first because members are initialised in declaration order and the pointers below
// come from calls on it. They must not outlive this struct, whose set owns the values.
struct Set {
  FlagSet fs{"test"};
  int64_t* run = fs.Int64("run", 0, "Run simulation for N turns");
  int64_t* seeds = fs.Int64("seedCount", 100, "Seed entities per root machine");
  bool* dump = fs.Bool("dump", false, "Dump resolved config as JSON");
  bool* event_log = fs.Bool("eventLog", true, "Write event log during simulation");
  std::string* format = fs.String("format", "csv", "Export format: csv|parquet|duckdb");
  std::string* clock = fs.String("clock", "", "Override scheduling clock: tick or event");

  // Takes a vector so that tests can pass a braced list, which does not convert to the span
  // FlagSet::Parse wants.
  Status Parse(std::vector<std::string> args) { return fs.Parse(args); }
};

TEST(FlagSetTest, ParsesValuesAndStopsAtFirstNonFlag) {
  struct Case {
    std::vector<std::string> args;
    int64_t run;
    bool dump;
    bool event_log;
    std::string format;
    std::vector<std::string> rest;
  };
  // Rows that do not mention a flag expect its default, so event_log is true unless turned off. In
  // the repeat row -run is first 0x10, that is 16, and then 1_000, which leaves 1000.
  const Case cases[] = {
      {{}, 0, false, true, "csv", {}},
      {{"-run", "5", "x.yaml"}, 5, false, true, "csv", {"x.yaml"}},
      {{"--run=7", "x.yaml", "-dump"}, 7, false, true, "csv", {"x.yaml", "-dump"}},
      {{"-run", "-3"}, -3, false, true, "csv", {}},
      {{"-run=0x10", "-run", "1_000"}, 1000, false, true, "csv", {}},  // last repeat wins
      {{"-dump", "-eventLog=false", "a"}, 0, true, false, "csv", {"a"}},
      {{"-dump=F", "-eventLog=0"}, 0, false, false, "csv", {}},
      // A switch never takes the next argument as its value.
      {{"-dump", "false"}, 0, true, true, "csv", {"false"}},
      {{"-format=", "-"}, 0, false, true, "", {"-"}},
      {{"-format", "a=b", "--", "-run", "9"}, 0, false, true, "a=b", {"-run", "9"}},
      {{"", "-dump"}, 0, false, true, "csv", {"", "-dump"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Set s;
    ASSERT_TRUE(s.Parse(c.args).has_value());
    EXPECT_EQ(*s.run, c.run);
    EXPECT_EQ(*s.dump, c.dump);
    EXPECT_EQ(*s.event_log, c.event_log);
    EXPECT_EQ(*s.format, c.format);
    EXPECT_EQ(s.fs.Args(), c.rest);
    EXPECT_EQ(*s.seeds, 100);
  }
}

TEST(FlagSetTest, ErrorsUseGoTexts) {
  // The texts name a flag with one dash even when two were typed. The long number exceeds the
  // int64_t maximum of 9223372036854775807, so it is reported as out of range and not as a parse
  // error.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-run", "abc"}, "invalid value \"abc\" for flag -run: parse error"},
      {{"-run=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -run: value out of range"},
      {{"-run"}, "flag needs an argument: -run"},
      {{"-dump=x"}, "invalid boolean value \"x\" for -dump: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, text] : cases) {
    Set s;
    Status st = s.Parse(args);
    ASSERT_FALSE(st.has_value()) << text;
    EXPECT_EQ(st.error().Message(), text);
    EXPECT_FALSE(Is(st.error(), ErrHelp()));
  }
}

TEST(FlagSetTest, HelpIsItsOwnResultUnlessDefined) {
  for (const char* arg : {"-h", "-help", "--help", "-h=1"}) {
    Set s;
    Status st = s.Parse({arg, "x.yaml"});
    ASSERT_FALSE(st.has_value()) << arg;
    EXPECT_TRUE(Is(st.error(), ErrHelp())) << arg;
  }
  FlagSet fs("t");
  bool* h = fs.Bool("h", false, "mine");
  ASSERT_TRUE(fs.Parse(std::vector<std::string>{"-h"}).has_value());
  EXPECT_TRUE(*h);
}

TEST(FlagSetTest, TracksWhichFlagsWereGiven) {
  Set s;
  ASSERT_TRUE(s.Parse({"-format", "csv", "-run=1", "x"}).has_value());
  EXPECT_TRUE(s.fs.IsSet("format"));  // given, even with the default's value
  EXPECT_TRUE(s.fs.IsSet("run"));
  EXPECT_FALSE(s.fs.IsSet("dump"));
  std::vector<std::string> seen;
  s.fs.Visit([&](const Flag& f) { seen.push_back(f.name); });
  EXPECT_EQ(seen, (std::vector<std::string>{"format", "run"}));

  ASSERT_TRUE(s.fs.Set("dump", "true").has_value());
  EXPECT_TRUE(*s.dump);
  EXPECT_TRUE(s.fs.IsSet("dump"));
  EXPECT_FALSE(s.fs.Set("nosuch", "1").has_value());
}

TEST(FlagSetTest, UsageListsFlagsInNameOrderWithNonZeroDefaults) {
  Set s;
  bool* v = s.fs.Bool("v", false, "verbose");
  (void)v;
  // The back-quoted word replaces the type name in the listing and loses its quotes, and the
  // second line of the usage gets the same indent as the first.
  s.fs.String("out", ".", "Output root `dir`\nsecond line");
  EXPECT_EQ(s.fs.Usage("./fen"),
            "Usage of ./fen:\n"
            "  -clock string\n"
            "    \tOverride scheduling clock: tick or event\n"
            "  -dump\n"
            "    \tDump resolved config as JSON\n"
            "  -eventLog\n"
            "    \tWrite event log during simulation (default true)\n"
            "  -format string\n"
            "    \tExport format: csv|parquet|duckdb (default \"csv\")\n"
            "  -out dir\n"
            "    \tOutput root dir\n"
            "    \tsecond line (default \".\")\n"
            "  -run int\n"
            "    \tRun simulation for N turns\n"
            "  -seedCount int\n"
            "    \tSeed entities per root machine (default 100)\n"
            "  -v\tverbose\n");
}

TEST(FlagSetDeathTest, RedefinitionIsAProgrammingError) {
  // The statement runs in a child process, so the exit does not end the test run. The names clash
  // although the two flags are of different types.
  EXPECT_EXIT(
      {
        FlagSet fs("fen");
        fs.Bool("x", false, "");
        fs.Int64("x", 0, "");
      },
      ::testing::ExitedWithCode(2), "BUG: fen flag redefined: x");
}

}  // namespace
}  // namespace fen::flags
