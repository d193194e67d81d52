// Zip archives: a writer that streams entries (Deflate over zlib, or stored) into a seekable
// file, and a reader that checks an archive from elsewhere before anything is taken from it.
//
//   zip::Writer w(fd);                                   // fd: the caller's, seekable
//   w.CreateHeader({"a/b.txt", zip::kDeflate}, size);    // then w.Write(bytes) ...
//   w.Close();                                           // central directory, end records
//
//   auto r = zip::Reader::OpenFile(path);               // every header checked here
//   for (size_t i = 0; i < (*r)->Entries().size(); ++i) (*r)->OpenEntry(i) ...
//
// The writer's bytes depend only on the entries given (names, methods, times, data) and on
// the zlib build: no data descriptors, no comments, host MS-DOS with zero attributes, Zip64
// records exactly where the sizes, offsets or the entry count need them.
//
// The reader refuses, at Open: a missing or damaged end record; disks other than 0; a central
// directory that does not end where the end records begin; entry counts its size cannot
// hold; encrypted entries and methods other than stored and Deflate; 32-bit sentinels without
// a Zip64 value; a local header that disagrees with its central entry (signature, name,
// flags, method, checksum, sizes); data outside the entries' region or overlapping another
// entry. Reading an entry stops at its declared sizes: data longer or shorter than declared,
// or with another checksum, fails with ErrChecksum. Nothing is allocated by a declared count
// or size; the central directory is read whole (it lies inside the file).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace fen::zip {

inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflate = 8;

// MS-DOS date and time of 1980-01-01 00:00:00, the earliest the fields can hold.
inline constexpr uint16_t kDosDate1980 = 0x0021;
inline constexpr uint16_t kDosTime1980 = 0x0000;

// The CRC-32 of data continued from crc (0 to begin), as zlib's crc32 gives it; folded with
// carry-less multiplies where the processor has them, about twice zlib's speed, and on
// 512-bit registers where it has those, about twice that again.
uint32_t Crc32(uint32_t crc, std::string_view data);

// "zip: not a valid zip file", "zip: unsupported compression algorithm", "zip: checksum
// error": sentinels, compared with Is.
const Error& ErrFormat();
const Error& ErrAlgorithm();
const Error& ErrChecksum();

struct FileHeader {
  std::string Name;
  uint16_t Method = kDeflate;
  uint16_t ModTime = kDosTime1980;
  uint16_t ModDate = kDosDate1980;
};

// Writes one archive. Single-threaded. Allocates its buffers once.
class Writer {
 public:
  // fd: open for writing at offset 0 and seekable (headers are completed in place once an
  // entry's data is written); the writer never closes it. level: Deflate level 1 to 9.
  explicit Writer(int fd, int level = 5);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Finishes the previous entry and begins one. size_hint: the entry's uncompressed size
  // when known (decides whether its local header carries Zip64 sizes); an entry that grows
  // past 4 GiB without that fails.
  [[nodiscard]] Status CreateHeader(const FileHeader& header, uint64_t size_hint);
  // Appends data to the current entry.
  [[nodiscard]] Status Write(std::string_view data);
  // Finishes the last entry and writes the central directory and end records. A second
  // Close does nothing. After an error the archive is not usable.
  [[nodiscard]] Status Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One entry of the central directory, as read and checked.
struct Entry {
  std::string Name;  // the stored bytes, unchanged
  uint16_t CreatorVersion = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  uint16_t ModTime = 0;
  uint16_t ModDate = 0;
  uint32_t CRC32 = 0;
  uint64_t CompressedSize = 0;
  uint64_t UncompressedSize = 0;
  uint64_t HeaderOffset = 0;  // of the local header
  uint64_t DataOffset = 0;    // of the data, past the local header
  uint32_t ExternalAttrs = 0;

  // Whether the entry is a directory: a name ending in "/", or a recorded mode saying so
  // (MS-DOS directory bit, or a Unix directory mode under a Unix host).
  bool IsDir() const;
};

// Random-access bytes an archive is read from.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly out.size() bytes at offset (inside the file: the caller checks).
  [[nodiscard]] virtual Status ReadAt(uint64_t offset, std::span<char> out) = 0;
};

// The data of one entry, decompressed, read front to back.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Fills buf, or less at the entry's end; 0 at the end, once the size and checksum were
  // verified.
  [[nodiscard]] virtual Result<size_t> Read(std::span<char> buf) = 0;
};

class Reader {
 public:
  // Opens and checks the archive at path. Errors: "open PATH: CAUSE" for the file, else the
  // archive's faults (wrapping ErrFormat or ErrAlgorithm).
  [[nodiscard]] static Result<std::unique_ptr<Reader>> OpenFile(const std::string& path);
  // An archive held in memory.
  [[nodiscard]] static Result<std::unique_ptr<Reader>> OpenBytes(std::string bytes);
  [[nodiscard]] static Result<std::unique_ptr<Reader>> Open(std::unique_ptr<Source> source);
  ~Reader();

  // In central-directory order.
  const std::vector<Entry>& Entries() const { return entries_; }
  // Entry i's data (i < Entries().size()). The reader must outlive it.
  [[nodiscard]] Result<std::unique_ptr<EntryReader>> OpenEntry(size_t i);

 private:
  Reader() = default;
  std::unique_ptr<Source> source_;
  std::vector<Entry> entries_;
};

}  // namespace fen::zip
