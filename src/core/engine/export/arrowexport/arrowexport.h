// Entity tables: one entity type's rows as Arrow record batches (the column plan), and the
// writers that turn them into CSV, Arrow IPC and Parquet files, one call per table or, for a
// flushing run, one held-open Parquet file per entity type that grows by row ranges.
//
// A table's columns, in order: the exported fields in field-list order (system fields only
// with includeSystem), one int64 column per reference slot ("<slot>_id", the target's "ID"
// value), and "current_state". Batches hold at most 65,536 rows; a table without rows is one
// empty batch.
//
// Threads: a reader and a writer are used by one thread at a time; readers over different
// archetypes of one store may run at once (they only read). The store must not change while
// a reader is in use. Every message begins with "arrowexport: ".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/archetype.h"
#include "core/engine/store/store.h"
#include "platform/arrow/array.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"

namespace fen::parquet {
class FileWriter;
}

namespace fen::arrowexport {

// The default and largest batch: the store's segment size.
inline constexpr int64_t kDefaultChunk = 65536;

// A stream of record batches of one schema. Next until false, reading RecordBatch after each
// true, then Err. The current batch stays valid until the next Next.
class RecordReader {
 public:
  virtual ~RecordReader() = default;
  virtual const arrow::SchemaPtr& Schema() const = 0;
  virtual bool Next() = 0;
  virtual const arrow::RecordBatchPtr& RecordBatch() const = 0;
  // The error that ended reading; nil after a normal end.
  virtual const Error& Err() const = 0;
};
using RecordReaderPtr = std::unique_ptr<RecordReader>;

// The utf8 dictionary of an archetype's dimension registry, kept between readers: each Sync
// appends only the texts interned since the last one, and the array it gives views the
// growing buffers without copying them. Amortised O(1) per new text. One thread at a time.
class DimensionDictionary {
 public:
  explicit DimensionDictionary(arrow::MemoryPool* pool = nullptr);
  // Brings the dictionary up to the registry (null: the empty dictionary) and returns it.
  [[nodiscard]] Result<std::shared_ptr<arrow::StringArray>> Sync(
      const model::DimensionRegistry* reg);

 private:
  arrow::MemoryPool* pool_;
  const model::DimensionRegistry* reg_ = nullptr;
  int64_t count_ = 0;
  std::shared_ptr<arrow::Buffer> offsets_;  // count_ + 1 int32 offsets in use
  std::shared_ptr<arrow::Buffer> bytes_;
  int64_t bytesUsed_ = 0;
};

// Readers: all active rows; rows [lo, hi) (0 <= lo <= hi <= ActiveCount); or the listed rows
// in list order (each below ActiveCount). mem null: the default pool; chunk < 1: 65,536.
// dims, optional, keeps the dimension dictionary between readers of one archetype.
[[nodiscard]] Result<RecordReaderPtr> ArchetypeReader(const store::Archetype* arch,
                                                      const model::Config* cfg,
                                                      arrow::MemoryPool* mem, int64_t chunk,
                                                      bool includeSystem);
[[nodiscard]] Result<RecordReaderPtr> ArchetypeRangeReader(
    const store::Archetype* arch, int64_t lo, int64_t hi, const model::Config* cfg,
    arrow::MemoryPool* mem, int64_t chunk, bool includeSystem,
    DimensionDictionary* dims = nullptr);
[[nodiscard]] Result<RecordReaderPtr> ArchetypeSelectionReader(
    const store::Archetype* arch, std::span<const int64_t> rows, const model::Config* cfg,
    arrow::MemoryPool* mem, int64_t chunk, bool includeSystem);

// --- one-call writers; the destination is written and flushed, never closed ---

// CSV: display IDs for "ID" and reference columns, dictionary texts, RFC 3339 timestamps,
// empty fields for nulls. Streams batch by batch; allocates nothing per row.
[[nodiscard]] Status WriteArchetypeCSV(const store::Archetype* arch, const model::Config* cfg,
                                       arrow::MemoryPool* mem, io::Writer* w, bool includeSystem);
[[nodiscard]] Status WriteArchetypeCSVFiltered(const store::Archetype* arch,
                                               const model::Config* cfg, arrow::MemoryPool* mem,
                                               io::Writer* w, std::span<const int64_t> rows,
                                               bool includeSystem);
// Arrow IPC file format, with its footer.
[[nodiscard]] Status WriteArchetypeArrow(const store::Archetype* arch, const model::Config* cfg,
                                         arrow::MemoryPool* mem, io::Writer* w,
                                         bool includeSystem);
[[nodiscard]] Status WriteArchetypeArrowFiltered(const store::Archetype* arch,
                                                 const model::Config* cfg, arrow::MemoryPool* mem,
                                                 io::Writer* w, std::span<const int64_t> rows,
                                                 bool includeSystem);
// Parquet: ZSTD, dictionary pages, row groups of at most 131,072 rows.
[[nodiscard]] Status WriteArchetypeParquet(const store::Archetype* arch, const model::Config* cfg,
                                           arrow::MemoryPool* mem, io::Writer* w,
                                           bool includeSystem);
[[nodiscard]] Status WriteArchetypeParquetFiltered(const store::Archetype* arch,
                                                   const model::Config* cfg,
                                                   arrow::MemoryPool* mem, io::Writer* w,
                                                   std::span<const int64_t> rows,
                                                   bool includeSystem);
// The same Parquet file with its row groups encoded on up to `threads` threads and written
// in order: the bytes equal those of WriteArchetypeParquet.
[[nodiscard]] Status WriteArchetypeParquetParallel(const store::Archetype* arch,
                                                   const model::Config* cfg,
                                                   arrow::MemoryPool* mem, io::Writer* w,
                                                   bool includeSystem, int threads);

// Writes any reader as an Arrow IPC file or a Parquet file.
[[nodiscard]] Status writeArrow(RecordReaderPtr reader, arrow::MemoryPool* mem, io::Writer* w);
[[nodiscard]] Status writeParquet(RecordReaderPtr reader, arrow::MemoryPool* mem, io::Writer* w);

// "arrowexport: parquet writer is finalized after a prior write error".
const Error& ErrWriterFinalized();

// A Parquet file that grows by appended readers; its schema is the first reader's.
class ParquetWriter {
 public:
  // mem null: the default pool. w must outlive the writer and is never closed.
  ParquetWriter(arrow::MemoryPool* mem, io::Writer* w);
  ~ParquetWriter();
  ParquetWriter(const ParquetWriter&) = delete;
  ParquetWriter& operator=(const ParquetWriter&) = delete;
  [[nodiscard]] Status WriteBuffered(RecordReaderPtr reader);
  [[nodiscard]] Status Close();

 private:
  arrow::MemoryPool* mem_;
  io::Writer* w_;
  std::unique_ptr<parquet::FileWriter> fw_;
  bool broken_ = false;
};
std::unique_ptr<ParquetWriter> NewParquetWriter(arrow::MemoryPool* mem, io::Writer* w);

// One lazily opened Parquet file per entity type in one directory, for a flushing run. Each
// entity type's entry may be appended to from one thread while others append to theirs.
class ParquetWriters {
 public:
  // Creates outputDir (mode 0755). Refuses type names whose file names are not one path
  // segment or collide, before any file is made.
  [[nodiscard]] static Result<std::unique_ptr<ParquetWriters>> NewParquetWriters(
      const std::shared_ptr<const model::Config>& cfg, arrow::MemoryPool* mem,
      const std::string& outputDir, const std::string& prefix, bool includeSystem);
  ~ParquetWriters();

  [[nodiscard]] Status Append(model::EntityTypeIdx machineIdx, RecordReaderPtr reader);
  // Rows [lo, hi) of the type's archetype; the type's dimension dictionary is only extended.
  [[nodiscard]] Status AppendArchetypeRange(model::EntityTypeIdx machineIdx, const store::Archetype& a,
                                            int64_t lo, int64_t hi);
  // Finishes and closes every opened file: the paths in entity-type order, or the first
  // error. CloseAll gives both. A second close returns no paths.
  [[nodiscard]] Result<std::vector<std::string>> Close();
  [[nodiscard]] Status CloseAll(std::vector<std::string>* paths);

 private:
  struct Entry;
  struct BufferPool;
  ParquetWriters() = default;
  Result<Entry*> writerFor(model::EntityTypeIdx machineIdx);

  std::shared_ptr<const model::Config> cfg_;
  arrow::MemoryPool* mem_ = nullptr;
  std::string outputDir_;
  std::string prefix_;
  bool includeSystem_ = false;
  std::vector<std::unique_ptr<Entry>> entries_;  // one per entity type, sized once
  std::unique_ptr<BufferPool> buffers_;          // batch buffers of AppendArchetypeRange
};

// File names: the type name lower-cased (every letter) with spaces as "_", then ".csv" or
// ".parquet"; a non-empty prefix, changed the same way, in front with "_".
std::string CSVFileName(std::string_view machineName, std::string_view prefix);
std::string ParquetFileName(std::string_view machineName, std::string_view prefix);

// A table writer and a naming rule for the whole-store export.
using archetypeSink = std::function<Status(const store::Archetype*, const model::Config*,
                                           arrow::MemoryPool*, io::Writer*, bool)>;
using fileNameFn = std::function<std::string(std::string_view, std::string_view)>;

// Every entity type with rows as one file in outputDir, written in parallel (at most the
// usable processors); the paths in configuration order. Refuses file names that are not
// one path segment or collide, before any file is made.
[[nodiscard]] Result<std::vector<std::string>> writeStore(const store::ArchetypeEntityStore* s,
                                                          const model::Config* cfg,
                                                          arrow::MemoryPool* mem,
                                                          const std::string& outputDir,
                                                          const std::string& prefix,
                                                          bool includeSystem,
                                                          const archetypeSink& sink,
                                                          const fileNameFn& fileName);
[[nodiscard]] Status writeArchetypeFile(const store::Archetype* arch, const model::Config* cfg,
                                        arrow::MemoryPool* mem, const std::string& path,
                                        bool includeSystem, const archetypeSink& sink);

// Checks a file name made from a type name: "arrowexport: entity type %q: file name %q is
// not a single path segment" for "", ".", "..", a "/" or a NUL byte.
[[nodiscard]] Status checkFileName(std::string_view machineName, std::string_view fileName);

}  // namespace fen::arrowexport
