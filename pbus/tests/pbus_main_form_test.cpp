// The main form of both Profibus programs without a window: which server class it makes from
// UseCifdev and whether the device library (the simulated one, loaded at run time like the
// vendor's) loads, and the configuration dialog's OK switching between the library and the DP-RAM:
// the settings written, the server re-created, and the new one serving.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/headless_view.h"
#include "pbus/pbus_class1_cifdev_server.h"
#include "pbus/pbus_class2_cifdev_server.h"
#include "pbus/pbus_main_form.h"
#include "pbus/tests/pbus_card_window.h"
#include "platform/registry_settings.h"
#include "platform/tests/test_support.h"
#include "sim/module_bus.h"

namespace {

namespace fs = std::filesystem;
using TPage = TConfigCombiDialog::TPage;

struct Program {
  const char* name;
  TPBusProgramKind kind;
};
const Program kPrograms[] = {{"dncpbus2", {"KD_PBUS_CLASS2_SERVER", "TracePBus2.TXT", TPBusClass::Class2}},
                             {"dncpbus1", {"KD_PBUS_CLASS1_SERVER", "TracePBus1.TXT", TPBusClass::Class1}}};

bool IsCifdevClass(const TPBusServer* s, TPBusClass kind) {
  return kind == TPBusClass::Class2 ? dynamic_cast<const TPBusClass2CifdevServer*>(s) != nullptr
                                    : dynamic_cast<const TPBusClass1CifdevServer*>(s) != nullptr;
}
bool IsDpRamClass(const TPBusServer* s, TPBusClass kind) {
  return kind == TPBusClass::Class2 ? dynamic_cast<const TPBusClass2Server*>(s) != nullptr
                                    : dynamic_cast<const TPBusClass1Server*>(s) != nullptr;
}

// A program's form in a directory of its own, on a registry of its own, the DP-RAM card in memory
// with the modules of axes 1 to 3 of CNC 1 behind it.
class FormRig {
 public:
  explicit FormRig(const Program& p) : mProgram(p) {
    for (const char* v : {"CIFSIM_BOARDS", "CIFSIM_AXES", "CIFSIM_CNC", "CIFSIM_CYCLIC", "CIFSIM_FAULTS",
                          "CIFSIM_FORCE", "CIFSIM_CLOCK"}) {
      unsetenv(v);
    }
    fs::create_directories(root / "BIN");
    fs::create_directories(root / "KD_TXT");
    fs::copy_file(fs::path(DNC_PBUS_LANG_DIR) / (std::string(p.name) + ".GER"),
                  root / "KD_TXT" / (std::string(p.name) + ".GER"));
    for (uint8_t axis = 1; axis <= 3; ++axis) bus.Add(1, axis).SetMode(BA_REMOTE);
  }
  ~FormRig() {
    if (form) form->Shutdown();
    form.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void ServerValue(const char* name, const std::string& value) {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(std::string(kServerKeyBase) + mProgram.kind.serverName, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteString(name, value), ERROR_SUCCESS);
  }
  void ServerBool(const char* name, bool value) {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey(std::string(kServerKeyBase) + mProgram.kind.serverName, true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteBool(name, value), ERROR_SUCCESS);
  }

  void Start() {
    form = std::make_unique<TPBusMainForm>(view, TCommandLine(""), (root / "BIN" / mProgram.name).string(),
                                           mProgram.kind);
    form->SetLinkFactory([this] { return Link(); });
    ASSERT_TRUE(form->Start());
  }

  // A mode read of axis 1 through the form's server, under its lock as the thread does it.
  uint8_t ModeRead() {
    TJ5_DRV_DNC_PARAMS p = DncParams(1, 1, LeseStatus);
    p.SubType = S_Get_Betriebsart;
    p.Count = 1;
    TServerLock lock(*form->Server());
    const uint8_t status = form->Server()->DNC_Command(p);
    // The rig's modules are in remote mode; those of the simulated library keep their own.
    if (status == ST_OK && !form->UsesCifdev()) {
      EXPECT_EQ(p.Data[0], BA_REMOTE);
    }
    return status;
  }

  TPBusClass Kind() const { return mProgram.kind.serverClass; }

  ScopedTestNamespace ns;
  fs::path root = fs::temp_directory_path() / (ns.Prefix() + "-pbus-form");
  THeadlessView view{"dncpbus"};
  TSimModuleBus bus;
  TSimPBusClass2Stations class2{bus, 1};
  TSimPBusClass1Stations class1{bus, 1};
  int windowsOpened = 0;
  std::unique_ptr<TPBusMainForm> form;

 private:
  TVarnetLink Link() {
    TVarnetLink link;
    link.StartDriver = [] {};
    link.InstallDriver = [] { return true; };
    link.OpenWindow = [this](std::string&) -> std::unique_ptr<TDpRamWindow> {
      ++windowsOpened;
      auto w = std::make_unique<CardWindow>([this](const TPBusMessage& m) {
        return Kind() == TPBusClass::Class2 ? class2.Answer(m) : class1.Answer(m);
      });
      w->card.SetCyclicRunning(true);
      return w;
    };
    return link;
  }

  Program mProgram;
};

// On a fresh registry UseCifdev is true: the library's class whenever the library loads.
TEST(PBusMainForm, TheServerClassFollowsUseCifdevAndTheLibrary) {
  const struct {
    const char* what;
    const char* library;    // CifdevLibrary; nullptr: not set
    std::optional<bool> useCifdev;  // nullopt: not set
    bool cifdev;
  } cases[] = {
      {"fresh registry, the library loads", CIFDEVSIM_LIBRARY, std::nullopt, true},
      {"fresh registry, no such library", "/nonexistent/libcifdev.so", std::nullopt, false},
      {"UseCifdev false, the library loads", CIFDEVSIM_LIBRARY, false, false},
      {"UseCifdev true, no such library", "/nonexistent/libcifdev.so", true, false},
  };
  for (const Program& p : kPrograms) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(p.name) + ": " + c.what);
      FormRig rig(p);
      if (c.library) rig.ServerValue(kCifdevLibraryValue, c.library);
      if (c.useCifdev) rig.ServerBool(kUseCifdevValue, *c.useCifdev);
      ASSERT_NO_FATAL_FAILURE(rig.Start());
      EXPECT_EQ(rig.form->LibraryLoaded(), c.library == std::string(CIFDEVSIM_LIBRARY));
      EXPECT_EQ(rig.form->UsesCifdev(), c.cifdev);
      EXPECT_TRUE(c.cifdev ? IsCifdevClass(rig.form->PBusServer(), p.kind.serverClass)
                           : IsDpRamClass(rig.form->PBusServer(), p.kind.serverClass));
      if (c.cifdev) {
        EXPECT_EQ(rig.form->InitResult(), 0);
        EXPECT_EQ(rig.ModeRead(), ST_OK) << "the simulated library's board serves";
      }
    }
  }
}

// OK on the DP-RAM page: UseCifdev false and the card's place written, the DP-RAM class made and
// serving; OK on the library page again: the library's class on the chosen board.
TEST(PBusMainForm, TheDialogSwitchesBetweenTheLibraryAndTheDpRam) {
  for (const Program& p : kPrograms) {
    SCOPED_TRACE(p.name);
    FormRig rig(p);
    rig.ServerValue(kCifdevLibraryValue, CIFDEVSIM_LIBRARY);
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    ASSERT_TRUE(rig.form->UsesCifdev());
    ASSERT_EQ(rig.ModeRead(), ST_OK);

    int questions = 0;
    std::optional<TCifBoardInfo> shownBoards;
    TPBusDialogs dialogs;
    dialogs.confirm = [&](const std::string& text, const std::string& caption) {
      ++questions;
      EXPECT_EQ(caption, "Karte konfigurieren");  // text 55
      EXPECT_FALSE(text.empty());
      return true;
    };
    dialogs.runConfig = [&](TConfigCombiDialog& d) -> std::optional<TConfigCombiResult> {
      EXPECT_TRUE(d.CifPageVisible());
      EXPECT_EQ(d.ActivePage(), TPage::CifDev);
      EXPECT_TRUE(d.BoardRow(0).enabled) << "the simulated library has board 0";
      EXPECT_FALSE(d.BoardRow(1).enabled);
      // The card at 0xD2000 in a window of 16 KB from 0xD0000: 0x2000 into the window.
      d.PBusStartBoxChange(2);
      EXPECT_TRUE(d.DpStartEditExit("0xD0000"));
      EXPECT_TRUE(d.DpLenEditExit("0x4000"));
      d.SetActivePage(TPage::DpRam);
      return d.OkBtnClick();
    };
    rig.form->SetDialogs(dialogs);
    rig.form->ConfigureDriver();
    EXPECT_EQ(questions, 1) << "the running server is stopped only after asking";
    EXPECT_FALSE(rig.form->UsesCifdev());
    EXPECT_TRUE(IsDpRamClass(rig.form->PBusServer(), rig.Kind()));
    ASSERT_TRUE(rig.form->ThreadRunning());
    EXPECT_EQ(rig.form->InitResult(), 0);
    EXPECT_EQ(rig.windowsOpened, 1);
    EXPECT_EQ(rig.ModeRead(), ST_OK) << "the DP-RAM server serves";
    {
      TPBusCifdevSettings stored;
      ReadPBusCifdevSettings(p.kind.serverName, stored);
      EXPECT_FALSE(stored.useCifdev);
      EXPECT_EQ(stored.library, CIFDEVSIM_LIBRARY);
      TPBusCardConfig card;
      ReadPBusCardConfig(card, false);
      EXPECT_EQ(card.MemAddress, 0xD0000);
      EXPECT_EQ(card.MemRange, 0x4000);
      EXPECT_EQ(card.ProfiBusStart, 0xD2000);
      EXPECT_TRUE(card.IsIsaCard);
    }

    // And back to the library, with the DP-RAM page left as it was.
    dialogs.runConfig = [&](TConfigCombiDialog& d) -> std::optional<TConfigCombiResult> {
      EXPECT_EQ(d.ActivePage(), TPage::DpRam);
      d.SetActivePage(TPage::CifDev);
      d.BoardButtonClick(0);
      return d.OkBtnClick();
    };
    rig.form->SetDialogs(dialogs);
    rig.form->ConfigureDriver();
    EXPECT_TRUE(rig.form->UsesCifdev());
    EXPECT_TRUE(IsCifdevClass(rig.form->PBusServer(), rig.Kind()));
    EXPECT_EQ(rig.ModeRead(), ST_OK);

    // Cancel: the server as configured serves again.
    dialogs.runConfig = [](TConfigCombiDialog&) -> std::optional<TConfigCombiResult> { return std::nullopt; };
    rig.form->SetDialogs(dialogs);
    rig.form->ConfigureDriver();
    EXPECT_TRUE(IsCifdevClass(rig.form->PBusServer(), rig.Kind()));
    ASSERT_TRUE(rig.form->ThreadRunning());
    EXPECT_EQ(rig.ModeRead(), ST_OK);

    // Cancelling the question leaves the server alone.
    TDncServer* before = rig.form->Server();
    dialogs.confirm = [](const std::string&, const std::string&) { return false; };
    dialogs.runConfig = [](TConfigCombiDialog&) -> std::optional<TConfigCombiResult> {
      ADD_FAILURE() << "no dialog after Cancel";
      return std::nullopt;
    };
    rig.form->SetDialogs(dialogs);
    rig.form->ConfigureDriver();
    EXPECT_EQ(rig.form->Server(), before);
  }
}

// Without a library the dialog has no library page, and OK stores UseCifdev false.
TEST(PBusMainForm, WithoutTheLibraryOkStoresTheDpRam) {
  FormRig rig(kPrograms[0]);
  rig.ServerValue(kCifdevLibraryValue, "/nonexistent/libcifdev.so");
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  TPBusDialogs dialogs;
  dialogs.confirm = [](const std::string&, const std::string&) { return true; };
  dialogs.runConfig = [](TConfigCombiDialog& d) -> std::optional<TConfigCombiResult> {
    EXPECT_FALSE(d.CifPageVisible());
    d.SetActivePage(TPage::CifDev);
    return d.OkBtnClick();
  };
  rig.form->SetDialogs(dialogs);
  rig.form->ConfigureDriver();
  TPBusCifdevSettings stored;
  ReadPBusCifdevSettings(kPrograms[0].kind.serverName, stored);
  EXPECT_FALSE(stored.useCifdev);
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly(std::string(kServerKeyBase) + kPrograms[0].kind.serverName), ERROR_SUCCESS);
  EXPECT_TRUE(reg.ValueExists(kUseCifdevValue));
}

// The trace kind items: errors only only with the Profibus trace, bit 1 following its check.
TEST(PBusMainForm, TheErrorsOnlyItemBelongsToTheProfibusTrace) {
  FormRig rig(kPrograms[1]);
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  TPBusMainForm& f = *rig.form;
  EXPECT_EQ(f.TraceKindState().pbusChecked, true) << "TraceFlags 0: the Profibus trace";
  EXPECT_TRUE(f.TraceKindState().errorsOnlyEnabled);
  f.TraceOnlyErrorsBtnClick();
  EXPECT_EQ(f.TraceFlags(), kPBusTraceErrorsOnlyFlag);
  f.ChooseDncTrace();
  EXPECT_FALSE(f.TraceKindState().errorsOnlyEnabled);
  f.TraceOnlyErrorsBtnClick();  // disabled: nothing changes
  EXPECT_EQ(f.TraceFlags(), 1u | kPBusTraceErrorsOnlyFlag);
  f.ChooseDriverTrace();
  f.TraceOnlyErrorsBtnClick();
  EXPECT_EQ(f.TraceFlags(), 0u);
}

}  // namespace
