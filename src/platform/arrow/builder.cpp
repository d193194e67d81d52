/*
 * Builds arrays slot by slot and hands the result over as ArrayData. The base class tracks the
 * length, the null count and a validity bitmap that is created only at the first null, while each
 * builder keeps its own value or offset buffers in step with them. FinishData moves the buffers
 * out and leaves the builder empty for the next array. Nested builders own their child builders:
 * the caller appends to the children directly, and lengths are reconciled at the end.
 */
#include "platform/arrow/builder.h"

#include <limits>

#include "platform/text/text.h"

namespace fen::arrow {

ArrayBuilder::ArrayBuilder(TypePtr type, MemoryPool* pool)
    : type_(std::move(type)), pool_(pool != nullptr ? pool : DefaultMemoryPool()) {}

Result<ArrayPtr> ArrayBuilder::FinishArray() {
  auto data = FinishData();
  if (!data) return Fail(data.error());
  return MakeArray(std::move(*data));
}

// Marks the slots appended so far as valid. With length_ = 11 the first byte becomes 0xFF and bits
// 8 to 10 are set one by one.
void ArrayBuilder::MakeValidity() {
  validity_ = Buffer::Allocate(0, pool_);
  validity_->Resize((length_ + 7) / 8);
  uint8_t* bits = validity_->mutable_data();
  for (int64_t i = 0; i < length_ / 8; ++i) bits[i] = 0xFF;
  for (int64_t i = length_ / 8 * 8; i < length_; ++i) SetBit(bits, i);
}

// Must run exactly once for each slot. length_ is the position of the new bit, so it is raised
// last.
void ArrayBuilder::AppendValidity(bool valid) {
  if (!valid && validity_ == nullptr) MakeValidity();
  if (validity_ != nullptr) {
    // New bytes from Resize are zero, so a null needs no write: its bit is already clear.
    validity_->Resize((length_ + 1 + 7) / 8);
    if (valid) SetBit(validity_->mutable_data(), length_);
  }
  if (!valid) ++null_count_;
  ++length_;
}

void ArrayBuilder::AppendValidity(int64_t n, std::span<const bool> valid) {
  // An empty span means that all n slots are valid. Without a bitmap, only the length has to move.
  if (valid.empty()) {
    if (validity_ != nullptr) {
      validity_->Resize((length_ + n + 7) / 8);
      for (int64_t i = 0; i < n; ++i) SetBit(validity_->mutable_data(), length_ + i);
    }
    length_ += n;
    return;
  }
  // Needs at least n flags in the span. Going through the single-slot version lets the first false
  // create the bitmap.
  for (int64_t i = 0; i < n; ++i) AppendValidity(valid[static_cast<size_t>(i)]);
}

// Also resets the length and null count, so callers must copy both into the ArrayData before
// calling this. Returns null when there were no nulls.
std::shared_ptr<Buffer> ArrayBuilder::TakeValidity() {
  std::shared_ptr<Buffer> v = null_count_ > 0 ? std::move(validity_) : nullptr;
  validity_.reset();
  length_ = 0;
  null_count_ = 0;
  return v;
}

namespace {
TypePtr DefaultType(TypeId id) {
  switch (id) {
    case TypeId::kInt32:
      return Int32();
    case TypeId::kInt64:
      return Int64();
    case TypeId::kFloat64:
      return Float64();
    default:
      // Of the array types instantiated below, only timestamps get here. Another unit or zone has
      // to be passed to the constructor as the type.
      return Timestamp(TimeUnit::kSecond, "UTC");
  }
}
}  // namespace

template <class ArrayT>
NumericBuilder<ArrayT>::NumericBuilder(MemoryPool* pool, TypePtr type)
    : ArrayBuilder(type != nullptr ? std::move(type) : DefaultType(ArrayT::kTypeId), pool),
      values_(Buffer::Allocate(0, pool_)) {}

template <class ArrayT>
void NumericBuilder<ArrayT>::AppendValues(std::span<const T> values, std::span<const bool> valid) {
  int64_t bytes = static_cast<int64_t>(values.size() * sizeof(T));
  int64_t old = values_->size();
  // Resize may move the block, so mutable_data() is fetched only afterwards.
  values_->Resize(old + bytes);
  if (bytes > 0)
    std::memcpy(values_->mutable_data() + old, values.data(), static_cast<size_t>(bytes));
  AppendValidity(static_cast<int64_t>(values.size()), valid);
}

template <class ArrayT>
Result<std::shared_ptr<ArrayData>> NumericBuilder<ArrayT>::FinishData() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {TakeValidity(), std::move(values_)};
  // The old buffer now belongs to the array; the next append needs a buffer to write to.
  values_ = Buffer::Allocate(0, pool_);
  return d;
}

// The template bodies live in this source file, so other files can link only against the
// instantiations listed here.
template class NumericBuilder<Int32Array>;
template class NumericBuilder<Int64Array>;
template class NumericBuilder<Float64Array>;
template class NumericBuilder<TimestampArray>;

BooleanBuilder::BooleanBuilder(MemoryPool* pool)
    : ArrayBuilder(Bool(), pool), bits_(Buffer::Allocate(0, pool_)) {}

void BooleanBuilder::Append(bool v) {
  // The bit count is rounded up to bytes: the ninth value needs (8 + 1 + 7) / 8 = 2. A false value
  // needs no write, since new bytes are zero.
  bits_->Resize((length_ + 1 + 7) / 8);
  if (v) SetBit(bits_->mutable_data(), length_);
  AppendValidity(true);
}

void BooleanBuilder::AppendNull() {
  bits_->Resize((length_ + 1 + 7) / 8);
  AppendValidity(false);
}

void BooleanBuilder::AppendValues(std::span<const bool> values, std::span<const bool> valid) {
  // AppendValidity advances length_, so the value bits are written first, counted from the old
  // length.
  int64_t start = length_;
  bits_->Resize((start + static_cast<int64_t>(values.size()) + 7) / 8);
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i]) SetBit(bits_->mutable_data(), start + static_cast<int64_t>(i));
  }
  AppendValidity(static_cast<int64_t>(values.size()), valid);
}

void BooleanBuilder::Reserve(int64_t n) { bits_->Reserve((length_ + n + 7) / 8); }

Result<std::shared_ptr<ArrayData>> BooleanBuilder::FinishData() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {TakeValidity(), std::move(bits_)};
  bits_ = Buffer::Allocate(0, pool_);
  return d;
}

StringBuilder::StringBuilder(MemoryPool* pool)
    : ArrayBuilder(Utf8(), pool),
      offsets_(Buffer::Allocate(4, pool_)),
      data_(Buffer::Allocate(0, pool_)) {}

// The limit is checked before anything changes, so a refused string leaves the builder as it was.
// "abc" then "de" gives the offsets 0, 3, 5.
Status StringBuilder::Append(std::string_view v) {
  int64_t end = data_->size() + static_cast<int64_t>(v.size());
  if (end > std::numeric_limits<int32_t>::max()) {
    return Fail(Sprintf("arrow: string array data would exceed %d bytes",
                        std::numeric_limits<int32_t>::max()));
  }
  data_->Resize(end);
  if (!v.empty())
    std::memcpy(data_->mutable_data() + end - static_cast<int64_t>(v.size()), v.data(), v.size());
  int32_t off = static_cast<int32_t>(end);
  offsets_->Resize(offsets_->size() + 4);
  std::memcpy(offsets_->mutable_data() + offsets_->size() - 4, &off, 4);
  AppendValidity(true);
  return Ok();
}

void StringBuilder::AppendNull() {
  // A null repeats the previous end and so takes up no text bytes.
  int32_t off = static_cast<int32_t>(data_->size());
  offsets_->Resize(offsets_->size() + 4);
  std::memcpy(offsets_->mutable_data() + offsets_->size() - 4, &off, 4);
  AppendValidity(false);
}

void StringBuilder::Reserve(int64_t n) { offsets_->Reserve(offsets_->size() + 4 * n); }
void StringBuilder::ReserveData(int64_t bytes) { data_->Reserve(data_->size() + bytes); }

Result<std::shared_ptr<ArrayData>> StringBuilder::FinishData() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {TakeValidity(), std::move(offsets_), std::move(data_)};
  offsets_ = Buffer::Allocate(4, pool_);
  data_ = Buffer::Allocate(0, pool_);
  return d;
}

Result<std::shared_ptr<StringArray>> StringBuilder::Finish() {
  auto d = FinishData();
  if (!d) return Fail(d.error());
  return std::make_shared<StringArray>(std::move(*d));
}

ListBuilder::ListBuilder(TypePtr type, std::unique_ptr<ArrayBuilder> values, MemoryPool* pool)
    : ArrayBuilder(std::move(type), pool),
      values_(std::move(values)),
      offsets_(Buffer::Allocate(0, pool_)) {}

namespace {
// Copies the offset in through memcpy at the old end; the pointer is taken after Resize, which may
// move the block.
void PushOffset(Buffer* offsets, int32_t off) {
  int64_t at = offsets->size();
  offsets->Resize(at + 4);
  std::memcpy(offsets->mutable_data() + at, &off, 4);
}
}  // namespace

// Records where the list starts, so it must be called before its items are appended to the child
// builder. Unlike strings, no end is stored until FinishData.
Status ListBuilder::Append() {
  if (values_->length() > std::numeric_limits<int32_t>::max()) {
    return Fail("arrow: list array would hold more than 2147483647 items");
  }
  PushOffset(offsets_.get(), static_cast<int32_t>(values_->length()));
  AppendValidity(true);
  return Ok();
}

void ListBuilder::AppendNull() {
  // Starts at the child's current length, like an empty list. The item limit is not tested here,
  // but FinishData tests it again.
  PushOffset(offsets_.get(), static_cast<int32_t>(values_->length()));
  AppendValidity(false);
}

void ListBuilder::Reserve(int64_t n) { offsets_->Reserve(offsets_->size() + 4 * n); }

Result<std::shared_ptr<ArrayData>> ListBuilder::FinishData() {
  if (values_->length() > std::numeric_limits<int32_t>::max()) {
    return Fail("arrow: list array would hold more than 2147483647 items");
  }
  // One start per slot so far; the final end closes the last list.
  PushOffset(offsets_.get(), static_cast<int32_t>(values_->length()));
  // Comes after the closing offset, because finishing the child resets its length to 0.
  auto child = values_->FinishData();
  if (!child) return Fail(child.error());
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {TakeValidity(), std::move(offsets_)};
  d->children = {std::move(*child)};
  offsets_ = Buffer::Allocate(0, pool_);
  return d;
}

StructBuilder::StructBuilder(TypePtr type, std::vector<std::unique_ptr<ArrayBuilder>> members,
                             MemoryPool* pool)
    : ArrayBuilder(std::move(type), pool), members_(std::move(members)) {}

Result<std::shared_ptr<ArrayData>> StructBuilder::FinishData() {
  auto d = std::make_shared<ArrayData>();
  d->type = type_;
  // Compares all lengths before finishing any member, so a mismatch is reported with every
  // member's data still in place. Each slot, null ones included, needs one value in each member.
  for (size_t i = 0; i < members_.size(); ++i) {
    if (members_[i]->length() != length_) {
      return Fail(Sprintf("arrow: struct member %q has %d values, struct has %d slots",
                          type_->children()[i]->name, members_[i]->length(), length_));
    }
  }
  for (auto& m : members_) {
    auto c = m->FinishData();
    if (!c) return Fail(c.error());
    d->children.push_back(std::move(*c));
  }
  d->length = length_;
  d->null_count = null_count_;
  d->buffers = {TakeValidity()};
  return d;
}

StringDictionaryBuilder::StringDictionaryBuilder(MemoryPool* pool)
    : ArrayBuilder(Dictionary(Int32(), Utf8()), pool), indices_(pool_), values_(pool_) {}

// Stores each distinct string once and appends its index: "x", "y", "x" gives the indices 0, 1, 0
// over the values "x", "y".
Status StringDictionaryBuilder::Append(std::string_view v) {
  auto it = memo_.find(std::string(v));
  int32_t idx;
  if (it != memo_.end()) {
    idx = it->second;
  } else {
    if (memo_.size() >= static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
      return Fail("arrow: dictionary would hold more than 2147483647 values");
    }
    // Done before the memo is touched, so a refused value leaves no entry pointing at a string
    // that was not stored.
    if (auto st = values_.Append(v); !st) return st;
    // The memo's size before the insertion equals the position that values_ has just filled.
    idx = static_cast<int32_t>(memo_.size());
    memo_.emplace(std::string(v), idx);
  }
  indices_.Append(idx);
  // The validity bits are kept by indices_, so only the length is raised here.
  ++length_;
  return Ok();
}

Result<std::shared_ptr<ArrayData>> StringDictionaryBuilder::FinishData() {
  auto idx = indices_.FinishData();
  auto dict = values_.FinishData();
  if (!dict) return Fail(dict.error());
  // Reuses the finished index data with its length, null count and bitmap, then changes its type
  // and attaches the dictionary. The numeric FinishData has no failing path, so its result is used
  // unchecked.
  auto d = std::move(*idx);
  d->type = type_;
  d->dictionary = std::move(*dict);
  // Must be cleared together with values_, or later appends would return indices into the
  // dictionary already handed out.
  memo_.clear();
  length_ = 0;
  null_count_ = 0;
  return d;
}

// Recurses through list items and struct members, so a list of structs yields a ListBuilder that
// owns a StructBuilder with one builder for each member. The numeric builders receive the type
// itself, which keeps a timestamp's unit and zone.
std::unique_ptr<ArrayBuilder> MakeBuilder(const TypePtr& type, MemoryPool* pool) {
  switch (type->id()) {
    case TypeId::kInt32:
      return std::make_unique<Int32Builder>(pool, type);
    case TypeId::kInt64:
      return std::make_unique<Int64Builder>(pool, type);
    case TypeId::kFloat64:
      return std::make_unique<Float64Builder>(pool, type);
    case TypeId::kTimestamp:
      return std::make_unique<TimestampBuilder>(pool, type);
    case TypeId::kBool:
      return std::make_unique<BooleanBuilder>(pool);
    case TypeId::kUtf8:
      return std::make_unique<StringBuilder>(pool);
    case TypeId::kList:
      return std::make_unique<ListBuilder>(type, MakeBuilder(type->children()[0]->type, pool),
                                           pool);
    case TypeId::kStruct: {
      std::vector<std::unique_ptr<ArrayBuilder>> members;
      for (const auto& f : type->children()) members.push_back(MakeBuilder(f->type, pool));
      return std::make_unique<StructBuilder>(type, std::move(members), pool);
    }
    case TypeId::kDictionary:
      return std::make_unique<StringDictionaryBuilder>(pool);
  }
  // Reached only for a type id that the switch does not list.
  return nullptr;
}

}  // namespace fen::arrow
