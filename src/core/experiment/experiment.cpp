/*
 * Runs a simulation engine on a background thread and answers questions about its state, output
 * files and counts. New builds and seeds the engine; Run then claims a semaphore, opens the logs,
 * marks the status as running and starts the thread. That thread holds the store lock for the
 * whole engine run, closes the logs, publishes the outcome under mu_, frees the semaphore and
 * fires the signal that Wait blocks on. Status, error and result are read under mu_ and stay
 * available during a run, while Progress needs the store lock and waits for the engine to finish.
 */
#include "core/experiment/experiment.h"

#include <filesystem>
#include <system_error>

#include "core/engine/compile/load/scheduling.h"
#include "core/engine/export/arrowexport/arrowexport.h"
#include "core/engine/export/export.h"
#include "core/engine/seed/seed.h"
#include "data/duckdb/duckdb.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::experiment {

namespace {

Error Sentinel(const char* text) { return NewError(text); }

// The engine's Parquet seam, written by the export package's held-open writer set.
class heldParquetWriters final : public runtime::ParquetWriters {
 public:
  explicit heldParquetWriters(std::unique_ptr<arrowexport::ParquetWriters> w) : w_(std::move(w)) {}
  fen::Status AppendArchetypeRange(model::EntityTypeIdx machineIdx, const store::Archetype& a,
                                   int64_t lo, int64_t hi) override {
    return w_->AppendArchetypeRange(machineIdx, a, lo, hi);
  }
  Result<std::vector<std::string>> Close() override { return w_->Close(); }

 private:
  std::unique_ptr<arrowexport::ParquetWriters> w_;
};

runtime::Outputs fileOutputs() {
  runtime::Outputs o;
  // The engine calls this factory when it wants Parquet writers; the wrapper lets it hold them
  // through its own interface, without knowing the export package.
  o.NewParquetWriters = [](const std::shared_ptr<const model::Config>& cfg, arrow::MemoryPool* mem,
                           const std::string& dir, const std::string& prefix,
                           bool includeSystem) -> Result<std::unique_ptr<runtime::ParquetWriters>> {
    auto w = arrowexport::ParquetWriters::NewParquetWriters(cfg, mem, dir, prefix, includeSystem);
    if (!w) return Fail(w.error());
    return std::unique_ptr<runtime::ParquetWriters>(
        std::make_unique<heldParquetWriters>(std::move(*w)));
  };
  return o;
}

// An empty directory gives an empty path instead of a bare file name, which would point into the
// working directory. ReadEvents and LogsOnDisk test for that empty path.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / name).string();
}

}  // namespace

runtime::Outputs Experiment::engineOutputs() { return fileOutputs(); }

// Each sentinel is a function-local static: built on first use, with thread-safe initialisation,
// and the same object on every call, so callers can recognise it with SameAs.
const Error& ErrRunInProgress() {
  static const Error e = Sentinel("a run is already in progress on this experiment");
  return e;
}
const Error& ErrNotReady() {
  static const Error e = Sentinel("experiment is not ready for interactive control");
  return e;
}
const Error& ErrEntityNotFound() {
  static const Error e = Sentinel("entity not found");
  return e;
}
const Error& ErrBrowseOnly() {
  static const Error e = Sentinel(
      "experiment is browse-only (rehydrated from exported data) and cannot be advanced: it has "
      "no runtime state to continue from");
  return e;
}
const Error& ErrReadOnly() {
  static const Error e =
      Sentinel("experiment is read-only: its run stays in memory and is not persisted");
  return e;
}
const Error& ErrCheckpointNotFound() {
  static const Error e = Sentinel("checkpoint not found");
  return e;
}
const Error& ErrInvalidFilter() {
  static const Error e = Sentinel("invalid instance filter");
  return e;
}
const Error& ErrUnsupportedArtifactFormat() {
  static const Error e = Sentinel("unsupported export format for this artifact");
  return e;
}
// Hands on the duckdb package's own sentinel, so an error raised there compares equal to this one.
const Error& ErrDuckDBNotFound() { return duckdb::ErrDuckDBNotFound(); }

// --- the one-shot signal ---

void DoneSignal::Fire() {
  {
    // The flag changes under the mutex so that a waiter cannot test it, miss the notification and
    // then sleep for good.
    std::lock_guard<std::mutex> l(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::Fired() const {
  std::lock_guard<std::mutex> l(mu_);
  return fired_;
}

bool DoneSignal::Wait(std::stop_token stop) const {
  std::unique_lock<std::mutex> l(mu_);
  // Returns the flag's value, so a signal that has already fired gives true even if the stop was
  // requested too.
  return cv_.wait(l, stop, [this] { return fired_; });
}

// --- construction ---

Result<std::unique_ptr<Experiment>> Experiment::New(ExperimentOptions opts) {
  if (opts.Config == nullptr) return Fail("new experiment: config is nil");
  // An identifier that is not one safe path segment would give empty layout paths, and the
  // logs would then land in the working directory.
  if (!filelayout::localSegment(opts.ScenarioID)) {
    return Fail(Errorf("new experiment: scenario ID %q is not a safe path segment",
                       opts.ScenarioID));
  }
  if (!filelayout::localSegment(opts.ExperimentID)) {
    return Fail(Errorf("new experiment: experiment ID %q is not a safe path segment",
                       opts.ExperimentID));
  }
  // The override changes the config before the engine is built from it and the entities are
  // seeded.
  if (!opts.Clock.empty()) {
    if (fen::Status st = load::ApplyClockOverride(opts.Config, opts.Clock); !st) {
      return Fail(Errorf("new experiment: %w", st.error()));
    }
  }
  std::unique_ptr<runtime::Experiment> sim =
      runtime::Experiment::NewExperiment(opts.Config, opts.Flush, fileOutputs());
  if (fen::Status st = seed::SeedAll(*sim->Store, *sim->Config, opts.SeedCount, opts.ConfigDir,
                                     opts.NoSeedFiles);
      !st) {
    return Fail(Errorf("new experiment: seeding: %w", st.error()));
  }
  log::Debug("experiment.New: seeded (entities start pending until a turn activates them)",
             "seedCount", opts.SeedCount, "noSeedFiles", opts.NoSeedFiles);

  std::unique_ptr<Experiment> e(new Experiment());
  e->sim_ = std::move(sim);
  e->root_ = std::move(opts.Root);
  e->scenarioID_ = std::move(opts.ScenarioID);
  e->experimentID_ = std::move(opts.ExperimentID);
  e->scenarioName_ = std::move(opts.ScenarioName);
  e->eventLog_ = opts.EventLog;
  e->decisionLog_ = opts.DecisionLog;
  e->seedCount_ = opts.SeedCount;
  e->createdAt_ = opts.CreatedAt;
  e->done_ = std::make_shared<DoneSignal>();
  // With no run yet, the signal starts out fired, so Wait before the first Run returns at once.
  e->done_->Fire();
  // Comes after the engine, root and identifiers are set, because Dir() is computed from them.
  e->applyFlushOutput();
  return e;
}

// The run's thread uses this object's members, and destroying a joinable std::thread ends the
// process. Destruction therefore blocks until the current run is over; it does not cancel it.
Experiment::~Experiment() {
  if (thread_.joinable()) thread_.join();
}

void Experiment::applyFlushOutput() {
  if (sim_ != nullptr && sim_->Flushing()) sim_->ConfigureFlushOutput(Dir(), "");
}

// Swaps in another engine and makes the experiment runnable. No lock is taken, so the caller must
// make sure that no run or reader is using the old engine. The flag is set last, once the new
// engine is in place.
void Experiment::replaceEngine(std::unique_ptr<runtime::Experiment> sim) {
  sim_ = std::move(sim);
  applyFlushOutput();
  runnable_.store(true);
}

// --- running ---

fen::Status Experiment::Run(std::stop_token ctx, int64_t turns, const runtime::Request* req) {
  if (!runnable_.load()) return Fail(ErrBrowseOnly());
  // The token is looked at only here. Once the thread has started, a stop request does not end the
  // run.
  if (ctx.stop_requested()) return Fail("context canceled");
  // Claimed here and released by the run's thread, which a semaphore allows and a mutex does not.
  // A second caller fails at once instead of queueing.
  if (!runMu_.try_acquire()) return Fail(ErrRunInProgress());
  // The previous run's thread has released the semaphore; let it finish returning.
  if (thread_.joinable()) thread_.join();
  if (!readOnly_.load()) {
    if (fen::Status st = openLogs(); !st) {
      // Every failure after the claim must give the semaphore back, or later runs would be refused
      // as already in progress.
      runMu_.release();
      return Fail(Errorf("run: %w", st.error()));
    }
  }
  std::function<void()> gate;
  // A signal fires once and is never reset, so each run gets its own; holders of an earlier one
  // still see that run as ended.
  std::shared_ptr<DoneSignal> done = std::make_shared<DoneSignal>();
  {
    // Changed in one critical section, so a poller that sees the running status cannot read the
    // previous run's error or result. The turn count is left as it was.
    std::lock_guard<std::mutex> l(mu_);
    status_ = std::string(kRunning);
    done_ = done;
    runErr_ = Error();
    lastResult_.reset();
    // Copied so that the thread can call it without holding mu_; a gate set later applies from the
    // next run.
    gate = runGate_;
  }
  log::Debug("facade.Run → engine Run (async)",
             "numTurns", turns, "request", req != nullptr);
  // The caller's request may be gone before the thread reads it, so the thread gets its own copy.
  std::optional<runtime::Request> request;
  if (req != nullptr) request = *req;
  thread_ = std::thread([this, turns, request = std::move(request), gate = std::move(gate),
                         done = std::move(done)]() mutable {
    runThread(turns, std::move(request), std::move(gate), std::move(done));
  });
  return Ok();
}

void Experiment::runThread(int64_t turns, std::optional<runtime::Request> req,
                           std::function<void()> gate, std::shared_ptr<DoneSignal> done) {
  // The gate is called before the store lock is taken, so a run held here has the status running
  // but still lets Progress through.
  if (gate) gate();
  Result<std::unique_ptr<model::StepResult>> r;
  {
    // Exclusive for the whole engine run, so readers under the shared lock see the store before or
    // after it, not halfway.
    std::unique_lock<std::shared_mutex> l(storeMu_);
    r = sim_->Run(turns, req ? &*req : nullptr);
  }
  // The logs are closed after a failed run too, and before the status changes, so ReadEvents,
  // which requires ready, does not read this run's log while it is still open.
  if (!readOnly_.load()) closeLogs();
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!r) {
      status_ = std::string(kError);
      runErr_ = r.error();
    } else {
      status_ = std::string(kReady);
      // The engine's turn adds up over runs: 5 turns and then 2 leave 7. A failed run keeps the
      // earlier count and leaves the result null.
      lastTurns_ = sim_->Turn;
      lastResult_ = std::shared_ptr<const model::StepResult>(std::move(*r));
    }
  }
  // Released before the signal fires, so a caller woken by Wait can start another run at once. The
  // new Run joins this thread before it replaces it.
  runMu_.release();
  done->Fire();
}

// Opens both logs or neither: if the decision log fails, the event log opened just before is
// closed again.
fen::Status Experiment::openLogs() {
  if (eventLog_) {
    if (fen::Status st = sim_->OpenEventLog(Dir(), "event.log"); !st) {
      return Fail(Errorf("opening event log: %w", st.error()));
    }
  }
  if (decisionLog_) {
    if (fen::Status st = sim_->OpenDecisionLog(Dir(), "decision.log"); !st) {
      if (eventLog_) {
        // A failure to close is only logged, so the caller still gets the open failure that caused
        // it.
        if (fen::Status c = sim_->CloseEventLog(); !c) {
          log::Error("closing event log after decision-log open failure",
                     "error", c.error().Message());
        }
      }
      return Fail(Errorf("opening decision log: %w", st.error()));
    }
  }
  return Ok();
}

// Close failures are logged and do not change the run's outcome.
void Experiment::closeLogs() {
  if (eventLog_) {
    if (fen::Status st = sim_->CloseEventLog(); !st) {
      log::Error("closing event log", "error", st.error().Message());
    }
  }
  if (decisionLog_) {
    if (fen::Status st = sim_->CloseDecisionLog(); !st) {
      log::Error("closing decision log", "error", st.error().Message());
    }
  }
}

// Success means that the run ended, not that it succeeded; Err() tells the two apart. A stop
// request ends only this wait, and the run goes on.
fen::Status Experiment::Wait(std::stop_token ctx) const {
  std::shared_ptr<DoneSignal> done;
  {
    std::lock_guard<std::mutex> l(mu_);
    // The signal is copied out and waited on without mu_, because the run's thread needs mu_ to
    // publish its outcome.
    done = done_;
  }
  if (done->Wait(ctx)) return Ok();
  return Fail("context canceled");
}

// The signal belongs to the latest run at the time of the call; a later Run installs a new one and
// leaves this one fired.
std::shared_ptr<const DoneSignal> Experiment::Done() const {
  std::lock_guard<std::mutex> l(mu_);
  return done_;
}

Error Experiment::Err() const {
  std::lock_guard<std::mutex> l(mu_);
  return runErr_;
}

ExperimentStatus Experiment::Status() const {
  std::lock_guard<std::mutex> l(mu_);
  return status_;
}

fen::Status Experiment::RequireReady() const {
  if (Status() != kReady) return Fail(ErrNotReady());
  return Ok();
}

// Both values are read under one lock, so they come from the same moment. The result is null while
// a run is in progress and after one that failed.
std::pair<int64_t, std::shared_ptr<const model::StepResult>> Experiment::RunResult() const {
  std::lock_guard<std::mutex> l(mu_);
  return {lastTurns_, lastResult_};
}

void Experiment::SetRunGate(std::function<void()> gate) {
  std::lock_guard<std::mutex> l(mu_);
  runGate_ = std::move(gate);
}

// --- exporting ---

Result<ExportOutcome> Experiment::Export(const ExportFormat& format, bool includeSystem,
                                         io::Writer* progress) {
  // Exporting reads the store, so it is refused while a run is going or after one has failed.
  if (fen::Status st = RequireReady(); !st) return Fail(st.error());
  if (readOnly_.load()) return Fail(ErrReadOnly());
  const ExportFormat f = format.empty() ? ExportFormat("csv") : format;
  // A flushing engine has written its Parquet during the run, so every format is refused here,
  // even an unknown one.
  if (sim_->Flushing()) {
    return Fail("export: experiment streams Parquet during the run; there is no separate export step");
  }
  Result<std::vector<std::string>> paths;
  if (f == "csv") {
    // DuckDB output is made in two steps: the Parquet files are written first and then converted
    // together with the event log.
    paths = exports::WriteCSV(sim_->Store.get(), sim_->Config.get(), Dir(), includeSystem);
  } else if (f == "parquet" || f == "duckdb") {
    paths = exports::WriteParquet(sim_->Store.get(), sim_->Config.get(), Dir(), includeSystem);
  } else {
    return Fail(Errorf("export: unsupported format %q: want csv, parquet, or duckdb", f));
  }
  if (!paths) return Fail(Errorf("export: %w", paths.error()));
  if (f != "duckdb") return ExportOutcome{f, std::move(*paths)};
  // A default stop token can never be stopped, so the conversion cannot be cancelled from here.
  if (fen::Status st = exports::ConvertToDuckDB(std::stop_token{}, sim_->Config.get(), *paths,
                                                EventLogPath(), includeSystem, DuckDBPath(), progress);
      !st) {
    return Fail(Errorf("export: %w", st.error()));
  }
  // Only the database is reported; the Parquet files it was built from are not in the outcome.
  return ExportOutcome{"duckdb", {DuckDBPath()}};
}

std::string Experiment::DuckDBPath() const { return join(Dir(), "dataset.duckdb"); }
std::string Experiment::EventLogPath() const { return join(Dir(), "event.log"); }

// --- counting ---

int64_t Experiment::EntityCount() const {
  int64_t n = 0;
  for (const auto& m : Config().StateMachines) n += Store().Count(m->Name);
  return n;
}

std::map<std::string, int64_t> Experiment::EntityCountsByMachine() const {
  std::map<std::string, int64_t> out;
  for (const auto& m : Config().StateMachines) {
    // Machines without entities are left out, so a missing key means zero.
    if (int64_t n = Store().Count(m->Name); n > 0) out[m->Name] = n;
  }
  return out;
}

std::map<std::string, int64_t> Experiment::EntityCountsByState() const {
  std::map<std::string, int64_t> out;
  store::ArchetypeEntityStore& s = Store();
  for (const auto& m : Config().StateMachines) {
    s.ForEach(m->Name, [&](model::EntityHandle h, store::ArchetypeView) {
      // The key is the state name alone: if two machines both have a state "idle", with 3 and 4
      // entities in it, the map holds 7.
      ++out[std::string(s.StateName(h))];
    });
  }
  return out;
}

std::pair<model::EntityHandle, bool> Experiment::ActiveInstance(std::string_view typeName) const {
  std::pair<model::EntityHandle, bool> found{model::EntityHandle{}, false};
  Store().ForEach(typeName, [&](model::EntityHandle h, store::ArchetypeView) {
    // The callback cannot stop the walk, so it keeps the first entity visited and ignores the
    // rest. With no entity the flag stays false and the handle is a default one.
    if (!found.second) found = {h, true};
  });
  return found;
}

std::pair<int64_t, std::map<std::string, int64_t>> Experiment::Progress() const {
  // Waits for a running engine, so during a 5-turn first run the turn is either 0 or 5. Several
  // pollers can share the lock; EntityCountsByMachine takes none itself and can be called under
  // it.
  std::shared_lock<std::shared_mutex> l(storeMu_);
  return {sim_->Turn, EntityCountsByMachine()};
}

// Replaces the default output place, which is Dir() with an empty prefix. A later replaceEngine
// sets that default again on a flushing engine.
void Experiment::ConfigureFlushOutput(std::string dir, std::string prefix) {
  sim_->ConfigureFlushOutput(std::move(dir), std::move(prefix));
}

// --- logs ---

fen::Status Experiment::OpenEventLog(const std::string& dir) {
  // The directory is the caller's choice here, whereas Run opens its logs under Dir(), the only
  // place that ReadEvents and LogsOnDisk look.
  return sim_->OpenEventLog(dir, "event.log");
}
fen::Status Experiment::CloseEventLog() { return sim_->CloseEventLog(); }
fen::Status Experiment::OpenDecisionLog(const std::string& dir) {
  return sim_->OpenDecisionLog(dir, "decision.log");
}
fen::Status Experiment::CloseDecisionLog() { return sim_->CloseDecisionLog(); }

// Gives the event log first, then the decision log. An empty path or a file system error counts as
// absent and does not throw.
std::pair<bool, bool> Experiment::LogsOnDisk() const {
  auto exists = [](const std::string& p) {
    std::error_code ec;
    if (p.empty()) return false;
    (void)std::filesystem::status(p, ec);
    return !ec && std::filesystem::exists(p, ec);
  };
  return {exists(join(Dir(), "event.log")), exists(join(Dir(), "decision.log"))};
}

// --- places ---

filelayout::Dir Experiment::Dir() const {
  return filelayout::ExperimentDir(root_, scenarioID_, experimentID_);
}
filelayout::Dir Experiment::ScenarioDir() const {
  return filelayout::ScenarioDir(root_, scenarioID_);
}
filelayout::Dir Experiment::DocumentsDir() const {
  return filelayout::ExperimentDocumentsDir(root_, scenarioID_, experimentID_);
}
std::string Experiment::DocumentIndexPath() const {
  return filelayout::ExperimentDocumentIndexPath(root_, scenarioID_, experimentID_);
}

// Locks the documents and returns the function that unlocks them. The caller must call it, or the
// lock stays held, and must do so while this experiment still exists.
std::function<void()> Experiment::LockDocuments() {
  docMu_.lock();
  // The flag is shared by all copies of the returned function, so calling it twice, or calling two
  // copies, unlocks just once.
  auto once = std::make_shared<std::once_flag>();
  return [this, once] { std::call_once(*once, [this] { docMu_.unlock(); }); };
}

Result<std::shared_ptr<const load::ScenarioModel>> Experiment::Model(load::ModelForm form) const {
  return load::BuildScenarioModel(sim_->Config, form);
}

}  // namespace fen::experiment
