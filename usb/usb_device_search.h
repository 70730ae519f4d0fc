// The search for the USB converter on the bus (run at start-up and on every arrival or removal
// notice): the first device with the running identity is handed to the server, a bare boot
// loader gets the firmware image and is found again after it re-enumerates. The bus lock keeps a
// rescan, which frees the records of removed devices, away from a reader opening its record.
#pragma once

#include <mutex>
#include <string>

#include "usb/log_file.h"

struct usb_device;

// What the search needs of the server: whether it serves a device of that name, and taking or
// dropping the reader thread.
class TUsbDeviceOwner {
 public:
  virtual ~TUsbDeviceOwner() = default;
  virtual bool IsDeviceAttached(const char* deviceName) = 0;
  virtual void AttachDevice(struct usb_device* device) = 0;
  virtual void DetachDevice() = 0;
};

// Held around every rescan of libusb's bus list, and by a reader from the check that its record
// is still listed until its usb_open returned.
std::mutex& UsbBusLock();
// With the bus lock held: the record is still in the list under that file name.
bool UsbDeviceListed(const struct usb_device* device, const std::string& fileName);

// One search (usb_init must have run). firmwareDirectory ends with a path separator or is empty;
// the image is its TUSB3410_J5.BIN. Returns whether a converter with the running identity was
// found. bootLoaders (when given) counts the boot loaders that were offered the image: they come back
// with the running identity, to be found by a later search.
bool ScanUsbDevices(CLofileBase& log, TUsbDeviceOwner& owner, const std::string& firmwareDirectory,
                    int* bootLoaders = nullptr);
