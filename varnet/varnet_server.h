// TVarnetServer: the transport of the ISA card and the controller's built-in card. Each DNC
// command is handed to a Varnet bus master through its area of the DP-RAM: the command block is
// written after the control word, the control word set to "request pending", and the master's
// answer block read back once it has finished. An 8-bit checksum can guard both directions, and
// every request can be read back to check the DP-RAM.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/fieldbus_server.h"
#include "varnet/card_config.h"
#include "varnet/dp_ram_window.h"
#include "varnet/varnet_handshake.h"

constexpr uint16_t kVarnetServerSlots = 4;
constexpr uint32_t kVarnetMaxLength = 1024;

// Axes from this number on are master 2's, when there is one (but the broadcast 255).
constexpr uint8_t kFirstMaster2Axis = 32;

// Init's result when the memory driver's device cannot be opened.
constexpr int16_t kInitDeviceFailed = 10;

// Trace lines.
constexpr const char* kTraceNoMaster = "Kein Varnet Master im DP-Ram vorhanden !\n";
constexpr const char* kTraceMasterError = "Fehler vom Varnet-Master. DNC_Ctrl = %02x\n";
constexpr const char* kTraceNoChecksum = "Checksumme ist aktiviert, aber VarnetMaster sendet keine !!!\n";
constexpr const char* kTraceWrongType = "Falsches DNC Kommandobyte in der Antwort : %i aber erwartet wurde %i\n";

struct TVarnetStatistics {
  uint32_t Commands = 0;
  uint32_t TelegramsSent = 0;  // the master's counters after the last command
  uint32_t Repeats = 0;
  uint32_t Errors = 0;
};

// How the server reaches its window: the memory driver's service started and its device opened.
struct TVarnetLink {
  // Starts the memory driver's service; its outcome does not stop Init.
  std::function<void()> StartDriver;
  // Opens the window; null and a reason in words when the device cannot be opened.
  std::function<std::unique_ptr<TDpRamWindow>(std::string& reason)> OpenWindow;
  // Installs the memory driver's service: true when it was created or exists already.
  std::function<bool()> InstallDriver;

  // What Init does with it: starts the driver, then opens the window; null and a reason (never
  // empty) when it does not open.
  std::unique_ptr<TDpRamWindow> StartAndOpen(std::string& reason) const {
    if (StartDriver) StartDriver();
    reason.clear();
    std::unique_ptr<TDpRamWindow> window = OpenWindow ? OpenWindow(reason) : nullptr;
    if (!window && reason.empty()) reason = "the memory driver's device could not be opened";
    return window;
  }
};

class TVarnetServer : public TFieldBusServer {
 public:
  TVarnetServer(uint32_t maxLength, const TVarnetCardConfig& config, const char* programFileName,
                const char* dncTraceFileName, TVarnetLink link);
  ~TVarnetServer() override;

  // The base Init (once); starts the driver and opens the window (failure: 10); then clears the
  // control word of each configured master.
  int16_t Init() override;
  std::string InitFailureReason() const override;
  bool CreateServiceA() override;
  bool CloseService() override { return true; }
  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS& params) override;

  // Under the server's lock: the option and a cleared control word in each master.
  void SetUseChecksum(bool on);
  bool UseChecksum() const { return mUseChecksum.load(); }
  TVarnetStatistics ReadStatistics() const;
  // Counters to 0; the masters' counters are cleared before the next command.
  void ClearStatistics();

  // The sequence number the next command carries; it belongs to the program run.
  static uint8_t SequenceNumber();
  const TVarnetCardConfig& Config() const { return mConfig; }

 private:
  // The trace lines of what went wrong in a handshake.
  void TraceReport(const THandshakeReport& report, const uint8_t* answer);
  void ClearControlWords();
  template <class... Args>
  void Trace(const char* format, Args... args);

  TVarnetCardConfig mConfig;
  uint32_t mMaxLength;
  TVarnetLink mLink;
  std::unique_ptr<TDpRamWindow> mpWindow;
  std::unique_ptr<TVarnetHandshake> mpHandshake;
  std::string mOpenFailure;
  std::atomic<bool> mUseChecksum;
  std::atomic<uint32_t> mTelegramsSent{0};
  std::atomic<uint32_t> mMasterRepeats{0};
  std::atomic<bool> mClearMasterCounters{true};
};
