// The frame of object tree writes: a second writer of the same owner waits
// for the first to commit and then reads what it wrote; a write that loses
// a deadlock runs again from the start and commits, and the retry is
// counted; a body that refuses or fails commits nothing.
#include "db/object_write_frame.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "db/schema.h"
#include "db/sql_runner.h"
#include "db/transaction_retry.h"
#include "test_database.h"
#include "tests/foundation/wait_until.h"

namespace {

class ObjectWriteFrame : public DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(EnsureSchema(db_)) << db_.Error();
    ASSERT_TRUE(other_.Connect(config_.host, config_.user, config_.password, "kasrv")) << other_.Error();
    table_ = "frame_probe_" + std::to_string(getpid());
    owner_ = 7000000 + getpid() % 100000;
    db_.Query("drop table if exists " + table_);
    ASSERT_TRUE(db_.Query("create table " + table_ + " (id int primary key, v int not null) engine=InnoDB"));
    ASSERT_TRUE(
        db_.Query("insert into " + table_ + " values (1,0),(2,0),(3,0),(4,0),(5,0),(6,0),(7,0),(8,0)"));
  }
  void TearDown() override {
    db_.Query("drop table if exists " + table_);
    db_.Query("delete from user_obj_lock where userid=" + std::to_string(owner_));
  }
  int64_t Value(MysqlConnection& db, int id) {
    return DoAndGetSqlRowNum64(db, "select v from " + table_ + " where id=" + std::to_string(id));
  }
  // Waits until the connection with server id `thread` is inside a statement
  // that begins with `statement` (and so waits for a lock that another
  // transaction holds), as the process list shows it to a third connection.
  bool WaitForStatement(int64_t thread, const std::string& statement) {
    MysqlConnection watch;
    if (!watch.Connect(config_.host, config_.user, config_.password, "kasrv")) return false;
    const std::string query =
        "select count(*) from information_schema.processlist where id=" + std::to_string(thread) +
        " and command='Query' and info like '" + statement + "%'";
    return WaitUntil([&] { return DoAndGetSqlRowNum64(watch, query) == 1; });
  }

  MysqlConnection other_;
  std::string table_;
  int64_t owner_ = 0;
};

// While one writer holds the owner's lock, another waits; once the first
// commits, the second reads the first's change (not an older snapshot).
TEST_F(ObjectWriteFrame, ASecondWriterWaitsAndReadsTheFirstWritersChange) {
  std::atomic<bool> first_locked{false}, release{false};
  std::thread first([&] {
    RunOwnerTreeWrite(other_, owner_, [&] {
      first_locked = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return other_.Query("update " + table_ + " set v=v+1 where id=1");
    });
  });
  ASSERT_TRUE(WaitUntil([&] { return first_locked.load(); }));
  const int64_t second_thread = DoAndGetSqlRowNum64(db_, "select connection_id()");
  std::atomic<bool> second_ran{false};
  int64_t seen = -1;
  std::thread second([&] {
    ASSERT_TRUE(RunOwnerTreeWrite(db_, owner_, [&] {
      second_ran = true;
      seen = Value(db_, 1);
      return db_.Query("update " + table_ + " set v=" + std::to_string(seen + 10) + " where id=1");
    }));
  });
  EXPECT_TRUE(WaitForStatement(second_thread, "insert into user_obj_lock"))
      << "the second writer does not wait for the owner's lock";
  EXPECT_FALSE(second_ran) << "the second writer ran while the first held the lock";
  release = true;
  first.join();
  second.join();
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(Value(db_, 1), 11);
}

// The body's first run deadlocks with another transaction that locked more
// rows (so the server picks the body's transaction as the victim): it is
// rolled back whole, runs once more, commits, and the retry is counted.
TEST_F(ObjectWriteFrame, AWriteThatLosesADeadlockRunsAgainAndCommits) {
  const uint64_t retries_before = TransactionRetryCount();
  const int64_t other_thread = DoAndGetSqlRowNum64(other_, "select connection_id()");
  std::atomic<bool> other_holds{false}, body_holds{false};
  std::thread other([&] {
    ASSERT_TRUE(other_.Query("start transaction"));
    ASSERT_TRUE(other_.Query("update " + table_ + " set v=v+100 where id>=2"));
    other_holds = true;
    while (!body_holds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    other_.Query("update " + table_ + " set v=v+100 where id=1");  // waits for the body's row
    other_.Query("commit");
  });
  ASSERT_TRUE(WaitUntil([&] { return other_holds.load(); }));
  int runs = 0;
  bool committed = RunOwnerTreeWrite(db_, owner_, [&] {
    ++runs;
    db_.Query("update " + table_ + " set v=v+1 where id=1");
    if (runs == 1) {
      body_holds = true;
      EXPECT_TRUE(WaitForStatement(other_thread, "update " + table_ + " set v=v+100 where id=1"))
          << "the other transaction does not wait for row 1";
      db_.Query("update " + table_ + " set v=v+1 where id=2");  // and this closes the circle
    }
    return true;
  });
  other.join();
  EXPECT_TRUE(committed);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(TransactionRetryCount(), retries_before + 1);
  // The second run's change alone stays, beside the other transaction's.
  EXPECT_EQ(Value(db_, 1), 101);
  EXPECT_EQ(Value(db_, 2), 100);
}

// Any transaction, not only a tree write, follows the same rule: two
// connections cross row locks, the body's transaction loses (1213), its
// first run is rolled back whole, and the second run commits. The body's
// unkeyed insert shows that nothing of the lost run is written twice.
TEST_F(ObjectWriteFrame, AnyTransactionThatLosesADeadlockRunsAgainAndWritesOnce) {
  const std::string journal = table_ + "_journal";
  db_.Query("drop table if exists " + journal);
  ASSERT_TRUE(db_.Query("create table " + journal + " (note int not null) engine=InnoDB"));
  const uint64_t retries_before = TransactionRetryCount();
  const int64_t other_thread = DoAndGetSqlRowNum64(other_, "select connection_id()");
  std::atomic<bool> other_holds{false}, body_holds{false};
  std::thread other([&] {
    ASSERT_TRUE(other_.Query("start transaction"));
    ASSERT_TRUE(other_.Query("update " + table_ + " set v=v+100 where id>=5"));
    other_holds = true;
    while (!body_holds) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    other_.Query("update " + table_ + " set v=v+100 where id=4");  // waits for the body's row
    other_.Query("commit");
  });
  ASSERT_TRUE(WaitUntil([&] { return other_holds.load(); }));
  int runs = 0;
  const TransactionEnd end = RunTransaction(db_, {"Probe", nullptr}, [&] {
    ++runs;
    if (!db_.Query("insert into " + journal + " values (7)")) return false;
    if (!db_.Query("update " + table_ + " set v=v+1 where id=4")) return false;
    if (runs == 1) {
      body_holds = true;
      EXPECT_TRUE(WaitForStatement(other_thread, "update " + table_ + " set v=v+100 where id=4"));
      if (!db_.Query("update " + table_ + " set v=v+1 where id=5")) return false;  // closes the circle
    }
    return true;
  });
  other.join();
  EXPECT_EQ(end, TransactionEnd::kCommitted);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(TransactionRetryCount(), retries_before + 1);
  EXPECT_EQ(DoAndGetSqlRowNum64(db_, "select count(*) from " + journal), 1);
  EXPECT_EQ(Value(db_, 4), 101);
  EXPECT_EQ(Value(db_, 5), 100);
  db_.Query("drop table if exists " + journal);
}

TEST_F(ObjectWriteFrame, ARefusingOrFailingBodyCommitsNothing) {
  EXPECT_FALSE(RunOwnerTreeWrite(db_, owner_, [&] {
    db_.Query("update " + table_ + " set v=5 where id=3");
    return false;
  }));
  EXPECT_FALSE(RunOwnerTreeWrite(db_, owner_, [&] {
    db_.Query("update " + table_ + " set v=5 where id=3");
    db_.Query("update " + table_ + " set nosuchcolumn=1 where id=3");
    return true;
  }));
  EXPECT_EQ(Value(db_, 3), 0);
  EXPECT_TRUE(
      RunOwnerTreeWrite(db_, owner_, [&] { return db_.Query("update " + table_ + " set v=5 where id=3"); }));
  EXPECT_EQ(Value(db_, 3), 5);
}

}  // namespace
