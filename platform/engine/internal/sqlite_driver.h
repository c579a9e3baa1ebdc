// The SQLITE driver: libsqlite3 in the local-database role.
#pragma once

#include <memory>

#include "platform/engine/driver.h"

namespace engine::internal {

std::unique_ptr<IDriver> CreateSQLiteDriver();

// Maps a declared column type of SQLite onto a field type, size and precision.
void MapSQLiteDeclType(std::string_view DeclType, TFieldType& Type, int& Size, int& Precision);

}  // namespace engine::internal
