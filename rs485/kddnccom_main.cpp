// kddnccom: the RS-485 driver (driver file KDDNCCOM.SYS, service KD_485Com). The service manager
// starts it as "kddnccom KD_485Com"; it opens the serial port its service key names, runs the line
// protocol on it and serves the device named after the service (control codes, and the terminal
// stream as reads and writes), until SIGTERM or SIGINT.
//   HKLM\SYSTEM\CurrentControlSet\Services\KD_485Com
//     UseController   the port: a device path (/dev/ttyS0, /dev/ttyUSB0, a pseudo-terminal of
//                     dnc485sim) or COM1..COM99 for /dev/ttyS0..; "----" or missing: none
//   kddnccom [SERVICE]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/device_driver.h"
#include "platform/service_notify.h"
#include "platform/serial_port.h"
#include "rs485/dnc_com_driver.h"
#include "rs485/dnc_com_requests.h"
#include "rs485/driver_port.h"

namespace {

class TTtyLinePort : public TLinePort {
 public:
  explicit TTtyLinePort(TSerialPort& port) : mPort(port) {}
  bool Write(const uint8_t* data, size_t count) override { return mPort.Write(data, count); }
  long Read(uint8_t* data, size_t capacity, int64_t deadline) override { return mPort.Read(data, capacity, deadline); }
  bool SetLine(uint32_t baud, unsigned dataBits, unsigned stopBits) override {
    std::string error;
    if (mPort.SetLine(baud, dataBits, stopBits, error)) return true;
    std::fprintf(stderr, "kddnccom: %s\n", error.c_str());
    return false;
  }
  int SetRs485(bool on) override { return mPort.SetRs485(on); }
  int64_t Now() override { return MonotonicNanoseconds(); }

 private:
  TSerialPort& mPort;
};

}  // namespace

int main(int argc, char** argv) {
  const auto usage = [](FILE* f) {
    std::fprintf(f,
                 "usage: kddnccom [SERVICE]\n"
                 "Drives the RS-485 line on the port named by UseController in HKLM\\%sSERVICE\n"
                 "(a device path, or COM1..COM99) and serves it on the device \\\\.\\SERVICE (default %s).\n",
                 kDriverServicesKey, kDncComServiceName);
  };
  std::string name;
  if (auto exit = DriverDeviceName(argc, argv, kDncComServiceName, usage, name)) return *exit;
  const std::string key = kDriverServicesKey + name;
  const std::string controller = ReadController(name);
  const std::string path = ControllerPortPath(controller);
  if (path.empty()) {
    std::fprintf(stderr, "kddnccom: no port: UseController in HKLM\\%s is \"%s\"\n", key.c_str(), controller.c_str());
    return 1;
  }
  TSerialPort port;
  std::string error;
  if (!port.Open(path, error)) {
    std::fprintf(stderr, "kddnccom: the port cannot be opened: %s\n", error.c_str());
    return 1;
  }
  TTtyLinePort line(port);
  TDncComDriver driver(line);
  if (!driver.Start()) return 1;

  TDeviceDriverOptions options;
  options.exclusive = true;  // one server owns the line
  TDeviceDriver device(name, options);
  for (const uint32_t code : {kDncComSetConfig, kDncComGetConfig, kDncComExchange, kDncComStartTrace,
                              kDncComStopTrace, kDncComReadTrace, kDncComStatistics}) {
    device.OnControl(code, [&driver](TDeviceCall& call) {
      return driver.Control(call.code, call.in, call.outCapacity, call.out);
    });
  }
  device.OnRead([&driver](TDeviceCall& call) { return driver.Read(call.outCapacity, call.out); });
  device.OnWrite([&driver](TDeviceCall& call) { return driver.Write(call.in, call.written); });
  // Terminal bytes are taken as they come, so that the port's buffer never fills.
  device.Watch(port.Fd(), [&driver] { driver.Protocol().Poll(); });
  if (!device.Open(error)) {
    std::fprintf(stderr, "kddnccom: the device \\\\.\\%s cannot be served: %s\n", name.c_str(), error.c_str());
    return 1;
  }
  const std::string serving = "serving \\\\.\\" + name + " at " + device.Path() + ": the line on " + path;
  std::printf("kddnccom: %s\n", serving.c_str());
  std::fflush(stdout);
  const int rc = RunDriverAsService(device, serving);
  std::printf("kddnccom: stopped\n");
  return rc;
}
