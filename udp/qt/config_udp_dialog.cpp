// The configuration dialog's widgets, the grid's cell editor and keys, and the Qt dialogs behind
// the logic's callbacks.

#include "udp/qt/config_udp_dialog.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QFocusEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <iterator>

#include "core/qt/main_form_window.h"
#include "core/qt/message_box.h"
#include "core/qt/qt_text.h"
#include "udp/qt/data_base_select_dialog.h"
#include "udp/udp_main_form.h"

namespace {

// Pixel widths of the first three grid columns; BuildHostListPage applies them and lets the header
// stretch the last column over the remaining width.
constexpr int kColumnWidths[3] = {66, 36, 100};  // the name column takes the rest
// With AnyKeyPressed, typing in a cell opens its editor. ShowRoutingMode switches to
// NoEditTriggers whenever the logic reports the grid read-only.
const QAbstractItemView::EditTriggers kEditTriggers =
    QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed | QAbstractItemView::AnyKeyPressed;

// File names are the file system's bytes, not language texts.
QString FromPath(const std::string& path) { return QFile::decodeName(QByteArray::fromStdString(path)); }
// Inverse of FromPath: the local 8-bit encoding gives back the file system bytes, so a path from a
// file dialog reaches the logic byte for byte.
std::string ToPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

// The tooltip and the status tip hold the same text, so hovering and the status bar show one hint.
void SetHint(QWidget* w, const QString& hint) {
  w->setToolTip(hint);
  w->setStatusTip(hint);
}

// Maps the pressed button to a TDlgAnswer. Escape or closing the box lands in the default branch:
// Cancel when a Cancel button was offered, otherwise No.
TDlgAnswer AskQuestion(QWidget* parent, const std::string& text, const std::string& caption, bool withCancel) {
  QMessageBox::StandardButtons buttons = QMessageBox::Yes | QMessageBox::No;
  if (withCancel) buttons |= QMessageBox::Cancel;
  QMessageBox box(QMessageBox::Question, ToQString(caption), ToQString(text), buttons, parent);
  box.setObjectName("MessageBox");
  switch (box.exec()) {
    case QMessageBox::Yes: return TDlgAnswer::Yes;
    case QMessageBox::No: return TDlgAnswer::No;
    default: return withCancel ? TDlgAnswer::Cancel : TDlgAnswer::No;  // closed without a choice
  }
}

}  // namespace

// The host grid: the dialog sees its keys before the table moves the current cell.
class TConfigGrid : public QTableWidget {
 public:
  TConfigGrid(TConfigUdpDialog& owner, QWidget* parent) : QTableWidget(parent), mOwner(owner) {}

 protected:
  // Keys reach GridKey only while no editor is open. While an editor is open, the delegate's
  // filter commits the editor's text and resends the grid keys, which then arrive here outside
  // EditingState. When GridKey returns false, QTableWidget's default handling moves the current
  // cell.
  void keyPressEvent(QKeyEvent* event) override {
    if (state() != EditingState && mOwner.GridKey(event->key(), event->modifiers())) {
      event->accept();
      return;
    }
    QTableWidget::keyPressEvent(event);
  }

 private:
  TConfigUdpDialog& mOwner;
};

// The cell editor: opened only where the logic allows it, its text handed to the logic when it
// closes, and the grid's own keys passed on to the grid once the text is in.
class TConfigGridDelegate : public QStyledItemDelegate {
 public:
  TConfigGridDelegate(TConfigUdpDialog& owner, QTableWidget* grid)
      : QStyledItemDelegate(grid), mOwner(owner), mGrid(grid) {}

  // The logic counts rows from 1 because its row 0 holds the headers, hence index.row() + 1. A
  // null editor keeps the cell closed when BeginEdit refuses it.
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    if (!mOwner.Logic().BeginEdit(index.row() + 1, index.column())) return nullptr;
    return QStyledItemDelegate::createEditor(parent, option, index);
  }

  // The item model is skipped: the logic holds the list, and the grid only mirrors CellText.
  void setModelData(QWidget* editor, QAbstractItemModel*, const QModelIndex& index) const override {
    TConfigUdpDlg& logic = mOwner.Logic();
    if (!logic.IsEditing()) return;  // this editor's text is already in
    // An editor that is not a QLineEdit hands an empty text to EndEdit.
    auto* line = qobject_cast<QLineEdit*>(editor);
    logic.EndEdit(index.row() + 1, index.column(), FromQString(line ? line->text() : QString()));
    mOwner.RefreshGrid();  // the cell shows what the logic made of the text
  }

  void destroyEditor(QWidget* editor, const QModelIndex& index) const override {
    // An editor closed without setModelData, for example by Escape, would otherwise leave the
    // logic in its edit state.
    if (mOwner.Logic().IsEditing()) mOwner.Logic().CancelEdit();  // closed without its text
    QStyledItemDelegate::destroyEditor(editor, index);
  }

  // Hands the editor's text to the logic and closes it.
  void Commit(QWidget* editor) {
    // commitData must come first: setModelData runs EndEdit while the logic is still editing. If
    // closeEditor came first, destroyEditor would call CancelEdit and the typed text would be
    // lost.
    Q_EMIT commitData(editor);
    Q_EMIT closeEditor(editor);
  }

 protected:
  // The view installs the delegate as a filter on each editor. Example: an Id is typed and Tab is
  // pressed. The text is committed, the editor closes, and a copy of the Tab reaches TConfigGrid,
  // where GridKey can run TabInIdColumn. Returning true keeps the editor from also handling the
  // key.
  bool eventFilter(QObject* object, QEvent* event) override {
    if (event->type() == QEvent::KeyPress) {
      auto* key = static_cast<QKeyEvent*>(event);
      if (GridOwnsKey(*key)) {
        Commit(static_cast<QWidget*>(object));
        // A copy is sent because the original event is addressed to the editor being closed.
        // sendEvent delivers it synchronously, before this filter returns.
        QKeyEvent again(QEvent::KeyPress, key->key(), key->modifiers(), key->text());
        QCoreApplication::sendEvent(mGrid, &again);
        return true;
      }
    }
    return QStyledItemDelegate::eventFilter(object, event);
  }

 private:
  static bool GridOwnsKey(const QKeyEvent& key) {
    // The same Ctrl/Alt rule as in GridKey. Delete is not listed, so inside an editor it deletes
    // text, and only outside an editor does it delete a row.
    if (key.modifiers() & (Qt::ControlModifier | Qt::AltModifier)) return false;
    switch (key.key()) {
      case Qt::Key_Tab:
      case Qt::Key_Backtab:
      case Qt::Key_Up:
      case Qt::Key_Down:
      case Qt::Key_Insert:
        return true;
      default:
        return false;
    }
  }

  TConfigUdpDialog& mOwner;
  QTableWidget* mGrid;
};

TConfigUdpDialog::TConfigUdpDialog(TConfigUdpDlg& logic, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      mLogic(logic) {
  setObjectName("ConfigUdpDlg");
  setWindowTitle(ToQString(mLogic.Text(75)));
  // The callbacks show their message and file dialogs over this dialog, and the destructor clears
  // them again. Text 84 also serves as the database button's hint.
  mLogic.SetCallbacks(WindowConfigCallbacks(this, mLogic.Text(84)));

  mPages = new QTabWidget(this);
  mPages->setObjectName("PageControl");
  QWidget* hostPage = new QWidget(mPages);
  hostPage->setObjectName("HostListPage");
  QWidget* optionsPage = new QWidget(mPages);
  optionsPage->setObjectName("OptionsPage");
  BuildHostListPage(hostPage);
  BuildOptionsPage(optionsPage);
  mPages->addTab(hostPage, ToQString(mLogic.Text(105)));
  mPages->addTab(optionsPage, ToQString(mLogic.Text(106)));

  mOkBtn = new QPushButton("OK", this);
  mOkBtn->setObjectName("OKBtn");
  // Return in a line edit triggers OK as the default button. For this reason Ok handles leaving
  // the address and port fields itself.
  mOkBtn->setDefault(true);
  mCancelBtn = new QPushButton("Cancel", this);
  mCancelBtn->setObjectName("CancelBtn");
  connect(mOkBtn, &QPushButton::clicked, this, &TConfigUdpDialog::Ok);
  // Cancel only rejects: the logic's Ok is never called, and no result is stored.
  connect(mCancelBtn, &QPushButton::clicked, this, &QDialog::reject);
  QHBoxLayout* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(mOkBtn);
  buttons->addWidget(mCancelBtn);

  QVBoxLayout* top = new QVBoxLayout(this);
  top->addWidget(mPages);
  top->addLayout(buttons);

  // Both calls use mGrid, mFileNameEdit and the option fields, so they must run after both pages
  // are built.
  RefreshGrid();
  ShowRoutingMode();
}

// The callbacks show their dialogs over this one: they must not outlive it.
TConfigUdpDialog::~TConfigUdpDialog() { mLogic.SetCallbacks(TConfigUdpCallbacks()); }

void TConfigUdpDialog::BuildHostListPage(QWidget* page) {
  QLabel* fileLabel = new QLabel(ToQString(mLogic.Text(76)), page);
  fileLabel->setObjectName("FileLabel");
  mFileNameEdit = new QLineEdit(page);
  mFileNameEdit->setObjectName("FileNameEdit");
  mFileNameEdit->setReadOnly(true);
  SetHint(mFileNameEdit, ToQString(mLogic.Text(77)));
  QHBoxLayout* fileLine = new QHBoxLayout;
  fileLine->addWidget(fileLabel);
  fileLine->addWidget(mFileNameEdit, 1);

  struct TButton {
    const char* name;
    QStyle::StandardPixmap icon;
    uint16_t hint;
  };
  // Each hint is a logic text number. The array's order fixes the created[] indices used by the
  // connections below.
  const TButton buttons[] = {
      {"NewBtn", QStyle::SP_FileIcon, 78},
      {"OpenBtn", QStyle::SP_DialogOpenButton, 79},
      {"SaveBtn", QStyle::SP_DialogSaveButton, 80},
      {"InsertBtn", QStyle::SP_ArrowDown, 81},
      {"DeleteBtn", QStyle::SP_DialogDiscardButton, 82},
      {"NameSearchBtn", QStyle::SP_FileDialogContentsView, 83},
      {"DataBaseBtn", QStyle::SP_DriveHDIcon, 84},
  };
  QHBoxLayout* tools = new QHBoxLayout;
  QToolButton* created[std::size(buttons)];
  for (size_t i = 0; i < std::size(buttons); ++i) {
    QToolButton* b = new QToolButton(page);
    b->setObjectName(buttons[i].name);
    b->setIcon(style()->standardIcon(buttons[i].icon));
    b->setAutoRaise(true);
    SetHint(b, ToQString(mLogic.Text(buttons[i].hint)));
    tools->addWidget(b);
    created[i] = b;
  }
  tools->addStretch();

  mGrid = new TConfigGrid(*this, page);
  mGrid->setObjectName("HostGrid");
  mGrid->setColumnCount(TConfigUdpDlg::kColumns);
  mGrid->verticalHeader()->hide();
  mGrid->setSelectionMode(QAbstractItemView::SingleSelection);
  mGrid->setSelectionBehavior(QAbstractItemView::SelectItems);
  mGrid->setTabKeyNavigation(true);
  QStringList headers;
  // Logic row 0 supplies the header labels; data rows start at 1.
  for (int c = 0; c < TConfigUdpDlg::kColumns; ++c) headers << ToQString(mLogic.CellText(0, c));
  mGrid->setHorizontalHeaderLabels(headers);
  for (int c = 0; c < 3; ++c) mGrid->setColumnWidth(c, kColumnWidths[c]);
  mGrid->horizontalHeader()->setStretchLastSection(true);
  mGrid->setMinimumSize(420, 240);
  mDelegate = new TConfigGridDelegate(*this, mGrid);
  mGrid->setItemDelegate(mDelegate);

  QVBoxLayout* layout = new QVBoxLayout(page);
  layout->addLayout(fileLine);
  layout->addLayout(tools);
  layout->addWidget(mGrid, 1);

  // created[5], the name search, has no action.
  auto row = [this] { return mGrid->currentRow() + 1; };
  // Every button goes through RunButton: first an open editor is committed, then the action runs,
  // then the grid is redrawn.
  connect(created[0], &QToolButton::clicked, this, [this] { RunButton([this] { mLogic.New(); }); });
  connect(created[1], &QToolButton::clicked, this, [this] { RunButton([this] { mLogic.Open(); }); });
  connect(created[2], &QToolButton::clicked, this, [this] { RunButton([this] { mLogic.Save(); }); });
  connect(created[3], &QToolButton::clicked, this, [this, row] { RunButton([this, row] { mLogic.Insert(row()); }); });
  connect(created[4], &QToolButton::clicked, this, [this, row] { RunButton([this, row] { mLogic.DeleteRow(row()); }); });
  connect(created[6], &QToolButton::clicked, this, [this] { RunButton([this] { mLogic.ImportDatabase(); }); });
}

void TConfigUdpDialog::BuildOptionsPage(QWidget* page) {
  QGroupBox* group = new QGroupBox(ToQString(mLogic.Text(107)), page);
  group->setObjectName("RoutingGroup");
  mStandardBtn = new QRadioButton(ToQString(mLogic.Text(108)), group);
  mStandardBtn->setObjectName("StandardBtn");
  mRoutingBtn = new QRadioButton(ToQString(mLogic.Text(109)), group);
  mRoutingBtn->setObjectName("RoutingBtn");
  QLabel* addressLabel = new QLabel(ToQString(mLogic.Text(110)), group);
  addressLabel->setObjectName("AddressLabel");
  mAddressEdit = new QLineEdit(ToQString(mLogic.AddressFieldText()), group);
  mAddressEdit->setObjectName("AddressEdit");
  QLabel* portLabel = new QLabel(ToQString(mLogic.Text(111)), group);
  portLabel->setObjectName("PortLabel");
  mPortEdit = new QLineEdit(ToQString(mLogic.PortFieldText()), group);
  mPortEdit->setObjectName("PortEdit");
  // The filter lets FocusOut of either field reach eventFilter, which hands the field's text to
  // the logic.
  mAddressEdit->installEventFilter(this);
  mPortEdit->installEventFilter(this);

  (mLogic.RoutingMode() ? mRoutingBtn : mStandardBtn)->setChecked(true);
  // The two buttons are auto-exclusive siblings, so routing's toggled signal fires on every switch
  // in either direction. It is connected after setChecked, so the initial state does not call
  // SetRoutingMode.
  connect(mRoutingBtn, &QRadioButton::toggled, this, [this](bool routing) {
    mLogic.SetRoutingMode(routing);
    ShowRoutingMode();
  });

  QGridLayout* grid = new QGridLayout(group);
  grid->addWidget(mStandardBtn, 0, 0, 1, 2);
  grid->addWidget(mRoutingBtn, 1, 0, 1, 2);
  grid->addWidget(addressLabel, 2, 0);
  grid->addWidget(mAddressEdit, 2, 1);
  grid->addWidget(portLabel, 3, 0);
  grid->addWidget(mPortEdit, 3, 1);
  QVBoxLayout* layout = new QVBoxLayout(page);
  layout->addWidget(group);
  layout->addStretch();
}

void TConfigUdpDialog::RefreshGrid() {
  // The logic's header row 0 has no grid row: a logic RowCount of 4 gives 3 grid rows.
  const int rows = mLogic.RowCount() - 1;
  if (mGrid->rowCount() != rows) mGrid->setRowCount(rows);
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < TConfigUdpDlg::kColumns; ++c) {
      const QString text = ToQString(mLogic.CellText(r + 1, c));
      QTableWidgetItem* item = mGrid->item(r, c);
      if (!item) {
        mGrid->setItem(r, c, new QTableWidgetItem(text));
      } else if (item->text() != text) {
        item->setText(text);
      }
    }
  }
  mFileNameEdit->setText(FromPath(mLogic.HostFileName()));
}

// Returns true when the key is consumed. False lets QTableWidget move the current cell. Some
// platforms report Shift+Tab as Key_Tab with Shift, so it is folded into Key_Backtab.
bool TConfigUdpDialog::GridKey(int key, Qt::KeyboardModifiers modifiers) {
  if (modifiers & (Qt::ControlModifier | Qt::AltModifier)) return false;
  if (key == Qt::Key_Tab && (modifiers & Qt::ShiftModifier)) key = Qt::Key_Backtab;
  const int row = mGrid->currentRow();
  const int col = mGrid->currentColumn();
  auto toOk = [this] {
    mOkBtn->setFocus(Qt::TabFocusReason);
    return true;
  };
  switch (key) {
    case Qt::Key_Tab:
      // TabInIdColumn may change cells of that logic row, so the grid is redrawn before the table
      // moves on.
      if (col == TConfigUdpDlg::COL_ID && mLogic.TabInIdColumn(row + 1)) RefreshGrid();
      // Example: with 3 grid rows, Tab in row 2's name column moves the focus to OK instead of
      // wrapping around to the first cell.
      if (col == TConfigUdpDlg::COL_NAME && row == mGrid->rowCount() - 1) return toOk();
      return false;  // the table moves on to the next cell
    case Qt::Key_Backtab:
      return row == 0 && col == 0 ? toOk() : false;
    case Qt::Key_Up:
      return row == 0 ? toOk() : false;
    case Qt::Key_Down:
      return row == mGrid->rowCount() - 1 ? toOk() : false;
    case Qt::Key_Insert:
      // Insert and Delete always return true, even when the logic refuses, so the table never
      // handles these keys itself.
      if (mLogic.Insert(row + 1)) RefreshGrid();
      return true;
    case Qt::Key_Delete:
      if (mLogic.DeleteRow(row + 1)) RefreshGrid();
      return true;
    default:
      return false;
  }
}

void TConfigUdpDialog::RunButton(const std::function<void()>& action) {
  // The edited text is committed first, so the button acts on the text the user sees. The redraw
  // afterwards shows any change to the list or the host file name.
  if (QWidget* editor = mGrid->indexWidget(mGrid->currentIndex())) mDelegate->Commit(editor);
  action();
  RefreshGrid();
}

void TConfigUdpDialog::ShowRoutingMode() {
  mAddressEdit->setEnabled(mLogic.AddressFieldEnabled());
  mPortEdit->setEnabled(mLogic.PortFieldEnabled());
  // A read-only grid gets no edit triggers, so no cell editor can open.
  mGrid->setEditTriggers(mLogic.IsGridReadOnly() ? QAbstractItemView::NoEditTriggers : kEditTriggers);
}

void TConfigUdpDialog::LeaveAddressField() { mLogic.AddressFieldLeft(FromQString(mAddressEdit->text())); }

void TConfigUdpDialog::LeavePortField() {
  // The field is rewritten with whatever PortFieldLeft returns, so the field shows the logic's
  // version of the port text.
  mPortEdit->setText(ToQString(mLogic.PortFieldLeft(FromQString(mPortEdit->text()))));
}

bool TConfigUdpDialog::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::FocusOut) {
    // A message box or another window taking the focus does not leave the field.
    const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
    // Only a real focus move within this window counts as leaving the field.
    if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason) {
      if (watched == mAddressEdit) LeaveAddressField();
      if (watched == mPortEdit) LeavePortField();
    }
  }
  return QDialog::eventFilter(watched, event);
}

void TConfigUdpDialog::Ok() {
  if (QWidget* editor = mGrid->indexWidget(mGrid->currentIndex())) mDelegate->Commit(editor);
  // OK by the Return key leaves a field without a focus change.
  if (focusWidget() == mAddressEdit) LeaveAddressField();
  if (focusWidget() == mPortEdit) LeavePortField();
  // The stored result is what InstallUdpConfigDialog's runner returns after exec.
  mResult = mLogic.Ok();
  accept();
}

TConfigUdpCallbacks WindowConfigCallbacks(QWidget* parent, const std::string& dataBaseCaption) {
  TConfigUdpCallbacks c;
  // Each callback captures parent and opens its dialog modally over it. The database caption is
  // captured by value.
  c.ask = [parent](const std::string& text, const std::string& caption, bool withCancel) {
    return AskQuestion(parent, text, caption, withCancel);
  };
  c.message = [parent](const std::string& text, const std::string& caption) {
    ShowErrorMessage(parent, caption, text);
  };
  c.beep = [] { QApplication::beep(); };
  c.chooseOpenFile = [parent](const std::string& title, const std::string& filter,
                              const std::string& startDirectory) -> std::optional<std::string> {
    const QString file =
        QFileDialog::getOpenFileName(parent, ToQString(title), FromPath(startDirectory), FileDialogFilter(filter));
    // An empty name from Qt means the file dialog was cancelled.
    if (file.isEmpty()) return std::nullopt;
    return ToPath(file);
  };
  c.chooseSaveFile = [parent](const std::string& title, const std::string& filter, const std::string& startDirectory,
                              const std::string& proposedName) -> std::optional<std::string> {
    QString start = FromPath(startDirectory);
    // Example: start directory "/cfg" with proposed name "KD_HOSTS.INI" gives "/cfg/KD_HOSTS.INI";
    // without a directory, only the name is proposed.
    if (!proposedName.empty()) start = start.isEmpty() ? FromPath(proposedName) : start + "/" + FromPath(proposedName);
    const QString file = QFileDialog::getSaveFileName(parent, ToQString(title), start, FileDialogFilter(filter));
    if (file.isEmpty()) return std::nullopt;
    return ToPath(file);
  };
  c.selectDatabase = [parent, dataBaseCaption](TDataBaseSelectForm& form) {
    return RunDataBaseSelectDialog(form, dataBaseCaption, parent);
  };
  return c;
}

// Turns "description|patterns|..." pairs into Qt's ";;" form. Example: "Hosts
// (*.ini)|*.INI;*.ini|All (*.*)|*.*" gives "Hosts (*.INI *.ini);;All (*.*)". The trailing "(...)"
// of a description is replaced by the actual patterns. A pair with no patterns is skipped, and an
// odd last part is ignored.
QString FileDialogFilter(const std::string& filter) {
  const QStringList parts = ToQString(filter).split('|');
  QStringList filters;
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString description = parts[i].trimmed();
    if (description.endsWith(')')) {
      const qsizetype open = description.lastIndexOf('(');
      if (open >= 0) description = description.left(open).trimmed();
    }
    QStringList patterns = parts[i + 1].split(';', Qt::SkipEmptyParts);
    for (QString& p : patterns) p = p.trimmed();
    patterns.removeAll(QString());
    if (patterns.isEmpty()) continue;
    const QString list = patterns.join(' ');
    // A pair without a description shows only its pattern list.
    filters << (description.isEmpty() ? list : description + " (" + list + ")");
  }
  return filters.join(";;");
}

void InstallUdpConfigDialog(TMainFormWindow& window, TUdpMainForm& form) {
  // The runner makes a new dialog for each call and returns its result after the modal loop. Its
  // destructor then clears the logic's callbacks. The window is captured by reference and must
  // outlive every call.
  form.SetConfigDialogRunner([&window](TConfigUdpDlg& logic) -> std::optional<TConfigUdpResult> {
    TConfigUdpDialog dialog(logic, &window);
    dialog.exec();
    return dialog.Result();
  });
}
