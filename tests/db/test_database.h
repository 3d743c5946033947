// The private MariaDB instance the test command starts (scripts/mariadb.sh).
// Its address comes from KMAP_DB_HOST, KMAP_DB_USER and KMAP_DB_PASSWORD; a
// test that finds them missing fails instead of passing silently.
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "db/mysql_connection.h"

struct TestDatabase {
  std::string host, user, password;

  static TestDatabase FromEnvironment() {
    auto get = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    };
    return {get("KMAP_DB_HOST"), get("KMAP_DB_USER"), get("KMAP_DB_PASSWORD")};
  }
  bool Configured() const { return !host.empty() && !user.empty(); }
};

class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = TestDatabase::FromEnvironment();
    ASSERT_TRUE(config_.Configured()) << "KMAP_DB_HOST/KMAP_DB_USER are not set: run the tests through "
                                         "scripts/run-tests.sh, which starts the private MariaDB instance";
    ASSERT_TRUE(db_.Connect(config_.host, config_.user, config_.password, "kasrv")) << db_.Error();
  }
  TestDatabase config_;
  MysqlConnection db_;
};
