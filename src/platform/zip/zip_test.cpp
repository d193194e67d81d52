/*
 * Tests the archive writer and reader from three sides: against fixed bytes, against other zip
 * programs, and against damaged input. WriteArchive produces a file and hands back its bytes,
 * which a test compares, or edits through PutU16At and PutU32At before Reader::OpenBytes sees
 * them; ReadEntry then drains one entry. The offsets used for the edits hold only for the archive
 * with the single entry a.txt, so a change in the writer's layout must be carried through the byte
 * map, kCD, kEOCD and the edits together. The tests run unzip, bsdtar, zip, sh and python3, which
 * must be installed.
 */
#include "platform/zip/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "platform/testing/peer.h"

namespace fen::zip {
namespace {

// A failed open or read ends the loop just as the end of the file does, so the caller gets an
// empty or short string and notices only when it compares the contents.
std::string ReadAll(const std::string& path) {
  std::string s;
  int fd = ::open(path.c_str(), O_RDONLY);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

struct In {
  std::string name;
  std::string data;
  uint16_t method = kDeflate;
};

// The writer has its own scope so that it is destroyed while fd is still open; closing fd is this
// function's job. The checks are EXPECT because gtest's ASSERT macros need a function that returns
// void.
std::string WriteArchive(const std::string& path, const std::vector<In>& entries) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  {
    Writer w(fd);
    for (const In& e : entries) {
      // The size hint is exact and the times stay at their defaults, so equal entries give equal
      // bytes from run to run.
      EXPECT_TRUE(w.CreateHeader({e.name, e.method}, e.data.size()));
      EXPECT_TRUE(w.Write(e.data));
    }
    EXPECT_TRUE(w.Close());
  }
  ::close(fd);
  return ReadAll(path);
}

// Text comes back only for a verified entry, because Read gives 0 only once size and checksum have
// matched; an error drops what was read before it. Entries above 4096 bytes take several Read
// calls.
Result<std::string> ReadEntry(Reader& r, size_t i) {
  auto er = r.OpenEntry(i);
  if (!er) return Fail(er.error());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*er)->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

// Little-endian, as zip stores its numbers: 90 becomes 5A 00 00 00. It overwrites in place, so s
// must already hold at least at + 4 bytes.
void PutU32At(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
void PutU16At(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}

// The byte map of a one-entry archive: "a.txt" holding "hi\n", Deflate level 5.
TEST(ZipWriter, WritesTheDocumentedBytes) {
  testing::TempDir tmp;
  std::string got = WriteArchive(tmp.File("a.zip"), {{"a.txt", "hi\n"}});
  // Local header and name take 30 + 5 bytes, the Deflate data 5, which puts the central directory
  // at 40 (0x28). That is 46 + 5 = 51 bytes (0x33), so the end record starts at 91 (0x5B). Both
  // numbers appear in the last line of the table as its size and offset.
  const unsigned char want[] = {
      0x50, 0x4B, 0x03, 0x04, 0x14, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x21, 0x00, 0x7A,
      0x7A, 0x6F, 0xED, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
      0x61, 0x2E, 0x74, 0x78, 0x74, 0xCB, 0xC8, 0xE4, 0x02, 0x00, 0x50, 0x4B, 0x01, 0x02, 0x14,
      0x00, 0x14, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x21, 0x00, 0x7A, 0x7A, 0x6F, 0xED,
      0x05, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x61, 0x2E, 0x74, 0x78,
      0x74, 0x50, 0x4B, 0x05, 0x06, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x33, 0x00,
      0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00};
  // The length is passed explicitly because the bytes contain zeros; a plain C string would stop
  // after the fifth byte.
  ASSERT_EQ(got, std::string(reinterpret_cast<const char*>(want), sizeof want));
}

// The entries cover a directory, an empty file, both methods, a name outside ASCII and data too
// large for one read buffer.
TEST(ZipWriter, RealReadersAcceptWhatWeWrite) {
  testing::TempDir tmp;
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  const std::string path = tmp.File("t.zip");
  WriteArchive(path, {{"A.txt", "upper"},
                      {"dir/", "", kStored},
                      {"dir/big.bin", big},
                      {"dir/empty", ""},
                      {"stored.txt", "plain bytes", kStored},
                      {"\xc3\xa9t\xc3\xa9.txt", "utf-8 name"}});
  // unzip -t and bsdtar -xOf decompress the data, while bsdtar -tf only lists the names.
  for (auto argv : std::vector<std::vector<std::string>>{
           {"unzip", "-t", path}, {"bsdtar", "-tf", path}, {"bsdtar", "-xOf", path}}) {
    auto res = testing::RunCommand(argv);
    EXPECT_EQ(res.exit_code, 0) << argv[0] << ": " << res.output;
  }
  auto py = testing::RunCommand(
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1])\n"
       "assert z.testzip() is None\n"
       "print(','.join(i.filename for i in z.infolist()))\n"
       "print(len(z.read('dir/big.bin')))\n",
       path});
  ASSERT_EQ(py.exit_code, 0) << py.output;
  // Python decodes a name without the UTF-8 flag as code page 437, so the accented name comes back
  // intact only if the writer sets that flag.
  EXPECT_EQ(py.output, "A.txt,dir/,dir/big.bin,dir/empty,stored.txt,\xc3\xa9t\xc3\xa9.txt\n300000\n");

  auto r = Reader::OpenFile(path);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)->Entries().size(), 6u);
  EXPECT_TRUE((*r)->Entries()[1].IsDir());
  EXPECT_EQ(*ReadEntry(**r, 2), big);
  EXPECT_EQ(*ReadEntry(**r, 4), "plain bytes");
}

TEST(ZipReader, ReadsArchivesOfRealWriters) {
  testing::TempDir tmp;
  testing::WriteFileOrDie(tmp.File("one.txt"), "first file\n");
  testing::WriteFileOrDie(tmp.File("two.txt"), std::string(5000, 'x'));
  // Debian zip, then Python's zipfile with Deflate, stored and forced Zip64 headers.
  auto z = testing::RunCommand({"sh", "-c", "cd " + tmp.path() + " && zip -q -X z.zip one.txt two.txt"});
  ASSERT_EQ(z.exit_code, 0) << z.output;
  auto p = testing::RunCommand(
      {"python3", "-c",
       "import sys, zipfile\n"
       "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
       "  z.writestr('one.txt', 'first file\\n', zipfile.ZIP_DEFLATED)\n"
       "  z.writestr('two.txt', 'x' * 5000, zipfile.ZIP_STORED)\n"
       "  with z.open('three.txt', 'w', force_zip64=True) as f: f.write(b'zip64 sized')\n",
       tmp.File("p.zip")});
  ASSERT_EQ(p.exit_code, 0) << p.output;
  // Both archives start with the same two entries in the same order, so one set of checks serves
  // for both.
  for (const char* name : {"z.zip", "p.zip"}) {
    auto r = Reader::OpenFile(tmp.File(name));
    ASSERT_TRUE(r) << name << ": " << r.error().Message();
    ASSERT_GE((*r)->Entries().size(), 2u);
    EXPECT_EQ(*ReadEntry(**r, 0), "first file\n");
    EXPECT_EQ(*ReadEntry(**r, 1), std::string(5000, 'x'));
    // Only p.zip has a third entry, whose local header carries Zip64 sizes although its data is 11
    // bytes long.
    if ((*r)->Entries().size() == 3) {
      EXPECT_EQ(*ReadEntry(**r, 2), "zip64 sized");
    }
  }
}

// Offsets in the one-entry archive of the byte map.
constexpr size_t kCD = 0x28, kEOCD = 0x5B;

// Most edits change a field in the local header and in its central entry alike, so that the
// disagreement check does not fire first. Flags, method, checksum, compressed and uncompressed
// size lie at 6, 8, 14, 18 and 22 in the local header, and at kCD + 8, 10, 16, 20 and 24 in the
// central one.
TEST(ZipReader, RefusesDamagedAndHostileArchives) {
  testing::TempDir tmp;
  const std::string good = WriteArchive(tmp.File("g.zip"), {{"a.txt", "hi\n"}});
  // 40 bytes of entry, 51 of central directory and 22 of end record; with any other length the
  // offsets below would hit the wrong fields.
  ASSERT_EQ(good.size(), 113u);
  struct Case {
    const char* what;
    std::function<void(std::string&)> mutate;
    const char* open_error;  // empty: opens, and reading the entry fails with read_error
    const char* read_error;
  };
  // Some numbers behind the cases: two entries need at least 2 * 46 = 92 bytes, more than 51; a
  // directory of 50 bytes ends at 90, not 91; data of 90 bytes from offset 35 ends at 125, past
  // the directory's start at 40. In the last case 0xFF sets both block type bits, a type Deflate
  // does not define.
  const Case cases[] = {
      {"empty file", [](std::string& s) { s.clear(); }, "zip: file too short for an end record: zip: not a valid zip file", ""},
      {"not a zip", [](std::string& s) { s = std::string(200, 'x'); }, "zip: no end of central directory record: zip: not a valid zip file", ""},
      {"truncated", [](std::string& s) { s.resize(100); }, "zip: no end of central directory record: zip: not a valid zip file", ""},
      {"count off by one", [](std::string& s) { PutU16At(s, kEOCD + 8, 2); PutU16At(s, kEOCD + 10, 2); },
       "zip: 2 entries cannot fit a central directory of 51 bytes: zip: not a valid zip file", ""},
      {"cd size wrong", [](std::string& s) { PutU32At(s, kEOCD + 12, 50); },
       "zip: central directory does not end where the end records begin: zip: not a valid zip file", ""},
      {"offset sentinel without zip64", [](std::string& s) { PutU32At(s, kEOCD + 16, 0xFFFFFFFF); },
       "zip: end record holds Zip64 markers but there is no Zip64 record: zip: not a valid zip file", ""},
      {"encrypted", [](std::string& s) { PutU16At(s, 6, 1); PutU16At(s, kCD + 8, 1); },
       "zip: entry \"a.txt\" is encrypted: zip: unsupported compression algorithm", ""},
      {"method 99", [](std::string& s) { PutU16At(s, 8, 99); PutU16At(s, kCD + 10, 99); },
       "zip: entry \"a.txt\" uses method 99: zip: unsupported compression algorithm", ""},
      {"local name differs", [](std::string& s) { s[0x1E] = 'b'; },
       "zip: entry \"a.txt\" has another name in its local header: zip: not a valid zip file", ""},
      {"local method differs", [](std::string& s) { PutU16At(s, 8, 0); },
       "zip: entry \"a.txt\": local header disagrees with the central directory: zip: not a valid zip file", ""},
      {"crc in local only", [](std::string& s) { PutU32At(s, 14, 1); },
       "zip: entry \"a.txt\": local header disagrees with the central directory: zip: not a valid zip file", ""},
      {"usize sentinel without extra", [](std::string& s) { PutU32At(s, kCD + 24, 0xFFFFFFFF); },
       "zip: entry \"a.txt\" lacks the Zip64 values its header promises: zip: not a valid zip file", ""},
      {"csize past the entries", [](std::string& s) { PutU32At(s, 18, 90); PutU32At(s, kCD + 20, 90); },
       "zip: entry \"a.txt\" has data past the end of the entries: zip: not a valid zip file", ""},
      {"header offset wrong", [](std::string& s) { PutU32At(s, kCD + 42, 4); },
       "zip: entry \"a.txt\" has no local header at its offset: zip: not a valid zip file", ""},
      {"crc wrong in both", [](std::string& s) { PutU32At(s, 14, 7); PutU32At(s, kCD + 16, 7); }, "", "zip: checksum error"},
      {"usize too big", [](std::string& s) { PutU32At(s, 22, 4); PutU32At(s, kCD + 24, 4); }, "", "zip: checksum error"},
      {"usize too small", [](std::string& s) { PutU32At(s, 22, 2); PutU32At(s, kCD + 24, 2); }, "", "zip: checksum error"},
      {"csize too small", [](std::string& s) { PutU32At(s, 18, 3); PutU32At(s, kCD + 20, 3); }, "", "zip: checksum error"},
      {"corrupt deflate", [](std::string& s) { s[0x23] = '\xff'; }, "", "zip: invalid deflate data in \"a.txt\" (invalid block type)"},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so damage never adds up across cases.
    std::string bytes = good;
    c.mutate(bytes);
    auto r = Reader::OpenBytes(bytes);
    if (*c.open_error) {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().Message(), c.open_error) << c.what;
      continue;
    }
    ASSERT_TRUE(r) << c.what << ": " << r.error().Message();
    auto data = ReadEntry(**r, 0);
    ASSERT_FALSE(data) << c.what;
    EXPECT_EQ(data.error().Message(), c.read_error) << c.what;
  }
  // Trailing bytes after the end record are tolerated, as every real reader does.
  auto r = Reader::OpenBytes(good + "trailing");
  // The end record is now 8 bytes away from where a file without trailing data has it, so the
  // reader has to search backwards for it.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*ReadEntry(**r, 0), "hi\n");
}

// The plain end record counts entries in 16 bits, at most 65535, so 70000 entries force the Zip64
// records.
TEST(ZipWriter, ManyEntriesUseZip64EndRecords) {
  testing::TempDir tmp;
  const std::string path = tmp.File("many.zip");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  {
    Writer w(fd);
    char name[32];
    for (int i = 0; i < 70000; ++i) {
      std::snprintf(name, sizeof name, "f%05d", i);
      ASSERT_TRUE(w.CreateHeader({name, kDeflate}, 1));
      ASSERT_TRUE(w.Write("x"));
    }
    ASSERT_TRUE(w.Close());
  }
  ::close(fd);
  auto res = testing::RunCommand({"unzip", "-tq", path});
  EXPECT_EQ(res.exit_code, 0) << res.output;
  auto py = testing::RunCommand(
      {"python3", "-c", "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nprint(len(z.infolist()))", path});
  EXPECT_EQ(py.output, "70000\n");
  auto r = Reader::OpenFile(path);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)->Entries().size(), 70000u);
  // The last index lies above 65535, so it is reachable only if the full count was read from the
  // Zip64 record.
  EXPECT_EQ(*ReadEntry(**r, 69999), "x");
}

}  // namespace
}  // namespace fen::zip
