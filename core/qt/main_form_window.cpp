// TMainFormWindow: builds the main window's widgets, shows what its TMainFormBase reports, and
// hands the clicks of its buttons and menu items to the form.

#include "core/qt/main_form_window.h"

#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QLabel>
#include <QLayout>
#include <QMenuBar>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <exception>

#include "core/about_box.h"
#include "core/qt/about_dialog.h"
#include "core/qt/qt_text.h"
#include "core/qt/statistik_dialog.h"
#include "core/statistik_form.h"
#include "platform/win32.h"

namespace {

QToolButton* ToolButton(const char* name, QStyle::StandardPixmap icon, QWidget* parent) {
  QToolButton* b = new QToolButton(parent);
  b->setObjectName(name);
  // The icon comes from the parent's current style, so the buttons follow the platform's look.
  b->setIcon(parent->style()->standardIcon(icon));
  b->setAutoRaise(true);
  return b;
}

QLabel* ValueLabel(const char* name, QWidget* parent) {
  QLabel* l = new QLabel(parent);
  l->setObjectName(name);
  l->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  // The sunken value panels stay at least 220 pixels wide even while they are still empty.
  l->setMinimumWidth(220);
  return l;
}

// The same text serves as the tooltip and, while the pointer is over the control, as the status
// bar message.
void SetHint(QWidget* w, const QString& hint) {
  w->setStatusTip(hint);
  w->setToolTip(hint);
}

}  // namespace

TMainFormWindow::TMainFormWindow(QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                              Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
  setObjectName("MainForm");
  // The tool panel is part of the window, not something to hide from a context menu.
  setContextMenuPolicy(Qt::PreventContextMenu);

  QToolBar* tools = new QToolBar(this);
  tools->setObjectName("ToolPanel");
  tools->setMovable(false);
  tools->setFloatable(false);
  mExitBtn = ToolButton("ExitBtn", QStyle::SP_DialogCloseButton, tools);
  mDriverConfigBtn = ToolButton("DriverConfigBtn", QStyle::SP_DriveNetIcon, tools);
  mStatistikBtn = ToolButton("StatistikBtn", QStyle::SP_FileDialogInfoView, tools);
  // The order of the addWidget calls sets the buttons' order from left to right.
  tools->addWidget(mExitBtn);
  tools->addWidget(mDriverConfigBtn);
  tools->addWidget(mStatistikBtn);
  addToolBar(Qt::TopToolBarArea, tools);

  QWidget* panel = new QWidget(this);
  panel->setObjectName("Panel");
  QGridLayout* grid = new QGridLayout(panel);
  // These fixed texts show only until InitTexts replaces them through SetControlText. In the menu
  // titles, "&" marks the accelerator key.
  mLabel3 = new QLabel("Name :", panel);
  mLabel3->setObjectName("Label3");
  mLabel1 = new QLabel("Status :", panel);
  mLabel1->setObjectName("Label1");
  mServerNameItem = ValueLabel("ServerNameItem", panel);
  mServerStatusItem = ValueLabel("ServerStatusItem", panel);
  grid->addWidget(mLabel3, 0, 0);
  grid->addWidget(mServerNameItem, 0, 1);
  grid->addWidget(mLabel1, 1, 0);
  grid->addWidget(mServerStatusItem, 1, 1);
  setCentralWidget(panel);

  mFileMenu = menuBar()->addMenu("&Datei");
  mFileMenu->setObjectName("FileMenu");
  mDriverConfigItem = mFileMenu->addAction("&Treiber einrichten...");
  mDriverConfigItem->setObjectName("DriverConfigItem");
  mFileMenu->addSeparator();
  mExitItem = mFileMenu->addAction("&Beenden");
  mExitItem->setObjectName("ExitItem");
  mAnsichtMenu = menuBar()->addMenu("&Ansicht");
  mAnsichtMenu->setObjectName("AnsichtMenu");
  mStatistik1 = mAnsichtMenu->addAction("&Statistik ...");
  mStatistik1->setObjectName("Statistik1");
  mHelp1 = menuBar()->addMenu("&Hilfe");
  mHelp1->setObjectName("Help1");
  mAbout1 = mHelp1->addAction("Inf&o...");
  mAbout1->setObjectName("About1");

  // QMainWindow shows every status tip (hints of controls and menu items) as the status bar's
  // message, the same place the thread's texts go.
  statusBar()->setObjectName("StatusBar");
  statusBar()->setSizeGripEnabled(false);

  // Until the server is up there are no statistics to show.
  EnableStatistics(false);

  // The handlers do nothing while no form is attached. Any exception they throw ends in Guarded's
  // message box instead of reaching the event loop.
  auto configure = [this] { Guarded([this] { if (mpForm) mpForm->ConfigureDriver(); }); };
  auto statistic = [this] { Guarded([this] { if (mpForm) mpForm->ShowStatistic(); }); };
  // Exit goes through close(), so closeEvent runs and Closed is emitted exactly as for the title
  // bar's close button.
  connect(mExitBtn, &QToolButton::clicked, this, &QWidget::close);
  connect(mExitItem, &QAction::triggered, this, &QWidget::close);
  connect(mDriverConfigBtn, &QToolButton::clicked, this, configure);
  connect(mDriverConfigItem, &QAction::triggered, this, configure);
  connect(mStatistikBtn, &QToolButton::clicked, this, statistic);
  connect(mStatistik1, &QAction::triggered, this, statistic);
  connect(mAbout1, &QAction::triggered, this, [this] { Guarded([this] { ShowAbout(); }); });

  // Single border: the window keeps the size its contents need.
  layout()->setSizeConstraint(QLayout::SetFixedSize);
}

TMainFormWindow::~TMainFormWindow() = default;

void TMainFormWindow::SetControlText(TFormText control, const std::string& text) {
  const QString t = ToQString(text);
  switch (control) {
    // The icon text set here also becomes the caption of Guarded's message boxes.
    case TFormText::AppTitle: setWindowIconText(t); break;
    case TFormText::Caption: setWindowTitle(t); break;
    case TFormText::Label3: mLabel3->setText(t); break;
    case TFormText::Label1: mLabel1->setText(t); break;
    case TFormText::DriverConfigBtnHint: SetHint(mDriverConfigBtn, t); break;
    case TFormText::StatistikBtnHint: SetHint(mStatistikBtn, t); break;
    case TFormText::ExitBtnHint: SetHint(mExitBtn, t); break;
    case TFormText::ServerNameItemHint: SetHint(mServerNameItem, t); break;
    case TFormText::ServerStatusItemHint: SetHint(mServerStatusItem, t); break;
    case TFormText::FileMenu: mFileMenu->setTitle(t); break;
    case TFormText::AnsichtMenu: mAnsichtMenu->setTitle(t); break;
    case TFormText::Help1: mHelp1->setTitle(t); break;
    case TFormText::DriverConfigItem: mDriverConfigItem->setText(t); break;
    case TFormText::ExitItem: mExitItem->setText(t); break;
    case TFormText::Statistik1: mStatistik1->setText(t); break;
    case TFormText::About1: mAbout1->setText(t); break;
    // Menu items get only a status tip, which QMainWindow shows in the status bar.
    case TFormText::DriverConfigItemHint: mDriverConfigItem->setStatusTip(t); break;
    case TFormText::Statistik1Hint: mStatistik1->setStatusTip(t); break;
    case TFormText::ExitItemHint: mExitItem->setStatusTip(t); break;
  }
}

void TMainFormWindow::SetServerName(const std::string& name) { mServerNameItem->setText(ToQString(name)); }
void TMainFormWindow::SetServerStatus(const std::string& text) { mServerStatusItem->setText(ToQString(text)); }
void TMainFormWindow::SetStatusBarText(const std::string& text) {
  // The text is kept so that LastStatusText can report it.
  mLastStatus = text;
  statusBar()->showMessage(ToQString(text));
}

void TMainFormWindow::EnableStatistics(bool enabled) {
  // The button and the menu item are always switched on or off together.
  mStatistikBtn->setEnabled(enabled);
  mStatistik1->setEnabled(enabled);
}

void TMainFormWindow::RunInMainThread(std::function<void()> fn) {
  // Posted to this window: a call still queued when the window goes is dropped with it.
  QMetaObject::invokeMethod(this, [this, fn = std::move(fn)] { Guarded(fn); }, Qt::QueuedConnection);
}

void TMainFormWindow::RequestClose() {
  // The close is queued, so it happens after the current step returns, for example after Start has
  // returned false.
  QMetaObject::invokeMethod(this, [this] { close(); }, Qt::QueuedConnection);
}

void TMainFormWindow::ShowStatisticsModal(TStatistikForm& form) {
  // The dialog opens at the main window's place while the main window is hidden, and exec() blocks
  // until the dialog closes.
  TStatistikDialog dialog(form, this);
  dialog.move(pos());
  hide();
  dialog.exec();
  // The user may have moved the statistics window: the main window comes back where it was.
  move(dialog.pos());
  show();
}

void TMainFormWindow::ShowAbout() {
  // Without a form, the about box receives a null text file.
  TAboutBox box(mpForm ? mpForm->TextFile() : nullptr, CompiledProgramVersion());
  TAboutDialog dialog(box, this);
  dialog.exec();
}

void TMainFormWindow::closeEvent(QCloseEvent* event) {
  QMainWindow::closeEvent(event);
  // Closed is emitted only when the event is still accepted after QMainWindow's own handling.
  if (event->isAccepted()) Q_EMIT Closed();
}

void TMainFormWindow::Guarded(const std::function<void()>& fn) {
  // The caption is read before fn runs. Any exception, typed or not, ends in an OK message box, so
  // none propagates out of a click handler or a queued call.
  const std::string title = windowIconText().toStdString();
  try {
    fn();
  } catch (const std::exception& e) {
    MessageBoxA(nullptr, e.what(), title.c_str(), MB_OK);
  } catch (...) {
    MessageBoxA(nullptr, "Unknown exception", title.c_str(), MB_OK);
  }
}
