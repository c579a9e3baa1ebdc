// One line per measure in the form that scripts/run-benches collects:
//   BENCH <name> ours=<n><unit> ref=<n><unit> ratio=<ours/ref> goal=<=<n>
// `ours` and `ref` are measured in the same run; lower ratio is better.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace bench {

enum class TGoal { AtMost, AtLeast };

inline void Report(const std::string& name, double ours, double ref, const char* unit,
                   double goal, TGoal kind = TGoal::AtMost) {
  const double ratio = ref > 0 ? ours / ref : 0.0;
  std::printf("BENCH %s ours=%.3f%s ref=%.3f%s ratio=%.2f goal=%s%.2f\n", name.c_str(), ours,
              unit, ref, unit, ratio, kind == TGoal::AtMost ? "<=" : ">=", goal);
  std::fflush(stdout);
}

// Average nanoseconds of one call of Fn over Iterations calls, in this process.
template <class F>
double NanosPerCall(F&& Fn, int Iterations) {
  const auto Start = std::chrono::steady_clock::now();
  for (int I = 0; I < Iterations; ++I) Fn();
  const auto End = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::nano>(End - Start).count() / Iterations;
}

// One measure: seconds, peak resident memory in MB (of the measuring process
// and the programs it ran), and a checksum that keeps the work from being
// optimised away.
struct TMeasure {
  double Seconds = 0;
  double PeakMB = 0;
  long long Checksum = 0;
};

// Runs Fn Repeats times in a child process of its own, so that its peak
// memory is its alone; the best time and that peak.
inline TMeasure MeasureInChild(const std::function<long long()>& Fn, int Repeats = 1) {
  int Pipe[2];
  if (pipe(Pipe) != 0) std::abort();
  const pid_t Child = fork();
  if (Child == 0) {
    close(Pipe[0]);
    TMeasure R;
    R.Seconds = 1e30;
    for (int I = 0; I < Repeats; ++I) {
      const auto T0 = std::chrono::steady_clock::now();
      R.Checksum = Fn();
      const auto T1 = std::chrono::steady_clock::now();
      R.Seconds = std::min(R.Seconds, std::chrono::duration<double>(T1 - T0).count());
    }
    rusage Self{}, Children{};
    getrusage(RUSAGE_SELF, &Self);
    getrusage(RUSAGE_CHILDREN, &Children);
    R.PeakMB = std::max(Self.ru_maxrss, Children.ru_maxrss) / 1024.0;
    if (write(Pipe[1], &R, sizeof R) != sizeof R) _exit(1);
    _exit(0);
  }
  close(Pipe[1]);
  TMeasure R;
  if (read(Pipe[0], &R, sizeof R) != sizeof R) std::abort();
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  return R;
}

// Keeps the best time of the rounds and the largest peak memory.
inline void KeepBest(TMeasure& Best, const TMeasure& R, int Round) {
  if (Round == 0 || R.Seconds < Best.Seconds) Best.Seconds = R.Seconds;
  Best.PeakMB = std::max(Best.PeakMB, R.PeakMB);
  Best.Checksum = R.Checksum;
}

}  // namespace bench
