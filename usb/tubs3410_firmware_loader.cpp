// CTubs3410FirmwareLoader: the boot loader's download of the converter firmware, read whole from
// its file and sent with the loader's 3-byte header in one bulk write.

#include "usb/tubs3410_firmware_loader.h"

#include <usb.h>

#include <cstdio>
#include <vector>

#include "usb/converter_protocol.h"

CTubs3410FirmwareLoader::CTubs3410FirmwareLoader(struct usb_device* device, CLofileBase& log) : mLog(log) {
  const usb_config_descriptor* config = device->config;
  if (!config || device->descriptor.bNumConfigurations == 0) {
    mLog.printf("Fehler : No configuration descriptor found !");
    return;
  }
  if (config->bNumInterfaces == 0 || !config->interface || config->interface[0].num_altsetting <= 0) {
    mLog.printf("Error : No interface descriptor found !");
    return;
  }
  const int configuration = config->bConfigurationValue;
  const int interface = config->interface[0].altsetting[0].bInterfaceNumber;
  const int altSetting = config->interface[0].altsetting[0].bAlternateSetting;
  if (mLog.doTrace(CLofileBase::cLogInitExit)) {
    mLog.printf("Opening USB device : Configuration = %i, Interface = %i, AltSetting = %i.", configuration, interface,
                altSetting);
  }
  mpHandle = usb_open(device);
  if (!mpHandle) {
    mLog.printf("usb_open() failed : %s.", usb_strerror());
    return;
  }
  if (usb_set_configuration(mpHandle, configuration) < 0) {
    mLog.printf("usb_set_configuration() failed : %s.", usb_strerror());
    return;
  }
  if (usb_claim_interface(mpHandle, interface) < 0) {
    mLog.printf("usb_claim_interface() failed : %s.", usb_strerror());
    return;
  }
  // The loader stays usable when only the alternate setting fails.
  if (altSetting != 0 && usb_set_altinterface(mpHandle, altSetting) < 0) {
    mLog.printf("usb_set_altinterface() failed : %s.", usb_strerror());
  }
  mInterfaceClaimed = true;
}

CTubs3410FirmwareLoader::~CTubs3410FirmwareLoader() {
  if (mInterfaceClaimed) usb_release_interface(mpHandle, 0);
  if (mpHandle) {
    if (mLog.doTrace(CLofileBase::cLogInitExit)) mLog.printf("USB device closed.");
    usb_close(mpHandle);
  }
}

namespace {

// The whole file, or false when it cannot be opened, measured or read in full. An image longer
// than the header's 16-bit length can describe counts as unreadable.
bool ReadImage(const char* path, std::vector<uint8_t>& image) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  const long size = ok ? std::ftell(f) : -1;
  ok = ok && size >= 0 && static_cast<size_t>(size) <= usbconv::kFirmwareMaxImage && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    image.resize(static_cast<size_t>(size));
    ok = std::fread(image.data(), 1, image.size(), f) == image.size();
  }
  std::fclose(f);
  return ok;
}

}  // namespace

bool CTubs3410FirmwareLoader::LoadFirmware(const char* filePath) {
  if (!mInterfaceClaimed) return false;
  std::vector<uint8_t> image;
  if (!ReadImage(filePath, image)) {
    mLog.printf("Error while reading the firmware file \"%s\".", filePath);
    return false;
  }
  std::vector<uint8_t> download = usbconv::EncodeFirmwareDownload(image);
  const int r = usb_bulk_write(mpHandle, usbconv::kFirmwareEndpoint, reinterpret_cast<const char*>(download.data()),
                               static_cast<int>(download.size()), kDownloadTimeOutMs);
  if (r < 0) {
    mLog.printf("usb_bulk_write() failed : %s.", usb_strerror());
    return false;
  }
  if (mLog.doTrace(CLofileBase::cLogInitExit)) {
    mLog.printf("Firmware file \"%s\" was loaded into TUSB3410 device.", filePath);
  }
  return true;
}
