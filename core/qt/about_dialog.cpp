// TAboutDialog: builds the about window's widgets and fills them from the TAboutBox's caption,
// product name and version text.

#include "core/qt/about_dialog.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/about_box.h"
#include "core/qt/qt_text.h"

// CustomizeWindowHint together with the title and close hints gives a title bar that has only a
// close button.
TAboutDialog::TAboutDialog(const TAboutBox& box, QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
  setObjectName("AboutBox");
  setWindowTitle(ToQString(box.Caption()));

  QLabel* product = new QLabel(ToQString(box.ProductName()), this);
  product->setObjectName("ProductName");
  // The bold font is a copy of the label's own font, so only its weight changes.
  QFont bold = product->font();
  bold.setBold(true);
  product->setFont(bold);
  QLabel* version = new QLabel(ToQString(box.Version()), this);
  version->setObjectName("Version");

  QPushButton* ok = new QPushButton("OK", this);
  ok->setObjectName("OKButton");
  ok->setDefault(true);
  // As the default button, OK also answers Enter; accept ends exec().
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  QHBoxLayout* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(ok);
  buttons->addStretch();

  QVBoxLayout* top = new QVBoxLayout(this);
  top->addWidget(product);
  top->addWidget(version);
  top->addSpacing(8);
  top->addLayout(buttons);
  // SetFixedSize makes the dialog take its contents' size and prevents resizing.
  top->setSizeConstraint(QLayout::SetFixedSize);
}
