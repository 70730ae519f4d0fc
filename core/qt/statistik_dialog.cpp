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

namespace {

QLabel* ValueLabel(const char* name, QWidget* parent) {
  QLabel* l = new QLabel(parent);
  l->setObjectName(name);
  l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  l->setMinimumWidth(80);
  return l;
}

}  // namespace

TStatistikDialog::TStatistikDialog(TStatistikForm& form, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      mForm(form) {
  setObjectName("StatistikForm");
  setWindowTitle(ToQString(form.Caption()));

  QGridLayout* grid = new QGridLayout;
  const char* const captions[3] = {form.CommandsLabel(), form.RepeatsLabel(), form.ErrorsLabel()};
  const char* const captionNames[3] = {"CommandsLabel", "RepeatsLabel", "ErrorsLabel"};
  mAnzCmdsLab = ValueLabel("AnzCmdsLab", this);
  mAnzRepeatLab = ValueLabel("AnzRepeatLab", this);
  mAnzErrLab = ValueLabel("AnzErrLab", this);
  QLabel* const values[3] = {mAnzCmdsLab, mAnzRepeatLab, mAnzErrLab};
  for (int row = 0; row < 3; ++row) {
    QLabel* caption = new QLabel(ToQString(captions[row]), this);
    caption->setObjectName(captionNames[row]);
    grid->addWidget(caption, row, 0);
    grid->addWidget(values[row], row, 1);
  }

  mOkBtn = new QPushButton("OK", this);
  mOkBtn->setObjectName("OKBtn");
  mOkBtn->setDefault(true);
  connect(mOkBtn, &QPushButton::clicked, this, &QDialog::accept);
  QHBoxLayout* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(mOkBtn);
  buttons->addStretch();

  QVBoxLayout* top = new QVBoxLayout(this);
  top->addLayout(grid);
  top->addLayout(buttons);
  top->setSizeConstraint(QLayout::SetFixedSize);

  mTimer = new QTimer(this);
  mTimer->setObjectName("StatistikTimer");
  mTimer->setInterval(static_cast<int>(TStatistikForm::kIntervalMs));
  connect(mTimer, &QTimer::timeout, this, &TStatistikDialog::Refresh);
  Refresh();
  mTimer->start();
}

void TStatistikDialog::Refresh() {
  if (!mForm.Update()) return;  // no answer: the last values stay
  mAnzCmdsLab->setText(ToQString(mForm.AnzCmds()));
  mAnzRepeatLab->setText(ToQString(mForm.AnzRepeat()));
  mAnzErrLab->setText(ToQString(mForm.AnzErr()));
}
