/*
 * Converts the columns of one archetype into an Arrow record batch for a checkpoint, and turns
 * such a batch back into plain vectors. Both directions derive the column list from the machine's
 * slot counts through the same schema function, and both walk columns strictly by position, so the
 * order set there is the file layout. Writing rejects segmented archetypes, checks that handles
 * fit 32 bits, then builds one array per column. Reading validates the schema first, then checks
 * each array's class and the list offsets before copying values out. The remaining helpers turn
 * machine names into file names and reject unusable or colliding ones.
 */
#include "core/engine/store/checkpoint/files.h"

#include <limits>
#include <map>

#include "platform/arrow/builder.h"
#include "platform/text/text.h"

namespace fen::store::checkpoint {

using arrow::ArrayData;
using arrow::ArrayPtr;
using arrow::Buffer;
using arrow::MemoryPool;
using model::EntityHandle;

// One static instance is returned on every call, and buildArchetypeRecord wraps it with %w, so the
// specific cause stays attached to the error it reports.
const Error& ErrSegmentedLayout() {
  static const Error e =
      NewError("checkpoint: segmented store layout is not supported by the flat writer");
  return e;
}

namespace {

// Lower-cases the name and then turns spaces into underscores, so "Big Truck" becomes "big_truck".
// Different names can give the same result, which is why checkFileNames looks for duplicates.
std::string ConvertedName(std::string_view name) {
  std::string lower = ToLower(name);
  for (char& c : lower) {
    if (c == ' ') c = '_';
  }
  return lower;
}

// Both ends are inclusive: 2147483647 passes and 2147483648 does not. Negative values down to the
// int32 minimum pass too.
bool Fits32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

// Builds an array over n values that the caller already holds. Buffer::Wrap receives the caller's
// pointer and no pool is involved, so the column memory must stay alive and unchanged for as long
// as the array is in use.
template <class T>
ArrayPtr ViewArray(const arrow::TypePtr& type, const T* data, int64_t n) {
  auto d = std::make_shared<ArrayData>();
  d->type = type;
  d->length = n;
  // Slot 0 is the validity bitmap; leaving it null means the column has no null entries. Slot 1
  // holds the values, with its size given in bytes, so 10 int64 values make 80.
  d->buffers = {nullptr, Buffer::Wrap(data, n * static_cast<int64_t>(sizeof(T)))};
  return arrow::MakeArray(std::move(d));
}

// Prepares a non-null int32 array of n values for the caller to fill through *out. The pointer
// leads into the buffer owned by the returned ArrayData, so it must not be used after that data is
// gone, and all n entries have to be written before the array is read.
std::shared_ptr<ArrayData> OwnedInt32(int64_t n, MemoryPool* pool, int32_t** out) {
  auto d = std::make_shared<ArrayData>();
  d->type = arrow::Int32();
  d->length = n;
  auto buf = Buffer::Allocate(n * 4, pool);
  *out = reinterpret_cast<int32_t*>(buf->mutable_data());
  // Moving the buffer handle does not move its bytes, so the pointer already stored in *out stays
  // good.
  d->buffers = {nullptr, std::move(buf)};
  return d;
}

// The element type of collection columns. Field order matters: visitCollectionColumn takes child 0
// as the machine and child 1 as the row, by index and not by name.
arrow::TypePtr HandleStruct() {
  static const arrow::TypePtr t = arrow::Struct(
      {arrow::MakeField("machine", arrow::Int32(), false), arrow::MakeField("row", arrow::Int32(), false)});
  return t;
}
// Used both in the schema and in the array data built by buildCollectionColumn, so the declared
// type and the actual type of a collection column cannot drift apart.
arrow::TypePtr CollType() {
  static const arrow::TypePtr t = arrow::List(arrow::MakeField("item", HandleStruct(), true));
  return t;
}

// Shared by the decoders for a column whose array is not of the class they cast to. The wanted
// text is spelled as arrayClassName spells it, so the two halves of the message can be compared.
Error WrongClass(std::string_view machine, std::string_view column, const arrow::Array& a,
                 std::string_view want) {
  return Errorf("checkpoint: machine %q column %q is %s, want %s", machine, column,
                arrayClassName(a), want);
}

}  // namespace

std::string machineFileName(std::string_view name) { return ConvertedName(name) + ".arrow"; }
std::string stringsFileName(std::string_view name) { return ConvertedName(name) + ".strings.arrow"; }

// Tests the converted name, because that is what reaches the file system. A slash would lead into
// another directory, and a NUL would cut the path short in C file calls.
Status checkSafeFileName(std::string_view name) {
  const std::string c = ConvertedName(name);
  if (c == "." || c == ".." || c.find('/') != std::string::npos ||
      c.find('\0') != std::string::npos) {
    return Fail(Errorf("checkpoint: machine %q does not give a safe file name", name));
  }
  return Ok();
}

// Accepts a config only if each machine name passes checkSafeFileName and no two give the same
// machine file. "Big Truck" and "big_truck" both map to "big_truck.arrow", so one table would
// overwrite the other.
Status checkFileNames(const model::Config& cfg) {
  // The values are views into the machine names held by cfg, which outlives this map. They are
  // kept so that the error can name the earlier machine as well as the current one.
  std::map<std::string, std::string_view, std::less<>> byFile;
  for (const auto& m : cfg.StateMachines) {
    if (auto st = checkSafeFileName(m->Name); !st) return st;
    std::string file = machineFileName(m->Name);
    // emplace leaves an existing entry alone, so on a clash it->second is still the first machine
    // that claimed the file.
    auto [it, fresh] = byFile.emplace(file, m->Name);
    if (!fresh) {
      return Fail(Errorf("checkpoint: machines %q and %q share the file name %q", it->second,
                         m->Name, file));
    }
  }
  return Ok();
}

// Defines the column order that buildArchetypeRecord and decodeArchetypeRecord both follow by
// position; change all three together. With 2 ints, 1 float, 0 dims, 1 ref and 1 collection the
// columns are int0, int1, float0, state_idx, next_wake, entry_turn, passive, ref0_machine,
// ref0_row, coll0: ten in total.
arrow::SchemaPtr schemaForCounts(int64_t ints, int64_t floats, int64_t dims, int64_t refs,
                                 int64_t colls) {
  std::vector<arrow::FieldPtr> f;
  for (int64_t k = 0; k < ints; ++k) f.push_back(arrow::MakeField(Sprintf("int%d", k), arrow::Int64(), false));
  for (int64_t k = 0; k < floats; ++k) f.push_back(arrow::MakeField(Sprintf("float%d", k), arrow::Float64(), false));
  for (int64_t k = 0; k < dims; ++k) f.push_back(arrow::MakeField(Sprintf("dim%d", k), arrow::Int32(), false));
  f.push_back(arrow::MakeField("state_idx", arrow::Int32(), false));
  f.push_back(arrow::MakeField("next_wake", arrow::Int64(), false));
  f.push_back(arrow::MakeField("entry_turn", arrow::Int64(), false));
  f.push_back(arrow::MakeField("passive", arrow::Bool(), false));
  // A handle is split over two int32 columns, so each reference slot moves the position of later
  // columns by two.
  for (int64_t k = 0; k < refs; ++k) {
    f.push_back(arrow::MakeField(Sprintf("ref%d_machine", k), arrow::Int32(), false));
    f.push_back(arrow::MakeField(Sprintf("ref%d_row", k), arrow::Int32(), false));
  }
  for (int64_t k = 0; k < colls; ++k) f.push_back(arrow::MakeField(Sprintf("coll%d", k), CollType(), false));
  return std::make_shared<arrow::Schema>(std::move(f));
}

// The writer and the reader both get their schema here, so a machine whose slot counts have
// changed since the file was written fails validateRecordSchema instead of being misread.
arrow::SchemaPtr schemaForMachine(const model::StateMachine& m) {
  return schemaForCounts(m.IntCount, m.FloatCount, m.DimensionCount,
                         static_cast<int64_t>(m.ReferenceSlots.size()),
                         static_cast<int64_t>(m.CollectionSlots.size()));
}

arrow::SchemaPtr stringsSchema() {
  static const arrow::SchemaPtr s = std::make_shared<arrow::Schema>(std::vector<arrow::FieldPtr>{
      arrow::MakeField("idx", arrow::Int32(), false), arrow::MakeField("value", arrow::Utf8(), false)});
  return s;
}

// The span may be longer than n, in which case only the first n values go into the array; a
// shorter one is an error. The pool is unnamed because nothing is allocated from it, and the
// memory rule of ViewArray applies to the result.
Result<ArrayPtr> buildInt64Column(MemoryPool*, std::span<const int64_t> v, int64_t n) {
  if (static_cast<int64_t>(v.size()) < n) {
    return Fail(Sprintf("checkpoint: int column has %d rows, need %d", v.size(), n));
  }
  return ViewArray(arrow::Int64(), v.data(), n);
}

Result<ArrayPtr> buildFloat64Column(MemoryPool*, std::span<const double> v, int64_t n) {
  if (static_cast<int64_t>(v.size()) < n) {
    return Fail(Sprintf("checkpoint: float column has %d rows, need %d", v.size(), n));
  }
  return ViewArray(arrow::Float64(), v.data(), n);
}

Result<ArrayPtr> buildInt32Column(MemoryPool*, std::span<const int32_t> v, int64_t n) {
  if (static_cast<int64_t>(v.size()) < n) {
    return Fail(Sprintf("checkpoint: int32 column has %d rows, need %d", v.size(), n));
  }
  return ViewArray(arrow::Int32(), v.data(), n);
}

// Arrow packs booleans as bits while a C++ bool array uses at least a byte per value, so this
// column has to go through a builder and cannot be wrapped like the numeric ones.
Result<ArrayPtr> buildBoolColumn(MemoryPool* pool, std::span<const bool> v, int64_t n) {
  if (static_cast<int64_t>(v.size()) < n) {
    return Fail(Sprintf("checkpoint: bool column has %d rows, need %d", v.size(), n));
  }
  arrow::BooleanBuilder b(pool);
  b.AppendValues(v.first(static_cast<size_t>(n)));
  return b.FinishArray();
}

// The source elements are DimensionIdx objects rather than plain integers, so each value() is
// copied into a buffer taken from the pool.
Result<ArrayPtr> buildDimensionColumn(MemoryPool* pool, std::span<const model::DimensionIdx> v,
                                      int64_t n) {
  if (static_cast<int64_t>(v.size()) < n) {
    return Fail(Sprintf("checkpoint: dimension column has %d rows, need %d", v.size(), n));
  }
  int32_t* out = nullptr;
  auto d = OwnedInt32(n, pool, &out);
  for (int64_t i = 0; i < n; ++i) out[i] = v[static_cast<size_t>(i)].value();
  return arrow::MakeArray(std::move(d));
}

// Splits the handles into a machine array and a row array of equal length, where entry i of both
// describes handle i. The casts to int32 are unchecked, so run checkHandles on the same span
// first, as buildArchetypeRecord does.
Result<std::pair<ArrayPtr, ArrayPtr>> buildRefColumns(MemoryPool* pool,
                                                      std::span<const EntityHandle> v, int64_t n) {
  if (static_cast<int64_t>(v.size()) < n) {
    return Fail(Sprintf("checkpoint: reference column has %d rows, need %d", v.size(), n));
  }
  int32_t *m = nullptr, *r = nullptr;
  auto dm = OwnedInt32(n, pool, &m);
  auto dr = OwnedInt32(n, pool, &r);
  for (int64_t i = 0; i < n; ++i) {
    m[i] = static_cast<int32_t>(v[static_cast<size_t>(i)].MachineIdx.value());
    r[i] = static_cast<int32_t>(v[static_cast<size_t>(i)].Row);
  }
  return std::pair<ArrayPtr, ArrayPtr>{arrow::MakeArray(std::move(dm)), arrow::MakeArray(std::move(dr))};
}

// Flattens the per-row lists into one child struct array plus n + 1 offsets. Rows of two handles,
// a null pointer and one handle give offsets 0, 2, 2, 3 and three child items. A null pointer is
// stored as an empty list and is therefore read back as one. As with references, the handles must
// have passed checkHandles beforehand.
Result<ArrayPtr> buildCollectionColumn(MemoryPool* pool,
                                       std::span<const CollectionColumn::List* const> v, int64_t n) {
  if (static_cast<int64_t>(v.size()) < n) {
    return Fail(Sprintf("checkpoint: collection column has %d rows, need %d", v.size(), n));
  }
  // The first pass only counts, because the child buffers are allocated once at their exact size.
  int64_t items = 0;
  for (int64_t i = 0; i < n; ++i) {
    const auto* l = v[static_cast<size_t>(i)];
    items += l != nullptr ? static_cast<int64_t>(l->size()) : 0;
  }
  // List offsets are int32 and the last one equals the total item count, so the total must fit.
  // This check also keeps the int32 cursor below from overflowing.
  if (items > std::numeric_limits<int32_t>::max()) {
    return Fail(Sprintf("checkpoint: collection column holds %d handles, more than a list column can", items));
  }
  auto offsets = Buffer::Allocate((n + 1) * 4, pool);
  auto* off = reinterpret_cast<int32_t*>(offsets->mutable_data());
  int32_t *m = nullptr, *r = nullptr;
  auto dm = OwnedInt32(items, pool, &m);
  auto dr = OwnedInt32(items, pool, &r);
  int32_t at = 0;
  // The leading zero is needed even without rows: n = 0 still gives one offset.
  off[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (const auto* l = v[static_cast<size_t>(i)]) {
      for (const EntityHandle& h : *l) {
        m[at] = static_cast<int32_t>(h.MachineIdx.value());
        r[at] = static_cast<int32_t>(h.Row);
        ++at;
      }
    }
    // Written for null rows too, where it repeats the previous offset and so marks a length of
    // zero.
    off[i + 1] = at;
  }
  auto st = std::make_shared<ArrayData>();
  st->type = HandleStruct();
  st->length = items;
  // A struct array has only a validity slot of its own; null there means that no struct is null.
  // The values live in the two children, which must be in HandleStruct order.
  st->buffers = {nullptr};
  st->children = {std::move(dm), std::move(dr)};
  auto list = std::make_shared<ArrayData>();
  list->type = CollType();
  list->length = n;
  list->buffers = {nullptr, std::move(offsets)};
  list->children = {std::move(st)};
  return arrow::MakeArray(std::move(list));
}

// Guards the narrowing casts of buildRefColumns and buildCollectionColumn. Without it, a row of
// 4294967297 would be written as 1 and point at another entity. It stops at the first handle that
// does not fit.
Status checkHandles(std::string_view machine, int64_t firstRow, std::span<const EntityHandle> v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (!Fits32(v[i].MachineIdx.value()) || !Fits32(v[i].Row)) {
      return Fail(Sprintf("checkpoint: machine %q row %d: handle (%d,%d) does not fit the checkpoint format",
                          machine, firstRow + static_cast<int64_t>(i), v[i].MachineIdx.value(), v[i].Row));
    }
  }
  return Ok();
}

// Builds the whole batch or returns the first error. The numeric columns follow the memory rule of
// ViewArray, so keep the archetype alive and unmodified until the batch has been used.
Result<arrow::RecordBatchPtr> buildArchetypeRecord(const Archetype* a, MemoryPool* pool) {
  if (a == nullptr) return Fail(NewError("checkpoint: nil archetype"));
  // Checked before any Range call, since the code below expects each column as one span covering
  // all rows.
  if (a->Segmented()) return Fail(Errorf("checkpoint: %w", ErrSegmentedLayout()));
  const model::StateMachine& m = a->Machine();
  auto schema = schemaForMachine(m);
  const int64_t n = a->TotalCount();
  std::vector<ArrayPtr> cols;
  cols.reserve(static_cast<size_t>(schema->num_fields()));
  // Unwraps a build result and appends its array. Columns land in call order, so the calls below
  // must keep the order of schemaForCounts.
  auto add = [&](Result<ArrayPtr> r) -> Status {
    if (!r) return Fail(r.error());
    cols.push_back(std::move(*r));
    return Ok();
  };
  for (int64_t k = 0; k < m.IntCount; ++k) {
    if (auto st = add(buildInt64Column(pool, a->RangeInts(model::SlotIdx(k), 0, n).span(), n)); !st) return Fail(st.error());
  }
  for (int64_t k = 0; k < m.FloatCount; ++k) {
    if (auto st = add(buildFloat64Column(pool, a->RangeFloats(model::SlotIdx(k), 0, n).span(), n)); !st) return Fail(st.error());
  }
  for (int64_t k = 0; k < m.DimensionCount; ++k) {
    if (auto st = add(buildDimensionColumn(pool, a->RangeDimensions(model::SlotIdx(k), 0, n).span(), n)); !st) {
      return Fail(st.error());
    }
  }
  // These four fixed columns sit between the dimensions and the references, in the order
  // state_idx, next_wake, entry_turn, passive.
  if (auto st = add(buildInt32Column(pool, a->RangeStateIdx(0, n).span(), n)); !st) return Fail(st.error());
  if (auto st = add(buildInt64Column(pool, a->RangeNextWake(0, n).span(), n)); !st) return Fail(st.error());
  if (auto st = add(buildInt64Column(pool, a->RangeEntryTurn(0, n).span(), n)); !st) return Fail(st.error());
  if (auto st = add(buildBoolColumn(pool, a->RangePassive(0, n).span(), n)); !st) return Fail(st.error());
  for (size_t k = 0; k < m.ReferenceSlots.size(); ++k) {
    auto refs = a->RangeRefs(model::ReferenceSlotIdx(static_cast<int64_t>(k)), 0, n);
    // Must come before buildRefColumns, which narrows without looking.
    if (auto st = checkHandles(m.Name, 0, refs.span()); !st) return Fail(st.error());
    auto pair = buildRefColumns(pool, refs.span(), n);
    if (!pair) return Fail(pair.error());
    cols.push_back(std::move(pair->first));
    cols.push_back(std::move(pair->second));
  }
  for (size_t k = 0; k < m.CollectionSlots.size(); ++k) {
    auto lists = a->RangeColls(model::CollectionSlotIdx(static_cast<int64_t>(k)), 0, n);
    for (size_t i = 0; i < lists.size(); ++i) {
      // A null list has no handles to check, and buildCollectionColumn treats it as empty.
      if (lists[i] == nullptr) continue;
      if (auto st = checkHandles(m.Name, static_cast<int64_t>(i), *lists[i]); !st) {
        return Fail(st.error());
      }
    }
    if (auto st = add(buildCollectionColumn(pool, lists, n)); !st) return Fail(st.error());
  }
  return arrow::RecordBatch::Make(std::move(schema), n, std::move(cols));
}

// Gives the text used for array types in error messages. A type without a case of its own falls
// through to the generic name after the switch.
std::string arrayClassName(const arrow::Array& a) {
  switch (a.type_id()) {
    case arrow::TypeId::kInt32:
      return "*array.Int32";
    case arrow::TypeId::kInt64:
      return "*array.Int64";
    case arrow::TypeId::kFloat64:
      return "*array.Float64";
    case arrow::TypeId::kBool:
      return "*array.Boolean";
    case arrow::TypeId::kUtf8:
      return "*array.String";
    case arrow::TypeId::kTimestamp:
      return "*array.Timestamp";
    case arrow::TypeId::kList:
      return "*array.List";
    case arrow::TypeId::kStruct:
      return "*array.Struct";
    case arrow::TypeId::kDictionary:
      return "*array.Dictionary";
  }
  return "*array.Array";
}

// Compares count, then name and type column by column, and reports the first difference. After
// success the decoder can read by position without further range checks on the column index.
Status validateRecordSchema(const arrow::Schema& found, const arrow::Schema& wanted,
                            std::string_view machineName) {
  // Has to come first: the loop below indexes both schemas with the same i, which is only in range
  // when the counts match. The message lists the wanted names, since a bare count would not show
  // which column is absent or extra.
  if (found.num_fields() != wanted.num_fields()) {
    std::string names = "[";
    for (int i = 0; i < wanted.num_fields(); ++i) {
      if (i > 0) names += " ";
      names += wanted.field(i)->name;
    }
    names += "]";
    return Fail(Sprintf("checkpoint: machine %q file has %d columns, want %d (%s)", machineName,
                        found.num_fields(), wanted.num_fields(), names));
  }
  for (int i = 0; i < wanted.num_fields(); ++i) {
    const arrow::Field& f = *found.field(i);
    const arrow::Field& w = *wanted.field(i);
    if (f.name != w.name) {
      return Fail(Sprintf("checkpoint: machine %q column %d is %q, want %q", machineName, i,
                          f.name, w.name));
    }
    if (!arrow::TypeEquals(*f.type, *w.type)) {
      return Fail(Sprintf("checkpoint: machine %q column %q is type %s, want %s", machineName,
                          f.name, f.type->ToString(), w.type->ToString()));
    }
  }
  return Ok();
}

// Copies the first n values, so the result does not depend on the batch afterwards. The array must
// hold at least n values; callers pass the row count of the batch it came from.
Result<std::vector<int64_t>> decodeInt64Column(const ArrayPtr& array, int64_t n,
                                               std::string_view machine, std::string_view column) {
  auto* a = dynamic_cast<const arrow::Int64Array*>(array.get());
  if (a == nullptr) return Fail(WrongClass(machine, column, *array, "*array.Int64"));
  auto v = a->values();
  return std::vector<int64_t>(v.begin(), v.begin() + n);
}

// Checks the nested layout from the outside in, then calls row once per list, empty ones included,
// with pointers into the child arrays. Those pointers are borrowed, so a callback must copy what
// it wants to keep. Offsets are checked row by row, so on an error the callback may already have
// run for earlier rows; discard whatever ctx has collected.
Status visitCollectionColumn(const ArrayPtr& array, int64_t n, std::string_view machine,
                             std::string_view column, void* ctx, collectionRowFn row) {
  auto* list = dynamic_cast<const arrow::ListArray*>(array.get());
  if (list == nullptr) return Fail(WrongClass(machine, column, *array, "*array.List"));
  auto* st = dynamic_cast<const arrow::StructArray*>(list->values().get());
  if (st == nullptr) {
    return Fail(Sprintf("checkpoint: machine %q column %q list values are %s, want *array.Struct",
                        machine, column, arrayClassName(*list->values())));
  }
  if (st->num_fields() != 2) {
    return Fail(Sprintf("checkpoint: machine %q column %q child struct has %d fields, want 2",
                        machine, column, st->num_fields()));
  }
  const arrow::Int32Array* mem[2];
  for (int k = 0; k < 2; ++k) {
    mem[k] = dynamic_cast<const arrow::Int32Array*>(st->field(k).get());
    if (mem[k] == nullptr) {
      return Fail(Sprintf("checkpoint: machine %q column %q child field %d is %s, want *array.Int32",
                          machine, column, k, arrayClassName(*st->field(k))));
    }
  }
  // Row r reads offsets r and r + 1, so n rows need n + 1 of them: 3 rows take 4 offsets, or 16
  // bytes. Checking the buffer size first keeps the loop from reading past its end.
  const auto& offBuf = list->data()->buffers[1];
  const int64_t offsets = offBuf ? offBuf->size() / 4 : 0;
  if (offsets < n + 1) {
    return Fail(Sprintf("checkpoint: machine %q column %q has %d list offsets, need %d", machine,
                        column, offsets, n + 1));
  }
  // Machines and rows are read with the same indices, so the shorter child sets the limit.
  const int64_t L = std::min(mem[0]->length(), mem[1]->length());
  const int32_t* machines = mem[0]->values().data();
  const int32_t* rows = mem[1]->values().data();
  for (int64_t r = 0; r < n; ++r) {
    const int64_t start = list->value_offset(r), end = list->value_offset(r + 1);
    // Together these tests give 0 <= start <= end <= L, so the slice lies inside both children.
    // With L = 3, offsets 2 and 4 are refused, while 2 and 2 are a valid empty list.
    if (start < 0 || end < start || end > L) {
      return Fail(Sprintf(
          "checkpoint: machine %q column %q row %d has out-of-range list offsets [%d,%d) (child len %d)",
          machine, column, r, start, end, L));
    }
    row(ctx, r, machines + start, rows + start, end - start);
  }
  return Ok();
}

Result<std::vector<std::vector<EntityHandle>>> decodeCollectionColumn(const ArrayPtr& array,
                                                                      int64_t n,
                                                                      std::string_view machine,
                                                                      std::string_view column) {
  // Sized before the visit because the callback writes to its row by index. The clamp keeps a
  // negative n from turning into a huge size_t.
  std::vector<std::vector<EntityHandle>> out(static_cast<size_t>(std::max<int64_t>(n, 0)));
  // The lambda captures nothing and reaches the output only through ctx, whose cast must match the
  // type of the out vector passed below.
  auto fill = [](void* ctx, int64_t r, const int32_t* machines, const int32_t* rows, int64_t count) {
    auto& row = (*static_cast<std::vector<std::vector<EntityHandle>>*>(ctx))[static_cast<size_t>(r)];
    row.reserve(static_cast<size_t>(count));
    for (int64_t j = 0; j < count; ++j) row.push_back(EntityHandle{model::EntityTypeIdx(machines[j]), rows[j]});
  };
  if (auto st = visitCollectionColumn(array, n, machine, column, &out, fill); !st) return Fail(st.error());
  return out;
}

// Rebuilds the per-slot vectors from a batch. One cursor, col, runs over all columns, so the
// blocks below must stay in schema order and each must advance it exactly once per column. Values
// are copied into c, so the result does not refer to the batch.
Result<archetypeColumns> decodeArchetypeRecord(const arrow::RecordBatch* batch,
                                               const model::StateMachine& m) {
  if (batch == nullptr) return Fail(Sprintf("checkpoint: nil record for machine %q", m.Name));
  auto wanted = schemaForMachine(m);
  if (auto st = validateRecordSchema(*batch->schema(), *wanted, m.Name); !st) return Fail(st.error());
  const int64_t n = batch->num_rows();
  archetypeColumns c;
  int col = 0;
  // Advances col as a side effect and returns a view into the batch, so call it once per column
  // and copy the values before the batch goes away.
  auto int32s = [&](std::string_view name) -> Result<std::span<const int32_t>> {
    const ArrayPtr& a = batch->column(col++);
    auto* x = dynamic_cast<const arrow::Int32Array*>(a.get());
    if (x == nullptr) return Fail(WrongClass(m.Name, name, *a, "*array.Int32"));
    return x->values().first(static_cast<size_t>(n));
  };
  for (int64_t k = 0; k < m.IntCount; ++k) {
    auto v = decodeInt64Column(batch->column(col++), n, m.Name, Sprintf("int%d", k));
    if (!v) return Fail(v.error());
    c.Ints.push_back(std::move(*v));
  }
  for (int64_t k = 0; k < m.FloatCount; ++k) {
    const ArrayPtr& a = batch->column(col++);
    auto* x = dynamic_cast<const arrow::Float64Array*>(a.get());
    if (x == nullptr) return Fail(WrongClass(m.Name, Sprintf("float%d", k), *a, "*array.Float64"));
    auto v = x->values();
    c.Floats.emplace_back(v.begin(), v.begin() + n);
  }
  for (int64_t k = 0; k < m.DimensionCount; ++k) {
    auto v = int32s(Sprintf("dim%d", k));
    if (!v) return Fail(v.error());
    auto& out = c.Dimensions.emplace_back();
    out.reserve(v->size());
    for (int32_t x : *v) out.push_back(model::DimensionIdx(x));
  }
  {
    auto v = int32s("state_idx");
    if (!v) return Fail(v.error());
    c.StateIdx.assign(v->begin(), v->end());
  }
  // The names must stay in schema order, because col picks the column and the name only selects
  // the target vector and labels errors.
  for (const char* name : {"next_wake", "entry_turn"}) {
    auto v = decodeInt64Column(batch->column(col++), n, m.Name, name);
    if (!v) return Fail(v.error());
    (std::string_view(name) == "next_wake" ? c.NextWake : c.EntryTurn) = std::move(*v);
  }
  {
    const ArrayPtr& a = batch->column(col++);
    auto* x = dynamic_cast<const arrow::BooleanArray*>(a.get());
    if (x == nullptr) return Fail(WrongClass(m.Name, "passive", *a, "*array.Boolean"));
    c.Passive.resize(static_cast<size_t>(n));
    // Arrow's packed bits are expanded to one 0 or 1 per row.
    for (int64_t i = 0; i < n; ++i) c.Passive[static_cast<size_t>(i)] = x->Value(i) ? 1 : 0;
  }
  for (size_t k = 0; k < m.ReferenceSlots.size(); ++k) {
    // The machine column precedes the row column in the schema, so these two calls cannot be
    // swapped. Entry i of both is joined back into one handle, undoing buildRefColumns.
    auto mv = int32s(Sprintf("ref%d_machine", k));
    if (!mv) return Fail(mv.error());
    auto rv = int32s(Sprintf("ref%d_row", k));
    if (!rv) return Fail(rv.error());
    auto& out = c.Refs.emplace_back();
    out.reserve(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
      out.push_back(EntityHandle{model::EntityTypeIdx((*mv)[static_cast<size_t>(i)]), (*rv)[static_cast<size_t>(i)]});
    }
  }
  for (size_t k = 0; k < m.CollectionSlots.size(); ++k) {
    auto v = decodeCollectionColumn(batch->column(col++), n, m.Name, Sprintf("coll%d", k));
    if (!v) return Fail(v.error());
    c.Colls.push_back(std::move(*v));
  }
  return c;
}

}  // namespace fen::store::checkpoint
