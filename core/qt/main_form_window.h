// TMainFormWindow: the main window of a server program, the Qt view of a TMainFormBase. It only
// shows what the form tells it and hands the commands of its buttons and menu items to the form;
// the behaviour is the form's.
//
// Controls (object names): tool panel ToolPanel with ExitBtn, DriverConfigBtn, StatistikBtn;
// labels Label3, Label1, ServerNameItem, ServerStatusItem; menus FileMenu (DriverConfigItem,
// ExitItem), AnsichtMenu (Statistik1), Help1 (About1); StatusBar, whose one message shows the
// hints of the control under the mouse and the server thread's texts.
#pragma once

#include <QMainWindow>
#include <functional>

#include "core/main_form_base.h"

class QLabel;
class QMenu;
class QToolButton;

class TMainFormWindow : public QMainWindow, public TMainFormView {
  Q_OBJECT
 public:
  explicit TMainFormWindow(QWidget* parent = nullptr);
  ~TMainFormWindow() override;

  // The form whose commands the buttons and menu items run; set before the form starts.
  void Bind(TMainFormBase* form) { mpForm = form; }

  void SetControlText(TFormText control, const std::string& text) override;
  void SetServerName(const std::string& name) override;
  void SetServerStatus(const std::string& text) override;
  void SetStatusBarText(const std::string& text) override;
  std::string LastStatusText() const override { return mLastStatus; }
  void EnableStatistics(bool enabled) override;
  void RunInMainThread(std::function<void()> fn) override;
  void RequestClose() override;
  void ShowStatisticsModal(TStatistikForm& form) override;

  void ShowAbout();

 Q_SIGNALS:
  // The window was closed (Exit, the title bar or RequestClose): the program's loop ends.
  void Closed();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::string mLastStatus;  // the thread's last text, for the control socket
  // Runs a command of the form; an exception is shown the way the toolkit would show it.
  void Guarded(const std::function<void()>& fn);

  TMainFormBase* mpForm = nullptr;
  QToolButton* mExitBtn;
  QToolButton* mDriverConfigBtn;
  QToolButton* mStatistikBtn;
  QLabel* mLabel3;
  QLabel* mLabel1;
  QLabel* mServerNameItem;
  QLabel* mServerStatusItem;
  QMenu* mFileMenu;
  QMenu* mAnsichtMenu;
  QMenu* mHelp1;
  QAction* mDriverConfigItem;
  QAction* mExitItem;
  QAction* mStatistik1;
  QAction* mAbout1;
};
