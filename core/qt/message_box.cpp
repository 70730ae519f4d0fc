// The Qt side of MessageBoxA: once a program runs in window mode, every message it logs is also
// shown in a modal message box.

#include "core/qt/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "core/qt/qt_text.h"
#include "platform/win32.h"

namespace {

void ShowBox(QMessageBox::Icon icon, const QString& caption, const QString& text, QWidget* parent) {
  QMessageBox box(icon, caption, text, QMessageBox::Ok, parent);
  box.setObjectName("MessageBox");
  box.exec();
}

void WindowMessageBoxHook(const char* caption, const char* text) {
  ShowWindowMessageBox(caption ? caption : "", text ? text : "");
}

using TClock = std::chrono::steady_clock;
// How long the main thread may show no sign of life before a worker's question is given up.
constexpr auto kMainThreadSilence = std::chrono::milliseconds(1500);
constexpr auto kBeat = std::chrono::milliseconds(100);

// A worker's question on its way to the main thread and back.
struct TPendingQuestion {
  std::mutex lock;
  std::condition_variable answeredCv;
  TClock::time_point alive = TClock::now();  // the main thread's last sign of life
  bool answered = false;
  bool abandoned = false;  // the worker went on with Cancel: the box is to go
  int answer = IDCANCEL;
};

// The OK/Cancel box, modal in the main thread. With a pending question it beats while it is open
// and closes itself once the worker gave the question up.
int ShowQuestionBox(const QString& caption, const QString& text, unsigned type, TPendingQuestion* pending) {
  const QMessageBox::Icon icon = (type & MB_ICONERROR) ? QMessageBox::Critical : QMessageBox::Question;
  QMessageBox box(icon, caption, text, QMessageBox::Ok | QMessageBox::Cancel, QApplication::activeWindow());
  box.setObjectName("QuestionBox");
  QTimer beat;
  if (pending) {
    QObject::connect(&beat, &QTimer::timeout, &box, [pending, &box] {
      std::lock_guard<std::mutex> hold(pending->lock);
      pending->alive = TClock::now();
      if (pending->abandoned) box.reject();
    });
    beat.start(static_cast<int>(kBeat.count()));
  }
  return box.exec() == QMessageBox::Ok ? IDOK : IDCANCEL;
}

int WindowQuestionAnswerer(const char* caption, const char* text, unsigned type) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return IDCANCEL;
  const QString c = ToQString(caption ? caption : ""), t = ToQString(text ? text : "");
  if (QThread::currentThread() == app->thread()) return ShowQuestionBox(c, t, type, nullptr);
  // A worker (the server thread, holding the server's lock) waits for the main thread's box. The
  // main thread may itself be waiting for that lock or for the worker to end and then never shows
  // the box: a question that no beat of the main thread keeps alive is taken as Cancel, as if
  // nobody could answer.
  auto pending = std::make_shared<TPendingQuestion>();
  QMetaObject::invokeMethod(
      app,
      [pending, c, t, type] {
        {
          std::lock_guard<std::mutex> hold(pending->lock);
          if (pending->abandoned) return;
          pending->alive = TClock::now();
        }
        const int answer = ShowQuestionBox(c, t, type, pending.get());
        std::lock_guard<std::mutex> hold(pending->lock);
        pending->answer = answer;
        pending->answered = true;
        pending->answeredCv.notify_all();
      },
      Qt::QueuedConnection);
  std::unique_lock<std::mutex> hold(pending->lock);
  while (!pending->answered) {
    pending->answeredCv.wait_for(hold, kBeat);
    if (!pending->answered && TClock::now() - pending->alive > kMainThreadSilence) {
      pending->abandoned = true;
      std::fprintf(stderr, "%s: %s answered Cancel: the window could not show the question\n", caption ? caption : "",
                   text ? text : "");
      return IDCANCEL;
    }
  }
  return pending->answer;
}

}  // namespace

void InstallWindowMessageBoxes() {
  SetMessageBoxHook(WindowMessageBoxHook);
  SetMessageBoxAnswerer(WindowQuestionAnswerer);
}
void RemoveWindowMessageBoxes() {
  SetMessageBoxHook(nullptr);
  SetMessageBoxAnswerer(nullptr);
}

void ShowWindowMessageBox(const std::string& caption, const std::string& text) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;  // no toolkit: the logged line is all there is
  // Converted here: the caller's strings may be gone before a queued box is shown.
  const QString c = ToQString(caption), t = ToQString(text);
  if (QThread::currentThread() == app->thread()) {
    ShowBox(QMessageBox::NoIcon, c, t, QApplication::activeWindow());
  } else {
    QMetaObject::invokeMethod(
        app, [c, t] { ShowBox(QMessageBox::NoIcon, c, t, QApplication::activeWindow()); }, Qt::QueuedConnection);
  }
}

void ShowErrorMessage(QWidget* parent, const std::string& caption, const std::string& text) {
  ShowBox(QMessageBox::Critical, ToQString(caption), ToQString(text), parent);
}

void ShowInformationMessage(QWidget* parent, const std::string& caption, const std::string& text) {
  ShowBox(QMessageBox::Information, ToQString(caption), ToQString(text), parent);
}

bool ConfirmMessage(QWidget* parent, const std::string& caption, const std::string& text) {
  QMessageBox box(QMessageBox::Question, ToQString(caption), ToQString(text), QMessageBox::Ok | QMessageBox::Cancel,
                  parent);
  box.setObjectName("ConfirmBox");
  return box.exec() == QMessageBox::Ok;
}

TMessageHook ErrorMessageHook(QWidget* parent) {
  return [parent](const std::string& text, const std::string& caption) { ShowErrorMessage(parent, caption, text); };
}

TConfirmHook ConfirmHook(QWidget* parent) {
  return [parent](const std::string& text, const std::string& caption) { return ConfirmMessage(parent, caption, text); };
}
