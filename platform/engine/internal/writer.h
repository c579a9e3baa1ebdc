// Writes records of an engine dataset to one table through generated,
// parameterised statements. Identifiers are quoted with the connection's
// quote character (doubled inside; each part of a qualified table name on its
// own); values are always bound.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/engine/driver.h"

namespace engine::internal {

struct TWriteColumn {
  std::string Name;       // the column's name in the table
  TFieldType Type = ftUnknown;
  bool InKey = false;
  bool Writable = true;   // false: not a column of the table (expressions, row id)
  bool InUpdate = true;   // may be set by an insert or a modify
  bool InWhere = true;    // compared by the where-all and where-changed conditions
  int RowIndex = 0;       // the value's index in a record row
};

class TRowWriter {
 public:
  // Table may be qualified ("schema.table", see SplitQualifiedName).
  // RowIdIndex: the index in a record row of the table's row id, or -1.
  void Init(std::string Table, std::vector<TWriteColumn> Columns, int RowIdIndex);
  bool Ready() const { return !FTable.empty(); }
  const std::string& Table() const { return FTable; }
  // Drops the prepared statements; the caller holds the handle's lock.
  void Clear();
  // Whether the condition of a modify or delete names at most one row: it
  // holds the row id or a key. The caller vouches that the key columns make
  // a unique key (the engine takes them from the primary key).
  bool UniqueCondition() const;

  // Assigned[i] tells whether row value i was assigned by the edit; the
  // others are left out, so that the table's defaults apply. Insert fills
  // into Row what the table assigned: the row id, an integer key the row id
  // gave, and on drivers without a row id the key and every column left out
  // (read back with RETURNING).
  void Insert(IConnection& C, std::vector<TDBValue>& Row, const std::vector<bool>& Assigned);
  // A modify or delete must change exactly one row: none raises 0x2813
  // (changed by another user), more than one raises 0x2813 with the count.
  // The statement has run then: the caller undoes it (TStatementScope).
  void Update(IConnection& C, TUpdateMode Mode, const std::vector<TDBValue>& Old,
              const std::vector<TDBValue>& Row, const std::vector<bool>& Assigned);
  void Delete(IConnection& C, TUpdateMode Mode, const std::vector<TDBValue>& Old);

 private:
  // The WHERE clause by update mode; its values are appended to Binds.
  std::string Where(IConnection& C, TUpdateMode Mode, const std::vector<TDBValue>& Old,
                    const std::vector<bool>* Assigned, std::vector<const TDBValue*>& Binds,
                    std::vector<TFieldType>& Types);
  int64_t Run(IConnection& C, const std::string& SQL, const std::vector<const TDBValue*>& Binds,
              const std::vector<TFieldType>& Types);
  void CheckOneRow(int64_t Rows) const;
  std::string Quote(IConnection& C, const std::string& Name) const;
  std::string QuotedTable(IConnection& C) const;

  struct TInsert {
    std::unique_ptr<IStatement> Statement;
    std::vector<int> Columns;    // indexes into FColumns, in marker order
    std::vector<int> Returning;  // indexes into FColumns, in the order RETURNING gives them
  };
  std::string FTable;
  char FQuote = 0;
  bool FQuoteKnown = false;
  std::vector<TWriteColumn> FColumns;
  // Insert statements by the set of assigned columns (one byte per column).
  std::unordered_map<std::string, TInsert> FInserts;
  std::string FMask;
  int FRowIdIndex = -1;
  std::unordered_map<std::string, std::unique_ptr<IStatement>> FStatements;
};

// Makes the statements run while it lives one unit that is kept or undone
// as a whole: inside a transaction it is a savepoint, outside one a
// transaction of its own. Keep releases the savepoint (commits the own
// transaction); leaving the scope without Keep rolls back to the savepoint
// (rolls back the own transaction), leaving an enclosing transaction usable.
class TStatementScope {
 public:
  explicit TStatementScope(IConnection& C);
  ~TStatementScope();
  TStatementScope(const TStatementScope&) = delete;
  TStatementScope& operator=(const TStatementScope&) = delete;
  void Keep();

 private:
  IConnection& FConnection;
  bool FOwnTransaction = false;
  bool FDone = false;
};

}  // namespace engine::internal
