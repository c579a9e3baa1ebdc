// remoting_test_client PORT COUNT: connects, creates COUNT test instances,
// prints "READY" and waits to be killed. Test code only.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/remoting/client.h"
#include "tests/platform/remoting/test_objects.h"

int main(int Argc, char** Argv) {
  if (Argc < 3) return 2;
  remoting::TConnectOptions O;
  O.Port = std::stoi(Argv[1]);
  auto C = remoting::TConnection::Connect(O);
  std::vector<com::TComPtr<com::IDispatch>> Held;
  for (int I = 0; I < std::stoi(Argv[2]); ++I) Held.push_back(C->CreateInstance(remoting::testing::CLSID_TestInstance));
  std::printf("READY\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
