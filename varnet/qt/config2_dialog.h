// TConfig2Dialog: the Varnet card configuration dialog, the Qt view of a TConfig2Dlg. It shows the
// logic's values and enables, and hands every choice, field and button to it; the rules are the
// logic's.
//
// Controls (object names): CardGroup with IsaBtn, ControlJ5Btn, PciBtn; MasterGroup with
// Master1Label, Master1Choice, Address1Label, Address1Item and the same for master 2 (a choice's
// typed text is the "other" start); DetailBtn; DetailPanel (DpRamGroup: WindowStartEdit,
// WindowLengthEdit; LatchGroup: LatchCheck, LatchOffsetEdit); OKBtn, CancelBtn.
#pragma once

#include <QDialog>
#include <optional>

#include "varnet/config2_dlg.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QWidget;
class TMainFormWindow;
class TVarnetMainForm;

class TConfig2Dialog : public QDialog {
  Q_OBJECT
 public:
  explicit TConfig2Dialog(TConfig2Dlg& logic, QWidget* parent = nullptr);
  ~TConfig2Dialog() override;

  TConfig2Dlg& Logic() { return mLogic; }
  // The ten values OK handed over; nothing before OK and after Cancel.
  const std::optional<TVarnetCardConfig>& Result() const { return mResult; }
  // Every control as the logic has it.
  void Refresh();

 private:
  void MasterChosen(int master);

  TConfig2Dlg& mLogic;
  std::optional<TVarnetCardConfig> mResult;
  bool mRefreshing = false;
  QRadioButton* mIsaBtn;
  QRadioButton* mControlJ5Btn;
  QRadioButton* mPciBtn;
  QGroupBox* mMasterGroup;
  QComboBox* mMasterChoice[2];
  QLabel* mAddressItem[2];
  QPushButton* mDetailBtn;
  QWidget* mDetailPanel;
  QLineEdit* mWindowStartEdit;
  QLineEdit* mWindowLengthEdit;
  QCheckBox* mLatchCheck;
  QLineEdit* mLatchOffsetEdit;
};

// Gives the form its dialogs over the window: the configuration dialog, the OK/Cancel question
// and error boxes. Call before the form starts, so that "-i" shows the dialog too.
void InstallVarnetDialogs(TMainFormWindow& window, TVarnetMainForm& form);
// The window's own menus once the form has started: the checksum entry (third in the file menu),
// the trace menu (third main menu entry) and the debug menu (fourth).
void InstallVarnetMenus(TMainFormWindow& window, TVarnetMainForm& form);
