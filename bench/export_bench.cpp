// Export speed and size against DuckDB in the same run. A flat table of 10 million rows (ID,
// 2 int64, 1 float64, 1 taxonomy, 1 dimension of 1,000 words, 1 reference, state), built
// untimed, is written by WriteArchetypeCSV and WriteArchetypeParquet (one thread, and the
// row groups encoded on 8 threads); DuckDB loads our Parquet file into a table t untimed
// and its COPY to CSV and to Parquet (ZSTD) is timed inside its own process (SET threads=1,
// and 8 for the 8-thread line). Medians of 3. Then: one 65,536-row AppendArchetypeRange with
// 100x more rows in the store and the target against the same append over one segment each;
// and the event-log CSV of 2 million entries against DuckDB's read_json_auto + COPY, with
// its peak memory against a tenth of the log.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/engine/export/arrowexport/arrowexport.h"
#include "core/engine/export/export.h"
#include "core/engine/store/testutil_test.h"
#include "platform/testing/peer.h"

namespace {

using namespace fen;
using store::testutil::F;
using store::testutil::TypeBuilder;
using Clock = std::chrono::steady_clock;

// The caller owns the state word and passes its address, so the same seed repeats the same
// sequence and every run builds the same table. The unsigned sums and products wrap by design.
uint64_t Next(uint64_t* s) {  // splitmix64
  uint64_t z = (*s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Counts the blocks the arrays of a write take.
class CountingPool final : public arrow::MemoryPool {
 public:
  uint8_t* Allocate(int64_t size) override {
    // Relaxed order is enough, since the total is read after the write has returned and no other
    // data hangs on it. Calls are counted, not bytes, and the count runs on until the caller
    // resets it.
    count.fetch_add(1, std::memory_order_relaxed);
    return arrow::DefaultMemoryPool()->Allocate(size);
  }
  void Free(uint8_t* data, int64_t size) override { arrow::DefaultMemoryPool()->Free(data, size); }
  int64_t bytes_allocated() const override { return arrow::DefaultMemoryPool()->bytes_allocated(); }
  std::atomic<int64_t> count{0};
};

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs f three times in a row and returns the middle result. WriteFile reports failure as -1,
// which sorts first: {-1, 2.0, 2.2} gives 2.0, while two failures give -1.
template <class F>
double Median3(F f) {
  double t[3];
  for (double& x : t) x = f();
  std::sort(t, t + 3);
  return t[1];
}

// Members are destroyed in reverse order, so the store goes before the configuration it was made
// with. Raw pointers taken from either are good for as long as the Table lives.
struct Table {
  std::shared_ptr<model::Config> cfg;
  std::unique_ptr<store::ArchetypeEntityStore> s;
};

// Builds the store that the exports read: first the Owner entities (type 0), then the Item rows
// (type 1) that refer to them. With sameRowRefs, row r points at owner r % targets; otherwise the
// owner is drawn at random. targets must be above zero when there are rows, because it is a
// divisor.
Table MakeTable(int64_t rows, int64_t targets, bool segmented, bool sameRowRefs) {
  auto u = TypeBuilder("Owner").Int("k").State("on").Build();
  model::Field tax;
  tax.Name = "grade";
  tax.TaxonomyName = "Grade";
  auto t = TypeBuilder("Item")
               .Int("a")
               .Int("b")
               .Float("price")
               .Add(tax)
               .Dim("word")
               .Ref("owner", 0)
               .State("open")
               .State("closed")
               .State("gone")
               .Build();
  Table tb;
  tb.cfg = store::testutil::MakeConfig({u, t});
  model::TaxonomyDefinition g;
  g.Name = "Grade";
  g.Values = {"A", "B", "C", "D", "E", "F", "G", "H"};
  tb.cfg->AddTaxonomy(std::move(g));
  tb.s = store::testutil::MakeStore(tb.cfg, segmented);
  // The owners come first so that each reference set below names an entity that already exists.
  for (int64_t i = 0; i < targets; ++i) {
    (void)tb.s->CreateEntity(nullptr, *u, u->States[0].get(), store::CreateOpts{});
  }
  std::vector<model::DimensionIdx> words;
  uint64_t seed = 42;
  store::Archetype* a = tb.s->archetype(model::EntityTypeIdx(1));
  // Each word is 3 to 10 random letters followed by its index, and the index keeps all 1,000
  // distinct even if the letters repeat. Interning them once here lets the row loop store a ready
  // index instead of building strings.
  for (int i = 0; i < 1000; ++i) {
    std::string w;
    int len = 3 + static_cast<int>(Next(&seed) % 8);
    for (int k = 0; k < len; ++k) w += static_cast<char>('a' + Next(&seed) % 26);
    words.push_back(store::ArchetypeView(a, 0).InternDimension(w + std::to_string(i)));
  }
  const auto fa = F(*t, "a"), fb = F(*t, "b"), fp = F(*t, "price"), fg = F(*t, "grade"),
             fw = F(*t, "word");
  for (int64_t r = 0; r < rows; ++r) {
    auto e = tb.s->CreateEntity(nullptr, *t, t->States[0].get(), store::CreateOpts{});
    store::ArchetypeView v = e->View;
    // One draw feeds several columns from different bits: a from the lowest three, b from bit 8
    // up, grade from bit 20, the owner from bit 32 and the state from bit 40. The price and the
    // word take draws of their own.
    uint64_t x = Next(&seed);
    v.SetInt(fa, static_cast<int64_t>(x % 8));
    v.SetInt(fb, static_cast<int64_t>((x >> 8) % 100) * 1000);
    // The top 53 bits fit a double exactly; scaled by 2^-53 they fall in [0, 1), so prices lie in
    // [0, 1000).
    v.SetFloat(fp, static_cast<double>(Next(&seed) >> 11) * 0x1.0p-53 * 1000.0);
    // The value runs from 0 to 7, matching the eight values of the Grade taxonomy; changing that
    // list means changing this modulus.
    v.SetInt(fg, static_cast<int64_t>((x >> 20) % 8));
    v.SetDimension(fw, words[Next(&seed) % 1000]);
    int64_t target = sameRowRefs ? r % targets : static_cast<int64_t>((x >> 32) % targets);
    tb.s->SetReference(e->Handle, model::ReferenceSlotIdx(0), model::EntityHandle{model::EntityTypeIdx(0), target});
    // About one row in five leaves the first state, and bit 40 splits those evenly between
    // States[1] and States[2].
    if (x % 5 == 0) tb.s->SetState(e->Handle, t->States[1 + (x >> 40) % 2].get());
  }
  return tb;
}

struct Baseline {
  double ms = 0;
  long long bytes = 0;
};

// Runs the DuckDB script in its own process and returns its figures keyed by the job name it
// prints, so callers look a result up with the string they passed in. The map is empty when the
// script fails, and a job without a result line is absent.
std::map<std::string, Baseline> RunDuckDB(const std::string& input, const std::string& dir,
                                          const std::vector<std::string>& jobs) {
  std::vector<std::string> argv = {"node", testing::ToolsDir() + "/check/duckdb_export_bench.mjs",
                                   input, dir};
  argv.insert(argv.end(), jobs.begin(), jobs.end());
  auto res = testing::RunCommand(argv);
  std::map<std::string, Baseline> out;
  if (res.exit_code != 0) {
    std::fprintf(stderr, "duckdb baseline failed: %s\n", res.output.c_str());
    return out;
  }
  char job[4096];
  Baseline b;
  const char* p = res.output.c_str();
  int used = 0;
  // The width 4095 leaves room for the terminator in job, and %n stores the characters consumed
  // without adding to the count of 3. The line "csv:1 ms 1234.5 bytes 99" yields {1234.5, 99}
  // under "csv:1" and moves p on by 25, newline included. The first text that does not match ends
  // the loop, and a job name must hold no whitespace.
  while (std::sscanf(p, "%4095s ms %lf bytes %lld\n%n", job, &b.ms, &b.bytes, &used) == 3) {
    out[job] = b;
    p += used;
  }
  return out;
}

// Times one export to a file and returns seconds, or -1 when opening, writing or flushing fails.
// The file is truncated at each call, so repeated runs can share a path. Opening and closing stay
// outside the measured time.
double WriteFile(const std::string& path, const std::function<Status(io::Writer*)>& write) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  auto start = Clock::now();
  Status st;
  {
    io::Writer w = io::Writer::ToFd(fd, 1 << 20);
    st = write(&w);
    // The tail of the output may still sit in the writer, so the flush belongs to the timed work
    // and its failure counts as a failed write. The block then ends the writer while fd is still
    // open.
    if (st) st = w.Flush();
  }
  double s = Seconds(start);
  ::close(fd);
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().Message().c_str());
    return -1;
  }
  return s;
}

// Writes n one-line JSON entries and returns the path. Entries go round four partitions, with seq
// counting inside each: entry 4 is partition 0, seq 2. The kind follows the same modulus, so
// partition 0 holds just updates. The instance numbers keep eight digits and repeat after 50,000
// entries.
std::string MakeEventLog(const std::string& path, int64_t n) {
  std::string line;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  io::Writer w = io::Writer::ToFd(fd, 1 << 20);
  const char* kinds[] = {"update", "transition", "message_sent", "entity_created"};
  for (int64_t i = 0; i < n; ++i) {
    line = "{\"partition\":" + std::to_string(i % 4) + ",\"turn\":" + std::to_string(i / 1000) +
           ",\"seq\":" + std::to_string(i / 4 + 1) +
           ",\"timestamp\":\"2024-01-02T00:00:00Z\",\"entity_type\":\"Order Item\",\"instance_id\":"
           "\"OrderItem-" + std::to_string(10000000 + i % 50000) + "\",\"action_type\":\"" +
           kinds[i % 4] + "\",\"event_name\":\"ship\",\"from_state\":\"open\",\"to_state\":\"shipped\","
           "\"fields\":{\"qty\":" + std::to_string(i % 17) + ",\"price\":" + std::to_string(i % 997) +
           ".25}}\n";
    w.Write(line);
  }
  (void)w.Flush();
  ::close(fd);
  return path;
}

// Child mode: writes the event log's CSV and prints the peak resident set in KiB.
int EventLogRSS(const std::string& log, const std::string& out) {
  double s = WriteFile(out, [&](io::Writer* w) { return exports::WriteEventLogCSV(log, nullptr, w); });
  if (s < 0) return 1;
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in KiB. PeakRSS parses this output as a number, so nothing else may be
  // printed to standard output before it in child mode.
  std::printf("%ld\n", ru.ru_maxrss);
  return 0;
}

// Starts this program again in child mode, because a high-water mark never falls and a shared
// process would carry the peak of earlier work. Returns -1 when the child fails.
long PeakRSS(const std::string& log, const std::string& out) {
  auto res = testing::RunCommand({"/proc/self/exe", "--eventlog-rss", log, out});
  if (res.exit_code != 0) return -1;
  return std::atol(res.output.c_str());
}

// FEN_EXPORT_BENCH=eventlog,table,flush picks parts (all by default).
bool Part(const char* name) {
  const char* only = std::getenv("FEN_EXPORT_BENCH");
  // This is a substring match, so the separator is free, and an unset or empty variable selects
  // every part.
  return only == nullptr || *only == '\0' || std::strstr(only, name) != nullptr;
}

// Runs the chosen parts in turn and prints their ratios. Speed ratios against DuckDB are arranged
// so that larger is better for our side; size, memory and flush ratios so that smaller is better.
// A failed event-log baseline is reported and the run goes on, while a failed table baseline ends
// it with 1.
int Run() {
  testing::TempDir dir;
  constexpr int64_t kRows = 10'000'000;

  // --- event log first, while the process is small ---
  if (Part("eventlog")) {
    std::string big = MakeEventLog(dir.File("event.log"), 2'000'000);
    std::string small = MakeEventLog(dir.File("event_small.log"), 200'000);
    double ours = Median3([&] {
      return WriteFile(dir.File("ev.csv"),
                       [&](io::Writer* w) { return exports::WriteEventLogCSV(big, nullptr, w); });
    });
    // This ends the whole run, not just this part: the DuckDB baseline, the table and the flush
    // are all skipped.
    if (std::getenv("FEN_EXPORT_BENCH_CSV_ONLY") != nullptr) {
      std::printf("event-log csv only: %.3f s\n", ours);
      return 0;
    }
    auto base = RunDuckDB("-", dir.path(), {"jsoncsv:1:" + big});
    // On Linux, exec folds the peak of the replaced process image into ru_maxrss. Measured after
    // the ten million rows were built, both children could report the parent's peak and the ratio
    // would say nothing.
    long rssBig = PeakRSS(big, dir.File("ev.csv"));
    long rssSmall = PeakRSS(small, dir.File("ev.csv"));
    std::filesystem::remove(dir.File("ev.csv"));
    std::filesystem::remove(big);
    std::filesystem::remove(small);
    if (ours > 0 && base.count("jsoncsv:1:" + big)) {
      double theirs = base["jsoncsv:1:" + big].ms / 1000.0;
      std::printf("event-log csv: ours %.3f s, duckdb (1 thread) %.3f s; peak RSS %ld KiB vs %ld KiB "
                  "for a tenth of the log\n",
                  ours, theirs, rssBig, rssSmall);
      // Their time over ours: 3.0 s against 2.0 s prints 1.50.
      std::printf("ratio eventlog-csv/duckdb: %.2f (goal >= 1)\n", theirs / ours);
      std::printf("ratio eventlog-rss/10x-log: %.3f (goal <= 1.1)\n",
                  static_cast<double>(rssBig) / static_cast<double>(rssSmall));
    } else {
      std::printf("event-log baseline failed\n");
    }
  }

  // --- the flat table ---
  if (Part("table")) {
    auto start = Clock::now();
    Table tb = MakeTable(kRows, 1000, false, false);
    std::printf("built %lld rows in %.1f s (untimed)\n", static_cast<long long>(kRows), Seconds(start));
    // Both pointers borrow from tb, which stays in scope until the last export is done.
    const store::Archetype* a = tb.s->archetype(model::EntityTypeIdx(1));
    const model::Config* cfg = tb.cfg.get();
    CountingPool counting;
    double csv = Median3([&] {
      return WriteFile(dir.File("ours.csv"), [&](io::Writer* w) {
        return arrowexport::WriteArchetypeCSV(a, cfg, &counting, w, true);
      });
    });
    // The counter has summed all three runs, hence the division by 3 before the one by rows: 3,000
    // blocks would give 0.00010 per row.
    double csvAllocs = static_cast<double>(counting.count.load()) / 3 / static_cast<double>(kRows);
    std::filesystem::remove(dir.File("ours.csv"));
    if (std::getenv("FEN_EXPORT_BENCH_CSV_ONLY") != nullptr) {
      std::printf("csv only: %.3f s\n", csv);
      return 0;
    }
    // Without this reset the Parquet figure would include the blocks of the CSV runs.
    counting.count = 0;
    double pq = Median3([&] {
      return WriteFile(dir.File("ours.parquet"), [&](io::Writer* w) {
        return arrowexport::WriteArchetypeParquet(a, cfg, &counting, w, true);
      });
    });
    double pqAllocs = static_cast<double>(counting.count.load()) / 3 / static_cast<double>(kRows);
    double pqSize = static_cast<double>(std::filesystem::file_size(dir.File("ours.parquet")));
    // Seconds reads wall time, so work spread over threads shows as a gain here. This run passes
    // no counting pool and leaves the block counts alone.
    double pq8 = Median3([&] {
      return WriteFile(dir.File("ours8.parquet"), [&](io::Writer* w) {
        return arrowexport::WriteArchetypeParquetParallel(a, cfg, nullptr, w, true, 8);
      });
    });
    // Compares the sizes of the two files, not their contents.
    bool same = std::filesystem::file_size(dir.File("ours8.parquet")) ==
                std::filesystem::file_size(dir.File("ours.parquet"));
    std::filesystem::remove(dir.File("ours8.parquet"));
    auto base = RunDuckDB(dir.File("ours.parquet"), dir.path(), {"csv:1", "parquet:1", "parquet:8"});
    // DuckDB's CSV write is timed three times as well (ours is the median of three): the
    // median of its runs.
    if (base.count("csv:1")) {
      std::vector<double> csvMs = {base["csv:1"].ms};
      for (int i = 0; i < 2; i++) {
        auto again = RunDuckDB(dir.File("ours.parquet"), dir.path(), {"csv:1"});
        if (again.count("csv:1")) csvMs.push_back(again["csv:1"].ms);
      }
      std::sort(csvMs.begin(), csvMs.end());
      // With three results this picks the middle one, with two the larger, with one that one. The
      // byte count stays that of the first run.
      base["csv:1"].ms = csvMs[csvMs.size() / 2];
    }
    std::filesystem::remove(dir.File("ours.parquet"));
    // The check must precede the lookups below, since operator[] would insert a zeroed Baseline
    // for a missing job and the rates would divide by zero.
    if (csv < 0 || pq < 0 || pq8 < 0 || base.size() != 3) {
      std::printf("table baseline failed\n");
      return 1;
    }
    auto rate = [&](double s) { return static_cast<double>(kRows) / s; };
    std::printf("csv: ours %.3f s (%.0f rows/s), duckdb %.3f s (%.0f rows/s)\n", csv, rate(csv),
                base["csv:1"].ms / 1000, rate(base["csv:1"].ms / 1000));
    std::printf("parquet: ours %.3f s, %.0f bytes; duckdb %.3f s, %lld bytes\n", pq, pqSize,
                base["parquet:1"].ms / 1000, base["parquet:1"].bytes);
    std::printf("parquet 8 threads: ours %.3f s (same size as one thread: %s), duckdb %.3f s\n", pq8,
                same ? "yes" : "no", base["parquet:8"].ms / 1000);
    std::printf("array blocks per row: csv %.5f, parquet %.5f (per batch, none per row)\n", csvAllocs,
                pqAllocs);
    std::printf("ratio csv-export/duckdb: %.2f (goal >= 2)\n", rate(csv) / rate(base["csv:1"].ms / 1000));
    std::printf("ratio parquet-export/duckdb: %.2f (goal >= 1)\n",
                rate(pq) / rate(base["parquet:1"].ms / 1000));
    std::printf("ratio parquet-export-size/duckdb: %.3f (goal <= 1.1)\n",
                pqSize / static_cast<double>(base["parquet:1"].bytes));
    std::printf("ratio parquet-export-8t/duckdb-8t: %.2f (goal >= 1)\n",
                rate(pq8) / rate(base["parquet:8"].ms / 1000));
  }

  // --- one flushed segment: a store of one segment against one of 100 ---
  if (Part("flush")) {
    // Both stores are built first and their appends alternate, so that the machine's load
    // and the heap's state weigh on both alike.
    Table one = MakeTable(store::kSegSize, store::kSegSize, true, true);
    // Rows and owners are equal in number, so item r refers to owner r and the last segment's
    // references stay within the last owners in both stores.
    Table big = MakeTable(100 * store::kSegSize, 100 * store::kSegSize, true, true);
    auto s1 = arrowexport::ParquetWriters::NewParquetWriters(one.cfg, nullptr, dir.File("flush"),
                                                             "t1", true);
    auto s100 = arrowexport::ParquetWriters::NewParquetWriters(big.cfg, nullptr, dir.File("flush"),
                                                               "t100", true);
    if (!s1 || !s100) return 1;
    // Times the append of the store's last segment and returns -1 on failure. For 100 segments the
    // range is 6,488,064 to 6,553,600, as many rows as the single segment of the small store, so
    // just the size of the surroundings differs.
    auto time = [&](arrowexport::ParquetWriters& set, const Table& tb, int64_t segments) {
      int64_t lo = (segments - 1) * store::kSegSize;
      auto start = Clock::now();
      if (!set.AppendArchetypeRange(model::EntityTypeIdx(1), *tb.s->archetype(model::EntityTypeIdx(1)), lo, lo + store::kSegSize)) return -1.0;
      return Seconds(start);
    };
    std::vector<double> t1, t100;
    // The writers stay open over all nine rounds, so each append adds the same rows again to a
    // target that keeps growing.
    for (int i = 0; i < 9; ++i) {
      t1.push_back(time(**s1, one, 1));
      t100.push_back(time(**s100, big, 100));
    }
    (void)(*s1)->Close();
    (void)(*s100)->Close();
    std::sort(t1.begin(), t1.end());
    std::sort(t100.begin(), t100.end());
    // Index 4 of nine sorted times is the median.
    double oneSeg = t1[4];
    double hundred = t100[4];
    std::filesystem::remove_all(dir.File("flush"));
    std::printf("flush append of 65,536 rows: %.2f ms over one segment, %.2f ms over 100\n",
                oneSeg * 1000, hundred * 1000);
    // A ratio near 1 means that an append costs what its own rows cost, however many the store
    // holds.
    std::printf("ratio flush-append/100x-store: %.2f (goal <= 1.2)\n", hundred / oneSeg);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Child mode is settled before the benchmark library sees the arguments, so its flag and two
  // paths reach EventLogRSS untouched.
  if (argc == 4 && std::strcmp(argv[1], "--eventlog-rss") == 0) return EventLogRSS(argv[2], argv[3]);
  benchmark::Initialize(&argc, argv);  // accepts the flags run-bench.sh passes
  return Run();
}
