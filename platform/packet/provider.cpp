/*
 * Serves a dataset's records to clients as data packets and applies delta packets back to its
 * database. Fetching keeps state across calls: PacketOfRecords continues from its last position
 * and record number until Get_Data, Reset, SetParams or a change of dataset restarts it.
 * ApplyDelta loads a delta into a TClientDataSet, pairs each modified record's original and
 * changed rows, and passes each change to ApplyDeltaRow, which maps delta fields to table columns
 * through the dataset fields' origins and writes them with TRowWriter; failed rows become rows of
 * a returned error packet. TProviderObject is the IProvider face given to clients and forwards
 * each call through a shared TLink that the component clears when destroyed.
 */
#include "platform/packet/provider.h"

#include <algorithm>
#include <climits>

#include "platform/engine/database.h"
#include "platform/engine/dbtables.h"
#include "platform/engine/errors.h"
#include "platform/engine/internal/convert.h"
#include "platform/engine/internal/writer.h"
#include "platform/packet/dbclient_consts.h"

namespace packet {

using engine::TDBValue;
using engine::TField;

VCL_DEFINE_CLASS(TProvider, vcl::TComponent, [](vcl::TClassBuilder<TProvider>& B) {
  // Publishes Constraints as a Boolean property whose default is 1, that is true.
  B.Boolean("Constraints", &TProvider::Constraints, &TProvider::SetConstraints).WithDefault(1);
})

TProvider::TProvider(vcl::TComponent* Owner) : vcl::TComponent(Owner), FLink(std::make_shared<TLink>()) {
  // The link is shared with every TProviderObject made later.
  FLink->Provider = this;
}

TProvider::~TProvider() {
  // Cleared first, so provider objects still held by clients raise SProviderFreed instead of
  // reaching a destroyed component.
  FLink->Provider = nullptr;
  // Drops the free notification registered on the dataset.
  SetDataSet(nullptr);
}

void TProvider::SetDataSet(engine::TDataSet* Value) {
  // Setting the same dataset keeps the fetch state.
  if (Value == FDataSet) return;
  if (FDataSet) RemoveFreeNotification(FDataSet);
  FDataSet = Value;
  // A new dataset was not opened by this provider, and its fetching starts at its first record.
  FOpenedDataSet = false;
  FFetching = false;
  // Lets Notification learn when the dataset is freed.
  if (FDataSet) FreeNotification(FDataSet);
}

void TProvider::Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) {
  vcl::TComponent::Notification(Component, Operation);
  // The dataset is being destroyed: it is forgotten without RemoveFreeNotification.
  if (Operation == vcl::TOperationKind::opRemove && Component == FDataSet) {
    FDataSet = nullptr;
    FOpenedDataSet = false;
    FFetching = false;
  }
}

// Each call makes a new object; all of them share FLink.
com::TComPtr<IProvider> TProvider::Provider() { return CreateProviderObject(); }

com::TComPtr<IProvider> TProvider::CreateProviderObject() {
  return com::TComPtr<IProvider>(new TProviderObject(FLink));
}

void TProvider::CheckDataSet() const {
  if (!FDataSet) throw vcl::EDatabaseError(consts::SMissingDataSet);
}

void TProvider::OpenDataSet() {
  CheckDataSet();
  // Only a closed dataset is opened and recorded in FOpenedDataSet, so Reset closes only what this
  // provider opened.
  if (!FDataSet->Active()) {
    FDataSet->Open();
    FOpenedDataSet = true;
    FFetching = false;
  }
}

// The records from the fetch position on: Count of them (all when < 0).
com::Variant TProvider::PacketOfRecords(int64_t Count, int32_t& Sent, bool MetaDataOnly) {
  OpenDataSet();
  engine::TDataSet& DS = *FDataSet;
  TPacketWriter W(pkData, PacketFieldsOf(DS));
  Sent = 0;
  if (MetaDataOnly) {
    W.Props().MetaDataOnly = true;
    // Reports more records from the current Eof without moving the cursor.
    W.Props().MoreRecords = !DS.Eof();
    return W.FinishVariant();
  }
  // The first fetch after a restart goes to the first record and numbers records from 1.
  if (!FFetching) {
    DS.First();
    FFetching = true;
    FFetchRecNo = 0;
  }
  // One field per definition slot; values are copied into reused slots, so
  // that the loop allocates nothing per value once warm.
  const size_t N = static_cast<size_t>(DS.FieldDefs()->Count());
  std::vector<const TField*> Slots(N, nullptr);
  for (int I = 0; I < DS.FieldCount(); ++I) {
    const TField* F = DS.Fields(I);
    // FieldNo is one-based; a field without a positive FieldNo within the definitions is left out,
    // and a slot without a field sends null.
    if (F->FieldNo() > 0 && static_cast<size_t>(F->FieldNo()) <= N) Slots[static_cast<size_t>(F->FieldNo() - 1)] = F;
  }
  std::vector<TDBValue> Row(N);
  while (!DS.Eof() && (Count < 0 || Sent < Count)) {
    for (size_t I = 0; I < N; ++I) {
      if (Slots[I]) Row[I] = Slots[I]->DBValue();
      else Row[I].SetNull();
    }
    // Example: two calls of GetRecords(10) number their rows 1 to 10 and 11 to 20, because
    // FFetchRecNo persists between calls.
    W.AddRow({usUnmodified, ++FFetchRecNo}, Row.data(), nullptr);
    ++Sent;
    DS.Next();
  }
  // True when Count ended the loop before Eof.
  W.Props().MoreRecords = !DS.Eof();
  return W.FinishVariant();
}

com::Variant TProvider::Get_Data() {
  OpenDataSet();
  // Cleared before, so the packet starts at the first record, and after, so a later GetRecords
  // starts there again.
  FFetching = false;
  int32_t Sent = 0;
  com::Variant Packet = PacketOfRecords(-1, Sent, false);
  FFetching = false;
  if (OnGetData) {
    // The handler gets the packet as a client dataset with change logging off, and the packet it
    // leaves in it is returned instead.
    auto Data = std::make_unique<TClientDataSet>(nullptr);
    Data->SetData(Packet);
    Data->SetLogChanges(false);
    OnGetData(this, Data.get());
    Packet = Data->Data();
  }
  return Packet;
}

com::Variant TProvider::GetMetaData() {
  int32_t Sent = 0;
  // Count 0 with metadata only: descriptors, no rows, and Sent stays 0.
  return PacketOfRecords(0, Sent, true);
}

com::Variant TProvider::GetRecords(int32_t Count, int32_t& RecsOut) {
  // Count 0 asks for metadata only; a negative Count asks for all records.
  return PacketOfRecords(Count, RecsOut, Count == 0);
}

com::Variant TProvider::DataRequest(const com::Variant& Input) {
  // Without a handler the answer is Null.
  return OnDataRequest ? OnDataRequest(this, Input) : com::Null();
}

// The MetaData argument is not used.
void TProvider::Reset(bool) {
  FFetching = false;
  // Closes the dataset only when this provider opened it.
  if (FOpenedDataSet && FDataSet) FDataSet->Close();
  FOpenedDataSet = false;
}

void TProvider::SetParams(const com::Variant& Values) {
  CheckDataSet();
  engine::TParams* Params = nullptr;
  // Only queries and stored procedures have parameters; any other dataset gets only the Reset
  // below.
  if (auto* Q = dynamic_cast<engine::TQuery*>(FDataSet)) Params = Q->Params();
  else if (auto* P = dynamic_cast<engine::TStoredProc*>(FDataSet)) Params = P->Params();
  if (Params && com::VarIsArray(Values) && com::VarArrayDimCount(Values) == 1) {
    const int32_t Low = com::VarArrayLowBound(Values, 1), High = com::VarArrayHighBound(Values, 1);
    for (int32_t I = Low; I <= High; ++I) {
      const com::Variant E = com::VarArrayGet(Values, {I});
      // A two-element array is a name and value pair, set by name.
      if (com::VarIsArray(E) && com::VarArrayElementCount(E) == 2) {
        const int32_t L = com::VarArrayLowBound(E, 1);
        Params->ParamByName(com::VarArrayGet(E, {L}).AsString())->SetValue(com::VarArrayGet(E, {L + 1}));
      } else if (I - Low < Params->Count()) {
        Params->Items(I - Low)->SetValue(E);
      }
    }
  }
  // Ends fetching and closes a dataset this provider opened, so the next fetch reopens it with the
  // new values.
  Reset(false);
}

// ---------------------------------------------------------------------------
// The standard resolver

namespace {

// The result packet layout: the six error fields, then the delta's.
std::vector<TPacketField> ErrorFields(const std::vector<TPacketField>& DeltaFields) {
  std::vector<TPacketField> Out = {{"ERROR_RECORDNO", engine::ftInteger, 0, 0, 0},
                                   {"ERROR_RESPONSE", engine::ftInteger, 0, 0, 0},
                                   {"ERROR_MESSAGE", engine::ftString, 127, 0, 0},
                                   {"ERROR_CONTEXT", engine::ftString, 127, 0, 0},
                                   {"ERROR_CATEGORY", engine::ftInteger, 0, 0, 0},
                                   {"ERROR_CODE", engine::ftInteger, 0, 0, 0}};
  for (const TPacketField& F : DeltaFields) {
    TPacketField C = F;
    // The copies of the delta's fields keep everything but the required bit.
    C.Attributes &= ~faRequired;
    Out.push_back(std::move(C));
  }
  return Out;
}

}  // namespace

void TProvider::ApplyDeltaRow(TClientDataSet& Delta, engine::TUpdateKind Kind, const std::vector<TDBValue>& Old,
                              const std::vector<TDBValue>& New, const std::vector<TBlankState>& NewBlanks) {
  CheckDataSet();
  auto* DBSet = dynamic_cast<engine::TDBDataSet*>(FDataSet);
  if (!DBSet || !DBSet->Database()) throw vcl::EDatabaseError(consts::SNoDatabase);
  // Each delta field is paired with the dataset's field: the dataset's own
  // descriptors decide what is key, updatable and comparable, and its
  // origin ("table.column", the table possibly qualified) which table the
  // value belongs to. Fields without an origin (expressions, calculated
  // fields) are written nowhere.
  struct TTableColumns {
    std::string Table;
    std::vector<engine::internal::TWriteColumn> Columns;
    bool HasKey = false;
    bool Changed = false;
  };
  std::vector<TTableColumns> Tables;  // the first is the table that inserts and deletes go to
  std::vector<TDBValue> OldRow(Old.size()), NewRow(New.size());
  std::vector<bool> Assigned(New.size(), false);
  for (int I = 0; I < Delta.FieldDefs()->Count(); ++I) {
    const std::string& Name = Delta.FieldDefs()->Items(I)->Name;
    const TField* F = FDataSet->FindField(Name);
    // Every delta field must exist in the dataset under the same name.
    if (!F) throw vcl::EDatabaseError(vcl::Format(consts::SNoDataSetField, Name));
    // A field without a positive FieldNo is written nowhere.
    if (F->FieldNo() <= 0) continue;
    std::vector<std::string> Parts = engine::SplitQualifiedName(F->Origin());
    // The origin needs a table part and a non-empty column: for example "sales.orders.id" gives
    // the table "sales.orders" and the column "id".
    if (Parts.size() < 2 || Parts.back().empty()) continue;
    const size_t Slot = static_cast<size_t>(I);
    // Every value is checked against the field's type: a value of another
    // kind is converted to it or fails the row.
    OldRow[Slot] = engine::internal::ConvertForType(Old[Slot], F->DataType());
    NewRow[Slot] = engine::internal::ConvertForType(New[Slot], F->DataType());
    engine::internal::TWriteColumn Col;
    Col.Name = Parts.back();
    Parts.pop_back();
    const std::string Table = engine::JoinQualifiedName(Parts);
    const engine::TProviderFlags Flags = F->ProviderFlags();
    Col.Type = F->DataType();
    // Key, update and where roles come from the dataset field's provider flags; ftBytes and
    // ftVarBytes fields are never compared in a where clause.
    Col.InKey = Flags & engine::pfInKey;
    Col.InUpdate = Flags & engine::pfInUpdate;
    Col.InWhere = (Flags & engine::pfInWhere) && F->DataType() != engine::ftBytes &&
                  F->DataType() != engine::ftVarBytes;
    Col.RowIndex = I;
    // Tables are matched by name without regard to case.
    auto It = std::find_if(Tables.begin(), Tables.end(),
                           [&](const TTableColumns& T) { return vcl::SameText(T.Table, Table); });
    // Tables keep the order in which their first field appears, so the first delta field with an
    // origin decides the table for inserts and deletes.
    if (It == Tables.end()) It = Tables.insert(Tables.end(), TTableColumns{Table, {}, false, false});
    It->HasKey = It->HasKey || Col.InKey;
    // A column is assigned only when the row is no delete, its new value is not marked not-changed
    // and the field takes part in updates.
    Assigned[Slot] = Kind != engine::ukDelete && NewBlanks[Slot] != bsNotChanged && Col.InUpdate;
    It->Changed = It->Changed || Assigned[Slot];
    It->Columns.push_back(std::move(Col));
  }
  // No delta field has a usable origin.
  if (Tables.empty()) throw vcl::EDatabaseError(consts::SNoTableForUpdate);

  const engine::TUpdateMode Mode = FDataSet->UpdateMode();
  // The whole row is written through one connection.
  DBSet->Database()->WithConnection([&](engine::IConnection& C) {
    engine::internal::TRowWriter Writer;
    switch (Kind) {
      case engine::ukInsert:
        // Only the first table's columns; those of joined tables are left out.
        Writer.Init(Tables.front().Table, std::move(Tables.front().Columns), -1);
        // Assigned tells the writer which columns to include.
        Writer.Insert(C, NewRow, Assigned);
        break;
      case engine::ukDelete:
        Writer.Init(Tables.front().Table, std::move(Tables.front().Columns), -1);
        Writer.Delete(C, Mode, OldRow);
        break;
      case engine::ukModify:
        // Each table gets its own changed columns, found by its own key.
        for (size_t T = 0; T < Tables.size(); ++T) {
          if (!Tables[T].Changed) continue;
          // The first table is updated without this check; every later changed table needs a key
          // column to find its row.
          if (T > 0 && !Tables[T].HasKey)
            throw vcl::EDatabaseError(vcl::Format(consts::SNoKeyForTable, Tables[T].Table));
          Writer.Init(Tables[T].Table, std::move(Tables[T].Columns), -1);
          Writer.Update(C, Mode, OldRow, NewRow, Assigned);
        }
        break;
    }
  });
}

com::Variant TProvider::ApplyUpdates(const com::Variant& Delta, int32_t MaxErrors, int32_t& ErrorCount) {
  // Forwards to ApplyDelta.
  return ApplyDelta(Delta, MaxErrors, ErrorCount);
}

com::Variant TProvider::ApplyDelta(const com::Variant& DeltaPacket, int32_t MaxErrors, int32_t& ErrorCount) {
  ErrorCount = 0;
  auto Delta = std::make_unique<TClientDataSet>(nullptr);
  Delta->SetData(DeltaPacket);
  Delta->SetLogChanges(false);
  // The handler may change the delta before it is made read-only.
  if (OnUpdateData) OnUpdateData(this, Delta.get());
  Delta->SetReadOnly(true);
  // -1 means no limit on errors.
  if (MaxErrors == -1) MaxErrors = INT32_MAX;
  CheckDataSet();

  engine::TDatabase* Db = nullptr;
  if (auto* DBSet = dynamic_cast<engine::TDBDataSet*>(FDataSet)) {
    // A dataset with no database yet is opened so that it gets one.
    if (!DBSet->Database()) OpenDataSet();
    Db = DBSet->Database();
  }
  // Only a transaction this call starts is committed or rolled back here; one already running is
  // left to its owner.
  const bool OwnTransaction = Db && !Db->InTransaction();
  if (OwnTransaction) {
    // A database that is not SQL-based gets dirty-read isolation.
    if (!Db->IsSQLBased()) Db->SetTransIsolation(engine::tiDirtyRead);
    Db->StartTransaction();
  }

  const std::vector<TPacketField> DeltaFields = PacketFieldsOf(*Delta);
  TPacketWriter Errors(pkData, ErrorFields(DeltaFields));
  const size_t N = DeltaFields.size();
  std::vector<TDBValue> Old, New, ErrorRow(N + 6);
  std::vector<TBlankState> OldBlanks, NewBlanks, ErrorBlanks(N + 6);
  try {
    if (Delta->Active()) Delta->First();
    // The loop ends once the error count exceeds MaxErrors.
    while (Delta->Active() && !Delta->Eof() && ErrorCount <= MaxErrors) {
      const TUpdateStatus Status = Delta->UpdateStatus();
      const int32_t RecNo = Delta->PacketRecNo();
      Delta->GetCurrentRow(Old, OldBlanks);
      if (Status == usUnmodified) {
        // The original row of a modified record: its changed row follows.
        Delta->Next();
        // An original row not followed by its modified row with the same record number is passed
        // over; the cursor is already on the next row, so continue examines that row without
        // another Next.
        if (Delta->Eof() || Delta->UpdateStatus() != usModified || Delta->PacketRecNo() != RecNo) continue;
        Delta->GetCurrentRow(New, NewBlanks);
      } else {
        // Inserts and deletes have a single row, used as both old and new.
        New = Old;
        NewBlanks = OldBlanks;
      }
      const engine::TUpdateKind Kind = Status == usInserted  ? engine::ukInsert
                                       : Status == usDeleted ? engine::ukDelete
                                                             : engine::ukModify;
      // Shows the row's old and new values to handlers while it is applied; cleared after the row
      // and on any exception.
      Delta->SetValueRows(&Old, &New, &NewBlanks);
      // The error code of the last failure, handed to the next attempt when the handler asks to
      // apply again.
      int Previous = 0;
      for (;;) {
        TResolverResponse Response;
        std::unique_ptr<EUpdateError> Error;
        try {
          // Each row is a unit of its own: a failed row is rolled back to
          // where it began and leaves the transaction usable for the rest.
          if (engine::TDBHandle* H = Db ? Db->Handle() : nullptr) {
            // Keep is reached only when ApplyDeltaRow returns, so a throw leaves the scope without
            // it.
            vcl::TLockGuard Guard(H->Lock());
            engine::internal::TStatementScope Row(H->Connection());
            ApplyDeltaRow(*Delta, Kind, Old, New, NewBlanks);
            Row.Keep();
          } else {
            ApplyDeltaRow(*Delta, Kind, Old, New, NewBlanks);
          }
          break;
        } catch (const engine::EDBEngineError& E) {
          Error = std::make_unique<EUpdateError>(E.Message(), std::string(), E.ErrorCode(), Previous);
        } catch (const vcl::EAbort&) {
          // An abort is not recorded as a row error; it ends the whole apply through the outer
          // catch.
          throw;
        } catch (const std::exception& E) {
          Error = std::make_unique<EUpdateError>(E.what(), std::string(), 0, Previous);
        }
        // The default response skips below the limit and aborts at it. Example: with MaxErrors 2
        // the first two failures default to skip and the third, at ErrorCount 2, to abort.
        Response = ErrorCount >= MaxErrors ? rrAbort : rrSkip;
        if (OnUpdateError) OnUpdateError(this, Delta.get(), *Error, Kind, Response);
        // Applying again retries the same row.
        if (Response == rrApply) {
          Previous = Error->ErrorCode();
          continue;
        }
        // Merge, and every response from rrIgnore on, end the row without counting an error or
        // writing an error row.
        if (Response == rrMerge || Response >= rrIgnore) break;
        ++ErrorCount;
        // Example: with MaxErrors 0 the first failure defaults to abort, ErrorCount becomes 1 and
        // MaxErrors 0, the error row is written and the throw follows. A skip chosen past the
        // limit is turned into an abort.
        if (Response == rrAbort) MaxErrors = ErrorCount - 1;
        else if (ErrorCount > MaxErrors) Response = rrAbort;
        ErrorRow[0].SetInteger(RecNo);
        ErrorRow[1].SetInteger(Response + 1);
        ErrorRow[2].SetText(Error->Message());
        ErrorRow[3].SetText(Error->Context());
        // The category is the code's bits above the low byte: code 0x2601 gives category 0x26.
        ErrorRow[4].SetInteger(Error->ErrorCode() >> 8);
        ErrorRow[5].SetInteger(Error->ErrorCode());
        // A delete reports its original values; inserts and modifications their new ones, with
        // not-changed marks kept.
        const std::vector<TDBValue>& Values = Kind == engine::ukDelete ? Old : New;
        const std::vector<TBlankState>& Blanks = Kind == engine::ukDelete ? OldBlanks : NewBlanks;
        for (size_t I = 0; I < 6; ++I) ErrorBlanks[I] = bsValue;
        for (size_t I = 0; I < N; ++I) {
          ErrorRow[I + 6] = Values[I];
          ErrorBlanks[I + 6] = Blanks[I];
        }
        // Error rows are numbered 1, 2 and so on in the order they fail.
        Errors.AddRow({usUnmodified, static_cast<int32_t>(Errors.RowCount() + 1)}, ErrorRow.data(),
                      ErrorBlanks.data());
        // The outer catch rolls back a transaction of this call and rethrows, so the error packet
        // is not returned.
        if (Response == rrAbort) throw EUpdateError(*Error);
        break;
      }
      Delta->SetValueRows(nullptr, nullptr, nullptr);
      Delta->Next();
    }
  } catch (...) {
    Delta->SetValueRows(nullptr, nullptr, nullptr);
    if (OwnTransaction) {
      try {
        // A failing rollback is ignored, so the original exception is the one that propagates.
        Db->Rollback();
      } catch (...) {
      }
    }
    throw;
  }
  if (OwnTransaction) {
    if (ErrorCount > MaxErrors) Db->Rollback();
    else Db->Commit();
  }
  // Null when no row left an error row.
  return Errors.RowCount() > 0 ? Errors.FinishVariant() : com::Null();
}

// ---------------------------------------------------------------------------
// TProviderObject

TProvider& TProviderObject::Component() const {
  // The component has been destroyed and cleared the link.
  if (!FLink->Provider) throw vcl::EDatabaseError(consts::SProviderFreed);
  return *FLink->Provider;
}

com::Variant TProviderObject::Get_Data() { return Component().Get_Data(); }
com::Variant TProviderObject::ApplyUpdates(com::Variant Delta, int32_t MaxErrors, int32_t& ErrorCount) {
  return Component().ApplyUpdates(Delta, MaxErrors, ErrorCount);
}
com::Variant TProviderObject::GetMetaData() { return Component().GetMetaData(); }
com::Variant TProviderObject::GetRecords(int32_t Count, int32_t& RecsOut) {
  return Component().GetRecords(Count, RecsOut);
}
com::Variant TProviderObject::DataRequest(com::Variant Input) { return Component().DataRequest(Input); }
bool TProviderObject::Get_Constraints() { return Component().Constraints(); }
void TProviderObject::Set_Constraints(bool Value) { Component().SetConstraints(Value); }
void TProviderObject::Reset(bool MetaData) { Component().Reset(MetaData); }
void TProviderObject::SetParams(com::Variant Values) { Component().SetParams(Values); }

}  // namespace packet
