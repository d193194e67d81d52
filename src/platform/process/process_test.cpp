/*
 * Exercises the process functions against real shell scripts written to a temporary directory.
 * Script creates each program, and ScopedPath swaps the search path for the lookup test. The cases
 * cover output and exit status, refused or failed starts, stopping before and during a run, and
 * lookup. Environment and working directory belong to the whole process, so the lookup test
 * restores both.
 */
#include "platform/process/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/testing/peer.h"

namespace fen::process {
namespace {

// Sets PATH for one test and puts the old value back.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& value) {
    const char* old = std::getenv("PATH");
    // Unset and empty are different states, so the flag records which one to restore. The value is
    // copied because setenv may invalidate the pointer from getenv.
    had_ = old != nullptr;
    if (had_) old_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~ScopedPath() {
    if (had_) {
      ::setenv("PATH", old_.c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

 private:
  bool had_ = false;
  std::string old_;
};

// The interpreter line and the execute permission let the file be started directly by its path.
std::string Script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.File(name);
  testing::WriteFileOrDie(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ProcessTest, CollectsOutputAndErrorTogetherWithTheExitStatus) {
  testing::TempDir dir;
  std::string p = Script(dir, "prog", "echo out \"$1\"\necho err \"$2\" >&2\nexit 3\n");
  // The space and the semicolon would split or end a command if a shell parsed the arguments; here
  // each must arrive whole.
  auto done = process::Run(p, {"a b", "c;d"});
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->output, "out a b\nerr c;d\n");
  EXPECT_EQ(done->exit_code, 3);
  EXPECT_EQ(done->Describe(), "exit status 3");
  EXPECT_FALSE(done->stopped);
}

TEST(ProcessTest, RefusesNulBytesAndReportsAProgramThatCannotStart) {
  // The explicit length of 3 keeps the NUL inside the string.
  auto nul = process::Run("/bin/echo", {std::string("a\0b", 3)});
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().Message(), "process: argument holds a NUL byte");
  auto missing = process::Run("/nonexistent/prog", {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("process: starting /nonexistent/prog: "),
            std::string::npos);
}

TEST(ProcessTest, AStopKillsTheProgramAndWhatItStarted) {
  testing::TempDir dir;
  // The shell waits on a child that holds the output pipe: both must die.
  std::string p = Script(dir, "hang", "sleep 60 &\nwait\n");
  std::stop_source src;
  // The delay gives the script time to start its child, so the stop arrives during the run.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto done = process::Run(p, {}, src.get_token());
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->stopped);
  EXPECT_FALSE(done->Exited());
  EXPECT_EQ(done->Describe(), "signal: killed");
  // If only the shell died, the sleeping child would hold the pipe open for about 60 seconds, well
  // over this limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  // A token that is already stopped still yields a result, not an error.
  std::stop_source early;
  early.request_stop();
  auto never = process::Run(p, {}, early.get_token());
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->stopped);
}

TEST(ProcessTest, LookPathSearchesOnlyAbsoluteEntries) {
  testing::TempDir dir;
  Script(dir, "fenprog", "exit 0\n");
  ::mkdir(dir.File("sub").c_str(), 0755);
  Script(dir, "sub/fenrel", "exit 0\n");
  std::string cwd = std::filesystem::current_path().string();
  // From inside this directory the relative entries would really find the scripts, so the empty
  // results below prove that they are skipped.
  std::filesystem::current_path(dir.path());
  {
    // The trailing slash checks that the candidate gets no doubled separator.
    ScopedPath path(":.:sub:relative/dir:" + dir.path() + "/");
    EXPECT_EQ(LookPath("fenprog"), dir.path() + "/fenprog");
    EXPECT_EQ(LookPath("fenrel"), "");  // only in a relative entry
    EXPECT_EQ(LookPath("sub/fenrel"), "");
    // Cut at the NUL, this name would be "fen"; it must be refused as a whole.
    EXPECT_EQ(LookPath(std::string("fen\0prog", 8)), "");
    EXPECT_EQ(LookPath("nothing-here"), "");
  }
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace fen::process
