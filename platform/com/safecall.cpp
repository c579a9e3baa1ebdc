/*
 * Records the last automation error per thread and converts exceptions caught at the call boundary
 * into result codes. HandleSafeCallException fills a TExcepInfo and stores it with SetErrorInfo.
 * GetErrorInfo on the same thread then consumes it, and RaiseOleException rebuilds an exception
 * from a code and its info on the client side.
 */
#include "platform/com/safecall.h"

#include <optional>

namespace com {

namespace {
thread_local std::optional<TExcepInfo> ThreadErrorInfo;
}  // namespace

void SetErrorInfo(const TExcepInfo& Info) { ThreadErrorInfo = Info; }

bool GetErrorInfo(TExcepInfo& Info) {
  if (!ThreadErrorInfo) return false;
  // Taking moves the info out and clears the slot, so a second call returns false until another
  // failure is recorded.
  Info = std::move(*ThreadErrorInfo);
  ThreadErrorInfo.reset();
  return true;
}

void ClearErrorInfo() { ThreadErrorInfo.reset(); }

HRESULT HandleSafeCallException(const std::exception& E, const GUID& ErrorIID, std::string_view Source,
                                std::string_view HelpFile) {
  HRESULT Code = E_UNEXPECTED;
  TExcepInfo Info;
  Info.Description = E.what();
  if (const auto* V = dynamic_cast<const vcl::Exception*>(&E)) {
    Info.Description = V->Message();
    Info.HelpContext = V->HelpContext();
  }
  // A non-negative EOleSysError code is not a failure, so the result stays E_UNEXPECTED.
  if (const auto* Ole = dynamic_cast<const vcl::EOleSysError*>(&E); Ole && Ole->ErrorCode() < 0)
    Code = Ole->ErrorCode();
  Info.Code = Code;
  Info.IID = ErrorIID;
  Info.Source = Source;
  Info.HelpFile = HelpFile;
  if (const auto* Ex = dynamic_cast<const EOleException*>(&E)) {
    // The exception's own source is used only when the boundary passes an empty Source.
    if (Info.Source.empty()) Info.Source = Ex->Source();
  }
  SetErrorInfo(Info);
  return Code;
}

void RaiseOleException(HRESULT Code, const TExcepInfo& Info) {
  std::string Message = Info.Description.empty() ? HResultText(Code) : Info.Description;
  throw EOleException(std::move(Message), Code, Info.Source, Info.HelpFile, Info.HelpContext);
}

}  // namespace com
