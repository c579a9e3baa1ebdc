// Engine datasets: the dataset bound to a session and database, queries,
// stored procedures and tables.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/engine/database.h"
#include "platform/engine/dataset.h"
#include "platform/engine/internal/writer.h"
#include "platform/engine/params.h"

namespace engine {

class TSession;

// Set-database-flag numbers.
enum TDBFlag : int {
  dbfOpened = 0, dbfPrepared, dbfExecSQL, dbfTable, dbfFieldList, dbfIndexList, dbfStoredProc,
  dbfExecProc, dbfProcDesc
};

// The set-database-flag step of an engine dataset class. Each class has its
// own entry in the slot "SetDBFlag" of its class information; replacing the
// entry of one class (vcl::TClassInfo::ReplaceOperation) leaves its
// descendants and ancestors as they are.
using TSetDBFlagProc = void(class TDBDataSet& DataSet, int Flag, bool Value);

class TDBDataSet : public TDataSet {
  VCL_DECLARE_CLASS(TDBDataSet)
 public:
  explicit TDBDataSet(vcl::TComponent* Owner);
  ~TDBDataSet() override;

  std::string SessionName() const { return FSessionName; }
  void SetSessionName(const std::string& Value);
  std::string DatabaseName() const { return FDatabaseName; }
  void SetDatabaseName(const std::string& Value);
  // The database this dataset is attached to (nullptr while detached).
  TDatabase* Database() const { return FDatabase; }
  // The session named by SessionName.
  TSession* DBSession() const;
  TDBHandle* DBHandle() const { return FDatabase ? FDatabase->Handle() : nullptr; }
  // Set-database-flag bits now set.
  uint32_t DBFlags() const { return FDBFlags; }

  // Runs this object's class's set-database-flag step.
  void SetDBFlag(int Flag, bool Value);
  // The class's own step: the first flag set opens the database through the
  // session and attaches; the last one cleared detaches and closes it.
  static void DoSetDBFlag(TDBDataSet& DataSet, int Flag, bool Value);
  // The slot of the step in the class information.
  static int SetDBFlagSlot();

 protected:
  void CheckDBSessionName();
  IConnection& Connection() const;
  vcl::TCriticalSection& HandleLock() const;
  // Writing through the table writer, set up by descendants that can edit.
  void InternalPost(bool Inserting, const std::vector<TDBValue>& OldRow,
                    std::vector<TDBValue>& Row, const std::vector<bool>& Assigned) override;
  void InternalDelete(const std::vector<TDBValue>& Row) override;
  void InternalApply(TUpdateKind Kind, const std::vector<TDBValue>& OldRow,
                     std::vector<TDBValue>& Row, const std::vector<bool>& Assigned) override;
  // Sets up the writer for Table from the columns of the open cursor.
  void InitWriter(const std::string& Table, const std::vector<TColumnDesc>& Columns, int RowIdIndex);
  void ClearWriter();
  // The database's connection is about to close (its handle is still there):
  // drops every statement made on it, so that none outlives its connection.
  // Called after the dataset itself was closed.
  virtual void ConnectionClosing() {}
  // The dataset's statements are used by the thread that uses the dataset;
  // every driver call on them is made under the handle's lock, since the
  // connection may be shared (HandleShared) with other threads.
  internal::TRowWriter FWriter;

 private:
  friend class TDatabase;
  std::string FSessionName;
  std::string FDatabaseName;
  TDatabase* FDatabase = nullptr;
  uint32_t FDBFlags = 0;
  vcl::TClass FClass = nullptr;  // this object's class, taken at the first step
};

class TQuery : public TDBDataSet {
  VCL_DECLARE_CLASS(TQuery)
 public:
  explicit TQuery(vcl::TComponent* Owner);
  ~TQuery() override;

  vcl::TStrings* SQL() const { return FSQL.get(); }
  void SetSQL(const vcl::TStrings& Value) { FSQL->Assign(Value); }
  std::string Text() const { return FText; }
  TParams* Params() { return &FParams; }
  TParam* ParamByName(std::string_view Name) { return FParams.ParamByName(Name); }
  int ParamCount() const { return FParams.Count(); }
  bool ParamCheck() const { return FParamCheck; }
  void SetParamCheck(bool Value) { FParamCheck = Value; }
  bool RequestLive() const { return FRequestLive; }
  void SetRequestLive(bool Value);
  bool Prepared() const { return FStatement != nullptr; }
  void SetPrepared(bool Value);
  void Prepare() { SetPrepared(true); }
  void UnPrepare() { SetPrepared(false); }
  // Runs a statement that returns no rows.
  void ExecSQL();
  // Runs the SQL text as it is, without preparing it or its parameters.
  void ExecDirect();
  // Rows affected by the last ExecSQL or ExecDirect; -1 before.
  int64_t RowsAffected() const { return FRowsAffected; }
  bool CanModify() const override;

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool FetchRecord(TDBValue* Row) override;
  void InternalInitFieldDefs() override;
  void InternalRefresh() override;
  void ConnectionClosing() override;

 private:
  void QueryChanged();
  void BindParams();
  void FreeStatement();
  void DefineFields(const std::vector<TColumnDesc>& Columns);

  std::unique_ptr<vcl::TStringList> FSQL;
  std::string FText;
  TParams FParams;
  bool FParamCheck = true;
  bool FRequestLive = false;
  bool FPreparedImplicitly = false;
  // The statement the application prepared went with its connection: the
  // next use prepares it again, on the connection the database has then.
  bool FReprepare = false;
  bool FCanModify = false;
  int64_t FRowsAffected = -1;
  std::vector<int> FParamPositions;  // marker i binds FParams[FParamPositions[i]]
  std::unique_ptr<IStatement> FStatement;  // driver calls under the handle's lock
  std::unique_ptr<ICursor> FCursor;        // driver calls under the handle's lock
  std::vector<TColumnDesc> FColumns;
  std::string FLiveTable;   // the table of a live single-table query
};

class TStoredProc : public TDBDataSet {
  VCL_DECLARE_CLASS(TStoredProc)
 public:
  explicit TStoredProc(vcl::TComponent* Owner);
  ~TStoredProc() override;

  std::string StoredProcName() const { return FStoredProcName; }
  void SetStoredProcName(const std::string& Value);
  TParams* Params() { return &FParams; }
  TParam* ParamByName(std::string_view Name) { return FParams.ParamByName(Name); }
  int ParamCount() const { return FParams.Count(); }
  bool Prepared() const { return FPrepared; }
  void SetPrepared(bool Value);
  void Prepare() { SetPrepared(true); }
  void UnPrepare() { SetPrepared(false); }
  void ExecProc();

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool FetchRecord(TDBValue* Row) override;
  void ConnectionClosing() override;

 private:
  std::string FStoredProcName;
  TParams FParams;
  bool FPrepared = false;
  std::unique_ptr<IStatement> FStatement;
  std::unique_ptr<ICursor> FCursor;
};

class TTable : public TDBDataSet {
  VCL_DECLARE_CLASS(TTable)
 public:
  explicit TTable(vcl::TComponent* Owner);
  ~TTable() override;

  std::string TableName() const { return FTableName; }
  void SetTableName(const std::string& Value);
  // Open with a write lock held until the table closes.
  bool Exclusive() const { return FExclusive; }
  void SetExclusive(bool Value);
  vcl::TStrings* IndexFiles() const { return FIndexFiles.get(); }
  TTableType TableType() const { return FTableType; }
  void SetTableType(TTableType Value);
  // The "LEVEL" option of table creation; drivers without levels keep it only.
  int TableLevel() const { return FTableLevel; }
  void SetTableLevel(int Value) { FTableLevel = Value; }
  // The index that orders the table (empty: the primary key).
  std::string IndexName() const { return FIndexName; }
  void SetIndexName(const std::string& Value);
  // Or the fields that order it, joined by ";".
  std::string IndexFieldNames() const { return FIndexFieldNames; }
  void SetIndexFieldNames(const std::string& Value);
  void GetIndexNames(vcl::TStrings& List);

  // Creates the table from FieldDefs and IndexDefs, replacing one of that name.
  void CreateTable();
  void DeleteTable();
  void EmptyTable();
  // Renames the table; the object takes the new name.
  void RenameTable(const std::string& NewTableName);
  void LockTable(TLockType LockType);
  void UnlockTable(TLockType LockType);
  void AddIndex(const std::string& Name, const std::string& Fields, TIndexOptions Options,
                const std::string& DescFields = std::string());
  void DeleteIndex(const std::string& Name);
  // Index files: refused by drivers that keep none.
  void OpenIndexFile(const std::string& IndexName);
  void CloseIndexFile(const std::string& IndexName);

 protected:
  void InternalOpen() override;
  void InternalClose() override;
  bool FetchRecord(TDBValue* Row) override;
  void InternalInitFieldDefs() override;
  void InternalInitIndexDefs() override;
  void InternalRefresh() override;

 private:
  void CheckTableName() const;
  void CheckTableType() const;
  // Runs Fn(Connection) with the database attached for table work.
  template <class F>
  void WithTable(F&& Fn);
  std::string SelectSQL(IConnection& C, bool& AddRowId);
  void OpenCursor();

  std::string FTableName;
  bool FExclusive = false;
  bool FLocked = false;
  std::unique_ptr<vcl::TStringList> FIndexFiles;
  TTableType FTableType = ttDefault;
  int FTableLevel = 0;
  std::string FIndexName;
  std::string FIndexFieldNames;
  std::unique_ptr<IStatement> FStatement;  // driver calls under the handle's lock
  std::unique_ptr<ICursor> FCursor;        // driver calls under the handle's lock
};

}  // namespace engine
