// RunServerProgram: the whole of a server program's main() in a build with windows. It runs the
// form headless (as RunProgram does) when "--headless" is given or no display can be reached,
// otherwise in the Qt main window.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/program_main.h"
#include "core/qt/main_form_window.h"

// Returns the program's exit code: 0 after an orderly end, also after "-i"; 1 when the form could
// not start (no language file) or the factory made none. Window mode uses the running
// QApplication if there is one and creates it otherwise; message boxes are Qt boxes while the
// window runs.
int RunServerProgram(int argc, char** argv, const TMainFormFactory& formFactory);

// The same, with a step that adds a transport's own controls to the window once its form has
// started (its texts are loaded then); not called in the service mode.
using TWindowExtension = std::function<void(TMainFormWindow& window, TMainFormBase& form)>;
int RunServerProgram(int argc, char** argv, const TMainFormFactory& formFactory, const TWindowExtension& extend);

// The Qt window mode for RunProgram. The factory of the second form gets the window itself.
using TWindowFormFactory =
    std::function<std::unique_ptr<TMainFormBase>(TMainFormWindow& window, TCommandLine commandLine, std::string programPath)>;
TWindowMode QtWindowMode(const TMainFormFactory& formFactory, const TWindowExtension& extend);
TWindowMode QtWindowMode(const TWindowFormFactory& formFactory, const TWindowExtension& extend);

// A server program whose form is of the type Form, so that its window steps get that form
// without casts: prepareWindow runs before the form starts (so that "-i" finds what it adds),
// extendWindow once it has started. Neither runs in the service mode.
template <class Form>
struct TProgramForms {
  std::function<std::unique_ptr<Form>(TMainFormView& view, TCommandLine commandLine, std::string programPath)> make;
  std::function<void(TMainFormWindow& window, Form& form)> prepareWindow;
  std::function<void(TMainFormWindow& window, Form& form)> extendWindow;
};

template <class Form>
int RunServerProgram(int argc, char** argv, const TProgramForms<Form>& forms) {
  auto made = std::make_shared<Form*>(nullptr);  // the form the window mode made, as its type
  TMainFormFactory service = [forms](TMainFormView& view, TCommandLine commandLine, std::string path) {
    return std::unique_ptr<TMainFormBase>(forms.make(view, std::move(commandLine), std::move(path)));
  };
  TWindowFormFactory window = [forms, made](TMainFormWindow& w, TCommandLine commandLine, std::string path) {
    std::unique_ptr<Form> form = forms.make(w, std::move(commandLine), std::move(path));
    if (form && forms.prepareWindow) forms.prepareWindow(w, *form);
    *made = form.get();
    return std::unique_ptr<TMainFormBase>(std::move(form));
  };
  TWindowExtension extend = [forms, made](TMainFormWindow& w, TMainFormBase&) {
    if (forms.extendWindow && *made) forms.extendWindow(w, **made);
  };
  return RunProgram(argc, argv, service, QtWindowMode(window, extend));
}
