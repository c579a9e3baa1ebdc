// The string table of the server runtime: every message and label text that
// the code under server/ shows or raises.
#pragma once

namespace corvane {

// Allocation refused by the per-thread memory limit, or no memory left.
inline constexpr const char* SOutOfMemory = "Out of memory";
inline constexpr const char* SNoInstanceThread = "Cannot start a thread for a new instance: %s";

// An error of unknown type that reached an instance thread's loop or its
// creation step.
inline constexpr const char* SInstanceThreadUnknownError = "Unknown error on an instance thread";

// A login beyond the user's MaxConnections.
inline constexpr const char* SNoMoreConnections =
    "There is no more available connections for user '%s'";

// Thread priority labels, as the user dialog shows them.
inline constexpr const char* SPriorityIdle = "Idle";
inline constexpr const char* SPriorityLowest = "Lowest";
inline constexpr const char* SPriorityLower = "Lower";
inline constexpr const char* SPriorityNormal = "Normal";
inline constexpr const char* SPriorityHigher = "Higher";
inline constexpr const char* SPriorityHighest = "Highest";
inline constexpr const char* SPriorityTimeCritical = "TimeCritical";

}  // namespace corvane
