/*
 * Turns archetype rows into Arrow IPC or Parquet output. The one-call functions build a reader,
 * pull record batches from it until Next() returns false, then close the file writer; the parallel
 * variant encodes row groups on worker threads and appends them in order on the calling thread.
 * For longer runs, ParquetWriters keeps one lazily opened file per entity type and feeds it
 * archetype ranges through a ParquetWriter. Those files must be finished with CloseAll or Close,
 * which report errors; the destructor only releases what is still open.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "core/engine/export/arrowexport/plan_internal.h"
#include "platform/arrow/ipc.h"
#include "platform/parquet/writer.h"
#include "platform/text/text.h"

namespace fen::arrowexport {

namespace {

// Reads errno at the moment of the call, so it has to run right after the failed system call,
// before anything else can overwrite the value.
Error Errno(std::string_view op, const std::string& path) {
  return NewError(Sprintf("%s %s: %s", op, path, std::strerror(errno)));
}

}  // namespace

namespace internal {

// Creates dir and its missing parents with mode 0755.
Status makeDirs(const std::string& dir) {
  std::error_code ec;
  // A directory that already exists is not an error here, so repeated exports into the same place
  // work.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(NewError(Sprintf("mkdir %s: %s", dir, ec.message())));
  ::chmod(dir.c_str(), 0755);
  return Ok();
}

// Opens path for reading and writing, truncated, mode 0666.
Result<int> createFile(const std::string& path) {
  // An existing file loses its contents. The umask still narrows the 0666 mode, O_CLOEXEC keeps
  // the descriptor out of programs started by exec, and the caller owns the returned descriptor.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Errno("open", path));
  return fd;
}

// Adds a slash only where one is missing: "out" and "a" give "out/a", "out/" and "a" give the
// same, and an empty dir gives plain "a".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// The file names of every entity type: each one path segment, no two alike.
Status checkFileNames(const model::Config& cfg, std::string_view prefix,
                      std::string (*name)(std::string_view, std::string_view)) {
  std::map<std::string, std::string> seen;
  for (const auto& m : cfg.StateMachines) {
    if (m == nullptr) continue;
    std::string f = name(m->Name, prefix);
    if (auto st = checkFileName(m->Name, f); !st) return st;
    // emplace leaves an existing entry alone, so on a clash it->second is still the entity type
    // that claimed the file name first, and the message can name both.
    auto [it, fresh] = seen.emplace(f, m->Name);
    if (!fresh) {
      return Fail(Sprintf("arrowexport: entity types %q and %q map to one file name %q",
                          it->second, m->Name, f));
    }
  }
  return Ok();
}

}  // namespace internal

// ---------------------------------------------------------------------------------------------
// One-call writers

Status writeArrow(RecordReaderPtr reader, arrow::MemoryPool* mem, io::Writer* w) {
  (void)mem;
  auto fw = arrow::ipc::FileWriter::Open(w, reader->Schema());
  if (!fw) return Fail(Errorf("arrowexport: creating arrow writer: %w", fw.error()));
  while (reader->Next()) {
    // A failed write still closes the writer, but the result of that close is dropped so that the
    // write error is the one reported.
    if (auto st = (*fw)->WriteRecordBatch(*reader->RecordBatch()); !st) {
      (void)(*fw)->Close();
      return Fail(Errorf("arrowexport: writing arrow batch: %w", st.error()));
    }
  }
  // Next() returns false both at the end and on failure; only Err() tells them apart. Without this
  // check a truncated export would pass as complete.
  if (reader->Err()) {
    (void)(*fw)->Close();
    return Fail(Errorf("arrowexport: reading record batches: %w", reader->Err()));
  }
  // The Arrow file format ends in a footer written on close, so a failure here means an unusable
  // file even though the batches went through.
  if (auto st = (*fw)->Close(); !st) {
    return Fail(Errorf("arrowexport: closing arrow writer: %w", st.error()));
  }
  return Ok();
}

namespace {

Result<std::unique_ptr<parquet::FileWriter>> newParquetFileWriter(const arrow::SchemaPtr& schema,
                                                                  io::Writer* w) {
  auto fw = parquet::FileWriter::Open(w, schema);
  if (!fw) return Fail(Errorf("arrowexport: creating parquet writer: %w", fw.error()));
  return std::move(*fw);
}

// Called before a reader is built, so a null writer is refused without doing any work on the
// archetype.
Status writerArgs(io::Writer* w) {
  if (w == nullptr) return Fail("arrowexport: nil writer");
  return Ok();
}

}  // namespace

// Same loop and error order as writeArrow, with batches handed to the Parquet writer's buffered
// path.
Status writeParquet(RecordReaderPtr reader, arrow::MemoryPool* mem, io::Writer* w) {
  (void)mem;
  auto fw = newParquetFileWriter(reader->Schema(), w);
  if (!fw) return Fail(fw.error());
  while (reader->Next()) {
    if (auto st = (*fw)->WriteBuffered(*reader->RecordBatch()); !st) {
      (void)(*fw)->Close();
      return Fail(Errorf("arrowexport: writing parquet batch: %w", st.error()));
    }
  }
  if (reader->Err()) {
    (void)(*fw)->Close();
    return Fail(Errorf("arrowexport: reading record batches: %w", reader->Err()));
  }
  if (auto st = (*fw)->Close(); !st) {
    return Fail(Errorf("arrowexport: closing parquet writer: %w", st.error()));
  }
  return Ok();
}

Status WriteArchetypeArrow(const store::Archetype* arch, const model::Config* cfg,
                           arrow::MemoryPool* mem, io::Writer* w, bool includeSystem) {
  if (auto st = writerArgs(w); !st) return st;
  auto r = ArchetypeReader(arch, cfg, mem, kDefaultChunk, includeSystem);
  if (!r) return Fail(r.error());
  return writeArrow(std::move(*r), mem, w);
}

// Differs from WriteArchetypeArrow only in its reader, which is built from the given row selection
// instead of the whole archetype.
Status WriteArchetypeArrowFiltered(const store::Archetype* arch, const model::Config* cfg,
                                   arrow::MemoryPool* mem, io::Writer* w,
                                   std::span<const int64_t> rows, bool includeSystem) {
  if (auto st = writerArgs(w); !st) return st;
  auto r = ArchetypeSelectionReader(arch, rows, cfg, mem, kDefaultChunk, includeSystem);
  if (!r) return Fail(r.error());
  return writeArrow(std::move(*r), mem, w);
}

Status WriteArchetypeParquet(const store::Archetype* arch, const model::Config* cfg,
                             arrow::MemoryPool* mem, io::Writer* w, bool includeSystem) {
  if (auto st = writerArgs(w); !st) return st;
  auto r = ArchetypeReader(arch, cfg, mem, kDefaultChunk, includeSystem);
  if (!r) return Fail(r.error());
  return writeParquet(std::move(*r), mem, w);
}

Status WriteArchetypeParquetFiltered(const store::Archetype* arch, const model::Config* cfg,
                                     arrow::MemoryPool* mem, io::Writer* w,
                                     std::span<const int64_t> rows, bool includeSystem) {
  if (auto st = writerArgs(w); !st) return st;
  auto r = ArchetypeSelectionReader(arch, rows, cfg, mem, kDefaultChunk, includeSystem);
  if (!r) return Fail(r.error());
  return writeParquet(std::move(*r), mem, w);
}

// Workers claim group numbers from next, encode them in any order and park the results in done;
// the calling thread takes them from the front and appends them. The row groups therefore land in
// the file in row order, whatever the thread count.
Status WriteArchetypeParquetParallel(const store::Archetype* arch, const model::Config* cfg,
                                     arrow::MemoryPool* mem, io::Writer* w, bool includeSystem,
                                     int threads) {
  if (auto st = writerArgs(w); !st) return st;
  if (arch == nullptr) return Fail("arrowexport: nil archetype");
  if (cfg == nullptr) return Fail("arrowexport: nil config");
  if (mem == nullptr) mem = arrow::DefaultMemoryPool();
  auto p = internal::buildPlan(arch, cfg, mem, includeSystem);
  if (!p) return Fail(p.error());
  // The plan stays owned by p, which outlives the workers that read it through this reference.
  const internal::plan& pl = **p;
  auto fw = newParquetFileWriter(pl.schema, w);
  if (!fw) return Fail(fw.error());

  const parquet::WriterOptions opts;
  const int64_t rows = arch->ActiveCount();
  const int64_t groupRows = opts.max_row_group_rows;
  // Rounds up so that a partial last group counts: with groups of 100 rows, 250 rows give (250 +
  // 99) / 100 = 3, and 0 rows give 0.
  const int64_t groups = (rows + groupRows - 1) / groupRows;
  // More threads than groups would sit idle, and zero or negative requests become 1. The inner max
  // keeps the clamp bounds valid when there are no groups.
  threads = static_cast<int>(std::clamp<int64_t>(threads, 1, std::max<int64_t>(groups, 1)));
  // Groups encoded ahead of the writer at most: bounds the memory in use.
  const int64_t window = 2 * threads;

  std::mutex mu;
  std::condition_variable cv;
  // Slot i belongs to group base + i. An empty optional marks a group that is not finished while a
  // later one already is.
  std::deque<std::optional<Result<parquet::EncodedRowGroup>>> done;  // guarded by mu; from `base`
  int64_t base = 0;     // guarded by mu: the first group not yet written
  int64_t next = 0;     // guarded by mu: the next group to encode
  bool stop = false;    // guarded by mu
  auto worker = [&] {
    // One encoder per worker. If making it fails, the worker still claims groups and stores the
    // error for them, because the calling thread waits for a result in the front slot and would
    // otherwise hang.
    auto enc = parquet::RowGroupEncoder::Make(pl.schema, opts);
    for (;;) {
      int64_t g;
      {
        std::unique_lock lock(mu);
        // Sleeps while the window is full. With 2 threads the window is 4: at base 0, groups 0 to
        // 3 may be claimed, and group 4 waits until group 0 has been taken.
        cv.wait(lock, [&] { return stop || next >= groups || next < base + window; });
        if (stop || next >= groups) return;
        g = next++;
      }
      Result<parquet::EncodedRowGroup> out = Fail("parquet: no encoder");
      if (enc) {
        std::vector<arrow::RecordBatchPtr> batches;
        // The group covers rows lo up to but not including hi, cut at the row count for the last
        // one. It is built in chunks of kDefaultChunk rows, and the first failing chunk ends the
        // loop.
        int64_t lo = g * groupRows;
        int64_t hi = std::min(rows, lo + groupRows);
        Error err;
        for (int64_t b = lo; b < hi && !err; b += kDefaultChunk) {
          internal::rowset rs;
          rs.lo = b;
          rs.hi = std::min(hi, b + kDefaultChunk);
          auto batch = internal::buildChunk(pl, *arch, rs);
          if (!batch) {
            err = Errorf("arrowexport: reading record batches: %w", batch.error());
          } else {
            batches.push_back(std::move(*batch));
          }
        }
        if (err) {
          out = Fail(err);
        } else {
          out = (*enc)->Encode(batches);
          if (!out) out = Fail(Errorf("arrowexport: writing parquet batch: %w", out.error()));
        }
      } else {
        out = Fail(Errorf("arrowexport: creating parquet writer: %w", enc.error()));
      }
      std::lock_guard lock(mu);
      // Computed under the lock because base may have moved during encoding. It cannot go
      // negative: base passes g only after g's own result has been stored. If group 2 finishes
      // first at base 0, done grows to three slots and the first two stay empty.
      size_t at = static_cast<size_t>(g - base);
      if (done.size() <= at) done.resize(at + 1);
      done[at] = std::move(out);
      // Workers and the calling thread share one condition variable, so waking a single waiter
      // could pick a worker and leave the calling thread asleep.
      cv.notify_all();
    }
  };
  Error failed;
  {
    // The inner scope joins the threads when pool is destroyed, before the file is closed and
    // while the mutex, queue and plan they use still exist.
    std::vector<std::jthread> pool;
    for (int t = 0; t < threads && groups > 0; ++t) pool.emplace_back(worker);
    for (int64_t g = 0; g < groups && !failed; ++g) {
      Result<parquet::EncodedRowGroup> got = Fail("unset");
      {
        std::unique_lock lock(mu);
        // Waits for the group at base in particular; later groups that are ready stay queued.
        cv.wait(lock, [&] { return !done.empty() && done.front().has_value(); });
        got = std::move(*done.front());
        done.pop_front();
        // Must change together with pop_front under one lock, or slot numbers would no longer
        // match group numbers. The advance also opens one place in the window, hence the wake-up.
        ++base;
        cv.notify_all();
      }
      if (!got) {
        failed = got.error();
      } else if (auto st = (*fw)->AppendRowGroup(std::move(*got)); !st) {
        failed = Errorf("arrowexport: writing parquet batch: %w", st.error());
      }
    }
    {
      // After an error, workers may be asleep on a full window that nobody will advance any more.
      // Without stop, the join at the end of this scope would never return. A worker in the middle
      // of a group finishes it first.
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    }
  }
  if (failed) {
    (void)(*fw)->Close();
    return Fail(failed);
  }
  if (auto st = (*fw)->Close(); !st) {
    return Fail(Errorf("arrowexport: closing parquet writer: %w", st.error()));
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// ParquetWriter

const Error& ErrWriterFinalized() {
  static const Error err =
      NewError("arrowexport: parquet writer is finalized after a prior write error");
  return err;
}

ParquetWriter::ParquetWriter(arrow::MemoryPool* mem, io::Writer* w)
    : mem_(mem != nullptr ? mem : arrow::DefaultMemoryPool()), w_(w) {}
ParquetWriter::~ParquetWriter() = default;

std::unique_ptr<ParquetWriter> NewParquetWriter(arrow::MemoryPool* mem, io::Writer* w) {
  return std::make_unique<ParquetWriter>(mem, w);
}

// The first call opens the file writer with that reader's schema, and later calls append to the
// same output. Failing to open does not mark the writer broken, so the next call tries again.
Status ParquetWriter::WriteBuffered(RecordReaderPtr reader) {
  if (broken_) return Fail(ErrWriterFinalized());
  if (fw_ == nullptr) {
    auto fw = newParquetFileWriter(reader->Schema(), w_);
    if (!fw) return Fail(fw.error());
    fw_ = std::move(*fw);
  }
  while (reader->Next()) {
    if (auto st = fw_->WriteBuffered(*reader->RecordBatch()); !st) {
      // Permanent: after a failed write, further calls are refused, since the output may end in
      // the middle of a batch.
      broken_ = true;
      return Fail(Errorf("arrowexport: writing parquet batch: %w", st.error()));
    }
  }
  // A reader failure leaves the writer usable. Batches written before it stay in the output.
  if (reader->Err()) return Fail(Errorf("arrowexport: reading record batches: %w", reader->Err()));
  return Ok();
}

// Succeeds without output if nothing was ever written, and again after a successful close. A
// broken writer is dropped without closing the Parquet file, and the error is returned on every
// call.
Status ParquetWriter::Close() {
  if (broken_) {
    fw_.reset();
    return Fail(ErrWriterFinalized());
  }
  if (fw_ != nullptr) {
    if (auto st = fw_->Close(); !st) {
      return Fail(Errorf("arrowexport: closing parquet writer: %w", st.error()));
    }
    fw_.reset();
  }
  return Ok();
}

// ---------------------------------------------------------------------------------------------
// ParquetWriters

struct ParquetWriters::Entry {
  std::string path;
  int fd = -1;
  std::unique_ptr<io::Writer> out;
  std::unique_ptr<ParquetWriter> w;
  // Lives as long as the entry, so successive ranges of the same entity type are read with the
  // same dictionary.
  DimensionDictionary dims;
  explicit Entry(arrow::MemoryPool* mem) : dims(mem) {}
};

// The batch buffers of range readers, one set per append in progress, handed from one
// appended range to the next: a flushing run reuses the same blocks every turn instead of
// allocating a batch's worth of fresh buffers per flushed range (freed between longer-lived
// allocations, those leave the heap a little more fragmented every turn). As many sets as
// appends ever ran at once, whatever the number of entity types.
struct ParquetWriters::BufferPool {
  std::mutex mu;
  std::vector<std::unique_ptr<internal::bufferCache>> idle;  // guarded by mu

  // Never waits for a set to come back: when none is idle it makes a new one, and the pool grows
  // to fit the callers.
  std::unique_ptr<internal::bufferCache> Take() {
    std::lock_guard lock(mu);
    if (idle.empty()) return std::make_unique<internal::bufferCache>();
    std::unique_ptr<internal::bufferCache> c = std::move(idle.back());
    idle.pop_back();
    return c;
  }
  void Give(std::unique_ptr<internal::bufferCache> c) {
    std::lock_guard lock(mu);
    idle.push_back(std::move(c));
  }
  // Frees the idle sets (the files are closed: nothing more is appended, or little).
  void Release() {
    std::lock_guard lock(mu);
    idle.clear();
  }
};

// Only entries that CloseAll has not handled still have a descriptor, as it sets fd to -1. Nothing
// is reported from here.
ParquetWriters::~ParquetWriters() {
  for (auto& e : entries_) {
    if (e != nullptr && e->fd >= 0) {
      e->w.reset();
      e->out.reset();
      ::close(e->fd);
    }
  }
}

Result<std::unique_ptr<ParquetWriters>> ParquetWriters::NewParquetWriters(
    const std::shared_ptr<const model::Config>& cfg, arrow::MemoryPool* mem,
    const std::string& outputDir, const std::string& prefix, bool includeSystem) {
  if (cfg == nullptr) return Fail("arrowexport: nil config");
  if (mem == nullptr) mem = arrow::DefaultMemoryPool();
  // Names are checked before the directory is made, so a clash leaves nothing on disk. The files
  // themselves are created on first append.
  if (auto st = internal::checkFileNames(*cfg, prefix, &ParquetFileName); !st) {
    return Fail(st.error());
  }
  if (auto st = internal::makeDirs(outputDir); !st) {
    return Fail(Errorf("arrowexport: creating output directory: %w", st.error()));
  }
  std::unique_ptr<ParquetWriters> s(new ParquetWriters());
  s->cfg_ = cfg;
  s->mem_ = mem;
  s->outputDir_ = outputDir;
  s->prefix_ = prefix;
  s->includeSystem_ = includeSystem;
  // Entries line up with cfg->StateMachines, so a machine index addresses both.
  s->entries_.resize(cfg->StateMachines.size());
  for (auto& e : s->entries_) e = std::make_unique<Entry>(mem);
  s->buffers_ = std::make_unique<BufferPool>();
  return s;
}

// Returns the entry for the index, creating its file on first use. The pointer is borrowed and
// stays valid as long as this object.
Result<ParquetWriters::Entry*> ParquetWriters::writerFor(model::EntityTypeIdx machineIdx) {
  if (machineIdx.IsNone() || machineIdx.value() >= static_cast<int64_t>(entries_.size())) {
    return Fail(Sprintf("arrowexport: machine index %d out of range", machineIdx));
  }
  Entry* e = entries_[machineIdx.pos()].get();
  // w is assigned last below, so finding it set means path, fd and out are set too. If creating
  // the file fails, the entry is unchanged and a later append retries.
  if (e->w != nullptr) return e;
  std::string path = internal::joinPath(
      outputDir_,
      ParquetFileName(cfg_->StateMachines[machineIdx.pos()]->Name, prefix_));
  auto fd = internal::createFile(path);
  if (!fd) return Fail(Errorf("arrowexport: creating %s: %w", path, fd.error()));
  e->path = path;
  e->fd = *fd;
  e->out = std::make_unique<io::Writer>(io::Writer::ToFd(*fd, 1 << 20));
  e->w = NewParquetWriter(mem_, e->out.get());
  return e;
}

Status ParquetWriters::Append(model::EntityTypeIdx machineIdx, RecordReaderPtr reader) {
  auto e = writerFor(machineIdx);
  if (!e) return Fail(e.error());
  return (*e)->w->WriteBuffered(std::move(reader));
}

Status ParquetWriters::AppendArchetypeRange(model::EntityTypeIdx machineIdx,
                                            const store::Archetype& a, int64_t lo, int64_t hi) {
  // Stays null for an index out of range; writerFor then rejects the append with the proper error.
  DimensionDictionary* dims = nullptr;
  if (!machineIdx.IsNone() && machineIdx.value() < static_cast<int64_t>(entries_.size())) {
    dims = &entries_[machineIdx.pos()]->dims;
  }
  // The reader gets only a raw pointer to this set. The block below ends the reader's life before
  // Give hands the buffers to another append, and the set goes back on failure as well.
  std::unique_ptr<internal::bufferCache> buffers = buffers_->Take();
  Status st = Ok();
  {
    auto r = internal::rangeReader(&a, lo, hi, cfg_.get(), mem_, kDefaultChunk, includeSystem_,
                                   dims, buffers.get());
    st = r ? Append(machineIdx, std::move(*r)) : Fail(r.error());
  }
  buffers_->Give(std::move(buffers));
  return st;
}

// Goes on after a failure so that all files get closed, and returns the first error. Entity types
// that never opened a file add no path, while files that failed to close are still listed.
Status ParquetWriters::CloseAll(std::vector<std::string>* paths) {
  paths->clear();
  Error first;
  for (auto& e : entries_) {
    if (e->w == nullptr) continue;
    // The Parquet writer closes first because it may still write into out; the flush then pushes
    // that to the descriptor, which can be closed only after that.
    if (auto st = e->w->Close(); !st && !first) first = st.error();
    e->w.reset();
    if (e->out != nullptr) {
      if (auto st = e->out->Flush(); !st && !first) {
        first = Errorf("arrowexport: closing %s: %w", e->path, st.error());
      }
      e->out.reset();
    }
    if (e->fd >= 0) {
      if (::close(e->fd) != 0 && !first) {
        first = Errorf("arrowexport: closing %s: %w", e->path, Errno("close", e->path));
      }
      // Keeps the destructor from closing the same number again, which could by then belong to
      // another file.
      e->fd = -1;
    }
    paths->push_back(e->path);
  }
  buffers_->Release();
  if (first) return Fail(first);
  return Ok();
}

// On failure the paths are lost to the caller; CloseAll fills them in either case.
Result<std::vector<std::string>> ParquetWriters::Close() {
  std::vector<std::string> paths;
  if (auto st = CloseAll(&paths); !st) return Fail(st.error());
  return paths;
}

}  // namespace fen::arrowexport
