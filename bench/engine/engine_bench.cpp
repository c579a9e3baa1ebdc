// engine.sqlite_read_1m: reading 1M rows of 5 mixed columns through TQuery,
// against a raw sqlite3_step loop over the same file in the same run.
// engine.sqlite_append_100k: appending 100k rows through TTable in one
// transaction, against raw prepared inserts into the same kind of table.
// Each measure runs in a child process of its own so that its peak memory can
// be reported alone.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "bench/bench_report.h"
#include "platform/engine/dbtables.h"
#include "platform/engine/session.h"

namespace {

// kRows is both the number of rows CreateFile writes and the number every read goes through.
constexpr int kRows = 1000000;
constexpr const char* kSelect = "SELECT id, name, price, qty, created FROM item";

void CreateFile(const std::string& Path) {
  sqlite3* Db = nullptr;
  sqlite3_open(Path.c_str(), &Db);
  // The trailing BEGIN opens one transaction that the COMMIT after the loop closes, so the million
  // inserts are written together.
  sqlite3_exec(Db,
               "CREATE TABLE item(id INTEGER PRIMARY KEY, name VARCHAR(30), price DOUBLE, "
               "qty INTEGER, created DATETIME); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* S = nullptr;
  sqlite3_prepare_v2(Db, "INSERT INTO item VALUES (?, ?, ?, ?, ?)", -1, &S, nullptr);
  char Name[40], Date[32];
  for (int I = 1; I <= kRows; ++I) {
    std::snprintf(Name, sizeof Name, "item number %d", I);
    // The date varies with I: for I = 13 it gives month 13 % 12 + 1 = 2, day 13 % 28 + 1 = 14 and
    // minute 13, so "2024-02-14 12:13:00".
    std::snprintf(Date, sizeof Date, "2024-%02d-%02d 12:%02d:00", I % 12 + 1, I % 28 + 1, I % 60);
    sqlite3_bind_int(S, 1, I);
    // SQLITE_TRANSIENT makes SQLite copy the text, which is needed because Name and Date are
    // overwritten on the next pass.
    sqlite3_bind_text(S, 2, Name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(S, 3, I * 0.25);
    sqlite3_bind_int(S, 4, I % 1000);
    sqlite3_bind_text(S, 5, Date, -1, SQLITE_TRANSIENT);
    sqlite3_step(S);
    // Resetting lets the same prepared statement take the next row's bindings.
    sqlite3_reset(S);
  }
  sqlite3_finalize(S);
  sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(Db);
}

// The checksum adds id, the byte length of name, price truncated to an integer, qty and the byte
// length of created; EngineRead adds the same five terms, so main can compare both sums.
long long RawRead(const std::string& Path) {
  sqlite3* Db = nullptr;
  sqlite3_open_v2(Path.c_str(), &Db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* S = nullptr;
  sqlite3_prepare_v2(Db, kSelect, -1, &S, nullptr);
  long long Sum = 0;
  while (sqlite3_step(S) == SQLITE_ROW) {
    Sum += sqlite3_column_int64(S, 0);
    Sum += sqlite3_column_bytes(S, 1);
    (void)sqlite3_column_text(S, 1);
    Sum += static_cast<long long>(sqlite3_column_double(S, 2));
    Sum += sqlite3_column_int64(S, 3);
    (void)sqlite3_column_text(S, 4);
    Sum += sqlite3_column_bytes(S, 4);
  }
  sqlite3_finalize(S);
  sqlite3_close(Db);
  return Sum;
}

// UniDirectional chooses the mode: true is the measured forward-only read, false the caching mode
// that main only prints. The query finds its connection through the name BENCH that Db is given,
// so Db must be set up before Q.Open.
long long EngineRead(const std::string& Path, bool UniDirectional) {
  engine::TDatabase Db(nullptr);
  Db.SetDatabaseName("BENCH");
  Db.SetDriverName("SQLITE");
  Db.Params()->Add("PATH=" + Path);
  Db.Params()->Add("OPEN MODE=READ ONLY");
  engine::TQuery Q(nullptr);
  Q.SetDatabaseName("BENCH");
  Q.SetUniDirectional(UniDirectional);
  Q.SQL()->SetText(kSelect);
  Q.Open();
  engine::TField* F[5];
  // The five fields are looked up once, so the row loop only reads values.
  for (int I = 0; I < 5; ++I) F[I] = Q.Fields(I);
  long long Sum = 0;
  while (!Q.Eof()) {
    Sum += F[0]->AsLargeInt();
    // The text size of name and created stands in for sqlite3_column_bytes in RawRead.
    Sum += static_cast<long long>(F[1]->DBValue().Text.size());
    Sum += static_cast<long long>(F[2]->AsFloat());
    Sum += F[3]->AsLargeInt();
    Sum += static_cast<long long>(F[4]->DBValue().Text.size());
    Q.Next();
  }
  return Sum;
}

constexpr int kAppendRows = 100000;
constexpr const char* kAppendTable =
    "CREATE TABLE item(id INTEGER PRIMARY KEY, name VARCHAR(30), price DOUBLE, qty INTEGER, "
    "created DATETIME)";

// Deleting the database together with its -wal and -shm files gives every append round an empty
// table in write-ahead-log mode.
void NewAppendFile(const std::string& Path) {
  std::filesystem::remove(Path);
  std::filesystem::remove(Path + "-wal");
  std::filesystem::remove(Path + "-shm");
  sqlite3* Db = nullptr;
  sqlite3_open(Path.c_str(), &Db);
  sqlite3_exec(Db, kAppendTable, nullptr, nullptr, nullptr);
  sqlite3_exec(Db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  sqlite3_close(Db);
}

long long RawAppend(const std::string& Path) {
  NewAppendFile(Path);
  sqlite3* Db = nullptr;
  sqlite3_open(Path.c_str(), &Db);
  sqlite3_exec(Db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* S = nullptr;
  // id is left out, so SQLite assigns it; on the empty table the 100000th row gets rowid 100000,
  // which is the count main checks.
  sqlite3_prepare_v2(Db, "INSERT INTO item (name, price, qty, created) VALUES (?, ?, ?, ?)", -1, &S,
                     nullptr);
  char Name[40];
  for (int I = 1; I <= kAppendRows; ++I) {
    std::snprintf(Name, sizeof Name, "item number %d", I);
    sqlite3_bind_text(S, 1, Name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(S, 2, I * 0.25);
    sqlite3_bind_int(S, 3, I % 1000);
    sqlite3_bind_text(S, 4, "2024-01-02 03:04:05", -1, SQLITE_TRANSIENT);
    sqlite3_step(S);
    sqlite3_reset(S);
  }
  sqlite3_finalize(S);
  sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  const long long Rows = sqlite3_last_insert_rowid(Db);
  sqlite3_close(Db);
  return Rows;
}

long long EngineAppend(const std::string& Path) {
  NewAppendFile(Path);
  engine::TDatabase Db(nullptr);
  Db.SetDatabaseName("APPEND");
  Db.SetDriverName("SQLITE");
  Db.Params()->Add("PATH=" + Path);
  Db.SetTransIsolation(engine::tiDirtyRead);
  engine::TTable T(nullptr);
  T.SetDatabaseName("APPEND");
  T.SetTableName("item");
  T.Open();
  engine::TField* Name = T.FieldByName("name");
  engine::TField* Price = T.FieldByName("price");
  engine::TField* Qty = T.FieldByName("qty");
  engine::TField* Created = T.FieldByName("created");
  // The transaction starts after the table is open and covers every Append and Post, as BEGIN and
  // COMMIT do in RawAppend.
  Db.StartTransaction();
  char Text[40];
  for (int I = 1; I <= kAppendRows; ++I) {
    std::snprintf(Text, sizeof Text, "item number %d", I);
    T.Append();
    Name->SetAsString(Text);
    Price->SetAsFloat(I * 0.25);
    Qty->SetAsInteger(I % 1000);
    Created->SetAsString("2024-01-02 03:04:05");
    T.Post();
  }
  Db.Commit();
  // The id of the current record is returned as the checksum; main requires it to equal
  // kAppendRows.
  return T.FieldByName("id")->AsLargeInt();
}

}  // namespace

int main() {
  // The process id in the directory name keeps two simultaneous runs from sharing files.
  const std::filesystem::path Dir =
      std::filesystem::temp_directory_path() / ("engine_bench." + std::to_string(getpid()));
  std::filesystem::create_directories(Dir);
  const std::string Path = (Dir / "read.db").string();
  CreateFile(Path);
  RawRead(Path);  // warms the page cache

  // Rounds alternate between the measures, so that a busy machine slows them alike.
  constexpr int kRounds = 5;
  // KeepBest overwrites the time at round 0, so the zero these start with never wins.
  bench::TMeasure Raw, Uni, Cached;
  for (int Round = 0; Round < kRounds; ++Round) {
    // Each read runs in a forked child, so each peak memory belongs to that read alone.
    bench::KeepBest(Raw, bench::MeasureInChild([&] { return RawRead(Path); }, 1), Round);
    bench::KeepBest(Uni, bench::MeasureInChild([&] { return EngineRead(Path, true); }, 1), Round);
    bench::KeepBest(Cached, bench::MeasureInChild([&] { return EngineRead(Path, false); }, 1), Round);
  }
  // Equal checksums show the engine read the same values as the raw loop in both modes; otherwise
  // no result is reported.
  if (Uni.Checksum != Raw.Checksum || Cached.Checksum != Raw.Checksum) {
    std::fprintf(stderr, "checksums differ: raw %lld, unidirectional %lld, caching %lld\n",
                 Raw.Checksum, Uni.Checksum, Cached.Checksum);
    return 1;
  }
  // Seconds become milliseconds; the goal is the unidirectional read taking at most 1.4 times the
  // raw loop, e.g. 700 ms against 500 ms gives ratio 1.40 and just meets it.
  bench::Report("engine.sqlite_read_1m", Uni.Seconds * 1000, Raw.Seconds * 1000, "ms", 1.4);
  std::printf("engine.sqlite_read_1m: caching mode %.1f ms (ratio %.2f); peak memory: raw %.1f MB, "
              "unidirectional %.1f MB, caching %.1f MB\n",
              Cached.Seconds * 1000, Cached.Seconds / Raw.Seconds, Raw.PeakMB, Uni.PeakMB,
              Cached.PeakMB);

  const std::string AppendPath = (Dir / "append.db").string();
  bench::TMeasure RawA, OursA;
  for (int Round = 0; Round < kRounds; ++Round) {
    bench::KeepBest(RawA, bench::MeasureInChild([&] { return RawAppend(AppendPath); }, 1), Round);
    bench::KeepBest(OursA, bench::MeasureInChild([&] { return EngineAppend(AppendPath); }, 1), Round);
  }
  // Each append must leave kAppendRows rows for its time to count.
  if (RawA.Checksum != kAppendRows || OursA.Checksum != kAppendRows) {
    std::fprintf(stderr, "appended rows: raw %lld, TTable %lld\n", RawA.Checksum, OursA.Checksum);
    return 1;
  }
  bench::Report("engine.sqlite_append_100k", OursA.Seconds * 1000, RawA.Seconds * 1000, "ms", 2.0);
  std::printf("engine.sqlite_append_100k: peak memory: raw %.1f MB, TTable %.1f MB\n", RawA.PeakMB,
              OursA.PeakMB);
  std::filesystem::remove_all(Dir);
  return 0;
}
