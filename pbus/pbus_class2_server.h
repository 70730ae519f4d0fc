// TPBusClass2Server: reaches each axis module as a class-2 master. A DNC command opens an
// acyclic connection to the module's station (Axis + 3), writes the request block and, when the
// type has an answer, reads the answer block. One connection is open at a time: a command for
// another axis aborts the open one first. The card reports the end of a connection with its
// close indication, whether after our abort or on its own.
//
// The exchange is TPBusClass2Exchange, written once for both ways to the card: over the DP-RAM
// mailboxes here, over the device library in TPBusClass2CifdevServer.
#pragma once

#include <cstdint>
#include <utility>

#include "pbus/pbus_base_server.h"

constexpr const char* kPBusClass2ServerName = "KD_PBUS_CLASS2_SERVER";

// A connection closed by the card while another answer was awaited.
constexpr uint8_t kPBusConnectionClosed = 128;

constexpr uint8_t kPBusNoAxis = 0xFF;
constexpr DWORD kPBusInitiateTimeOutMs = 2000;
constexpr int kPBusConnectAttempts = 2;
constexpr uint8_t kPBusInitiateLn = 17;
constexpr uint8_t kPBusAbortLn = 2;

// Where the two ways to the card differ in the class-2 exchange: the lines of the answer wait
// (named after the operation that waits) and whether a command refused because the way to the
// card is not open counts an error.
struct TPBusClass2Variant {
  const char* close;
  const char* unexpectedClose;
  const char* abort;      // full trace
  const char* abortLine;  // errors only, with Loc, Subnet and Reason
  const char* timeOut;
  bool unopenedCountsError;
};

template <class Link>
class TPBusClass2Exchange : public Link {
 public:
  template <class... LinkArgs>
  explicit TPBusClass2Exchange(const TPBusClass2Variant& variant, LinkArgs&&... linkArgs)
      : Link(kPBusClass2ServerName, std::forward<LinkArgs>(linkArgs)...), mVariant(variant) {}
  ~TPBusClass2Exchange() override;

  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS& params) override;
  void WaitAfterModeChange() override;
  // The waiting message is taken as an answer nobody asked for; a close among them marks the
  // connection closed.
  uint8_t HandleNotRequestedAnswers() override;

  uint8_t OpenConnection(uint8_t axis, DWORD timeOutMs);
  uint8_t CloseConnection();
  // Takes messages until one answers `expected` (0: any), a close indication arrives or the
  // command's deadline passes. Abort indications are traced and waited past.
  uint8_t WaitForAnswer(uint8_t expected, TPBusMessage& buffer);
  uint8_t KommandoBlockSenden(TJ5_DRV_DNC_PARAMS& params);
  uint8_t AntwortBlockEmpfangen(TJ5_DRV_DNC_PARAMS& params);

  bool Connected() const { return mConnected; }
  uint8_t ConnectedAxis() const { return mConnectedAxis; }
  uint8_t Sequence() const { return mSequence; }

 protected:
  // The answer to the request just sent, past the indications.
  uint8_t AwaitConfirmation(TPBusMessage& buffer) override { return WaitForAnswer(this->mRequest.Command(), buffer); }

 private:
  TPBusClass2Variant mVariant;
  uint8_t mSequence = 1;
  uint8_t mConnectedAxis = kPBusNoAxis;
  bool mConnected = false;
  uint8_t mMessageNumber = 0;
};

extern template class TPBusClass2Exchange<TPBusBaseServer>;

class TPBusClass2Server : public TPBusClass2Exchange<TPBusBaseServer> {
 public:
  TPBusClass2Server(const char* programFileName, const char* dncTraceFileName, TVarnetLink link,
                    uint16_t slotCount = kPBusServerSlots);
};
