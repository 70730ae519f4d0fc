// TTraceChoiceForm: which of a server's two traces (DNC commands or the link's driver trace) runs,
// switched from the trace menu or the control socket and kept in bit 0 of TraceFlags.

#include "core/trace_choice_form.h"

bool TTraceChoiceForm::StartServer() {
  mServerStarted = TMainFormBase::StartServer();
  return mServerStarted;
}

bool TTraceChoiceForm::TraceRunning() const {
  if (!mpServer) return false;
  return (mTraceFlags & 1u) ? DncTraceActive() : DriverTraceActive();
}

bool TTraceChoiceForm::ToggleTrace() {
  if (!mpServer) return false;
  mpServer->Lock();  // never replace a trace while a command is being traced
  bool ok = true;
  if (TraceRunning()) {
    if (mTraceFlags & 1u) mpServer->StopTrace();
    else StopDriverTrace();
  } else {
    ok = (mTraceFlags & 1u) ? mpServer->StartTrace(DncTraceMode()) : StartDriverTrace();
  }
  mpServer->Unlock();
  return ok;
}

TTraceMenuState TTraceChoiceForm::TraceMenu() const {
  const bool running = TraceRunning();
  const TTraceMenuTexts& t = TraceTexts();
  return TTraceMenuState{(mTraceFlags & 1u) != 0, !running, running ? t.stop : t.start,
                         running ? t.stopHint : t.startHint, mServerStarted};
}

bool TTraceChoiceForm::StartTraceKind(const std::string& kind) {
  if (kind != "dnc" && kind != DriverTraceKind()) return false;
  if (TraceRunning()) return ActiveTraceKind() == kind;  // the menu changes its choice only while stopped
  if (kind == "dnc") ChooseDncTrace();
  else ChooseDriverTrace();
  return ToggleTrace();
}

bool TTraceChoiceForm::StopTraceKind() {
  if (TraceRunning()) ToggleTrace();
  return !TraceRunning();
}

std::string TTraceChoiceForm::TraceFailure(const std::string& kind) const {
  if (!mpServer || kind == "dnc") return TMainFormBase::TraceFailure(kind);
  mpServer->Lock();
  std::string failure = DriverTraceFailure();
  mpServer->Unlock();
  return failure;
}

std::string TTraceChoiceForm::ActiveTraceKind() const {
  if (!TraceRunning()) return std::string();
  return (mTraceFlags & 1u) ? "dnc" : DriverTraceKind();
}
