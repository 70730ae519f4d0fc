// Checksums and the firmware download header of the USB converter.

#include "usb/converter_protocol.h"

#include <algorithm>

#include "platform/byte_order.h"

namespace usbconv {

// Sum modulo 256; an empty span gives 0.
uint8_t Sum8(std::span<const uint8_t> bytes) {
  uint8_t sum = 0;
  for (uint8_t b : bytes) sum = static_cast<uint8_t>(sum + b);
  return sum;
}

// E.g. bytes summing to 0x05 give 0xFB, and 0x05 + 0xFB wraps to 0.
uint8_t NegSum8(std::span<const uint8_t> bytes) { return static_cast<uint8_t>(-Sum8(bytes)); }

std::vector<uint8_t> EncodeFirmwareDownload(std::span<const uint8_t> image) {
  std::vector<uint8_t> out(kFirmwareHeaderSize + image.size());
  // The length is cast to 16 bits, so an image above kFirmwareMaxImage would not match its header.
  dnc::PutU16(out.data(), static_cast<uint16_t>(image.size()));
  out[2] = Sum8(image);
  std::copy(image.begin(), image.end(), out.begin() + kFirmwareHeaderSize);
  return out;
}

std::span<const uint8_t> DecodeFirmwareDownload(std::span<const uint8_t> download) {
  // A download of only the header counts as empty, like one whose length or checksum does not
  // match.
  if (download.size() <= kFirmwareHeaderSize) return {};
  const std::span<const uint8_t> image = download.subspan(kFirmwareHeaderSize);
  if (dnc::GetU16(download.data()) != image.size() || Sum8(image) != download[2]) return {};
  return image;
}

}  // namespace usbconv
