#include "varnet/qt/vn_statistik_dialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "core/qt/qt_text.h"
#include "varnet/vn_statistik_form.h"

TVNStatistikDialog::TVNStatistikDialog(TVNStatistikForm& form, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      mForm(form) {
  setObjectName("VNStatistikForm");
  setWindowTitle(ToQString(form.Caption()));

  QGridLayout* grid = new QGridLayout;
  const char* const captions[4] = {form.CommandsLabel(), form.TelegramsLabel(), form.RepeatsLabel(),
                                   form.ErrorsLabel()};
  const char* const names[4] = {"AnzCmdsLab", "AnzTelegramsLab", "AnzRepeatLab", "AnzErrLab"};
  for (int row = 0; row < 4; ++row) {
    grid->addWidget(new QLabel(ToQString(captions[row]), this), row, 0);
    mValues[row] = new QLabel(this);
    mValues[row]->setObjectName(names[row]);
    mValues[row]->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    mValues[row]->setMinimumWidth(80);
    grid->addWidget(mValues[row], row, 1);
  }

  QPushButton* clear = new QPushButton(ToQString(form.ClearButton()), this);
  clear->setObjectName("ClearBtn");
  connect(clear, &QPushButton::clicked, this, [this] {
    mForm.Clear();
    Refresh();
  });
  QPushButton* ok = new QPushButton("OK", this);
  ok->setObjectName("OKBtn");
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  QHBoxLayout* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(clear);
  buttons->addWidget(ok);
  buttons->addStretch();

  QVBoxLayout* top = new QVBoxLayout(this);
  top->addLayout(grid);
  top->addLayout(buttons);
  top->setSizeConstraint(QLayout::SetFixedSize);

  mTimer = new QTimer(this);
  mTimer->setObjectName("StatistikTimer");
  mTimer->setInterval(static_cast<int>(TVNStatistikForm::kIntervalMs));
  connect(mTimer, &QTimer::timeout, this, [this] {
    mForm.Update();
    Refresh();
  });
  mForm.Update();  // the first values at once
  Refresh();
  mTimer->start();
}

void TVNStatistikDialog::Refresh() {
  mValues[0]->setText(ToQString(mForm.AnzCmds()));
  mValues[1]->setText(ToQString(mForm.AnzTelegrams()));
  mValues[2]->setText(ToQString(mForm.AnzRepeats()));
  mValues[3]->setText(ToQString(mForm.AnzErrors()));
}
