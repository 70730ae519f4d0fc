// The module database engine over ODBC: the data source names of the driver manager and one query
// per connection, with every failure turned into an error that names source and connection.
#include "udp/odbc_database.h"

#include <sql.h>
#include <sqlext.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr SQLULEN kLoginTimeoutSeconds = 15;  // a dead server must not hang the dialog

SQLCHAR* SqlText(const std::string& text) {
  return reinterpret_cast<SQLCHAR*>(const_cast<char*>(text.c_str()));
}

// One ODBC handle; freeing it ends what it holds. A connection handle is disconnected first.
class THandle {
 public:
  THandle(SQLSMALLINT type, SQLHANDLE parent) : mType(type) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(type, parent, &mHandle))) mHandle = SQL_NULL_HANDLE;
  }
  ~THandle() {
    if (mConnected) SQLDisconnect(mHandle);
    if (mHandle != SQL_NULL_HANDLE) SQLFreeHandle(mType, mHandle);
  }
  THandle(THandle&& other) noexcept
      : mType(other.mType),
        mHandle(std::exchange(other.mHandle, nullptr)),
        mConnected(std::exchange(other.mConnected, false)) {}
  THandle(const THandle&) = delete;
  THandle& operator=(const THandle&) = delete;

  explicit operator bool() const { return mHandle != SQL_NULL_HANDLE; }
  SQLHANDLE Get() const { return mHandle; }
  SQLSMALLINT Type() const { return mType; }
  void SetConnected() { mConnected = true; }

 private:
  SQLSMALLINT mType;
  SQLHANDLE mHandle = SQL_NULL_HANDLE;
  bool mConnected = false;
};

// The diagnostic records of a handle as one line: "SQLSTATE <state>: <message>; ...".
std::string Diagnostics(SQLSMALLINT type, SQLHANDLE handle) {
  std::string text;
  for (SQLSMALLINT record = 1; handle != SQL_NULL_HANDLE && record <= 8; ++record) {
    SQLCHAR state[SQL_SQLSTATE_SIZE + 1] = {};
    SQLINTEGER native = 0;
    SQLCHAR message[1024] = {};
    SQLSMALLINT length = 0;
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, handle, record, state, &native, message,
                                     sizeof message, &length))) {
      break;
    }
    // Server messages come in several lines ("FATAL: ...", "DETAIL: ..."): one line of text.
    std::string line(reinterpret_cast<const char*>(message));
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!text.empty()) text += "; ";
    text += "SQLSTATE ";
    text += reinterpret_cast<const char*>(state);
    text += ": " + line;
  }
  return text.empty() ? "no diagnostic record" : text;
}

THandle NewEnvironment() {
  THandle env(SQL_HANDLE_ENV, SQL_NULL_HANDLE);
  if (!env) throw TDatabaseError("ODBC: the driver manager gives no environment handle");
  SQLRETURN rc = SQLSetEnvAttr(env.Get(), SQL_ATTR_ODBC_VERSION,
                               reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
  if (!SQL_SUCCEEDED(rc)) {
    throw TDatabaseError("ODBC: setting the version failed: " +
                         Diagnostics(SQL_HANDLE_ENV, env.Get()));
  }
  return env;
}

bool IsFixedWidthCharacter(SQLSMALLINT sqlType) {
  return sqlType == SQL_CHAR || sqlType == SQL_WCHAR;
}

// One query on one data source; every failure becomes a TDatabaseError that names the
// connection and the data source, with the password blanked out of whatever a driver says.
class TQuery {
 public:
  TQuery(const std::string& connectionName, const std::string& alias, const TDatabaseLogin& login)
      : mContext(connectionName + ": data source \"" + alias + "\""),
        mAlias(alias),
        mLogin(login) {}

  std::unique_ptr<TRecordCursor> Run(const std::string& sql) {
    // Without a name the driver manager would fall back to its default source.
    if (mAlias.empty()) throw TDatabaseError(mContext + ": no data source name");
    THandle env = NewEnvironment();
    THandle dbc(SQL_HANDLE_DBC, env.Get());
    if (!dbc) Fail("allocating a connection", env);
    SQLSetConnectAttr(dbc.Get(), SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(kLoginTimeoutSeconds), 0);
    // SQLConnect takes the password as its own argument: no connection string holds it.
    SQLRETURN rc = SQLConnect(dbc.Get(), SqlText(mAlias), SQL_NTS, SqlText(mLogin.UserName),
                              SQL_NTS, SqlText(mLogin.Password), SQL_NTS);
    if (!SQL_SUCCEEDED(rc)) Fail("connecting as " + mLogin.UserName, dbc);
    dbc.SetConnected();

    THandle stmt(SQL_HANDLE_STMT, dbc.Get());
    if (!stmt) Fail("allocating a statement", dbc);
    if (!SQL_SUCCEEDED(SQLExecDirect(stmt.Get(), SqlText(sql), SQL_NTS))) Fail("the query", stmt);
    return ReadAll(stmt);
    // stmt, then dbc (disconnected), then env are freed here and on every throw
  }

 private:
  struct TColumn {
    std::string Name;
    bool FixedWidth;
  };

  [[noreturn]] void Fail(const std::string& what, const THandle& handle) const {
    std::string text = mContext + ": " + what + " failed: " +
                       Diagnostics(handle.Type(), handle.Get());
    throw TDatabaseError(WithoutPassword(std::move(text)));
  }

  std::string WithoutPassword(std::string text) const {
    const std::string& password = mLogin.Password;
    if (password.empty()) return text;
    for (size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at + 3)) {
      text.replace(at, password.size(), "***");
    }
    return text;
  }

  std::vector<TColumn> Columns(const THandle& stmt) const {
    SQLSMALLINT count = 0;
    if (!SQL_SUCCEEDED(SQLNumResultCols(stmt.Get(), &count))) Fail("describing the result", stmt);
    if (count <= 0) throw TDatabaseError(mContext + ": the query gives no result set");
    std::vector<TColumn> columns;
    for (SQLUSMALLINT i = 1; i <= static_cast<SQLUSMALLINT>(count); ++i) {
      SQLCHAR name[256] = {};
      SQLSMALLINT nameLength = 0, sqlType = 0, decimals = 0, nullable = 0;
      SQLULEN size = 0;
      if (!SQL_SUCCEEDED(SQLDescribeCol(stmt.Get(), i, name, sizeof name, &nameLength, &sqlType,
                                        &size, &decimals, &nullable))) {
        Fail("describing column " + std::to_string(i), stmt);
      }
      columns.push_back({reinterpret_cast<const char*>(name), IsFixedWidthCharacter(sqlType)});
    }
    return columns;
  }

  // The column of the current row as text, in as many parts as the driver needs; none for null.
  std::optional<std::string> Value(const THandle& stmt, SQLUSMALLINT column) const {
    std::string value;
    char part[512];
    for (;;) {
      SQLLEN indicator = 0;
      SQLRETURN rc = SQLGetData(stmt.Get(), column, SQL_C_CHAR, part, sizeof part, &indicator);
      if (rc == SQL_NO_DATA) break;  // the previous part was the last
      if (!SQL_SUCCEEDED(rc)) Fail("reading column " + std::to_string(column), stmt);
      if (indicator == SQL_NULL_DATA) return std::nullopt;
      const bool truncated =
          indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof part);
      value.append(part, truncated ? sizeof part - 1 : static_cast<size_t>(indicator));
      if (!truncated) break;
    }
    return value;
  }

  std::unique_ptr<TRecordCursor> ReadAll(const THandle& stmt) const {
    const std::vector<TColumn> columns = Columns(stmt);
    std::vector<TMemoryRecordCursor::TRecord> records;
    for (;;) {
      SQLRETURN rc = SQLFetch(stmt.Get());
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) Fail("fetching row " + std::to_string(records.size() + 1), stmt);
      TMemoryRecordCursor::TRecord record;
      for (size_t i = 0; i < columns.size(); ++i) {
        std::optional<std::string> v = Value(stmt, static_cast<SQLUSMALLINT>(i + 1));
        if (v && columns[i].FixedWidth) {
          while (!v->empty() && v->back() == ' ') v->pop_back();
        }
        record.emplace_back(columns[i].Name, std::move(v));
      }
      records.push_back(std::move(record));
    }
    return std::make_unique<TMemoryRecordCursor>(std::move(records));
  }

  std::string mContext;
  const std::string& mAlias;
  const TDatabaseLogin& mLogin;
};

}  // namespace

std::vector<std::string> TOdbcDatabaseEngine::AliasNames() {
  THandle env = NewEnvironment();
  std::vector<std::string> names;
  SQLUSMALLINT direction = SQL_FETCH_FIRST;  // user and system sources
  for (;;) {
    SQLCHAR name[1024] = {};
    SQLCHAR description[1024] = {};
    SQLSMALLINT nameLength = 0, descriptionLength = 0;
    SQLRETURN rc = SQLDataSources(env.Get(), direction, name, sizeof name, &nameLength,
                                  description, sizeof description, &descriptionLength);
    if (rc == SQL_NO_DATA) break;
    if (!SQL_SUCCEEDED(rc)) {
      throw TDatabaseError("ODBC: listing the data sources failed: " +
                           Diagnostics(SQL_HANDLE_ENV, env.Get()));
    }
    names.emplace_back(reinterpret_cast<const char*>(name));
    direction = SQL_FETCH_NEXT;
  }
  return names;
}

std::unique_ptr<TRecordCursor> TOdbcDatabaseEngine::OpenQuery(const std::string& connectionName,
                                                             const std::string& alias,
                                                             const TDatabaseLogin& login,
                                                             const std::string& sql) {
  return TQuery(connectionName, alias, login).Run(sql);
}
