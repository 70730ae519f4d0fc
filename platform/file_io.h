// Whole files: read in one piece, and replaced so that a reader sees the old or the new contents,
// never a part, and a crash right after leaves the new name in place (file and directory are
// synced). Every writer of settings, host files and exports goes through here.
#pragma once

#include <string>
#include <string_view>

struct TReplaceOptions {
  // Mode of the new file; -1: 0666 less the umask.
  int mode = -1;
  // Give the new file the mode of the file it replaces (mode above when there is none).
  bool keepMode = false;
  // Give the new file the owner and group of the file it replaces, as far as the caller may
  // (only root gives a file away; a member may keep a group of its own); when there is none,
  // the group of the directory. A file shared by a group stays shared whoever writes it.
  bool keepOwner = false;
  // When set and the file exists, the old file is renamed to this name first, and put back if
  // the new one cannot take its place.
  std::string backupPath;
};

// 0, or the errno of the step that failed; nothing is left behind on failure.
int ReplaceFileAtomically(const std::string& path, std::string_view bytes, const TReplaceOptions& options = {});

// The directory a path names its file in: "." for a bare name, "/" for a file in the root.
std::string DirectoryOfPath(const std::string& path);

// Whether this process may create files in dir.
bool CanWriteDirectory(const std::string& dir);

// The servers' state directory: the first entry of $STATE_DIRECTORY (the service manager sets it
// for a unit with StateDirectory=), else /var/lib/dnc-server. Settings, and trace files that
// cannot go beside the program, live there.
std::string StateDirectory();

// Where a program's trace and log files go when their settings name no other place: its own
// directory (with a trailing '/'), or the state directory (StateDirectory) when the program may
// not write there, as a service user may not in the installation's BIN/.
std::string TraceFileDirectory(const std::string& programPath);

// Gives the file of fd the group of the directory dir when it has another; 0 or the errno
// (EPERM when the caller is no member of that group). New files of a shared store use it.
int TakeDirectoryGroup(int fd, const std::string& dir);

// Makes a directory's entries (a file created, renamed or removed in it) survive a crash: 0 or
// the errno.
int SyncDirectory(const std::string& dir);

// 0 and the whole contents of a regular file, or the errno: EISDIR for a directory, ESPIPE for
// anything else that is not a regular file (a FIFO, a device), EFBIG for a file above maxSize
// (nothing of it is read then). Opening never blocks, on a FIFO either.
int ReadWholeFile(const std::string& path, std::string& out, size_t maxSize = static_cast<size_t>(-1));

// Standard input, for programs that read it as a stream.
constexpr int kStandardInput = 0;
// Some bytes from a descriptor (a read interrupted by a signal is retried): the count, 0 at its
// end, or -1 with errno.
long ReadSome(int fd, void* buffer, unsigned long capacity);
// Whether the descriptor is a terminal a user types at.
bool IsTerminal(int fd);
