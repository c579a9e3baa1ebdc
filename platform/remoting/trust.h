// Trust of a wire session, as the system's objects grant it.
//
// A session starts untrusted: every request it sends must be small (the
// server's MaxUntrustedMessageSize, 1 MB by default), since anyone who can
// reach the port may open one. Once an object served through the session has
// established who the client is (a login), it marks the session trusted, and
// messages up to the server's MaxMessageSize are accepted from then on.
#pragma once

namespace remoting {

// Marks the session whose call is running on this thread as trusted. Call it
// from inside a method invoked through the wire; false when no wire call is
// running on this thread (nothing is marked).
bool TrustCallingSession();

}  // namespace remoting
