// The simulated Profibus card's mailbox firmware: the flag handshake of both mailboxes, the
// requests taken in order, and the answers and indications delivered one at a time.

#include "sim/pbus_card.h"

#include <algorithm>

#include "sim/module_bus.h"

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

TPBusMessage TSimPBusClass2Stations::CloseIndication() {
  TPBusMessage m;
  m.Bytes[kPBusReceiver] = kPBusHostApplication;
  m.Bytes[kPBusSender] = kPBusProfibusTask;
  m.Bytes[kPBusCommand] = kMsac2mClose;
  return m;
}

TPBusMessage TSimPBusClass2Stations::CloseOnOwn() {
  mOpen = false;
  return CloseIndication();
}

std::vector<TPBusMessage> TSimPBusClass2Stations::Answer(const TPBusMessage& request) {
  switch (request.Command()) {
    case kMsac2mInitiate: {
      TPBusMessage c = TSimPBusCard::Confirmation(request);
      const uint8_t station = request.Data()[0];
      const bool present = station >= kStationOffset &&
                           mBus.Find(mCnc, static_cast<uint8_t>(station - kStationOffset)) != nullptr;
      if (present) {
        mOpen = true;
        mStation = station;
      } else {
        // Negative confirmation: the station does not answer.
        c.Bytes[kPBusError] = kPBusConNeg;
        c.Bytes[kPBusLn] = 3;
        c.Data()[0] = station;
        c.Data()[1] = 0x80;
        c.Data()[2] = 0x01;
      }
      return {c};
    }
    case kMsac2mAbort:
      mOpen = false;
      return {CloseIndication()};
    case kMsac2mReadWrite:
      return ReadWrite(request);
    default:
      return {TSimPBusCard::Confirmation(request)};
  }
}

std::vector<TPBusMessage> TSimPBusClass2Stations::ReadWrite(const TPBusMessage& request) {
  TPBusMessage c = TSimPBusCard::Confirmation(request);
  const uint8_t* x = request.Data();
  std::copy_n(x, kXHdrSize, c.Data());
  c.Bytes[kPBusLn] = kXHdrSize;
  if (!mOpen || x[kXHdrStation] != mStation) {
    c.Bytes[kPBusError] = kPBusConAd;
    return {c};
  }
  if (x[kXHdrDirection] == kXHdrWrite) {
    if (mFailWrites > 0) {
      --mFailWrites;
      c.Bytes[kPBusError] = mFailF;
      c.Data()[8] = mFailEc1;
      c.Data()[9] = mFailEc2;
      c.Bytes[kPBusLn] = kXHdrSize + 2;
      return {c};
    }
    const uint8_t* block = x + kXHdrSize;
    const size_t payload = x[kXHdrLength] - kDncBlockHeaderSize;
    TJ5_DRV_DNC_PARAMS p{};
    p.Cnc = mCnc;
    p.Axis = static_cast<uint8_t>(block[0] - kBusAddressOffset);
    p.Type = block[2];
    if (payload > 0) p.SubType = block[kDncBlockHeaderSize];
    if (payload > 1) p.Count = block[kDncBlockHeaderSize + 1];
    if (payload > 2) std::copy_n(block + kDncBlockHeaderSize + 2, payload - 2, p.Data);
    const TSimAnswer a = mBus.Execute(p);
    mAnswerBlock.assign(block, block + kDncBlockHeaderSize);
    mAnswerBlock.push_back(p.SubType);
    mAnswerBlock.push_back(p.Count);
    const size_t data = a.answerLength > 2 ? a.answerLength - 2 : 0;
    mAnswerBlock.insert(mAnswerBlock.end(), p.Data, p.Data + std::min(data, sizeof p.Data));
    return {c};
  }
  // Read: as much of the kept answer as asked for.
  size_t length = std::min<size_t>(x[kXHdrLength], kPBusMaxData - kXHdrSize);
  if (mShortReads > 0) {
    --mShortReads;
    if (length > 0) --length;
  }
  c.Data()[kXHdrLength] = static_cast<uint8_t>(length);
  std::fill_n(c.Data() + kXHdrSize, length, 0);
  std::copy_n(mAnswerBlock.begin(), std::min(length, mAnswerBlock.size()), c.Data() + kXHdrSize);
  c.Bytes[kPBusLn] = static_cast<uint8_t>(kXHdrSize + length);
  return {c};
}
