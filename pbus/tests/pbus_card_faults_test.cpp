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
#include "pbus/tests/pbus_fault_drive.h"
#include "platform/registry_settings.h"
#include "platform/tests/temp_dir.h"
#include "platform/tests/test_support.h"
#include "sim/module_bus.h"
#include "varnet/card_config.h"

namespace {

using namespace pbus_test;

// kCnc and kCommands are the fault drive's own CNC number and command count. The count checks
// below therefore match what DriveWithFaults sends, and the cifdev fault tests use the same count.
constexpr uint8_t kCnc = kFaultCnc;
constexpr int kCommands = kFaultCommands;

TSimPBusFaultRates Rates() { return FaultRates(); }

// SetUp installs this as the message box answerer, so every box a server raises during a fault is
// answered IDOK, whatever its text and caption.
int AnswerOk(const char*, const char*, unsigned) { return IDOK; }

// The fixture is parameterised by the fault seed. Each test builds its own stations, faults and
// server over one module bus that holds axes 1 and 2 of kCnc.
class CardFaults : public ::testing::TestWithParam<uint32_t> {
 protected:
  ScopedTestNamespace ns;
  TempDir dir;
  // Bus time is read from gCardNow, the counter the card clock advances, so module timing follows
  // the test clock and not wall time.
  TSimModuleBus bus{[] { return static_cast<uint32_t>(gCardNow); }};
  // OpenWindow sets this to the card window it hands to the server. The fixture only borrows it;
  // the server owns the window through the returned unique_ptr.
  CardWindow* window = nullptr;

  // The clock hook goes in first so every time reading in the test uses the card clock. The
  // ProfiBusStart value is written here, before any test body constructs a server.
  void SetUp() override {
    SetClockHook(&kCardClock);
    SetMessageBoxAnswerer(AnswerOk);
    bus.Add(kCnc, 1);
    bus.Add(kCnc, 2);
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(kMemDriverServiceKey, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteDword("ProfiBusStart", 0xD4000), ERROR_SUCCESS);
  }
  // Both hooks are removed so later tests in the process do not see this test's clock or answerer.
  void TearDown() override {
    SetMessageBoxAnswerer(nullptr);
    SetClockHook(nullptr);
  }

  // The link is built with the faults object captured by reference, so that object must outlive
  // the server. In each test, faults and stations are declared before the server and are therefore
  // destroyed after it. Each opened window starts with cyclic exchange running and the faults
  // attached.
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

  // Ok results are checked against the module itself: the checker reads the bus input data of the
  // addressed axis from the simulated module bus.
  Outcome Drive(TFieldBusServer& server, uint32_t seed) {
    return DriveWithFaults(server, seed, [this](uint8_t axis) { return bus.Find(kCnc, axis)->BusInData(); });
  }
};

TEST_P(CardFaults, Class1CommandsEndOkOrWithTheirStatus) {
  TSimPBusClass1Stations stations(bus, kCnc);
  // The faults and the drive get the same seed, so one parameter reproduces both the fault
  // sequence and the command sequence.
  TSimPBusFaults faults(GetParam(), Rates());
  TPBusClass1Server server(dir.Path("dncpbus1").c_str(), nullptr,
                           Link([&](const TPBusMessage& r) { return stations.Answer(r); }, faults));
  ASSERT_EQ(server.Init(), 0);
  const Outcome out = Drive(server, GetParam());
  // Class 1 may also end with ST_DEVICE_NOK, which the class 2 test does not allow.
  for (uint8_t s : out.statuses) {
    EXPECT_TRUE(s == ST_OK || s == ST_TIME_OUT || s == ST_ILL_LEN || s == ST_DEVICE_NOK || s == ST_FIELDBUS_ERROR)
        << int(s);
  }
  // More than half of the commands that were not refused must end Ok. For example, 40 commands
  // with 6 refused give (40 - 6) / 2 = 17, so at least 18 must be Ok.
  EXPECT_GT(out.ok, static_cast<int>(kCommands - out.refused) / 2) << out.refused << " refused";
  EXPECT_GT(out.refused, 0u);
  // Refused commands count neither as errors nor as commands. ErrorCount must equal the failures,
  // and CommandCount must equal the commands minus the refusals.
  EXPECT_EQ(server.ErrorCount(), out.failed) << "the refusals count no error";
  EXPECT_EQ(server.CommandCount(), kCommands - out.refused);
  const TSimPBusFaults::TCounts& n = faults.Injected();
  // The product is nonzero only if every count is nonzero, so this single check requires each kind
  // of fault to have been injected at least once.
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
  // Class 2 has no cyclic exchange, so cyclicStops is left out of the product.
  EXPECT_GT(n.confirmErrors * n.strays * n.wrongLengths * n.slow * n.missing * n.aborts * n.closes, 0u)
      << "every kind of fault was met";
}

INSTANTIATE_TEST_SUITE_P(Seeds, CardFaults, ::testing::Values(1u, 2u, 3u, 20240611u));

// The same seed and rates inject the same faults.
TEST(CardFaultDraws, ASeedRepeatsItsFaults) {
  // Each draw packs the Happens result above the low byte and the ConfirmError code in it. Equal
  // vectors for seed 99 twice and a different vector for seed 100 show that the draws follow the
  // seed alone.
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
  // The low bytes of 200 draws from seed 99 must give exactly these four codes: no other code, and
  // none of the four missing.
  const std::set<int> errors = [&] {
    std::set<int> s;
    for (int d : da) s.insert(d & 0xFF);
    return s;
  }();
  EXPECT_EQ(errors, (std::set<int>{0x12, kPBusConAd, kPBusNoDataExchange, kPBusConNeg}));
}

}  // namespace
