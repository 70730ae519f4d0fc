// The ISA and built-in card server: each DNC command gets its head and sequence number and goes
// through the handshake to the master that serves the axis; what went wrong becomes the DNC
// trace's lines, and after any result the master's counters are read again so that the
// statistics follow the card.

#include "varnet/varnet_server.h"

#include "core/dnc_tables.h"
#include "core/dnc_trace_log.h"
#include "platform/win32.h"

namespace {
// One counter for every TVarnetServer in the process, starting at 1; fetch_add wraps it from 255
// to 0.
std::atomic<uint8_t> gSequence{1};
}  // namespace

// Reads the number the next command takes without using it up.
uint8_t TVarnetServer::SequenceNumber() { return gSequence.load(); }

TVarnetServer::TVarnetServer(uint32_t maxLength, const TVarnetCardConfig& config, const char* programFileName,
                             const char* dncTraceFileName, TVarnetLink link)
    : TFieldBusServer(kVarnetServerName, kVarnetServerSlots, programFileName, dncTraceFileName),
      mConfig(config),
      mMaxLength(maxLength),
      mLink(std::move(link)),
      mUseChecksum(config.UseChecksum != 0) {}

TVarnetServer::~TVarnetServer() {
  // The handshake was built on a reference to the window, so it is released first.
  mpHandshake.reset();
  mpWindow.reset();
}

int16_t TVarnetServer::Init() {
  // The base Init runs on the first call only; later calls just reopen the window.
  if (!IsInitialised()) {
    const int16_t result = TFieldBusServer::Init();
    if (result != INIT_OK) return result;
  }
  // Old handshake before old window, for the same reference; on an open failure both stay null and
  // DNC_Command answers ST_DEVICE_NOK.
  mpHandshake.reset();
  mpWindow.reset();
  mpWindow = mLink.StartAndOpen(mOpenFailure);
  if (!mpWindow) return kInitDeviceFailed;
  mpHandshake = std::make_unique<TVarnetHandshake>(*mpWindow, mMaxLength);
  ClearControlWords();
  return INIT_OK;
}

// Empty while a window is open; otherwise the reason from the last open attempt.
std::string TVarnetServer::InitFailureReason() const { return mpWindow ? std::string() : mOpenFailure; }

// False when the link has no install function.
bool TVarnetServer::CreateServiceA() { return mLink.InstallDriver && mLink.InstallDriver(); }

void TVarnetServer::ClearControlWords() {
  // A start of 0 marks an unconfigured master, which is skipped; a handshake must exist.
  if (mConfig.Varnet1Start != 0) mpHandshake->WriteCtrl(MasterAreaOffset(mConfig.Varnet1Start, mConfig.MemAddress), 0);
  if (mConfig.Varnet2Start != 0) mpHandshake->WriteCtrl(MasterAreaOffset(mConfig.Varnet2Start, mConfig.MemAddress), 0);
}

void TVarnetServer::SetUseChecksum(bool on) {
  Lock();
  mUseChecksum.store(on);
  // Without a handshake nothing is written here; Init clears the control words once it opens the
  // window.
  if (mpHandshake) ClearControlWords();
  Unlock();
}

TVarnetStatistics TVarnetServer::ReadStatistics() const {
  return {Commands.load(), mTelegramsSent.load(), mMasterRepeats.load(), Errors.load()};
}

void TVarnetServer::ClearStatistics() {
  Commands.store(0);
  Errors.store(0);
  mTelegramsSent.store(0);
  mMasterRepeats.store(0);
  Repeats.store(0);
  // The masters' counters are not reachable here; the next command clears those in the area it
  // addresses.
  mClearMasterCounters.store(true);
}

template <class... Args>
void TVarnetServer::Trace(const char* format, Args... args) {
  if (TDncTraceLog* trace = DncTrace()) trace->FreeText(format, args...);
}

uint8_t TVarnetServer::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  // Unknown types and the terminal-mode request are answered here without counting a command.
  if (!dnc::DncRequestLength(params.Type)) return ST_ILL_CMD;
  if (params.Type == LadeFunktion && params.SubType == F_Set_Terminal_Mode) return ST_OK;
  if (!mpHandshake) return ST_DEVICE_NOK;  // Init could not open the window
  Commands.fetch_add(1, std::memory_order_relaxed);

  // Chosen before the axis is rewritten below: axis 40 with master 2 configured goes to master 2,
  // while 255 always goes to master 1.
  const bool master2 = mConfig.Varnet2Start != 0 && params.Axis >= kFirstMaster2Axis && params.Axis != 255;
  const uint32_t area = MasterAreaOffset(master2 ? mConfig.Varnet2Start : mConfig.Varnet1Start, mConfig.MemAddress);
  if (mClearMasterCounters.exchange(false)) mpHandshake->ClearCounters(area);

  // The block starts at params byte 2: bus address, 1, type, sequence number, request data.
  params.AnswerAxis = 1;
  // The bus address is the axis plus 2, so axis 3 is sent to address 5.
  params.Axis = static_cast<uint8_t>(params.Axis + 2);
  params.Reserved5 = gSequence.fetch_add(1);
  THandshakeReport report;
  const uint8_t result = mpHandshake->Exchange(reinterpret_cast<uint8_t*>(&params) + 2, sizeof params - 2, area,
                                               mUseChecksum.load(), mConfig.DpRamCheckEnable != 0, report);
  TraceReport(report, reinterpret_cast<const uint8_t*>(&params) + 2);

  uint32_t telegrams = 0, repeats = 0;
  // The master's counters are copied, not added, after every result including failed ones, so the
  // statistics match the card.
  mpHandshake->ReadCounters(area, telegrams, repeats);
  mTelegramsSent.store(telegrams);
  mMasterRepeats.store(repeats);
  Repeats.store(repeats);
  if (result != ST_OK) Errors.fetch_add(1, std::memory_order_relaxed);
  return result;
}

void TVarnetServer::TraceReport(const THandshakeReport& r, const uint8_t* answer) {
  TDncTraceLog* trace = DncTrace();
  if (!trace) return;
  // Traced in addition to any fault below.
  if (r.answerWithoutChecksum) Trace(kTraceNoChecksum);
  switch (r.fault) {
    case THandshakeFault::NoMaster: Trace(kTraceNoMaster); break;
    case THandshakeFault::MasterError: Trace(kTraceMasterError, static_cast<unsigned>(r.ctrl & 0xFF)); break;
    case THandshakeFault::WrongType: Trace(kTraceWrongType, int{r.receivedType}, int{r.expectedType}); break;
    case THandshakeFault::ReadBackDiffers: trace->DpRamError(r.written.data(), r.readBack.data(), r.written.size()); break;
    case THandshakeFault::ChecksumWrong:
      trace->ChecksumError(r.receivedChecksum, r.computedChecksum, answer, r.answerLength);
      break;
    default: break;
  }
}
