// printf-style formatting of the runtime's own messages (C format rules).
#pragma once

#include <cstdio>
#include <string>

namespace com::internal {

template <class... A>
std::string FormatText(const char* Fmt, A... Args) {
  int N = std::snprintf(nullptr, 0, Fmt, Args...);
  if (N <= 0) return std::string();
  std::string S(static_cast<size_t>(N), '\0');
  std::snprintf(S.data(), S.size() + 1, Fmt, Args...);
  return S;
}

}  // namespace com::internal
