// corvane-cli: creates an object on a Corvane server, calls one member by name
// with arguments and prints the result or the fault.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/cpp/clientconst.h"
#include "client/cpp/corvane_client.h"
#include "platform/vcl/sysutils.h"

namespace {

using namespace com;
namespace clientconst = corvane::client::clientconst;

// Accepts one optional sign followed by at least one digit, with nothing else. "-" and "12a" are
// rejected.
bool IsInteger(const std::string& S) {
  if (S.empty()) return false;
  size_t I = (S[0] == '-' || S[0] == '+') ? 1 : 0;
  if (I == S.size()) return false;
  for (; I < S.size(); ++I)
    if (S[I] < '0' || S[I] > '9') return false;
  return true;
}

// A command-line value as a variant: TYPE:VALUE, or guessed from its form.
Variant ParseArgument(const std::string& Text) {
  static const std::pair<const char*, TVarType> Types[] = {
      {"i1", varShortInt}, {"u1", varByte},    {"i2", varSmallint}, {"u2", varWord},  {"i4", varInteger},
      {"u4", varLongWord}, {"i8", varInt64},   {"u8", varUInt64},   {"r4", varSingle}, {"r8", varDouble},
      {"cy", varCurrency}, {"date", varDate},  {"str", varOleStr},  {"bool", varBoolean}, {"err", varError}};
  // Only the first colon splits the text, so "str:a:b" gives type str with value "a:b". An unknown
  // prefix such as "x:1" falls through to guessing from the whole text and ends up as the string
  // "x:1".
  size_t Colon = Text.find(':');
  if (Colon != std::string::npos) {
    std::string Type = Text.substr(0, Colon), Value = Text.substr(Colon + 1);
    if (Type == "null") return Variant::Null();
    if (Type == "empty") return Variant();
    for (auto [Name, VT] : Types)
      if (Type == Name) {
        // stoll with base 0 accepts decimal, 0x hex or leading-0 octal codes.
        if (VT == varError) return Variant::FromError(static_cast<HRESULT>(std::stoll(Value, nullptr, 0)));
        return VarAsType(Variant(Value), VT);
      }
  }
  if (Text == "true" || Text == "false") return Variant(Text == "true");
  // Values inside the int32 range become 32-bit integers, and larger ones such as 3000000000
  // become 64-bit. An out-of-range stoll throws, and the caller reports SBadArgument.
  if (IsInteger(Text)) {
    long long V = std::stoll(Text);
    if (V >= INT32_MIN && V <= INT32_MAX) return Variant(static_cast<int32_t>(V));
    return Variant(static_cast<int64_t>(V));
  }
  char* End = nullptr;
  double D = std::strtod(Text.c_str(), &End);
  // strtod must consume the whole text, so "1.5" becomes a double and "1.5x" a string. The empty
  // check is needed because strtod on "" leaves End at the terminator.
  if (!Text.empty() && End && *End == '\0') return Variant(D);
  return Variant(Text);
}

// Interface results print a fixed text. Arrays, empty and null print as debug text.
std::string ResultText(const Variant& V) {
  const TVarType T = V.VarType();
  if (T == varDispatch || T == varUnknown) return clientconst::SObjectResult;
  if (V.IsArray() || T == varEmpty || T == varNull) return VarToDebugText(V);
  return VarToStr(V);
}

int Fail(const std::string& Text) {
  std::fprintf(stderr, "%s\n", Text.c_str());
  return 1;
}

}  // namespace

int main(int Argc, char** Argv) {
  corvane::client::TConnectOptions Options;
  std::string Host;
  bool Direct = false;
  std::vector<std::string> Rest;
  for (int I = 1; I < Argc; ++I) {
    std::string A = Argv[I];
    // A flag given without its value prints usage and exits with code 2.
    auto Next = [&]() -> std::string {
      if (I + 1 >= Argc) {
        std::fputs(clientconst::SUsage, stderr);
        std::exit(2);
      }
      return Argv[++I];
    };
    // --host or --port forces a direct connection, and --ca also turns TLS on.
    if (A == "--host") Host = Next(), Direct = true;
    else if (A == "--port") Options.Port = std::atoi(Next().c_str()), Direct = true;
    else if (A == "--tls") Options.Tls.Enabled = true;
    else if (A == "--ca") Options.Tls.RootCAFile = Next(), Options.Tls.Enabled = true;
    else if (A == "--cert") Options.Tls.CertificateFile = Next();
    else if (A == "--key") Options.Tls.KeyFile = Next();
    else if (A == "--server-name") Options.Tls.ServerNameOverride = Next();
    else if (A == "--help" || A == "-h") return std::fputs(clientconst::SUsage, stdout), 0;
    else Rest.push_back(A);
  }
  if (Rest.empty()) return std::fputs(clientconst::SUsage, stderr), 2;

  try {
    const std::string& Class = Rest[0];
    TComPtr<IDispatch> Obj;
    GUID CLSID;
    // A class written as a GUID is created by CLSID and always connects directly.
    const bool ByCLSID = TryStringToGUID(Class, CLSID);
    if (Direct || ByCLSID) {
      if (!Host.empty()) {
        int Port = Options.Port;
        Options.Host = Host;
        // "host:port" overrides --port.
        if (size_t C = Host.rfind(':'); C != std::string::npos && Host.find(':') == C && Host.front() != '[') {
          Options.Host = Host.substr(0, C);
          Port = std::atoi(Host.c_str() + C + 1);
        }
        Options.Port = Port;
      }
      auto Connection = corvane::client::TConnection::Connect(Options);
      Obj = ByCLSID ? Connection->CreateInstance(CLSID) : Connection->CreateInstance(Class);
    } else {
      // Without --host, --port or a GUID, the object is created by name through CreateOleObject.
      Obj = corvane::client::CreateOleObject(Class);
    }
    // Given only a class, the object is created and the program exits with 0.
    if (Rest.size() < 2) return 0;

    corvane::client::TDispatchProxy Proxy(Obj);
    std::string Member = Rest[1];
    std::vector<Variant> Args;
    for (size_t I = 2; I < Rest.size(); ++I) {
      try {
        Args.push_back(ParseArgument(Rest[I]));
      } catch (const std::exception&) {
        return Fail(vcl::Format(clientconst::SBadArgument, Rest[I]));
      }
    }
    Variant Result;
    // "?Name" reads a property. "Name=value" writes one, with the value appended as the last
    // argument and nothing printed. Anything else is tried as a method or property get.
    if (Member.front() == '?') {
      Result = Proxy.Invoke(Member.substr(1), DISPATCH_PROPERTYGET, Args);
    } else if (size_t Eq = Member.find('='); Eq != std::string::npos) {
      Args.push_back(ParseArgument(Member.substr(Eq + 1)));
      Proxy.Invoke(Member.substr(0, Eq), DISPATCH_PROPERTYPUT, Args);
      return 0;
    } else {
      Result = Proxy.Invoke(Member, DISPATCH_METHOD | DISPATCH_PROPERTYGET, Args);
    }
    // An empty result prints only in the "?" form.
    if (!Result.IsEmpty() || Member.front() == '?') std::printf("%s\n", ResultText(Result).c_str());
    return 0;
  } catch (const vcl::EOleSysError& E) {
    // The fault code is printed as unsigned.
    return Fail(vcl::Format(clientconst::SFault, static_cast<uint32_t>(E.ErrorCode()), E.Message()));
  } catch (const std::exception& E) {
    return Fail(E.what());
  }
}
