// Builds the sample database: runs a SQL script against a new SQLite file.
//   make_sample_db SCRIPT DATABASE
// The file is built under a temporary name and renamed over DATABASE when
// the whole script has run, so that a failed build leaves no half database.
#include <sqlite3.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SCRIPT DATABASE\n", argv[0]);
    return 2;
  }
  std::ifstream In(argv[1], std::ios::binary);
  if (!In) {
    std::fprintf(stderr, "%s: cannot read\n", argv[1]);
    return 1;
  }
  std::stringstream Script;
  Script << In.rdbuf();
  const std::string Target = argv[2];
  const std::string Temp = Target + ".tmp";
  std::remove(Temp.c_str());
  sqlite3* Db = nullptr;
  if (sqlite3_open(Temp.c_str(), &Db) != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", Temp.c_str(), Db ? sqlite3_errmsg(Db) : "cannot open");
    sqlite3_close(Db);
    return 1;
  }
  char* Error = nullptr;
  const int Result = sqlite3_exec(Db, Script.str().c_str(), nullptr, nullptr, &Error);
  if (Result != SQLITE_OK) {
    std::fprintf(stderr, "%s: %s\n", argv[1], Error ? Error : sqlite3_errstr(Result));
    sqlite3_free(Error);
    sqlite3_close(Db);
    std::remove(Temp.c_str());
    return 1;
  }
  if (sqlite3_close(Db) != SQLITE_OK || std::rename(Temp.c_str(), Target.c_str()) != 0) {
    std::fprintf(stderr, "%s: cannot write\n", Target.c_str());
    std::remove(Temp.c_str());
    return 1;
  }
  return 0;
}
