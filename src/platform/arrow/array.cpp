/*
 * Provides the memory, checks and typed views behind Arrow arrays. Buffers take 64-byte-aligned
 * blocks from a pool, grow by copying, and keep the bytes past their size zero, which the builders
 * rely on when they set single bits. ValidateArrayData walks an ArrayData tree and proves that its
 * sizes, offsets and indices agree before any slot is read. MakeArray then wraps the tree in typed
 * classes without checking anything itself, so data of unknown origin has to pass validation
 * first. RecordBatch::Make compares columns with the schema by type and row count, not by content.
 */
#include "platform/arrow/array.h"

#include <algorithm>
#include <bit>
#include <new>

#include "platform/text/text.h"

namespace fen::arrow {

namespace {

constexpr int64_t kAlignment = 64;

// Adding 63 before the truncating division rounds up: 1 gives 64, 64 stays 64, 65 gives 128.
int64_t RoundUp64(int64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// Counts the sizes passed in, not what the system hands out, so Free must get the same size as the
// matching Allocate or bytes_allocated() drifts.
class HeapPool final : public MemoryPool {
 public:
  uint8_t* Allocate(int64_t size) override {
    // An empty request still gets a real block and is counted as 64 bytes; Free applies the same
    // substitution so that the two cancel out.
    if (size <= 0) size = kAlignment;
    auto* p = static_cast<uint8_t*>(
        ::operator new(static_cast<size_t>(size), std::align_val_t(kAlignment)));
    // Relaxed order is enough: the counter is a statistic and no other memory access depends on
    // it.
    allocated_.fetch_add(size, std::memory_order_relaxed);
    return p;
  }
  void Free(uint8_t* data, int64_t size) override {
    if (data == nullptr) return;
    if (size <= 0) size = kAlignment;
    ::operator delete(data, std::align_val_t(kAlignment));
    allocated_.fetch_sub(size, std::memory_order_relaxed);
  }
  int64_t bytes_allocated() const override { return allocated_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> allocated_{0};
};

// Number of set bits in bits [0, n).
int64_t CountSetBits(const uint8_t* bits, int64_t n) {
  int64_t count = 0;
  int64_t full = n / 8;
  int64_t i = 0;
  // Counts eight bytes at a time, then single bytes, then leftover bits. For n = 77, full is 9:
  // one word, one byte, and 5 bits of bits[9] under the mask 0x1F.
  for (; i + 8 <= full; i += 8) {
    uint64_t w;
    // memcpy because the bitmap may start at any address; byte order does not affect a popcount.
    std::memcpy(&w, bits + i, 8);
    count += std::popcount(w);
  }
  for (; i < full; ++i) count += std::popcount(static_cast<unsigned>(bits[i]));
  int rest = static_cast<int>(n % 8);
  // Bits past n in the last byte are masked off. When n is a multiple of 8 this byte is not read
  // at all, as it may lie past the end of the buffer.
  if (rest > 0) count += std::popcount(static_cast<unsigned>(bits[full] & ((1u << rest) - 1)));
  return count;
}

// A missing buffer counts as 0 bytes, so one size comparison covers both absent and short buffers.
int64_t BufferSize(const std::shared_ptr<Buffer>& b) { return b ? b->size() : 0; }

// Proves that each slot's range lies inside the target: the first offset is not negative, none
// decreases, and the last is at most target_len. For "abc", "de" the offsets 0, 3, 5 pass against
// 5 bytes.
Status CheckOffsets(const ArrayData& d, int64_t target_len, const char* what) {
  if (d.buffers.size() < 2) return Fail(Sprintf("arrow: %s array has no offsets buffer", what));
  // An empty array may come without any offsets, so nothing is read from the buffer here.
  if (d.length == 0) return Ok();
  // There is one more offset than slots: 2 slots need 12 bytes. This has to come before the reads
  // below.
  if (BufferSize(d.buffers[1]) < (d.length + 1) * 4) {
    return Fail(Sprintf("arrow: %s offsets buffer has %d bytes, need %d", what,
                        BufferSize(d.buffers[1]), (d.length + 1) * 4));
  }
  const uint8_t* raw = d.buffers[1]->data();
  // Slices and wrapped memory can start at any address, while the offsets are read directly as
  // int32.
  if (reinterpret_cast<uintptr_t>(raw) % 4 != 0) {
    return Fail(Sprintf("arrow: %s offsets buffer is not 4-byte aligned", what));
  }
  const int32_t* o = reinterpret_cast<const int32_t*>(raw);
  if (o[0] < 0) return Fail(Sprintf("arrow: %s offset 0 is negative (%d)", what, o[0]));
  for (int64_t i = 0; i < d.length; ++i) {
    if (o[i + 1] < o[i]) {
      return Fail(
          Sprintf("arrow: %s offsets decrease at slot %d (%d after %d)", what, i, o[i + 1], o[i]));
    }
  }
  // Checking the last offset is enough, since the loop showed that no earlier one is larger.
  if (o[d.length] > target_len) {
    return Fail(Sprintf("arrow: %s offsets end at %d, past the %d available", what, o[d.length],
                        target_len));
  }
  return Ok();
}

}  // namespace

// The static is built on the first call, and the language makes that initialization thread-safe.
MemoryPool* DefaultMemoryPool() {
  static HeapPool pool;
  return &pool;
}

std::shared_ptr<Buffer> Buffer::Allocate(int64_t size, MemoryPool* pool) {
  std::shared_ptr<Buffer> b(new Buffer());
  // The pool has to be set before Reserve, which allocates from it.
  b->pool_ = pool != nullptr ? pool : DefaultMemoryPool();
  // size_ is still 0 here, so Reserve copies nothing and zeroes the whole block. A size of 100
  // gives a capacity of 128 with 28 spare zero bytes.
  b->Reserve(size);
  b->size_ = size;
  return b;
}

std::shared_ptr<Buffer> Buffer::Copy(std::span<const uint8_t> bytes, MemoryPool* pool) {
  auto b = Allocate(static_cast<int64_t>(bytes.size()), pool);
  // An empty span may have a null pointer, which memcpy must not be given even for 0 bytes.
  if (!bytes.empty()) std::memcpy(b->data_, bytes.data(), bytes.size());
  return b;
}

std::shared_ptr<Buffer> Buffer::Slice(std::shared_ptr<const Buffer> parent, int64_t offset,
                                      int64_t size) {
  // pool_ stays null in a view, so the destructor frees nothing; parent_ keeps the bytes alive
  // instead.
  std::shared_ptr<Buffer> b(new Buffer());
  b->data_ = const_cast<uint8_t*>(parent->data()) + offset;
  b->size_ = size;
  b->capacity_ = size;
  b->parent_ = std::move(parent);
  return b;
}

std::shared_ptr<Buffer> Buffer::Wrap(const void* data, int64_t size) {
  std::shared_ptr<Buffer> b(new Buffer());
  b->data_ = static_cast<uint8_t*>(const_cast<void*>(data));
  b->size_ = size;
  b->capacity_ = size;
  return b;
}

Buffer::~Buffer() {
  // Only owned buffers have a pool. capacity_ is exactly the size that Reserve asked the pool for,
  // which keeps its count right.
  if (pool_ != nullptr) pool_->Free(data_, capacity_);
}

void Buffer::Reserve(int64_t capacity) {
  // The null test makes a first call with capacity 0 allocate anyway, so an owned buffer of size 0
  // still has a non-null data pointer.
  if (capacity <= capacity_ && data_ != nullptr) return;
  int64_t cap = RoundUp64(std::max<int64_t>(capacity, 1));
  // The old block is freed only after its bytes are copied, and with the old capacity_, which is
  // why both fields are updated last. Pointers from data() taken before a growing call are invalid
  // afterwards.
  uint8_t* p = pool_->Allocate(cap);
  if (size_ > 0) std::memcpy(p, data_, static_cast<size_t>(size_));
  std::memset(p + size_, 0, static_cast<size_t>(cap - size_));
  if (data_ != nullptr) pool_->Free(data_, capacity_);
  data_ = p;
  capacity_ = cap;
}

void Buffer::Resize(int64_t size) {
  // At least doubling keeps the total copying of many small appends linear: at capacity 64,
  // Resize(65) reserves 128.
  if (size > capacity_) Reserve(std::max(size, capacity_ * 2));
  // Dropped bytes are cleared so that growing again exposes zeros, not old content.
  if (size < size_) std::memset(data_ + size, 0, static_cast<size_t>(size_ - size));
  size_ = size;
}

// Runs the checks shared by all types first, then those of the type, and recurses into children
// and dictionary. The order matters: sizes are established before the bytes they cover are read.
Status ValidateArrayData(const ArrayData& d) {
  if (d.type == nullptr) return Fail("arrow: array has no type");
  const DataType& t = *d.type;
  // Far beyond any buffer we hold, and small enough that sizes computed from it cannot overflow.
  constexpr int64_t kMaxLength = int64_t{1} << 40;
  if (d.length < 0 || d.length > kMaxLength) {
    return Fail(Sprintf("arrow: array length %d out of range", d.length));
  }
  if (d.null_count < 0 || d.null_count > d.length) {
    return Fail(Sprintf("arrow: null count %d out of range for length %d", d.null_count, d.length));
  }
  if (d.buffers.empty()) return Fail("arrow: array has no buffers");
  // With a null count of 0 the bitmap is not looked at, just as IsNull ignores it. Otherwise
  // length is at least 1, so at least one byte is needed and an absent bitmap fails before data()
  // is called on it.
  if (d.null_count > 0) {
    int64_t need = (d.length + 7) / 8;
    if (BufferSize(d.buffers[0]) < need) {
      return Fail(
          Sprintf("arrow: validity bitmap has %d bytes, need %d", BufferSize(d.buffers[0]), need));
    }
    int64_t valid = CountSetBits(d.buffers[0]->data(), d.length);
    if (d.length - valid != d.null_count) {
      return Fail(Sprintf("arrow: null count %d does not match the validity bitmap (%d nulls)",
                          d.null_count, d.length - valid));
    }
  }
  switch (t.id()) {
    case TypeId::kInt32:
    case TypeId::kInt64:
    case TypeId::kFloat64:
    case TypeId::kTimestamp: {
      int w = t.byte_width();
      // The null test is separate because an empty array needs 0 bytes and would pass the size
      // test, yet raw_values() dereferences the buffer.
      if (d.buffers.size() < 2 || d.buffers[1] == nullptr) {
        return Fail(Sprintf("arrow: %s array has no values buffer", t.ToString()));
      }
      if (d.buffers[1]->size() < d.length * w) {
        return Fail(Sprintf("arrow: %s values buffer has %d bytes, need %d", t.ToString(),
                            d.buffers[1]->size(), d.length * w));
      }
      // Values are read in place as w-byte types, so an int64 buffer must start at a multiple of
      // 8.
      if (reinterpret_cast<uintptr_t>(d.buffers[1]->data()) % static_cast<uintptr_t>(w) != 0) {
        return Fail(Sprintf("arrow: %s values buffer is not aligned", t.ToString()));
      }
      return Ok();
    }
    case TypeId::kBool:
      if (d.buffers.size() < 2 || BufferSize(d.buffers[1]) < (d.length + 7) / 8 ||
          d.buffers[1] == nullptr) {
        return Fail("arrow: bool values buffer is too short");
      }
      return Ok();
    case TypeId::kUtf8:
      return CheckOffsets(d, d.buffers.size() > 2 ? BufferSize(d.buffers[2]) : 0, "utf8");
    case TypeId::kList: {
      if (d.children.size() != 1 || d.children[0] == nullptr) {
        return Fail("arrow: list array needs exactly one child");
      }
      const ArrayData& child = *d.children[0];
      // The typed view of the child is chosen by the child's own type, so it must agree with what
      // the list type declares.
      if (child.type == nullptr || !TypeEquals(*child.type, *t.children()[0]->type)) {
        return Fail("arrow: list child array does not have the item type");
      }
      // The offsets are held against the length the child claims; the recursive call then proves
      // that the child really has that many slots.
      if (auto st = CheckOffsets(d, child.length, "list"); !st) return st;
      return ValidateArrayData(child);
    }
    case TypeId::kStruct: {
      if (d.children.size() != t.children().size()) {
        return Fail(Sprintf("arrow: struct array has %d children, type has %d", d.children.size(),
                            t.children().size()));
      }
      for (size_t i = 0; i < d.children.size(); ++i) {
        const auto& c = d.children[i];
        if (c == nullptr || c->type == nullptr || !TypeEquals(*c->type, *t.children()[i]->type)) {
          return Fail(Sprintf("arrow: struct member %d does not have its declared type", i));
        }
        // Slot i of the struct is slot i of each member. Longer members are accepted, as their
        // extra slots are just not reached.
        if (c->length < d.length) {
          return Fail(Sprintf("arrow: struct member %d has %d slots, struct has %d", i, c->length,
                              d.length));
        }
        if (auto st = ValidateArrayData(*c); !st) return st;
      }
      return Ok();
    }
    case TypeId::kDictionary: {
      // DictionaryArray reads its indices as int32 and its dictionary as a StringArray, so other
      // combinations cannot be represented.
      if (t.index_type()->id() != TypeId::kInt32 || t.value_type()->id() != TypeId::kUtf8) {
        return Fail("arrow: only int32-indexed utf8 dictionaries are supported");
      }
      if (d.buffers.size() < 2 || d.buffers[1] == nullptr || d.buffers[1]->size() < d.length * 4) {
        return Fail("arrow: dictionary indices buffer is too short");
      }
      if (reinterpret_cast<uintptr_t>(d.buffers[1]->data()) % 4 != 0) {
        return Fail("arrow: dictionary indices buffer is not aligned");
      }
      if (d.dictionary == nullptr || d.dictionary->type == nullptr ||
          d.dictionary->type->id() != TypeId::kUtf8) {
        return Fail("arrow: dictionary array has no utf8 dictionary");
      }
      if (auto st = ValidateArrayData(*d.dictionary); !st) return st;
      const int32_t* idx = d.buffers[1]->data_as<int32_t>();
      const uint8_t* valid = d.null_count > 0 ? d.buffers[0]->data() : nullptr;
      int64_t n = d.dictionary->length;
      for (int64_t i = 0; i < d.length; ++i) {
        // The index stored under a null slot has no meaning and may hold any value, so it is not
        // checked.
        if (valid != nullptr && !GetBit(valid, i)) continue;
        if (idx[i] < 0 || idx[i] >= n) {
          return Fail(Sprintf("arrow: dictionary index %d at slot %d outside a dictionary of %d",
                              idx[i], i, n));
        }
      }
      return Ok();
    }
  }
  return Fail("arrow: unknown type");
}

// Wraps the child once, so values() returns the same object on each call. Relies on children[0]
// being present.
ListArray::ListArray(std::shared_ptr<ArrayData> data) : Array(std::move(data)) {
  values_ = MakeArray(data_->children[0]);
}

StructArray::StructArray(std::shared_ptr<ArrayData> data) : Array(std::move(data)) {
  for (const auto& c : data_->children) fields_.push_back(MakeArray(c));
}

DictionaryArray::DictionaryArray(std::shared_ptr<ArrayData> data) : Array(std::move(data)) {
  // Builds a StringArray without looking at the type, which is why validation insists on a utf8
  // dictionary.
  dictionary_ = std::make_shared<StringArray>(data_->dictionary);
}

Result<std::shared_ptr<DictionaryArray>> DictionaryArray::Make(
    TypePtr type, const std::shared_ptr<Int32Array>& indices,
    const std::shared_ptr<StringArray>& dict) {
  if (type == nullptr || type->id() != TypeId::kDictionary) {
    return Fail("arrow: dictionary array needs a dictionary type");
  }
  if (indices == nullptr || dict == nullptr)
    return Fail("arrow: dictionary array needs indices and values");
  // Copies the ArrayData struct but shares its buffers, so setting the type and dictionary leaves
  // the caller's index array as it was.
  auto data = std::make_shared<ArrayData>(*indices->data());
  data->type = std::move(type);
  data->dictionary = dict->data();
  // Must come before the constructor, which wraps the dictionary unchecked.
  if (auto st = ValidateArrayData(*data); !st) return Fail(st.error());
  return std::make_shared<DictionaryArray>(std::move(data));
}

// Needs a non-null type. List and struct constructors call back into this function, so a nested
// tree is wrapped to its leaves.
ArrayPtr MakeArray(std::shared_ptr<ArrayData> data) {
  switch (data->type->id()) {
    case TypeId::kInt32:
      return std::make_shared<Int32Array>(std::move(data));
    case TypeId::kInt64:
      return std::make_shared<Int64Array>(std::move(data));
    case TypeId::kFloat64:
      return std::make_shared<Float64Array>(std::move(data));
    case TypeId::kTimestamp:
      return std::make_shared<TimestampArray>(std::move(data));
    case TypeId::kBool:
      return std::make_shared<BooleanArray>(std::move(data));
    case TypeId::kUtf8:
      return std::make_shared<StringArray>(std::move(data));
    case TypeId::kList:
      return std::make_shared<ListArray>(std::move(data));
    case TypeId::kStruct:
      return std::make_shared<StructArray>(std::move(data));
    case TypeId::kDictionary:
      return std::make_shared<DictionaryArray>(std::move(data));
  }
  return std::make_shared<Array>(std::move(data));
}

Result<std::shared_ptr<RecordBatch>> RecordBatch::Make(SchemaPtr schema, int64_t num_rows,
                                                       std::vector<ArrayPtr> columns) {
  if (schema == nullptr) return Fail("arrow: record batch needs a schema");
  if (num_rows < 0) return Fail(Sprintf("arrow: negative row count %d", num_rows));
  // Equal counts are what makes indexing columns by field number valid in the loop below.
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return Fail(Sprintf("arrow: record batch has %d columns, schema has %d fields", columns.size(),
                        schema->num_fields()));
  }
  for (int i = 0; i < schema->num_fields(); ++i) {
    const auto& c = columns[static_cast<size_t>(i)];
    const Field& f = *schema->field(i);
    if (c == nullptr) return Fail(Sprintf("arrow: column %q is missing", f.name));
    if (!TypeEquals(*c->type(), *f.type)) {
      return Fail(Sprintf("arrow: column %q is %s, schema says %s", f.name, c->type()->ToString(),
                          f.type->ToString()));
    }
    if (c->length() != num_rows) {
      return Fail(
          Sprintf("arrow: column %q has %d rows, batch has %d", f.name, c->length(), num_rows));
    }
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<RecordBatch>(
      new RecordBatch(std::move(schema), num_rows, std::move(columns)));
}

}  // namespace fen::arrow
