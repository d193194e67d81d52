/*
 * Adapts the export package's concrete writer set to the runtime's abstract ParquetWriters: the
 * factory builds the concrete set, and a wrapper that owns it forwards each append and the close,
 * adding no state or locking of its own.
 */
#include "core/engine/runtime/parquetwriters.h"

#include <utility>

#include "core/engine/export/arrowexport/arrowexport.h"

namespace fen::runtime {

namespace {

class arrowExportWriters final : public ParquetWriters {
 public:
  explicit arrowExportWriters(std::unique_ptr<arrowexport::ParquetWriters> w) : w_(std::move(w)) {}
  Status AppendArchetypeRange(model::EntityTypeIdx machineIdx, const store::Archetype& a,
                              int64_t lo, int64_t hi) override {
    return w_->AppendArchetypeRange(machineIdx, a, lo, hi);
  }
  Result<std::vector<std::string>> Close() override { return w_->Close(); }

 private:
  std::unique_ptr<arrowexport::ParquetWriters> w_;
};

}  // namespace

ParquetWritersFactory ArrowExportParquetWriters() {
  return [](const std::shared_ptr<const model::Config>& cfg, arrow::MemoryPool* mem,
            const std::string& dir, const std::string& prefix,
            bool includeSystem) -> Result<std::unique_ptr<ParquetWriters>> {
    auto w = arrowexport::ParquetWriters::NewParquetWriters(cfg, mem, dir, prefix, includeSystem);
    // The two Result types carry different values, so the error is rewrapped; returning here also
    // keeps the dereference of w below from running on a failure.
    if (!w) return Fail(w.error());
    return std::unique_ptr<ParquetWriters>(std::make_unique<arrowExportWriters>(std::move(*w)));
  };
}

}  // namespace fen::runtime
