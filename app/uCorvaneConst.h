// The string table of the program: every message and label text that the
// code under app/ shows.
#pragma once

namespace corvane {

// The product name; also the name of the single-instance lock.
inline constexpr const char* SProductName = "Corvane";

inline constexpr const char* SAlreadyRunning = "Another instance of %s is already running.";
inline constexpr const char* SEngineVersionRequired = "BDE version 5.01 or higher is required Corvane to run.";
// A library that cannot be loaded: its name and the system's text.
inline constexpr const char* SLibraryLoadError = "%s: %s";
// The system's text when the directory to load a library from is no full
// path (the executable's own path could not be read).
inline constexpr const char* SLibraryNoFullPath = "no full path to load it from";

// Command line.
inline constexpr const char* SUnknownOption = "Unknown option '%s' (see --help)";
inline constexpr const char* SMissingOptionValue = "The option %s needs a value";
inline constexpr const char* SBadPort = "Invalid port '%s': give a number from 0 to 65535";
inline constexpr const char* SBadCount = "Invalid value '%s' for %s: give a number from 0 to 1000000";
inline constexpr const char* SHomeNotDirectory = "The home directory '%s' does not exist";
inline constexpr const char* SBadInstanceName =
    "Invalid instance name '%s': use letters, digits, '.', '_' and '-'";
inline constexpr const char* STlsPairRequired = "--tls-cert and --tls-key are given together";
inline constexpr const char* SClientCAWithoutTls = "--tls-client-ca needs --tls-cert and --tls-key";

inline constexpr const char* SVersionText = "%s %s";
inline constexpr const char* SUsage =
    "Usage: %s [options] [/REGSERVER | /UNREGSERVER | /AUTOMATION | /EMBEDDING]\n"
    "\n"
    "Corvane, the database application server. Without a switch it registers\n"
    "itself and serves until it receives SIGTERM or SIGINT.\n"
    "\n"
    "Options:\n"
    "  --home DIR            where Corvane.dat, engine.ini and the log live\n"
    "                        (default: the directory of the executable)\n"
    "  --listen ADDRESS      address to listen on for clients (default %s)\n"
    "  --port PORT           port to listen on (default %d; 0: any free port)\n"
    "  --tls-cert FILE       server certificate chain (PEM); needs --tls-key\n"
    "  --tls-key FILE        private key of the certificate (PEM)\n"
    "  --tls-client-ca FILE  require client certificates signed by these authorities\n"
    "  --insecure            allow plain TCP on an address other than loopback\n"
    "  --max-instances N     instances all clients together may hold (default %d;\n"
    "                        0: no limit)\n"
    "  --max-session-instances N\n"
    "                        instances one client session may hold (default %d)\n"
    "  --instance NAME       run as the named instance (default %s): instances with\n"
    "                        different names run side by side\n"
    "  --help                show this text and exit\n"
    "  --version             show the version and exit\n"
    "\n"
    "Switches (with '/' or '-', any letter case):\n"
    "  REGSERVER             write the registration entries and exit\n"
    "  UNREGSERVER           remove the registration entries and exit\n"
    "  AUTOMATION, EMBEDDING started by a client: exit when the last object is released\n";

// Where the server serves.
inline constexpr const char* SListening = "Corvane listening on %s";
inline constexpr const char* SListeningTls = "Corvane listening on %s (TLS)";
inline constexpr const char* SHomeInfo = "Corvane home: %s";
inline constexpr const char* SShuttingDown = "Corvane shutting down";

}  // namespace corvane
