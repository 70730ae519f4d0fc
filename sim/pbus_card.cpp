// The simulated Profibus card's mailbox firmware: the flag handshake of both mailboxes, the
// requests taken in order, and the answers and indications delivered one at a time.

#include "sim/pbus_card.h"

#include <algorithm>

TSimPBusCard::TSimPBusCard(std::span<uint8_t> dpRam, Answerer answerer)
    : mDpRam(dpRam), mAnswerer(std::move(answerer)) {}

TPBusMessage TSimPBusCard::Confirmation(const TPBusMessage& request) {
  TPBusMessage c;
  c.Bytes[kPBusReceiver] = request.Bytes[kPBusSender];
  c.Bytes[kPBusSender] = request.Bytes[kPBusReceiver];
  c.Bytes[kPBusLn] = 0;
  c.Bytes[kPBusNumber] = request.Bytes[kPBusNumber];
  c.Bytes[kPBusAnswer] = request.Command();
  return c;
}

void TSimPBusCard::SetCyclicRunning(bool on) {
  DeviceFlags() = static_cast<uint8_t>(on ? DeviceFlags() | kCyclicChannelBit : DeviceFlags() & ~kCyclicChannelBit);
}

unsigned TSimPBusCard::Poll() {
  unsigned done = 0;
  if (mTaking && ((DeviceFlags() ^ HostFlags()) & kDeviceMailboxBit)) {
    TPBusMessage request;
    const uint8_t* box = mDpRam.data() + kDeviceMailbox;
    std::copy_n(box, kPBusHeaderSize + box[kPBusLn], request.Bytes);
    DeviceFlags() ^= kDeviceMailboxBit;
    mRequests.push_back(request);
    if (mAnswerer) {
      for (const TPBusMessage& m : mAnswerer(request)) mOutgoing.push_back(m);
    } else {
      mOutgoing.push_back(Confirmation(request));
    }
    done |= kTookRequest;
  }
  if (!mOutgoing.empty() && !((DeviceFlags() ^ HostFlags()) & kHostMailboxBit)) {
    const TPBusMessage& m = mOutgoing.front();
    std::copy_n(m.Bytes, m.Size(), mDpRam.data() + kHostMailbox);
    mOutgoing.pop_front();
    DeviceFlags() ^= kHostMailboxBit;
    done |= kDeliveredMessage;
  }
  return done;
}
