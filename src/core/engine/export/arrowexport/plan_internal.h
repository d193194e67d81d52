// The column plan and chunk reader behind the entity-table writers (package-internal).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/engine/export/arrowexport/arrowexport.h"

namespace fen::arrowexport::internal {

enum class columnKind : int { kindInt = 0, kindFloat = 1, kindDict = 2, kindRef = 3, kindTimestamp = 4 };
enum class dictSource : int { dictFromInts = 0, dictFromDimensions = 1, dictFromStates = 2 };

struct column {
  columnKind kind = columnKind::kindInt;
  arrow::FieldPtr field;
  model::SlotIdx sliceIndex;
  // The type whose identifiers the column's numbers are ("ID" and reference columns).
  std::string idMachine;
  dictSource source = dictSource::dictFromInts;
  arrow::TypePtr dictType;
  std::shared_ptr<arrow::StringArray> dict;
  std::shared_ptr<const model::TimingConfig> timing;
  model::ReferenceSlotIdx refSlot;
  // Reference columns: the target archetype and its "ID" column, read in place; none (or no
  // target) makes the whole column null.
  const store::Archetype* target = nullptr;
  model::SlotIdx targetIDColumn;
};

struct plan {
  std::vector<arrow::FieldPtr> fields;
  std::vector<column> columns;
  arrow::MemoryPool* mem = nullptr;
  arrow::SchemaPtr schema;
};

// dims: keeps the dimension dictionary between plans of one archetype (may be null).
[[nodiscard]] Result<std::shared_ptr<plan>> buildPlan(const store::Archetype* arch,
                                                      const model::Config* cfg,
                                                      arrow::MemoryPool* mem, bool includeSystem,
                                                      DimensionDictionary* dims = nullptr);

// Which rows a batch covers: [lo, hi), or the listed rows.
struct rowset {
  int64_t lo = 0;
  int64_t hi = 0;
  std::span<const int64_t> idx;  // a gather when not empty
  bool gather = false;
  int64_t len() const { return gather ? static_cast<int64_t>(idx.size()) : hi - lo; }
  int64_t row(int64_t i) const { return gather ? idx[static_cast<size_t>(i)] : lo + i; }
};

// The buffers of a reader's batches, handed out again once no batch holds them, so that a
// long table reuses a few blocks instead of mapping fresh memory per batch; readers made one
// after another may share one cache. One thread at a time.
class bufferCache {
 public:
  // A buffer of size bytes (contents unspecified).
  std::shared_ptr<arrow::Buffer> Get(int64_t size, arrow::MemoryPool* mem);
  // Buffers no batch refers to any more become free for Get.
  void Reclaim();

 private:
  std::vector<std::shared_ptr<arrow::Buffer>> lent_;
  std::vector<std::shared_ptr<arrow::Buffer>> free_;
};

// One batch of the plan over the rows; cache, optional, supplies the buffers.
[[nodiscard]] Result<arrow::RecordBatchPtr> buildChunk(const plan& p, const store::Archetype& arch,
                                                       const rowset& rows,
                                                       bufferCache* cache = nullptr);

// The reader over a plan; owns the plan. sel empty: the range [start, n). cache, optional,
// supplies the batch buffers in place of the reader's own, so that readers made one after
// another (the ranges a flushing run appends) reuse one set of buffers; it must outlive the
// reader and serve one reader at a time.
RecordReaderPtr newChunkReader(const store::Archetype* arch, std::shared_ptr<plan> p, int64_t chunk,
                               int64_t start, int64_t n, std::vector<int64_t> sel, bool selection,
                               bufferCache* cache = nullptr);

// ArchetypeRangeReader with its batch buffers from cache (optional, as for newChunkReader).
[[nodiscard]] Result<RecordReaderPtr> rangeReader(const store::Archetype* arch, int64_t lo,
                                                  int64_t hi, const model::Config* cfg,
                                                  arrow::MemoryPool* mem, int64_t chunk,
                                                  bool includeSystem, DimensionDictionary* dims,
                                                  bufferCache* cache);

// The plan of a reader made here, or null.
const plan* planOf(const RecordReader& r);

// The Unix seconds of a turn, or false for a null cell: a negative turn, or a time whose
// nanosecond offset or millisecond value does not fit in 64 bits.
bool turnSeconds(const model::TimingConfig& t, int64_t turn, int64_t* sec);

}  // namespace fen::arrowexport::internal
