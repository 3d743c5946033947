// MysqlConnection: one connection of the MariaDB/MySQL C client library.
//
// The host text is a host name or address, optionally followed by ":port"
// (a form no plain host name uses); without a port the library's default
// applies (port 0: MYSQL_TCP_PORT or 3306; "localhost" means the library's
// Unix socket, MYSQL_UNIX_PORT). The character set is utf8mb4, set before
// any text is escaped. Not thread-safe: each database thread owns its own.
#pragma once
#include <mysql.h>

#include <cstdint>
#include <string>
#include <string_view>

// Initialises the client library once per process, before any thread
// connects. Safe to call again.
void InitMysqlLibrary();

struct MysqlEndpoint {
  std::string host;
  unsigned port = 0;
};
// Splits "host:port"; a text without a valid port is all host.
MysqlEndpoint ParseMysqlHost(std::string_view text);

class MysqlConnection {
 public:
  MysqlConnection();
  ~MysqlConnection();
  MysqlConnection(const MysqlConnection&) = delete;
  MysqlConnection& operator=(const MysqlConnection&) = delete;

  // Closes any previous handle and connects to `database`, in the text
  // character set its tables call for (see above).
  bool Connect(const std::string& host, const std::string& user, const std::string& password,
               const std::string& database);
  void Close();
  bool IsOpen() const { return handle_ != nullptr; }

  bool Query(std::string_view sql);
  bool Ping();
  // How many statements have failed on this connection since it was made:
  // a transaction that must be all or nothing compares it before it commits
  // (SqlTransaction::CommitIfNoneFailed). Query counts its own failures;
  // prepared statements count theirs through CountFailure with their
  // statement's error number.
  uint64_t failures() const { return failures_; }
  void CountFailure() { CountFailure(Errno()); }
  void CountFailure(unsigned error);
  // How many of those failures were deadlocks (1213, also what a cluster
  // answers when a concurrent transaction on another node won): the server
  // rolled the whole transaction back, so running it again may succeed.
  uint64_t deadlocks() const { return deadlocks_; }
  unsigned Errno() const;
  std::string Error() const;

  // The text as it must appear between single quotes in a statement.
  std::string Escape(std::string_view text) const;

  MYSQL* handle() const { return handle_; }

  // "latin1" or "utf8mb4": what the connection speaks; and what it found
  // (the user table's name column, else the database's default; empty when
  // neither could be read).
  const std::string& text_charset() const { return text_charset_; }
  const std::string& tables_charset() const { return tables_charset_; }
  // The run log's line about that choice.
  std::string CharsetNote() const;

 private:
  std::string StoredCharset();

  MYSQL* handle_ = nullptr;
  uint64_t failures_ = 0;
  uint64_t deadlocks_ = 0;
  std::string text_charset_, tables_charset_;
};
