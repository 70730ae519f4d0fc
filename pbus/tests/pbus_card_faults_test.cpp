// Both servers against a simulated card that injects faults drawn from a seed: confirmation
// errors, indications, stray messages, wrong lengths, slow and missing confirmations and, for
// class 1, a stopping cyclic exchange. Every command must end, with a status its server can
// give for such faults; a command reported Ok must have done what it says, checked against the
// module itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <set>
#include <vector>

#include "pbus/pbus_class1_server.h"
#include "pbus/pbus_class2_server.h"
#include "pbus/tests/pbus_card_window.h"
#include "platform/registry_settings.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "sim/module_bus.h"
#include "varnet/card_config.h"

namespace {

constexpr uint8_t kCnc = 1;
constexpr int kCommands = 240;

TSimPBusFaultRates Rates() {
  TSimPBusFaultRates r;
  r.confirmError = 0.08;
  r.closeIndication = 0.05;
  r.abortIndication = 0.05;
  r.strayMessage = 0.08;
  r.wrongLength = 0.08;
  r.slowConfirmation = 0.1;
  r.missingConfirmation = 0.03;
  r.cyclicStop = 0.02;
  r.slowPolls = 40;
  r.cyclicDownPolls = 30;  // a refused command polls the card once
  return r;
}

int AnswerOk(const char*, const char*, unsigned) { return IDOK; }

struct Outcome {
  std::set<uint8_t> statuses;
  int ok = 0;
  uint32_t failed = 0;     // commands that counted an error
  uint32_t refused = 0;    // class 1: answered 8 before any telegram
};

class CardFaults : public ::testing::TestWithParam<uint32_t> {
 protected:
  ScopedTestNamespace ns;
  TempDir dir;
  TSimModuleBus bus{[] { return static_cast<uint32_t>(gCardNow); }};
  CardWindow* window = nullptr;

  void SetUp() override {
    SetClockHook(&kCardClock);
    SetMessageBoxAnswerer(AnswerOk);
    bus.Add(kCnc, 1);
    bus.Add(kCnc, 2);
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(kMemDriverServiceKey, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteDword("ProfiBusStart", 0xD4000), ERROR_SUCCESS);
  }
  void TearDown() override {
    SetMessageBoxAnswerer(nullptr);
    SetClockHook(nullptr);
  }

  TVarnetLink Link(TSimPBusCard::Answerer answerer, TSimPBusFaults& faults) {
    TVarnetLink link;
    link.OpenWindow = [this, answerer, &faults](std::string&) {
      auto w = std::make_unique<CardWindow>(answerer);
      window = w.get();
      window->card.SetCyclicRunning(true);
      window->card.SetFaults(&faults);
      return std::unique_ptr<TDpRamWindow>(std::move(w));
    };
    return link;
  }

  // Loads and reads back the bus input data of two modules in turn; every answer reported Ok is
  // compared with the module.
  Outcome Drive(TFieldBusServer& server, uint32_t seed) {
    Outcome out;
    std::mt19937 data(seed ^ 0x5A5A5A5Au);
    for (int i = 0; i < kCommands; ++i) {
      const uint8_t axis = static_cast<uint8_t>(1 + (i / 2) % 2);
      const bool load = i % 2 == 0;
      TJ5_DRV_DNC_PARAMS p{};
      p.Cnc = kCnc;
      p.Axis = axis;
      p.Type = load ? LadeBusInData : LeseBusInData;
      std::array<uint8_t, 16> sent{};
      for (uint8_t& b : sent) b = static_cast<uint8_t>(data());
      if (load) {
        p.SubType = sent[0];
        p.Count = sent[1];
        std::copy(sent.begin() + 2, sent.end(), p.Data);
      }
      const uint8_t status = server.DNC_Command(p);
      out.statuses.insert(status);
      if (status == ST_DEVICE_NOK) ++out.refused;
      else if (status != ST_OK) ++out.failed;
      if (status != ST_OK) continue;
      ++out.ok;
      const std::array<uint8_t, 16>& module = bus.Find(kCnc, axis)->BusInData();
      std::array<uint8_t, 16> got{};
      got[0] = p.SubType;
      got[1] = p.Count;
      std::copy_n(p.Data, 14, got.begin() + 2);
      if (load) {
        EXPECT_EQ(module, sent) << "command " << i << ": an Ok load reached the module";
      } else {
        EXPECT_EQ(got, module) << "command " << i << ": an Ok read answers the module's data";
      }
    }
    return out;
  }
};

TEST_P(CardFaults, Class1CommandsEndOkOrWithTheirStatus) {
  TSimPBusClass1Stations stations(bus, kCnc);
  TSimPBusFaults faults(GetParam(), Rates());
  TPBusClass1Server server(dir.Path("dncpbus1").c_str(), nullptr,
                           Link([&](const TPBusMessage& r) { return stations.Answer(r); }, faults));
  ASSERT_EQ(server.Init(), 0);
  const Outcome out = Drive(server, GetParam());
  for (uint8_t s : out.statuses) {
    EXPECT_TRUE(s == ST_OK || s == ST_TIME_OUT || s == ST_ILL_LEN || s == ST_DEVICE_NOK || s == ST_FIELDBUS_ERROR)
        << int(s);
  }
  EXPECT_GT(out.ok, static_cast<int>(kCommands - out.refused) / 2) << out.refused << " refused";
  EXPECT_GT(out.refused, 0u);
  EXPECT_EQ(server.ErrorCount(), out.failed) << "the refusals count no error";
  EXPECT_EQ(server.CommandCount(), kCommands - out.refused);
  const TSimPBusFaults::TCounts& n = faults.Injected();
  EXPECT_GT(n.confirmErrors * n.strays * n.wrongLengths * n.slow * n.missing * n.aborts * n.closes * n.cyclicStops,
            0u)
      << "every kind of fault was met";
}

TEST_P(CardFaults, Class2CommandsEndOkOrWithTheirStatus) {
  TSimPBusClass2Stations stations(bus, kCnc);
  TSimPBusFaults faults(GetParam(), Rates());
  TPBusClass2Server server(dir.Path("dncpbus2").c_str(), nullptr,
                           Link([&](const TPBusMessage& r) { return stations.Answer(r); }, faults));
  ASSERT_EQ(server.Init(), 0);
  const Outcome out = Drive(server, GetParam());
  for (uint8_t s : out.statuses) {
    EXPECT_TRUE(s == ST_OK || s == ST_TIME_OUT || s == ST_ILL_LEN || s == ST_FIELDBUS_ERROR) << int(s);
  }
  EXPECT_GT(out.ok, kCommands / 2);
  EXPECT_EQ(server.ErrorCount(), out.failed);
  const TSimPBusFaults::TCounts& n = faults.Injected();
  EXPECT_GT(n.confirmErrors * n.strays * n.wrongLengths * n.slow * n.missing * n.aborts * n.closes, 0u)
      << "every kind of fault was met";
}

INSTANTIATE_TEST_SUITE_P(Seeds, CardFaults, ::testing::Values(1u, 2u, 3u, 20240611u));

// The same seed and rates inject the same faults.
TEST(CardFaultDraws, ASeedRepeatsItsFaults) {
  TSimPBusFaultRates r = Rates();
  TSimPBusFaults a(99, r), b(99, r), c(100, r);
  std::vector<int> da, db, dc;
  for (int i = 0; i < 200; ++i) {
    da.push_back(a.Happens(0.3) * 256 + a.ConfirmError());
    db.push_back(b.Happens(0.3) * 256 + b.ConfirmError());
    dc.push_back(c.Happens(0.3) * 256 + c.ConfirmError());
  }
  EXPECT_EQ(da, db);
  EXPECT_NE(da, dc);
  const std::set<int> errors = [&] {
    std::set<int> s;
    for (int d : da) s.insert(d & 0xFF);
    return s;
  }();
  EXPECT_EQ(errors, (std::set<int>{0x12, kPBusConAd, kPBusNoDataExchange, kPBusConNeg}));
}

}  // namespace
