// TConfigUdpDlg: the configuration dialog's grid, file and routing operations without a window;
// cells are checked with the host list's parsers and shown in their formatted form.

#include "udp/config_udp_dlg.h"

#include <charconv>
#include <cstdio>
#include <filesystem>

#include "core/kd_text_file.h"
#include "platform/ascii_text.h"
#include "udp/module_database_engine.h"
#include "platform/win32.h"

namespace {

// Cells of the first three columns carry two leading blanks.
const char kCellPrefix[] = "  ";

// For a bare name such as "hosts.ini" the parent path is empty, and for "/etc/dnc/hosts.ini" it is
// "/etc/dnc". The file choosers get this as their start directory.
std::string DirectoryOf(const std::string& file) {
  return std::filesystem::path(file).parent_path().string();
}

}  // namespace

// mList is the dialog's own copy of the list passed in. Open and ImportDatabase reload this copy,
// never the caller's list, and grid edits never touch it.
TConfigUdpDlg::TConfigUdpDlg(uint16_t routingPort, const std::string& routingAddressText,
                             bool routingMode, const TModuleDataBase& list, const TKDTextFile* texts)
    : mList(list),
      mpTexts(texts),
      mHostFileName(list.GetHostFileName()),
      mRoutingMode(routingMode),
      mRoutingAddressText(routingAddressText),
      mRoutingPort(routingPort) {
  char buf[16];
  // For example, port 0x1234 shows as " 0x1234" and port 5 as " 0x05". PortFieldLeft uses the same
  // format.
  std::snprintf(buf, sizeof buf, " 0x%02x", routingPort);
  mPortText = buf;
  FillGridFromList();
}

std::string TConfigUdpDlg::Text(uint16_t number) const {
  // Without a text file every caption, header and message text is empty.
  return mpTexts ? (*mpTexts)[number] : "";
}

// Replaces the first "%s" only: the argument may hold '%' and must not act as a format.
std::string TConfigUdpDlg::Fill(uint16_t number, const std::string& arg) const {
  std::string t = Text(number);
  size_t p = t.find("%s");
  // "A %s B" with the argument "x%sy" gives "A x%sy B": only the first marker is replaced, and the
  // inserted text is not searched again. A text without "%s" comes back unchanged.
  if (p != std::string::npos) t.replace(p, 2, arg);
  return t;
}

// Used by the constructor, Open and ImportDatabase. Cells get the formatted forms from
// HostFileRows, so a module written as "258" in the file shows as "C1A2". The name column gets no
// prefix.
void TConfigUdpDlg::FillGridFromList() {
  mRows.clear();
  for (const THostFileRow& r : HostFileRows(mList)) {
    mRows.push_back({kCellPrefix + std::string(Trim(r.ModuleName)), kCellPrefix + std::string(Trim(r.Id)),
                     kCellPrefix + std::string(Trim(r.IpAddress)), r.Name});
  }
  // This keeps the invariant that the last grid row is empty and ready for input.
  mRows.push_back(TRow(kColumns));
  mModified = false;
  mPendingRow = 0;
  mEditing = false;
}

std::string TConfigUdpDlg::CellText(int row, int col) const {
  if (col < 0 || col >= kColumns) return {};
  // Header cells come from texts 90 to 93. Grid row r lives in mRows[r - 1].
  if (row == 0) return Text(static_cast<uint16_t>(90 + col));
  if (row < 0 || row >= RowCount()) return {};
  return mRows[row - 1][col];
}

bool TConfigUdpDlg::BeginEdit(int row, int col) {
  if (mRoutingMode || row < 1 || row >= RowCount() || col < 0 || col >= kColumns) return false;
  // This is kept so that EndEdit can restore the cell after invalid input or a duplicate.
  mEditText = mRows[row - 1][col];
  mEditing = true;
  return true;
}

bool TConfigUdpDlg::RowFilled(int row) const {
  // The caller must pass 1 <= row < RowCount(). The name column does not count towards a filled
  // row.
  const TRow& r = mRows[row - 1];
  return !Trim(r[COL_MODULE]).empty() && !Trim(r[COL_ID]).empty() && !Trim(r[COL_IP]).empty();
}

void TConfigUdpDlg::AfterRowChange(int row) {
  // Once an inserted row is filled, Insert is allowed again. Filling the trailing row appends a
  // new empty one. For example, with rows 1 and 2 (RowCount 3), filling row 2 adds row 3.
  if (row == mPendingRow && RowFilled(row)) mPendingRow = 0;
  if (row == RowCount() - 1 && RowFilled(row)) mRows.push_back(TRow(kColumns));
}

TConfigUdpDlg::TEditResult TConfigUdpDlg::EndEdit(int row, int col, const std::string& typedText) {
  mEditing = false;
  if (mRoutingMode || row < 1 || row >= RowCount() || col < 0 || col >= kColumns) {
    return TEditResult::RestoredWithBeep;
  }
  // cell is written before AfterRowChange runs, because AfterRowChange may grow mRows.
  std::string& cell = mRows[row - 1][col];
  // The editor shows the leading blanks; the parsers take no blanks.
  const std::string typed(Trim(typedText));
  std::string shown;
  bool valid = true;
  switch (col) {
    case COL_MODULE: {
      uint16_t number = 0;
      valid = ParseModuleName(typed, number);
      if (valid) {
        for (int r = 1; r < RowCount(); ++r) {
          uint16_t other = 0;
          // Numbers are compared, not texts, so "258", "c1a2" and "C1A2" count as the same module.
          // Rows whose module cell does not parse, such as empty ones, are skipped.
          if (r != row && ParseModuleName(Trim(mRows[r - 1][COL_MODULE]), other) && other == number) {
            cell = mEditText;
            Message(Fill(95, FormatModuleName(number)), 81);
            return TEditResult::Duplicate;
          }
        }
        shown = kCellPrefix + FormatModuleName(number);
      }
      break;
    }
    case COL_ID: {
      uint8_t id = 0;
      valid = ParseModuleId(typed, id);
      if (valid) shown = kCellPrefix + FormatModuleId(id);
      break;
    }
    case COL_IP: {
      uint32_t ip = 0;
      valid = ParseIpAddress(typed, ip);
      if (valid) shown = kCellPrefix + FormatIpAddress(ip);
      break;
    }
    default:
      // The name column takes any text, untrimmed, and always marks the grid modified, even when
      // the text did not change.
      cell = typedText;
      mModified = true;
      AfterRowChange(row);
      return TEditResult::Accepted;
  }
  if (!valid) {
    cell = mEditText;
    Beep();
    return TEditResult::RestoredWithBeep;
  }
  // Retyping a value that formats to the same text, such as "258" over "  C1A2", leaves the
  // modified flag alone.
  if (shown != mEditText) mModified = true;
  cell = shown;
  AfterRowChange(row);
  return TEditResult::Accepted;
}

bool TConfigUdpDlg::TabInIdColumn(int row) {
  // Row 1 has no previous row to copy from. An IP cell that is already filled is never
  // overwritten.
  if (mRoutingMode || row < 2 || row >= RowCount()) return false;
  if (!Trim(mRows[row - 1][COL_IP]).empty()) return false;
  uint32_t ip = 0;
  if (!ParseIpAddress(Trim(mRows[row - 2][COL_IP]), ip)) return false;
  // Only the last field counts up; 255 wraps to 0 without a carry.
  uint32_t last = ((ip >> 24) + 1) & 0xFF;
  ip = (ip & 0x00FFFFFFu) | (last << 24);
  mRows[row - 1][COL_IP] = kCellPrefix + FormatIpAddress(ip);
  mModified = true;
  AfterRowChange(row);
  return true;
}

bool TConfigUdpDlg::Insert(int row) {
  // Only one inserted row may wait at a time, and nothing can be inserted at the trailing empty
  // row. Inserting alone does not mark the grid modified.
  if (mRoutingMode || mPendingRow != 0 || row < 1 || row >= RowCount() - 1) {
    Beep();
    return false;
  }
  mRows.insert(mRows.begin() + (row - 1), TRow(kColumns));
  mPendingRow = row;
  return true;
}

bool TConfigUdpDlg::DeleteRow(int row) {
  // Deleting is refused while a cell is being edited.
  if (mRoutingMode || mEditing || row < 1 || row >= RowCount()) return false;
  if (Ask(Fill(96, std::string(Trim(mRows[row - 1][COL_MODULE]))), 82, false) != TDlgAnswer::Yes) return false;
  // The trailing row is cleared instead of erased, so the grid keeps its empty last row.
  if (row == RowCount() - 1) {
    mRows[row - 1] = TRow(kColumns);
  } else {
    mRows.erase(mRows.begin() + (row - 1));
  }
  if (row == mPendingRow) {
    mPendingRow = 0;
  } else if (row < mPendingRow) {
    // A row removed above the pending row moves it up. For example, pending row 5 with row 3
    // deleted becomes row 4.
    --mPendingRow;
  }
  mModified = true;
  return true;
}

TDlgAnswer TConfigUdpDlg::Ask(const std::string& text, uint16_t caption, bool withCancel) {
  // With no ask callback, questions without Cancel answer No and questions with Cancel answer
  // Cancel. New and Open then stop.
  if (!mCallbacks.ask) return withCancel ? TDlgAnswer::Cancel : TDlgAnswer::No;
  return mCallbacks.ask(text, Text(caption), withCancel);
}

void TConfigUdpDlg::Message(const std::string& text, uint16_t caption) {
  if (mCallbacks.message) {
    mCallbacks.message(text, Text(caption));
  } else {
    MessageBoxA(nullptr, text.c_str(), Text(caption).c_str(), MB_OK);
  }
}

void TConfigUdpDlg::Beep() {
  if (mCallbacks.beep) mCallbacks.beep();
}

bool TConfigUdpDlg::SaveQuestion(uint16_t caption) {
  // If Save is cancelled or fails, the grid stays modified and the question repeats. A successful
  // save clears the flag and ends the loop.
  while (mModified) {
    switch (Ask(Text(98), caption, true)) {
      case TDlgAnswer::Yes:
        Save();  // a cancelled save asks again
        break;
      case TDlgAnswer::No:
        return true;
      case TDlgAnswer::Cancel:
        return false;
    }
  }
  return true;
}

bool TConfigUdpDlg::New() {
  if (mModified) {
    if (!SaveQuestion(78)) return false;
  } else if (Ask(Text(97), 78, false) != TDlgAnswer::Yes) {
    return false;
  }
  mHostFileName.clear();
  mRows.assign(1, TRow(kColumns));
  mModified = false;
  mPendingRow = 0;
  return true;
}

bool TConfigUdpDlg::Open() {
  if (!SaveQuestion(79)) return false;
  std::optional<std::string> file;
  if (mCallbacks.chooseOpenFile) file = mCallbacks.chooseOpenFile(Text(79), Text(87), DirectoryOf(mHostFileName));
  if (!file) return false;
  // On failure the grid and the file name stay as they were, while mList holds whatever the failed
  // load left.
  if (mList.LoadHostFile(file->c_str()) != LOAD_OK) {
    Message(Fill(99, *file), 84);
    return false;
  }
  FillGridFromList();
  mHostFileName = *file;
  return true;
}

bool TConfigUdpDlg::Save() {
  const bool named = !Trim(mHostFileName).empty();
  std::optional<std::string> file;
  if (mCallbacks.chooseSaveFile) {
    // The chooser always opens, even when a file is already named. It then starts in that file's
    // directory and proposes its name.
    file = mCallbacks.chooseSaveFile(
        Text(80), Text(87), named ? DirectoryOf(mHostFileName) : mProgramDirectory,
        named ? std::filesystem::path(mHostFileName).filename().string() : std::string());
  }
  if (!file) return false;
  std::vector<THostFileRow> rows;
  // Rows are written as shown. WriteHostFile trims the cells and skips rows with an empty module
  // cell, such as the trailing one.
  for (const TRow& r : mRows) rows.push_back({r[COL_MODULE], r[COL_ID], r[COL_IP], r[COL_NAME]});
  if (!WriteHostFile(file->c_str(), rows)) return false;
  mHostFileName = *file;
  mModified = false;
  return true;
}

bool TConfigUdpDlg::ImportDatabase() {
  std::vector<std::string> aliases;
  try {
    if (mpEngine) aliases = mpEngine->AliasNames();
  } catch (const std::exception&) {
    aliases.clear();  // an empty choice: the user sees no source and cancels
  }
  TDataBaseSelectForm form(aliases);
  // An empty alias list leaves the form with nothing selected, so its Ok returns false.
  if (!mCallbacks.selectDatabase || !mCallbacks.selectDatabase(form)) return false;
  const std::string alias = form.Alias();
  // Without an engine, this value stays as it is and the import fails.
  int result = LOAD_EXCEPTION;
  try {
    if (mpEngine) {
      // The cursor closes the statement and the connection when it goes, on every path.
      std::unique_ptr<TRecordCursor> cursor =
          mpEngine->OpenQuery(kModuleDatabaseConnection, alias,
                              {kModuleDatabaseUser, kModuleDatabasePassword}, kModuleDatabaseQuery);
      result = mList.LoadFromDataSet(*cursor);
    }
  } catch (const std::exception&) {
    result = LOAD_EXCEPTION;
  }
  if (result != LOAD_OK) {
    Message(Fill(99, alias), 82);
    return false;
  }
  FillGridFromList();
  // The grid now holds data that no host file holds, so it counts as modified.
  mModified = true;
  return true;
}

std::string TConfigUdpDlg::PortFieldLeft(const std::string& text) {
  const std::string t(Trim(text));
  long long value = 0;
  // Only decimal text is accepted. "0x10" stops at 'x' and fails, as does a value that overflows
  // long long.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
    mPortText = text;  // not reformatted; the port stays
    return mPortText;
  }
  // Values are masked to 16 bits. For example, 65541 becomes 5 (" 0x05") and -1 becomes 0xFFFF ("
  // 0xffff").
  mRoutingPort = static_cast<uint16_t>(value & 0xFFFF);
  char buf[16];
  std::snprintf(buf, sizeof buf, " 0x%02x", mRoutingPort);
  mPortText = buf;
  return mPortText;
}

TConfigUdpResult TConfigUdpDlg::Ok() {
  // The result of Save is not checked: after a cancelled or failed save, the result carries the
  // previous file name.
  if (mModified) Save();
  return {mHostFileName, mRoutingMode, mRoutingAddressText, mRoutingPort};
}
