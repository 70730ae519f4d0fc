// The readiness, status and watchdog messages over libsystemd's sd_notify.

#include "platform/service_notify.h"

#include <systemd/sd-daemon.h>

#include "platform/device_driver.h"

namespace service {

namespace {
// A status line must not carry a newline: the protocol is one assignment per line.
std::string OneLine(const std::string& text) {
  std::string line = text;
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return line;
}
}  // namespace

void NotifyReady(const std::string& status) {
  sd_notify(0, ("READY=1\nSTATUS=" + OneLine(status)).c_str());
}

void NotifyStatus(const std::string& status) { sd_notify(0, ("STATUS=" + OneLine(status)).c_str()); }

void NotifyStopping() { sd_notify(0, "STOPPING=1"); }

uint32_t WatchdogPingIntervalMs() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) return 0;
  // Half the manager's limit, as it recommends: one late ping is no restart.
  const uint64_t ms = usec / 2000;
  return ms == 0 ? 1 : static_cast<uint32_t>(ms > 0xFFFFFFF0u ? 0xFFFFFFF0u : ms);
}

void NotifyWatchdog() { sd_notify(0, "WATCHDOG=1"); }

}  // namespace service

int RunDriverAsService(TDeviceDriver& driver, const std::string& status) {
  const uint32_t ping = service::WatchdogPingIntervalMs();
  if (ping) driver.Tick(ping, [] { service::NotifyWatchdog(); });
  service::NotifyReady(status);
  const int rc = driver.Run();
  service::NotifyStopping();
  return rc;
}
