// The database side of the server: two DbWorker objects, each with its
// own MySQL connection and MysqlDbThread, serving the sessions' requests
// from the engine's database queue.
//
// A session hands a request over by copying it into its pending fields,
// setting iWaitEventID and queueing its socket (Session::HandOverToDb).
// A database thread takes the socket, locks the slot, copies the request,
// unlocks, runs its statements and locks again through GetKeepConnection,
// which fails when the session went away meanwhile (the command then ends
// silently). The common end frees the request, clears the token and
// resumes the session's packet handling.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "db/mysql_connection.h"
#include "db/user_records.h"
#include "config/service_settings.h"

class Session;
class SessionContext;

// What a handler knows about its request: copied while the slot was locked.
struct DbRequest {
  int sock = 0;
  int32_t token = 0;
  uint16_t cmd = 0;
  int32_t param = 0;
  std::vector<uint8_t> body;  // the payload, followed by one zero byte
  uint32_t now = 0;
  int64_t my_id = 0;
  int login_kind = 0;
  int readonly_level = 0;
  uint64_t machine_code = 0;
  uint8_t pc_flag = 0;
  uint8_t key[16] = {};
  std::string peer;
  int32_t serial = 0;

  int32_t length() const { return int32_t(body.size()) - 1; }
};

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
  // Runs the pending request of the session on `sock` (see the file comment).
  void DealCmd(int sock);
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

class DbService {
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

 private:
  SessionContext* context_;
  std::unique_ptr<DbWorker> managers_[2];
  std::atomic<int> first_failure_{0};
  int health_seconds_;
};
