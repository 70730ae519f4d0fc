// TSimUsbBus: the USB bus behind the simulated libusb 0.1 library: one bus with an unrelated
// device, the converter (absent, as bare boot loader, or running its firmware) and, when asked
// for, a second converter. It keeps libusb's bus list (records are freed when a rescan no longer
// finds their device, as libusb does), opens handles, blocks bulk reads until the converter has
// something to say, and injects faults drawn from a seed: zero-length reads, bulk errors,
// unplugging, and through TSimUsbConverter a leading 0x80, lost and wrong answers.
//
// Control commands (text, one per call; answer "ok ..." or "error ..."), also read from the
// control socket named by $DNC_USBSIM_SOCKET, one line each:
//   plug boot|running        the converter appears (re-enumerates) with that identity
//   unplug                   the converter leaves the bus; open handles fail with -ENODEV
//   second on|off            a second converter with the running identity after the first
//   serial TEXT              string descriptor 3 of the converter (from the next open on)
//   timeout zero|error       a bulk read that times out returns 0, or -ETIMEDOUT
//   faults k=v ...           seed, prefix80, lost, wrong, zero, readerr, writeerr, unplug (percent)
//   axes LIST                the CNCs behind the converter, "1:1-4" (cnc:axis list)
//   inject HEX               a block for the host's next bulk read, as it is
//   terminal TEXT            the CNC prints TEXT on its serial terminal
//   terminal-input           hex of what the CNC received on its serial terminal
//   clock +MS                the converter's clock runs MS ahead (the CNC's 6 s fall-back)
//   chunks N [reversed]      system-loader read answers in chunks of N bytes, last chunk first
//   flash ADDR N             N bytes of the CNC's system memory at ADDR, as hex
//   status                   ok present=none|boot|running devnum=N converter=M cnc=M downloads=N
//                            images=N dnc=N internal=N system=N baud=N axis=N
//   last-write               hex of the last bulk-out transfer to the telegram endpoint
//   last-download            hex of the last transfer to the boot loader's endpoint
//   notice add|remove NAME   a hot-plug notice for a device NAME without a change on the bus
// Arrival and removal of the converters are announced as hot-plug notices on HotplugFd, one line
// each: "add /dev/bus/usb/001/DDD" or "remove /dev/bus/usb/001/DDD" (DDD: the device number).
// Start-up from the environment: $DNC_USBSIM_START (boot, running or none; default boot),
// $DNC_USBSIM_SERIAL (default "SIM0001 1"), $DNC_USBSIM_AXES (default 1:1), $DNC_USBSIM_FAULTS
// (the arguments of "faults").
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "sim/module_bus.h"
#include "sim/usb_converter.h"

struct usb_bus;
struct usb_device;
struct usb_dev_handle;

struct TSimUsbFaults {
  uint32_t zeroPercent = 0;        // a bulk read returns 0 at once
  uint32_t readErrorPercent = 0;   // a bulk read fails with -EIO
  uint32_t writeErrorPercent = 0;  // a bulk write fails with -EIO
  uint32_t unplugPercent = 0;      // a bulk read finds the converter unplugged
};

class TSimUsbBus {
 public:
  enum class Presence : uint8_t { None, Boot, Running };

  TSimUsbBus();
  ~TSimUsbBus();
  static TSimUsbBus& Instance();

  std::string Control(const std::string& command);

  // The libusb calls; errors are negative errno values, their text goes to LastError.
  int FindBusses();
  int FindDevices();
  usb_bus* Busses();
  usb_dev_handle* Open(struct usb_device* device);
  int Close(usb_dev_handle* handle);
  int GetString(usb_dev_handle* handle, int index, char* buffer, size_t length);
  int SetConfiguration(usb_dev_handle* handle, int configuration);
  int ClaimInterface(usb_dev_handle* handle, int interface);
  int ReleaseInterface(usb_dev_handle* handle, int interface);
  int SetAltInterface(usb_dev_handle* handle, int alternate);
  int ResetEndpoint(usb_dev_handle* handle, unsigned endpoint);
  int BulkWrite(usb_dev_handle* handle, int endpoint, const char* bytes, int size, int timeout);
  int BulkRead(usb_dev_handle* handle, int endpoint, char* bytes, int size, int timeout);
  struct usb_device* DeviceOf(usb_dev_handle* handle);
  static const char* LastError();
  // The reading end of the hot-plug notices (made on the first call; non-blocking).
  int HotplugFd();

  struct TDevice;  // a device as the bus sees it (private to the library)

 private:
  int Fail(int error, const char* text);
  TDevice* Live(usb_dev_handle* handle);
  void Enumerate(Presence presence);
  void Unplug();
  // One notice line, when someone reads them; dropped when the reader lags far behind.
  void Notice(const char* action, const std::string& name);
  void Notice(const char* action, uint8_t devnum);
  uint32_t Now() const;
  bool Draw(uint32_t percent);
  std::string Status();
  std::string SetFaults(const std::string& arguments);

  std::mutex mMutex;
  std::condition_variable mChanged;
  TSimModuleBus mModules;
  TSimUsbConverter mConverter;
  TSimUsbFaults mFaults;
  std::mt19937 mRandom{1};
  Presence mPresence = Presence::None;
  bool mSecond = false;
  bool mTimeOutIsError = false;
  uint32_t mClockAheadMs = 0;
  uint8_t mNextDevnum = 2;
  uint8_t mConverterDevnum = 0;
  uint8_t mSecondDevnum = 0;
  std::string mSerial = "SIM0001 1";
  uint32_t mDownloads = 0;
  uint32_t mImages = 0;
  std::vector<uint8_t> mLastWrite;
  std::vector<uint8_t> mLastDownload;
  std::vector<std::unique_ptr<TDevice>> mDevices;  // on the bus now
  usb_bus* mpBus = nullptr;
  int mNoticeRead = -1;
  int mNoticeWrite = -1;
};
