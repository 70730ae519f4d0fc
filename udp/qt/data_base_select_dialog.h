// TDataBaseSelectDialog: the data source choice of the module database import, the Qt view of a
// TDataBaseSelectForm. A drop-down list of the alias names shows the form's selection (the first
// alias) and hands every change to it; OK stores the selection in the form, Cancel leaves it.
//
// Controls (object names): AliasBox, OKBtn, CancelBtn.
#pragma once

#include <QDialog>
#include <string>

class QComboBox;
class TDataBaseSelectForm;

class TDataBaseSelectDialog : public QDialog {
  Q_OBJECT
 public:
  TDataBaseSelectDialog(TDataBaseSelectForm& form, const std::string& caption, QWidget* parent = nullptr);

 private:
  TDataBaseSelectForm& mForm;
  QComboBox* mAliasBox;
};

// Shows the choice modally: true when it ended with OK (the form then holds the alias, if there
// was one to choose).
bool RunDataBaseSelectDialog(TDataBaseSelectForm& form, const std::string& caption, QWidget* parent);
