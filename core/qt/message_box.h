// The message boxes of a program in window mode. Every message of the programs goes through
// MessageBoxA (platform/win32.h), which always logs caption and text to standard error; once the
// window mode is installed it also shows them in a modal Qt message box.
#pragma once

#include <functional>
#include <string>

class QWidget;

// Makes MessageBoxA show its Qt box, and answer OK/Cancel questions with a Qt box too (from any
// thread: a worker's question is shown by the main thread while the worker waits; a question the
// main thread cannot show, because it waits for that worker, is answered Cancel after a while).
// RemoveWindowMessageBoxes returns to the logged line only, and to Cancel for every question.
void InstallWindowMessageBoxes();
void RemoveWindowMessageBoxes();

// Shows caption and text modally over the active window and returns when it is closed. Called
// from another thread, the box is queued to the main thread and this returns at once: a worker
// must never wait for the main thread, which may be waiting for the worker to end.
void ShowWindowMessageBox(const std::string& caption, const std::string& text);

// A modal error box (error icon, OK) over parent: the messages a dialog shows about its own work,
// such as a file that could not be loaded.
void ShowErrorMessage(QWidget* parent, const std::string& caption, const std::string& text);

// The same with the information icon: a note about the work done, not a failure.
void ShowInformationMessage(QWidget* parent, const std::string& caption, const std::string& text);

// An OK/Cancel question over parent (object name "ConfirmBox"): true for OK.
bool ConfirmMessage(QWidget* parent, const std::string& caption, const std::string& text);

// The forms' message hooks, which take the text before the caption, as the boxes above over parent.
using TMessageHook = std::function<void(const std::string& text, const std::string& caption)>;
using TConfirmHook = std::function<bool(const std::string& text, const std::string& caption)>;
TMessageHook ErrorMessageHook(QWidget* parent);
TConfirmHook ConfirmHook(QWidget* parent);

// A configuration dialog's hook: the window `Dialog` over the logic, modal over parent, the logic's
// own messages as error boxes; the dialog's result (nothing on Cancel).
template <class Dialog, class Logic>
auto ModalConfigHook(QWidget* parent) {
  return [parent](Logic& logic) {
    logic.SetMessage(ErrorMessageHook(parent));
    Dialog dialog(logic, parent);
    dialog.exec();
    return dialog.Result();
  };
}
