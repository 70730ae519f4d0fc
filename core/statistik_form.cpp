// TStatistikForm: the statistics window's texts and one refresh of the server's command, repeat
// and error counters, whoever shows them.

#include "core/statistik_form.h"

TStatistikForm::TStatistikForm(TDncServer& server, const TKDTextFile* texts) : mServer(server), mTexts(texts) {}

bool TStatistikForm::Update() {
  KD_DNC_STAT_PARS s;
  if (!mServer.GetStatistic(s)) return false;
  mCommands = std::to_string(s.Commands);
  mRepeats = std::to_string(s.Repeats);
  mErrors = std::to_string(s.Errors);
  return true;
}
