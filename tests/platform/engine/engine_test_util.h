// A temporary directory with SQLite files, and helpers shared by the engine tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "platform/engine/database.h"
#include "platform/engine/dbtables.h"
#include "platform/engine/errors.h"
#include "platform/engine/session.h"

namespace engine::test {

class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  const std::string& Path() const { return FPath; }
  std::string File(const std::string& Name) const { return FPath + "/" + Name; }

 private:
  std::string FPath;
};

// A fixture with a temporary engine home and a database file "test.db"
// reachable through the persistent alias "TESTDB".
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs SQL on the test file through a private connection.
  void Exec(const std::string& SQL);
  std::string DbFile() const { return FDir.File("test.db"); }

  TTempDir FDir;
};

// The test run's PostgreSQL cluster (scripts/run-tests exports CORVANE_PG_*).
bool PgClusterAvailable();
// Adds the cluster's connection parameters to a database's Params, with
// Options as the driver's OPTIONS line (search path, time zone).
void AddPgClusterParams(vcl::TStrings& Params, const std::string& Options);

// The engine error's first code when Fn raises one; 0 otherwise (and the test fails).
uint16_t EngineErrorCode(const std::function<void()>& Fn);
// The message of the vcl::Exception that Fn raises.
std::string ErrorMessage(const std::function<void()>& Fn);

}  // namespace engine::test
