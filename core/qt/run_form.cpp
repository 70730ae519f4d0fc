// Mode choice and the window mode's run of a server program.

#include "core/qt/run_form.h"

#include "core/control_socket.h"

#include <QApplication>
#include <QEventLoop>
#include <QSocketNotifier>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "core/headless_view.h"
#include "core/qt/main_form_window.h"
#include "core/qt/message_box.h"
#include "core/text_file_location.h"
#include "platform/win32.h"

namespace {

// The options as TCommandLine is to read them: without ours, which would take one of its words.
TCommandLine ProgramOptions(int argc, const char* const* argv) {
  std::vector<const char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && std::strcmp(argv[i], kHeadlessOption) == 0) continue;
    args.push_back(argv[i]);
  }
  return TCommandLine(static_cast<int>(args.size()), args.data());
}

sigset_t StopSignals() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  return stop;
}

std::string ProgramName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

int RunHeadlessMode(int argc, char** argv, const std::string& path, const TMainFormFactory& factory) {
  THeadlessView view(ProgramName(path));
  std::unique_ptr<TMainFormBase> form = factory(view, ProgramOptions(argc, argv), path);
  if (!form) return 1;
  return RunHeadless(*form, view);
}

int RunWindowMode(int argc, char** argv, const std::string& path, const TMainFormFactory& factory,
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
          // SIGTERM and SIGINT close the window, so that a stop from outside runs the orderly
          // shut-down (settings written, thread stopped, slot count 0) as Exit does.
          const sigset_t stop = StopSignals();  // blocked in every thread since the program began
          const int sigfd = signalfd(-1, &stop, SFD_CLOEXEC | SFD_NONBLOCK);
          std::unique_ptr<QSocketNotifier> signals;
          if (sigfd >= 0) {
            signals = std::make_unique<QSocketNotifier>(sigfd, QSocketNotifier::Read);
            QObject::connect(signals.get(), &QSocketNotifier::activated, &window, [sigfd, &window] {
              signalfd_siginfo info;
              if (read(sigfd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) window.close();
            });
          }
          QEventLoop loop;
          QObject::connect(&window, &TMainFormWindow::Closed, &loop, &QEventLoop::quit);
          window.show();
          loop.exec();
          signals.reset();
          if (sigfd >= 0) close(sigfd);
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

bool HeadlessRequested(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kHeadlessOption) == 0) return true;
  }
  return false;
}

bool DisplayAvailable() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

int RunServerProgram(int argc, char** argv, const TMainFormFactory& formFactory) {
  return RunServerProgram(argc, argv, formFactory, TWindowExtension());
}

int RunServerProgram(int argc, char** argv, const TMainFormFactory& formFactory, const TWindowExtension& extend) {
  // Blocked before any thread exists (Qt's, the server's), so that they reach only the signalfd
  // of the mode that runs, never the default action that would end the program unordered.
  const sigset_t stop = StopSignals();
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::string path = ProgramPath();
  if (path.empty() && argc > 0) path = argv[0];

  QCoreApplication* running = QCoreApplication::instance();
  // A running application without widgets cannot show the window either.
  if (HeadlessRequested(argc, argv) || !DisplayAvailable() || (running && !qobject_cast<QApplication*>(running))) {
    return RunHeadlessMode(argc, argv, path, formFactory);
  }
  if (running) return RunWindowMode(argc, argv, path, formFactory, extend);
  // QApplication takes its own options (-platform, -style, ...) out of argv.
  QApplication app(argc, argv);
  return RunWindowMode(argc, argv, path, formFactory, extend);
}
