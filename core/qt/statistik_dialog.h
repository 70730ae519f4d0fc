// TStatistikDialog: the statistics window, bound to a TStatistikForm. Caption and labels are the
// form's texts; StatistikTimer refreshes the three value labels every TStatistikForm::kIntervalMs,
// the first time while the dialog is built, so it never opens empty.
#pragma once

#include <QDialog>
#include <vector>

class QLabel;
class QPushButton;
class QTimer;
class TStatistikForm;

// The frame every statistics window shares: a grid of captions and right-aligned value labels
// (both named as given), the buttons centred below, the size fixed. Returns the value labels in order.
struct TStatisticsRow {
  const char* caption;
  const char* captionName;
  const char* valueName;
};
std::vector<QLabel*> BuildStatisticsLayout(QDialog& dialog, const std::vector<TStatisticsRow>& rows,
                                           const std::vector<QPushButton*>& buttons);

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
