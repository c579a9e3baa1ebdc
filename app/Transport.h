// The transport through which clients reach the server's class objects.
#pragma once

#include <memory>
#include <string>

#include "app/CommandLine.h"

namespace corvane {

class TTransport {
 public:
  explicit TTransport(TListenOptions Options);
  // Stops listening: every session ends and releases the references it held.
  ~TTransport();
  TTransport(const TTransport&) = delete;
  TTransport& operator=(const TTransport&) = delete;

  // Starts listening. Raises when the options are refused or the address
  // cannot be bound.
  void Start();
  bool Listening() const;
  // "address:port" as clients reach it (the chosen port when the options
  // asked for any free one).
  std::string Endpoint() const;

 private:
  TListenOptions FOptions;
};

}  // namespace corvane
