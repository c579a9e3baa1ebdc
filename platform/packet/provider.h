// The provider component: serves the records of an engine dataset as data
// packets and applies deltas to it (the standard resolver), and its
// automation object IProvider.
//
// The nine remote operations are overridable steps of TProvider; the
// automation object only forwards to them. Every request for the interface
// (Provider()) makes a new automation object over the same component; once
// the component is destroyed, every call on such an object fails with
// "Invalid provider. Provider was freed by the application server".
//
// A provider is used on one thread (its apartment); it takes no locks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/com/comobj.h"
#include "platform/com/variant.h"
#include "platform/engine/dataset.h"
#include "platform/packet/clientds.h"
#include "platform/packet/export.h"
#include "platform/packet/iprovider.h"

namespace packet {

// What to do with a delta row that failed, as the error handler answers.
enum TResolverResponse : int { rrSkip = 0, rrAbort = 1, rrMerge = 2, rrApply = 3, rrIgnore = 4 };

// The error of one delta row while a delta is applied. ErrorCode is an
// engine error code (category in the high byte) or 0; PreviousError is the
// code of the error of the previous attempt on the same row, or 0.
class DBCLIENT_API EUpdateError : public vcl::EDatabaseError {
 public:
  EUpdateError(std::string Message, std::string Context, int ErrorCode, int PreviousError)
      : vcl::EDatabaseError(std::move(Message)), FContext(std::move(Context)), FErrorCode(ErrorCode),
        FPreviousError(PreviousError) {}
  const char* ClassName() const noexcept override { return "EUpdateError"; }
  const std::string& Context() const { return FContext; }
  int ErrorCode() const { return FErrorCode; }
  int PreviousError() const { return FPreviousError; }

 private:
  std::string FContext;
  int FErrorCode;
  int FPreviousError;
};

class TProvider;

using TDataRequestEvent = std::function<com::Variant(TProvider* Sender, const com::Variant& Input)>;
// DataSet: a client dataset holding the outgoing packet (OnGetData) or the
// delta about to be applied (OnUpdateData); handlers may change its records.
using TProviderDataEvent = std::function<void(TProvider* Sender, TClientDataSet* DataSet)>;
using TResolverErrorEvent = std::function<void(TProvider* Sender, TClientDataSet* DataSet, EUpdateError& E,
                                               engine::TUpdateKind UpdateKind, TResolverResponse& Response)>;

class DBCLIENT_API TProvider : public vcl::TComponent {
  VCL_DECLARE_CLASS(TProvider)
 public:
  explicit TProvider(vcl::TComponent* Owner);
  ~TProvider() override;

  // The engine dataset served; nullptr for none. Not owned.
  engine::TDataSet* DataSet() const { return FDataSet; }
  void SetDataSet(engine::TDataSet* Value);
  bool Constraints() const { return FConstraints; }
  void SetConstraints(bool Value) { FConstraints = Value; }

  TDataRequestEvent OnDataRequest;
  TProviderDataEvent OnGetData;
  TProviderDataEvent OnUpdateData;
  TResolverErrorEvent OnUpdateError;

  // A new automation object over this component (one per request).
  com::TComPtr<IProvider> Provider();

  // The remote operations, in slot order after making the automation object.
  // Packet of every record of the dataset (opened when closed).
  virtual com::Variant Get_Data();
  // Packet of the field descriptors, without records.
  virtual com::Variant GetMetaData();
  // The next Count records (all remaining when Count is -1, descriptors only
  // when 0) from where the previous call stopped; RecsOut is the number
  // sent. The packet's "more records" property tells whether any remain.
  virtual com::Variant GetRecords(int32_t Count, int32_t& RecsOut);
  // Applies a delta with the standard resolver; the packet of failed rows,
  // or Null when none failed.
  virtual com::Variant ApplyUpdates(const com::Variant& Delta, int32_t MaxErrors, int32_t& ErrorCount);
  // OnDataRequest's answer, or Null.
  virtual com::Variant DataRequest(const com::Variant& Input);
  // Starts the record fetch again; closes the dataset when this provider opened it.
  virtual void Reset(bool MetaData);
  // Assigns parameter values to a query or stored procedure: an array of
  // values by position, or of [name, value] pairs; then resets.
  virtual void SetParams(const com::Variant& Values);

 protected:
  void Notification(vcl::TComponent* Component, vcl::TOperationKind Operation) override;
  // Makes the automation object; descendants make their own kind.
  virtual com::TComPtr<IProvider> CreateProviderObject();
  // Applies one delta row (the current record of Delta, and for a modified
  // record the changed row after it). Raises on failure.
  virtual void ApplyDeltaRow(TClientDataSet& Delta, engine::TUpdateKind Kind,
                             const std::vector<engine::TDBValue>& Old, const std::vector<engine::TDBValue>& New,
                             const std::vector<TBlankState>& NewBlanks);

 public:
  // Shared with the automation objects: cleared when the component goes.
  struct TLink {
    TProvider* Provider = nullptr;
  };

 private:
  void CheckDataSet() const;
  void OpenDataSet();
  com::Variant PacketOfRecords(int64_t Count, int32_t& Sent, bool MetaDataOnly);
  com::Variant ApplyDelta(const com::Variant& Delta, int32_t MaxErrors, int32_t& ErrorCount);

  engine::TDataSet* FDataSet = nullptr;
  bool FConstraints = true;
  bool FOpenedDataSet = false;  // the provider opened the dataset
  bool FFetching = false;       // GetRecords has positioned the dataset
  int32_t FFetchRecNo = 0;      // record number of the last record sent
  std::shared_ptr<TLink> FLink;
};

// The automation object of a provider; forwards to the component.
class DBCLIENT_API TProviderObject : public com::TAutoObject<IProvider> {
 public:
  explicit TProviderObject(std::shared_ptr<TProvider::TLink> Link) : FLink(std::move(Link)) {}

  com::Variant Get_Data() override;
  com::Variant ApplyUpdates(com::Variant Delta, int32_t MaxErrors, int32_t& ErrorCount) override;
  com::Variant GetMetaData() override;
  com::Variant GetRecords(int32_t Count, int32_t& RecsOut) override;
  com::Variant DataRequest(com::Variant Input) override;
  bool Get_Constraints() override;
  void Set_Constraints(bool Value) override;
  void Reset(bool MetaData) override;
  void SetParams(com::Variant Values) override;

 protected:
  // The component; raises "Invalid provider. ..." when it is gone.
  TProvider& Component() const;

 private:
  std::shared_ptr<TProvider::TLink> FLink;
};

}  // namespace packet
