// TDataBaseSelectDialog: builds the data source choice's widgets and hands the selection and the
// OK or Cancel of the operator to its TDataBaseSelectForm.

#include "udp/qt/data_base_select_dialog.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/qt/qt_text.h"
#include "udp/data_base_select_form.h"

// The window hints ask for a title bar and a close button only. The alias list comes from the
// form, and the form's selected index is shown before the change handler is connected.
TDataBaseSelectDialog::TDataBaseSelectDialog(TDataBaseSelectForm& form, const std::string& caption, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      mForm(form) {
  setObjectName("DataBaseSelectForm");
  setWindowTitle(ToQString(caption));

  mAliasBox = new QComboBox(this);
  mAliasBox->setObjectName("AliasBox");
  mAliasBox->setMinimumWidth(220);
  for (const std::string& alias : form.Aliases()) mAliasBox->addItem(ToQString(alias));
  // This runs before the connect below, so showing the form's preselected index does not call
  // Select back on the form.
  mAliasBox->setCurrentIndex(form.SelectedIndex());
  connect(mAliasBox, &QComboBox::currentIndexChanged, this, [this](int index) { mForm.Select(index); });

  QPushButton* ok = new QPushButton("OK", this);
  ok->setObjectName("OKBtn");
  ok->setDefault(true);
  QPushButton* cancel = new QPushButton("Cancel", this);
  cancel->setObjectName("CancelBtn");
  // OK tells the form first and then accepts. Cancel only rejects, so the form never receives Ok
  // and keeps no alias; the test's cancelled form still returns an empty Alias().
  connect(ok, &QPushButton::clicked, this, [this] {
    mForm.Ok();
    accept();
  });
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);

  QHBoxLayout* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addWidget(cancel);
  QVBoxLayout* top = new QVBoxLayout(this);
  top->addWidget(mAliasBox);
  top->addLayout(buttons);
  // The dialog takes its layout's size hint and cannot be resized by the operator.
  top->setSizeConstraint(QLayout::SetFixedSize);
}

// The dialog lives on the stack only for the modal exec(). The form is both the input and the
// output: after Accepted it has received Ok.
bool RunDataBaseSelectDialog(TDataBaseSelectForm& form, const std::string& caption, QWidget* parent) {
  TDataBaseSelectDialog dialog(form, caption, parent);
  return dialog.exec() == QDialog::Accepted;
}
