// Pseudo-random numbers.
//
// The process-wide source (the free functions below) is what the simulation draws from: each
// thread has its own xoshiro256++ generator, seeded on first use from the operating system's
// secure random bytes, so draws never take a lock and two runs never repeat each other.
//
//   double u = random::Float64();           // [0, 1)
//   int64_t k = random::IntN(6);            // 0..5, unbiased
//   random::Rng gen(random::Seed64());      // an own generator, seeded from the source
//
// `Rng` is the same generator as a plain value: deterministic for a given seed, cheap to
// copy, not safe to share between threads without a lock.
//
// `SecureBytes` is not a pseudo-random draw: it reads the cryptographic source directly, for
// identifiers that must not be guessable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

#include "platform/errors/errors.h"

namespace fen::random {

namespace random_internal {
__extension__ typedef unsigned __int128 Uint128;
struct Seeder;
// Prints "BUG: " and the message to standard error and ends the process with status 2.
[[noreturn]] void Fault(const char* message);

// Fisher-Yates over n elements: draw(k) gives a uniform integer in [0, k), swap(i, j) swaps.
template <class Draw, class Swap>
void FisherYates(int64_t n, Draw&& draw, Swap&& swap) {
  for (int64_t i = n - 1; i > 0; i--) swap(i, draw(i + 1));
}

// The same over a span of items.
template <class Draw, class T>
void FisherYates(std::span<T> items, Draw&& draw) {
  FisherYates(static_cast<int64_t>(items.size()), draw, [&](int64_t i, int64_t j) {
    using std::swap;
    swap(items[static_cast<size_t>(i)], items[static_cast<size_t>(j)]);
  });
}
}  // namespace random_internal

class Rng;

namespace random_internal {
// Test-and-bench seam for repeatable runs: while a ScopedSource lives, the process-wide draws
// of the thread that made it come from the given generator instead of the thread's own, and
// InstalledSource() returns it (null otherwise). Nests; the generator must outlive the scope.
// The thread's own generator is left as it was.
class ScopedSource {
 public:
  explicit ScopedSource(Rng* source);
  ~ScopedSource();
  ScopedSource(const ScopedSource&) = delete;
  ScopedSource& operator=(const ScopedSource&) = delete;

 private:
  Rng* previous_;
};
// The generator installed on the calling thread, or null.
Rng* InstalledSource();
}  // namespace random_internal

// xoshiro256++ (Blackman and Vigna): 256 bits of state, period 2^256 - 1.
// A line of its own: generators of different threads never share a cache line.
class alignas(64) Rng {
 public:
  using result_type = uint64_t;  // so an Rng also serves the <random> and <algorithm> templates

  // Seeds the state by running splitmix64 from seed, as the generator's authors advise; every
  // seed (0 included) gives a valid, distinct stream. The default is seed 0.
  constexpr Rng() : Rng(0) {}
  constexpr explicit Rng(uint64_t seed) { Seed(seed); }

  constexpr void Seed(uint64_t seed) {
    uint64_t x = seed;
    for (uint64_t& word : s_) word = SplitMix64(&x);
  }

  // 64 uniformly random bits.
  constexpr uint64_t Uint64() {
    const uint64_t result = Rotl(s_[0] + s_[3], 23) + s_[0];
    const uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = Rotl(s_[3], 45);
    return result;
  }

  // A non-negative 63-bit integer.
  constexpr int64_t Int63() { return static_cast<int64_t>(Uint64() >> 1); }

  // A uniform integer in [0, n), without modulo bias (Lemire's multiply-and-reject).
  // n <= 0 has no valid answer: a caller's fault, which stops the program with
  // "BUG: invalid argument to Int63n" (or IntN) and exit status 2.
  constexpr int64_t Int63n(int64_t n) {
    if (n <= 0) random_internal::Fault("invalid argument to Int63n");
    return static_cast<int64_t>(Below(static_cast<uint64_t>(n)));
  }
  constexpr int64_t IntN(int64_t n) {
    if (n <= 0) random_internal::Fault("invalid argument to IntN");
    return static_cast<int64_t>(Below(static_cast<uint64_t>(n)));
  }

  // A uniform integer in [0, n) for any n > 0 of the full unsigned range; 0 when n == 0.
  constexpr uint64_t Uint64n(uint64_t n) { return n == 0 ? 0 : Below(n); }

  // A uniform double in [0, 1) from the low 53 bits of one draw times 2^-53: every value is a
  // multiple of 2^-53, and 1 is never returned.
  constexpr double Float64() {
    return static_cast<double>(Uint64() & ((uint64_t{1} << 53) - 1)) * 0x1.0p-53;
  }

  // A standard normal draw (mean 0, standard deviation 1).
  double NormFloat64();

  // An exponential draw with rate 1 (mean 1), always >= 0.
  double ExpFloat64();

  // Fisher-Yates shuffle of n elements through swap(i, j); nothing happens for n < 2.
  template <class Swap>
  void Shuffle(int64_t n, Swap&& swap) {
    random_internal::FisherYates(n, [this](int64_t k) { return Int63n(k); }, swap);
  }

  template <class T>
  void Shuffle(std::span<T> items) {
    random_internal::FisherYates(items, [this](int64_t k) { return Int63n(k); });
  }

  // UniformRandomBitGenerator.
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return std::numeric_limits<uint64_t>::max(); }
  constexpr uint64_t operator()() { return Uint64(); }

  friend constexpr bool operator==(const Rng&, const Rng&) = default;

 private:
  friend struct random_internal::Seeder;  // seeds the per-thread generators with 256 bits

  static constexpr uint64_t Rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

  static constexpr uint64_t SplitMix64(uint64_t* x) {
    uint64_t z = (*x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }

  // Lemire, "Fast Random Integer Generation in an Interval" (2019). n > 0.
  constexpr uint64_t Below(uint64_t n) {
    random_internal::Uint128 m = static_cast<random_internal::Uint128>(Uint64()) * n;
    uint64_t low = static_cast<uint64_t>(m);
    if (low < n) {
      const uint64_t threshold = (0 - n) % n;  // 2^64 mod n
      while (low < threshold) {
        m = static_cast<random_internal::Uint128>(Uint64()) * n;
        low = static_cast<uint64_t>(m);
      }
    }
    return static_cast<uint64_t>(m >> 64);
  }

  uint64_t s_[4] = {};
};

// --- the process-wide source (one generator per thread) ---

namespace random_internal {
// The calling thread's own generator, seeded on its first draw, and the installed source
// (ScopedSource): here so that the draws below inline into the loops that make them.
struct LocalSource {
  Rng rng;
  bool seeded = false;
};
extern constinit thread_local LocalSource local_source;
extern constinit thread_local Rng* installed_source;
void SeedThisThread();
inline Rng& Local() {
  if (Rng* s = installed_source; s != nullptr) return *s;
  if (!local_source.seeded) [[unlikely]] {
    SeedThisThread();
  }
  return local_source.rng;
}
}  // namespace random_internal

inline uint64_t Uint64() { return random_internal::Local().Uint64(); }
inline int64_t Int63() { return random_internal::Local().Int63(); }
// [0, n); n <= 0 is a "BUG: " stop
inline int64_t IntN(int64_t n) { return random_internal::Local().IntN(n); }
// same as IntN
inline int64_t Int63n(int64_t n) { return random_internal::Local().Int63n(n); }
// [0, 1), low 53 bits of one draw
inline double Float64() { return random_internal::Local().Float64(); }
double NormFloat64();
double ExpFloat64();

// A fresh 64-bit seed drawn from the calling thread's generator, for seeding an own Rng.
uint64_t Seed64();

template <class Swap>
void Shuffle(int64_t n, Swap&& swap) {
  random_internal::FisherYates(n, [](int64_t k) { return Int63n(k); }, swap);
}

template <class T>
void Shuffle(std::span<T> items) {
  random_internal::FisherYates(items, [](int64_t k) { return Int63n(k); });
}

// Fills out with bytes from the cryptographically secure source. Fails only when that source
// cannot deliver; out is then zeroed so that no partly filled buffer is mistaken for a good one.
Status SecureBytes(std::span<uint8_t> out);

}  // namespace fen::random
