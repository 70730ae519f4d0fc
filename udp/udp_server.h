// TUdpServer: the transport of the UDP server. Every DNC command becomes one datagram to the
// module's node (found in the host list) or, in routing mode, to one routing computer that
// forwards it; the answer is awaited with a time-out, checked and copied back into the block.
// Failed exchanges are repeated. Settings come from the registry key of the server.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/fieldbus_server.h"
#include "platform/udp_socket.h"
#include "udp/kd_udp_socket.h"
#include "udp/module_data_base.h"
#include "udp/udp_datagram.h"
#include "udp/udp_drv_trace.h"

constexpr const char* kUdpServerName = "KD_UDP_DNC_SERVER";
constexpr uint16_t kUdpServerSlots = 4;
constexpr uint32_t kDefaultDncTimeOutMs = 1000;
constexpr uint8_t kUdpRepeats = 2;
// Control byte value with which a standard-mode command is sent once only.
constexpr uint8_t kControlNoRepeat = 1;
// Init adds this to a failed host-file load result.
constexpr int16_t kInitLoadResultBase = 10;
// Further results of Init, after the channel's own (1..5) and the host-file loads (11..16).
constexpr int16_t kInitSocketFailed = 10;       // the server's UDP socket could not be made or bound
constexpr int16_t kInitNoHostFile = 17;         // standard mode and the host file does not exist
constexpr int16_t kInitSettingsUnreadable = 18;  // the server's registry key exists but cannot be read

// Registry values of the server's key.
constexpr const char* kRegHostFileName = "HostFileName";
constexpr const char* kRegDncTimeOut = "DncTimeOut";
constexpr const char* kRegEnableRoutingMode = "EnableRoutingMode";
constexpr const char* kRegRoutingDestIp = "RoutingDestIp";
constexpr const char* kRegRoutingDestPort = "RoutingDestPort";

// Datagram trace texts.
constexpr const char* kTraceNoModuleList = "Interner Fehler : Modulliste ist nicht vorhanden !";
constexpr const char* kTraceUnknownCommand = "Interner Fehler : Kommando ist nicht bekannt !";
constexpr const char* kTraceSendError = "Error Daten senden !";
constexpr const char* kTraceReceiveError = "TimeOut : UDP Fehler beim warten auf Antwort";
constexpr const char* kTraceNoAnswer = "TimeOut : UDP Antwort nicht erhalten !";

// Where the server's socket lives and where module nodes listen. The program keeps the defaults;
// tests move them off the fixed port.
struct TUdpLinkOptions {
  uint16_t LocalPort = kDncUdpPort;     // 0: any free port
  uint32_t LocalAddress = kAnyAddress;
  uint16_t ModulePort = kDncUdpPort;
  // Makes a stand-in for the socket (a simulated link); empty: the socket on LocalAddress and
  // LocalPort.
  std::function<std::unique_ptr<TKdUdpSocket>()> Socket;
};

class TUdpServer : public TFieldBusServer {
 public:
  // registryKey: the key under HKEY_LOCAL_MACHINE (null or empty: the server's own key).
  TUdpServer(const char* programFileName, const char* registryKey, const char* dncTraceFileName,
             const TUdpLinkOptions& link = TUdpLinkOptions());
  ~TUdpServer() override;

  uint8_t DNC_Command(TJ5_DRV_DNC_PARAMS& params) override;
  // The base Init; then 10 + the result of the host-file load at construction, if that failed;
  // then the other start-up failures above. A server whose Init failed still answers every
  // command (its thread runs), but a service must not start that way.
  int16_t Init() override;
  std::string InitFailureReason() const override;

  void GetRoutingSettings(bool& routingMode, std::string& routingAddressText, uint16_t& routingPort) const;
  // The live host list, for the configuration dialog to copy; null if none could be built.
  const TModuleDataBase* GetModuleList() const { return mpModuleList.load(); }
  // Stores the routing settings, registers the server, saves the registry, writes the new host
  // file name and reloads the host list from it. True if that name was written and loaded.
  bool ApplySettings(const char* hostFileName, bool routingMode, const char* routingAddressText,
                     uint16_t routingPort);

  bool StartUdpTrace();
  void StopUdpTrace();
  bool UdpTraceActive() const { return mUdpTrace.TraceActive(); }
  std::string UdpTraceFileName() const { return mUdpTrace.FileName(); }
  std::string UdpTraceFailure() const { return mUdpTrace.OpenFailure(); }

  uint32_t GetDncTimeOut() const { return mDncTimeOut; }
  const std::string& GetHostFileName() const { return mHostFileName; }
  uint32_t GetRoutingAddress() const;
  bool GetRoutingMode() const;
  uint16_t GetRoutingPort() const;
  int GetLoadResult() const { return mLoadResult; }
  const TKdUdpSocket* GetSocket() const { return mpSocket.get(); }
  // The sequence number the next exchange carries. It belongs to the program run, not to one
  // server object, so that a re-created server does not take a late answer to its predecessor's
  // last request for its own.
  static uint8_t SequenceNumber();

 private:
  struct TRouting {
    bool Mode;
    uint32_t Address;
    uint16_t Port;
  };
  TRouting Routing() const;
  void SetRouting(const TRouting& r);

  void ReadRegistry();
  // Stores the routing settings with the address resolved from its text, then writes the key.
  void SaveRegistry(bool routingMode, uint16_t routingPort);
  bool WriteHostFileName(const std::string& name);
  // One send and the wait for its answer: 0, 4 or 5.
  uint8_t Attempt(TJ5_DRV_DNC_PARAMS& params, size_t length, uint32_t destination, uint8_t sequence,
                  size_t expected);
  bool Tracing() const { return mUdpTraceOn.load(std::memory_order_relaxed); }

  std::string mProgramDirectory;
  std::string mRegistryKey;
  uint16_t mModulePort;
  std::unique_ptr<TKdUdpSocket> mpSocket;
  std::atomic<TModuleDataBase*> mpModuleList{nullptr};
  int mLoadResult = 0;
  std::string mLoadFailedSection;  // where the first load stopped
  std::string mSettingsError;      // why the key could not be read; empty when it could
  uint32_t mDncTimeOut = kDefaultDncTimeOutMs;
  std::string mHostFileName;
  std::atomic<bool> mUdpTraceOn{false};
  UdpDrvTrace mUdpTrace;
  std::string mRoutingAddressText;
  // Mode, address and port in one word: the server thread reads them while the main thread
  // applies new settings, and must see one setting, not half of two.
  std::atomic<uint64_t> mRouting{0};
  uint8_t mSendBuffer[kSendBufferSize] = {};
  uint8_t mReceiveBuffer[kTraceBytesMax] = {};
};

