/*
 * Turns result codes into message text and exceptions: a fixed table pairs known codes with texts
 * from comconst, HResultText searches it and falls back to a formatted unknown-code message, and
 * OleCheck raises EOleSysError carrying both text and code for failed codes only.
 */
#include "platform/com/hresult.h"

#include "platform/com/comconst.h"
#include "platform/com/internal/format.h"
#include "platform/vcl/sysutils.h"

namespace com {

namespace {
struct TCodeText {
  HRESULT Code;
  const char* Text;
};
using namespace comconst;
// Searched front to back, so a code entered twice returns its first text; codes not listed fall
// through to SUnknownHResult.
constexpr TCodeText kTexts[] = {
    {E_UNEXPECTED, SText_E_UNEXPECTED},
    {E_NOTIMPL, SText_E_NOTIMPL},
    {E_NOINTERFACE, SText_E_NOINTERFACE},
    {E_POINTER, SText_E_POINTER},
    {E_ABORT, SText_E_ABORT},
    {E_FAIL, SText_E_FAIL},
    {E_ACCESSDENIED, SText_E_ACCESSDENIED},
    {E_HANDLE, SText_E_HANDLE},
    {E_OUTOFMEMORY, SText_E_OUTOFMEMORY},
    {E_INVALIDARG, SText_E_INVALIDARG},
    {CLASS_E_NOAGGREGATION, SText_CLASS_E_NOAGGREGATION},
    {CLASS_E_CLASSNOTAVAILABLE, SText_CLASS_E_CLASSNOTAVAILABLE},
    {REGDB_E_READREGDB, SText_REGDB_E_READREGDB},
    {REGDB_E_WRITEREGDB, SText_REGDB_E_WRITEREGDB},
    {REGDB_E_CLASSNOTREG, SText_REGDB_E_CLASSNOTREG},
    {CO_E_NOTINITIALIZED, SText_CO_E_NOTINITIALIZED},
    {CO_E_CLASSSTRING, SText_CO_E_CLASSSTRING},
    {CO_E_SERVER_EXEC_FAILURE, SText_CO_E_SERVER_EXEC_FAILURE},
    {RPC_E_DISCONNECTED, SText_RPC_E_DISCONNECTED},
    {RPC_E_SERVERFAULT, SText_RPC_E_SERVERFAULT},
    {RPC_E_WRONG_THREAD, SText_RPC_E_WRONG_THREAD},
    {DISP_E_UNKNOWNINTERFACE, SText_DISP_E_UNKNOWNINTERFACE},
    {DISP_E_MEMBERNOTFOUND, SText_DISP_E_MEMBERNOTFOUND},
    {DISP_E_PARAMNOTFOUND, SText_DISP_E_PARAMNOTFOUND},
    {DISP_E_TYPEMISMATCH, SText_DISP_E_TYPEMISMATCH},
    {DISP_E_UNKNOWNNAME, SText_DISP_E_UNKNOWNNAME},
    {DISP_E_NONAMEDARGS, SText_DISP_E_NONAMEDARGS},
    {DISP_E_BADVARTYPE, SText_DISP_E_BADVARTYPE},
    {DISP_E_EXCEPTION, SText_DISP_E_EXCEPTION},
    {DISP_E_OVERFLOW, SText_DISP_E_OVERFLOW},
    {DISP_E_BADINDEX, SText_DISP_E_BADINDEX},
    {DISP_E_BADPARAMCOUNT, SText_DISP_E_BADPARAMCOUNT},
    {DISP_E_PARAMNOTOPTIONAL, SText_DISP_E_PARAMNOTOPTIONAL},
    {TYPE_E_LIBNOTREGISTERED, SText_TYPE_E_LIBNOTREGISTERED},
    {TYPE_E_ELEMENTNOTFOUND, SText_TYPE_E_ELEMENTNOTFOUND},
};
}  // namespace

std::string HResultText(HRESULT Code) {
  for (const TCodeText& T : kTexts)
    if (T.Code == Code) return T.Text;
  // Passed as unsigned, the same bits as the code, for the unknown-code format.
  return internal::FormatText(SUnknownHResult, static_cast<unsigned>(Code));
}

// Raises for any code, succeeded ones included; callers that should raise only on failure use
// OleCheck.
void OleError(HRESULT Code) { throw vcl::EOleSysError(HResultText(Code), Code); }

void OleCheck(HRESULT Code) {
  // Failed decides; success codes return without looking up any text.
  if (Failed(Code)) OleError(Code);
}

}  // namespace com
