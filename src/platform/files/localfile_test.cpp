/*
 * Runs ResolveLocalFile over a real directory tree with links, a FIFO and an oversized file, and
 * compares the fault and existence flag for each name. A second test reaches the scenario
 * directory through a link. Each tree lives in its own temporary directory and is removed
 * afterwards.
 */
#include "platform/files/localfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fen::files {
namespace {

class Tree {
 public:
  Tree() {
    char tmpl[] = "/tmp/localfile_test.XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~Tree() { std::system(("rm -rf " + root_).c_str()); }
  std::string Path(const std::string& rel) const { return root_ + "/" + rel; }
  void Write(const std::string& rel, const std::string& text) const {
    std::FILE* f = std::fopen(Path(rel).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

 private:
  std::string root_;
};

TEST(ResolveLocalFileTest, RefusesWhatLeavesTheDirectoryOrCannotBeReadSafely) {
  Tree t;
  ::mkdir(t.Path("scn").c_str(), 0755);
  ::mkdir(t.Path("scn/sub").c_str(), 0755);
  t.Write("scn/data.jsonl", "{}\n");
  // Sits beside scn, not in it, so it is the target that the escaping names try to reach.
  t.Write("secret.txt", "outside\n");
  // 64 bytes, twice the limit of 32 that the table below is run with.
  t.Write("scn/big.csv", std::string(64, 'x'));
  // A relative link target counts from the link's own directory, so this leads from scn up to
  // secret.txt.
  ASSERT_EQ(::symlink("../secret.txt", t.Path("scn/escape").c_str()), 0);
  ASSERT_EQ(::symlink(t.Path("scn/data.jsonl").c_str(), t.Path("scn/sub/inside").c_str()), 0);
  // Points from scn/sub back to scn, which is still inside the root.
  ASSERT_EQ(::symlink("..", t.Path("scn/sub/up").c_str()), 0);
  ASSERT_EQ(::mkfifo(t.Path("scn/pipe").c_str(), 0644), 0);

  struct Case {
    std::string name;
    LocalFault fault;
    bool exists;
  };
  // Names refused on their text alone report exists false even when the file is there, as with
  // ../secret.txt: the function returns before it calls stat.
  const Case cases[] = {
      {"data.jsonl", LocalFault::kNone, true},
      {"sub/../data.jsonl", LocalFault::kNone, true},
      {"sub/inside", LocalFault::kNone, true},  // a link that stays inside is fine
      {"missing.jsonl", LocalFault::kNone, false},
      {"../secret.txt", LocalFault::kNotLocal, false},
      {"/etc/passwd", LocalFault::kNotLocal, false},
      {"escape", LocalFault::kOutside, true},
      {"sub/up/secret.txt", LocalFault::kNone, false},  // resolves to scn/secret.txt: absent
      {"pipe", LocalFault::kNotRegular, true},
      {"sub", LocalFault::kNotRegular, true},
      {"big.csv", LocalFault::kTooLarge, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LocalFile f = ResolveLocalFile(t.Path("scn"), c.name, 32);
    EXPECT_EQ(f.Fault, c.fault);
    EXPECT_EQ(f.Exists, c.exists);
  }
  EXPECT_EQ(ResolveLocalFile(t.Path("scn"), "sub/../data.jsonl", 32).Path,
            t.Path("scn/data.jsonl"));
  // A limit of 0 turns the size test off, so the file refused above now passes.
  EXPECT_EQ(ResolveLocalFile(t.Path("scn"), "big.csv", 0).Fault, LocalFault::kNone);
}

TEST(ResolveLocalFileTest, ALinkedScenarioDirectoryIsItsTarget) {
  Tree t;
  ::mkdir(t.Path("real").c_str(), 0755);
  t.Write("real/data.jsonl", "{}\n");
  // The root resolves to real, and so does the file; comparing the unresolved alias with the
  // resolved file would wrongly report it as outside.
  ASSERT_EQ(::symlink(t.Path("real").c_str(), t.Path("alias").c_str()), 0);
  EXPECT_EQ(ResolveLocalFile(t.Path("alias"), "data.jsonl", 0).Fault, LocalFault::kNone);
}

}  // namespace
}  // namespace fen::files
