// Store checkpoints against raw column I/O in the same run and directory: 10 million
// entities, Account (1 M rows: 3 int, 1 float, 1 dimension, a collection of 9 handles) and
// Order (9 M rows: 3 int, 2 float, 1 dimension, a reference), flat and segmented with half of
// Order's segments retired. The baseline writes each column's live bytes raw, a file per
// type, and reads them back into new buffers. Restore memory is the peak resident growth of
// a child process that only restores, over the live column bytes. The zip ratios set ZipDir
// and UnzipToDir of the flat checkpoint against zlib level 5 over the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/store/checkpoint/checkpoint.h"
#include "core/engine/store/testutil_test.h"
#include "data/filesystem/fsutil/fsutil.h"

namespace {

using namespace fen;
using model::EntityHandle;
namespace fs = std::filesystem;

constexpr int64_t kAccounts = 1'000'000;
constexpr int64_t kOrders = 9'000'000;

double Seconds(const std::function<void()>& f) {
  auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

std::shared_ptr<model::Config> MakeConfig() {
  auto account = store::testutil::TypeBuilder("Account", false)
                     .Int("a")
                     .Int("b")
                     .Int("c")
                     .Float("balance")
                     .Dim("tier")
                     .Coll("orders", 1)
                     .State("Open")
                     .Build();
  auto order = store::testutil::TypeBuilder("Order", false)
                   .Int("a")
                   .Int("b")
                   .Int("c")
                   .Float("price")
                   .Float("tax")
                   .Dim("channel")
                   .Ref("account", 0)
                   .State("Placed")
                   .State("Done", true)
                   .Build();
  auto cfg = store::testutil::MakeConfig({account, order});
  cfg->ConfigFingerprint = "0123456789abcdef";
  return cfg;
}

std::unique_ptr<store::ArchetypeEntityStore> MakeStore(const std::shared_ptr<model::Config>& cfg,
                                                       bool segmented) {
  auto s = store::testutil::MakeStore(cfg, segmented);
  const auto& acc = *cfg->StateMachines[0];
  const auto& ord = *cfg->StateMachines[1];
  store::testutil::CreateN(*s, acc, acc.States[0].get(), kAccounts);
  store::testutil::CreateN(*s, ord, ord.States[0].get(), kOrders);
  const char* tiers[] = {"gold", "silver", "bronze"};
  store::Archetype* a = s->archetype(model::EntityTypeIdx(0));
  for (int64_t r = 0; r < kAccounts; ++r) {
    store::ArchetypeView v(a, r);
    v.SetInt(model::FieldIdx(0), r);
    v.SetInt(model::FieldIdx(1), r * 7);
    v.SetInt(model::FieldIdx(2), r % 13);
    v.SetFloat(model::FieldIdx(3), static_cast<double>(r) * 0.5);
    v.SetDimension(model::FieldIdx(4), v.InternDimension(tiers[r % 3]));
    for (int64_t k = 0; k < 9; ++k) s->AppendToCollection(EntityHandle{model::EntityTypeIdx(0), r}, model::CollectionSlotIdx(0), EntityHandle{model::EntityTypeIdx(1), r * 9 + k});
  }
  store::Archetype* o = s->archetype(model::EntityTypeIdx(1));
  for (int64_t r = 0; r < kOrders; ++r) {
    store::ArchetypeView v(o, r);
    v.SetInt(model::FieldIdx(0), r);
    v.SetInt(model::FieldIdx(1), r ^ 0x5555);
    v.SetInt(model::FieldIdx(2), r % 101);
    v.SetFloat(model::FieldIdx(3), static_cast<double>(r % 1000) * 0.01);
    v.SetFloat(model::FieldIdx(4), 0.2);
    v.SetDimension(model::FieldIdx(5), v.InternDimension(r % 2 ? "web" : "shop"));
    s->SetReference(EntityHandle{model::EntityTypeIdx(1), r}, model::ReferenceSlotIdx(0), EntityHandle{model::EntityTypeIdx(0), r / 9});
  }
  if (segmented) {
    // Retire every other full segment of Order, as a flushing run would.
    for (int64_t seg = 0; seg + 1 < o->SegmentCount(); seg += 2) {
      for (int64_t r = seg << store::kSegShift; r < (seg + 1) << store::kSegShift; ++r) {
        store::ArchetypeView(o, r).SetPassive();
      }
      o->DropSegment(seg);
    }
  }
  return s;
}

// The live bytes of the store's columns: what a restore must hold at the least.
double LiveColumnBytes(const store::ArchetypeEntityStore& s) {
  double bytes = 0;
  for (int64_t t = 0; t < s.NumTypes(); ++t) {
    const store::Archetype& a = *s.archetype(model::EntityTypeIdx(t));
    const auto& m = a.Machine();
    int64_t live = 0;
    for (int64_t r = 0; r < a.TotalCount(); r += store::kSegSize) {
      if (!a.RowDropped(r)) live += std::min(store::kSegSize, a.TotalCount() - r);
    }
    if (!a.Segmented()) live = a.TotalCount();
    const double perRow = 8.0 * m.IntCount + 8.0 * m.FloatCount + 4.0 * m.DimensionCount +
                          16.0 * m.ReferenceSlots.size() + 8 + 4 + 8 + 8 + 1 +
                          24.0 * m.CollectionSlots.size();
    bytes += perRow * live;
    for (size_t k = 0; k < m.CollectionSlots.size(); ++k) {
      for (auto* l : a.RangeColls(model::CollectionSlotIdx(static_cast<int64_t>(k)), 0, a.TotalCount())) {
        if (l != nullptr) bytes += 16.0 * l->size();
      }
    }
  }
  return bytes;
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

long HighWaterKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The child: restores dir and prints its peak resident growth in KB.
int RestoreOnly(const std::string& dir, bool segmented) {
  auto cfg = MakeConfig();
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

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Raw Deflate at level 5 over the files' bytes, streamed; returns the compressed bytes.
std::string DeflateFiles(const std::vector<std::string>& files) {
  z_stream zs{};
  deflateInit2(&zs, 5, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out, chunk(1 << 16, '\0'), in;
  for (const auto& f : files) {
    deflateReset(&zs);
    in = Slurp(f);
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    int rc;
    do {
      zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
      zs.avail_out = static_cast<uInt>(chunk.size());
      rc = deflate(&zs, Z_FINISH);
      out.append(chunk.data(), chunk.size() - zs.avail_out);
    } while (rc != Z_STREAM_END);
  }
  deflateEnd(&zs);
  return out;
}

int Run() {
  const std::string root = fs::temp_directory_path() / ("checkpoint_bench_" + std::to_string(::getpid()));
  fs::create_directories(root);
  auto cfg = MakeConfig();
  for (bool segmented : {false, true}) {
    const char* layout = segmented ? "segmented" : "flat";
    auto s = MakeStore(cfg, segmented);
    const std::string dir = root + "/" + layout;
    const std::string raw = root + "/raw-" + layout;
    fs::create_directories(raw);
    Status st = Ok();
    const double write = Seconds([&] {
      st = segmented ? store::checkpoint::WriteSegmented(s.get(), cfg.get(), dir)
                     : store::checkpoint::Write(s.get(), cfg.get(), dir);
    });
    if (!st) {
      std::fprintf(stderr, "write failed: %s\n", st.error().Message().c_str());
      return 1;
    }
    std::vector<std::string> files;
    const double rawWrite = Seconds([&] { files = RawWrite(*s, raw); });
    double restore = 0;
    {
      Result<std::unique_ptr<store::EntityStore>> back = Fail(NewError("not run"));
      restore = Seconds([&] {
        back = segmented ? store::checkpoint::ReadSegmented(dir, cfg) : store::checkpoint::Read(dir, cfg);
      });
      if (!back) {
        std::fprintf(stderr, "restore failed: %s\n", back.error().Message().c_str());
        return 1;
      }
    }
    const double rawRead = Seconds([&] { benchmark::DoNotOptimize(RawRead(files)); });
    const double live = LiveColumnBytes(*s);
    const double peak = ChildPeakBytes(dir, segmented);
    std::printf("%s: write %.3f s (raw %.3f s), restore %.3f s (raw read %.3f s), live columns %.0f MB, "
                "restore peak growth %.0f MB\n",
                layout, write, rawWrite, restore, rawRead, live / 1e6, peak / 1e6);
    std::printf("ratio checkpoint-write-%s/raw-write: %.2f (goal <= 1.5)\n", layout, write / rawWrite);
    std::printf("ratio restore-%s/raw-read: %.2f (goal <= 2)\n", layout, restore / rawRead);
    std::printf("ratio restore-peak-memory-%s/column-bytes: %.2f (goal <= 1.3)\n", layout, peak / live);

    if (!segmented) {
      std::vector<std::string> ckptFiles;
      for (auto& e : fs::directory_iterator(dir)) ckptFiles.push_back(e.path().string());
      std::sort(ckptFiles.begin(), ckptFiles.end());
      const std::string archive = root + "/flat.zip";
      const double zipS = Seconds([&] { st = fsutil::ZipDir(dir, archive); });
      if (!st) return 1;
      std::string deflated;
      const double deflateS = Seconds([&] { deflated = DeflateFiles(ckptFiles); });
      const double unzipS = Seconds([&] { st = fsutil::UnzipToDir(archive, root + "/unzipped"); });
      if (!st) return 1;
      std::string sink(1 << 16, '\0');
      const double inflateS = Seconds([&] {
        z_stream zs{};
        inflateInit2(&zs, -15);
        zs.next_in = reinterpret_cast<Bytef*>(deflated.data());
        zs.avail_in = static_cast<uInt>(deflated.size());
        int rc = Z_OK;
        while (rc == Z_OK || rc == Z_BUF_ERROR) {
          zs.next_out = reinterpret_cast<Bytef*>(sink.data());
          zs.avail_out = static_cast<uInt>(sink.size());
          rc = inflate(&zs, Z_NO_FLUSH);
          if (rc == Z_STREAM_END && zs.avail_in > 0) {
            inflateReset(&zs);
            rc = Z_OK;
          }
          if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;
        }
        inflateEnd(&zs);
      });
      std::printf("zip %.3f s, deflate %.3f s, unzip %.3f s, inflate %.3f s\n", zipS, deflateS,
                  unzipS, inflateS);
      std::printf("ratio zip/deflate: %.2f (goal <= 1.1)\n", zipS / deflateS);
      std::printf("ratio unzip/inflate: %.2f (goal <= 1.2)\n", unzipS / inflateS);
      fs::remove_all(root + "/unzipped");
      fs::remove(archive);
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
