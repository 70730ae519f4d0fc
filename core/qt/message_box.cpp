// The Qt side of MessageBoxA: once a program runs in window mode, every message it logs is also
// shown in a modal message box.

#include "core/qt/message_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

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

}  // namespace

void InstallWindowMessageBoxes() { SetMessageBoxHook(WindowMessageBoxHook); }
void RemoveWindowMessageBoxes() { SetMessageBoxHook(nullptr); }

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
