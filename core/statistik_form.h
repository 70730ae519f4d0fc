// TStatistikForm: the statistics window's behaviour: texts 65..68 and the three counters of the
// server, refreshed every 500 ms (the first time at once) by whoever shows it.
#pragma once

#include <cstdint>
#include <string>

#include "core/dnc_server.h"
#include "core/kd_text_file.h"

class TStatistikForm {
 public:
  TStatistikForm(TDncServer& server, const TKDTextFile* texts);

  static constexpr uint32_t kIntervalMs = 500;
  static constexpr uint16_t kTextCaption = 65, kTextCommands = 66, kTextRepeats = 67, kTextErrors = 68;

  const char* Caption() const { return Text(kTextCaption); }
  const char* CommandsLabel() const { return Text(kTextCommands); }
  const char* RepeatsLabel() const { return Text(kTextRepeats); }
  const char* ErrorsLabel() const { return Text(kTextErrors); }

  // One refresh: asks the server; the values change only when it answers true.
  bool Update();
  const std::string& AnzCmds() const { return mCommands; }
  const std::string& AnzRepeat() const { return mRepeats; }
  const std::string& AnzErr() const { return mErrors; }

 private:
  const char* Text(uint16_t index) const { return mTexts ? (*mTexts)[index] : TKDTextFile::Error; }

  TDncServer& mServer;
  const TKDTextFile* mTexts;
  std::string mCommands, mRepeats, mErrors;
};
