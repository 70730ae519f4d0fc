// TServerThread: the worker thread of a server program; it waits for client commands, drains the
// command list, has the server execute each command and answers the client.

#include "core/server_thread.h"

#include <algorithm>

#include "platform/service_notify.h"

TServerThread::TServerThread(TDncServer* server, TStatusSink* statusBar)
    : mCancel(nullptr), mpServer(server), mpStatusBar(statusBar) {
  mCancelCreated = mCancel.Create(true, false);
  mPingMs = service::WatchdogPingIntervalMs();
  mThread = std::thread([this] {
    // Highest normal priority where the system allows it; an unprivileged process keeps its own.
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
    Execute();
  });
}

TServerThread::~TServerThread() { Stop(); }

void TServerThread::Stop() {
  if (!mThread.joinable()) return;
  Terminate();
  Cancel();
  WaitFor();
}

void TServerThread::WaitFor() {
  if (mThread.joinable()) mThread.join();
}

const char* TServerThread::StatusText(int16_t code) {
  switch (code) {
    case 0: return "";
    case 1: return "SendAnswer : Initialisierungsfehler !";
    case 2: return "SendAnswer : Fehler beim Erzeugen des Views";
    case 3: return "SendAnswer : Fehler bei DuplicateHandle";
    case 4: return "SendAnswer : Fehler bei SetEvent";
    case 5: return "SendAnswer : Fehler bei OpenProcess";
    case 6: return "SendAnswer : Fehler bei CloseEventHandle";
    case 7: return "SendAnswer : Fehler bei CloseProcessHandle";
    case 8: return "SendAnswer : TimeOut beim Warten auf Mutex";
    case 9: return "SendAnswer : Exception im Mutex-Block";
    case 11: return "GetCommand : Initialisierungsfehler !";
    case 12: return "GetCommand : Fehler beim Erzeugen des Views";
    case 13: return "GetCommand : ?????";
    case 20: return "Init : Fehler beim Erzeugen des CancelEvents!";
    case 21: return "Fehler : Exception im ServerThread !";
    default: return "Unbekannter Fehler !";
  }
}

void TServerThread::ShowStatus() {
  if (mpStatusBar) mpStatusBar->PostStatusText(StatusText(mError));
}

void TServerThread::CountAnswer(uint8_t status) {
  mAnswers[status <= kLastStatusCode ? status : kLastStatusCode + 1].fetch_add(1, std::memory_order_relaxed);
}

TServerThread::TAnswerCounts TServerThread::AnswerCounts() const {
  TAnswerCounts counts{};
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = mAnswers[i].load(std::memory_order_relaxed);
  return counts;
}

void TServerThread::WatchdogPing() {
  if (mPingMs) service::NotifyWatchdog();
}

void TServerThread::Execute() {
  if (!mCancelCreated) {
    mError = ST_ERR_CANCEL_EVENT;
    ShowStatus();
    return;
  }
  try {
    while (!mTerminated) {
      // A hung command stops the pings, and the service manager restarts the program.
      WatchdogPing();
      const uint32_t wait = mPingMs ? std::min(mPingMs, TDncServer::kNameCheckMs) : INFINITE;
      int16_t r = mpServer->WaitForCommand(wait, mCancel);
      if (r == WFC_TIMEOUT && mPingMs) {
        // The wake-up for the ping; the server's names are looked after as in the endless wait.
        mpServer->RestoreNames();
        continue;
      }
      mError = r;
      if (r != WFC_COMMAND) {
        Sleep(kIdlePauseMs);
        continue;
      }
      DrainCommands();
    }
  } catch (...) {
    mError = ST_ERR_EXCEPTION;
    ShowStatus();
  }
}

// One wake-up may stand for several commands: take them until none is left.
void TServerThread::DrainCommands() {
  int16_t got = GC_OK;
  while (got == GC_OK && !mTerminated) {
    mpServer->Lock();
    try {
      uint16_t slot = 0;
      TJ5_DRIVER_CMD cmd;
      got = mpServer->GetCommand(slot, cmd);
      if (got == GC_NOT_INIT || got == GC_NO_VIEW) {
        mError = static_cast<int16_t>(got + 10);
        ShowStatus();
      } else if (got != GC_OK && got != GC_NO_COMMAND) {
        mError = 13;
        ShowStatus();
      } else if (got == GC_OK) {
        mpServer->ExecuteCommand(cmd);
        CountAnswer(cmd.Status);
        int16_t a = mpServer->SendAnswer(slot, cmd, kAnswerMutexTimeOutMs);
        if (a == SA_MUTEX_TIMEOUT) a = mpServer->SendAnswer(slot, cmd, kAnswerMutexTimeOutMs);
        mError = a;
        if (a != SA_OK) ShowStatus();
        WatchdogPing();
      }
    } catch (...) {
      mpServer->Unlock();
      throw;
    }
    mpServer->Unlock();
  }
}
