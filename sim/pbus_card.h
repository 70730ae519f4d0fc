// TSimPBusCard: the mailbox firmware of a Profibus master card, simulated on the card's 8 KB of
// DP-RAM. Each poll takes a message the host announced in the device mailbox (and hands the
// mailbox back by toggling its bit 1), lets the answerer turn it into the messages it answers
// with, and delivers the next waiting message into the host mailbox once the host has
// acknowledged the one before (toggling its bit 0). Without an answerer each request gets a
// confirmation without data and error: receiver and sender swapped, its number, the answered
// command in byte 4.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <vector>

#include "pbus/pbus_message.h"

class TSimPBusCard {
 public:
  using Answerer = std::function<std::vector<TPBusMessage>(const TPBusMessage& request)>;

  // dpRam: the card's kPBusDpRamSize bytes; they must outlive the card.
  explicit TSimPBusCard(std::span<uint8_t> dpRam, Answerer answerer = nullptr);

  // What a poll did, as bits.
  static constexpr unsigned kTookRequest = 1, kDeliveredMessage = 2;
  unsigned Poll();

  // A message of the card's own (an indication), delivered after those already waiting.
  void Indicate(const TPBusMessage& msg) { mOutgoing.push_back(msg); }
  // Device flags bit 5.
  void SetCyclicRunning(bool on);
  // When false, announced messages stay in the device mailbox.
  void SetTakingRequests(bool on) { mTaking = on; }

  const std::vector<TPBusMessage>& Requests() const { return mRequests; }
  size_t Waiting() const { return mOutgoing.size(); }

  static TPBusMessage Confirmation(const TPBusMessage& request);

 private:
  uint8_t& DeviceFlags() { return mDpRam[kDeviceFlags]; }
  uint8_t HostFlags() const { return mDpRam[kHostFlags]; }

  std::span<uint8_t> mDpRam;
  Answerer mAnswerer;
  bool mTaking = true;
  std::vector<TPBusMessage> mRequests;
  std::deque<TPBusMessage> mOutgoing;
};

class TSimModuleBus;

// The class-2 side of the simulated card: connections to the stations of the axis modules on a
// module bus (station = axis + 3, modules of one CNC). Its Answer is a TSimPBusCard answerer: an
// initiate opens the connection (refused with CON_NEG where no module answers), a write executes
// the DNC block on the module and keeps its answer for the read that follows, an abort is
// answered by the close indication. One connection is open at a time.
class TSimPBusClass2Stations {
 public:
  TSimPBusClass2Stations(TSimModuleBus& bus, uint8_t cnc) : mBus(bus), mCnc(cnc) {}

  std::vector<TPBusMessage> Answer(const TPBusMessage& request);

  // The modules restarted after a mode change: the connection is gone without an indication.
  void DropConnection() { mOpen = false; }
  // The card ends the connection on its own: the close indication to deliver.
  TPBusMessage CloseOnOwn();
  bool Open() const { return mOpen; }
  uint8_t Station() const { return mStation; }

  // Faults for the next read and write confirmations: the write confirmations carry error byte
  // f with EC1/EC2; the read confirmations claim one byte less than asked for.
  void FailWrites(int count, uint8_t f, uint8_t ec1, uint8_t ec2) {
    mFailWrites = count;
    mFailF = f;
    mFailEc1 = ec1;
    mFailEc2 = ec2;
  }
  void ShortenReads(int count) { mShortReads = count; }

  static TPBusMessage CloseIndication();

 private:
  std::vector<TPBusMessage> ReadWrite(const TPBusMessage& request);

  TSimModuleBus& mBus;
  uint8_t mCnc;
  bool mOpen = false;
  uint8_t mStation = 0;
  // The last write's answer block: its head and the answer payload.
  std::vector<uint8_t> mAnswerBlock;
  int mFailWrites = 0;
  uint8_t mFailF = 0, mFailEc1 = 0, mFailEc2 = 0;
  int mShortReads = 0;
};
