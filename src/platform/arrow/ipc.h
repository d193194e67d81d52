// Arrow IPC files (the random-access file format: magic, schema, dictionaries, record
// batches, footer), written without compression and read back batch by batch.
//
//   auto w = ipc::FileWriter::Open(&out, schema);   // out: the caller's io::Writer
//   (*w)->WriteRecordBatch(*batch); ... (*w)->Close();   // footer written, out left open
//
//   auto r = ipc::FileReader::Open(*ipc::OpenInputFile(path));
//   for (int i = 0; i < (*r)->num_record_batches(); ++i) (*r)->ReadRecordBatch(i) ...
//
// A large batch can also be read column by column, fixed-width values straight into the
// caller's memory (no buffer of the reader's own in between):
//
//   auto b = (*r)->OpenRecordBatch(0);
//   (*b)->ReadValuesInto(col, 0, std::as_writable_bytes(std::span(dst, n)));
//   auto list = (*b)->ReadColumn(other);
//
// The file format allows one dictionary per dictionary-encoded field: the writer writes it
// with the first record batch, and later batches must carry the same dictionary.
// The reader checks every offset and length it takes from the file, so a damaged or hostile
// file gives an error, never a read outside the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/io/io.h"

namespace fen::arrow::ipc {

class FileWriter {
 public:
  // Writes the leading magic and the schema message to out, which stays the caller's and
  // must outlive the writer. Fails on a type the format writer does not support or a write
  // error.
  [[nodiscard]] static Result<std::unique_ptr<FileWriter>> Open(io::Writer* out, SchemaPtr schema);
  ~FileWriter();

  // Writes one record batch of the writer's schema (its dictionaries first, for the first
  // batch). Streams the array buffers to out; allocates only the message metadata.
  [[nodiscard]] Status WriteRecordBatch(const RecordBatch& batch);
  // Writes the end-of-stream marker and the footer and flushes out; out is not closed.
  // A second Close does nothing.
  [[nodiscard]] Status Close();

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Random-access bytes the reader reads from.
class InputFile {
 public:
  virtual ~InputFile() = default;
  virtual int64_t size() const = 0;
  // Exactly `size` bytes at `offset` (the caller keeps them inside the file), in a 64-byte
  // aligned buffer.
  [[nodiscard]] virtual Result<std::shared_ptr<Buffer>> ReadAt(int64_t offset, int64_t size) = 0;
  // Exactly out.size() bytes at offset (inside the file) into out. The default reads a
  // buffer and copies it; a file on disk reads straight into out.
  [[nodiscard]] virtual Status ReadInto(int64_t offset, std::span<std::byte> out);
};

// A file on disk, read with pread; closed when the last reference goes.
[[nodiscard]] Result<std::shared_ptr<InputFile>> OpenInputFile(const std::string& path);
// Bytes in memory.
std::shared_ptr<InputFile> BufferInputFile(std::string bytes);

class RecordBatchColumns;

class FileReader {
 public:
  // Reads and checks the footer, the schema and the dictionaries.
  [[nodiscard]] static Result<std::unique_ptr<FileReader>> Open(std::shared_ptr<InputFile> file,
                                                                MemoryPool* pool = nullptr);
  ~FileReader();

  const SchemaPtr& schema() const;
  int num_record_batches() const;
  // Reads record batch i (0 <= i < num_record_batches()); its arrays are checked before
  // they are returned. A large batch is read buffer by buffer, so each column owns its own
  // memory and is freed as soon as its last holder lets go of it.
  [[nodiscard]] Result<RecordBatchPtr> ReadRecordBatch(int i);
  // Record batch i with its metadata read and checked and its body left in the file (a
  // small body is read whole), to be read a column at a time. The reader must outlive it.
  [[nodiscard]] Result<std::unique_ptr<RecordBatchColumns>> OpenRecordBatch(int i);

 private:
  friend class RecordBatchColumns;
  struct Impl;
  explicit FileReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// One record batch of a file, read column by column with the checks ReadRecordBatch makes.
class RecordBatchColumns {
 public:
  ~RecordBatchColumns();
  int64_t num_rows() const;
  int num_columns() const;
  // Column j (0 <= j < num_columns()), its buffers read now and checked.
  [[nodiscard]] Result<ArrayPtr> ReadColumn(int j);
  // Rows [first, first + out.size() / width) of fixed-width column j (int32, int64,
  // float64, timestamp) read into out, whose size is a multiple of the width. The column's
  // node, buffers and validity bitmap get the checks ReadColumn gives them; its values go
  // from the file into out without another copy.
  [[nodiscard]] Status ReadValuesInto(int j, int64_t first, std::span<std::byte> out);

 private:
  friend class FileReader;
  struct Impl;
  explicit RecordBatchColumns(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fen::arrow::ipc
