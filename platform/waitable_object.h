// Owners of one kernel handle each: TWaitableObject and the event, semaphore and mutex built on
// it, plus the process-local critical section TCritSect.
#pragma once

#include <cstdint>
#include <mutex>

#include "platform/win32.h"

class TWaitableObject {
 public:
  TWaitableObject() = default;
  virtual ~TWaitableObject();
  TWaitableObject(const TWaitableObject&) = delete;
  TWaitableObject& operator=(const TWaitableObject&) = delete;

  bool Close();  // true also when nothing was open
  operator HANDLE() const { return mHandle; }

 protected:
  HANDLE mHandle = nullptr;
};

// Named objects copy their name; a null name makes an unnamed object.
class TEvent : public TWaitableObject {
 public:
  explicit TEvent(const char* name = nullptr);
  ~TEvent() override;
  bool Create(bool manualReset, bool initiallySignalled);
  bool Open(uint32_t desiredAccess);
  bool Set();
  bool Reset();
  bool Pulse();

 private:
  char* mpName = nullptr;
};

class TSemaphore : public TWaitableObject {
 public:
  explicit TSemaphore(const char* name = nullptr);
  ~TSemaphore() override;
  bool Create(uint16_t count);  // initial count = maximum count
  bool Open(uint32_t desiredAccess);
  bool Release();

 private:
  char* mpName = nullptr;
};

class TMutex : public TWaitableObject {
 public:
  explicit TMutex(const char* name = nullptr);
  ~TMutex() override;
  bool Create(bool initiallyOwned);
  bool Open(uint32_t desiredAccess);
  bool Release();

 private:
  char* mpName = nullptr;
};

// Serialises threads of one process; recursive, as a Win32 critical section is. lock/unlock
// let std::lock_guard hold it for a scope.
class TCritSect {
 public:
  void Enter() { mLock.lock(); }
  void Leave() { mLock.unlock(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mLock;
};
