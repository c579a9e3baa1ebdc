// The POSTGRESQL driver: libpq in the SQL-server role.
#pragma once

#include <memory>

#include "platform/engine/driver.h"

namespace engine::internal {

std::unique_ptr<IDriver> CreatePostgreSQLDriver();

// The field type, size and precision of a PostgreSQL type (OID and modifier).
void MapPGType(unsigned Oid, int TypMod, TFieldType& Type, int& Size, int& Precision);

}  // namespace engine::internal
