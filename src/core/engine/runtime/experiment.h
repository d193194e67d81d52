// The engine's experiment: the running form of one compiled scenario. It owns the entity
// store, one partition record per partition of the schedule plan (each with its own clock,
// cascade ring, future-message heap, wake heap under the event clock, worklist and
// counters), the message-identifier counter and the log writers, and runs turns with one
// thread per partition (Run).
//
// Threads: the record has no lock. Run, SetTurn, the log operations and the counters are
// called by one thread at a time, never during a run (the facade serialises runs). During a
// run each partition's thread writes only its own partitionRuntime, the archetypes of its own
// entity types, its queues and its writers; shared are the scenario (read only), the store
// object, the message-identifier counter (atomic), the process-wide random source, the
// logger and the Parquet writer set (each partition appends only its own types).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/model/config.h"
#include "core/engine/runtime/labels.h"
#include "core/engine/runtime/outputs.h"
#include "core/engine/runtime/plan.h"
#include "core/engine/runtime/queues.h"
#include "core/engine/store/store.h"
#include "core/engine/telemetry/decisionlog.h"
#include "core/engine/telemetry/eventlog.h"
#include "platform/errors/errors.h"
#include "platform/random/random.h"

namespace fen::runtime {

class Experiment;

// A request to step one entity now.
struct Request {
  EntityHandle Target;
  std::string Event;        // empty: the state's selector decides
  bool SingleStep = false;  // return right after the target's step, leaving the turn open
};

// The request while a run serves it.
struct partialRequest {
  EntityHandle target;
  std::string event;
  bool singleStep = false;
  model::StepResult result;  // the target's step, copied out of the partition's scratch
  Error targetErr;           // why the target could not be stepped
};

// Reusable buffers of one run of actions; the step fills result and the loop reads it. Each
// partition has one for entity steps and one for handler runs, never shared; every buffer
// grows when too small and is truncated, never freed.
struct StepScratch {
  model::StepResult result;
  std::vector<uint8_t> condMask;  // one flag per event or handler: all its conditions passed
  std::vector<model::ConditionResult> condResults;
  // Names bound by new_entity actions of the current run (a handful: a flat list).
  std::vector<std::pair<std::string_view, EntityHandle>> bindings;
  std::vector<EntityHandle> spawned;  // entities created by the current run
  std::vector<EntityHandle> refHandles;
  store::CreateOpts createOpts;
  std::vector<double> probRow;
  std::vector<double> forcedRow;
  std::vector<EntityHandle> refCandidates;
  std::vector<model::PayloadValue> payload;  // a payload with cells from the sender's fields
  bool selfWakeArmed = false;
  // The pending row an instant spawn of the current action moved (from, to), when it moved
  // one: a handler run on that row carries on at its new row.
  std::optional<std::pair<EntityHandle, EntityHandle>> moved;
  // Log buffers, filled only while the logs are open.
  std::string displayID;
  std::vector<telemetry::EventLogEntry> entries;
  telemetry::DecisionLogEntry decision;
};

// The signature of one delivery, for the cycle backstop of a drain.
struct cascadeSig {
  int64_t machineIdx = 0;
  int64_t row = 0;
  EntityHandle sender;
  int64_t messageIdx = 0;
  int64_t depth = 0;
  friend bool operator==(const cascadeSig&, const cascadeSig&) = default;
};
// Deliveries per signature during one drain. Most drains deliver a handful of messages: the
// first few signatures sit in a short list searched in order; past that, every signature
// moves into an open-addressing table that is cleared by forgetting the slots it used, so a
// drain allocates only when the table must grow.
class sigCounter {
 public:
  void Clear() {
    nsmall_ = 0;
    if (!spilled_) return;
    spilled_ = false;
    for (uint32_t i : used_) slots_[i].count = 0;
    used_.clear();
  }
  // Adds one to the count of sig and returns the new count.
  int64_t Add(const cascadeSig& sig) {
    if (!spilled_) {
      for (size_t k = 0; k < nsmall_; k++) {
        if (small_[k].sig == sig) return ++small_[k].count;
      }
      if (nsmall_ < kSmall) {
        small_[nsmall_++] = Slot{sig, 1};
        return 1;
      }
      spill();
    }
    return addHashed(sig);
  }

 private:
  struct Slot {
    cascadeSig sig;
    int64_t count = 0;  // 0: free
  };
  static constexpr size_t kSmall = 4;
  // Moves the short list into the table.
  void spill() {
    spilled_ = true;
    for (size_t k = 0; k < nsmall_; k++) {
      const int64_t n = small_[k].count;
      (void)addHashed(small_[k].sig);
      slots_[used_.back()].count = n;
    }
    nsmall_ = 0;
  }
  int64_t addHashed(const cascadeSig& sig) {
    if ((used_.size() + 1) * 2 > slots_.size()) grow();
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash(sig) & mask;; i = (i + 1) & mask) {
      Slot& sl = slots_[i];
      if (sl.count == 0) {
        sl.sig = sig;
        used_.push_back(static_cast<uint32_t>(i));
        return sl.count = 1;
      }
      if (sl.sig == sig) return ++sl.count;
    }
  }
  static size_t hash(const cascadeSig& s) {
    uint64_t h = 1469598103934665603ULL;
    for (int64_t v :
         {s.machineIdx, s.row, s.sender.MachineIdx.value(), s.sender.Row, s.messageIdx, s.depth}) {
      h = (h ^ static_cast<uint64_t>(v)) * 1099511628211ULL;
    }
    return static_cast<size_t>(h ^ (h >> 29));
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    used_.clear();
    const size_t mask = slots_.size() - 1;
    for (const Slot& o : old) {
      if (o.count == 0) continue;
      size_t i = hash(o.sig) & mask;
      while (slots_[i].count != 0) i = (i + 1) & mask;
      slots_[i] = o;
      used_.push_back(static_cast<uint32_t>(i));
    }
  }
  std::vector<Slot> slots_;
  std::vector<uint32_t> used_;
  Slot small_[kSmall];
  size_t nsmall_ = 0;
  bool spilled_ = false;  // the signatures are in the table, not the short list
};

// A worklist entry: an entity of a stepped type packed into 8 bytes (the type index in the
// high 24 bits, the row in the low 40), so that the worklist and its shuffle stay small. The
// row's view is looked up when the entry is stepped.
struct entitySnap {
  static constexpr int kRowBits = 40;
  static constexpr uint64_t kRowMask = (uint64_t{1} << kRowBits) - 1;
  uint64_t bits = 0;

  // h must name a row of a type: type index below 2^24, row in [0, 2^40).
  static entitySnap Of(EntityHandle h) {
    return entitySnap{(static_cast<uint64_t>(h.MachineIdx.value()) << kRowBits) |
                      static_cast<uint64_t>(h.Row)};
  }
  static bool Fits(EntityHandle h) {
    return !h.MachineIdx.IsNone() && h.MachineIdx.value() >= 0 &&
           h.MachineIdx.value() < (int64_t{1} << (64 - kRowBits)) && h.Row >= 0 &&
           static_cast<uint64_t>(h.Row) <= kRowMask;
  }
  model::EntityTypeIdx type() const {
    return model::EntityTypeIdx(static_cast<int64_t>(bits >> kRowBits));
  }
  int64_t row() const { return static_cast<int64_t>(bits & kRowMask); }
  EntityHandle handle() const { return EntityHandle{type(), row()}; }
  friend bool operator==(const entitySnap&, const entitySnap&) = default;
};

struct spawnPolicyRef {
  model::EntityTypeIdx machineIdx;
  const model::StateMachine* machine = nullptr;
  const model::SpawnPolicy* policy = nullptr;
};

// One partition of the plan.
struct partitionRuntime {
  int64_t id = 0;
  std::span<const model::EntityTypeIdx>
      machines;  // the plan's list (or the experiment's all-types list)
  std::vector<model::EntityTypeIdx> stepMachines;  // the stepped members of machines, same order
  int64_t turn = 0;
  int64_t prevTurn = 0;
  int64_t gap = 0;
  std::unique_ptr<wakeHeap> wakeQ;  // event clock only
  std::vector<wakeEntry> dueBuf;
  cascadeQueue* cascade = nullptr;
  timeWheel* futureQueue = nullptr;
  // Where this partition's entries go; null when none.
  telemetry::EventLogWriter* eventLog = nullptr;
  telemetry::DecisionLogWriter* decisionLog = nullptr;
  int64_t loops = 0;
  int64_t steps = 0;
  // The message identifiers this partition reserved and has not handed out yet: [msgIDNext,
  // msgIDEnd) (several partitions only; see nextMessageID).
  int64_t msgIDNext = 0;
  int64_t msgIDEnd = 0;
  // CPU time, in nanoseconds, of the threads while they ran this partition's turn loop
  // (each thread's own clock), summed over runs.
  int64_t cpuNanos = 0;
  Error partErr;
  std::vector<entitySnap> snaps;  // the worklist
  std::vector<int64_t> enrolled;  // one mark per stepMachines entry (tick clock)
  // Per stepMachines entry, its archetype's Passivations when the worklist was last
  // compacted (-1: never).
  std::vector<int64_t> compactedAt;
  bool hasHistory = false;
  std::vector<spawnPolicyRef> spawnPolicies;
  bool turnOpen = false;
  int64_t stepped = 0;
  int64_t drops = 0;
  StepScratch stepScratch;
  StepScratch cascadeScratch;
  // The one-entry log buffer of the message, spawn and cascade entries.
  telemetry::EventLogEntry entry;
  // Deliveries per signature during one drain (cleared, storage kept).
  sigCounter sigCounts;
  // Messages whose envelopes were all delivered or dropped, kept for reuse.
  std::vector<std::shared_ptr<model::Message>> messagePool;

  // Owned by the partition during a run (its part files); eventLog and decisionLog point at
  // them then.
  std::unique_ptr<telemetry::EventLogWriter> partEventLog;
  std::unique_ptr<telemetry::DecisionLogWriter> partDecisionLog;
  // The queues of partitions other than 0 (partition 0 uses the experiment's own).
  std::unique_ptr<cascadeQueue> ownCascade;
  std::unique_ptr<timeWheel> ownFuture;
  // Buffers reused every turn: the rows [first, second) an activation made active, one pair
  // per machines entry, and a small batch of activated handles for the timestamp stamping.
  std::vector<std::pair<int64_t, int64_t>> activatedRows;
  std::vector<EntityHandle> activatedBatch;
  telemetry::EventLogEntry createdEntry;
  // Repeatable runs (tests and benchmarks only): the partition's own generator, installed as
  // the thread's source while its loop runs. Absent otherwise.
  std::unique_ptr<random::Rng> rng;
};

class Experiment {
 public:
  // Builds the store from the scenario (segmented exactly when flushing) and assembles the
  // experiment around it.
  static std::unique_ptr<Experiment> NewExperiment(std::shared_ptr<const model::Config> cfg,
                                                   bool flushing, Outputs outputs = {});
  // Builds the record and its partitions around a store (also used by checkpoint restore).
  static std::unique_ptr<Experiment> assembleExperiment(
      std::shared_ptr<const model::Config> cfg, std::unique_ptr<store::ArchetypeEntityStore> store,
      bool flushing, Outputs outputs = {});

  Experiment(const Experiment&) = delete;
  Experiment& operator=(const Experiment&) = delete;
  ~Experiment();

  bool Flushing() const { return flushing; }
  void ConfigureFlushOutput(std::string dir, std::string prefix) {
    flushOutputDir = std::move(dir);
    flushPrefix = std::move(prefix);
  }
  const std::vector<std::string>& FlushPaths() const { return flushPaths; }
  // Every file the flushing runs wrote since the experiment was built or restored, in the
  // order written, each path once: what a checkpoint carries beside the restored history.
  const std::vector<std::string>& FlushHistory() const { return flushHistory; }
  const std::vector<std::string>& CarriedRetiredPaths() const { return carriedRetiredPaths; }
  void SetCarriedRetiredPaths(std::vector<std::string> paths) {
    carriedRetiredPaths = std::move(paths);
  }
  int64_t DropCount() const;
  int64_t StepCount() const;
  int64_t InstanceCount() const;
  // The messages still waiting in the partitions' future heaps, in partition order, each
  // once. Allocates the list.
  std::vector<std::shared_ptr<const model::Message>> RetainedMessages() const;

  // Opens dir/name for appending (the directory is made; numbering resumes after its last
  // entry) as the experiment's event log and partition 0's writer until a run; a run writes
  // part files and joins them into it. On failure only the recorded names change.
  [[nodiscard]] Status OpenEventLog(const std::string& dir, const std::string& name);
  // Closes the writer (none open: no error); partition 0 forgets it too.
  [[nodiscard]] Status CloseEventLog();
  // As OpenEventLog for the decision log; errors "opening decision log: %w".
  [[nodiscard]] Status OpenDecisionLog(const std::string& dir, const std::string& name);
  [[nodiscard]] Status CloseDecisionLog();

  // The entity of the type whose "ID" field holds id; found false and the handle {-1, 0}
  // otherwise.
  store::EntityRef FindInstanceByID(std::string_view typeName, model::EntityID id);

  // Moves every partition to turn, abandoning open turns (their unstepped entities do not
  // step; a held sync snapshot is dropped first), rebases entry turns so derived ages keep
  // their age fields, and under the event clock rebuilds each wake heap from the stepped
  // types' active rows (a finite wake not after turn becomes turn + 1).
  void SetTurn(int64_t turn);

  // The index of the partition holding type t, or -1.
  int64_t partitionOf(model::EntityTypeIdx t) const;

  // Runs turns turns, or serves one request (exactly one turn). With a request: the target's
  // step result, or its typed error; without: no result. Errors of the run itself are
  // wrapped "partition loop: %w" and the like.
  [[nodiscard]] Result<std::unique_ptr<model::StepResult>> Run(int64_t turns,
                                                               const Request* req = nullptr);

  // Creates count pending entities of the type in its initial state, fields sampled (the
  // seed package's count seeding).
  [[nodiscard]] Status SeedInstances(std::string_view typeName, int64_t count);

  // --- the fields, in the record's order ---
  std::shared_ptr<const model::Config> Config;
  std::unique_ptr<store::ArchetypeEntityStore> Store;
  int64_t Turn = 0;
  std::unique_ptr<telemetry::EventLogWriter> EventLog;
  std::unique_ptr<telemetry::DecisionLogWriter> DecisionLog;
  int64_t CascadeLoopsDetected = 0;
  cascadeQueue cascade{64};
  timeWheel futureQueue;
  std::vector<std::unique_ptr<partitionRuntime>> partitions;
  std::string outputDir;
  std::string eventLogFilename;
  std::string decisionLogFilename;
  bool eventLogEnabled = false;
  bool decisionLogEnabled = false;
  std::atomic<int64_t> msgIDCounter{0};
  bool flushing = false;
  std::string flushOutputDir;
  std::string flushPrefix;
  std::vector<std::string> flushPaths;
  std::vector<std::string> flushHistory;  // flushPaths of every flushing run, each path once
  std::vector<std::string> carriedRetiredPaths;
  bool wakeGated = false;
  bool eventClock = false;
  std::unique_ptr<ParquetWriters> writers;

  // --- the turn loop (loop.cpp), used by Run and by checkpoint restore ---
  [[nodiscard]] Status runPartitionLoop(partitionRuntime& p, int64_t turns, int64_t partIdx,
                                        partialRequest* req);
  void enrolNewlyActive(partitionRuntime& p);
  // Clock (clocks.cpp).
  void advanceTurn(partitionRuntime& p);
  void advanceEventClock(partitionRuntime& p);
  // Empties p's wake heap and pushes every active, non-passive, undropped row of its stepped
  // types whose wake is finite; a wake not after p's turn becomes turn + 1 first.
  void rebuildWakeHeap(partitionRuntime& p);

  // --- what the entity step, the cascade and the spawn policies provide ---
  const model::StepResult& Step(partitionRuntime& p, EntityHandle h, store::ArchetypeView acc,
                                bool keep, int64_t eventIdx);
  void logStepResult(partitionRuntime& p, EntityHandle h, const model::StepResult& r);
  void drainCascade(partitionRuntime& p);
  [[nodiscard]] Status runSpawnPolicies(partitionRuntime& p);
  bool armDwell(partitionRuntime& p, store::Archetype& a, int64_t row, const model::State* st);
  void stampCreateTimestamps(partitionRuntime& p, std::span<const EntityHandle> hs, int64_t turn);

  // --- the entity step (step.cpp), actions (actions.cpp), sending (send.cpp), delivery
  // (cascade.cpp) and spawn policies (spawn.cpp) ---
  const model::StepResult& stepEntity(partitionRuntime& p, EntityHandle h, store::ArchetypeView acc,
                                      bool keep, int64_t eventIdx);
  // stepEntity with the decision log open (kLog) or not: the step without one does none of
  // the entry's work.
  template <bool kLog>
  const model::StepResult& stepEntityAs(partitionRuntime& p, EntityHandle h,
                                        store::ArchetypeView acc, bool keep, int64_t eventIdx);
  void logStepResultEntries(partitionRuntime& p, EntityHandle h, const model::StepResult& r);
  // The step of the row's state through its plan (no logs, no forced event, no details
  // kept); kFlat: a's columns are flat and live (Archetype::FlatLive); kResult: the outcome is
  // recorded in the step scratch's result (whose Reset and FromState the caller made).
  template <bool kFlat, bool kResult>
  void stepPlanned(partitionRuntime& p, store::Archetype& a, int64_t row, int64_t age,
                   const statePlan& plan);
  // One worklist entry's step when no seam, log or request is in the way: through its
  // state's plan when it has one, else as stepEntity (a wake not yet due skips it). Nobody
  // reads the outcome of such a step: a planned one on flat live columns does not record it.
  void stepUnlogged(partitionRuntime& p, entitySnap s);
  // The plan of state st of a's type, or null before the plans are built.
  const statePlan* planOf(const store::Archetype& a, const model::State* st) const {
    return planAt(a, static_cast<int32_t>(st->Index.value()));
  }
  // The same by the state's index (-1: none, no plan).
  const statePlan* planAt(const store::Archetype& a, int32_t stateIdx) const {
    const size_t t = static_cast<size_t>(a.Index().value());
    if (t >= planSpans_.size()) return nullptr;
    const planSpan ps = planSpans_[t];
    const auto s = static_cast<size_t>(static_cast<uint32_t>(stateIdx));
    return s < ps.n ? ps.at + s : nullptr;
  }
  // Builds every type's step plans, once (Run, before the partitions' threads start).
  void buildPlans();
  // Every type's plans, type after type, each type's by state index; planSpans_ says where
  // a type's begin and how many it has.
  std::vector<statePlan> plans_;
  struct planSpan {
    const statePlan* at = nullptr;
    size_t n = 0;
  };
  std::vector<planSpan> planSpans_;
  bool plansBuilt_ = false;
  void setWake(partitionRuntime& p, store::ArchetypeView v, int64_t turn);
  bool armDwellState(partitionRuntime& p, store::Archetype& a, int64_t row, const model::State* st);
  // Arms the row's next wake after a step (inline: most runs have nothing to arm).
  void finishStepArming(partitionRuntime& p, store::Archetype& a, int64_t row,
                        const model::State* st, bool armed);
  void armAfterStep(partitionRuntime& p, store::Archetype& a, int64_t row, const model::State* st,
                    bool armed);
  void logDecision(partitionRuntime& p, const telemetry::DecisionLogEntry& e);
  // Runs one action for the acting entity h (archetype a, row row). msg is the message being
  // handled (null in an entity step), depth its envelope's depth (0 in a step). The reported
  // writes go to updates (null: none collected) as action number actionPos. Returns the
  // handle of the entity a new_entity created, {-1, 0} otherwise.
  EntityHandle executeAction(partitionRuntime& p, EntityHandle h, store::Archetype& a, int64_t row,
                             const model::StepAction& act, const model::Message* msg, int64_t depth,
                             StepScratch& sc, std::vector<model::ResolvedUpdate>* updates,
                             int64_t actionPos);
  EntityHandle resolveReference(partitionRuntime& p, EntityHandle h, store::ArchetypeView v,
                                const model::Message* msg, StepScratch& sc,
                                const model::ReferenceSpec& spec);
  void drainCascadeAll(partitionRuntime& p);
  void deliverEnvelope(partitionRuntime& p, EntityHandle recipient, int64_t depth,
                       const model::Message& msg);
  // The handler group of message msg for a recipient in state st of a's type: the state's
  // own group of it before the machine's, each the first of its list.
  const model::MessagesAccepted* handlerGroup(const store::Archetype& a, const model::State& st,
                                              model::MessageIdx msg) const;
  // Builds machineGroups_, once (Run, before the partitions' threads start).
  void buildHandlerGroups();
  // Per type with more handler groups than a scan handles well, its first machine-level
  // group of each message by message index (null: none), up to the highest index its groups
  // name; empty for the other types and before buildHandlerGroups.
  std::vector<std::vector<const model::MessagesAccepted*>> machineGroups_;
  template <bool kLog>
  void deliverEnvelopeAs(partitionRuntime& p, EntityHandle recipient, int64_t depth,
                         const model::Message& msg);
  [[nodiscard]] Status runSpawnPoliciesAll(partitionRuntime& p);
  void stampCreateTimestampsAll(std::span<const EntityHandle> hs, int64_t turn);
  void enqueueMessage(partitionRuntime& p, EntityHandle sender, EntityHandle recipient,
                      model::MessageIdx nameIdx, int64_t depth, int64_t delay,
                      std::span<const model::PayloadValue> payload);
  // A new message identifier, unique in the experiment. A lone partition numbers 1, 2, 3 ...
  // from the shared counter; several take blocks of identifiers from it so that they do not
  // all write one counter (the counter is then the highest identifier reserved).
  int64_t nextMessageID(partitionRuntime& p);
  // Store->Access(h) inline for the message path: the view of h's row when h names a row
  // of a type, the zero view otherwise.
  store::ArchetypeView accessRow(EntityHandle h) const {
    store::Archetype* a = Store->archetype(h.MachineIdx);
    if (a == nullptr || h.Row < 0 || h.Row >= a->TotalCount()) return store::ArchetypeView();
    return store::ArchetypeView(a, h.Row);
  }
  // Asks for the recipient's row while the rest of the step runs, before its delivery.
  void prefetchRecipient(EntityHandle recipient) const {
    if (const store::Archetype* a = Store->archetype(recipient.MachineIdx)) {
      a->PrefetchRecipient(recipient.Row, wakeGated);
    }
  }
  void logMessageSent(partitionRuntime& p, EntityHandle sender, EntityHandle recipient,
                      const model::Message& m, int64_t depth);
  void logMessageDropped(partitionRuntime& p, EntityHandle sender, model::MessageIdx nameIdx,
                         std::string_view reason, int64_t depth);
  void logSpawnDropped(partitionRuntime& p, EntityHandle spawner, std::string_view childType,
                       std::string_view reason);
  void logMessageEvent(partitionRuntime& p, EntityHandle recipient, const model::Message& m,
                       std::string_view actionType, std::string_view reason, int64_t depth);
  void payloadLogMap(const model::Message& m, telemetry::FieldMap& out) const;

 private:
  Experiment() = default;

  void dispatchPartitions(int64_t turns, int64_t reqPart, partialRequest* req);
  void closePartitionLogs();
  [[nodiscard]] Status flushTail();

  // loop.cpp
  void drainCascadeIfDue(partitionRuntime& p, const phaseCtxs& labels);
  void compactWorklist(partitionRuntime& p);
  void activatePending(partitionRuntime& p, const phaseCtxs& labels);
  void assembleStepSet(partitionRuntime& p);
  void pushHistories(partitionRuntime& p);
  Error stepConsumeTarget(partitionRuntime& p, partialRequest& req, const phaseCtxs& labels);
  Error classifyUnsteppable(partitionRuntime& p, EntityHandle target);
  void stepRemaining(partitionRuntime& p, const phaseCtxs& labels);
  void drainAsync(partitionRuntime& p, const phaseCtxs& labels);
  [[nodiscard]] Status closeTurn(partitionRuntime& p, int64_t partIdx, const phaseCtxs& labels);
  [[nodiscard]] Status flushAndFreeSegments(partitionRuntime& p);
  int64_t partitionEntityCount(const partitionRuntime& p) const;

  Outputs outputs_;
  std::vector<model::EntityTypeIdx> allTypes_;  // the one partition of a plan without partitions
};

namespace runtime_internal {

// Stand-ins for what the entity step, the cascade and the spawn policies do, for tests: an
// empty function leaves the built-in behaviour. Set them before any run; not thread-safe.
struct Seams {
  // Fills p.stepScratch.result (steps is already counted).
  std::function<void(Experiment&, partitionRuntime&, EntityHandle, store::ArchetypeView, bool,
                     int64_t)>
      Step;
  std::function<void(Experiment&, partitionRuntime&, EntityHandle, const model::StepResult&)>
      LogStepResult;
  std::function<void(Experiment&, partitionRuntime&)> DrainCascade;
  std::function<Status(Experiment&, partitionRuntime&)> RunSpawnPolicies;
  std::function<bool(Experiment&, partitionRuntime&, store::Archetype&, int64_t,
                     const model::State*)>
      ArmDwell;
  std::function<void(Experiment&, partitionRuntime&, std::span<const EntityHandle>, int64_t)>
      StampCreateTimestamps;
  std::function<Status(const model::StateMachine&, const model::State*, std::string_view)>
      ValidateEvent;
};
// Installs seams (replacing all of them); Seams{} restores the built-in behaviour.
void SetSeams(Seams seams);
// The seams in force (SetSeams's); read on every step, so a plain global.
extern Seams installedSeams;
inline const Seams& CurrentSeams() { return installedSeams; }

// Repeatable runs: gives every partition its own generator seeded from seed and its id,
// installed as the thread's random source (and so the store's fake-data draws) while its
// loop runs, on whichever thread runs it. Same seed, scenario and plan give the same run.
void SetRunSeed(Experiment& e, uint64_t seed);

}  // namespace runtime_internal

inline void Experiment::finishStepArming(partitionRuntime& p, store::Archetype& a, int64_t row,
                                         const model::State* st, bool armed) {
  // Without a wake heap, an event clock or an arming seam there is nothing to arm.
  if (!wakeGated && !eventClock && !runtime_internal::CurrentSeams().ArmDwell) return;
  armAfterStep(p, a, row, st, armed);
}

}  // namespace fen::runtime
