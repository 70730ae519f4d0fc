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
