// engine.pg_read_1m: fetching 1M rows of a pgbench-style accounts table (4
// columns) through TQuery, against a raw libpq SELECT loop (single-row mode)
// in the same run; engine.pg_read_1m_copy: the same TQuery time against
// `psql -c "COPY ... TO STDOUT"`. A throwaway cluster is started for the run;
// without the server package the program reports nothing and succeeds.
#include <libpq-fe.h>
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

namespace {

constexpr const char* kSelect = "SELECT aid, bid, abalance, filler FROM accounts";

// Holds the same three values as bench::TMeasure, filled by Measure below.
struct TResult {
  double Seconds = 0;
  double PeakMB = 0;
  long long Checksum = 0;
};

// These are set from the start script's output by ReadClusterSettings before any measure, and
// forked children inherit them.
std::string GHost, GPort, GUser, GDatabase;

std::string ConnInfo() {
  return "host=" + GHost + " port=" + GPort + " dbname=" + GDatabase + " user=" + GUser;
}

// Reads "export NAME=value ..." as printed by scripts/pg-test-cluster.
void ReadClusterSettings(const std::string& Line) {
  // Words are split at spaces and newlines; a word without '=', such as export, is skipped, as are
  // unknown names, while e.g. CORVANE_PG_USER=bench sets GUser to bench. Pos = End + 1 steps over
  // the separator, and at the line's end End equals the size, which ends the loop.
  size_t Pos = 0;
  while (Pos < Line.size()) {
    size_t End = Line.find_first_of(" \n", Pos);
    if (End == std::string::npos) End = Line.size();
    const std::string Word = Line.substr(Pos, End - Pos);
    const size_t Eq = Word.find('=');
    if (Eq != std::string::npos) {
      const std::string Name = Word.substr(0, Eq), Value = Word.substr(Eq + 1);
      if (Name == "CORVANE_PG_HOST") GHost = Value;
      else if (Name == "CORVANE_PG_PORT") GPort = Value;
      else if (Name == "CORVANE_PG_USER") GUser = Value;
      else if (Name == "CORVANE_PG_DATABASE") GDatabase = Value;
    }
    Pos = End + 1;
  }
}

long long RawSelect() {
  PGconn* C = PQconnectdb(ConnInfo().c_str());
  PQsendQuery(C, kSelect);
  // Single-row mode is requested right after the query is sent, before the first PQgetResult, so
  // each row comes as its own PGRES_SINGLE_TUPLE result; the closing result holds no row and is
  // skipped by the status test, and the loop ends when PQgetResult returns null.
  PQsetSingleRowMode(C);
  long long Sum = 0;
  while (PGresult* R = PQgetResult(C)) {
    if (PQresultStatus(R) == PGRES_SINGLE_TUPLE) {
      // The sum is aid + bid + abalance plus the length of filler, the same terms EngineSelect
      // adds.
      Sum += std::atoll(PQgetvalue(R, 0, 0));
      Sum += std::atoll(PQgetvalue(R, 0, 1));
      Sum += std::atoll(PQgetvalue(R, 0, 2));
      Sum += PQgetlength(R, 0, 3);
    }
    PQclear(R);
  }
  PQfinish(C);
  return Sum;
}

long long EngineSelect() {
  engine::TDatabase Db(nullptr);
  Db.SetDatabaseName("PGBENCH");
  Db.SetDriverName("POSTGRESQL");
  Db.Params()->Add("SERVER NAME=" + GHost);
  Db.Params()->Add("PORT=" + GPort);
  Db.Params()->Add("DATABASE NAME=" + GDatabase);
  Db.Params()->Add("USER NAME=" + GUser);
  engine::TQuery Q(nullptr);
  Q.SetDatabaseName("PGBENCH");
  Q.SetUniDirectional(true);
  Q.SQL()->SetText(kSelect);
  Q.Open();
  engine::TField* F[4];
  for (int I = 0; I < 4; ++I) F[I] = Q.Fields(I);
  long long Sum = 0;
  while (!Q.Eof()) {
    Sum += F[0]->AsLargeInt() + F[1]->AsLargeInt() + F[2]->AsLargeInt();
    Sum += static_cast<long long>(F[3]->DBValue().Text.size());
    Q.Next();
  }
  return Sum;
}

// Only the time counts here: the copied rows go to /dev/null, and the checksum is 1 when psql
// exits with 0, else 0, which main does not compare.
long long PsqlCopy() {
  const std::string Cmd = "psql -X -q -h " + GHost + " -p " + GPort + " -U " + GUser + " -d " +
                          GDatabase + " -c \"COPY accounts (aid, bid, abalance, filler) TO STDOUT\" >/dev/null";
  return std::system(Cmd.c_str()) == 0 ? 1 : 0;
}

// Unlike bench::MeasureInChild, it times a single run and reads only the peak memory of the child
// itself.
TResult Measure(const std::function<long long()>& Fn) {
  int Pipe[2];
  if (pipe(Pipe) != 0) std::abort();
  const pid_t Child = fork();
  if (Child == 0) {
    close(Pipe[0]);
    TResult R;
    const auto T0 = std::chrono::steady_clock::now();
    R.Checksum = Fn();
    R.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - T0).count();
    rusage Usage{};
    getrusage(RUSAGE_SELF, &Usage);
    R.PeakMB = Usage.ru_maxrss / 1024.0;
    if (write(Pipe[1], &R, sizeof R) != sizeof R) _exit(1);
    _exit(0);
  }
  close(Pipe[1]);
  TResult R;
  if (read(Pipe[0], &R, sizeof R) != sizeof R) std::abort();
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  return R;
}

// Follows the same rule as bench::KeepBest: best time, largest peak, last checksum.
void Keep(TResult& Best, const TResult& R, int Round) {
  if (Round == 0 || R.Seconds < Best.Seconds) Best.Seconds = R.Seconds;
  Best.PeakMB = std::max(Best.PeakMB, R.PeakMB);
  Best.Checksum = R.Checksum;
}

}  // namespace

int main() {
  // Without the server directory, the benchmark is skipped and the run still counts as a success.
  if (!std::filesystem::exists("/usr/lib/postgresql")) {
    std::printf("engine.pg_read_1m: PostgreSQL server not installed, skipped\n");
    return 0;
  }
  const std::filesystem::path Dir =
      std::filesystem::temp_directory_path() / ("engine_pg_bench." + std::to_string(getpid()));
  const std::string Script = CORVANE_PG_CLUSTER_SCRIPT;
  {
    FILE* Out = popen((Script + " start " + Dir.string()).c_str(), "r");
    char Line[4096] = {0};
    // The first line the start script prints carries the connection settings; a missing line or a
    // nonzero exit status ends the run.
    const bool Read = Out && std::fgets(Line, sizeof Line, Out) != nullptr;
    const int Status = Out ? pclose(Out) : -1;
    if (!Read || Status != 0) {
      std::fprintf(stderr, "cannot start the PostgreSQL cluster\n");
      return 1;
    }
    ReadClusterSettings(Line);
  }
  {
    PGconn* C = PQconnectdb(ConnInfo().c_str());
    // bid groups the rows by 100000: g from 1 to 100000 gives (g - 1) / 100000 + 1 = 1, and g =
    // 100001 gives 2, so the million rows span ten values.
    for (const char* SQL :
         {"CREATE TABLE accounts(aid INTEGER PRIMARY KEY, bid INTEGER, abalance INTEGER, "
          "filler CHAR(84))",
          "INSERT INTO accounts SELECT g, (g - 1) / 100000 + 1, 0, '' FROM "
          "generate_series(1, 1000000) g",
          "VACUUM ANALYZE accounts"}) {
      PGresult* R = PQexec(C, SQL);
      // A failed statement is printed and the run goes on.
      if (PQresultStatus(R) != PGRES_COMMAND_OK) std::fprintf(stderr, "%s", PQresultErrorMessage(R));
      PQclear(R);
    }
    PQfinish(C);
  }
  constexpr int kRounds = 3;
  TResult Raw, Ours, Copy;
  for (int Round = 0; Round < kRounds; ++Round) {
    Keep(Raw, Measure(RawSelect), Round);
    Keep(Ours, Measure(EngineSelect), Round);
    Keep(Copy, Measure(PsqlCopy), Round);
  }
  int Status = 0;
  // Only the raw and TQuery sums are compared, and both reports come out only when they match.
  if (Raw.Checksum != Ours.Checksum) {
    std::fprintf(stderr, "checksums differ: raw %lld, TQuery %lld\n", Raw.Checksum, Ours.Checksum);
    Status = 1;
  } else {
    bench::Report("engine.pg_read_1m", Ours.Seconds * 1000, Raw.Seconds * 1000, "ms", 1.3);
    bench::Report("engine.pg_read_1m_copy", Ours.Seconds * 1000, Copy.Seconds * 1000, "ms", 1.3);
    std::printf("engine.pg_read_1m: peak memory: raw SELECT %.1f MB, TQuery unidirectional %.1f MB\n",
                Raw.PeakMB, Ours.PeakMB);
  }
  (void)std::system((Script + " stop " + Dir.string()).c_str());
  // The cluster is stopped on both outcomes before the status is returned.
  return Status;
}
