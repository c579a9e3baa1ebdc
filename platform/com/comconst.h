// Message texts of the automation runtime.
#pragma once

namespace com::comconst {

// Variants
constexpr const char* SVarTypeCouldNotConvert = "Could not convert variant of type (%s) into type (%s)";
// The first %s takes the variant's own type name and the second the type asked for, in the order
// the sentence reads.
constexpr const char* SVarTypeConvertOverflow =
    "Overflow while converting variant of type (%s) into type (%s)";
constexpr const char* SVarBadType = "Invalid variant type";
// Takes no format arguments, like the other array and variant texts around it.
constexpr const char* SVarArrayCreate = "Error creating variant or safe array";
constexpr const char* SVarArrayBounds = "Variant or safe array index out of bounds";
constexpr const char* SVarNotArray = "Variant is not an array";
constexpr const char* SVarInvalid = "Invalid argument";
constexpr const char* SVarArrayTooLarge = "Variant array is too large";

// GUIDs
constexpr const char* SInvalidGUID = "'%s' is not a valid GUID value";

// Texts of the result codes
constexpr const char* SUnknownHResult = "Unknown error 0x%08X";
// Each SText_ text belongs to the result code named after its prefix; SText_E_UNEXPECTED, for one,
// goes with E_UNEXPECTED. None takes format arguments.
constexpr const char* SText_E_UNEXPECTED = "Catastrophic failure";
constexpr const char* SText_E_NOTIMPL = "Not implemented";
// E_NOINTERFACE is also reported when a component class creates something that is no TComObject.
constexpr const char* SText_E_NOINTERFACE = "No such interface supported";
// E_POINTER: a null class factory or a null result pointer.
constexpr const char* SText_E_POINTER = "Invalid pointer";
constexpr const char* SText_E_ABORT = "Operation aborted";
constexpr const char* SText_E_FAIL = "Unspecified error";
constexpr const char* SText_E_ACCESSDENIED = "Access is denied.";
constexpr const char* SText_E_HANDLE = "The handle is invalid.";
constexpr const char* SText_E_OUTOFMEMORY = "Not enough memory resources are available to complete this operation.";
// E_INVALIDARG: CoRevokeClassObject with a cookie that is not registered.
constexpr const char* SText_E_INVALIDARG = "The parameter is incorrect.";
// CLASS_E_NOAGGREGATION: BaseCreateInstance returns it for any outer unknown.
constexpr const char* SText_CLASS_E_NOAGGREGATION = "Class does not support aggregation (or class object is remote)";
// CLASS_E_CLASSNOTAVAILABLE: a component class without a Create function.
constexpr const char* SText_CLASS_E_CLASSNOTAVAILABLE = "ClassFactory cannot supply requested class";
constexpr const char* SText_REGDB_E_READREGDB = "Could not read key from registry";
constexpr const char* SText_REGDB_E_WRITEREGDB = "Could not write key to registry";
// REGDB_E_CLASSNOTREG: CoCreateInstanceRef returns it when no class object is registered for the
// CLSID.
constexpr const char* SText_REGDB_E_CLASSNOTREG = "Class not registered";
// CO_E_NOTINITIALIZED: ExportObject and CoRegisterClassObject return it when the calling thread is
// no apartment.
constexpr const char* SText_CO_E_NOTINITIALIZED = "CoInitialize has not been called.";
// CO_E_CLASSSTRING: CLSIDFromProgID returns it for an unknown, empty or backslash-containing
// ProgID.
constexpr const char* SText_CO_E_CLASSSTRING = "Invalid class string";
constexpr const char* SText_CO_E_SERVER_EXEC_FAILURE = "Server execution failed";
// RPC_E_DISCONNECTED: calls on references whose apartment has ended, and RunInApartment when the
// apartment is gone.
constexpr const char* SText_RPC_E_DISCONNECTED = "The object invoked has disconnected from its clients.";
// RPC_E_SERVERFAULT: RunInApartment's result when Proc throws.
constexpr const char* SText_RPC_E_SERVERFAULT = "The server threw an exception.";
constexpr const char* SText_RPC_E_WRONG_THREAD =
    "The application called an interface that was marshalled for a different thread.";
constexpr const char* SText_DISP_E_UNKNOWNINTERFACE = "Unknown interface.";
constexpr const char* SText_DISP_E_MEMBERNOTFOUND = "Member not found.";
constexpr const char* SText_DISP_E_PARAMNOTFOUND = "Parameter not found.";
constexpr const char* SText_DISP_E_TYPEMISMATCH = "Type mismatch.";
constexpr const char* SText_DISP_E_UNKNOWNNAME = "Unknown name.";
constexpr const char* SText_DISP_E_NONAMEDARGS = "Does not support named arguments.";
constexpr const char* SText_DISP_E_BADVARTYPE = "Bad variable type.";
constexpr const char* SText_DISP_E_EXCEPTION = "Exception occurred.";
constexpr const char* SText_DISP_E_OVERFLOW = "Out of present range.";
constexpr const char* SText_DISP_E_BADINDEX = "Invalid index.";
constexpr const char* SText_DISP_E_BADPARAMCOUNT = "Invalid number of parameters.";
constexpr const char* SText_DISP_E_PARAMNOTOPTIONAL = "Parameter not optional.";
constexpr const char* SText_TYPE_E_LIBNOTREGISTERED = "Library not registered.";
constexpr const char* SText_TYPE_E_ELEMENTNOTFOUND = "Element not found.";

}  // namespace com::comconst

namespace com::comconst {
// Registry store
constexpr const char* SRegistryStoreError = "Registry store %s: %s";
}  // namespace com::comconst

namespace com::comconst {
// Safe-call boundary: an exception that is not a std::exception.
constexpr const char* SUnknownException = "Exception of an unknown kind";
}  // namespace com::comconst

namespace com::comconst {
// Asked before a process started by COM is closed by hand while objects live.
constexpr const char* SNoCloseActiveServer =
    "There are still active COM objects in this application.  One or more clients may have references to "
    "these objects, so manually closing this application may cause those client application(s) to fail.\n\n"
    "Are you sure you want to close this application?";
}  // namespace com::comconst
