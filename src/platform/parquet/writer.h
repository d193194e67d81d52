// A Parquet file writer for flat tables of Arrow record batches.
//
//   auto w = parquet::FileWriter::Open(&out, schema);     // out: the caller's io::Writer
//   (*w)->WriteBuffered(*batch); ...                       // fills row groups
//   (*w)->Close();                                         // last row group + footer
//
// Columns: int32, int64, float64, bool, utf8 and dictionary<int32, utf8> (both stored as
// UTF-8 strings) and timestamps in seconds or milliseconds (stored as milliseconds adjusted to
// UTC). Non-nullable fields become REQUIRED columns, nullable ones OPTIONAL. Every page is ZSTD
// compressed; every column but bool starts each row group dictionary-encoded and falls back to
// plain values when the dictionary grows past its limit or does not make the data smaller.
// Integer and timestamp columns carry min/max statistics; every column its null count.
// The destination is flushed by Close but never closed. Single-threaded; row groups may be
// encoded on other threads by RowGroupEncoder and appended in order.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/arrow/array.h"
#include "platform/io/io.h"

namespace fen::parquet {

struct WriterOptions {
  // Rows per row group; batches are split across row groups as needed.
  int64_t max_row_group_rows = 131072;
  int compression_level = 3;
  // A column's dictionary stops growing at this many bytes of plain-encoded values.
  int64_t dictionary_page_limit = 1 << 20;
  // Plain-encoded data pages end near this size.
  int64_t data_page_size = 1 << 20;
  std::string created_by = "fenwold";
};

class RowGroupEncoder;

// One row group encoded apart from any file (its offsets relative to its own start), to be
// appended to a FileWriter of the same schema and options.
class EncodedRowGroup {
 public:
  EncodedRowGroup();
  ~EncodedRowGroup();
  EncodedRowGroup(EncodedRowGroup&&) noexcept;
  EncodedRowGroup& operator=(EncodedRowGroup&&) noexcept;
  int64_t num_rows() const;

 private:
  friend class RowGroupEncoder;
  friend class FileWriter;
  struct Rep;
  std::unique_ptr<Rep> rep_;
};

class FileWriter {
 public:
  // Writes the leading magic. Fails for a schema with a column type the writer does not
  // support (lists, structs, other timestamp units), naming the column.
  [[nodiscard]] static Result<std::unique_ptr<FileWriter>> Open(io::Writer* out,
                                                                arrow::SchemaPtr schema,
                                                                WriterOptions options = {});
  ~FileWriter();

  // Appends the batch's rows to the current row group, writing out each row group that
  // fills. The batch must have the writer's schema. After a failure the writer refuses
  // everything with the same error.
  [[nodiscard]] Status WriteBuffered(const arrow::RecordBatch& batch);
  // Writes the rows still buffered and the footer, and flushes the destination (not closed).
  // A second Close does nothing.
  [[nodiscard]] Status Close();

  // Appends a row group encoded by a RowGroupEncoder of the same schema and options. No rows
  // may be buffered by WriteBuffered at that moment. Appending the groups that WriteBuffered
  // would have made, in order, gives the same file byte for byte.
  [[nodiscard]] Status AppendRowGroup(EncodedRowGroup group);

  int64_t num_rows() const;

 private:
  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Encodes row groups for a file of the schema: usable on any thread, one thread at a time
// (give each thread its own encoder).
class RowGroupEncoder {
 public:
  [[nodiscard]] static Result<std::unique_ptr<RowGroupEncoder>> Make(arrow::SchemaPtr schema,
                                                                     WriterOptions options = {});
  ~RowGroupEncoder();
  // All rows of the batches, in order, as one row group (at most max_row_group_rows rows).
  // After a failure the encoder refuses everything with the same error.
  [[nodiscard]] Result<EncodedRowGroup> Encode(std::span<const arrow::RecordBatchPtr> batches);

 private:
  struct Impl;
  explicit RowGroupEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fen::parquet
