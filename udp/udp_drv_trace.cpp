// UdpDrvTrace: the lines of the UDP datagram trace (commands sent, answers received or of a wrong
// length, unexpected datagrams, modules missing from the host list) on the generic driver trace.

#include "udp/udp_drv_trace.h"

void UdpDrvTrace::TraceModuleError(unsigned moduleNumber) {
  Line([this, moduleNumber](std::string& line) {
    AppendTimeStamp(line);
    AppendFormat(line, "Das Modul mit der Nummer %u ist nicht in der Hostliste eingetragen !\n", moduleNumber);
  });
}

void UdpDrvTrace::DataLine(const char* prefix, const char* address, int count, const uint8_t* data) {
  Line([this, prefix, address, count, data](std::string& line) {
    AppendTimeStamp(line);
    line += prefix;
    AppendFormat(line, "IP=%s ; Anz=%i ; Daten = ", address ? address : "", count);
    if (data && count > 0) AppendBytes(line, data, static_cast<size_t>(count));
    line += '\n';
  });
}
void UdpDrvTrace::Kommando(const char* address, int count, const uint8_t* data) {
  DataLine("Dnc-Kommando : ", address, count, data);
}

void UdpDrvTrace::ResponseReceived(const char* address, int count, int expectedCount, const uint8_t* data) {
  DataLine(count == expectedCount ? "DNC Antwort empfangen : " : "Antwort mit falscher L\xC3\xA4nge ! ", address,
           count, data);
}

void UdpDrvTrace::WrongResponseReceiced(const char* address, int count, const uint8_t* data) {
  DataLine("Unerwartetet UDP Packet empfangen : ", address, count, data);
}
