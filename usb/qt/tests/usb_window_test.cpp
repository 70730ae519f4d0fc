// dncusb's window without a display (offscreen platform): the menus of its own (the trace menu as
// the third main menu entry with the DNC trace's item and the log file's seven categories), no
// driver button, and the converter's state line, over the simulated bus without a converter.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QToolBar>
#include <cstdlib>
#include <filesystem>

#include "core/qt/main_form_window.h"
#include "core/qt/tests/window_test_support.h"
#include "platform/registry_settings.h"
#include "platform/tests/process_harness.h"
#include "platform/tests/test_support.h"
#include "usb/qt/usb_menus.h"
#include "usb/usb_main_form.h"

namespace {

namespace fs = std::filesystem;

TEST(UsbWindow, TraceAndLogMenusAndTheStateLine) {
  setenv("DNC_USBSIM_START", "none", 1);  // no converter on the simulated bus: the state line says so
  ScopedTestNamespace ns;
  const fs::path root = MakeProgramTree(ns.Prefix(), "dncusb", DNC_USB_LANG_DIR "/dncusb.GER");
  {
    TRegistrySettings reg;
    ASSERT_EQ(reg.OpenKey("SOFTWARE\\KELDOR\\DNC-Server\\KD_USB_DNC_SERVER", true), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteDword("LogfileMode", 0x0F), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteDword("UdpServicePort", SomeFreeUdpPort()), ERROR_SUCCESS);
    ASSERT_EQ(reg.WriteString("UdpServiceBind", "127.0.0.1"), ERROR_SUCCESS);
  }
  {
    TMainFormWindow window;
    TUsbMainForm form(window, TCommandLine(""), (root / "BIN" / "dncusb").string());
    window.Bind(&form);
    ASSERT_TRUE(form.Start());
    InstallUsbMenus(window, form);
    ASSERT_NE(form.UdpService(), nullptr);
    EXPECT_TRUE(form.UdpService()->Running());

    const QList<QAction*> entries = window.menuBar()->actions();
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[2]->text(), "&Trace");  // text 17
    EXPECT_EQ(entries[3]->text(), "&Hilfe");  // text 18
    EXPECT_TRUE(entries[2]->menu()->isEnabled()) << "Init succeeded";
    for (QAction* a : Find<QToolBar>(window, "ToolPanel")->actions()) {
      QWidget* w = Find<QToolBar>(window, "ToolPanel")->widgetForAction(a);
      if (w && w->objectName() == "DriverConfigBtn") {
        EXPECT_FALSE(a->isVisible());
      }
    }
    // No converter on the bus: text 50.
    EXPECT_EQ(Find<QLabel>(window, "ServerStatusItem")->text(), "Kein USB-Konverter");

    QAction* startStop = Find<QAction>(window, "StartStopTraceBtn");
    EXPECT_EQ(startStop->text(), "DNC-Trace &starten");  // text 24
    startStop->trigger();
    EXPECT_EQ(form.ActiveTraceKind(), "dnc");
    EXPECT_EQ(startStop->text(), "DNC-Trace s&toppen");  // text 25
    startStop->trigger();
    EXPECT_EQ(form.ActiveTraceKind(), "");

    // The log menu: texts 28..34, the marks of mode 0x0F, each item its bit at once.
    QMenu* log = Find<QMenu>(window, "LogfileItem");
    EXPECT_EQ(log->title(), "&Logdatei");  // text 26
    const struct {
      const char* name;
      const char* text;
      uint32_t bit;
      bool checked;
    } items[] = {
        {"LogThreadId", "&Thread-Id", 0x1, true},          {"LogTimeStamp", "&Zeitstempel", 0x2, true},
        {"LogInitExit", "&Init/Exit", 0x4, true},          {"LogClientServerData", "&Client<->Server-Daten", 0x10, false},
        {"LogServerDeviceData", "Server<->&Geraet-Daten", 0x20, false}, {"LogDetails", "D&etails", 0x8, true},
        {"LogTerror", "T&error", 0x80000000, false},
    };
    ASSERT_EQ(log->actions().size(), 7);
    uint32_t mode = 0x0F;
    for (size_t i = 0; i < std::size(items); ++i) {
      QAction* a = log->actions()[static_cast<int>(i)];
      EXPECT_EQ(a->objectName(), items[i].name);
      EXPECT_EQ(a->text(), items[i].text);
      EXPECT_EQ(a->isChecked(), items[i].checked) << items[i].name;
      a->trigger();
      mode ^= items[i].bit;
      EXPECT_EQ(form.Log()->mode(), mode) << items[i].name;
      EXPECT_EQ(a->isChecked(), !items[i].checked) << items[i].name;
    }
    form.Shutdown();
    window.Bind(nullptr);
  }
  // The mode the menu left is what the next start finds.
  TRegistrySettings reg;
  ASSERT_EQ(reg.OpenKeyReadOnly("SOFTWARE\\KELDOR\\DNC-Server\\KD_USB_DNC_SERVER"), ERROR_SUCCESS);
  uint32_t stored = 0;
  ASSERT_TRUE(reg.ReadDwordValue("LogfileMode", stored));
  EXPECT_EQ(stored, 0x8000003Fu ^ 0x0Fu);
  fs::remove_all(root);
}

}  // namespace
