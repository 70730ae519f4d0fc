/*
 * Shared steps the memory driver forms take around the driver's service: install it through the
 * server, report a failure in the status bar or through an error hook or a message box, and
 * register the server. The functions differ only in when registration follows the install.
 */
#include "varnet/mem_driver_form.h"

#include "core/dnc_server.h"
#include "core/main_form_base.h"
#include "platform/win32.h"
#include "varnet/mem_driver_service.h"

bool InstallMemDriverService(TDncServer& server, TMainFormView& view) {
  if (server.CreateServiceA()) return true;
  // The error is read at once, before the status text is built.
  const DWORD error = GetLastError();
  view.SetStatusBarText(std::string("the memory driver's service ") + kMemDriverServiceName +
                        " could not be installed: " + SystemErrorText(error));
  return false;
}

void InstallAndRegister(TDncServer& server, TMainFormView& view) {
  if (InstallMemDriverService(server, view)) server.RgisterServer();
}

void InstallAfterStart(TDncServer& server, TMainFormView& view, bool started) {
  InstallMemDriverService(server, view);
  // The install's outcome is ignored here, and registration depends only on whether the server
  // started.
  if (started) server.RgisterServer();
}

void ShowFormError(const TFormErrorHook& error, const std::string& text, const std::string& caption) {
  if (error) error(text, caption);
  else MessageBoxA(nullptr, text.c_str(), caption.c_str(), MB_OK);
}

void InstallAfterConfiguration(TDncServer& server, const TFormErrorHook& error, const std::string& failedText,
                               const std::string& caption) {
  if (!server.CreateServiceA()) {
    std::string text = failedText;
    // The first "%s" only: the system's text may hold a '%'.
    if (const size_t p = text.find("%s"); p != std::string::npos) text.replace(p, 2, SystemErrorText(GetLastError()));
    ShowFormError(error, text, caption);
  }
  server.RgisterServer();
}
