// The configuration dialog's behaviour without a window: grid cells, Tab fill, Insert/Delete,
// the routing port field, New/Open/Save questions and the OK result.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/kd_text_file.h"
#include "udp/config_udp_dlg.h"
#include "udp/data_base_select_form.h"
#include "udp/module_data_base.h"
#include "udp/module_database_engine.h"
#include "udp/tests/udp_test_files.h"

namespace {

using TEdit = TConfigUdpDlg::TEditResult;

// Two entries, the first with a Name and the second without. Loaded, they give a four-row grid:
// header, both entries, and the trailing empty row.
const char kTwoEntries[] =
    "[C1A2]\nId=3\nIp=10.0.0.7\nName=Spindel 1\n\n"
    "[C1A3]\nId=4\nIp=10.0.0.8\n";

// Records what the dialog asked, showed and chose; answers from queues.
struct TRecorder {
  // Each prompt is stored as caption, '|', text, so expectations read "caption|text".
  std::vector<std::string> asked;     // "caption|text"
  std::vector<std::string> messages;  // "caption|text"
  int beeps = 0;
  int saveDialogs = 0;
  // Answers are consumed front first. An empty queue answers Cancel.
  std::vector<TDlgAnswer> answers;
  // A nullopt choice stands for a file dialog the user cancelled.
  std::optional<std::string> openChoice;
  std::optional<std::string> saveChoice;

  // The lambdas capture this, so assigning a fresh TRecorder to mRec resets the counts without new
  // callbacks. The recorder must outlive the dialog's use of them.
  TConfigUdpCallbacks Callbacks() {
    TConfigUdpCallbacks c;
    c.ask = [this](const std::string& text, const std::string& caption, bool) {
      asked.push_back(caption + "|" + text);
      if (answers.empty()) return TDlgAnswer::Cancel;
      TDlgAnswer a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    c.message = [this](const std::string& text, const std::string& caption) {
      messages.push_back(caption + "|" + text);
    };
    c.beep = [this] { ++beeps; };
    c.chooseOpenFile = [this](const std::string&, const std::string&, const std::string&) {
      return openChoice;
    };
    // Every save dialog shown is counted, whether or not a file is chosen.
    c.chooseSaveFile = [this](const std::string&, const std::string&, const std::string&,
                              const std::string&) {
      ++saveDialogs;
      return saveChoice;
    };
    return c;
  }
};

class ConfigUdpDlgTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp stops the test when the temp directory or the English text file is not
  // usable.
  void SetUp() override {
    ASSERT_TRUE(mDir.Ok());
    ASSERT_EQ(mTexts.GetLoadState(), TF_LOADED);
  }
  // A dialog over a list loaded from a host file with the given contents ("" = no entries).
  TConfigUdpDlg& Make(const std::string& hostText, uint16_t port = 31232, bool routing = false) {
    // For "" the list is pointed at a file that is never written, and the load below still expects
    // LOAD_OK.
    mHostFile = hostText.empty() ? mDir.Path("none.INI") : mDir.Write("KD_HOSTS.INI", hostText);
    int result = -1;
    TModuleDataBase list(mHostFile.c_str(), result);
    EXPECT_EQ(result, LOAD_OK);
    // emplace destroys any earlier dialog, so each Make inside a loop starts from a fresh one.
    mDlg.emplace(port, "router.local", routing, list, &mTexts);
    mDlg->SetCallbacks(mRec.Callbacks());
    return *mDlg;
  }
  // Mimics a user edit. BeginEdit must succeed before EndEdit judges the typed text.
  TEdit Edit(int row, int col, const std::string& typed) {
    EXPECT_TRUE(mDlg->BeginEdit(row, col));
    return mDlg->EndEdit(row, col, typed);
  }
  // Each of the three cells must be accepted. The Name column is left as it is.
  void FillRow(int row, const std::string& module, const std::string& id, const std::string& ip) {
    EXPECT_EQ(Edit(row, 0, module), TEdit::Accepted);
    EXPECT_EQ(Edit(row, 1, id), TEdit::Accepted);
    EXPECT_EQ(Edit(row, 2, ip), TEdit::Accepted);
  }

  TempDir mDir;
  TKDTextFile mTexts{DNC_UDP_LANG_DIR "/dncudp.ENG"};
  std::string mHostFile;
  TRecorder mRec;
  // Held in an optional so Make can rebuild the dialog for each case.
  std::optional<TConfigUdpDlg> mDlg;
};

// Module, Id and IP cells are shown with two leading blanks. The Name cell is shown as stored, and
// an absent Name is empty.
TEST_F(ConfigUdpDlgTest, GridHasHeaderEntriesWithTwoBlanksAndOneEmptyRow) {
  TConfigUdpDlg& d = Make(kTwoEntries);
  ASSERT_EQ(d.RowCount(), 4);
  const std::vector<std::vector<std::string>> expected = {
      {"Module", "Id", "IP address", "Name"},
      {"  C1A2", "  3", "  10.0.0.7", "Spindel 1"},
      {"  C1A3", "  4", "  10.0.0.8", ""},
      {"", "", "", ""},
  };
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_EQ(d.CellText(r, c), expected[r][c]) << r << "," << c;
  EXPECT_FALSE(d.IsModified());
  EXPECT_EQ(d.HostFileName(), mHostFile);
}

// The port is shown as a blank followed by lowercase hex. For example 25000 is 0x61a8. Text that
// is not a whole decimal number stays in the field as typed, and the port keeps its value.
TEST_F(ConfigUdpDlgTest, PortFieldTakesWholeDecimalNumbersOnly) {
  struct Case {
    const char* typed;
    uint16_t port;
    const char* shown;
  } cases[] = {
      {"25000", 25000, " 0x61a8"},
      {" 0x7a00", 31232, " 0x7a00"},  // the shown text left unchanged keeps the port
      {"70000", 4464, " 0x1170"},     // low 16 bits of 0x11170
      {"5", 5, " 0x05"},
      {"12x", 31232, "12x"},
      {"", 31232, ""},
  };
  // Each case starts from a fresh dialog at the default port 31232, which is 0x7a00.
  for (const Case& c : cases) {
    TConfigUdpDlg& d = Make("");
    EXPECT_EQ(d.PortFieldText(), " 0x7a00");
    EXPECT_EQ(d.PortFieldLeft(c.typed), c.shown) << c.typed;
    EXPECT_EQ(d.RoutingPort(), c.port) << c.typed;
  }
  // After a decimal entry, leaving the hex text it produced unchanged keeps 25000 rather than
  // parsing that text again.
  TConfigUdpDlg& d = Make("");
  EXPECT_EQ(d.PortFieldLeft("25000"), " 0x61a8");
  EXPECT_EQ(d.PortFieldLeft(" 0x61a8"), " 0x61a8");
  EXPECT_EQ(d.RoutingPort(), 25000);
}

// Routing mode locks the grid. The address field is enabled only in routing mode, and its text is
// kept verbatim, blanks included.
TEST_F(ConfigUdpDlgTest, RoutingModeMakesGridReadOnlyAndAddressIsTakenAsTyped) {
  TConfigUdpDlg& d = Make(kTwoEntries, 31232, true);
  EXPECT_TRUE(d.IsGridReadOnly());
  EXPECT_TRUE(d.PortFieldEnabled());
  EXPECT_FALSE(d.BeginEdit(1, 0));
  d.SetRoutingMode(false);
  EXPECT_FALSE(d.IsGridReadOnly());
  EXPECT_FALSE(d.AddressFieldEnabled());
  EXPECT_TRUE(d.BeginEdit(1, 0));
  d.AddressFieldLeft("  not resolved yet ");
  EXPECT_EQ(d.AddressFieldText(), "  not resolved yet ");
}

TEST_F(ConfigUdpDlgTest, CellEditsNormaliseOrRestore) {
  struct Case {
    int col;
    const char* typed;
    TEdit result;
    const char* shown;
    int beeps;
  } cases[] = {
      {0, "c7a9", TEdit::Accepted, "  C7A9", 0},
      {0, "513", TEdit::Accepted, "  C2A1", 0},   // 0x0201
      {0, "A5", TEdit::Accepted, "  C0A5", 0},
      {0, "C1A128", TEdit::RestoredWithBeep, "  C1A3", 1},  // axis below 128
      {0, "x", TEdit::RestoredWithBeep, "  C1A3", 1},
      {1, "007", TEdit::Accepted, "  7", 0},
      {1, "128", TEdit::RestoredWithBeep, "  4", 1},
      {2, "192.168.1.20", TEdit::Accepted, "  192.168.1.20", 0},
      {2, "10.0.0.256", TEdit::RestoredWithBeep, "  10.0.0.8", 1},
      // Pasted text with a tab or a line end around it, trimmed as the host-file writer trims it.
      {0, "\tc7a9\r\n", TEdit::Accepted, "  C7A9", 0},
      {2, "192.168.1.20\n", TEdit::Accepted, "  192.168.1.20", 0},
      {3, " Rand ", TEdit::Accepted, " Rand ", 0},
  };
  // The recorder is reset per case so beeps count from zero.
  for (const Case& c : cases) {
    mRec = TRecorder();
    TConfigUdpDlg& d = Make(kTwoEntries);
    EXPECT_EQ(Edit(2, c.col, c.typed), c.result) << c.typed;
    EXPECT_EQ(d.CellText(2, c.col), c.shown) << c.typed;
    EXPECT_EQ(mRec.beeps, c.beeps) << c.typed;
    EXPECT_EQ(d.IsModified(), c.result == TEdit::Accepted) << c.typed;
  }
}

// A duplicate module number is reported by a message, with no beep, and the cell goes back to its
// previous value.
TEST_F(ConfigUdpDlgTest, DuplicateModuleNumberShowsMessage95AndRestores) {
  TConfigUdpDlg& d = Make("");
  EXPECT_EQ(Edit(1, 0, "c1a2"), TEdit::Accepted);
  EXPECT_EQ(d.CellText(1, 0), "  C1A2");
  FillRow(1, "c1a2", "1", "10.0.0.1");
  // Completing the last row appended a new empty row, giving header + 1 + 1 rows.
  ASSERT_EQ(d.RowCount(), 3);  // the filled last row got an empty one after it
  EXPECT_EQ(Edit(2, 0, "C2A1"), TEdit::Accepted);
  // 258 is 0x0102, so CNC 1 and axis 2, which row 1 already holds.
  EXPECT_EQ(Edit(2, 0, "258"), TEdit::Duplicate);  // 258 = C1A2
  EXPECT_EQ(d.CellText(2, 0), "  C2A1");
  ASSERT_EQ(mRec.messages.size(), 1u);
  EXPECT_EQ(mRec.messages[0], "Insert row|Module number C1A2 is already in use !");
  EXPECT_EQ(mRec.beeps, 0);
  // The row's own number is no duplicate.
  EXPECT_EQ(Edit(1, 0, "C1A2"), TEdit::Accepted);
}

TEST_F(ConfigUdpDlgTest, TabInIdColumnFillsNextAddress) {
  struct Case {
    const char* previousIp;
    bool filled;
    const char* shown;
  } cases[] = {
      {"10.0.0.255", true, "  10.0.0.0"},
      {"10.0.0.7", true, "  10.0.0.8"},
      {"192.168.255.254", true, "  192.168.255.255"},
  };
  for (const Case& c : cases) {
    TConfigUdpDlg& d = Make("");
    // Rows 1 to 3 are built, so row 4 is the appended empty row. Only its Id is set before Tab.
    FillRow(1, "C1A1", "1", "10.0.0.1");
    FillRow(2, "C1A2", "1", "10.0.0.2");
    EXPECT_EQ(Edit(3, 0, "C1A3"), TEdit::Accepted);
    EXPECT_EQ(Edit(3, 1, "1"), TEdit::Accepted);
    EXPECT_EQ(Edit(3, 2, c.previousIp), TEdit::Accepted);
    EXPECT_EQ(Edit(4, 1, "2"), TEdit::Accepted);
    EXPECT_EQ(d.TabInIdColumn(4), c.filled);
    EXPECT_EQ(d.CellText(4, 2), c.shown);
    EXPECT_EQ(d.RowCount(), 5);  // Id and IP filled, module cell still empty
  }
  // Negative cases on the two-entry grid: row 1 has only the header above it, and row 2 already
  // has an address.
  TConfigUdpDlg& d = Make(kTwoEntries);
  EXPECT_FALSE(d.TabInIdColumn(1));  // no previous row
  EXPECT_FALSE(d.TabInIdColumn(2));  // own IP cell not empty
  EXPECT_EQ(d.CellText(2, 2), "  10.0.0.8");
  // A row whose previous row has no address stays empty.
  ASSERT_TRUE(d.Insert(2));
  EXPECT_EQ(Edit(2, 0, "C5A5"), TEdit::Accepted);
  mRec.answers = {TDlgAnswer::Yes};
  ASSERT_TRUE(d.DeleteRow(3));  // rows: C1A2, C5A5 without IP, empty
  EXPECT_FALSE(d.TabInIdColumn(3));
  EXPECT_EQ(d.CellText(3, 2), "");
  EXPECT_TRUE(d.TabInIdColumn(2));
  EXPECT_EQ(d.CellText(2, 2), "  10.0.0.8");
}

// PendingRow 0 means no row is pending, since row 0 is the header. An insert is refused with a
// beep on the last row and while an inserted row is still unfinished. Filling its three cells or
// deleting it ends the pending state.
TEST_F(ConfigUdpDlgTest, InsertOpensOneRowAtATime) {
  TConfigUdpDlg& d = Make(kTwoEntries);
  EXPECT_FALSE(d.Insert(3));  // the last row
  EXPECT_EQ(mRec.beeps, 1);
  EXPECT_TRUE(d.Insert(2));
  EXPECT_EQ(d.RowCount(), 5);
  EXPECT_EQ(d.PendingRow(), 2);
  EXPECT_EQ(d.CellText(2, 0), "");
  EXPECT_EQ(d.CellText(3, 0), "  C1A3");
  EXPECT_FALSE(d.Insert(1));  // still pending
  EXPECT_EQ(mRec.beeps, 2);
  FillRow(2, "C5A1", "2", "10.0.0.9");
  EXPECT_EQ(d.PendingRow(), 0);
  EXPECT_EQ(d.RowCount(), 5);  // filling an inner row appends nothing
  EXPECT_TRUE(d.Insert(1));
  EXPECT_EQ(d.PendingRow(), 1);
  mRec.answers = {TDlgAnswer::Yes};
  EXPECT_TRUE(d.DeleteRow(1));  // deleting the pending row ends it
  EXPECT_EQ(d.PendingRow(), 0);
  EXPECT_TRUE(d.Insert(1));
}

// Deleting asks by module number. No leaves rows and the modified flag unchanged. Yes removes the
// row, except that the last row is only cleared.
TEST_F(ConfigUdpDlgTest, DeleteAsksAndRemovesOrClearsLastRow) {
  TConfigUdpDlg& d = Make(kTwoEntries);
  mRec.answers = {TDlgAnswer::No};
  EXPECT_FALSE(d.DeleteRow(1));
  EXPECT_EQ(d.RowCount(), 4);
  EXPECT_FALSE(d.IsModified());
  ASSERT_EQ(mRec.asked.size(), 1u);
  EXPECT_EQ(mRec.asked[0], "Delete row|Delete row C1A2 ?");

  mRec.answers = {TDlgAnswer::Yes};
  EXPECT_TRUE(d.DeleteRow(1));
  EXPECT_EQ(d.RowCount(), 3);
  EXPECT_EQ(d.CellText(1, 0), "  C1A3");
  EXPECT_TRUE(d.IsModified());

  // The last row is cleared, not removed.
  EXPECT_EQ(Edit(2, 3, "half"), TEdit::Accepted);
  mRec.answers = {TDlgAnswer::Yes};
  EXPECT_TRUE(d.DeleteRow(2));
  EXPECT_EQ(d.RowCount(), 3);
  EXPECT_EQ(d.CellText(2, 3), "");

  // Not while a cell is being edited.
  ASSERT_TRUE(d.BeginEdit(1, 3));
  mRec.answers = {TDlgAnswer::Yes};
  EXPECT_FALSE(d.DeleteRow(1));
  // Three questions came from the earlier deletes. The refusal during editing asked nothing.
  EXPECT_EQ(mRec.asked.size(), 3u);
}

// Cancelling neither changes the cell nor beeps, and it ends the editing that had blocked
// DeleteRow.
TEST_F(ConfigUdpDlgTest, CancelledEditKeepsTheCellAndEndsEditing) {
  TConfigUdpDlg& d = Make(kTwoEntries);
  ASSERT_TRUE(d.BeginEdit(1, 0));
  EXPECT_TRUE(d.IsEditing());
  d.CancelEdit();
  EXPECT_FALSE(d.IsEditing());
  EXPECT_EQ(d.CellText(1, 0), "  C1A2");
  EXPECT_FALSE(d.IsModified());
  EXPECT_EQ(mRec.beeps, 0);
  mRec.answers = {TDlgAnswer::Yes};
  EXPECT_TRUE(d.DeleteRow(1)) << "rows can be deleted again";
}

// An unmodified grid needs no save. The result echoes the host file, routing flag, address text
// and port the dialog was built with.
TEST_F(ConfigUdpDlgTest, OkWithoutChangesAppliesWithoutSaveDialog) {
  TConfigUdpDlg& d = Make(kTwoEntries, 25000, true);
  TConfigUdpResult r = d.Ok();
  EXPECT_EQ(mRec.saveDialogs, 0);
  EXPECT_EQ(r.HostFileName, mHostFile);
  EXPECT_TRUE(r.RoutingMode);
  EXPECT_EQ(r.RoutingAddressText, "router.local");
  EXPECT_EQ(r.RoutingPort, 25000);
}

// A cancelled save dialog keeps the old host file name and leaves its bytes untouched.
TEST_F(ConfigUdpDlgTest, OkWithModifiedGridAndCancelledSaveKeepsOldName) {
  TConfigUdpDlg& d = Make(kTwoEntries);
  EXPECT_EQ(Edit(1, 3, "new name"), TEdit::Accepted);
  mRec.saveChoice = std::nullopt;
  TConfigUdpResult r = d.Ok();
  EXPECT_EQ(mRec.saveDialogs, 1);
  EXPECT_EQ(r.HostFileName, mHostFile);
  EXPECT_EQ(ReadFile(mHostFile), kTwoEntries);
}

// Saving writes the chosen file and clears the modified flag. The file is then loaded back through
// TModuleDataBase to compare entries.
TEST_F(ConfigUdpDlgTest, OkWithModifiedGridSavesAndFileReadsBack) {
  TConfigUdpDlg& d = Make(kTwoEntries);
  EXPECT_EQ(Edit(2, 1, "9"), TEdit::Accepted);
  FillRow(3, "c2a1", "0", "10.0.1.1");
  std::string saved = mDir.Path("SAVED.INI");
  mRec.saveChoice = saved;
  TConfigUdpResult r = d.Ok();
  EXPECT_EQ(r.HostFileName, saved);
  EXPECT_FALSE(d.IsModified());

  int result = -1;
  TModuleDataBase back(saved.c_str(), result);
  ASSERT_EQ(result, LOAD_OK);
  ASSERT_EQ(back.GetCount(), 3);
  const TModuleHostEntry expected[] = {
      {0x0102, 10 | (7u << 24), 3, std::string("Spindel 1")},
      {0x0103, 10 | (8u << 24), 9, std::nullopt},
      {0x0201, 10 | (1u << 16) | (1u << 24), 0, std::nullopt},
  };
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(back.GetEntry(i), expected[i]) << i;
}

// The question depends on whether the grid was modified. A cleared grid has the header and one
// empty row, and an empty host file name. Yes followed by a cancelled save dialog asks the same
// question again, and Cancel there clears nothing.
TEST_F(ConfigUdpDlgTest, NewAsksByModifiedState) {
  struct Case {
    bool modify;
    std::vector<TDlgAnswer> answers;
    bool cleared;
    std::vector<std::string> asked;
  } cases[] = {
      {false, {TDlgAnswer::No}, false, {"New host list|Create a new host list ?"}},
      {false, {TDlgAnswer::Yes}, true, {"New host list|Create a new host list ?"}},
      {true, {TDlgAnswer::Cancel}, false, {"New host list|The host list was changed. Save it ?"}},
      {true, {TDlgAnswer::No}, true, {"New host list|The host list was changed. Save it ?"}},
      // Yes with a cancelled save dialog asks again.
      {true,
       {TDlgAnswer::Yes, TDlgAnswer::Cancel},
       false,
       {"New host list|The host list was changed. Save it ?",
        "New host list|The host list was changed. Save it ?"}},
  };
  for (const Case& c : cases) {
    mRec = TRecorder();
    TConfigUdpDlg& d = Make(kTwoEntries);
    if (c.modify) {
      EXPECT_EQ(Edit(1, 3, "x"), TEdit::Accepted);
    }
    mRec.answers = c.answers;
    EXPECT_EQ(d.New(), c.cleared);
    EXPECT_EQ(mRec.asked, c.asked);
    EXPECT_EQ(d.RowCount(), c.cleared ? 2 : 4);
    EXPECT_EQ(d.HostFileName(), c.cleared ? "" : mHostFile);
  }
}

// An unmodified grid opens without asking. A failed load shows a message and keeps the previous
// file name. A modified grid asks to save first, and Cancel stops the open.
TEST_F(ConfigUdpDlgTest, OpenLoadsFileOrShowsMessage99) {
  TConfigUdpDlg& d = Make("");
  std::string good = mDir.Write("OTHER.INI", "[C3A4]\nId=5\nIp=1.2.3.4\n");
  mRec.openChoice = good;
  EXPECT_TRUE(d.Open());
  EXPECT_TRUE(mRec.asked.empty());  // unmodified: no save question
  EXPECT_EQ(d.HostFileName(), good);
  EXPECT_EQ(d.RowCount(), 3);
  EXPECT_EQ(d.CellText(1, 0), "  C3A4");
  EXPECT_EQ(d.CellText(1, 2), "  1.2.3.4");
  EXPECT_FALSE(d.IsModified());

  // An entry without an Id line fails to load.
  std::string bad = mDir.Write("BAD.INI", "[C3A4]\nIp=1.2.3.4\n");
  mRec.openChoice = bad;
  EXPECT_FALSE(d.Open());
  ASSERT_EQ(mRec.messages.size(), 1u);
  EXPECT_EQ(mRec.messages[0], "Import from database|Error while loading " + bad + " !");
  EXPECT_EQ(d.HostFileName(), good);

  EXPECT_EQ(Edit(1, 3, "x"), TEdit::Accepted);
  mRec.answers = {TDlgAnswer::Cancel};
  EXPECT_FALSE(d.Open());
  EXPECT_EQ(mRec.asked.back(), "Open host file|The host list was changed. Save it ?");
}

// An engine that answers from memory and records what it was asked and whether its cursor is
// still open.
class TFakeEngine : public TModuleDatabaseEngine {
 public:
  struct TCall {
    std::string connection, alias, user, password, sql;
  };
  std::vector<std::string> aliases = {"PLANT", "TEST"};
  std::vector<TMemoryRecordCursor::TRecord> records;
  bool failConnect = false;
  std::vector<TCall> calls;
  // Counts cursors not yet destroyed, so a test can check that the dialog closed its query.
  int openCursors = 0;

  std::vector<std::string> AliasNames() override { return aliases; }
  std::unique_ptr<TRecordCursor> OpenQuery(const std::string& connection, const std::string& alias,
                                           const TDatabaseLogin& login,
                                           const std::string& sql) override {
    calls.push_back({connection, alias, login.UserName, login.Password, sql});
    // The throw happens before any cursor exists, so openCursors stays unchanged.
    if (failConnect) throw TDatabaseError("login refused for " + alias);
    // The cursor gets its own copy of records, since TCountedCursor takes the vector by value.
    return std::make_unique<TCountedCursor>(records, openCursors);
  }

 private:
  struct TCountedCursor : TMemoryRecordCursor {
    TCountedCursor(std::vector<TRecord> r, int& open) : TMemoryRecordCursor(std::move(r)), mOpen(open) {
      ++mOpen;
    }
    ~TCountedCursor() override { --mOpen; }
    // Refers to the engine's counter, so the engine must outlive every cursor it returned.
    int& mOpen;
  };
};

// One row shaped like the module query's columns, with SPINDELNAME null.
TMemoryRecordCursor::TRecord ModuleRecord(const char* station, const char* adresse,
                                          const char* ip, const char* typ) {
  return {{"STATION", std::string(station)},
          {"ADRESSE", std::string(adresse)},
          {"SPINDELNAME", std::nullopt},
          {"IP_ADRESSE", std::string(ip)},
          {"TYP", std::string(typ)}};
}

// An empty alias list selects nothing and refuses OK. Otherwise the first alias is preselected, an
// out-of-range index is ignored, and Alias is set only by Ok.
TEST(DataBaseSelectFormTest, FirstAliasPreselectedAndOkKeepsSelection) {
  TDataBaseSelectForm empty({});
  EXPECT_EQ(empty.SelectedIndex(), -1);
  EXPECT_FALSE(empty.Ok());
  EXPECT_EQ(empty.Alias(), "");

  TDataBaseSelectForm form({"A", "B", "C"});
  EXPECT_EQ(form.SelectedIndex(), 0);
  form.Select(7);  // outside: ignored
  EXPECT_EQ(form.SelectedIndex(), 0);
  form.Select(2);
  EXPECT_EQ(form.Alias(), "");  // nothing stored before OK
  EXPECT_TRUE(form.Ok());
  EXPECT_EQ(form.Alias(), "C");
}

// The aliases offered come from the engine. The chosen index 1 names the alias passed to
// OpenQuery, together with a fixed connection name, login and query. On success the grid is
// replaced and marked modified.
TEST_F(ConfigUdpDlgTest, ImportRunsModuleQueryUnderFixedLoginAndMarksGridModified) {
  TConfigUdpDlg& d = Make(kTwoEntries);
  TFakeEngine engine;
  // ADRESSE 258 = 0x0102 is CNC 1, axis 2; the first 'M' record of a run has Id 0.
  engine.records = {ModuleRecord("1", "258", "192.168.0.10", "M")};
  d.SetDatabaseEngine(&engine);
  std::vector<std::string> offered;
  TConfigUdpCallbacks c = mRec.Callbacks();
  c.selectDatabase = [&](TDataBaseSelectForm& form) {
    offered = form.Aliases();
    form.Select(1);
    return form.Ok();
  };
  d.SetCallbacks(c);

  ASSERT_TRUE(d.ImportDatabase());
  EXPECT_EQ(offered, (std::vector<std::string>{"PLANT", "TEST"}));
  ASSERT_EQ(engine.calls.size(), 1u);
  EXPECT_EQ(engine.calls[0].connection, "UdpServerConfigDatabase");
  EXPECT_EQ(engine.calls[0].alias, "TEST");
  EXPECT_EQ(engine.calls[0].user, "KDSERVER");
  EXPECT_EQ(engine.calls[0].password, "zq");
  EXPECT_EQ(engine.calls[0].sql,
            "SELECT SPD.STATION,ADRESSE,SPINDELNAME,IP_ADRESSE,TYP FROM SPD, STD WHERE "
            "(SPD.STATION = STD.ID) ORDER BY SPD.ADRESSE");
  EXPECT_EQ(engine.openCursors, 0);  // closed after the load
  ASSERT_EQ(d.RowCount(), 3);
  EXPECT_EQ(d.CellText(1, 0), "  C1A2");
  EXPECT_EQ(d.CellText(1, 1), "  0");
  EXPECT_EQ(d.CellText(1, 2), "  192.168.0.10");
  EXPECT_TRUE(d.IsModified());
  EXPECT_TRUE(mRec.messages.empty());
}

// Both a refused login and a record with an invalid address end in one message naming the
// preselected first alias. The cursor is closed and the grid and its file are kept.
TEST_F(ConfigUdpDlgTest, FailedImportShowsMessage99WithAliasAndKeepsGrid) {
  struct TCase {
    const char* what;
    bool failConnect;
    std::vector<TMemoryRecordCursor::TRecord> records;
  };
  const std::vector<TCase> cases = {
      {"login refused", true, {}},
      {"bad IP_ADRESSE", false, {ModuleRecord("1", "2", "192.168.0", "M")}},
  };
  for (const TCase& tc : cases) {
    SCOPED_TRACE(tc.what);
    mRec = TRecorder();
    TConfigUdpDlg& d = Make(kTwoEntries);
    TFakeEngine engine;
    engine.failConnect = tc.failConnect;
    engine.records = tc.records;
    d.SetDatabaseEngine(&engine);
    TConfigUdpCallbacks c = mRec.Callbacks();
    c.selectDatabase = [](TDataBaseSelectForm& form) { return form.Ok(); };
    d.SetCallbacks(c);

    EXPECT_FALSE(d.ImportDatabase());
    ASSERT_EQ(mRec.messages.size(), 1u);
    EXPECT_EQ(mRec.messages[0], "Delete row|Error while loading PLANT !");
    EXPECT_EQ(engine.openCursors, 0);
    EXPECT_EQ(d.CellText(1, 0), "  C1A2");  // the grid is filled only on success
    EXPECT_FALSE(d.IsModified());
    EXPECT_EQ(d.Ok().HostFileName, mHostFile);
  }
}

// When the source choice is cancelled, the engine is never queried and no message is shown.
TEST_F(ConfigUdpDlgTest, CancelledSourceChoiceRunsNoQuery) {
  TConfigUdpDlg& d = Make(kTwoEntries);
  TFakeEngine engine;
  d.SetDatabaseEngine(&engine);
  TConfigUdpCallbacks c = mRec.Callbacks();
  c.selectDatabase = [](TDataBaseSelectForm&) { return false; };
  d.SetCallbacks(c);
  EXPECT_FALSE(d.ImportDatabase());
  EXPECT_TRUE(engine.calls.empty());
  EXPECT_TRUE(mRec.messages.empty());
}

}  // namespace
