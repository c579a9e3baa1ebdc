// Text helpers that sit on hot paths (name lookups, messages) against the C
// library's nearest equivalents.
#include <benchmark/benchmark.h>
#include <strings.h>

#include <chrono>
#include <cstdio>

#include "bench/bench_report.h"
#include "platform/vcl/sysutils.h"

namespace {

// Uses the same format and arguments as the vcl.format measure in main.
void BM_Format(benchmark::State& S) {
  for (auto _ : S) benchmark::DoNotOptimize(vcl::Format("%s %d.%.2d (%s)", "Linux", 6, 1, "Debian"));
}
BENCHMARK(BM_Format);

// This registered benchmark calls vcl::SameText, while the reported pair below uses
// vcl::SameTextAscii.
void BM_SameText(benchmark::State& S) {
  for (auto _ : S) benchmark::DoNotOptimize(vcl::SameText("MaxConnections", "MAXCONNECTIONS"));
}
BENCHMARK(BM_SameText);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  // NanosPerCall is given N calls for each measure.
  constexpr int N = 200000;
  char Buf[128];
  double Ours = bench::NanosPerCall([] { benchmark::DoNotOptimize(vcl::Format("%s %d.%.2d (%s)", "Linux", 6, 1, "Debian")); }, N);
  // The formatted text is short enough to fit the 128-byte buffer.
  double Ref = bench::NanosPerCall([&] { benchmark::DoNotOptimize(std::snprintf(Buf, sizeof Buf, "%s %d.%.2d (%s)", "Linux", 6, 1, "Debian")); }, N);
  bench::Report("vcl.format", Ours, Ref, "ns", 4.0);

  Ours = bench::NanosPerCall([] { benchmark::DoNotOptimize(vcl::SameTextAscii("MaxConnections", "MAXCONNECTIONS")); }, N);
  // strcasecmp ignores ASCII case, so these two strings compare equal, as they do for
  // SameTextAscii.
  Ref = bench::NanosPerCall([] { benchmark::DoNotOptimize(strcasecmp("MaxConnections", "MAXCONNECTIONS")); }, N);
  bench::Report("vcl.same_text_ascii", Ours, Ref, "ns", 3.0);
  return 0;
}
