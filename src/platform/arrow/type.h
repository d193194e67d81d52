// Arrow data types, fields and schemas: the column types our tables and checkpoints use
// (32- and 64-bit signed integers, 64-bit floats, booleans, UTF-8 strings, timestamps, lists,
// structs and dictionary-encoded strings). Types, fields and schemas are immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fen::arrow {

enum class TypeId : uint8_t {
  kInt32,
  kInt64,
  kFloat64,
  kBool,
  kUtf8,
  kTimestamp,
  kList,
  kStruct,
  kDictionary,
};

enum class TimeUnit : uint8_t { kSecond = 0, kMilli = 1, kMicro = 2, kNano = 3 };

// Ordered key/value pairs (Arrow custom metadata); keys need not be unique.
using KeyValueMetadata = std::vector<std::pair<std::string, std::string>>;

class DataType;
struct Field;
using TypePtr = std::shared_ptr<const DataType>;
using FieldPtr = std::shared_ptr<const Field>;

class DataType {
 public:
  TypeId id() const { return id_; }
  // Timestamps: unit and time zone ("" = zone-naive).
  TimeUnit unit() const { return unit_; }
  const std::string& timezone() const { return timezone_; }
  // Lists: one child (the item field); structs: the members in order.
  const std::vector<FieldPtr>& children() const { return children_; }
  // Dictionaries: the index type (int32) and value type (utf8).
  const TypePtr& index_type() const { return index_type_; }
  const TypePtr& value_type() const { return value_type_; }
  bool ordered() const { return ordered_; }

  // Bytes per value of a fixed-width type (int32 4, int64/float64/timestamp 8), 0 otherwise.
  int byte_width() const;
  // The usual description: int32, int64, float64, bool, utf8, timestamp[s, tz=UTC],
  // list<item: struct<machine: int32, row: int32>, nullable>, struct<a: int32>,
  // dictionary<values=utf8, indices=int32, ordered=false>.
  std::string ToString() const;

  // Use the factories below.
  DataType(TypeId id) : id_(id) {}

 private:
  friend TypePtr Timestamp(TimeUnit, std::string);
  friend TypePtr List(FieldPtr);
  friend TypePtr Struct(std::vector<FieldPtr>);
  friend TypePtr Dictionary(TypePtr, TypePtr, bool);

  TypeId id_;
  TimeUnit unit_ = TimeUnit::kSecond;
  std::string timezone_;
  std::vector<FieldPtr> children_;
  TypePtr index_type_;
  TypePtr value_type_;
  bool ordered_ = false;
};

TypePtr Int32();
TypePtr Int64();
TypePtr Float64();
TypePtr Bool();
TypePtr Utf8();
TypePtr Timestamp(TimeUnit unit, std::string timezone);
TypePtr List(FieldPtr item);
// A list whose item field is named "item" and nullable.
TypePtr List(TypePtr item_type);
TypePtr Struct(std::vector<FieldPtr> members);
// Only int32 indices over utf8 values are supported by the files we write and read.
TypePtr Dictionary(TypePtr index_type, TypePtr value_type, bool ordered = false);

struct Field {
  std::string name;
  TypePtr type;
  bool nullable = true;
  KeyValueMetadata metadata;
};

FieldPtr MakeField(std::string name, TypePtr type, bool nullable = true,
                   KeyValueMetadata metadata = {});

// Same type: same id, unit and zone, index and value types, ordering, and children with the
// same names, nullability and types. Metadata is not compared.
bool TypeEquals(const DataType& a, const DataType& b);

class Schema {
 public:
  explicit Schema(std::vector<FieldPtr> fields, KeyValueMetadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  const std::vector<FieldPtr>& fields() const { return fields_; }
  int num_fields() const { return static_cast<int>(fields_.size()); }
  const FieldPtr& field(int i) const { return fields_[static_cast<size_t>(i)]; }
  const KeyValueMetadata& metadata() const { return metadata_; }
  // Index of the first field with this name, or -1.
  int GetFieldIndex(std::string_view name) const;

 private:
  std::vector<FieldPtr> fields_;
  KeyValueMetadata metadata_;
};

using SchemaPtr = std::shared_ptr<const Schema>;

// Field by field: same names, nullability and types (metadata included when asked).
bool SchemaEquals(const Schema& a, const Schema& b, bool check_metadata = false);

}  // namespace fen::arrow
