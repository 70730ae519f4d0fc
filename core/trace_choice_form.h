// TTraceChoiceForm: the main form of a server with two traces, the DNC command trace and its
// link's driver trace (datagrams, bus messages, driver events), of which one runs at a time.
// Bit 0 of TraceFlags keeps the choice (set: the DNC trace). The trace menu of the window and the
// control socket's trace commands both go through here; a link supplies only its driver trace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/main_form_base.h"

// What the trace menu shows when it opens.
struct TTraceMenuState {
  bool dncChecked;        // the "trace DNC commands" choice (else the driver trace)
  bool modeEnabled;       // the mode submenu (disabled while a trace runs)
  uint16_t itemText;      // start/stop item: its text number when stopped or running
  uint16_t itemHint;      // its hint
  bool menuEnabled;       // enabled exactly when the server-dependent items are
};

// The numbers of the trace menu's texts in the program's language file.
struct TTraceMenuTexts {
  uint16_t menu, modeMenu, dncChoice, driverChoice, dncHint, driverHint, start, stop, startHint, stopHint;
};

class TTraceChoiceForm : public TMainFormBase {
 public:
  using TMainFormBase::TMainFormBase;

  // The control socket's trace kinds: "dnc" and the driver trace's kind, one at a time as in
  // the menu.
  std::vector<std::string> TraceKinds() const override { return {"dnc", DriverTraceKind()}; }
  bool StartTraceKind(const std::string& kind) override;
  bool StopTraceKind() override;
  std::string ActiveTraceKind() const override;
  std::string TraceFailure(const std::string& kind) const override;

  // The trace menu.
  bool TraceRunning() const;
  bool ToggleTrace();  // the start/stop item; false if a trace could not be started
  void ChooseDncTrace() { mTraceFlags |= 1u; }
  void ChooseDriverTrace() { mTraceFlags &= ~1u; }
  TTraceMenuState TraceMenu() const;
  uint32_t TraceFlagsValue() const { return mTraceFlags; }

  virtual const TTraceMenuTexts& TraceTexts() const = 0;
  // "udp", "pbus", ...: the driver trace's name for the control socket and the menu item.
  virtual std::string DriverTraceKind() const = 0;

 protected:
  bool StartServer() override;

  // The link's part. Each is called only while a server exists, under its lock where it changes
  // a trace.
  virtual uint32_t DncTraceMode() const = 0;
  virtual bool DncTraceActive() const = 0;
  virtual bool DriverTraceActive() const = 0;
  virtual bool StartDriverTrace() = 0;
  virtual void StopDriverTrace() = 0;
  // The driver trace's file and the reason its last start failed.
  virtual std::string DriverTraceFailure() const = 0;

 private:
  bool mServerStarted = false;
};
