// TPBusDrvTrace: the lines of the Profibus trace: texts, confirmation errors, aborts, device
// library errors and message dumps, each behind the date-time and command-number prefix.

#include "pbus/pbus_drv_trace.h"

#include <algorithm>

#include "platform/win32.h"

// The dumps are sized to the largest PBus message: an 8-byte header plus 255 data bytes.
TPBusDrvTrace::TPBusDrvTrace(std::string fileName, std::string directory)
    : TDrvTrace(std::move(fileName), std::move(directory), nullptr, kPBusMessageSize) {}

void TPBusDrvTrace::AppendPrefix(std::string& line) const {
  SYSTEMTIME t{};
  GetLocalTime(&t);
  // Every field is zero-padded and the milliseconds take three digits. The trailing number is the
  // command count, read through CycleCountLocked.
  AppendFormat(line, "%02i.%02i.%04i %02i:%02i:%02i,%03i # %lu ", t.wDay, t.wMonth, t.wYear, t.wHour, t.wMinute,
               t.wSecond, t.wMilliseconds, static_cast<unsigned long>(CycleCountLocked()));
}

void TPBusDrvTrace::WriteLine(const char* text) {
  // The whole line, from the prefix to the newline, is built inside the callback handed to Line.
  Line([this, text](std::string& line) {
    AppendPrefix(line);
    // A null text still writes the prefix and an empty line.
    line += text ? text : "";
    line += '\n';
  });
}

void TPBusDrvTrace::WriteCifdevError(int code, const char* text) {
  Line([this, code, text](std::string& line) {
    AppendPrefix(line);
    AppendFormat(line, "CIFDEF Error %i : %s\n", code, text ? text : "");
  });
}

void TPBusDrvTrace::WriteConfirmError(const char* name, uint8_t f, uint8_t ec1, uint8_t ec2) {
  Line([=, this](std::string& line) {
    AppendPrefix(line);
    const char* n = name ? name : "";
    // f 0 traces "Kein Fehler". CON_AD (0x36) and CON_NEG (0xFF) add EC1 and EC2. Any other value
    // shows f alone, e.g. f 0x12 gives "name : Fehler f = 0x12".
    switch (f) {
      case 0: AppendFormat(line, "%s : Kein Fehler !\n", n); break;
      case kPBusConAd: AppendFormat(line, "%s : Fehler CON_AD ; EC1 = 0x%02x ; EC2 = 0x%02x\n", n, ec1, ec2); break;
      case kPBusConNeg: AppendFormat(line, "%s : Fehler CON_NEG ; EC1 = 0x%02x ; EC2 = 0x%02x\n", n, ec1, ec2); break;
      default: AppendFormat(line, "%s : Fehler f = 0x%02x\n", n, f); break;
    }
  });
}

void TPBusDrvTrace::WriteAbort(const char* text, uint8_t loc, uint8_t subnet, uint8_t reason) {
  Line([=, this](std::string& line) {
    AppendPrefix(line);
    AppendFormat(line, "%s : Loc = 0x%02x ; Subnet = 0x%02x ; Reason = 0x%02x\n", text ? text : "", loc, subnet,
                 reason);
  });
}

void TPBusDrvTrace::DumpMessage(const char* tag, const uint8_t* message, size_t available, bool lineEnd) {
  // Nothing is traced for a null buffer or one shorter than the 8-byte header, so the header bytes
  // read below always exist.
  if (!message || available < kPBusHeaderSize) return;
  Line([=, this](std::string& line) {
    AppendPrefix(line);
    AppendFormat(line, "%s : Hdr = ", tag ? tag : "");
    AppendBytes(line, message, kPBusHeaderSize);
    const uint8_t command = message[kPBusCommand];
    if (command == kMsac2mAbort) line += "; MSAC2M_Abort ";
    // The data shown are cut to the valid bytes: ln 200 with 50 bytes available shows 42.
    const size_t ln = std::min<size_t>(message[kPBusLn], available - kPBusHeaderSize);
    const uint8_t* data = message + kPBusHeaderSize;
    if (ln != 0) {
      // Fewer data bytes than an XHdr are shown raw, undecoded.
      if (ln < kXHdrSize) {
        line += "; Data = ";
        AppendBytes(line, data, ln);
      } else {
        // A message whose command byte is 0 is decoded by its answer byte instead.
        const uint8_t k = command != 0 ? command : message[kPBusAnswer];
        const char* readWrite = k == kMsac1ReadWrite    ? "; MSAC1_Read_Write : XHdr = "
                                : k == kMsac2mReadWrite ? "; MSAC2M_Read_Write : XHdr = "
                                                        : nullptr;
        if (readWrite) {
          line += readWrite;
          AppendBytes(line, data, kXHdrSize);
          // A telegram of exactly 8 data bytes, such as a read request, shows its XHdr alone.
          if (ln > kXHdrSize) {
            line += "; Data = ";
            AppendBytes(line, data + kXHdrSize, ln - kXHdrSize);
          }
        } else {
          // Initiate and unknown commands show all ln bytes undecoded.
          line += k == kMsac2mInitiate ? "; MSAC2M_Initiate : Data = " : "; Unknown Cmd : Data = ";
          AppendBytes(line, data, ln);
        }
      }
    }
    // Without lineEnd the dump ends without a newline.
    if (lineEnd) line += '\n';
  });
}
