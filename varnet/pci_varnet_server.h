// TPciVarnetServer: the transport of the PCI card. The card's own driver runs the handshake with
// the bus master; the server hands it each DNC command in one device request and takes the
// answer from the same 252 bytes. Statistics come from the driver.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/fieldbus_server.h"
#include "varnet/card_config.h"
#include "varnet/device_requests.h"
#include "varnet/pci_requests.h"

constexpr const char* kPciDeviceName = "kd_varn_pci";
constexpr uint32_t kDefaultMaxLinesPerDebugFile = 120000;

struct TPciStatistics {
  uint32_t Commands = 0;
  uint32_t TelegramsSent = 0;
  uint32_t Repeats = 0;
  uint32_t Errors = 0;
};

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

 private:
  uint32_t mMaxLinesPerDebugFile;
  TOpenDevice mOpen;
  std::unique_ptr<TDeviceRequests> mpDevice;
  std::string mOpenFailure;
};
