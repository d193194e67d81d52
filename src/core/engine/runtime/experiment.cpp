/*
 * Builds a runnable experiment from a compiled config and provides what surrounds its turn loop:
 * partitions, log writers, counters, entity lookup and moves to another turn. NewExperiment makes
 * the store first, while a rebuilt store enters directly at assembleExperiment, which splits the
 * entity types into partitions and wires each to its queues and dimension registry. Partition 0
 * borrows the experiment's own queues and log writers, so replacing or closing a writer must also
 * update that partition's raw pointer. The last methods choose between an installed test seam and
 * the built-in behaviour; the seams are process-wide and must be in place before a run.
 */
#include "core/engine/runtime/experiment.h"

#include <unordered_set>
#include <utility>

#include "core/engine/runtime/eval/errors.h"
#include "core/engine/seed/seed.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::runtime {

namespace {

// The age an entity's entry turn is rebased on: its age field, 0 when the type has none.
int64_t ageOf(store::Archetype& a, int64_t row) {
  const model::StateMachine& m = a.Machine();
  if (model::At(m.Fields, m.AgeIdx) == nullptr) return 0;
  return a.liveInt(a.columnOf(m.AgeIdx), row);
}

}  // namespace

std::unique_ptr<Experiment> Experiment::NewExperiment(std::shared_ptr<const model::Config> cfg,
                                                      bool flushing, Outputs outputs) {
  // The store is built before the return statement because cfg is moved away there.
  auto st = store::ArchetypeEntityStore::FromConfig(cfg, flushing);
  return assembleExperiment(std::move(cfg), std::move(st), flushing, std::move(outputs));
}

std::unique_ptr<Experiment> Experiment::assembleExperiment(
    std::shared_ptr<const model::Config> cfg, std::unique_ptr<store::ArchetypeEntityStore> st,
    bool flushing, Outputs outputs) {
  std::unique_ptr<Experiment> e(new Experiment());
  e->Config = std::move(cfg);
  e->Store = std::move(st);
  e->flushing = flushing;
  e->outputs_ = std::move(outputs);
  // Read through the experiment's pointer: cfg was moved from above and is null by now.
  const model::Config& c = *e->Config;
  e->wakeGated =
      c.Regime.Work == model::WorkMode::kFrame || c.Regime.Work == model::WorkMode::kEvent;
  e->eventClock = c.Regime.Clock == model::ClockMode::kEvent;

  const int64_t numTypes = static_cast<int64_t>(c.StateMachines.size());
  std::vector<std::span<const model::EntityTypeIdx>> lists;
  // A plan without partitions runs as one partition holding all types. The span over allTypes_ is
  // taken only after the vector is full, since push_back may move its storage; later growth of
  // allTypes_ would leave the partition's machines dangling.
  if (c.Plan.Partitions.empty()) {
    for (int64_t t = 0; t < numTypes; t++) e->allTypes_.push_back(model::EntityTypeIdx(t));
    lists.emplace_back(e->allTypes_);
  } else {
    for (const auto& l : c.Plan.Partitions) lists.emplace_back(l);
  }

  store::ArchetypeEntityStore& s = *e->Store;
  // Instant spawns repoint handles only within their own partition's types; a store built
  // from the Config has this already, a rebuilt one gets it here.
  s.UsePartitions(c.Plan.Partitions);
  for (size_t i = 0; i < lists.size(); i++) {
    auto p = std::make_unique<partitionRuntime>();
    const std::span<const model::EntityTypeIdx> L = lists[i];
    // One dimension registry per partition, shared by its types.
    if (!L.empty() && s.archetype(L.front()) != nullptr) {
      // A registry already held by the partition's first type is kept and handed to the other
      // types. Only when there is none does the partition get a fresh clone of the Config's
      // dimensions, which it then shares with no other partition.
      std::shared_ptr<model::DimensionRegistry> reg = s.DimensionRegistryOf(L.front());
      if (reg == nullptr) {
        reg = std::make_shared<model::DimensionRegistry>(model::Clone(c.Dimensions.get()));
      }
      for (model::EntityTypeIdx t : L) {
        if (s.archetype(t) != nullptr) s.SetDimensionRegistry(t, reg);
      }
    }
    for (model::EntityTypeIdx t : L) {
      const model::StateMachine* m = c.StateMachineAt(t);
      // Stepped may be shorter than the list of types: a type past its end counts as not stepped.
      // Histories matter here only for stepped types, whereas the spawn policies below are
      // collected for unstepped types too.
      if (!t.IsNone() && t.pos() < c.Stepped.size() && c.Stepped[t.pos()]) {
        p->stepMachines.push_back(t);
        if (m != nullptr && !m->Histories.empty()) p->hasHistory = true;
      }
      if (m != nullptr && m->Spawn != nullptr &&
          m->Spawn->Strategy != model::SpawnStrategy::kSeedOnly) {
        p->spawnPolicies.push_back(spawnPolicyRef{t, m, m->Spawn.get()});
      }
    }
    // Sized after the loop because its entries run parallel to stepMachines.
    p->enrolled.assign(p->stepMachines.size(), 0);
    if (e->eventClock) p->wakeQ = std::make_unique<wakeHeap>(&s);
    // With partitions {0, 2} and {1}, the first uses the experiment's cascade and futureQueue and
    // the second owns a pair. The borrowed addresses stay valid because the experiment lives on
    // the heap and cannot be copied or moved.
    if (i == 0) {
      p->cascade = &e->cascade;
      p->futureQueue = &e->futureQueue;
    } else {
      p->ownCascade = std::make_unique<cascadeQueue>(64);
      p->ownFuture = std::make_unique<timeWheel>();
      p->cascade = p->ownCascade.get();
      p->futureQueue = p->ownFuture.get();
    }
    p->id = static_cast<int64_t>(i);
    p->machines = L;
    e->partitions.push_back(std::move(p));
  }
  return e;
}

Experiment::~Experiment() {
  // Writers still open (a caller that never closed them) are closed without a report.
  for (auto& p : partitions) {
    if (p->partEventLog) (void)p->partEventLog->Close();
    if (p->partDecisionLog) (void)p->partDecisionLog->Close();
  }
  if (EventLog) (void)EventLog->Close();
  if (DecisionLog) (void)DecisionLog->Close();
  if (writers) (void)writers->Close();
}

int64_t Experiment::DropCount() const {
  int64_t n = 0;
  for (const auto& p : partitions) n += p->drops;
  return n;
}

int64_t Experiment::StepCount() const {
  int64_t n = 0;
  for (const auto& p : partitions) n += p->steps;
  return n;
}

// Asks the store type by type instead of going through the partitions, so a type that no partition
// lists is counted as well.
int64_t Experiment::InstanceCount() const {
  int64_t n = 0;
  for (size_t t = 0; t < Config->StateMachines.size(); t++) {
    n += Store->Count(model::EntityTypeIdx(static_cast<int64_t>(t)));
  }
  return n;
}

std::vector<std::shared_ptr<const model::Message>> Experiment::RetainedMessages() const {
  std::vector<std::shared_ptr<const model::Message>> out;
  std::unordered_set<const model::Message*> seen;
  for (const auto& p : partitions) {
    // Several envelopes can share one message, so messages are told apart by address: three
    // envelopes over two messages give two entries. Within a partition the order is the queue's
    // storage order, not the order in which messages fall due.
    for (const Envelope& env : p->futureQueue->items) {
      if (env.Msg != nullptr && seen.insert(env.Msg.get()).second) out.push_back(env.Msg);
    }
  }
  return out;
}

Status Experiment::OpenEventLog(const std::string& dir, const std::string& name) {
  outputDir = dir;
  eventLogFilename = name;
  auto w = telemetry::openEventLogWriter(dir, name, Config->Timing.get(), 0);
  if (!w) return Fail(w.error());
  // The old writer is closed only once the new one has opened, so a failed open leaves the current
  // log in use.
  if (EventLog) (void)EventLog->Close();
  EventLog = std::move(*w);
  eventLogEnabled = true;
  // The assignment above destroyed the old writer, so partition 0 must be pointed at the new one
  // before anything logs again.
  if (!partitions.empty()) partitions.front()->eventLog = EventLog.get();
  return Ok();
}

Status Experiment::CloseEventLog() {
  if (!EventLog) return Ok();
  // The status is kept until the end: the writer is released even when closing it fails, and the
  // caller still gets the error. The recorded names and eventLogEnabled keep their values.
  Status st = EventLog->Close();
  // Partition 0 must not keep pointing at the writer that goes now.
  if (!partitions.empty() && partitions.front()->eventLog == EventLog.get()) {
    partitions.front()->eventLog = nullptr;
  }
  EventLog.reset();
  return st;
}

Status Experiment::OpenDecisionLog(const std::string& dir, const std::string& name) {
  outputDir = dir;
  decisionLogFilename = name;
  auto w = telemetry::NewDecisionLogWriter(dir, name);
  if (!w) return Fail(Errorf("opening decision log: %w", w.error()));
  if (DecisionLog) (void)DecisionLog->Close();
  DecisionLog = std::move(*w);
  decisionLogEnabled = true;
  // As for the event log, this replaces a pointer to a writer that no longer exists.
  if (!partitions.empty()) partitions.front()->decisionLog = DecisionLog.get();
  return Ok();
}

Status Experiment::CloseDecisionLog() {
  if (!DecisionLog) return Ok();
  Status st = DecisionLog->Close();
  if (!partitions.empty() && partitions.front()->decisionLog == DecisionLog.get()) {
    partitions.front()->decisionLog = nullptr;
  }
  DecisionLog.reset();
  return st;
}

store::EntityRef Experiment::FindInstanceByID(std::string_view typeName, model::EntityID id) {
  const model::StateMachine* m = Config->GetStateMachine(typeName);
  if (m == nullptr) return store::EntityRef{};
  // The name map is used when it has entries; the scan over Fields serves only a machine whose
  // FieldIndex is empty. An unknown type, or one without an "ID" field, gives an empty reference.
  model::FieldIdx idField = model::kNoField;
  if (!m->FieldIndex.empty()) {
    if (auto it = m->FieldIndex.find("ID"); it != m->FieldIndex.end()) idField = it->second;
  } else {
    for (size_t i = 0; i < m->Fields.size(); i++) {
      if (m->Fields[i].Name == "ID") {
        idField = model::FieldIdx(static_cast<int64_t>(i));
        break;
      }
    }
  }
  if (model::At(m->Fields, idField) == nullptr) return store::EntityRef{};
  return Store->FindByField(typeName, idField, model::Scalar(static_cast<int64_t>(id)));
}

void Experiment::SetTurn(int64_t turn) {
  Turn = turn;
  const bool sync = Config->Regime.Update == model::UpdateMode::kSync;
  for (auto& p : partitions) {
    // An open turn under update "sync" holds its snapshot: drop it, or frozen counts and
    // snapshot entry turns would stay in force.
    if (p->turnOpen && sync) Store->CommitPartition(p->machines);
    p->turn = turn;
    // Both turns get the same value, so no distance from the abandoned turn remains between them.
    p->prevTurn = turn;
    p->turnOpen = false;
    p->stepped = 0;
    for (model::EntityTypeIdx t : p->machines) {
      if (store::Archetype* a = Store->archetype(t)) a->SetCurrentTurn(turn);
    }
  }
  // Entry turns are rebased for all types of the Config, not just those in partitions, and only
  // after the loop above has dropped any sync snapshot.
  for (size_t t = 0; t < Config->StateMachines.size(); t++) {
    store::Archetype* a = Store->archetype(model::EntityTypeIdx(static_cast<int64_t>(t)));
    if (a == nullptr) continue;
    Store->ForEach(model::EntityTypeIdx(static_cast<int64_t>(t)), [&](EntityHandle h,
                                                                      store::ArchetypeView v) {
      const int64_t age = ageOf(*a, h.Row);
      // Moving to turn 100 gives an entity of age 7 the entry turn 93; moving to turn 0 with age 5
      // gives -5, so entry turns may be negative. The subtraction is unsigned because it then
      // wraps where a signed one would be undefined on overflow.
      v.SetEntryTurn(
          static_cast<int64_t>(static_cast<uint64_t>(turn) - static_cast<uint64_t>(age)));
    });
  }
  // Wakes at or before the new turn would never be due again: the heaps are rebuilt.
  if (eventClock) {
    // Must follow the loop that sets each partition's turn, because the rebuild compares wakes
    // with it: at turn 50, a wake of 30 becomes 51.
    for (auto& p : partitions) rebuildWakeHeap(*p);
  }
}

// Searches the lists in partition order, so a type listed twice resolves to the first partition
// holding it.
int64_t Experiment::partitionOf(model::EntityTypeIdx t) const {
  for (size_t i = 0; i < partitions.size(); i++) {
    for (model::EntityTypeIdx m : partitions[i]->machines) {
      if (m == t) return static_cast<int64_t>(i);
    }
  }
  return -1;
}

Status Experiment::SeedInstances(std::string_view typeName, int64_t count) {
  return seed::seedInstances(*Store, *Config, typeName, count);
}

// --- seams ---

namespace runtime_internal {
Seams installedSeams;
void SetSeams(Seams s) { installedSeams = std::move(s); }

void SetRunSeed(Experiment& e, uint64_t seed) {
  for (auto& p : e.partitions) {
    // Distinct, well-mixed streams per partition: the Rng runs splitmix64 over its seed.
    p->rng = std::make_unique<random::Rng>(
        seed ^ (0x9e3779b97f4a7c15ULL * (static_cast<uint64_t>(p->id) + 1)));
  }
}
}  // namespace runtime_internal

const model::StepResult& Experiment::Step(partitionRuntime& p, EntityHandle h,
                                          store::ArchetypeView acc, bool keep, int64_t eventIdx) {
  const auto& s = runtime_internal::CurrentSeams();
  if (s.Step) {
    // The seam bypasses stepEntity, so the step is counted here, before the call. The returned
    // reference points into the partition's scratch and holds only until its next step; a caller
    // that needs the result longer must copy it.
    p.steps++;
    s.Step(*this, p, h, acc, keep, eventIdx);
    return p.stepScratch.result;
  }
  return stepEntity(p, h, acc, keep, eventIdx);
}

void Experiment::logStepResult(partitionRuntime& p, EntityHandle h, const model::StepResult& r) {
  const auto& s = runtime_internal::CurrentSeams();
  // An installed seam replaces the built-in entries; the two never both run for one result.
  if (s.LogStepResult) {
    s.LogStepResult(*this, p, h, r);
    return;
  }
  logStepResultEntries(p, h, r);
}

void Experiment::drainCascade(partitionRuntime& p) {
  const auto& s = runtime_internal::CurrentSeams();
  if (s.DrainCascade) {
    s.DrainCascade(*this, p);
    return;
  }
  drainCascadeAll(p);
}

Status Experiment::runSpawnPolicies(partitionRuntime& p) {
  const auto& s = runtime_internal::CurrentSeams();
  if (s.RunSpawnPolicies) return s.RunSpawnPolicies(*this, p);
  return runSpawnPoliciesAll(p);
}

bool Experiment::armDwell(partitionRuntime& p, store::Archetype& a, int64_t row,
                          const model::State* st) {
  const auto& s = runtime_internal::CurrentSeams();
  // finishStepArming tests for this same seam, so installing it opens the arming path even when
  // neither wake gating nor the event clock is on.
  if (s.ArmDwell) return s.ArmDwell(*this, p, a, row, st);
  return armDwellState(p, a, row, st);
}

void Experiment::stampCreateTimestamps(partitionRuntime& p, std::span<const EntityHandle> hs,
                                       int64_t turn) {
  const auto& s = runtime_internal::CurrentSeams();
  if (s.StampCreateTimestamps) {
    s.StampCreateTimestamps(*this, p, hs, turn);
    return;
  }
  // The built-in stamping needs only the handles and the turn; the partition is passed in for the
  // seam.
  stampCreateTimestampsAll(hs, turn);
}

}  // namespace fen::runtime
