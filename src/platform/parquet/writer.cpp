/*
 * Turns Arrow record batches into a Parquet file with zstd-compressed pages. Each column has a
 * writer that collects values into a page, pages into a chunk, and hands the chunk over when its
 * row group ends; the columns of one file or encoder share scratch buffers, so they must run one
 * after another. Rows arrive either through the buffering path, which cuts row groups itself, or
 * as groups already encoded elsewhere, whose offsets are shifted into place. Page offsets and
 * sizes are gathered along the way and written as the Thrift footer on closing, without which the
 * file cannot be read.
 */
#include "platform/parquet/writer.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <string_view>
#include <vector>

#include "platform/parquet/encoding.h"
#include "platform/text/text.h"

namespace fen::parquet {

namespace {

using arrow::TypeId;

// The two string kinds differ in how a value is read from its array; both end in the same string
// dictionary and the same physical type. A timestamp is stored as a 64-bit integer in
// milliseconds.
enum class Kind { kInt32, kInt64, kDouble, kBool, kString, kDictString, kTimestamp };

// Parquet enumerations.
constexpr int32_t kTypeBoolean = 0, kTypeInt32 = 1, kTypeInt64 = 2, kTypeDouble = 5,
                  kTypeByteArray = 6;
constexpr int32_t kRequired = 0, kOptional = 1;
constexpr int32_t kEncPlain = 0, kEncRle = 3, kEncRleDictionary = 8;
constexpr int32_t kCodecZstd = 6;
constexpr int32_t kPageData = 0, kPageDictionary = 2;
constexpr int32_t kConvertedUtf8 = 0, kConvertedTimestampMillis = 9;

// Rows per data page at most; plain pages also end at WriterOptions::data_page_size.
constexpr int64_t kMaxPageRows = 65536;
// After this many values the dictionary must have paid off, or the chunk goes plain.
constexpr int64_t kDictionaryProbe = 8192;

// Copies the host's byte order. Parquet's plain encoding is little-endian, so this and PutU64
// depend on a little-endian host.
void PutU32(std::string* s, uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  s->append(b, 4);
}
void PutU64(std::string* s, uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  s->append(b, 8);
}

uint64_t Mix(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  return v;
}

// Open-addressing dictionary of fixed-width values (held as 64-bit patterns).
class FixedDictionary {
 public:
  size_t size() const { return values_.size(); }
  const std::vector<uint64_t>& values() const { return values_; }
  // Keeps the slot table at its grown size, so the next chunk need not grow it again. On a table
  // never used the fill does nothing, and the first lookup creates the slots.
  void Clear() {
    values_.clear();
    std::fill(slots_.begin(), slots_.end(), 0);
  }
  // The value's index, inserting it; -1 when the dictionary already holds max_entries.
  int64_t FindOrInsert(uint64_t v, size_t max_entries) {
    if (slots_.empty()) Rehash(1024);
    // Works as a modulus because the table size is a power of two: it starts at 1024 and doubles.
    uint64_t mask = slots_.size() - 1;
    for (uint64_t i = Mix(v) & mask;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      // A slot holds the index plus one, which leaves 0 to mean free.
      if (s == 0) {
        // The limit is tested on a miss, so a value already present is still found when the
        // dictionary is full.
        if (values_.size() >= max_entries) return -1;
        values_.push_back(v);
        slots_[i] = static_cast<uint32_t>(values_.size());
        // Keeping the table at most half full guarantees a free slot, which is what ends the probe
        // loop. With 1024 slots, the 513th entry doubles the table.
        if (values_.size() * 2 > slots_.size()) Rehash(slots_.size() * 2);
        return static_cast<int64_t>(values_.size() - 1);
      }
      if (values_[s - 1] == v) return s - 1;
    }
  }

 private:
  // Places the entries again in index order. An entry's index never changes, so indices already
  // handed out stay valid, and no comparison is needed because the stored values are distinct.
  void Rehash(size_t n) {
    slots_.assign(n, 0);
    uint64_t mask = n - 1;
    for (size_t k = 0; k < values_.size(); ++k) {
      uint64_t i = Mix(values_[k]) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(k + 1);
    }
  }
  std::vector<uint32_t> slots_;
  std::vector<uint64_t> values_;
};

// Open-addressing dictionary of strings, stored back to back.
class StringDictionary {
 public:
  size_t size() const { return hashes_.size(); }
  // Bytes of the dictionary page's plain encoding (4-byte length + bytes per entry).
  int64_t plain_size() const { return static_cast<int64_t>(bytes_.size() + 4 * size()); }
  // The view points into bytes_, so it must not be kept across an insertion, which may move the
  // storage.
  std::string_view Get(size_t i) const {
    return std::string_view(bytes_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
  }
  void Clear() {
    hashes_.clear();
    bytes_.clear();
    // The leading 0 has to stay: entry i lies between offsets i and i + 1, so there is one offset
    // more than there are entries.
    offsets_.assign(1, 0);
    std::fill(slots_.begin(), slots_.end(), 0);
  }
  // The value's index, inserting it; -1 when inserting would pass max_plain_bytes.
  int64_t FindOrInsert(std::string_view v, int64_t max_plain_bytes) {
    if (slots_.empty()) Rehash(1024);
    // The hash is kept with the entry, so growing the table need not read the strings again.
    uint64_t h = std::hash<std::string_view>{}(v);
    uint64_t mask = slots_.size() - 1;
    for (uint64_t i = Mix(h) & mask;; i = (i + 1) & mask) {
      uint32_t s = slots_[i];
      if (s == 0) {
        // The 4 is the new entry's length prefix. With a limit of 100 and 90 bytes used, a 6-byte
        // string still fits (90 + 4 + 6) and a 7-byte one is refused. The second test keeps the
        // total within the 32-bit offsets.
        if (plain_size() + 4 + static_cast<int64_t>(v.size()) > max_plain_bytes ||
            bytes_.size() + v.size() > std::numeric_limits<uint32_t>::max()) {
          return -1;
        }
        hashes_.push_back(h);
        bytes_.append(v);
        offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
        slots_[i] = static_cast<uint32_t>(hashes_.size());
        if (hashes_.size() * 2 > slots_.size()) Rehash(slots_.size() * 2);
        return static_cast<int64_t>(hashes_.size() - 1);
      }
      // Comparing the hashes first avoids reading the bytes of strings that merely share a probe
      // path; the byte comparison then settles equal hashes.
      if (hashes_[s - 1] == h && Get(s - 1) == v) return s - 1;
    }
  }

 private:
  void Rehash(size_t n) {
    slots_.assign(n, 0);
    uint64_t mask = n - 1;
    for (size_t k = 0; k < hashes_.size(); ++k) {
      uint64_t i = Mix(hashes_[k]) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(k + 1);
    }
  }
  std::vector<uint32_t> slots_;
  std::vector<uint64_t> hashes_;
  std::string bytes_;
  std::vector<uint32_t> offsets_ = {0};
};

// Buffers and the compression context shared by all columns of a file.
struct Scratch {
  // Created and freed by the Impl that holds this struct. The buffers below carry nothing between
  // pages: each use clears or overwrites them, and the result is copied or written out before the
  // next page is built.
  ZSTD_CCtx* cctx = nullptr;
  int level = 3;
  std::string body;
  std::string levels;
  std::string compressed;
  std::string header;
};

// What the footer needs to know about one column in one row group. Offsets count from the start of
// the file, or from the start of the group while it is still detached in an EncodedRowGroup.
struct ChunkMeta {
  int32_t type = 0;
  std::string name;
  int64_t num_values = 0;
  int64_t total_uncompressed = 0;
  int64_t total_compressed = 0;
  int64_t data_page_offset = 0;
  // -1 rather than 0 means no dictionary page, because 0 is a real offset: the first column of a
  // detached group may start with its dictionary there.
  int64_t dictionary_page_offset = -1;
  std::vector<int32_t> encodings;
  int64_t null_count = 0;
  // Stays false for doubles, booleans and strings, which never call Bounds, and for chunks that
  // hold nothing but nulls.
  bool has_bounds = false;
  int64_t min = 0;
  int64_t max = 0;
  int bounds_width = 8;  // bytes of the plain encoding of min and max
};

struct RowGroupMeta {
  int64_t num_rows = 0;
  int64_t file_offset = 0;
  std::vector<ChunkMeta> columns;
};

// Encodes one column. Append feeds rows in, FinishPage turns the current page into compressed
// bytes held in memory, and FinishChunk writes the whole chunk and makes the writer ready for the
// next row group. A chunk starts with dictionary encoding, except for booleans, and can switch to
// plain once; it does not switch back before the next chunk.
class ColumnWriter {
 public:
  ColumnWriter(std::string name, Kind kind, bool optional, int64_t scale,
               const WriterOptions& options, Scratch* scratch)
      : name_(std::move(name)),
        kind_(kind),
        optional_(optional),
        scale_(scale),
        dict_limit_(options.dictionary_page_limit),
        page_size_(options.data_page_size),
        scratch_(scratch) {
    ResetChunk();
  }

  int32_t physical_type() const {
    switch (kind_) {
      case Kind::kInt32:
        return kTypeInt32;
      case Kind::kInt64:
      case Kind::kTimestamp:
        return kTypeInt64;
      case Kind::kDouble:
        return kTypeDouble;
      case Kind::kBool:
        return kTypeBoolean;
      default:
        return kTypeByteArray;
    }
  }

  // Takes rows off to off + n. The array must have the type this column was made for, since it is
  // cast unchecked below; callers establish that by comparing schemas first. An error leaves the
  // rows before it in the column, so the caller must give up on the writer.
  Status Append(const arrow::Array& a, int64_t off, int64_t n) {
    const uint8_t* valid = a.null_bitmap();
    for (int64_t i = off; i < off + n; ++i) {
      // The bitmap comes first, so that the dictionary index of a row that is itself null is never
      // followed.
      if ((valid != nullptr && !arrow::GetBit(valid, i)) || NullDictionaryValue(a, i)) {
        if (!optional_) {
          return Fail(Sprintf("parquet: column %q is not nullable but holds a null", name_));
        }
        Row(false);
        ++null_count_;
      } else {
        // The value first: a dictionary that stops growing closes the page before this row.
        switch (kind_) {
          case Kind::kInt32: {
            int32_t v = static_cast<const arrow::Int32Array&>(a).Value(i);
            Bounds(v);
            // Narrowing to unsigned before widening gives each value one 64-bit pattern with a
            // zero upper half: -1 becomes 0x00000000FFFFFFFF, and PutU32 later takes the low half
            // back. Bounds needs the signed value instead.
            AddFixed(static_cast<uint32_t>(v), 4);
            break;
          }
          case Kind::kInt64: {
            int64_t v = static_cast<const arrow::Int64Array&>(a).Value(i);
            Bounds(v);
            AddFixed(static_cast<uint64_t>(v), 8);
            break;
          }
          case Kind::kTimestamp: {
            int64_t v = static_cast<const arrow::TimestampArray&>(a).Value(i);
            int64_t ms;
            // The scale is 1000 for seconds and 1 for milliseconds, so 5 s is stored as 5000. The
            // product is checked because a large count of seconds can exceed 64 bits.
            if (__builtin_mul_overflow(v, scale_, &ms)) {
              return Fail(
                  Sprintf("parquet: column %q: timestamp %d s does not fit in 64-bit "
                          "milliseconds",
                          name_, v));
            }
            Bounds(ms);
            AddFixed(static_cast<uint64_t>(ms), 8);
            break;
          }
          case Kind::kDouble:
            // The dictionary compares bit patterns, not numbers, so 0.0 and -0.0 stay separate
            // entries and a NaN matches an identical NaN. No bounds are kept for doubles.
            AddFixed(std::bit_cast<uint64_t>(static_cast<const arrow::Float64Array&>(a).Value(i)),
                     8);
            break;
          case Kind::kBool:
            AddBool(static_cast<const arrow::BooleanArray&>(a).Value(i));
            break;
          case Kind::kString:
            AddString(static_cast<const arrow::StringArray&>(a).Value(i));
            break;
          case Kind::kDictString: {
            const auto& d = static_cast<const arrow::DictionaryArray&>(a);
            AddDictIndex(d, d.GetIndex(i));
            break;
          }
        }
        Row(true);
        if (fallback_due_) {
          fallback_due_ = false;
          FallBack();
        }
      }
      // The size test looks at plain_, which is empty in dictionary mode, so dictionary pages end
      // by row count alone. It runs after the row is added, so a plain page may exceed the limit
      // by part of one value.
      if (page_rows_ >= kMaxPageRows || static_cast<int64_t>(plain_.size()) >= page_size_) {
        FinishPage();
      }
    }
    return Ok();
  }

  // A valid index that points at a null dictionary entry is a null value.
  bool NullDictionaryValue(const arrow::Array& a, int64_t i) const {
    if (kind_ != Kind::kDictString) return false;
    const auto& d = static_cast<const arrow::DictionaryArray&>(a);
    // The null count is asked first, which spares a lookup per row for dictionaries without null
    // entries.
    return d.dictionary()->null_count() > 0 && d.dictionary()->IsNull(d.GetIndex(i));
  }

  // Writes the chunk (dictionary page first) to out and resets for the next row group.
  void FinishChunk(io::Writer* out, uint64_t base, ChunkMeta* meta) {
    Scratch& s = *scratch_;
    // Must run before anything is read below: closing the last page can still set used_dict_ or
    // used_plain_ and adds to data_pages_.
    FinishPage();
    meta->type = physical_type();
    meta->name = name_;
    meta->num_values = chunk_rows_;
    meta->null_count = null_count_;
    meta->has_bounds = has_bounds_;
    meta->min = min_;
    meta->max = max_;
    meta->bounds_width = kind_ == Kind::kInt32 ? 4 : 8;
    // Measured from base, so that a file which begins partway into its output still records
    // offsets from its own first byte.
    int64_t start = static_cast<int64_t>(out->offset() - base);
    int64_t uncompressed = data_uncompressed_;
    int64_t compressed = static_cast<int64_t>(data_pages_.size());
    // Tests whether a page used the dictionary, not whether it has entries. If the very first
    // value is over the limit, no page used it and none is written; a chunk of nulls does get a
    // dictionary page, with zero entries.
    if (used_dict_) {
      s.body.clear();
      size_t entries =
          kind_ == Kind::kString || kind_ == Kind::kDictString ? strings_.size() : fixed_.size();
      if (kind_ == Kind::kString || kind_ == Kind::kDictString) {
        for (size_t i = 0; i < strings_.size(); ++i) {
          std::string_view v = strings_.Get(i);
          PutU32(&s.body, static_cast<uint32_t>(v.size()));
          s.body.append(v);
        }
      } else {
        for (uint64_t v : fixed_.values()) {
          if (kind_ == Kind::kInt32) {
            PutU32(&s.body, static_cast<uint32_t>(v));
          } else {
            PutU64(&s.body, v);
          }
        }
      }
      Compress(s);
      s.header.clear();
      ThriftWriter t(&s.header);
      t.StructBegin();
      t.FieldI32(1, kPageDictionary);
      t.FieldI32(2, static_cast<int32_t>(s.body.size()));
      t.FieldI32(3, static_cast<int32_t>(s.compressed.size()));
      t.FieldStruct(7);
      t.FieldI32(1, static_cast<int32_t>(entries));
      t.FieldI32(2, kEncPlain);
      t.StructEnd();
      t.StructEnd();
      out->Write(s.header);
      out->Write(s.compressed);
      meta->dictionary_page_offset = start;
      // The page header is never compressed, so it counts with its full size in both totals.
      uncompressed += static_cast<int64_t>(s.header.size() + s.body.size());
      compressed += static_cast<int64_t>(s.header.size() + s.compressed.size());
    }
    meta->data_page_offset = static_cast<int64_t>(out->offset() - base);
    out->Write(data_pages_);
    meta->total_uncompressed = uncompressed;
    meta->total_compressed = compressed;
    meta->encodings.clear();
    // A dictionary page is itself plain-encoded, so plain is listed even when no data page uses
    // it.
    if (used_plain_ || used_dict_) meta->encodings.push_back(kEncPlain);
    meta->encodings.push_back(kEncRle);
    if (used_dict_) meta->encodings.push_back(kEncRleDictionary);
    ResetChunk();
  }

 private:
  // Leaves the fields of the current page alone, because FinishPage has already emptied them. min_
  // and max_ keep old values, which has_bounds_ marks as unset.
  void ResetChunk() {
    // Booleans take one bit each in plain form, so they never use a dictionary.
    dict_mode_ = kind_ != Kind::kBool;
    probed_ = false;
    used_dict_ = used_plain_ = false;
    values_seen_ = 0;
    plain_bytes_seen_ = 0;
    chunk_rows_ = 0;
    null_count_ = 0;
    has_bounds_ = false;
    data_pages_.clear();
    data_uncompressed_ = 0;
    fixed_.Clear();
    strings_.Clear();
    // The remembered mapping leads to indices in the dictionary just cleared. Without this reset,
    // a batch sharing the previous batch's dictionary would pick up stale indices in the new
    // chunk.
    remap_dict_.reset();
    remap_.clear();
  }

  // Counts the row and records its definition level, 1 for a value and 0 for a null. Levels are
  // built only once a page meets a null: if rows 0 to 2 had values and row 3 is null, the list
  // becomes 1, 1, 1 and then 0. This relies on page_rows_ not yet including the current row.
  void Row(bool valid) {
    if (optional_) {
      if (!valid && !levels_active_) {
        levels_.assign(static_cast<size_t>(page_rows_), 1);
        levels_active_ = true;
      }
      if (levels_active_) levels_.push_back(valid ? 1 : 0);
    }
    ++page_rows_;
    ++chunk_rows_;
  }

  void Bounds(int64_t v) {
    if (!has_bounds_) {
      min_ = max_ = v;
      has_bounds_ = true;
    } else {
      min_ = std::min(min_, v);
      max_ = std::max(max_, v);
    }
  }

  // Decides once per chunk whether the dictionary pays for itself.
  void Probe(int64_t dict_bytes) {
    if (probed_ || values_seen_ < kDictionaryProbe) return;
    probed_ = true;
    // A column fills one of the two dictionaries and the other stays empty, so the larger size is
    // the right one.
    size_t entries = std::max(fixed_.size(), strings_.size());
    // For 8192 int64 values with 1000 distinct ones, the dictionary takes 8000 bytes and the
    // 10-bit indices 10240, well under the 65536 plain bytes, so it stays. If all are distinct,
    // the dictionary alone takes 65536 and the chunk goes plain.
    int64_t index_bytes = values_seen_ * BitWidth(entries > 0 ? entries - 1 : 0) / 8;
    // Decided once this row is counted, so that the page keeps it.
    if (dict_bytes + index_bytes >= plain_bytes_seen_) fallback_due_ = true;
  }

  void FallBack() {
    // The page so far is dictionary-encoded; everything after it is plain.
    FinishPage();
    // Cleared after FinishPage, which reads this flag to choose the page's encoding. The
    // dictionary's entries are kept, since the pages already finished refer to them.
    dict_mode_ = false;
  }

  // Adds a value of 4 or 8 bytes. If the dictionary refuses it, FallBack closes the page of
  // earlier rows and the same value goes on to the plain path, becoming the first value of the new
  // page.
  void AddFixed(uint64_t v, int width) {
    if (dict_mode_) {
      // The byte limit is turned into a number of entries: 1048576 bytes allow 131072 entries of 8
      // bytes.
      int64_t idx = fixed_.FindOrInsert(v, static_cast<size_t>(dict_limit_ / width));
      if (idx >= 0) {
        indices_.push_back(static_cast<uint32_t>(idx));
        ++values_seen_;
        plain_bytes_seen_ += width;
        Probe(static_cast<int64_t>(fixed_.size()) * width);
        return;
      }
      FallBack();
    }
    if (width == 4) {
      PutU32(&plain_, static_cast<uint32_t>(v));
    } else {
      PutU64(&plain_, v);
    }
  }

  void AddString(std::string_view v) {
    if (dict_mode_) {
      // Here the limit is passed as bytes, because string entries differ in size.
      int64_t idx = strings_.FindOrInsert(v, dict_limit_);
      if (idx >= 0) {
        indices_.push_back(static_cast<uint32_t>(idx));
        ++values_seen_;
        plain_bytes_seen_ += 4 + static_cast<int64_t>(v.size());
        Probe(strings_.plain_size());
        return;
      }
      FallBack();
    }
    PutU32(&plain_, static_cast<uint32_t>(v.size()));
    plain_.append(v);
  }

  // Adds a string that a batch refers to by index. Looking each distinct index up once saves
  // hashing the same string for every row that repeats it.
  void AddDictIndex(const arrow::DictionaryArray& d, int32_t index) {
    const arrow::StringArray& values = *d.dictionary();
    if (dict_mode_) {
      // Map the batch's dictionary indices to this chunk's, once per distinct index.
      if (remap_dict_ != values.data()) {
        remap_dict_ = values.data();  // held, so that its address is not reused meanwhile
        remap_.assign(static_cast<size_t>(values.length()), -1);
      }
      int64_t& mapped = remap_[static_cast<size_t>(index)];
      // -1 stands both for not yet mapped and for refused by the dictionary. A refusal ends
      // dictionary mode at once, so a refused index is not tried again in this chunk.
      if (mapped < 0) mapped = strings_.FindOrInsert(values.Value(index), dict_limit_);
      if (mapped >= 0) {
        indices_.push_back(static_cast<uint32_t>(mapped));
        ++values_seen_;
        // Counts what this row would take in plain form, repeats included, because that is the
        // cost Probe weighs the dictionary against.
        plain_bytes_seen_ += 4 + static_cast<int64_t>(values.Value(index).size());
        Probe(strings_.plain_size());
        return;
      }
      FallBack();
    }
    // Dictionary mode is off by now on both paths, so this appends the plain value.
    AddString(values.Value(index));
  }

  void AddBool(bool v) {
    // Bits fill each byte from the lowest up: true, false, true gives 0x05. The count covers
    // non-null values and restarts with each page, so a page begins on a fresh byte.
    if (bool_count_ % 8 == 0) plain_.push_back('\0');
    if (v) plain_.back() = static_cast<char>(plain_.back() | (1 << (bool_count_ % 8)));
    ++bool_count_;
  }

  void Compress(Scratch& s) {
    size_t bound = ZSTD_compressBound(s.body.size());
    // The last call cut the buffer down to its result, so it has to be grown back to the bound
    // before it is used again.
    if (s.compressed.size() < bound) s.compressed.resize(bound);
    size_t n = ZSTD_compressCCtx(s.cctx, s.compressed.data(), s.compressed.size(), s.body.data(),
                                 s.body.size(), s.level);
    // Compressing into a buffer of ZSTD_compressBound bytes cannot fail.
    s.compressed.resize(ZSTD_isError(n) ? 0 : n);
  }

  // Builds one data page: the definition levels with a 4-byte length if the column is nullable,
  // then the values, compressed together behind a Thrift header. Without rows it does nothing, so
  // FallBack and FinishChunk may call it at any time and no empty page appears.
  void FinishPage() {
    if (page_rows_ == 0) return;
    Scratch& s = *scratch_;
    s.body.clear();
    if (optional_) {
      s.levels.clear();
      if (levels_active_) {
        AppendRleBitPackedLevels(levels_, &s.levels);
      } else {
        ThriftWriter lv(&s.levels);
        // Without nulls the levels are a single run of ones, written directly: twice the row count
        // as a varint, then the value. A page of 65536 rows gives 80 80 08 01.
        lv.Varint(static_cast<uint64_t>(page_rows_) << 1);
        s.levels.push_back('\1');
      }
      PutU32(&s.body, static_cast<uint32_t>(s.levels.size()));
      s.body.append(s.levels);
    }
    bool dict_page = dict_mode_;
    if (dict_page) {
      size_t entries = std::max(fixed_.size(), strings_.size());
      // Uses the dictionary's size at this moment, which covers the indices in this page; later
      // pages may be wider. Five entries have a largest index of 4 and need 3 bits, while a single
      // entry needs 0.
      int bw = BitWidth(entries > 0 ? entries - 1 : 0);
      // Readers take the width from this byte, so it must come before the indices.
      s.body.push_back(static_cast<char>(bw));
      AppendRleBitPacked(indices_, bw, &s.body);
      used_dict_ = true;
    } else {
      s.body.append(plain_);
      used_plain_ = true;
    }
    Compress(s);
    s.header.clear();
    ThriftWriter t(&s.header);
    t.StructBegin();
    t.FieldI32(1, kPageData);
    t.FieldI32(2, static_cast<int32_t>(s.body.size()));
    t.FieldI32(3, static_cast<int32_t>(s.compressed.size()));
    t.FieldStruct(5);
    // Counts nulls too, while the encoded values hold only the non-null rows; the levels tell a
    // reader which rows to fill.
    t.FieldI32(1, static_cast<int32_t>(page_rows_));
    t.FieldI32(2, dict_page ? kEncRleDictionary : kEncPlain);
    t.FieldI32(3, kEncRle);
    t.FieldI32(4, kEncRle);
    t.StructEnd();
    t.StructEnd();
    data_pages_.append(s.header);
    data_pages_.append(s.compressed);
    data_uncompressed_ += static_cast<int64_t>(s.header.size() + s.body.size());
    // Only the page's state is reset. The dictionaries and chunk totals live on until ResetChunk.
    page_rows_ = 0;
    levels_.clear();
    levels_active_ = false;
    indices_.clear();
    plain_.clear();
    bool_count_ = 0;
  }

  std::string name_;
  Kind kind_;
  bool optional_;
  int64_t scale_;
  int64_t dict_limit_;
  int64_t page_size_;
  // Borrowed from the Impl that owns this writer, and must outlive it.
  Scratch* scratch_;

  // The page being filled.
  int64_t page_rows_ = 0;
  std::vector<uint8_t> levels_;  // only once the page has a null
  bool levels_active_ = false;
  std::vector<uint32_t> indices_;
  std::string plain_;
  int64_t bool_count_ = 0;

  // The chunk being filled.
  bool dict_mode_ = true;
  bool probed_ = false;
  // Set by Probe and acted on by Append within the same row.
  bool fallback_due_ = false;
  bool used_dict_ = false;
  bool used_plain_ = false;
  // Counts values that went through the dictionary, so it stops growing after a fallback.
  int64_t values_seen_ = 0;
  int64_t plain_bytes_seen_ = 0;
  int64_t chunk_rows_ = 0;
  int64_t null_count_ = 0;
  bool has_bounds_ = false;
  int64_t min_ = 0;
  int64_t max_ = 0;
  // Finished pages, headers included, in file order.
  std::string data_pages_;
  int64_t data_uncompressed_ = 0;
  FixedDictionary fixed_;
  StringDictionary strings_;
  std::shared_ptr<arrow::ArrayData> remap_dict_;
  std::vector<int64_t> remap_;
};

// The low bytes of v, in the form min and max take in the footer: -2 at width 4 is FE FF FF FF.
// Width 4 is used for int32 columns, whose bounds always fit.
std::string Le(int64_t v, int width) {
  std::string s(static_cast<size_t>(width), '\0');
  std::memcpy(s.data(), &v, static_cast<size_t>(width));
  return s;
}

// The column writers of a schema, sharing scratch.
Status MakeColumns(const arrow::Schema& schema, const WriterOptions& options, Scratch* scratch,
                   std::vector<std::unique_ptr<ColumnWriter>>* columns) {
  // On an unsupported type the list is left partly filled, so callers drop it along with the Impl.
  for (const auto& f : schema.fields()) {
    Kind kind;
    int64_t scale = 1;
    switch (f->type->id()) {
      case TypeId::kInt32:
        kind = Kind::kInt32;
        break;
      case TypeId::kInt64:
        kind = Kind::kInt64;
        break;
      case TypeId::kFloat64:
        kind = Kind::kDouble;
        break;
      case TypeId::kBool:
        kind = Kind::kBool;
        break;
      case TypeId::kUtf8:
        kind = Kind::kString;
        break;
      case TypeId::kDictionary:
        kind = Kind::kDictString;
        break;
      case TypeId::kTimestamp:
        kind = Kind::kTimestamp;
        if (f->type->unit() == arrow::TimeUnit::kSecond) {
          scale = 1000;
        } else if (f->type->unit() != arrow::TimeUnit::kMilli) {
          return Fail(
              Sprintf("parquet: column %q has type %s; only second and millisecond "
                      "timestamps are supported",
                      f->name, f->type->ToString()));
        }
        break;
      default:
        return Fail(Sprintf("parquet: column %q has type %s, which a flat Parquet file cannot hold",
                            f->name, f->type->ToString()));
    }
    columns->push_back(
        std::make_unique<ColumnWriter>(f->name, kind, f->nullable, scale, options, scratch));
  }
  return Ok();
}

}  // namespace

// State of an open file. Rows counted in group_rows sit encoded or pending inside the columns,
// while groups describes the row groups already handed to out.
struct FileWriter::Impl {
  io::Writer* out = nullptr;
  uint64_t base = 0;
  arrow::SchemaPtr schema;
  WriterOptions options;
  std::vector<std::unique_ptr<ColumnWriter>> columns;
  // The columns hold a pointer to this member, so an Impl must stay where it was allocated; moving
  // the unique_ptr around it is fine.
  Scratch scratch;
  int64_t group_rows = 0;
  int64_t total_rows = 0;
  std::vector<RowGroupMeta> groups;
  bool closed = false;
  // The first failure is kept and returned by later calls, because after it the columns or the
  // output may hold half of a row group.
  Error failed;

  ~Impl() {
    if (scratch.cctx != nullptr) ZSTD_freeCCtx(scratch.cctx);
  }

  Status Broken(Error err) {
    failed = err;
    return Fail(std::move(err));
  }

  Status FlushRowGroup() {
    RowGroupMeta g;
    g.num_rows = group_rows;
    // Taken before the first chunk is written, so it is the position of the group's first byte.
    g.file_offset = static_cast<int64_t>(out->offset() - base);
    g.columns.resize(columns.size());
    for (size_t c = 0; c < columns.size(); ++c) {
      columns[c]->FinishChunk(out, base, &g.columns[c]);
    }
    groups.push_back(std::move(g));
    group_rows = 0;
    // Checked once after the loop, because FinishChunk does not report write errors itself.
    if (!out->ok()) return Broken(Errorf("parquet: writing row group: %w", out->err()));
    return Ok();
  }

  std::string Footer() const;
};

// Serialises the file metadata from the schema and the recorded groups. Field numbers are part of
// the Parquet format, and since the Thrift writer encodes them relative to the previous field of
// the same struct, each StructBegin or FieldStruct needs its matching StructEnd.
std::string FileWriter::Impl::Footer() const {
  std::string meta;
  ThriftWriter t(&meta);
  t.StructBegin();
  t.FieldI32(1, 1);
  // The schema is a flattened tree whose root comes first, hence the extra element: three columns
  // give a list of four.
  t.FieldList(2, TType::kStruct, static_cast<uint32_t>(schema->num_fields() + 1));
  t.StructBegin();
  t.FieldBinary(4, "schema");
  t.FieldI32(5, schema->num_fields());
  t.StructEnd();
  for (int i = 0; i < schema->num_fields(); ++i) {
    const arrow::Field& f = *schema->field(i);
    t.StructBegin();
    t.FieldI32(1, columns[static_cast<size_t>(i)]->physical_type());
    // Must agree with the column's optional_ flag, which decides whether its pages contain levels;
    // both come from the same schema field.
    t.FieldI32(3, f.nullable ? kOptional : kRequired);
    t.FieldBinary(4, f.name);
    TypeId id = f.type->id();
    if (id == TypeId::kUtf8 || id == TypeId::kDictionary) {
      // The older converted type and the newer logical type are both written, so that readers
      // knowing just one of them still see a string.
      t.FieldI32(6, kConvertedUtf8);
      t.FieldStruct(10);
      t.FieldStruct(1);  // STRING
      t.StructEnd();
      t.StructEnd();
    } else if (id == TypeId::kTimestamp) {
      t.FieldI32(6, kConvertedTimestampMillis);
      t.FieldStruct(10);
      t.FieldStruct(8);  // TIMESTAMP
      t.FieldBool(1, true);
      t.FieldStruct(2);  // unit
      t.FieldStruct(1);  // MILLIS
      t.StructEnd();
      t.StructEnd();
      t.StructEnd();
      t.StructEnd();
    }
    t.StructEnd();
  }
  t.FieldI64(3, total_rows);
  t.FieldList(4, TType::kStruct, static_cast<uint32_t>(groups.size()));
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const RowGroupMeta& g = groups[gi];
    int64_t total_uncompressed = 0;
    int64_t total_compressed = 0;
    t.StructBegin();
    t.FieldList(1, TType::kStruct, static_cast<uint32_t>(g.columns.size()));
    for (const ChunkMeta& c : g.columns) {
      total_uncompressed += c.total_uncompressed;
      total_compressed += c.total_compressed;
      t.StructBegin();
      t.FieldI64(2, 0);
      t.FieldStruct(3);
      t.FieldI32(1, c.type);
      t.FieldList(2, TType::kI32, static_cast<uint32_t>(c.encodings.size()));
      for (int32_t e : c.encodings) t.I32(e);
      // The path has a single part because the columns are flat.
      t.FieldList(3, TType::kBinary, 1);
      t.Binary(c.name);
      t.FieldI32(4, kCodecZstd);
      t.FieldI64(5, c.num_values);
      t.FieldI64(6, c.total_uncompressed);
      t.FieldI64(7, c.total_compressed);
      t.FieldI64(9, c.data_page_offset);
      if (c.dictionary_page_offset >= 0) t.FieldI64(11, c.dictionary_page_offset);
      t.FieldStruct(12);
      t.FieldI64(3, c.null_count);
      // Left out when nothing was bounded, since the zeros in min and max would otherwise pass for
      // real statistics.
      if (c.has_bounds) {
        t.FieldBinary(5, Le(c.max, c.bounds_width));
        t.FieldBinary(6, Le(c.min, c.bounds_width));
      }
      t.StructEnd();
      t.StructEnd();  // ColumnMetaData
      t.StructEnd();  // ColumnChunk
    }
    t.FieldI64(2, total_uncompressed);
    t.FieldI64(3, g.num_rows);
    t.FieldI64(5, g.file_offset);
    t.FieldI64(6, total_compressed);
    // The ordinal is a 16-bit field, so it is capped rather than wrapped: group 40000 is written
    // as 32767.
    t.FieldI16(7, static_cast<int16_t>(std::min<size_t>(gi, 32767)));
    t.StructEnd();
  }
  t.FieldBinary(6, options.created_by);
  // One entry per real column, so the root element is not counted here.
  t.FieldList(7, TType::kStruct, static_cast<uint32_t>(schema->num_fields()));
  for (int i = 0; i < schema->num_fields(); ++i) {
    t.StructBegin();
    t.FieldStruct(1);  // TYPE_ORDER
    t.StructEnd();
    t.StructEnd();
  }
  t.StructEnd();
  return meta;
}

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileWriter::~FileWriter() = default;

Result<std::unique_ptr<FileWriter>> FileWriter::Open(io::Writer* out, arrow::SchemaPtr schema,
                                                     WriterOptions options) {
  if (out == nullptr) return Fail("parquet: file writer needs a destination");
  if (schema == nullptr) return Fail("parquet: file writer needs a schema");
  // A limit below 1 would make WriteBuffered take slices of no rows and never advance.
  if (options.max_row_group_rows < 1) options.max_row_group_rows = 131072;
  auto impl = std::make_unique<Impl>();
  // Done before anything is written, so an unsupported schema leaves the destination untouched.
  if (auto st = MakeColumns(*schema, options, &impl->scratch, &impl->columns); !st) {
    return Fail(st.error());
  }
  impl->out = out;
  // Must be read before the magic bytes are written: the magic then lies at offset 0 and the first
  // page at 4.
  impl->base = out->offset();
  impl->schema = std::move(schema);
  impl->options = std::move(options);
  impl->scratch.cctx = ZSTD_createCCtx();
  impl->scratch.level = impl->options.compression_level;
  out->Write("PAR1");
  if (!out->ok()) return Fail(Errorf("parquet: writing header: %w", out->err()));
  return std::unique_ptr<FileWriter>(new FileWriter(std::move(impl)));
}

Status FileWriter::WriteBuffered(const arrow::RecordBatch& batch) {
  Impl& m = *impl_;
  if (m.failed) return Fail(m.failed);
  if (m.closed) return Fail("parquet: file writer is closed");
  // Append casts each array by the file's schema, so this comparison is what makes those casts
  // valid.
  if (!arrow::SchemaEquals(*batch.schema(), *m.schema)) {
    return Fail("parquet: record batch schema differs from the file's schema");
  }
  int64_t off = 0;
  while (off < batch.num_rows()) {
    // Splits a batch at row group borders. With a limit of 100 and 90 rows buffered, a batch of 25
    // is taken as 10 rows, which complete the group, and then 15. A full group is flushed at once,
    // so n is at least 1.
    int64_t n = std::min(batch.num_rows() - off, m.options.max_row_group_rows - m.group_rows);
    for (size_t c = 0; c < m.columns.size(); ++c) {
      if (auto st = m.columns[c]->Append(*batch.column(static_cast<int>(c)), off, n); !st) {
        // The columns now hold different numbers of rows, so the writer cannot go on.
        return m.Broken(st.error());
      }
    }
    m.group_rows += n;
    m.total_rows += n;
    off += n;
    if (m.group_rows == m.options.max_row_group_rows) {
      if (auto st = m.FlushRowGroup(); !st) return st;
    }
  }
  return Ok();
}

Status FileWriter::Close() {
  Impl& m = *impl_;
  // Calling again is harmless: it repeats the stored failure or reports success, and writes
  // nothing.
  if (m.closed) return m.failed ? Fail(m.failed) : Ok();
  m.closed = true;
  if (m.failed) return Fail(m.failed);
  // Skipping the flush when nothing is buffered avoids an empty last group; a file without rows
  // has a footer listing no groups.
  if (m.group_rows > 0) {
    if (auto st = m.FlushRowGroup(); !st) return st;
  }
  std::string footer = m.Footer();
  m.out->Write(footer);
  // Readers start from the end of the file: the magic, then this length, which tells them where
  // the footer begins.
  m.out->WriteU32LE(static_cast<uint32_t>(footer.size()));
  m.out->Write("PAR1");
  if (auto st = m.out->Flush(); !st)
    return m.Broken(Errorf("parquet: writing footer: %w", st.error()));
  return Ok();
}

// Includes rows that are buffered but not yet written.
int64_t FileWriter::num_rows() const { return impl_->total_rows; }

struct EncodedRowGroup::Rep {
  std::string bytes;
  RowGroupMeta meta;  // offsets relative to the group's first byte
};

EncodedRowGroup::EncodedRowGroup() = default;
EncodedRowGroup::~EncodedRowGroup() = default;
EncodedRowGroup::EncodedRowGroup(EncodedRowGroup&&) noexcept = default;
EncodedRowGroup& EncodedRowGroup::operator=(EncodedRowGroup&&) noexcept = default;
// A default-constructed or moved-from group has no rep_ and counts as zero rows.
int64_t EncodedRowGroup::num_rows() const { return rep_ != nullptr ? rep_->meta.num_rows : 0; }

// Copies the encoded bytes as they are; the only thing to adjust is the offsets. The group must
// come from an encoder with the same schema.
Status FileWriter::AppendRowGroup(EncodedRowGroup group) {
  Impl& m = *impl_;
  if (m.failed) return Fail(m.failed);
  if (m.closed) return Fail("parquet: file writer is closed");
  if (group.rep_ == nullptr) return Fail("parquet: empty encoded row group");
  // The buffered rows came first but would be written later, which would change the order of rows
  // in the file.
  if (m.group_rows > 0) {
    return Fail("parquet: cannot append an encoded row group while rows are buffered");
  }
  RowGroupMeta g = std::move(group.rep_->meta);
  if (g.columns.size() != m.columns.size()) {
    return Fail("parquet: encoded row group has another schema");
  }
  int64_t pos = static_cast<int64_t>(m.out->offset() - m.base);
  g.file_offset += pos;
  for (ChunkMeta& c : g.columns) {
    // A page at 120 within its group lands at 124 when the group is appended right after the
    // 4-byte magic.
    c.data_page_offset += pos;
    if (c.dictionary_page_offset >= 0) c.dictionary_page_offset += pos;
  }
  m.out->Write(group.rep_->bytes);
  m.total_rows += g.num_rows;
  m.groups.push_back(std::move(g));
  if (!m.out->ok()) return m.Broken(Errorf("parquet: writing row group: %w", m.out->err()));
  return Ok();
}

// Each encoder has its own buffers, compression context and columns, and shares none of them with
// a file writer.
struct RowGroupEncoder::Impl {
  arrow::SchemaPtr schema;
  WriterOptions options;
  Scratch scratch;
  std::vector<std::unique_ptr<ColumnWriter>> columns;
  Error failed;
  ~Impl() {
    if (scratch.cctx != nullptr) ZSTD_freeCCtx(scratch.cctx);
  }
};

RowGroupEncoder::RowGroupEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RowGroupEncoder::~RowGroupEncoder() = default;

Result<std::unique_ptr<RowGroupEncoder>> RowGroupEncoder::Make(arrow::SchemaPtr schema,
                                                               WriterOptions options) {
  if (schema == nullptr) return Fail("parquet: row group encoder needs a schema");
  if (options.max_row_group_rows < 1) options.max_row_group_rows = 131072;
  auto impl = std::make_unique<Impl>();
  if (auto st = MakeColumns(*schema, options, &impl->scratch, &impl->columns); !st) {
    return Fail(st.error());
  }
  impl->schema = std::move(schema);
  impl->options = std::move(options);
  impl->scratch.cctx = ZSTD_createCCtx();
  impl->scratch.level = impl->options.compression_level;
  return std::unique_ptr<RowGroupEncoder>(new RowGroupEncoder(std::move(impl)));
}

Result<EncodedRowGroup> RowGroupEncoder::Encode(std::span<const arrow::RecordBatchPtr> batches) {
  Impl& m = *impl_;
  if (m.failed) return Fail(m.failed);
  int64_t rows = 0;
  // Everything is checked before the first row is added, so input refused here leaves the encoder
  // clean and usable.
  for (const auto& b : batches) {
    if (!arrow::SchemaEquals(*b->schema(), *m.schema)) {
      return Fail("parquet: record batch schema differs from the file's schema");
    }
    rows += b->num_rows();
  }
  if (rows > m.options.max_row_group_rows) {
    return Fail(Sprintf("parquet: %d rows do not fit in one row group of %d", rows,
                        m.options.max_row_group_rows));
  }
  for (const auto& b : batches) {
    for (size_t c = 0; c < m.columns.size(); ++c) {
      if (auto st = m.columns[c]->Append(*b->column(static_cast<int>(c)), 0, b->num_rows()); !st) {
        // Rows from this attempt remain in the columns and would leak into the next group, so the
        // encoder refuses further work.
        m.failed = st.error();
        return Fail(st.error());
      }
    }
  }
  EncodedRowGroup g;
  g.rep_ = std::make_unique<EncodedRowGroup::Rep>();
  {
    // Scoped so that the writer is flushed and gone before the group, whose string it fills, is
    // returned.
    io::Writer out = io::Writer::ToString(&g.rep_->bytes);
    g.rep_->meta.num_rows = rows;
    g.rep_->meta.file_offset = 0;
    g.rep_->meta.columns.resize(m.columns.size());
    for (size_t c = 0; c < m.columns.size(); ++c) {
      // A base of 0 in a fresh string makes the offsets relative to the group. This call also
      // resets the column, which is what lets the encoder be used again.
      m.columns[c]->FinishChunk(&out, 0, &g.rep_->meta.columns[c]);
    }
    if (auto st = out.Flush(); !st) return Fail(st.error());
  }
  return g;
}

}  // namespace fen::parquet
