// What the configuration dialog needs of a database engine to import the module host list: the
// names of the data sources a user may choose, and a query on one of them under a login. The
// ODBC engine (udp/odbc_database.h) is the one the program uses; tests may put in their own.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "udp/record_cursor.h"

// Any failure of the engine: no driver manager, unknown source, refused login, bad query.
// The text names what failed but never carries a password.
class TDatabaseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TDatabaseLogin {
  std::string UserName;
  std::string Password;
};

// The connection name, login and query of the module database import.
constexpr const char* kModuleDatabaseConnection = "UdpServerConfigDatabase";
constexpr const char* kModuleDatabaseUser = "KDSERVER";
constexpr const char* kModuleDatabasePassword = "zq";
constexpr const char* kModuleDatabaseQuery =
    "SELECT SPD.STATION,ADRESSE,SPINDELNAME,IP_ADRESSE,TYP FROM SPD, STD "
    "WHERE (SPD.STATION = STD.ID) ORDER BY SPD.ADRESSE";

class TModuleDatabaseEngine {
 public:
  virtual ~TModuleDatabaseEngine() = default;

  // The data source names, in the engine's order. Throws TDatabaseError.
  virtual std::vector<std::string> AliasNames() = 0;

  // Connects to the alias under the login and runs the query. The cursor owns the statement and
  // the connection: destroying it closes both. Throws TDatabaseError; nothing stays open then.
  virtual std::unique_ptr<TRecordCursor> OpenQuery(const std::string& connectionName,
                                                   const std::string& alias,
                                                   const TDatabaseLogin& login,
                                                   const std::string& sql) = 0;
};
