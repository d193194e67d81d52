// The experiment facade: the one object through which the command line and the dashboard
// handle a simulation. It builds and seeds the engine experiment of a compiled scenario,
// gives it a place on disk, runs it on a thread of its own with a status callers can poll or
// wait for, opens and closes its logs around each run, exports its entity tables, streams
// tables and the event log to a caller's writer, and offers read-only views, filters, event
// queries and the scenario's vocabulary.
//
//   auto exp = experiment::Experiment::New(opts);          // built, seeded, "ready"
//   (void)(*exp)->Run({}, 50);                             // returns at once
//   (void)(*exp)->Wait({});  if (Error e = (*exp)->Err()) ...
//   auto out = (*exp)->Export("parquet", false);
//
// Threads: Run, Wait, Done, Err, Status, RequireReady, RunResult and Progress are safe from
// any thread. One run at a time (a binary semaphore taken in Run, released by the run's
// thread once the status is final); the run's thread holds storeMu for writing while the
// engine runs, and Progress is the only reader that takes it. Export, the counts, the views
// and the stream exports take no lock: they rely on the status test, so a caller must not
// start a run while one of them still reads the store. Lock order: the run semaphore before
// mu, exportMu before mu; storeMu is never held together with mu. Destroying a facade waits
// for its run's thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/engine/compile/view/view.h"
#include "core/engine/model/config.h"
#include "core/engine/runtime/experiment.h"
#include "core/engine/store/store.h"
#include "core/engine/telemetry/eventlog.h"
#include "data/filesystem/filelayout/filelayout.h"
#include "platform/errors/errors.h"
#include "platform/io/io.h"
#include "platform/json/json.h"
#include "platform/timeutil/timeutil.h"

namespace fen::experiment {

// --- sentinels, compared by identity through wrapping ---
const Error& ErrRunInProgress();
const Error& ErrNotReady();
const Error& ErrEntityNotFound();
const Error& ErrBrowseOnly();
const Error& ErrReadOnly();
const Error& ErrCheckpointNotFound();
const Error& ErrInvalidFilter();
const Error& ErrUnsupportedArtifactFormat();
// The DuckDB client's own value.
const Error& ErrDuckDBNotFound();

// The facade's status: "ready", "running" or "error".
using ExperimentStatus = std::string;
inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kError = "error";

// --- vocabulary and small enumerations ---

// "csv", "parquet", "duckdb" for Export; the stream exports also take "arrow" and "jsonl".
using ExportFormat = std::string;
// Exactly "csv", "parquet" or "duckdb"; otherwise
// "invalid export format %q: want csv, parquet, or duckdb".
[[nodiscard]] Result<ExportFormat> ParseExportFormat(std::string_view text);

// A filter operator: 0 equality, 1 "gte", 2 "lte"; other values act as equality.
enum class FilterOp : int { kEq = 0, kGte = 1, kLte = 2 };
// "gte", "lte", or the empty text.
std::string_view String(FilterOp op);

// The outcome of an interactive step as the views report it: 1 fired, 2 stayed.
enum class OutcomeKind : int { kFired = 1, kStayed = 2 };
// "fired", "stayed", or "invalid".
std::string_view String(OutcomeKind k);

// "text" or "json"; the empty text means "text".
using VocabularyFormat = std::string;
std::string_view ContentType(std::string_view format);
std::string_view Ext(std::string_view format);

struct Vocabulary {
  VocabularyFormat Format;
  std::vector<std::string> Phrases;  // sorted by bytes, no duplicates, none empty
  std::string Data;
};
// Every non-empty name of the scenario, sorted, each once.
std::vector<std::string> collectVocabulary(const load::ScenarioModel& m);

// The name lower-cased with every space turned into "-".
std::string SlugifyMachineType(std::string_view name);

// The entity type a name from a web address means: the name, its title-cased forms ("_" or
// "-" read as blanks, then as it is), then the first type whose slug equals it.
std::pair<std::string, bool> ResolveMachineName(const model::Config& cfg, std::string_view name);

// --- instance filters ---

struct FieldPredicate {
  std::string Field;
  FilterOp Op = FilterOp::kEq;
  std::string Value;
};

struct InstanceFilters {
  std::vector<std::string> States;  // empty: any state
  std::vector<FieldPredicate> Predicates;
};

// One compiled field test: one column read and one comparison.
struct fieldMatcher {
  enum class Kind { kInt, kFloat, kDimension, kNever };
  Kind kind = Kind::kNever;
  model::FieldIdx field;
  FilterOp op = FilterOp::kEq;
  int64_t i = 0;
  double d = 0;
  model::DimensionIdx dim;
  bool operator()(const store::ArchetypeView& v) const;
  // Clears keep[i] for each row r0 + i of [r0, r1) the test fails: a loop over the column.
  void sieve(const store::Archetype& a, int64_t r0, int64_t r1, uint8_t* keep) const;
};

// A filter compiled once against the scenario; applying it allocates nothing.
struct compiledFilters {
  bool hasStates = false;
  std::vector<std::string> states;  // the accepted state names
  std::vector<fieldMatcher> fields;
  bool matchesState(std::string_view state) const;
  bool matchesFields(const store::ArchetypeView& v) const;
  // Sets keep[i] to whether row r0 + i of [r0, r1) passes (state and every field test).
  void sieve(const store::Archetype& a, int64_t r0, int64_t r1, uint8_t* keep) const;

  static constexpr int64_t kScanBlock = 4096;  // divides the segment size
  // Walks rows [0, bound) of a in row order, as the store's ForEach does (a dropped segment
  // is skipped whole), one block at a time: block(r0, keep, n) gets the pass flags of rows
  // [r0, r0 + n).
  template <class Block>
  void scan(const store::Archetype& a, int64_t bound, Block&& block) const {
    static_assert(store::kSegSize % kScanBlock == 0);
    uint8_t keep[kScanBlock];
    for (int64_t r0 = 0; r0 < bound; r0 += kScanBlock) {
      if (a.Segmented() && (r0 & store::kSegMask) == 0 && a.RowDropped(r0)) {
        r0 += store::kSegSize - kScanBlock;
        continue;
      }
      const int64_t r1 = std::min(bound, r0 + kScanBlock);
      sieve(a, r0, r1, keep);
      block(r0, static_cast<const uint8_t*>(keep), r1 - r0);
    }
  }
};

[[nodiscard]] Result<compiledFilters> compileFilters(const model::Config& cfg,
                                                     std::string_view typeName,
                                                     const InstanceFilters& f,
                                                     const model::DimensionRegistry* reg);

// A test on a turn number, built from a time bound.
struct turnTest {
  FilterOp op = FilterOp::kEq;
  int64_t bound = 0;
  bool operator()(int64_t turn) const;
};
// Reads "RFC 3339", "YYYY-MM-DD hh:mm:ss" or "YYYY-MM-DD" (the last two at offset zone).
[[nodiscard]] Result<timeutil::Time> parseTimestampBound(std::string_view value, int32_t zone,
                                                         std::string_view label);
[[nodiscard]] Result<turnTest> timestampTurnComparator(const model::TimingConfig* timing,
                                                       FilterOp op, std::string_view value,
                                                       std::string_view label);

// --- event queries ---

struct EventFilters {
  std::string EntityType;
  std::string ActionType;
  std::string EventName;
  FilterOp TimestampOp = FilterOp::kEq;
  std::string TimestampValue;  // empty: no time bound
  bool filtered() const {
    return !EntityType.empty() || !ActionType.empty() || !EventName.empty() ||
           !TimestampValue.empty();
  }
};

struct eventMatcher {
  std::string entityType;
  std::string actionType;
  std::string eventName;
  std::optional<turnTest> turn;
  // Works on the engine's entries and on the exports' decoded lines alike.
  template <class Entry>
  bool matches(const Entry& e) const {
    if (!entityType.empty() && e.EntityType != entityType) return false;
    if (!actionType.empty() && e.ActionType != actionType) return false;
    if (!eventName.empty() && e.EventName != eventName && e.MessageName != eventName) {
      return false;
    }
    return !turn || (*turn)(e.Turn);
  }
};
[[nodiscard]] Result<eventMatcher> compileEventFilters(const model::Config& cfg,
                                                       const EventFilters& f);

struct EventPage {
  std::vector<telemetry::EventLogEntry> Events;
  int64_t Total = 0;
  int64_t From = 0;
  int64_t Limit = 0;
};

// --- views ---

using RowMap = store::ExportMap;

struct EntityTypeCount {
  std::string Name;
  int64_t Count = 0;
};

struct InstancePage {
  std::vector<RowMap> Instances;
  int64_t Total = 0;
  int64_t From = 0;
  int64_t Limit = 0;
};

// The rows of one page of a type's instances, found as ReadInstances finds them (its filter
// and window), without their values.
struct InstanceRows {
  std::string TypeName;
  model::EntityTypeIdx Type;
  std::vector<int64_t> Rows;  // in row order
  int64_t Total = 0;
  int64_t From = 0;
  int64_t Limit = 0;
};

struct EventCondition {
  std::string Field;
  std::string Operator;
  model::Scalar Required;  // the value the condition compares with, as a person reads it
  model::Scalar Actual;
  bool Met = false;
};

struct ActionSummary {
  std::string Type;
  std::string State;  // a transition's target state; empty otherwise
};

struct EntityAction {
  std::string Name;
  std::vector<EventCondition> Conditions;
  bool AllConditionsMet = true;
  std::vector<ActionSummary> Actions;
};

struct EntityActionsResult {
  std::string State;  // the current state; empty when the entity has none
  std::vector<EntityAction> Actions;
};

struct StepOutcome {
  std::string PreviousState;
  std::string EventFired;
  std::string NewState;
  std::optional<RowMap> Fields;
  std::optional<std::vector<RowMap>> Spawned;
  int64_t Turn = 0;
  OutcomeKind Kind = OutcomeKind::kStayed;
};

struct EntityTypesResult {
  int64_t Turn = 0;
  std::vector<EntityTypeCount> Types;
  int64_t Total = 0;
};

// Clamps a page request: a negative start becomes 0, a size of 0 or less 100, above 1000
// 1000. The window's end saturates, so a start near the largest integer gives an empty page.
struct pageWindow {
  int64_t from = 0;
  int64_t limit = 0;
  int64_t end = 0;
  bool contains(int64_t i) const { return i >= from && i < end; }
};
pageWindow clampPage(int64_t from, int64_t limit);

// --- the facade ---

struct ExperimentOptions {
  std::shared_ptr<const model::Config> Config;  // required
  int64_t SeedCount = 0;
  std::string ConfigDir;
  bool NoSeedFiles = false;
  std::string Root;
  std::string ScenarioID;    // a safe path segment
  std::string ExperimentID;  // a safe path segment
  std::string ScenarioName;
  bool Flush = false;
  bool EventLog = false;
  bool DecisionLog = false;
  std::string Clock;  // "tick", "event", or empty for none
  timeutil::Time CreatedAt;
};

struct ExportOutcome {
  ExportFormat Format;
  std::vector<std::string> Paths;
};

// What Persist made: the checkpoint's identifier, the turn it holds and the archive's path.
struct PersistOutcome {
  std::string CheckpointID;
  int64_t Turn = 0;
  std::string Location;
};

struct DatasetFile {
  std::string Name;
  int64_t Size = 0;
};

struct DatasetInfo {
  std::string ExperimentID;
  std::string ScenarioID;
  std::string Status;
  std::map<std::string, int64_t> EntityCounts;
  std::vector<DatasetFile> Files;
};

// A one-shot signal: raised once, never reset.
class DoneSignal {
 public:
  void Fire();
  bool Fired() const;
  // Waits until fired (true) or the stop token is triggered (false).
  bool Wait(std::stop_token stop) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool fired_ = false;
};

class Experiment {
 public:
  // Builds the engine experiment, seeds it (entities stay pending until the first turn) and
  // makes the facade "ready". Creates no directory.
  [[nodiscard]] static Result<std::unique_ptr<Experiment>> New(ExperimentOptions opts);
  ~Experiment();
  Experiment(const Experiment&) = delete;
  Experiment& operator=(const Experiment&) = delete;

  // --- running ---
  // Starts a run of turns turns (or one request) and returns at once; the error reports only
  // a refusal to start. A started run cannot be cancelled.
  [[nodiscard]] fen::Status Run(std::stop_token ctx, int64_t turns,
                                const runtime::Request* req = nullptr);
  // Until the current run ends (no error) or ctx is stopped ("context canceled").
  [[nodiscard]] fen::Status Wait(std::stop_token ctx) const;
  std::shared_ptr<const DoneSignal> Done() const;
  Error Err() const;
  ExperimentStatus Status() const;
  [[nodiscard]] fen::Status RequireReady() const;
  std::pair<int64_t, std::shared_ptr<const model::StepResult>> RunResult() const;
  // Called on the run's thread before the engine starts; taken when a run is accepted.
  void SetRunGate(std::function<void()> gate);

  // --- exporting ---
  // progress receives the DuckDB import lines (null: standard output).
  [[nodiscard]] Result<ExportOutcome> Export(const ExportFormat& format, bool includeSystem,
                                             io::Writer* progress = nullptr);
  std::string DuckDBPath() const;

  // --- counting (no lock; call when no run is active) ---
  int64_t EntityCount() const;
  std::map<std::string, int64_t> EntityCountsByMachine() const;
  std::map<std::string, int64_t> EntityCountsByState() const;
  std::pair<model::EntityHandle, bool> ActiveInstance(std::string_view typeName) const;
  // The turn and the counts, under storeMu shared (waits for a running engine).
  std::pair<int64_t, std::map<std::string, int64_t>> Progress() const;

  // --- marks and engine settings ---
  bool Runnable() const { return runnable_.load(); }
  bool ReadOnly() const { return readOnly_.load(); }
  void MarkBrowseOnly() { runnable_.store(false); }
  void MarkReadOnly() { readOnly_.store(true); }
  bool Flushing() const { return sim_->Flushing(); }
  void ConfigureFlushOutput(std::string dir, std::string prefix);

  // --- logs ---
  [[nodiscard]] fen::Status OpenEventLog(const std::string& dir);
  [[nodiscard]] fen::Status CloseEventLog();
  [[nodiscard]] fen::Status OpenDecisionLog(const std::string& dir);
  [[nodiscard]] fen::Status CloseDecisionLog();
  std::pair<bool, bool> LogsOnDisk() const;

  // --- places on disk, computed on every call (empty: no such place) ---
  filelayout::Dir Dir() const;
  filelayout::Dir ScenarioDir() const;
  filelayout::Dir DocumentsDir() const;
  std::string DocumentIndexPath() const;
  std::string EventLogPath() const;
  // Locks the documents directory; call the returned function exactly once to unlock.
  [[nodiscard]] std::function<void()> LockDocuments();

  // --- accessors ---
  store::ArchetypeEntityStore& Store() const { return *sim_->Store; }
  const model::Config& Config() const { return *sim_->Config; }
  const std::shared_ptr<const model::Config>& ConfigPtr() const { return sim_->Config; }
  runtime::Experiment& Sim() const { return *sim_; }
  [[nodiscard]] Result<std::shared_ptr<const load::ScenarioModel>> Model(load::ModelForm form) const;
  int64_t Turn() const { return sim_->Turn; }
  void SetTurn(int64_t turn) { sim_->SetTurn(turn); }
  timeutil::Time CreatedAt() const { return createdAt_; }
  void SetCreatedAt(timeutil::Time t) { createdAt_ = t; }
  int64_t SeedCount() const { return seedCount_; }
  void SetSeedCount(int64_t n) { seedCount_ = n; }
  const std::string& ExperimentID() const { return experimentID_; }
  const std::string& ScenarioID() const { return scenarioID_; }
  const std::string& ScenarioName() const { return scenarioName_; }
  const std::string& Root() const { return root_; }

  // --- views (gated ones need "ready") ---
  [[nodiscard]] Result<EntityTypesResult> EntityTypes() const;
  std::pair<std::string, bool> ResolveMachine(std::string_view name) const {
    return ResolveMachineName(Config(), name);
  }
  [[nodiscard]] Result<InstancePage> ReadInstances(std::string_view typeName, int64_t from,
                                                   int64_t limit, const InstanceFilters& f,
                                                   bool includeSystem) const;
  // The page ReadInstances would read, its rows only.
  [[nodiscard]] Result<InstanceRows> PageInstances(std::string_view typeName, int64_t from,
                                                   int64_t limit,
                                                   const InstanceFilters& f) const;
  // The page's rows as a JSON array of objects, each the RowMap that ReadInstances gives for
  // it (same keys in the same order, same values), read from the columns without a map.
  void WriteInstances(const InstanceRows& page, bool includeSystem, json::Writer& w) const;
  [[nodiscard]] Result<RowMap> EntityDetail(std::string_view typeName,
                                            std::string_view displayID) const;
  struct ResolvedInstance {
    model::EntityHandle Handle;  // {none, 0} when not found
    std::string TypeName;
    bool Found = false;
  };
  ResolvedInstance ResolveInstance(std::string_view typeName, std::string_view displayID) const;
  [[nodiscard]] Result<EntityActionsResult> EntityActions(std::string_view typeName,
                                                          std::string_view displayID) const;
  // None when the event can fire now or is blocked only by its conditions.
  [[nodiscard]] fen::Status ValidateEvent(model::EntityHandle h, std::string_view event) const;
  StepOutcome DecodeStepResult(model::EntityHandle h, std::string_view previousState,
                               const model::StepResult* r) const;

  // --- event queries ---
  [[nodiscard]] Result<EventPage> ReadEvents(int64_t from, int64_t limit,
                                             const EventFilters& f) const;

  // --- stream exports and dataset access ---
  [[nodiscard]] Result<DatasetInfo> ReadDataset() const;
  void EnsureDuckDBExport(bool createIfMissing);
  bool duckDBExportStale() const;
  [[nodiscard]] fen::Status StreamEntityTable(std::string_view typeName, const ExportFormat& format,
                                              const InstanceFilters& f, io::Writer* w,
                                              bool includeSystem) const;
  [[nodiscard]] Result<std::vector<int64_t>> matchingRows(std::string_view typeName,
                                                          const InstanceFilters& f) const;
  [[nodiscard]] fen::Status StreamEventLog(const ExportFormat& format, const EventFilters& f,
                                           io::Writer* w) const;

  // --- vocabulary ---
  [[nodiscard]] Result<Vocabulary> GetVocabulary(const VocabularyFormat& format) const;

  // --- checkpoints (checkpoint.cpp): on the caller's thread, refused with ErrRunInProgress
  // while a run is active ---
  // Saves the engine experiment as the archive checkpoints/<id>.zip of the experiment
  // directory, published whole (synced, then renamed) or not at all. Reads the scenario text
  // from the experiment directory's "<scenario name>.yaml", which the caller places there.
  [[nodiscard]] Result<PersistOutcome> Persist();
  // Writes the engine's checkpoint files (no archive) into dir, creating it.
  [[nodiscard]] fen::Status CheckpointExperiment(const std::string& dir);
  // Extracts checkpoints/<id>.zip beside itself and replaces the engine experiment with the
  // one restored from it; the facade becomes runnable. On failure the facade is unchanged.
  [[nodiscard]] fen::Status LoadCheckpoint(const std::string& checkpointID);

 private:
  Experiment() = default;
  // The checkpoint restore's hook: replaces the engine experiment, applies the flush-output
  // rule to it and makes the facade runnable again. Only while no run is active.
  void replaceEngine(std::unique_ptr<runtime::Experiment> sim);
  // A flushing engine writes its Parquet files into the experiment directory, unprefixed.
  void applyFlushOutput();
  // What the engine streams a flushing run's Parquet files through.
  static runtime::Outputs engineOutputs();
  [[nodiscard]] fen::Status writeCheckpointZip(const std::string& archivePath);
  [[nodiscard]] Result<std::string> sourceConfigYAML() const;
  [[nodiscard]] fen::Status checkpointExperiment(const std::string& dir);
  [[nodiscard]] fen::Status openLogs();
  void closeLogs();
  void runThread(int64_t turns, std::optional<runtime::Request> req, std::function<void()> gate,
                 std::shared_ptr<DoneSignal> done);
  RowMap rowMap(model::EntityHandle h, std::string_view typeName, bool includeSystem) const;
  void applyTimestampFields(RowMap& m, const model::StateMachine* type) const;
  model::Scalar decodeConditionOperand(const model::StateMachine& type, const model::Condition& c,
                                       const model::Scalar& value) const;
  std::optional<RowMap> entityFieldsOrNil(model::EntityHandle h) const;
  std::pair<model::EntityHandle, bool> findByDisplayID(std::string_view typeName,
                                                       std::string_view displayID) const;

  std::unique_ptr<runtime::Experiment> sim_;
  std::string root_, scenarioID_, experimentID_, scenarioName_;
  std::binary_semaphore runMu_{1};  // taken in Run, released by the run's thread
  mutable std::shared_mutex storeMu_;
  std::mutex docMu_;
  std::mutex exportMu_;
  mutable std::mutex mu_;
  ExperimentStatus status_{kReady};
  std::shared_ptr<DoneSignal> done_;
  Error runErr_;
  int64_t lastTurns_ = 0;
  std::shared_ptr<const model::StepResult> lastResult_;
  std::function<void()> runGate_;
  std::atomic<bool> runnable_{true};
  bool eventLog_ = false, decisionLog_ = false;
  int64_t seedCount_ = 0;
  timeutil::Time createdAt_;
  std::atomic<bool> readOnly_{false};
  std::thread thread_;  // the last run's thread; joined before the next and on destruction
};

}  // namespace fen::experiment
