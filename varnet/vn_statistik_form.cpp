/*
 * Wraps either card's server in two callbacks, read and clear, that capture the server by
 * reference, so the server must outlive the form. Update turns the four counters into decimal text
 * and does nothing without a read callback; Clear clears through the server, then re-reads at
 * once.
 */
#include "varnet/vn_statistik_form.h"

TVNStatistikForm::TVNStatistikForm(const TKDTextFile* texts, TSource source)
    : mTexts(texts), mSource(std::move(source)) {}

TVNStatistikForm::TVNStatistikForm(const TKDTextFile* texts, TVarnetServer& server)
    : TVNStatistikForm(texts, TSource{[&server] { return server.ReadStatistics(); },
                                      [&server] { server.ClearStatistics(); }}) {}

TVNStatistikForm::TVNStatistikForm(const TKDTextFile* texts, TPciVarnetServer& server)
    : TVNStatistikForm(texts, TSource{[&server] { return server.ReadStatistics(); },
                                      [&server] { server.ClearStatistics(); }}) {}

void TVNStatistikForm::Update() {
  if (!mSource.read) return;
  const TVarnetStatistics s = mSource.read();
  mCommands = std::to_string(s.Commands);
  mTelegrams = std::to_string(s.TelegramsSent);
  mRepeats = std::to_string(s.Repeats);
  mErrors = std::to_string(s.Errors);
}

void TVNStatistikForm::Clear() {
  if (mSource.clear) mSource.clear();
  Update();
}
