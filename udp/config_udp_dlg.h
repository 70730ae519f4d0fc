// The behaviour of the UDP server's configuration dialog without a window toolkit: the grid of
// the module host list (a private copy), the routing options, New/Open/Save and the OK result.
// A window binds its cells, fields and buttons to these operations; questions, messages, beeps
// and file choosers go through callbacks so that the logic runs headless.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "udp/data_base_select_form.h"
#include "udp/module_data_base.h"

class TKDTextFile;
class TModuleDatabaseEngine;

enum class TDlgAnswer { Yes, No, Cancel };

struct TConfigUdpCallbacks {
  // Question with Yes/No, or Yes/No/Cancel when withCancel is set.
  std::function<TDlgAnswer(const std::string& text, const std::string& caption, bool withCancel)> ask;
  // Error message; without it the message goes to MessageBoxA.
  std::function<void(const std::string& text, const std::string& caption)> message;
  std::function<void()> beep;
  // File choosers: the chosen path, or nothing when cancelled.
  std::function<std::optional<std::string>(const std::string& title, const std::string& filter,
                                           const std::string& startDirectory)>
      chooseOpenFile;
  std::function<std::optional<std::string>(const std::string& title, const std::string& filter,
                                           const std::string& startDirectory,
                                           const std::string& proposedName)>
      chooseSaveFile;
  // Shows the data source choice; true when it ended with OK (the form's Ok() then holds the
  // alias). Without it the import stops at once.
  std::function<bool(TDataBaseSelectForm& form)> selectDatabase;
};

struct TConfigUdpResult {
  std::string HostFileName;
  bool RoutingMode = false;
  std::string RoutingAddressText;
  uint16_t RoutingPort = 0;
};

class TConfigUdpDlg {
 public:
  enum class TEditResult { Accepted, RestoredWithBeep, Duplicate };
  static constexpr int kColumns = 4;
  enum : int { COL_MODULE = 0, COL_ID = 1, COL_IP = 2, COL_NAME = 3 };

  TConfigUdpDlg(uint16_t routingPort, const std::string& routingAddressText, bool routingMode,
                const TModuleDataBase& list, const TKDTextFile* texts);

  void SetCallbacks(TConfigUdpCallbacks callbacks) { mCallbacks = std::move(callbacks); }
  // Where the save chooser starts when no file is named yet.
  void SetProgramDirectory(const std::string& dir) { mProgramDirectory = dir; }

  // ---- grid: row 0 is the header, the last row is always empty -------------------------------
  int RowCount() const { return static_cast<int>(mRows.size()) + 1; }
  std::string CellText(int row, int col) const;
  // False when the cell cannot be edited (header, outside, routing mode).
  bool BeginEdit(int row, int col);
  TEditResult EndEdit(int row, int col, const std::string& typedText);
  // The editor closed without handing over its text (Escape): the cell keeps what it showed.
  void CancelEdit() { mEditing = false; }
  bool IsEditing() const { return mEditing; }
  // Tab in the Id column: fills an empty IP cell from the previous row. True if it filled.
  bool TabInIdColumn(int row);
  // Opens an empty row before row; false (with a beep) when not allowed.
  bool Insert(int row);
  // Asks, then removes the row (the last row is cleared). True if the grid changed.
  bool DeleteRow(int row);
  int PendingRow() const { return mPendingRow; }
  bool IsModified() const { return mModified; }
  bool IsGridReadOnly() const { return mRoutingMode; }

  // ---- file name line and buttons ---------------------------------------------------------------
  const std::string& HostFileName() const { return mHostFileName; }
  void SetHostFileName(const std::string& name) { mHostFileName = name; }
  bool New();
  bool Open();
  bool Save();
  // The database button: data source choice, query, grid filled and modified. Failures show
  // message 99 with the alias and leave the copy as the failed load left it. True on success.
  bool ImportDatabase();
  // The engine of the import; none means every import fails with message 99.
  void SetDatabaseEngine(TModuleDatabaseEngine* engine) { mpEngine = engine; }

  // ---- options page ---------------------------------------------------------------------------
  void SetRoutingMode(bool routing) { mRoutingMode = routing; }
  bool RoutingMode() const { return mRoutingMode; }
  bool AddressFieldEnabled() const { return mRoutingMode; }
  bool PortFieldEnabled() const { return mRoutingMode; }
  // Leaving the port field: the text the field shows afterwards.
  std::string PortFieldLeft(const std::string& text);
  void AddressFieldLeft(const std::string& text) { mRoutingAddressText = text; }
  const std::string& PortFieldText() const { return mPortText; }
  const std::string& AddressFieldText() const { return mRoutingAddressText; }
  uint16_t RoutingPort() const { return mRoutingPort; }

  // OK: saves a modified grid first (a cancelled save keeps the old name), then the settings.
  TConfigUdpResult Ok();

  // The window and label texts by number.
  std::string Text(uint16_t number) const;

 private:
  using TRow = std::vector<std::string>;
  void FillGridFromList();
  void AfterRowChange(int row);
  bool RowFilled(int row) const;
  // The save question of New and Open; false when cancelled.
  bool SaveQuestion(uint16_t caption);
  TDlgAnswer Ask(const std::string& text, uint16_t caption, bool withCancel);
  void Message(const std::string& text, uint16_t caption);
  void Beep();
  std::string Fill(uint16_t number, const std::string& arg) const;

  TModuleDataBase mList;
  const TKDTextFile* mpTexts;
  TModuleDatabaseEngine* mpEngine = nullptr;
  TConfigUdpCallbacks mCallbacks;
  std::vector<TRow> mRows;  // grid rows 1..n
  std::string mHostFileName;
  std::string mProgramDirectory;
  bool mRoutingMode;
  std::string mRoutingAddressText;
  uint16_t mRoutingPort;
  std::string mPortText;
  bool mModified = false;
  bool mEditing = false;
  std::string mEditText;  // the cell text before editing, to restore it
  int mPendingRow = 0;
};
