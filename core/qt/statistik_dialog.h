// TStatistikDialog: the statistics window, bound to a TStatistikForm. Caption and labels are the
// form's texts; StatistikTimer refreshes the three value labels every TStatistikForm::kIntervalMs,
// the first time while the dialog is built, so it never opens empty.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QTimer;
class TStatistikForm;

class TStatistikDialog : public QDialog {
  Q_OBJECT
 public:
  TStatistikDialog(TStatistikForm& form, QWidget* parent = nullptr);

 private:
  void Refresh();

  TStatistikForm& mForm;
  QLabel* mAnzCmdsLab;
  QLabel* mAnzRepeatLab;
  QLabel* mAnzErrLab;
  QPushButton* mOkBtn;
  QTimer* mTimer;
};
