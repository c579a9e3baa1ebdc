// The engine layer's message texts, one table for the whole module.
#pragma once

namespace engine::consts {

// Raised by TDBDataSet::SetSessionName and SetDatabaseName while any set-database-flag bit is set,
// even when the dataset itself is inactive but still holds its database, as a prepared query does.
inline constexpr const char* SDatabaseOpen = "Cannot perform this operation on an open database";
inline constexpr const char* SDuplicateDatabaseName = "Duplicate database name '%s'";
inline constexpr const char* SDuplicateSessionName = "Duplicate session name '%s'";
inline constexpr const char* SSessionNameMissing = "Session name missing";
// Raised by the first flag set when DatabaseName is empty; the session is looked up first, so a
// missing session is reported instead.
inline constexpr const char* SDatabaseNameMissing = "Database name missing";
// Formatted with the session name the dataset holds, when no session of that name is found at the
// first flag set.
inline constexpr const char* SSessionNotFound = "Session '%s' not found";
inline constexpr const char* SSessionActive = "Cannot perform this operation on an active session";
inline constexpr const char* SDataSetOpen = "Cannot perform this operation on an open dataset";
inline constexpr const char* SDataSetClosed = "Cannot perform this operation on a closed dataset";
inline constexpr const char* SNotEditing = "Dataset not in edit or insert mode";
// Raised by post, delete and applied updates when no row writer was set up, as for a query opened
// without RequestLive or whose columns fail the single-table key test.
inline constexpr const char* SDataSetReadOnly = "Cannot modify a read-only dataset";
inline constexpr const char* SDataSetUnidirectional = "Operation not allowed on a unidirectional dataset";
inline constexpr const char* SFieldNotFound = "Field '%s' not found";
inline constexpr const char* SParameterNotFound = "Parameter '%s' not found";
inline constexpr const char* SFieldReadOnly = "Field '%s' cannot be modified";
inline constexpr const char* SFieldRequired = "Field '%s' must have a value";
// Takes two string arguments in this order: the value's text first, then the field name.
inline constexpr const char* SInvalidFieldValue = "'%s' is not a valid value for field '%s'";
inline constexpr const char* SInvalidBookmark = "Invalid bookmark";
// Raised by TQuery::BindParams, formatted with the parameter's name, for an unbound parameter at a
// marker unless it is an output or result parameter.
inline constexpr const char* SNoParameterValue = "No value for parameter '%s'";
inline constexpr const char* SNoUpdateCondition = "Cannot modify or delete a record without a condition";
// Raised when the query's text, after trimming, is empty at prepare or ExecDirect time.
inline constexpr const char* SNoSQLStatement = "No SQL statement available";
// Raised when opening a query whose prepared statement reports that it returns no rows; such
// statements run with ExecSQL instead.
inline constexpr const char* SNoResultSet = "Cannot perform this operation on a query without a result set";
inline constexpr const char* SNoUpdateObject = "Cached updates are not enabled";
inline constexpr const char* SNoTableName = "Missing TableName property";
// Raised by TStoredProc::SetPrepared when StoredProcName is empty.
inline constexpr const char* SNoStoredProcName = "Missing StoredProcName property";
inline constexpr const char* SIndexNotFound = "Index '%s' not found";
// The %d is the number of key fields, which is also how many values the locate call must supply.
inline constexpr const char* SLocateValueCount = "Locate needs one value for each of its %d key fields";
inline constexpr const char* SInvalidAliasName = "Invalid alias name '%s'";
inline constexpr const char* SInvalidVersionDate = "Invalid engine date %d";
inline constexpr const char* SInvalidVersionTime = "Invalid engine time %d";
inline constexpr const char* SInvalidDate = "Invalid date %d-%d-%d";
inline constexpr const char* SInvalidTime = "Invalid time %d:%d:%d";
inline constexpr const char* SInvalidVariantType = "Invalid variant type conversion";
inline constexpr const char* SInvalidFloat = "'%s' is not a valid floating point value";
inline constexpr const char* SInvalidInteger = "'%s' is not a valid integer value";
inline constexpr const char* SInvalidBoolean = "'%s' is not a valid boolean value";
inline constexpr const char* SInvalidDateTime = "'%s' is not a valid date and time";

// Texts of engine error entries (the entry's own message).
inline constexpr const char* SUnknownProcedure = "Stored procedure '%s' not found";
inline constexpr const char* SNoSuchTable = "no such table: %s";
inline constexpr const char* SUnknownDriver = "Unknown driver: %s";
inline constexpr const char* SUnknownAlias = "Unknown database: %s";
inline constexpr const char* SNoDriverOrAlias = "No alias or driver named for database '%s'";
inline constexpr const char* SMissingPath = "Alias parameter PATH is missing";
inline constexpr const char* SCannotOpenDatabase = "Cannot open database file '%s': %s";
inline constexpr const char* SIsolationNotSupported =
    "A local database starts a transaction only with isolation dirty read";
inline constexpr const char* SActiveTransaction = "A transaction is already active";
inline constexpr const char* SNoActiveTransaction = "No transaction is active";
inline constexpr const char* STableTypeNotSupported = "Table type %d is not supported by this driver";
inline constexpr const char* SIndexFilesNotSupported = "Index files are not supported by this driver";
inline constexpr const char* SNotSupported = "Capability not supported by this driver";
inline constexpr const char* SNoStoredProcedures = "Stored procedures are not supported by this driver";
// Used with DBIERR_NOTCONNECTED by Connection and HandleLock when the dataset is detached or its
// database has no handle.
inline constexpr const char* SNotConnected = "The database is not connected";
inline constexpr const char* SRecordChanged = "Couldn't perform the edit because another user changed the record";
// The %d is the count of rows the one update changed.
inline constexpr const char* STooManyRecords = "%d records were changed by one update; one was expected";
inline constexpr const char* STransactionRolledBack =
    "The server rolled the transaction back because a statement in it failed";
inline constexpr const char* SNoRowsStatement = "The statement returns no rows";
// The %s holds the text that follows the first statement.
inline constexpr const char* SSeveralStatements =
    "Only one SQL statement can be prepared; more follows it: '%s'";
inline constexpr const char* SCannotConnect = "Cannot connect to the database server: %s";
inline constexpr const char* SConnectionLost = "The connection to the database server was lost";
inline constexpr const char* SCursorLost =
    "The rows of this cursor were lost with its transaction or its connection";
// The %d is the index of the parameter asked for.
inline constexpr const char* SParamIndexOutOfRange = "Parameter %d is out of range";

}  // namespace engine::consts
