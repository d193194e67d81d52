#include "data/filesystem/fsutil/fsutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing/peer.h"
#include "platform/zip/zip.h"

namespace fen::fsutil {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  testing::WriteFileOrDie(path, text);
}

// An archive with exactly these entries (any names), written by our zip writer.
void MakeArchive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  zip::Writer w(fd);
  for (const auto& [name, data] : entries) {
    ASSERT_TRUE(w.CreateHeader({name, zip::kDeflate}, data.size()));
    ASSERT_TRUE(w.Write(data));
  }
  ASSERT_TRUE(w.Close());
  ::close(fd);
}

// Every file below dir, with its contents, for "nothing else changed" checks.
std::map<std::string, std::string> Tree(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = fs::relative(e.path(), dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = ReadAll(e.path().string());
    } else {
      out[rel] = "<dir>";
    }
  }
  return out;
}

TEST(ZipDir, SameTreeGivesSameBytesAndRealReadersAgree) {
  testing::TempDir tmp;
  const std::string a = tmp.File("a"), b = tmp.File("b");
  // Tree a and tree b hold the same names and contents, made in other orders, with other
  // times and modes; b also holds an empty directory.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"Zeta.txt", "upper case first"}, {"dir/x", "in dir"}, {"dir0", "sibling"},
      {"dira", "letter sibling"},       {"dir/sub/deep.bin", std::string(100000, 'q')},
      {"empty", ""}};
  for (const auto& [n, d] : files) Write(a + "/" + n, d);
  for (auto it = files.rbegin(); it != files.rend(); ++it) Write(b + "/" + it->first, it->second);
  fs::create_directories(b + "/hollow/inner");
  ::chmod((b + "/dir/x").c_str(), 0600);
  struct timespec times[2] = {{1000, 0}, {1000, 0}};
  ::utimensat(AT_FDCWD, (b + "/dira").c_str(), times, 0);

  ASSERT_TRUE(ZipDir(a, tmp.File("out/a.zip")));
  ASSERT_TRUE(ZipDir(b, tmp.File("out/b.zip")));
  const std::string bytes = ReadAll(tmp.File("out/a.zip"));
  EXPECT_EQ(bytes, ReadAll(tmp.File("out/b.zip")));

  const std::string zipPath = tmp.File("out/a.zip");
  for (auto argv : std::vector<std::vector<std::string>>{
           {"unzip", "-t", zipPath}, {"bsdtar", "-tf", zipPath}}) {
    auto res = testing::RunCommand(argv);
    EXPECT_EQ(res.exit_code, 0) << argv[0] << ": " << res.output;
  }
  auto py = testing::RunCommand(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "assert z.testzip() is None and z.comment == b''\n"
       "for i in z.infolist():\n"
       "  assert i.compress_type == 8 and i.date_time == (1980, 1, 1, 0, 0, 0), i\n"
       "  assert i.external_attr == 0 and i.comment == b'' and i.extra == b'', i\n"
       "print(' '.join(z.namelist()))\n",
       zipPath});
  EXPECT_EQ(py.exit_code, 0) << py.output;
  EXPECT_EQ(py.output, "Zeta.txt dir/sub/deep.bin dir/x dir0 dira empty\n");

  // Back out: the same files; the empty directory is not carried.
  ASSERT_TRUE(UnzipToDir(zipPath, tmp.File("back")));
  EXPECT_EQ(Tree(tmp.File("back")), Tree(a));
}

TEST(ZipDir, EmptyDirectoryGivesAnEmptyArchive) {
  testing::TempDir tmp;
  fs::create_directories(tmp.File("src"));
  ASSERT_TRUE(ZipDir(tmp.File("src"), tmp.File("e.zip")));
  EXPECT_EQ(ReadAll(tmp.File("e.zip")).size(), 22u);
  ASSERT_TRUE(UnzipToDir(tmp.File("e.zip"), tmp.File("out")));
  EXPECT_TRUE(fs::is_directory(tmp.File("out")));
}

TEST(ZipDir, RefusesLinksAndIrregularFiles) {
  testing::TempDir tmp;
  Write(tmp.File("src/ok"), "x");
  fs::create_directory_symlink(tmp.path(), tmp.File("src/link"));
  auto st = ZipDir(tmp.File("src"), tmp.File("l.zip"));
  ASSERT_FALSE(st);
  const std::string src = tmp.File("src");
  EXPECT_EQ(st.error().Message(), "zip: walking \"" + src + "\": \"" + src +
                                      "/link\" is not a regular file (Lrwxrwxrwx)");
  fs::remove(tmp.File("src/link"));
  ASSERT_EQ(::mkfifo(tmp.File("src/pipe").c_str(), 0644), 0);
  st = ZipDir(tmp.File("src"), tmp.File("l.zip"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "zip: walking \"" + src + "\": \"" + src + "/pipe\" is not a regular file (prw-r--r--)");
}

TEST(UnzipToDir, ReadsArchivesOfRealTools) {
  testing::TempDir tmp;
  Write(tmp.File("in/a/b.txt"), "nested");
  Write(tmp.File("in/top.txt"), "top");
  auto z = testing::RunCommand({"sh", "-c", "cd " + tmp.File("in") + " && zip -qr ../z.zip a top.txt"});
  ASSERT_EQ(z.exit_code, 0) << z.output;
  ASSERT_TRUE(UnzipToDir(tmp.File("z.zip"), tmp.File("out")));
  EXPECT_EQ(ReadAll(tmp.File("out/a/b.txt")), "nested");
  EXPECT_EQ(ReadAll(tmp.File("out/top.txt")), "top");
}

TEST(UnzipToDir, NamesMapInsideTheDestination) {
  testing::TempDir tmp;
  MakeArchive(tmp.File("n.zip"), {{"a/../b", "1"}, {"./a", "2"}, {"d//e", "3"}, {".", ""}});
  // A relative destination is taken against the working directory.
  const std::string cwd = fs::current_path().string();
  fs::current_path(tmp.path());
  auto st = UnzipToDir("n.zip", "rel/out");
  fs::current_path(cwd);
  // "." cleans to the destination itself: as a file entry it cannot be created.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unzip: creating \".\": open " + tmp.File("rel/out") + ": is a directory");
  EXPECT_EQ(ReadAll(tmp.File("rel/out/b")), "1");
  EXPECT_EQ(ReadAll(tmp.File("rel/out/a")), "2");
  EXPECT_EQ(ReadAll(tmp.File("rel/out/d/e")), "3");
  // Extracting over existing files replaces the named ones and keeps the others.
  Write(tmp.File("rel/out/keep"), "kept");
  MakeArchive(tmp.File("m.zip"), {{"a", "new"}});
  ASSERT_TRUE(UnzipToDir(tmp.File("m.zip"), tmp.File("rel/out")));
  EXPECT_EQ(ReadAll(tmp.File("rel/out/a")), "new");
  EXPECT_EQ(ReadAll(tmp.File("rel/out/keep")), "kept");
}

TEST(UnzipToDir, HostileArchivesAreRefusedBeforeAnythingIsCreated) {
  testing::TempDir tmp;
  const std::string out = tmp.File("out");
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"parent", {{"ok", "1"}, {"../x", "2"}}, "unzip: refusing entry \"../x\" that escapes the destination"},
      {"nested parent", {{"a/../../x", "2"}}, "unzip: refusing entry \"a/../../x\" that escapes the destination"},
      {"sibling prefix", {{"../out-side/x", "2"}}, "unzip: refusing entry \"../out-side/x\" that escapes the destination"},
      {"absolute", {{"/etc/x", "2"}}, "unzip: refusing absolute entry path \"/etc/x\""},
      {"empty name", {{"", "2"}}, "unzip: refusing empty entry name"},
      {"nul byte", {{std::string("ok\0/../../evil", 14), "2"}}, "unzip: refusing entry \"ok\\x00/../../evil\" with a NUL byte"},
      {"duplicate", {{"a/b", "1"}, {"a//./b", "2"}}, "unzip: refusing duplicate entry \"a//./b\""},
  };
  for (const Case& c : cases) {
    const std::string path = tmp.File(std::string(c.what) + ".zip");
    MakeArchive(path, c.entries);
    auto st = UnzipToDir(path, out);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().Message(), c.error) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
  EXPECT_FALSE(fs::exists(tmp.File("x")));

  // Declared sizes against the free space the seam reports.
  MakeArchive(tmp.File("big.zip"), {{"a", std::string(600, 'a')}, {"b", std::string(500, 'b')}});
  UnzipOptions opts;
  opts.FreeSpace = [](const std::string&) -> Result<uint64_t> { return uint64_t{1000}; };
  auto st = UnzipToDir(tmp.File("big.zip"), out, opts);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "unzip: \"" + tmp.File("big.zip") + "\" needs 1100 bytes, \"" + out + "\" has 1000 free");
  EXPECT_FALSE(fs::exists(out));

  // Not an archive at all.
  Write(tmp.File("junk.zip"), "not a zip");
  st = UnzipToDir(tmp.File("junk.zip"), out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unzip: opening \"" + tmp.File("junk.zip") +
                                      "\": zip: file too short for an end record: zip: not a valid zip file");
  EXPECT_FALSE(fs::exists(out));
}

TEST(UnzipToDir, LinksBelowTheDestinationAreNotFollowed) {
  testing::TempDir tmp;
  const std::string out = tmp.File("out"), outside = tmp.File("outside");
  Write(outside + "/victim", "untouched");
  fs::create_directories(out);
  fs::create_directory_symlink(outside, out + "/dirlink");
  fs::create_symlink(outside + "/victim", out + "/filelink");
  const auto before = Tree(tmp.path());
  for (const std::string name : {"dirlink/victim", "dirlink/new", "filelink"}) {
    MakeArchive(tmp.File("l.zip"), {{name, "overwritten"}});
    auto st = UnzipToDir(tmp.File("l.zip"), out);
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().Message(),
              "unzip: refusing entry \"" + name + "\" that passes through a symbolic link");
  }
  fs::remove(tmp.File("l.zip"));
  EXPECT_EQ(Tree(tmp.path()), before);

  // A link in the destination's own path is followed.
  fs::create_directory_symlink(outside, tmp.File("via"));
  MakeArchive(tmp.File("ok.zip"), {{"fresh", "through the destination's own link"}});
  ASSERT_TRUE(UnzipToDir(tmp.File("ok.zip"), tmp.File("via")));
  EXPECT_EQ(ReadAll(outside + "/fresh"), "through the destination's own link");
}

TEST(UnzipToDir, BadDataFailsWhileExtracting) {
  testing::TempDir tmp;
  MakeArchive(tmp.File("c.zip"), {{"a.txt", "hi\n"}});
  std::string bytes = ReadAll(tmp.File("c.zip"));
  bytes[14] ^= 1;       // CRC in the local header
  bytes[0x28 + 16] ^= 1;  // and in the central directory
  testing::WriteFileOrDie(tmp.File("c.zip"), bytes);
  auto st = UnzipToDir(tmp.File("c.zip"), tmp.File("out"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unzip: extracting \"a.txt\": zip: checksum error");
  EXPECT_TRUE(Is(st.error(), zip::ErrChecksum()));
}

// A 4.5 GiB file (sparse on disk) goes through Zip64 sizes and passes a real reader.
TEST(ZipDir, HugeSparseFileUsesZip64) {
  testing::TempDir tmp;
  fs::create_directories(tmp.File("src"));
  const std::string big = tmp.File("src/huge.bin");
  int fd = ::open(big.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, (int64_t{9} << 29) + 7), 0);
  ASSERT_EQ(::pwrite(fd, "end", 3, (int64_t{9} << 29) + 4), 3);
  ::close(fd);
  ASSERT_TRUE(ZipDir(tmp.File("src"), tmp.File("huge.zip")));
  auto res = testing::RunCommand({"unzip", "-tq", tmp.File("huge.zip")});
  EXPECT_EQ(res.exit_code, 0) << res.output;
  auto r = zip::Reader::OpenFile(tmp.File("huge.zip"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Entries()[0].UncompressedSize, (uint64_t{9} << 29) + 7);
}

}  // namespace
}  // namespace fen::fsutil
