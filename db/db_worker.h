// DbWorker: one database thread with its own MySQL connection. It connects
// and creates the missing tables, then takes the service's requests one at a
// time and runs each in one frame (DealCmd); while idle it pings the server
// and reconnects when it has gone away.
#pragma once
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "config/service_settings.h"
#include "db/mysql_connection.h"
#include "session/db_request.h"
#include "session/locked_session.h"

class DbService;
class Session;

class DbWorker {
 public:
  DbWorker(DbService* service, int index);
  ~DbWorker();

  void Start(const DatabaseSettings& settings);
  void Stop();
  bool Connected() const { return connected_.load(); }

  // Connects and creates the missing tables; 0, or the failure code.
  int CreateDb();
  // Runs one request (see the file comment). Called on the worker's thread
  // with no slot lock held.
  void DealCmd(DbRequest request);
  // The session on `sock`, locked, when it still waits for `token`; else
  // empty (logged) with the slot unlocked.
  LockedSession LockWaitingSession(int sock, int32_t token);

  MysqlConnection& db() { return db_; }
  DbService& service() { return *service_; }

 private:
  void ThreadMain();
  void HealthCheck();
  // Locks the requester's slot when it still waits for the request's
  // token and releases it again: false (logged) when it went away.
  bool StillWaiting(const DbRequest& request);

  DbService* service_;
  int index_;
  MysqlConnection db_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  std::string host_, user_, password_;
  uint32_t last_activity_ = 0;
  std::thread thread_;
};
