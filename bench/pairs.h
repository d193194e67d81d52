// Timed runs of an operation and of its baseline, pair by pair: each pair's ratio is taken
// on its own and the median over the pairs reported, so that a slow moment of the machine
// weighs on both sides of one pair and on one pair only.
#pragma once

#include <time.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace fen::bench {

inline double CpuNow() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One timed run: wall-clock and processor seconds.
struct Time {
  double wall = 0;
  double cpu = 0;
};

inline Time Measure(const std::function<void()>& f) {
  const auto w = std::chrono::steady_clock::now();
  const double c = CpuNow();
  f();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - w).count(),
          CpuNow() - c};
}

inline double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Pairs {
  std::vector<Time> ours, base;

  // The median time of one side.
  double Wall(bool baseline) const { return side(baseline, &Time::wall); }
  double Cpu(bool baseline) const { return side(baseline, &Time::cpu); }
  // The median over the pairs of ours / baseline.
  double WallRatio() const { return ratio(&Time::wall); }
  double CpuRatio() const { return ratio(&Time::cpu); }

 private:
  double side(bool baseline, double Time::*m) const {
    std::vector<double> v;
    for (const Time& t : baseline ? base : ours) v.push_back(t.*m);
    return Median(v);
  }
  double ratio(double Time::*m) const {
    std::vector<double> v;
    for (size_t i = 0; i < ours.size() && i < base.size(); ++i)
      v.push_back(ours[i].*m / base[i].*m);
    return Median(v);
  }
};

// Times op and its baseline runs times each in pairs, alternating which of the two goes first
// (the second of a pair meets the memory and page cache the first has just taken).
// pairPrepare runs before every pair, sidePrepare, when given, before every side (both
// untimed). op returns false when it failed; the pairs stop there.
inline bool Interleave(const std::function<void()>& pairPrepare,
                       const std::function<void()>& sidePrepare, const std::function<bool()>& op,
                       const std::function<void()>& baseline, Pairs& pairs, int runs) {
  for (int run = 0; run < runs; ++run) {
    pairPrepare();
    bool ok = true;
    auto timeOp = [&] {
      if (sidePrepare) sidePrepare();
      pairs.ours.push_back(Measure([&] { ok = op(); }));
    };
    auto timeBase = [&] {
      if (sidePrepare) sidePrepare();
      pairs.base.push_back(Measure(baseline));
    };
    if (run % 2 == 0) {
      timeOp();
      if (ok) timeBase();
    } else {
      timeBase();
      timeOp();
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace fen::bench
