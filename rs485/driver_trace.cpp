// Decoding of the RS-485 driver's trace recording into TRACELOG.BIN and TRACELOG.TXT.

#include "rs485/driver_trace.h"

#include <cstdio>
#include <memory>

#include "core/drv_trace.h"
#include "platform/byte_order.h"
#include "rs485/trace_format.h"

using namespace drvtrace;

namespace {

// Used for received characters and sent acknowledgements (kAckSent), not for kAckReceived.
const std::string kIndent(44, ' ');

// unique_ptr calls this only for a non-null FILE, so a failed fopen is never closed.
struct TFileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using TFile = std::unique_ptr<FILE, TFileCloser>;

// Null for a mode it does not know, so the callers print the number instead.
const char* ModeText(uint8_t mode) {
  switch (mode) {
    case kModeIdle: return "Idle Mode.\n";
    case kModeTerminal: return "Terminal Mode.\n";
    case kModeDnc: return "DNC Mode.\n";
    default: return nullptr;
  }
}

// Both branches add four characters, a quoted printable ASCII character or four blanks, so the
// text after it lines up.
void AppendChar(std::string& text, uint8_t d) {
  if (d >= 32 && d <= 126) TDrvTrace::AppendFormat(text, " '%c'", d);
  else text += "    ";
}

}  // namespace

TDriverTrace::TDriverTrace(std::string directory) : mDirectory(std::move(directory)) {}

std::string TDriverTrace::EventText(uint8_t code, uint8_t d, uint8_t d2) {
  std::string t;
  switch (code) {
    // d is the bus address, the axis plus 2: address 5 prints axis 3.
    case kSwitchToDnc: TDrvTrace::AppendFormat(t, "Achse %u in den DNC Mode schalten.\n", d - 2u); break;
    case kSwitchToTerminal:
      t = "In den Terminal Mode Schalten von";
      if (const char* mode = ModeText(d)) t += mode;
      else TDrvTrace::AppendFormat(t, "Mode = %u\n", d);
      break;
    case kCharSent:
      TDrvTrace::AppendFormat(t, "Sende Zeichen : 0x%02x %4u ", d, d);
      AppendChar(t, d);
      TDrvTrace::AppendFormat(t, " TxSwitch = %u\n", d2);
      break;
    case kCharReceived:
      TDrvTrace::AppendFormat(t, "%s Zeichen empfangen :  0x%02x %4u ", kIndent.c_str(), d, d);
      AppendChar(t, d);
      TDrvTrace::AppendFormat(t, " RxSwitch = %u\n", d2);
      break;
    case kTraceStarted: t = "Starte Trace Aufzeichnung...\n"; break;
    case kTraceStopped: t = "Trace Aufzeichnung beendet.\n"; break;
    case kAckSent: t = kIndent + " Sende Ackn ...\n"; break;
    case kAckReceived: t = "Ackn wurde empfangen.\n"; break;
    case kBlockSendStart: t = "Starte Senden von DNC-Block.\n"; break;
    case kAttempt: TDrvTrace::AppendFormat(t, "DNC Versuch Nr. %u :\n", d); break;
    case kReceiveTimeOut: t = "Timeout beim Empfangen von DNC-Block.\n"; break;
    case kDncReinit: t = "DNC-Modus wird neu initialisiert ...\n"; break;
    case kLineStatus:
      TDrvTrace::AppendFormat(t, "Line Status Register = %02x ; ", d);
      if (const char* mode = ModeText(d2)) t += mode;
      else TDrvTrace::AppendFormat(t, "Mode = %u.\n", d2);
      break;
    case kInterrupt:
      t = "Interrupt : ";
      // Only bits 1 to 3 of d are compared: d = 0xC4 gives 4 and the received-characters text,
      // while a value matching no case prints the whole d.
      switch (d & 0x0E) {
        case 2: t += " Zeichen gesendet !\n"; break;
        case 4:
        case 12: t += " Empfangene Zeichen vorhanden !\n"; break;
        case 6: t += " Line Status Fehler !\n"; break;
        default: TDrvTrace::AppendFormat(t, " 0x%02x !\n", d); break;
      }
      break;
    case kFifoCleared: TDrvTrace::AppendFormat(t, "Im FIFO %u Bytes gelöscht.\n", d); break;
    case kReceiveError: TDrvTrace::AppendFormat(t, "Fehler in DNC-Receive Statemachine. RxSwitch = %u.\n", d); break;
    case kTransmitWhileIdle: t = "DNC-Transmit-IRQ bei TxSwitch = IDLE.\n"; break;
    case kRtsLow: TDrvTrace::AppendFormat(t, "RTS/CTS wird auf Low gesetzt. TxSwitch = %u\n", d); break;
    case kBlockReceived: t = "DNC-Block wurde komplett empfangen.\n"; break;
    case kCompletion:
      t = "DNC-DPC Aufruf : ";
      if (d == 1) t += "DNC-Init Sequenz gesendet.\n";
      else if (d == 2) t += "DNC-Block wurde empfangen.\n";
      else TDrvTrace::AppendFormat(t, "Dat = %u\n", d);
      break;
    // Unknown codes print their number rather than being dropped, so each entry still gets its
    // line.
    default: TDrvTrace::AppendFormat(t, " Event = %u\n", code); break;
  }
  return t;
}

bool TDriverTrace::Decode(const uint8_t* buffer, size_t size) {
  // The binary file is written first and whatever the size, so even a recording too short to
  // decode is kept; size 0 leaves an empty file.
  if (TFile bin{std::fopen((mDirectory + kBinaryName).c_str(), "wb")}) {
    if (size) std::fwrite(buffer, 1, size, bin.get());
  }
  // Below the head nothing can be decoded, and TRACELOG.TXT is not opened, so an older one stays
  // as it was.
  if (size < kHeadSize) return false;
  TFile text{std::fopen((mDirectory + kTextName).c_str(), "w")};
  if (!text) return false;

  const uint32_t count = dnc::GetU32(buffer + head::Count);
  const uint32_t oldest = dnc::GetU32(buffer + head::Oldest);
  const int64_t frequency = dnc::GetI64(buffer + head::Frequency);
  const int64_t start = dnc::GetI64(buffer + head::StartLow);
  // Microseconds per tick: a frequency of 1e9 gives 0.001.
  const double resolution = frequency > 0 ? 1e6 / static_cast<double>(frequency) : 0.0;
  // Whole entries only; a partial entry at the end is ignored.
  const size_t present = (size - kHeadSize) / kEntrySize;

  // A non-zero oldest index is taken to mean the recording wrapped.
  std::fprintf(text.get(), "%s", oldest != 0 ? "Zyklischer Trace !" : "Normaler Trace !");
  std::fprintf(text.get(), " Anzahl Einträge = %i.\n", static_cast<int>(count));
  std::fprintf(text.get(), "Zeitauflösung = %.3lf us.\n\n", resolution);

  const size_t n = std::min<size_t>(count, present);
  size_t index = oldest < present ? oldest : 0;
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* e = buffer + kHeadSize + index * kEntrySize;
    // Ticks since the head's start, subtracted unsigned and read as signed, so an entry before the
    // start prints a negative time; 2,500,000 ticks at 1e9 per second print 0.00250.
    const int64_t ticks = static_cast<int64_t>(dnc::GetU64(e + entry::TimeLow) - static_cast<uint64_t>(start));
    std::fprintf(text.get(), "%8.5lf : %s", static_cast<double>(ticks) * resolution * 1e-6,
                 EventText(e[entry::Code], e[entry::Data], e[entry::Data2]).c_str());
    ++index;
    if (index >= present) index = 0;  // the next one would begin at or past the end
  }
  return true;
}
