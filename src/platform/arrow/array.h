// Arrow arrays in memory: buffers from a memory pool, the shared ArrayData every array views,
// typed read-only array classes, and record batches.
//
// Layout (the Arrow columnar format, offsets always starting at slot 0 of the buffers):
//   int32 / int64 / float64 / timestamp: buffers {validity, values}
//   bool: {validity, bit-packed values}; utf8: {validity, int32 offsets (length+1), bytes}
//   list: {validity, int32 offsets (length+1)}, children {items}
//   struct: {validity}, children {members}; dictionary: {validity, int32 indices}, dictionary
// A validity buffer is absent (null) when null_count is 0; bit i set = slot i is valid.
// Arrays are immutable once made and may be shared between threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/arrow/type.h"
#include "platform/errors/errors.h"

namespace fen::arrow {

// Where buffers get their memory: 64-byte aligned blocks. Thread-safe.
class MemoryPool {
 public:
  virtual ~MemoryPool() = default;
  // A block of at least `size` bytes, 64-byte aligned; never returns null (aborts when the
  // system has no memory, as the standard allocator does).
  virtual uint8_t* Allocate(int64_t size) = 0;
  virtual void Free(uint8_t* data, int64_t size) = 0;
  // Bytes currently allocated from this pool.
  virtual int64_t bytes_allocated() const = 0;
};

// The process-wide heap pool.
MemoryPool* DefaultMemoryPool();

// A contiguous block of bytes: owned (from a pool, resizable by its builder) or a view into a
// parent buffer that it keeps alive.
class Buffer {
 public:
  // A zero-filled owned buffer of `size` bytes (capacity rounded up to 64).
  static std::shared_ptr<Buffer> Allocate(int64_t size, MemoryPool* pool = nullptr);
  static std::shared_ptr<Buffer> Copy(std::span<const uint8_t> bytes, MemoryPool* pool = nullptr);
  // A view of bytes [offset, offset+size) of parent (the caller checks the range).
  static std::shared_ptr<Buffer> Slice(std::shared_ptr<const Buffer> parent, int64_t offset,
                                       int64_t size);
  // A read-only view of memory the buffer does not own: the caller keeps it alive, unchanged,
  // while the buffer (and any array or batch holding it) lives.
  static std::shared_ptr<Buffer> Wrap(const void* data, int64_t size);

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  const uint8_t* data() const { return data_; }
  uint8_t* mutable_data() { return data_; }
  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }
  template <class T>
  const T* data_as() const {
    return reinterpret_cast<const T*>(data_);
  }

  // Owned buffers only: grows the capacity to at least `capacity` (new bytes are zero).
  void Reserve(int64_t capacity);
  // Owned buffers only: sets the size, growing the capacity geometrically.
  void Resize(int64_t size);

 private:
  Buffer() = default;
  uint8_t* data_ = nullptr;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  MemoryPool* pool_ = nullptr;            // owner of data_, when owned
  std::shared_ptr<const Buffer> parent_;  // kept alive by a view
};

struct ArrayData {
  TypePtr type;
  int64_t length = 0;
  int64_t null_count = 0;
  std::vector<std::shared_ptr<Buffer>> buffers;
  std::vector<std::shared_ptr<ArrayData>> children;
  std::shared_ptr<ArrayData> dictionary;  // dictionary arrays only
};

// Checks that the buffers, offsets, children and dictionary indices of data (recursively)
// are consistent with its type and length, so that reading any slot stays in bounds.
// The null count must match the validity bitmap. Reads every offset and index once.
[[nodiscard]] Status ValidateArrayData(const ArrayData& data);

inline bool GetBit(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }
inline void SetBit(uint8_t* bits, int64_t i) {
  bits[i >> 3] |= static_cast<uint8_t>(1u << (i & 7));
}

class Array {
 public:
  explicit Array(std::shared_ptr<ArrayData> data) : data_(std::move(data)) {}
  virtual ~Array() = default;

  const std::shared_ptr<ArrayData>& data() const { return data_; }
  const TypePtr& type() const { return data_->type; }
  TypeId type_id() const { return data_->type->id(); }
  int64_t length() const { return data_->length; }
  int64_t null_count() const { return data_->null_count; }
  bool IsNull(int64_t i) const {
    return data_->null_count > 0 && !GetBit(data_->buffers[0]->data(), i);
  }
  bool IsValid(int64_t i) const { return !IsNull(i); }
  // Validity bitmap, or null when there are no nulls.
  const uint8_t* null_bitmap() const {
    return data_->null_count > 0 ? data_->buffers[0]->data() : nullptr;
  }

 protected:
  std::shared_ptr<ArrayData> data_;
};

using ArrayPtr = std::shared_ptr<Array>;

template <class T, TypeId kId>
class NumericArray : public Array {
 public:
  using value_type = T;
  static constexpr TypeId kTypeId = kId;
  explicit NumericArray(std::shared_ptr<ArrayData> data) : Array(std::move(data)) {}
  const T* raw_values() const { return data_->buffers[1]->template data_as<T>(); }
  T Value(int64_t i) const { return raw_values()[i]; }
  std::span<const T> values() const { return {raw_values(), static_cast<size_t>(data_->length)}; }
};

using Int32Array = NumericArray<int32_t, TypeId::kInt32>;
using Int64Array = NumericArray<int64_t, TypeId::kInt64>;
using Float64Array = NumericArray<double, TypeId::kFloat64>;
// Counts of the type's unit since 1970-01-01T00:00:00Z.
using TimestampArray = NumericArray<int64_t, TypeId::kTimestamp>;

class BooleanArray : public Array {
 public:
  explicit BooleanArray(std::shared_ptr<ArrayData> data) : Array(std::move(data)) {}
  const uint8_t* raw_bits() const { return data_->buffers[1]->data(); }
  bool Value(int64_t i) const { return GetBit(raw_bits(), i); }
};

class StringArray : public Array {
 public:
  explicit StringArray(std::shared_ptr<ArrayData> data) : Array(std::move(data)) {}
  const int32_t* raw_offsets() const { return data_->buffers[1]->data_as<int32_t>(); }
  const uint8_t* raw_data() const {
    return data_->buffers[2] ? data_->buffers[2]->data() : nullptr;
  }
  std::string_view Value(int64_t i) const {
    const int32_t* o = raw_offsets();
    return {reinterpret_cast<const char*>(raw_data()) + o[i], static_cast<size_t>(o[i + 1] - o[i])};
  }
};

class ListArray : public Array {
 public:
  explicit ListArray(std::shared_ptr<ArrayData> data);
  const int32_t* raw_offsets() const { return data_->buffers[1]->data_as<int32_t>(); }
  int32_t value_offset(int64_t i) const { return raw_offsets()[i]; }
  int32_t value_length(int64_t i) const { return raw_offsets()[i + 1] - raw_offsets()[i]; }
  const ArrayPtr& values() const { return values_; }

 private:
  ArrayPtr values_;
};

class StructArray : public Array {
 public:
  explicit StructArray(std::shared_ptr<ArrayData> data);
  int num_fields() const { return static_cast<int>(fields_.size()); }
  const ArrayPtr& field(int i) const { return fields_[static_cast<size_t>(i)]; }

 private:
  std::vector<ArrayPtr> fields_;
};

class DictionaryArray : public Array {
 public:
  explicit DictionaryArray(std::shared_ptr<ArrayData> data);
  // Checks that every valid index lies inside the dictionary.
  static Result<std::shared_ptr<DictionaryArray>> Make(TypePtr type,
                                                       const std::shared_ptr<Int32Array>& indices,
                                                       const std::shared_ptr<StringArray>& dict);
  const int32_t* raw_indices() const { return data_->buffers[1]->data_as<int32_t>(); }
  int32_t GetIndex(int64_t i) const { return raw_indices()[i]; }
  const std::shared_ptr<StringArray>& dictionary() const { return dictionary_; }

 private:
  std::shared_ptr<StringArray> dictionary_;
};

// The typed array class for data's type.
ArrayPtr MakeArray(std::shared_ptr<ArrayData> data);

class RecordBatch {
 public:
  // Checks that the columns match the schema's fields in number, type and length.
  static Result<std::shared_ptr<RecordBatch>> Make(SchemaPtr schema, int64_t num_rows,
                                                   std::vector<ArrayPtr> columns);
  const SchemaPtr& schema() const { return schema_; }
  int64_t num_rows() const { return num_rows_; }
  int num_columns() const { return static_cast<int>(columns_.size()); }
  const ArrayPtr& column(int i) const { return columns_[static_cast<size_t>(i)]; }
  const std::vector<ArrayPtr>& columns() const { return columns_; }

 private:
  RecordBatch(SchemaPtr schema, int64_t num_rows, std::vector<ArrayPtr> columns)
      : schema_(std::move(schema)), num_rows_(num_rows), columns_(std::move(columns)) {}
  SchemaPtr schema_;
  int64_t num_rows_;
  std::vector<ArrayPtr> columns_;
};

using RecordBatchPtr = std::shared_ptr<RecordBatch>;

}  // namespace fen::arrow
