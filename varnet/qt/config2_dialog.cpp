// TConfig2Dialog and dncvarnet's window additions: the card dialog's widgets bound to its logic,
// and the checksum entry, the trace menu and the debug menu bound to the main form.

#include "varnet/qt/config2_dialog.h"

#include <functional>
#include "varnet/qt/vn_statistik_dialog.h"

#include <QAction>
#include <QActionGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "core/qt/main_form_window.h"
#include "core/qt/message_box.h"
#include "core/qt/qt_text.h"
#include "varnet/varnet_main_form.h"

namespace {

// Each caption comes from the dialog logic's text table, looked up by control.
QString T(const TConfig2Dlg& logic, TConfig2Text control) { return ToQString(logic.Text(control)); }

}  // namespace

// Builds the card choice, the two master rows, the detail panel and the buttons, then binds each
// one to mLogic. Every user change goes to mLogic, and Refresh then copies the logic's state back
// into all the widgets.
TConfig2Dialog::TConfig2Dialog(TConfig2Dlg& logic, QWidget* parent) : QDialog(parent), mLogic(logic) {
  setObjectName("Config2Dlg");
  setWindowTitle(T(logic, TConfig2Text::Caption));
  auto* top = new QVBoxLayout(this);

  auto* cards = new QGroupBox(this);
  cards->setObjectName("CardGroup");
  auto* cardRow = new QHBoxLayout(cards);
  mIsaBtn = new QRadioButton(T(logic, TConfig2Text::IsaCard), cards);
  mIsaBtn->setObjectName("IsaBtn");
  mControlJ5Btn = new QRadioButton(T(logic, TConfig2Text::BuiltInCard), cards);
  mControlJ5Btn->setObjectName("ControlJ5Btn");
  mPciBtn = new QRadioButton(T(logic, TConfig2Text::PciCard), cards);
  mPciBtn->setObjectName("PciBtn");
  // The three radio buttons share one group box, so Qt's auto-exclusivity keeps at most one
  // checked.
  for (QRadioButton* b : {mIsaBtn, mControlJ5Btn, mPciBtn}) cardRow->addWidget(b);
  top->addWidget(cards);

  mMasterGroup = new QGroupBox(T(logic, TConfig2Text::MasterGroup), this);
  mMasterGroup->setObjectName("MasterGroup");
  auto* masters = new QFormLayout(mMasterGroup);
  // Masters use index m 0 and 1 in code, but their object names are numbered m + 1, such as
  // Master1Choice and Address2Item.
  for (int m = 0; m < 2; ++m) {
    const std::string n = std::to_string(m + 1);
    auto* label = new QLabel(T(logic, m == 0 ? TConfig2Text::Master1Label : TConfig2Text::Master2Label), mMasterGroup);
    label->setObjectName(QString::fromStdString("Master" + n + "Label"));
    mMasterChoice[m] = new QComboBox(mMasterGroup);
    mMasterChoice[m]->setObjectName(QString::fromStdString("Master" + n + "Choice"));
    mMasterChoice[m]->setEditable(true);  // a typed text is the "other" start
    // NoInsert keeps typed texts out of the list, so item indexes stay in step with kStartChoices.
    mMasterChoice[m]->setInsertPolicy(QComboBox::NoInsert);
    // Items are added in kStartChoices order, so item i stands for kStartChoices[i], and that
    // index is what ChooseMasterStart receives.
    for (uint32_t start : TConfig2Dlg::kStartChoices) mMasterChoice[m]->addItem(ToQString(TConfig2Dlg::AddressText(start)));
    masters->addRow(label, mMasterChoice[m]);
    auto* addressLabel = new QLabel(T(logic, m == 0 ? TConfig2Text::Address1 : TConfig2Text::Address2), mMasterGroup);
    addressLabel->setObjectName(QString::fromStdString("Address" + n + "Label"));
    mAddressItem[m] = new QLabel(mMasterGroup);
    mAddressItem[m]->setObjectName(QString::fromStdString("Address" + n + "Item"));
    masters->addRow(addressLabel, mAddressItem[m]);
    // Both picking an item and finishing a typed text go through MasterChosen.
    connect(mMasterChoice[m], QOverload<int>::of(&QComboBox::activated), this, [this, m] { MasterChosen(m); });
    connect(mMasterChoice[m]->lineEdit(), &QLineEdit::editingFinished, this, [this, m] { MasterChosen(m); });
  }
  top->addWidget(mMasterGroup);

  mDetailBtn = new QPushButton(T(logic, TConfig2Text::DetailBtn), this);
  mDetailBtn->setObjectName("DetailBtn");
  top->addWidget(mDetailBtn);
  mDetailPanel = new QWidget(this);
  mDetailPanel->setObjectName("DetailPanel");
  auto* detail = new QVBoxLayout(mDetailPanel);
  auto* dpRam = new QGroupBox(T(logic, TConfig2Text::DpRamGroup), mDetailPanel);
  dpRam->setObjectName("DpRamGroup");
  auto* dpRamForm = new QFormLayout(dpRam);
  mWindowStartEdit = new QLineEdit(dpRam);
  mWindowStartEdit->setObjectName("WindowStartEdit");
  mWindowLengthEdit = new QLineEdit(dpRam);
  mWindowLengthEdit->setObjectName("WindowLengthEdit");
  dpRamForm->addRow(T(logic, TConfig2Text::WindowStart), mWindowStartEdit);
  dpRamForm->addRow(T(logic, TConfig2Text::WindowLength), mWindowLengthEdit);
  auto* latch = new QGroupBox(T(logic, TConfig2Text::LatchGroup), mDetailPanel);
  latch->setObjectName("LatchGroup");
  auto* latchForm = new QFormLayout(latch);
  mLatchCheck = new QCheckBox(T(logic, TConfig2Text::LatchCheck), latch);
  mLatchCheck->setObjectName("LatchCheck");
  mLatchOffsetEdit = new QLineEdit(latch);
  mLatchOffsetEdit->setObjectName("LatchOffsetEdit");
  latchForm->addRow(mLatchCheck);
  latchForm->addRow(T(logic, TConfig2Text::LatchOffset), mLatchOffsetEdit);
  detail->addWidget(dpRam);
  detail->addWidget(latch);
  top->addWidget(mDetailPanel);

  auto* buttons = new QHBoxLayout;
  auto* ok = new QPushButton(T(logic, TConfig2Text::OkBtn), this);
  ok->setObjectName("OKBtn");
  ok->setDefault(true);
  auto* cancel = new QPushButton(T(logic, TConfig2Text::CancelBtn), this);
  cancel->setObjectName("CancelBtn");
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  top->addLayout(buttons);
  top->setSizeConstraint(QLayout::SetFixedSize);  // the detail panel grows and shrinks the dialog

  // Each handler ignores signals while Refresh sets the widgets, so the logic is never fed its own
  // values back.
  auto card = [this](TVarnetCard c) {
    if (mRefreshing) return;
    mLogic.ChooseCard(c);
    Refresh();
  };
  connect(mIsaBtn, &QRadioButton::clicked, this, [card] { card(TVarnetCard::Isa); });
  connect(mControlJ5Btn, &QRadioButton::clicked, this, [card] { card(TVarnetCard::BuiltIn); });
  connect(mPciBtn, &QRadioButton::clicked, this, [card] { card(TVarnetCard::Pci); });
  connect(mDetailBtn, &QPushButton::clicked, this, [this] {
    mLogic.ToggleDetail();
    Refresh();
  });
  // field binds a line edit's finished text to one logic setter and then refreshes.
  auto field = [this](QLineEdit* edit, std::function<void(const std::string&)> set) {
    connect(edit, &QLineEdit::editingFinished, this, [this, edit, set = std::move(set)] {
      if (mRefreshing) return;
      set(edit->text().toStdString());
      Refresh();  // a refused text gives way to the old value
    });
  };
  field(mWindowStartEdit, [this](const std::string& text) { mLogic.SetWindowStart(text); });
  field(mWindowLengthEdit, [this](const std::string& text) { mLogic.SetWindowLength(text); });
  field(mLatchOffsetEdit, [this](const std::string& text) { mLogic.SetLatchOffset(text); });
  connect(mLatchCheck, &QCheckBox::clicked, this, [this](bool on) {
    mLogic.SetLatch(on);
    Refresh();
  });
  connect(ok, &QPushButton::clicked, this, [this] {
    // mResult takes Ok()'s value before accept closes the dialog.
    mResult = mLogic.Ok();
    accept();
  });
  // Cancel only rejects, so the logic's Ok is not called.
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // The first Refresh shows the logic's starting state before the dialog opens.
  Refresh();
}

TConfig2Dialog::~TConfig2Dialog() = default;

void TConfig2Dialog::MasterChosen(int master) {
  if (mRefreshing) return;
  QComboBox* box = mMasterChoice[master];
  const QString text = box->currentText();
  // A text equal to a listed item chooses that item by index. Any other text goes to the logic as
  // the other choice, together with the text.
  const int index = box->findText(text);
  if (index >= 0) mLogic.ChooseMasterStart(master, index);
  else mLogic.ChooseMasterStart(master, TConfig2Dlg::kOtherChoice, text.toStdString());
  Refresh();
}

void TConfig2Dialog::Refresh() {
  // mRefreshing stays set for the whole update so the handlers ignore the setters' signals. It
  // must be cleared at the end, or all later input would be ignored.
  mRefreshing = true;
  const TVarnetCard card = mLogic.Card();
  mIsaBtn->setChecked(card == TVarnetCard::Isa);
  mControlJ5Btn->setChecked(card == TVarnetCard::BuiltIn);
  mPciBtn->setChecked(card == TVarnetCard::Pci);
  mMasterGroup->setEnabled(mLogic.MasterChoicesEnabled());
  for (int m = 0; m < 2; ++m) {
    const std::string address = TConfig2Dlg::AddressText(mLogic.MasterStart(m));
    const int choice = mLogic.MasterChoice(m);
    // A listed start selects its item; an other start shows its address text in the edit.
    if (choice != TConfig2Dlg::kOtherChoice) mMasterChoice[m]->setCurrentIndex(choice);
    else mMasterChoice[m]->setEditText(ToQString(address));
    // The address label shows the start the logic holds, which after a refused text is the
    // previous one.
    mAddressItem[m]->setText(ToQString(address));
  }
  mDetailBtn->setEnabled(mLogic.DetailEnabled());
  mDetailPanel->setVisible(mLogic.DetailVisible());
  // Showing and enabling are separate: the detail toggle decides visibility, while DetailEnabled,
  // the same flag as the button's, decides whether the panel takes input.
  mDetailPanel->setEnabled(mLogic.DetailEnabled());
  mWindowStartEdit->setText(ToQString(mLogic.WindowStartText()));
  mWindowLengthEdit->setText(ToQString(mLogic.WindowLengthText()));
  mLatchCheck->setChecked(mLogic.Values().UsePages != 0);
  mLatchOffsetEdit->setText(ToQString(mLogic.LatchOffsetText()));
  mRefreshing = false;
}

// ---- the main window's part -----------------------------------------------------------------------

void InstallVarnetDialogs(TMainFormWindow& window, TVarnetMainForm& form) {
  TVarnetDialogs dialogs;
  dialogs.runConfig = ModalConfigHook<TConfig2Dialog, TConfig2Dlg>(&window);
  dialogs.confirm = ConfirmHook(&window);
  dialogs.error = ErrorMessageHook(&window);
  // The statistics dialog takes the main window's place: it opens where the window stands, and the
  // window stays hidden while the dialog runs modally.
  dialogs.showStatistics = [&window](TVNStatistikForm& statistics) {
    TVNStatistikDialog dialog(statistics, &window);
    dialog.move(window.pos());
    window.hide();
    dialog.exec();
    // The user may have moved the statistics window: the main window comes back where it went.
    window.move(dialog.pos());
    window.show();
  };
  form.SetDialogs(std::move(dialogs));
}

namespace {

// Adds an action with the form's text and, only when the hint id is nonzero, the hint as its
// status tip.
QAction* MenuItem(QMenu* menu, const TVarnetMainForm& form, TVarnetMainForm::TMenuText t, const char* name) {
  QAction* a = menu->addAction(ToQString(form.Text(t.text)));
  a->setObjectName(name);
  if (t.hint != 0) a->setStatusTip(ToQString(form.Text(t.hint)));
  return a;
}

}  // namespace

void InstallVarnetMenus(TMainFormWindow& window, TVarnetMainForm& form) {
  using F = TVarnetMainForm;
  QMenuBar* bar = window.menuBar();

  // Checksum: third in the file menu, followed by a separator.
  if (QMenu* file = window.findChild<QMenu*>("FileMenu")) {
    // With no ExitItem, exit is null, and insertAction and insertSeparator append to the end of
    // the file menu.
    QAction* exit = window.findChild<QAction*>("ExitItem");
    auto* checksum = new QAction(ToQString(form.Text(F::kChecksumText.text)), file);
    checksum->setObjectName("ChecksumItem");
    checksum->setStatusTip(ToQString(form.Text(F::kChecksumText.hint)));
    checksum->setCheckable(true);
    file->insertAction(exit, checksum);
    file->insertSeparator(exit);
    // The enabled and checked states are read from the form each time the file menu opens, so they
    // follow changes made elsewhere. The form is captured by reference and must outlive the menus.
    auto refresh = [&form, checksum] {
      checksum->setEnabled(form.ChecksumEnabled());
      checksum->setChecked(form.ChecksumChecked());
    };
    QObject::connect(file, &QMenu::aboutToShow, checksum, refresh);
    QObject::connect(checksum, &QAction::triggered, checksum, [&form, refresh] {
      form.ToggleChecksum();
      refresh();
    });
    refresh();
  }

  // Trace: the third main menu entry.
  const QList<QAction*> entries = bar->actions();
  auto* trace = new QMenu(ToQString(form.Text(F::kTraceMenuText.text)), &window);
  trace->setObjectName("TraceMenu");
  QAction* help = entries.size() >= 3 ? entries[2] : nullptr;
  if (help) bar->insertMenu(help, trace);
  else bar->addMenu(trace);
  QMenu* mode = trace->addMenu(ToQString(form.Text(F::kTraceModeText.text)));
  mode->setObjectName("TraceModeMenu");
  QAction* timeStamps = MenuItem(mode, form, F::kTimeStampsText, "TimeStampsItem");
  mode->addSeparator();
  QAction* errorsOnly = MenuItem(mode, form, F::kErrorsOnlyText, "ErrorsOnlyItem");
  QAction* repeats = MenuItem(mode, form, F::kRepeatsText, "RepeatsItem");
  QAction* read = MenuItem(mode, form, F::kReadText, "ReadItem");
  QAction* write = MenuItem(mode, form, F::kWriteText, "WriteItem");
  for (QAction* a : {timeStamps, errorsOnly, repeats, read, write}) a->setCheckable(true);
  trace->addSeparator();
  QAction* startStop = MenuItem(trace, form, F::kStartTraceText, "TraceStartStopItem");
  // One TraceMenu snapshot sets every check, the start/stop text and hint, and whether the menu is
  // enabled.
  auto refresh = [&form, timeStamps, errorsOnly, repeats, read, write, startStop, trace] {
    const TVarnetTraceMenuState s = form.TraceMenu();
    timeStamps->setChecked(s.timeStamps);
    errorsOnly->setChecked(s.errorsOnly);
    repeats->setChecked(s.repeats);
    read->setChecked(s.read);
    write->setChecked(s.write);
    startStop->setText(ToQString(form.Text(s.itemText)));
    startStop->setStatusTip(ToQString(form.Text(s.itemHint)));
    trace->setEnabled(s.menuEnabled);
  };
  QObject::connect(trace, &QMenu::aboutToShow, trace, refresh);
  // The mode submenu refreshes too, since it can be opened without its parent's aboutToShow
  // running again.
  QObject::connect(mode, &QMenu::aboutToShow, trace, refresh);
  // Four items toggle one trace bit each. Errors-only is bound separately, because the form
  // chooses it rather than toggling a bit.
  const std::pair<QAction*, uint32_t> bits[] = {
      {timeStamps, kTraceTimeStamps}, {repeats, kTraceRepeats}, {read, kTraceRead}, {write, kTraceWrite}};
  for (const auto& [action, bit] : bits) {
    QObject::connect(action, &QAction::triggered, trace, [&form, refresh, bit = bit] {
      form.ToggleTraceBit(bit);
      refresh();
    });
  }
  QObject::connect(errorsOnly, &QAction::triggered, trace, [&form, refresh] {
    form.ChooseErrorsOnly();
    refresh();
  });
  QObject::connect(startStop, &QAction::triggered, trace, [&form, refresh] {
    form.ToggleTrace();
    refresh();
  });
  refresh();

  // Debug: the fourth main menu entry, one item.
  auto* debug = new QMenu("Debug", &window);
  debug->setObjectName("DebugMenu");
  if (help) bar->insertMenu(help, debug);
  else bar->addMenu(debug);
  QAction* debugItem = debug->addAction(form.DebugItemText());
  debugItem->setObjectName("DebugItem");
  // The menu's enabled state and the item's text are read from the form on every open and after
  // every toggle.
  auto refreshDebug = [&form, debug, debugItem] {
    debug->setEnabled(form.DebugEnabled());
    debugItem->setText(form.DebugItemText());
  };
  QObject::connect(debug, &QMenu::aboutToShow, debug, refreshDebug);
  QObject::connect(debugItem, &QAction::triggered, debug, [&form, refreshDebug] {
    form.ToggleDebug();
    refreshDebug();
  });
  refreshDebug();

  // A menu title that is disabled cannot open to refresh itself: after a configuration (which
  // re-creates the server) both menus follow the new server.
  auto afterConfigure = [refresh, refreshDebug] {
    refresh();
    refreshDebug();
  };
  // Either control is bound only when a child with that object name exists.
  if (QAction* item = window.findChild<QAction*>("DriverConfigItem")) {
    QObject::connect(item, &QAction::triggered, trace, afterConfigure);
  }
  if (QToolButton* btn = window.findChild<QToolButton*>("DriverConfigBtn")) {
    QObject::connect(btn, &QToolButton::clicked, trace, afterConfigure);
  }
}
