// dncudp's trace menu in the real main window, run without a display (offscreen platform): the
// third menu entry switches between the two traces and runs one at a time.

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <filesystem>
#include <fstream>

#include "core/qt/main_form_window.h"
#include "core/qt/tests/window_test_support.h"
#include "platform/tests/test_support.h"
#include "core/qt/trace_menu.h"
#include "udp/udp_main_form.h"

namespace {

namespace fs = std::filesystem;

QAction* Find(QWidget& w, const char* name) { return w.findChild<QAction*>(name); }

// Walks the menu through one full cycle: choose the DNC trace, start it, check the stop texts and
// the locked kind submenu, then stop it again.
TEST(UdpTraceMenu, ThirdMenuEntryRunsOneTraceAtATime) {
  ScopedTestNamespace ns;
  // The German language file is copied in, so the expected menu texts below are the German ones.
  const fs::path root = MakeProgramTree(ns.Prefix(), "dncudp", DNC_UDP_LANG_DIR "/dncudp.GER");
  // The host file has one module entry, so the form has a list to serve when it starts.
  std::ofstream(root / "BIN" / "KD_HOSTS.INI") << "[C1A1]\nId=0\nIp=127.0.0.2\n";
  TUdpLinkOptions link;
  link.LocalPort = 0;
  link.LocalAddress = 0x0100007F;
  {
    TMainFormWindow window;
    TUdpMainForm form(window, TCommandLine(""), (root / "BIN" / "dncudp").string(), link);
    window.Bind(&form);
    ASSERT_TRUE(form.Start());
    QMenu* menu = InstallTraceMenu(window, form);
    const QList<QAction*> entries = window.menuBar()->actions();
    // With the trace menu in place the bar has four entries, and the menu sits at index 2.
    ASSERT_EQ(entries.size(), 4);
    EXPECT_EQ(entries[2]->menu(), menu);
    EXPECT_EQ(entries[2]->text(), "&Trace");        // text 17
    EXPECT_EQ(entries[3]->text(), "&Hilfe");        // text 18 stays last
    EXPECT_TRUE(menu->isEnabled());

    QAction* startStop = Find(window, "TraceStartStopItem");
    QAction* dnc = Find(window, "TraceDncItem");
    QAction* udp = Find(window, "TraceUdpItem");
    ASSERT_TRUE(startStop && dnc && udp);
    // Without a display no menu is ever opened, so aboutToShow is emitted by hand to make the menu
    // refresh its texts and check marks.
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(startStop->text(), "Trace &starten");  // text 24
    EXPECT_EQ(startStop->statusTip(), "Trace starten");  // hint 39
    EXPECT_TRUE(udp->isChecked()) << "the UDP datagram trace is the default choice";

    // Choosing the DNC kind sets bit 0 of the form's trace flags.
    dnc->trigger();
    EXPECT_EQ(form.TraceFlagsValue() & 1u, 1u);
    startStop->trigger();
    EXPECT_TRUE(form.UdpServer()->IsTraceActive());
    // A second refresh is needed to see the item switch to its stop text and hint.
    Q_EMIT menu->aboutToShow();
    EXPECT_EQ(startStop->text(), "Trace &stoppen");  // text 25
    EXPECT_EQ(startStop->statusTip(), "Trace beenden");  // hint 40
    EXPECT_FALSE(window.findChild<QMenu*>("TraceModeMenu")->isEnabled()) << "kind fixed while running";
    // The same item stops the trace when triggered again.
    startStop->trigger();
    EXPECT_FALSE(form.UdpServer()->IsTraceActive());
    // Shutdown comes before unbinding, while the window still refers to the form.
    form.Shutdown();
    window.Bind(nullptr);
  }
  fs::remove_all(root);
}

}  // namespace
