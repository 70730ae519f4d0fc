// The device library's board information: the bytes the library fills and what they say.

#include <algorithm>

#include "pbus/cif_device_api.h"
#include "platform/byte_order.h"

namespace {
// Byte offsets within one 10-byte board entry: the board number at 0, the available flag at 2, the
// four-byte physical address at 4 and the interrupt at 8.
constexpr size_t kEntryAvailable = 2;
constexpr size_t kEntryAddress = 4;
constexpr size_t kEntryIrq = 8;
}  // namespace

TCifBoardInfo DecodeCifBoardInfo(const uint8_t (&bytes)[kCifBoardInfoSize]) {
  TCifBoardInfo info;
  const uint8_t* text = bytes;
  // The version text ends at the first zero byte, or after all 16 bytes when none of them is zero.
  const uint8_t* end = std::find(text, text + kCifDriverVersionSize, 0);
  info.driverVersion.assign(text, end);
  for (size_t i = 0; i < kCifBoards; ++i) {
    // Entries follow the 16 version bytes, so board 2 starts at 16 + 2 * 10 = 36 and board 3 ends
    // at 46 + 10 = 56, the whole block.
    const uint8_t* e = bytes + kCifDriverVersionSize + i * kCifBoardEntrySize;
    TCifBoard& b = info.boards[i];
    b.number = dnc::GetU16(e);
    b.present = dnc::GetU16(e + kEntryAvailable) != 0;
    b.address = dnc::GetU32(e + kEntryAddress);
    b.irq = dnc::GetU16(e + kEntryIrq);
  }
  return info;
}

void EncodeCifBoardInfo(const TCifBoardInfo& info, uint8_t (&bytes)[kCifBoardInfoSize]) {
  // Zeroing first supplies the terminator and the padding; with the text cut to 15 characters,
  // byte 15 always stays zero.
  std::fill(std::begin(bytes), std::end(bytes), 0);
  const size_t n = std::min(info.driverVersion.size(), kCifDriverVersionSize - 1);
  std::copy_n(info.driverVersion.begin(), n, bytes);
  for (size_t i = 0; i < kCifBoards; ++i) {
    uint8_t* e = bytes + kCifDriverVersionSize + i * kCifBoardEntrySize;
    const TCifBoard& b = info.boards[i];
    dnc::PutU16(e, b.number);
    dnc::PutU16(e + kEntryAvailable, b.present ? 1 : 0);
    dnc::PutU32(e + kEntryAddress, b.address);
    dnc::PutU16(e + kEntryIrq, b.irq);
  }
}
