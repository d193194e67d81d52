// The held-open Parquet writer set a flushing run streams retired segments through. The
// export package implements it; the engine is handed a factory when it is made and only
// calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/store/store.h"
#include "platform/arrow/array.h"
#include "platform/errors/errors.h"

namespace fen::runtime {

// Per-entity-type Parquet files in one directory, opened on first append, appended by row
// ranges, closed together. Appends for different types may run on different threads at
// once; each type only ever from one.
class ParquetWriters {
 public:
  virtual ~ParquetWriters() = default;
  // Appends rows [lo, hi) of the archetype of type machineIdx.
  [[nodiscard]] virtual Status AppendArchetypeRange(model::EntityTypeIdx machineIdx,
                                                    const store::Archetype& a, int64_t lo,
                                                    int64_t hi) = 0;
  // Finishes every opened file; the paths in entity-type order and the first error. A
  // second close returns no paths.
  [[nodiscard]] virtual Result<std::vector<std::string>> Close() = 0;
};

// NewParquetWriters(config, allocator, outputDir, prefix, includeSystem).
using ParquetWritersFactory = std::function<Result<std::unique_ptr<ParquetWriters>>(
    const std::shared_ptr<const model::Config>& cfg, arrow::MemoryPool* mem,
    const std::string& outputDir, const std::string& prefix, bool includeSystem)>;

// What NewExperiment is given. NewParquetWriters may be empty: a flushing run then fails
// before any turn with "open held-open parquet writers: no parquet writer set".
struct Outputs {
  ParquetWritersFactory NewParquetWriters;
};

}  // namespace fen::runtime
