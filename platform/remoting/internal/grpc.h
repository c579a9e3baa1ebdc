// gRPC for this folder. Include it before any other header: gRPC brings
// Abseil's thread-annotation macros, whose names the component model's
// annotations (platform/vcl/syncobjs.h) use as well; the latter win.
#pragma once

#include <grpcpp/grpcpp.h>

#include "platform/remoting/protocol/corvane.grpc.pb.h"

#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef NO_THREAD_SAFETY_ANALYSIS
