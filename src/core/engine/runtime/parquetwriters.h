// The held-open Parquet writer set of a flushing run, made by the export package's writers:
// pass ArrowExportParquetWriters() as Outputs::NewParquetWriters.
#pragma once

#include "core/engine/runtime/outputs.h"

namespace fen::runtime {

ParquetWritersFactory ArrowExportParquetWriters();

}  // namespace fen::runtime
