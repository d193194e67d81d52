// The event log and seeding against the cost of the system calls and reading beneath them.
//
// eventlog/raw-write: 1,000,000 mixed entries (transitions, updates, messages with payloads,
// created entities with fields and references) logged through the event-log writer to a
// file, against write(2) of the same entries' lines, encoded beforehand, one write each.
// eventlog/raw-write-null: the same pair writing to /dev/null, so the encoder's own cost
// shows. The writer's loop must allocate nothing once warm: the allocations counted during
// the timed runs are printed.
//
// seeding/csv-read: seeding a 1,000,000-row seed file (identifier, state, taxonomy, integer,
// float and dimension columns and a reference) against the bare CSV reader reading the same
// file record by record twice over, as seeding must: once to check every row, once to create
// the entities.
//
// Each side runs several times, alternating; the best time of each counts. Times are the
// thread's CPU time (user and system), which the load of a shared machine does not inflate.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/engine/compile/compile.h"
#include "core/engine/model/timing.h"
#include "core/engine/seed/seed.h"
#include "core/engine/telemetry/eventlog.h"
#include "platform/csv/csv.h"
#include "platform/files/files.h"
#include "platform/log/log.h"

namespace {

std::atomic<int64_t> g_allocs{0};

}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kEntries = 1000000;
constexpr int64_t kRows = 1000000;
constexpr int kRounds = 3;
constexpr int kSeedRounds = 7;
// Distinct entries, cycled: as many as a partition's reused entries hold at once.
constexpr size_t kTemplates = 64;

// The calling thread's CPU time (user and system) that f takes: on a shared machine wall
// time measures the scheduler too.
double CPUNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
double Seconds(const std::function<void()>& f) {
  const double t0 = CPUNow();
  f();
  return CPUNow() - t0;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Die(const char* what) {
  std::fprintf(stderr, "telemetry_bench: %s\n", what);
  std::exit(1);
}

// Entries of the kinds a run logs.
std::vector<fen::telemetry::EventLogEntry> Templates() {
  std::vector<fen::telemetry::EventLogEntry> out(kTemplates);
  for (size_t i = 0; i < out.size(); ++i) {
    fen::telemetry::EventLogEntry& e = out[i];
    e.EntityType = i % 2 == 0 ? "Customer" : "Order";
    e.InstanceID = (i % 2 == 0 ? "Customer-" : "Order-") + std::to_string(10000000 + i);
    switch (i % 4) {
      case 0:
        e.ActionType = "transition";
        e.EventName = "ship";
        e.FromState = "open";
        e.ToState = "shipped";
        break;
      case 1:
        e.ActionType = "update";
        e.EventName = "order";
        e.FromState = "active";
        e.Operator = "add";
        e.Fields.SetFloat("amount", 12.5 + static_cast<double>(i) / 7);
        break;
      case 2: {
        e.ActionType = "message_sent";
        e.MessageName = "paid";
        e.TargetEntityType = "Customer";
        e.TargetInstanceID = "Customer-00000017";
        e.Fields.SetInt("depth", 1);
        fen::telemetry::FieldMap& p = e.Fields.SetObject("payload");
        p.SetString("tier", "gold");
        p.SetInt("amount", static_cast<int64_t>(i));
        break;
      }
      case 3:
        e.ActionType = "entity_created";
        e.ToState = "open";
        e.Fields.SetString("tier", "silver");
        e.Fields.SetInt("visits", static_cast<int64_t>(i));
        e.Fields.SetFloat("score", 0.1 * static_cast<double>(i));
        e.Fields.SetString("nick", "Ann <& co>");
        e.Fields.SetString("joined_at", "2024-01-04T00:00:00Z");
        e.ReferenceIDs.SetString("buyer", "Customer-00000003");
        break;
    }
  }
  return out;
}

struct WritePair {
  double writer = 1e300;
  double raw = 1e300;
  double encode = 1e300;  // encoding alone, into one reused buffer
  int64_t allocs = -1;
};

WritePair TimeWrites(const std::string& dir, const std::string& name, bool regular) {
  auto templates = Templates();
  auto timing = fen::model::ParseTimingConfig("1h", "2024-01-01T00:00:00Z");
  if (!timing) Die("timing");
  // The same lines, encoded once.
  std::vector<std::string> lines;
  for (auto& e : templates) {
    e.Seq = 123456;
    e.Timestamp = "2024-01-01T01:00:00Z";
    std::string line;
    fen::telemetry::AppendEventLogLine(&line, e);
    lines.push_back(std::move(line));
  }
  WritePair out;
  // The writer and the raw writes take turns in blocks of 10,000 entries, each on its own
  // file, so that both meet the same state of the page cache and the disk.
  const std::string path = dir + "/" + name;
  const std::string rawPath = regular ? dir + "/raw.log" : path;
  constexpr int64_t kBlock = 10000;
  for (int round = 0; round < kRounds; ++round) {
    if (regular) {
      fs::remove(path);
      fs::remove(rawPath);
    }
    auto w = fen::telemetry::openEventLogWriter(dir, name, &*timing, 0);
    if (!w) Die("opening the writer");
    const int fd = ::open(rawPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) Die("opening the raw file");
    // Warm-up: every buffer reaches its size.
    for (auto& e : templates) {
      if (!(*w)->Log(e)) Die("log");
    }
    double writer = 0;
    double raw = 0;
    int64_t allocs = 0;
    for (int64_t from = 0; from < kEntries; from += kBlock) {
      writer += Seconds([&] {
        const int64_t before = g_allocs.load();
        for (int64_t i = from; i < from + kBlock; ++i) {
          fen::telemetry::EventLogEntry& e = templates[static_cast<size_t>(i) % kTemplates];
          e.Turn = i / 1000;  // a thousand entries a turn
          if (!(*w)->Log(e)) Die("log");
        }
        allocs += g_allocs.load() - before;
      });
      raw += Seconds([&] {
        for (int64_t i = from; i < from + kBlock; ++i) {
          const std::string& line = lines[static_cast<size_t>(i) % kTemplates];
          if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            Die("raw write");
          }
        }
      });
    }
    out.writer = std::min(out.writer, writer);
    out.raw = std::min(out.raw, raw);
    // One timestamp text per turn: a thousand turns.
    out.allocs = std::max(out.allocs, allocs);
    if (!(*w)->Close()) Die("close");
    ::close(fd);
    if (regular) {
      fs::remove(path);
      fs::remove(rawPath);
    }

    std::string buf;
    size_t bytes = 0;
    out.encode = std::min(out.encode, Seconds([&] {
      for (int64_t i = 0; i < kEntries; ++i) {
        buf.clear();
        fen::telemetry::AppendEventLogLine(&buf, templates[static_cast<size_t>(i) % kTemplates]);
        bytes += buf.size();
      }
    }));
    if (bytes == 0) Die("encoding");
  }
  return out;
}

constexpr const char* kScenario = R"(type: fenwold_scenario
name: seedbench
taxonomy:
  tier:
    options: [gold, silver, bronze]
state_machines:
  Customer:
    init_state: active
    load_file: customers.csv
    reference:
      - {name: friend, entity: Customer}
    fields:
      taxonomy:
        - name: tier
      counters:
        - name: visits
      measures:
        - name: score
      dimensions:
        - name: nick
    states:
      active:
        terminal: true
      vip:
        terminal: true
)";

void WriteSeedFile(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  out << "ID,state,tier,visits,score,nick,friend\n";
  const char* tiers[] = {"gold", "silver", "bronze"};
  const char* nicks[] = {"ann", "bob", "cy", "dee", "ed", "flo", "gus", "hal"};
  std::string line;
  for (int64_t r = 0; r < kRows; ++r) {
    line.clear();
    line += "Customer-";
    line += std::to_string(r + 1);
    line += ",";
    line += r % 3 == 0 ? "vip," : "active,";
    line += tiers[r % 3];
    line += ",";
    line += std::to_string(r % 997);
    line += ",";
    line += std::to_string(static_cast<double>(r) / 8);
    line += ",";
    line += nicks[r % 8];
    line += ",";
    if (r > 0) {
      line += "Customer[";
      line += std::to_string(r - 1);
      line += "]";
    }
    line += "\n";
    out << line;
  }
}

}  // namespace

int main() {
  fen::log::HandlerOptions quiet;
  quiet.level = fen::log::Level::kError;
  fen::log::SetDefault(std::make_shared<fen::log::Logger>(
      fen::log::NewTextHandler(fen::log::FdSink(2), quiet)));
  const fs::path dir = fs::temp_directory_path() / ("fen_telemetry_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);

  // FEN_BENCH_PART=seed or =eventlog runs one half (for profiling).
  const char* part = std::getenv("FEN_BENCH_PART");
  const bool logs = part == nullptr || std::string(part) != "seed";
  const bool seeding = part == nullptr || std::string(part) != "eventlog";
  const WritePair file = logs ? TimeWrites(dir.string(), "event.log", true) : WritePair{};
  const WritePair null = logs ? TimeWrites("/dev", "null", false) : WritePair{};
  if (logs) {
    std::printf("event log to a file: %.0f ns per entry (write(2) alone %.0f ns)\n",
                file.writer * 1e9 / kEntries, file.raw * 1e9 / kEntries);
    std::printf("event log to /dev/null: %.0f ns per entry (write(2) alone %.0f ns)\n",
                null.writer * 1e9 / kEntries, null.raw * 1e9 / kEntries);
    std::printf("encoding alone: %.0f ns per entry\n", null.encode * 1e9 / kEntries);
    std::printf("allocations while logging %lld entries: %lld (timestamp texts of 1000 turns)\n",
                static_cast<long long>(kEntries), static_cast<long long>(file.allocs));
  }

  // Seeding.
  if (!seeding) {
    fs::remove_all(dir);
    std::printf("ratio eventlog/raw-write: %.2f (goal >= 0.8)\n", file.raw / file.writer);
    std::printf("ratio eventlog/raw-write-null: %.2f (goal >= 0.4)\n", null.raw / null.writer);
    return 0;
  }
  const std::string csvPath = (dir / "customers.csv").string();
  WriteSeedFile(csvPath);
  {
    std::ofstream(dir / "scenario.yaml") << kScenario;
  }
  auto res = fen::compile::Compile(fen::load::FileSource{(dir / "scenario.yaml").string()});
  if (!res.Config || res.hasErrors) Die("compiling the seeding scenario");
  int64_t records = 0;
  // One bare reading of the file, record by record, through one reused piece buffer.
  auto readOnce = [&] {
    auto stream = fen::files::Disk().Open(csvPath, {.regular_only = true});
    if (!stream) Die("opening the seed file");
    std::vector<char> piece(64 * 1024);
    fen::csv::Reader reader([&]() -> fen::Result<std::string_view> {
      auto n = (*stream)->Read(piece);
      if (!n) return fen::Fail(n.error());
      return std::string_view(piece.data(), *n);
    });
    fen::csv::Record record;
    records = 0;
    for (;;) {
      auto more = reader.Read(&record);
      if (!more) Die("reading the seed file");
      if (!*more) break;
      ++records;
    }
  };
  // Each seeding is paired with the readings just before and after it, so that a change in
  // the machine's load between rounds shows in both; the ratio is the median of the pairs'.
  std::vector<double> pairRatios;
  std::vector<double> readTimes;
  std::vector<double> seedTimes;
  auto readTwice = [&] {
    return Seconds([&] {
      readOnce();
      readOnce();
    });
  };
  double readBefore = readTwice();
  for (int round = 0; round < kSeedRounds; ++round) {
    std::unique_ptr<fen::store::ArchetypeEntityStore> store;
    const double seedTime = Seconds([&] {
      store = fen::store::ArchetypeEntityStore::FromConfig(res.Config, false);
      auto st = fen::seed::SeedAll(*store, *res.Config, 1, dir.string(), false);
      if (!st) Die(st.error().Message().c_str());
    });
    const double readAfter = readTwice();
    const double readTime = (readBefore + readAfter) / 2;
    pairRatios.push_back(readTime / seedTime);
    readTimes.push_back(readTime);
    seedTimes.push_back(seedTime);
    readBefore = readAfter;
    if (store->PendingCount() != kRows) Die("seeding made the wrong number of entities");
    const fen::model::EntityTypeIdx customer = store->TypeIndex("Customer");
    const auto [friendOf, set] = store->GetReference({customer, kRows - 1},
                                                     fen::model::ReferenceSlotIdx(0));
    if (!set || friendOf != fen::model::EntityHandle{customer, kRows - 2}) {
      Die("seeding set the wrong references");
    }
  }
  if (records != kRows + 1) Die("the reader read the wrong number of records");
  std::printf("seeding %lld rows: %.0f ms (reading the file twice alone %.0f ms), medians of %d\n",
              static_cast<long long>(kRows), Median(seedTimes) * 1e3, Median(readTimes) * 1e3,
              kSeedRounds);
  fs::remove_all(dir);

  if (logs) {
    std::printf("ratio eventlog/raw-write: %.2f (goal >= 0.8)\n", file.raw / file.writer);
    std::printf("ratio eventlog/raw-write-null: %.2f (goal >= 0.4)\n", null.raw / null.writer);
  }
  std::printf("ratio seeding/csv-read: %.2f (goal >= 0.5)\n", Median(pairRatios));
  return 0;
}
