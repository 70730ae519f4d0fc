// TConfigUdpDialog: dncudp's configuration dialog, the Qt view of a TConfigUdpDlg. It shows the
// logic's texts, cells and fields and hands every edit, key and button to it; the rules are the
// logic's. Questions, error messages, beeps, file choosers and the data source choice are Qt
// dialogs set as the logic's callbacks when the dialog is built; a test may replace them through
// Logic() before it shows the dialog.
//
// Controls (object names): PageControl with the pages HostListPage and OptionsPage;
// HostListPage: FileLabel, FileNameEdit, NewBtn, OpenBtn, SaveBtn, InsertBtn, DeleteBtn,
// NameSearchBtn, DataBaseBtn, HostGrid (table row i shows the logic's row i + 1, the logic's row
// 0 is the header); OptionsPage: RoutingGroup with StandardBtn, RoutingBtn, AddressLabel,
// AddressEdit, PortLabel, PortEdit; below the pages OKBtn and CancelBtn.
#pragma once

#include <QDialog>
#include <functional>
#include <optional>
#include <string>

#include "udp/config_udp_dlg.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QToolButton;
class TConfigGrid;
class TConfigGridDelegate;
class TMainFormWindow;
class TUdpMainForm;

class TConfigUdpDialog : public QDialog {
  Q_OBJECT
 public:
  TConfigUdpDialog(TConfigUdpDlg& logic, QWidget* parent = nullptr);
  ~TConfigUdpDialog() override;

  TConfigUdpDlg& Logic() { return mLogic; }
  // The settings OK handed over; nothing before OK and after Cancel.
  const std::optional<TConfigUdpResult>& Result() const { return mResult; }

  // The grid's keys outside the cell editor (the editor hands Tab, Shift+Tab, Up, Down and Insert
  // over after it has given its text to the logic). True when the key was taken here.
  bool GridKey(int key, Qt::KeyboardModifiers modifiers);
  // Every cell and the file name line as the logic has them.
  void RefreshGrid();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildHostListPage(QWidget* page);
  void BuildOptionsPage(QWidget* page);
  // Runs a button of the host list page once an open cell editor has handed over its text.
  void RunButton(const std::function<void()>& action);
  void ShowRoutingMode();
  void LeaveAddressField();
  void LeavePortField();
  void Ok();

  TConfigUdpDlg& mLogic;
  std::optional<TConfigUdpResult> mResult;
  QTabWidget* mPages;
  QLineEdit* mFileNameEdit;
  TConfigGrid* mGrid;
  TConfigGridDelegate* mDelegate;
  QRadioButton* mStandardBtn;
  QRadioButton* mRoutingBtn;
  QLineEdit* mAddressEdit;
  QLineEdit* mPortEdit;
  QPushButton* mOkBtn;
  QPushButton* mCancelBtn;
};

// The logic's callbacks as Qt dialogs over parent: Yes/No(/Cancel) questions, error boxes, the
// system beep, file dialogs and the data source choice (captioned dataBaseCaption).
TConfigUdpCallbacks WindowConfigCallbacks(QWidget* parent, const std::string& dataBaseCaption);

// A file type list "description|pattern|description|pattern..." (patterns separated by ';') as
// a file dialog's filter: "description (patterns);;...". A pattern list in parentheses that ends
// a description is replaced by the pattern that follows it.
QString FileDialogFilter(const std::string& filter);

// Lets the form's ConfigureDriver show this dialog over the window.
void InstallUdpConfigDialog(TMainFormWindow& window, TUdpMainForm& form);
