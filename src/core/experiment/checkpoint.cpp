// Saving the engine experiment as a checkpoint archive and restoring it.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "core/engine/checkpoint/zipmeta.h"
#include "core/engine/runtime/checkpoint.h"
#include "core/experiment/experiment.h"
#include "data/filesystem/filelayout/filelayout.h"
#include "data/filesystem/fsutil/fsutil.h"
#include "platform/files/files.h"
#include "platform/log/log.h"
#include "platform/paths/paths.h"
#include "platform/text/text.h"
#include "platform/timeutil/timeutil.h"

namespace fen::experiment {

namespace {

Error sysErr(std::string_view op, const std::string& path, int err) {
  return Errorf("%s %s: %s", op, path, files::ErrnoText(err));
}

// Holds the run semaphore for a checkpoint operation, so that no run starts meanwhile.
class runGuard {
 public:
  // try_acquire does not wait: a busy semaphore leaves held_ false, and the caller must check
  // held() before touching the engine.
  explicit runGuard(std::binary_semaphore& s) : s_(s), held_(s.try_acquire()) {}
  ~runGuard() {
    // Releasing without having acquired would free the semaphore under the run that holds it.
    if (held_) s_.release();
  }
  bool held() const { return held_; }

 private:
  std::binary_semaphore& s_;
  bool held_;
};

// Opens path, fsyncs it and closes it: a file renamed into place afterwards holds its bytes
// after a crash.
Status syncFile(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return Fail(sysErr("open", path, errno));
  if (::fsync(fd) != 0) {
    // close may change errno, so the cause of the fsync failure is kept first.
    const int e = errno;
    ::close(fd);
    return Fail(sysErr("sync", path, e));
  }
  if (::close(fd) != 0) return Fail(sysErr("close", path, errno));
  return Ok();
}

// A scenario name that, joined into a path with ".yaml", stays one file of the directory.
bool safeScenarioName(std::string_view name) {
  return name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

// The guard lives until return, so the turn put in the identifier is the turn that gets saved.
// Turn 42, for example, puts "-t0000042-" into the identifier.
Result<PersistOutcome> Experiment::Persist() {
  if (readOnly_.load()) return Fail(ErrReadOnly());
  runGuard guard(runMu_);
  if (!guard.held()) return Fail(ErrRunInProgress());
  const int64_t turn = sim_->Turn;
  const std::string id =
      filelayout::CheckpointSegment(timeutil::Now(), turn, filelayout::NewID());
  // LoadCheckpoint rebuilds this same path from the identifier alone, so the two must change
  // together.
  const std::string path =
      filelayout::CheckpointDir(root_, scenarioID_, experimentID_, id) + ".zip";
  if (fen::Status st = writeCheckpointZip(path); !st) {
    return Fail(Errorf("persist: writing checkpoint: %w", st.error()));
  }
  return PersistOutcome{id, turn, path};
}

// Builds the archive in two stages: the loose files are gathered in a staging directory, then
// zipped to a temporary name beside the target and renamed. The caller must hold the run
// semaphore, since the engine is read here without taking it.
fen::Status Experiment::writeCheckpointZip(const std::string& archivePath) {
  // Read before anything is created, so a missing scenario text fails with nothing to clean up.
  auto yaml = sourceConfigYAML();
  if (!yaml) return Fail(yaml.error());

  // The system's temporary directory: TMPDIR, else /tmp.
  const char* tmpdir = ::getenv("TMPDIR");
  std::string tmpl = paths::Join(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp",
                                 "fen-checkpoint-XXXXXX");
  // mkdtemp replaces the X characters in tmpl itself, so from here on it holds the real directory
  // name.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Fail(Errorf("creating checkpoint staging directory: %w", sysErr("mkdir", tmpl, errno)));
  }
  const std::string staging = tmpl;
  // Runs on every return below, success included. The error_code form keeps a failed removal from
  // throwing out of the destructor; it is only logged and does not change the result.
  struct stagingCleanup {
    std::string dir;
    ~stagingCleanup() {
      std::error_code rc;
      std::filesystem::remove_all(dir, rc);
      if (rc) log::Warn("checkpoint: cleaning staging directory", "dir", dir, "error", rc.message());
    }
  } cleanup{staging};

  if (fen::Status st = checkpointExperiment(staging); !st) return st;
  if (fen::Status st = checkpoint::WriteCheckpointZipConfig(staging, *yaml); !st) {
    return Fail(Errorf("staging embedded config: %w", st.error()));
  }
  // The metadata records the configuration fingerprint and turn of the engine just staged, and
  // names the embedded config file.
  const checkpoint::CheckpointZipMeta meta{checkpoint::kZipFormatVersion, scenarioName_,
                                           sim_->Config->ConfigFingerprint, sim_->Turn,
                                           checkpoint::kZipConfigFile};
  if (fen::Status st = checkpoint::WriteCheckpointZipMeta(staging, meta); !st) {
    return Fail(Errorf("staging checkpoint zip meta: %w", st.error()));
  }

  const std::string parent = paths::Dir(archivePath);
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return Fail(Errorf("creating checkpoint directory: %w",
                       sysErr("mkdir", parent, ec.value())));
  }
  // The temporary file sits in the archive's own directory because rename cannot cross file
  // systems, and within one it replaces the name in a single step.
  std::string tmp = paths::Join(parent, ".checkpoint-XXXXXX.tmp");
  // The 4 is the length of ".tmp", the suffix that follows the X characters.
  const int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) {
    return Fail(Errorf("creating checkpoint temporary file: %w", sysErr("open", tmp, errno)));
  }
  if (::close(fd) != 0) {
    const int e = errno;
    (void)::unlink(tmp.c_str());
    return Fail(Errorf("closing checkpoint temporary file: %w", sysErr("close", tmp, e)));
  }
  if (::unlink(tmp.c_str()) != 0) {
    return Fail(Errorf("preparing checkpoint temporary path: %w", sysErr("remove", tmp, errno)));
  }
  // Removes a partial archive when zipping, syncing or renaming fails. After a successful rename
  // the name is gone, so the unlink finds nothing and its result is ignored.
  struct tmpCleanup {
    std::string path;
    ~tmpCleanup() { (void)::unlink(path.c_str()); }
  } tmpGone{tmp};

  if (fen::Status st = fsutil::ZipDir(staging, tmp); !st) {
    return Fail(Errorf("zipping checkpoint: %w", st.error()));
  }
  // The archive's bytes reach the disk before its name does, and the name before success is
  // reported: after a crash the final name holds a whole archive or nothing.
  if (fen::Status st = syncFile(tmp, O_RDONLY); !st) {
    return Fail(Errorf("syncing checkpoint: %w", st.error()));
  }
  if (::rename(tmp.c_str(), archivePath.c_str()) != 0) {
    return Fail(Errorf("publishing checkpoint: %w",
                       sysErr("rename", tmp + " " + archivePath, errno)));
  }
  if (fen::Status st = syncFile(parent, O_RDONLY | O_DIRECTORY); !st) {
    (void)::unlink(archivePath.c_str());
    return Fail(Errorf("syncing checkpoint directory: %w", st.error()));
  }
  return Ok();
}

Result<std::string> Experiment::sourceConfigYAML() const {
  if (!safeScenarioName(scenarioName_)) {
    return Fail(Errorf("reading experiment config YAML: unsafe scenario name %q", scenarioName_));
  }
  const std::string path = paths::Join(Dir(), scenarioName_ + ".yaml");
  auto text = files::ReadFile(path, files::ReadOptions{.max_bytes = 0, .regular_only = true});
  if (!text) return Fail(Errorf("reading experiment config YAML %q: %w", path, text.error()));
  return text;
}

fen::Status Experiment::CheckpointExperiment(const std::string& dir) {
  if (readOnly_.load()) return Fail(ErrReadOnly());
  runGuard guard(runMu_);
  if (!guard.held()) return Fail(ErrRunInProgress());
  return checkpointExperiment(dir);
}

// Takes no guard of its own. Persist gets here already holding the semaphore, and a second
// try_acquire would fail and report a run in progress.
fen::Status Experiment::checkpointExperiment(const std::string& dir) {
  if (readOnly_.load()) return Fail(ErrReadOnly());
  if (fen::Status st = runtime::WriteCheckpoint(sim_.get(), dir); !st) {
    return Fail(Errorf("checkpoint experiment: %w", st.error()));
  }
  return Ok();
}

// Checks, unpacks and decodes everything before the current engine is touched, so a failure at any
// of those steps leaves it in use. There is no read-only test: such an experiment may still load a
// checkpoint.
fen::Status Experiment::LoadCheckpoint(const std::string& checkpointID) {
  // The identifier becomes a path component: anything but one safe segment would extract
  // elsewhere (the layout gives no path for it).
  if (!filelayout::localSegment(checkpointID)) {
    return Fail(Errorf("load checkpoint %q: %w", checkpointID, ErrCheckpointNotFound()));
  }
  runGuard guard(runMu_);
  if (!guard.held()) return Fail(ErrRunInProgress());
  const std::string dir = filelayout::CheckpointDir(root_, scenarioID_, experimentID_, checkpointID);
  if (dir.empty()) {
    return Fail(Errorf("load checkpoint %q: %w", checkpointID, ErrCheckpointNotFound()));
  }
  const std::string archive = dir + ".zip";
  if (fen::Status st = fsutil::UnzipToDir(archive, dir); !st) {
    return Fail(Errorf("load checkpoint %q: extracting zip: %w", checkpointID, st.error()));
  }
  // Only the check matters here, as the values are not used. An archive of another format version
  // stops at this point, before the engine state is read.
  if (auto meta = checkpoint::ReadCheckpointZipMeta(dir); !meta) {
    return Fail(Errorf("load checkpoint %q: %w", checkpointID, meta.error()));
  }
  // The current configuration is handed to the reader, which refuses a checkpoint whose
  // fingerprint differs, as happens when the scenario text was edited after the save.
  auto restored = runtime::ReadCheckpoint(dir, sim_->Config, engineOutputs());
  if (!restored) return Fail(Errorf("load checkpoint %q: %w", checkpointID, restored.error()));
  // The previous run's thread released the semaphore already; let it finish returning
  // before the engine it ran goes.
  if (thread_.joinable()) thread_.join();
  // The guard is still held, so no new run can start on the old engine while it is being replaced.
  replaceEngine(std::move(*restored));
  return Ok();
}

}  // namespace fen::experiment
