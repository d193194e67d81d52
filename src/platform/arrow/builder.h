// Typed builders for Arrow arrays. A builder appends values (one by one or a whole span in one
// call), then Finish hands over the array and leaves the builder empty for reuse. The
// validity bitmap is made only when the first null arrives. Builders are single-threaded.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/arrow/array.h"

namespace fen::arrow {

class ArrayBuilder {
 public:
  ArrayBuilder(TypePtr type, MemoryPool* pool);
  virtual ~ArrayBuilder() = default;
  ArrayBuilder(const ArrayBuilder&) = delete;
  ArrayBuilder& operator=(const ArrayBuilder&) = delete;

  const TypePtr& type() const { return type_; }
  int64_t length() const { return length_; }
  int64_t null_count() const { return null_count_; }

  // Appends a null slot (a zero value; list and struct builders: see there).
  virtual void AppendNull() = 0;
  // Makes room for n more values without reallocating.
  virtual void Reserve(int64_t n) = 0;
  // The array built so far; the builder is empty again afterwards.
  [[nodiscard]] virtual Result<std::shared_ptr<ArrayData>> FinishData() = 0;
  // FinishData as a typed array.
  [[nodiscard]] Result<ArrayPtr> FinishArray();

 protected:
  void AppendValidity(bool valid);
  // n slots, valid[i] telling whether slot i is valid (all valid when valid is empty).
  void AppendValidity(int64_t n, std::span<const bool> valid);
  // Hands over the bitmap (null when no null was appended) and resets length and counts.
  std::shared_ptr<Buffer> TakeValidity();

  TypePtr type_;
  MemoryPool* pool_;
  int64_t length_ = 0;
  int64_t null_count_ = 0;

 private:
  void MakeValidity();
  std::shared_ptr<Buffer> validity_;
};

// Builders of fixed-width values: Int32Builder, Int64Builder, Float64Builder, TimestampBuilder.
template <class ArrayT>
class NumericBuilder final : public ArrayBuilder {
 public:
  using T = typename ArrayT::value_type;
  // type: needed for timestamps (unit and zone); the plain type otherwise.
  explicit NumericBuilder(MemoryPool* pool = nullptr, TypePtr type = nullptr);

  void Append(T v) {
    PushValue(v);
    AppendValidity(true);
  }
  void AppendNull() override {
    PushValue(T{});
    AppendValidity(false);
  }
  // Appends all values in one copy; valid (same length, or empty for all valid) marks nulls.
  void AppendValues(std::span<const T> values, std::span<const bool> valid = {});
  void Reserve(int64_t n) override {
    values_->Reserve(values_->size() + n * static_cast<int64_t>(sizeof(T)));
  }
  [[nodiscard]] Result<std::shared_ptr<ArrayData>> FinishData() override;
  std::shared_ptr<ArrayT> Finish() { return std::make_shared<ArrayT>(*FinishData()); }

 private:
  void PushValue(T v) {
    int64_t at = values_->size();
    values_->Resize(at + static_cast<int64_t>(sizeof(T)));
    std::memcpy(values_->mutable_data() + at, &v, sizeof(T));
  }
  std::shared_ptr<Buffer> values_;
};

using Int32Builder = NumericBuilder<Int32Array>;
using Int64Builder = NumericBuilder<Int64Array>;
using Float64Builder = NumericBuilder<Float64Array>;
using TimestampBuilder = NumericBuilder<TimestampArray>;

class BooleanBuilder final : public ArrayBuilder {
 public:
  explicit BooleanBuilder(MemoryPool* pool = nullptr);
  void Append(bool v);
  void AppendNull() override;
  void AppendValues(std::span<const bool> values, std::span<const bool> valid = {});
  void Reserve(int64_t n) override;
  [[nodiscard]] Result<std::shared_ptr<ArrayData>> FinishData() override;
  std::shared_ptr<BooleanArray> Finish() { return std::make_shared<BooleanArray>(*FinishData()); }

 private:
  std::shared_ptr<Buffer> bits_;
};

class StringBuilder final : public ArrayBuilder {
 public:
  explicit StringBuilder(MemoryPool* pool = nullptr);
  // Fails when the array's bytes would pass 2^31 - 1 (32-bit offsets).
  [[nodiscard]] Status Append(std::string_view v);
  void AppendNull() override;
  void Reserve(int64_t n) override;
  void ReserveData(int64_t bytes);
  [[nodiscard]] Result<std::shared_ptr<ArrayData>> FinishData() override;
  [[nodiscard]] Result<std::shared_ptr<StringArray>> Finish();

 private:
  std::shared_ptr<Buffer> offsets_;
  std::shared_ptr<Buffer> data_;
};

// A list builder: Append starts a list slot whose items are then appended to values().
class ListBuilder final : public ArrayBuilder {
 public:
  // type: a list type; values: the builder of its item type.
  ListBuilder(TypePtr type, std::unique_ptr<ArrayBuilder> values, MemoryPool* pool = nullptr);
  // Starts a valid list; the items appended to values() until the next Append belong to it.
  [[nodiscard]] Status Append();
  // A null list (no items).
  void AppendNull() override;
  void Reserve(int64_t n) override;
  ArrayBuilder* values() { return values_.get(); }
  [[nodiscard]] Result<std::shared_ptr<ArrayData>> FinishData() override;

 private:
  std::unique_ptr<ArrayBuilder> values_;
  std::shared_ptr<Buffer> offsets_;
};

// A struct builder: Append / AppendNull record the slot's validity; the caller appends one
// value (a zero value for a null slot) to every member builder per slot.
class StructBuilder final : public ArrayBuilder {
 public:
  StructBuilder(TypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> members,
                MemoryPool* pool = nullptr);
  void Append() { AppendValidity(true); }
  void AppendNull() override { AppendValidity(false); }
  void Reserve(int64_t) override {}
  int num_members() const { return static_cast<int>(members_.size()); }
  ArrayBuilder* member(int i) { return members_[static_cast<size_t>(i)].get(); }
  // Fails when a member does not hold exactly one value per slot.
  [[nodiscard]] Result<std::shared_ptr<ArrayData>> FinishData() override;

 private:
  std::vector<std::unique_ptr<ArrayBuilder>> members_;
};

// Dictionary-encoded strings: each distinct value gets the next index; Finish gives the
// dictionary array (int32 indices over utf8 values).
class StringDictionaryBuilder final : public ArrayBuilder {
 public:
  explicit StringDictionaryBuilder(MemoryPool* pool = nullptr);
  [[nodiscard]] Status Append(std::string_view v);
  void AppendNull() override {
    indices_.AppendNull();
    ++length_;
    ++null_count_;
  }
  void Reserve(int64_t n) override { indices_.Reserve(n); }
  [[nodiscard]] Result<std::shared_ptr<ArrayData>> FinishData() override;

 private:
  Int32Builder indices_;
  StringBuilder values_;
  std::unordered_map<std::string, int32_t> memo_;
};

// Builder for any supported type (list and struct members recursively).
std::unique_ptr<ArrayBuilder> MakeBuilder(const TypePtr& type, MemoryPool* pool = nullptr);

}  // namespace fen::arrow
