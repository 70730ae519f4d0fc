// InstallUdpTraceMenu: builds the menu and refreshes it each time it opens.

#include "udp/qt/udp_trace_menu.h"

#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QMenuBar>

#include "core/qt/main_form_window.h"
#include "core/qt/qt_text.h"
#include "udp/udp_main_form.h"

// The menu is a child of the window, and every connection below captures the form by reference, so
// the form must outlive the window's menus. The items only mirror form.TraceMenu() and forward
// commands to the form.
QMenu* InstallUdpTraceMenu(TMainFormWindow& window, TUdpMainForm& form) {
  QMenuBar* bar = window.menuBar();
  const QList<QAction*> entries = bar->actions();
  auto* menu = new QMenu(ToQString(form.Text(TUdpMainForm::kTextTraceMenu)), &window);
  menu->setObjectName("TraceMenu");
  // insertMenu puts the menu before entries[2], so with three entries it becomes index 2 and the
  // former third entry moves to index 3. With fewer than three entries it is appended at the end.
  if (entries.size() >= 3) bar->insertMenu(entries[2], menu);  // third entry, before the help menu
  else bar->addMenu(menu);

  QMenu* mode = menu->addMenu(ToQString(form.Text(TUdpMainForm::kTextModeMenu)));
  mode->setObjectName("TraceModeMenu");
  // The group makes the two checkable choices exclusive. It is parented to the mode submenu, so it
  // is destroyed with it.
  auto* group = new QActionGroup(mode);
  QAction* dnc = mode->addAction(ToQString(form.Text(TUdpMainForm::kTextDncChoice)));
  QAction* udp = mode->addAction(ToQString(form.Text(TUdpMainForm::kTextUdpChoice)));
  dnc->setObjectName("TraceDncItem");
  udp->setObjectName("TraceUdpItem");
  dnc->setStatusTip(ToQString(form.Text(TUdpMainForm::kHintDncChoice)));
  udp->setStatusTip(ToQString(form.Text(TUdpMainForm::kHintUdpChoice)));
  for (QAction* a : {dnc, udp}) {
    a->setCheckable(true);
    group->addAction(a);
  }
  menu->addSeparator();
  QAction* startStop = menu->addAction(ToQString(form.Text(TUdpMainForm::kTextStart)));
  startStop->setObjectName("TraceStartStopItem");

  // Every item state is recomputed from one TTraceMenuState. udp is set to the negation of
  // dncChecked, so exactly one of the two choices is shown checked.
  auto refresh = [&form, mode, dnc, udp, startStop] {
    const TTraceMenuState s = form.TraceMenu();
    dnc->setChecked(s.dncChecked);
    udp->setChecked(!s.dncChecked);
    mode->setEnabled(s.modeEnabled);
    startStop->setText(ToQString(form.Text(s.itemText)));
    startStop->setStatusTip(ToQString(form.Text(s.itemHint)));
  };
  // The menu is the context object, so these connections end when the menu is destroyed.
  QObject::connect(menu, &QMenu::aboutToShow, menu, refresh);
  QObject::connect(dnc, &QAction::triggered, menu, [&form] { form.ChooseDncTrace(); });
  QObject::connect(udp, &QAction::triggered, menu, [&form] { form.ChooseUdpTrace(); });
  // refresh runs right after the toggle, so the text and the mode lock follow the new state
  // without the menu having to open again.
  QObject::connect(startStop, &QAction::triggered, menu, [&form, refresh] {
    form.ToggleTrace();
    refresh();
  });
  // The first refresh sets the items before the menu is ever shown.
  refresh();
  // menuEnabled is read only here. refresh does not touch it.
  menu->setEnabled(form.TraceMenu().menuEnabled);  // with the server-dependent items of the base
  return menu;
}
