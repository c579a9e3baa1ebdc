// The generated wire messages, under the name this folder uses for them.
#pragma once

#include "platform/remoting/protocol/corvane.pb.h"

namespace remoting {
namespace wire = ::corvane::wire;
}  // namespace remoting
