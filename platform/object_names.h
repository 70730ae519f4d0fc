// How the names of kernel objects map to POSIX shared-memory objects, and the clean-up of
// objects whose holders have all died (on Linux nothing removes them for us).
#pragma once

#include <string>
#include <string_view>

// Prefix of every object name: $DNC_OBJECT_PREFIX, default "kd". Lets tests and several
// installations run side by side.
std::string ObjectPrefix();

// "<runtime dir>/<prefix>.<name>" with '/' in the name replaced by '_': the control sockets and
// the devices.
std::string RuntimeSocketPath(std::string_view name);

// "/<prefix>.<kind>.<name>" with '/' in the name replaced by '_'. kind: "map", "evt", "sem",
// "mtx". Returns an empty string for a name that does not fit a file name.
std::string ShmObjectName(std::string_view kind, std::string_view name);

// "/<prefix>.h.<pid>.<value>": the name under which an unnamed object can be duplicated.
std::string ShmHandleName(unsigned pid, unsigned value);

// Removes the names of objects that no live process holds: named events, semaphores and mutexes
// whose holders all died, unnamed objects of dead processes, mappings whose creator died.
// Returns how many names were removed.
int ReclaimOrphanObjects();

// Removes every name of the given prefix, held or not (tests and benchmarks tidying up after
// themselves). Returns how many were removed.
int RemoveAllObjects(const std::string& prefix);

// Mode of every object created: owner and group may use the channel.
constexpr unsigned kObjectMode = 0660;

// The directory of the servers' control sockets: $DNC_RUNTIME_DIR, or /run/dnc-server.
std::string RuntimeDirectory();

// Gives a newly created object file (or the namespace lock file) kObjectMode, and the group of
// the runtime directory when that exists and has another group than ours: a server run as a
// service user and a client run as root or as an operator then share the group the directory
// is made for, whoever creates an object. A caller that is no member of that group (it could
// not reach the server anyway) keeps its own group.
void ShareObjectFile(int fd);

// Removes a name so that the next Create makes a fresh object; holders keep theirs.
// kind as for ShmObjectName. True if a name was removed.
bool RemoveObjectName(std::string_view kind, std::string_view name);

// A second name for a live object, "/<prefix>.keep.<kind>.<name>", so that its first name can be
// put back if a process removes it by mistake (an older client closing a handle of a dead
// server's object of the same name). The holder of the object is the one to guard it.
bool GuardObjectName(std::string_view kind, std::string_view name);
// Puts the name back from its guard when it is missing; leaves a name that exists alone, whatever
// it refers to. True if the name was put back.
bool RestoreGuardedName(std::string_view kind, std::string_view name);
// Removes the guard (at shut-down, before the name itself goes).
bool DropObjectNameGuard(std::string_view kind, std::string_view name);
