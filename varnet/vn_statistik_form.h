// TVNStatistikForm: the Varnet server's statistics window as a plain class: caption, labels and
// button from the language file, and the four counters of either card's server (DNC commands,
// telegrams sent, repeats, transfer errors), refreshed by whoever shows the window every
// kIntervalMs and once at opening; clearing clears the server's counters and refreshes at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/kd_text_file.h"
#include "varnet/pci_varnet_server.h"
#include "varnet/varnet_server.h"

class TVNStatistikForm {
 public:
  // What the window asks of a server.
  struct TSource {
    std::function<TVarnetStatistics()> read;
    std::function<void()> clear;
  };

  TVNStatistikForm(const TKDTextFile* texts, TSource source);
  TVNStatistikForm(const TKDTextFile* texts, TVarnetServer& server);
  TVNStatistikForm(const TKDTextFile* texts, TPciVarnetServer& server);

  static constexpr uint32_t kIntervalMs = 500;
  static constexpr uint16_t kTextCaption = 65, kTextCommands = 66, kTextTelegrams = 67, kTextRepeats = 68,
                            kTextErrors = 69, kTextClear = 71;

  const char* Caption() const { return Text(kTextCaption); }
  const char* CommandsLabel() const { return Text(kTextCommands); }
  const char* TelegramsLabel() const { return Text(kTextTelegrams); }
  const char* RepeatsLabel() const { return Text(kTextRepeats); }
  const char* ErrorsLabel() const { return Text(kTextErrors); }
  const char* ClearButton() const { return Text(kTextClear); }

  // The timer's body: reads the server's counters into the four values.
  void Update();
  // The clear button.
  void Clear();

  const std::string& AnzCmds() const { return mCommands; }
  const std::string& AnzTelegrams() const { return mTelegrams; }
  const std::string& AnzRepeats() const { return mRepeats; }
  const std::string& AnzErrors() const { return mErrors; }

 private:
  const char* Text(uint16_t index) const { return mTexts ? (*mTexts)[index] : TKDTextFile::Error; }

  const TKDTextFile* mTexts;
  TSource mSource;
  std::string mCommands, mTelegrams, mRepeats, mErrors;
};
