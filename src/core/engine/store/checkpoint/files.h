// The two Arrow files of one entity type in a checkpoint directory: the archetype file (every
// column of the archetype; one record batch when flat, one per live segment when segmented)
// and the strings file (the type's dimension registry). Names, schemas, the column builders
// and the decoders that check a record batch against an entity type.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/archetype.h"
#include "platform/arrow/array.h"
#include "platform/errors/errors.h"

namespace fen::store::checkpoint {

// "checkpoint: segmented store layout is not supported by the flat writer", by identity.
const Error& ErrSegmentedLayout();

// The name lower-cased (Unicode rules), each space replaced by "_", then ".arrow" /
// ".strings.arrow".
std::string machineFileName(std::string_view name);
std::string stringsFileName(std::string_view name);
// The refusal of a type whose converted name is not one safe path element (it holds "/" or a
// NUL byte, or is "." or ".."): "checkpoint: machine %q does not give a safe file name".
[[nodiscard]] Status checkSafeFileName(std::string_view name);
// Refuses two types whose files would replace each other's, and unsafe names, before any
// file is written.
[[nodiscard]] Status checkFileNames(const model::Config& cfg);

// The archetype file's schema for the five counts.
arrow::SchemaPtr schemaForCounts(int64_t ints, int64_t floats, int64_t dims, int64_t refs,
                                 int64_t colls);
arrow::SchemaPtr schemaForMachine(const model::StateMachine& m);
// The strings file's schema: "idx" int32, "value" utf8, both not nullable.
arrow::SchemaPtr stringsSchema();

// Decoded columns of one record batch; every list holds one value per row and shares
// nothing with the batch.
struct archetypeColumns {
  std::vector<std::vector<int64_t>> Ints;
  std::vector<std::vector<double>> Floats;
  std::vector<std::vector<model::DimensionIdx>> Dimensions;
  std::vector<int32_t> StateIdx;
  std::vector<int64_t> NextWake;
  std::vector<int64_t> EntryTurn;
  std::vector<uint8_t> Passive;  // 0 or 1
  std::vector<std::vector<model::EntityHandle>> Refs;
  std::vector<std::vector<std::vector<model::EntityHandle>>> Colls;
};

// Column builders: the first n values of a column (fewer than n is an error naming both
// counts). Fixed-width integer and float columns are viewed, not copied: the values must
// outlive the array.
[[nodiscard]] Result<arrow::ArrayPtr> buildInt64Column(arrow::MemoryPool* pool,
                                                       std::span<const int64_t> v, int64_t n);
[[nodiscard]] Result<arrow::ArrayPtr> buildFloat64Column(arrow::MemoryPool* pool,
                                                         std::span<const double> v, int64_t n);
[[nodiscard]] Result<arrow::ArrayPtr> buildInt32Column(arrow::MemoryPool* pool,
                                                       std::span<const int32_t> v, int64_t n);
[[nodiscard]] Result<arrow::ArrayPtr> buildBoolColumn(arrow::MemoryPool* pool,
                                                      std::span<const bool> v, int64_t n);
[[nodiscard]] Result<arrow::ArrayPtr> buildDimensionColumn(arrow::MemoryPool* pool,
                                                           std::span<const model::DimensionIdx> v,
                                                           int64_t n);
// Two arrays: entity-type indices, rows.
[[nodiscard]] Result<std::pair<arrow::ArrayPtr, arrow::ArrayPtr>> buildRefColumns(
    arrow::MemoryPool* pool, std::span<const model::EntityHandle> v, int64_t n);
[[nodiscard]] Result<arrow::ArrayPtr> buildCollectionColumn(
    arrow::MemoryPool* pool, std::span<const CollectionColumn::List* const> v, int64_t n);

// Refuses a handle that the file's 32-bit columns cannot hold: "checkpoint: machine %q row
// %d: handle (%d,%d) does not fit the checkpoint format". firstRow numbers the span's rows.
[[nodiscard]] Status checkHandles(std::string_view machine, int64_t firstRow,
                                  std::span<const model::EntityHandle> v);

// A flat archetype's rows as one record batch (the batch views the archetype's integer and
// float columns, so it must not outlive a change to them).
[[nodiscard]] Result<arrow::RecordBatchPtr> buildArchetypeRecord(const Archetype* a,
                                                                 arrow::MemoryPool* pool);

[[nodiscard]] Status validateRecordSchema(const arrow::Schema& found, const arrow::Schema& wanted,
                                          std::string_view machineName);
[[nodiscard]] Result<std::vector<int64_t>> decodeInt64Column(const arrow::ArrayPtr& array,
                                                             int64_t n, std::string_view machine,
                                                             std::string_view column);
[[nodiscard]] Result<std::vector<std::vector<model::EntityHandle>>> decodeCollectionColumn(
    const arrow::ArrayPtr& array, int64_t n, std::string_view machine, std::string_view column);
// The checks of decodeCollectionColumn, handing each of the first n rows to
// row(r, machines, rows, count): its count handles as their two member columns.
using collectionRowFn = void (*)(void* ctx, int64_t r, const int32_t* machines,
                                 const int32_t* rows, int64_t count);
[[nodiscard]] Status visitCollectionColumn(const arrow::ArrayPtr& array, int64_t n,
                                           std::string_view machine, std::string_view column,
                                           void* ctx, collectionRowFn row);
[[nodiscard]] Result<archetypeColumns> decodeArchetypeRecord(const arrow::RecordBatch* batch,
                                                             const model::StateMachine& machine);

// The class name of an array in messages ("*array.Int64").
std::string arrayClassName(const arrow::Array& a);

}  // namespace fen::store::checkpoint
