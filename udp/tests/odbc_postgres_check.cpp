// The ODBC engine against PostgreSQL, run by postgres_import_test.sh on a private cluster that
// holds the sample module database (udp/db/module_db.sql) and the padding fixture. The script
// names the data sources in the environment:
//   DNC_PG_SOURCE           the module database, login KDSERVER/zq with SELECT on its tables
//   DNC_PG_SOURCE_NO_GRANT  a database KDSERVER may not connect to
//   DNC_PG_WRONG_PASSWORD   a password the server refuses
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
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

std::string FromEnvironment(const char* name) {
  const char* value = getenv(name);
  return value ? value : "";
}

class OdbcPostgresTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(mSource.empty() || mNoGrantSource.empty() || mWrongPassword.empty())
        << "run by postgres_import_test.sh, which sets up the cluster and the data sources";
  }
  // The error text of a query that must fail.
  std::string ErrorOf(const std::string& source, const TDatabaseLogin& login) {
    try {
      mEngine.OpenQuery(kModuleDatabaseConnection, source, login, kModuleDatabaseQuery);
    } catch (const TDatabaseError& e) {
      return e.what();
    }
    ADD_FAILURE() << "no error from " << source;
    return {};
  }

  const std::string mSource = FromEnvironment("DNC_PG_SOURCE");
  const std::string mNoGrantSource = FromEnvironment("DNC_PG_SOURCE_NO_GRANT");
  const std::string mWrongPassword = FromEnvironment("DNC_PG_WRONG_PASSWORD");
  TOdbcDatabaseEngine mEngine;
};

TEST_F(OdbcPostgresTest, AliasNamesListTheSources) {
  const std::vector<std::string> names = mEngine.AliasNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), mSource), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), mNoGrantSource), 1);
}

// IP_ADRESSE is CHAR(15) here and comes padded from the server: the import only parses the
// addresses because the engine drops the padding.
TEST_F(OdbcPostgresTest, SamplePlantImportsAsDerivedByHand) {
  std::unique_ptr<TRecordCursor> cursor =
      mEngine.OpenQuery(kModuleDatabaseConnection, mSource,
                        {kModuleDatabaseUser, kModuleDatabasePassword}, kModuleDatabaseQuery);
  int result = -1;
  TModuleDataBase list(nullptr, result);
  ASSERT_EQ(list.LoadFromDataSet(*cursor), LOAD_OK);
  ExpectSamplePlant(list);
}

TEST_F(OdbcPostgresTest, FixedWidthColumnsLoseTheirPaddingOnly) {
  std::unique_ptr<TRecordCursor> cursor = mEngine.OpenQuery(
      kModuleDatabaseConnection, mSource, {kModuleDatabaseUser, kModuleDatabasePassword},
      "SELECT FIXED, VARIABLE, NUMBER FROM PADDING ORDER BY NUMBER");  // nulls sort last
  ASSERT_EQ(cursor->RecordCount(), 2u);
  cursor->First();
  EXPECT_EQ(cursor->FieldValue("FIXED"), "ab");  // stored as "ab" and six blanks
  EXPECT_EQ(cursor->FieldValue("variable"), "ab  ");
  EXPECT_EQ(cursor->FieldAsInteger("Number"), 7);
  cursor->Next();
  EXPECT_EQ(cursor->FieldValue("FIXED"), std::nullopt);
  EXPECT_EQ(cursor->FieldValue("VARIABLE"), "");
  EXPECT_EQ(cursor->FieldValue("NUMBER"), std::nullopt);
}

TEST_F(OdbcPostgresTest, RefusedLoginsNameTheSourceButNeverThePassword) {
  const std::string wrong = ErrorOf(mSource, {kModuleDatabaseUser, mWrongPassword});
  EXPECT_NE(wrong.find("\"" + mSource + "\""), std::string::npos) << wrong;
  EXPECT_NE(wrong.find("SQLSTATE "), std::string::npos) << wrong;
  EXPECT_EQ(wrong.find(mWrongPassword), std::string::npos) << wrong;

  const std::string noGrant =
      ErrorOf(mNoGrantSource, {kModuleDatabaseUser, kModuleDatabasePassword});
  EXPECT_NE(noGrant.find("\"" + mNoGrantSource + "\""), std::string::npos) << noGrant;
  EXPECT_EQ(noGrant.find(kModuleDatabasePassword), std::string::npos) << noGrant;
}

// The dialog's import with its fixed login: the grid from the module database, message 99 with
// the source name for a database that does not grant the login, and a working import after it.
TEST_F(OdbcPostgresTest, DialogImportFillsGridOrShowsMessage99) {
  TKDTextFile texts(DNC_UDP_LANG_DIR "/dncudp.ENG");
  ASSERT_EQ(texts.GetLoadState(), TF_LOADED);
  int result = -1;
  TModuleDataBase empty(nullptr, result);
  TConfigUdpDlg dlg(31232, "", false, empty, &texts);
  dlg.SetDatabaseEngine(&mEngine);
  std::vector<std::string> messages;
  auto importFrom = [&](const std::string& source) {
    TConfigUdpCallbacks c;
    c.message = [&](const std::string& text, const std::string& caption) {
      messages.push_back(caption + "|" + text);
    };
    c.selectDatabase = [&](TDataBaseSelectForm& form) {
      for (size_t i = 0; i < form.Aliases().size(); ++i) {
        if (form.Aliases()[i] == source) form.Select(static_cast<int>(i));
      }
      return form.Ok() && form.Alias() == source;
    };
    dlg.SetCallbacks(c);
    return dlg.ImportDatabase();
  };

  EXPECT_FALSE(importFrom(mNoGrantSource));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Delete row|Error while loading " + mNoGrantSource + " !");
  EXPECT_FALSE(dlg.IsModified());

  messages.clear();
  ASSERT_TRUE(importFrom(mSource));
  EXPECT_TRUE(messages.empty());
  ExpectSamplePlantGrid(dlg);
}

}  // namespace
