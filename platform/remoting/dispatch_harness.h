// Feeds raw bytes to a session's dispatcher as if they had arrived as one
// session message, and waits for the answer. For the fuzz target: whatever the
// bytes are, the process must survive and the session must stay consistent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/com/apartment.h"

namespace remoting {

class TDispatchHarness {
 public:
  TDispatchHarness();
  ~TDispatchHarness();
  // Hands Ref (one counted reference, taken over) to the session as handle 1, 2, ...
  uint64_t AddObject(const com::TObjectRef& Ref);
  // Parses Data as a client message and, when it parses, dispatches it and
  // waits until every answer is out. Returns the number of answers so far.
  size_t Feed(const uint8_t* Data, size_t Size);
  struct TAnswer {
    uint64_t CallID = 0;
    bool Fault = false;
    int32_t Code = 0;  // the fault's result code
    std::string Description;
  };
  // The answers sent since the last call, in order.
  std::vector<TAnswer> TakeAnswers();
  // Distinct objects the session holds.
  size_t HandleCount() const;
  // Ends the session; references are released.
  void Close();

 private:
  struct TImpl;
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace remoting
