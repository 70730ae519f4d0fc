// The simulated Profibus card's mailbox firmware: the flag handshake of both mailboxes, the
// requests taken in order, the answers and indications delivered one at a time, the cyclic
// exchange with the host's bus reset, and the faults drawn from a seed.

#include "sim/pbus_card.h"

#include <algorithm>

#include "sim/module_bus.h"

namespace {

// A stray message answers a service nobody asked for.
constexpr uint8_t kStrayService = 0x05;
// The fourth value a drawn confirmation error can take, besides the three named error codes.
constexpr uint8_t kOtherConfirmError = 0x12;
// An error confirmation carries the request's X header followed by two error code bytes.
constexpr size_t kErrorConfirmationLn = kXHdrSize + 2;

// Both read-write services count; only answers to these requests meet injected faults.
bool IsReadWrite(uint8_t command) { return command == kMsac1ReadWrite || command == kMsac2mReadWrite; }

}  // namespace

// A rate of zero or less returns before drawing, so a fault that is switched off does not shift
// the random sequence of the others; a rate of 1 or more always strikes.
bool TSimPBusFaults::Happens(double rate) {
  if (rate <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(mRng) < rate;
}

uint8_t TSimPBusFaults::ConfirmError() {
  static constexpr uint8_t kErrors[] = {kPBusConAd, kPBusConNeg, kPBusNoDataExchange, kOtherConfirmError};
  return kErrors[mRng() % 4];
}

TSimPBusCard::TSimPBusCard(std::span<uint8_t> dpRam, Answerer answerer)
    : mDpRam(dpRam), mAnswerer(std::move(answerer)) {}

// Receiver and sender are swapped, the message number is kept and the answered service is the
// request's command; Ln 0 means no data.
TPBusMessage TSimPBusCard::Confirmation(const TPBusMessage& request) {
  TPBusMessage c;
  c.Bytes[kPBusReceiver] = request.Bytes[kPBusSender];
  c.Bytes[kPBusSender] = request.Bytes[kPBusReceiver];
  c.Bytes[kPBusLn] = 0;
  c.Bytes[kPBusNumber] = request.Bytes[kPBusNumber];
  c.Bytes[kPBusAnswer] = request.Command();
  return c;
}

// The request's X header is copied so that the error answer names the same station and direction;
// the two error codes follow it.
TPBusMessage TSimPBusCard::ErrorConfirmation(const TPBusMessage& request, uint8_t f, uint8_t ec1, uint8_t ec2) {
  TPBusMessage c = Confirmation(request);
  std::copy_n(request.Data(), kXHdrSize, c.Data());
  c.Bytes[kPBusError] = f;
  c.Data()[kXHdrSize] = ec1;
  c.Data()[kXHdrSize + 1] = ec2;
  c.Bytes[kPBusLn] = kErrorConfirmationLn;
  return c;
}

// Addressed from the Profibus task to the host application; a null data pointer leaves the data
// bytes as constructed while Ln is still set.
TPBusMessage TSimPBusCard::Indication(uint8_t command, uint8_t ln, const uint8_t* data) {
  TPBusMessage m;
  m.Bytes[kPBusReceiver] = kPBusHostApplication;
  m.Bytes[kPBusSender] = kPBusProfibusTask;
  m.Bytes[kPBusLn] = ln;
  m.Bytes[kPBusCommand] = command;
  if (data) std::copy_n(data, ln, m.Data());
  return m;
}

void TSimPBusCard::SetCyclicRunning(bool on) {
  // Only the cyclic channel bit changes, and any scheduled restart is cancelled.
  DeviceFlags() = static_cast<uint8_t>(on ? DeviceFlags() | kCyclicChannelBit : DeviceFlags() & ~kCyclicChannelBit);
  mCyclicRestart = 0;
}

void TSimPBusCard::StopCyclic(unsigned polls) {
  SetCyclicRunning(false);
  // With polls 0 the exchange stays stopped until a bus reset or SetCyclicRunning; at mPolls 100
  // with polls 5 it restarts on poll 105.
  if (polls != 0) mCyclicRestart = mPolls + polls;
}

std::vector<TPBusMessage> TSimPBusCard::AnswerRequest(const TPBusMessage& request) {
  // A class-1 read or write meets no station while the cyclic exchange is stopped.
  if (request.Command() == kMsac1ReadWrite && !CyclicRunning()) {
    return {ErrorConfirmation(request, kPBusNoDataExchange, 0, 0)};
  }
  if (mAnswerer) return mAnswerer(request);
  return {Confirmation(request)};
}

void TSimPBusCard::InjectFaults(const TPBusMessage& request, std::vector<TPBusMessage>& answers,
                                uint64_t& notBefore) {
  TSimPBusFaults& f = *mFaults;
  TSimPBusFaults::TCounts& n = f.mCounts;
  const TSimPBusFaultRates& r = f.mRates;
  // A missing confirmation empties the answers and skips every other fault.
  if (f.Happens(r.missingConfirmation)) {
    ++n.missing;
    answers.clear();
    return;
  }
  for (TPBusMessage& a : answers) {
    // Only successful read-write confirmations that hold a full X header are altered.
    if (!IsReadWrite(a.Answer()) || a.Error() != 0 || a.Ln() < kXHdrSize) continue;
    if (f.Happens(r.confirmError)) {
      ++n.confirmErrors;
      a = ErrorConfirmation(request, f.ConfirmError(), f.Byte(), f.Byte());
    } else if (a.Data()[kXHdrDirection] == kXHdrRead && f.Happens(r.wrongLength)) {
      ++n.wrongLengths;
      // Adding 1..255 in 8-bit arithmetic always changes the length byte; a drawn byte of 254 adds
      // 255, which leaves the length one short.
      a.Data()[kXHdrLength] = static_cast<uint8_t>(a.Data()[kXHdrLength] + 1 + f.Byte() % 255);
    }
  }
  if (f.Happens(r.abortIndication)) {
    ++n.aborts;
    const uint8_t reason[3] = {f.Byte(), f.Byte(), f.Byte()};  // Loc, Subnet, Reason
    // Indications go in front of the confirmation; close is inserted after abort, so when both
    // strike the close comes first.
    answers.insert(answers.begin(), Indication(kMsac2mAbort, sizeof reason, reason));
  }
  if (f.Happens(r.closeIndication)) {
    ++n.closes;
    answers.insert(answers.begin(), Indication(kMsac2mClose));
  }
  if (f.Happens(r.slowConfirmation)) {
    ++n.slow;
    // The delay applies to every message of this request, and since delivery is in order it also
    // holds back everything queued behind them.
    notBefore = mPolls + r.slowPolls;
  }
  if (f.Happens(r.strayMessage)) {
    ++n.strays;
    TPBusMessage stray = Confirmation(request);
    stray.Bytes[kPBusAnswer] = kStrayService;
    // A stray has 0..12 random data bytes and follows the real answers.
    stray.Bytes[kPBusLn] = static_cast<uint8_t>(f.Byte() % 13);
    for (size_t i = 0; i < stray.Ln(); ++i) stray.Data()[i] = f.Byte();
    answers.push_back(stray);
  }
}

unsigned TSimPBusCard::Poll() {
  unsigned done = 0;
  // mPolls counts every call and is the clock for notBefore and for cyclic restarts.
  ++mPolls;
  // The bus reset is handled first, so a request taken in the same poll already sees the exchange
  // running.
  if (HostFlags() & kBusResetBit) {
    // The request is taken back; the cyclic exchange starts anew.
    HostFlags() &= static_cast<uint8_t>(~kBusResetBit);
    SetCyclicRunning(true);
    ++mBusResets;
    done |= kBusReset;
  }
  if (mCyclicRestart != 0 && mPolls >= mCyclicRestart) SetCyclicRunning(true);
  // A request waits while the device and host mailbox bits differ; toggling the device bit
  // acknowledges it, and mTaking can hold requests back.
  if (mTaking && ((DeviceFlags() ^ HostFlags()) & kDeviceMailboxBit)) {
    TPBusMessage request;
    const uint8_t* box = mDpRam.data() + kDeviceMailbox;
    std::copy_n(box, kPBusHeaderSize + box[kPBusLn], request.Bytes);
    DeviceFlags() ^= kDeviceMailboxBit;
    mRequests.push_back(request);
    const bool readWrite = IsReadWrite(request.Command());
    // The stop is drawn before answering, so this very request gets the no-data-exchange error
    // confirmation.
    if (mFaults && request.Command() == kMsac1ReadWrite && CyclicRunning() &&
        mFaults->Happens(mFaults->mRates.cyclicStop)) {
      ++mFaults->mCounts.cyclicStops;
      StopCyclic(mFaults->mRates.cyclicDownPolls);
    }
    std::vector<TPBusMessage> answers = AnswerRequest(request);
    uint64_t notBefore = 0;
    if (mFaults && readWrite) InjectFaults(request, answers, notBefore);
    for (const TPBusMessage& m : answers) mOutgoing.push_back({m, notBefore});
    done |= kTookRequest;
  }
  // At most one message goes out per poll, only when the host mailbox bits match (the host has
  // taken the last one) and the front message is due.
  if (!mOutgoing.empty() && mOutgoing.front().notBefore <= mPolls &&
      !((DeviceFlags() ^ HostFlags()) & kHostMailboxBit)) {
    const TPBusMessage& m = mOutgoing.front().msg;
    std::copy_n(m.Bytes, m.Size(), mDpRam.data() + kHostMailbox);
    mOutgoing.pop_front();
    DeviceFlags() ^= kHostMailboxBit;
    done |= kDeliveredMessage;
  }
  return done;
}

bool TSimPBusDncBlocks::Present(uint8_t station) {
  // Stations below the offset never have a module; otherwise the station less the offset is the
  // axis on the bus.
  return station >= kStationOffset && mBus.Find(mCnc, static_cast<uint8_t>(station - kStationOffset)) != nullptr;
}

TPBusMessage TSimPBusDncBlocks::ReadWrite(const TPBusMessage& request) {
  TPBusMessage c = TSimPBusCard::Confirmation(request);
  const uint8_t* x = request.Data();
  const uint8_t station = x[kXHdrStation];
  std::copy_n(x, kXHdrSize, c.Data());
  c.Bytes[kPBusLn] = kXHdrSize;
  if (x[kXHdrDirection] == kXHdrWrite) {
    if (mFailWrites > 0) {
      --mFailWrites;
      return TSimPBusCard::ErrorConfirmation(request, mFailF, mFailEc1, mFailEc2);
    }
    const uint8_t* block = x + kXHdrSize;
    // The length is the smaller of the X header's length byte and the data that follows the header
    // in the message, and is zero when Ln is shorter than the header.
    const size_t length = std::min<size_t>(x[kXHdrLength], request.Ln() - std::min<size_t>(request.Ln(), kXHdrSize));
    if (length < kDncBlockHeaderSize) return TSimPBusCard::ErrorConfirmation(request, kPBusConAd, 0, 0);
    TJ5_DRV_DNC_PARAMS p{};
    p.Cnc = mCnc;
    p.Axis = static_cast<uint8_t>(block[0] - kBusAddressOffset);
    p.Type = block[2];
    PutDncPayload(p, block + kDncBlockHeaderSize, length - kDncBlockHeaderSize);
    const TSimAnswer a = mBus.Execute(p);
    // The answer block is kept per station for a later read: the request's block header, SubType,
    // Count, then the answer data, cut to the size of Data.
    std::vector<uint8_t>& answer = mAnswerBlocks[station];
    answer.assign(block, block + kDncBlockHeaderSize);
    answer.push_back(p.SubType);
    answer.push_back(p.Count);
    // answerLength includes SubType and Count, so an answerLength of 6 keeps 4 data bytes.
    const size_t data = a.answerLength > 2 ? a.answerLength - 2 : 0;
    answer.insert(answer.end(), p.Data, p.Data + std::min(data, sizeof p.Data));
    return c;
  }
  // Read: as much of the kept answer as asked for.
  size_t length = std::min<size_t>(x[kXHdrLength], kPBusMaxData - kXHdrSize);
  if (mShortReads > 0) {
    --mShortReads;
    if (length > 0) --length;
  }
  // A station never written gets an empty entry here, so its read returns zero bytes of the
  // requested length.
  const std::vector<uint8_t>& answer = mAnswerBlocks[station];
  c.Data()[kXHdrLength] = static_cast<uint8_t>(length);
  std::fill_n(c.Data() + kXHdrSize, length, 0);
  std::copy_n(answer.begin(), std::min(length, answer.size()), c.Data() + kXHdrSize);
  c.Bytes[kPBusLn] = static_cast<uint8_t>(kXHdrSize + length);
  return c;
}

TPBusMessage TSimPBusClass2Stations::CloseIndication() { return TSimPBusCard::Indication(kMsac2mClose); }

TPBusMessage TSimPBusClass2Stations::CloseOnOwn() {
  mOpen = false;
  return CloseIndication();
}

std::vector<TPBusMessage> TSimPBusClass2Stations::Answer(const TPBusMessage& request) {
  switch (request.Command()) {
    case kMsac2mInitiate: {
      TPBusMessage c = TSimPBusCard::Confirmation(request);
      const uint8_t station = request.Data()[0];
      // The connection opens only to a station with a module; a later initiate to another present
      // station replaces the open one.
      if (mBlocks.Present(station)) {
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
      // An abort is answered with a close indication rather than a confirmation.
      mOpen = false;
      return {CloseIndication()};
    case kMsac2mReadWrite:
      // A class-2 read-write needs an open connection to the station it names.
      if (!mOpen || request.Data()[kXHdrStation] != mStation) {
        return {TSimPBusCard::ErrorConfirmation(request, kPBusConAd, 0, 0)};
      }
      return {mBlocks.ReadWrite(request)};
    default:
      return {TSimPBusCard::Confirmation(request)};
  }
}

std::vector<TPBusMessage> TSimPBusClass1Stations::Answer(const TPBusMessage& request) {
  // Any service other than a class-1 read-write is confirmed plainly, without reaching the bus.
  if (request.Command() != kMsac1ReadWrite) return {TSimPBusCard::Confirmation(request)};
  const uint8_t station = request.Data()[kXHdrStation];
  // No module at the station: it does not answer.
  if (!mBlocks.Present(station)) return {TSimPBusCard::ErrorConfirmation(request, kPBusConNeg, 0x80, 0x01)};
  return {mBlocks.ReadWrite(request)};
}
