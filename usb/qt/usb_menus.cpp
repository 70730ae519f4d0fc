// dncusb's trace and log menus on the shared main window.

#include "usb/qt/usb_menus.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>

#include "core/qt/main_form_window.h"
#include "core/qt/qt_text.h"
#include "usb/usb_main_form.h"

void InstallUsbMenus(TMainFormWindow& window, TUsbMainForm& form) {
  using F = TUsbMainForm;
  // A widget on a tool bar is shown and hidden through its action.
  if (auto* tools = window.findChild<QToolBar*>("ToolPanel")) {
    for (QAction* a : tools->actions()) {
      if (QWidget* w = tools->widgetForAction(a); w && w->objectName() == "DriverConfigBtn") a->setVisible(false);
    }
  }

  QMenuBar* bar = window.menuBar();
  const QList<QAction*> entries = bar->actions();
  auto* trace = new QMenu(ToQString(form.Text(F::kTextTraceMenu)), &window);
  trace->setObjectName("TraceMenu");
  // With at least three entries, inserting before the third makes the trace menu third and pushes
  // that entry to fourth; otherwise the trace menu is appended.
  QAction* help = entries.size() >= 3 ? entries[2] : nullptr;
  if (help) bar->insertMenu(help, trace);
  else bar->addMenu(trace);

  QAction* startStop = trace->addAction(ToQString(form.Text(F::kTextStartTrace)));
  startStop->setObjectName("StartStopTraceBtn");
  QMenu* logMenu = trace->addMenu(ToQString(form.Text(F::kTextLogfileItem)));
  logMenu->setObjectName("LogfileItem");
  // Each action is kept with its mode bit, so refreshLog can re-mark all of them.
  QList<QPair<QAction*, uint32_t>> items;
  for (const TUsbLogItem& item : kUsbLogItems) {
    QAction* a = logMenu->addAction(ToQString(form.Text(item.text)));
    a->setObjectName(item.control);
    a->setCheckable(true);
    items.append({a, item.bit});
  }

  // The lambdas hold the form by reference, so the form must outlive the window's menus.
  auto refreshTrace = [&form, startStop, trace] {
    startStop->setText(ToQString(form.Text(form.TraceItemText())));
    trace->setEnabled(form.TraceMenuEnabled());
  };
  auto refreshLog = [&form, items] {
    for (const auto& [action, bit] : items) action->setChecked(form.LogBit(bit));
  };
  // Refreshing on every show picks up state changed outside the menu, such as a new log mode.
  QObject::connect(trace, &QMenu::aboutToShow, trace, refreshTrace);
  QObject::connect(logMenu, &QMenu::aboutToShow, logMenu, refreshLog);
  QObject::connect(startStop, &QAction::triggered, trace, [&form, refreshTrace] {
    form.ToggleTrace();
    refreshTrace();
  });
  for (const auto& [action, bit] : items) {
    // The init-capture gives each lambda its own copy of its item's bit.
    QObject::connect(action, &QAction::triggered, logMenu, [&form, refreshLog, bit = bit] {
      form.ToggleLogBit(bit);
      refreshLog();
    });
  }
  // The items are set once up front so they are right before the first show.
  refreshTrace();
  refreshLog();
}
