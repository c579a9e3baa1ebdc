#include "app/StartUp.h"

#include <dlfcn.h>

#include <cstdio>
#include <memory>

#include "app/uCorvaneConst.h"
#include "platform/com/hresult.h"
#include "support/qzFileUtil.h"

namespace corvane {

bool EngineVersionPasses(const engine::TSysVersion& Version) { return Version.iVersion >= MinimumEngineVersion; }

void CheckEngineVersion() {
  engine::TSysVersion Version;
  engine::GetSysVersion(Version);
  if (!EngineVersionPasses(Version)) throw EStartupError(SEngineVersionRequired);
}

namespace {

using TDllRegisterServer = com::HRESULT (*)();

std::string LastDlError() {
  const char* Text = ::dlerror();
  return Text ? Text : "";
}

struct TLibraryCloser {
  void operator()(void* Handle) const { ::dlclose(Handle); }
};

}  // namespace

void RegisterLibrary(const std::string& Directory, std::string_view FileName) {
  // A name without a directory would make the loader search its path, and a
  // relative one would depend on the working directory: neither is taken.
  if (Directory.empty() || Directory.front() != '/')
    throw EStartupError(vcl::Format(SLibraryLoadError, FileName, SLibraryNoFullPath));
  const std::string Path = Directory + std::string(FileName);
  ::dlerror();
  // RTLD_NODELETE: the library keeps its process-wide tables (class and type
  // library registries made once and never freed) mapped after the handle is
  // closed, so they are neither lost nor dangling.
  std::unique_ptr<void, TLibraryCloser> Library(::dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE));
  if (!Library) throw EStartupError(vcl::Format(SLibraryLoadError, FileName, LastDlError()));
  ::dlerror();
  auto Register = reinterpret_cast<TDllRegisterServer>(::dlsym(Library.get(), "DllRegisterServer"));
  if (!Register) throw EOSError(LastDlError());
  com::OleCheck(Register());
}

void RegisterClientLibraries(const std::string& Directory) {
  for (const char* FileName : ClientLibraries) RegisterLibrary(Directory, FileName);
}

void ShowErrorBox(const std::string& Text) {
  std::fprintf(stderr, "%s\n", Text.c_str());
  std::fflush(stderr);
  WriteLog(Text);
}

}  // namespace corvane
