// Events, semaphores, mutexes and file mappings that are global to the machine and found by
// name, built on POSIX shared memory. Each event, semaphore and mutex is a small shared segment
// holding a futex word (or a robust process-shared pthread mutex); waits block in the kernel on
// those words, several at once with futex_waitv. Holders keep a shared flock on the segment so
// that a segment nobody holds any more (all holders died) can be recognised and reclaimed.
// The byte layouts are documented in docs/linux-objects.md; keep both in step.

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "platform/kernel_object_internal.h"
#include "platform/object_names.h"

namespace {

// ---- segment layouts ---------------------------------------------------------------------------
constexpr uint32_t kEventMagic = 0x31545645u;      // "EVT1"
constexpr uint32_t kSemaphoreMagic = 0x314D4553u;  // "SEM1"
constexpr uint32_t kMutexMagic = 0x3158544Du;      // "MTX1"
constexpr size_t kEventSegSize = 16;               // magic, flags, state word, reserved
constexpr size_t kSemaphoreSegSize = 16;           // magic, maximum, count word, reserved
constexpr size_t kMutexSegSize = 64;               // magic, reserved, pthread_mutex_t at 8
constexpr size_t kMutexOffset = 8;
static_assert(sizeof(pthread_mutex_t) + kMutexOffset <= kMutexSegSize);

// Event state word: bit 0 signalled, bit 1 pulse ticket (auto-reset), bits 2..31 generation.
constexpr uint32_t kSignalled = 1u;
constexpr uint32_t kTicket = 2u;
constexpr uint32_t kGenStep = 4u;
constexpr uint32_t kManualReset = 1u;  // event flags
// Event flag: its waiters count themselves in word 3 while they sleep, so a setter may skip the
// wake-up system call when nobody sleeps; and its creator clears the magic before it removes the
// name, so a holder of a duplicate sees it closed without a system call. Set on every event made
// here; events made by other programs without it are always woken and checked by their name.
constexpr uint32_t kAnnounced = 2u;
constexpr size_t kWaitersWord = 12;

uint32_t* Word(KernelObject* o, size_t offset) {
  return reinterpret_cast<uint32_t*>(static_cast<char*>(o->seg) + offset);
}
std::atomic_ref<uint32_t> AtomicWord(KernelObject* o, size_t offset) {
  return std::atomic_ref<uint32_t>(*Word(o, offset));
}
pthread_mutex_t* MutexOf(KernelObject* o) {
  return reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(o->seg) + kMutexOffset);
}

const char* KindTag(ObjectKind k) {
  switch (k) {
    case ObjectKind::Event: return "evt";
    case ObjectKind::Semaphore: return "sem";
    case ObjectKind::Mutex: return "mtx";
    default: return "map";
  }
}
size_t SegSize(ObjectKind k) {
  switch (k) {
    case ObjectKind::Event: return kEventSegSize;
    case ObjectKind::Semaphore: return kSemaphoreSegSize;
    default: return kMutexSegSize;
  }
}
uint32_t MagicOf(ObjectKind k) {
  switch (k) {
    case ObjectKind::Event: return kEventMagic;
    case ObjectKind::Semaphore: return kSemaphoreMagic;
    default: return kMutexMagic;
  }
}

// How a new segment is initialised.
struct InitParams {
  bool manualReset = false;
  bool initialState = false;
  uint32_t count = 0;
  uint32_t maximum = 0;
};

bool InitSegment(ObjectKind kind, void* seg, const InitParams& p) {
  std::memset(seg, 0, SegSize(kind));
  auto* w = static_cast<uint32_t*>(seg);
  w[0] = MagicOf(kind);
  if (kind == ObjectKind::Event) {
    w[1] = (p.manualReset ? kManualReset : 0) | kAnnounced;
    w[2] = p.initialState ? kSignalled : 0;
  } else if (kind == ObjectKind::Semaphore) {
    w[1] = p.maximum;
    w[2] = p.count;
  } else {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    int rc = pthread_mutex_init(reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(seg) + kMutexOffset), &a);
    pthread_mutexattr_destroy(&a);
    if (rc != 0) return false;
  }
  std::atomic_thread_fence(std::memory_order_release);
  return true;
}

// ---- the namespace lock: serialises creation, opening, closing and reclaiming of names ------
class NamespaceLock {
 public:
  NamespaceLock() {
    std::string name = "/" + ObjectPrefix() + ".lock";
    fd_ = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, kObjectMode);
    if (fd_ >= 0) ShareObjectFile(fd_);
    // Opened without O_CREAT when it exists: with fs.protected_regular the kernel refuses
    // O_CREAT on another user's file in /dev/shm, even to root.
    else if (errno == EEXIST) fd_ = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~NamespaceLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  NamespaceLock(const NamespaceLock&) = delete;
  NamespaceLock& operator=(const NamespaceLock&) = delete;

 private:
  int fd_ = -1;
};

// True if no open file description holds a lock on the segment, i.e. every holder has gone.
// Leaves the caller holding nothing.
bool NobodyHolds(int fd) {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  flock(fd, LOCK_UN);
  return true;
}

// Views of file mappings, so that UnmapViewOfFile knows their length.
std::mutex gViewsLock;
std::unordered_map<const void*, size_t>& Views() {
  static std::unordered_map<const void*, size_t> views;
  return views;
}

KernelObject* NewObject(ObjectKind kind) {
  auto* o = new KernelObject;
  o->kind = kind;
  o->value = NextHandleValue();
  return o;
}

// Maps an event/semaphore/mutex segment of fd; checks its size and magic.
bool MapSegment(KernelObject* o, int fd) {
  struct stat st {};
  size_t size = SegSize(o->kind);
  if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    SetErrnoError(errno);
    return false;
  }
  o->fd = fd;
  o->seg = p;
  o->segSize = size;
  if (std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(p)).load(std::memory_order_acquire) != MagicOf(o->kind)) {
    SetLastError(ERROR_INVALID_HANDLE);  // a name in use by another kind of object
    return false;
  }
  return true;
}

// Creates a fresh segment at an exclusive name (fd open, sized, initialised, shared-locked).
bool CreateSegment(KernelObject* o, int fd, const InitParams& p) {
  ShareObjectFile(fd);
  if (ftruncate(fd, static_cast<off_t>(SegSize(o->kind))) != 0) {
    SetErrnoError(errno);
    close(fd);
    return false;
  }
  void* seg = mmap(nullptr, SegSize(o->kind), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (seg == MAP_FAILED) {
    SetErrnoError(errno);
    close(fd);
    return false;
  }
  o->fd = fd;
  o->seg = seg;
  o->segSize = SegSize(o->kind);
  if (!InitSegment(o->kind, seg, p)) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  flock(fd, LOCK_SH);
  return true;
}

// Create-or-open of a named event, semaphore or mutex; *existed tells which.
KernelObject* CreateNamed(ObjectKind kind, const char* name, const InitParams& p, bool* existed) {
  *existed = false;
  std::string shm = ShmObjectName(KindTag(kind), name);
  if (shm.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  KernelObject* o = NewObject(kind);
  o->shmName = shm;
  o->named = true;
  NamespaceLock lock;
  int fd = shm_open(shm.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode);
  bool ok;
  if (fd >= 0) {
    ok = CreateSegment(o, fd, p);
  } else if (errno == EEXIST && (fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0)) >= 0) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      ok = CreateSegment(o, fd, p);  // left by processes that all died: start it afresh
    } else {
      ok = MapSegment(o, fd);
      if (ok) flock(fd, LOCK_SH);
      else if (o->fd < 0) close(fd);
      *existed = true;
    }
  } else {
    SetErrnoError(errno);
    ok = false;
  }
  if (!ok) {
    DestroyObject(o);
    return nullptr;
  }
  return o;
}

// A name taken already is either left by an earlier process that had our pid (nobody holds it:
// reclaimed) or held by another copy of this code in our own process, e.g. inside the client
// library, which numbers its handles on its own (held: the next number is tried).
KernelObject* CreateUnnamed(ObjectKind kind, const InitParams& p) {
  KernelObject* o = NewObject(kind);
  o->unlinkOnClose = true;
  NamespaceLock lock;  // a name is created and locked before another copy may look at it
  for (int attempt = 0; attempt < 64; ++attempt) {
    o->shmName = ShmHandleName(static_cast<unsigned>(getpid()), o->value);
    int fd = shm_open(o->shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode);
    if (fd >= 0) {
      if (CreateSegment(o, fd, p)) return o;
      break;
    }
    if (errno != EEXIST) {
      SetErrnoError(errno);
      break;
    }
    int old = shm_open(o->shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
    const bool held = old >= 0 && !NobodyHolds(old);
    if (old >= 0) close(old);
    if (held) o->value = NextHandleValue();
    else shm_unlink(o->shmName.c_str());
  }
  DestroyObject(o);
  return nullptr;
}

// Under the namespace lock: opens an existing name, or fails with ERROR_FILE_NOT_FOUND. A name
// that no process holds any more (its holders, or a list's creator, died) would have vanished on
// Windows: it is removed and reported as not found.
int OpenLiveName(const std::string& shm) {
  int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(errno == ENOENT ? ERROR_FILE_NOT_FOUND : ErrnoToWin32(errno));
    return -1;
  }
  if (NobodyHolds(fd)) {
    shm_unlink(shm.c_str());
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return -1;
  }
  return fd;
}

KernelObject* OpenNamed(ObjectKind kind, const char* name) {
  std::string shm = ShmObjectName(KindTag(kind), name ? name : "");
  if (!name || shm.empty()) {
    SetLastError(name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  NamespaceLock lock;
  int fd = OpenLiveName(shm);
  if (fd < 0) return nullptr;
  KernelObject* o = NewObject(kind);
  o->shmName = shm;
  o->named = true;
  if (!MapSegment(o, fd)) {
    if (o->fd < 0) close(fd);
    DestroyObject(o);
    return nullptr;
  }
  flock(fd, LOCK_SH);
  return o;
}

KernelObject* Create(ObjectKind kind, const char* name, const InitParams& p) {
  if (name && *name) {
    bool existed = false;
    KernelObject* o = CreateNamed(kind, name, p, &existed);
    if (o) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return o;
  }
  KernelObject* o = CreateUnnamed(kind, p);
  if (o) SetLastError(ERROR_SUCCESS);
  return o;
}

// ---- futex waits -------------------------------------------------------------------------------
timespec AbsDeadline(DWORD ms) {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

uint64_t MonotonicNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000u + uint64_t(ts.tv_nsec);
}

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a spinning wait polls before it sleeps, unless $DNC_WAIT_SPIN_US says otherwise.
constexpr int kDefaultWaitSpinUs = 20;

void FutexWakeAll(uint32_t* addr) {
  syscall(SYS_futex, addr, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Blocks until one of the words differs from its expected value, a wake-up, or the deadline.
// Returns false on time-out.
bool FutexWaitAny(uint32_t* const* addrs, const uint32_t* expected, DWORD n, const timespec* deadline) {
  static std::atomic<bool> noWaitv{false};
  if (n == 1 || noWaitv.load(std::memory_order_relaxed)) {
    // One word: a plain bitset wait takes an absolute monotonic deadline.
    timespec slice;
    const timespec* until = deadline;
    if (n > 1) {  // kernel without futex_waitv: short slices on the first word
      slice = AbsDeadline(1);
      if (!deadline || slice.tv_sec < deadline->tv_sec ||
          (slice.tv_sec == deadline->tv_sec && slice.tv_nsec < deadline->tv_nsec)) {
        until = &slice;
      }
    }
    long rc = syscall(SYS_futex, addrs[0], FUTEX_WAIT_BITSET, expected[0], until, nullptr,
                      FUTEX_BITSET_MATCH_ANY);
    if (rc != 0 && errno == ETIMEDOUT) return until != deadline;
    return true;
  }
  futex_waitv w[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < n; ++i) {
    w[i].val = expected[i];
    w[i].uaddr = reinterpret_cast<uintptr_t>(addrs[i]);
    w[i].flags = FUTEX_32;
    w[i].__reserved = 0;
  }
  long rc = syscall(SYS_futex_waitv, w, n, 0, deadline, CLOCK_MONOTONIC);
  if (rc < 0 && errno == ENOSYS) {
    noWaitv = true;
    return true;
  }
  return !(rc < 0 && errno == ETIMEDOUT);
}

constexpr size_t kStateWord = 8;  // offset of the futex word in event and semaphore segments

// One attempt to take a signalled event or a semaphore unit. startWord: the event word when the
// wait began, which decides whether a pulse that came since then is ours.
bool TryTake(KernelObject* o, uint32_t startWord, uint32_t* observed) {
  auto w = AtomicWord(o, kStateWord);
  uint32_t cur = w.load(std::memory_order_acquire);
  for (;;) {
    *observed = cur;
    if (o->kind == ObjectKind::Semaphore) {
      if (cur == 0) return false;
      if (w.compare_exchange_weak(cur, cur - 1, std::memory_order_acq_rel)) return true;
      continue;
    }
    bool manual = (*Word(o, 4) & kManualReset) != 0;
    bool pulsedSinceStart = (cur >> 2) != (startWord >> 2);
    if (manual) return (cur & kSignalled) || pulsedSinceStart;
    uint32_t next;
    if (cur & kSignalled) next = cur & ~kSignalled;
    else if ((cur & kTicket) && pulsedSinceStart) next = cur & ~kTicket;
    else return false;
    if (w.compare_exchange_weak(cur, next, std::memory_order_acq_rel)) return true;
  }
}

bool Announced(KernelObject* o) {
  return o->kind == ObjectKind::Event &&
         (std::atomic_ref<uint32_t>(*Word(o, 4)).load(std::memory_order_relaxed) & kAnnounced) != 0;
}

// After the state word changed: the wake-up, unless the event says nobody sleeps on it. The
// fence pairs with the one a waiter puts between counting itself and reading the state.
void WakeEventWaiters(KernelObject* o) {
  if (Announced(o)) {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (AtomicWord(o, kWaitersWord).load(std::memory_order_relaxed) == 0) return;
  }
  FutexWakeAll(Word(o, kStateWord));
}

// A waiter about to sleep counts itself on every announced event it waits for.
void CountWaiters(KernelObject* const* objs, DWORD count, int delta) {
  for (DWORD i = 0; i < count; ++i) {
    if (Announced(objs[i])) AtomicWord(objs[i], kWaitersWord).fetch_add(static_cast<uint32_t>(delta), std::memory_order_relaxed);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

DWORD WaitMutex(KernelObject* o, DWORD ms) {
  pthread_mutex_t* m = MutexOf(o);
  int rc;
  if (ms == INFINITE) {
    rc = pthread_mutex_lock(m);
  } else {
    // Mostly free: only a busy mutex needs the clock for its deadline.
    rc = pthread_mutex_trylock(m);
    if (rc == EBUSY) {
      if (ms == 0) {
        rc = ETIMEDOUT;
      } else {
        timespec deadline = AbsDeadline(ms);
        rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
      }
    }
  }
  if (rc == 0) return WAIT_OBJECT_0;
  if (rc == ETIMEDOUT) return WAIT_TIMEOUT;
  if (rc == EOWNERDEAD) {  // the owner died holding it: ours now, as an abandoned mutex
    pthread_mutex_consistent(m);
    return WAIT_ABANDONED_0;
  }
  SetErrnoError(rc);
  return WAIT_FAILED;
}

}  // namespace


BOOL ObjectStillNamed(HANDLE h) {
  KernelObject* o = CheckAnyHandle(h);
  if (!o || o->kind == ObjectKind::Process || o->kind == ObjectKind::CurrentProcess || o->fd < 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // An event made here says so itself: its creator clears the magic before removing the name.
  if (Announced(o)) return AtomicWord(o, 0).load(std::memory_order_acquire) == kEventMagic;
  // The fstat system call itself: the C library's fstat goes through fstatat with an empty path,
  // which costs a path lookup on every answer of a server.
  struct stat st {};
  return syscall(SYS_fstat, o->fd, &st) == 0 && st.st_nlink > 0;
}

// ---- events ------------------------------------------------------------------------------------
HANDLE CreateEventA(void*, BOOL manualReset, BOOL initialState, const char* name) {
  InitParams p;
  p.manualReset = manualReset;
  p.initialState = initialState;
  return Create(ObjectKind::Event, name, p);
}

HANDLE OpenEventA(DWORD, BOOL, const char* name) { return OpenNamed(ObjectKind::Event, name); }

BOOL SetEvent(HANDLE h) {
  KernelObject* o = CheckHandle(h, ObjectKind::Event);
  if (!o) return false;
  auto w = AtomicWord(o, kStateWord);
  uint32_t cur = w.load(std::memory_order_relaxed);
  // A new generation releases every waiter of a manual-reset event; clearing the ticket keeps a
  // stale pulse from being taken by somebody who started waiting after it.
  while (!w.compare_exchange_weak(cur, ((cur & ~3u) + kGenStep) | kSignalled, std::memory_order_acq_rel)) {
  }
  WakeEventWaiters(o);
  return true;
}

BOOL ResetEvent(HANDLE h) {
  KernelObject* o = CheckHandle(h, ObjectKind::Event);
  if (!o) return false;
  AtomicWord(o, kStateWord).fetch_and(~kSignalled, std::memory_order_acq_rel);
  return true;
}

BOOL PulseEvent(HANDLE h) {
  KernelObject* o = CheckHandle(h, ObjectKind::Event);
  if (!o) return false;
  bool manual = (*Word(o, 4) & kManualReset) != 0;
  auto w = AtomicWord(o, kStateWord);
  uint32_t cur = w.load(std::memory_order_relaxed);
  // Only those waiting now see the new generation; an auto-reset event hands one ticket to them.
  while (!w.compare_exchange_weak(cur, ((cur & ~3u) + kGenStep) | (manual ? 0u : kTicket),
                                  std::memory_order_acq_rel)) {
  }
  WakeEventWaiters(o);
  return true;
}

// ---- semaphores --------------------------------------------------------------------------------
HANDLE CreateSemaphoreA(void*, LONG initialCount, LONG maximumCount, const char* name) {
  if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  InitParams p;
  p.count = static_cast<uint32_t>(initialCount);
  p.maximum = static_cast<uint32_t>(maximumCount);
  return Create(ObjectKind::Semaphore, name, p);
}

HANDLE OpenSemaphoreA(DWORD, BOOL, const char* name) { return OpenNamed(ObjectKind::Semaphore, name); }

BOOL ReleaseSemaphore(HANDLE h, LONG releaseCount, LONG* previousCount) {
  KernelObject* o = CheckHandle(h, ObjectKind::Semaphore);
  if (!o) return false;
  if (releaseCount <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uint32_t maximum = *Word(o, 4);
  auto w = AtomicWord(o, kStateWord);
  uint32_t cur = w.load(std::memory_order_relaxed);
  do {
    if (static_cast<uint64_t>(cur) + static_cast<uint32_t>(releaseCount) > maximum) {
      SetLastError(ERROR_TOO_MANY_POSTS);
      return false;
    }
  } while (!w.compare_exchange_weak(cur, cur + static_cast<uint32_t>(releaseCount), std::memory_order_acq_rel));
  if (previousCount) *previousCount = static_cast<LONG>(cur);
  // Waiters sleep only while the count reads 0, and the release that raised it from 0 woke
  // them all: a release onto a count above 0 has nobody to wake and saves the system call.
  if (cur == 0) FutexWakeAll(Word(o, kStateWord));
  return true;
}

BOOL QuerySemaphoreCount(HANDLE h, LONG* count) {
  KernelObject* o = CheckHandle(h, ObjectKind::Semaphore);
  if (!o || !count) {
    if (o) SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *count = static_cast<LONG>(AtomicWord(o, kStateWord).load(std::memory_order_acquire));
  return true;
}

DWORD WaitForSemaphoreUnit(HANDLE h, DWORD ms) {
  KernelObject* o = CheckHandle(h, ObjectKind::Semaphore);
  if (!o) return WAIT_FAILED;
  timespec deadline = AbsDeadline(ms == INFINITE ? 0 : ms);
  uint32_t* word = Word(o, kStateWord);
  for (;;) {
    const uint32_t cur = AtomicWord(o, kStateWord).load(std::memory_order_acquire);
    if (cur != 0) return WAIT_OBJECT_0;
    if (ms == 0) return WAIT_TIMEOUT;
    // ReleaseSemaphore wakes every waiter of the word.
    if (!FutexWaitAny(&word, &cur, 1, ms == INFINITE ? nullptr : &deadline)) {
      return AtomicWord(o, kStateWord).load(std::memory_order_acquire) != 0 ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
    }
  }
}

// ---- mutexes -----------------------------------------------------------------------------------
HANDLE CreateMutexA(void*, BOOL initialOwner, const char* name) {
  InitParams p;
  HANDLE h = Create(ObjectKind::Mutex, name, p);
  if (h && initialOwner && GetLastError() != ERROR_ALREADY_EXISTS) {
    DWORD r = WaitMutex(h, INFINITE);
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED_0) {
      CloseKernelObject(h);
      return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
  }
  return h;
}

HANDLE OpenMutexA(DWORD, BOOL, const char* name) { return OpenNamed(ObjectKind::Mutex, name); }

BOOL ReleaseMutex(HANDLE h) {
  KernelObject* o = CheckHandle(h, ObjectKind::Mutex);
  if (!o) return false;
  int rc = pthread_mutex_unlock(MutexOf(o));
  if (rc != 0) {
    SetLastError(rc == EPERM ? ERROR_NOT_OWNER : ErrnoToWin32(rc));
    return false;
  }
  return true;
}

// ---- file mappings -----------------------------------------------------------------------------
HANDLE CreateFileMappingA(HANDLE file, void*, DWORD protect, DWORD sizeHigh, DWORD sizeLow, const char* name) {
  if (file != INVALID_HANDLE_VALUE || protect != PAGE_READWRITE || sizeHigh != 0 || sizeLow == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  KernelObject* o = NewObject(ObjectKind::Mapping);
  o->shmName = (name && *name) ? ShmObjectName("map", name) : ShmHandleName(static_cast<unsigned>(getpid()), o->value);
  if (o->shmName.empty()) {
    DestroyObject(o);
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  NamespaceLock lock;
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = shm_open(o->shmName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, kObjectMode);
    if (fd >= 0) {
      ShareObjectFile(fd);
      if (ftruncate(fd, sizeLow) != 0) {
        SetErrnoError(errno);
        close(fd);
        shm_unlink(o->shmName.c_str());
        break;
      }
      flock(fd, LOCK_SH);  // marks the creator as alive
      o->fd = fd;
      o->mapSize = sizeLow;
      o->unlinkOnClose = true;
      SetLastError(ERROR_SUCCESS);
      return o;
    }
    if (errno != EEXIST) {
      SetErrnoError(errno);
      break;
    }
    fd = shm_open(o->shmName.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) continue;  // removed meanwhile
    if (NobodyHolds(fd)) {  // its creator died: reclaim the name
      close(fd);
      shm_unlink(o->shmName.c_str());
      continue;
    }
    struct stat st {};
    fstat(fd, &st);
    o->fd = fd;
    o->mapSize = static_cast<size_t>(st.st_size);
    SetLastError(ERROR_ALREADY_EXISTS);  // a live creator has it; the caller gets that one
    return o;
  }
  DestroyObject(o);
  return nullptr;
}

HANDLE OpenFileMappingA(DWORD, BOOL, const char* name) {
  std::string shm = name ? ShmObjectName("map", name) : std::string();
  if (shm.empty()) {
    SetLastError(name ? ERROR_INVALID_NAME : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  NamespaceLock lock;
  int fd = OpenLiveName(shm);
  if (fd < 0) return nullptr;
  struct stat st {};
  fstat(fd, &st);
  KernelObject* o = NewObject(ObjectKind::Mapping);
  o->fd = fd;
  o->mapSize = static_cast<size_t>(st.st_size);
  return o;
}

void* MapViewOfFile(HANDLE mapping, DWORD, DWORD offsetHigh, DWORD offsetLow, size_t bytes) {
  KernelObject* o = CheckHandle(mapping, ObjectKind::Mapping);
  if (!o) return nullptr;
  if (offsetHigh != 0 || offsetLow != 0 || bytes > o->mapSize) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (bytes == 0) bytes = o->mapSize;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, o->fd, 0);
  if (p == MAP_FAILED) {
    SetErrnoError(errno);
    return nullptr;
  }
  std::lock_guard<std::mutex> g(gViewsLock);
  Views()[p] = bytes;
  return p;
}

BOOL MappingCreatorAlive(HANDLE mapping) {
  KernelObject* o = CheckHandle(mapping, ObjectKind::Mapping);
  return o && !NobodyHolds(o->fd);
}

BOOL UnmapViewOfFile(const void* view) {
  size_t bytes;
  {
    std::lock_guard<std::mutex> g(gViewsLock);
    auto it = Views().find(view);
    if (it == Views().end()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    bytes = it->second;
    Views().erase(it);
  }
  if (munmap(const_cast<void*>(view), bytes) != 0) {
    SetErrnoError(errno);
    return false;
  }
  return true;
}

// ---- closing -----------------------------------------------------------------------------------
void CloseKernelObject(KernelObject* o) {
  if (o->unlinkOnClose) {
    // An announced event's holders learn from the cleared magic that it is gone.
    if (o->kind == ObjectKind::Event && o->seg) AtomicWord(o, 0).store(0, std::memory_order_release);
    shm_unlink(o->shmName.c_str());
  } else if (o->named) {
    NamespaceLock lock;
    // The last holder removes the name, as the object would vanish with its last handle; but
    // only if the name is still this object's: a restarted server may have made a new one.
    struct stat mine {}, named {};
    if (flock(o->fd, LOCK_EX | LOCK_NB) == 0 && fstat(o->fd, &mine) == 0 &&
        stat(("/dev/shm" + o->shmName).c_str(), &named) == 0 && mine.st_ino == named.st_ino &&
        mine.st_dev == named.st_dev) {
      shm_unlink(o->shmName.c_str());
    }
  }
  DestroyObject(o);
}


// ---- waits -------------------------------------------------------------------------------------
DWORD WaitMutexObject(KernelObject* o, DWORD ms) { return WaitMutex(o, ms); }


namespace {
std::atomic<int> gSpinUs{-1};  // -1: not yet decided in this process
void ForgetSpin() { gSpinUs.store(-1, std::memory_order_relaxed); }

int DecideSpin() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) != 0 || CPU_COUNT(&cpus) < 2) return 0;
  const char* env = std::getenv("DNC_WAIT_SPIN_US");
  if (env && *env) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(env, &end, 10);
    if (end && *end == 0) return static_cast<int>(std::min<unsigned long>(v, 1000));
  }
  return kDefaultWaitSpinUs;
}
}  // namespace

DWORD WaitSpinMicroseconds() {
  int us = gSpinUs.load(std::memory_order_relaxed);
  if (us < 0) {
    static const bool registered = pthread_atfork(nullptr, nullptr, ForgetSpin) == 0;
    (void)registered;
    us = DecideSpin();
    gSpinUs.store(us, std::memory_order_relaxed);
  }
  return static_cast<DWORD>(us);
}

DWORD WaitForMultipleObjectsSpin(DWORD count, const HANDLE* handles, DWORD milliseconds, DWORD spinUs) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  KernelObject* objs[MAXIMUM_WAIT_OBJECTS];
  uint32_t start[MAXIMUM_WAIT_OBJECTS];
  uint32_t observed[MAXIMUM_WAIT_OBJECTS];
  uint32_t* addrs[MAXIMUM_WAIT_OBJECTS];
  for (DWORD i = 0; i < count; ++i) {
    objs[i] = CheckAnyHandle(handles[i]);
    if (!objs[i]) return WAIT_FAILED;
    if (objs[i]->kind != ObjectKind::Event && objs[i]->kind != ObjectKind::Semaphore) {
      SetLastError(ERROR_INVALID_PARAMETER);  // mutexes and processes: WaitForSingleObject
      return WAIT_FAILED;
    }
    addrs[i] = Word(objs[i], kStateWord);
    start[i] = AtomicWord(objs[i], kStateWord).load(std::memory_order_acquire);
  }
  for (DWORD i = 0; i < count; ++i) {
    if (TryTake(objs[i], start[i], &observed[i])) return WAIT_OBJECT_0 + i;
  }
  if (milliseconds == 0) return WAIT_TIMEOUT;
  if (spinUs > 0) {
    const uint64_t until = MonotonicNs() + uint64_t(std::min<DWORD>(spinUs, milliseconds == INFINITE ? spinUs : milliseconds * 1000u)) * 1000u;
    do {
      for (int k = 0; k < 64; ++k) CpuRelax();
      for (DWORD i = 0; i < count; ++i) {
        if (TryTake(objs[i], start[i], &observed[i])) return WAIT_OBJECT_0 + i;
      }
    } while (MonotonicNs() < until);
  }
  timespec deadline{};
  if (milliseconds != INFINITE) deadline = AbsDeadline(milliseconds);
  // Counted before the state is read again, so that a setter either sees us or we see its state.
  CountWaiters(objs, count, 1);
  DWORD result = WAIT_TIMEOUT;
  for (bool done = false; !done;) {
    for (DWORD i = 0; i < count && !done; ++i) {
      if (TryTake(objs[i], start[i], &observed[i])) {
        result = WAIT_OBJECT_0 + i;
        done = true;
      }
    }
    if (done) break;
    if (!FutexWaitAny(addrs, observed, count, milliseconds == INFINITE ? nullptr : &deadline)) {
      // One last look: a signal may have raced with the time-out.
      for (DWORD i = 0; i < count && !done; ++i) {
        if (TryTake(objs[i], start[i], &observed[i])) {
          result = WAIT_OBJECT_0 + i;
          done = true;
        }
      }
      break;
    }
  }
  CountWaiters(objs, count, -1);
  return result;
}

// ---- duplication of another process's unnamed object ------------------------------------------
// A server signals the same clients' events over and over; opening and mapping the segment each
// time would cost more than the rest of an answer. Segments stay mapped in a small cache, and a
// stat of the name checks each use: a closed event (name gone) or a new process that got the
// same pid and handle value (another inode) is never signalled through a stale entry.
struct SharedSegment {
  int fd = -1;
  void* seg = nullptr;
  size_t size = 0;
  ObjectKind kind = ObjectKind::Event;
  dev_t dev = 0;
  ino_t ino = 0;
  ~SharedSegment() {
    if (seg) munmap(seg, size);
    if (fd >= 0) close(fd);
  }
};

namespace {
constexpr size_t kDuplicateCacheMax = 256;
std::mutex gDuplicateLock;
std::unordered_map<uint64_t, std::shared_ptr<SharedSegment>>& DuplicateCache() {
  static std::unordered_map<uint64_t, std::shared_ptr<SharedSegment>> cache;
  return cache;
}

std::shared_ptr<SharedSegment> MapHandleSegment(const std::string& shm) {
  int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto s = std::make_shared<SharedSegment>();
  s->fd = fd;
  struct stat st {};
  uint32_t magic = 0;
  if (fstat(fd, &st) != 0 || pread(fd, &magic, sizeof magic, 0) != static_cast<ssize_t>(sizeof magic)) return nullptr;
  if (magic == kEventMagic) s->kind = ObjectKind::Event;
  else if (magic == kSemaphoreMagic) s->kind = ObjectKind::Semaphore;
  else if (magic == kMutexMagic) s->kind = ObjectKind::Mutex;
  else return nullptr;
  s->size = SegSize(s->kind);
  if (static_cast<size_t>(st.st_size) < s->size) return nullptr;
  void* p = mmap(nullptr, s->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return nullptr;
  s->seg = p;
  s->dev = st.st_dev;
  s->ino = st.st_ino;
  return s;
}
}  // namespace

KernelObject* OpenByHandleValue(pid_t pid, DWORD value) {
  const std::string shm = ShmHandleName(static_cast<unsigned>(pid), value);
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(pid)) << 32) | value;
  struct stat st {};
  if (stat(("/dev/shm" + shm).c_str(), &st) != 0) {
    std::lock_guard<std::mutex> g(gDuplicateLock);
    DuplicateCache().erase(key);
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::shared_ptr<SharedSegment> seg;
  {
    std::lock_guard<std::mutex> g(gDuplicateLock);
    auto it = DuplicateCache().find(key);
    if (it != DuplicateCache().end() && it->second->dev == st.st_dev && it->second->ino == st.st_ino) seg = it->second;
  }
  if (!seg) {
    seg = MapHandleSegment(shm);
    if (!seg) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    std::lock_guard<std::mutex> g(gDuplicateLock);
    if (DuplicateCache().size() >= kDuplicateCacheMax) DuplicateCache().clear();  // handles keep theirs
    DuplicateCache()[key] = seg;
  }
  KernelObject* o = NewObject(seg->kind);
  o->shared = seg;
  o->fd = seg->fd;
  o->seg = seg->seg;
  o->segSize = seg->size;
  return o;
}

// ---- reclaiming names nobody holds -------------------------------------------------------------

int ReclaimOrphanObjects() {
  std::string prefix = ObjectPrefix() + ".";
  NamespaceLock lock;
  DIR* d = opendir("/dev/shm");
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n.compare(0, prefix.size(), prefix) != 0 || n == prefix + "lock") continue;
    std::string shm = "/" + n;
    int fd = shm_open(shm.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) continue;
    if (NobodyHolds(fd)) {
      shm_unlink(shm.c_str());
      ++removed;
    }
    close(fd);
  }
  closedir(d);
  return removed;
}

bool RemoveObjectName(std::string_view kind, std::string_view name) {
  std::string shm = ShmObjectName(kind, name);
  if (shm.empty()) return false;
  NamespaceLock lock;
  return shm_unlink(shm.c_str()) == 0;
}

namespace {
std::string GuardName(std::string_view kind, std::string_view name) {
  return ShmObjectName("keep." + std::string(kind), name);
}
}  // namespace

bool GuardObjectName(std::string_view kind, std::string_view name) {
  const std::string shm = ShmObjectName(kind, name), guard = GuardName(kind, name);
  if (shm.empty() || guard.empty()) return false;
  NamespaceLock lock;
  shm_unlink(guard.c_str());  // a dead holder's guard
  return link(("/dev/shm" + shm).c_str(), ("/dev/shm" + guard).c_str()) == 0;
}

bool RestoreGuardedName(std::string_view kind, std::string_view name) {
  const std::string shm = ShmObjectName(kind, name), guard = GuardName(kind, name);
  if (shm.empty() || guard.empty()) return false;
  struct stat st {};
  if (stat(("/dev/shm" + shm).c_str(), &st) == 0) return false;  // the usual case: no lock taken
  NamespaceLock lock;
  return link(("/dev/shm" + guard).c_str(), ("/dev/shm" + shm).c_str()) == 0;
}

bool DropObjectNameGuard(std::string_view kind, std::string_view name) {
  const std::string guard = GuardName(kind, name);
  if (guard.empty()) return false;
  NamespaceLock lock;
  return shm_unlink(guard.c_str()) == 0;
}
