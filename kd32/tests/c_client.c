/* A client program in C that loads kd32 at run time and reaches it only through the exported
 * names: every name the header declares must resolve, and a few calls must work.
 *   kd32_c_client LIBRARY HEADER */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "kd32/kd32.h"

/* Counts failed checks and names that are not exported; main exits 1 when any are counted. */
static int failures = 0;

/* A failed check is logged and counted, and the program goes on to the next check. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                    \
    }                                                                \
  } while (0)

/* Every "p32...(" of the header must be a symbol of the library. */
static int ResolveAllDeclared(void* lib, const char* header) {
  /* Returns the number of declared names, or -1 when the header cannot be opened. */
  FILE* f = fopen(header, "r");
  if (!f) {
    perror(header);
    return -1;
  }
  char line[512];
  int found = 0;
  while (fgets(line, sizeof line, f)) {
    /* Only the first "p32" on a line is looked at, and the line must have a '(' somewhere after
       it. */
    const char* p = strstr(line, "p32");
    if (!p || !strchr(p, '(')) continue;
    char name[64];
    size_t n = 0;
    /* The name runs over letters, digits and underscores, at most 63 of them, so it fits name with
       its zero. */
    while (n < sizeof name - 1 && (p[n] == '_' || (p[n] >= 'a' && p[n] <= 'z') || (p[n] >= 'A' && p[n] <= 'Z') ||
                                   (p[n] >= '0' && p[n] <= '9'))) {
      name[n] = p[n];
      ++n;
    }
    name[n] = '\0';
    /* The '(' must follow the name at once; "p32Foo (" or a name followed by some other character
       is skipped. */
    if (p[n] != '(') continue;
    if (!dlsym(lib, name)) {
      fprintf(stderr, "not exported: %s\n", name);
      ++failures;
    }
    /* Names are counted whether or not they resolve, so the count check and the "not exported"
       messages report separately. */
    ++found;
  }
  fclose(f);
  return found;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s LIBRARY HEADER\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW resolves all of the library's own undefined symbols at load, so a missing dependency
     fails here rather than at a later call. */
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  /* 68 is the number of p32 declarations the header is expected to contain. */
  CHECK(ResolveAllDeclared(lib, argv[2]) == 68);

  int32_t (*version)(void) = (int32_t (*)(void))dlsym(lib, "p32GetKd32DllVersion");
  KD32_HANDLE (*createFile)(const char*, uint32_t, uint32_t, void*, uint32_t, uint32_t, KD32_HANDLE) =
      (KD32_HANDLE (*)(const char*, uint32_t, uint32_t, void*, uint32_t, uint32_t, KD32_HANDLE))dlsym(lib, "p32CreateFile");
  int32_t (*writeFile)(KD32_HANDLE, const void*, uint32_t, uint32_t*, void*) =
      (int32_t (*)(KD32_HANDLE, const void*, uint32_t, uint32_t*, void*))dlsym(lib, "p32WriteFile");
  int32_t (*readFile)(KD32_HANDLE, void*, uint32_t, uint32_t*, void*) =
      (int32_t (*)(KD32_HANDLE, void*, uint32_t, uint32_t*, void*))dlsym(lib, "p32ReadFile");
  int32_t (*closeHandle)(KD32_HANDLE) = (int32_t (*)(KD32_HANDLE))dlsym(lib, "p32CloseHandle");
  uint32_t (*lastError)(void) = (uint32_t (*)(void))dlsym(lib, "p32GetLastError");
  int32_t (*diskFree)(const char*, uint32_t*, uint32_t*, uint32_t*, uint32_t*) =
      (int32_t (*)(const char*, uint32_t*, uint32_t*, uint32_t*, uint32_t*))dlsym(lib, "p32GetDiskFreeSpace");
  int32_t (*tmInit)(void) = (int32_t (*)(void))dlsym(lib, "p32TMInit");
  int32_t (*tmAdd)(const uint8_t*) = (int32_t (*)(const uint8_t*))dlsym(lib, "p32TMAddToList");
  int32_t (*tmIdx)(const char*) = (int32_t (*)(const char*))dlsym(lib, "p32TMGetIdx");
  int32_t (*ddeShare)(const char*, const char*) = (int32_t (*)(const char*, const char*))dlsym(lib, "p32CreateDdeShare");
  int32_t (*buildDcb)(const char*, uint8_t*) = (int32_t (*)(const char*, uint8_t*))dlsym(lib, "p32BuildCommDCB");
  CHECK(version && createFile && writeFile && readFile && closeHandle && lastError && diskFree && tmInit &&
        tmAdd && tmIdx && ddeShare && buildDcb);
  /* Stops before any call through a null function pointer. */
  if (failures) return 1;

  CHECK(version() == 7291);

  char path[] = "/tmp/kd32-c-client-XXXXXX";
  int fd = mkstemp(path);
  CHECK(fd >= 0);
  close(fd);
  /* 0xC0000000 asks for read and write. CREATE_ALWAYS over the file mkstemp made succeeds and sets
     last error 183. */
  KD32_HANDLE h = createFile(path, 0xC0000000u, 0, NULL, 2 /* CREATE_ALWAYS */, 0, NULL);
  CHECK(h != KD32_INVALID_HANDLE_VALUE);
  CHECK(lastError() == 183); /* it existed */
  uint32_t n = 0;
  CHECK(writeFile(h, "abc", 3, &n, NULL) == 1 && n == 3);
  CHECK(closeHandle(h) == 1);
  /* Opened for reading only, with share mode 1, which lets others read. */
  h = createFile(path, 0x80000000u, 1, NULL, 3 /* OPEN_EXISTING */, 0, NULL);
  char buf[8] = {0};
  CHECK(readFile(h, buf, sizeof buf, &n, NULL) == 1 && n == 3 && memcmp(buf, "abc", 3) == 0);
  CHECK(closeHandle(h) == 1);
  /* A second close of the same handle fails with 6. */
  CHECK(closeHandle(h) == 0 && lastError() == 6);
  unlink(path);

  uint32_t spc = 0, bps = 0, freeC = 0, total = 0;
  CHECK(diskFree("/tmp", &spc, &bps, &freeC, &total) == 1);
  /* Clusters are 1024 sectors of 1024 bytes, that is one megabyte each. */
  CHECK(spc == 1024 && bps == 1024 && freeC <= total && total > 0);

  /* The class name goes at byte 256; byte 512 is the low byte of the level, giving level 1. */
  uint8_t entry[KD32_TM_ENTRY_SIZE] = {0};
  strcpy((char*)entry + 256, "KdOpMain");
  entry[512] = 1;
  CHECK(tmInit() == 0);
  CHECK(tmAdd(entry) == 1);
  CHECK(tmIdx("KdOpMain") == 0);
  /* Class lookup is case-sensitive. */
  CHECK(tmIdx("kdopmain") == -1);

  uint8_t dcb[KD32_DCB_SIZE] = {0};
  /* Bytes 4 and 5 hold the baud rate 9600 = 0x2580, low byte first. */
  CHECK(buildDcb("9600,n,8,1", dcb) == 1 && dcb[4] == 0x80 && dcb[5] == 0x25);
  CHECK(ddeShare("KDSHARE$", "App|Topic") == 0);

  /* The library is closed before the result is reported. */
  dlclose(lib);
  if (failures) {
    fprintf(stderr, "%d failed\n", failures);
    return 1;
  }
  printf("kd32 C client: all checks passed\n");
  return 0;
}
