// TAboutDialog: the about window, bound to a TAboutBox (caption, product name, version text).
#pragma once

#include <QDialog>

class TAboutBox;

class TAboutDialog : public QDialog {
  Q_OBJECT
 public:
  explicit TAboutDialog(const TAboutBox& box, QWidget* parent = nullptr);
};
