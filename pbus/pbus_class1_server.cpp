// The class-1 exchange: a write and, when the type has an answer, a read per attempt, each its
// own numbered telegram, and the bus-reset question after a lasting 0x83. The exchange is made
// for both ways to the card.

#include "pbus/pbus_class1_server.h"

#include <cstdio>
#include <string>

#include "core/dnc_tables.h"
#include "pbus/pbus_cifdev_base_server.h"
#include "platform/registry_settings.h"

namespace {

constexpr const char* kTraceNoCyclic = "DNC_Command : Der Zyklische Kanal l\xC3\xA4uft nicht !";
constexpr const char* kBusResetText = "Reset Bus ???";
constexpr const char* kBusResetCaption = "PBus Class1 Error";

constexpr TPBusClass1Variant kDpRamVariant = {
    kPBusWriteTexts, kPBusReadTexts,
    "AntwortBlockEmpfangen : Antwortblock der L\xC3\xA4nge %i empfangen, aber %i Bytes erwartet !!!"};

}  // namespace

template <class Link>
uint8_t TPBusClass1Exchange<Link>::DNC_Command(TJ5_DRV_DNC_PARAMS& params) {
  // The refusals before any telegram count no error.
  uint8_t status = this->CheckCommand(params);
  if (status != ST_OK) return status;
  status = CyclicChannelState();
  if (status == ST_DEVICE_NOK) this->PBusTrace().WriteLine(kTraceNoCyclic);
  if (status != ST_OK) return status;
  this->PBusTrace().CountCommand();
  ++this->Commands;
  ++mSequence;

  int attempts = 0;
  status = this->RunAttempts(
      params, [&] { return KommandoBlockSenden(params); }, [&] { return AntwortBlockEmpfangen(params); },
      [] { return true; }, attempts);
  this->Repeats += static_cast<uint32_t>(attempts - 1);
  if (status != ST_OK) ++this->Errors;
  return status;
}

template <class Link>
uint8_t TPBusClass1Exchange<Link>::SendTelegram(const TPBusTelegramTexts& texts) {
  const uint8_t status = this->RequestAndConfirm(texts, kReadWriteEc1, kReadWriteEc2);
  // f is the confirmation's only when one was received.
  AfterTelegram(status, status == ST_TIME_OUT ? 0 : this->mConfirmation.Error());
  return status;
}

template <class Link>
uint8_t TPBusClass1Exchange<Link>::KommandoBlockSenden(TJ5_DRV_DNC_PARAMS& params) {
  ++mMessageNumber;
  if (!BuildPBusWriteRequest(this->mRequest, kMsac1ReadWrite, mMessageNumber, params, mSequence)) return ST_ILL_LEN;
  return SendTelegram(mVariant.write);
}

template <class Link>
uint8_t TPBusClass1Exchange<Link>::AntwortBlockEmpfangen(TJ5_DRV_DNC_PARAMS& params) {
  ++mMessageNumber;
  if (!BuildPBusReadRequest(this->mRequest, kMsac1ReadWrite, mMessageNumber, params)) return ST_ILL_LEN;
  const uint8_t expected = this->mRequest.Data()[kXHdrLength];
  // The rule sees a good confirmation of a wrong length as what it is for it: no 0x83.
  const uint8_t status = SendTelegram(mVariant.read);
  if (status != ST_OK) return status;
  uint8_t received = 0;
  if (!this->AnswerBlockFits(expected, received)) {
    std::string line;
    TDrvTrace::AppendFormat(line, mVariant.lengthFormat, received, expected);
    this->PBusTrace().WriteLine(line.c_str());
    return ST_ILL_LEN;
  }
  this->TakeAnswerBlock(params, expected);
  return ST_OK;
}

template <class Link>
uint8_t TPBusClass1Exchange<Link>::AwaitConfirmation(TPBusMessage& buffer) {
  for (;;) {
    const uint8_t status = this->TakeMessage(buffer);
    if (status != ST_OK) return status;
    if (buffer.Command() == 0 && buffer.Answer() == kMsac1ReadWrite) return ST_OK;
    if (this->CommandTimedOut()) return ST_TIME_OUT;
  }
}

template class TPBusClass1Exchange<TPBusBaseServer>;
template class TPBusClass1Exchange<TPBusCifdevBaseServer>;

TPBusClass1Server::TPBusClass1Server(const char* programFileName, const char* dncTraceFileName, TVarnetLink link,
                                     uint16_t slotCount)
    : TPBusClass1Exchange(kDpRamVariant, programFileName, dncTraceFileName, std::move(link), slotCount) {}

uint8_t TPBusClass1Server::CyclicChannelState() {
  uint8_t deviceFlags = 0;
  if (!ReadDpRam(&deviceFlags, kDeviceFlags, 1)) return ST_UNDEF;
  return (deviceFlags & kCyclicChannelBit) != 0 ? ST_OK : ST_DEVICE_NOK;
}

void TPBusClass1Server::ApplyBusResetRule(uint8_t status, uint8_t f) {
  if (status != ST_FIELDBUS_ERROR || f != kPBusNoDataExchange) {
    mBusResetArmed = false;
    return;
  }
  if (!mBusResetArmed) {
    mBusResetArmed = true;
    mBusResetTime = GetTickCount() + kPBusBusResetDelayMs;
    return;
  }
  // Compared as a signed difference, like the command deadline: the tick counter wraps.
  if (static_cast<int32_t>(GetTickCount() - mBusResetTime) < 0) return;
  if (AskBusReset()) {
    uint8_t host = 0;
    if (ReadDpRam(&host, kHostFlags, 1)) {
      host |= kBusResetBit;
      WriteDpRam(&host, kHostFlags, 1);
    }
  }
  mBusResetArmed = false;
}

bool TPBusClass1Server::AskBusReset() {
  if (MessageBoxCanAnswer()) {
    return MessageBoxA(nullptr, kBusResetText, kBusResetCaption, MB_OKCANCEL | MB_ICONERROR) == IDOK;
  }
  // Headless: nobody can answer, the setting does.
  TRegistrySettings reg;
  uint32_t setting = 0;
  if (reg.OpenKeyReadOnly(kPBusClass1ServerKey) == ERROR_SUCCESS) reg.ReadDwordValue(kBusResetWithoutQuestion, setting);
  const bool reset = setting != 0;
  std::string line;
  TDrvTrace::AppendFormat(line, "%s answered %s from the setting %s", kBusResetText, reset ? "OK" : "Cancel",
                          kBusResetWithoutQuestion);
  std::fprintf(stderr, "%s: %s\n", kBusResetCaption, line.c_str());
  WriteErrorLine(line.c_str());
  return reset;
}
