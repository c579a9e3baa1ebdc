// The steps of the program's start-up that stand on their own: the engine
// version gate, the registration of the client libraries, and the error box.
#pragma once

#include <string>
#include <string_view>

#include "platform/engine/engine.h"
#include "platform/vcl/sysutils.h"

namespace corvane {

// A failure that ends start-up; its message is what the error box shows.
VCL_DECLARE_EXCEPTION(EStartupError, vcl::Exception);
// A failure reported by the operating system, with the system's text.
VCL_DECLARE_EXCEPTION(EOSError, vcl::Exception);

// ---------------------------------------------------------------------------
// Engine version gate

// The lowest engine version the server runs with.
inline constexpr uint16_t MinimumEngineVersion = 500;

// True when the engine of this version record may be used (500 passes).
bool EngineVersionPasses(const engine::TSysVersion& Version);
// Asks the engine for its version record and raises EStartupError "BDE
// version 5.01 or higher is required Corvane to run." when it does not pass.
// An engine that cannot report its version raises its own error.
void CheckEngineVersion();

// ---------------------------------------------------------------------------
// Client libraries

// The libraries registered at every start, in this order: the data-packet
// library, the standard automation interfaces, and the library that declares
// the remote data module interface.
inline constexpr const char* ClientLibraries[] = {"libDBClient.so", "libSTDVCL32.so", "libQZI0.so"};

// Loads Directory + FileName by its full path (never through the library
// search path), looks up its export "DllRegisterServer", calls it, checks the
// result and unloads the library. Raises EStartupError "%s: %s" (file name,
// the system's text) when the library cannot be loaded or Directory is not
// an absolute path (empty when the executable's path could not be read:
// nothing is then loaded), EOSError with the
// system's text when the export is missing, and EOleSysError for a failure
// code.
void RegisterLibrary(const std::string& Directory, std::string_view FileName);
// RegisterLibrary for each of ClientLibraries, in their order, from Directory
// (with a trailing '/'). The first failure ends the registration.
void RegisterClientLibraries(const std::string& Directory);

// ---------------------------------------------------------------------------
// Error box

// The error box of a server without a screen: Text goes to standard error and
// to the log. The caller ends the process with a failure status.
void ShowErrorBox(const std::string& Text);

}  // namespace corvane
