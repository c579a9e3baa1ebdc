// packet.encode_1m: a provider encodes 1M rows of 8 mixed columns, already
// read into an engine dataset, into packets of 5,000 rows.
// packet.decode_1m: those packets are decoded into a client dataset.
// Both against reading the same rows from the SQLite file with a raw
// sqlite3_step loop in the same run (best of three each).
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench/bench_report.h"
#include "platform/engine/database.h"
#include "platform/engine/dbtables.h"
#include "platform/packet/clientds.h"
#include "platform/packet/provider.h"

namespace {

// With 1,000,000 rows at 5,000 per packet, there are 200 full packets.
constexpr int kRows = 1000000;
constexpr int kPacketRows = 5000;
constexpr const char* kSelect = "SELECT id, name, price, qty, created, active, code, note FROM item";

// All inserts share one transaction: BEGIN is sent in the same exec string as CREATE TABLE and
// closed by COMMIT. One prepared statement is reset and rebound for every row.
void CreateFile(const std::string& Path) {
  sqlite3* Db = nullptr;
  sqlite3_open(Path.c_str(), &Db);
  sqlite3_exec(Db,
               "CREATE TABLE item(id INTEGER PRIMARY KEY, name VARCHAR(30), price DOUBLE, qty INTEGER, "
               "created DATETIME, active BOOLEAN, code CHAR(4), note VARCHAR(60)); BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* S = nullptr;
  sqlite3_prepare_v2(Db, "INSERT INTO item VALUES (?, ?, ?, ?, ?, ?, ?, ?)", -1, &S, nullptr);
  char Name[40], Date[32], Code[8];
  for (int I = 1; I <= kRows; ++I) {
    std::snprintf(Name, sizeof Name, "item number %d", I);
    // Month I%12+1 stays in 1 to 12 and day I%28+1 in 1 to 28, so every date is valid. For
    // example, I=1 gives 2024-02-02 12:01:00.
    std::snprintf(Date, sizeof Date, "2024-%02d-%02d 12:%02d:00", I % 12 + 1, I % 28 + 1, I % 60);
    std::snprintf(Code, sizeof Code, "C%03d", I % 1000);
    sqlite3_bind_int(S, 1, I);
    sqlite3_bind_text(S, 2, Name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(S, 3, I * 0.25);
    sqlite3_bind_int(S, 4, I % 1000);
    sqlite3_bind_text(S, 5, Date, -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(S, 6, I % 2);
    sqlite3_bind_text(S, 7, Code, -1, SQLITE_TRANSIENT);
    // Every third row (I = 3, 6, ...) has a NULL note.
    if (I % 3 == 0) sqlite3_bind_null(S, 8);
    else sqlite3_bind_text(S, 8, "a note of moderate length for the row", -1, SQLITE_STATIC);
    sqlite3_step(S);
    sqlite3_reset(S);
  }
  sqlite3_finalize(S);
  sqlite3_exec(Db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(Db);
}

long long RawRead(const std::string& Path) {
  sqlite3* Db = nullptr;
  sqlite3_open_v2(Path.c_str(), &Db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* S = nullptr;
  sqlite3_prepare_v2(Db, kSelect, -1, &S, nullptr);
  long long Sum = 0;
  // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count is the length of
  // the text form, as the engine would read it.
  while (sqlite3_step(S) == SQLITE_ROW) {
    Sum += sqlite3_column_int64(S, 0);
    (void)sqlite3_column_text(S, 1);
    Sum += sqlite3_column_bytes(S, 1);
    // The price is truncated to an integer before it is added.
    Sum += static_cast<long long>(sqlite3_column_double(S, 2));
    Sum += sqlite3_column_int64(S, 3);
    (void)sqlite3_column_text(S, 4);
    Sum += sqlite3_column_bytes(S, 4);
    Sum += sqlite3_column_int64(S, 5);
    (void)sqlite3_column_text(S, 6);
    Sum += sqlite3_column_bytes(S, 6);
    (void)sqlite3_column_text(S, 7);
    Sum += sqlite3_column_bytes(S, 7);
  }
  sqlite3_finalize(S);
  sqlite3_close(Db);
  return Sum;
}

// Returns the minimum wall time in seconds. It starts at 1e30 so the first run always replaces it.
double BestOf(int Repeats, const std::function<void()>& Fn) {
  double Best = 1e30;
  for (int I = 0; I < Repeats; ++I) {
    const auto T0 = std::chrono::steady_clock::now();
    Fn();
    Best = std::min(Best, std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count());
  }
  return Best;
}

}  // namespace

int main() {
  const std::filesystem::path Dir = std::filesystem::temp_directory_path() / "corvane-packet-bench";
  std::filesystem::create_directories(Dir);
  const std::string Path = (Dir / "items.db").string();
  std::filesystem::remove(Path);
  CreateFile(Path);

  long long Sum = 0;
  // Sum accumulates over all three runs, so the printed checksum is three times the sum of one
  // read.
  const double Ref = BestOf(3, [&] { Sum += RawRead(Path); });

  // The engine dataset, read whole before the measure.
  engine::TDatabase Db(nullptr);
  Db.SetDatabaseName("BENCH");
  Db.SetDriverName("SQLITE");
  Db.Params()->Add("PATH=" + Path);
  Db.Params()->Add("OPEN MODE=READ ONLY");
  engine::TQuery Q(nullptr);
  Q.SetDatabaseName("BENCH");
  Q.SQL()->SetText(kSelect);
  Q.Open();
  // All rows are fetched before any timing, so Encode measures only the provider.
  Q.FetchAll();
  packet::TProvider Provider(nullptr);
  Provider.SetDataSet(&Q);

  std::vector<com::Variant> Packets;
  // Each repeat resets the provider to start again and clears Packets, so only the last repeat's
  // packets remain for decoding. The loop continues while a packet comes back full and stops on
  // the first shorter one.
  const double Encode = BestOf(3, [&] {
    Packets.clear();
    Provider.Reset(false);
    int32_t Sent = 0;
    do {
      Packets.push_back(Provider.GetRecords(kPacketRows, Sent));
    } while (Sent == kPacketRows);
  });

  // The total byte size is computed outside the timed section.
  size_t Bytes = 0;
  for (const com::Variant& P : Packets) Bytes += packet::PacketBytes(P).size();
  long long Decoded = 0;
  packet::TClientDataSet Client(nullptr);
  const double Decode = BestOf(3, [&] {
    Decoded = 0;
    for (const com::Variant& P : Packets) {
      // Each packet replaces the client's data, and the per-packet record counts are summed. The
      // total must equal kRows, or the program exits with 1.
      Client.SetData(P);
      Client.FetchAll();
      Decoded += Client.RecordCount();
    }
  });
  if (Decoded != kRows) {
    std::fprintf(stderr, "decoded %lld rows, expected %d\n", Decoded, kRows);
    return 1;
  }
  std::printf("packets: %zu, %.1f MB, checksum %lld\n", Packets.size(), Bytes / 1048576.0, Sum);
  bench::Report("packet.encode_1m", Encode * 1000, Ref * 1000, "ms", 1.0);
  bench::Report("packet.decode_1m", Decode * 1000, Ref * 1000, "ms", 1.0);
  // The temporary directory is removed only on the success path.
  std::filesystem::remove_all(Dir);
  return 0;
}
