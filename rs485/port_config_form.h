// The two port dialogs of dnc485 without a window toolkit.
//
// TW2kConfigForm: the list of the serial ports the manager found (text 81 first, for none); the
// port that holds the driver is selected, and any further port holding it gives it up, so that
// only one keeps it. OK moves the driver: released from the old port first, bound to the chosen
// one only when that worked. This is the dialog dnc485 shows.
//
// TConfigDlg: the simple choice of a port name ("----" for none) that SetController writes as
// UseController; kept for installations that name their port by hand.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TKDTextFile;
class TKdSerialDeviceManager;

constexpr uint16_t kTextConfigCaption = 75, kTextServerLabel = 76, kTextDriverLabel = 77, kTextPortLabel = 78,
                   kTextConfigTitle = 80, kTextNoPort = 81, kTextOkBtn = 82, kTextCancelBtn = 83;

class TW2kConfigForm {
 public:
  TW2kConfigForm(TKdSerialDeviceManager& manager, const TKDTextFile* texts);

  // Only with a complete enumeration that found at least one port.
  bool IsValid() const { return mValid; }
  std::string Caption() const;
  std::string TitleText() const;
  std::string OkText() const;
  std::string CancelText() const;
  // SerialComboBox: text 81, then the friendly name of every port.
  const std::vector<std::string>& Items() const { return mItems; }
  int ItemIndex() const { return mSelection; }
  void SetItemIndex(int item);
  // The hourglass while the driver moves.
  void SetBusyCursor(std::function<void(bool busy)> busy) { mBusy = std::move(busy); }

  void OKBtnClick();
  void Result(bool& rebootNeeded, bool& done) const {
    rebootNeeded = mRebootNeeded;
    done = mDone;
  }

 private:
  TKdSerialDeviceManager& mManager;
  const TKDTextFile* mpTexts;
  bool mValid = false;
  std::vector<std::string> mItems;
  int mCurrentPort = -1;  // the port that had the driver, -1 for none
  int mSelection = 0;     // item: 0 for none, port + 1
  bool mRebootNeeded = false;
  bool mDone = false;
  std::function<void(bool)> mBusy;
};

class TConfigDlg {
 public:
  // ports: the names offered after "----" (COM1 to COM4 unless given).
  TConfigDlg(const std::string& currentPort, std::string driverName, std::string serverName, const TKDTextFile* texts,
             std::vector<std::string> ports = {"COM1", "COM2", "COM3", "COM4"});

  std::string Caption() const;
  // Label1 to Label3: texts 76, 77, 78.
  std::string LabelText(int label) const;
  std::string OkText() const;
  std::string CancelText() const;
  const std::string& ServerName() const { return mServerName; }
  const std::string& DriverName() const { return mDriverName; }
  const std::vector<std::string>& Items() const { return mItems; }
  int ItemIndex() const { return mSelection; }
  void SetItemIndex(int item);
  std::string SelectedPort() const { return mItems[static_cast<size_t>(mSelection)]; }

 private:
  std::string mDriverName;
  std::string mServerName;
  const TKDTextFile* mpTexts;
  std::vector<std::string> mItems;
  int mSelection = 0;
};
