// The ODBC engine against the sample module database and small SQLite fixtures, through a
// private driver manager set-up (ODBCSYSINI, ODBCINI in a temporary directory): the data source
// list, the import of the sample plant, column values, failures with their texts, that nothing
// stays open, and the configuration dialog's import with the real engine.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/kd_text_file.h"
#include "udp/config_udp_dlg.h"
#include "udp/data_base_select_form.h"
#include "udp/module_data_base.h"
#include "udp/module_database_engine.h"
#include "udp/odbc_database.h"
#include "udp/tests/sample_plant.h"
#include "udp/tests/udp_test_files.h"

namespace {

const char kSampleSource[] = "KD_MODULE_DB";  // the name the shipped template gives
const char kUserSource[] = "KD_USER_SOURCE";
const char kBadIpSource[] = "KD_BAD_IP";
const char kColumnTypesSource[] = "KD_COLUMN_TYPES";
const char kMissingFileSource[] = "KD_MISSING_FILE";
const char kUnknownSource[] = "KD_NO_SUCH_SOURCE";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string SqliteSource(const std::string& name, const std::string& database) {
  return "[" + name + "]\nDriver=SQLite3\nDatabase=" + database + "\nNoCreat=1\n\n";
}

// The driver manager reads its files from here for the whole test program. The sample source is
// the shipped template filled in, as scripts/install-dsn.sh does.
class PrivateOdbcSetup : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(mDir.Ok());
    mDir.Write("odbcinst.ini", "[SQLite3]\nDescription=SQLite 3\nDriver=" DNC_SQLITE_ODBC_DRIVER "\n");
    const std::string system =
        Replace(ReadFile(DNC_ODBC_TEMPLATE), "@DATABASE@", DNC_MODULE_DB_FILE) + "\n" +
        SqliteSource(kBadIpSource, DNC_TEST_DB_DIR "/bad_ip.sqlite") +
        SqliteSource(kColumnTypesSource, DNC_TEST_DB_DIR "/column_types.sqlite") +
        SqliteSource(kMissingFileSource, DNC_TEST_DB_DIR "/missing.sqlite");
    mDir.Write("odbc.ini", system);
    const std::string userIni =
        mDir.Write("user_odbc.ini", SqliteSource(kUserSource, DNC_MODULE_DB_FILE));
    setenv("ODBCSYSINI", mDir.Path("").c_str(), 1);
    setenv("ODBCINI", userIni.c_str(), 1);
  }

 private:
  TempDir mDir;
};

[[maybe_unused]] ::testing::Environment* const gOdbcSetup =
    ::testing::AddGlobalTestEnvironment(new PrivateOdbcSetup);

const TDatabaseLogin kLogin{kModuleDatabaseUser, kModuleDatabasePassword};

// Descriptors of this process open on the file: a closed connection leaves none.
int OpenDescriptors(const std::string& file) {
  std::error_code ec;
  const auto target = std::filesystem::canonical(file, ec);
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkEc;
    if (std::filesystem::read_symlink(fd.path(), linkEc) == target) ++count;
  }
  return count;
}

TEST(OdbcEngineTest, AliasNamesListSystemAndUserSources) {
  TOdbcDatabaseEngine engine;
  std::vector<std::string> names = engine.AliasNames();
  std::sort(names.begin(), names.end());
  std::vector<std::string> expected = {kSampleSource, kUserSource, kBadIpSource,
                                       kColumnTypesSource, kMissingFileSource};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST(OdbcEngineTest, SamplePlantImportsAsDerivedByHand) {
  TOdbcDatabaseEngine engine;
  for (const char* source : {kSampleSource, kUserSource}) {
    SCOPED_TRACE(source);
    std::unique_ptr<TRecordCursor> cursor =
        engine.OpenQuery(kModuleDatabaseConnection, source, kLogin, kModuleDatabaseQuery);
    EXPECT_EQ(OpenDescriptors(DNC_MODULE_DB_FILE), 0);  // all read, connection closed
    int result = -1;
    TModuleDataBase list(nullptr, result);
    ASSERT_EQ(list.LoadFromDataSet(*cursor), LOAD_OK);
    ExpectSamplePlant(list);
  }
}

TEST(OdbcEngineTest, FieldsByNameInAnyCaseWithNullsAndBlanks) {
  TOdbcDatabaseEngine engine;
  std::unique_ptr<TRecordCursor> cursor =
      engine.OpenQuery(kModuleDatabaseConnection, kColumnTypesSource, kLogin,
                       "SELECT FIXED, VARIABLE, NUMBER FROM PADDING ORDER BY NUMBER DESC");
  ASSERT_EQ(cursor->RecordCount(), 2u);
  cursor->First();
  // SQLite has no fixed-width text: what was stored comes back, blanks and all.
  EXPECT_EQ(cursor->FieldValue("fixed"), "ab  ");
  EXPECT_EQ(cursor->FieldValue("Variable"), "ab  ");
  EXPECT_EQ(cursor->FieldAsInteger("NUMBER"), 7);
  cursor->Next();
  ASSERT_FALSE(cursor->Eof());
  EXPECT_EQ(cursor->FieldValue("FIXED"), std::nullopt);
  EXPECT_EQ(cursor->FieldValue("VARIABLE"), "");  // empty text is not null
  EXPECT_EQ(cursor->FieldValue("NUMBER"), std::nullopt);
  EXPECT_THROW(cursor->FieldValue("MISSING"), TRecordCursorError);
  cursor->Next();
  EXPECT_TRUE(cursor->Eof());
}

TEST(OdbcEngineTest, LongValuesArriveWhole) {
  TOdbcDatabaseEngine engine;
  // 1000 zero bytes as hex, each "00" turned into "xy": 2000 characters, read in several parts.
  std::unique_ptr<TRecordCursor> cursor =
      engine.OpenQuery(kModuleDatabaseConnection, kColumnTypesSource, kLogin,
                       "SELECT replace(hex(zeroblob(1000)), '00', 'xy') AS LONGTEXT");
  cursor->First();
  std::string expected;
  for (int i = 0; i < 1000; ++i) expected += "xy";
  EXPECT_EQ(cursor->FieldValue("LONGTEXT"), expected);
}

TEST(OdbcEngineTest, FailuresNameTheSourceButNeverThePassword) {
  const TDatabaseLogin login{"KDSERVER", "Pw-4711-geheim"};
  const struct {
    const char* what;
    const char* source;
    const char* sql;
    const char* state;  // expected SQLSTATE, or null where the driver chooses
  } cases[] = {
      {"unknown source", kUnknownSource, kModuleDatabaseQuery, "IM002"},
      {"database file missing", kMissingFileSource, kModuleDatabaseQuery, nullptr},
      {"no such table", kColumnTypesSource, kModuleDatabaseQuery, nullptr},
      {"syntax error", kSampleSource, "SELEKT * FROM SPD", nullptr},
      {"statement without a result", kColumnTypesSource, "UPDATE PADDING SET NUMBER = 8 WHERE 0",
       nullptr},
  };
  TOdbcDatabaseEngine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      engine.OpenQuery(kModuleDatabaseConnection, c.source, login, c.sql);
      ADD_FAILURE() << "no error";
    } catch (const TDatabaseError& e) {
      const std::string text = e.what();
      EXPECT_NE(text.find(std::string("\"") + c.source + "\""), std::string::npos) << text;
      EXPECT_NE(text.find(kModuleDatabaseConnection), std::string::npos) << text;
      if (c.state) {
        EXPECT_NE(text.find(std::string("SQLSTATE ") + c.state), std::string::npos) << text;
      }
      EXPECT_EQ(text.find(login.Password), std::string::npos) << text;
    }
  }
  EXPECT_EQ(OpenDescriptors(DNC_MODULE_DB_FILE), 0);
  EXPECT_EQ(OpenDescriptors(DNC_TEST_DB_DIR "/column_types.sqlite"), 0);
  EXPECT_FALSE(FileExists(DNC_TEST_DB_DIR "/missing.sqlite"));  // NoCreat: nothing made
}

TEST(OdbcEngineTest, EmptySourceNameIsRefusedNotTheDefault) {
  TOdbcDatabaseEngine engine;
  EXPECT_THROW(engine.OpenQuery(kModuleDatabaseConnection, "", kLogin, kModuleDatabaseQuery),
               TDatabaseError);
}

// The real engine, whose list also names a source that went away after it was listed.
class TStaleListEngine : public TOdbcDatabaseEngine {
 public:
  std::vector<std::string> AliasNames() override {
    std::vector<std::string> names = TOdbcDatabaseEngine::AliasNames();
    names.push_back(kUnknownSource);
    return names;
  }
};

// The configuration dialog's import with the real engine: the sources offered, the grid filled,
// message 99 (caption 82) for each failure, and the next import working.
class OdbcImportDlgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mTexts.GetLoadState(), TF_LOADED);
    ASSERT_TRUE(mDir.Ok());
    mHostFile = mDir.Write("KD_HOSTS.INI", "[C9A9]\nId=1\nIp=10.9.9.9\n");
    int result = -1;
    TModuleDataBase list(mHostFile.c_str(), result);
    ASSERT_EQ(result, LOAD_OK);
    mDlg.emplace(31232, "", false, list, &mTexts);
    mDlg->SetDatabaseEngine(&mEngine);
  }
  // One import of the source of that name, as a user would choose it from the list.
  bool Import(const std::string& source) {
    TConfigUdpCallbacks c;
    c.message = [this](const std::string& text, const std::string& caption) {
      mMessages.push_back(caption + "|" + text);
    };
    c.selectDatabase = [this, source](TDataBaseSelectForm& form) {
      mOffered = form.Aliases();
      for (size_t i = 0; i < mOffered.size(); ++i) {
        if (mOffered[i] == source) form.Select(static_cast<int>(i));
      }
      form.Ok();
      mChosen = form.Alias();
      return true;
    };
    mDlg->SetCallbacks(c);
    return mDlg->ImportDatabase();
  }

  TempDir mDir;
  TKDTextFile mTexts{DNC_UDP_LANG_DIR "/dncudp.ENG"};
  std::string mHostFile;
  TStaleListEngine mEngine;
  std::optional<TConfigUdpDlg> mDlg;
  std::vector<std::string> mMessages;
  std::vector<std::string> mOffered;
  std::string mChosen;
};

TEST_F(OdbcImportDlgTest, SampleSourceFillsTheGrid) {
  ASSERT_TRUE(Import(kSampleSource));
  EXPECT_EQ(mChosen, kSampleSource);
  EXPECT_TRUE(mMessages.empty());
  ExpectSamplePlantGrid(*mDlg);
  EXPECT_TRUE(mDlg->IsModified());
}

TEST_F(OdbcImportDlgTest, FailuresShowMessage99AndTheNextImportWorks) {
  for (const char* source : {kUnknownSource, kBadIpSource, kMissingFileSource}) {
    SCOPED_TRACE(source);
    mMessages.clear();
    EXPECT_FALSE(Import(source));
    ASSERT_EQ(mChosen, source);
    ASSERT_EQ(mMessages.size(), 1u);
    EXPECT_EQ(mMessages[0], std::string("Delete row|Error while loading ") + source + " !");
    EXPECT_EQ(mDlg->CellText(1, TConfigUdpDlg::COL_MODULE), "  C9A9");  // grid untouched
    EXPECT_FALSE(mDlg->IsModified());
  }
  EXPECT_EQ(OpenDescriptors(DNC_TEST_DB_DIR "/bad_ip.sqlite"), 0);
  mMessages.clear();
  ASSERT_TRUE(Import(kSampleSource));
  EXPECT_TRUE(mMessages.empty());
  ExpectSamplePlantGrid(*mDlg);
}

}  // namespace
