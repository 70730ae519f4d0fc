// InstallTraceMenu: inserts the trace menu into a server's window and refreshes its mode and
// start/stop items from the form each time it opens.

#include "core/qt/trace_menu.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>
#include <cctype>
#include <string>

#include "core/qt/main_form_window.h"
#include "core/qt/qt_text.h"
#include "core/trace_choice_form.h"

// Builds the trace menu into the window and ties it to the form. Texts come from the form's trace
// texts, and the two mode actions are checkable and exclusive through one action group. A refresh
// closure copies the form's TTraceMenuState into the checked mode, the mode submenu's enabled
// state and the start/stop text and hint. It runs once here, each time the menu is about to show,
// and after each start/stop toggle, while mode choices go straight to the form. The closures hold
// the form by reference, so the form must outlive the menu.
QMenu* InstallTraceMenu(TMainFormWindow& window, TTraceChoiceForm& form) {
  const TTraceMenuTexts& t = form.TraceTexts();
  QMenuBar* bar = window.menuBar();
  const QList<QAction*> entries = bar->actions();
  auto* menu = new QMenu(ToQString(form.Text(t.menu)), &window);
  menu->setObjectName("TraceMenu");
  // With fewer than three entries the menu is appended at the end instead.
  if (entries.size() >= 3) bar->insertMenu(entries[2], menu);  // third entry, before the help menu
  else bar->addMenu(menu);

  QMenu* mode = menu->addMenu(ToQString(form.Text(t.modeMenu)));
  mode->setObjectName("TraceModeMenu");
  auto* group = new QActionGroup(mode);
  QAction* dnc = mode->addAction(ToQString(form.Text(t.dncChoice)));
  QAction* driver = mode->addAction(ToQString(form.Text(t.driverChoice)));
  dnc->setObjectName("TraceDncItem");
  std::string kind = form.DriverTraceKind();  // "udp" gives "TraceUdpItem"
  // Only the first letter is upper-cased, so "udp" gives "TraceUdpItem" and an empty kind gives
  // "TraceItem".
  if (!kind.empty()) kind[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(kind[0])));
  driver->setObjectName(QString::fromStdString("Trace" + kind + "Item"));
  dnc->setStatusTip(ToQString(form.Text(t.dncHint)));
  driver->setStatusTip(ToQString(form.Text(t.driverHint)));
  for (QAction* a : {dnc, driver}) {
    a->setCheckable(true);
    group->addAction(a);
  }
  menu->addSeparator();
  QAction* startStop = menu->addAction(ToQString(form.Text(t.start)));
  startStop->setObjectName("TraceStartStopItem");

  // The driver item is checked exactly when the DNC item is not, so the group never shows both or
  // neither.
  auto refresh = [&form, mode, dnc, driver, startStop] {
    const TTraceMenuState s = form.TraceMenu();
    dnc->setChecked(s.dncChecked);
    driver->setChecked(!s.dncChecked);
    mode->setEnabled(s.modeEnabled);
    startStop->setText(ToQString(form.Text(s.itemText)));
    startStop->setStatusTip(ToQString(form.Text(s.itemHint)));
  };
  QObject::connect(menu, &QMenu::aboutToShow, menu, refresh);
  QObject::connect(dnc, &QAction::triggered, menu, [&form] { form.ChooseDncTrace(); });
  QObject::connect(driver, &QAction::triggered, menu, [&form] { form.ChooseDriverTrace(); });
  QObject::connect(startStop, &QAction::triggered, menu, [&form, refresh] {
    form.ToggleTrace();
    refresh();
  });
  refresh();
  // menuEnabled is read only here and not by refresh, so it keeps the value it had at install
  // time.
  menu->setEnabled(form.TraceMenu().menuEnabled);  // with the server-dependent items of the base
  return menu;
}
