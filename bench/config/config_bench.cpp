// Reading a configuration-sized node tree from the component stream, and
// copying it, against building the same tree directly in code.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "bench/bench_report.h"
#include "config/Explorer.h"
#include "config/qzStream.h"

namespace {

using namespace config;

// With 200 users of 5 aliases each, the tree holds 200 + 200 × 5 = 1200 nodes under the root,
// which is the count the report names give.
constexpr int kUsers = 200;
constexpr int kAliasesPerUser = 5;

// A tree shaped like a large configuration: users with their aliases, each
// with a name and three column texts.
TExplorerInterfaceNode* BuildTree(vcl::TComponent* Owner) {
  auto* Root = new TExplorerInterfaceNode(Owner);
  for (int U = 0; U < kUsers; ++U) {
    auto* User = new TExplorerInterfaceNode(Root);
    User->SetText("USER" + std::to_string(U));
    User->SetTag(U);
    User->SetParent(Root);
    for (int A = 0; A < kAliasesPerUser; ++A) {
      // The alias is constructed with Root, as the users are, while SetParent below places it
      // under its user, so it ends up a grandchild of the root.
      auto* Alias = new TExplorerInterfaceNode(Root);
      Alias->SetText("DATABASE" + std::to_string(A));
      // There are three column texts: the first and third are empty and the middle one is the
      // alias name, e.g. "ALIAS3" for A = 3.
      vcl::TStrings* Columns = Alias->SubItems();
      Columns->Add("");
      Columns->Add("ALIAS" + std::to_string(A));
      Columns->Add("");
      Alias->SetParent(User);
    }
  }
  return Root;
}

// Makes the stream form of one tree once, before the timed loops, so the read measures decode the
// same bytes every round.
std::string Bytes() {
  vcl::TComponent Owner(nullptr);
  TMemoryStream S;
  WriteStream(S, *BuildTree(&Owner));
  return S.Bytes();
}

// Microseconds of the fastest of Rounds runs: the least disturbed one on a
// shared machine.
template <class F>
double BestMicros(F&& Fn, int Rounds) {
  // Starting at 1e300 lets the first round always set Best; with Rounds of 0 that value comes back
  // unchanged.
  double Best = 1e300;
  for (int I = 0; I < Rounds; ++I) {
    auto Start = std::chrono::steady_clock::now();
    Fn();
    auto End = std::chrono::steady_clock::now();
    Best = std::min(Best, std::chrono::duration<double, std::micro>(End - Start).count());
  }
  return Best;
}

// main calls this before any benchmark, so the node class is registered before ReadStream runs.
void Register() {
  RegisterStreamClass(&TExplorerInterfaceNode::StaticClass());
}

void BM_ReadStream(benchmark::State& State) {
  const std::string Data = Bytes();
  for (auto _ : State) {
    vcl::TComponent Owner(nullptr);
    TMemoryStream S(Data);
    ReadStream(S, *new TExplorerInterfaceNode(&Owner));
  }
}
BENCHMARK(BM_ReadStream);

void BM_BuildTree(benchmark::State& State) {
  for (auto _ : State) {
    vcl::TComponent Owner(nullptr);
    benchmark::DoNotOptimize(BuildTree(&Owner));
  }
}
BENCHMARK(BM_BuildTree);

}  // namespace

int main(int argc, char** argv) {
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  constexpr int Rounds = 30;
  const std::string Data = Bytes();
  const double Build = BestMicros(
      [] {
        vcl::TComponent Owner(nullptr);
        benchmark::DoNotOptimize(BuildTree(&Owner));
      },
      Rounds);
  const double Read = BestMicros(
      [&] {
        vcl::TComponent Owner(nullptr);
        TMemoryStream S(Data);
        ReadStream(S, *new TExplorerInterfaceNode(&Owner));
      },
      Rounds);
  // The ratio is Read / Build: with goal 3.0, reading the tree may take at most three times as
  // long as building it in code.
  bench::Report("config.stream_read_1200_nodes", Read, Build, "us", 3.0);

  // The source tree is built once, outside the timing, and each round copies it into a fresh
  // owner.
  vcl::TComponent SourceOwner(nullptr);
  TExplorerInterfaceNode* Source = BuildTree(&SourceOwner);
  const double Copy = BestMicros(
      [&] {
        vcl::TComponent Owner(nullptr);
        benchmark::DoNotOptimize(CopyComponent(*Source, &Owner));
      },
      Rounds);
  bench::Report("config.copy_1200_nodes", Copy, Build, "us", 4.0);
  return 0;
}
