// settings.save: saving a large configuration by the safe replacement (a
// temporary file flushed to disk, backup link, one rename, directory flushed)
// against writing the same tree over the file in place with one flush.
// settings.password_check: checking a login password against its stored hash
// at the default cost, against making such a hash.
// settings.load_free_10000_users: reading a file of 10,000 users (one alias
// each) into a tree and freeing the tree, against the budget of one second.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench/bench_report.h"
#include "config/qzStream.h"
#include "config/uSettingFile.h"

namespace {

using namespace config;

constexpr int kUsers = 200;
constexpr int kAliasesPerUser = 5;

std::unique_ptr<TSettings> BuildSettings() {
  std::unique_ptr<TSettings> Root(CreateEmptySettings(nullptr));
  TUserSettings* Users = GetUserSettings(*Root);
  for (int U = 0; U < kUsers; ++U) {
    auto* User = new TUser(Root.get());
    User->SetUserName("USER" + std::to_string(U));
    User->SetMaxConnections(U % 4);
    User->SetParent(Users);
    for (int A = 0; A < kAliasesPerUser; ++A) {
      auto* Alias = new TAlias(Root.get());
      Alias->SetDatabaseName("DATABASE" + std::to_string(A));
      Alias->SetAliasName("ALIAS" + std::to_string(A));
      Alias->Params()->Add("PATH=/srv/corvane/db" + std::to_string(A) + ".sqlite");
      Alias->SetParent(User);
    }
  }
  return Root;
}

// Microseconds of the fastest of Rounds runs: the least disturbed one.
template <class F>
double BestMicros(F&& Fn, int Rounds) {
  double Best = 1e300;
  for (int I = 0; I < Rounds; ++I) {
    const auto Start = std::chrono::steady_clock::now();
    Fn();
    const auto End = std::chrono::steady_clock::now();
    Best = std::min(Best, std::chrono::duration<double, std::micro>(End - Start).count());
  }
  return Best;
}

void WriteInPlace(const std::string& FileName, const std::string& Bytes) {
  const int Fd = open(FileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (Fd < 0) std::abort();
  if (write(Fd, Bytes.data(), Bytes.size()) != static_cast<ssize_t>(Bytes.size())) std::abort();
  fsync(Fd);
  close(Fd);
}

// A file of LoadUsers users, each with one alias: the bytes of the stream.
constexpr int kLoadUsers = 10000;

std::string LargeFileBytes() {
  std::unique_ptr<TSettings> Root(CreateEmptySettings(nullptr));
  TUserSettings* Users = GetUserSettings(*Root);
  for (int U = 0; U < kLoadUsers; ++U) {
    auto* User = new TUser(Root.get());
    User->SetUserName("USER" + std::to_string(U));
    User->SetMaxConnections(U % 4);
    User->SetParent(Users);
    auto* Alias = new TAlias(Root.get());
    Alias->SetDatabaseName("DATABASE");
    Alias->SetAliasName("ALIAS" + std::to_string(U % 7));
    Alias->Params()->Add("PATH=/srv/corvane/db" + std::to_string(U) + ".sqlite");
    Alias->SetParent(User);
  }
  TMemoryStream S;
  WriteStream(S, *Root);
  return S.Bytes();
}

}  // namespace

int main() {
  char Template[] = "/tmp/corvane-settings-bench-XXXXXX";
  if (!mkdtemp(Template)) return 1;
  const std::string Dir = std::string(Template) + "/";

  std::unique_ptr<TSettings> Settings = BuildSettings();
  const double Save = BestMicros([&] { SaveSettingsFile(Dir + "Corvane.dat", *Settings); }, 15);
  const double InPlace = BestMicros([&] {
    TMemoryStream S;
    WriteStream(S, *Settings);
    WriteInPlace(Dir + "Plain.dat", S.Bytes());
  }, 15);
  bench::Report("settings.save", Save, InPlace, "us", 3.0);

  TUser User(nullptr);
  User.SetPassword("correct horse battery staple");
  const double Check = BestMicros([&] { User.CheckPassword("correct horse battery staple"); }, 5);
  const double Hash = BestMicros([&] { HashPassword("correct horse battery staple"); }, 5);
  bench::Report("settings.password_check", Check / 1000, Hash / 1000, "ms", 1.5);

  {
    const std::string Large = Dir + "Large.dat";
    WriteInPlace(Large, LargeFileBytes());
    const double LoadFree = BestMicros([&] {
      auto Root = std::make_unique<TSettings>(nullptr);
      LoadSettingsFile(Large, *Root);
      if (GetUserSettings(*Root)->UserCount() != kLoadUsers) std::abort();
    }, 3);
    constexpr double BudgetMs = 1000;
    bench::Report("settings.load_free_10000_users", LoadFree / 1000, BudgetMs, "ms", 1.0);
  }

  std::filesystem::remove_all(Dir);
  return 0;
}
