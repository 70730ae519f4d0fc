// TConfigCombiWindow and the Profibus programs' window additions: the configuration dialog's
// widgets bound to its logic, and the trace menu with its errors-only item bound to the main form.

#include "pbus/qt/config_combi_window.h"

#include <QAction>
#include <QComboBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <functional>
#include <string>

#include "core/qt/main_form_window.h"
#include "core/qt/message_box.h"
#include "core/qt/qt_text.h"
#include "core/qt/trace_menu.h"
#include "pbus/pbus_main_form.h"

namespace {

// Fetches the logic's text for one control and converts it for Qt, so every caption comes from
// TConfigCombiDialog.
QString T(const TConfigCombiDialog& logic, TConfigCombiText control) { return ToQString(logic.Text(control)); }

// Sets the object name and returns the same pointer, so creating, naming and storing a widget fit
// in one expression. The names let the window find widgets with findChild.
template <class W>
W* Named(W* w, const std::string& name) {
  w->setObjectName(QString::fromStdString(name));
  return w;
}

}  // namespace

// The widgets are built first, then the signals are connected, and a single Refresh at the end
// fills every control from the logic.
TConfigCombiWindow::TConfigCombiWindow(TConfigCombiDialog& logic, QWidget* parent) : QDialog(parent), mLogic(logic) {
  setObjectName("ConfigCombiDialog");
  setWindowTitle(T(logic, TConfigCombiText::Caption));
  auto* top = new QVBoxLayout(this);
  mPages = Named(new QTabWidget(this), "ConfigPageControl");
  top->addWidget(mPages);

  // DP-RAM page.
  mDpRamSheet = Named(new QWidget(mPages), "DpRamSheet");
  auto* dpRam = new QVBoxLayout(mDpRamSheet);
  auto* kinds = new QHBoxLayout;
  mIsaBtn = Named(new QRadioButton(T(logic, TConfigCombiText::IsaBtn), mDpRamSheet), "IsaBtn");
  mCJ5Btn = Named(new QRadioButton(T(logic, TConfigCombiText::CJ5Btn), mDpRamSheet), "CJ5Btn");
  kinds->addWidget(mIsaBtn);
  kinds->addWidget(mCJ5Btn);
  dpRam->addLayout(kinds);
  auto* start = new QHBoxLayout;
  start->addWidget(Named(new QLabel(T(logic, TConfigCombiText::PBusStartTxt), mDpRamSheet), "PBusStartTxt"));
  mPBusStartBox = Named(new QComboBox(mDpRamSheet), "PBusStartBox");
  // Items run from index 0 up to and including kUserDefinedChoice, so the combo index matches the
  // logic's choice numbers and the last item is the user-defined one.
  for (int i = 0; i <= TConfigCombiDialog::kUserDefinedChoice; ++i) mPBusStartBox->addItem(ToQString(logic.PBusStartItemText(i)));
  mPBusStartEdit = Named(new QLineEdit(mDpRamSheet), "PBusStartEdit");
  start->addWidget(mPBusStartBox);
  start->addWidget(mPBusStartEdit);
  dpRam->addLayout(start);
  auto* box = Named(new QGroupBox(T(logic, TConfigCombiText::DpRamBox), mDpRamSheet), "DpRamBox");
  auto* window = new QFormLayout(box);
  mDpStartEdit = Named(new QLineEdit(box), "DpStartEdit");
  mDpLenEdit = Named(new QLineEdit(box), "DpLenEdit");
  window->addRow(Named(new QLabel(T(logic, TConfigCombiText::DpStartText), box), "DpStartText"), mDpStartEdit);
  window->addRow(Named(new QLabel(T(logic, TConfigCombiText::DpLenText), box), "DpLenText"), mDpLenEdit);
  dpRam->addWidget(box);
  mPages->addTab(mDpRamSheet, T(logic, TConfigCombiText::DpRamSheet));

  // Device library page.
  mCifDevSheet = Named(new QWidget(mPages), "CifDevSheet");
  auto* cif = new QGridLayout(mCifDevSheet);
  cif->addWidget(new QLabel(T(logic, TConfigCombiText::CifDrvLabel), mCifDevSheet), 0, 0);
  mDrvText = Named(new QLabel(mCifDevSheet), "CifdevConfDrvText");
  cif->addWidget(mDrvText, 0, 1, 1, 2);
  cif->addWidget(new QLabel(T(logic, TConfigCombiText::CifAddressLabel), mCifDevSheet), 1, 1);
  cif->addWidget(new QLabel(T(logic, TConfigCombiText::CifIrqLabel), mCifDevSheet), 1, 2);
  // Grid rows 0 and 1 hold the driver line and the address/IRQ headings, so board b sits on row b
  // + 2 (board 0 on row 2, board 1 on row 3).
  for (size_t b = 0; b < kCifBoards; ++b) {
    const std::string n = "Board" + std::to_string(b);
    const int row = static_cast<int>(b) + 2;
    auto* line = new QHBoxLayout;
    mBoardButton[b] = Named(new QRadioButton(mCifDevSheet), n + "Button");
    mBoardName[b] = Named(new QLabel(mCifDevSheet), n + "Name");
    line->addWidget(mBoardButton[b]);
    line->addWidget(mBoardName[b]);
    cif->addLayout(line, row, 0);
    mBoardAdresse[b] = Named(new QLabel(mCifDevSheet), n + "Adresse");
    mBoardIrq[b] = Named(new QLabel(mCifDevSheet), n + "Irq");
    cif->addWidget(mBoardAdresse[b], row, 1);
    cif->addWidget(mBoardIrq[b], row, 2);
    // b is captured by value so that each button reports its own board index to the logic. Refresh
    // then redraws from what the logic accepted.
    connect(mBoardButton[b], &QRadioButton::clicked, this, [this, b] {
      if (mRefreshing) return;
      mLogic.BoardButtonClick(static_cast<int>(b));
      Refresh();
    });
  }
  mPages->addTab(mCifDevSheet, T(logic, TConfigCombiText::CifDevSheet));

  auto* buttons = new QHBoxLayout;
  auto* ok = Named(new QPushButton(T(logic, TConfigCombiText::OkBtn), this), "OkBtn");
  ok->setDefault(true);
  auto* cancel = Named(new QPushButton(T(logic, TConfigCombiText::CancelBtn), this), "CancelBtn");
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  top->addLayout(buttons);

  connect(mIsaBtn, &QRadioButton::clicked, this, [this] {
    if (mRefreshing) return;
    mLogic.IsaBtnClick();
    Refresh();
  });
  connect(mCJ5Btn, &QRadioButton::clicked, this, [this] {
    if (mRefreshing) return;
    mLogic.CJ5BtnClick();
    Refresh();
  });
  // activated fires only on a user choice, not on Refresh's setCurrentIndex. The box and the edit
  // both go through PBusStartChosen, which hands over the index and the edit text together.
  connect(mPBusStartBox, QOverload<int>::of(&QComboBox::activated), this, [this] { PBusStartChosen(); });
  connect(mPBusStartEdit, &QLineEdit::editingFinished, this, [this] { PBusStartChosen(); });
  // Connects an edit so that finishing it hands its text to exit and then redraws every control
  // from the logic.
  auto field = [this](QLineEdit* edit, std::function<void(const std::string&)> exit) {
    connect(edit, &QLineEdit::editingFinished, this, [this, edit, exit = std::move(exit)] {
      if (mRefreshing) return;
      exit(edit->text().toStdString());
      Refresh();  // a refused text gives way to the old value
    });
  };
  field(mDpStartEdit, [this](const std::string& text) { mLogic.DpStartEditExit(text); });
  field(mDpLenEdit, [this](const std::string& text) { mLogic.DpLenEditExit(text); });
  // Refresh's setCurrentWidget emits currentChanged. Without the mRefreshing guard, a redraw would
  // write the page back into the logic.
  connect(mPages, &QTabWidget::currentChanged, this, [this](int index) {
    if (mRefreshing) return;
    mLogic.SetActivePage(mPages->widget(index) == mCifDevSheet ? TConfigCombiDialog::TPage::CifDev
                                                               : TConfigCombiDialog::TPage::DpRam);
  });
  // The result is stored before accept() so that Result() already holds it when the modal run
  // returns.
  connect(ok, &QPushButton::clicked, this, [this] {
    mResult = mLogic.OkBtnClick();
    accept();
  });
  // Cancel never touches mResult, so Result() stays empty after it.
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  Refresh();
}

TConfigCombiWindow::~TConfigCombiWindow() = default;

// Hands over the combo index and the edit text together, then redraws, so the edit shows whatever
// the logic made of the choice.
void TConfigCombiWindow::PBusStartChosen() {
  if (mRefreshing) return;
  mLogic.PBusStartBoxChange(mPBusStartBox->currentIndex(), mPBusStartEdit->text().toStdString());
  Refresh();
}

// mRefreshing stays true for the whole redraw, so any signal the setters emit is ignored by the
// handlers above.
void TConfigCombiWindow::Refresh() {
  mRefreshing = true;
  const TPBusCardConfig& c = mLogic.Card();
  mIsaBtn->setChecked(c.IsIsaCard);
  mCJ5Btn->setChecked(!c.IsIsaCard);
  mPBusStartBox->setEnabled(mLogic.PBusStartBoxEnabled());
  mPBusStartBox->setCurrentIndex(mLogic.PBusStartChoice());
  mPBusStartEdit->setEnabled(mLogic.PBusStartEditEnabled());
  mPBusStartEdit->setText(ToQString(mLogic.PBusStartEditText()));
  mDpStartEdit->setText(ToQString(mLogic.DpStartEditText()));
  mDpLenEdit->setText(ToQString(mLogic.DpLenEditText()));

  const int cifIndex = mPages->indexOf(mCifDevSheet);
  // When the logic does not show the device library page, it is both hidden and disabled.
  mPages->setTabVisible(cifIndex, mLogic.CifPageVisible());
  mCifDevSheet->setEnabled(mLogic.CifPageVisible());
  mDrvText->setText(ToQString(mLogic.CifdevConfDrvText()));
  const std::optional<int> checked = mLogic.CheckedBoard();
  for (size_t b = 0; b < kCifBoards; ++b) {
    const TCifBoardRow row = mLogic.BoardRow(static_cast<int>(b));
    mBoardName[b]->setText(ToQString(row.name));
    mBoardAdresse[b]->setText(ToQString(row.address));
    mBoardIrq[b]->setText(ToQString(row.irq));
    mBoardButton[b]->setEnabled(row.enabled);
    // Exclusive by the logic: at most one is checked.
    mBoardButton[b]->setAutoExclusive(false);
    mBoardButton[b]->setChecked(checked && *checked == static_cast<int>(b));
    mBoardButton[b]->setAutoExclusive(true);
  }
  // The page is chosen last, after its contents are filled. The currentChanged it may emit is
  // still ignored because mRefreshing is true until the next line.
  mPages->setCurrentWidget(mLogic.ActivePage() == TConfigCombiDialog::TPage::CifDev ? mCifDevSheet : mDpRamSheet);
  mRefreshing = false;
}

// ---- the main window's part -----------------------------------------------------------------------

void InstallPBusDialogs(TMainFormWindow& window, TPBusMainForm& form) {
  // Each hook is built over the window so its boxes get the window as parent, then the set is
  // moved into the form.
  TPBusDialogs dialogs;
  dialogs.runConfig = ModalConfigHook<TConfigCombiWindow, TConfigCombiDialog>(&window);
  dialogs.confirm = ConfirmHook(&window);
  dialogs.error = ErrorMessageHook(&window);
  form.SetDialogs(std::move(dialogs));
}

// The submenu and the two kind items are found by the object names InstallTraceMenu gave them. If
// any is missing, no errors-only item is added and no connections are made.
void InstallPBusMenus(TMainFormWindow& window, TPBusMainForm& form) {
  QMenu* trace = InstallTraceMenu(window, form);
  QMenu* kind = trace->findChild<QMenu*>("TraceModeMenu");
  QAction* dnc = trace->findChild<QAction*>("TraceDncItem");
  QAction* pbus = trace->findChild<QAction*>("TracePbusItem");
  if (!kind || !dnc || !pbus) return;
  QAction* errorsOnly = kind->addAction(ToQString(form.Text(TPBusMainForm::kErrorsOnlyText)));
  errorsOnly->setObjectName("TraceOnlyErrorsItem");
  errorsOnly->setStatusTip(ToQString(form.Text(TPBusMainForm::kErrorsOnlyHint)));
  errorsOnly->setCheckable(true);
  // Takes the checked and enabled state from the form each time rather than trusting Qt's own
  // toggle. The lambda holds a reference to form.
  auto refresh = [&form, errorsOnly] {
    const TPBusTraceKindState s = form.TraceKindState();
    errorsOnly->setChecked(s.errorsOnlyChecked);
    errorsOnly->setEnabled(s.errorsOnlyEnabled);
  };
  // Redraws when the menu opens and after either kind item is triggered, since those change the
  // form's errors-only state. errorsOnly is the context object, so the connections end with the
  // action.
  QObject::connect(trace, &QMenu::aboutToShow, errorsOnly, refresh);
  QObject::connect(dnc, &QAction::triggered, errorsOnly, refresh);
  QObject::connect(pbus, &QAction::triggered, errorsOnly, refresh);
  // The click is handed to the form first, and refresh then overwrites the toggle Qt made with the
  // form's actual state.
  QObject::connect(errorsOnly, &QAction::triggered, errorsOnly, [&form, refresh] {
    form.TraceOnlyErrorsBtnClick();
    refresh();
  });
  refresh();

  // A menu title that is disabled cannot open to refresh itself: after a configuration (which
  // re-creates the server) the menu follows the new server.
  auto afterConfigure = [&form, trace, refresh] {
    trace->setEnabled(form.TraceMenu().menuEnabled);
    refresh();
  };
  // Connected only when the window has items with these names. The trace menu is the context
  // object, so the connections last as long as the menu.
  if (QAction* item = window.findChild<QAction*>("DriverConfigItem")) {
    QObject::connect(item, &QAction::triggered, trace, afterConfigure);
  }
  if (QToolButton* btn = window.findChild<QToolButton*>("DriverConfigBtn")) {
    QObject::connect(btn, &QToolButton::clicked, trace, afterConfigure);
  }
}
