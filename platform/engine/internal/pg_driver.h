// The POSTGRESQL driver: libpq in the SQL-server role.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "platform/engine/driver.h"

namespace engine::internal {

std::unique_ptr<IDriver> CreatePostgreSQLDriver();

// The engine code of a server error by its SQLSTATE. Deleting tells that the
// failed statement was a DELETE (a foreign key then reports detail records).
uint16_t PgEngineCode(std::string_view SqlState, bool Deleting);

}  // namespace engine::internal
