// The module database engine over ODBC (unixODBC): the data source names (DSNs) the driver
// manager knows, and a query on one of them under a login. Which database answers is the DSN's
// business, so any engine with an ODBC driver serves; see udp/README.md for setting one up.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "udp/module_database_engine.h"

class TOdbcDatabaseEngine : public TModuleDatabaseEngine {
 public:
  // User and system DSNs, in the driver manager's order.
  std::vector<std::string> AliasNames() override;

  // Connects to the DSN with the login's user name and password, runs the query and reads the
  // whole result; statement and connection are closed before it returns, also when it throws.
  // Columns of fixed-width character types come without their trailing blanks. The connection
  // name only labels error texts.
  std::unique_ptr<TRecordCursor> OpenQuery(const std::string& connectionName,
                                           const std::string& alias, const TDatabaseLogin& login,
                                           const std::string& sql) override;
};
