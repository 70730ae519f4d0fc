// dnc485's port dialogs and trace menu bound to their plain classes.

#include "rs485/qt/rs485_window.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/qt/main_form_window.h"
#include "core/qt/message_box.h"
#include "core/qt/qt_text.h"
#include "rs485/port_config_form.h"
#include "rs485/rs485_main_form.h"

namespace {

// Returns the same pointer, so a widget is made, named and placed in one expression; the names let
// findChild find the widgets later.
template <class W>
W* Named(W* w, const char* name) {
  w->setObjectName(name);
  return w;
}

// OK and Cancel at the dialog's foot; OK runs onOk, then accepts.
void AddButtons(QDialog& dialog, QVBoxLayout* top, const char* okName, const std::string& okText,
                const std::string& cancelText, std::function<void()> onOk) {
  // The buttons have the dialog as parent, so Qt deletes them with it.
  auto* buttons = new QHBoxLayout;
  auto* ok = Named(new QPushButton(ToQString(okText.empty() ? "OK" : okText), &dialog), okName);
  ok->setDefault(true);
  auto* cancel = Named(new QPushButton(ToQString(cancelText.empty() ? "Cancel" : cancelText), &dialog), "CancelBtn");
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  top->addLayout(buttons);
  // OK runs onOk before accept, so the logic's result is set before exec() returns Accepted.
  // Cancel rejects without touching the logic.
  QObject::connect(ok, &QPushButton::clicked, &dialog, [&dialog, onOk = std::move(onOk)] {
    onOk();
    dialog.accept();
  });
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
}

// The index is set after the items are filled, so it refers to the full list. The callers connect
// currentIndexChanged only after this returns, so these first changes do not reach the logic.
QComboBox* Combo(QWidget* parent, const char* name, const std::vector<std::string>& items, int index) {
  auto* box = Named(new QComboBox(parent), name);
  for (const std::string& item : items) box->addItem(ToQString(item));
  box->setCurrentIndex(index);
  return box;
}

}  // namespace

// The combo starts at the logic's selection, and every change goes back through SetItemIndex. The
// busy hook is set just before OKBtnClick, which calls it around the driver move.
// setOverrideCursor and restoreOverrideCursor are paired there.
TW2kConfigWindow::TW2kConfigWindow(TW2kConfigForm& logic, QWidget* parent) : QDialog(parent), mLogic(logic) {
  setObjectName("W2kConfigForm");
  setWindowTitle(ToQString(logic.Caption()));
  auto* top = new QVBoxLayout(this);
  top->addWidget(Named(new QLabel(ToQString(logic.TitleText()), this), "TitleLabel"));
  mSerialComboBox = Combo(this, "SerialComboBox", logic.Items(), logic.ItemIndex());
  top->addWidget(mSerialComboBox);
  connect(mSerialComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          [this](int index) { mLogic.SetItemIndex(index); });
  AddButtons(*this, top, "OkBtn", logic.OkText(), logic.CancelText(), [this] {
    mLogic.SetBusyCursor([](bool busy) {
      if (busy) QApplication::setOverrideCursor(Qt::WaitCursor);
      else QApplication::restoreOverrideCursor();
    });
    mLogic.OKBtnClick();
  });
}

// mSelected is set only by OK; Cancel leaves it as it was.
TConfigDlgWindow::TConfigDlgWindow(TConfigDlg& logic, QWidget* parent) : QDialog(parent), mLogic(logic) {
  setObjectName("ConfigDlg");
  setWindowTitle(ToQString(logic.Caption()));
  auto* top = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  form->addRow(Named(new QLabel(ToQString(logic.LabelText(1)), this), "Label1"),
               Named(new QLabel(ToQString(logic.ServerName()), this), "ServerNameLabel"));
  form->addRow(Named(new QLabel(ToQString(logic.LabelText(2)), this), "Label2"),
               Named(new QLabel(ToQString(logic.DriverName()), this), "DriverNameLab"));
  mComComboBox = Combo(this, "ComComboBox", logic.Items(), logic.ItemIndex());
  form->addRow(Named(new QLabel(ToQString(logic.LabelText(3)), this), "Label3"), mComComboBox);
  top->addLayout(form);
  connect(mComComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
          [this](int index) { mLogic.SetItemIndex(index); });
  AddButtons(*this, top, "OKBtn", logic.OkText(), logic.CancelText(), [this] { mSelected = mLogic.SelectedPort(); });
}

// ---- the main window's part -----------------------------------------------------------------------

void InstallRs485Dialogs(TMainFormWindow& window, TRs485MainForm& form) {
  // Each run builds the dialog on the stack as a child of the main window. It reports whether OK
  // closed it.
  TRs485Dialogs dialogs;
  dialogs.runPortForm = [&window](TW2kConfigForm& logic) {
    TW2kConfigWindow dialog(logic, &window);
    return dialog.exec() == QDialog::Accepted;
  };
  dialogs.confirm = ConfirmHook(&window);
  // The error flag chooses between the error box and the information box.
  dialogs.message = [&window](const std::string& text, const std::string& caption, bool error) {
    if (error) ShowErrorMessage(&window, caption, text);
    else ShowInformationMessage(&window, caption, text);
  };
  form.SetDialogs(std::move(dialogs));
}

// With at least three entries the menu goes before the third; otherwise it goes last.
void InstallRs485Menus(TMainFormWindow& window, TRs485MainForm& form) {
  QMenuBar* bar = window.menuBar();
  const QList<QAction*> entries = bar->actions();
  auto* menu = Named(new QMenu(ToQString(form.Text(TRs485MainForm::kTextTraceMenu)), &window), "Rs485TraceMenu");
  if (entries.size() >= 3) bar->insertMenu(entries[2], menu);  // third entry, before the help menu
  else bar->addMenu(menu);

  QMenu* dnc = Named(menu->addMenu(ToQString(form.Text(TRs485MainForm::kTextDncTraceMenu))), "DncTraceMenu");
  // Created with empty text; refresh sets it.
  QAction* dncItem = Named(dnc->addAction(QString()), "DncStartStopItem");
  QMenu* driver = Named(menu->addMenu(ToQString(form.Text(TRs485MainForm::kTextDriverTraceMenu))), "DriverTraceMenu");
  QAction* start = Named(driver->addAction(ToQString(form.Text(TRs485MainForm::kTextStartTrace))), "StartTraceItem");
  QAction* cyclic = Named(driver->addAction(ToQString(form.Text(TRs485MainForm::kTextStartCyclic))), "StartCycleTrace");
  QAction* untilError = Named(driver->addAction(ToQString(form.Text(TRs485MainForm::kTextUntilError))), "BisFehler");
  driver->addSeparator();
  QAction* stop = Named(driver->addAction(ToQString(form.Text(TRs485MainForm::kTextStopTrace))), "StopTraceItem");
  // Only the three start items can be checked. refresh checks the one matching the driver trace
  // mode, and none when there is no mode.
  for (QAction* a : {start, cyclic, untilError}) a->setCheckable(true);

  // form is captured by reference in every handler, so it must live as long as the menu's
  // connections.
  auto refresh = [&form, dncItem, start, cyclic, untilError] {
    dncItem->setText(ToQString(form.Text(form.DncTraceOn() ? TRs485MainForm::kTextDncTraceStop
                                                           : TRs485MainForm::kTextDncTraceStart)));
    const std::optional<uint32_t> mode = form.DriverTraceMode();
    start->setChecked(mode && *mode == 0);
    cyclic->setChecked(mode && *mode == 1);
    untilError->setChecked(mode && *mode == 2);
  };
  // The start hook: the four driver-trace items follow the server's start (also a later one after
  // a configuration, which must bring back the items a failed start took away).
  auto enable = [&form, start, cyclic, untilError, stop] {
    // All four items follow one flag of the form.
    for (QAction* a : {start, cyclic, untilError, stop}) a->setEnabled(form.DriverTraceItemsEnabled());
  };
  QObject::connect(dncItem, &QAction::triggered, menu, [&form, refresh] {
    form.ToggleDncTrace();
    refresh();
  });
  // The mode numbers match the checks in refresh: 0 start, 1 cyclic, 2 until error.
  const std::pair<QAction*, uint32_t> modes[] = {{start, 0}, {cyclic, 1}, {untilError, 2}};
  for (const auto& [action, mode] : modes) {
    QObject::connect(action, &QAction::triggered, menu, [&form, refresh, mode = mode] {
      form.StartDriverTrace(mode);
      refresh();
    });
  }
  QObject::connect(stop, &QAction::triggered, menu, [&form, refresh] {
    form.StopDriverTrace();
    refresh();
  });
  // A configuration re-creates and restarts the server, through the window or the control socket:
  // the items follow the new start when the menu opens and right after the window's command.
  auto afterConfigure = [refresh, enable] {
    refresh();
    enable();
  };
  // Runs when the menu opens and once now, so the items start in step with the server.
  QObject::connect(menu, &QMenu::aboutToShow, menu, afterConfigure);
  afterConfigure();
  // Each lookup is optional; without the item or button, only opening the menu brings the items up
  // to date.
  if (QAction* item = window.findChild<QAction*>("DriverConfigItem")) {
    QObject::connect(item, &QAction::triggered, menu, afterConfigure);
  }
  if (QToolButton* btn = window.findChild<QToolButton*>("DriverConfigBtn")) {
    QObject::connect(btn, &QToolButton::clicked, menu, afterConfigure);
  }
}
