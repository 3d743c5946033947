// The tables of the `kasrv` database that the server creates when missing,
// with their statements in the order they run.
#pragma once
#include <string>
#include <vector>

// The database the server works in.
inline constexpr const char* kDatabaseName = "kasrv";

struct SchemaTable {
  const char* name;
  std::vector<const char*> statements;
};

// The account, position, message and attachment tables, in creation order.
// The per-user object tables are created on demand elsewhere.
const std::vector<SchemaTable>& SchemaTables();

class MysqlConnection;

// Runs the statements of every table that `existing` (the names "show
// tables" gave, at most the first 100 are compared) does not list. The
// statements' results are ignored: a table that exists after all makes
// them fail harmlessly.
void CreateMissingTables(MysqlConnection& db, const std::vector<std::string>& existing);
// "show tables", then CreateMissingTables; false when "show tables" fails.
bool EnsureSchema(MysqlConnection& db);
