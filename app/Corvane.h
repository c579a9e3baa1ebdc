// Corvane: the program. Start-up in its order, the message loop of the main
// thread, and the ways the process ends.
//
// Start-up, in this order (the modules linked into the program have already
// created their process-wide objects when main runs; the memory-limit
// allocator wrapper is in place before any of them allocates):
//  1. the command line: --help and --version answer and end here, a wrong
//     option ends with status 2; --home sets the home directory;
//  2. the single-instance mutex; a second copy shows "Another instance of
//     Corvane is already running." and ends, whatever switch it carries;
//  3. the COM server layer reads the switches: a registration switch ends the
//     process here, otherwise the entries are registered and the class
//     objects are registered in the main thread's apartment;
//  4. the engine version gate;
//  5. the registration of the client libraries, loaded from the executable's
//     directory;
//  6. the transport starts listening and the server says where;
//  7. the message loop runs until a close request (SIGTERM, SIGINT) or, in a
//     process started by COM, until its last object is released;
//  8. the transport refuses new sessions; the main thread goes on serving its
//     messages (a call of an instance into the main apartment is answered)
//     until the last server instance is gone; then the open sessions end,
//     the transport stops and the mutex is released.
//
// Every failure of steps 3 to 6 goes to the error box (standard error and the
// log) and ends the process with status 1.
#pragma once

namespace corvane {

inline constexpr int ExitSuccess = 0;
inline constexpr int ExitStartupFailed = 1;
inline constexpr int ExitUsage = 2;

// The whole program; returns the process's exit status.
int CorvaneMain(int Argc, char** Argv);

class TTransport;

// Step 7 and step 8 up to the mutex on the calling thread, which becomes the
// main thread: runs the message loop with SIGTERM and SIGINT as close
// requests until it ends; then Transport (when given) refuses new sessions,
// the thread serves its messages without time limit until no server instance
// is left, and then while Transport ends its sessions and stops. A quit
// message during these waits (a further close request) changes nothing.
// Returns the exit status.
int ServeMessageLoop(TTransport* Transport = nullptr);

// The close request of the hidden window (path 2): a shutdown without
// confirmation. Asks every live server instance to end and ends the message
// loop. Runs on the main thread.
void CloseRequest();

}  // namespace corvane
