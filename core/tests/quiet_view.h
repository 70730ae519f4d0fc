// QuietView: a main window that shows nothing and keeps only the state text, for tests of a
// transport's main form that look at the form and its server, not at the window.
#pragma once

#include <functional>
#include <string>

#include "core/main_form_base.h"

class QuietView : public TMainFormView {
 public:
  void SetControlText(TFormText, const std::string&) override {}
  void SetServerName(const std::string&) override {}
  void SetServerStatus(const std::string& t) override { status = t; }
  void SetStatusBarText(const std::string&) override {}
  void EnableStatistics(bool) override {}
  void RunInMainThread(std::function<void()>) override {}
  void RequestClose() override {}
  void ShowStatisticsModal(TStatistikForm&) override {}
  std::string status;
};
