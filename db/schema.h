// The tables of the `kasrv` database that the server creates when missing,
// with their statements in the order they run.
#pragma once
#include <string>
#include <vector>

struct SchemaTable {
  const char* name;
  std::vector<const char*> statements;
};

// The account, position, message and attachment tables, in creation order.
// The per-user object tables are created on demand elsewhere.
const std::vector<SchemaTable>& SchemaTables();
