// TPBusDrvTrace: the Profibus trace file, the server name + ".TXT" beside the program, on the
// generic driver trace (file, counter, dumps, lock). Every line begins with the local date and
// time to the millisecond and the number of the DNC command it belongs to; the dumps show the
// PBus messages of the mailboxes, decoded as far as their command says.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/drv_trace.h"
#include "pbus/pbus_message.h"

class TPBusDrvTrace : public TDrvTrace {
 public:
  // fileName beside the program, in directory.
  TPBusDrvTrace(std::string fileName, std::string directory);

  // One more DNC command: its lines carry the new number (only while the file is open).
  void CountCommand() { IncCycCnt(); }
  void WriteLine(const char* text);
  void WriteCifdevError(int code, const char* text);
  // f: the confirmation's error byte; EC1 and EC2 are shown for CON_AD and CON_NEG.
  void WriteConfirmError(const char* name, uint8_t f, uint8_t ec1, uint8_t ec2);
  void WriteAbort(const char* text, uint8_t loc, uint8_t subnet, uint8_t reason);
  // The message's header and data; `available` bytes of it are valid (the data shown are cut to
  // them, whatever its ln says).
  void DumpMessage(const char* tag, const uint8_t* message, size_t available, bool lineEnd = true);
  void DumpMessage(const char* tag, const TPBusMessage& msg, bool lineEnd = true) {
    DumpMessage(tag, msg.Bytes, sizeof msg.Bytes, lineEnd);
  }

 private:
  // "dd.mm.yyyy hh:mm:ss,mmm # n " (with the lock held).
  void AppendPrefix(std::string& line) const;
};
