// One line per measure in the form that scripts/run-benches collects:
//   BENCH <name> ours=<n><unit> ref=<n><unit> ratio=<ours/ref> goal=<=<n>
// `ours` and `ref` are measured in the same run; lower ratio is better.
#pragma once

#include <cstdio>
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

}  // namespace bench
