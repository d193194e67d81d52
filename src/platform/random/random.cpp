#include "platform/random/random.h"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>
#include <time.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace fen::random {

namespace random_internal {
void Fault(const char* message) {
  std::fprintf(stderr, "BUG: %s\n", message);
  std::fflush(stderr);
  std::_Exit(2);
}
}  // namespace random_internal

namespace {

// Ziggurat tables (Marsaglia and Tsang, "The Ziggurat Method for Generating Random
// Variables", 2000), computed once. Layer i spans [0, x[i]) horizontally and
// [f(x[i]), f(x[i+1])) vertically; every layer has the same area. Layer 0 is the base strip
// under f(r) plus the tail beyond r, drawn as a rectangle of width x[0] = v / f(r).
//
// Unlike the original code, the layer index, the sign and the 53-bit magnitude come from
// disjoint bits of one 64-bit draw, so they are independent.
template <int N>
struct Ziggurat {
  double x[N + 1];
  double f[N + 1];
};

constexpr int kNormLayers = 128;
constexpr double kNormR = 3.442619855899;
constexpr double kNormV = 9.91256303526217e-3;

constexpr int kExpLayers = 256;
constexpr double kExpR = 7.69711747013104972;
constexpr double kExpV = 3.949659822581572e-3;

const Ziggurat<kNormLayers>& NormTable() {
  static const Ziggurat<kNormLayers> table = [] {
    Ziggurat<kNormLayers> t{};
    auto density = [](double x) { return std::exp(-0.5 * x * x); };
    t.x[0] = kNormV / density(kNormR);
    t.x[1] = kNormR;
    for (int i = 1; i < kNormLayers - 1; i++) {
      t.x[i + 1] = std::sqrt(-2 * std::log(kNormV / t.x[i] + density(t.x[i])));
    }
    t.x[kNormLayers] = 0;
    for (int i = 0; i <= kNormLayers; i++) t.f[i] = density(t.x[i]);
    return t;
  }();
  return table;
}

const Ziggurat<kExpLayers>& ExpTable() {
  static const Ziggurat<kExpLayers> table = [] {
    Ziggurat<kExpLayers> t{};
    t.x[0] = kExpV / std::exp(-kExpR);
    t.x[1] = kExpR;
    for (int i = 1; i < kExpLayers - 1; i++) {
      t.x[i + 1] = -std::log(kExpV / t.x[i] + std::exp(-t.x[i]));
    }
    t.x[kExpLayers] = 0;
    for (int i = 0; i <= kExpLayers; i++) t.f[i] = std::exp(-t.x[i]);
    return t;
  }();
  return table;
}

}  // namespace

double Rng::NormFloat64() {
  const Ziggurat<kNormLayers>& t = NormTable();
  for (;;) {
    const uint64_t u = Uint64();
    const int i = static_cast<int>(u & (kNormLayers - 1));
    const bool negative = (u & kNormLayers) != 0;
    const double z = static_cast<double>(u >> 11) * 0x1.0p-53 * t.x[i];
    if (z < t.x[i + 1]) return negative ? -z : z;
    if (i == 0) {
      // The tail beyond r (Marsaglia's method for the normal tail).
      double a, b;
      do {
        a = -std::log(1 - Float64()) / kNormR;
        b = -std::log(1 - Float64());
      } while (b + b < a * a);
      return negative ? -(kNormR + a) : kNormR + a;
    }
    if (t.f[i] + Float64() * (t.f[i + 1] - t.f[i]) < std::exp(-0.5 * z * z)) {
      return negative ? -z : z;
    }
  }
}

double Rng::ExpFloat64() {
  const Ziggurat<kExpLayers>& t = ExpTable();
  for (;;) {
    const uint64_t u = Uint64();
    const int i = static_cast<int>(u & (kExpLayers - 1));
    const double z = static_cast<double>(u >> 11) * 0x1.0p-53 * t.x[i];
    if (z < t.x[i + 1]) return z;
    // The exponential has no memory: its tail beyond r is r plus a fresh draw.
    if (i == 0) return kExpR - std::log(1 - Float64());
    if (t.f[i] + Float64() * (t.f[i + 1] - t.f[i]) < std::exp(-z)) return z;
  }
}

namespace random_internal {

struct Seeder {
  // Sets the whole 256-bit state from secure bytes. The all-zero state is the one state
  // xoshiro never leaves, so it is replaced (it has probability 2^-256 anyway).
  static void SeedFromBytes(Rng* rng, const uint8_t (&bytes)[32]) {
    uint64_t any = 0;
    for (int w = 0; w < 4; w++) {
      std::memcpy(&rng->s_[w], bytes + 8 * w, 8);
      any |= rng->s_[w];
    }
    if (any == 0) rng->Seed(0);
  }
};

}  // namespace random_internal

namespace random_internal {
// Constant-initialised, so access needs no guard; seeded on the first draw of each thread.
constinit thread_local LocalSource local_source;
constinit thread_local Rng* installed_source = nullptr;
}  // namespace random_internal

namespace {

using random_internal::installed_source;
using random_internal::local_source;

void ForgetSeedAfterFork() { local_source.seeded = false; }

// The bytes for a thread's seed: the secure source, else the kernel's entropy call, else a
// mix of clock, thread and address (never expected; it keeps the program running rather
// than stopping on a failed seed of a simulation generator).
void SeedBytes(uint8_t (&out)[32]) {
  if (RAND_bytes(out, sizeof out) == 1) return;
  ERR_clear_error();
  if (getentropy(out, sizeof out) == 0) return;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  Rng mix(static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec));
  const uint64_t extra = std::hash<std::thread::id>{}(std::this_thread::get_id()) ^
                         reinterpret_cast<uintptr_t>(&local_source);
  for (int w = 0; w < 4; w++) {
    const uint64_t word = mix.Uint64() ^ extra;
    std::memcpy(out + 8 * w, &word, 8);
  }
}

}  // namespace

[[gnu::noinline]] void random_internal::SeedThisThread() {
  // A forked child must not replay its parent's stream.
  static std::once_flag fork_hook;
  std::call_once(fork_hook, [] { pthread_atfork(nullptr, nullptr, ForgetSeedAfterFork); });
  uint8_t bytes[32];
  SeedBytes(bytes);
  random_internal::Seeder::SeedFromBytes(&local_source.rng, bytes);
  local_source.seeded = true;
}

namespace {
using random_internal::Local;
}  // namespace

namespace random_internal {
ScopedSource::ScopedSource(Rng* source) : previous_(installed_source) { installed_source = source; }
ScopedSource::~ScopedSource() { installed_source = previous_; }
Rng* InstalledSource() { return installed_source; }
}  // namespace random_internal

double NormFloat64() { return Local().NormFloat64(); }
double ExpFloat64() { return Local().ExpFloat64(); }
uint64_t Seed64() { return Local().Uint64(); }

Status SecureBytes(std::span<uint8_t> out) {
  uint8_t* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    const int chunk = left > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
    if (RAND_bytes(p, chunk) != 1) {
      const unsigned long code = ERR_get_error();
      ERR_clear_error();
      std::memset(out.data(), 0, out.size());
      std::string text = "random: reading secure bytes: ";
      if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        text += buf;
      } else {
        text += "secure source unavailable";
      }
      return Fail(std::move(text));
    }
    p += chunk;
    left -= static_cast<size_t>(chunk);
  }
  return Ok();
}

}  // namespace fen::random
