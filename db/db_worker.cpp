#include "db/db_worker.h"

#include <errmsg.h>
#include <mysqld_error.h>

#include <chrono>
#include <ctime>

#include "db/db_handlers.h"
#include "db/db_service.h"
#include "db/schema.h"
#include "db/sql_runner.h"
#include "foundation/diag_log.h"
#include "foundation/latency_histogram.h"
#include "foundation/run_log.h"
#include "net/engine.h"
#include "protocol/command_codes.h"
#include "session/locked_session.h"
#include "session/session.h"
#include "session/session_context.h"

namespace {

constexpr int kQueueWaitMs = 100;  // how soon an idle thread notices a stop
constexpr int kMaxTablesCompared = 100;

uint32_t Now() {
  return static_cast<uint32_t>(time(nullptr));
}

// Errors of a statement that mean the connection itself is gone.
bool ConnectionLost(unsigned error) {
  return error == CR_SERVER_GONE_ERROR || error == CR_SERVER_LOST || error == CR_CONNECTION_ERROR ||
         error == CR_CONN_HOST_ERROR;
}

// The client library's error for a failed connect, as the status knows it.
// A refused TCP connection is 2003 on some client libraries and 2002 on
// MariaDB's; both mean the server could not be reached.
int ConnectFailureCode(unsigned error) {
  switch (error) {
    case CR_CONN_HOST_ERROR:
    case CR_CONNECTION_ERROR:
      return -1;
    case ER_BAD_DB_ERROR:
      return -2;
    case ER_ACCESS_DENIED_ERROR:
      return -3;
    default:
      return -100;
  }
}

}  // namespace

// ---- DbWorker: thread and connection ----

DbWorker::DbWorker(DbService* service, int index) : service_(service), index_(index) {}

DbWorker::~DbWorker() {
  Stop();
}

void DbWorker::Start(const DatabaseSettings& settings) {
  Stop();
  host_ = settings.host;
  user_ = settings.user;
  password_ = settings.password;
  stop_ = false;
  thread_ = std::thread(&DbWorker::ThreadMain, this);
}

// The thread notices the flag within one queue wait; a command in progress
// finishes first, so no queue or slot lock is left held.
void DbWorker::Stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  db_.Close();
  connected_ = false;
}

int DbWorker::CreateDb() {
  RunLog& log = service_->context().run_log();
  log.Write("Start connecting to mysql server, srvIP=%s", host_.c_str());
  if (!db_.Connect(host_, user_, password_, kDatabaseName)) {
    std::string error = db_.Error();
    int result = ConnectFailureCode(db_.Errno());
    WriteLog(kLogError, "KsDbManager::CreateDb,mysql_real_connect failed(%s),thread exit", error.c_str());
    log.Write("fail to connect Mysql,error: %s", error.c_str());
    if (service_->TakeFirstFailure(result))
      service_->BroadcastToAdmins(CMD_ADMIN_DB_CONNECT_FAILED, result, nullptr, 0);
    return result;
  }
  db_.Query("set global max_allowed_packet = 1024 * 1024 * 16");  // needs a privilege; failure is fine
  log.Write("%s", db_.CharsetNote().c_str());
  SqlRows tables(db_, "show tables");
  if (!tables) {
    std::string error = db_.Error();
    WriteLog(kLogError, "KsDbManager::CreateDb,mysql_real_connect failed(%s),thread exit", error.c_str());
    log.Write("KsDbManager::CreateDb,mysql_real_connect failed(%s),thread exit", error.c_str());
    return -4;
  }
  std::vector<std::string> existing;
  for (const SqlRow& row : tables) {
    if (int(existing.size()) >= kMaxTablesCompared) break;
    existing.push_back(row.Str(0, 255));
  }
  CreateMissingTables(db_, existing);
  log.Write("Success to Connect mysql server");
  connected_ = true;
  return 0;
}

void DbWorker::ThreadMain() {
  int result = CreateDb();
  if (result < 0) {
    service_->ReportConnectFailure(result, db_.Error());
    db_.Close();
    return;
  }
  service_->SetStatus(kDbStatusConnected);
  Engine* engine = service_->context().engine();
  last_activity_ = Now();
  while (!stop_ && engine->Running() && db_.IsOpen()) {
    if (std::optional<DbRequest> request = service_->WaitRequest(kQueueWaitMs)) {
      DealCmd(std::move(*request));
      last_activity_ = Now();
      // Under a steady load the idle health check never comes: a request
      // whose statements found the connection gone reconnects at once.
      if (ConnectionLost(db_.Errno())) HealthCheck();
      continue;
    }
    if (Now() - last_activity_ > uint32_t(service_->HealthSeconds())) HealthCheck();
  }
  WriteLog(kLogInfo, "MysqlDbThread,thread exit");
}

void DbWorker::HealthCheck() {
  if (!db_.Ping()) {
    RunLog& log = service_->context().run_log();
    WriteLog(kLogInfo, "MysqlDbThread,ping mysql server error");
    log.Write("Error, Mysql server has gone away, try to reconnect");
    db_.Close();
    if (CreateDb() < 0)
      log.Write("Error, Mysql server has gone away, reconnect error");
    else
      log.Write("Mysql server has gone away, reconnect OK");
    for (int i = 0; i < 10 && !stop_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  last_activity_ = Now();
}

// ---- DbWorker: the common frame ----

LockedSession DbWorker::LockWaitingSession(int sock, int32_t token) {
  LockedSession session = LockedSession::Waiting(service_->context().engine(), sock, token);
  if (!session) WriteLog(kLogError, "KsDbManager::GetKeepConnection,connection already be released");
  return session;
}

bool DbWorker::StillWaiting(const DbRequest& request) {
  return static_cast<bool>(LockWaitingSession(request.sock, request.token));
}

// The frame every request runs in: the handler's statements run with no
// slot lock held; the reply reaches the session only while it still waits
// for this request.
void DbWorker::DealCmd(DbRequest request) {
  if (!StillWaiting(request)) return;
  WriteLog(kLogSql, "CDbSrv::DealCmd,%d,%d", request.cmd, request.sock);
  request.now = Now();
  DbReply reply;
  if (DbHandler handler = FindDbHandler(request.cmd))
    reply = handler(request, db_, *service_);
  else
    WriteLog(kLogError, "KsDbManager::DealCmd,%d", request.cmd);
  RequestLatency(TimedRequest::kDatabase).ObserveSince(request.handed_over);
  LockedSession session = LockWaitingSession(request.sock, request.token);
  if (!session) return;
  WriteLog(kLogInfo, "KsDbManager::DealCmd,%d,%d", request.cmd, request.sock);
  session->FinishDbRequest(reply);
  if (request.cmd == CMD_LOGIN) RequestLatency(TimedRequest::kLogin).ObserveSince(request.handed_over);
}
