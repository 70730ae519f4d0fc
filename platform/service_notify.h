// The service manager's readiness and watchdog protocol: a program started by a unit of
// Type=notify says when it serves, what it is doing and that its working thread is alive. Without
// a manager ($NOTIFY_SOCKET unset) every call does nothing, so programs call them unconditionally.
#pragma once

#include <cstdint>
#include <string>

namespace service {

// READY=1 together with the status text.
void NotifyReady(const std::string& status);
// STATUS=: one line, as the window's status bar would show it.
void NotifyStatus(const std::string& status);
// STOPPING=1: the orderly shut-down has begun.
void NotifyStopping();
// How often the watchdog wants a ping, in milliseconds; 0 when no watchdog watches this process.
uint32_t WatchdogPingIntervalMs();
// WATCHDOG=1.
void NotifyWatchdog();

}  // namespace service

class TDeviceDriver;

// Runs an opened driver as a service: ready with the status text, watchdog pings from its loop,
// stopping at the end. The result is TDeviceDriver::Run's.
int RunDriverAsService(TDeviceDriver& driver, const std::string& status);
