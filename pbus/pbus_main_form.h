// TMainForm of the two Profibus programs: keeps the program's settings, creates the program's
// server over the memory driver (class 2 for dncpbus2, class 1 for dncpbus1: the only thing in
// which the programs differ), installs the memory driver's service after the start, and offers
// the Profibus trace (all telegrams, or errors only) beside the DNC command trace.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/trace_choice_form.h"
#include "pbus/pbus_base_server.h"

// Bit 1 of TraceFlags: the Profibus trace writes errors only. (Bit 0 chooses the DNC trace.)
constexpr uint32_t kPBusTraceErrorsOnlyFlag = 1u << 1;
constexpr uint32_t kPBusDncTraceMode = 7;  // time stamp, load and read class

// What makes one Profibus program: its server's name, the default file of its DNC trace and how
// its server is made (program path, DNC trace file, the memory driver link).
struct TPBusProgramKind {
  const char* serverName;
  const char* defaultLogFile;
  std::function<std::unique_ptr<TPBusBaseServer>(const char* programPath, const char* logFile, TVarnetLink link)>
      makeServer;
};

class TPBusMainForm : public TTraceChoiceForm {
 public:
  TPBusMainForm(TMainFormView& view, TCommandLine commandLine, std::string programPath, TPBusProgramKind kind);
  ~TPBusMainForm() override;

  void CreateServer() override;
  // Without a configuration dialog (the service mode): installs the driver's service, registers
  // the server and prints where the settings live.
  void ConfigureDriver() override;
  void ReadSettings() override;
  void WriteSettings() override;

  TPBusBaseServer* PBusServer() const { return static_cast<TPBusBaseServer*>(mpServer.get()); }
  const TPBusProgramKind& Kind() const { return mKind; }

  // How the server reaches its window; the memory driver with the Profibus request codes unless
  // set (tests run a window in memory).
  void SetLinkFactory(std::function<TVarnetLink()> factory) { mLinkFactory = std::move(factory); }

  // The trace menu: the DNC command trace or the Profibus trace ("pbus"); errors only applies to
  // the Profibus trace.
  const TTraceMenuTexts& TraceTexts() const override { return kTraceTexts; }
  std::string DriverTraceKind() const override { return "pbus"; }
  bool ErrorsOnly() const { return (mTraceFlags & kPBusTraceErrorsOnlyFlag) != 0; }
  // Takes effect at the Profibus trace's next start.
  void SetErrorsOnly(bool on);

  // The control socket's "trace mode" requests.
  bool ControlRequest(const std::vector<std::string>& words, std::vector<std::string>& answer) override;
  std::vector<std::string> ControlRequestHelp() const override;

  static constexpr TTraceMenuTexts kTraceTexts{17, 31, 32, 33, 36, 37, 24, 25, 39, 40};
  static constexpr uint16_t kErrorsOnlyText = 34, kErrorsOnlyHint = 38;

 protected:
  // Init, then the driver's service installed (also after a failed Init, for the next start),
  // then the server registered for its clients.
  bool StartServer() override;
  uint32_t DncTraceMode() const override { return kPBusDncTraceMode; }
  bool DncTraceActive() const override { return PBusServer()->IsTraceActive(); }
  bool DriverTraceActive() const override { return PBusServer()->IsPBusTraceOpen(); }
  bool StartDriverTrace() override { return PBusServer()->StartPBusTrace(ErrorsOnly()); }
  void StopDriverTrace() override { PBusServer()->StopPBusTrace(); }
  std::string DriverTraceFailure() const override { return PBusServer()->PBusTrace().OpenFailure(); }

 private:
  // The server's CreateServiceA; false after a status text that names the service and the reason.
  bool InstallDriver();
  void PrintSettingsLocation() const;

  TPBusProgramKind mKind;
  std::function<TVarnetLink()> mLinkFactory;
};
