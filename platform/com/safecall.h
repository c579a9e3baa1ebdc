// The safe-call boundary: an exception raised by a member of an automation
// object becomes an HRESULT plus error information, once, through the
// object's error hook (TComObject::SafeCallException, platform/com/comobj.h).
//
// Error information is per thread, as the platform's is: the boundary records
// it for the failed call and the caller on the same thread takes it
// (GetErrorInfo). Dispatch calls also return it in their TExcepInfo.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/com/guid.h"
#include "platform/com/hresult.h"
#include "platform/com/unknown.h"
#include "platform/vcl/sysutils.h"

namespace com {

// A failed automation call as the client sees it: the result code, the
// description as the message, the source and the help of the error information.
class EOleException : public vcl::EOleSysError {
 public:
  EOleException(std::string Message, HRESULT ErrorCode, std::string Source, std::string HelpFile,
                int HelpContext)
      : vcl::EOleSysError(std::move(Message), ErrorCode, HelpContext),
        FSource(std::move(Source)),
        FHelpFile(std::move(HelpFile)) {}
  const char* ClassName() const noexcept override { return "EOleException"; }
  const std::string& Source() const { return FSource; }
  const std::string& HelpFile() const { return FHelpFile; }

 private:
  std::string FSource;
  std::string FHelpFile;
};

// The calling thread's error information.
void SetErrorInfo(const TExcepInfo& Info);
// Takes the calling thread's error information; false when there is none.
bool GetErrorInfo(TExcepInfo& Info);
void ClearErrorInfo();

// The platform's default handling of an exception at the boundary: records it
// as the thread's error information (its message as description, its help
// context, Source, ErrorIID, HelpFile) and returns the result code: the code of
// an EOleSysError when it is negative, else E_UNEXPECTED (0x8000FFFF).
HRESULT HandleSafeCallException(const std::exception& E, const GUID& ErrorIID, std::string_view Source,
                                std::string_view HelpFile);

// Raises EOleException for a failed call; Info supplies the text, or the
// code's own text when it has no description.
[[noreturn]] void RaiseOleException(HRESULT Code, const TExcepInfo& Info);

// ISupportErrorInfo: S_OK when the object reports error information for IID, S_FALSE otherwise.
class ISupportErrorInfo : public IUnknown {
  COM_INTERFACE("{DF0B3D60-548F-101B-8E65-08002B2BD119}", IUnknown)
  virtual HRESULT InterfaceSupportsErrorInfo(const GUID& IID) = 0;
};

}  // namespace com
