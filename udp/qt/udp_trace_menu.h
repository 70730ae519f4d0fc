// The trace menu of dncudp's window: inserted as the third main menu entry, with a mode submenu
// (trace DNC commands / trace UDP datagrams, exclusive), a separator and the start/stop item.
// It only shows TUdpMainForm's trace menu state and hands the commands to it.
#pragma once

class QMenu;
class TMainFormWindow;
class TUdpMainForm;

QMenu* InstallUdpTraceMenu(TMainFormWindow& window, TUdpMainForm& form);
