/*
 * Wraps one MySQL client handle: it initialises the library once per process, parses host:port,
 * and connects in a character set chosen from how the tables are stored. Its statements, escaping
 * and error reporting all tolerate a missing handle. Connect closes any old handle first, probes
 * the stored character set once connected, and switches the connection to it. Query and the
 * prepared-statement callers feed the failure and deadlock counters that a transaction compares
 * before committing.
 */
#include "db/mysql_connection.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <cstdlib>
#include <mutex>

void InitMysqlLibrary() {
  static std::once_flag once;
  // call_once lets concurrent first calls race safely; only one of them runs the init.
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

MysqlEndpoint ParseMysqlHost(std::string_view text) {
  MysqlEndpoint endpoint{std::string(text), 0};
  size_t colon = text.rfind(':');
  // A text with more than one colon, or one ending in ':', stays all host; e.g. "db:3307" gives
  // host "db" and port 3307, but "db:" stays host "db:" with port 0.
  if (colon == std::string_view::npos || colon + 1 == text.size() || text.find(':') != colon) return endpoint;
  unsigned port = 0;
  for (char c : text.substr(colon + 1)) {
    // Testing port > 65535 before each multiply keeps a long digit run from overflowing the
    // accumulator.
    if (c < '0' || c > '9' || port > 65535) return endpoint;
    port = port * 10 + unsigned(c - '0');
  }
  // A port of 0, or one above 65535 such as "db:70000", leaves the whole text as host.
  if (port == 0 || port > 65535) return endpoint;
  endpoint.host = std::string(text.substr(0, colon));
  endpoint.port = port;
  return endpoint;
}

MysqlConnection::MysqlConnection() {
  InitMysqlLibrary();
}

MysqlConnection::~MysqlConnection() {
  Close();
}

void MysqlConnection::Close() {
  if (handle_) mysql_close(handle_);
  handle_ = nullptr;
}

bool MysqlConnection::Connect(const std::string& host, const std::string& user, const std::string& password,
                              const std::string& database) {
  Close();
  handle_ = mysql_init(nullptr);
  // A failed init leaves the handle null, so Errno and Error then report out of memory.
  if (!handle_) return false;
  MysqlEndpoint endpoint = ParseMysqlHost(host);
  // The character set must be known before the first escape.
  mysql_options(handle_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  if (!mysql_real_connect(handle_, endpoint.host.c_str(), user.c_str(), password.c_str(), database.c_str(),
                          endpoint.port, nullptr, 0)) {
    return false;  // the handle stays, so that its error can be read
  }
  tables_charset_ = StoredCharset();
  // Only latin1 tables keep latin1. Any other character set, or an empty probe result, uses
  // utf8mb4.
  text_charset_ = tables_charset_ == "latin1" ? "latin1" : "utf8mb4";
  // A failure leaves the handle, so that its error can be read.
  return mysql_set_character_set(handle_, text_charset_.c_str()) == 0;
}

// The character set the texts are stored in: the user table's name column
// (every installation has it, and the names are what a login compares),
// else the database's default, which tables made later take.
std::string MysqlConnection::StoredCharset() {
  for (const char* sql :
       {"select character_set_name from information_schema.columns where table_schema=database() and "
        "table_name='user' and column_name='name'",
        "select default_character_set_name from information_schema.schemata where schema_name=database()"}) {
    // A failing probe falls through to the next one; when both fail or return nothing, the result
    // is empty.
    if (mysql_query(handle_, sql) != 0) continue;
    MYSQL_RES* result = mysql_store_result(handle_);
    MYSQL_ROW row = result ? mysql_fetch_row(result) : nullptr;
    std::string name = row && row[0] ? row[0] : "";
    if (result) mysql_free_result(result);
    if (!name.empty()) return name;
  }
  return "";
}

std::string MysqlConnection::CharsetNote() const {
  if (text_charset_ == "latin1")
    return "Mysql tables in latin1: texts are sent and read byte for byte (character set latin1)";
  return "Mysql tables in " + (tables_charset_.empty() ? std::string("?") : tables_charset_) +
         ": texts are sent as utf8mb4";
}

bool MysqlConnection::Query(std::string_view sql) {
  // With no handle the statement counts as a failure without reaching the server.
  bool ok = handle_ && mysql_real_query(handle_, sql.data(), sql.size()) == 0;
  if (!ok) CountFailure();
  return ok;
}

void MysqlConnection::CountFailure(unsigned error) {
  ++failures_;
  if (error == ER_LOCK_DEADLOCK) ++deadlocks_;
}

bool MysqlConnection::Ping() {
  return handle_ && mysql_ping(handle_) == 0;
}

unsigned MysqlConnection::Errno() const {
  // No handle reports CR_OUT_OF_MEMORY, matching a failed mysql_init.
  return handle_ ? mysql_errno(handle_) : CR_OUT_OF_MEMORY;
}

std::string MysqlConnection::Error() const {
  return handle_ ? mysql_error(handle_) : "out of memory";
}

std::string MysqlConnection::Escape(std::string_view text) const {
  // Escaping at most doubles each byte, plus a terminator; the string is then cut to the length
  // actually written.
  std::string out(text.size() * 2 + 1, '\0');
  // With a handle, escaping follows the connection's character set; without one, the library
  // escapes without reference to any connection.
  unsigned long n = handle_ ? mysql_real_escape_string(handle_, out.data(), text.data(), text.size())
                            : mysql_escape_string(out.data(), text.data(), text.size());
  out.resize(n);
  return out;
}
