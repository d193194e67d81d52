/*
 * Checks ReadFile against real files in a fresh temporary directory: whole contents, exact error
 * texts, the size limit and the refusal of special files. Each test builds its own directory,
 * which is removed when the test ends.
 */
#include "platform/files/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fen::files {
namespace {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/files_test.XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path_).c_str()); }
  std::string Path(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void Write(const std::string& path, std::string_view text) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

TEST(ReadFileTest, ReadsWholeFilesAndNamesFailures) {
  TempDir dir;
  // At 200 KiB against a 64 KiB buffer, the read takes at least four passes, which proves the
  // pieces are joined in order.
  const std::string big(200 * 1024, 'x');  // more than one read buffer
  Write(dir.Path("big"), big);
  Result<std::string> got = ReadFile(dir.Path("big"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, big);

  Write(dir.Path("empty"), "");
  EXPECT_EQ(ReadFile(dir.Path("empty")).value(), "");

  Result<std::string> missing = ReadFile(dir.Path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "open " + dir.Path("nope") + ": no such file or directory");

  // The first piece already passes 1000 bytes, so the read stops there.
  Result<std::string> capped = ReadFile(dir.Path("big"), {.max_bytes = 1000});
  ASSERT_FALSE(capped.has_value());
  EXPECT_EQ(capped.error().Message(),
            "read " + dir.Path("big") + ": file is larger than the limit of 1000 bytes");
}

TEST(ReadFileTest, RegularOnlyRefusesFifosAndDirectoriesWithoutBlocking) {
  TempDir dir;
  // Nobody opens the FIFO for writing, so a blocking open would hang the test instead of failing
  // it.
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  Result<std::string> fifo = ReadFile(dir.Path("fifo"), {.regular_only = true});
  ASSERT_FALSE(fifo.has_value());
  EXPECT_EQ(fifo.error().Message(), "open " + dir.Path("fifo") + ": not a regular file");

  // Path("") gives the directory itself with a trailing slash.
  Result<std::string> d = ReadFile(dir.Path(""), {.regular_only = true});
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().Message().find("not a regular file"), std::string::npos);

  Write(dir.Path("plain"), "a,b\n1,2\n");
  EXPECT_EQ(ReadFile(dir.Path("plain"), {.regular_only = true}).value(), "a,b\n1,2\n");
}

}  // namespace
}  // namespace fen::files
