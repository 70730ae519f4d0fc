// TConfigCombiWindow: the Profibus configuration dialog, the Qt view of a TConfigCombiDialog. It
// shows the logic's values and enables, and hands every choice, field and button to it; the
// rules are the logic's.
//
// Controls (object names): page control ConfigPageControl with the pages DpRamSheet and
// CifDevSheet; on DpRamSheet the radio buttons IsaBtn and CJ5Btn, PBusStartTxt, the combo box
// PBusStartBox and the edit PBusStartEdit, the group DpRamBox with DpStartText, DpStartEdit,
// DpLenText and DpLenEdit; on CifDevSheet CifdevConfDrvText and per board n (0 to 3) BoardnButton,
// BoardnName, BoardnAdresse, BoardnIrq; OkBtn, CancelBtn.
#pragma once

#include <QDialog>
#include <array>
#include <optional>

#include "pbus/config_combi_dlg.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTabWidget;
class TMainFormWindow;
class TPBusMainForm;

class TConfigCombiWindow : public QDialog {
  Q_OBJECT
 public:
  explicit TConfigCombiWindow(TConfigCombiDialog& logic, QWidget* parent = nullptr);
  ~TConfigCombiWindow() override;

  TConfigCombiDialog& Logic() { return mLogic; }
  // What OK handed over; nothing before OK and after Cancel.
  const std::optional<TConfigCombiResult>& Result() const { return mResult; }
  // Every control as the logic has it.
  void Refresh();

 private:
  void PBusStartChosen();

  TConfigCombiDialog& mLogic;
  std::optional<TConfigCombiResult> mResult;
  bool mRefreshing = false;
  QTabWidget* mPages;
  QWidget* mDpRamSheet;
  QWidget* mCifDevSheet;
  QRadioButton* mIsaBtn;
  QRadioButton* mCJ5Btn;
  QComboBox* mPBusStartBox;
  QLineEdit* mPBusStartEdit;
  QLineEdit* mDpStartEdit;
  QLineEdit* mDpLenEdit;
  QLabel* mDrvText;
  std::array<QRadioButton*, kCifBoards> mBoardButton{};
  std::array<QLabel*, kCifBoards> mBoardName{};
  std::array<QLabel*, kCifBoards> mBoardAdresse{};
  std::array<QLabel*, kCifBoards> mBoardIrq{};
};

// Gives the form its dialogs over the window: the configuration dialog, the OK/Cancel question
// and error boxes. Call before the form starts, so that "-i" shows the dialog too.
void InstallPBusDialogs(TMainFormWindow& window, TPBusMainForm& form);
// The trace menu once the form has started (third main menu entry): the kind submenu with DNC
// commands, Profibus and Profibus errors only, a separator and the start/stop item.
void InstallPBusMenus(TMainFormWindow& window, TPBusMainForm& form);
