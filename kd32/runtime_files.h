// The runtime-library and path functions of the wrappers that have no POSIX call of the same
// shape: short and long path names, the shared open, the directory search with its find record,
// Win32 directory creation and removal, and the drive functions. Linux has one drive, C:, whose
// current directory is the process's.
#pragma once

#include <cstdio>

#include "platform/win32.h"

struct kd32_ffblk;

namespace kd32 {

constexpr int SH_DENYRW = 0x10, SH_DENYWR = 0x20, SH_DENYRD = 0x30, SH_DENYNO = 0x40;
constexpr int kDriveC = 2;           // getdisk's number of C: (0 = A:)
constexpr int kDriveLetters = 3;     // what setdisk reports: letters A: to C:
constexpr size_t kCurDirSize = 260;  // the buffer getcurdir may fill

// In place: the length (the name stays; Linux has no short names), the size needed if the
// 255-byte buffer is too small, 0 if the file does not exist.
DWORD ShortPathName(char* path);
// In place: the last component as the directory lists it, 1; 0 if it does not exist.
DWORD LongPathName(char* path);
FILE* FsOpen(const char* name, const char* mode, int shareFlag);
BOOL CreateDirectoryA(const char* path);
BOOL RemoveDirectoryA(const char* path);
int FindFirst(const char* pattern, kd32_ffblk* record, int attributes);
int FindNext(kd32_ffblk* record);
int GetCurDir(int drive, char* directory);

}  // namespace kd32
