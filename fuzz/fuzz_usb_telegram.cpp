// Fuzz target: the blocks the USB reader thread reads from the converter's bulk-in endpoint. The
// input chooses the transaction that waits (expected type, one or several answers, none), the
// remote terminal's destination and whether sending to it works, then the blocks one after the
// other. A model of the classification says what must happen to each: answers of the waited-for
// type reach the waiter unchanged (a leading 0x80 removed only where the answer's sum holds),
// raw terminal blocks go to the destination byte for byte, terminal telegrams fill the terminal
// buffer, which keeps the newest 1024 characters.
//
// Input: flags (bit 0 a transaction waits, bit 1 it takes several answers, bit 2 a destination
// is set, bit 3 sending fails), the expected type, then blocks as a length byte and its bytes.

#include <usb.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "usb/cnc_j5_usb_comm_thread.h"
#include "usb/converter_protocol.h"
#include "usb/tests/recording_sender.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kAddress = 0x0100007F;
constexpr uint16_t kPort = 0x3603;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint8_t flags = data[0], expected = data[1];
  const bool pendingAtStart = flags & 1, several = flags & 2, destination = flags & 4;

  CLofileBase log;  // writes nothing
  log.setNewMode(0xFFFFFFFF);
  struct usb_device device {};  // no configuration: the reader never opens it
  CCncJ5UsbCommThread thread(&device, log);
  TRecordingSender sender;
  sender.result = !(flags & 8);
  if (destination) thread.SetTerminalDestination(kAddress, kPort, &sender);
  if (pendingAtStart) thread.BeginTransaction(expected, !several);

  // The model.
  bool pending = pendingAtStart;
  std::deque<Bytes> answers;
  std::vector<Bytes> forwarded;
  std::string terminal;
  uint32_t repaired = 0;

  for (size_t at = 2; at < size;) {
    const size_t n = std::min<size_t>(data[at], size - at - 1);
    Bytes block(data + at + 1, data + at + 1 + n);
    at += 1 + n;
    thread.ProcessTelegram(block.data(), static_cast<uint16_t>(block.size()));
    block.resize(std::min<size_t>(block.size(), CCncJ5UsbCommThread::kBufferSize));
    if (block.empty()) continue;
    if (block[0] == usbconv::kRepairPrefix) {
      const bool valid = block.size() >= 3 && block[1] == 0 && block[2] == usbconv::kDncTelegram &&
                         usbconv::Sum8(std::span<const uint8_t>(block).subspan(3)) == 0;
      if (!valid) {
        if (destination) forwarded.push_back(block);
        continue;
      }
      block.erase(block.begin());
      ++repaired;
    } else if (block[0] != usbconv::kTelegramMark) {
      if (destination) forwarded.push_back(block);
      continue;
    }
    if (pending && block.size() > 2 && block[1] == expected) {
      answers.push_back(block);
      if (answers.size() > CUsbCommThread::kMaxQueuedResponses) answers.pop_front();
      if (!several) pending = false;
    } else if (block.size() >= 3 && block[1] == usbconv::kTerminalTelegram) {
      terminal.append(block.begin() + 2, block.end());
      if (terminal.size() > CCncJ5UsbCommThread::kTerminalBufferMax) {
        terminal.erase(0, terminal.size() - CCncJ5UsbCommThread::kTerminalBufferMax);
      }
    }
  }

  FUZZ_CHECK(thread.RepairedTelegrams() == repaired);
  FUZZ_CHECK(sender.sent.size() == forwarded.size());
  for (size_t i = 0; i < forwarded.size(); ++i) {
    FUZZ_CHECK(sender.sent[i].data == forwarded[i]);
    FUZZ_CHECK(sender.sent[i].port == kPort && sender.sent[i].address == kAddress);
  }
  for (const Bytes& expectedAnswer : answers) {
    uint8_t answer[CCncJ5UsbCommThread::kBufferSize];
    uint16_t length = 0;
    FUZZ_CHECK(thread.WaitResponse(0, answer, sizeof answer, length));
    FUZZ_CHECK(Bytes(answer, answer + length) == expectedAnswer);
  }
  if (pendingAtStart) {
    uint8_t answer[CCncJ5UsbCommThread::kBufferSize];
    uint16_t length = 0;
    FUZZ_CHECK(!thread.WaitResponse(0, answer, sizeof answer, length));
  }
  std::string got(CCncJ5UsbCommThread::kTerminalBufferMax + 1, '\0');
  got.resize(thread.ReadTerminalChars(reinterpret_cast<uint8_t*>(got.data()), static_cast<uint16_t>(got.size())));
  FUZZ_CHECK(got == terminal);
  return 0;
}
