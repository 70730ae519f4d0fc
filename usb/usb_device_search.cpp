// ScanUsbDevices: one walk over libusb's bus list for the converter, with the firmware download
// for a boot loader on the way.

#include "usb/usb_device_search.h"

#include <usb.h>

#include "usb/converter_protocol.h"
#include "usb/tubs3410_firmware_loader.h"

std::mutex& UsbBusLock() {
  static std::mutex lock;
  return lock;
}

bool UsbDeviceListed(const struct usb_device* device, const std::string& fileName) {
  for (usb_bus* bus = usb_get_busses(); bus; bus = bus->next) {
    for (struct usb_device* d = bus->devices; d; d = d->next) {
      if (d == device && fileName == d->filename) return true;
    }
  }
  return false;
}

namespace {

bool Is(const struct usb_device* d, uint16_t vendor, uint16_t product) {
  return d->descriptor.idVendor == vendor && d->descriptor.idProduct == product;
}

}  // namespace

bool ScanUsbDevices(CLofileBase& log, TUsbDeviceOwner& owner, const std::string& firmwareDirectory,
                    int* bootLoaders) {
  if (bootLoaders) *bootLoaders = 0;
  const bool initExit = log.doTrace(CLofileBase::cLogInitExit);
  if (initExit) log.printf("Serching for USB devices ...");
  bool found = false;
  {
    // One search at a time: only a search changes the list, so the walk needs no bus lock, and
    // a reader that waits for it to open its device is never waited for while it is held.
    static std::mutex searching;
    std::lock_guard<std::mutex> one(searching);
    {
      std::lock_guard<std::mutex> hold(UsbBusLock());
      usb_find_busses();
      usb_find_devices();
    }
    for (usb_bus* bus = usb_get_busses(); bus && !found; bus = bus->next) {
      for (struct usb_device* d = bus->devices; d && !found; d = d->next) {
        if (Is(d, usbconv::kRunningVendor, usbconv::kRunningProduct)) {
          if (initExit) log.printf("   '-> device detected : \"%s\"", d->filename);
          found = true;
          if (owner.IsDeviceAttached(d->filename)) {
            if (initExit) log.printf("       device  \"%s\" is already in use.", d->filename);
          } else {
            owner.AttachDevice(d);
          }
        } else if (Is(d, usbconv::kBootVendor, usbconv::kBootProduct)) {
          if (initExit) log.printf("   '-> TUSB3410 bootloader detected : \"%s\"", d->filename);
          CTubs3410FirmwareLoader loader(d, log);
          loader.LoadFirmware((firmwareDirectory + usbconv::kFirmwareFileName).c_str());
          if (bootLoaders) ++*bootLoaders;
        }
      }
    }
  }
  if (!found) owner.DetachDevice();
  return found;
}
