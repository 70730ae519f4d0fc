// The base server against the simulated card: a request taken from the device mailbox, its
// confirmation delivered into the host mailbox, messages delivered one at a time, and an
// indication nobody asked for disposed of before the next request.
#include <gtest/gtest.h>

#include <vector>

#include "pbus/pbus_base_server.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "pbus/tests/pbus_card_window.h"
#include "varnet/card_config.h"

namespace {

using Bytes = std::vector<uint8_t>;

class CardFlow : public ::testing::Test {
 protected:
  ScopedTestNamespace ns;
  CardWindow* window = nullptr;
  std::unique_ptr<TPBusBaseServer> server;

  void SetUp() override {
    SetClockHook(&kCardClock);
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(kMemDriverServiceKey, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteDword("ProfiBusStart", 0xD4000), ERROR_SUCCESS);
    TVarnetLink link;
    link.OpenWindow = [this](std::string&) {
      auto w = std::make_unique<CardWindow>();
      window = w.get();
      return std::unique_ptr<TDpRamWindow>(std::move(w));
    };
    server = std::make_unique<TPBusBaseServer>("KD_PBUS_TEST_SERVER", "/tmp/dncpbus2", nullptr, link);
    ASSERT_EQ(server->Init(), 0);
    server->SetCommandDeadline(3000);
  }
  void TearDown() override {
    server.reset();
    SetClockHook(nullptr);
  }
};

Bytes Of(const TPBusMessage& m) { return Bytes(m.Bytes, m.Bytes + m.Size()); }

TEST_F(CardFlow, ARequestIsTakenAndItsConfirmationDelivered) {
  TJ5_DRV_DNC_PARAMS p{};
  p.Axis = 5;  // LeseInfo: the DNC block is its head alone
  TPBusMessage request;
  ASSERT_TRUE(BuildPBusWriteRequest(request, kMsac2mReadWrite, 0, p, 7));
  ASSERT_EQ(server->PutMsgAndWaitForAck(request), 0);
  ASSERT_EQ(window->card.Requests().size(), 1u);
  EXPECT_EQ(Of(window->card.Requests()[0]),
            (Bytes{0x03, 0x10, 0x0C, 0x00, 0x00, 0x00, 0x21, 0x00, 0x08, 0x00, 0x5F, 0x00, 0x00, 0x04, 0x0A, 0x02,
                   0x07, 0x01, 0x00, 0x07}));
  TPBusMessage confirmation;
  ASSERT_EQ(server->ReceiveMsg(confirmation), 0);
  // From the Profibus task to the host application, answering 0x21, no error, no data.
  EXPECT_EQ(Of(confirmation), (Bytes{0x10, 0x03, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00}));
  EXPECT_FALSE(server->HostMessageWaiting());
}

TEST_F(CardFlow, MessagesComeOneAtATimeAndAnUnrequestedOneIsDisposedOf) {
  // The card confirms the abort and then closes the connection on its own.
  TPBusMessage close;
  close.Bytes[kPBusReceiver] = kPBusHostApplication;
  close.Bytes[kPBusSender] = kPBusProfibusTask;
  close.Bytes[kPBusCommand] = kMsac2mClose;
  TPBusMessage abort;
  SetPBusRequestHeader(abort, kMsac2mAbort, 2, 0);
  ASSERT_EQ(server->PutMsgAndWaitForAck(abort), 0);
  window->card.Indicate(close);
  TPBusMessage first, second;
  ASSERT_EQ(server->ReceiveMsg(first), 0);
  EXPECT_EQ(first.Answer(), kMsac2mAbort);
  EXPECT_EQ(window->card.Waiting(), 1u) << "the close waits until the card sees the host mailbox free";
  ASSERT_EQ(server->ReceiveMsg(second), 0);
  EXPECT_EQ(second.Command(), kMsac2mClose);

  // Another indication sits in the host mailbox when the next request goes out.
  window->card.Indicate(close);
  EXPECT_TRUE(server->HostMessageWaiting());
  ASSERT_EQ(server->PutMsgAndWaitForAck(abort), 0);
  EXPECT_EQ(window->card.Requests().size(), 2u);
  TPBusMessage third;
  ASSERT_EQ(server->ReceiveMsg(third), 0);
  EXPECT_EQ(third.Answer(), kMsac2mAbort) << "the indication was discarded, the confirmation follows";
}

TEST_F(CardFlow, ACardThatTakesNothingTimesTheRequestOut) {
  window->card.SetTakingRequests(false);
  window->card.SetCyclicRunning(true);
  uint8_t flags = 0;
  ASSERT_TRUE(server->ReadDpRam(&flags, kDeviceFlags, 1));
  EXPECT_EQ(flags, 0x20);
  TPBusMessage abort;
  SetPBusRequestHeader(abort, kMsac2mAbort, 2, 0);
  EXPECT_EQ(server->PutMsgAndWaitForAck(abort), 4);
  EXPECT_TRUE(window->card.Requests().empty());
}

}  // namespace
