// TStatistikDialog: builds the statistics window's widgets from its TStatistikForm and refreshes
// the three counters on the form's interval.

#include "core/qt/statistik_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/qt/qt_text.h"
#include "core/statistik_form.h"

// Each row puts its caption in column 0 and an empty value label in column 1 of one grid row, so
// the labels come back in row order: with three rows, index 0 is the first row's value. Every
// widget is created with the dialog as parent, and the grid and the button line end up owned by
// the dialog through the top layout set on it.
std::vector<QLabel*> BuildStatisticsLayout(QDialog& dialog, const std::vector<TStatisticsRow>& rows,
                                           const std::vector<QPushButton*>& buttons) {
  QGridLayout* grid = new QGridLayout;
  std::vector<QLabel*> values;
  int row = 0;
  for (const TStatisticsRow& r : rows) {
    QLabel* caption = new QLabel(ToQString(r.caption), &dialog);
    caption->setObjectName(r.captionName);
    grid->addWidget(caption, row, 0);
    QLabel* value = new QLabel(&dialog);
    value->setObjectName(r.valueName);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Keeps the value column at least 80 pixels wide, even while a count is short.
    value->setMinimumWidth(80);
    grid->addWidget(value, row++, 1);
    values.push_back(value);
  }
  QHBoxLayout* line = new QHBoxLayout;
  line->addStretch();
  for (QPushButton* b : buttons) line->addWidget(b);
  line->addStretch();
  QVBoxLayout* top = new QVBoxLayout(&dialog);
  top->addLayout(grid);
  top->addLayout(line);
  // With SetFixedSize the dialog always takes its layout's size hint and cannot be resized by the
  // user; longer texts make it grow to fit.
  top->setSizeConstraint(QLayout::SetFixedSize);
  return values;
}

TStatistikDialog::TStatistikDialog(TStatistikForm& form, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      mForm(form) {
  setObjectName("StatistikForm");
  setWindowTitle(ToQString(form.Caption()));

  mOkBtn = new QPushButton("OK", this);
  mOkBtn->setObjectName("OKBtn");
  mOkBtn->setDefault(true);
  connect(mOkBtn, &QPushButton::clicked, this, &QDialog::accept);
  const std::vector<QLabel*> values =
      BuildStatisticsLayout(*this,
                            {{form.CommandsLabel(), "CommandsLabel", "AnzCmdsLab"},
                             {form.RepeatsLabel(), "RepeatsLabel", "AnzRepeatLab"},
                             {form.ErrorsLabel(), "ErrorsLabel", "AnzErrLab"}},
                            {mOkBtn});
  // Indices 0 to 2 follow the order of the three rows above, so adding or reordering a row means
  // changing these together.
  mAnzCmdsLab = values[0];
  mAnzRepeatLab = values[1];
  mAnzErrLab = values[2];

  mTimer = new QTimer(this);
  mTimer->setObjectName("StatistikTimer");
  mTimer->setInterval(static_cast<int>(TStatistikForm::kIntervalMs));
  connect(mTimer, &QTimer::timeout, this, &TStatistikDialog::Refresh);
  // Runs once before the timer starts, because the timer's first timeout only comes one interval
  // later.
  Refresh();
  mTimer->start();
}

void TStatistikDialog::Refresh() {
  if (!mForm.Update()) return;  // no answer: the last values stay
  mAnzCmdsLab->setText(ToQString(mForm.AnzCmds()));
  mAnzRepeatLab->setText(ToQString(mForm.AnzRepeat()));
  mAnzErrLab->setText(ToQString(mForm.AnzErr()));
}
