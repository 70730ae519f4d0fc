// What a main loop waits on: SIGTERM and SIGINT taken through a signalfd, a wake-up for queued
// work through an eventfd, and the poll that waits on both.

#include "platform/event_loop.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace {
sigset_t StopSet() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  return stop;
}
}  // namespace

void BlockStopSignals() {
  const sigset_t stop = StopSet();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
}

int WaitForStopSignal() {
  const sigset_t stop = StopSet();
  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }
  return sig;
}

TStopSignals::TStopSignals() {
  const sigset_t stop = StopSet();
  mFd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
}

TStopSignals::~TStopSignals() {
  if (mFd >= 0) close(mFd);
}

bool TStopSignals::Take() {
  signalfd_siginfo info;
  return mFd >= 0 && read(mFd, &info, sizeof info) == static_cast<ssize_t>(sizeof info);
}

TWakeEvent::TWakeEvent() : mFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TWakeEvent::~TWakeEvent() {
  if (mFd >= 0) close(mFd);
}

void TWakeEvent::Signal() {
  const uint64_t one = 1;
  if (mFd >= 0 && write(mFd, &one, sizeof one) < 0) {
    // A full counter still wakes the loop; nothing is lost.
  }
}

void TWakeEvent::Drain() {
  uint64_t n;
  if (mFd >= 0 && read(mFd, &n, sizeof n) < 0) {
    // Nothing was pending.
  }
}

int WaitFds(TWaitFd* fds, int count, int timeoutMs) {
  std::vector<pollfd> p(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    p[static_cast<size_t>(i)] = pollfd{fds[i].fd, static_cast<short>(fds[i].forWrite ? POLLOUT : POLLIN), 0};
    fds[i].ready = false;
  }
  const int rc = poll(p.data(), static_cast<nfds_t>(count), timeoutMs);
  if (rc < 0) return errno == EINTR ? 0 : -1;
  for (int i = 0; i < count; ++i) fds[i].ready = p[static_cast<size_t>(i)].revents != 0;
  return rc;
}

bool WaitReadable(const int* fds, bool* readable, int count, int timeoutMs) {
  std::vector<pollfd> p(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    p[static_cast<size_t>(i)] = pollfd{fds[i], POLLIN, 0};  // a negative fd is ignored by poll
    readable[i] = false;
  }
  int rc;
  while ((rc = poll(p.data(), static_cast<nfds_t>(count), timeoutMs)) < 0 && errno == EINTR) {
  }
  if (rc <= 0) return false;
  for (int i = 0; i < count; ++i) readable[i] = (p[static_cast<size_t>(i)].revents & POLLIN) != 0;
  return true;
}
