// Store checkpoints against raw column I/O in the same run and directory: 10 million
// entities, Account (1 M rows: 3 int, 1 float, 1 dimension, a collection of 9 handles) and
// Order (9 M rows: 3 int, 2 float, 1 dimension, a reference), flat and segmented with half of
// Order's segments retired. The baseline writes each column's live bytes raw, a file per
// type, and reads them back into new buffers. Restore memory is the peak resident growth of
// a child process that only restores, over the live column bytes. The zip ratios set ZipDir
// and UnzipToDir of the flat checkpoint against bare zlib (Deflate level 5) over the same bytes
// and the same file work: the deflate baseline reads each file and writes the compressed
// streams to one file; the inflate baseline reads each entry's deflated bytes from the archive
// and writes every inflated entry to its own file in a fresh directory, as unzip must. What
// the baselines leave out is what our side adds: the zip records, name checks, link-safe
// opens and CRC-32 checks. Each side is timed by the processor time the process spends on
// it (user and system: page faults and the kernel's copies count), so that waiting for a
// processor on a loaded machine does not; the wall time is printed beside it. Every ratio is
// the median, over kRuns pairs (each pair alternating which side goes first), of a side's
// time over its baseline's in the same pair, so that a load that changes between pairs
// cancels out.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/checkpoint_store.h"
#include "bench/pairs.h"
#include "core/engine/store/checkpoint/checkpoint.h"
#include "core/engine/store/testutil_test.h"
#include "data/filesystem/fsutil/fsutil.h"
#include "platform/zip/zip.h"

namespace {

using namespace fen;
using model::EntityHandle;
namespace fs = std::filesystem;


constexpr int kRuns = 9;
constexpr size_t kReadChunk = 256 * 1024;   // deflated bytes per read, as the zip reader takes
constexpr size_t kWriteChunk = 1024 * 1024;  // inflated bytes per write, as unzip writes

using bench::HighWaterKB;
using bench::LiveColumnBytes;
using bench::Measure;
using bench::Median;
using bench::Pairs;
using bench::Time;

// Pairs of an operation and its baseline, kRuns of them, after prepare() before every pair.
bool Interleave(const std::function<void()>& prepare, const std::function<bool()>& op,
                const std::function<void()>& baseline, Pairs& pairs) {
  return bench::Interleave(prepare, nullptr, op, baseline, pairs, kRuns);
}

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) std::abort();
    p += w;
    n -= static_cast<size_t>(w);
  }
}

std::unique_ptr<store::ArchetypeEntityStore> MakeStore(const std::shared_ptr<model::Config>& cfg,
                                                       bool segmented) {
  auto s = store::testutil::MakeStore(cfg, segmented);
  bench::FillCheckpointStore(*s, *cfg, segmented, /*wakes=*/false);
  return s;
}


void WriteRaw(const std::string& path, const std::vector<std::pair<const void*, size_t>>& parts) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  for (auto [p, n] : parts) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      ssize_t w = ::write(fd, c, n);
      if (w <= 0) std::abort();
      c += w;
      n -= static_cast<size_t>(w);
    }
  }
  ::close(fd);
}

// Each column's live bytes, raw, one file per type; returns the files.
std::vector<std::string> RawWrite(store::ArchetypeEntityStore& s, const std::string& dir) {
  std::vector<std::string> files;
  for (int64_t t = 0; t < s.NumTypes(); ++t) {
    store::Archetype& a = *s.archetype(model::EntityTypeIdx(t));
    const auto& m = a.Machine();
    std::vector<std::pair<const void*, size_t>> parts;
    auto add = [&](auto& col, size_t width) {
      if (!a.Segmented()) {
        parts.emplace_back(col.data(), width * static_cast<size_t>(a.TotalCount()));
        return;
      }
      for (int64_t seg = 0; seg < col.SegmentCount(); ++seg) {
        if (col.Segment(seg) == nullptr) continue;
        const int64_t rows = std::min(store::kSegSize, a.TotalCount() - (seg << store::kSegShift));
        parts.emplace_back(col.Segment(seg), width * static_cast<size_t>(rows));
      }
    };
    for (int64_t k = 0; k < m.IntCount; ++k) add(a.intColumn(model::SlotIdx(k)), 8);
    for (int64_t k = 0; k < m.FloatCount; ++k) add(a.floatColumn(model::SlotIdx(k)), 8);
    for (int64_t k = 0; k < m.DimensionCount; ++k) add(a.dimensionColumn(model::SlotIdx(k)), 4);
    for (size_t k = 0; k < m.ReferenceSlots.size(); ++k) add(a.refColumn(model::ReferenceSlotIdx(static_cast<int64_t>(k))), 16);
    add(a.stateIdxColumn(), 4);
    add(a.nextWakeColumn(), 8);
    add(a.entryTurnColumn(), 8);
    add(a.passiveColumn(), 1);
    std::vector<EntityHandle> items;  // collections: their handles back to back
    for (size_t k = 0; k < m.CollectionSlots.size(); ++k) {
      for (auto* l : a.RangeColls(model::CollectionSlotIdx(static_cast<int64_t>(k)), 0, a.TotalCount())) {
        if (l != nullptr) items.insert(items.end(), l->begin(), l->end());
      }
    }
    parts.emplace_back(items.data(), items.size() * sizeof(EntityHandle));
    files.push_back(dir + "/" + m.Name + ".raw");
    WriteRaw(files.back(), parts);
  }
  return files;
}

std::vector<std::unique_ptr<char[]>> RawRead(const std::vector<std::string>& files) {
  std::vector<std::unique_ptr<char[]>> out;
  for (const auto& f : files) {
    const auto n = static_cast<size_t>(fs::file_size(f));
    out.emplace_back(new char[n]);
    int fd = ::open(f.c_str(), O_RDONLY);
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::read(fd, out.back().get() + done, n - done);
      if (r <= 0) std::abort();
      done += static_cast<size_t>(r);
    }
    ::close(fd);
  }
  return out;
}


// The child: restores dir and prints its peak resident growth in KB.
int RestoreOnly(const std::string& dir, bool segmented) {
  auto cfg = bench::MakeCheckpointConfig();
  const long before = HighWaterKB();
  auto s = segmented ? store::checkpoint::ReadSegmented(dir, cfg) : store::checkpoint::Read(dir, cfg);
  if (!s) {
    std::fprintf(stderr, "restore failed: %s\n", s.error().Message().c_str());
    return 1;
  }
  std::printf("%ld\n", HighWaterKB() - before);
  return 0;
}

double ChildPeakBytes(const std::string& dir, bool segmented) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipefd[1], 1);
    ::close(pipefd[0]);
    const char* mode = segmented ? "--restore-segmented" : "--restore-flat";
    ::execl("/proc/self/exe", "checkpoint_bench", mode, dir.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::stod(out) * 1024.0;
}

// Raw Deflate at level 5 over the files' bytes, streamed from each file and into out.
void DeflateFiles(const std::vector<std::string>& files, const std::string& out) {
  z_stream zs{};
  deflateInit2(&zs, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::unique_ptr<char[]> in(new char[kReadChunk]), chunk(new char[1 << 16]);
  const int ofd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (ofd < 0) std::abort();
  for (const auto& f : files) {
    deflateReset(&zs);
    const int fd = ::open(f.c_str(), O_RDONLY);
    if (fd < 0) std::abort();
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      const ssize_t n = ::read(fd, in.get(), kReadChunk);
      if (n < 0) std::abort();
      zs.next_in = reinterpret_cast<Bytef*>(in.get());
      zs.avail_in = static_cast<uInt>(n);
      const int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
      do {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.get());
        zs.avail_out = 1 << 16;
        rc = deflate(&zs, flush);
        WriteAll(ofd, chunk.get(), (1 << 16) - zs.avail_out);
      } while (zs.avail_out == 0);
    }
    ::close(fd);
  }
  ::close(ofd);
  deflateEnd(&zs);
}

// Where an entry's deflated bytes lie in the archive.
struct DeflatedEntry {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Bare zlib over the archive's entries: reads each one's deflated bytes from the file,
// inflates them and writes them to a file of the same name in the fresh directory dir.
void InflateEntries(const std::string& archive, const std::vector<DeflatedEntry>& entries,
                    const std::string& dir) {
  if (::mkdir(dir.c_str(), 0755) != 0) std::abort();
  const int afd = ::open(archive.c_str(), O_RDONLY);
  if (afd < 0) std::abort();
  std::unique_ptr<char[]> in(new char[kReadChunk]), out(new char[kWriteChunk]);
  z_stream zs{};
  inflateInit2(&zs, -15);
  for (const auto& e : entries) {
    inflateReset(&zs);
    zs.avail_in = 0;
    const int fd = ::open((dir + "/" + e.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) std::abort();
    uint64_t consumed = 0;
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(out.get());
      zs.avail_out = static_cast<uInt>(kWriteChunk);
      while (zs.avail_out > 0 && rc != Z_STREAM_END) {
        if (zs.avail_in == 0) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(kReadChunk, e.size - consumed));
          if (n == 0 || ::pread(afd, in.get(), n, static_cast<off_t>(e.offset + consumed)) !=
                            static_cast<ssize_t>(n)) {
            std::abort();
          }
          consumed += n;
          zs.next_in = reinterpret_cast<Bytef*>(in.get());
          zs.avail_in = static_cast<uInt>(n);
        }
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) std::abort();
      }
      WriteAll(fd, out.get(), kWriteChunk - zs.avail_out);
    }
    ::close(fd);
  }
  inflateEnd(&zs);
  ::close(afd);
}

int Run() {
  const std::string root = fs::temp_directory_path() / ("checkpoint_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto cfg = bench::MakeCheckpointConfig();
  for (bool segmented : {false, true}) {
    const char* layout = segmented ? "segmented" : "flat";
    auto s = MakeStore(cfg, segmented);
    const std::string dir = root + "/" + layout;
    const std::string raw = root + "/raw-" + layout;
    fs::create_directories(raw);
    Status st = Ok();
    std::vector<std::string> files;
    Pairs writes, restores;
    const bool wrote = Interleave(
        [&] {
          fs::remove_all(dir);
          fs::remove_all(raw);
          fs::create_directories(raw);
        },
        [&] {
          st = segmented ? store::checkpoint::WriteSegmented(s.get(), cfg.get(), dir)
                         : store::checkpoint::Write(s.get(), cfg.get(), dir);
          return static_cast<bool>(st);
        },
        [&] { files = RawWrite(*s, raw); }, writes);
    if (!wrote) {
      std::fprintf(stderr, "write failed: %s\n", st.error().Message().c_str());
      return 1;
    }
    Result<std::unique_ptr<store::EntityStore>> back = Fail(NewError("not run"));
    std::vector<std::unique_ptr<char[]>> buffers;
    const bool restored = Interleave(
        [&] {  // both sides' memory is freed outside the timing
          back = Fail(NewError("released"));
          buffers.clear();
        },
        [&] {
          back = segmented ? store::checkpoint::ReadSegmented(dir, cfg) : store::checkpoint::Read(dir, cfg);
          return static_cast<bool>(back);
        },
        [&] {
          buffers = RawRead(files);
          benchmark::DoNotOptimize(buffers);
        },
        restores);
    if (!restored) {
      std::fprintf(stderr, "restore failed: %s\n", back.error().Message().c_str());
      return 1;
    }
    back = Fail(NewError("released"));
    buffers.clear();
    const double live = LiveColumnBytes(*s);
    const double peak = ChildPeakBytes(dir, segmented);
    std::printf("%s (medians of %d, processor s, wall s in brackets): write %.3f [%.3f] (raw %.3f [%.3f]), "
                "restore %.3f [%.3f] (raw read %.3f [%.3f]), live columns %.0f MB, restore peak growth %.0f MB; "
                "in wall time the write ratio is %.2f, the restore ratio %.2f\n",
                layout, kRuns, writes.Cpu(false), writes.Wall(false), writes.Cpu(true), writes.Wall(true),
                restores.Cpu(false), restores.Wall(false), restores.Cpu(true), restores.Wall(true),
                live / 1e6, peak / 1e6, writes.WallRatio(), restores.WallRatio());
    std::printf("ratio checkpoint-write-%s/raw-write: %.2f (goal <= 1.5)\n", layout, writes.CpuRatio());
    std::printf("ratio restore-%s/raw-read: %.2f (goal <= 2)\n", layout, restores.CpuRatio());
    std::printf("ratio restore-peak-memory-%s/column-bytes: %.2f (goal <= 1.3)\n", layout, peak / live);

    if (!segmented) {
      std::vector<std::string> ckptFiles;
      for (auto& e : fs::directory_iterator(dir)) ckptFiles.push_back(e.path().string());
      std::sort(ckptFiles.begin(), ckptFiles.end());
      const std::string archive = root + "/flat.zip";
      const std::string deflated = root + "/flat.deflate";
      Pairs zips, unzips;
      const bool zipped = Interleave(
          [&] {
            fs::remove(archive);
            fs::remove(deflated);
          },
          [&] {
            st = fsutil::ZipDir(dir, archive);
            return static_cast<bool>(st);
          },
          [&] { DeflateFiles(ckptFiles, deflated); }, zips);
      if (!zipped) return 1;
      std::vector<DeflatedEntry> entries;  // where the baseline finds each entry's bytes
      {
        auto zr = zip::Reader::OpenFile(archive);
        if (!zr) return 1;
        for (const zip::Entry& e : (*zr)->Entries()) {
          entries.push_back({e.Name, e.DataOffset, e.CompressedSize});
        }
      }
      const std::string unzipped = root + "/unzipped", inflated = root + "/inflated";
      const bool unzippedOk = Interleave(
          [&] {
            fs::remove_all(unzipped);
            fs::remove_all(inflated);
          },
          [&] {
            st = fsutil::UnzipToDir(archive, unzipped);
            return static_cast<bool>(st);
          },
          [&] { InflateEntries(archive, entries, inflated); }, unzips);
      if (!unzippedOk) return 1;
      std::printf("zip %.3f [%.3f] s, deflate %.3f [%.3f] s, unzip %.3f [%.3f] s, inflate %.3f [%.3f] s "
                  "(medians of %d, processor s, wall s in brackets); in wall time the zip ratio is %.2f, the unzip ratio %.2f\n",
                  zips.Cpu(false), zips.Wall(false), zips.Cpu(true), zips.Wall(true), unzips.Cpu(false),
                  unzips.Wall(false), unzips.Cpu(true), unzips.Wall(true), kRuns, zips.WallRatio(),
                  unzips.WallRatio());
      std::printf("zip/deflate pairs, processor s:");
      for (size_t i = 0; i < zips.ours.size(); ++i) std::printf(" %.3f/%.3f", zips.ours[i].cpu, zips.base[i].cpu);
      std::printf("\n");
      std::printf("ratio zip/deflate: %.2f (goal <= 1.1)\n", zips.CpuRatio());
      std::printf("ratio unzip/inflate: %.2f (goal <= 1.2)\n", unzips.CpuRatio());
      fs::remove_all(unzipped);
      fs::remove_all(inflated);
      fs::remove(archive);
      fs::remove(deflated);
    }
    fs::remove_all(dir);
    fs::remove_all(raw);
  }
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--restore-flat") == 0) return RestoreOnly(argv[2], false);
  if (argc == 3 && std::strcmp(argv[1], "--restore-segmented") == 0) return RestoreOnly(argv[2], true);
  benchmark::Initialize(&argc, argv);  // accepts the flags run-bench.sh passes
  return Run();
}
