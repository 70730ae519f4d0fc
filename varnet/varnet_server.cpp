// The DP-RAM handshake with a Varnet bus master. Every step that touches the window can fail on
// its own; the failure table is in the header of each step below, and after any result the
// master's counters are read again so that the statistics follow the card.

#include "varnet/varnet_server.h"

#include <cstring>
#include <vector>

#include "core/dnc_tables.h"
#include "core/dnc_trace_log.h"
#include "platform/byte_order.h"
#include "platform/win32.h"

namespace {

std::atomic<uint8_t> gSequence{1};

uint8_t Sum(const uint8_t* data, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum = static_cast<uint8_t>(sum + data[i]);
  return sum;
}

}  // namespace

uint8_t TVarnetServer::SequenceNumber() { return gSequence.load(); }

TVarnetServer::TVarnetServer(uint32_t maxLength, const TVarnetCardConfig& config, const char* programFileName,
                             const char* dncTraceFileName, TVarnetLink link)
    : TFieldBusServer(kVarnetServerName, kVarnetServerSlots, programFileName, dncTraceFileName),
      mConfig(config),
      mMaxLength(maxLength),
      mLink(std::move(link)),
      mUseChecksum(config.UseChecksum != 0) {}

TVarnetServer::~TVarnetServer() { mpWindow.reset(); }

int16_t TVarnetServer::Init() {
  if (!IsInitialised()) {
    const int16_t result = TFieldBusServer::Init();
    if (result != INIT_OK) return result;
  }
  if (mLink.StartDriver) mLink.StartDriver();
  mpWindow.reset();
  mOpenFailure.clear();
  if (mLink.OpenWindow) mpWindow = mLink.OpenWindow(mOpenFailure);
  if (!mpWindow) {
    if (mOpenFailure.empty()) mOpenFailure = "the memory driver's device could not be opened";
    return kInitDeviceFailed;
  }
  ClearControlWords();
  return INIT_OK;
}

std::string TVarnetServer::InitFailureReason() const { return mpWindow ? std::string() : mOpenFailure; }

bool TVarnetServer::CreateServiceA() { return mLink.InstallDriver && mLink.InstallDriver(); }

void TVarnetServer::ClearControlWords() {
  if (mConfig.Varnet1Start != 0) WriteCtrl(MasterAreaOffset(mConfig.Varnet1Start, mConfig.MemAddress), 0);
  if (mConfig.Varnet2Start != 0) WriteCtrl(MasterAreaOffset(mConfig.Varnet2Start, mConfig.MemAddress), 0);
}

void TVarnetServer::SetUseChecksum(bool on) {
  Lock();
  mUseChecksum.store(on);
  if (mpWindow) ClearControlWords();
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
  mClearMasterCounters.store(true);
}

bool TVarnetServer::WriteCtrl(uint32_t area, uint16_t value) {
  uint8_t bytes[2];
  dnc::PutU16(bytes, value);
  return mpWindow && mpWindow->Write(area + kDncCtrlOffset, bytes, 2);
}

template <class... Args>
void TVarnetServer::Trace(const char* format, Args... args) {
  if (TDncTraceLog* trace = DncTrace()) trace->FreeText(format, args...);
}

uint8_t TVarnetServer::WaitForMaster(uint32_t area, uint32_t limitMs, uint16_t& ctrl) {
  uint8_t bytes[2];
  if (!mpWindow->Read(area + kDncCtrlOffset, bytes, 2)) return ST_UNDEF;
  ctrl = dnc::GetU16(bytes);
  const DWORD start = GetTickCount();
  while ((ctrl & kCtrlStateMask) == kCtrlPending) {
    const DWORD elapsed = GetTickCount() - start;
    if (elapsed > limitMs) return ST_TIME_OUT;
    // A fast master is seen at once; a slow one must not keep a core busy.
    if (elapsed > kPollWithoutPauseMs) Sleep(kPollPauseMs);
    if (!mpWindow->Read(area + kDncCtrlOffset, bytes, 2)) return ST_UNDEF;
    ctrl = dnc::GetU16(bytes);
  }
  return ST_OK;
}

uint8_t TVarnetServer::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  const std::optional<uint8_t> requestLength = dnc::DncRequestLength(params.Type);
  if (!requestLength) return ST_ILL_CMD;
  if (params.Type == LadeFunktion && params.SubType == F_Set_Terminal_Mode) return ST_OK;
  Commands.fetch_add(1, std::memory_order_relaxed);
  if (!mpWindow) {
    Errors.fetch_add(1, std::memory_order_relaxed);
    return ST_DEVICE_NOK;
  }

  const bool master2 = mConfig.Varnet2Start != 0 && params.Axis >= kFirstMaster2Axis && params.Axis != 255;
  const uint32_t area = MasterAreaOffset(master2 ? mConfig.Varnet2Start : mConfig.Varnet1Start, mConfig.MemAddress);
  if (mClearMasterCounters.exchange(false)) {
    const uint8_t zeros[8] = {};
    mpWindow->Write(area + kMasterTelegramsOffset, zeros, sizeof zeros);
  }

  const uint8_t result = Exchange(params, area);

  uint8_t counters[8];
  if (mpWindow->Read(area + kMasterTelegramsOffset, counters, sizeof counters)) {
    mTelegramsSent.store(dnc::GetU32(counters));
    mMasterRepeats.store(dnc::GetU32(counters + 4));
  } else {
    mTelegramsSent.store(0);
    mMasterRepeats.store(0);
  }
  Repeats.store(mMasterRepeats.load());
  if (result != ST_OK) Errors.fetch_add(1, std::memory_order_relaxed);
  return result;
}

uint8_t TVarnetServer::Exchange(TJ5_DRV_DNC_PARAMS& params, uint32_t area) {
  uint16_t ctrl = 0;
  if (const uint8_t r = WaitForMaster(area, kIdleWaitMs, ctrl); r != ST_OK) return r;
  if (ctrl == kCtrlNoMaster) {
    Trace(kTraceNoMaster);
    return ST_DEVICE_NOK;
  }

  // The block starts at params byte 2: bus address, 1, type, sequence number, request data.
  uint8_t* block = reinterpret_cast<uint8_t*>(&params) + 2;
  const size_t blockRoom = sizeof(TJ5_DRV_DNC_PARAMS) - 2;
  const uint8_t type = params.Type;
  params.AnswerAxis = 1;
  params.Axis = static_cast<uint8_t>(params.Axis + 2);
  params.Reserved5 = gSequence.fetch_add(1);
  const bool checksum = mUseChecksum.load();
  size_t length = *dnc::DncRequestLength(type) + 4u;
  if (checksum) {
    // The sum, and one more byte that rides along.
    block[length] = Sum(block, length);
    length += 2;
  }
  if (length > mMaxLength || length > blockRoom) return ST_ILL_LEN;
  if (!mpWindow->Write(area + kDncBlockOffset, block, static_cast<uint32_t>(length))) return ST_UNDEF;
  if (mConfig.DpRamCheckEnable != 0) {
    std::vector<uint8_t> back(length);
    if (mpWindow->Read(area + kDncBlockOffset, back.data(), static_cast<uint32_t>(length)) &&
        std::memcmp(back.data(), block, length) != 0) {
      if (TDncTraceLog* trace = DncTrace()) trace->DpRamError(block, back.data(), length);
      return ST_DEVICE_NOK;
    }
  }
  if (!WriteCtrl(area, checksum ? kCtrlChecksum | kCtrlPending : kCtrlPending)) return ST_UNDEF;

  if (const uint8_t r = WaitForMaster(area, kAnswerWaitMs, ctrl); r != ST_OK) return r;
  if (ctrl == kCtrlNoMaster) {
    Trace(kTraceNoMaster);
    return ST_DEVICE_NOK;
  }
  if ((ctrl & kCtrlStateMask) != 0) {
    Trace(kTraceMasterError, static_cast<unsigned>(ctrl & 0xFF));
    return ST_TIME_OUT;
  }
  const bool answerChecksum = checksum && (ctrl & kCtrlChecksum) != 0;
  if (checksum && !answerChecksum) Trace(kTraceNoChecksum);

  const size_t answer = *dnc::DncAnswerLength(type) + 4u;
  const size_t readLength = answerChecksum ? answer + 2 : answer;
  if (answer > mMaxLength || readLength > blockRoom) return ST_ILL_LEN;
  if (!mpWindow->Read(area + kDncBlockOffset, block, static_cast<uint32_t>(readLength))) return ST_ILL_LEN;
  if (params.Type != type) {
    Trace(kTraceWrongType, int{params.Type}, int{type});
    return ST_ILL_CMD;
  }
  if (answerChecksum) {
    const uint8_t expected = Sum(block, answer);
    if (block[answer] != expected) {
      if (TDncTraceLog* trace = DncTrace()) trace->ChecksumError(block[answer], expected, block, answer);
      return ST_FIELDBUS_ERROR;
    }
  }
  return ST_OK;
}
