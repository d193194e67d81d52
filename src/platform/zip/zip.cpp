/*
 * Writes and reads zip archives, Zip64 ones included, with CRC-32 computed by carry-less
 * multiplication where an x86-64 processor has it and by zlib otherwise. The writer sends out a
 * local header with blank CRC and sizes, streams the data after it, then patches the header in
 * place when the entry ends; Close builds the central directory from the list kept in memory. The
 * reader starts from the end record, loads the central directory, checks it against the local
 * headers, and only then hands out entry readers. Those borrow the Reader's source and entry, so
 * the Reader must outlive them. The writer keeps its first error and returns it from later calls.
 */
#include "platform/zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "platform/files/files.h"
#include "platform/text/text.h"

namespace fen::zip {
namespace {

// Signatures are written little-endian, so 0x04034b50 lies in the file as the bytes 50 4b 03 04,
// "PK" and then 3, 4.
constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kZip64EndSig = 0x06064b50;
constexpr uint32_t kZip64LocatorSig = 0x07064b50;
// An all-ones field means that the real value is in a Zip64 record. The maximum itself therefore
// cannot be stored plainly, which is why the writer's comparisons use >= and not >.
constexpr uint64_t kMax32 = 0xFFFFFFFFu;
constexpr uint64_t kMax16 = 0xFFFFu;
// These are the lengths of the fixed parts only; names, extra fields and comments follow them and
// must be added when stepping from record to record.
constexpr size_t kLocalLen = 30;
constexpr size_t kCentralLen = 46;
constexpr size_t kEndLen = 22;
constexpr size_t kZip64EndLen = 56;
constexpr size_t kZip64LocatorLen = 20;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagStrong = 0x0040;
constexpr uint16_t kFlagUTF8 = 0x0800;
constexpr uint16_t kFlagMasked = 0x2000;
// Serves both as the piece size in Writer::Write and as the deflate output buffer, and keeps
// lengths well inside zlib's 32-bit counters.
constexpr size_t kChunk = 64 * 1024;
// Deflated bytes an entry reader takes from the archive per read.
constexpr size_t kReadChunk = 256 * 1024;

// The Put and Get helpers go byte by byte, so the little-endian layout depends on neither the
// host's byte order nor the alignment of the buffer.
void PutU16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void PutU32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutU64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The casts to uint8_t come first because char may be signed: a low byte of 0x80 would otherwise
// sign-extend and overwrite the high byte. The caller guarantees that the bytes exist.
uint16_t GetU16(const char* p) {
  return static_cast<uint16_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8));
}
uint32_t GetU32(const char* p) {
  return static_cast<uint32_t>(GetU16(p)) | (static_cast<uint32_t>(GetU16(p + 2)) << 16);
}
uint64_t GetU64(const char* p) {
  return static_cast<uint64_t>(GetU32(p)) | (static_cast<uint64_t>(GetU32(p + 4)) << 32);
}

// A value of 0xFFFFFFFF or more becomes the marker, so the caller has to put the real number in a
// Zip64 field under the same >= test.
uint32_t Clamp32(uint64_t v) { return v >= kMax32 ? static_cast<uint32_t>(kMax32) : static_cast<uint32_t>(v); }

// A single byte outside ASCII is enough to set the flag. Whether the name is well-formed UTF-8 is
// not checked.
bool NeedsUTF8Flag(std::string_view name) {
  return std::any_of(name.begin(), name.end(),
                     [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

Error Corrupt(std::string what) { return Errorf("%s: %w", what, ErrFormat()); }

#if defined(__x86_64__)
// CRC-32 by folding: four 128-bit lanes advance 64 bytes at a time (x' = lo(x)*k1 ^ hi(x)*k2
// ^ next, k1 and k2 being powers of x modulo the CRC polynomial for a 512-bit stride, in the
// bit-reflected domain), then fold into one lane (k3, k4: a 128-bit stride). The last lane
// keeps the message's residue modulo the polynomial, so the CRC of those 16 bytes from a zero
// register equals the CRC of everything folded; the under 16 bytes left go through zlib.
__attribute__((target("pclmul"))) inline __m128i FoldLane(__m128i x, __m128i k, __m128i next) {
  // The immediates pick the halves: 0x00 multiplies the two low halves and 0x11 the two high ones.
  // That is why the constants below are given as (high, low), with k1 or k3 in the low place.
  return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                       next);
}
// The load is unaligned, so p may point anywhere, but 16 bytes must be readable there.
__attribute__((target("pclmul"))) inline __m128i Load128(const char* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
// Folds the 16-byte blocks left (k3k4: a 128-bit stride), then the last lane's residue and
// the under 16 bytes left go through zlib.
__attribute__((target("pclmul"))) uint32_t FinishFold(__m128i x0, const char* p, size_t n) {
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  for (; n >= 16; p += 16, n -= 16) x0 = FoldLane(x0, k3k4, Load128(p));
  alignas(16) unsigned char rest[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(rest), x0);
  // zlib inverts the register on the way in and out: 0xFFFFFFFF starts it at zero.
  const auto c = static_cast<uint32_t>(crc32(0xFFFFFFFFul, rest, 16));
  return static_cast<uint32_t>(crc32(c, reinterpret_cast<const Bytef*>(p), static_cast<uInt>(n)));
}

// n >= 64.
__attribute__((target("pclmul"))) uint32_t FoldCrc32(uint32_t crc, const char* p, size_t n) {
  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596LL, 0x154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  // The CRC so far enters through the first four message bytes. It is inverted because zlib's
  // value is the complement of the register; a crc of 0 thus starts with all ones.
  __m128i x0 = _mm_xor_si128(Load128(p), _mm_cvtsi32_si128(static_cast<int>(~crc)));
  __m128i x1 = Load128(p + 16), x2 = Load128(p + 32), x3 = Load128(p + 48);
  p += 64;
  n -= 64;
  // With n = 100, the first 64 bytes are already loaded and 36 are left, so this loop does not
  // run; FinishFold then folds two blocks of 16 and gives the last 4 bytes to zlib.
  for (; n >= 64; p += 64, n -= 64) {
    x0 = FoldLane(x0, k1k2, Load128(p));
    x1 = FoldLane(x1, k1k2, Load128(p + 16));
    x2 = FoldLane(x2, k1k2, Load128(p + 32));
    x3 = FoldLane(x3, k1k2, Load128(p + 48));
  }
  // x0 holds the earliest bytes, so the lanes must be merged in this order: each fold moves the
  // accumulated value 16 bytes further along the message.
  x0 = FoldLane(x0, k3k4, x1);
  x0 = FoldLane(x0, k3k4, x2);
  x0 = FoldLane(x0, k3k4, x3);
  return FinishFold(x0, p, n);
}

// The same folding sixteen lanes at a time in four 512-bit registers (a 2048-bit stride:
// x^2080 and x^2016 modulo the polynomial), where the processor has carry-less multiplies
// on 512-bit registers; then into one register (the 512-bit stride of FoldCrc32) and its
// four lanes into one. n >= 256.
__attribute__((target("avx512f,vpclmulqdq"))) inline __m512i FoldWide(__m512i x, __m512i k, __m512i next) {
  // 0x96 is the truth table of a three-way XOR, so one instruction joins both products and the
  // next block.
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00),
                                   _mm512_clmulepi64_epi128(x, k, 0x11), next, 0x96);
}
// With n = 1000, 256 bytes are loaded first and 744 are left; two rounds of the main loop leave
// 232, three single 64-byte folds leave 40, and FinishFold takes 32 of those and passes 8 to zlib.
__attribute__((target("avx512f,vpclmulqdq,pclmul"))) uint32_t FoldCrc32Wide(uint32_t crc, const char* p,
                                                                            size_t n) {
  // The same pair is repeated four times because the multiply works separately in each 128-bit
  // lane of the register.
  const __m512i k2048 = _mm512_set_epi64(0x1322d1430LL, 0x11542778aLL, 0x1322d1430LL, 0x11542778aLL,
                                         0x1322d1430LL, 0x11542778aLL, 0x1322d1430LL, 0x11542778aLL);
  const __m512i k512 = _mm512_set_epi64(0x1c6e41596LL, 0x154442bd4LL, 0x1c6e41596LL, 0x154442bd4LL,
                                        0x1c6e41596LL, 0x154442bd4LL, 0x1c6e41596LL, 0x154442bd4LL);
  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009eLL, 0x1751997d0LL);
  // The zero-extending conversion clears the upper lanes, so the inverted CRC changes only the
  // first four bytes of the message.
  __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(p),
                                _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  __m512i x1 = _mm512_loadu_si512(p + 64), x2 = _mm512_loadu_si512(p + 128),
          x3 = _mm512_loadu_si512(p + 192);
  p += 256;
  n -= 256;
  for (; n >= 256; p += 256, n -= 256) {
    x0 = FoldWide(x0, k2048, _mm512_loadu_si512(p));
    x1 = FoldWide(x1, k2048, _mm512_loadu_si512(p + 64));
    x2 = FoldWide(x2, k2048, _mm512_loadu_si512(p + 128));
    x3 = FoldWide(x3, k2048, _mm512_loadu_si512(p + 192));
  }
  x0 = FoldWide(x0, k512, x1);
  x0 = FoldWide(x0, k512, x2);
  x0 = FoldWide(x0, k512, x3);
  // Fewer than 256 bytes are left here, so this runs at most three times. It has to come after the
  // four registers are merged, because these bytes follow them in the message.
  for (; n >= 64; p += 64, n -= 64) x0 = FoldWide(x0, k512, _mm512_loadu_si512(p));
  // Storing the register puts its lanes in memory in message order, lowest first, which is the
  // order the 128-bit folds need.
  alignas(64) char lanes[64];
  _mm512_store_si512(lanes, x0);
  __m128i y = Load128(lanes);
  y = FoldLane(y, k3k4, Load128(lanes + 16));
  y = FoldLane(y, k3k4, Load128(lanes + 32));
  y = FoldLane(y, k3k4, Load128(lanes + 48));
  return FinishFold(y, p, n);
}

// The static is initialised once, on first use. The comma operator makes sure that
// __builtin_cpu_init runs before the feature is queried.
bool HaveClmul() {
  static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("pclmul"));
  return have;
}
// Plain pclmul is required as well, because FoldCrc32Wide finishes its work in 128-bit lanes.
bool HaveWideClmul() {
  static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx512f") &&
                                                      __builtin_cpu_supports("vpclmulqdq") &&
                                                      __builtin_cpu_supports("pclmul"));
  return have;
}
#endif

}  // namespace

// Takes and returns the CRC in zlib's form: start with 0 and pass each result back in, so that
// Crc32(Crc32(0, a), b) equals the CRC of a followed by b. The choice of path changes the speed
// and not the value. Empty data returns crc unchanged without calling zlib, whose crc32 would
// return 0 for a null buffer.
uint32_t Crc32(uint32_t crc, std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
#if defined(__x86_64__)
  if (n >= 256 && HaveWideClmul()) return FoldCrc32Wide(crc, p, n);
  if (n >= 64 && HaveClmul()) return FoldCrc32(crc, p, n);
#endif
  while (n > 0) {
    // zlib's length is a 32-bit uInt, so a larger size_t would be cut off by the cast; steps of at
    // most 1 GiB avoid that.
    const auto step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = static_cast<uint32_t>(crc32(crc, reinterpret_cast<const Bytef*>(p), step));
    p += step;
    n -= step;
  }
  return crc;
}

// The error is built on first use and the same object is returned from then on, so it does not
// depend on the initialisation order of other files.
const Error& ErrFormat() {
  static const Error e = NewError("zip: not a valid zip file");
  return e;
}
const Error& ErrAlgorithm() {
  static const Error e = NewError("zip: unsupported compression algorithm");
  return e;
}
const Error& ErrChecksum() {
  static const Error e = NewError("zip: checksum error");
  return e;
}

// Any one of three signs is enough: a trailing slash, the DOS directory bit, or a Unix directory
// mode.
bool Entry::IsDir() const {
  if (!Name.empty() && Name.back() == '/') return true;
  if (ExternalAttrs & 0x10) return true;
  // A creator system of 3 means Unix, where the upper 16 bits of the attributes hold the file
  // mode. Mode 040755 masked with 0170000 gives 0040000, a directory. For other systems those bits
  // have no such meaning, hence the first test.
  if ((CreatorVersion >> 8) == 3 && ((ExternalAttrs >> 16) & 0170000) == 0040000) return true;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Writer.

struct Writer::Impl {
  // What Close needs to know about an entry once its data has gone out. The data itself is not
  // kept, so memory grows with the number of entries and the length of their names.
  struct Central {
    FileHeader header;
    uint16_t flags = 0;
    uint16_t version = 20;
    uint32_t crc = 0;
    uint64_t csize = 0;
    uint64_t usize = 0;
    uint64_t offset = 0;
    // Fixed when the header is written, before the real sizes are known, since a Zip64 field
    // cannot be inserted into the file afterwards.
    bool zip64_local = false;
  };

  // The descriptor is used in two ways, for appending through out and for patching through pwrite,
  // so it must refer to something that supports writes at an offset.
  Impl(int fd_, int level_) : fd(fd_), level(level_), out(io::Writer::ToFd(fd_)) {}
  // Frees only the deflate state. An archive whose Close was not called has no central directory.
  ~Impl() {
    if (deflate_ready) deflateEnd(&zs);
  }

  int fd;
  int level;
  io::Writer out;
  // While open_entry is true, the last element is the entry being written.
  std::vector<Central> entries;
  bool open_entry = false;
  bool closed = false;
  Error err;
  // One deflate state serves the whole archive; it is set up for the first deflated entry and
  // reset for each later one.
  z_stream zs{};
  bool deflate_ready = false;
  std::string zbuf;

  // Records the first error and returns that one, even when called with a later error, so callers
  // see the original cause. The inner call is qualified because this member hides fen::Fail.
  Status Fail(Error e) {
    if (!err) err = e;
    return fen::Fail(err);
  }

  // Appends finished bytes, compressed or stored, and counts them; csize is built up nowhere else.
  Status Emit(const char* data, size_t n, Central& c) {
    out.Write(std::string_view(data, n));
    c.csize += n;
    return out.ok() ? Ok() : Fail(out.err());
  }

  // Compresses one piece and emits the output a full or partial zbuf at a time. With Z_NO_FLUSH it
  // returns once the input is used up; with Z_FINISH it goes on until the stream has ended. The
  // const_cast is there for zlib's pointer type, and deflate does not write to its input.
  Status Deflate(std::string_view data, int flush, Central& c) {
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    for (;;) {
      zs.next_out = reinterpret_cast<Bytef*>(zbuf.data());
      zs.avail_out = static_cast<uInt>(zbuf.size());
      int rc = deflate(&zs, flush);
      // Z_BUF_ERROR is not a failure. When a round has used all input and exactly filled zbuf, the
      // next round may have nothing to do and report it; avail_out is then nonzero and the loop
      // ends normally.
      if (rc == Z_STREAM_ERROR) return Fail(NewError("zip: deflate failed"));
      size_t have = zbuf.size() - zs.avail_out;
      if (have > 0) {
        if (auto st = Emit(zbuf.data(), have, c); !st) return st;
      }
      if (flush == Z_FINISH) {
        if (rc == Z_STREAM_END) return Ok();
      } else if (zs.avail_in == 0 && zs.avail_out != 0) {
        return Ok();
      }
    }
  }

  // Ends the open entry, if there is one. CreateHeader and Close both call it first, so callers
  // need no step of their own between entries.
  Status FinishEntry() {
    if (!open_entry) return Ok();
    open_entry = false;
    Central& c = entries.back();
    // The deflate stream must be ended before the sizes are tested and patched, because this last
    // call still adds bytes to csize.
    if (c.header.Method == kDeflate) {
      if (auto st = Deflate({}, Z_FINISH, c); !st) return st;
    }
    if (!c.zip64_local && (c.csize >= kMax32 || c.usize >= kMax32)) {
      return Fail(Errorf("zip: entry %q grew past 4 GiB beyond the size given for its header",
                         c.header.Name));
    }
    // Complete the local header in place: CRC and sizes (Zip64 extra when it carries them).
    if (auto st = out.Flush(); !st) return Fail(st.error());
    // The flush above has to come first: a header still waiting in the buffer would later be
    // written over the patch with its zero fields.
    std::string patch;
    PutU32(patch, c.crc);
    if (c.zip64_local) {
      // Both sizes get the marker here, even when they are small, because the Zip64 field in the
      // local header holds both.
      PutU32(patch, static_cast<uint32_t>(kMax32));
      PutU32(patch, static_cast<uint32_t>(kMax32));
    } else {
      PutU32(patch, static_cast<uint32_t>(c.csize));
      PutU32(patch, static_cast<uint32_t>(c.usize));
    }
    // CRC and sizes start 14 bytes into the header: 4 for the signature, then 2 each for version,
    // flags, method, time and date.
    if (auto st = PWrite(patch, c.offset + 14); !st) return st;
    if (c.zip64_local) {
      std::string sizes;
      PutU64(sizes, c.usize);
      PutU64(sizes, c.csize);
      // Skips the fixed header, the name and the 4 bytes of field id and length. For a header at 0
      // and the name "a.txt" this is 30 + 5 + 4 = 39. The uncompressed size comes first, the
      // reverse of the order in the fixed header.
      if (auto st = PWrite(sizes, c.offset + kLocalLen + c.header.Name.size() + 4); !st) return st;
    }
    return Ok();
  }

  // pwrite leaves the descriptor's file position alone, so patching does not disturb the appending
  // through out. The loop covers short writes and interrupted calls.
  Status PWrite(const std::string& bytes, uint64_t at) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                           static_cast<off_t>(at + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("zip: completing a header: %s", files::ErrnoText(errno)));
      }
      done += static_cast<size_t>(n);
    }
    return Ok();
  }
};

Writer::Writer(int fd, int level) : impl_(std::make_unique<Impl>(fd, level)) {}
Writer::~Writer() = default;

// Finishes the previous entry and starts a new one. size_hint is the expected uncompressed size
// and decides the header's layout, so it must be given for data that may reach 4 GiB; otherwise
// FinishEntry fails. Errors found here stick too: a bad method or an overlong name ends the use of
// this writer.
Status Writer::CreateHeader(const FileHeader& header, uint64_t size_hint) {
  Impl& m = *impl_;
  if (m.err) return Fail(m.err);
  if (m.closed) return m.Fail(NewError("zip: writer is closed"));
  if (header.Method != kDeflate && header.Method != kStored) return m.Fail(ErrAlgorithm());
  if (header.Name.size() > kMax16) {
    return m.Fail(Errorf("zip: entry name of %d bytes is too long", header.Name.size()));
  }
  if (auto st = m.FinishEntry(); !st) return st;
  Impl::Central c;
  c.header = header;
  // This must be read after FinishEntry, which may still write the tail of the previous entry's
  // deflate stream.
  c.offset = m.out.offset();
  c.flags = NeedsUTF8Flag(header.Name) ? kFlagUTF8 : 0;
  // Deflate can grow incompressible data a little; leave room for that before 4 GiB.
  c.zip64_local = size_hint >= kMax32 - (size_hint >> 10) - 1024 || size_hint >= kMax32;
  // A hint of 4,294,000,000 gives a threshold of 4,290,772,912 above and so gets the Zip64 field.
  // The second test there covers hints of about 4 TiB and more, where the subtraction wraps.
  // Version 45 announces Zip64, 20 deflate and 10 plain storage.
  c.version = (c.zip64_local || c.offset >= kMax32) ? 45 : (header.Method == kDeflate ? 20 : 10);
  std::string h;
  PutU32(h, kLocalSig);
  PutU16(h, c.version);
  PutU16(h, c.flags);
  PutU16(h, header.Method);
  PutU16(h, header.ModTime);
  PutU16(h, header.ModDate);
  PutU32(h, 0);  // CRC, completed later
  PutU32(h, 0);  // sizes, completed later
  PutU32(h, 0);
  PutU16(h, static_cast<uint16_t>(header.Name.size()));
  PutU16(h, c.zip64_local ? 20 : 0);
  h += header.Name;
  // Reserves 20 bytes, made of id, length and two 8-byte sizes, which FinishEntry fills in. The
  // length written above must match this.
  if (c.zip64_local) {
    PutU16(h, 0x0001);
    PutU16(h, 16);
    PutU64(h, 0);
    PutU64(h, 0);
  }
  m.out.Write(h);
  if (!m.out.ok()) return m.Fail(m.out.err());
  if (header.Method == kDeflate) {
    if (!m.deflate_ready) {
      // Negative window bits select raw deflate without zlib's header and trailer, as zip entries
      // require; InflateReader uses the same -15.
      if (deflateInit2(&m.zs, m.level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return m.Fail(NewError("zip: deflate init failed"));
      }
      m.deflate_ready = true;
      m.zbuf.resize(kChunk);
    } else if (deflateReset(&m.zs) != Z_OK) {
      return m.Fail(NewError("zip: deflate reset failed"));
    }
  }
  // The entry joins the list only after its header is written and deflate is ready, so a failed
  // call adds none.
  m.entries.push_back(std::move(c));
  m.open_entry = true;
  return Ok();
}

// Appends data to the open entry and may be called many times. The CRC and usize cover the bytes
// as given, csize the bytes that reach the file.
Status Writer::Write(std::string_view data) {
  Impl& m = *impl_;
  if (m.err) return Fail(m.err);
  if (!m.open_entry) return m.Fail(NewError("zip: write outside an entry"));
  Impl::Central& c = m.entries.back();
  c.usize += data.size();
  // crc32 takes a 32-bit length: feed it in pieces.
  for (size_t at = 0; at < data.size(); at += kChunk) {
    size_t n = std::min(kChunk, data.size() - at);
    c.crc = Crc32(c.crc, data.substr(at, n));
    if (c.header.Method == kDeflate) {
      if (auto st = m.Deflate(data.substr(at, n), Z_NO_FLUSH, c); !st) return st;
    } else if (auto st = m.Emit(data.data() + at, n, c); !st) {
      return st;
    }
  }
  return Ok();
}

// Finishes the last entry and writes the directory and end records; without it the output is not a
// complete archive. A repeated Close after success does nothing, while one after an error returns
// that error.
Status Writer::Close() {
  Impl& m = *impl_;
  if (m.err) return Fail(m.err);
  if (m.closed) return Ok();
  if (auto st = m.FinishEntry(); !st) return st;
  m.closed = true;
  const uint64_t cd_start = m.out.offset();
  std::string h;
  for (const Impl::Central& c : m.entries) {
    h.clear();
    std::string extra;
    // Only values that do not fit go into the extra field, in this fixed order, which
    // ReadZip64Extra relies on. A stored entry of 5 GiB at offset 0 gets two values, 16 bytes, and
    // z64 is 20 bytes long.
    if (c.usize >= kMax32) PutU64(extra, c.usize);
    if (c.csize >= kMax32) PutU64(extra, c.csize);
    if (c.offset >= kMax32) PutU64(extra, c.offset);
    std::string z64;
    if (!extra.empty()) {
      PutU16(z64, 0x0001);
      PutU16(z64, static_cast<uint16_t>(extra.size()));
      z64 += extra;
    }
    const uint16_t version = (!extra.empty() && c.version < 45) ? 45 : c.version;
    PutU32(h, kCentralSig);
    PutU16(h, 0x0014);  // made by MS-DOS, 2.0: zero attributes mean an ordinary file
    PutU16(h, version);
    PutU16(h, c.flags);
    PutU16(h, c.header.Method);
    PutU16(h, c.header.ModTime);
    PutU16(h, c.header.ModDate);
    PutU32(h, c.crc);
    PutU32(h, Clamp32(c.csize));
    PutU32(h, Clamp32(c.usize));
    PutU16(h, static_cast<uint16_t>(c.header.Name.size()));
    PutU16(h, static_cast<uint16_t>(z64.size()));
    PutU16(h, 0);  // comment
    PutU16(h, 0);  // disk
    PutU16(h, 0);  // internal attributes
    PutU32(h, 0);  // external attributes
    PutU32(h, Clamp32(c.offset));
    h += c.header.Name;
    h += z64;
    m.out.Write(h);
  }
  const uint64_t cd_end = m.out.offset();
  const uint64_t cd_size = cd_end - cd_start;
  const uint64_t count = m.entries.size();
  h.clear();
  // A value equal to its marker needs the Zip64 records too: exactly 65535 entries would otherwise
  // be read as a pointer to a missing record.
  if (count >= kMax16 || cd_size >= kMax32 || cd_start >= kMax32) {
    PutU32(h, kZip64EndSig);
    // The record's size field leaves out the signature and the field itself, 4 + 8 bytes, so it
    // holds 56 - 12 = 44.
    PutU64(h, kZip64EndLen - 12);
    PutU16(h, 45);
    PutU16(h, 45);
    PutU32(h, 0);
    PutU32(h, 0);
    PutU64(h, count);
    PutU64(h, count);
    PutU64(h, cd_size);
    PutU64(h, cd_start);
    PutU32(h, kZip64LocatorSig);
    PutU32(h, 0);
    // The Zip64 end record directly follows the directory, so it starts at cd_end; the locator
    // tells a reader where to find it.
    PutU64(h, cd_end);
    PutU32(h, 1);
  }
  const uint16_t count16 = count >= kMax16 ? static_cast<uint16_t>(kMax16) : static_cast<uint16_t>(count);
  PutU32(h, kEndSig);
  PutU16(h, 0);
  PutU16(h, 0);
  PutU16(h, count16);
  PutU16(h, count16);
  PutU32(h, Clamp32(cd_size));
  PutU32(h, Clamp32(cd_start));
  PutU16(h, 0);
  m.out.Write(h);
  // Buffered bytes may fail to be written only here, so the archive counts as complete only when
  // this succeeds.
  if (auto st = m.out.Flush(); !st) return m.Fail(st.error());
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// Reader.

namespace {

// Owns the descriptor and closes it. Reads use pread and share no file position, so several entry
// readers can take turns on one source.
class FileSource final : public Source {
 public:
  FileSource(int fd, uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  ~FileSource() override { ::close(fd_); }
  uint64_t Size() const override { return size_; }
  // Fills out completely or fails. The size was taken at opening, so a file that has been cut
  // short since then shows up as a read of 0 bytes.
  Status ReadAt(uint64_t offset, std::span<char> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::pread(fd_, out.data() + done, out.size() - done,
                          static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("read %s: %s", path_, files::ErrnoText(errno)));
      }
      if (n == 0) return Fail(Errorf("read %s: unexpected end of file", path_));
      done += static_cast<size_t>(n);
    }
    return Ok();
  }

 private:
  int fd_;
  uint64_t size_;
  std::string path_;
};

class BytesSource final : public Source {
 public:
  explicit BytesSource(std::string b) : bytes_(std::move(b)) {}
  uint64_t Size() const override { return bytes_.size(); }
  Status ReadAt(uint64_t offset, std::span<char> out) override {
    // The offset is tested first, so the subtraction cannot wrap; adding offset and length instead
    // could overflow.
    if (offset > bytes_.size() || out.size() > bytes_.size() - offset) {
      return Fail(NewError("read: unexpected end of data"));
    }
    std::memcpy(out.data(), bytes_.data() + offset, out.size());
    return Ok();
  }

 private:
  std::string bytes_;
};

// Reads the Zip64 extra field's values for the fields holding the sentinel, in order.
Status ReadZip64Extra(std::string_view extra, bool want_usize, bool want_csize, bool want_offset,
                      bool want_disk, uint64_t& usize, uint64_t& csize, uint64_t& offset,
                      std::string_view name) {
  // A field without the marker keeps its value from the header, and an extra field is needed only
  // when at least one marker is present.
  if (!want_usize && !want_csize && !want_offset && !want_disk) return Ok();
  size_t at = 0;
  while (at + 4 <= extra.size()) {
    uint16_t id = GetU16(extra.data() + at);
    uint16_t len = GetU16(extra.data() + at + 2);
    // A field that claims more bytes than are left ends the search, which then fails below as a
    // missing Zip64 field.
    if (at + 4 + len > extra.size()) break;
    if (id == 0x0001) {
      std::string_view d = extra.substr(at + 4, len);
      size_t p = 0;
      auto take = [&](uint64_t& v) {
        if (p + 8 > d.size()) return false;
        v = GetU64(d.data() + p);
        p += 8;
        return true;
      };
      // The values have no labels, so their position depends on which were asked for: if only the
      // compressed size is wanted, it is the first 8 bytes. The && chain keeps the order and stops
      // at the first value that does not fit.
      bool ok = (!want_usize || take(usize)) && (!want_csize || take(csize)) &&
                (!want_offset || take(offset));
      // The disk number takes 4 bytes after the other values and must be 0, since archives split
      // over disks are not supported.
      if (ok && want_disk) {
        ok = p + 4 <= d.size() && GetU32(d.data() + p) == 0;
      }
      if (!ok) return Fail(Corrupt(Sprintf("zip: entry %q has a short Zip64 extra field", name)));
      return Ok();
    }
    at += 4 + static_cast<size_t>(len);
  }
  return Fail(Corrupt(Sprintf("zip: entry %q lacks the Zip64 values its header promises", name)));
}

// Copies an entry's bytes from the source. Open has checked that both sizes are equal, so the
// uncompressed size also bounds the data. The checksum is compared on the read after the last
// byte, so callers must read until 0 or an error before relying on the data.
class StoredReader final : public EntryReader {
 public:
  StoredReader(Source* src, const Entry& e) : src_(src), e_(e) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ == e_.UncompressedSize) {
      if (crc_ != e_.CRC32) return Fail(ErrChecksum());
      return size_t{0};
    }
    // The minimum is taken in 64 bits before narrowing, so a large remainder is not cut off where
    // size_t is smaller.
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), e_.UncompressedSize - pos_));
    if (auto st = src_->ReadAt(e_.DataOffset + pos_, buf.first(n)); !st) return Fail(st.error());
    crc_ = Crc32(crc_, std::string_view(buf.data(), n));
    pos_ += n;
    return n;
  }

 private:
  Source* src_;
  const Entry& e_;  // the reader's, which outlives this
  uint64_t pos_ = 0;
  uint32_t crc_ = 0;
};

// Decodes one deflated entry piece by piece, holding the compressed bytes in in_ and refilling it
// when inflate has used them up. Init must succeed before the first Read.
class InflateReader final : public EntryReader {
 public:
  InflateReader(Source* src, const Entry& e) : src_(src), e_(e), in_(new char[kReadChunk]) {}
  ~InflateReader() override {
    if (ready_) inflateEnd(&zs_);
  }
  Status Init() {
    if (inflateInit2(&zs_, -15) != Z_OK) return Fail(NewError("zip: inflate init failed"));
    // Marks the inflate state as live, so that the destructor does not end one that was never set
    // up.
    ready_ = true;
    return Ok();
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (done_ || ended_) {
      done_ = true;
      return size_t{0};
    }
    if (buf.empty()) return size_t{0};
    // One byte past the declared size is allowed to come out, so that longer data shows.
    const uint64_t room = e_.UncompressedSize - produced_ + 1;
    // For an entry declared as 10 bytes and a buffer of 64, want is 11; a stream that yields an
    // eleventh byte is caught below. The last bound is there because avail_out is 32 bits wide.
    const size_t want = static_cast<size_t>(std::min<uint64_t>({buf.size(), room, kMax32}));
    zs_.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs_.avail_out = static_cast<uInt>(want);
    // The caller's buffer is filled whole (or to the stream's end), so that it gets large
    // chunks to write, and the checksum runs once over them.
    while (zs_.avail_out > 0) {
      // Refills only when the previous input is used up, and at most to the declared compressed
      // size, so inflate is not fed bytes of the next record.
      if (zs_.avail_in == 0 && consumed_ < e_.CompressedSize) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(kReadChunk, e_.CompressedSize - consumed_));
        if (auto st = src_->ReadAt(e_.DataOffset + consumed_, std::span<char>(in_.get(), n)); !st) {
          return Fail(st.error());
        }
        consumed_ += n;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
        zs_.avail_in = static_cast<uInt>(n);
      }
      // This also runs with no input left, because inflate may still hold output that did not fit
      // in the previous buffer.
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc == Z_BUF_ERROR) {
        // No progress possible: the input is exhausted before the stream ended.
        if (zs_.avail_in == 0 && consumed_ >= e_.CompressedSize) return Fail(ErrChecksum());
        continue;
      }
      if (rc != Z_OK) {
        return Fail(Errorf("zip: invalid deflate data in %q (%s)", e_.Name,
                           zs_.msg ? zs_.msg : "inflate error"));
      }
    }
    size_t n = want - zs_.avail_out;
    produced_ += n;
    // Tested before the checksum and before returning, so the extra byte does not reach the caller
    // as valid data.
    if (produced_ > e_.UncompressedSize) return Fail(ErrChecksum());
    crc_ = Crc32(crc_, std::string_view(buf.data(), n));
    if (ended_) {
      // The stream must end exactly at the declared sizes, with the declared checksum.
      if (zs_.avail_in != 0 || consumed_ != e_.CompressedSize ||
          produced_ != e_.UncompressedSize || crc_ != e_.CRC32) {
        return Fail(ErrChecksum());
      }
      // A buffer of exactly the declared size may fill before inflate reports the end. The next
      // read then has room for one byte, gets none, passes the checks above and returns 0.
      if (n == 0) done_ = true;
      return n;
    }
    if (n == 0) return Fail(ErrChecksum());
    return n;
  }

 private:
  Source* src_;
  const Entry& e_;  // the reader's, which outlives this
  std::unique_ptr<char[]> in_;  // uninitialised: only inflate reads it, after a fill
  z_stream zs_{};
  bool ready_ = false;
  bool ended_ = false;
  bool done_ = false;
  uint64_t consumed_ = 0;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

Reader::~Reader() = default;

Result<std::unique_ptr<Reader>> Reader::OpenFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open %s: %s", path, files::ErrnoText(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved because close may change it before the message is made.
    int e = errno;
    ::close(fd);
    return Fail(Errorf("stat %s: %s", path, files::ErrnoText(e)));
  }
  // Only a regular file gives a usable size and reads at any offset, and the reader needs both to
  // start from the end.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("open %s: not a regular file", path));
  }
  // From here the FileSource owns the descriptor, so a failure inside Open closes it along with
  // the source.
  return Open(std::make_unique<FileSource>(fd, static_cast<uint64_t>(st.st_size), path));
}

Result<std::unique_ptr<Reader>> Reader::OpenBytes(std::string bytes) {
  return Open(std::make_unique<BytesSource>(std::move(bytes)));
}

// Takes over the source and checks the structure before returning a Reader: end records, central
// directory, local headers, then overlaps. One bad or unsupported entry fails the whole archive.
// Entry data is not decoded here, so checksum errors appear only when entries are read.
Result<std::unique_ptr<Reader>> Reader::Open(std::unique_ptr<Source> source) {
  const uint64_t size = source->Size();
  if (size < kEndLen) return Fail(Corrupt("zip: file too short for an end record"));
  // The end record: the last signature that leaves room for its comment.
  const uint64_t tail_len = std::min<uint64_t>(size, kEndLen + 65535);
  std::string tail(static_cast<size_t>(tail_len), '\0');
  if (auto st = source->ReadAt(size - tail_len, tail); !st) return Fail(st.error());
  int64_t at = -1;
  // Runs backwards so that the record nearest the end wins. In a 100-byte file the first place
  // tried is 78, which fits a record without a comment.
  for (int64_t i = static_cast<int64_t>(tail_len - kEndLen); i >= 0; --i) {
    const char* p = tail.data() + i;
    if (GetU32(p) == kEndSig &&
        static_cast<uint64_t>(i) + kEndLen + GetU16(p + 20) <= tail_len) {
      at = i;
      break;
    }
  }
  if (at < 0) return Fail(Corrupt("zip: no end of central directory record"));
  const char* e = tail.data() + at;
  const uint64_t end_pos = size - tail_len + static_cast<uint64_t>(at);
  uint64_t disk = GetU16(e + 4), cd_disk = GetU16(e + 6);
  uint64_t count_here = GetU16(e + 8), count = GetU16(e + 10);
  uint64_t cd_size = GetU32(e + 12), cd_off = GetU32(e + 16);
  uint64_t records_start = end_pos;
  const bool sentinel = count == kMax16 || count_here == kMax16 || cd_size == kMax32 ||
                        cd_off == kMax32 || disk == kMax16 || cd_disk == kMax16;
  bool have_locator = false;
  char loc[kZip64LocatorLen];
  // The locator, if present, stands directly before the end record. It is looked for even without
  // markers, and the Zip64 values then replace those read above.
  if (end_pos >= kZip64LocatorLen) {
    if (auto st = source->ReadAt(end_pos - kZip64LocatorLen, loc); !st) return Fail(st.error());
    have_locator = GetU32(loc) == kZip64LocatorSig;
  }
  if (have_locator) {
    const uint64_t rec = GetU64(loc + 8);
    if (GetU32(loc + 4) != 0 || GetU32(loc + 16) > 1) {
      return Fail(Corrupt("zip: multi-disk archives are not supported"));
    }
    // The first test keeps the subtraction in the second from wrapping; together they leave room
    // for a whole record before the locator.
    if (rec > end_pos - kZip64LocatorLen || end_pos - kZip64LocatorLen - rec < kZip64EndLen) {
      return Fail(Corrupt("zip: Zip64 end record out of place"));
    }
    char z[kZip64EndLen];
    if (auto st = source->ReadAt(rec, z); !st) return Fail(st.error());
    // The record's own length must reach exactly to the locator. For records from this writer that
    // is 44 + 12 = 56 bytes.
    if (GetU32(z) != kZip64EndSig || GetU64(z + 4) + 12 != end_pos - kZip64LocatorLen - rec) {
      return Fail(Corrupt("zip: damaged Zip64 end record"));
    }
    disk = GetU32(z + 16);
    cd_disk = GetU32(z + 20);
    count_here = GetU64(z + 24);
    count = GetU64(z + 32);
    cd_size = GetU64(z + 40);
    cd_off = GetU64(z + 48);
    // The directory now has to end at the Zip64 record instead of the ordinary end record.
    records_start = rec;
  } else if (sentinel) {
    return Fail(Corrupt("zip: end record holds Zip64 markers but there is no Zip64 record"));
  }
  if (disk != 0 || cd_disk != 0 || count_here != count) {
    return Fail(Corrupt("zip: multi-disk archives are not supported"));
  }
  // No gap is allowed: with cd_off 1000 and records starting at 1460, the size must be 460. This
  // also keeps the directory inside the source before memory is taken for it.
  if (cd_off > records_start || cd_size != records_start - cd_off) {
    return Fail(Corrupt("zip: central directory does not end where the end records begin"));
  }
  // Each entry takes at least 46 bytes, so a directory of 460 bytes holds at most 10, and a larger
  // count is refused before the loop.
  if (count > cd_size / kCentralLen) {
    return Fail(Corrupt(Sprintf("zip: %d entries cannot fit a central directory of %d bytes",
                                count, cd_size)));
  }
  std::string cd(static_cast<size_t>(cd_size), '\0');
  if (auto st = source->ReadAt(cd_off, cd); !st) return Fail(st.error());

  std::unique_ptr<Reader> r(new Reader());
  size_t p = 0;
  for (uint64_t k = 0; k < count; ++k) {
    if (p + kCentralLen > cd.size() || GetU32(cd.data() + p) != kCentralSig) {
      return Fail(Corrupt(Sprintf("zip: central directory entry %d is damaged", k)));
    }
    const char* h = cd.data() + p;
    Entry en;
    en.CreatorVersion = GetU16(h + 4);
    en.Flags = GetU16(h + 8);
    en.Method = GetU16(h + 10);
    en.ModTime = GetU16(h + 12);
    en.ModDate = GetU16(h + 14);
    en.CRC32 = GetU32(h + 16);
    en.CompressedSize = GetU32(h + 20);
    en.UncompressedSize = GetU32(h + 24);
    const size_t n = GetU16(h + 28), m = GetU16(h + 30), c = GetU16(h + 32);
    const uint16_t disk_start = GetU16(h + 34);
    en.ExternalAttrs = GetU32(h + 38);
    en.HeaderOffset = GetU32(h + 42);
    // The three variable lengths come from the record, so they are checked here before the name
    // and extra field are used.
    if (p + kCentralLen + n + m + c > cd.size()) {
      return Fail(Corrupt(Sprintf("zip: central directory entry %d is damaged", k)));
    }
    en.Name.assign(h + kCentralLen, n);
    std::string_view extra(h + kCentralLen + n, m);
    // The marker tests are passed as values, fixed before the call, so overwriting the sizes
    // through the references does not change which values are looked for.
    if (auto st = ReadZip64Extra(extra, en.UncompressedSize == kMax32, en.CompressedSize == kMax32,
                                 en.HeaderOffset == kMax32, disk_start == kMax16,
                                 en.UncompressedSize, en.CompressedSize, en.HeaderOffset, en.Name);
        !st) {
      return Fail(st.error());
    }
    // The marker 0xFFFF may pass here because ReadZip64Extra has already required the real disk
    // number to be 0.
    if (disk_start != 0 && disk_start != kMax16) {
      return Fail(Corrupt(Sprintf("zip: entry %q lies on another disk", en.Name)));
    }
    if (en.Flags & (kFlagEncrypted | kFlagStrong | kFlagMasked)) {
      return Fail(Errorf("zip: entry %q is encrypted: %w", en.Name, ErrAlgorithm()));
    }
    if (en.Method != kStored && en.Method != kDeflate) {
      return Fail(Errorf("zip: entry %q uses method %d: %w", en.Name, en.Method, ErrAlgorithm()));
    }
    // StoredReader uses only the uncompressed size, so this equality is what keeps its reads
    // inside the entry's data.
    if (en.Method == kStored && en.CompressedSize != en.UncompressedSize) {
      return Fail(Corrupt(Sprintf("zip: stored entry %q declares %d bytes stored for %d bytes",
                                  en.Name, en.CompressedSize, en.UncompressedSize)));
    }
    r->entries_.push_back(std::move(en));
    p += kCentralLen + n + m + c;
  }
  if (p != cd.size()) return Fail(Corrupt("zip: central directory holds bytes past its entries"));

  // Each local header against its central entry; data ranges inside [0, cd_off).
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  ranges.reserve(r->entries_.size());
  std::string name_buf;
  for (Entry& en : r->entries_) {
    char lh[kLocalLen];
    // Testing the offset first keeps the subtraction from wrapping. The header must lie wholly
    // before the central directory.
    if (en.HeaderOffset > cd_off || cd_off - en.HeaderOffset < kLocalLen) {
      return Fail(Corrupt(Sprintf("zip: entry %q has its header outside the archive", en.Name)));
    }
    if (auto st = source->ReadAt(en.HeaderOffset, lh); !st) return Fail(st.error());
    if (GetU32(lh) != kLocalSig) {
      return Fail(Corrupt(Sprintf("zip: entry %q has no local header at its offset", en.Name)));
    }
    const uint16_t lflags = GetU16(lh + 6), lmethod = GetU16(lh + 8);
    const uint32_t lcrc = GetU32(lh + 14);
    uint64_t lcsize = GetU32(lh + 18), lusize = GetU32(lh + 22);
    const size_t n = GetU16(lh + 26), m = GetU16(lh + 28);
    // Uses the local header's own lengths, because its extra field may differ in size from the one
    // in the directory.
    const uint64_t data = en.HeaderOffset + kLocalLen + n + m;
    if (data > cd_off) {
      return Fail(Corrupt(Sprintf("zip: entry %q has its header outside the archive", en.Name)));
    }
    name_buf.assign(n + m, '\0');
    if (auto st = source->ReadAt(en.HeaderOffset + kLocalLen, name_buf); !st) return Fail(st.error());
    if (std::string_view(name_buf).substr(0, n) != en.Name) {
      return Fail(Corrupt(Sprintf("zip: entry %q has another name in its local header", en.Name)));
    }
    // The UTF-8 flag is left out of the comparison, so a difference in that bit alone is accepted.
    if ((lflags & ~kFlagUTF8) != (en.Flags & ~kFlagUTF8) || lmethod != en.Method) {
      return Fail(Corrupt(Sprintf("zip: entry %q: local header disagrees with the central directory",
                                  en.Name)));
    }
    if (lcsize == kMax32 || lusize == kMax32) {
      uint64_t off_unused = 0;
      if (auto st = ReadZip64Extra(std::string_view(name_buf).substr(n), lusize == kMax32,
                                   lcsize == kMax32, false, false, lusize, lcsize, off_unused,
                                   en.Name);
          !st) {
        return Fail(st.error());
      }
    }
    const bool descriptor = (en.Flags & kFlagDescriptor) != 0;
    const bool agree = lcrc == en.CRC32 && lcsize == en.CompressedSize && lusize == en.UncompressedSize;
    // A header written before its sizes were known may hold zeros if the descriptor flag is set.
    // The values from the central directory are then the ones used; the descriptor after the data
    // is not read.
    const bool deferred = descriptor && lcrc == 0 && lcsize == 0 && lusize == 0;
    if (!agree && !deferred) {
      return Fail(Corrupt(Sprintf("zip: entry %q: local header disagrees with the central directory",
                                  en.Name)));
    }
    if (en.CompressedSize > cd_off - data) {
      return Fail(Corrupt(Sprintf("zip: entry %q has data past the end of the entries", en.Name)));
    }
    // Entry readers start from this offset, which is set only once the local header has passed its
    // checks.
    en.DataOffset = data;
    ranges.emplace_back(en.HeaderOffset, data + en.CompressedSize);
  }
  // After sorting by start, comparing neighbours is enough. [0, 50) and [50, 90) pass, while [0,
  // 50) and [40, 90) fail. Two entries sharing one header are refused as well, and gaps are
  // allowed.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].first < ranges[i - 1].second) {
      return Fail(Corrupt("zip: entries overlap"));
    }
  }
  // The source moves into the Reader only after all checks; on the earlier returns it is destroyed
  // with the parameter.
  r->source_ = std::move(source);
  return r;
}

// Picks the decoder by method; Open has admitted only stored and deflated entries, so whatever is
// not stored goes to inflate. Each reader keeps its own position and points into this Reader's
// source and entry list.
Result<std::unique_ptr<EntryReader>> Reader::OpenEntry(size_t i) {
  const Entry& e = entries_.at(i);
  if (e.Method == kStored) return std::unique_ptr<EntryReader>(new StoredReader(source_.get(), e));
  auto r = std::make_unique<InflateReader>(source_.get(), e);
  if (auto st = r->Init(); !st) return Fail(st.error());
  return std::unique_ptr<EntryReader>(std::move(r));
}

}  // namespace fen::zip
