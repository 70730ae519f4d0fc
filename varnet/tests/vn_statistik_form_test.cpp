// TVNStatistikForm: its texts by number, the four counters of whichever server it is given, and
// the clear button, against a counting source and against the PCI server on a device that
// answers the statistics requests as the card's driver does.

#include "varnet/vn_statistik_form.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/kd_text_file.h"
#include "platform/byte_order.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "varnet/tests/dp_ram_test_window.h"

namespace {

using namespace varnet_test;

// Entries 0..71 reading "T0".."T71".
std::string NumberedTexts(const TempDir& dir) {
  std::string text = "dncvarnet: test texts\n";
  // Numbers are padded to three digits: 5 becomes "005" and 65 becomes "065".
  for (int i = 0; i <= 71; ++i) text += (i < 10 ? "00" : "0") + std::to_string(i) + " \"T" + std::to_string(i) + "\"\n";
  return dir.Write("dncvarnet.GER", text);
}

// The form takes its captions from entries 65 to 69 and 71. Without a text file every caption is
// TKDTextFile::Error.
TEST(VnStatistikForm, TakesItsTextsByNumber) {
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  TKDTextFile texts(NumberedTexts(dir).c_str());
  ASSERT_EQ(texts.GetLoadState(), TF_LOADED);
  TVNStatistikForm form(&texts, TVNStatistikForm::TSource{});
  EXPECT_STREQ(form.Caption(), "T65");
  EXPECT_STREQ(form.CommandsLabel(), "T66");
  EXPECT_STREQ(form.TelegramsLabel(), "T67");
  EXPECT_STREQ(form.RepeatsLabel(), "T68");
  EXPECT_STREQ(form.ErrorsLabel(), "T69");
  EXPECT_STREQ(form.ClearButton(), "T71");

  TVNStatistikForm noTexts(nullptr, TVNStatistikForm::TSource{});
  EXPECT_STREQ(noTexts.Caption(), TKDTextFile::Error);
}

TEST(VnStatistikForm, BothLanguageFilesHoldItsTexts) {
  for (const char* ext : {"GER", "ENG"}) {
    SCOPED_TRACE(ext);
    // The real language files are checked, so a missing entry in either file fails the test.
    TKDTextFile texts((std::string(DNC_VARNET_LANG_DIR) + "/dncvarnet." + ext).c_str());
    ASSERT_EQ(texts.GetLoadState(), TF_LOADED);
    for (uint16_t i : {65, 66, 67, 68, 69, 71}) EXPECT_STRNE(texts[i], "") << i;
  }
}

TEST(VnStatistikForm, ShowsTheFourCountersInDecimalAndClearsAtOnce) {
  // The fields are in the order Commands, TelegramsSent, Repeats, Errors. The value 4000000000 is
  // above the signed 32-bit range, so it checks that the counters are shown unsigned.
  TVarnetStatistics counters{12, 4000000000u, 0, 7};
  int reads = 0, clears = 0;
  TVNStatistikForm form(nullptr, TVNStatistikForm::TSource{[&] {
                                                             ++reads;
                                                             return counters;
                                                           },
                                                           [&] {
                                                             ++clears;
                                                             counters = TVarnetStatistics{};
                                                           }});
  // Constructing the form reads nothing; each Update reads once.
  EXPECT_EQ(reads, 0) << "the window reads when it is shown";
  form.Update();
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(form.AnzCmds(), "12");
  EXPECT_EQ(form.AnzTelegrams(), "4000000000");
  EXPECT_EQ(form.AnzRepeats(), "0");
  EXPECT_EQ(form.AnzErrors(), "7");

  counters.Repeats = 3;
  form.Update();
  EXPECT_EQ(form.AnzRepeats(), "3");

  form.Clear();
  EXPECT_EQ(clears, 1);
  // Clear calls the clear function and then reads again, which makes three reads: two from Update
  // and one from Clear.
  EXPECT_EQ(reads, 3) << "clearing shows the cleared counters at once";
  EXPECT_EQ(form.AnzCmds(), "0");
  EXPECT_EQ(form.AnzTelegrams(), "0");
  EXPECT_EQ(form.AnzRepeats(), "0");
  EXPECT_EQ(form.AnzErrors(), "0");
}

// The card's driver as far as the statistics go: exchanges that answer or fail, its counters.
class CountingDevice : public TDeviceRequests {
 public:
  bool Request(uint32_t code, const void*, uint32_t, void* out, uint32_t outCapacity, uint32_t& returned,
               DWORD& error) override {
    codes.push_back(code);
    auto* o = static_cast<uint8_t*>(out);
    switch (code) {
      case kPciExchangeRequest:
        if (failExchange) {
          error = ERROR_IO_DEVICE;
          return false;
        }
        returned = 6 + 4;  // LeseStatus: answer data and head
        return true;
      case kPciReadStatisticsRequest:
        // When there is too little room the request fails without setting error.
        if (outCapacity < 8) return false;
        dnc::PutU32(o, telegrams);
        dnc::PutU32(o + 4, repeats);
        returned = 8;
        return true;
      case kPciClearStatisticsRequest:
        // Clearing zeroes both counters, so the next read shows 0 and 0.
        telegrams = repeats = 0;
        returned = 0;
        return true;
      default: error = ERROR_INVALID_FUNCTION; return false;
    }
  }
  std::vector<uint32_t> codes;
  bool failExchange = false;
  uint32_t telegrams = 70000;
  uint32_t repeats = 12;
};

TEST(VnStatistikForm, ShowsAndClearsThePciServersCounters) {
  struct FakeClock {
    FakeClock() { SetClockHook(&kFakeClock); }
    ~FakeClock() { SetClockHook(nullptr); }
  } clock;
  ScopedTestNamespace ns;
  TempDir dir;
  CountingDevice* device = nullptr;
  // The factory stores a pointer to the device, which is only valid once Init has called it.
  TPciVarnetServer server(dir.Path("dncvarnet").c_str(), dir.Path("TracePciVarnet.txt").c_str(), 100,
                          [&device](std::string&) {
                            auto d = std::make_unique<CountingDevice>();
                            device = d.get();
                            return d;
                          });
  ASSERT_EQ(server.Init(), INIT_OK);
  // The middle command fails, so the totals are 3 commands and 1 error. Telegrams and repeats come
  // from the device, not from counting commands.
  for (bool fail : {false, true, false}) {
    device->failExchange = fail;
    TJ5_DRV_DNC_PARAMS p = Dnc(3, LeseStatus, S_Get_Betriebsart, 1);
    server.DNC_Command(p);
  }
  TVNStatistikForm form(nullptr, server);
  form.Update();
  EXPECT_EQ(form.AnzCmds(), "3");
  EXPECT_EQ(form.AnzTelegrams(), "70000");
  EXPECT_EQ(form.AnzRepeats(), "12");
  EXPECT_EQ(form.AnzErrors(), "1");

  device->codes.clear();
  form.Clear();
  // Clear sends the clear request first and then reads again.
  EXPECT_EQ(device->codes, (std::vector<uint32_t>{kPciClearStatisticsRequest, kPciReadStatisticsRequest}));
  EXPECT_EQ(form.AnzCmds(), "0");
  EXPECT_EQ(form.AnzTelegrams(), "0");
  EXPECT_EQ(form.AnzRepeats(), "0");
  EXPECT_EQ(form.AnzErrors(), "0");
}

}  // namespace
