// Run: prepares a run's outputs, runs every partition's turn loop (one thread per partition
// when there are several), then writes the tail of a flushing run, joins the part files and
// sets the experiment's turn.
#include <algorithm>
#include <thread>
#include <vector>

#include "core/engine/runtime/eval/errors.h"
#include "core/engine/runtime/experiment.h"
#include "platform/log/log.h"
#include "platform/text/text.h"

namespace fen::runtime {

// Runs the experiment for a number of turns, or for one turn when a request names a target. Logs
// and parquet writers are opened first and plans and handler groups are built next, so the
// partition loops start with everything in place. Each loop leaves its error in its own
// partition's partErr, which is looked at only once the loops have ended. After that the order
// matters: the flush tail is written, part logs are closed and then joined, and Turn is taken from
// the first partition. Failures to open, close or join a log are logged and the run goes on, while
// parquet and loop errors end it.
Result<std::unique_ptr<model::StepResult>> Experiment::Run(int64_t turns, const Request* req) {
  std::unique_ptr<partialRequest> pr;
  if (req != nullptr) {
    pr = std::make_unique<partialRequest>();
    pr->target = req->Target;
    pr->event = req->Event;
    pr->singleStep = req->SingleStep;
  }

  const bool logsOn = eventLogEnabled || decisionLogEnabled;
  if (logsOn) {
    if (EventLog) (void)EventLog->Close();
    if (DecisionLog) (void)DecisionLog->Close();
    EventLog.reset();
    DecisionLog.reset();
    // The first partition may still point at the writers just reset, so its raw pointers are
    // cleared before a part file is opened.
    if (!partitions.empty()) {
      partitions.front()->eventLog = nullptr;
      partitions.front()->decisionLog = nullptr;
    }
    for (size_t i = 0; i < partitions.size(); i++) {
      partitionRuntime& p = *partitions[i];
      const int64_t part = static_cast<int64_t>(i);
      if (eventLogEnabled) {
        auto w = telemetry::NewPartitionEventLogWriter(outputDir, part, Config->Timing.get());
        if (!w) {
          log::Error("failed to open partition event log", "partition", part, "error", w.error());
          continue;
        }
        // The partition owns the part writer through partEventLog; eventLog is the raw pointer
        // that logging code tests and uses, and null there means no logging.
        p.partEventLog = std::move(*w);
        p.eventLog = p.partEventLog.get();
      }
      if (decisionLogEnabled) {
        auto w = telemetry::NewPartitionDecisionLogWriter(outputDir, part);
        if (!w) {
          log::Error("failed to open partition decision log", "partition", part, "error",
                     w.error());
          continue;
        }
        p.partDecisionLog = std::move(*w);
        p.decisionLog = p.partDecisionLog.get();
      }
    }
  }

  writers.reset();
  if (flushing) {
    // A flush directory set on its own wins over the run's output directory. With both empty the
    // run fails before a turn is taken.
    const std::string& dir = flushOutputDir.empty() ? outputDir : flushOutputDir;
    Error err;
    if (dir.empty()) {
      err = NewError("no output directory");
    } else if (!outputs_.NewParquetWriters) {
      err = NewError("no parquet writer set");
    } else {
      // The token carries the starting turn, zero-padded to seven digits: at Turn 42 it is
      // t0000042, and with the prefix abc it becomes abc-t0000042.
      std::string token = Sprintf("t%07d", Turn);
      if (!flushPrefix.empty()) token = flushPrefix + "-" + token;
      auto w = outputs_.NewParquetWriters(Config, arrow::DefaultMemoryPool(), dir, token, true);
      if (w) {
        writers = std::move(*w);
      } else {
        err = w.error();
      }
    }
    if (err) {
      // The part logs are already open by now, so this early return has to close them itself.
      closePartitionLogs();
      return Fail(Errorf("open held-open parquet writers: %w", err));
    }
  }

  // Both are built on the calling thread, before dispatchPartitions starts others.
  buildPlans();
  buildHandlerGroups();
  if (pr != nullptr) {
    const model::EntityTypeIdx t = pr->target.MachineIdx;
    const int64_t part = partitionOf(t);
    // A target type that belongs to no partition runs no loop at all. The error is kept in
    // targetErr and returned only at the end, after writers and logs have been closed the usual
    // way.
    if (part < 0) {
      std::string name = "<unknown>";
      if (const model::StateMachine* m = Config->StateMachineAt(t)) name = m->Name;
      pr->targetErr = Error::Typed(eval::TargetUnpartitionedError{name});
    } else if (pr->singleStep) {
      // A single step runs just the target's partition, on the calling thread; the other
      // partitions do not advance.
      partitionRuntime& p = *partitions[static_cast<size_t>(part)];
      p.partErr = ErrOf(runPartitionLoop(p, 1, part, pr.get()));
    } else {
      // Without singleStep every partition advances one turn, but only the target's partition is
      // handed the request.
      dispatchPartitions(1, part, pr.get());
    }
  } else {
    dispatchPartitions(turns, -1, nullptr);
  }

  for (const auto& p : partitions) {
    if (p->partErr) {
      // The first failing partition in index order decides the returned error. The writers are
      // closed without writing a tail.
      Error err = p->partErr;
      if (writers) (void)writers->Close();
      writers.reset();
      closePartitionLogs();
      return Fail(Errorf("partition loop: %w", err));
    }
  }

  if (writers) {
    if (Status st = flushTail(); !st) return Fail(st.error());
  }

  // The part files must be closed before they are joined below, so that what their writers still
  // buffer is in them.
  closePartitionLogs();
  if (logsOn) {
    const int64_t n = static_cast<int64_t>(partitions.size());
    if (eventLogEnabled) {
      if (Status st = telemetry::ConcatenateEventLogs(outputDir, eventLogFilename, n); !st) {
        log::Error("failed to concatenate event logs", "error", st.error());
      }
    }
    if (decisionLogEnabled) {
      if (Status st = telemetry::ConcatenateDecisionLogs(outputDir, decisionLogFilename, n); !st) {
        log::Error("failed to concatenate decision logs", "error", st.error());
      }
    }
  }

  int64_t loops = 0;
  for (const auto& p : partitions) loops += p->loops;
  if (loops > 0) {
    log::Warn("cascade loops detected during the experiment", "total_loops", loops, "partitions",
              static_cast<int64_t>(partitions.size()));
  }
  if (!partitions.empty()) {
    const partitionRuntime& p0 = *partitions.front();
    // A turn still open on the first partition is not counted: Turn then takes prevTurn rather
    // than the turn in progress.
    Turn = p0.turnOpen ? p0.prevTurn : p0.turn;
  }
  int64_t entities = 0;
  for (size_t t = 0; t < Config->StateMachines.size(); t++) {
    entities += Store->Count(model::EntityTypeIdx(static_cast<int64_t>(t)));
  }
  log::Info("experiment complete", "turns", turns, "cumulative_turn", Turn, "partitions",
            static_cast<int64_t>(partitions.size()), "entities", entities);

  if (pr == nullptr) return std::unique_ptr<model::StepResult>();
  if (pr->targetErr) return Fail(pr->targetErr);
  return std::make_unique<model::StepResult>(pr->result);
}

// Runs the loop of each partition and returns when all have ended. A thread stores its error only
// in its own partition, so partErr needs no lock. A reqPart of -1 matches no index, so no
// partition sees a request.
void Experiment::dispatchPartitions(int64_t turns, int64_t reqPart, partialRequest* req) {
  auto run = [&](size_t i) {
    partitionRuntime& p = *partitions[i];
    partialRequest* mine = static_cast<int64_t>(i) == reqPart ? req : nullptr;
    p.partErr = ErrOf(runPartitionLoop(p, turns, static_cast<int64_t>(i), mine));
  };
  if (partitions.size() == 1) {
    // A lone partition runs on the calling thread, which spares starting one.
    run(0);
    return;
  }
  std::vector<std::jthread> threads;
  threads.reserve(partitions.size());
  for (size_t i = 0; i < partitions.size(); i++) threads.emplace_back(run, i);
  // The jthreads join as they go out of scope: the caller waits for every partition.
}

// Can be called again at no cost: a closed partition has null log pointers and is skipped, which
// lets the error paths call it freely.
void Experiment::closePartitionLogs() {
  for (auto& p : partitions) {
    if (p->eventLog != nullptr) {
      Status st =
          p->eventLog == p->partEventLog.get() ? p->partEventLog->Close() : p->eventLog->Close();
      if (!st) log::Error("failed to close partition event log", "error", st.error());
      // The partition may be using the experiment's own writer instead of a part file. The
      // comparison must come before the pointer is cleared, so that the owner is released too and
      // no closed writer stays behind.
      if (p->eventLog == EventLog.get()) EventLog.reset();
      p->eventLog = nullptr;
      p->partEventLog.reset();
    }
    if (p->decisionLog != nullptr) {
      Status st = p->decisionLog->Close();
      if (!st) log::Error("failed to close partition decision log", "error", st.error());
      if (p->decisionLog == DecisionLog.get()) DecisionLog.reset();
      p->decisionLog = nullptr;
      p->partDecisionLog.reset();
    }
  }
}

// Writes the active rows still in the store to the held-open writers, then closes them and records
// their paths. Needs writers to be set; on every return it is null again.
Status Experiment::flushTail() {
  auto fail = [&](Error err) -> Status {
    (void)writers->Close();
    writers.reset();
    closePartitionLogs();
    return Fail(std::move(err));
  };
  for (size_t t = 0; t < Config->StateMachines.size(); t++) {
    const model::EntityTypeIdx type(static_cast<int64_t>(t));
    store::Archetype* a = Store->archetype(type);
    if (a == nullptr || a->ActiveCount() == 0) continue;
    const int64_t active = a->ActiveCount();
    // An unsegmented archetype goes out as one range, reported as segment 0 in an error.
    if (!a->Segmented()) {
      if (Status st = writers->AppendArchetypeRange(type, *a, 0, active); !st) {
        return fail(Errorf("flush tail (machine %s, segment %d, rows [%d,%d)): %w",
                           a->Machine().Name, 0, 0, active, st.error()));
      }
      continue;
    }
    for (int64_t j = 0; j < a->SegmentCount(); j++) {
      if (a->SegmentDropped(j)) continue;
      const int64_t lo = j * store::kSegSize;
      if (lo >= active) break;
      // The last range is cut at the active count. If a segment held 100 rows and 250 were active,
      // the ranges would be [0,100), [100,200) and [200,250), and the segment starting at 300
      // would end the loop.
      const int64_t hi = std::min(lo + store::kSegSize, active);
      if (Status st = writers->AppendArchetypeRange(type, *a, lo, hi); !st) {
        return fail(Errorf("flush tail (machine %s, segment %d, rows [%d,%d)): %w",
                           a->Machine().Name, j, lo, hi, st.error()));
      }
    }
  }
  auto paths = writers->Close();
  writers.reset();
  if (!paths) {
    closePartitionLogs();
    return Fail(Errorf("close parquet writers: %w", paths.error()));
  }
  flushPaths = std::move(*paths);
  // flushPaths holds this run's files only, while flushHistory gathers those of successive runs in
  // order, naming a path once even if it is written again.
  for (const std::string& path : flushPaths) {
    if (std::find(flushHistory.begin(), flushHistory.end(), path) == flushHistory.end()) {
      flushHistory.push_back(path);
    }
  }
  return Ok();
}

}  // namespace fen::runtime
