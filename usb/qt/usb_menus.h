// The window of dncusb beyond the shared main window: no driver button (the file menu's item
// registers the server), the trace menu (third main menu entry) with the DNC trace's start/stop
// item and the log file's menu of seven categories. The items only show the form's state and hand
// their commands to it.
#pragma once

class TMainFormWindow;
class TUsbMainForm;

void InstallUsbMenus(TMainFormWindow& window, TUsbMainForm& form);
