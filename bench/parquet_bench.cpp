// Parquet writing speed and size against DuckDB in the same run: 10 million rows of 6 columns
// (3 int64 with few distinct values, 1 float64, 2 strings from a 1,000-word vocabulary),
// written by our writer from Arrow batches of 65,536 rows, and the same table written by
// DuckDB's COPY ... (FORMAT parquet, COMPRESSION zstd) on one thread; medians over rounds.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/pairs.h"
#include "platform/arrow/builder.h"
#include "platform/parquet/writer.h"
#include "platform/testing/peer.h"

namespace {

using namespace fen;

constexpr int64_t kRows = 10'000'000;
constexpr int64_t kBatch = 65536;
constexpr int kRounds = 3;

uint64_t Next(uint64_t* s) {  // splitmix64
  uint64_t z = (*s += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

std::vector<arrow::RecordBatchPtr> MakeBatches(const arrow::SchemaPtr& schema) {
  std::vector<std::string> words;
  uint64_t seed = 42;
  for (int i = 0; i < 1000; ++i) {
    std::string w;
    int len = 3 + static_cast<int>(Next(&seed) % 8);
    for (int k = 0; k < len; ++k) w += static_cast<char>('a' + Next(&seed) % 26);
    words.push_back(w + std::to_string(i));
  }
  std::vector<arrow::RecordBatchPtr> batches;
  for (int64_t lo = 0; lo < kRows; lo += kBatch) {
    int64_t n = std::min(kBatch, kRows - lo);
    arrow::Int64Builder a, b, c;
    arrow::Float64Builder f;
    arrow::StringBuilder s1, s2;
    for (int64_t i = 0; i < n; ++i) {
      uint64_t r = Next(&seed);
      a.Append(static_cast<int64_t>(r % 8));
      b.Append(static_cast<int64_t>((r >> 8) % 100) * 1000);
      c.Append(static_cast<int64_t>((r >> 16) % 20) - 10);
      f.Append(static_cast<double>(Next(&seed) >> 11) * 0x1.0p-53 * 1000.0);
      (void)s1.Append(words[Next(&seed) % 1000]);
      (void)s2.Append(words[Next(&seed) % 1000]);
    }
    batches.push_back(*arrow::RecordBatch::Make(
        schema, n, {a.Finish(), b.Finish(), c.Finish(), f.Finish(), *s1.Finish(), *s2.Finish()}));
  }
  return batches;
}

int Run() {
  auto schema = std::make_shared<arrow::Schema>(std::vector<arrow::FieldPtr>{
      arrow::MakeField("a", arrow::Int64(), false), arrow::MakeField("b", arrow::Int64(), false),
      arrow::MakeField("c", arrow::Int64(), false), arrow::MakeField("f", arrow::Float64(), false),
      arrow::MakeField("s1", arrow::Utf8(), false), arrow::MakeField("s2", arrow::Utf8(), false)});
  auto batches = MakeBatches(schema);
  testing::TempDir dir;
  std::string ours = dir.File("ours.parquet");
  std::string theirs = dir.File("duckdb.parquet");

  // Rounds of our write then DuckDB's (which loads our file first, untimed); each ratio is
  // taken within its round and the median over the rounds reported, so that a slow moment of
  // the machine weighs on one round only.
  std::vector<double> rates, sizes;
  for (int round = 0; round < kRounds; ++round) {
    int fd = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    auto start = std::chrono::steady_clock::now();
    {
      io::Writer out = io::Writer::ToFd(fd, 1 << 20);
      auto w = parquet::FileWriter::Open(&out, schema);
      if (!w) return 1;
      for (const auto& b : batches) {
        if (auto st = (*w)->WriteBuffered(*b); !st) {
          std::fprintf(stderr, "%s\n", st.error().Message().c_str());
          return 1;
        }
      }
      if (auto st = (*w)->Close(); !st) return 1;
    }
    double our_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    double our_size = static_cast<double>(std::filesystem::file_size(ours));

    auto res = testing::RunCommand(
        {"node", testing::ToolsDir() + "/check/duckdb_copy_bench.mjs", ours, theirs});
    long long rows = 0;
    double ms = 0;
    long long bytes = 0;
    if (res.exit_code != 0 ||
        std::sscanf(res.output.c_str(), "rows %lld ms %lf bytes %lld", &rows, &ms, &bytes) != 3 ||
        rows != kRows) {
      std::fprintf(stderr, "duckdb baseline failed: %s\n", res.output.c_str());
      return 1;
    }
    double our_rate = static_cast<double>(kRows) / our_s;
    double their_rate = static_cast<double>(kRows) / (ms / 1000.0);
    std::printf("round %d: ours %.3f s, %.0f rows/s, %.0f bytes; duckdb (1 thread) %.3f s, %.0f "
                "rows/s, %lld bytes\n",
                round, our_s, our_rate, our_size, ms / 1000.0, their_rate, bytes);
    rates.push_back(our_rate / their_rate);
    sizes.push_back(our_size / static_cast<double>(bytes));
  }
  std::printf("ratio parquet-rows-per-s/duckdb: %.2f (goal >= 1)\n", bench::Median(rates));
  std::printf("ratio parquet-size/duckdb: %.3f (goal <= 1.1)\n", bench::Median(sizes));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // accepts the flags run-bench.sh passes
  return Run();
}
