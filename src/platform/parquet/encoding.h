// The byte-level pieces of a Parquet file: the Thrift compact protocol (the metadata) and the
// RLE / bit-packed hybrid (definition levels and dictionary indices).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fen::parquet {

// Thrift compact protocol types (field headers and list elements).
enum class TType : uint8_t {
  kBoolTrue = 1,
  kBoolFalse = 2,
  kI8 = 3,
  kI16 = 4,
  kI32 = 5,
  kI64 = 6,
  kDouble = 7,
  kBinary = 8,
  kList = 9,
  kStruct = 12,
};

// Appends Thrift compact encodings to a string. Structs nest with StructBegin / StructEnd
// (a field's struct value with FieldStruct / StructEnd); fields are written with their ids
// in increasing order. Allocates only as the string grows.
class ThriftWriter {
 public:
  explicit ThriftWriter(std::string* out) : out_(out) {}

  void StructBegin() { last_.push_back(0); }
  void StructEnd() {
    out_->push_back('\0');
    last_.pop_back();
  }
  void FieldI16(int16_t id, int16_t v) {
    FieldHeader(id, TType::kI16);
    Varint(Zigzag(v));
  }
  void FieldI32(int16_t id, int32_t v) {
    FieldHeader(id, TType::kI32);
    Varint(Zigzag(v));
  }
  void FieldI64(int16_t id, int64_t v) {
    FieldHeader(id, TType::kI64);
    Varint(Zigzag(v));
  }
  void FieldBool(int16_t id, bool v) { FieldHeader(id, v ? TType::kBoolTrue : TType::kBoolFalse); }
  void FieldBinary(int16_t id, std::string_view v) {
    FieldHeader(id, TType::kBinary);
    Binary(v);
  }
  void FieldStruct(int16_t id) {
    FieldHeader(id, TType::kStruct);
    StructBegin();
  }
  void FieldList(int16_t id, TType elem, uint32_t size) {
    FieldHeader(id, TType::kList);
    ListHeader(elem, size);
  }
  // List elements: values without field headers; struct elements use StructBegin/End.
  void ListHeader(TType elem, uint32_t size);
  void I32(int32_t v) { Varint(Zigzag(v)); }
  void Binary(std::string_view v) {
    Varint(v.size());
    out_->append(v);
  }

  static uint64_t Zigzag(int64_t v) {
    return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63);
  }
  void Varint(uint64_t v);

 private:
  void FieldHeader(int16_t id, TType type);
  std::string* out_;
  std::vector<int16_t> last_;
};

// Bits needed for values up to max_value (0 for 0).
int BitWidth(uint64_t max_value);

// Appends the RLE / bit-packed hybrid encoding of values (each below 2^bit_width): runs of 8
// or more equal values as RLE runs, the rest in bit-packed groups of 8, the last group
// padded with zeros. bit_width 0..32. Allocates only as out grows.
void AppendRleBitPacked(std::span<const uint32_t> values, int bit_width, std::string* out);
// The same for 0/1 levels stored one per byte.
void AppendRleBitPackedLevels(std::span<const uint8_t> levels, std::string* out);

}  // namespace fen::parquet
