// TSimPBusCard: the mailbox firmware of a Profibus master card, simulated on the card's 8 KB of
// DP-RAM. Each poll takes a message the host announced in the device mailbox (and hands the
// mailbox back by toggling its bit 1), lets the answerer turn it into the messages it answers
// with, and delivers the next waiting message into the host mailbox once the host has
// acknowledged the one before (toggling its bit 0). Without an answerer each request gets a
// confirmation without data and error: receiver and sender swapped, its number, the answered
// command in byte 4.
//
// As class-1 master the card runs the cyclic exchange (device flags bit 5); while it is stopped
// every class-1 read or write is answered with error 0x83. The host's bus reset request (host
// flags bit 6) is taken back by the card, which restarts the cyclic exchange.
//
// Faults (TSimPBusFaults) are drawn per read or write request from a seeded generator, so a seed
// and the rates repeat a run exactly.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <random>
#include <span>
#include <vector>

#include "pbus/pbus_message.h"

// How often each fault happens: a probability (0 never .. 1 always) per read or write request
// the card takes.
struct TSimPBusFaultRates {
  double confirmError = 0;         // the confirmation carries f: 0x36, 0xFF, 0x83 or another
  double closeIndication = 0;      // a close indication comes before the answer
  double abortIndication = 0;      // an abort indication comes before the answer
  double strayMessage = 0;         // after the answer, a message answering nothing waits
  double wrongLength = 0;          // a read confirmation's XHdr claims another block length
  double slowConfirmation = 0;     // the answer waits slowPolls polls before it is delivered
  double missingConfirmation = 0;  // the request is taken and never answered
  double cyclicStop = 0;           // class 1: the cyclic exchange stops for cyclicDownPolls polls
  unsigned slowPolls = 50;
  unsigned cyclicDownPolls = 200;  // 0: until the host's bus reset
};

class TSimPBusFaults {
 public:
  TSimPBusFaults(uint32_t seed, const TSimPBusFaultRates& rates) : mRng(seed), mRates(rates) {}

  // What was injected so far.
  struct TCounts {
    unsigned confirmErrors = 0, closes = 0, aborts = 0, strays = 0, wrongLengths = 0, slow = 0, missing = 0,
             cyclicStops = 0;
  };
  const TCounts& Injected() const { return mCounts; }
  const TSimPBusFaultRates& Rates() const { return mRates; }

  // One draw: true with probability rate.
  bool Happens(double rate);
  uint8_t Byte() { return static_cast<uint8_t>(mRng()); }
  // 0x36, 0xFF, 0x83 or another error byte, each a quarter of the time.
  uint8_t ConfirmError();

 private:
  friend class TSimPBusCard;
  std::mt19937 mRng;
  TSimPBusFaultRates mRates;
  TCounts mCounts;
};

class TSimPBusCard {
 public:
  using Answerer = std::function<std::vector<TPBusMessage>(const TPBusMessage& request)>;

  // dpRam: the card's kPBusDpRamSize bytes; they must outlive the card.
  explicit TSimPBusCard(std::span<uint8_t> dpRam, Answerer answerer = nullptr);

  // What a poll did, as bits.
  static constexpr unsigned kTookRequest = 1, kDeliveredMessage = 2, kBusReset = 4;
  unsigned Poll();

  // A message of the card's own (an indication), delivered after those already waiting.
  void Indicate(const TPBusMessage& msg) { mOutgoing.push_back({msg, 0}); }
  // Device flags bit 5.
  void SetCyclicRunning(bool on);
  bool CyclicRunning() const { return (mDpRam[kDeviceFlags] & kCyclicChannelBit) != 0; }
  // Stops the cyclic exchange; it restarts by itself after `polls` polls (0: only on a bus reset).
  void StopCyclic(unsigned polls = 0);
  // When false, announced messages stay in the device mailbox.
  void SetTakingRequests(bool on) { mTaking = on; }
  // Faults to inject into the read and write exchanges; null: none. The faults outlive the card.
  void SetFaults(TSimPBusFaults* faults) { mFaults = faults; }

  const std::vector<TPBusMessage>& Requests() const { return mRequests; }
  // A card that runs for long keeps none of them.
  void ForgetRequests() { mRequests.clear(); }
  size_t Waiting() const { return mOutgoing.size(); }
  unsigned BusResets() const { return mBusResets; }
  uint64_t Polls() const { return mPolls; }

  static TPBusMessage Confirmation(const TPBusMessage& request);
  // The confirmation of a read or write: its XHdr, error byte f and the error codes EC1, EC2.
  static TPBusMessage ErrorConfirmation(const TPBusMessage& request, uint8_t f, uint8_t ec1, uint8_t ec2);
  static TPBusMessage Indication(uint8_t command, uint8_t ln = 0, const uint8_t* data = nullptr);

 private:
  struct TOutgoing {
    TPBusMessage msg;
    uint64_t notBefore;  // poll number from which it may be delivered
  };
  uint8_t& DeviceFlags() { return mDpRam[kDeviceFlags]; }
  uint8_t& HostFlags() { return mDpRam[kHostFlags]; }
  std::vector<TPBusMessage> AnswerRequest(const TPBusMessage& request);
  // The drawn faults on the answers to one read or write request.
  void InjectFaults(const TPBusMessage& request, std::vector<TPBusMessage>& answers, uint64_t& notBefore);

  std::span<uint8_t> mDpRam;
  Answerer mAnswerer;
  bool mTaking = true;
  TSimPBusFaults* mFaults = nullptr;
  std::vector<TPBusMessage> mRequests;
  std::deque<TOutgoing> mOutgoing;
  uint64_t mPolls = 0;
  uint64_t mCyclicRestart = 0;  // poll of the cyclic exchange's own restart; 0: none due
  unsigned mBusResets = 0;
};

class TSimModuleBus;

// The DNC blocks of both classes: a write executes the block on the module of its bus address
// and keeps the answer block for the station's next read; a read answers as much of it as asked.
class TSimPBusDncBlocks {
 public:
  TSimPBusDncBlocks(TSimModuleBus& bus, uint8_t cnc) : mBus(bus), mCnc(cnc) {}

  // A module answers at the station (Axis + 3).
  bool Present(uint8_t station);
  // The confirmation of a read or write request at a present station.
  TPBusMessage ReadWrite(const TPBusMessage& request);

  // Faults for the next read and write confirmations: the write confirmations carry error byte
  // f with EC1/EC2; the read confirmations claim one byte less than asked for.
  void FailWrites(int count, uint8_t f, uint8_t ec1, uint8_t ec2) {
    mFailWrites = count;
    mFailF = f;
    mFailEc1 = ec1;
    mFailEc2 = ec2;
  }
  void ShortenReads(int count) { mShortReads = count; }

 private:
  TSimModuleBus& mBus;
  uint8_t mCnc;
  // The last write's answer block per station: its head and the answer payload.
  std::map<uint8_t, std::vector<uint8_t>> mAnswerBlocks;
  int mFailWrites = 0;
  uint8_t mFailF = 0, mFailEc1 = 0, mFailEc2 = 0;
  int mShortReads = 0;
};

// The class-2 side of the simulated card: connections to the stations of the axis modules on a
// module bus (station = axis + 3, modules of one CNC). Its Answer is a TSimPBusCard answerer: an
// initiate opens the connection (refused with CON_NEG where no module answers), a write executes
// the DNC block on the module and keeps its answer for the read that follows, an abort is
// answered by the close indication. One connection is open at a time.
class TSimPBusClass2Stations {
 public:
  TSimPBusClass2Stations(TSimModuleBus& bus, uint8_t cnc) : mBlocks(bus, cnc) {}

  std::vector<TPBusMessage> Answer(const TPBusMessage& request);

  // The modules restarted after a mode change: the connection is gone without an indication.
  void DropConnection() { mOpen = false; }
  // The card ends the connection on its own: the close indication to deliver.
  TPBusMessage CloseOnOwn();
  bool Open() const { return mOpen; }
  uint8_t Station() const { return mStation; }

  void FailWrites(int count, uint8_t f, uint8_t ec1, uint8_t ec2) { mBlocks.FailWrites(count, f, ec1, ec2); }
  void ShortenReads(int count) { mBlocks.ShortenReads(count); }

  static TPBusMessage CloseIndication();

 private:
  TSimPBusDncBlocks mBlocks;
  bool mOpen = false;
  uint8_t mStation = 0;
};

// The class-1 side: acyclic reads and writes (MSAC1_Read_Write) to the stations of the axis
// modules on a module bus (station = axis + 3, modules of one CNC), each on its own, with no
// connection. A station without a module is refused with CON_NEG. That the cyclic exchange runs
// is the card's part (TSimPBusCard::SetCyclicRunning).
class TSimPBusClass1Stations {
 public:
  TSimPBusClass1Stations(TSimModuleBus& bus, uint8_t cnc) : mBlocks(bus, cnc) {}

  std::vector<TPBusMessage> Answer(const TPBusMessage& request);

  void FailWrites(int count, uint8_t f, uint8_t ec1, uint8_t ec2) { mBlocks.FailWrites(count, f, ec1, ec2); }
  void ShortenReads(int count) { mBlocks.ShortenReads(count); }

 private:
  TSimPBusDncBlocks mBlocks;
};
