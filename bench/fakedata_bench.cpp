// Fake-data rendering speed against the npm fake-data package in the same run: one template
// of five tokens (full name, e-mail, city, an integer range, a date) rendered per created
// entity, on one thread, against the package producing the same five values per row in Node.
// Also counts heap allocations per render: a render allocates only its result.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "core/engine/faker/faker.h"
#include "platform/testing/peer.h"

namespace {
std::atomic<int64_t> g_allocs{0};
}  // namespace

void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace fen;

constexpr int64_t kRows = 2'000'000;
constexpr int64_t kPeerRows = 200'000;
constexpr const char* kTemplate =
    "{name} {email} {city} {number:1,1000} {date:2020-01-01,2024-12-31}";

int Run() {
  faker::Faker f(42);
  size_t sink = 0;
  for (int i = 0; i < 10000; i++) sink += f.Render(kTemplate).value_or("").size();  // warm-up

  const int64_t allocs_before = g_allocs.load();
  const auto start = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < kRows; i++) {
    Result<std::string> s = f.Render(kTemplate);
    if (!s) {
      std::fprintf(stderr, "render failed: %s\n", s.error().Message().c_str());
      return 1;
    }
    sink += s->size();
    benchmark::DoNotOptimize(s->data());
  }
  const double our_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double allocs_per_render =
      static_cast<double>(g_allocs.load() - allocs_before) / static_cast<double>(kRows);

  auto res = testing::RunCommand(
      {"node", testing::ToolsDir() + "/check/faker_rows_bench.mjs", std::to_string(kPeerRows)});
  long long rows = 0;
  double ms = 0;
  if (res.exit_code != 0 || std::sscanf(res.output.c_str(), "rows %lld ms %lf", &rows, &ms) != 2 ||
      rows != kPeerRows || ms <= 0) {
    std::fprintf(stderr, "faker-js baseline failed: %s\n", res.output.c_str());
    return 1;
  }
  const double our_rate = static_cast<double>(kRows) / our_s;
  const double their_rate = static_cast<double>(rows) / (ms / 1000.0);
  std::printf("template: %s\n", kTemplate);
  std::printf("ours: %lld rows in %.3f s, %.0f rows/s, %.2f allocations per render (%zu bytes)\n",
              static_cast<long long>(kRows), our_s, our_rate, allocs_per_render, sink);
  std::printf("faker-js (1 thread): %lld rows in %.3f s, %.0f rows/s\n", rows, ms / 1000.0,
              their_rate);
  std::printf("ratio fakedata/faker-js: %.2f (goal >= 10)\n", our_rate / their_rate);
  std::printf("ratio fakedata-allocations-per-render: %.2f (goal <= 1)\n", allocs_per_render);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);  // accepts the flags run-bench.sh passes
  return Run();
}
