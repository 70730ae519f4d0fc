// The trace menu of a server's window: inserted as the third main menu entry, with a mode submenu
// (trace DNC commands / the link's driver trace, exclusive), a separator and the start/stop
// item. It only shows the form's trace menu state and hands the commands to it.
#pragma once

class QMenu;
class TMainFormWindow;
class TTraceChoiceForm;

QMenu* InstallTraceMenu(TMainFormWindow& window, TTraceChoiceForm& form);
