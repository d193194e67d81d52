/*
 * Runs Writer against real targets: a pipe that is read back, a descriptor that refuses writes, a
 * string and a temporary file.
 */
#include "platform/io/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace fen::io {
namespace {

TEST(Writer, BuffersAndCountsAcrossBufferBoundaries) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    Writer w = Writer::ToFd(fds[1], 4);
    w.Write("ab");
    w.Write("cde");  // overflows the buffer: "ab" goes out, "cde" is buffered
    w.Write("0123456789");  // larger than the buffer: written through
    w.WriteU32LE(0x01020304);
    // 2 + 3 + 10 + 4 bytes, counted even though the last four are still buffered.
    EXPECT_EQ(w.offset(), 19u);
    ASSERT_TRUE(w.Flush());
  }
  ::close(fds[1]);
  char buf[64];
  // One read is enough, as all 19 bytes are in the pipe by now.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ASSERT_EQ(n, 19);
  EXPECT_EQ(std::string(buf, 15), "abcde0123456789");
  EXPECT_EQ(std::string(buf + 15, 4), std::string("\x04\x03\x02\x01", 4));
}

TEST(Writer, KeepsTheFirstErrorAndStopsWriting) {
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // Without a buffer the failure shows at the first Write instead of at Flush.
  Writer w = Writer::ToFd(fd, 0);
  w.Write("x");
  EXPECT_FALSE(w.ok());
  std::string first = w.err().Message();
  // rfind from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(first.rfind("write: ", 0), 0u) << first;
  w.Write("y");
  auto st = w.Flush();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), first);
  ::close(fd);
}

TEST(Writer, StringAndStdioTargets) {
  std::string s;
  Writer w = Writer::ToString(&s);
  w.Write("hello");
  w.WriteU64LE(1);
  // Five letters and eight integer bytes, visible before any Flush.
  EXPECT_EQ(s.size(), 13u);
  EXPECT_TRUE(w.Flush());

  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    Writer fw = Writer::ToFile(f);
    fw.Write("line\n");
    ASSERT_TRUE(fw.Flush());
  }
  std::rewind(f);
  char buf[8] = {};
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 5u);
  std::fclose(f);
}

}  // namespace
}  // namespace fen::io
