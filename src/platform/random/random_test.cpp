#include "platform/random/random.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace fen::random {
namespace {

// The statistical tests below use fixed seeds, so they are deterministic: their bounds are
// several standard errors wide to survive a change of seed, but they can never flake.

TEST(RngTest, KnownStream) {
  // xoshiro256++ seeded through splitmix64, checked against an independent implementation.
  Rng zero(0);
  EXPECT_EQ(zero.Uint64(), 0x53175d61490b23dfULL);
  EXPECT_EQ(zero.Uint64(), 0x61da6f3dc380d507ULL);
  EXPECT_EQ(zero.Uint64(), 0x5c0fdf91ec9a7bfcULL);
  EXPECT_EQ(zero.Uint64(), 0x02eebf8c3bbe5e1aULL);
  Rng answer(42);
  EXPECT_EQ(answer.Uint64(), 0xd0764d4f4476689fULL);
  EXPECT_EQ(answer.Uint64(), 0x519e4174576f3791ULL);
}

TEST(RngTest, SeedsAndCopies) {
  Rng a(7), b(7), c(8);
  for (int i = 0; i < 100; i++) ASSERT_EQ(a.Uint64(), b.Uint64());
  EXPECT_NE(Rng(7).Uint64(), c.Uint64());
  // A copy continues the same stream independently of the original.
  Rng copy = a;
  const uint64_t next = a.Uint64();
  EXPECT_EQ(copy.Uint64(), next);
  // Reseeding restarts the stream.
  a.Seed(7);
  EXPECT_EQ(a, Rng(7));
}

TEST(RngTest, BoundedIntegersAreUnbiased) {
  Rng rng(12345);
  // Small bounds: every value appears, with counts inside a generous chi-square bound.
  for (int64_t n : {1, 2, 3, 6, 7, 10}) {
    constexpr int kPerValue = 20000;
    std::vector<int64_t> counts(static_cast<size_t>(n), 0);
    for (int64_t i = 0; i < n * kPerValue; i++) {
      const int64_t v = rng.IntN(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
      counts[static_cast<size_t>(v)]++;
    }
    double chi2 = 0;
    for (int64_t c : counts) chi2 += std::pow(static_cast<double>(c - kPerValue), 2) / kPerValue;
    // Mean n-1, standard deviation sqrt(2(n-1)); 5 sigma plus slack.
    EXPECT_LT(chi2, (n - 1) + 5 * std::sqrt(2.0 * (n - 1)) + 5) << "n=" << n;
  }
  // A bound of about 2/3 of 2^63: reducing a 63-bit draw modulo n would put two thirds of
  // the draws below n/2; an unbiased draw puts half there.
  const int64_t big = (INT64_MAX / 3) * 2;
  int below = 0;
  constexpr int kDraws = 100000;
  for (int i = 0; i < kDraws; i++) {
    const int64_t v = rng.Int63n(big);
    ASSERT_GE(v, 0);
    ASSERT_LT(v, big);
    if (v < big / 2) below++;
  }
  EXPECT_NEAR(static_cast<double>(below) / kDraws, 0.5, 0.01);
  // The largest bounds and the invalid ones.
  EXPECT_LT(rng.Uint64n(UINT64_MAX), UINT64_MAX);
  EXPECT_EQ(rng.Uint64n(0), 0u);
  EXPECT_GE(rng.Int63(), 0);
}

TEST(RngDeathTest, BoundsBelowOneAreABug) {
  Rng rng(7);
  EXPECT_EXIT(rng.IntN(0), ::testing::ExitedWithCode(2), "BUG: invalid argument to IntN");
  EXPECT_EXIT(rng.IntN(-5), ::testing::ExitedWithCode(2), "BUG: invalid argument to IntN");
  EXPECT_EXIT(rng.Int63n(0), ::testing::ExitedWithCode(2), "BUG: invalid argument to Int63n");
  EXPECT_EXIT(IntN(0), ::testing::ExitedWithCode(2), "BUG: invalid argument to IntN");
}

TEST(RngTest, UnitDrawIsTheLow53BitsOfOneDraw) {
  Rng a(42), b(42);
  for (int i = 0; i < 1000; ++i) {
    const uint64_t bits = b.Uint64() & ((uint64_t{1} << 53) - 1);
    ASSERT_EQ(a.Float64(), static_cast<double>(bits) * 0x1.0p-53) << i;
  }
}

struct Moments {
  double mean = 0, variance = 0;
};

template <class Draw>
Moments Measure(int n, Draw&& draw, const std::function<void(double)>& each = nullptr) {
  double sum = 0, sum2 = 0;
  for (int i = 0; i < n; i++) {
    const double x = draw();
    if (each) each(x);
    sum += x;
    sum2 += x * x;
  }
  Moments m;
  m.mean = sum / n;
  m.variance = sum2 / n - m.mean * m.mean;
  return m;
}

TEST(RngTest, Float64IsUniformOnTheUnitInterval) {
  Rng rng(99);
  bool on_grid = true;
  int low_tenth = 0;
  const Moments m = Measure(
      1000000, [&] { return rng.Float64(); },
      [&](double x) {
        ASSERT_GE(x, 0.0);
        ASSERT_LT(x, 1.0);
        on_grid = on_grid && std::ldexp(x, 53) == std::floor(std::ldexp(x, 53));
        if (x < 0.1) low_tenth++;
      });
  EXPECT_TRUE(on_grid) << "values must be multiples of 2^-53";
  EXPECT_NEAR(m.mean, 0.5, 0.003);
  EXPECT_NEAR(m.variance, 1.0 / 12, 0.002);
  EXPECT_NEAR(low_tenth / 1e6, 0.1, 0.002);
}

TEST(RngTest, NormalAndExponentialShapes) {
  constexpr int kDraws = 2000000;
  Rng rng(2024);
  int beyond2 = 0, beyond35 = 0, negative = 0;
  const Moments norm = Measure(
      kDraws, [&] { return rng.NormFloat64(); },
      [&](double x) {
        ASSERT_TRUE(std::isfinite(x));
        if (std::fabs(x) > 2) beyond2++;
        if (std::fabs(x) > 3.5) beyond35++;  // only reachable through the tail beyond r
        if (x < 0) negative++;
      });
  EXPECT_NEAR(norm.mean, 0, 0.005);
  EXPECT_NEAR(norm.variance, 1, 0.01);
  EXPECT_NEAR(static_cast<double>(beyond2) / kDraws, 0.0455, 0.001);
  EXPECT_NEAR(static_cast<double>(beyond35) / kDraws, 4.65e-4, 0.8e-4);
  EXPECT_NEAR(static_cast<double>(negative) / kDraws, 0.5, 0.002);

  int beyond3 = 0, beyond8 = 0;
  const Moments exp = Measure(
      kDraws, [&] { return rng.ExpFloat64(); },
      [&](double x) {
        ASSERT_GE(x, 0);
        ASSERT_TRUE(std::isfinite(x));
        if (x > 3) beyond3++;
        if (x > 8) beyond8++;  // the tail beyond r
      });
  EXPECT_NEAR(exp.mean, 1, 0.005);
  EXPECT_NEAR(exp.variance, 1, 0.02);
  EXPECT_NEAR(static_cast<double>(beyond3) / kDraws, std::exp(-3.0), 0.001);
  EXPECT_NEAR(static_cast<double>(beyond8) / kDraws, std::exp(-8.0), 0.6e-4);
}

TEST(RngTest, ShuffleIsAUniformPermutation) {
  Rng rng(5);
  std::map<std::array<int, 4>, int> seen;
  constexpr int kRounds = 48000;
  for (int r = 0; r < kRounds; r++) {
    std::array<int, 4> items = {0, 1, 2, 3};
    rng.Shuffle(std::span<int>(items));
    seen[items]++;
  }
  ASSERT_EQ(seen.size(), 24u);  // every ordering occurs, and only orderings of the input
  for (const auto& [perm, count] : seen) {
    EXPECT_NEAR(count, kRounds / 24, 200) << perm[0] << perm[1] << perm[2] << perm[3];
  }
  // Degenerate sizes never call swap.
  int calls = 0;
  for (int64_t n : {-3, 0, 1}) rng.Shuffle(n, [&](int64_t, int64_t) { calls++; });
  EXPECT_EQ(calls, 0);
}

TEST(ProcessSourceTest, DrawsAreInRangeAndThreadsDiffer) {
  for (int i = 0; i < 1000; i++) {
    const double u = Float64();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
    const int64_t k = IntN(6);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 6);
    ASSERT_GE(Int63n(3), 0);
    ASSERT_GE(Int63(), 0);
    ASSERT_GE(ExpFloat64(), 0);
    ASSERT_TRUE(std::isfinite(NormFloat64()));
  }
  // Each thread seeds its own generator: the first draws of many threads are all different.
  constexpr int kThreads = 8;
  std::vector<uint64_t> firsts(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++) {
      threads.emplace_back([&firsts, t] { firsts[static_cast<size_t>(t)] = Uint64(); });
    }
  }
  EXPECT_EQ(std::set<uint64_t>(firsts.begin(), firsts.end()).size(), firsts.size());
  EXPECT_NE(Seed64(), Seed64());

  std::vector<int> items(50);
  std::iota(items.begin(), items.end(), 0);
  Shuffle(std::span<int>(items));
  std::vector<int> sorted = items;
  std::sort(sorted.begin(), sorted.end());
  for (int i = 0; i < 50; i++) ASSERT_EQ(sorted[static_cast<size_t>(i)], i);
}

TEST(ProcessSourceTest, ForkedChildDoesNotReplayTheParent) {
  (void)Uint64();  // make sure this thread's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const uint64_t v = Uint64();
    const bool ok = write(fds[1], &v, sizeof v) == static_cast<ssize_t>(sizeof v);
    _exit(ok ? 0 : 1);
  }
  const uint64_t mine = Uint64();
  uint64_t child = 0;
  ASSERT_EQ(read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(child, mine);
}

TEST(ScopedSourceTest, InstallsAndRestoresPerThread) {
  Rng a(7), b(7);
  EXPECT_EQ(random_internal::InstalledSource(), nullptr);
  {
    random_internal::ScopedSource outer(&a);
    EXPECT_EQ(Uint64(), b.Uint64());
    Rng c(9), d(9);
    {
      random_internal::ScopedSource inner(&c);
      EXPECT_EQ(random_internal::InstalledSource(), &c);
      EXPECT_EQ(IntN(1000), d.IntN(1000));
    }
    EXPECT_EQ(random_internal::InstalledSource(), &a);
    // Another thread keeps its own source.
    std::thread([] { EXPECT_EQ(random_internal::InstalledSource(), nullptr); }).join();
    EXPECT_EQ(Float64(), b.Float64());
  }
  EXPECT_EQ(random_internal::InstalledSource(), nullptr);
}

TEST(SecureBytesTest, FillsBuffers) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(SecureBytes(a).has_value());
  ASSERT_TRUE(SecureBytes(b).has_value());
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::any_of(a.begin(), a.end(), [](uint8_t x) { return x != 0; }));
  EXPECT_TRUE(SecureBytes(std::span<uint8_t>()).has_value());
}

}  // namespace
}  // namespace fen::random
