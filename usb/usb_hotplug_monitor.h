// TUsbHotplugMonitor: arrival and removal of USB devices, in the place of the window's device
// notifications. It watches the kernel's notices through libudev's monitor on the usb subsystem
// and, when the loaded libusb announces its own devices (the simulated bus exports
// dnc_usbsim_hotplug_fd), those as well. Each notice reaches the callback on the monitor's thread
// with the device's name (its device node, else its sysfs path).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/event_loop.h"

struct udev;
struct udev_monitor;

class TUsbHotplugMonitor {
 public:
  enum class TEvent { Arrival, Removal };
  using TNotice = std::function<void(TEvent event, const std::string& deviceName)>;

  // Starts watching at once.
  explicit TUsbHotplugMonitor(TNotice notice);
  ~TUsbHotplugMonitor();
  TUsbHotplugMonitor(const TUsbHotplugMonitor&) = delete;
  TUsbHotplugMonitor& operator=(const TUsbHotplugMonitor&) = delete;

  // What is watched: the kernel's notices, the library's.
  bool WatchesKernel() const { return mpMonitor != nullptr; }
  bool WatchesLibrary() const { return mLibraryFd >= 0; }

 private:
  void Run();
  void TakeKernelNotice();
  void TakeLibraryNotices();

  TNotice mNotice;
  struct udev* mpUdev = nullptr;
  struct udev_monitor* mpMonitor = nullptr;
  int mLibraryFd = -1;
  std::string mPending;  // a library notice line not yet complete
  TWakeEvent mStop;
  std::thread mThread;
};
