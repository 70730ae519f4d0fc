// RunServerProgram for builds with windows: decides between the headless service mode and the Qt
// main window, and runs the form in the one chosen.

#include "core/qt/run_form.h"

#include "core/control_socket.h"
#include "core/server_metrics.h"

#include <QApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "core/qt/main_form_window.h"
#include "core/qt/message_box.h"
#include "platform/event_loop.h"
#include "platform/win32.h"

namespace {

int RunWindowMode(int argc, char** argv, const std::string& path, const TWindowFormFactory& factory,
                  const TWindowExtension& extend) {
  // The window is hidden while the statistics window is open, so "last window closed" cannot
  // be what ends the program; the main window's Closed does.
  const bool quitOnLastWindow = QGuiApplication::quitOnLastWindowClosed();
  QGuiApplication::setQuitOnLastWindowClosed(false);
  InstallWindowMessageBoxes();

  int result = 1;
  {
    TMainFormWindow window;
    std::unique_ptr<TMainFormBase> form = factory(window, ProgramOptions(argc, argv), path);
    if (form) {
      window.Bind(form.get());
      bool started = false;
      try {
        started = form->Start();
        if (started) {
          // The window's commands stay reachable from a shell, as in the service mode.
          if (extend) extend(window, *form);
          std::unique_ptr<TControlSocket> control = OpenControlSocket(*form, window);
          std::unique_ptr<TMetricsEndpoint> metrics = OpenMetricsEndpoint(*form, window);
          // SIGTERM and SIGINT close the window, so that a stop from outside runs the orderly
          // shut-down (settings written, thread stopped, slot count 0) as Exit does.
          TStopSignals stop;  // blocked in every thread since the program began
          std::unique_ptr<QSocketNotifier> signals;
          if (stop.Fd() >= 0) {
            signals = std::make_unique<QSocketNotifier>(stop.Fd(), QSocketNotifier::Read);
            QObject::connect(signals.get(), &QSocketNotifier::activated, &window, [&stop, &window] {
              if (stop.Take()) window.close();
            });
          }
          QEventLoop loop;
          QObject::connect(&window, &TMainFormWindow::Closed, &loop, &QEventLoop::quit);
          window.show();
          loop.exec();
          signals.reset();
          metrics.reset();
          control.reset();  // no request may reach a form that is shutting down
        }
      } catch (const std::exception& e) {
        // What a start step throws ends the program as a failed start.
        MessageBoxA(nullptr, e.what(), ProgramName(path).c_str(), MB_OK);
        started = false;
      }
      form->Shutdown();
      // Status texts the thread posted while it stopped would call into the form.
      QCoreApplication::removePostedEvents(&window, QEvent::MetaCall);
      window.Bind(nullptr);
      result = started || form->CommandLine().InstallOnly() ? 0 : 1;
    }
  }

  RemoveWindowMessageBoxes();
  QGuiApplication::setQuitOnLastWindowClosed(quitOnLastWindow);
  return result;
}

}  // namespace

TWindowMode QtWindowMode(const TMainFormFactory& formFactory, const TWindowExtension& extend) {
  return QtWindowMode(
      TWindowFormFactory([formFactory](TMainFormWindow& window, TCommandLine commandLine, std::string path) {
        return formFactory(window, std::move(commandLine), std::move(path));
      }),
      extend);
}

TWindowMode QtWindowMode(const TWindowFormFactory& formFactory, const TWindowExtension& extend) {
  TWindowMode mode;
  // A running application without widgets cannot show the window.
  mode.available = [] {
    QCoreApplication* running = QCoreApplication::instance();
    return !running || qobject_cast<QApplication*>(running) != nullptr;
  };
  mode.run = [formFactory, extend](int argc, char** argv, const std::string& path) {
    if (QCoreApplication::instance()) return RunWindowMode(argc, argv, path, formFactory, extend);
    // QApplication takes its own options (-platform, -style, ...) out of argv.
    QApplication app(argc, argv);
    return RunWindowMode(argc, argv, path, formFactory, extend);
  };
  return mode;
}

int RunServerProgram(int argc, char** argv, const TMainFormFactory& formFactory) {
  return RunServerProgram(argc, argv, formFactory, TWindowExtension());
}

int RunServerProgram(int argc, char** argv, const TMainFormFactory& formFactory, const TWindowExtension& extend) {
  return RunProgram(argc, argv, formFactory, QtWindowMode(formFactory, extend));
}
