// The simulated libusb 0.1 library (libusb-0.1.so.4, put in front of the real one with
// LD_LIBRARY_PATH): the API's calls on the simulated bus of TSimUsbBus, and its control channel,
// a local stream socket at $DNC_USBSIM_SOCKET that takes one command per line and answers one
// line. dnc_usbsim_control runs a command in-process.

#include <usb.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/event_loop.h"
#include "platform/local_socket.h"
#include "sim/usb_sim_bus.h"
#include "sim/usb_sim_control.h"

struct usb_bus* usb_busses = nullptr;

namespace {

// One connection at a time, line by line.
void ServeConnection(int fd) {
  std::string pending;
  char buffer[512];
  for (;;) {
    bool readable = false;
    if (!WaitReadable(&fd, &readable, 1, -1)) break;
    const ssize_t n = ReceiveSome(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) break;
    if (n < 0) continue;
    pending.append(buffer, static_cast<size_t>(n));
    size_t end;
    while ((end = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      const std::string reply = TSimUsbBus::Instance().Control(line) + "\n";
      for (size_t sent = 0; sent < reply.size();) {
        const ssize_t m = SendSome(fd, reply.data() + sent, reply.size() - sent);
        if (m > 0) sent += static_cast<size_t>(m);
        else if (m < 0 && errno != EAGAIN && errno != EINTR) return;
      }
    }
  }
}

void StartControlSocket() {
  static std::atomic<bool> started{false};
  const char* path = std::getenv("DNC_USBSIM_SOCKET");
  if (!path || !*path || started.exchange(true)) return;
  auto* listener = new TLocalListener;  // lives as long as the process
  std::string error;
  if (!listener->Open(path, 0700, 0600, 4, error)) {
    std::fprintf(stderr, "libusb simulation: %s\n", error.c_str());
    return;
  }
  std::thread([listener] {
    for (;;) {
      const int fd0 = listener->Fd();
      bool readable = false;
      if (!WaitReadable(&fd0, &readable, 1, -1)) return;
      const int fd = listener->Accept();
      if (fd < 0) continue;
      ServeConnection(fd);
      CloseConnection(fd);
    }
  }).detach();
}

}  // namespace

extern "C" {

int dnc_usbsim_control(const char* command, char* reply, size_t capacity) {
  const std::string answer = TSimUsbBus::Instance().Control(command ? command : "");
  if (reply && capacity > 0) {
    const size_t n = std::min(answer.size(), capacity - 1);
    std::memcpy(reply, answer.data(), n);
    reply[n] = '\0';
  }
  return answer.starts_with("ok") ? 0 : -1;
}

// The simulated bus's hot-plug notices (TSimUsbBus::HotplugFd): a program that finds this export
// in its libusb watches them as it watches the kernel's.
int dnc_usbsim_hotplug_fd(void) { return TSimUsbBus::Instance().HotplugFd(); }

void usb_init(void) {
  TSimUsbBus::Instance();
  StartControlSocket();
}
void usb_set_debug(int) {}
int usb_find_busses(void) { return TSimUsbBus::Instance().FindBusses(); }
int usb_find_devices(void) { return TSimUsbBus::Instance().FindDevices(); }
struct usb_bus* usb_get_busses(void) { return TSimUsbBus::Instance().Busses(); }
usb_dev_handle* usb_open(struct usb_device* dev) { return TSimUsbBus::Instance().Open(dev); }
int usb_close(usb_dev_handle* dev) { return TSimUsbBus::Instance().Close(dev); }
struct usb_device* usb_device(usb_dev_handle* dev) { return TSimUsbBus::Instance().DeviceOf(dev); }
int usb_get_string_simple(usb_dev_handle* dev, int index, char* buf, size_t buflen) {
  return TSimUsbBus::Instance().GetString(dev, index, buf, buflen);
}
int usb_set_configuration(usb_dev_handle* dev, int configuration) {
  return TSimUsbBus::Instance().SetConfiguration(dev, configuration);
}
int usb_claim_interface(usb_dev_handle* dev, int interface) {
  return TSimUsbBus::Instance().ClaimInterface(dev, interface);
}
int usb_release_interface(usb_dev_handle* dev, int interface) {
  return TSimUsbBus::Instance().ReleaseInterface(dev, interface);
}
int usb_set_altinterface(usb_dev_handle* dev, int alternate) {
  return TSimUsbBus::Instance().SetAltInterface(dev, alternate);
}
int usb_resetep(usb_dev_handle* dev, unsigned int ep) { return TSimUsbBus::Instance().ResetEndpoint(dev, ep); }
int usb_clear_halt(usb_dev_handle* dev, unsigned int ep) { return TSimUsbBus::Instance().ResetEndpoint(dev, ep); }
int usb_bulk_write(usb_dev_handle* dev, int ep, const char* bytes, int size, int timeout) {
  return TSimUsbBus::Instance().BulkWrite(dev, ep, bytes, size, timeout);
}
int usb_bulk_read(usb_dev_handle* dev, int ep, char* bytes, int size, int timeout) {
  return TSimUsbBus::Instance().BulkRead(dev, ep, bytes, size, timeout);
}
char* usb_strerror(void) { return const_cast<char*>(TSimUsbBus::LastError()); }

}  // extern "C"
