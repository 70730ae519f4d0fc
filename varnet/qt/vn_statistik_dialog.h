// TVNStatistikDialog: the Varnet statistics window, bound to a TVNStatistikForm: the four
// counters refreshed every TVNStatistikForm::kIntervalMs (and at once), a clear button and OK.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class QTimer;
class TVNStatistikForm;

class TVNStatistikDialog : public QDialog {
  Q_OBJECT

 public:
  TVNStatistikDialog(TVNStatistikForm& form, QWidget* parent = nullptr);

 private:
  void Refresh();

  TVNStatistikForm& mForm;
  QLabel* mValues[4] = {};
  QTimer* mTimer = nullptr;
};
