// Message texts of the wire.
#pragma once

namespace remoting::remoteconst {

constexpr const char* SMalformedMessage = "Malformed message: %s";
constexpr const char* SBadVariantType = "variant type 0x%.4x";
constexpr const char* SBadVariantValue = "value of a variant of type 0x%.4x";
constexpr const char* SBadArrayShape = "array bounds or element count";
constexpr const char* SNestingTooDeep = "variant nesting deeper than %d";
constexpr const char* SUnknownHandle = "unknown object handle %u";
constexpr const char* SEmptyMessage = "message without a request";
constexpr const char* SLocalObjectArgument = "Only objects of this connection can be passed to the server";
constexpr const char* SInsecureListen =
    "Refusing to listen on %s without TLS: plain connections are allowed on loopback only "
    "(give a certificate and key, or the insecure switch)";
constexpr const char* SListenFailed = "Cannot listen on %s";
constexpr const char* SLocalSocketDirectory =
    "The directory %s of the local socket must belong to this user and be closed to others (mode 0700)";
constexpr const char* SLocalSocketPath = "The local socket path %s is too long or has no directory";
constexpr const char* SPortInUse = "Cannot listen on %s: the port is already in use (by another server?)";
constexpr const char* SListenFailedTls =
    "Cannot listen on %s: the TLS certificate and key were refused (does the key belong to the certificate?)";
constexpr const char* STlsNotAKey = "The TLS key file %s holds no private key in PEM form";
constexpr const char* STlsNotACertificate = "The TLS certificate file %s holds no certificate in PEM form";
constexpr const char* STlsFileUnreadable = "Cannot read the TLS file %s";
constexpr const char* SConnectFailed = "Cannot connect to %s: %s";
constexpr const char* SNotAccepted = "the server did not accept the connection in time";
constexpr const char* SSessionRefused = "the server refused the session";
constexpr const char* SConnectionLost = "The connection to the server was lost: %s";
constexpr const char* SSessionEnded = "session ended";
constexpr const char* SNotAcceptingSessions = "the server is shutting down and accepts no new session";
constexpr const char* SMessageBeforeLogin =
    "A message of %u bytes is larger than the %u bytes allowed before the session is logged in";
constexpr const char* SNotAMessage = "a message of the session is not a protocol buffer of the wire";
constexpr const char* SAnswerTooLarge = "The answer of %u bytes is larger than the %u bytes a message may have";
constexpr const char* SSessionInstanceLimit =
    "This session already holds %d instances, the most one session may hold (server setting max-session-instances)";
constexpr const char* SServerInstanceLimit =
    "The server already holds %d instances, the most it may hold (server setting max-instances)";

// The system refused the thread that creates an instance.
constexpr const char* SNoCreationThread = "Cannot start a thread for a new instance: %s";

}  // namespace remoting::remoteconst
