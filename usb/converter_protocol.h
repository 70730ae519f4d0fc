// The USB converter's fixed values and byte formats, shared by the server and the simulated
// converter: USB identities and endpoints, the boot loader's firmware download (16-bit length,
// additive checksum, image), the converter telegram types and the checksums they use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace usbconv {

// Identities (device descriptor idVendor / idProduct).
constexpr uint16_t kRunningVendor = 0x3410;
constexpr uint16_t kRunningProduct = 0x7A00;
constexpr uint16_t kBootVendor = 0x0451;
constexpr uint16_t kBootProduct = 0x3410;

// Endpoints and descriptors.
constexpr uint8_t kTelegramOutEndpoint = 0x02;
constexpr uint8_t kTelegramInEndpoint = 0x81;
constexpr uint8_t kFirmwareEndpoint = 0x01;
constexpr uint8_t kSerialStringIndex = 3;
constexpr size_t kSerialStringBuffer = 64;

// The firmware image the server downloads, from the program's directory.
constexpr const char* kFirmwareFileName = "TUSB3410_J5.BIN";
constexpr size_t kFirmwareHeaderSize = 3;
constexpr size_t kFirmwareMaxImage = 0xFFFF;  // the length field's range

// Telegrams: byte 0 is 0x00, byte 1 the type. Data whose byte 0 is not 0 is raw terminal output.
constexpr uint8_t kTelegramMark = 0x00;
constexpr uint8_t kTerminalTelegram = 1;
constexpr uint8_t kDncTelegram = 2;
constexpr uint8_t kSystemTelegram = 3;
constexpr uint8_t kInternalTelegram = 4;
// A converter that prefixes an answer with this byte (repaired by the reader).
constexpr uint8_t kRepairPrefix = 0x80;

// Internal commands (telegram type 4) and their answer flag.
constexpr uint8_t kInternalDncMode = 1;
constexpr uint8_t kInternalTerminalMode = 2;
constexpr uint8_t kInternalSysloader = 3;
constexpr uint8_t kInternalLeaveSysloader = 4;
constexpr uint8_t kInternalAnswerFlag = 0x80;
constexpr uint8_t kDncModeCncOffset = 0x82;  // internal command 1 carries CNC number + 0x82

// System telegrams (type 3).
constexpr uint8_t kSystemMark = 0x21;  // '!'
constexpr uint8_t kSysClearBlock = 0x30;
constexpr uint8_t kSysWriteBlock = 0x31;
constexpr uint8_t kSysReadBlock = 0x32;
constexpr uint8_t kSysExitLoader = 0x33;
constexpr uint8_t kSysOk = 0x2B;  // '+'
constexpr size_t kSysHeaderSize = 8;  // 00 03 21 cmd arg(4)
constexpr size_t kSysBlockSize = 256;

// DNC telegrams (type 2): 00 02, bus address (CNC number + 2), 0x01, type, sequence, data, checksum.
constexpr size_t kDncHeadSize = 6;
constexpr uint8_t kDncAddressOffset = 2;
constexpr uint8_t kDncRequestMark = 0x01;
// Terminal telegrams from the host carry at most this many characters.
constexpr size_t kTerminalTelegramMax = 62;

uint8_t Sum8(std::span<const uint8_t> bytes);
// The two's complement of the 8-bit sum: what makes the sum with it 0.
uint8_t NegSum8(std::span<const uint8_t> bytes);

// The boot loader's download: length (LE16), 8-bit sum of the image, the image.
std::vector<uint8_t> EncodeFirmwareDownload(std::span<const uint8_t> image);
// The image of a download whose length and checksum hold; empty when they do not (or no image).
std::span<const uint8_t> DecodeFirmwareDownload(std::span<const uint8_t> download);

}  // namespace usbconv
