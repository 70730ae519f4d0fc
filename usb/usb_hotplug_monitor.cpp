// TUsbHotplugMonitor: libudev's monitor on the usb subsystem, and the library's own notices.

#include "usb/usb_hotplug_monitor.h"

#include <libudev.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/dynamic_library.h"

namespace {

// The simulated libusb's notices: the reading end of its pipe, or -1 for a real libusb.
int LibraryNoticeFd() {
  std::string error;
  const std::unique_ptr<TDynamicLibrary> libusb = TDynamicLibrary::Load("libusb-0.1.so.4", error);
  if (!libusb) return -1;
  // Without the exported symbol the pointer is null and the result -1, so WatchesLibrary reports
  // false.
  auto* fd = reinterpret_cast<int (*)()>(libusb->Symbol("dnc_usbsim_hotplug_fd"));
  // The library stays loaded: the program links it.
  return fd ? fd() : -1;
}

}  // namespace

TUsbHotplugMonitor::TUsbHotplugMonitor(TNotice notice) : mNotice(std::move(notice)) {
  mpUdev = udev_new();
  if (mpUdev) {
    mpMonitor = udev_monitor_new_from_netlink(mpUdev, "udev");
    // A monitor whose filter or receiving cannot be set up is released, so WatchesKernel reports
    // false; the udev context stays until the destructor.
    if (mpMonitor && (udev_monitor_filter_add_match_subsystem_devtype(mpMonitor, "usb", "usb_device") < 0 ||
                      udev_monitor_enable_receiving(mpMonitor) < 0)) {
      udev_monitor_unref(mpMonitor);
      mpMonitor = nullptr;
    }
  }
  // Both sources are settled before the thread starts, because Run reads them without a lock.
  mLibraryFd = LibraryNoticeFd();
  mThread = std::thread([this] { Run(); });
}

TUsbHotplugMonitor::~TUsbHotplugMonitor() {
  mStop.Signal();
  if (mThread.joinable()) mThread.join();
  if (mpMonitor) udev_monitor_unref(mpMonitor);
  if (mpUdev) udev_unref(mpUdev);
}

void TUsbHotplugMonitor::Run() {
  for (;;) {
    // Rebuilt each pass, so a library descriptor that TakeLibraryNotices has set to -1 is not
    // waited on again.
    TWaitFd fds[3] = {{mStop.Fd()}, {mpMonitor ? udev_monitor_get_fd(mpMonitor) : -1}, {mLibraryFd}};
    // An interrupted wait goes round again; any other failure ends the thread for good, and no
    // notice comes after it.
    if (WaitFds(fds, 3, -1) < 0 && errno != EINTR) return;
    if (fds[0].ready) return;
    if (fds[1].ready) TakeKernelNotice();
    if (fds[2].ready) TakeLibraryNotices();
  }
}

void TUsbHotplugMonitor::TakeKernelNotice() {
  struct udev_device* device = udev_monitor_receive_device(mpMonitor);
  if (!device) return;
  const char* action = udev_device_get_action(device);
  const char* node = udev_device_get_devnode(device);
  const std::string name = node ? node : udev_device_get_syspath(device);
  // Only add and remove are passed on; other actions are dropped, and the device is released
  // either way.
  if (action && std::strcmp(action, "add") == 0) mNotice(TEvent::Arrival, name);
  else if (action && std::strcmp(action, "remove") == 0) mNotice(TEvent::Removal, name);
  udev_device_unref(device);
}

void TUsbHotplugMonitor::TakeLibraryNotices() {
  char buffer[256];
  ssize_t n;
  while ((n = read(mLibraryFd, buffer, sizeof buffer)) > 0) mPending.append(buffer, static_cast<size_t>(n));
  if (n == 0) mLibraryFd = -1;  // the library closed its end
  size_t end;
  // Each complete line is taken off the front: "add usb1" gives Arrival with "usb1"; a tail
  // without its newline stays in mPending until more bytes come.
  while ((end = mPending.find('\n')) != std::string::npos) {
    const std::string line = mPending.substr(0, end);
    mPending.erase(0, end + 1);
    if (line.starts_with("add ")) mNotice(TEvent::Arrival, line.substr(4));
    else if (line.starts_with("remove ")) mNotice(TEvent::Removal, line.substr(7));
  }
}
