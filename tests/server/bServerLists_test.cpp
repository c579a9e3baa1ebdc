/*
 * Tests TConnectionList, which counts logins per user name under a limit passed with each login,
 * and TServerList, which holds instance pointers, keeps an event signalled while it is empty, and
 * counts open databases from engine notifications. The connection tests drive Connect, Disconnect,
 * Find and Count, and read refusals through LimitError. The server list tests check the event
 * after each change, including on the shared ServerList and NoInstancesEvent that a shutdown waits
 * on, and they check that DBNotify keeps the database count and calls the activity hook. The
 * concurrent tests run many threads against one list and check the counters once all threads have
 * joined.
 */
#include "server/bServerLists.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/uSetting.h"
#include "platform/engine/database.h"
#include "platform/engine/session.h"

namespace corvane {
namespace {

// Returns the EInvalidOp message of a refused login, or "no error", so that a test can compare the
// refusal text in one expectation; a login that succeeds still raises the count.
std::string LimitError(TConnectionList& List, const std::string& Name, int32_t Max) {
  try {
    List.Connect(Name, Max);
  } catch (const vcl::EInvalidOp& E) {
    return E.Message();
  }
  return "no error";
}

TEST(ConnectionList, MaxConnectionsTwoRefusesTheThirdLoginUntilOneLogsOut) {
  TConnectionList List;
  List.Connect("clerk", 2);
  List.Connect("clerk", 2);
  EXPECT_EQ(LimitError(List, "clerk", 2), "There is no more available connections for user 'clerk'");
  ASSERT_NE(List.Find("clerk"), nullptr);
  // The refused third attempt did not add to the count, which stays at 2.
  EXPECT_EQ(List.Find("clerk")->Count, 2);

  List.Disconnect("clerk");
  // The logout lowered the count to 1, so this login fits again and brings it back to 2.
  List.Connect("clerk", 2);
  EXPECT_EQ(List.Find("clerk")->Count, 2);

  List.Disconnect("clerk");
  List.Disconnect("clerk");
  EXPECT_EQ(List.Find("clerk"), nullptr);  // the last logout removes the record
  EXPECT_EQ(List.Count(), 0);
  List.Disconnect("clerk");  // an unknown name is ignored
}

TEST(ConnectionList, NamesDifferingInCaseCountTogether) {
  TConnectionList List;
  List.Connect("Clerk", 2);
  List.Connect("CLERK", 2);
  EXPECT_EQ(List.Count(), 1);
  // The message names the user as first recorded.
  EXPECT_EQ(LimitError(List, "clerk", 2), "There is no more available connections for user 'Clerk'");
  // Case folding covers non-ASCII letters as well: "ärger" finds the record made as "Ärger", whose
  // limit of 1 is already reached.
  List.Connect("Ärger", 1);
  EXPECT_EQ(LimitError(List, "ärger", 1), "There is no more available connections for user 'Ärger'");
  // A logout under another spelling lowers the same record from 2 to 1 and leaves its
  // first-recorded name unchanged.
  List.Disconnect("cLERK");
  EXPECT_EQ(List.Find("clerk")->Count, 1);
  EXPECT_EQ(List.Find("clerk")->UserName, "Clerk");
}

TEST(ConnectionList, ZeroRefusesEveryLoginAndKeepsAnEmptyRecord) {
  TConnectionList List;
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    SCOPED_TRACE(Attempt);
    // Even the first login is refused under a limit of 0. The refusal still leaves one record with
    // a count of 0, and the second attempt reuses that record rather than adding another.
    EXPECT_EQ(LimitError(List, "guest", 0), "There is no more available connections for user 'guest'");
    ASSERT_NE(List.Find("GUEST"), nullptr);
    EXPECT_EQ(List.Find("GUEST")->Count, 0);
    EXPECT_EQ(List.Count(), 1);
  }
}

TEST(ConnectionList, ANegativeLimitMeansNone) {
  TConnectionList List;
  // Under -1 all 1000 logins are accepted and counted.
  for (int I = 0; I < 1000; ++I) List.Connect("admin", -1);
  EXPECT_EQ(List.Find("admin")->Count, 1000);
}

TEST(ConnectionList, ConcurrentLoginsNeverPassTheLimit) {
  TConnectionList List;
  constexpr int kLimit = 3;
  std::atomic<int> Inside{0};
  std::atomic<int> MostInside{0};
  std::atomic<int> Refused{0};
  std::vector<std::thread> Threads;
  for (int T = 0; T < 8; ++T) {
    Threads.emplace_back([&, T] {
      // Odd threads log in as "clerk" and even ones as "CLERK", so all eight share one record
      // through case-insensitive matching.
      const std::string Name = T % 2 ? "clerk" : "CLERK";
      for (int I = 0; I < 500; ++I) {
        try {
          List.Connect(Name, kLimit);
        } catch (const vcl::EInvalidOp&) {
          ++Refused;
          continue;
        }
        // Inside counts the threads between a successful Connect and its Disconnect. It is lowered
        // before the Disconnect, so it never exceeds the list's own count.
        const int Now = ++Inside;
        int Seen = MostInside.load();
        // Raises MostInside to Now unless a larger value is already stored; a failed exchange
        // reloads Seen and retries, so the peak across all threads is kept.
        while (Now > Seen && !MostInside.compare_exchange_weak(Seen, Now)) {
        }
        --Inside;
        List.Disconnect(Name);
      }
    });
  }
  for (std::thread& T : Threads) T.join();
  EXPECT_LE(MostInside.load(), kLimit);
  // Every accepted login is paired with a logout, so the shared record must be gone.
  EXPECT_EQ(List.Count(), 0);
}

// The list never looks at its instances, so any distinct addresses will do.
std::array<char, 8> Slots;
TCorvane* Instance(int I) { return reinterpret_cast<TCorvane*>(&Slots[I]); }

TEST(ServerList, NoInstancesEventIsSignalledExactlyWhileTheListIsEmpty) {
  vcl::TEvent NoInstances(true, true);
  TServerList List(NoInstances);
  EXPECT_TRUE(NoInstances.IsSignaled());
  // Add returns the index of the new item: 0, then 1.
  EXPECT_EQ(List.Add(Instance(0)), 0);
  EXPECT_FALSE(NoInstances.IsSignaled());
  EXPECT_EQ(List.Add(Instance(1)), 1);
  List.Remove(Instance(0));
  EXPECT_FALSE(NoInstances.IsSignaled());
  // Removing the first of two items shifts the second down to index 0.
  EXPECT_EQ(List.Items(0), Instance(1));
  List.Remove(Instance(2));  // absent: nothing changes
  EXPECT_FALSE(NoInstances.IsSignaled());
  List.Remove(Instance(1));
  EXPECT_TRUE(NoInstances.IsSignaled());
  // Insert clears the event just as Add does, and Clear sets it again.
  List.Insert(0, Instance(3));
  EXPECT_FALSE(NoInstances.IsSignaled());
  List.Clear();
  EXPECT_TRUE(NoInstances.IsSignaled());
}

TEST(ServerList, AShutdownWaitEndsWhenTheLastInstanceLeaves) {
  // The shared list and event are used here, so the test needs them empty and signalled on entry.
  ASSERT_TRUE(NoInstancesEvent.IsSignaled());  // created signalled
  constexpr int kInstances = 6;
  for (int I = 0; I < kInstances; ++I) ServerList.Add(Instance(I));
  std::atomic<int> Left{0};
  std::vector<std::thread> Threads;
  for (int I = 0; I < kInstances; ++I)
    Threads.emplace_back([&, I] {
      // Removals are staggered 5 ms apart, so the wait below ends only after the sixth one.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 * I));
      ServerList.Remove(Instance(I));
      ++Left;
    });
  // Returns wrSignaled once the last instance has left, or a time-out result after 30 s.
  EXPECT_EQ(NoInstancesEvent.WaitFor(30000), vcl::TWaitResult::wrSignaled);
  EXPECT_EQ(Left.load(), kInstances);
  EXPECT_EQ(ServerList.Count(), 0);
  // The threads are joined before the vector destroys them.
  for (std::thread& T : Threads) T.join();
}

std::atomic<int> ActivityNotices{0};
void CountNotice() { ++ActivityNotices; }

TEST(ServerList, DatabaseCountFollowsOpenAndCloseEventsFromManyThreads) {
  vcl::TEvent NoInstances(true, true);
  TServerList List(NoInstances);
  ActivityNotices = 0;
  // The hook is global, so it is reset to nullptr only after every thread has joined.
  config::ActivityChangedHook = &CountNotice;

  // One instance opens two databases and closes one.
  List.DBNotify(engine::dbOpen, nullptr);
  List.DBNotify(engine::dbOpen, nullptr);
  List.DBNotify(engine::dbClose, nullptr);
  EXPECT_EQ(List.DatabaseCount(), 1);

  constexpr int kThreads = 6;
  constexpr int kRounds = 2000;
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([&, T] {
      for (int I = 0; I < kRounds; ++I) {
        List.DBNotify(engine::dbOpen, nullptr);
        // An alias event leaves the count alone but still calls the hook, as the expected total
        // below shows.
        List.DBNotify(engine::dbAddAlias, nullptr);  // neither opened nor closed
        if (T % 2 == 0) List.DBNotify(engine::dbClose, nullptr);
      }
    });
  for (std::thread& T : Threads) T.join();
  config::ActivityChangedHook = nullptr;

  // Each of the 6 threads opens 2000 databases and threads 0, 2 and 4 close 2000 each: 1 + 3 *
  // 2000 = 6001.
  EXPECT_EQ(List.DatabaseCount(), 1 + (kThreads / 2) * kRounds);
  // Every event calls the hook once: 3 from the start, plus 6 * 2000 * 2 opens and aliases, plus 3
  // * 2000 closes, which gives 30003.
  EXPECT_EQ(ActivityNotices.load(), 3 + kThreads * kRounds * 2 + (kThreads / 2) * kRounds);
}

// Sessions on several threads report to one list: each opens two SQLite
// databases and closes one, and the count follows.
TEST(ServerList, DatabaseCountFollowsRealSessionsOnSeveralThreads) {
  // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory. Each file name
  // also carries the thread index, e.g. SECOND2.db, so no two sessions share a file.
  char Template[] = "/tmp/corvane-serverlists-XXXXXX";
  ASSERT_NE(mkdtemp(Template), nullptr);
  const std::string Dir = Template;
  vcl::TEvent NoInstances(true, true);
  TServerList List(NoInstances);

  constexpr int kThreads = 4;
  // Every thread releases once, on success or on failure, so the kThreads waits below cannot hang.
  vcl::TSemaphore Opened(0, kThreads);
  vcl::TEvent Finish(true, false);
  std::vector<std::thread> Threads;
  for (int T = 0; T < kThreads; ++T)
    Threads.emplace_back([&, T] {
      engine::TSession Session(nullptr);
      Session.SetAutoSessionName(true);
      // Forwards each of this session's database events to the shared list.
      Session.OnDBNotify = [&](engine::TDatabaseEvent Event, engine::TDatabase* Database) {
        List.DBNotify(Event, Database);
      };
      auto Make = [&](const std::string& Name) {
        auto Database = std::make_unique<engine::TDatabase>(nullptr);
        // Ties the database to this thread's session so that its open and close events reach
        // OnDBNotify.
        Database->SetSessionName(Session.SessionName());
        Database->SetDatabaseName(Name);
        Database->SetDriverName("SQLITE");
        Database->Params()->Add("PATH=" + Dir + "/" + Name + std::to_string(T) + ".db");
        Database->Params()->Add("CREATE=TRUE");
        Database->Open();
        return Database;
      };
      try {
        auto First = Make("FIRST");
        auto Second = Make("SECOND");
        First->Close();
        Opened.Release();
        // Keeps Second open while the main thread counts: one open database per thread. Leaving
        // the lambda destroys Second, and the count is expected to reach 0 after the join.
        Finish.WaitFor(vcl::INFINITE);
      } catch (const vcl::Exception& E) {
        ADD_FAILURE() << E.Message();
        Opened.Release();
      }
    });
  for (int T = 0; T < kThreads; ++T) Opened.WaitFor(vcl::INFINITE);
  EXPECT_EQ(List.DatabaseCount(), kThreads);
  Finish.SetEvent();
  for (std::thread& T : Threads) T.join();
  EXPECT_EQ(List.DatabaseCount(), 0);
  std::filesystem::remove_all(Dir);
}

}  // namespace
}  // namespace corvane
