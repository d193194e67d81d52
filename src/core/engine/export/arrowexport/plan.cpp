/*
 * Turns rows of an archetype into Arrow record batches. buildPlan fixes the columns, their
 * dictionaries and the schema once; chunkReader then steps through a row range or a selection, and
 * buildChunk fills one array per planned column for each step. The reader functions at the end
 * check arguments and bounds before they join these parts. Two helpers save work:
 * DimensionDictionary appends only new text to buffers that earlier arrays still view, and
 * bufferCache hands a buffer out again once nobody else holds it. Readers keep a plain pointer to
 * the archetype and to a cache lent to them, so both must outlive the reader.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "core/engine/export/arrowexport/plan_internal.h"
#include "core/engine/model/lookup.h"
#include "platform/arrow/builder.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::arrowexport {

using internal::column;
using internal::columnKind;
using internal::dictSource;
using internal::plan;
using internal::rowset;

// ---------------------------------------------------------------------------------------------
// DimensionDictionary

DimensionDictionary::DimensionDictionary(arrow::MemoryPool* pool)
    : pool_(pool != nullptr ? pool : arrow::DefaultMemoryPool()) {}

namespace {

// A buffer of at least need bytes holding the first used bytes of old (old is left as it
// is, so arrays that view it stay valid).
std::shared_ptr<arrow::Buffer> Regrow(const std::shared_ptr<arrow::Buffer>& old, int64_t used,
                                      int64_t need, arrow::MemoryPool* pool) {
  // The same buffer may come back, so callers must write only past the used bytes.
  if (old != nullptr && old->size() >= need) return old;
  // Doubling keeps repeated small additions cheap: with an old size of 64 and a need of 200, the
  // capacity goes from 128 to 256.
  int64_t cap = std::max<int64_t>(64, old != nullptr ? old->size() * 2 : 0);
  while (cap < need) cap *= 2;
  auto b = arrow::Buffer::Allocate(cap, pool);
  if (used > 0) std::memcpy(b->mutable_data(), old->data(), static_cast<size_t>(used));
  return b;
}

}  // namespace

// Brings the dictionary up to date with the registry and returns an array over all entries so far.
// Only entries past count_ are read, so this relies on a registry that grows at its end and leaves
// older values as they were. Arrays returned earlier stay valid because nothing inside their
// length is rewritten.
Result<std::shared_ptr<arrow::StringArray>> DimensionDictionary::Sync(
    const model::DimensionRegistry* reg) {
  // A different registry gets fresh buffers instead of overwriting the old ones, which earlier
  // arrays may still view. The second test makes the first call set up buffers even for a null
  // registry.
  if (reg != reg_ || offsets_ == nullptr) {
    reg_ = reg;
    count_ = 0;
    bytesUsed_ = 0;
    offsets_ = Regrow(nullptr, 0, 4 * 64, pool_);
    bytes_ = Regrow(nullptr, 0, 64, pool_);
    // Arrow needs one more offset than there are entries, the first being 0. The other offsets are
    // written before an array exposes them.
    std::memset(offsets_->mutable_data(), 0, 4);
  }
  int64_t len = reg != nullptr ? reg->Len() : 0;
  if (len > count_) {
    const auto& values = reg->Values();
    int64_t add = 0;
    for (int64_t i = count_; i < len; ++i) add += static_cast<int64_t>(values[static_cast<size_t>(i)].size());
    // Offsets are 32-bit, so the total text must fit in int32. The test comes before any change,
    // so a failure leaves the dictionary as it was.
    if (bytesUsed_ + add > std::numeric_limits<int32_t>::max()) {
      return Fail("arrowexport: dimension dictionary passes 2 GiB of text");
    }
    // With entries "ab" and "c" the offsets are 0, 2, 3; those three are carried over, and adding
    // "def" then writes 6 as the fourth.
    offsets_ = Regrow(offsets_, 4 * (count_ + 1), 4 * (len + 1), pool_);
    bytes_ = Regrow(bytes_, bytesUsed_, bytesUsed_ + add, pool_);
    auto* off = reinterpret_cast<int32_t*>(offsets_->mutable_data());
    for (int64_t i = count_; i < len; ++i) {
      const std::string& v = values[static_cast<size_t>(i)];
      // An empty value copies nothing but still gets its offset, equal to the one before it, so
      // later indices do not shift.
      if (!v.empty()) {
        std::memcpy(bytes_->mutable_data() + bytesUsed_, v.data(), v.size());
      }
      bytesUsed_ += static_cast<int64_t>(v.size());
      off[i + 1] = static_cast<int32_t>(bytesUsed_);
    }
    count_ = len;
  }
  auto data = std::make_shared<arrow::ArrayData>();
  data->type = arrow::Utf8();
  data->length = count_;
  // The slices end at the current count, which hides spare capacity and whatever later calls
  // append. The missing first buffer means that no entry is null.
  data->buffers = {nullptr, arrow::Buffer::Slice(offsets_, 0, 4 * (count_ + 1)),
                   arrow::Buffer::Slice(bytes_, 0, bytesUsed_)};
  return std::make_shared<arrow::StringArray>(std::move(data));
}

namespace internal {

namespace {

// Int32 indices into unordered UTF-8 text. The static makes all dictionary columns share one type
// object.
arrow::TypePtr DictType() {
  static const arrow::TypePtr t = arrow::Dictionary(arrow::Int32(), arrow::Utf8(), false);
  return t;
}

// An entry's position is the index that rows store, so empty and repeated values are kept in place
// and not merged.
Result<std::shared_ptr<arrow::StringArray>> stringDictionary(const std::vector<std::string>& values,
                                                             arrow::MemoryPool* mem) {
  arrow::StringBuilder b(mem);
  b.Reserve(static_cast<int64_t>(values.size()));
  for (const auto& v : values) {
    if (auto st = b.Append(v); !st) return Fail(st.error());
  }
  return b.Finish();
}

// Sets up a column whose cells are positions in values. The source tells buildColumn where to read
// the position; the field is nullable because a position outside values becomes null.
Status dictColumn(column* c, std::string name, dictSource source, model::SlotIdx slice,
                  const std::vector<std::string>& values, arrow::MemoryPool* mem) {
  c->kind = columnKind::kindDict;
  c->field = arrow::MakeField(std::move(name), DictType(), true);
  c->source = source;
  c->sliceIndex = slice;
  c->dictType = DictType();
  auto d = stringDictionary(values, mem);
  if (!d) return Fail(d.error());
  c->dict = std::move(*d);
  return Ok();
}

}  // namespace

// Lays out columns as the machine's fields, then its references, then current_state. Batches, the
// schema and the CSV writer all follow this order.
Result<std::shared_ptr<plan>> buildPlan(const store::Archetype* arch, const model::Config* cfg,
                                        arrow::MemoryPool* mem, bool includeSystem,
                                        DimensionDictionary* dims) {
  const model::StateMachine& m = arch->Machine();
  auto p = std::make_shared<plan>();
  p->mem = mem;
  p->columns.reserve(m.Fields.size() + m.ReferenceSlots.size() + 1);
  std::shared_ptr<arrow::StringArray> dimDict;  // one per plan: every dimension column shares it
  // Used when the caller passes no dictionary of its own. It may go away with this function
  // because the array it returns shares ownership of the buffers.
  DimensionDictionary local(mem);
  for (size_t i = 0; i < m.Fields.size(); ++i) {
    const model::Field& f = m.Fields[i];
    // FieldMapping runs parallel to Fields, so the index must be that of the full list, counting
    // skipped system fields too.
    const model::FieldSlot& slot = m.FieldMapping[i];
    if (f.IsSystem && !includeSystem) continue;
    column c;
    model::SlotIdx slice = slot.SliceIndex;
    // Comes before the switch, so a timestamp field is exported as a time whatever its value type.
    // Without timing settings it falls through and is exported by its stored type.
    if (f.IsTimestamp && cfg->Timing != nullptr) {
      c.kind = columnKind::kindTimestamp;
      c.field = arrow::MakeField(f.Name, arrow::Timestamp(arrow::TimeUnit::kSecond, "UTC"), true);
      c.sliceIndex = slice;
      c.timing = cfg->Timing;
      p->columns.push_back(std::move(c));
      continue;
    }
    switch (slot.ValueType) {
      case model::ValueTypeEnum::kInt: {
        // The Arrow column holds the bare integer; the machine name is kept only for consumers
        // that print display IDs, such as the CSV writer.
        if (f.Name == "ID") {
          c.kind = columnKind::kindInt;
          c.field = arrow::MakeField(f.Name, arrow::Int64(), false);
          c.sliceIndex = slice;
          c.idMachine = m.Name;
        } else if (!f.TaxonomyName.empty()) {
          auto it = cfg->Taxonomy.find(f.TaxonomyName);
          // An unknown taxonomy does not stop the export: it gets an empty dictionary, in which no
          // value has a place, so all its cells become null.
          static const std::vector<std::string> kNone;
          if (auto st = dictColumn(&c, f.Name, dictSource::dictFromInts, slice,
                                   it != cfg->Taxonomy.end() ? it->second.Values : kNone, mem);
              !st) {
            return Fail(st.error());
          }
        } else if (!f.CatalogName.empty() && f.Func == "random") {
          std::vector<std::string> labels;
          auto it = cfg->Catalogs.find(f.CatalogName);
          if (it != cfg->Catalogs.end() && it->second != nullptr) {
            labels.reserve(it->second->Entries.size());
            for (size_t e = 0; e < it->second->Entries.size(); ++e) {
              // Labels are resolved once per entry and in entry order, so the stored catalog index
              // finds its label directly.
              labels.push_back(model::ResolveCatalogValue(
                  *cfg, f, model::CatalogIdx(static_cast<int64_t>(e))));
            }
          }
          if (auto st = dictColumn(&c, f.Name, dictSource::dictFromInts, slice, labels, mem); !st) {
            return Fail(st.error());
          }
        } else {
          c.kind = columnKind::kindInt;
          c.field = arrow::MakeField(f.Name, arrow::Int64(), false);
          c.sliceIndex = slice;
        }
        break;
      }
      case model::ValueTypeEnum::kFloat:
        c.kind = columnKind::kindFloat;
        c.field = arrow::MakeField(f.Name, arrow::Float64(), false);
        c.sliceIndex = slice;
        break;
      case model::ValueTypeEnum::kDimension: {
        // Synced at the first dimension field only, so a machine without one never touches the
        // registry.
        if (dimDict == nullptr) {
          auto d = (dims != nullptr ? dims : &local)->Sync(arch->DimensionRegistry().get());
          if (!d) return Fail(d.error());
          dimDict = std::move(*d);
        }
        c.kind = columnKind::kindDict;
        c.field = arrow::MakeField(f.Name, DictType(), true);
        c.source = dictSource::dictFromDimensions;
        c.sliceIndex = slice;
        c.dictType = DictType();
        c.dict = dimDict;
        break;
      }
      default:
        return Fail(Sprintf("arrowexport: field %q has unsupported value type %d", f.Name,
                            static_cast<int>(slot.ValueType)));
    }
    p->columns.push_back(std::move(c));
  }
  for (size_t s = 0; s < m.ReferenceSlots.size(); ++s) {
    const model::ReferenceSlot& rs = m.ReferenceSlots[s];
    column c;
    c.kind = columnKind::kindRef;
    // A reference named "customer" becomes the column customer_id. It is nullable because a row
    // may point nowhere or at a dropped row.
    c.field = arrow::MakeField(rs.Name + "_id", arrow::Int64(), true);
    c.refSlot = model::ReferenceSlotIdx(static_cast<int64_t>(s));
    if (const model::StateMachine* t = cfg->StateMachineAt(rs.EntityIdx)) c.idMachine = t->Name;
    c.target = arch->ReferenceTarget(c.refSlot);
    // With no target archetype the column stays in the schema, and buildColumn makes all its cells
    // null.
    c.targetIDColumn = c.target != nullptr ? c.target->IDColumn() : model::SlotIdx();
    p->columns.push_back(std::move(c));
  }
  {
    // Names are placed by their number in StateIndex, since rows store that number, not by their
    // order in States. With Draft at 0 and Open at 1 the dictionary is Draft, Open even if States
    // lists Open first. A number without a name keeps an empty string, so the others do not shift.
    std::vector<std::string> names(m.States.size());
    for (const auto& st : m.States) {
      if (st == nullptr) continue;
      auto it = m.StateIndex.find(st->Name);
      if (it == m.StateIndex.end()) continue;
      const int64_t k = it->second.value();
      if (k < 0 || k >= static_cast<int64_t>(names.size())) continue;
      names[static_cast<size_t>(k)] = st->Name;
    }
    column c;
    if (auto st = dictColumn(&c, "current_state", dictSource::dictFromStates, model::SlotIdx(), names,
                             mem);
        !st) {
      return Fail(st.error());
    }
    p->columns.push_back(std::move(c));
  }
  p->fields.reserve(p->columns.size());
  // Collected after the last column is added, so schema fields and columns match one to one.
  for (const auto& c : p->columns) p->fields.push_back(c.field);
  p->schema = std::make_shared<arrow::Schema>(p->fields);
  return p;
}

// Converts a turn number to Unix seconds as start time plus turn times turn duration. A false
// result leaves *sec unset; the caller turns it into a null.
bool turnSeconds(const model::TimingConfig& t, int64_t turn, int64_t* sec) {
  if (turn < 0) return false;
  std::optional<int64_t> off = timeutil::CheckedMul(turn, t.TurnDuration);
  if (!off) return false;
  // Start + offset, in whole seconds toward the earlier second.
  std::optional<int64_t> r = timeutil::Add(t.StartTime, *off).Unix();
  int64_t ms;
  // The product itself is not used. The test refuses times whose milliseconds would overflow
  // int64, even where the seconds fit.
  if (__builtin_mul_overflow(*r, int64_t{1000}, &ms)) return false;
  *sec = *r;
  return true;
}

namespace {

// Without a cache each request allocates anew; with one, the buffer may hold bytes of an earlier
// batch.
std::shared_ptr<arrow::Buffer> NewBuffer(int64_t size, arrow::MemoryPool* mem, bufferCache* cache) {
  return cache != nullptr ? cache->Get(size, mem) : arrow::Buffer::Allocate(size, mem);
}

// The validity bitmap of one array, made at the first null.
class NullTracker {
 public:
  NullTracker(int64_t n, arrow::MemoryPool* mem, bufferCache* cache)
      : n_(n), mem_(mem), cache_(cache) {}
  // Call at most once per row: nulls_ counts calls, not cleared bits.
  void Null(int64_t i) {
    if (bits_ == nullptr) {
      // Rounds up to whole bytes, so 10 rows take 2. All bits start as 1, meaning valid, and nulls
      // are then cleared one by one.
      bits_ = NewBuffer((n_ + 7) / 8, mem_, cache_);
      std::memset(bits_->mutable_data(), 0xff, static_cast<size_t>(bits_->size()));
    }
    // Arrow numbers bits from the lowest in each byte: row 10 is bit 2 of byte 1.
    bits_->mutable_data()[i >> 3] &= static_cast<uint8_t>(~(1u << (i & 7)));
    ++nulls_;
  }
  // Null when no row was null, which Arrow and the CSV writer both read as "all valid".
  std::shared_ptr<arrow::Buffer> bits() { return bits_; }
  int64_t nulls() const { return nulls_; }

 private:
  int64_t n_;
  arrow::MemoryPool* mem_;
  bufferCache* cache_;
  std::shared_ptr<arrow::Buffer> bits_;
  int64_t nulls_ = 0;
};

// Makes a buffer for n values and points *out at it. The content is undefined, so the caller has
// to write every slot, null rows included; the pointer is good only while the buffer is held.
template <class T>
std::shared_ptr<arrow::Buffer> Values(int64_t n, arrow::MemoryPool* mem, bufferCache* cache,
                                      T** out) {
  auto b = NewBuffer(n * static_cast<int64_t>(sizeof(T)), mem, cache);
  *out = reinterpret_cast<T*>(b->mutable_data());
  return b;
}

// Takes the null count and bitmap as they stand, so call it after the last row has been visited.
arrow::ArrayPtr Fixed(arrow::TypePtr type, int64_t n, std::shared_ptr<arrow::Buffer> values,
                      NullTracker& nt) {
  auto d = std::make_shared<arrow::ArrayData>();
  d->type = std::move(type);
  d->length = n;
  d->null_count = nt.nulls();
  d->buffers = {nt.bits(), std::move(values)};
  return arrow::MakeArray(std::move(d));
}

// Builds one array for the given rows. rows.row(i) maps output position i to an archetype row, so
// the same loops serve a contiguous range and a gathered selection.
Result<arrow::ArrayPtr> buildColumn(const plan& p, const column& c, const store::Archetype& a,
                                    const rowset& rows, bufferCache* cache) {
  const int64_t n = rows.len();
  NullTracker nt(n, p.mem, cache);
  switch (c.kind) {
    case columnKind::kindInt: {
      int64_t* v;
      auto buf = Values<int64_t>(n, p.mem, cache, &v);
      for (int64_t i = 0; i < n; ++i) v[i] = a.liveInt(c.sliceIndex, rows.row(i));
      return Fixed(c.field->type, n, std::move(buf), nt);
    }
    case columnKind::kindFloat: {
      double* v;
      auto buf = Values<double>(n, p.mem, cache, &v);
      for (int64_t i = 0; i < n; ++i) v[i] = a.liveFloat(c.sliceIndex, rows.row(i));
      return Fixed(c.field->type, n, std::move(buf), nt);
    }
    case columnKind::kindDict: {
      int32_t* v;
      auto buf = Values<int32_t>(n, p.mem, cache, &v);
      const int64_t L = c.dict->length();
      for (int64_t i = 0; i < n; ++i) {
        int64_t r = rows.row(i);
        int64_t raw = 0;
        switch (c.source) {
          case dictSource::dictFromInts:
            raw = a.liveInt(c.sliceIndex, r);
            break;
          case dictSource::dictFromDimensions:
            raw = a.liveDimension(c.sliceIndex, r).value();
            break;
          case dictSource::dictFromStates:
            raw = a.liveStateIdx(r);
            break;
        }
        // With three entries, 0 to 2 are kept and -1 or 3 becomes null. Readers can therefore use
        // any valid index without checking it; the 0 stored under a null is only filler.
        if (raw >= 0 && raw < L) {
          v[i] = static_cast<int32_t>(raw);
        } else {
          v[i] = 0;
          nt.Null(i);
        }
      }
      auto d = std::make_shared<arrow::ArrayData>();
      d->type = c.dictType;
      d->length = n;
      d->null_count = nt.nulls();
      d->buffers = {nt.bits(), std::move(buf)};
      // All batches share the plan's dictionary data, which lets a consumer recognise it by
      // address and process it once.
      d->dictionary = c.dict->data();
      return arrow::MakeArray(std::move(d));
    }
    case columnKind::kindRef: {
      int64_t* v;
      auto buf = Values<int64_t>(n, p.mem, cache, &v);
      const store::Archetype* t = c.target;
      const int64_t total = t != nullptr ? t->TotalCount() : 0;
      for (int64_t i = 0; i < n; ++i) {
        model::EntityHandle h = a.liveRef(c.refSlot, rows.row(i));
        // The order matters: the target is tested before it is used, and the row is known to lie
        // within the table before RowDropped looks it up.
        if (t == nullptr || c.targetIDColumn.IsNone() || h.MachineIdx.IsNone() || h.Row < 0 ||
            h.Row >= total || t->RowDropped(h.Row)) {
          v[i] = 0;
          nt.Null(i);
        } else {
          // Exports the target row's ID, not its row number, which means nothing outside the
          // store.
          v[i] = t->liveInt(c.targetIDColumn, h.Row);
        }
      }
      return Fixed(c.field->type, n, std::move(buf), nt);
    }
    case columnKind::kindTimestamp: {
      int64_t* v;
      auto buf = Values<int64_t>(n, p.mem, cache, &v);
      for (int64_t i = 0; i < n; ++i) {
        // Writes straight into the slot on success; on failure the slot is still undefined and
        // must be filled here.
        if (!turnSeconds(*c.timing, a.liveInt(c.sliceIndex, rows.row(i)), &v[i])) {
          v[i] = 0;
          nt.Null(i);
        }
      }
      return Fixed(c.field->type, n, std::move(buf), nt);
    }
  }
  return Fail(Sprintf("arrowexport: unknown column kind %d", static_cast<int>(c.kind)));
}

}  // namespace

void bufferCache::Reclaim() {
  for (size_t i = 0; i < lent_.size();) {
    // A count of one means that only this list still holds the buffer, so no array can see it
    // being reused. The last element moves into the gap, which is why i stays put and that element
    // is tested next.
    if (lent_[i].use_count() == 1) {
      free_.push_back(std::move(lent_[i]));
      lent_[i] = std::move(lent_.back());
      lent_.pop_back();
    } else {
      ++i;
    }
  }
}

std::shared_ptr<arrow::Buffer> bufferCache::Get(int64_t size, arrow::MemoryPool* mem) {
  // The smallest free buffer that fits, so that a small request leaves the large buffers to
  // the requests that need them (batches of different tables may share one cache).
  size_t best = free_.size();
  // With free capacities of 64, 256 and 1024, a request for 200 takes the 256 one.
  for (size_t i = 0; i < free_.size(); ++i) {
    if (free_[i]->capacity() >= size &&
        (best == free_.size() || free_[i]->capacity() < free_[best]->capacity())) {
      best = i;
    }
  }
  if (best < free_.size()) {
    std::shared_ptr<arrow::Buffer> b = std::move(free_[best]);
    free_[best] = std::move(free_.back());
    free_.pop_back();
    b->Resize(size);
    // Keeping a second owner here is what lets Reclaim find the buffer later and see that the
    // borrower has let go.
    lent_.push_back(b);
    return b;
  }
  auto b = arrow::Buffer::Allocate(size, mem);
  lent_.push_back(b);
  return b;
}

// Builds the batch in plan order, or fails as a whole at the first column that fails. Reclaiming
// first makes the buffers of batches already dropped available to this one.
Result<arrow::RecordBatchPtr> buildChunk(const plan& p, const store::Archetype& arch,
                                         const rowset& rows, bufferCache* cache) {
  if (cache != nullptr) cache->Reclaim();
  std::vector<arrow::ArrayPtr> cols;
  cols.reserve(p.columns.size());
  for (const auto& c : p.columns) {
    auto a = buildColumn(p, c, arch, rows, cache);
    if (!a) return Fail(a.error());
    cols.push_back(std::move(*a));
  }
  return arrow::RecordBatch::Make(p.schema, rows.len(), std::move(cols));
}

namespace {

class chunkReader final : public RecordReader {
 public:
  // n is where reading ends, not a row count to add to start: for a range both are archetype rows,
  // for a selection both are positions in sel.
  chunkReader(const store::Archetype* arch, std::shared_ptr<plan> p, int64_t chunk, int64_t start,
              int64_t n, std::vector<int64_t> sel, bool selection, bufferCache* cache)
      : arch_(arch),
        plan_(std::move(p)),
        chunk_(chunk),
        n_(n),
        start_(start),
        sel_(std::move(sel)),
        selection_(selection),
        cache_(cache != nullptr ? cache : &own_) {}

  // The references returned here belong to the reader, and the next call of Next changes the batch
  // behind RecordBatch; copy the pointer to keep a batch longer.
  const arrow::SchemaPtr& Schema() const override { return plan_->schema; }
  const arrow::RecordBatchPtr& RecordBatch() const override { return cur_; }
  const Error& Err() const override { return err_; }

  bool Next() override {
    // Dropping the old batch before building the next lets its buffers be reused. If the caller
    // still holds a copy, they remain lent and new ones are taken.
    cur_.reset();
    // An error is final: later calls return false, and Err keeps the first cause.
    if (err_) return false;
    rowset rows;
    if (start_ < n_) {
      // The last chunk may be short: 10 rows in chunks of 4 come out as 0 to 4, 4 to 8 and 8 to
      // 10, each end excluded.
      int64_t end = std::min(n_, start_ + chunk_);
      if (selection_) {
        // A view into sel_, which the reader owns, so the chosen rows are not copied for each
        // chunk.
        rows.gather = true;
        rows.idx = std::span<const int64_t>(sel_).subspan(static_cast<size_t>(start_),
                                                          static_cast<size_t>(end - start_));
      } else {
        rows.lo = start_;
        rows.hi = end;
      }
      // When there are no rows at all, the first call skips both branches and still builds one
      // empty batch, so the consumer receives the columns. emitted_ ends the reading after that.
      start_ = end;
    } else if (emitted_) {
      return false;
    }
    auto b = buildChunk(*plan_, *arch_, rows, cache_);
    if (!b) {
      err_ = b.error();
      return false;
    }
    cur_ = std::move(*b);
    emitted_ = true;
    return true;
  }

  const plan* get_plan() const { return plan_.get(); }

 private:
  const store::Archetype* arch_;
  std::shared_ptr<plan> plan_;
  int64_t chunk_;
  int64_t n_;
  int64_t start_;
  std::vector<int64_t> sel_;
  bool selection_;
  arrow::RecordBatchPtr cur_;
  Error err_;
  bool emitted_ = false;
  bufferCache own_;
  bufferCache* cache_;
};

}  // namespace

RecordReaderPtr newChunkReader(const store::Archetype* arch, std::shared_ptr<plan> p, int64_t chunk,
                               int64_t start, int64_t n, std::vector<int64_t> sel, bool selection,
                               bufferCache* cache) {
  return std::make_unique<chunkReader>(arch, std::move(p), chunk, start, n, std::move(sel),
                                       selection, cache);
}

// Returns null for a reader of another class. The plan remains the reader's property, so do not
// keep the pointer past the reader's life.
const plan* planOf(const RecordReader& r) {
  const auto* c = dynamic_cast<const chunkReader*>(&r);
  return c != nullptr ? c->get_plan() : nullptr;
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// Readers

namespace {

Status checkArgs(const store::Archetype* arch, const model::Config* cfg) {
  if (arch == nullptr) return Fail("arrowexport: nil archetype");
  if (cfg == nullptr) return Fail("arrowexport: nil config");
  return Ok();
}

}  // namespace

Result<RecordReaderPtr> ArchetypeReader(const store::Archetype* arch, const model::Config* cfg,
                                        arrow::MemoryPool* mem, int64_t chunk, bool includeSystem) {
  // Has to come before ActiveCount is called on arch, although rangeReader repeats the test.
  if (auto st = checkArgs(arch, cfg); !st) return Fail(st.error());
  return ArchetypeRangeReader(arch, 0, arch->ActiveCount(), cfg, mem, chunk, includeSystem);
}

Result<RecordReaderPtr> ArchetypeRangeReader(const store::Archetype* arch, int64_t lo, int64_t hi,
                                             const model::Config* cfg, arrow::MemoryPool* mem,
                                             int64_t chunk, bool includeSystem,
                                             DimensionDictionary* dims) {
  // The null cache makes the reader use its own, so buffers are reused between its batches but not
  // between readers.
  return internal::rangeReader(arch, lo, hi, cfg, mem, chunk, includeSystem, dims, nullptr);
}

Result<RecordReaderPtr> internal::rangeReader(const store::Archetype* arch, int64_t lo, int64_t hi,
                                              const model::Config* cfg, arrow::MemoryPool* mem,
                                              int64_t chunk, bool includeSystem,
                                              DimensionDictionary* dims, bufferCache* cache) {
  if (auto st = checkArgs(arch, cfg); !st) return Fail(st.error());
  // Settled before the plan is built, because the plan stores the pool and each later batch
  // allocates from it.
  if (mem == nullptr) mem = arrow::DefaultMemoryPool();
  if (chunk < 1) chunk = kDefaultChunk;
  // Needs 0 <= lo <= hi <= active rows. lo equal to hi is allowed and yields a single empty batch.
  if (lo < 0 || lo > hi || hi > arch->ActiveCount()) {
    return Fail(Sprintf("arrowexport: invalid range [%d,%d) for archetype with %d active rows", lo,
                        hi, arch->ActiveCount()));
  }
  auto p = internal::buildPlan(arch, cfg, mem, includeSystem, dims);
  if (!p) return Fail(p.error());
  return internal::newChunkReader(arch, std::move(*p), chunk, lo, hi, {}, false, cache);
}

Result<RecordReaderPtr> ArchetypeSelectionReader(const store::Archetype* arch,
                                                 std::span<const int64_t> rows,
                                                 const model::Config* cfg, arrow::MemoryPool* mem,
                                                 int64_t chunk, bool includeSystem) {
  if (auto st = checkArgs(arch, cfg); !st) return Fail(st.error());
  if (mem == nullptr) mem = arrow::DefaultMemoryPool();
  if (chunk < 1) chunk = kDefaultChunk;
  // All rows are checked before any work is done, so a bad number fails the call here instead of
  // partway through reading.
  for (int64_t r : rows) {
    if (r < 0 || r >= arch->ActiveCount() || arch->RowDropped(r)) {
      return Fail(Sprintf("arrowexport: selected row %d is not an active row of a live segment "
                          "(archetype with %d active rows)",
                          r, arch->ActiveCount()));
    }
  }
  auto p = internal::buildPlan(arch, cfg, mem, includeSystem);
  if (!p) return Fail(p.error());
  return internal::newChunkReader(arch, std::move(*p), chunk, 0, static_cast<int64_t>(rows.size()),
                                  std::vector<int64_t>(rows.begin(), rows.end()), true);
}

}  // namespace fen::arrowexport
