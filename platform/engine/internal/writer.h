// Writes records of an engine dataset to one table through generated,
// parameterised statements. Identifiers are quoted with the connection's
// quote character (doubled inside); values are always bound.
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
  bool Writable = true;   // false: never written (expressions, row id)
  int RowIndex = 0;       // the value's index in a record row
};

class TRowWriter {
 public:
  // RowIdIndex: the index in a record row of the table's row id, or -1.
  void Init(std::string Table, std::vector<TWriteColumn> Columns, int RowIdIndex);
  bool Ready() const { return !FTable.empty(); }
  // Drops the prepared statements; the caller holds the handle's lock.
  void Clear();

  // Assigned[i] tells whether row value i was assigned by the edit. Insert
  // fills the row id (and an integer key the engine assigned) into Row.
  void Insert(IConnection& C, std::vector<TDBValue>& Row, const std::vector<bool>& Assigned);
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
  std::string Quote(IConnection& C, const std::string& Name) const;

  struct TInsert {
    std::unique_ptr<IStatement> Statement;
    std::vector<int> Columns;  // indexes into FColumns, in marker order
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

}  // namespace engine::internal
