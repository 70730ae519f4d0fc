// TMainFormBase: the start sequence of every server program (texts, settings, server, thread),
// the state and status shown by its view, the statistics, and the orderly shut-down.

#include "core/main_form_base.h"

#include "core/fieldbus_server.h"
#include "core/statistik_form.h"
#include "core/text_file_location.h"
#include "platform/registry_settings.h"

const TFormTextIndex kMainFormTexts[19] = {
    {TFormText::AppTitle, 3},          {TFormText::Caption, 0},
    {TFormText::Label3, 1},            {TFormText::Label1, 2},
    {TFormText::DriverConfigBtnHint, 5}, {TFormText::StatistikBtnHint, 6},
    {TFormText::ExitBtnHint, 7},       {TFormText::ServerNameItemHint, 8},
    {TFormText::ServerStatusItemHint, 9}, {TFormText::FileMenu, 15},
    {TFormText::AnsichtMenu, 16},      {TFormText::Help1, 18},
    {TFormText::DriverConfigItem, 20}, {TFormText::ExitItem, 21},
    {TFormText::Statistik1, 22},       {TFormText::About1, 27},
    {TFormText::DriverConfigItemHint, 28}, {TFormText::Statistik1Hint, 29},
    {TFormText::ExitItemHint, 30},
};

uint16_t ServerStateText(int16_t initResult) {
  if (initResult == 0) return kTextStarted;
  if (initResult >= 1 && initResult <= 5) return kTextChannelFailed;
  if (initResult >= 10 && initResult <= 13) return kTextTransportFailed;
  return kTextOtherFailure;
}

std::string ServerInitFailure(int16_t initResult, const TDncServer& server) {
  const std::string name = server.GetServerName();
  switch (initResult) {
    case INIT_ERR_SHMEM:
      return "the command list " + name + "_CMD_MAP exists: another server of the name " + name +
             " is running (or the object's namespace cannot be written)";
    case INIT_ERR_SEMAPHORE: return "the semaphore " + name + "_CMD_FREE could not be created";
    case INIT_ERR_EVENT: return "the event " + name + "_CMD_VALID could not be created";
    case INIT_ERR_MUTEX: return "the mutex " + name + "_ALLOC_CMD could not be created";
    case INIT_ERR_EXCEPTION: return "the command list of " + name + " could not be initialised";
    default: break;
  }
  const std::string reason = server.InitFailureReason();
  return reason.empty() ? "the server " + name + " could not be initialised (result " + std::to_string(initResult) + ")"
                        : reason;
}

TMainFormBase::TMainFormBase(TMainFormView& view, TCommandLine commandLine, std::string programPath)
    : mView(view), mCommandLine(std::move(commandLine)), mProgramPath(std::move(programPath)) {}

TMainFormBase::~TMainFormBase() {
  // Safety net for an owner that forgot Shutdown: never leave a thread running on a dead server.
  StopServerThread();
}

const char* TMainFormBase::Text(uint16_t index) const { return mpTextFile ? (*mpTextFile)[index] : TKDTextFile::Error; }

bool TMainFormBase::Start() {
  mLanguageExtension = mCommandLine.LanguageExtension();
  ReadSettings();  // may set the extension from the settings when no option gave one
  mLanguageExtension = ChooseLanguageExtension(mCommandLine.LanguageExtension(), mLanguageExtension);
  mpTextFile = LoadLanguageTextFile(TextFilePath(mProgramPath, mLanguageExtension));
  if (!mpTextFile) {  // the loader has shown its message
    mView.RequestClose();
    return false;
  }
  InitTexts();
  CreateServer();
  if (mCommandLine.InstallOnly()) {
    ConfigureDriver();
    mView.RequestClose();
    return false;
  }
  if (mpServer) {
    mView.SetServerName(mpServer->GetServerName());
    StartServer();
  }
  return true;
}

void TMainFormBase::InitTexts() {
  for (const TFormTextIndex& t : kMainFormTexts) mView.SetControlText(t.control, Text(t.index));
}

bool TMainFormBase::StartServer() {
  mInitResult = mpServer->Init();
  mView.SetServerStatus(Text(ServerStateText(mInitResult)));
  // The thread runs also when Init failed: its status texts tell what is wrong.
  mpServerThread = std::make_unique<TServerThread>(mpServer.get(), this);
  // The state text says only which part failed; the status line says what and where.
  if (mInitResult != 0) mView.SetStatusBarText(InitFailureText());
  mView.EnableStatistics(mInitResult == 0);
  return mInitResult == 0;
}

void TMainFormBase::ShowStatistic() {
  if (!mpServer) return;
  TStatistikForm form(*mpServer, mpTextFile.get());
  mView.ShowStatisticsModal(form);
}

void TMainFormBase::PostStatusText(const std::string& text) {
  mView.RunInMainThread([this, text] { mView.SetStatusBarText(text); });
}

bool TMainFormBase::ConfirmStopForConfiguration(const TConfirmHook& confirm) const {
  return !ThreadRunning() || !confirm || confirm(Text(kTextConfirmStop), Text(kTextConfirmCaption));
}

void TMainFormBase::StopServerThread() {
  if (!mpServerThread) return;
  mpServerThread->Stop();
  mpServerThread.reset();
}

void TMainFormBase::Shutdown() {
  if (mShutDown) return;
  mShutDown = true;
  WriteSettings();
  StopServerThread();
  mpServer.reset();  // writes slot count 0
  mpTextFile.reset();
}

namespace {

// A value as read, or nothing when it was missing or unreadable.
std::optional<std::string> StoredString(TRegistrySettings& reg, const char* name) {
  std::string value = reg.ReadString(name);
  if (reg.LastError() != ERROR_SUCCESS) return std::nullopt;
  return value;
}

// Whether a value is to be written back: the program changed it, or it was missing at the start
// and still is (the key then shows the values in use).
template <class T>
bool NeedsWrite(TRegistrySettings& reg, const char* name, const T& now, const std::optional<T>& stored) {
  return stored ? *stored != now : !reg.ValueExists(name);
}

}  // namespace

void TMainFormBase::ReadCommonSettings(const std::string& serverName) {
  TRegistrySettings reg;
  if (reg.OpenKeyReadOnly(std::string(kServerKeyBase) + serverName) != ERROR_SUCCESS) return;
  mStoredLanguageExtension = StoredString(reg, "LanguageExtension");
  if (mCommandLine.LanguageExtension().empty() && mStoredLanguageExtension) mLanguageExtension = *mStoredLanguageExtension;
  const int32_t flags = reg.ReadInteger("TraceFlags", 0);
  if (reg.LastError() == ERROR_SUCCESS) mStoredTraceFlags = static_cast<uint32_t>(flags);
  mTraceFlags = static_cast<uint32_t>(flags);
  mStoredLogFile = StoredString(reg, "LogFile");
  if (mStoredLogFile) mLogFileName = *mStoredLogFile;
}

bool TMainFormBase::WriteCommonSettings(const std::string& serverName) {
  TRegistrySettings reg;
  if (reg.OpenKey(std::string(kServerKeyBase) + serverName, true) != ERROR_SUCCESS) return false;
  bool ok = true;
  // A language given with -l= is the one to keep for the next start without it.
  if (!mCommandLine.LanguageExtension().empty() ||
      NeedsWrite(reg, "LanguageExtension", mLanguageExtension, mStoredLanguageExtension)) {
    ok = reg.WriteString("LanguageExtension", mLanguageExtension) == ERROR_SUCCESS && ok;
  }
  if (NeedsWrite(reg, "TraceFlags", mTraceFlags, mStoredTraceFlags)) {
    ok = reg.WriteInteger("TraceFlags", static_cast<int32_t>(mTraceFlags)) == ERROR_SUCCESS && ok;
  }
  if (NeedsWrite(reg, "LogFile", mLogFileName, mStoredLogFile)) {
    ok = reg.WriteString("LogFile", mLogFileName) == ERROR_SUCCESS && ok;
  }
  return ok;
}

std::vector<std::string> TMainFormBase::TraceKinds() const { return {"dnc"}; }

bool TMainFormBase::StartTraceKind(const std::string& kind) {
  if (!mpServer || kind != "dnc") return false;
  // The "TraceFlags" setting chooses what is traced; 0 (the default) means everything.
  const uint32_t mode = mTraceFlags != 0 ? mTraceFlags : TFieldBusServer::kStartTraceMode;
  TServerLock lock(*mpServer);
  return mpServer->StartTrace(mode);
}

bool TMainFormBase::StopTraceKind() {
  if (!mpServer) return false;
  TServerLock lock(*mpServer);
  return mpServer->StopTrace();
}

std::string TMainFormBase::ActiveTraceKind() const {
  // A client's StartTrace command starts the trace too, so the server is asked, not a flag.
  auto* server = dynamic_cast<TFieldBusServer*>(mpServer.get());
  if (!server) return std::string();
  TServerLock lock(*server);
  return server->IsTraceActive() ? "dnc" : std::string();
}

std::string TMainFormBase::InitFailureText() const {
  return mpServer && mpServerThread && mInitResult != 0 ? ServerInitFailure(mInitResult, *mpServer) : std::string();
}

std::string TMainFormBase::TraceFailure(const std::string& kind) const {
  auto* server = dynamic_cast<TFieldBusServer*>(mpServer.get());
  if (!server || kind != "dnc") return std::string();
  TServerLock lock(*server);
  return server->TraceFailure();
}

std::string TMainFormBase::StateText() const {
  return mpServer && mpServerThread ? std::string(Text(ServerStateText(mInitResult))) : std::string();
}
