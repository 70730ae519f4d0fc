// TPciVarnetServer: the transport of the PCI card. The card's own driver runs the handshake with
// the bus master; the server hands it each DNC command in one device request and takes the
// answer from the same 252 bytes. Statistics come from the driver, and so does the debug record,
// which TDebugTrace writes into two files in the program's trace directory while recording runs.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/fieldbus_server.h"
#include "varnet/card_config.h"
#include "varnet/debug_trace.h"
#include "varnet/device_requests.h"
#include "varnet/pci_requests.h"
#include "varnet/varnet_server.h"

constexpr const char* kPciDeviceName = "kd_varn_pci";
constexpr uint32_t kDefaultMaxLinesPerDebugFile = 120000;

// The same four counters as the DP-RAM server's.
using TPciStatistics = TVarnetStatistics;

class TPciVarnetServer : public TFieldBusServer {
 public:
  // Opens the card's device; null and a reason in words when it cannot be opened.
  using TOpenDevice = std::function<std::unique_ptr<TDeviceRequests>(std::string& reason)>;

  TPciVarnetServer(const char* programFileName, const char* dncTraceFileName, uint32_t maxLinesPerDebugFile,
                   TOpenDevice open);
  ~TPciVarnetServer() override;

  // The base Init (once), then the card's device (failure: 10).
  int16_t Init() override;
  std::string InitFailureReason() const override;
  bool CreateServiceA() override { return true; }
  bool CloseService() override { return true; }
  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS& params) override;

  // From the driver; telegrams and repeats read 0 when it cannot tell them.
  TPciStatistics ReadStatistics();
  void ClearStatistics();
  uint32_t MaxLinesPerDebugFile() const { return mMaxLinesPerDebugFile; }
  bool DeviceOpen() const { return mpDevice != nullptr; }

  // Recording in the driver, on the main window's command, under the server's Lock. Each is false
  // when a driver request fails, with that request's error as the last error. Starting succeeds
  // also when the first debug file cannot be opened; then nothing is written and DebugRecording
  // stays false.
  bool StartDebugRecording();
  bool StopDebugRecording();
  bool DebugRecording() const { return mDebugTrace.Recording(); }

 private:
  // The driver's debug record into mDebugRecord; its size, or false with the error.
  bool FetchDebugRecord(uint32_t& size, DWORD& error);
  bool DebugRequest(uint32_t code, const void* in, uint32_t inLength);

  uint32_t mMaxLinesPerDebugFile;
  TOpenDevice mOpen;
  std::unique_ptr<TDeviceRequests> mpDevice;
  std::string mOpenFailure;
  std::vector<uint8_t> mDebugRecord;
  TDebugTrace mDebugTrace;
};
