// What the main forms of the programs over the memory driver (dncvarnet, dncpbus2, dncpbus1) do
// alike with the driver's service: install it for the server, say why not, register the server.
#pragma once

#include <functional>
#include <string>

class TDncServer;
class TMainFormView;

// The form's error hook: text and caption.
using TFormErrorHook = std::function<void(const std::string& text, const std::string& caption)>;

// The server's CreateServiceA; false after a status text that names the service and the reason.
bool InstallMemDriverService(TDncServer& server, TMainFormView& view);

// The configuration without a dialog: the service installed, and the server registered if it is.
void InstallAndRegister(TDncServer& server, TMainFormView& view);

// The server's start as the forms finish it: the service installed also after a failed Init, so
// that it is there for the next start, and the server registered when it started.
void InstallAfterStart(TDncServer& server, TMainFormView& view, bool started);

// An error through the hook, or a message box when the form has none.
void ShowFormError(const TFormErrorHook& error, const std::string& text, const std::string& caption);

// After a new configuration: the service installed, a failure shown with `failedText` (its first
// "%s" the system's reason) under `caption`, and the server registered either way.
void InstallAfterConfiguration(TDncServer& server, const TFormErrorHook& error, const std::string& failedText,
                               const std::string& caption);
