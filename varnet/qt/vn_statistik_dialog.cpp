/*
 * Shows a TVNStatistikForm's four counters in a dialog. The constructor builds the labels and
 * buttons through BuildStatisticsLayout and reads the form once straight away, then again on every
 * timer tick; each read calls Update before Refresh copies the counters into the value labels. The
 * clear button resets the form's counters and refreshes at once, without waiting for the next
 * tick.
 */
#include "varnet/qt/vn_statistik_dialog.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include "core/qt/qt_text.h"
#include "core/qt/statistik_dialog.h"
#include "varnet/vn_statistik_form.h"

TVNStatistikDialog::TVNStatistikDialog(TVNStatistikForm& form, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      mForm(form) {
  setObjectName("VNStatistikForm");
  setWindowTitle(ToQString(form.Caption()));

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
  const std::vector<QLabel*> values =
      BuildStatisticsLayout(*this,
                            {{form.CommandsLabel(), "CommandsLabel", "AnzCmdsLab"},
                             {form.TelegramsLabel(), "TelegramsLabel", "AnzTelegramsLab"},
                             {form.RepeatsLabel(), "RepeatsLabel", "AnzRepeatLab"},
                             {form.ErrorsLabel(), "ErrorsLabel", "AnzErrLab"}},
                            {clear, ok});
  // The value labels come back in the order the rows were given, so the indices 0 to 3 are
  // commands, telegrams, repeats and errors, the order Refresh relies on.
  for (int i = 0; i < 4; ++i) mValues[i] = values[static_cast<size_t>(i)];

  mTimer = new QTimer(this);
  mTimer->setObjectName("StatistikTimer");
  mTimer->setInterval(static_cast<int>(TVNStatistikForm::kIntervalMs));
  connect(mTimer, &QTimer::timeout, this, [this] {
    mForm.Update();
    Refresh();
  });
  mForm.Update();  // the first values at once
  Refresh();
  // The timer is a child of the dialog, so it stops and is deleted together with the dialog.
  mTimer->start();
}

void TVNStatistikDialog::Refresh() {
  mValues[0]->setText(ToQString(mForm.AnzCmds()));
  mValues[1]->setText(ToQString(mForm.AnzTelegrams()));
  mValues[2]->setText(ToQString(mForm.AnzRepeats()));
  mValues[3]->setText(ToQString(mForm.AnzErrors()));
}
