// Stream exports (an entity table or the event log to a caller's writer), the dataset
// listing and the on-demand DuckDB database.
#include <filesystem>
#include <system_error>

#include "core/engine/export/arrowexport/arrowexport.h"
#include "core/engine/export/export.h"
#include "core/experiment/experiment.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::experiment {

namespace fs = std::filesystem;

// Fails as a whole when the directory cannot be opened or a file's size cannot be read, so a
// caller does not get a listing with such a file left out. Subdirectories are skipped, not
// descended into.
Result<DatasetInfo> Experiment::ReadDataset() const {
  if (Status() != kReady) return Fail(ErrNotReady());
  std::error_code ec;
  const std::string dir = Dir();
  fs::directory_iterator it(dir.empty() ? fs::path("/nonexistent\x01") : fs::path(dir), ec);
  if (ec) return Fail(Errorf("listing dataset files: %s", ec.message()));
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return Fail(Errorf("listing dataset files: %s", ec.message()));
    entries.push_back(*it);
  }
  // Directory iteration has no defined order, so sorting by name makes repeated listings
  // comparable.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.path().filename().string() < b.path().filename().string();
  });
  DatasetInfo info{experimentID_, scenarioID_, Status(), EntityCountsByMachine(), {}};
  for (const fs::directory_entry& e : entries) {
    // If the entry's type cannot be read, is_directory gives false and the file_size call below
    // reports the error.
    if (e.is_directory(ec)) continue;
    const auto size = fs::file_size(e.path(), ec);
    if (ec) return Fail(Errorf("reading dataset file info: %s", ec.message()));
    info.Files.push_back({e.path().filename().string(), static_cast<int64_t>(size)});
  }
  return info;
}

// Compares modification times only. Equal times count as fresh, so a log written within the same
// clock tick as the database does not trigger a rebuild.
bool Experiment::duckDBExportStale() const {
  std::error_code ec1, ec2;
  const auto db = fs::last_write_time(DuckDBPath(), ec1);
  const auto ev = fs::last_write_time(EventLogPath(), ec2);
  // With either file missing there is nothing to compare. Answering false makes EnsureDuckDBExport
  // keep an existing database when the run has no event log.
  if (ec1 || ec2) return false;
  return ev > db;
}

// The lock is held through both the check and the export, so of two concurrent callers the second
// waits and then sees the database the first one built. Failure reaches the log, not the caller.
void Experiment::EnsureDuckDBExport(bool createIfMissing) {
  if (readOnly_.load()) return;
  std::lock_guard<std::mutex> l(exportMu_);
  std::error_code ec;
  const bool exists = !DuckDBPath().empty() && fs::exists(DuckDBPath(), ec) && !ec;
  // createIfMissing matters only when there is no database. An existing one is rebuilt if stale,
  // whatever the flag says, and otherwise left alone.
  if (exists ? !duckDBExportStale() : !createIfMissing) return;
  if (auto r = Export("duckdb", true); !r) {
    log::Warn("duckdb export: materializing; serving what exists", "scenario", scenarioID_,
              "experiment", experimentID_, "error", r.error().Message());
  }
}

// Collects store row indices by adding each kept position to its block's first row: with r0 = 1024
// and keep = {1, 0, 1} it adds 1024 and 1026. A type without an archetype gives an empty list, not
// an error.
Result<std::vector<int64_t>> Experiment::matchingRows(std::string_view typeName,
                                                      const InstanceFilters& f) const {
  const model::DimensionRegistry* reg = nullptr;
  if (auto it = Config().StateMachineIndex.find(typeName); it != Config().StateMachineIndex.end()) {
    reg = Store().DimensionRegistryOf(it->second).get();
  }
  auto cf = compileFilters(Config(), typeName, f, reg);
  if (!cf) return Fail(cf.error());
  std::vector<int64_t> rows;
  store::ArchetypeEntityStore& s = Store();
  const model::EntityTypeIdx t = s.TypeIndex(typeName);
  if (const store::Archetype* a = s.archetype(t)) {
    cf->scan(*a, s.Count(t), [&](int64_t r0, const uint8_t* keep, int64_t n) {
      for (int64_t i = 0; i < n; ++i) {
        if (keep[i] != 0) rows.push_back(r0 + i);
      }
    });
  }
  return rows;
}

namespace {

// Format names are compared exactly, and "jsonl" is not among them, although StreamEventLog takes
// it.
fen::Status streamEntitySelected(const store::Archetype* a, const model::Config* cfg,
                                 const ExportFormat& format, std::span<const int64_t> rows,
                                 io::Writer* w, bool includeSystem) {
  if (format == "csv") return arrowexport::WriteArchetypeCSVFiltered(a, cfg, nullptr, w, rows, includeSystem);
  if (format == "arrow") {
    return arrowexport::WriteArchetypeArrowFiltered(a, cfg, nullptr, w, rows, includeSystem);
  }
  if (format == "parquet") {
    return arrowexport::WriteArchetypeParquetFiltered(a, cfg, nullptr, w, rows, includeSystem);
  }
  return Fail(Errorf("%w: %q", ErrUnsupportedArtifactFormat(), format));
}

}  // namespace

// Type and filter errors return before a table writer is called. The format is tested last, so a
// bad filter is reported ahead of an unsupported format.
fen::Status Experiment::StreamEntityTable(std::string_view typeName, const ExportFormat& format,
                                          const InstanceFilters& f, io::Writer* w,
                                          bool includeSystem) const {
  if (Status() != kReady) return Fail(ErrNotReady());
  auto it = Config().StateMachineIndex.find(typeName);
  if (it == Config().StateMachineIndex.end()) {
    return Fail(Errorf("%w: unknown entity type %q", ErrEntityNotFound(), typeName));
  }
  const store::Archetype* a = Store().archetype(it->second);
  if (a == nullptr) return Fail(Errorf("stream export: no archetype for entity type %q", typeName));
  // A segmented store may hold retired segments, whose rows it no longer keeps: both forms
  // then write the rows of the undropped segments, in row order.
  if (!f.States.empty() || !f.Predicates.empty() || a->Segmented()) {
    // Empty filters still go through the scan when the store is segmented. With kSegSize + 1000
    // rows and the first segment retired, it yields the last 1000 rows.
    auto rows = matchingRows(typeName, f);
    if (!rows) return Fail(rows.error());
    return streamEntitySelected(a, &Config(), format, *rows, w, includeSystem);
  }
  if (format == "csv") return arrowexport::WriteArchetypeCSV(a, &Config(), nullptr, w, includeSystem);
  if (format == "arrow") {
    return arrowexport::WriteArchetypeArrow(a, &Config(), nullptr, w, includeSystem);
  }
  if (format == "parquet") {
    return arrowexport::WriteArchetypeParquet(a, &Config(), nullptr, w, includeSystem);
  }
  return Fail(Errorf("%w: %q", ErrUnsupportedArtifactFormat(), format));
}

// Works from the log file at EventLogPath(), not from the store, so it gives what has reached that
// file.
fen::Status Experiment::StreamEventLog(const ExportFormat& format, const EventFilters& f,
                                       io::Writer* w) const {
  if (Status() != kReady) return Fail(ErrNotReady());
  exports::EventPredicate pred;
  if (f.filtered()) {
    auto m = compileEventFilters(Config(), f);
    if (!m) return Fail(m.error());
    // The matcher is moved into the lambda because m ends with this block while pred is used by
    // the writers below; a reference capture would dangle.
    pred = [m = std::move(*m)](const exports::EventLogEntry& e) { return m.matches(e); };
  }
  const std::string path = EventLogPath();
  if (format == "csv") return exports::WriteEventLogCSV(path, pred, w);
  if (format == "arrow") return exports::WriteEventLogArrow(path, pred, nullptr, w);
  if (format == "jsonl") return exports::WriteEventLogJSONL(path, pred, w);
  if (format == "parquet") return exports::WriteEventLogParquet(path, pred, nullptr, w);
  return Fail(Errorf("%w: %q", ErrUnsupportedArtifactFormat(), format));
}

}  // namespace fen::experiment
