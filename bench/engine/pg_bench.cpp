// engine.pg_read_1m: reading 1M rows of a pgbench-style accounts table (4
// columns) through a unidirectional TQuery on the POSTGRESQL driver, against a
// raw libpq SELECT loop over the same table in the same run.
// engine.pg_read_1m_copy: the same TQuery read against
// `psql -c "COPY pgbench_accounts TO STDOUT"`.
//
// The cluster is the one named by CORVANE_PG_HOST, CORVANE_PG_PORT,
// CORVANE_PG_USER and CORVANE_PG_DATABASE; without them the program starts a
// throwaway cluster with scripts/pg-test-cluster and stops it at the end.
// Each measure runs in a child process of its own so that its peak memory can
// be reported alone.
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>

#include "bench/bench_report.h"
#include "platform/engine/dbtables.h"
#include "platform/engine/session.h"

namespace {

// The row count sets the generate_series range in CreateTable. Both readers walk this many rows,
// so the checksum comparison in main depends on them reading the same table.
constexpr int kRows = 1000000;
// RawSelect and EngineRead run this same text and read columns by position 0 to 3, so their sums
// are built from the same values.
constexpr const char* kSelect = "SELECT aid, bid, abalance, filler FROM pgbench_accounts";

// An unset variable gives an empty string, so ConnInfo and Copy still build their strings with
// empty quoted values instead of failing.
std::string Env(const char* Name) {
  const char* V = std::getenv(Name);
  return V ? V : "";
}

// Builds a libpq keyword/value connection string with each value in single quotes. For example,
// host h and port 5433 give "host='h' port='5433' ..." followed by the user and dbname pairs.
std::string ConnInfo() {
  return "host='" + Env("CORVANE_PG_HOST") + "' port='" + Env("CORVANE_PG_PORT") + "' user='" +
         Env("CORVANE_PG_USER") + "' dbname='" + Env("CORVANE_PG_DATABASE") + "'";
}

// Accepts both a command result and a row result, so one helper serves DROP, CREATE, INSERT ...
// SELECT and VACUUM. On failure it prints the statement with the connection's message, and it
// clears the result on both paths.
bool Run(PGconn* C, const char* SQL) {
  PGresult* R = PQexec(C, SQL);
  const bool Ok = PQresultStatus(R) == PGRES_COMMAND_OK || PQresultStatus(R) == PGRES_TUPLES_OK;
  if (!Ok) std::fprintf(stderr, "%s: %s", SQL, PQerrorMessage(C));
  PQclear(R);
  return Ok;
}

bool CreateTable() {
  PGconn* C = PQconnectdb(ConnInfo().c_str());
  if (PQstatus(C) != CONNECTION_OK) {
    std::fprintf(stderr, "cannot connect: %s", PQerrorMessage(C));
    PQfinish(C);
    return false;
  }
  // The empty notice processor keeps server notices, such as the one DROP TABLE IF EXISTS gives
  // for a missing table, off stderr.
  PQsetNoticeProcessor(C, [](void*, const char*) {}, nullptr);
  // The && chain stops at the first failing statement. Rows follow g: g=1 gives bid 1 and abalance
  // 1, g=100001 gives bid 2, so 1M rows span bids 1 to 10. The empty filler is stored blank-padded
  // as CHAR(84). VACUUM ANALYZE runs before any timed read.
  const bool Ok =
      Run(C, "DROP TABLE IF EXISTS pgbench_accounts") &&
      Run(C, "CREATE TABLE pgbench_accounts(aid INTEGER NOT NULL PRIMARY KEY, bid INTEGER, "
             "abalance INTEGER, filler CHAR(84))") &&
      Run(C, ("INSERT INTO pgbench_accounts SELECT g, (g - 1) / 100000 + 1, g % 5000, '' "
              "FROM generate_series(1, " + std::to_string(kRows) + ") g").c_str()) &&
      Run(C, "VACUUM ANALYZE pgbench_accounts");
  // The connection is closed whether the chain succeeded or not.
  PQfinish(C);
  return Ok;
}

// One PQexec buffers the whole result set in client memory before the loop. Each row adds aid +
// bid + abalance + filler length, the same formula as EngineRead, so the two checksums must agree.
long long RawSelect() {
  PGconn* C = PQconnectdb(ConnInfo().c_str());
  PGresult* R = PQexec(C, kSelect);
  long long Sum = 0;
  const int N = PQntuples(R);
  for (int I = 0; I < N; ++I) {
    // Values arrive in text format, so the integers are parsed with atoll.
    Sum += std::atoll(PQgetvalue(R, I, 0));
    Sum += std::atoll(PQgetvalue(R, I, 1));
    Sum += std::atoll(PQgetvalue(R, I, 2));
    // Only the length of the filler text is added, not its content.
    Sum += PQgetlength(R, I, 3);
  }
  PQclear(R);
  PQfinish(C);
  return Sum;
}

// Runs psql through the shell and discards the COPY output. Only the exit status counts: 1 on
// success, 0 otherwise, and main requires that flag to be 1. -X skips the user's psqlrc and -q
// suppresses informational output.
long long Copy() {
  std::string Command = "'";
  Command += Env("CORVANE_PG_BINDIR");
  Command += "/psql' -X -q -h '";
  Command += Env("CORVANE_PG_HOST");
  Command += "' -p '";
  Command += Env("CORVANE_PG_PORT");
  Command += "' -U '";
  Command += Env("CORVANE_PG_USER");
  Command += "' -d '";
  Command += Env("CORVANE_PG_DATABASE");
  Command += "' -c 'COPY pgbench_accounts TO STDOUT' > /dev/null";
  return std::system(Command.c_str()) == 0 ? 1 : 0;
}

// Q finds its connection through the name "BENCH" set on Db, so the two names must match. Db is
// declared first, so it is destroyed after Q.
long long EngineRead() {
  engine::TDatabase Db(nullptr);
  Db.SetDatabaseName("BENCH");
  Db.SetDriverName("POSTGRESQL");
  Db.Params()->Add("SERVER NAME=" + Env("CORVANE_PG_HOST"));
  Db.Params()->Add("PORT=" + Env("CORVANE_PG_PORT"));
  Db.Params()->Add("USER NAME=" + Env("CORVANE_PG_USER"));
  Db.Params()->Add("DATABASE NAME=" + Env("CORVANE_PG_DATABASE"));
  engine::TQuery Q(nullptr);
  Q.SetDatabaseName("BENCH");
  Q.SetUniDirectional(true);
  Q.SQL()->SetText(kSelect);
  Q.Open();
  // Field pointers are taken once after Open, so the loop times value access and Next only.
  engine::TField* F[4];
  for (int I = 0; I < 4; ++I) F[I] = Q.Fields(I);
  long long Sum = 0;
  while (!Q.Eof()) {
    Sum += F[0]->AsLargeInt();
    Sum += F[1]->AsLargeInt();
    Sum += F[2]->AsLargeInt();
    // Adds the filler's text length, which corresponds to PQgetlength in RawSelect.
    Sum += static_cast<long long>(F[3]->DBValue().Text.size());
    Q.Next();
  }
  return Sum;
}

// Starts a throwaway cluster and takes its settings into the environment.
bool StartCluster(const std::string& Dir) {
  // CORVANE_SOURCE_DIR is a build-time macro, and both paths are single-quoted for the shell.
  const std::string Command =
      std::string("'") + CORVANE_SOURCE_DIR + "/scripts/pg-test-cluster' start '" + Dir + "'";
  FILE* P = popen(Command.c_str(), "r");
  if (!P) return false;
  std::string Output;
  char Buffer[512];
  while (std::fgets(Buffer, sizeof Buffer, P)) Output += Buffer;
  // All script output is read before pclose; a non-zero exit counts as failure.
  if (pclose(P) != 0) return false;
  std::istringstream In(Output);
  std::string Word;
  // Every whitespace-separated word of the form NAME=VALUE is exported with overwrite, and words
  // without '=' are skipped. For example, CORVANE_PG_PORT=5433 sets that variable for this process
  // and the children it starts.
  while (In >> Word) {
    const size_t Eq = Word.find('=');
    if (Eq != std::string::npos) setenv(Word.substr(0, Eq).c_str(), Word.substr(Eq + 1).c_str(), 1);
  }
  // Success is judged only by whether the script set the host variable.
  return !Env("CORVANE_PG_HOST").empty();
}

void StopCluster(const std::string& Dir) {
  const std::string Command =
      std::string("'") + CORVANE_SOURCE_DIR + "/scripts/pg-test-cluster' stop '" + Dir + "'";
  if (std::system(Command.c_str()) != 0) std::fprintf(stderr, "cannot stop the cluster\n");
}

}  // namespace

int main() {
  std::string OwnCluster;
  // A cluster is started only when no host is given.
  if (Env("CORVANE_PG_HOST").empty()) {
    char Templ[] = "/tmp/corvane-pgbench.XXXXXX";
    if (!mkdtemp(Templ)) return 1;
    OwnCluster = Templ;
    if (!StartCluster(OwnCluster + "/cluster")) {
      std::fprintf(stderr, "cannot start a PostgreSQL cluster\n");
      // Stop is attempted even after a failed start. rmdir removes the temporary directory only if
      // it is empty.
      StopCluster(OwnCluster + "/cluster");
      rmdir(OwnCluster.c_str());
      return 1;
    }
  }
  int Status = 0;
  if (!CreateTable()) {
    Status = 1;
  } else {
    // This untimed run happens in this process, before any measured child.
    RawSelect();  // warms the server's cache
    constexpr int kRounds = 3;
    bench::TMeasure Raw, Ours, CopyOut;
    // Each round runs all three readers one after another, so they share the machine's conditions.
    for (int Round = 0; Round < kRounds; ++Round) {
      bench::KeepBest(Raw, bench::MeasureInChild(RawSelect), Round);
      bench::KeepBest(Ours, bench::MeasureInChild(EngineRead), Round);
      bench::KeepBest(CopyOut, bench::MeasureInChild(Copy), Round);
    }
    // The TQuery sum must equal the raw libpq sum, and the COPY flag must be 1; otherwise nothing
    // is reported and the exit status is 1.
    if (Ours.Checksum != Raw.Checksum || CopyOut.Checksum != 1) {
      std::fprintf(stderr, "results differ: raw %lld, TQuery %lld, COPY %s\n", Raw.Checksum,
                   Ours.Checksum, CopyOut.Checksum == 1 ? "ok" : "failed");
      Status = 1;
    } else {
      // The TQuery time is reported against each reference in milliseconds, with a different final
      // factor for each pair.
      bench::Report("engine.pg_read_1m", Ours.Seconds * 1000, Raw.Seconds * 1000, "ms", 1.3);
      bench::Report("engine.pg_read_1m_copy", Ours.Seconds * 1000, CopyOut.Seconds * 1000, "ms",
                    2.0);
      std::printf("engine.pg_read_1m: TQuery %.1f ms, raw SELECT %.1f ms, psql COPY %.1f ms; "
                  "peak memory: TQuery %.1f MB, raw SELECT %.1f MB, psql COPY %.1f MB\n",
                  Ours.Seconds * 1000, Raw.Seconds * 1000, CopyOut.Seconds * 1000, Ours.PeakMB,
                  Raw.PeakMB, CopyOut.PeakMB);
    }
  }
  // Cleanup applies only to a cluster this program started itself.
  if (!OwnCluster.empty()) {
    StopCluster(OwnCluster + "/cluster");
    rmdir(OwnCluster.c_str());
  }
  return Status;
}
