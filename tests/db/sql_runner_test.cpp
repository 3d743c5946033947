/*
 * Tests the SQL helpers against a live test database: host and port parsing, single-value reads,
 * row walking, escaping, blob storage and blob reads, plus the fixed table list the schema holds.
 * Each SqlRunnerTest case gets its own table, named after the process id so parallel runs don't
 * collide, and drops it on tear-down. Blob buffers returned by GetBlobData belong to the caller
 * and go back through KmFree.
 */
#include "db/sql_runner.h"

#include <unistd.h>

#include <string>
#include <vector>

#include "db/schema.h"
#include "foundation/alloc.h"
#include "test_database.h"

namespace {

TEST(MysqlHost, PortFormIsExplicit) {
  const struct {
    const char* text;
    const char* host;
    unsigned port;
  } cases[] = {
      {"db.example", "db.example", 0},
      {"127.0.0.1:13306", "127.0.0.1", 13306},
      {"localhost", "localhost", 0},
      {"host:", "host:", 0},
      {"host:99999", "host:99999", 0},
      {"host:12ab", "host:12ab", 0},
      {"::1", "::1", 0},  // an IPv6 address is never split
  };
  for (const auto& c : cases) {
    MysqlEndpoint e = ParseMysqlHost(c.text);
    EXPECT_EQ(e.host, c.host) << c.text;
    EXPECT_EQ(e.port, c.port) << c.text;
  }
}

class SqlRunnerTest : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    table_ = "t_runner_" + std::to_string(getpid());
    ASSERT_TRUE(db_.Query("drop table if exists " + table_));
    ASSERT_TRUE(db_.Query("create table " + table_ +
                          " (id int primary key, name char(64), n bigint, data longblob)"));
  }
  void TearDown() override { db_.Query("drop table if exists " + table_); }
  std::string table_;
};

// NULL and a missing row both read as 0, so only a failed statement is told apart, by -1.
TEST_F(SqlRunnerTest, NumbersFromTheFirstRow) {
  ASSERT_TRUE(
      db_.Query("insert into " + table_ + " (id, name, n) values (1, 'a', -9000000000), (2, 'b', NULL)"));
  EXPECT_EQ(DoAndGetSqlRowNum64(db_, "select n from " + table_ + " where id = 1"), -9000000000LL);
  EXPECT_EQ(DoAndGetSqlRowNum64(db_, "select n from " + table_ + " where id = 2"), 0);  // NULL
  EXPECT_EQ(DoAndGetSqlRowNum64(db_, "select n from " + table_ + " where id = 3"), 0);  // no row
  EXPECT_EQ(DoAndGetSqlRowNum64(db_, "select nosuchcolumn from " + table_), -1);
  EXPECT_EQ(DoAndGetSqlRowNum(db_, "select count(*) from " + table_), 2);

  int64_t a = 7, b = 7;
  EXPECT_TRUE(DoAndGetSqlTowValue(db_, "select id, n from " + table_ + " where id = 1", &a, &b));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, -9000000000LL);
  // A missing row makes DoAndGetSqlTowValue return false and zero both outputs, overwriting the
  // earlier 1 and -9000000000.
  EXPECT_FALSE(DoAndGetSqlTowValue(db_, "select id, n from " + table_ + " where id = 5", &a, &b));
  EXPECT_EQ(a, 0);
  EXPECT_EQ(b, 0);
  // The second output may be null, and a statement that fails to parse also returns false.
  EXPECT_FALSE(DoAndGetSqlTowValue(db_, "select broken from", &a, nullptr));
}

TEST_F(SqlRunnerTest, RowsWalkEveryRowOnce) {
  ASSERT_TRUE(db_.Query("insert into " + table_ +
                        " (id, name, n) values (1, 'one', 4000000000), (2, NULL, NULL), "
                        "(3, 'three', -5)"));
  SqlRows rows(db_, "select id, name, n from " + table_ + " order by id");
  ASSERT_TRUE(rows);
  std::vector<std::string> seen;
  for (const SqlRow& row : rows)
    seen.push_back(std::to_string(row.Int(0)) + "/" + (row.Text(1) ? row.Text(1) : "null") + "/" +
                   row.Str(1, 3) + "/" + std::to_string(row.Int64(2)));
  EXPECT_EQ(seen, (std::vector<std::string>{"1/one/one/4000000000", "2/null//0", "3/three/thr/-5"}));
  // After one walk the iterator is used up, so a second begin() already equals end().
  EXPECT_EQ(rows.begin(), rows.end()) << "the rows are walked once";
}

TEST_F(SqlRunnerTest, RowsOfFailedEmptyAndResultlessStatements) {
  const struct {
    const char* what;
    std::string sql;
    bool ok;
  } cases[] = {
      {"failed statement", "select nosuchcolumn from " + table_, false},
      {"no rows", "select id from " + table_ + " where id = 42", true},
      {"no result set", "delete from " + table_ + " where id = 42", true},
  };
  for (const auto& c : cases) {
    SqlRows rows(db_, c.sql);
    EXPECT_EQ(rows.ok(), c.ok) << c.what;
    int count = 0;
    // None of the three statements may yield a row, so any row counts at least 1 and fails the
    // check.
    for (const SqlRow& row : rows) count += row.Text(0) ? 1 : 1000;  // never reached
    EXPECT_EQ(count, 0) << c.what;
  }
  // A walk left early frees its result: the connection runs the next statement.
  ASSERT_TRUE(db_.Query("insert into " + table_ + " (id) values (1), (2), (3)"));
  // Three early breaks in a row: if a result weren't freed, the next select or the count below
  // would fail on the busy connection.
  for (int i = 0; i < 3; ++i) {
    SqlRows rows(db_, "select id from " + table_);
    for (const SqlRow& row : rows) {
      EXPECT_GT(row.Int(0), 0);
      break;
    }
  }
  EXPECT_EQ(DoAndGetSqlRowNum(db_, "select count(*) from " + table_), 3);
  // A default SqlRow has no columns, and reading past its end gives nullptr rather than faulting.
  EXPECT_EQ(SqlRow().Text(0), nullptr) << "a column beyond the row reads as NULL";
}

TEST_F(SqlRunnerTest, EscapedTextsNeverChangeTheStatement) {
  const std::vector<std::string> names = {
      "O'Brien",         "back\\slash", "quote' or '1'='1",         "中文名字",
      "semi;colon -- x", "a\\'b",       std::string("nul\0byte", 8)};
  int id = 10;
  for (const std::string& name : names) {
    ASSERT_TRUE(db_.Query("insert into " + table_ + " (id, name) values (" + std::to_string(id) + ", '" +
                          db_.Escape(name) + "')"))
        << db_.Error();
    // Finding the row by the same escaped text shows the name went in and matched byte for byte.
    EXPECT_EQ(DoAndGetSqlRowNum(db_, "select id from " + table_ + " where name = '" + db_.Escape(name) + "'"),
              id)
        << name;
    ++id;
  }
  EXPECT_EQ(DoAndGetSqlRowNum(db_, "select count(*) from " + table_), int(names.size()));
}

TEST_F(SqlRunnerTest, BlobsInOnePieceAndInPieces) {
  // The sizes 1024000 and 1024001 lie on either side of that size, so the save runs once in one
  // piece and once in pieces.
  for (size_t size : {size_t(1), size_t(1024000), size_t(1024001), size_t(3 * 819200 + 17), kBlobMaxBytes}) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = uint8_t(i * 31 + size);
    // The ids come from size % 100000, so 1024000 gives 24000 and 1024001 gives 24001; replace
    // into overwrites any collision.
    std::string id = std::to_string(size % 100000);
    ASSERT_EQ(
        SaveBlobOpt(db_, "replace into " + table_ + " (id, data) values (" + id + ", ?)", data.data(), size),
        0)
        << size;
    // Blobs larger than kBlobReadMax can be stored but not read back, so only their stored length
    // is checked.
    if (size > size_t(kBlobReadMax)) {
      EXPECT_EQ(DoAndGetSqlRowNum64(db_, "select length(data) from " + table_ + " where id = " + id),
                int64_t(size));
      continue;
    }
    uint8_t* out = nullptr;
    ASSERT_EQ(GetBlobData(db_, "select data from " + table_ + " where id = " + id, &out, int32_t(size)), 0)
        << size;
    EXPECT_EQ(0, memcmp(out, data.data(), size)) << size;
    KmFree(out);
  }
  std::vector<uint8_t> too_long(kBlobMaxBytes + 1);
  EXPECT_EQ(SaveBlobOpt(db_, "replace into " + table_ + " (id, data) values (99, ?)", too_long.data(),
                        too_long.size()),
            -1);
  // An oversized blob is refused whole with -1, never saved cut short.
  EXPECT_EQ(DoAndGetSqlRowNum(db_, "select count(*) from " + table_ + " where id = 99"),
            0);  // nothing stored cut
  EXPECT_EQ(SaveBlobOpt(db_, "insert into " + table_ + " (id, data) values (98, 'x')", "y", 1),
            -1);  // no '?'
}

TEST_F(SqlRunnerTest, BlobReadsCheckLengthRowAndOffset) {
  const char text[] = "0123456789";
  ASSERT_EQ(SaveBlobOpt(db_, "insert into " + table_ + " (id, data) values (1, ?)", text, 10), 0);
  uint8_t* out = nullptr;
  // A length of 0 or one above kBlobReadMax is refused before any query. A missing row also gives
  // -1 and leaves out null.
  EXPECT_EQ(GetBlobData(db_, "select data from " + table_ + " where id = 1", &out, 0), -1);
  EXPECT_EQ(GetBlobData(db_, "select data from " + table_ + " where id = 1", &out, kBlobReadMax + 1), -1);
  EXPECT_EQ(GetBlobData(db_, "select data from " + table_ + " where id = 2", &out, 10), -1);  // no row
  EXPECT_EQ(out, nullptr);
  // Length 4 from offset 6 of "0123456789" reads "6789".
  ASSERT_EQ(GetBlobData(db_, "select data from " + table_ + " where id = 1", &out, 4, 6), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 4), "6789");
  KmFree(out);
}

TEST(Schema, EveryTableHasItsStatements) {
  std::vector<std::string> names;
  for (const SchemaTable& t : SchemaTables()) {
    names.push_back(t.name);
    ASSERT_FALSE(t.statements.empty());
    // Each table's first statement must name the table after a space, e.g. "create table user".
    EXPECT_NE(std::string(t.statements[0]).find(std::string(" ") + t.name), std::string::npos) << t.name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"user", "user_detail", "user_sta_set", "user_sta", "ugroup",
                                             "obj_atta", "user_atta", "user_atta_info", "user_atta_share",
                                             "user_objgrp_share", "msgnew", "msgext"}));
}

}  // namespace
