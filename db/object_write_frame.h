// The frame every write to an owner's object tree runs in: one transaction
// that first takes the owner's tree lock in the database, so writers of
// the same tree (the owner and friends, on either database thread, on any
// node of a cluster) run one after another and each reads what it changes
// from the state the previous one committed.
//
// The lock is a row of user_obj_lock per owner that every write updates
// first. Its row lock makes a second writer on the same server wait until
// the first commits; and since every write changes that same row, two
// writers of one tree on different nodes of a cluster always conflict at
// commit, where the loser gets a deadlock error (1213) like a local
// deadlock does. A deadlock rolls the whole transaction back, so the body
// runs again from the start under the one retry rule (db/transaction_retry.h).
//
// Under the lock, plain reads (InnoDB's consistent reads) see every write
// committed before it: the transaction's read view is made at its first
// plain read, which comes after the lock. Readers that take no lock see
// each write whole or not at all.
//
// Not thread-safe (one connection).
#pragma once
#include <cstdint>
#include <functional>

#include "db/mysql_connection.h"

// The lock table's creation statement. The first tree write that finds
// the table missing makes it (as the object tables are made on demand), so
// a database made before it existed needs nothing done by hand.
extern const char* const kObjectLockTableStatement;

// Runs `body` in a transaction that holds `owner`'s tree lock and commits
// when the body returns true and no statement failed. A deadlock anywhere
// (the body's statements or the commit) rolls back and runs the body
// again, at most kTransactionRetries times. True when committed. The body
// must start from the request each time: whatever it read or computed in a
// rolled-back run is void.
bool RunOwnerTreeWrite(MysqlConnection& db, int64_t owner, const std::function<bool()>& body);

// Takes the owner's tree lock inside the caller's open transaction.
bool LockOwnerTree(MysqlConnection& db, int64_t owner);
