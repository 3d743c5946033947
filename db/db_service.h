// The database side of the server: two DbWorker objects, each with its
// own MySQL connection and MysqlDbThread, serving the sessions' requests
// from the engine's database queue.
//
// A session hands a request over by building a DbRequest, pausing its
// connection and submitting the request to the service's queue
// (Session::HandOverToDb). A database thread takes the request, runs its
// statements without any slot lock and locks the session again through
// GetKeepConnection, which fails when the session went away meanwhile (the
// command then ends silently). The common end hands the reply to the session,
// which clears the token and resumes its packet handling.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/mysql_connection.h"
#include "db/user_records.h"
#include "config/service_settings.h"
#include "session/db_request.h"

class Session;
class SessionContext;

class DbService;

class DbWorker {
 public:
  DbWorker(DbService* service, int index);
  ~DbWorker();

  void Start(const DatabaseSettings& settings);
  void Stop();
  bool Connected() const { return connected_.load(); }

  // Connects and creates the missing tables; 0, or the failure code.
  int CreateDb();
  // Runs one request (see the file comment).
  void DealCmd(DbRequest request);
  // The session on `sock`, locked, when it still waits for `token`; else null
  // (logged) with the slot unlocked.
  Session* GetKeepConnection(int sock, int32_t token);

  MysqlConnection& db() { return db_; }
  DbService& service() { return *service_; }

 private:
  void ThreadMain();
  void HealthCheck();
  // The handler of the request. Each returns the session, locked, for the
  // common end, or null when the session was lost meanwhile (its slot is
  // then unlocked and the command ends without reply).
  Session* Dispatch(Session* session, DbRequest& request);
  void CommonEnd(Session* session, const DbRequest& request);

  // Handlers of the user, group and detail commands.
  Session* Login(Session* session, DbRequest& request);
  Session* ChangePassword(Session* session, DbRequest& request);
  Session* GroupList(Session* session, DbRequest& request);
  Session* UserList(Session* session, DbRequest& request);
  Session* SaveGroup(Session* session, DbRequest& request);
  Session* DeleteGroups(Session* session, DbRequest& request);
  Session* ReadDetail(Session* session, DbRequest& request);
  Session* WriteDetail(Session* session, DbRequest& request);
  Session* SetAutoSyncTime(Session* session, DbRequest& request);
  // Releases the requester's slot before the first statement.
  void Unlock(const DbRequest& request);
  // Locks the requester again after the statements (GetKeepConnection).
  Session* Relock(const DbRequest& request) { return GetKeepConnection(request.sock, request.token); }

  // The user detail record of `id`, when one is stored and readable.
  std::optional<UserDetail> GetUserDetail(int32_t id);
  bool SetUserDetail(int32_t id, const UserDetail& detail);
  std::map<int32_t, UserDetail> AllUserDetails();

  DbService* service_;
  int index_;
  MysqlConnection db_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> stop_{false};
  std::string host_, user_, password_;
  uint32_t last_activity_ = 0;
  std::thread thread_;
};

class DbService : public DbQueue {
 public:
  explicit DbService(SessionContext* context);
  ~DbService();

  // Clears the first-failure notice, sets the status to "starting" and, when
  // a host is set, starts both threads.
  void StartDbThreads(const DatabaseSettings& settings);
  // Ends both threads; safe while commands run (the current one finishes).
  void StopDbThreads();
  // The engine clears the notice when it starts.
  void ClearFirstFailure() { first_failure_ = 0; }
  // True for the first failed connect since the last clear.
  bool TakeFirstFailure(int result) { return first_failure_.exchange(result) == 0; }

  SessionContext& context() { return *context_; }
  // A failed connect: the status, its text, and the notice to consoles.
  void ReportConnectFailure(int result, const std::string& client_error);
  void SetStatus(int32_t status);
  // Sends a packet to every administrator session, one slot at a time. The
  // caller holds no slot lock.
  void BroadcastToAdmins(uint16_t cmd, int32_t param, const void* body, int32_t length, uint8_t flags = 1);
  // Sends 732 to every administrator and user session but `except_sock`.
  void NotifyPresence(int64_t id, uint8_t status, int except_sock);
  // Seconds without a command before the connection is pinged.
  int HealthSeconds() const { return health_seconds_; }

  // The request queue: refused while no database thread is connected or
  // when kQueueLimit requests wait. Safe to call from any thread.
  bool Submit(DbRequest request) override;
  // The oldest request, waiting up to `timeout_ms`; nothing on timeout.
  std::optional<DbRequest> WaitRequest(int timeout_ms);
  static constexpr size_t kQueueLimit = 131070;

 private:
  SessionContext* context_;
  std::unique_ptr<DbWorker> managers_[2];
  std::mutex queue_lock_;
  std::condition_variable queue_ready_;
  std::deque<DbRequest> queue_;
  std::atomic<int> first_failure_{0};
  int health_seconds_;
};
