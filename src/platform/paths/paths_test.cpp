/*
 * Runs tables of input and wanted output through the path functions, so a new case is one more
 * row. The helpers are tested as a family: cleaning comes first, because the joining and directory
 * cases expect results that are already cleaned. The last two tests cover the yes-or-no checks,
 * whose rules span the separators and device names of two operating systems. Each table loop
 * prints the failing input, since the line number alone would not tell which row broke.
 */
#include "platform/paths/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fen::paths {
namespace {

struct Case {
  std::string_view in;
  std::string_view want;
};

// A ".." cancels the element before it, and is kept only where a relative path has nothing left to
// cancel. In "abc/def/../../../ghi/jkl/../../../mno" two of the first three cancel "abc/def" and
// one stays, then the same happens to "ghi/jkl", leaving "../../mno". At a root the surplus is
// dropped, so "/../abc" becomes "/abc".
TEST(PathsTest, Clean) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"/", "/"},
      {"abc/", "abc"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"/abc/def/../../..", "/"},
      {"abc/def/../../..", ".."},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"/../abc", "/abc"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"a/../b", "b"},
      {"...", "..."},
      {"a/.../b", "a/.../b"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clean(c.in), c.want) << c.in;
}

// Empty elements are skipped rather than turned into separators, and the joined text is cleaned.
// When nothing is left the result is "", unlike Clean, which turns "" into ".".
TEST(PathsTest, Join) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a/", "", "b"), "a/b");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join(".", "run", "experiments", "x1"), "run/experiments/x1");
  // Joining does not confine the result to its first element: "root/../b" cleans to "b".
  EXPECT_EQ(Join("root", "../b"), "b");
  EXPECT_EQ(Join(std::span<const std::string>()), "");
  std::vector<std::string> parts = {"", "out", "./x/"};
  EXPECT_EQ(Join(parts), "out/x");
}

TEST(PathsTest, DirBaseExt) {
  // The text after the last slash is dropped and the rest cleaned, so "x/" gives "x" and
  // "a//b/../c" gives "a".
  const Case dirs[] = {{"", "."},          {".", "."},        {"/.", "/"},       {"/", "/"},
                       {"////", "/"},      {"/foo", "/"},     {"x/", "x"},       {"abc", "."},
                       {"abc/def", "abc"}, {"a/b/.x", "a/b"}, {"a//b/../c", "a"}};
  for (const Case& c : dirs) EXPECT_EQ(Dir(c.in), c.want) << c.in;
  // Trailing slashes go first, which is why "a/b//" gives "b" here.
  const Case bases[] = {{"", "."},        {".", "."},    {"/.", "."},        {"/", "/"},
                        {"////", "/"},    {"x/", "x"},   {"abc/def", "def"}, {"a/b/.x", ".x"},
                        {"a/b/c.", "c."}, {"a/b//", "b"}};
  for (const Case& c : bases) EXPECT_EQ(Base(c.in), c.want) << c.in;
  // The extension starts at the last dot of the final element; a dot in a directory name does not
  // count.
  const Case exts[] = {{"path.go", ".go"},    {"path.pb.go", ".go"}, {"a.dir/b", ""},
                       {"a.dir/b.go", ".go"}, {"a.dir/", ""},        {".hidden", ".hidden"}};
  for (const Case& c : exts) EXPECT_EQ(Ext(c.in), c.want) << c.in;
  EXPECT_TRUE(IsAbs("/a"));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs(""));
}

TEST(PathsTest, IsLocal) {
  struct LocalCase {
    std::string_view path;
    bool local;
  };
  // A local path may dip but never climb above its start: "a/../a" passes, "a/../.." does not.
  // Device names are refused in any case, in any element and with any extension, while near misses
  // such as "COM10" pass. The last row gives its length because a plain literal would end at the
  // NUL and test "a", which is local.
  const LocalCase cases[] = {
      {"", false},
      {".", true},
      {"a", true},
      {"a/", true},
      {"a/.", true},
      {"a/../a", true},
      {"a/./b/./c", true},
      {"catalogs/products.jsonl", true},
      {"...", true},
      {"CONX", true},
      {"COM0", true},
      {"COM10", true},
      {"console.log", true},
      {"..", false},
      {"../a", false},
      {"a/../..", false},
      {"a/b/../../..", false},
      {"/", false},
      {"/a", false},
      {"\\a", false},
      {"a\\..\\..\\b", false},  // backslashes are separators on the other system
      {"a\\..\\b", true},
      {"C:a", false},
      {"a/b:c", false},
      {"NUL", false},
      {"nul", false},
      {"nul.txt", false},
      {"NUL ", false},
      {"a/com1", false},
      {"a/COM1.tar.gz", false},
      {"a\\lpt9", false},
      {"a/CONOUT$", false},
      {"conin$", false},
      {"a/LPT\u00b9", false},
      {std::string_view("a\0b", 3), false},
  };
  for (const LocalCase& c : cases) EXPECT_EQ(IsLocal(c.path), c.local) << c.path;
}

// Stricter than IsLocal: the name must be a single element, so separators of both kinds and "."
// are refused too.
TEST(PathsTest, IsSafeSegment) {
  for (std::string_view ok : {"run", "run.1", "buffer", "42", "ab12cd34ef56", "...", "CONX"}) {
    EXPECT_TRUE(IsSafeSegment(ok)) << ok;
  }
  const std::string_view bad[] = {"",     ".",      "..",      "a/b",  "a\\b",
                                  "C:x",  "nul",    "NUL.txt", "Aux",  "com3",
                                  "lpt1", "CONIN$", "conout$", "PRN ", std::string_view("x\0", 2)};
  for (std::string_view b : bad) EXPECT_FALSE(IsSafeSegment(b)) << b;
}

}  // namespace
}  // namespace fen::paths
