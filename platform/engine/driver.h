// The driver interface: what every database driver of the engine offers.
//
// A driver connects with name=value parameters and gives a connection. A
// connection prepares statements (with the driver's own parameter markers,
// see ParamMarker), runs them with bound values, reads their rows through a
// cursor one at a time, runs transactions at an isolation level, answers
// properties and metadata lists, and reports every failure as an
// EDBEngineError with the driver's own code as native error.
//
// Threads: a connection and everything it made is used by one thread at a
// time; the engine's handle serialises calls on a shared connection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/engine/types.h"

namespace engine {

// Database property: the identifier quote character, one byte (0 for none).
inline constexpr uint32_t dbQUOTECHAR = 0x0404000A;

struct TColumnDesc {
  std::string Name;
  TFieldType DataType = ftUnknown;
  int Size = 0;          // characters for strings, bytes for byte fields, scale for BCD
  int Precision = 0;
  bool Required = false;
  bool ReadOnly = false;
  bool InKey = false;    // part of the primary key of its table
  bool AutoInc = false;
  std::string Origin;    // "TABLE.COLUMN" when the column comes straight from a table
  std::string BaseTable;
  std::string BaseColumn;
};

struct TIndexDesc {
  std::string Name;
  std::string Fields;       // field names joined by ";", empty for an expression index
  std::string Expression;
  TIndexOptions Options = 0;
  std::string Source;       // the index file for drivers that keep indexes in files
};

struct TProcParamDesc {
  std::string Name;
  TFieldType DataType = ftUnknown;
  TParamType ParamType = ptUnknown;
};

// Rows of an executed statement, read forward one at a time.
class ICursor {
 public:
  virtual ~ICursor() = default;
  virtual const std::vector<TColumnDesc>& Columns() const = 0;
  // Reads the next row into Row[0 .. column count - 1]; false at the end
  // (Row is then unchanged).
  virtual bool Fetch(TDBValue* Row) = 0;
};

class IStatement {
 public:
  virtual ~IStatement() = default;
  virtual int ParamCount() const = 0;
  // Index is 0-based; Type is the parameter's field type (ftUnknown: by value).
  virtual void BindParam(int Index, const TDBValue& Value, TFieldType Type) = 0;
  virtual void ClearBindings() = 0;
  // True when the statement yields rows.
  virtual bool ReturnsRows() const = 0;
  // Runs the statement and gives its rows. The cursor lives no longer than
  // the statement; one cursor at a time per statement.
  virtual std::unique_ptr<ICursor> OpenCursor() = 0;
  // Runs the statement to its end and answers the rows affected.
  virtual int64_t Execute() = 0;
};

class IConnection {
 public:
  virtual ~IConnection() = default;
  virtual std::string DriverName() const = 0;
  virtual bool IsSQLBased() const = 0;
  // The marker for the Index-th (0-based) parameter of a statement.
  virtual std::string ParamMarker(int Index) const = 0;
  virtual std::unique_ptr<IStatement> Prepare(std::string_view SQL) = 0;
  // Runs text of one or more statements without rows; answers rows affected
  // by the last one.
  virtual int64_t ExecDirect(std::string_view SQL) = 0;

  virtual void StartTransaction(TTransIsolation Isolation) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual bool InTransaction() const = 0;

  // Reads a property into Buffer (Length bytes); 0 on success, else an engine code.
  virtual uint16_t GetProperty(uint32_t Property, void* Buffer, size_t Length) const = 0;

  virtual std::vector<std::string> GetTableNames(std::string_view Pattern, bool SystemTables) = 0;
  virtual std::vector<std::string> GetStoredProcNames() = 0;
  // Raises the engine's "not supported" error when the driver has no procedures.
  virtual std::vector<TProcParamDesc> DescribeStoredProc(std::string_view Name) = 0;
  // The statement that runs the procedure: its markers take the input and
  // input-output parameters of Params in order; its one row (if any) holds
  // the output, input-output and result values in columns named like them.
  virtual std::string StoredProcCall(std::string_view Name,
                                     const std::vector<TProcParamDesc>& Params) = 0;
  virtual std::vector<TColumnDesc> DescribeTable(std::string_view Table) = 0;
  virtual std::vector<TIndexDesc> GetIndexDescs(std::string_view Table) = 0;
  // The SQL type that a column of this field type and size is created with.
  virtual std::string ColumnTypeSQL(TFieldType Type, int Size, int Precision) const = 0;
  // Table locks; each driver documents what a lock means for it.
  virtual void LockTable(std::string_view Table, TLockType Type) = 0;
  virtual void UnlockTable(std::string_view Table, TLockType Type) = 0;
  // The name of the column that identifies a row where a table has no primary
  // key, or empty when the driver has none.
  virtual std::string RowIdColumn() const = 0;
  // The row id of the last row this connection inserted (drivers with a row id).
  virtual int64_t LastInsertRowId() const = 0;
};

class IDriver {
 public:
  virtual ~IDriver() = default;
  virtual std::string Name() const = 0;
  // Default parameter lines of the driver ("PATH=", ...).
  virtual std::vector<std::string> DefaultParams() const = 0;
  virtual std::unique_ptr<IConnection> Connect(
      const std::vector<std::pair<std::string, std::string>>& Params) = 0;
};

// Quotes an identifier with Quote, doubling Quote inside.
std::string QuoteIdentifier(std::string_view Name, char Quote = '"');

}  // namespace engine
