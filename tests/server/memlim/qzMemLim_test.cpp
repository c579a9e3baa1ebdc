// The allocator wrapper in a program that links it: every C++ allocation of
// this test binary goes through the per-thread limit.
#include "server/memlim/qzMemLim.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

constexpr int64_t MB = 1048576;

// Runs Body on a thread of its own, which starts with a zero limit and balance,
// and returns when it has ended. Body must record its findings in variables of
// the caller: assertions are made on the test's thread, outside the cap.
void RunOnNewThread(const std::function<void()>& Body) { std::thread(Body).join(); }

// Makes a block visible outside the compiler's view, so that a new-expression
// and its delete are not optimised away together (which the language allows).
template <class T>
T* Keep(T* P) {
  asm volatile("" : : "g"(P) : "memory");
  return P;
}

// Sets the calling thread's limit and balance for a scope and restores them.
class TCounterScope {
 public:
  TCounterScope(int64_t Limit, int64_t Used)
      : FSavedLimit(MemoryLimit), FSavedUsed(MemoryUsed) {
    MemoryLimit = Limit;
    MemoryUsed = Used;
  }
  ~TCounterScope() {
    MemoryLimit = FSavedLimit;
    MemoryUsed = FSavedUsed;
  }

 private:
  int64_t FSavedLimit, FSavedUsed;
};

TEST(MemoryLimitTest, OneMegabyteCapRefusesTheAllocationThatWouldPassIt) {
  constexpr int64_t Chunk = 65536;
  constexpr int Fits = static_cast<int>(MB / Chunk);  // exactly reaches the cap
  std::array<char*, Fits + 1> Blocks{};
  int Allocated = 0;
  int64_t UsedAtCap = -1, UsedAfterRefusal = -1, UsedAfterNoThrow = -1;
  const char* Message = nullptr;
  bool RefusedAsBadAlloc = false, NoThrowGaveNull = false, SmallFitsAfterRelease = false;
  int64_t ReleasedBlockSize = 0, UsedAfterRelease = 0;

  RunOnNewThread([&] {
    MemoryLimit = MB;
    for (int i = 0; i < Fits; ++i) {
      Blocks[i] = Keep(new char[Chunk]);
      ++Allocated;
    }
    UsedAtCap = MemoryUsed;
    try {
      Blocks[Fits] = Keep(new char[1]);
    } catch (const std::bad_alloc& E) {
      RefusedAsBadAlloc = true;
      Message = E.what();
    }
    UsedAfterRefusal = MemoryUsed;
    NoThrowGaveNull = Keep(new (std::nothrow) char[1]) == nullptr;
    UsedAfterNoThrow = MemoryUsed;
    ReleasedBlockSize = static_cast<int64_t>(BlockSize(Blocks[0]));
    delete[] Blocks[0];
    UsedAfterRelease = MemoryUsed;
    char* Small = Keep(new char[1]);
    SmallFitsAfterRelease = Small != nullptr;
    delete[] Small;
    for (int i = 1; i < Fits; ++i) delete[] Blocks[i];
  });

  EXPECT_EQ(Allocated, Fits);
  EXPECT_EQ(UsedAtCap, MB);
  EXPECT_TRUE(RefusedAsBadAlloc);
  EXPECT_STREQ(Message, "Out of memory");
  EXPECT_EQ(UsedAfterRefusal, MB) << "a refusal changes no counter";
  EXPECT_TRUE(NoThrowGaveNull);
  EXPECT_EQ(UsedAfterNoThrow, MB);
  EXPECT_EQ(ReleasedBlockSize, Chunk) << "a block counts the size requested for it";
  EXPECT_EQ(UsedAfterRelease, MB - Chunk);
  EXPECT_TRUE(SmallFitsAfterRelease);
}

TEST(MemoryLimitTest, OtherThreadsAreNotAffectedByACappedThread) {
  std::atomic<int> Phase{0};
  bool CappedRefused = false;
  int64_t CappedUsed = 0;
  std::thread Capped([&] {
    MemoryLimit = MB;
    char* Block = Keep(new char[MB]);
    Phase.store(1);
    Phase.notify_one();
    Phase.wait(1);  // the other threads allocate now
    try {
      delete[] Keep(new char[1]);
    } catch (const std::bad_alloc&) {
      CappedRefused = true;
    }
    CappedUsed = MemoryUsed;
    delete[] Block;
  });
  Phase.wait(0);

  // The test's own thread, without a cap, and a second thread with a cap of its own.
  std::vector<char> Big(4 * MB);
  bool OtherCappedFits = false;
  int64_t OtherUsed = 0;
  RunOnNewThread([&] {
    MemoryLimit = MB;
    char* Half = Keep(new char[MB / 2]);
    OtherUsed = MemoryUsed;
    OtherCappedFits = true;
    delete[] Half;
  });
  Phase.store(2);
  Phase.notify_one();
  Capped.join();

  EXPECT_EQ(Big.size(), static_cast<size_t>(4 * MB));
  EXPECT_TRUE(OtherCappedFits);
  EXPECT_EQ(OtherUsed, MB / 2);
  EXPECT_TRUE(CappedRefused);
  EXPECT_EQ(CappedUsed, MB);
}

TEST(MemoryLimitTest, ZeroOrNegativeLimitMeansNoCap) {
  for (int64_t Limit : {int64_t{0}, int64_t{-1}, int64_t{INT32_MIN}}) {
    SCOPED_TRACE(Limit);
    bool Allocated = false;
    int64_t Used = 0;
    RunOnNewThread([&] {
      MemoryLimit = Limit;
      char* Block = Keep(new char[8 * MB]);
      Allocated = true;
      Used = MemoryUsed;
      delete[] Block;
    });
    EXPECT_TRUE(Allocated);
    EXPECT_EQ(Used, 8 * MB) << "the balance is kept without a cap as well";
  }
}

TEST(MemoryLimitTest, CapsOf2048MegabytesAndMoreAreTheCapsTheySay) {
  // The balance is set close to the cap, so no test allocates gigabytes.
  for (int64_t MemorySize : {int64_t{2047}, int64_t{2048}, int64_t{4096}, int64_t{10000}}) {
    SCOPED_TRACE(MemorySize);
    const int64_t Limit = MemorySize * MB;
    bool LastFits = false, NextRefused = false, HugeRefused = false;
    int64_t UsedAtCap = 0;
    RunOnNewThread([&] {
      MemoryLimit = Limit;
      MemoryUsed = Limit - 64;
      char* Last = Keep(new (std::nothrow) char[64]);
      LastFits = Last != nullptr;
      UsedAtCap = MemoryUsed;
      NextRefused = Keep(new (std::nothrow) char[1]) == nullptr;
      delete[] Last;
      MemoryUsed = 0;
      HugeRefused = Keep(new (std::nothrow) char[static_cast<size_t>(Limit) + 1]) == nullptr;
    });
    EXPECT_TRUE(LastFits);
    EXPECT_EQ(UsedAtCap, Limit);
    EXPECT_TRUE(NextRefused);
    EXPECT_TRUE(HugeRefused) << "an allocation larger than the cap is refused before it is tried";
  }
}

TEST(MemoryLimitTest, ResizeIsNeverRefused) {
  void* Grown = nullptr;
  int64_t OldBlockSize = 0, UsedAfterGrow = 0, UsedAfterShrinkToZero = 0;
  bool GetMemRefused = false;
  RunOnNewThread([&] {
    MemoryLimit = MB;
    void* Block = LimitedGetMem(MB);
    try {
      LimitedGetMem(1);
    } catch (const std::bad_alloc&) {
      GetMemRefused = true;
    }
    OldBlockSize = static_cast<int64_t>(BlockSize(Block));
    Grown = LimitedReallocMem(Block, 3 * MB);
    UsedAfterGrow = MemoryUsed;
    LimitedReallocMem(Grown, 0);  // releases the block
    UsedAfterShrinkToZero = MemoryUsed;
  });
  EXPECT_TRUE(GetMemRefused);
  EXPECT_NE(Grown, nullptr);
  EXPECT_EQ(OldBlockSize, MB);
  EXPECT_EQ(UsedAfterGrow, 3 * MB);
  EXPECT_EQ(UsedAfterShrinkToZero, 0);
}

// Every replaced form counts the requested size, subtracts the same size on
// release and refuses past the cap.
constexpr size_t FormSize = 100;
constexpr std::align_val_t FormAlign{64};

TEST(MemoryLimitTest, EveryAllocationFormIsCountedAndCapped) {
  struct TForm {
    const char* Name;
    void* (*Allocate)();
    void (*Release)(void*);
    bool Throws;  // the form raises rather than returning nullptr
  };
  const std::vector<TForm> Forms = {
      {"new", [] { return ::operator new(FormSize); }, [](void* P) { ::operator delete(P); }, true},
      {"new[]", [] { return ::operator new[](FormSize); },
       [](void* P) { ::operator delete[](P); }, true},
      {"aligned new", [] { return ::operator new(FormSize, FormAlign); },
       [](void* P) { ::operator delete(P, FormAlign); }, true},
      {"aligned new[]", [] { return ::operator new[](FormSize, FormAlign); },
       [](void* P) { ::operator delete[](P, FormAlign); }, true},
#ifdef __cpp_sized_deallocation
      {"new / sized delete", [] { return ::operator new(FormSize); },
       [](void* P) { ::operator delete(P, FormSize); }, true},
      {"new[] / sized delete[]", [] { return ::operator new[](FormSize); },
       [](void* P) { ::operator delete[](P, FormSize); }, true},
      {"aligned new / sized aligned delete", [] { return ::operator new(FormSize, FormAlign); },
       [](void* P) { ::operator delete(P, FormSize, FormAlign); }, true},
      {"aligned new[] / sized aligned delete[]",
       [] { return ::operator new[](FormSize, FormAlign); },
       [](void* P) { ::operator delete[](P, FormSize, FormAlign); }, true},
#endif
      {"nothrow new", [] { return ::operator new(FormSize, std::nothrow); },
       [](void* P) { ::operator delete(P, std::nothrow); }, false},
      {"nothrow new[]", [] { return ::operator new[](FormSize, std::nothrow); },
       [](void* P) { ::operator delete[](P, std::nothrow); }, false},
      {"nothrow aligned new", [] { return ::operator new(FormSize, FormAlign, std::nothrow); },
       [](void* P) { ::operator delete(P, FormAlign, std::nothrow); }, false},
      {"nothrow aligned new[]",
       [] { return ::operator new[](FormSize, FormAlign, std::nothrow); },
       [](void* P) { ::operator delete[](P, FormAlign, std::nothrow); }, false},
  };
  for (const TForm& Form : Forms) {
    SCOPED_TRACE(Form.Name);
    void* P = nullptr;
    int64_t UsedAfterAllocate = 0, UsedAfterRelease = 0, Counted = 0;
    bool Raised = false;
    void* Refused = nullptr;
    int64_t UsedAfterRefusal = 0;
    // A thread of its own, whose balance nothing else changes.
    RunOnNewThread([&] {
      P = Form.Allocate();
      UsedAfterAllocate = MemoryUsed;
      Counted = static_cast<int64_t>(BlockSize(P));
      Form.Release(P);
      UsedAfterRelease = MemoryUsed;

      TCounterScope Counters(FormSize - 1, 0);
      try {
        Refused = Form.Allocate();
      } catch (const EOutOfMemory&) {
        Raised = true;
      }
      UsedAfterRefusal = MemoryUsed;
    });
    ASSERT_NE(P, nullptr);
    EXPECT_EQ(UsedAfterAllocate, static_cast<int64_t>(FormSize));
    EXPECT_EQ(Counted, static_cast<int64_t>(FormSize));
    EXPECT_EQ(UsedAfterRelease, 0);
    EXPECT_EQ(Raised, Form.Throws);
    EXPECT_EQ(Refused, nullptr);
    EXPECT_EQ(UsedAfterRefusal, 0);
  }
}

TEST(MemoryLimitTest, BlockSizeIsTheRequestedSizeOfEveryForm) {
  EXPECT_EQ(BlockSize(nullptr), 0u);
  for (size_t Size : {size_t{0}, size_t{1}, size_t{24}, size_t{100}, size_t{5000}, size_t{1} << 20,
                      size_t{16} << 20}) {
    SCOPED_TRACE(Size);
    for (size_t Alignment : {size_t{0}, size_t{8}, size_t{16}, size_t{64}, size_t{8192}}) {
      SCOPED_TRACE(Alignment);
      char* P = static_cast<char*>(Alignment ? ::operator new(Size, std::align_val_t{Alignment})
                                             : ::operator new(Size));
      EXPECT_EQ(BlockSize(P), Size);
      if (Alignment) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(P) % Alignment, 0u);
      }
      std::memset(P, 0x5a, Size);  // the whole block is the caller's
      if (Alignment)
        ::operator delete(P, std::align_val_t{Alignment});
      else
        ::operator delete(P);
    }
  }
}

TEST(MemoryLimitTest, AZeroByteBlockLiesInsideWhatTheAllocatorGaveIt) {
  // A pointer one past the allocator's block would name the next block to a
  // leak checker, and the zero-byte block would be reported lost.
  for (size_t Alignment : {size_t{0}, size_t{64}}) {
    SCOPED_TRACE(Alignment);
    char* P = static_cast<char*>(Alignment ? ::operator new(0, std::align_val_t{Alignment}) : ::operator new(0));
    const size_t Offset = internal::OffsetOf(internal::HeaderOf(P));
    EXPECT_GT(malloc_usable_size(P - Offset), Offset);
    if (Alignment)
      ::operator delete(P, std::align_val_t{Alignment});
    else
      ::operator delete(P);
  }
}

TEST(MemoryLimitTest, AlignedFormsReturnAlignedBlocks) {
  for (size_t Alignment : {32, 64, 4096}) {
    SCOPED_TRACE(Alignment);
    void* P = ::operator new(24, std::align_val_t{Alignment});
    EXPECT_EQ(reinterpret_cast<uintptr_t>(P) % Alignment, 0u);
    ::operator delete(P, std::align_val_t{Alignment});
  }
}

TEST(MemoryLimitTest, LibraryContainersMeetTheCapAsAnAllocationFailure) {
  // std::string's allocation happens inside the C++ run-time library: the
  // wrapper replaces the allocator there as well.
  std::string StringError, VectorError;
  size_t VectorSizeAfter = 1;
  RunOnNewThread([&] {
    MemoryLimit = MB;
    try {
      std::string S(2 * MB, 'x');
      Keep(S.data());
    } catch (const std::bad_alloc& E) {
      StringError = E.what();
    }
    std::vector<int> V;
    try {
      V.resize(MB);
      Keep(V.data());
    } catch (const std::bad_alloc& E) {
      VectorError = E.what();
    }
    VectorSizeAfter = V.size();
    MemoryLimit = 0;  // the texts were copied under the cap already; lift it for clean-up
  });
  EXPECT_EQ(StringError, "Out of memory");
  EXPECT_EQ(VectorError, "Out of memory");
  EXPECT_EQ(VectorSizeAfter, 0u);
}

TEST(MemoryLimitTest, MemoryOutsideTheProgramsAllocatorIsNotCounted) {
  bool Allocated = false;
  int64_t Used = -1;
  RunOnNewThread([&] {
    MemoryLimit = 1024;
    void* P = std::malloc(MB);  // as the database engine allocates for itself
    Allocated = P != nullptr;
    Used = MemoryUsed;
    std::free(P);
  });
  EXPECT_TRUE(Allocated);
  EXPECT_EQ(Used, 0);
}

TEST(MemoryLimitTest, SmallAllocationsAndReleasesLeaveTheBalanceWhereItWas) {
  // A small block's usable size exceeds its requested size: counting one on
  // allocation and the other on release would lower the balance by the
  // difference at every pair, until the cap no longer holds.
  int64_t UsedAfterPairs = -1;
  bool BigRefused = false;
  RunOnNewThread([&] {
    MemoryLimit = MB;
    for (int I = 0; I < 1000000; ++I) delete Keep(new char(1));
    UsedAfterPairs = MemoryUsed;
    try {
      std::vector<char> Big(8 * MB);
      Keep(Big.data());
    } catch (const std::bad_alloc&) {
      BigRefused = true;
    }
  });
  EXPECT_EQ(UsedAfterPairs, 0);
  EXPECT_TRUE(BigRefused) << "an 8 MB block under a 1 MB cap";
}

TEST(MemoryLimitTest, ReleaseOnAnotherThreadLowersTheOwnersBalance) {
  // An instance thread under a cap fills it with a block that another thread
  // (a transport thread sending a reply) releases: the instance thread gets
  // its room back, and the releasing thread's balance is unchanged.
  std::atomic<int> Phase{0};
  std::atomic<char*> Block{nullptr};
  bool RefusedWhileHeld = false, FitsAfterRelease = false;
  int64_t OwnerBalanceAfterRelease = -1, ReleaserUsed = -1, ReleaserBalance = -1;
  std::thread Owner([&] {
    MemoryLimit = MB;
    Block = Keep(new char[3 * MB / 4]);
    RefusedWhileHeld = Keep(new (std::nothrow) char[MB / 2]) == nullptr;
    Phase.store(1);
    Phase.notify_all();
    Phase.wait(1);  // the other thread releases the block
    OwnerBalanceAfterRelease = MemoryBalance();
    char* Again = Keep(new (std::nothrow) char[3 * MB / 4]);
    FitsAfterRelease = Again != nullptr;
    delete[] Again;
  });
  Phase.wait(0);
  RunOnNewThread([&] {
    delete[] Block.load();
    ReleaserUsed = MemoryUsed;
    ReleaserBalance = MemoryBalance();
  });
  Phase.store(2);
  Phase.notify_all();
  Owner.join();
  EXPECT_TRUE(RefusedWhileHeld);
  EXPECT_EQ(OwnerBalanceAfterRelease, 0);
  EXPECT_TRUE(FitsAfterRelease);
  EXPECT_EQ(ReleaserUsed, 0);
  EXPECT_EQ(ReleaserBalance, 0);
}

TEST(MemoryLimitTest, AThreadsRecordLivesUntilTheLastOfItsBlocksIsReleased) {
  const int64_t Before = internal::OpenAccounts();
  // Threads that release what they allocate leave no record behind.
  for (int I = 0; I < 50; ++I) RunOnNewThread([] { delete Keep(new std::string(100, 'x')); });
  EXPECT_EQ(internal::OpenAccounts(), Before);

  // Blocks that outlive their thread keep its record until the last of them
  // is released, on whatever thread.
  std::vector<char*> Left;
  Left.reserve(3);  // on this thread: only the three blocks belong to the other one
  RunOnNewThread([&] {
    for (int I = 0; I < 3; ++I) Left.push_back(Keep(new char[1000]));
  });
  EXPECT_EQ(internal::OpenAccounts(), Before + 1);
  RunOnNewThread([&] { delete[] Left[0]; });
  delete[] Left[1];
  EXPECT_EQ(internal::OpenAccounts(), Before + 1);
  RunOnNewThread([&] { delete[] Left[2]; });
  EXPECT_EQ(internal::OpenAccounts(), Before);
}

TEST(MemoryLimitTest, ABlockResizedOnAnotherThreadPassesToThatThread) {
  void* Block = nullptr;
  int64_t OwnerBalance = -1, ResizerUsed = -1, ResizerBalanceAfterRelease = -1;
  std::atomic<int> Phase{0};
  std::thread Owner([&] {
    Block = LimitedGetMem(1000);
    Phase.store(1);
    Phase.notify_all();
    Phase.wait(1);
    OwnerBalance = MemoryBalance();
    Phase.store(3);
    Phase.notify_all();
  });
  Phase.wait(0);
  RunOnNewThread([&] {
    Block = LimitedReallocMem(Block, 5000);
    ResizerUsed = MemoryBalance();
    Phase.store(2);
    Phase.notify_all();
    Phase.wait(2);  // the owner reads its balance
    LimitedFreeMem(Block);
    ResizerBalanceAfterRelease = MemoryBalance();
  });
  Owner.join();
  EXPECT_EQ(OwnerBalance, 0);
  EXPECT_EQ(ResizerUsed, 5000);
  EXPECT_EQ(ResizerBalanceAfterRelease, 0);
}

}  // namespace
}  // namespace corvane
