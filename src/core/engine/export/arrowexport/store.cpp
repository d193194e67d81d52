/*
 * Writes one file for each entity type that has rows, on several threads, with a sink from the
 * caller deciding the format. writeStore checks the file names, makes the directory, gathers the
 * tasks and starts the threads; writeArchetypeFile carries out one task from creating the file to
 * closing it. The threads share an atomic task counter, a path list in which each task has its own
 * slot, and the first error under a mutex. One failure does not stop the other tasks, and files
 * already written stay on disk.
 */
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/engine/export/arrowexport/plan_internal.h"
#include "platform/text/text.h"

namespace fen::arrowexport {

namespace internal {
Status makeDirs(const std::string& dir);
Result<int> createFile(const std::string& path);
std::string joinPath(const std::string& dir, const std::string& name);
}  // namespace internal

namespace {

struct task {
  size_t slot = 0;
  const store::Archetype* arch = nullptr;
  std::string path;
};

}  // namespace

Status writeArchetypeFile(const store::Archetype* arch, const model::Config* cfg,
                          arrow::MemoryPool* mem, const std::string& path, bool includeSystem,
                          const archetypeSink& sink) {
  auto fd = internal::createFile(path);
  if (!fd) return Fail(Errorf("arrowexport: creating %s: %w", path, fd.error()));
  Status wrote;
  {
    // The block ends the writer's life while the descriptor is still open, so its destructor runs
    // before either close below.
    io::Writer out = io::Writer::ToFd(*fd, 1 << 20);
    wrote = sink(arch, cfg, mem, &out, includeSystem);
    if (wrote) {
      // Bytes may still sit in the buffer after the sink succeeds, so a failed flush counts as a
      // failed write.
      if (auto st = out.Flush(); !st) wrote = Fail(st.error());
    }
  }
  if (!wrote) {
    ::close(*fd);
    return Fail(Errorf("arrowexport: writing %s: %w", path, wrote.error()));
  }
  // The system may report a delayed write error only at close, so success waits for it.
  if (::close(*fd) != 0) {
    return Fail(Errorf("arrowexport: closing %s: %w",
                       path, NewError(Sprintf("close %s: %s", path, std::strerror(errno)))));
  }
  return Ok();
}

Result<std::vector<std::string>> writeStore(const store::ArchetypeEntityStore* s,
                                            const model::Config* cfg, arrow::MemoryPool* mem,
                                            const std::string& outputDir,
                                            const std::string& prefix, bool includeSystem,
                                            const archetypeSink& sink,
                                            const fileNameFn& fileName) {
  if (s == nullptr) return Fail("arrowexport: nil store");
  if (cfg == nullptr) return Fail("arrowexport: nil config");
  if (mem == nullptr) mem = arrow::DefaultMemoryPool();
  // Names that leave the directory or share one file are refused before anything is made.
  {
    // Types without rows are checked too, so whether a configuration is accepted does not depend
    // on the data.
    std::vector<std::pair<std::string, std::string>> seen;  // file name, type name
    for (const auto& m : cfg->StateMachines) {
      if (m == nullptr) continue;
      std::string f = fileName(m->Name, prefix);
      if (auto st = checkFileName(m->Name, f); !st) return Fail(st.error());
      for (const auto& [other, type] : seen) {
        if (other == f) {
          return Fail(Sprintf("arrowexport: entity types %q and %q map to one file name %q", type,
                              m->Name, f));
        }
      }
      seen.emplace_back(f, m->Name);
    }
  }
  if (auto st = internal::makeDirs(outputDir); !st) {
    return Fail(Errorf("arrowexport: creating output directory: %w", st.error()));
  }
  std::vector<task> tasks;
  for (size_t i = 0; i < cfg->StateMachines.size(); ++i) {
    const auto& m = cfg->StateMachines[i];
    if (m == nullptr) continue;
    int64_t rows = 0;
    auto it = s->machineIndex().find(m->Name);
    if (it != s->machineIndex().end()) {
      if (const store::Archetype* a = s->archetype(it->second)) {
        // A negative snapshot count means falling back to the active count. A type absent from the
        // index keeps zero rows and gets no file.
        rows = a->SnapshotCount() >= 0 ? a->SnapshotCount() : a->ActiveCount();
      }
    }
    if (rows == 0) continue;
    // This lookup goes by position in the configuration, so null machines still use up an index.
    const store::Archetype* a = s->archetype(model::EntityTypeIdx(static_cast<int64_t>(i)));
    if (a == nullptr) {
      return Fail(Sprintf("arrowexport: no archetype for machine %q (index %d)", m->Name,
                          static_cast<int64_t>(i)));
    }
    // The slot equals the task's position in the list, which keeps the returned paths in
    // configuration order whichever thread finishes first.
    tasks.push_back({tasks.size(), a, internal::joinPath(outputDir, fileName(m->Name, prefix))});
  }
  if (tasks.empty()) return std::vector<std::string>{};

  std::vector<std::string> paths(tasks.size());
  // hardware_concurrency may return 0, hence the lower bound: 8 cores and 3 tasks give 3 threads,
  // 0 and 5 give 1.
  size_t limit = std::max<size_t>(1, std::min<size_t>(std::thread::hardware_concurrency(), tasks.size()));
  std::atomic<size_t> next{0};
  std::mutex mu;
  Error first;  // guarded by mu: the first failure in time
  auto run = [&] {
    for (;;) {
      // fetch_add hands each index to one thread only; a thread ends when its index is past the
      // list.
      size_t k = next.fetch_add(1);
      if (k >= tasks.size()) return;
      const task& t = tasks[k];
      if (auto st = writeArchetypeFile(t.arch, cfg, mem, t.path, includeSystem, sink); !st) {
        std::lock_guard lock(mu);
        if (!first) first = st.error();
      } else {
        paths[t.slot] = t.path;
      }
    }
  };
  {
    // The jthread destructors join at the end of this block, so first and paths can be read
    // afterwards without the lock.
    std::vector<std::jthread> pool;
    for (size_t i = 0; i < limit; ++i) pool.emplace_back(run);
  }
  if (first) return Fail(first);
  return paths;
}

}  // namespace fen::arrowexport
