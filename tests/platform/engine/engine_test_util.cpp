/*
 * Implements the shared engine test helpers: a temporary directory deleted with its contents on
 * destruction, and a fixture that moves the engine home there and registers TESTDB on test.db. It
 * also runs SQL through a separate connection, turns exceptions into engine codes or messages, and
 * reads PostgreSQL cluster settings from the environment.
 */
#include "engine_test_util.h"

#include <stdlib.h>

#include <filesystem>

#include "platform/engine/engine.h"
#include "platform/vcl/classes.h"

namespace engine::test {

TTempDir::TTempDir() {
  std::string Templ = (std::filesystem::temp_directory_path() / "engine_test.XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place inside Templ's buffer and returns null on
  // failure.
  char* P = mkdtemp(Templ.data());
  if (!P) throw std::runtime_error("mkdtemp failed");
  FPath = P;
}

TTempDir::~TTempDir() {
  std::error_code Ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(FPath, Ec);
}

void EngineTest::SetUp() {
  SetEngineHome(FDir.Path());
  // The configuration is reloaded after the home changes and before the alias is added to it.
  ReloadConfig();
  AddPersistentAlias(TAliasDef{"TESTDB", "SQLITE", {{"PATH", DbFile()}, {"CREATE", "TRUE"}}});
}

void EngineTest::TearDown() {
  DeletePersistentAlias("TESTDB");
  // Resets the session's config mode to cfmAll and clears the current session for the next test.
  Session()->SetConfigMode(cfmAll);
  SetCurrentSession(nullptr);
}

void EngineTest::Exec(const std::string& SQL) {
  TDatabase Db(nullptr);
  Db.SetDatabaseName("ExecHelper");
  Db.SetDriverName("SQLITE");
  Db.Params()->Add("PATH=" + DbFile());
  Db.Params()->Add("CREATE=TRUE");
  Db.Open();
  Db.Execute(SQL);
}

uint16_t EngineErrorCode(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const EDBEngineError& E) {
    return E.ErrorCode();
  }
  // Reached only when Fn returned without an engine error.
  ADD_FAILURE() << "no engine error raised";
  return 0;
}

std::string ErrorMessage(const std::function<void()>& Fn) {
  try {
    Fn();
  } catch (const vcl::Exception& E) {
    return E.Message();
  }
  ADD_FAILURE() << "no error raised";
  return std::string();
}

namespace {
std::string PgEnv(const char* Name) {
  const char* V = std::getenv(Name);
  // An unset variable reads as empty text, so PgClusterAvailable is false when the host variable
  // is unset or empty.
  return V ? V : "";
}
}  // namespace

bool PgClusterAvailable() { return !PgEnv("CORVANE_PG_HOST").empty(); }

void AddPgClusterParams(vcl::TStrings& Params, const std::string& Options) {
  Params.Add("SERVER NAME=" + PgEnv("CORVANE_PG_HOST"));
  Params.Add("PORT=" + PgEnv("CORVANE_PG_PORT"));
  Params.Add("DATABASE NAME=" + PgEnv("CORVANE_PG_DATABASE"));
  Params.Add("USER NAME=" + PgEnv("CORVANE_PG_USER"));
  Params.Add("OPTIONS=" + Options);
}

}  // namespace engine::test
