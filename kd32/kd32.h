/* kd32: plain C entry points for client programs (files, registry, serial ports, events, disk
 * space, user session), the task monitor that keeps the operator's windows in front, and the
 * DDE share call. Every export returns a 32-bit integer or a handle; failures are reported as
 * the Win32-shaped call would, with the error code from p32GetLastError.
 *
 * Byte records (DCB, COMMTIMEOUTS, COMSTAT, COMMPROP, COMMCONFIG, the task-monitor entry and
 * window information) are passed as byte buffers of the sizes below, little-endian, in the
 * layouts described in kd32/README.md. */
#ifndef KD32_H
#define KD32_H

#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#ifdef __cplusplus
extern "C" {
#endif

#define KD32_VERSION 7291

typedef void* KD32_HANDLE;
typedef void* KD32_HKEY;

/* CreateFile's failure value; null is not a handle either. */
#define KD32_INVALID_HANDLE_VALUE ((KD32_HANDLE)(intptr_t)-1)
/* The only predefined registry root of the settings store. */
#define KD32_HKEY_LOCAL_MACHINE ((KD32_HKEY)(intptr_t)(int32_t)0x80000002)

/* Sizes of the byte records. */
#define KD32_DCB_SIZE 28
#define KD32_COMMTIMEOUTS_SIZE 20
#define KD32_COMSTAT_SIZE 12
#define KD32_COMMPROP_SIZE 64
#define KD32_COMMCONFIG_SIZE 52
#define KD32_TM_ENTRY_SIZE 514
#define KD32_TM_INFO_SIZE 1024

/* The find record of p32findfirst / p32findnext. ff_reserved holds the search; leave it alone
 * between the calls. */
#define KD32_FA_RDONLY 0x01
#define KD32_FA_HIDDEN 0x02
#define KD32_FA_SYSTEM 0x04
#define KD32_FA_LABEL 0x08
#define KD32_FA_DIREC 0x10
#define KD32_FA_ARCH 0x20
struct kd32_ffblk {
  char ff_reserved[1032];
  int32_t ff_attrib;
  int64_t ff_fsize;
  int64_t ff_mtime; /* seconds since 1970 */
  char ff_name[256];
};

/* Share flags of p32_fsopen and p32MakeFile. */
#define KD32_SH_DENYRW 0x10
#define KD32_SH_DENYWR 0x20
#define KD32_SH_DENYRD 0x30
#define KD32_SH_DENYNO 0x40

int32_t p32GetKd32DllVersion(void);

/* ---- files and directories ---- */
int32_t p32GetShortPathName(char* path);
int32_t p32GetLongPathName(char* path);
int32_t p32MakeFile(const char* name, const char* mode, int32_t shareFlag);
KD32_HANDLE p32CreateFile(const char* name, uint32_t access, uint32_t shareMode, void* security,
                          uint32_t creation, uint32_t flags, KD32_HANDLE templateFile);
int32_t p32CloseHandle(KD32_HANDLE h);
int32_t p32ReadFile(KD32_HANDLE h, void* buffer, uint32_t toRead, uint32_t* read, void* overlapped);
int32_t p32WriteFile(KD32_HANDLE h, const void* buffer, uint32_t toWrite, uint32_t* written,
                     void* overlapped);
FILE* p32fopen(const char* name, const char* mode);
FILE* p32_fsopen(const char* name, const char* mode, int32_t shareFlag);
int32_t p32fclose(FILE* stream);
int32_t p32stat(const char* path, struct stat* record);
int32_t p32rename(const char* from, const char* to);
int32_t p32access(const char* path, int32_t mode);
int32_t p32unlink(const char* path);
int32_t p32chdir(const char* path);
char* p32getcwd(char* buffer, int32_t size);
int32_t p32mkdir(const char* path);
int32_t p32rmdir(const char* path);
int32_t p32findfirst(const char* pattern, struct kd32_ffblk* record, int32_t attributes);
int32_t p32findnext(struct kd32_ffblk* record);
/* One drive, C: (drive 3, or 0 for the current one); directory needs 260 bytes. */
int32_t p32getcurdir(int32_t drive, char* directory);
int32_t p32getdisk(void);
int32_t p32setdisk(int32_t drive);
int32_t p32GetDiskFreeSpace(const char* directory, uint32_t* sectorsPerCluster,
                            uint32_t* bytesPerSector, uint32_t* freeClusters,
                            uint32_t* totalClusters);

/* ---- user session ---- */
int32_t p32GetUserName(char* buffer, uint32_t* size);
int32_t p32LogOff(int32_t ignored);

/* ---- registry (the settings store) ---- */
int32_t p32RegCloseKey(KD32_HKEY key);
int32_t p32RegCreateKey(KD32_HKEY key, const char* subKey, KD32_HKEY* result);
int32_t p32RegCreateKeyEx(KD32_HKEY key, const char* subKey, char* keyClass, uint32_t options,
                          uint32_t access, void* security, KD32_HKEY* result,
                          uint32_t* disposition);
int32_t p32RegDeleteKey(KD32_HKEY key, const char* subKey);
int32_t p32RegDeleteValue(KD32_HKEY key, const char* valueName);
int32_t p32RegOpenKey(KD32_HKEY key, const char* subKey, KD32_HKEY* result);
int32_t p32RegOpenKeyEx(KD32_HKEY key, const char* subKey, uint32_t options, uint32_t access,
                        KD32_HKEY* result);
int32_t p32RegQueryValue(KD32_HKEY key, const char* subKey, char* data, int32_t* size);
int32_t p32RegQueryValueEx(KD32_HKEY key, const char* valueName, uint32_t* type, uint8_t* data,
                           uint32_t* size);
int32_t p32RegSetValue(KD32_HKEY key, const char* subKey, uint32_t type, const char* data,
                       uint32_t size);
int32_t p32RegSetValueEx(KD32_HKEY key, const char* valueName, uint32_t type, const uint8_t* data,
                         uint32_t size);

/* ---- serial ports (handles of p32CreateFile on "COMn" or a terminal device) ---- */
int32_t p32BuildCommDCB(const char* definition, uint8_t* dcb);
int32_t p32ClearCommBreak(KD32_HANDLE h);
int32_t p32ClearCommError(KD32_HANDLE h, uint32_t* errors, uint8_t* comstat);
int32_t p32SetupComm(KD32_HANDLE h, uint32_t inQueue, uint32_t outQueue);
int32_t p32EscapeCommFunction(KD32_HANDLE h, uint32_t function);
int32_t p32GetCommConfig(KD32_HANDLE h, uint8_t* config, uint32_t* size);
int32_t p32GetCommMask(KD32_HANDLE h, uint32_t* mask);
int32_t p32GetCommProperties(KD32_HANDLE h, uint8_t* properties);
int32_t p32GetCommModemStatus(KD32_HANDLE h, uint32_t* status);
int32_t p32GetCommState(KD32_HANDLE h, uint8_t* dcb);
int32_t p32GetCommTimeouts(KD32_HANDLE h, uint8_t* timeouts);
int32_t p32PurgeComm(KD32_HANDLE h, uint32_t flags);
int32_t p32SetCommBreak(KD32_HANDLE h);
int32_t p32SetCommConfig(KD32_HANDLE h, const uint8_t* config, uint32_t size);
int32_t p32SetCommMask(KD32_HANDLE h, uint32_t mask);
int32_t p32SetCommState(KD32_HANDLE h, const uint8_t* dcb);
int32_t p32SetCommTimeouts(KD32_HANDLE h, const uint8_t* timeouts);
int32_t p32TransmitCommChar(KD32_HANDLE h, char c);
int32_t p32WaitCommEvent(KD32_HANDLE h, uint32_t* mask, void* overlapped);

/* ---- events and waits (the kernel objects of the servers) ---- */
KD32_HANDLE p32CreateEvent(void* security, int32_t manualReset, int32_t initialState,
                           const char* name);
uint32_t p32GetLastError(void);
uint32_t p32WaitForSingleObject(KD32_HANDLE h, uint32_t milliseconds);
int32_t p32ResetEvent(KD32_HANDLE h);

/* ---- task monitor ---- */
int32_t p32TMInit(void);
int32_t p32TMEnable(int32_t enable);
int32_t p32TMAddToList(const uint8_t* entry);
int32_t p32TMGetIdx(const char* className);
int32_t p32TMWork(int16_t level);
int32_t p32TMGetForegroundWindowInfo(uint8_t* info);

/* ---- network DDE ---- */
int32_t p32CreateDdeShare(const char* shareName, const char* topicList);

#ifdef __cplusplus
}
#endif

#endif
