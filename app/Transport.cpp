#include "app/Transport.h"

#include <utility>

namespace corvane {

TTransport::TTransport(TListenOptions Options) : FOptions(std::move(Options)) {}

TTransport::~TTransport() = default;

void TTransport::Start() {}

bool TTransport::Listening() const { return false; }

std::string TTransport::Endpoint() const { return FOptions.Address + ":" + std::to_string(FOptions.Port); }

}  // namespace corvane
