// CTubs3410FirmwareLoader: opens a converter that shows the bare boot loader's identity and
// downloads the firmware image into it (one bulk write of length, checksum and image to endpoint
// 0x01). The converter then leaves the bus and comes back with its running identity.
#pragma once

#include "usb/log_file.h"

struct usb_device;
struct usb_dev_handle;

class CTubs3410FirmwareLoader {
 public:
  static constexpr int kDownloadTimeOutMs = 1000;

  // Opens and claims the boot loader; failures are logged and leave the loader unusable.
  CTubs3410FirmwareLoader(struct usb_device* device, CLofileBase& log);
  ~CTubs3410FirmwareLoader();
  CTubs3410FirmwareLoader(const CTubs3410FirmwareLoader&) = delete;
  CTubs3410FirmwareLoader& operator=(const CTubs3410FirmwareLoader&) = delete;

  // Downloads the file's image; false (logged) when the interface is not claimed, the file cannot
  // be read or the write fails.
  bool LoadFirmware(const char* filePath);

 private:
  CLofileBase& mLog;
  usb_dev_handle* mpHandle = nullptr;
  bool mInterfaceClaimed = false;
};
