// TW2kConfigForm and TConfigDlg: which port holds the driver, and how the choice moves it.

#include "rs485/port_config_form.h"

#include "core/kd_text_file.h"
#include "rs485/driver_port.h"
#include "rs485/serial_device_manager.h"

namespace {

// Without a text file every text is empty; the Qt buttons then fall back to "OK" and "Cancel".
std::string TextOf(const TKDTextFile* texts, uint16_t index) { return texts ? (*texts)[index] : std::string(); }

}  // namespace

// On a manager error, or when no error can be read, the form stays invalid with an empty list.
// Port i is item i + 1 after the no-port text. The first port holding the driver becomes current,
// and later ones release it at once. With no holder the selection is 0.
TW2kConfigForm::TW2kConfigForm(TKdSerialDeviceManager& manager, const TKDTextFile* texts)
    : mManager(manager), mpTexts(texts) {
  int32_t error = 0;
  if (!manager.GetLastError(error) || error != 0) return;
  mItems.push_back(TextOf(texts, kTextNoPort));
  bool ignored = false;
  for (int i = 0; i < manager.Count(); ++i) {
    const TDeviceInfo* port = manager.Item(i);
    mItems.push_back(port->friendlyName);
    if (!port->driverInstalled) continue;
    if (mCurrentPort < 0) mCurrentPort = i;
    else manager.InstallDriver(i, false, ignored);  // one port keeps the driver
  }
  mSelection = mCurrentPort + 1;
  mValid = manager.Count() > 0;
}

std::string TW2kConfigForm::Caption() const { return TextOf(mpTexts, kTextConfigCaption); }

std::string TW2kConfigForm::TitleText() const { return TextOf(mpTexts, kTextConfigTitle); }

std::string TW2kConfigForm::OkText() const { return TextOf(mpTexts, kTextOkBtn); }

std::string TW2kConfigForm::CancelText() const { return TextOf(mpTexts, kTextCancelBtn); }

// An index outside the list is ignored.
void TW2kConfigForm::SetItemIndex(int item) {
  if (item >= 0 && item < static_cast<int>(mItems.size())) mSelection = item;
}

// Keeping the current port only closes the form. Otherwise the driver leaves the old port first;
// the new one is tried only if there was no old port or the removal worked. Item 0 binds nothing.
// Reboot needs of both steps are combined.
void TW2kConfigForm::OKBtnClick() {
  if (!mValid) return;
  if (mSelection == mCurrentPort + 1) {
    mDone = true;
    return;
  }
  if (mBusy) mBusy(true);
  bool reboot = false;
  mDone = mCurrentPort < 0 || mManager.InstallDriver(mCurrentPort, false, reboot);
  mRebootNeeded = reboot;
  if (mDone && mSelection > 0) {
    // Its own result is not used: a port that would not take the driver shows at the next start.
    mManager.InstallDriver(mSelection - 1, true, reboot);
    mRebootNeeded = mRebootNeeded || reboot;
  }
  if (mBusy) mBusy(false);
}

// Item 0 is kNoController. An unknown currentPort leaves the selection at 0, and a name listed
// twice selects its last place.
TConfigDlg::TConfigDlg(const std::string& currentPort, std::string driverName, std::string serverName,
                       const TKDTextFile* texts, std::vector<std::string> ports)
    : mDriverName(std::move(driverName)), mServerName(std::move(serverName)), mpTexts(texts) {
  mItems.push_back(kNoController);
  for (std::string& p : ports) mItems.push_back(std::move(p));
  for (size_t i = 0; i < mItems.size(); ++i) {
    if (mItems[i] == currentPort) mSelection = static_cast<int>(i);
  }
}

std::string TConfigDlg::Caption() const { return TextOf(mpTexts, kTextConfigCaption); }

// Labels 1 to 3 map to texts 76 to 78; any other number gives an empty string.
std::string TConfigDlg::LabelText(int label) const {
  static constexpr uint16_t kLabels[] = {kTextServerLabel, kTextDriverLabel, kTextPortLabel};
  return label >= 1 && label <= 3 ? TextOf(mpTexts, kLabels[label - 1]) : std::string();
}

std::string TConfigDlg::OkText() const { return TextOf(mpTexts, kTextOkBtn); }

std::string TConfigDlg::CancelText() const { return TextOf(mpTexts, kTextCancelBtn); }

void TConfigDlg::SetItemIndex(int item) {
  if (item >= 0 && item < static_cast<int>(mItems.size())) mSelection = item;
}
