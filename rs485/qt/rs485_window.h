// dnc485's window additions: the port dialogs as Qt views of TW2kConfigForm and TConfigDlg, the
// dialogs and messages the form uses, and the trace menu with its DNC and driver sub-menus.
//
// TW2kConfigWindow (object name "W2kConfigForm"): TitleLabel, SerialComboBox, OkBtn, CancelBtn.
// TConfigDlgWindow (object name "ConfigDlg"): Label1 to Label3, ServerNameLabel, DriverNameLab,
// ComComboBox, OKBtn, CancelBtn.
// Trace menu (third main menu entry, "Rs485TraceMenu"): DncTraceMenu with DncStartStopItem;
// DriverTraceMenu with StartTraceItem, StartCycleTrace, BisFehler, a separator, StopTraceItem.
#pragma once

#include <QDialog>
#include <optional>
#include <string>

class QComboBox;
class TConfigDlg;
class TMainFormWindow;
class TRs485MainForm;
class TW2kConfigForm;

class TW2kConfigWindow : public QDialog {
  Q_OBJECT
 public:
  explicit TW2kConfigWindow(TW2kConfigForm& logic, QWidget* parent = nullptr);
  TW2kConfigForm& Logic() { return mLogic; }

 private:
  TW2kConfigForm& mLogic;
  QComboBox* mSerialComboBox;
};

class TConfigDlgWindow : public QDialog {
  Q_OBJECT
 public:
  explicit TConfigDlgWindow(TConfigDlg& logic, QWidget* parent = nullptr);
  // The port chosen on OK; nothing before OK and after Cancel.
  const std::optional<std::string>& SelectedPort() const { return mSelected; }

 private:
  TConfigDlg& mLogic;
  QComboBox* mComComboBox;
  std::optional<std::string> mSelected;
};

// Gives the form its port dialog, question and messages over the window. Before the form starts.
void InstallRs485Dialogs(TMainFormWindow& window, TRs485MainForm& form);
// The trace menu, once the form has started.
void InstallRs485Menus(TMainFormWindow& window, TRs485MainForm& form);
