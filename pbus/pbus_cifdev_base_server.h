// TPBusCifdevBaseServer: the Profibus servers' way to the card through the card vendor's device
// library instead of the DP-RAM: the library's driver and one of its boards are opened with the
// server object and closed with it; a message goes to the card with DevPutMessage and comes from
// it with DevGetMessage, each given the time left until the command's deadline. A library
// time-out (-17) is status 4; any other failure is status 10 with a "CIFDEF Error" line that
// shows the library's code.
#pragma once

#include <cstdint>
#include <string>

#include "pbus/cif_device_library.h"
#include "pbus/pbus_server.h"

class TPBusCifdevBaseServer : public TPBusServer {
 public:
  // Opens the library's driver and, when it opened, the board; the library must outlive the
  // server. A library that is not loaded leaves both closed.
  TPBusCifdevBaseServer(const char* serverName, const char* programFileName, const char* dncTraceFileName,
                        const TCifDeviceLibrary& library, uint16_t boardNumber,
                        uint16_t slotCount = kPBusServerSlots);
  ~TPBusCifdevBaseServer() override;

  // The base Init (once); then 0 when the board is ready, 10 when not.
  int16_t Init() override;
  std::string InitFailureReason() const override;
  // Nothing to install: the library brings its own driver.
  bool CreateServiceA() override { return true; }
  bool CloseService() override { return true; }

  // Handles what waits for the host, then puts msg with DevPutMessage: 0, 4 or 10.
  uint8_t SendRequest(const TPBusMessage& msg);
  // The next message with DevGetMessage: 0, 4 or 10.
  uint8_t ReceiveConfirmation(TPBusMessage& msg);
  // Takes the waiting message with DevGetMessage (no time-out) and discards it; traced. 0.
  uint8_t HandleNotRequestedAnswers() override;
  // DevGetMBXState: the host mailbox holds a message.
  bool HostMessageWaiting() override;

  uint8_t PutRequest(const TPBusMessage& msg) override { return SendRequest(msg); }
  uint8_t TakeMessage(TPBusMessage& msg) override { return ReceiveConfirmation(msg); }

  bool DeviceOpen() const override { return mDriverOpen && mBoardReady; }
  bool DriverOpen() const { return mDriverOpen; }
  bool BoardReady() const { return mBoardReady; }
  uint16_t BoardNumber() const { return mBoardNumber; }

 protected:
  const char* DeviceNotOpenText() const override;
  const TCifFunctions& Fn() const { return mLibrary.Fn(); }
  // A library result that is neither success nor time-out: the CIFDEF line with its code and text.
  void WriteCifdevError(int16_t result, const char* text);

 private:
  // DevGetMessage into a buffer of the library's size; the message (at most 255 data bytes) into msg.
  int16_t GetMessage(TPBusMessage& msg, DWORD timeOutMs);

  const TCifDeviceLibrary& mLibrary;
  uint16_t mBoardNumber;
  bool mDriverOpen = false;
  bool mBoardReady = false;
};
