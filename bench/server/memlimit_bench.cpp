// memlimit.alloc_overhead: an allocation-heavy loop (small objects, strings,
// vectors) in a program with the allocator wrapper against the same loop in a
// program without it.
//
// One source builds both programs; they differ only in the global allocation
// functions. Every measure runs in a fresh process of its own (this program
// starts itself or the reference program with --once), alternating between the
// two, so that both see the same heap state and the same machine load; the
// medians are compared.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#ifdef CORVANE_MEMLIM
#include "bench/bench_report.h"
#include "server/memlim/qzMemLim.h"
#endif

namespace {

struct TNode {
  int32_t Id;
  int32_t Flags;
  double Value;
  TNode* Next;
};

// One round of work that allocates the way server code does.
uint64_t Work(int Round) {
  uint64_t Sum = 0;
  std::vector<std::unique_ptr<TNode>> Nodes;
  for (int I = 0; I < 32; ++I) {
    Nodes.push_back(std::make_unique<TNode>(TNode{I, Round, I * 0.5, nullptr}));
    Sum += static_cast<uint64_t>(Nodes.back()->Id);
  }
  std::vector<std::string> Names;
  for (int I = 0; I < 16; ++I) {
    Names.push_back("database-alias-" + std::to_string(Round) + "-" + std::to_string(I));
    Sum += Names.back().size();
  }
  std::map<std::string, int> Index;
  for (int I = 0; I < 8; ++I) Index.emplace(Names[I], I);
  Sum += Index.size();
  std::vector<int> Grown;
  for (int I = 0; I < 100; ++I) Grown.push_back(I);
  Sum += Grown.size();
  return Sum;
}

// Nanoseconds per round: the best of several blocks of rounds after a warm-up,
// so that a moment of preemption does not count.
double Measure() {
#ifdef CORVANE_MEMLIM
  // An instance thread under a cap it never reaches: the limit check runs.
  corvane::MemoryLimit = int64_t{4096} * 1048576;
#endif
  constexpr int Blocks = 60, RoundsPerBlock = 400;
  volatile uint64_t Sink = 0;
  for (int R = 0; R < RoundsPerBlock; ++R) Sink = Sink + Work(R);
  double Best = 0;
  for (int B = 0; B < Blocks; ++B) {
    const auto Start = std::chrono::steady_clock::now();
    for (int R = 0; R < RoundsPerBlock; ++R) Sink = Sink + Work(R);
    const auto Elapsed = std::chrono::steady_clock::now() - Start;
    const double Ns = std::chrono::duration<double, std::nano>(Elapsed).count() / RoundsPerBlock;
    if (B == 0 || Ns < Best) Best = Ns;
  }
  return Best;
}

#ifdef CORVANE_MEMLIM
// Runs Program --once in a fresh process and returns what it measured.
double MeasureIn(const std::string& Program) {
  const std::string Command = "'" + Program + "' --once";
  FILE* Pipe = popen(Command.c_str(), "r");
  if (!Pipe) {
    std::perror("popen");
    std::exit(1);
  }
  double Ns = 0;
  const int Read = std::fscanf(Pipe, "%lf", &Ns);
  const int Status = pclose(Pipe);
  if (Read != 1 || Status != 0) {
    std::fprintf(stderr, "%s failed\n", Program.c_str());
    std::exit(1);
  }
  return Ns;
}

double Median(std::vector<double> Values) {
  std::sort(Values.begin(), Values.end());
  return Values[Values.size() / 2];
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--once") == 0) {
    std::printf("%.3f\n", Measure());
    return 0;
  }
#ifdef CORVANE_MEMLIM
  const std::string Self = "/proc/self/exe";
  char Path[4096];
  const ssize_t Length = readlink(Self.c_str(), Path, sizeof Path - 1);
  if (Length <= 0) return 1;
  const std::string Ours(Path, static_cast<size_t>(Length));
  const std::string Reference = MEMLIM_REFERENCE_PROGRAM;
  std::vector<double> OursNs, RefNs;
  for (int I = 0; I < 11; ++I) {
    RefNs.push_back(MeasureIn(Reference));
    OursNs.push_back(MeasureIn(Ours));
  }
  bench::Report("memlimit.alloc_overhead", Median(OursNs), Median(RefNs), "ns", 1.05);
  return 0;
#else
  std::fprintf(stderr, "usage: %s --once\n", argv[0]);
  return 2;
#endif
}
